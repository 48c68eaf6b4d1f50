// What the fuzz targets do with one input, shared with the regression test
// that replays the inputs the fuzzers once broke on: the same path, so a
// fixed crash stays fixed.
//
// Each pipeline returns a FuzzOutcome instead of aborting, so that the
// regression test can state what it expects; the fuzz targets abort on
// FuzzOutcome::Broken.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clash_id.h"
#include "esm_readwrite.h"
#include "esm_readwrite_write.h"
#include "flags.h"
#include "flags_limits.h"
#include "main.h"
#include "merge.h"
#include "query.h"
#include "read_ini.h"
#include "sort_pattern.h"
#include "tes3_builder.h"

namespace fuzz {

/// How one input went.
enum class FuzzOutcome {
    Refused,   // not a TES3 file: the reader said so and returned none
    Read,      // read, listed and queried; nothing to write (no record count in the header)
    Written,   // read, listed, queried, written, and the output read back as it must
    Broken,    // an invariant failed: the output did not read back as written
};

/// The name every fuzzed file is read under; messages name it.
inline constexpr const char* kFuzzFileName = "fuzz.esp";

/// Sends standard output (progress dots, listings) to /dev/null so that the
/// fuzzers run fast; standard input reads nothing. The stream itself is
/// replaced by one that drops what it is given: the listings flush standard
/// output after every line, which would cost a system call each.
inline void silence_stdout() {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    if (!std::freopen("/dev/null", "r", stdin)) std::abort();
    cookie_io_functions_t drop{};
    drop.write = [](void*, const char*, size_t n) -> ssize_t { return static_cast<ssize_t>(n); };
    if (std::FILE* sink = fopencookie(nullptr, "w", drop)) stdout = sink;
}

/// The bytes the writer produces for the ESM (empty when it wrote nothing,
/// for a header without a record count). `written` tells which.
inline std::vector<uint8_t> write_to_memory(ESM& esm, bool& written) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    if (!f) std::abort();
    std::unique_ptr<WriteBuffer> result = esm_write(f, esm);
    written = result != nullptr;
    std::fclose(f);
    std::vector<uint8_t> bytes(buf, buf + len);
    std::free(buf);
    return bytes;
}

/// The record count in the HEDR of a file read back, or -1 when it has none.
inline int64_t header_record_count(const ESM& esm) {
    if (!esm.header) return -1;
    for (const SubRecord& s : esm.header->subRecords)
        if (s.type.is("HEDR")) {
            if (s.size < 300 || !s.data) return -1;
            uint32_t n;
            std::memcpy(&n, s.data + 296, 4);
            return n;
        }
    return -1;
}

/// Patterns every read file is queried with: plain text, types, field
/// conditions, field filters, the active-only listing and a long one.
inline const std::vector<std::string>& query_patterns() {
    static const std::vector<std::string> patterns = {
        "*",
        "!*",
        "NPC_",
        "^CELL;^WEAP;FRMR,NAME:^NPC_;>10(Level)",
        "*;<100(Weight+Value),&1(Flags),=0",
        "^INFO;!=3(Disposition),NAME",
        std::string(300, 'x') + ";" + std::string(300, '('),
    };
    return patterns;
}

/// Writes the ESM and reads the output back: it must read as a TES3 file
/// whose header counts exactly the records that follow it. Read when the
/// ESM has nothing to write (no header, or no record count in it).
inline FuzzOutcome write_and_read_back(ESM& esm) {
    if (!esm.header) return FuzzOutcome::Read;
    bool written = false;
    std::vector<uint8_t> out = write_to_memory(esm, written);
    if (!written) return FuzzOutcome::Read;
    FuzzOutcome outcome = FuzzOutcome::Written;
    std::unique_ptr<ESM> back = esm_read_buffer(out.data(), out.size(), "back.esp", static_cast<int>(out.size()));
    if (!back || !back->header) {
        std::fprintf(stderr, "fuzz: the written output does not read back\n");
        outcome = FuzzOutcome::Broken;
    } else if (header_record_count(*back) != back->recordCount - 1) {
        std::fprintf(stderr, "fuzz: the header counts %lld records, %d follow it\n",
                     static_cast<long long>(header_record_count(*back)), back->recordCount - 1);
        outcome = FuzzOutcome::Broken;
    }
    esm_free(back);
    return outcome;
}

