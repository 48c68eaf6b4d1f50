// End-to-end tests of the program: runs the built binary with arguments,
// standard input and a working folder of its own, and checks its standard
// output, standard error, exit status and the files it leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "esm_readwrite.h"
#include "tes3_builder.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace qwtest;

namespace {

/// A fresh folder for one test, removed with everything in it.
struct Folder : TempDir {
    Folder() : TempDir("qwcli") {}
};

/// Runs the built program with the arguments, in folder `cwd`, standard
/// input read from `input`.
RunResult run(const std::vector<std::string>& args, const fs::path& cwd = {}, const std::string& input = "") {
    return run_program(QW_BINARY, args, cwd, input);
}

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(s);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

const char kFirstLine[] = "Quiltwarden V2.5 DEV F - BETA";

/// The banner: the first line, four lines of notice and an empty line.
std::string banner_of(const std::string& out) {
    size_t pos = 0;
    for (int i = 0; i < 6 && pos != std::string::npos; ++i) {
        pos = out.find('\n', pos);
        if (pos != std::string::npos) ++pos;
    }
    return pos == std::string::npos ? out : out.substr(0, pos);
}

void expect_banner(const std::string& out) {
    const std::vector<std::string> lines = split_lines(banner_of(out));
    ASSERT_EQ(lines.size(), 6u) << out;
    EXPECT_EQ(lines[0], kFirstLine);
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(lines[i].empty()) << i;
    EXPECT_EQ(lines[5], "");
}

// The option help text, line by line.
const std::vector<std::string> kHelpLines = {
    "    --ammo_damage     - Adds/Updates damage in display name for arrows/bolts",
    "                        Recommended add before any plugins.",
    "    --choice types    - When activated all types mentioned will request manual",
    "                        confirmation of what changes to make when they clash",
    "    --csv type filename - exports the current snapshot to the output file",
    "    --debug           - Turns on/up the level of debugging information.",
    "    --dialog_merge    - Turns back on Dialog Merging. (see --no_dialog_merge)",
    "   --exclude_unchanged- Unchanged items from plugins are not included",
    "    --input filename  - Acceps input from a text file specifying files/options",
    "    --load_ini        - Loads the ../Morrowind.ini file, using it's 'gamefiles'",
    "                        as a filelist for the input.",
    "    --toggle_delete   - Toggles deleting of marked records and subrecords.",
    "    --mark_delete data- Specifies which subrecords in bulk that's marked deleted",
    "    --merge_only data - Specific records/subrecord types you want to merged",
    "    --no_merge data   - same as above, but guarantees to ignore records/subrecords",
    "    --move_land data  - Move all land(s) in the current state",
    "    --height_map data - Gives detailed height maps from specific cells",
    "    --dup_id_check    - ID Clash detection of unrelated types. Notifies & fixes",
    "    --no_dialog_merge - Doesn't try to add/order/reorder dialogs",
    "    --object_reassign - during write, gives all objects new ID's",
    "    --reference       - Turns all the current merged data into reference only",
    "    --print_esm_clash - toggles printing of all changes, What record(s) is it's",
    "                        processing, subrecords. Query also details more won't",
    "                        output unless the record changes. For better default",
    "                        detection between master files. Also affects --choice",
    "    --query           - Enters a debugging entry mode, anything entered will be",
    "                        searched in everything. * lists all record header ID's",
    "    --query_single data - Same as --query_extract except doesn't extract the data",
    "                        searched in everything. * lists all record header ID's",
    "    --query_extract data - Finds records/subrecords in the pattern and marks",
    "                        them unreferenced/Active. Needs --reference or",
    "                         --exclude_unchanged",
    "    --extract data    - Same as --query_extract, but doesn't print out matches",
    "    --rename data     - Finds all references of a item/name and replaces it.",
    "                  NOTE: The following take effect when writing the output",
    "    --disabled_fix_on_script - The disabled fix applies to NPC's with scripts",
    "    --disabled_fix    - Turns on disabled fix script",
    " --empty_lists_remove - Scans and marks deleted on empty level lists",
    " --empty_lists_unpopulate - Removes all references (rather than mark delete)",
    "    --remove_renamed  - Removes tracked (deleted by renaming) entries",
    "                  NOTE: Use right before the outputfile",
    "    --remove_TES3_ref txt - Removes filename from header, and adjusts objects",
    "    --remove_TES3_all txt - Same as above, but removes objects/references",
    "    --convert_TES3_ref data - Convert file references to new file (conversion)",
    "    --author txt      - Replaces author String.",
    "    --description txt - Replaces Description string.",
    "    --hard_limit file - The file will have the limits/caps for weapons, all",
    "                        aspects. See example file for usage",
    "    --master          - Modifies the header to say it's a master file",
    "    --plugin          - Modifies the header to say it's a plugin",
    "    --no_output       - Skips the writing step. Must be last argument",
    "",
    "    When only using 1 input, the program will load that file and output all",
    "    records it finds with approrpiate ID's. More features to follow.",
};

// The help of the options this program adds, after the text above.
const std::vector<std::string> kAddedHelpLines = {
    "    --keep_renamed    - Writes tracked (deleted by renaming) entries disguised,",
    "                        for Morrowind.exe and for outputs merged again later.",
    "                        OpenMW refuses such files: without this option the",
    "                        entries are left out, as --remove_renamed does.",
    "    --load_cfg path   - Loads the content files of an OpenMW openmw.cfg (or",
    "                        of its folder; - for your own) in its load order",
    "    --patch           - Writes a conflict patch to load after all the inputs:",
    "                        only the records whose merge differs from the last file",
};

/// A small plugin with the given masters and two records.
tes3::Bytes plugin(std::vector<tes3::Master> masters = {{"Morrowind.esm", 79837557}},
                   const char* npcId = "fargoth") {
    using namespace tes3;
    return File()
        .header(0, std::move(masters))
        .record("GLOB", {{"NAME", "qw_global"}, {"FNAM", chars("s")}, {"FLTV", f32(2.0f)}})
        .record("NPC_", {{"NAME", npcId}, {"FNAM", "Fargoth"}})
        .bytes();
}

/// The MAST names of a written file's header, or {"<unreadable>"}.
std::vector<std::string> masters_of(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return {"<missing>"};
    auto esm = esm_read(f, p.c_str());
    std::fclose(f);
    if (!esm || !esm->header) return {"<unreadable>"};
    std::vector<std::string> names;
    for (SubRecord& s : esm->header->subRecords)
        if (s.type.is("MAST")) names.emplace_back(s.text());
    return names;
}

/// The author field of a written file's header.
std::string author_of(const fs::path& p) {
    const std::string bytes = file_text(p);
    // TES3 record header (16) + HEDR header (8) + version and file type (8).
    if (bytes.size() < 16 + 8 + 8 + 32) return "<short>";
    return std::string(bytes.c_str() + 32, strnlen(bytes.c_str() + 32, 32));
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

size_t occurrences(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
    return n;
}

TEST(Cli, NoArgumentsPrintsBannerUsageAndHelp) {
    RunResult r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_banner(r.out);
    std::string expected = std::string("Usage: ") + QW_BINARY +
                           " [options] [--input inputFile] filelist outputfile\n";
    for (const std::string& line : kHelpLines) expected += line + "\n";
    for (const std::string& line : kAddedHelpLines) expected += line + "\n";
    EXPECT_EQ(r.out.substr(banner_of(r.out).size()), expected);
}

TEST(Cli, ListsEveryRecordOfEachCorpusPlugin) {
    int plugins = 0;
    for (const auto& e : fs::directory_iterator(QW_CORPUS_DIR)) {
        const std::string path = e.path().string();
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (ext != ".esp" && ext != ".esm") continue;
        ++plugins;
        RunResult r = run({path});
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_EQ(r.err, "") << path;
        expect_banner(r.out);
        const std::string intro = "\n" + path + ": ";
        ASSERT_EQ(r.out.find(intro), banner_of(r.out).size()) << path;

        // One line per record after the listing's blank lines: its ID, with
        // the group marker on records that follow their group's head.
        const size_t start = r.out.find("\n\n", banner_of(r.out).size() + intro.size());
        ASSERT_NE(start, std::string::npos) << path;
        std::multiset<std::string> listed;
        for (const std::string& line : split_lines(r.out.substr(start + 2))) listed.insert(line);

        testing::internal::CaptureStdout();
        auto esm = tes3::read_file(path);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(esm) << path;
        std::multiset<std::string> expected;
        for (int i = 0; i < esm->recordCount; ++i) {
            Record* rec = esm->records[i].get();
            if (rec) expected.insert(std::string(rec->id) + (rec->prev ? "\t-Extended" : ""));
        }
        EXPECT_EQ(listed, expected) << path;
    }
    EXPECT_GE(plugins, 4);
}

TEST(Cli, SingleFileQueryWithPattern) {
    Folder f;
    f.write("a.esp", plugin());
    RunResult all = run({"a.esp"}, f.dir());
    RunResult one = run({"a.esp", "fargoth"}, f.dir());
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "");
    EXPECT_TRUE(contains(one.out, "fargoth")) << one.out;
    EXPECT_FALSE(contains(one.out, "qw_global")) << one.out;
    EXPECT_NE(one.out, all.out);
}

TEST(Cli, MissingInputFile) {
    Folder f;
    f.write("a.esp", plugin());
    RunResult single = run({"missing.esp"}, f.dir());
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(single.err, "Error opening missing.esp\n");
    EXPECT_EQ(single.out, banner_of(single.out));

    // The run goes on: the next file becomes the base and is written.
    RunResult multi = run({"missing.esp", "a.esp", "out.esp"}, f.dir());
    EXPECT_EQ(multi.status, 1);
    EXPECT_EQ(multi.err, "Error opening missing.esp\n");
    EXPECT_TRUE(contains(multi.out, "\n    a.esp: "));
    EXPECT_TRUE(contains(multi.out, "\n\nWriting: "));
    EXPECT_TRUE(fs::exists(f.path("out.esp")));
}

TEST(Cli, ExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* errPart;  // part of standard error, or "" for none at all
    };
    const std::vector<Case> cases = {
        {{"a.esp"}, 0, ""},
        {{"a.esp", "--dialog_merge", "out.esp"}, 0, ""},
        {{"a.esp", "--no_output"}, 0, "Warning: --no_output flag in wrong location. Ignored\n"},
        {{"notes.txt"}, 1, "notes.txt"},
        {{"notes.txt", "a.esp", "out.esp"}, 1, "notes.txt"},
        {{"missing.esp", "other.esp", "out.esp"}, 1, "Error opening other.esp\n"},
        {{"a.esp", "--dialog_merge", "nodir/out.esp"}, 1, "Failed to open nodir/out.esp for writing"},
        {{"--debug", "a.esp"}, 1, "Error opening --debug\n"},
        {{"--load_ini"}, 0, ""},
    };
    for (const Case& c : cases) {
        Folder f;
        f.write("a.esp", plugin());
        f.write("notes.txt", std::string("just some text, certainly no plugin\n"));
        RunResult r = run(c.args, f.dir());
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        EXPECT_EQ(r.status, c.status) << what;
        if (*c.errPart)
            EXPECT_TRUE(contains(r.err, c.errPart)) << what << "\n" << r.err;
        else
            EXPECT_EQ(r.err, "") << what;
    }
}

