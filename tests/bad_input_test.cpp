// End-to-end tests of bad input: the built program is given files that are
// broken, not data files at all or not readable, options cut short or given
// nonsense, and texts far longer than anything real. Each must be answered
// with one clear line naming the file (and the byte offset for broken data),
// and the run must go on with everything good kept. An output the run
// cannot replace stays as it was. (tests/cli_test.cpp covers the failed and
// cut-short writes, the missing input and the kept time stamps of a
// replaced output.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "esm_readwrite.h"
#include "tes3_builder.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace tes3;

namespace {

/// What one run of the program produced.
struct RunResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/// A fresh folder for one test, removed with everything in it.
class Folder {
public:
    Folder() {
        std::string base = (fs::temp_directory_path() / "qwbad.XXXXXX").string();
        std::vector<char> tmpl(base.begin(), base.end());
        tmpl.push_back(0);
        if (mkdtemp(tmpl.data())) dir_ = tmpl.data();
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        std::error_code ec;
        // Unreadable entries must be readable again to be removed.
        for (const auto& e : fs::recursive_directory_iterator(dir_, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    fs::path path(const std::string& name) const { return dir_ / name; }
    const fs::path& dir() const { return dir_; }
    void write(const std::string& name, const Bytes& b) const {
        std::ofstream o(path(name), std::ios::binary);
        o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    void write(const std::string& name, const std::string& s) const {
        std::ofstream o(path(name), std::ios::binary);
        o << s;
    }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }

private:
    fs::path dir_;
};

/// Runs the program with the arguments in folder `cwd`; standard input is
/// empty, standard output and standard error are captured apart.
RunResult run(const std::vector<std::string>& args, const fs::path& cwd) {
    Folder io;
    io.write("stdin", std::string());
    const std::string in = io.path("stdin"), out = io.path("stdout"), err = io.path("stderr");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> all{QW_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    RunResult r;
    pid_t pid = 0;
    if (posix_spawn(&pid, QW_BINARY, &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

/// The good plugin every run also loads: two records that must reach the
/// output whatever the bad input beside them.
Bytes good_plugin() {
    return File()
        .header(0, {{"Morrowind.esm", 79837557}})
        .record("GLOB", {{"NAME", "qw_good_global"}, {"FNAM", chars("s")}, {"FLTV", f32(2.0f)}})
        .record("NPC_", {{"NAME", "qw_good_npc"}, {"FNAM", "Good"}})
        .bytes();
}

/// A plugin of four records whose last record is cut off by the end of the
/// file after `keep` of its bytes: the first three are whole.
Bytes truncated_plugin(size_t keep) {
    Bytes whole = File()
                      .header(0)
                      .record("GLOB", {{"NAME", "qw_cut_a"}, {"FNAM", chars("s")}, {"FLTV", f32(1.0f)}})
                      .record("GLOB", {{"NAME", "qw_cut_b"}, {"FNAM", chars("s")}, {"FLTV", f32(2.0f)}})
                      .record("NPC_", {{"NAME", "qw_cut_lost"}, {"FNAM", "Lost in the cut"}})
                      .bytes();
    Bytes last = record("NPC_", {{"NAME", "qw_cut_lost"}, {"FNAM", "Lost in the cut"}});
    whole.resize(whole.size() - last.size() + keep);
    return whole;
}

/// The IDs of the records of a written file, or {"<unreadable>"}.
std::set<std::string> ids_of(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return {"<missing>"};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto esm = esm_read(f, p.c_str());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    std::fclose(f);
    if (!esm) return {"<unreadable>"};
    std::set<std::string> ids;
    for (int i = 0; i < esm->recordCount; ++i)
        if (esm->records[i]) ids.insert(esm->records[i]->id);
    return ids;
}

bool has_all(const std::set<std::string>& ids, const std::vector<std::string>& wanted) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return ids.count(w) == 1; });
}

const std::vector<std::string> kGoodIds = {"GLOB_qw_good_global", "NPC__qw_good_npc"};

/// One kind of bad input file.
struct BadFile {
    const char* what;
    const char* name;
    std::function<void(const Folder&)> make;
    // The whole of standard error a run with this file beside the good one
    // writes, or, when it starts with "~", text every line of it contains.
    std::string message;
    int status;                      // exit status of such a run
    std::vector<std::string> kept;   // IDs of this file that reach the output
};

std::vector<BadFile> bad_files() {
    // The cut NPC_ keeps its 16-byte header and 14 of its 44 data bytes:
    // the header of its NAME and 6 of the NAME's 12 bytes.
    const Bytes cut = truncated_plugin(30);
    const size_t cutAt = cut.size() - 30;
    return {
        {"a plugin cut off inside its last record", "cut.esp", [cut](const Folder& f) { f.write("cut.esp", cut); },
         "ERROR: cut.esp - byte " + std::to_string(cutAt) + ": record NPC_ claims 44 data bytes but only 14 are there\n" +
             "ERROR: cut.esp - byte " + std::to_string(cutAt + 16) +
             ": subrecord NAME of NPC_ claims 12 bytes, cut to the 6 left in its record\n" +
             "ERROR: cut.esp - byte " + std::to_string(cutAt) + ": damaged record NPC_ left out\n",
         1, {"GLOB_qw_cut_a", "GLOB_qw_cut_b"}},
        {"a plugin cut off inside a record header", "cuthead.esp",
         [](const Folder& f) { f.write("cuthead.esp", truncated_plugin(9)); },
         "~cuthead.esp - byte ", 1, {"GLOB_qw_cut_a", "GLOB_qw_cut_b"}},
        {"a text file", "notes.txt", [](const Folder& f) { f.write("notes.txt", std::string("just words\n")); },
         "ERROR: notes.txt - Doesn't start with TES3 header. Unpacking ESM refused\n", 1, {}},
        {"an empty file", "empty.esp", [](const Folder& f) { f.write("empty.esp", std::string()); },
         "ERROR: empty.esp - Doesn't start with TES3 header. Unpacking ESM refused\n", 1, {}},
        {"a file shorter than a record header", "tiny.esp",
         [](const Folder& f) { f.write("tiny.esp", std::string("TES3\x10\0\0", 7)); },
         "ERROR: tiny.esp - Doesn't start with TES3 header. Unpacking ESM refused\n", 1, {}},
        {"a folder", "folder.esp", [](const Folder& f) { fs::create_directory(f.path("folder.esp")); },
         "ERROR: folder.esp - is a folder, not a data file. Unpacking ESM refused\n", 1, {}},
        // A device that never ends: refused from its first bytes, not read
        // until memory runs out.
        {"an endless device", "/dev/zero", [](const Folder&) {},
         "ERROR: zero - Doesn't start with TES3 header. Unpacking ESM refused\n", 1, {}},
        {"a file whose sizes claim 4 GiB", "claims.esp",
         [](const Folder& f) {
             Bytes b = File()
                           .header(0, {}, 0xffffffffu)
                           .record("GLOB", {{"NAME", "qw_claims_kept"}, {"FNAM", chars("s")}, {"FLTV", f32(1)}})
                           .bytes();
             b += record("NPC_", {{"NAME", "qw_claims_npc"}, {"FNAM", Bytes{'a', 'b'}, 0xffffffffu}});
             f.write("claims.esp", b);
         },
         "~claims.esp - byte ", 1, {"GLOB_qw_claims_kept"}},
    };
}

TEST(BadInput, EachBadFileIsReportedAndTheRunGoesOn) {
    for (const BadFile& c : bad_files()) {
        // The bad file first (the good one becomes the base) and last (it is
        // merged into the good one).
        for (bool badFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (badFirst ? ", given first" : ", given last"));
            Folder f;
            f.write("good.esp", good_plugin());
            c.make(f);
            std::vector<std::string> args{"--dialog_merge"};
            if (badFirst) args.push_back(c.name);
            args.push_back("good.esp");
            if (!badFirst) args.push_back(c.name);
            args.push_back("out.esp");
            RunResult r = run(args, f.dir());
            EXPECT_EQ(r.status, c.status) << r.err;
            if (c.message[0] == '~') {
                ASSERT_FALSE(r.err.empty());
                for (const std::string& line : lines_of(r.err))
                    EXPECT_TRUE(contains(line, c.message.substr(1))) << line;
            } else {
                EXPECT_EQ(r.err, c.message);
            }
            std::set<std::string> ids = ids_of(f.path("out.esp"));
            EXPECT_TRUE(has_all(ids, kGoodIds)) << *ids.begin();
            EXPECT_TRUE(has_all(ids, c.kept)) << *ids.begin();
            EXPECT_EQ(ids.count("NPC__qw_cut_lost"), 0u);
            EXPECT_EQ(ids.count("NPC__qw_cut"), 0u);  // what the cut left of it
            EXPECT_EQ(ids.count("NPC__qw_claims_npc"), 0u);
        }
    }
}

TEST(BadInput, SingleFileModeReportsTheBadFile) {
    for (const BadFile& c : bad_files()) {
        SCOPED_TRACE(c.what);
        Folder f;
        c.make(f);
        RunResult r = run({c.name}, f.dir());
        EXPECT_EQ(r.status, c.status);
        if (c.message[0] == '~')
            EXPECT_TRUE(contains(r.err, c.message.substr(1))) << r.err;
        else
            EXPECT_EQ(r.err, c.message);
        // A file that could be read is listed with everything read from it.
        for (const std::string& id : c.kept) EXPECT_TRUE(contains(r.out, "\n" + id + "\n")) << id << "\n" << r.out;
    }
}

/// OpenMW's reader of these files, when installed: a file it loads is one
/// the game loads.
const char* const kEsmtool = "/usr/games/esmtool";

/// Exit status of "esmtool dump -q -C" on the file (0: it loads), or -1 when
/// it could not be run.
int esmtool_status(const fs::path& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all{kEsmtool, "dump", "-q", "-C", file.string()};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = -1;
    pid_t pid = 0;
    if (posix_spawn(&pid, kEsmtool, &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        if (WIFEXITED(wstatus)) status = WEXITSTATUS(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

/// A global the game loads.
Bytes global_record(const std::string& name, float value) {
    return record("GLOB", {{"NAME", name}, {"FNAM", chars("f")}, {"FLTV", f32(value)}});
}

/// A dialogue response the game loads.
Bytes info_record(const std::string& id, const std::string& prev, const std::string& next) {
    return record("INFO", {{"INAM", id}, {"PNAM", prev}, {"NNAM", next}, {"DATA", zeros(12)}, {"NAME", "Hello"}});
}

// Every kind of damage, beside a good plugin the game loads: the run says
// which file and where, ends with status 1, and writes an output the game
// loads, with everything that was whole. A record that had to be cut is left
// out (with the records of its group when it heads one); a file whose
// header is damaged is left out whole; bytes that are no record end the
// reading of the file.
TEST(BadInput, DamagedInputLeavesALoadableOutputAndStatusOne) {
    const Bytes header = File().header(0).bytes();
    const Bytes whole = global_record("qw_whole", 1.0f);
    const Bytes cutGlobal = global_record("qw_cut", 2.0f);
    struct Case {
        const char* what;
        Bytes file;
        std::vector<std::string> kept;  // IDs of the damaged file in the output
        std::vector<std::string> lost;  // and those that must not be there
        size_t infos = 0;               // its responses in the output
    };
    const std::vector<Case> cases = {
        {"cut inside a value", header + whole + Bytes(cutGlobal.begin(), cutGlobal.end() - 2), {"GLOB_qw_whole"},
         {"GLOB_qw_cut"}},
        {"cut between two subrecords", header + whole + Bytes(cutGlobal.begin(), cutGlobal.end() - 12),
         {"GLOB_qw_whole"}, {"GLOB_qw_cut"}},
        {"a subrecord running past its record",
         header + record_raw("GLOB", subrecord({"NAME", "qw_over"}) + subrecord({"FNAM", chars("f")}) +
                                         subrecord({"FLTV", f32(3.0f), 40})) +
             whole,
         {"GLOB_qw_whole"}, {"GLOB_qw_over"}},
        {"a damaged topic with its responses",
         header + record_raw("DIAL", subrecord({"NAME", "qw_lost"}) + subrecord({"DATA", u8(0), 5})) +
             info_record("1", "", "2") + info_record("2", "1", "") + record("DIAL", {{"NAME", "qw_topic"}, {"DATA", u8(0)}}) +
             info_record("3", "", "") + whole,
         {"GLOB_qw_whole", "DIAL_B_qw_topic"}, {"DIAL_B_qw_lost"}, 1},
        {"zero bytes after the good records", header + whole + zeros(size_t(1) << 20), {"GLOB_qw_whole"}, {}},
        {"a cut header", Bytes(header.begin(), header.begin() + 100), {}, {}},
    };
    const bool haveEsmtool = access(kEsmtool, X_OK) == 0;
    if (!haveEsmtool) std::fprintf(stderr, "%s is not there: whether the outputs load is not checked\n", kEsmtool);
    for (const Case& c : cases) {
        for (bool damagedFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (damagedFirst ? ", given first" : ", given last"));
            Folder f;
            f.write("good.esp", File().header(0).raw(global_record("qw_good", 4.0f)).bytes());
            f.write("bad.esp", c.file);
            RunResult r = damagedFirst ? run({"bad.esp", "good.esp", "out.esp"}, f.dir())
                                       : run({"good.esp", "bad.esp", "out.esp"}, f.dir());
            EXPECT_EQ(r.status, 1) << r.err;
            ASSERT_FALSE(r.err.empty());
            for (const std::string& line : lines_of(r.err))
                EXPECT_EQ(line.rfind("ERROR: bad.esp - byte ", 0), 0u) << line;
            std::set<std::string> ids = ids_of(f.path("out.esp"));
            EXPECT_EQ(ids.count("GLOB_qw_good"), 1u) << *ids.begin();
            EXPECT_TRUE(has_all(ids, c.kept)) << *ids.begin();
            for (const std::string& id : c.lost) EXPECT_EQ(ids.count(id), 0u) << id;
            EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](const std::string& id) { return id.rfind("INFO", 0) == 0; }),
                      static_cast<long>(c.infos));
            if (haveEsmtool) {
                EXPECT_EQ(esmtool_status(f.path("out.esp")), 0);
            }
        }
    }
}

TEST(BadInput, UnreadableFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    Folder f;
    f.write("good.esp", good_plugin());
    f.write("locked.esp", good_plugin());
    ASSERT_EQ(chmod(f.path("locked.esp").c_str(), 0), 0);
    RunResult r = run({"--dialog_merge", "locked.esp", "good.esp", "out.esp"}, f.dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening locked.esp\n");
    EXPECT_TRUE(has_all(ids_of(f.path("out.esp")), kGoodIds));
}

TEST(BadInput, NoGoodInputLeavesAnExistingOutputAsItWas) {
    Folder f;
    f.write("notes.txt", std::string("no plugin\n"));
    f.write("empty.esp", std::string());
    f.write("out.esp", std::string("old contents"));
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.path("out.esp").c_str(), times, 0), 0);
    RunResult r = run({"notes.txt", "empty.esp", "missing.esp", "out.esp"}, f.dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err).size(), 3u) << r.err;
    EXPECT_FALSE(contains(r.out, "Writing"));
    struct stat st {};
    ASSERT_EQ(stat(f.path("out.esp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1100000000);
    EXPECT_EQ(slurp(f.path("out.esp")), "old contents");
    EXPECT_EQ(f.entries(), (std::set<std::string>{"notes.txt", "empty.esp", "out.esp"}));
}

// An option cut short by the end of its item list does nothing and takes
// only the items that are there; a number that is no number leaves its
// setting alone. The run goes on and writes what it would without them.
TEST(BadInput, OptionsWithoutTheirValuesOrWithNonsense) {
    Folder f;
    f.write("good.esp", good_plugin());
    RunResult plain = run({"--dialog_merge", "good.esp", "plain.esp"}, f.dir());
    ASSERT_EQ(plain.status, 0);
    const std::string expected = slurp(f.path("plain.esp"));
    ASSERT_FALSE(expected.empty());

    const std::vector<std::string> options = {
        "--author", "--description",   "--merge_only", "--no_merge",     "--choice", "--csv",
        "--rename", "--mark_delete",   "--query_single", "--extract",    "--input",  "--hard_limit",
        "--stopline", "--remove_TES3_ref", "--convert_TES3_ref", "--move_land", "--height_map",
    };
    for (const std::string& option : options) {
        SCOPED_TRACE(option);
        // The last line of an input list: nothing follows it at all.
        f.write("list.txt", "good.esp\n" + option + "\n");
        RunResult r = run({"--dialog_merge", "--input", "list.txt", "out.esp"}, f.dir());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slurp(f.path("out.esp")), expected);
        fs::remove(f.path("out.esp"));

        // Before the output name on the command line the option takes that
        // name as its value; the output is still written with everything.
        r = run({"--dialog_merge", "good.esp", option, "out.esp"}, f.dir());
        if (option != "--stopline") {  // which raises the debug level
            EXPECT_LE(lines_of(r.err).size(), 1u) << r.err;
        }
        EXPECT_TRUE(has_all(ids_of(f.path("out.esp")), kGoodIds));
        fs::remove(f.path("out.esp"));

        // In single-file mode an option without its value is no query.
        r = run({"good.esp", option}, f.dir());
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(contains(r.out, "qw_good")) << r.out;
    }
    // "--csv" needs two values: one is not enough either.
    f.write("list.txt", std::string("good.esp\n--csv\nAll\n"));
    RunResult csv = run({"--dialog_merge", "--input", "list.txt", "out.esp"}, f.dir());
    EXPECT_EQ(csv.err, "");
    EXPECT_EQ(slurp(f.path("out.esp")), expected);
    EXPECT_EQ(f.entries(), (std::set<std::string>{"good.esp", "list.txt", "out.esp", "plain.esp"}));

    // A line number that is no number: the run still writes its output.
    for (const char* number : {"x", "-", "", "12x", "99999999999999999999999"}) {
        SCOPED_TRACE(std::string("--stopline ") + number);
        RunResult r = run({"--stopline", number, "good.esp", "out.esp"}, f.dir());
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has_all(ids_of(f.path("out.esp")), kGoodIds));
    }
}

TEST(BadInput, OverLongPatternsAndFileNames) {
    Folder f;
    f.write("good.esp", good_plugin());
    // Far beyond any work area a pattern was once copied into, and within
    // what the system passes as one argument (128 KiB).
    const std::string longText(40000, 'x');
    const std::vector<std::vector<std::string>> cases = {
        {"--query_single", longText},
        {"--query_single", longText + ";" + longText + "(" + longText},
        {"--query_single", std::string(5000, '(') + ";" + std::string(5000, '>') + "1"},
        {"--mark_delete", longText + ";*"},
        {"--merge_only", "*;" + longText},
        {"--no_merge", longText},
        {"--rename", longText + ";" + longText},
        {"--author", longText},
        {"--description", longText},
    };
    for (const std::vector<std::string>& c : cases) {
        SCOPED_TRACE(c[0] + " " + c[1].substr(0, 20) + "... (" + std::to_string(c[1].size()) + " characters)");
        std::vector<std::string> args{"good.esp"};
        args.insert(args.end(), c.begin(), c.end());
        args.push_back("good.esp");  // merged again: the merge options apply
        args.push_back("out.esp");
        RunResult r = run(args, f.dir());
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
        EXPECT_TRUE(has_all(ids_of(f.path("out.esp")), kGoodIds));
    }

    // A file name longer than the system allows cannot be opened: it is
    // reported as such, and the next file is read.
    const std::string longName(5000, 'n');
    RunResult r = run({"--dialog_merge", longName + ".esp", "good.esp", "out.esp"}, f.dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening " + longName + ".esp\n");
    EXPECT_TRUE(has_all(ids_of(f.path("out.esp")), kGoodIds));
}

// Names in the data longer than the program's own fields: a record name of
// 1000 characters is written back whole, and a master whose name is longer
// than the 79 characters a master list keeps still owns its references.
TEST(BadInput, OverLongNamesInTheData) {
    Folder f;
    const std::string longId(1000, 'n');
    const std::string longMaster = std::string(100, 'm') + ".esm";
    f.write("long.esp", File()
                            .header(0, {{longMaster, 5}, {"Morrowind.esm", 7}})
                            .record("NPC_", {{"NAME", longId}, {"FNAM", "Long"}})
                            .record("CELL", {{"NAME", "Qw Interior"},
                                             {"DATA", u32(1) + i32(0) + i32(0)},
                                             {"FRMR", u32(0x01000007)},
                                             {"NAME", "qw_in_long_master"},
                                             {"DATA", zeros(24)},
                                             {"FRMR", u32(0x02000008)},
                                             {"NAME", "qw_in_morrowind"},
                                             {"DATA", zeros(24)}})
                            .bytes());
    RunResult r = run({"--dialog_merge", "long.esp", "out.esp"}, f.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string out = slurp(f.path("out.esp"));
    EXPECT_TRUE(contains(out, std::string("NAME") + std::string(1, '\xe9') + std::string(1, '\x03') +
                                  std::string(2, '\0') + longId + std::string(1, '\0')));
    // The header names the long master once, whole.
    EXPECT_EQ(out.find(longMaster), out.rfind(longMaster));
    EXPECT_TRUE(contains(out, "MAST" + std::string(1, char(longMaster.size() + 1)) + std::string(3, '\0') +
                                  longMaster + std::string(1, '\0')));
    // Each reference keeps its master number: 1 the long-named master, 2
    // Morrowind.esm.
    EXPECT_TRUE(contains(out, "FRMR" + std::string("\x04\0\0\0\x07\0\0\x01", 8)));
    EXPECT_TRUE(contains(out, "FRMR" + std::string("\x04\0\0\0\x08\0\0\x02", 8)));
}

}  // namespace
