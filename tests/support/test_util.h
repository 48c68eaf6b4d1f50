// Helpers the test programs share: keeping run settings from leaking between
// tests, capturing what a call prints, reading and writing file images
// quietly, splitting written bytes strictly into records and subrecords,
// temporary folders, whole files, and running the built program.
//
//   using namespace qwtest;
//   SettingsGuard guard;
//   Output o = capture([&] { merge_esm(acc, in); });
//   std::vector<OutRecord> out = parse_strict(write_bytes(*esm));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "esm_readwrite.h"
#include "esm_readwrite_write.h"
#include "main.h"
#include "tes3_builder.h"

namespace qwtest {

using tes3::Bytes;

// ---------------------------------------------------------------------------
// Run settings.

/// Restores the run settings a test changes.
struct SettingsGuard {
    RunSettings saved = g_settings;
    ~SettingsGuard() { g_settings = saved; }
};

// ---------------------------------------------------------------------------
// What a call prints.

/// Standard output and standard error of one piece of work.
struct Output {
    std::string out;
    std::string err;
};

/// Runs `work` with standard output and standard error captured apart.
/// Cannot nest with another capture of the same stream through GoogleTest.
template <typename F>
Output capture(F&& work) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    work();
    std::fflush(stdout);
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

/// Everything written to the given file descriptors (1, 2, or both into one
/// text in the order written) while `work` runs. Works on the descriptors, so
/// that stdio and anything below it are caught, and nests with the captures
/// above.
std::string capture_fds(const std::vector<int>& fds, const std::function<void()>& work);
/// Everything written to standard output while `work` runs (capture_fds).
std::string capture_stdout(const std::function<void()>& work);
/// Everything written to standard error while `work` runs (capture_fds).
std::string capture_stderr(const std::function<void()>& work);

// ---------------------------------------------------------------------------
// Reading and writing file images.

/// Reads a file image with the in-memory reader, keeping its progress dots
/// and messages out of the test output.
std::unique_ptr<ESM> read_quiet(const Bytes& b, const char* name = "test.esp");

/// read_quiet that fails the test (naming the file) when nothing was read.
std::unique_ptr<ESM> read_checked(const Bytes& b, const char* name);

/// A file image of the given records behind a plugin header.
using RecordList = std::vector<std::pair<const char*, std::vector<tes3::Sub>>>;
Bytes plugin_of(const RecordList& records);

/// Writes the ESM with the real writer into a temporary file and returns
/// the file's bytes; the writer's result goes to `result` when given. What
/// the writer prints passes through.
Bytes write_bytes(ESM& esm, std::unique_ptr<WriteBuffer>* result = nullptr);

/// What one write left behind: the file's bytes, the writer's result and
/// what it printed.
struct WrittenFile {
    Bytes bytes;
    std::unique_ptr<WriteBuffer> result;
    Output output;
};

/// write_bytes with the writer's standard output and standard error
/// captured into `output`.
WrittenFile write_captured(ESM& esm);

/// write_captured for a write that must succeed; returns the bytes.
Bytes write_checked(ESM& esm);

/// Writes the ESM quietly and reads the written image back (read_checked,
/// as "out.esp").
std::unique_ptr<ESM> write_and_read(ESM& esm);

/// Reads the image quietly as the incoming file and merges it into `acc`,
/// as the load loop does; `inspect` sees the incoming ESM before it is
/// freed. Returns what the merge printed.
Output merge_file(ESM& acc, const Bytes& b, const char* name,
                  const std::function<void(ESM&)>& inspect = {});

// ---------------------------------------------------------------------------
// Written files split strictly.

/// One subrecord of a written file.
struct OutSub {
    std::string tag;
    Bytes data;
    /// The 32-bit word at byte `at`, or 0 past the end.
    uint32_t word(size_t at = 0) const;
    /// The first 16-bit word, or 0 when shorter.
    uint16_t half() const;
    /// The data up to its first zero byte.
    std::string str() const;
};

/// One record of a written file.
struct OutRecord {
    std::string tag;
    uint32_t header1 = 0;
    uint32_t flags = 0;
    std::vector<OutSub> subs;