TEST(Cli, NothingReadNothingWritten) {
    Folder f;
    RunResult r = run({"missing.esp", "other.esp", "out.esp"}, f.dir());
    EXPECT_FALSE(contains(r.out, "Writing"));
    EXPECT_TRUE(f.entries().empty());

    // "--load_ini" alone prints the banner and nothing else.
    RunResult ini = run({"--load_ini"}, f.dir());
    EXPECT_EQ(ini.out, banner_of(ini.out));
    expect_banner(ini.out);
}

TEST(Cli, NoOutputSkipsWriting) {
    Folder f;
    f.write("a.esp", plugin());
    RunResult r = run({"a.esp", "--dialog_merge", "--no_output"}, f.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "\n    a.esp: "));
    const std::string tail = "\n\nWriting: Skipped....\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(f.entries(), std::set<std::string>{"a.esp"});
}

TEST(Cli, WritesTheOutput) {
    Folder f;
    f.write("a.esp", plugin());
    const time_t before = time(nullptr);
    RunResult r = run({"a.esp", "--author", "Someone", "out.esp"}, f.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "\n\nWriting: "));
    EXPECT_EQ(f.entries(), (std::set<std::string>{"a.esp", "out.esp"}));
    EXPECT_EQ(author_of(f.path("out.esp")), "Someone");
    EXPECT_EQ(masters_of(f.path("out.esp")), std::vector<std::string>{"Morrowind.esm"});

    // A new output has the time of writing and the usual permissions.
    struct stat st {};
    ASSERT_EQ(stat(f.path("out.esp").c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before - 1);
    EXPECT_LE(st.st_mtime, time(nullptr) + 1);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Cli, ReplacedOutputKeepsItsTimesAndPermissions) {
    Folder f;
    f.write("a.esp", plugin());
    f.write("out.esp", std::string("old contents"));
    const fs::path out = f.path("out.esp");
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), times, 0), 0);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);

    RunResult r = run({"a.esp", "--dialog_merge", "out.esp"}, f.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(f.entries(), (std::set<std::string>{"a.esp", "out.esp"}));
    // Look at the times before reading the file changes its access time.
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(st.st_mtime, 1100000000);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(file_text(out).substr(0, 4), "TES3");
    EXPECT_EQ(masters_of(out), std::vector<std::string>{"Morrowind.esm"});
}

