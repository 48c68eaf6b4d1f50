// Tests of the load order of an OpenMW configuration: the values of
// openmw.cfg (quotes, tokens, relative paths), the chain of config= folders
// with replace=, finding content files in the data folders, "cfg_order.txt"
// and the "--load_cfg" option, through the parser and through the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flags.h"
#include "main.h"
#include "read_ini_cfg.h"
#include "tes3_builder.h"
#include "test_util.h"

#include "../tools/generate_world/worldgen.h"

namespace fs = std::filesystem;

namespace {

/// Sets environment variables for the life of the object, then puts back
/// what was there.
class EnvGuard {
public:
    EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
    }
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            if (old) setenv(name.c_str(), old->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const CfgTokenFolders kTokens{"/games/openmw", "/home/p/.config/openmw", "/home/p/.local/share/openmw",
                              "/etc/openmw"};

TEST(CfgValuePath, QuotesTokensAndRelativePaths) {
    struct Case {
        std::string value;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"/abs/Data Files", "/abs/Data Files"},
        {"Data Files", "/cfg/Data Files"},
        {"./mods/a", "/cfg/mods/a"},
        {".", "/cfg"},
        {"../up", "/cfg/../up"},
        // Quoted: && is &, &" is ", any other & stays; the closing quote
        // ends the path.
        {"\"/m/Tamriel && Co\"", "/m/Tamriel & Co"},
        {"\"/m/say &\"hi&\"\"", "/m/say \"hi\""},
        {"\"/m/a&b\" trailing", "/m/a&b"},
        {"\"rel/x\"", "/cfg/rel/x"},
        {"\"/open", "/open"},
        {"\"\"", ""},
        // Unquoted, & is plain.
        {"/m/a&&b", "/m/a&&b"},
        // Tokens, with or without a "/" after them, inside quotes too.
        {"?local?", "/games/openmw"},
        {"?local?data", "/games/openmw/data"},
        {"?userconfig?/sub", "/home/p/.config/openmw/sub"},
        {"\"?userdata?data files\"", "/home/p/.local/share/openmw/data files"},
        {"?global?data", "/etc/openmw/data"},
        // Only at the start, and only these four.
        {"x?local?", "/cfg/x?local?"},
        {"?other?x", "/cfg/?other?x"},
    };
    for (const Case& c : cases) EXPECT_EQ(cfg_value_path(c.value, "/cfg", kTokens), c.path) << c.value;
}

TEST(CfgTokenFolders, FollowTheEnvironment) {
    {
        EnvGuard env{{"HOME", "/home/p"}, {"XDG_CONFIG_HOME", "/xc"}, {"XDG_DATA_HOME", "/xd"}};
        CfgTokenFolders t = cfg_token_folders("/here");
        EXPECT_EQ(t.local, "/here");
        EXPECT_EQ(t.userConfig, "/xc/openmw");
        EXPECT_EQ(t.userData, "/xd/openmw");
        EXPECT_EQ(t.global, "/etc/openmw");
        EXPECT_EQ(default_openmw_cfg(), "/xc/openmw/openmw.cfg");
    }
    {
        // Unset, empty or relative XDG folders fall back on the home folder.
        EnvGuard env{{"HOME", "/home/p"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "rel"}};
        CfgTokenFolders t = cfg_token_folders("/here");
        EXPECT_EQ(t.userConfig, "/home/p/.config/openmw");
        EXPECT_EQ(t.userData, "/home/p/.local/share/openmw");
        EXPECT_EQ(default_openmw_cfg(), "/home/p/.config/openmw/openmw.cfg");
    }
    {
        EnvGuard env{{"HOME", "/home/q"}, {"XDG_CONFIG_HOME", nullptr}, {"XDG_DATA_HOME", nullptr}};
        EXPECT_EQ(default_openmw_cfg(), "/home/q/.config/openmw/openmw.cfg");
    }
}

TEST(ParseOpenmwCfg, TakesTheKeysItNeedsAndSkipsTheRest) {
    const std::string text =
        "\xEF\xBB\xBF"
        "# a comment\r\n"
        "   # an indented comment: content=no.esp\n"
        "\n"
        "  \t \n"
        "fallback=LevelUp_Default,Good job\n"
        "fallback-archive=Morrowind.bsa\n"
        "groundcover=grass.esp\n"
        "encoding=win1252\n"
        "no equals sign here\n"
        "content=Morrowind.esm\r\n"
        "  content  =  Tribunal.esm  \n"
        "content=\n"
        "content=odd#name.esp\n"
        "Content=case.esp\n"
        "data=\"/games/Data Files\"\n"
        "data = mods/one\n"
        "data=\"\"\n"
        "data-local=\"?userdata?data\"\n"
        "config=more\n"
        "replace=content, data\n"
        "replace=config\n"
        "content=last.esp";
    CfgFileEntries e = parse_openmw_cfg(text, "/cfg", kTokens);
    EXPECT_EQ(e.content, (std::vector<std::string>{"Morrowind.esm", "Tribunal.esm", "odd#name.esp", "last.esp"}));
    EXPECT_EQ(e.data, (std::vector<std::string>{"/games/Data Files", "/cfg/mods/one"}));
    ASSERT_TRUE(e.dataLocal);
    EXPECT_EQ(*e.dataLocal, "/home/p/.local/share/openmw/data");
    EXPECT_EQ(e.config, (std::vector<std::string>{"/cfg/more"}));
    EXPECT_TRUE(e.replaceContent);
    EXPECT_TRUE(e.replaceData);

    // A long line is read whole; replace= of other names drops nothing.
    const std::string longName(200000, 'x');
    e = parse_openmw_cfg("replace=config\ncontent=" + longName + ".esp\n", "/cfg", kTokens);
    ASSERT_EQ(e.content.size(), 1u);
    EXPECT_EQ(e.content[0].size(), longName.size() + 4);
    EXPECT_FALSE(e.replaceContent);
    EXPECT_FALSE(e.replaceData);
    EXPECT_FALSE(e.dataLocal);
}

/// A temporary folder with configurations and data folders in it; the
/// current folder (where "cfg_order.txt" goes) is its run/ folder.
class CfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_settings = RunSettings{};
        g_exitStatus = 0;
        ASSERT_TRUE(temp_.ok());
        root_ = fs::canonical(temp_.dir());
        fs::create_directory(root_ / "run");
        current_.emplace(root_ / "run");
    }
    void TearDown() override {
        current_.reset();
        g_settings = RunSettings{};
        g_exitStatus = 0;
    }

    /// Writes a file below the temporary folder, making its folders.
    void put(const std::string& rel, const std::string& text) const {
        fs::create_directories((root_ / rel).parent_path());
        qwtest::write_file(root_ / rel, text);
    }
    void put(const std::string& rel, const tes3::Bytes& bytes) const {
        fs::create_directories((root_ / rel).parent_path());
        qwtest::write_file(root_ / rel, bytes);
    }
    std::string at(const std::string& rel) const { return (root_ / rel).string(); }

    /// Runs `work` with both streams captured into out_ and err_.
    template <typename F>
    void captured(F&& work) {
        qwtest::Output o = qwtest::capture(work);
        out_ = o.out;
        err_ = o.err;
    }
    OpenMwConfig read_config(const std::string& path) {
        OpenMwConfig cfg;
        captured([&] { cfg = read_openmw_config(path); });
        return cfg;
    }
    std::vector<std::string> find_files(const OpenMwConfig& cfg) {
        std::vector<std::string> paths;
        captured([&] { paths = find_content_files(cfg); });
        return paths;
    }
    /// Runs "--load_cfg path" through the parser.
    int load_cfg(const std::string& path, std::unique_ptr<ESM>& esm) {
        std::string p = path;
        char prog[] = "prog";
        char word[] = "--load_cfg";
        char out[] = "out.esp";
        char* items[] = {prog, word, p.data(), out, nullptr};
        int consumed = 0;
        captured([&] { consumed = parse_option(1, 4, items, esm); });
        return consumed;
    }


    qwtest::TempDir temp_{"qwcfg"};
    std::optional<qwtest::CurrentDir> current_;
    fs::path root_;
    std::string out_;
    std::string err_;
};

