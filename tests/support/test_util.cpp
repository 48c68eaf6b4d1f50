// Helpers the test programs share (see test_util.h).
#include "test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "attached.h"
#include "merge.h"
#include "subrecord.h"

// Takes byte images through a round trip: they are read into an ESM, merged, written to a
// temporary file and split back into records that a test can compare. The write helpers share
// write_through_tmpfile, and the reading ones go through read_quiet. Checks sit outside the
// captures so that their messages reach the test output. The rest looks up subrecords, handles
// files and folders, and runs a program with its standard streams tied to files in a TempDir.
extern char** environ;

namespace qwtest {

namespace fs = std::filesystem;

// Points each descriptor at one shared temporary file, so with {1, 2} both streams advance the
// same file offset and neither overwrites the other.
std::string capture_fds(const std::vector<int>& fds, const std::function<void()>& work) {
    // Text buffered before the call must go to the old target, or it would turn up in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* tmp = std::tmpfile();
    if (!tmp) return "<no temporary file>";
    std::vector<int> saved;
    for (int fd : fds) {
        saved.push_back(dup(fd));
        dup2(fileno(tmp), fd);
    }
    work();
    // Flushed while the descriptors still point at the temporary file; later, the buffered rest
    // would go to the restored target.
    std::fflush(stdout);
    std::fflush(stderr);
    for (size_t i = 0; i < fds.size(); ++i) {
        dup2(saved[i], fds[i]);
        close(saved[i]);
    }
    std::string out;
    // Writes through the duplicated descriptors moved the shared offset to the end, so reading has
    // to start over.
    std::rewind(tmp);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, tmp)) > 0) out.append(buffer, n);
    std::fclose(tmp);
    return out;
}

std::string capture_stdout(const std::function<void()>& work) { return capture_fds({1}, work); }

std::string capture_stderr(const std::function<void()>& work) { return capture_fds({2}, work); }

std::unique_ptr<ESM> read_quiet(const Bytes& b, const char* name) {
    std::unique_ptr<ESM> esm;
    capture([&] { esm = tes3::read_esm(b, name); });
    return esm;
}

// The expectation does not stop the test, so a caller can still get nullptr and has to check for
// it, as merge_file does.
std::unique_ptr<ESM> read_checked(const Bytes& b, const char* name) {
    std::unique_ptr<ESM> esm = read_quiet(b, name);
    EXPECT_TRUE(esm) << name;
    return esm;
}

Bytes plugin_of(const RecordList& records) {
    tes3::File f;
    f.header(0);
    for (const auto& [type, subs] : records) f.record(type, subs);
    return f.bytes();
}

namespace {

/// Writes the ESM into a fresh temporary file with `write` and returns the
/// file's bytes. The checks stay outside any capture, so that their
/// messages show.
template <typename F>
Bytes write_through_tmpfile(F&& write) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    write(f);
    std::fflush(f);
    // The size is the position `write` leaves behind, so it has to finish at the end of the file
    // with the stream still open. A failed ftell gives -1 and thus no bytes.
    long n = std::ftell(f);
    Bytes bytes(n > 0 ? size_t(n) : 0);
    std::rewind(f);
    if (!bytes.empty()) {
        EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
    return bytes;
}

}  // namespace

Bytes write_bytes(ESM& esm, std::unique_ptr<WriteBuffer>* result) {
    std::unique_ptr<WriteBuffer> wb;
    Bytes bytes = write_through_tmpfile([&](std::FILE* f) { wb = esm_write(f, esm); });
    if (result) *result = std::move(wb);
    return bytes;
}

WrittenFile write_captured(ESM& esm) {
    WrittenFile w;
    // Only the esm_write call is captured; the expectations in write_through_tmpfile run outside
    // it.
    w.bytes = write_through_tmpfile([&](std::FILE* f) { w.output = capture([&] { w.result = esm_write(f, esm); }); });
    return w;
}

Bytes write_checked(ESM& esm) {
    WrittenFile w = write_captured(esm);
    EXPECT_NE(w.result, nullptr);
    // A member of a local is not moved implicitly on return, so the move saves a copy of the whole
    // image.
    return std::move(w.bytes);
}

std::unique_ptr<ESM> write_and_read(ESM& esm) { return read_checked(write_captured(esm).bytes, "out.esp"); }

// `inspect` runs after the merge, so it sees the incoming ESM as the merge left it. An unreadable
// image gives an empty Output and no call to `inspect`. What esm_free prints is dropped.
Output merge_file(ESM& acc, const Bytes& b, const char* name, const std::function<void(ESM&)>& inspect) {
    std::unique_ptr<ESM> in = read_checked(b, name);
    Output o;
    if (!in) return o;
    o = capture([&] { merge_esm(&acc, in.get()); });
    if (inspect) inspect(*in);
    capture([&] { esm_free(in); });
    return o;
}

// Copies with memcpy because `at` need not be aligned. With 12 bytes of data, at = 8 gives the
// last word and at = 9 gives 0.
uint32_t OutSub::word(size_t at) const {
    uint32_t v = 0;
    if (at + 4 <= data.size()) std::memcpy(&v, data.data() + at, 4);
    return v;
}

uint16_t OutSub::half() const {
    uint16_t v = 0;
    if (data.size() >= 2) std::memcpy(&v, data.data(), 2);
    return v;
}