TEST(Cli, FailedWriteLeavesTheOldOutput) {
    // The output's name is taken by a folder: nothing can replace it.
    Folder f;
    f.write("a.esp", plugin());
    fs::create_directory(f.path("out.esp"));
    f.write("out.esp/keep.txt", std::string("keep"));
    RunResult r = run({"a.esp", "--dialog_merge", "out.esp"}, f.dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to open out.esp for writing");
    EXPECT_EQ(f.entries(), (std::set<std::string>{"a.esp", "out.esp"}));
    EXPECT_EQ(file_text(f.path("out.esp/keep.txt")), "keep");
}

TEST(Cli, NothingWrittenLeavesTheOldOutput) {
    // A header whose HEDR lacks the record count cannot be written; the old
    // output stays as it was.
    using namespace tes3;
    Folder f;
    f.write("short.esp", File()
                             .header_raw(record("TES3", {{"HEDR", f32(1.3f) + u32(0)}}))
                             .record("GLOB", {{"NAME", "x"}, {"FNAM", chars("s")}, {"FLTV", f32(1)}})
                             .bytes());
    f.write("out.esp", std::string("old contents"));
    RunResult r = run({"--dialog_merge", "short.esp", "out.esp"}, f.dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Failed to open out.esp for writing")) << r.err;
    EXPECT_EQ(file_text(f.path("out.esp")), "old contents");
    EXPECT_EQ(f.entries(), (std::set<std::string>{"short.esp", "out.esp"}));
}

TEST(Cli, OutputThroughASymbolicLink) {
    Folder f;
    f.write("a.esp", plugin());
    fs::create_directory(f.path("real"));
    f.write("real/out.esp", std::string("old contents"));
    fs::create_symlink("real/out.esp", f.path("out.esp"));
    RunResult r = run({"a.esp", "--dialog_merge", "out.esp"}, f.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_symlink(f.path("out.esp")));
    EXPECT_EQ(file_text(f.path("real/out.esp")).substr(0, 4), "TES3");
    EXPECT_EQ(f.entries(), (std::set<std::string>{"a.esp", "out.esp", "real"}));
    EXPECT_EQ(fs::file_size(f.path("real/out.esp")), fs::file_size(f.path("out.esp")));
    EXPECT_EQ(std::distance(fs::directory_iterator(f.path("real")), fs::directory_iterator{}), 1);
}

TEST(Cli, OutputIntoAPipe) {
    // A pipe (or device) named as the output is written into, not replaced.
    Folder f;
    f.write("a.esp", plugin());
    const fs::path fifo = f.path("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading and writing, so the program's open never waits
    // and its bytes stay in the pipe until read here.
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    RunResult r = run({"a.esp", "--dialog_merge", "out.fifo"}, f.dir());
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(got.substr(0, 4), "TES3");
    EXPECT_EQ(f.entries(), (std::set<std::string>{"a.esp", "out.fifo"}));
}

TEST(Cli, ReferenceLeavesTheLoadedRecordsOut) {
    Folder f;
    f.write("a.esp", plugin());
    RunResult r = run({"a.esp", "--reference", "out.esp"}, f.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const fs::path out = f.path("out.esp");
    EXPECT_EQ(masters_of(out), std::vector<std::string>{});
    testing::internal::CaptureStdout();
    auto esm = tes3::read_file(out);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(esm);
    EXPECT_EQ(esm->recordCount, 1);  // the header only
}

TEST(Cli, ShortWriteLeavesTheOldOutput) {
    // With the file size limit below the output's size the write fails
    // part-way; the old output must survive and no temporary file remain.
    Folder f;
    const std::string input = file_text(fs::path(QW_CORPUS_DIR) / "all_types.esp");
    ASSERT_GT(input.size(), 20000u);
    f.write("a.esp", input);
    f.write("out.esp", std::string("old contents"));
    const std::string script = std::string("trap '' XFSZ; ulimit -f 8; exec '") + QW_BINARY +
                               "' a.esp --dialog_merge out.esp";
    RunResult r = run_program("/bin/sh", {"-c", script}, f.dir(), "");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "out.esp") || contains(r.err, "writing")) << r.err;
    EXPECT_EQ(file_text(f.path("out.esp")), "old contents");
    EXPECT_EQ(f.entries(), (std::set<std::string>{"a.esp", "out.esp"}));
}

TEST(Cli, SameFileIsLoadedOnce) {
    Folder f;
    f.write("a.esp", plugin());
    RunResult r = run({"a.esp", "A.ESP", "a.esp", "--no_output"}, f.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(occurrences(r.out, "\n    a.esp: "), 1u);
    EXPECT_FALSE(contains(r.out, "A.ESP: "));
}

// A file that directly follows another one is read while the one before it
// is merged; what reading prints (progress, messages) and counts (NPCs, for
// --disabled_fix) must come out as reading each file in turn gives it. An
// option between every two files (one that changes nothing here) makes the
// program read each file in turn.
TEST(Cli, FilesReadAheadPrintAndCountAsReadInTurn) {
    using namespace tes3;
    Folder f;
    File many;
    many.header(0, {{"Morrowind.esm", 79837557}});
    for (int i = 0; i < 250; ++i)
        many.record("NPC_", {{"NAME", "qw_npc_" + std::to_string(i)}, {"FNAM", "Someone"}});
    f.write("many.esp", many.bytes());
    Bytes cut = File()
                    .header(0)
                    .record("GLOB", {{"NAME", "qw_cut"}, {"FNAM", chars("s")}, {"FLTV", f32(1.0f)}})
                    .record("NPC_", {{"NAME", "qw_cut_npc"}, {"FNAM", "Cut"}})
                    .bytes();
    cut.resize(cut.size() - 5);  // the last record ends early: a message while reading
    f.write("cut.esp", cut);
    f.write("a.esp", plugin());
    f.write("junk.esp", Bytes(64, 'x'));  // no TES3 file: refused with a message
    // The files read in turn (the first two, and the one after a file that
    // was not merged) have no NPC: only files read ahead count the NPCs that
    // make --disabled_fix add its script.
    for (const char* name : {"first.esp", "second.esp", "b.esp"})
        f.write(name, File()
                          .header(0, {{"Morrowind.esm", 79837557}})
                          .record("GLOB", {{"NAME", name}, {"FNAM", chars("s")}, {"FLTV", f32(1.0f)}})
                          .bytes());

    const std::vector<std::string> files = {"first.esp", "second.esp", "a.esp", "many.esp", "cut.esp", "gone.esp", "A.ESP",
                                            "junk.esp", "b.esp", "cut.esp", "many.esp"};
    std::vector<std::string> ahead = {"-c", "exec \"$0\" \"$@\" 2>&1", QW_BINARY, "--disabled_fix"};
    std::vector<std::string> inTurn = ahead;
    for (size_t i = 0; i < files.size(); ++i) {
        ahead.push_back(files[i]);
        inTurn.push_back(files[i]);
        if (i + 1 < files.size()) inTurn.push_back("--right_default");
    }
    ahead.push_back("ahead.esp");
    inTurn.push_back("inturn.esp");
    RunResult a = run_program("/bin/sh", ahead, f.dir());
    RunResult b = run_program("/bin/sh", inTurn, f.dir());
    EXPECT_EQ(a.status, 1);  // the missing and the refused file
    EXPECT_EQ(a.status, b.status);
    // Standard output and standard error in one stream, so their order shows.
    EXPECT_EQ(a.out, b.out);
    EXPECT_TRUE(contains(a.out, "ERROR: cut.esp"));
    EXPECT_TRUE(contains(a.out, "Error opening gone.esp"));
    EXPECT_TRUE(contains(a.out, "ERROR: junk.esp"));
    EXPECT_EQ(file_text(f.path("ahead.esp")), file_text(f.path("inturn.esp")));
    EXPECT_TRUE(contains(file_text(f.path("ahead.esp")), "SCPT"));
}

TEST(Cli, OnlyTheExactNameCountsAsLoadedBefore) {
    // "b.esp" is part of "ab.esp" but is another file.
    Folder f;
    f.write("ab.esp", plugin());
    f.write("b.esp", plugin({}, "other_npc"));
    RunResult r = run({"ab.esp", "b.esp", "--no_output"}, f.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "\n    ab.esp: "));
    EXPECT_TRUE(contains(r.out, "\n    b.esp: "));
}

TEST(Cli, MasterExclusion) {
    struct Case {
        std::vector<std::string> middle;  // items between the input and the output
        std::vector<std::string> masters;
    };
    // self.esp names itself as a master: being loaded as an input, that
    // entry leaves the output's header.
    const std::vector<Case> cases = {
        {{}, {"Morrowind.esm"}},
        {{"--exclude_unchanged"}, {"Morrowind.esm", "self.esp"}},
        // An option's argument is no loaded file, whatever it names.
        {{"--author", "Morrowind.esm"}, {"Morrowind.esm"}},
        {{"--author", "SELF.ESP"}, {"Morrowind.esm"}},
        // Nor does an argument that looks like a stop word stop the scan.
        {{"--author", "--exclude_unchanged"}, {"Morrowind.esm"}},
        // A file given twice was loaded at its first place only.
        {{"--exclude_unchanged", "self.esp"}, {"Morrowind.esm", "self.esp"}},
        // A name that failed to load is not loaded either.
        {{"Morrowind.esm"}, {"Morrowind.esm"}},
    };
    for (const Case& c : cases) {
        Folder f;
        f.write("self.esp", plugin({{"Morrowind.esm", 79837557}, {"self.esp", 100}}));
        // (An option first, so that two file names make no single-file run.)
        std::vector<std::string> args{"--dialog_merge", "self.esp"};
        args.insert(args.end(), c.middle.begin(), c.middle.end());
        args.push_back("out.esp");
        RunResult r = run(args, f.dir());
        std::string what;
        for (const std::string& a : args) what += a + " ";
        EXPECT_EQ(masters_of(f.path("out.esp")), c.masters) << what << "\n" << r.err;
    }
}

TEST(Cli, QueryModeReadsLinesUntilAnEmptyOne) {
    Folder f;
    f.write("a.esp", plugin());
    // The output of one query, taken from single-file mode: everything after
    // the reading of the file.
    auto query_output = [&](const std::string& pattern) {
        RunResult r = run({"a.esp", pattern}, f.dir());
        size_t start = r.out.find("\n\n", banner_of(r.out).size());
        return start == std::string::npos ? std::string("<none>") : r.out.substr(start);
    };
    const std::string head = [&] {
        RunResult r = run({"a.esp", "fargoth"}, f.dir());
        return r.out.substr(0, r.out.find("\n\n", banner_of(r.out).size()));
    }();
    const std::string fargoth = query_output("fargoth");
    const std::string global = query_output("qw_global");
    ASSERT_NE(fargoth, global);

    struct Case {
        std::string input;
        std::string expectedQueries;
    };
    const std::string longLine = "qw_global" + std::string(70, 'z');  // 79 characters
    const std::vector<Case> cases = {
        {"fargoth\nqw_global\n\nfargoth\n", fargoth + global},
        {"fargoth", fargoth},  // a last line without line break is still queried
        {"", ""},
        {"\nfargoth\n", ""},
        // A line over 79 characters is cut; its rest is no query of its own.
        {longLine + "fargoth\nfargoth\n", query_output(longLine) + fargoth},
    };
    for (const Case& c : cases) {
        RunResult r = run({"a.esp", "--query"}, f.dir(), c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, head + "\nQuery mode:" + c.expectedQueries) << c.input;
    }
}

TEST(Cli, QueryOptionsInTheLoadLoop) {
    Folder f;
    f.write("a.esp", plugin());
    RunResult single = run({"a.esp", "fargoth"}, f.dir());
    const std::string fargoth = single.out.substr(single.out.find("\n\n", banner_of(single.out).size()));
    RunResult r = run({"a.esp", "--query_single", "fargoth", "--no_output"}, f.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, fargoth + "\nWorking Hard Limits:\n\nWriting: Skipped....\n")) << r.out;

    // Before any file is loaded the query options do nothing.
    RunResult early = run({"--query_single", "fargoth", "a.esp", "--no_output"}, f.dir());
    EXPECT_FALSE(contains(early.out, "fargoth")) << early.out;
}

}  // namespace