/// Pipeline (a): reads arbitrary bytes as a file, lists and queries it,
/// writes it and reads the output back (write_and_read_back).
inline FuzzOutcome read_list_query_write(const uint8_t* data, size_t size) {
    std::unique_ptr<ESM> esm = esm_read_buffer(data, size, kFuzzFileName, static_cast<int>(size));
    if (!esm) return FuzzOutcome::Refused;
    query_records(*esm, nullptr);
    for (const std::string& p : query_patterns()) query_records(*esm, p.c_str());
    FuzzOutcome outcome = write_and_read_back(*esm);
    esm_free(esm);
    return outcome;
}

/// Where the input of the merge pipeline splits into its two files: at the
/// first "TES3" after its start, so that two files laid end to end come
/// apart again; 0 when there is none (the input is then merged into itself).
inline size_t merge_split_point(const uint8_t* data, size_t size) {
    for (size_t i = 1; i + 4 <= size; ++i)
        if (std::memcmp(data + i, "TES3", 4) == 0) return i;
    return 0;
}

/// Pipeline (b): the input as two files, the second merged into the first
/// the way the load loop does it (clash tables, clash detection, merge),
/// then the result written and read back. The input's size picks a few
/// settings (reproducibly): bit 0 the ID clash renaming, bit 1 unchanged
/// records left out, bit 2 no dialogue merge.
inline FuzzOutcome merge_two(const uint8_t* data, size_t size) {
    g_settings = RunSettings();
    g_settings.dupIdCheck = g_settings.dupIdFix = static_cast<int>(size & 1);
    g_settings.dialogMerge = (size & 4) ? 0 : 1;
    size_t split = merge_split_point(data, size);
    const uint8_t* second = split ? data + split : data;
    size_t secondSize = split ? size - split : size;
    size_t firstSize = split ? split : size;

    std::unique_ptr<ESM> acc = esm_read_buffer(data, firstSize, "a.esp", static_cast<int>(firstSize));
    g_settings.excludeUnchanged = static_cast<int>((size >> 1) & 1);
    std::unique_ptr<ESM> in = esm_read_buffer(second, secondSize, "b.esp", static_cast<int>(secondSize));
    FuzzOutcome outcome = FuzzOutcome::Refused;
    if (acc && in) {
        build_clash_table(*acc);
        build_clash_table(*in);
        detect_id_clashes(*acc, *in);
        merge_esm(acc.get(), in.get());
        esm_free(in);
        outcome = write_and_read_back(*acc);
    }
    esm_free(in);
    esm_free(acc);
    g_settings = RunSettings();
    return outcome;
}

/// A small file with a record of each kind the matchers treat apart:
/// layouts with numeric, float and text fields, one-byte fields, blocks,
/// layout-less data, a dialogue group and a cell with references.
inline tes3::Bytes pattern_test_file() {
    using namespace tes3;
    return File()
        .header(0, {{"Morrowind.esm", 79837557}})
        .record("GLOB", {{"NAME", "qw_global"}, {"FNAM", chars("s")}, {"FLTV", f32(4096.0f)}})
        .record("WEAP", {{"NAME", "qw_arrow"}, {"FNAM", "Iron Arrow 1-5"},
                         {"WPDT", f32(0.1f) + u32(2) + u16(12) + u16(0) + f32(1) + f32(1) + u16(0) +
                                      u8(1) + u8(5) + u8(2) + u8(6) + u8(3) + u8(7) + u32(1)}})
        .record("NPC_", {{"NAME", "fargoth"}, {"FNAM", "Fargoth"}, {"NPDT", u16(12) + u8(200) + zeros(9)},
                         {"NPCO", i32(1) + fixed("gold_001", 32)}, {"AIDT", u8(30) + zeros(11)}})
        .record("LEVI", {{"NAME", "qw_list"}, {"DATA", u32(1)}, {"NNAM", u8(0)}, {"INDX", u32(1)},
                         {"INAM", "qw_arrow"}, {"INTV", u16(5)}})
        .record("CELL", {{"NAME", "Qw Interior"}, {"DATA", u32(1) + i32(0) + i32(0)},
                         {"FRMR", u32(1)}, {"NAME", "fargoth"}, {"DATA", zeros(24)},
                         {"FRMR", u32(2)}, {"NAME", "qw_arrow"}, {"DELE", u32(0)}}, 0, 0x400)
        .record("DIAL", {{"NAME", "greeting"}, {"DATA", u8(2)}})
        .record("INFO", {{"INAM", "1001"}, {"PNAM", ""}, {"NNAM", ""}, {"DATA", zeros(12)},
                         {"ONAM", "fargoth"}, {"NAME", "Hello (there), 42"}})
        .bytes();
}