TEST_F(CfgTest, ConfigFoldersAreReadDepthFirstInTheOrderWritten) {
    // root names b and c; b names d: the files are read root, b, d, c.
    put("root/openmw.cfg", "content=A.esp\ndata=da\nconfig=b\nconfig=c\ncontent=A2.esp\n");
    put("root/b/openmw.cfg", "content=B.esp\ndata=db\nconfig=\"../d\"\n");
    put("root/d/openmw.cfg", "content=D.esp\ndata=?local?/dd\n");
    put("root/c/openmw.cfg", "content=C.esp\ndata=dc\n");
    OpenMwConfig cfg = read_config(at("root"));
    EXPECT_EQ(err_, "");
    EXPECT_EQ(cfg.filesRead, (std::vector<std::string>{at("root/openmw.cfg"), at("root/b/openmw.cfg"),
                                                        at("root/b/../d/openmw.cfg"), at("root/c/openmw.cfg")}));
    EXPECT_EQ(cfg.content, (std::vector<std::string>{"A.esp", "A2.esp", "B.esp", "D.esp", "C.esp"}));
    // Relative paths from each file's own folder; ?local? is the folder of
    // the first file read.
    EXPECT_EQ(cfg.dataFolders,
              (std::vector<std::string>{at("root/da"), at("root/b/db"), at("root/dd"), at("root/c/dc")}));
    EXPECT_EQ(g_exitStatus, 0);

    // The path may name the file itself, under any name.
    put("other/my.cfg", "content=X.esp\n");
    cfg = read_config(at("other/my.cfg"));
    EXPECT_EQ(cfg.content, (std::vector<std::string>{"X.esp"}));
}