TEST(Cli, InputsAndOptionWordsAreNeverWrittenOver) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
        const char* outTail;  // how standard output ends
    };
    const char* kWriting = "\n\nWriting: ";
    const char* kSkipped = "\n\nWriting: Skipped....\n";
    const std::vector<Case> cases = {
        {{"a.esp", "b.esp", "a.esp"}, "Output a.esp is an input file of this run: not written\n", kWriting},
        {{"a.esp", "b.esp", "./a.esp"}, "Output ./a.esp is an input file of this run: not written\n", kWriting},
        {{"a.esp", "b.esp", "link.esp"}, "Output link.esp is an input file of this run: not written\n", kWriting},
        {{"a.esp", "b.esp", "hard.esp"}, "Output hard.esp is an input file of this run: not written\n", kWriting},
        {{"--input", "list.txt", "A.esp"}, "Output A.esp is an input file of this run: not written\n", kWriting},
        {{"a.esp", "b.esp", "--choice"}, "Output --choice is an option word: not written\n", kWriting},
        {{"a.esp", "b.esp", "--csv", "All", "link.esp", "--no_output"},
         "--csv link.esp is an input file of this run: not written\n", kSkipped},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        Folder f;
        const tes3::Bytes a = plugin(), b = plugin({{"Morrowind.esm", 79837557}}, "other_npc");
        f.write("a.esp", a);
        f.write("b.esp", b);
        f.write("list.txt", std::string("a.esp\nb.esp\n"));
        fs::create_symlink("a.esp", f.path("link.esp"));
        fs::create_hard_link(f.path("a.esp"), f.path("hard.esp"));
        fs::create_hard_link(f.path("a.esp"), f.path("A.esp"));
        const std::set<std::string> before = f.entries();
        RunResult r = run(c.args, f.dir());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        const std::string tail = c.outTail;
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail);
        EXPECT_EQ(file_bytes(f.path("a.esp")), a);
        EXPECT_EQ(f.entries(), before);
    }
}

