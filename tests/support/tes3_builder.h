// A small builder of TES3 file images for tests.
//
//   using namespace tes3;
//   Bytes file = File()
//       .header(0, {"Morrowind.esm"})
//       .record("NPC_", {{"NAME", "fargoth"}, {"NPDT", u16(1) + u8(2) + zeros(9)}})
//       .bytes();
//   auto esm = read_esm(file, "test.esp");
//
// Every value is little-endian, as in the files. A Sub given a C text gets
// the text zero-terminated; one given Bytes gets them as they are. Sizes can
// be overridden to build broken input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "esm_readwrite.h"

namespace tes3 {

using Bytes = std::vector<uint8_t>;

/// Appends b to a.
inline Bytes& operator+=(Bytes& a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
/// a followed by b.
inline Bytes operator+(Bytes a, const Bytes& b) {
    a += b;
    return a;
}

/// The raw bytes of any trivially copyable value (host order is little-endian
/// on every machine this runs on).
template <typename T>
Bytes bytes_of(const T& v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
inline Bytes u8(uint8_t v) { return bytes_of(v); }
inline Bytes u16(uint16_t v) { return bytes_of(v); }
inline Bytes i16(int16_t v) { return bytes_of(v); }
inline Bytes u32(uint32_t v) { return bytes_of(v); }
inline Bytes i32(int32_t v) { return bytes_of(v); }
inline Bytes f32(float v) { return bytes_of(v); }
/// n zero bytes.
inline Bytes zeros(size_t n) { return Bytes(n, 0); }
/// The text followed by one zero byte.
inline Bytes text(std::string_view s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
/// The text without terminator.
inline Bytes chars(std::string_view s) { return Bytes(s.begin(), s.end()); }
/// The text cut or zero-padded to exactly `width` bytes.
inline Bytes fixed(std::string_view s, size_t width) {
    Bytes b(width, 0);
    std::memcpy(b.data(), s.data(), s.size() < width ? s.size() : width);
    return b;
}

/// An FRMR's first word: the object index with the master number in the
/// high byte.
inline Bytes frmr(uint32_t index, uint8_t master) { return u32(index | uint32_t(master) << 24); }

/// One subrecord: tag, data and optionally a size field that lies.
struct Sub {
    std::string tag;
    Bytes data;
    std::optional<uint32_t> size;

    Sub(const char* t, const char* s) : tag(t), data(text(s)) {}
    Sub(const char* t, std::string_view s) : tag(t), data(text(s)) {}
    Sub(const char* t, Bytes d) : tag(t), data(std::move(d)) {}
    Sub(const char* t, Bytes d, uint32_t claimedSize) : tag(t), data(std::move(d)), size(claimedSize) {}
};

/// The raw bytes of one subrecord (8-byte header, then data).
inline Bytes subrecord(const Sub& s) {
    Bytes b = chars(s.tag);
    b.resize(4, 0);
    b += u32(s.size ? *s.size : static_cast<uint32_t>(s.data.size()));
    b += s.data;
    return b;
}

/// The raw bytes of one record from its data part (16-byte header, then
/// data); `claimedSize` overrides the size word.
inline Bytes record_raw(const char* tag, const Bytes& data, uint32_t header1 = 0, uint32_t flags = 0,
                        std::optional<uint32_t> claimedSize = std::nullopt) {
    Bytes b = chars(tag);
    b.resize(4, 0);
    b += u32(claimedSize ? *claimedSize : static_cast<uint32_t>(data.size()));
    b += u32(header1);
    b += u32(flags);
    b += data;
    return b;
}

/// The raw bytes of one record built from subrecords.
inline Bytes record(const char* tag, const std::vector<Sub>& subs, uint32_t header1 = 0,
                    uint32_t flags = 0) {
    Bytes data;
    for (const Sub& s : subs) data += subrecord(s);
    return record_raw(tag, data, header1, flags);
}

/// A 300-byte HEDR: version 1.3, file type, company, description, count.
inline Bytes hedr(uint32_t fileType, uint32_t recordCount, std::string_view company = "",
                  std::string_view description = "") {
    return f32(1.3f) + u32(fileType) + fixed(company, 32) + fixed(description, 256) +
           u32(recordCount);
}

/// A master file named in a header, with its size.
struct Master {
    std::string name;
    uint64_t size = 0;
    Master(const char* n, uint64_t s = 0) : name(n), size(s) {}
    Master(std::string n, uint64_t s = 0) : name(std::move(n)), size(s) {}
};

/// A whole file image: a TES3 header followed by records.
class File {
public:
    /// Sets the header: file type (0 plugin, 1 master, 32 saved game) and
    /// masters. The HEDR record count is the number of records added unless
    /// `recordCount` is given.
    File& header(uint32_t fileType, std::vector<Master> masters = {},
                  std::optional<uint32_t> recordCount = std::nullopt) {
        fileType_ = fileType;
        masters_ = std::move(masters);
        recordCount_ = recordCount;
        hasHeader_ = true;
        return *this;
    }
    /// Replaces the header by a record of one's own (raw bytes).
    File& header_raw(Bytes raw) {
        headerRaw_ = std::move(raw);
        hasHeader_ = true;
        return *this;
    }
    /// Adds a record built from subrecords.
    File& record(const char* tag, const std::vector<Sub>& subs, uint32_t header1 = 0,
                 uint32_t flags = 0) {
        body_ += tes3::record(tag, subs, header1, flags);
        ++count_;
        return *this;
    }
    /// Adds raw bytes (a record of one's own, or junk).
    File& raw(const Bytes& b) {
        body_ += b;
        ++count_;
        return *this;
    }
    /// Number of records added after the header.
    uint32_t count() const { return count_; }
    /// The file image.
    Bytes bytes() const {
        Bytes out;
        if (headerRaw_) {
            out = *headerRaw_;
        } else if (hasHeader_) {
            std::vector<Sub> subs{{"HEDR", hedr(fileType_, recordCount_ ? *recordCount_ : count_)}};
            for (const Master& m : masters_) {
                subs.emplace_back("MAST", m.name.c_str());
                subs.emplace_back("DATA", bytes_of(m.size));
            }
            out = tes3::record("TES3", subs);
        }
        out += body_;
        return out;
    }

private:
    bool hasHeader_ = false;
    uint32_t fileType_ = 0;
    std::vector<Master> masters_;
    std::optional<uint32_t> recordCount_;
    std::optional<Bytes> headerRaw_;
    Bytes body_;
    uint32_t count_ = 0;
};

/// Reads a file image into an ESM through the in-memory reader; fileSize is
/// the image's size.
inline std::unique_ptr<ESM> read_esm(const Bytes& b, const char* path = "test.esp") {
    return esm_read_buffer(b.data(), b.size(), path, static_cast<int>(b.size()));
}

/// Parses one raw record (as record() builds it) on its own.
inline std::unique_ptr<Record> parse_record(const Bytes& raw, int fromMaster = 0) {
    int32_t largest = 0;
    return record_parse(raw.data(), raw.size(), largest, fromMaster);
}

/// A file in a fresh temporary directory, removed with the object.
class TempFile {
public:
    /// Writes the bytes to <fresh temp dir>/<name>.
    TempFile(const Bytes& b, const std::string& name = "test.esp") {
        std::string base = "/tmp/qwtest.XXXXXX";
        if (const char* t = std::getenv("TMPDIR"); t && *t) base = std::string(t) + "/qwtest.XXXXXX";
        std::vector<char> tmpl(base.begin(), base.end());
        tmpl.push_back(0);
        if (mkdtemp(tmpl.data())) dir_ = tmpl.data();
        path_ = dir_ + "/" + name;
        if (std::FILE* f = std::fopen(path_.c_str(), "wb")) {
            if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
            std::fclose(f);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        std::remove(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string path_;
};

/// Reads a file from disk with esm_read (the way the load loop does).
inline std::unique_ptr<ESM> read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    auto esm = esm_read(f, path.c_str());
    std::fclose(f);
    return esm;
}

/// The first record of the ESM with that type and id, or nullptr (a linear
/// scan, so that it does not depend on the records' order).
inline Record* record_by_id(ESM& esm, const char* type, const char* id) {
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        if (r && r->type.is(type) && std::strcmp(r->id, id) == 0) return r;
    }
    return nullptr;
}

/// The number of records of one type.
inline int count_type(const ESM& esm, const char* type) {
    int n = 0;
    for (int i = 0; i < esm.recordCount; ++i)
        if (esm.records[i] && esm.records[i]->type.is(type)) ++n;
    return n;
}

/// A master holding one short global, for load-order tests.
inline Bytes glob_master(const char* glob) {
    return File().header(1).record("GLOB", {{"NAME", glob}, {"FNAM", "s"}}).bytes();
}

/// A plugin of Morrowind.esm holding one long global, for load-order tests.
inline Bytes glob_plugin(const char* glob) {
    return File().header(0, {{"Morrowind.esm", 100}}).record("GLOB", {{"NAME", glob}, {"FNAM", "l"}}).bytes();
}

}  // namespace tes3