/// The ESM of pattern_test_file, read once.
inline std::unique_ptr<ESM> pattern_test_esm() {
    tes3::Bytes b = pattern_test_file();
    std::unique_ptr<ESM> esm = esm_read_buffer(b.data(), b.size(), "patterns.esp", static_cast<int>(b.size()));
    if (!esm) std::abort();
    return esm;
}

/// Pipeline (c): the text as a pattern list through every matcher, against
/// every record and subrecord of the ESM, then as a query and a record walk.
/// Each line of the text is also tried as a single subrecord pattern. The
/// ESM is left as it was (only its order may change by a lookup's sort).
/// Returns the number of matches, so that nothing is optimised away.
inline long match_everything(ESM& esm, const std::string& text) {
    long matches = 0;
    std::unique_ptr<PatternList> list = parse_pattern_list(text.c_str());
    std::vector<std::string> lines = {text};
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
    }
    FieldCondition conditions[kFieldConditionCapacity];
    matches += parse_field_conditions(text.c_str(), conditions, kFieldConditionCapacity);
    matches += static_cast<long>(parse_field_conditions(text.c_str()).size());

    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        if (!r) continue;
        if (match_record(r, list.get()) >= 0) ++matches;
        if (match_record(r, list.get(), 1) >= 0) ++matches;
        if (match_record_and_subrecord(r, nullptr, list.get()) >= 0) ++matches;
        for (SubRecord& s : r->subRecords) {
            if (match_record_and_subrecord(r, &s, list.get()) >= 0) ++matches;
            for (const PatternGroup& g : list->groups) {
                if (match_subrecord_list(&s, &g.subrecordPatterns) >= 0) ++matches;
                if (match_subrecord_list(&s, &g.recordPatterns) >= 0) ++matches;
            }
            for (const std::string& line : lines)
                if (match_subrecord(&s, line.c_str()) >= 0) ++matches;
        }
    }
    free_pattern_list(list);

    for_each_matching_record(esm, text.c_str(), [&](Record& record, const std::vector<std::string>& patterns) {
        for (SubRecord& s : record.subRecords)
            if (match_subrecord_list(&s, &patterns) >= 0) ++matches;
    });
    query_records(esm, text.c_str());
    return matches;
}

/// Pipeline (d1): the text as the game's INI file. Every name found must
/// lie inside the text. Returns false when one does not.
inline bool scan_ini_text(const uint8_t* data, size_t size) {
    // The names are zero-terminated texts: the last one ends at the closing
    // zero byte, as in the reader of the INI file.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    for (char* name : scan_game_files(text.data(), size)) {
        if (name < text.data() || name > text.data() + size) {
            std::fprintf(stderr, "fuzz: a game file name outside the text\n");
            return false;
        }
    }
    return true;
}

/// A private folder tree for the input list pipeline, made once per
/// process and removed at its exit: <root>/Morrowind.ini (the game's INI as
/// the program looks for it, "../Morrowind.ini") and <root>/data, the
/// current folder while a list runs, with two small plugins a list can load.
struct ListSandbox {
    std::string root;
    std::string data;
};