TEST_F(CfgTest, ReplaceDropsWhatEarlierFilesGathered) {
    struct Case {
        std::string second;
        std::vector<std::string> content;
        std::vector<std::string> data;
    };
    const std::vector<Case> cases = {
        {"content=S.esp\ndata=ds\n", {"F.esp", "G.esp", "S.esp"}, {"df", "sub/ds"}},
        {"replace=content\ncontent=S.esp\ndata=ds\n", {"S.esp"}, {"df", "sub/ds"}},
        {"replace=data\ncontent=S.esp\ndata=ds\n", {"F.esp", "G.esp", "S.esp"}, {"sub/ds"}},
        // Wherever the line stands in its file, the whole file's entries stay.
        {"content=S.esp\ndata=ds\nreplace=data,content\n", {"S.esp"}, {"sub/ds"}},
        // A file that replaces and lists nothing leaves nothing.
        {"replace=content\n", {}, {"df"}},
    };
    for (const Case& c : cases) {
        put("first/openmw.cfg", "content=F.esp\ncontent=G.esp\ndata=df\nconfig=../sub\n");
        put("sub/openmw.cfg", c.second);
        OpenMwConfig cfg = read_config(at("first"));
        EXPECT_EQ(cfg.content, c.content) << c.second;
        std::vector<std::string> data;
        for (const std::string& d : cfg.dataFolders) data.push_back(fs::relative(d, root_).string());
        std::vector<std::string> wanted;
        for (const std::string& d : c.data) wanted.push_back(d == "df" ? "first/df" : d);
        EXPECT_EQ(data, wanted) << c.second;
    }
    EXPECT_EQ(g_exitStatus, 0);
}

TEST_F(CfgTest, SameNameTwiceIsListedOnceInItsFirstPlace) {
    put("c/openmw.cfg", "content=A.esp\ncontent=b.ESP\ncontent=a.esp\nconfig=d\n");
    put("c/d/openmw.cfg", "content=B.esp\ncontent=C.esp\ncontent=A.ESP\n");
    OpenMwConfig cfg = read_config(at("c"));
    EXPECT_EQ(cfg.content, (std::vector<std::string>{"A.esp", "b.ESP", "C.esp"}));
    EXPECT_EQ(err_, "");
}

TEST_F(CfgTest, LoopsAndUnreadableConfigurationsAreReportedAndLeftOut) {
    // b names root again (a loop), itself (a loop), a folder without a
    // configuration, and c, which root names too (read once, no loop).
    put("root/openmw.cfg", "content=R.esp\nconfig=b\nconfig=c\n");
    put("root/b/openmw.cfg", "content=B.esp\nconfig=..\nconfig=.\nconfig=../empty\nconfig=../c\n");
    fs::create_directories(root_ / "root/empty");
    put("root/c/openmw.cfg", "content=C.esp\ndata=dc\n");
    OpenMwConfig cfg = read_config(at("root"));
    EXPECT_EQ(cfg.content, (std::vector<std::string>{"R.esp", "B.esp", "C.esp"}));
    EXPECT_EQ(cfg.dataFolders, (std::vector<std::string>{at("root/c/dc")}));
    EXPECT_EQ(err_, "Configuration " + at("root/b/../openmw.cfg") +
                        " is already being read: ignored\n"
                        "Configuration " +
                        at("root/b/openmw.cfg") +
                        " is already being read: ignored\n"
                        "Failed to open " +
                        at("root/b/../empty/openmw.cfg") + " as an OpenMW configuration file.\n");
    EXPECT_EQ(g_exitStatus, 1);

    // The first file itself missing: nothing gathered.
    g_exitStatus = 0;
    cfg = read_config(at("nowhere"));
    EXPECT_TRUE(cfg.content.empty());
    EXPECT_TRUE(cfg.filesRead.empty());
    EXPECT_EQ(err_, "Failed to open " + at("nowhere") + " as an OpenMW configuration file.\n");
    EXPECT_EQ(g_exitStatus, 1);
}

