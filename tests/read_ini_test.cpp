// Tests of the game load order: the INI scan, the order of masters and
// plugins by age, "ini_order.txt" and the "--load_ini" option, run in a data
// folder below a folder holding the INI file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "flags.h"
#include "main.h"
#include "read_ini.h"
#include "tes3_builder.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

/// Names that scan_game_files takes from an INI text.
std::vector<std::string> scan(const std::string& ini) {
    std::string text = ini;
    std::vector<std::string> names;
    for (char* n : scan_game_files(text.data(), text.size())) names.emplace_back(n);
    return names;
}

TEST(ScanGameFiles, TakesTheGameFileEntries) {
    struct Case {
        std::string ini;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"[Game Files]\nGameFile0=Morrowind.esm\nGameFile1=a.esp\n", {"Morrowind.esm", "a.esp"}},
        // Line breaks of either kind; the last line needs none.
        {"GameFile0=Morrowind.esm\r\nGameFile1=a.esp\rGameFile2=b.esp", {"Morrowind.esm", "a.esp", "b.esp"}},
        // Commented-out entries name plugins the game does not load, also
        // when blanks come before the ";".
        {"GameFile0=a.esp\n;GameFile1=c.esp\n  \t;GameFile2=d.esp\nGameFile3=b.esp\n", {"a.esp", "b.esp"}},
        // Recognised anywhere in a line (and case-sensitively); the name is
        // the rest of the line after the first "=", blanks included.
        {"x GameFile7 = b c.esp \ngamefile1=no.esp\nGAMEFILE2=no.esp\n", {" b c.esp "}},
        // Scanning goes on after the "=", so a name holding "GameFile" gives
        // a second name.
        {"GameFile0=GameFile1=x.esp\n", {"GameFile1=x.esp", "x.esp"}},
        // A "GameFile" without "=" on its line does not take the next line.
        {"GameFile0\nother=value.esp\nGameFile1=a.esp\n", {"a.esp"}},
        // Empty names and a "GameFile" at the very end give nothing.
        {"GameFile0=\r\nGameFile1=\nGameFile", {}},
        {"", {}},
        {"GameFil", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(scan(c.ini), c.names) << c.ini;
}

/// A folder with the game's INI and a data folder below it, which is the
/// current folder while the test runs.
class GameFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_settings = RunSettings{};
        g_exitStatus = 0;
        ASSERT_TRUE(temp_.ok());
        root_ = temp_.dir();
        fs::create_directory(root_ / "data");
        current_.emplace(root_ / "data");
    }
    void TearDown() override {
        current_.reset();
        g_settings = RunSettings{};
        g_exitStatus = 0;
    }

    void write_ini(const std::string& text) { write(root_ / "Morrowind.ini", text); }
    static void write(const fs::path& p, const std::string& text) { qwtest::write_file(p, text); }
    /// Writes a data file and gives it a modification time `age` seconds in
    /// the past.
    void game_file(const std::string& name, const tes3::Bytes& bytes, int age) {
        fs::path p = root_ / "data" / name;
        qwtest::write_file(p, bytes);
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time(nullptr) - age;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    /// Morrowind.esm (new), a.esp (older than b.esp), b.esp, c.esp.
    void standard_files() {
        game_file("Morrowind.esm", tes3::glob_master("mw_global"), 10);
        game_file("a.esp", tes3::glob_plugin("a_global"), 3000);
        game_file("b.esp", tes3::glob_plugin("b_global"), 2000);
        game_file("c.esp", tes3::glob_plugin("c_global"), 1000);
    }
    /// Runs "--load_ini" through the parser, capturing both streams.
    int load_ini(std::unique_ptr<ESM>& esm) {
        char prog[] = "prog";
        char word[] = "--load_ini";
        char out[] = "out.esp";
        char* items[] = {prog, word, out, nullptr};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int consumed = parse_option(1, 3, items, esm);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return consumed;
    }

    qwtest::TempDir temp_{"qwini"};
    std::optional<qwtest::CurrentDir> current_;
    fs::path root_;
    std::string out_;
    std::string err_;
};