/// Removes every entry of a folder except those named in `keep` (folders
/// among them are emptied first when not kept).
inline void clear_folder(const std::string& dir, const std::vector<std::string>& keep) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool kept = false;
        for (const std::string& k : keep) kept = kept || k == name;
        if (!kept) names.push_back(name);
    }
    closedir(d);
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            clear_folder(path, {});
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
}

inline void write_file(const std::string& path, const void* bytes, size_t n) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (n && std::fwrite(bytes, 1, n, f) != n) std::abort();
    std::fclose(f);
}

/// The two plugins of the sandbox: a.esp (the pattern test file) and b.esp
/// (a plugin that changes one of its records and adds one).
inline tes3::Bytes sandbox_plugin(int which) {
    using namespace tes3;
    if (which == 0) return pattern_test_file();
    return File()
        .header(0, {{"Morrowind.esm", 79837557}})
        .record("NPC_", {{"NAME", "fargoth"}, {"FNAM", "Fargoth the Great"}, {"NPDT", u16(20) + u8(5) + zeros(9)}})
        .record("MISC", {{"NAME", "qw_misc"}, {"MCDT", f32(1) + u32(10) + u32(0)}})
        .bytes();
}

/// Removes the sandboxes in `dir` of processes that are gone: a fuzzer
/// stopped by a signal, or one of libFuzzer's fork-mode jobs (which end
/// without running exit handlers), leaves its sandbox behind.
inline void remove_stale_sandboxes(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
        long pid = 0;
        if (std::sscanf(e->d_name, "qwfuzz-%ld-", &pid) != 1 || pid <= 0) continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string& path : stale) {
        clear_folder(path, {});
        rmdir(path.c_str());
    }
}

inline const ListSandbox& list_sandbox() {
    static const ListSandbox box = [] {
        ListSandbox b;
        // In memory where there is such a file system: every run writes the
        // files again, which costs a disk file system a flush each time.
        std::string parent = "/tmp";
        struct stat shm {};
        if (const char* t = std::getenv("TMPDIR"); t && *t)
            parent = t;
        else if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0)
            parent = "/dev/shm";
        remove_stale_sandboxes(parent);
        std::string base = parent + "/qwfuzz-" + std::to_string(getpid()) + "-XXXXXX";
        std::vector<char> tmpl(base.begin(), base.end());
        tmpl.push_back(0);
        if (!mkdtemp(tmpl.data())) std::abort();
        b.root = tmpl.data();
        b.data = b.root + "/data";
        if (mkdir(b.data.c_str(), 0700) != 0) std::abort();
        return b;
    }();
    static const bool cleanup = std::atexit([] {
        clear_folder(list_sandbox().root, {});
        rmdir(list_sandbox().root.c_str());
    }) == 0;
    (void)cleanup;
    return box;
}

/// Pipeline (d2): the text as an input list ("--input"), and as the game's
/// INI file for a "--load_ini" among its lines, run in the sandbox. Every
/// name the list can reach stays inside the sandbox: a text with "/" is
/// refused, so no line names a file elsewhere (to read, or to write with
/// "--csv"). Even-sized texts start with the accumulated data of a.esp,
/// odd-sized ones with none. What the list leaves accumulated is written and
/// read back (write_and_read_back).
inline FuzzOutcome run_input_list(const uint8_t* data, size_t size) {
    if (std::memchr(data, '/', size)) return FuzzOutcome::Refused;
    const ListSandbox& box = list_sandbox();
    static const tes3::Bytes plugins[2] = {sandbox_plugin(0), sandbox_plugin(1)};
    // What an earlier list made goes; the files every list starts with are
    // written again in place (a list may have written over them).
    clear_folder(box.root, {"data", "Morrowind.ini"});
    clear_folder(box.data, {"a.esp", "b.esp", "list.txt"});
    write_file(box.data + "/a.esp", plugins[0].data(), plugins[0].size());
    write_file(box.data + "/b.esp", plugins[1].data(), plugins[1].size());
    write_file(box.data + "/list.txt", data, size);
    write_file(box.root + "/Morrowind.ini", data, size);

    char* previous = getcwd(nullptr, 0);
    if (!previous || chdir(box.data.c_str()) != 0) std::abort();
    g_settings = RunSettings();
    std::unique_ptr<ESM> esm;
    if (size % 2 == 0)
        esm = esm_read_buffer(plugins[0].data(), plugins[0].size(), "base.esp", static_cast<int>(plugins[0].size()));
    read_input_list("list.txt", esm);
    FuzzOutcome outcome = esm ? write_and_read_back(*esm) : FuzzOutcome::Read;
    esm_free(esm);
    g_settings = RunSettings();
    if (chdir(previous) != 0) std::abort();
    std::free(previous);
    return outcome;
}