    /// The subrecord tags in order.
    std::vector<std::string> tags() const;
    /// The nth subrecord with the tag, or nullptr.
    const OutSub* find(const char* tag, int nth = 0) const;
    /// The text of the first NAME, or "".
    std::string name() const;
};

/// Splits a written file into records and subrecords; every size must add
/// up exactly, or the test fails (and the split stops there).
std::vector<OutRecord> parse_strict(const Bytes& b);

/// Writes the ESM quietly (write_checked) and splits the file strictly.
std::vector<OutRecord> write_parsed(ESM& esm);

/// The written records of one type, in file order.
std::vector<const OutRecord*> written_of_type(const std::vector<OutRecord>& out, const char* tag);

/// The first written record with that type and NAME text, or nullptr.
const OutRecord* written_named(const std::vector<OutRecord>& out, const char* tag, const char* name);

// ---------------------------------------------------------------------------
// The model.

/// The suffix the reader gives the INFO records of a topic: "_" and the
/// topic's hash in eight hex digits.
std::string topic_suffix(const std::string& topic);

/// The nth subrecord of the record with the tag, or nullptr (also for no
/// record).
SubRecord* nth_sub(Record* r, const char* tag, int nth = 0);

/// The value of type T at byte `at` of a subrecord's data; T{} when there is
/// no subrecord or the data is too short.
template <typename T>
T value_at(const SubRecord* s, size_t at = 0) {
    T v{};
    if (s && s->data && at + sizeof v <= s->size) std::memcpy(&v, s->data + at, sizeof v);
    return v;
}
/// The 32-bit integer at byte `at` (value_at).
inline int32_t word_at(const SubRecord* s, size_t at = 0) { return value_at<int32_t>(s, at); }
/// The float at byte `at` (value_at).
inline float float_at(const SubRecord* s, size_t at) { return value_at<float>(s, at); }

/// The FRMR head of the cell reference whose NAME text is `name`, or nullptr.
SubRecord* reference_named(Record* cell, const char* name);

// ---------------------------------------------------------------------------
// Files and folders.

/// The whole content of a file as text ("" when it cannot be read).
std::string file_text(const std::filesystem::path& p);
/// The whole content of a file as bytes (empty when it cannot be read).
Bytes file_bytes(const std::filesystem::path& p);
/// Writes the text or the bytes as the whole content of a file.
void write_file(const std::filesystem::path& p, const std::string& text);
void write_file(const std::filesystem::path& p, const Bytes& b);

/// A fresh folder below the system's temporary folder, removed with
/// everything in it when the object goes.
class TempDir {
public:
    /// `prefix` starts the folder's name, so that a leftover shows which
    /// test made it.
    explicit TempDir(const std::string& prefix = "qwtest");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    /// False when no folder could be made.
    bool ok() const { return !dir_.empty(); }
    const std::filesystem::path& dir() const { return dir_; }
    /// A name inside the folder.
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    /// Writes a file into the folder.
    void write(const std::string& name, const Bytes& b) const { write_file(path(name), b); }
    void write(const std::string& name, const std::string& text) const { write_file(path(name), text); }
    /// Names of the entries in the folder.
    std::set<std::string> entries() const;

private:
    std::filesystem::path dir_;
};

/// Makes a folder the current folder for the life of the object.
class CurrentDir {
public:
    explicit CurrentDir(const std::filesystem::path& dir);
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;
    ~CurrentDir();

private:
    std::filesystem::path old_;
};

// ---------------------------------------------------------------------------
// Running a program.

/// What one run of a program produced.
struct RunResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

/// Runs `program` with the arguments, in folder `cwd` (the current one when
/// empty), standard input read from `input`; standard output and standard
/// error are captured apart.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd = {}, const std::string& input = "");

/// Appends a subrecord built by hand to `r` (layout looked up, part states
/// as loaded) and returns its index.
int add_subrecord(Record& r, const char* tag, const tes3::Bytes& data);

}  // namespace qwtest