TEST_F(GameFolderTest, MastersFirstThenOlderFilesFirst) {
    standard_files();
    // c.esp is commented out: the game does not load it, nor does the option.
    write_ini("[Game Files]\r\nGameFile0=b.esp\r\nGameFile1=Morrowind.esm\r\nGameFile2=a.esp\r\n"
              ";GameFile3=c.esp\r\n");
    GameLoadOrder order = read_game_load_order();
    ASSERT_EQ(order.count(), 4);
    ASSERT_EQ(order.slots.size(), 5u);
    EXPECT_EQ(order.slots[0], nullptr);
    EXPECT_STREQ(order.slots[1], "Morrowind.esm");
    EXPECT_STREQ(order.slots[2], "a.esp");
    EXPECT_STREQ(order.slots[3], "b.esp");
    EXPECT_EQ(order.slots[4], nullptr);
    EXPECT_EQ(qwtest::file_text("ini_order.txt"), "Morrowind.esm\na.esp\nb.esp\n");

    // Making b.esp the older one swaps the plugins; equal times order by name.
    game_file("b.esp", tes3::glob_plugin("b_global"), 4000);
    order = read_game_load_order();
    EXPECT_EQ(qwtest::file_text("ini_order.txt"), "Morrowind.esm\nb.esp\na.esp\n");
    game_file("a.esp", tes3::glob_plugin("a_global"), 4000);
    order = read_game_load_order();
    EXPECT_EQ(qwtest::file_text("ini_order.txt"), "Morrowind.esm\na.esp\nb.esp\n");
    EXPECT_EQ(g_exitStatus, 0);
}

TEST_F(GameFolderTest, LoadIniLoadsTheGameFilesInOrder) {
    standard_files();
    write_ini("GameFile0=b.esp\nGameFile1=Morrowind.esm\nGameFile2=a.esp\n;GameFile3=c.esp\n");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(load_ini(esm), 1);
    ASSERT_TRUE(esm);
    // The first game file is the base; the others went through the load loop.
    EXPECT_EQ(esm->fileName, "Morrowind.esm");
    EXPECT_TRUE(tes3::record_by_id(*esm, "GLOB", "GLOB_mw_global"));
    EXPECT_EQ(esm->loadLog, "Morrowind.esm\na.esp\nb.esp\n");
    EXPECT_EQ(out_.find("\n    Morrowind.esm: "), 0u) << out_;
    EXPECT_LT(out_.find("\n    a.esp: "), out_.find("\n    b.esp: ")) << out_;
    EXPECT_EQ(out_.find("c.esp"), std::string::npos);
    EXPECT_EQ(qwtest::file_text("ini_order.txt"), "Morrowind.esm\na.esp\nb.esp\n");
    EXPECT_EQ(g_exitStatus, 0);

    // Given again, every name is found in the load log and skipped.
    out_.clear();
    EXPECT_EQ(load_ini(esm), 1);
    EXPECT_EQ(esm->loadLog, "Morrowind.esm\na.esp\nb.esp\n");
    EXPECT_EQ(out_.find("esp: "), std::string::npos) << out_;
}

TEST_F(GameFolderTest, LoadIniWithDataLoadedMergesEveryGameFile) {
    standard_files();
    game_file("own.esp", tes3::glob_plugin("own_global"), 5000);
    write_ini("GameFile0=b.esp\nGameFile1=Morrowind.esm\nGameFile2=a.esp\n");
    auto esm = tes3::read_file("own.esp");
    ASSERT_TRUE(esm);
    esm->loadLog = "own.esp\n";
    EXPECT_EQ(load_ini(esm), 1);
    ASSERT_TRUE(esm);
    EXPECT_EQ(esm->fileName, "own.esp");
    EXPECT_EQ(esm->loadLog, "own.esp\nMorrowind.esm\na.esp\nb.esp\n");
}

TEST_F(GameFolderTest, UnreadableFirstGameFileMakesTheNextOneTheBase) {
    standard_files();
    fs::remove("Morrowind.esm");
    write_ini("GameFile0=Morrowind.esm\nGameFile1=a.esp\nGameFile2=b.esp\n");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(load_ini(esm), 1);
    ASSERT_TRUE(esm);
    EXPECT_EQ(err_.find("Error opening Morrowind.esm\n"), 0u) << err_;
    EXPECT_EQ(esm->fileName, "a.esp");
    EXPECT_EQ(esm->loadLog, "a.esp\nb.esp\n");
    EXPECT_EQ(g_exitStatus, 1);
}

TEST_F(GameFolderTest, FileThatIsNoTes3IsSkippedAsBase) {
    standard_files();
    const std::string junk = "this is no data file at all";
    game_file("junk.esm", tes3::Bytes(junk.begin(), junk.end()), 5000);  // the oldest master
    write_ini("GameFile0=Morrowind.esm\nGameFile1=junk.esm\nGameFile2=a.esp\n");
    std::unique_ptr<ESM> esm;
    load_ini(esm);
    ASSERT_TRUE(esm);
    EXPECT_EQ(out_.find("\n    junk.esm: "), 0u) << out_;
    EXPECT_NE(err_.find("junk.esm"), std::string::npos) << err_;
    EXPECT_EQ(esm->fileName, "Morrowind.esm");
    EXPECT_EQ(esm->loadLog, "Morrowind.esm\na.esp\n");
    EXPECT_EQ(g_exitStatus, 1);
}