/// One item record of each type that has hard limits, with values to cap
/// in every limited field (item types 0 and 1 where the type counts).
inline tes3::Bytes limits_test_file() {
    using namespace tes3;
    return File()
        .header(0)
        .record("WEAP", {{"NAME", "qw_sword"},
                         {"WPDT", f32(25) + u32(900) + u16(1) + u16(800) + f32(1.5f) + f32(2) + u16(50) +
                                      u8(2) + u8(40) + u8(1) + u8(3) + u8(10) + u8(5) + u32(0)}})
        .record("WEAP", {{"NAME", "qw_dagger"},
                         {"WPDT", f32(3) + u32(10) + u16(0) + u16(100) + f32(2.5f) + f32(1) + u16(5) + u8(1) +
                                      u8(2) + u8(3) + u8(4) + u8(5) + u8(6) + u32(0)}})
        .record("ARMO", {{"NAME", "qw_armor"}, {"AODT", u32(1) + f32(40) + u32(500) + u32(300) + u32(20) + u32(60)}})
        .record("CLOT", {{"NAME", "qw_shirt"}, {"CTDT", u32(0) + f32(1) + u16(70) + u16(30)}})
        .record("APPA", {{"NAME", "qw_tool"}, {"AADT", u32(0) + f32(1.5f) + f32(5) + u32(200)}})
        .record("LOCK", {{"NAME", "qw_pick"}, {"LKDT", f32(0.2f) + u32(40) + f32(1.2f) + u32(25)}})
        .record("PROB", {{"NAME", "qw_probe"}, {"PBDT", f32(0.2f) + u32(40) + f32(1.2f) + u32(25)}})
        .record("REPA", {{"NAME", "qw_hammer"}, {"RIDT", f32(3) + u32(20) + u32(10) + f32(1.3f)}})
        .record("MISC", {{"NAME", "qw_misc"}, {"MCDT", f32(7) + u32(1000) + u32(0)}})
        .record("INGR", {{"NAME", "qw_herb"}, {"IRDT", f32(0.5f) + u32(5) + zeros(48)}})
        .record("BOOK", {{"NAME", "qw_book"}, {"BKDT", f32(2) + u32(100) + u32(0) + i32(-1) + u32(40)}})
        .record("ALCH", {{"NAME", "qw_potion"}, {"ALDT", f32(1) + u32(50) + u32(0)}})
        .bytes();
}

/// Pipeline (d3): the text as a hard limits file, its limits applied to
/// limits_test_file, then the result written and read back. Applying the
/// same limits again must change nothing: every value is within them.
/// Returns Broken when it does.
inline FuzzOutcome apply_limits_text(const uint8_t* data, size_t size) {
    static const tes3::Bytes file = limits_test_file();
    reset_hard_limits();
    // Exactly the bytes given: a reader that looks past them is caught.
    std::vector<char> text(data, data + size);
    read_hard_limits_text(text.data(), text.size());
    std::unique_ptr<ESM> esm = esm_read_buffer(file.data(), file.size(), "limits.esp", static_cast<int>(file.size()));
    if (!esm) std::abort();
    FuzzOutcome outcome = FuzzOutcome::Read;
    apply_hard_limits(*esm);
    if (int again = apply_hard_limits(*esm); again != 0) {
        std::fprintf(stderr, "fuzz: the limits applied again changed %d more fields\n", again);
        outcome = FuzzOutcome::Broken;
    } else {
        outcome = write_and_read_back(*esm);
    }
    esm_free(esm);
    reset_hard_limits();
    return outcome;
}

}  // namespace fuzz