// strnlen stops at the data's size, so text without a terminator is returned whole.
std::string OutSub::str() const {
    return std::string(reinterpret_cast<const char*>(data.data()),
                       strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::vector<std::string> OutRecord::tags() const {
    std::vector<std::string> t;
    for (const OutSub& s : subs) t.push_back(s.tag);
    return t;
}

// `nth` counts down on matching tags only: for NAME, DATA, DATA, find("DATA", 1) passes the first
// DATA and returns the second.
const OutSub* OutRecord::find(const char* tag, int nth) const {
    for (const OutSub& s : subs)
        if (s.tag == tag && nth-- == 0) return &s;
    return nullptr;
}

std::string OutRecord::name() const {
    const OutSub* n = find("NAME");
    return n ? n->str() : std::string();
}

// A bad record header or size ends the whole split and drops that record. A bad subrecord ends
// only its own record, which is kept with the subrecords read so far, and the split resumes at the
// next record.
std::vector<OutRecord> parse_strict(const Bytes& b) {
    std::vector<OutRecord> out;
    size_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < 16) {
            ADD_FAILURE() << "record header cut short at " << at;
            break;
        }
        OutRecord r;
        r.tag.assign(reinterpret_cast<const char*>(&b[at]), 4);
        uint32_t size;
        std::memcpy(&size, &b[at + 4], 4);
        std::memcpy(&r.header1, &b[at + 8], 4);
        std::memcpy(&r.flags, &b[at + 12], 4);
        at += 16;
        // Compared with the bytes left, since the header check keeps `at` within the file and the
        // subtraction cannot wrap.
        if (size > b.size() - at) {
            ADD_FAILURE() << r.tag << " data size " << size << " runs past the file";
            break;
        }
        size_t end = at + size;
        while (at < end) {
            if (end - at < 8) {
                ADD_FAILURE() << "subrecord header cut short in " << r.tag;
                at = end;
                break;
            }
            OutSub s;
            s.tag.assign(reinterpret_cast<const char*>(&b[at]), 4);
            uint32_t n;
            std::memcpy(&n, &b[at + 4], 4);
            at += 8;
            if (n > end - at) {
                ADD_FAILURE() << s.tag << " size " << n << " runs past its record " << r.tag;
                at = end;
                break;
            }
            s.data.assign(b.begin() + at, b.begin() + at + n);
            at += n;
            r.subs.push_back(std::move(s));
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<OutRecord> write_parsed(ESM& esm) { return parse_strict(write_checked(esm)); }

// The pointers refer into `out`, which must outlive them and stay unchanged; do not pass a
// temporary.
std::vector<const OutRecord*> written_of_type(const std::vector<OutRecord>& out, const char* tag) {
    std::vector<const OutRecord*> v;
    for (const OutRecord& r : out)
        if (r.tag == tag) v.push_back(&r);
    return v;
}

const OutRecord* written_named(const std::vector<OutRecord>& out, const char* tag, const char* name) {
    for (const OutRecord& r : out)
        if (r.tag == tag && r.name() == name) return &r;
    return nullptr;
}

// Zero-padded to eight digits: a hash of 0x1f gives "_0000001f", ten bytes with the terminator.
std::string topic_suffix(const std::string& topic) {
    char s[16];
    std::snprintf(s, sizeof s, "_%08x", string_hash(topic.c_str()));
    return s;
}

SubRecord* nth_sub(Record* r, const char* tag, int nth) {
    if (!r) return nullptr;
    for (SubRecord& s : r->subRecords)
        if (s.type.is(tag) && nth-- == 0) return &s;
    return nullptr;
}

// Starts each NAME lookup at an FRMR, not at the record, and passes over references that have no
// NAME.
SubRecord* reference_named(Record* cell, const char* name) {
    for (SubRecord* f = find_subrecord(cell, "FRMR"); f; f = find_subrecord(cell, "FRMR", f)) {
        SubRecord* n = find_in_block(f, "NAME");
        if (n && std::strcmp(n->text(), name) == 0) return f;
    }
    return nullptr;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream o(p, std::ios::binary);
    o << text;
}

void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream o(p, std::ios::binary);
    o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TempDir::TempDir(const std::string& prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string name = (base / (prefix + ".XXXXXX")).string();
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy. On failure
    // dir_ stays empty, which ok() and the destructor test.
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back(0);
    if (mkdtemp(tmpl.data())) dir_ = tmpl.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::set<std::string> TempDir::entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
}

// old_ is set before the switch. Declare the object after the TempDir it enters, so that it leaves
// the folder before that is removed.
CurrentDir::CurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }

CurrentDir::~CurrentDir() {
    std::error_code ec;
    fs::current_path(old_, ec);
}

// Files instead of pipes let the child write any amount while the parent just waits.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                      const std::string& input) {
    TempDir io("qwrun");
    io.write("stdin", input);
    const std::string in = io.path("stdin"), out = io.path("stdout"), err = io.path("stderr");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Added after the opens, because the actions run in order and relative stream paths must
    // resolve against the caller's folder.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // argv points into these strings, so the list is complete before the pointers are taken and
    // lives past the spawn.
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    RunResult r;
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        // A child ended by a signal leaves the status at -1, like a failed spawn.
        if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = file_text(out);
    r.err = file_text(err);
    return r;
}

// Tag and data are set before layout_find, which gets only the subrecord to go by; the layout is
// in place before the parts are allocated and marked loaded.
int add_subrecord(Record& r, const char* tag, const tes3::Bytes& data) {
    SubRecord& s = record_new_subrecord(r);
    s.type = Tag(tag);
    uint8_t* d = subrecord_alloc_data(s, static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(d, data.data(), data.size());
    subrecord_set_layout(s, layout_find(s));
    subrecord_alloc_parts(s);
    set_part_states(s, PS_LOADED);
    return s.index;
}

}  // namespace qwtest