TEST_F(GameFolderTest, SingleGameFileIsLoadedThroughTheLoop) {
    standard_files();
    write_ini("GameFile0=a.esp\n");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(load_ini(esm), 1);
    ASSERT_TRUE(esm);
    EXPECT_EQ(esm->fileName, "a.esp");
    EXPECT_EQ(esm->loadLog, "a.esp\n");
}

TEST_F(GameFolderTest, MissingIniLoadsNothingAndSavesAnEmptyOrder) {
    standard_files();
    write("ini_order.txt", "old order\n");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(load_ini(esm), 1);
    EXPECT_FALSE(esm);
    EXPECT_EQ(err_, "Failed to open the Morrowind.ini file.\n");
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(fs::exists("ini_order.txt"));
    EXPECT_EQ(qwtest::file_text("ini_order.txt"), "");
    EXPECT_EQ(g_exitStatus, 1);
}

TEST_F(GameFolderTest, IniOverItsReadLimitIsReadUpToTheLimit) {
    standard_files();
    // a.esp is named within the first 1 MiB; b.esp only after it.
    std::string ini = "GameFile0=a.esp\n;";
    ini.append((1u << 20) - ini.size() - 1, 'x');
    ini += "\nGameFile1=b.esp\n";
    write_ini(ini);
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(load_ini(esm), 1);
    ASSERT_TRUE(esm);
    EXPECT_EQ(err_, "../Morrowind.ini is larger than 1048576 bytes: only its first 1048576 bytes are read\n");
    EXPECT_EQ(esm->loadLog, "a.esp\n");
    EXPECT_EQ(qwtest::file_text("ini_order.txt"), "a.esp\n");
    EXPECT_EQ(g_exitStatus, 0);
}

TEST_F(GameFolderTest, IniThatIsAFolderLoadsNothing) {
    standard_files();
    fs::create_directory(root_ / "Morrowind.ini");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(load_ini(esm), 1);
    EXPECT_FALSE(esm);
    EXPECT_EQ(err_, "Failed to open the Morrowind.ini file.\n");
    EXPECT_EQ(qwtest::file_text("ini_order.txt"), "");
    EXPECT_EQ(g_exitStatus, 1);
}

TEST_F(GameFolderTest, UnwritableOrderFileStillLoads) {
    standard_files();
    write_ini("GameFile0=Morrowind.esm\nGameFile1=a.esp\n");
    fs::create_directory("ini_order.txt");  // cannot be opened as a file
    std::unique_ptr<ESM> esm;
    load_ini(esm);
    EXPECT_EQ(err_.find("Failed to open ini_order.txt, unable to save current load order\n"), 0u) << err_;
    ASSERT_TRUE(esm);
    EXPECT_EQ(esm->loadLog, "Morrowind.esm\na.esp\n");
    EXPECT_EQ(g_exitStatus, 1);
}

TEST_F(GameFolderTest, WriteLoadOrderSkipsUnsetSlots) {
    char a[] = "a.esm";
    char b[] = "b.esp";
    char* list[] = {nullptr, a, nullptr, b, a};
    EXPECT_TRUE(write_load_order(4, list));
    EXPECT_EQ(qwtest::file_text("ini_order.txt"), "a.esm\nb.esp\n");
}

TEST_F(GameFolderTest, OptionWordsInTheOrderAreApplied) {
    standard_files();
    // A name that is an option word is applied by the load loop; "--load_ini"
    // itself is refused there instead of starting over without end.
    write_ini("GameFile0=Morrowind.esm\nGameFile1=--load_ini\nGameFile2=--debug\nGameFile3=a.esp\n");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(load_ini(esm), 1);
    ASSERT_TRUE(esm);
    EXPECT_NE(err_.find("--load_ini within the game's load order: ignored\n"), std::string::npos) << err_;
    EXPECT_EQ(g_settings.debugLevel, 1);
    EXPECT_EQ(esm->loadLog, "Morrowind.esm\na.esp\n");
}

TEST_F(GameFolderTest, LoadIniFromAnInputList) {
    standard_files();
    write_ini("GameFile0=Morrowind.esm\nGameFile1=a.esp\n");
    write("list.txt", "--debug\n--load_ini\nb.esp\n");
    std::unique_ptr<ESM> esm;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    read_input_list("list.txt", esm);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(esm);
    EXPECT_EQ(g_settings.debugLevel, 1);
    EXPECT_EQ(esm->loadLog, "Morrowind.esm\na.esp\nb.esp\n");
}

}  // namespace