TEST(Cli, WriteProtectedFilesAreNotReplaced) {
    // Replacing needs only the folder's permission, so the program must ask
    // itself whether the user may write the old file. Root may write any
    // file; as root the program runs as the user nobody.
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "runs as root and has no setpriv to run as nobody";
        prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", QW_BINARY};
        // A checkout in a folder closed to others cannot be run as nobody.
        if (run_program("/usr/bin/setpriv", prefix).status != 0)
            GTEST_SKIP() << "runs as root, and the user nobody cannot run " << QW_BINARY;
    }
    struct Case {
        std::vector<std::string> args;
        const char* file;
        const char* err;
    };
    const std::vector<Case> cases = {
        {{"a.esp", "--dialog_merge", "out.esp"}, "out.esp", "Failed to open out.esp for writing"},
        {{"a.esp", "--csv", "All", "x.csv", "--no_output"}, "x.csv", "\n--csv Failed to open x.csv for writing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Folder f;
        ASSERT_EQ(chmod(f.dir().c_str(), 0777), 0);
        f.write("a.esp", plugin());
        ASSERT_EQ(chmod(f.path("a.esp").c_str(), 0644), 0);
        f.write(c.file, std::string("old contents"));
        ASSERT_EQ(chmod(f.path(c.file).c_str(), 0444), 0);
        std::vector<std::string> args = prefix;
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = prefix.empty() ? run(args, f.dir()) : run_program("/usr/bin/setpriv", args, f.dir());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(file_text(f.path(c.file)), "old contents");
        EXPECT_EQ(f.entries(), (std::set<std::string>{"a.esp", c.file}));
    }
}