TEST_F(CfgTest, DashReadsThePlayersOwnConfiguration) {
    EnvGuard env{{"XDG_CONFIG_HOME", at("xdg").c_str()}};
    put("xdg/openmw/openmw.cfg", "content=Own.esp\n");
    OpenMwConfig cfg = read_config("-");
    EXPECT_EQ(cfg.filesRead, (std::vector<std::string>{at("xdg/openmw/openmw.cfg")}));
    EXPECT_EQ(cfg.content, (std::vector<std::string>{"Own.esp"}));
}

TEST_F(CfgTest, ContentFilesAreFoundLocalFirstThenTheLastDataFolder) {
    put("one/Shared.esp", "1");
    put("one/OnlyOne.esm", "1");
    put("two/shared.ESP", "2");
    put("two/Local.esp", "2");
    put("loc/LOCAL.ESP", "3");
    put("two/Both.esp", "2a");
    put("two/BOTH.esp", "2b");
    put("two/Exact.omwaddon", "2");
    put("two/EXACT.omwaddon", "2");
    put("two/Game.OMWGAME", "2");
    fs::create_directories(root_ / "two/Folder.esp");
    put("one/Folder.esp", "1");

    OpenMwConfig cfg;
    cfg.dataFolders = {at("one"), at("two"), at("missing")};
    cfg.dataLocal = at("loc");
    cfg.content = {"onlyone.esm", "Shared.esp", "local.esp", "both.esp", "EXACT.omwaddon",
                   "game.omwgame", "Folder.esp", "scripts.omwscripts", "Gone.esp", "notes.txt"};
    std::vector<std::string> paths = find_files(cfg);
    EXPECT_EQ(paths, (std::vector<std::string>{
                         at("one/OnlyOne.esm"),
                         // The later data folder wins, whatever the case of the name.
                         at("two/shared.ESP"),
                         // data-local before every data folder.
                         at("loc/LOCAL.ESP"),
                         // Two spellings in one folder: the first in byte order,
                         at("two/BOTH.esp"),
                         // unless one is the name as written.
                         at("two/EXACT.omwaddon"),
                         at("two/Game.OMWGAME"),
                         // A folder of that name is no file.
                         at("one/Folder.esp"),
                     }));
    EXPECT_EQ(err_,
              "Content file scripts.omwscripts is not a TES3 data file: skipped\n"
              "Content file Gone.esp not found in any data folder\n"
              "Content file notes.txt is not a TES3 data file: skipped\n");
    EXPECT_EQ(g_exitStatus, 1);

    // Notes alone leave the status as it is.
    g_exitStatus = 0;
    cfg.content = {"builtin.omwscripts"};
    EXPECT_TRUE(find_files(cfg).empty());
    EXPECT_EQ(g_exitStatus, 0);
}

TEST_F(CfgTest, OrderFileIsReplacedOnlyWhenWritten) {
    ASSERT_TRUE(write_cfg_order({"/a/One.esm", "/b c/Two.esp"}));
    EXPECT_EQ(qwtest::file_text("cfg_order.txt"), "/a/One.esm\n/b c/Two.esp\n");
    ASSERT_TRUE(write_cfg_order({}));
    EXPECT_EQ(qwtest::file_text("cfg_order.txt"), "");
    EXPECT_EQ(g_exitStatus, 0);

    // A folder in its place cannot be replaced: reported, and no temporary
    // file is left behind.
    fs::remove("cfg_order.txt");
    fs::create_directories("cfg_order.txt/inside");
    captured([] { EXPECT_FALSE(write_cfg_order({"/a/One.esm"})); });
    EXPECT_EQ(err_, "Failed to open cfg_order.txt, unable to save current load order\n");
    EXPECT_EQ(g_exitStatus, 1);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(".")) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"cfg_order.txt"}));
}