TEST(Cli, WritesIntoDevicesAreChecked) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const std::vector<Case> cases = {
        {{"a.esp", "--dialog_merge", "/dev/full"}, 1,
         "Error occured while writing file\nFailed to write /dev/full: No space left on device\n"},
        {{"a.esp", "--csv", "All", "/dev/full", "--no_output"}, 1,
         "Writing csv output:\n--csv Failed to write /dev/full: No space left on device\n"},
        {{"a.esp", "--csv", "All", "/dev/null", "--dialog_merge", "/dev/null"}, 0, "Writing csv output:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1] + " " + c.args[2]);
        Folder f;
        f.write("a.esp", plugin());
        RunResult r = run(c.args, f.dir());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(f.entries(), std::set<std::string>{"a.esp"});
    }
}

TEST(Cli, ShortWritesNameTheFileAndLeaveTheOldOne) {
    // With the file size limit below the file's size every write fails
    // part-way, as on a full disk: the old file survives, no temporary file
    // remains, and the message names the file and the reason.
    struct Case {
        const char* args;
        const char* file;
        const char* err;
    };
    const Case cases[] = {
        {"a.esp --csv All x.csv --no_output", "x.csv", "Writing csv output:\n--csv Failed to write x.csv: File too large\n"},
        {"a.esp --dialog_merge out.esp", "out.esp", "Error occured while writing file\nFailed to write out.esp: File too large\n"},
    };
    const std::string input = file_text(fs::path(QW_CORPUS_DIR) / "all_types.esp");
    ASSERT_GT(input.size(), 20000u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Folder f;
        f.write("a.esp", input);
        f.write(c.file, std::string("old contents"));
        const std::string script = std::string("trap '' XFSZ; ulimit -f 8; exec '") + QW_BINARY + "' " + c.args;
        RunResult r = run_program("/bin/sh", {"-c", script}, f.dir(), "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(file_text(f.path(c.file)), "old contents");
        EXPECT_EQ(f.entries(), (std::set<std::string>{"a.esp", c.file}));
    }
}

TEST(Cli, AStopDuringTheWriteRemovesTheTemporaryFile) {
    // With --debug each arrow whose name cannot take its damage is traced on
    // standard error in both passes of the write. Standard error goes into a
    // pipe that is no longer read once the temporary file is there, so the
    // program is held in the middle of the write, where it is stopped.
    using namespace tes3;
    const Bytes wpdt = f32(0.1f) + u32(1) + u16(12) + u16(100) + f32(1) + f32(1) + u16(0) + u8(1) + u8(5) + zeros(8);
    File file;
    file.header(0);
    for (int i = 0; i < 3000; ++i) {
        const std::string id = "arrow_" + std::to_string(i);
        file.record("WEAP", {{"NAME", std::string_view(id)}, {"FNAM", "Twenty Eight Character Arrow"}, {"WPDT", wpdt}});
    }
    const Bytes arrows = file.bytes();
    const auto hasTemp = [](const Folder& f) {
        for (const std::string& e : f.entries())
            if (contains(e, ".qwtmp-")) return true;
        return false;
    };
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Folder f;
        f.write("arrows.esp", arrows);
        f.write("out.esp", std::string("old contents"));
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        posix_spawn_file_actions_addchdir_np(&actions, f.dir().c_str());
        // A test run from a background job would hand on SIGINT ignored.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t stops;
        sigemptyset(&stops);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
        posix_spawnattr_setsigdefault(&attr, &stops);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        std::vector<std::string> all = {QW_BINARY, "arrows.esp", "--ammo_damage", "--debug", "out.esp"};
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, QW_BINARY, &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(err[1]);
        ASSERT_EQ(spawned, 0);
        fcntl(err[0], F_SETFL, O_NONBLOCK);

        // Read standard error until the temporary file is there (or the
        // program has ended, which fails the test).
        bool held = false, ended = false;
        int wstatus = 0;
        char buf[4096];
        while (!(held = hasTemp(f))) {
            if (waitpid(pid, &wstatus, WNOHANG) == pid) {
                ended = true;
                break;
            }
            while (read(err[0], buf, sizeof buf) > 0) {
            }
            usleep(1000);
        }
        EXPECT_TRUE(held);
        if (!ended) {
            kill(pid, sig);
            waitpid(pid, &wstatus, 0);
        }
        close(err[0]);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << wstatus;
        EXPECT_EQ(file_text(f.path("out.esp")), "old contents");
        EXPECT_EQ(f.entries(), (std::set<std::string>{"arrows.esp", "out.esp"}));
    }
}