TEST_F(CfgTest, LoadCfgLoadsTheContentFilesInOrder) {
    put("game/Data Files/Morrowind.esm", tes3::glob_master("mw_global"));
    put("game/Data Files/a.esp", tes3::glob_plugin("a_global"));
    put("mods/B/b.esp", tes3::glob_plugin("b_global"));
    put("game/openmw.cfg",
        "data=\"?local?Data Files\"\ndata=../mods/B\ncontent=Morrowind.esm\ncontent=b.esp\n"
        "content=a.esp\ncontent=missing.esp\n");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(load_cfg(at("game"), esm), 2);
    ASSERT_TRUE(esm);
    const std::string mw = at("game/Data Files/Morrowind.esm"), a = at("game/Data Files/a.esp"),
                      b = at("game/../mods/B/b.esp");
    EXPECT_EQ(esm->fileName, "Morrowind.esm");
    EXPECT_TRUE(tes3::record_by_id(*esm, "GLOB", "GLOB_b_global"));
    EXPECT_TRUE(tes3::record_by_id(*esm, "GLOB", "GLOB_a_global"));
    EXPECT_EQ(esm->loadLog, mw + "\n" + b + "\n" + a + "\n");
    EXPECT_EQ(out_.find("\n    " + mw + ": "), 0u) << out_;
    EXPECT_LT(out_.find("\n    " + b + ": "), out_.find("\n    " + a + ": ")) << out_;
    EXPECT_EQ(err_, "Content file missing.esp not found in any data folder\n");
    EXPECT_EQ(qwtest::file_text("cfg_order.txt"), mw + "\n" + b + "\n" + a + "\n");
    EXPECT_EQ(g_exitStatus, 1);
    // The master loaded as an input is no master of the output: its records
    // are part of it.
    int masters = 0;
    for (const SubRecord& s : esm->header->subRecords) {
        if (!s.type.is("MAST")) continue;
        ++masters;
        EXPECT_STREQ(s.text(), "Morrowind.esm");
        EXPECT_EQ(s.writeState, 1);
    }
    EXPECT_EQ(masters, 1);

    // Given again, every file is found in the load log and skipped.
    EXPECT_EQ(load_cfg(at("game"), esm), 2);
    EXPECT_EQ(esm->loadLog, mw + "\n" + b + "\n" + a + "\n");
    EXPECT_EQ(out_.find("esp: "), std::string::npos) << out_;
}

TEST_F(CfgTest, LoadCfgWithDataLoadedMergesEveryFile) {
    put("d/Morrowind.esm", tes3::glob_master("mw_global"));
    put("d/openmw.cfg", "data=.\ncontent=Morrowind.esm\n");
    std::unique_ptr<ESM> esm = qwtest::read_checked(tes3::glob_plugin("own_global"), "own.esp");
    ASSERT_TRUE(esm);
    esm->loadLog = "own.esp\n";
    EXPECT_EQ(load_cfg(at("d/openmw.cfg"), esm), 2);
    EXPECT_EQ(esm->fileName, "own.esp");
    EXPECT_TRUE(tes3::record_by_id(*esm, "GLOB", "GLOB_mw_global"));
    EXPECT_NE(out_.find("Merging:"), std::string::npos) << out_;
}

TEST_F(CfgTest, UnreadableConfigurationLoadsNothingAndSavesAnEmptyOrder) {
    put("run/cfg_order.txt", "old\n");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(load_cfg(at("none"), esm), 2);
    EXPECT_FALSE(esm);
    EXPECT_EQ(err_, "Failed to open " + at("none") + " as an OpenMW configuration file.\n");
    EXPECT_EQ(qwtest::file_text("cfg_order.txt"), "");
    EXPECT_EQ(g_exitStatus, 1);

    // At the very end of a list the option has no path and does nothing.
    char prog[] = "prog";
    char word[] = "--load_cfg";
    char* items[] = {prog, word, nullptr};
    EXPECT_EQ(parse_option(1, 2, items, esm), 1);
    EXPECT_FALSE(esm);
}

/// The sample world, written into `folder` under the names the generator
/// gives (World.esm, Plugin_001.esp, ...).
std::map<std::string, tes3::Bytes> sample_world() {
    worldgen::Options o;
    o.scale = 0.02;
    o.plugins = 3;
    o.seed = 1;
    std::map<std::string, tes3::Bytes> files;
    worldgen::generate(o, [&](worldgen::FileOut& f) { files[f.name] = f.bytes; });
    return files;
}