TEST(Cli, TheFirstFileOfTheGameLoadOrderIsNotWrittenOver) {
    // The first game file is read by --load_ini itself, not by the load
    // loop; it is an input all the same.
    Folder f;
    fs::create_directory(f.path("data"));
    f.write("Morrowind.ini", std::string("[Game Files]\nGameFile0=a.esp\nGameFile1=b.esp\n"));
    const tes3::Bytes a = plugin();
    f.write("data/a.esp", a);
    f.write("data/b.esp", plugin({{"Morrowind.esm", 79837557}}, "other_npc"));
    // a.esp comes first in the load order: it is the older one.
    struct timespec older[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.path("data/a.esp").c_str(), older, 0), 0);
    RunResult r = run({"--load_ini", "a.esp"}, f.path("data"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Output a.esp is an input file of this run: not written\n");
    EXPECT_TRUE(contains(r.out, "\n    a.esp: ")) << r.out;
    EXPECT_EQ(file_bytes(f.path("data/a.esp")), a);
}

// The clash check of each file sees every record the files before it
// brought in, and the accumulated names as an option between the files
// left them: a renamed record clashes under its new name. A name held
// by two accumulated types reports both, in the accumulated array's order.
TEST(Cli, ClashChecksSeeEarlierFilesAndRenamesBetweenThem) {
    Folder f;
    f.write("a.esp", plugin_of({{"NPC_", {{"NAME", "old_name"}}}, {"WEAP", {{"NAME", "w1"}}}}));
    f.write("b.esp", plugin_of({{"MISC", {{"NAME", "W1"}}}, {"SOUN", {{"NAME", "s1"}}}}));
    f.write("c.esp", plugin_of({{"MISC", {{"NAME", "new_name"}}},
                                {"ACTI", {{"NAME", "s1"}}},
                                {"BOOK", {{"NAME", "w1"}}}}));
    RunResult r = run({"a.esp", "b.esp", "--rename", "old_name;new_name", "c.esp", "--no_output"}, f.dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "\nID CLASH:\ta.esp -> b.esp\n\tWEAP_w1 -> MISC_W1\n"
              "\nID CLASH:\ta.esp -> c.esp\n\tNPC__new_name -> MISC_new_name\n"
              "\nID CLASH:\tb.esp -> c.esp\n\tSOUN_s1 -> ACTI_s1\n"
              "\nID CLASH:\ta.esp -> c.esp\n\tWEAP_w1 -> BOOK_w1\n"
              "\nID CLASH:\tb.esp -> c.esp\n\tMISC_W1 -> BOOK_w1\n");
}