TEST_F(CfgTest, ProgramLoadsTheSampleWorldFromAConfigurationChain) {
    std::map<std::string, tes3::Bytes> world = sample_world();
    ASSERT_EQ(world.size(), 4u);
    // The files spread over several folders under names of mixed case, and
    // decoys under the same names in folders that lose to them.
    put("Game/Data Files/world.ESM", world["World.esm"]);
    put("Game/Data Files/Plugin_001.esp", world["Plugin_002.esp"]);  // decoy: a later folder wins
    put("mods/Tom & Jerry/PLUGIN_001.ESP", world["Plugin_001.esp"]);
    put("mods/Tom & Jerry/Plugin_003.esp", world["Plugin_002.esp"]);  // decoy: data-local wins
    put("share/openmw/data/plugin_002.esp", world["Plugin_002.esp"]);
    put("share/openmw/local/Plugin_003.ESP", world["Plugin_003.esp"]);
    put("share/openmw/local/Dropped.esp", world["Plugin_003.esp"]);
    // The first file's list is replaced by the second's, which names the
    // files out of order of their numbers' case and once twice.
    put("Game/openmw.cfg",
        "# the installation's own\n"
        "data=\"?local?Data Files\"\n"
        "content=Dropped.esp\n"
        "content=World.esm\n"
        "config=\"../user\"\n");
    put("user/openmw.cfg",
        "replace=content\n"
        "data = \"../mods/Tom && Jerry\"\n"
        "data=?userdata?data\n"
        "data-local=\"?userdata?local\"\n"
        "fallback=LevelUp_Default,Good\n"
        "content=World.esm\n"
        "content=plugin_001.esp\n"
        "content=Plugin_002.ESP\n"
        "content=builtin.omwscripts\n"
        "content=WORLD.esm\n"
        "content=Plugin_003.esp\n"
        "config=../Game\n");

    // The same files under their own names in one folder, merged from the
    // command line, give the output the configuration must give.
    for (const auto& [name, bytes] : world) put("plain/" + name, bytes);
    qwtest::RunResult plain = qwtest::run_program(
        QW_BINARY, {"World.esm", "Plugin_001.esp", "Plugin_002.esp", "Plugin_003.esp", "out.esp"}, root_ / "plain");
    ASSERT_EQ(plain.status, 0) << plain.err;

    EnvGuard env{{"XDG_DATA_HOME", at("share").c_str()}};
    qwtest::RunResult r = qwtest::run_program(QW_BINARY, {"--load_cfg", at("Game"), "out.esp"}, root_ / "run");
    const std::vector<std::string> order = {
        at("Game/Data Files/world.ESM"), at("user/../mods/Tom & Jerry/PLUGIN_001.ESP"),
        at("share/openmw/data/plugin_002.esp"), at("share/openmw/local/Plugin_003.ESP")};
    EXPECT_EQ(r.err, "Configuration " + at("user/../Game/openmw.cfg") +
                         " is already being read: ignored\n"
                         "Content file builtin.omwscripts is not a TES3 data file: skipped\n");
    EXPECT_EQ(r.status, 1);
    std::string saved;
    for (const std::string& p : order) saved += p + "\n";
    EXPECT_EQ(qwtest::file_text(root_ / "run/cfg_order.txt"), saved);
    size_t last = 0;
    for (const std::string& p : order) {
        const size_t pos = r.out.find("\n    " + p + ": ");
        ASSERT_NE(pos, std::string::npos) << p << "\n" << r.out;
        EXPECT_GE(pos, last) << p;
        last = pos;
    }
    const tes3::Bytes wanted = qwtest::file_bytes(root_ / "plain/out.esp");
    ASSERT_FALSE(wanted.empty());
    EXPECT_EQ(qwtest::file_bytes(root_ / "run/out.esp"), wanted);

    // OpenMW's own reader takes the output (without the entries deleted by
    // renaming, whose disguised tags it does not know), where it is
    // installed.
    const char* esmtool = "/usr/games/esmtool";
    if (fs::exists(esmtool)) {
        r = qwtest::run_program(QW_BINARY, {"--remove_renamed", "--load_cfg", at("Game"), "clean.esp"},
                                root_ / "run");
        ASSERT_EQ(r.status, 1) << r.err;
        qwtest::RunResult check = qwtest::run_program(esmtool, {"dump", "-q", "-C", at("run/clean.esp")});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}

}  // namespace
