// Record identity: the ID text every record is found, sorted, listed and
// compared by, built from the subrecords that name it, and the text hash
// that keeps INFO IDs of different topics apart.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "esm_readwrite.h"

namespace {

constexpr size_t kIdMax = 80;  // characters; Record::id holds one more

/// First subrecord with the tag, or nullptr.
const SubRecord* first_of(const Record& r, const char* tag) {
    Tag t(tag);
    for (const SubRecord& s : r.subRecords)
        if (s.type == t) return &s;
    return nullptr;
}

/// Signed 32-bit word k of the data; bytes past the data's end read as 0, so
/// a subrecord shorter than its kind needs can never be read past.
int32_t word_at(const SubRecord& s, size_t k) {
    uint8_t b[4] = {0, 0, 0, 0};
    size_t start = k * 4;
    if (s.data && start < s.size) {
        size_t n = s.size - start < 4 ? s.size - start : 4;
        std::memcpy(b, s.data + start, n);
    }
    int32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

/// Length of the text held by a subrecord, within its size.
size_t text_length(const SubRecord& s) {
    if (!s.data) return 0;
    const void* z = std::memchr(s.data, 0, s.size);
    return z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - s.data) : s.size;
}

size_t id_length(const Record& r) { return strnlen(r.id, kIdMax); }

/// Cuts the ID to `n` characters.
void cut(Record& r, size_t n) {
    if (n < kIdMax) std::memset(r.id + n, 0, kIdMax - n);
}

/// Appends up to `n` characters of `text` (stopping at a zero byte) at the
/// ID's current end, never past 80 characters.
void append(Record& r, const char* text, size_t n) {
    size_t len = id_length(r);
    for (size_t i = 0; i < n && text[i] && len < kIdMax; ++i) r.id[len++] = text[i];
}

void append(Record& r, const char* text) { append(r, text, kIdMax); }

/// Puts up to `n` characters of the text behind the "_" at position 5,
/// replacing whatever stood there.
void set_name(Record& r, const uint8_t* text, size_t n) {
    cut(r, 5);
    if (n > kIdMax - 5) n = kIdMax - 5;
    for (size_t i = 0; i < n && text[i]; ++i) r.id[5 + i] = static_cast<char>(text[i]);
}

/// Appends " - %04d,%04d" (or another format of two numbers).
void append_pair(Record& r, const char* format, int32_t a, int32_t b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b);
    append(r, buf);
}

}  // namespace

void record_make_id(Record& record) {
    Record& r = record;
    std::memset(r.id, 0, sizeof r.id);
    std::memcpy(r.id, r.type.c, 4);
    r.id[4] = '_';

    const SubRecord* name = first_of(r, "NAME");
    if (name) set_name(r, name->data, text_length(*name) < 74 ? text_length(*name) : 74);

    if (r.type.is("CELL")) {
        if (const SubRecord* rgnn = first_of(r, "RGNN")) {
            size_t rl = text_length(*rgnn);
            if (id_length(r) + rl < kIdMax) {
                append(r, " ");
                append(r, reinterpret_cast<const char*>(rgnn->data), rl);
            }
        }
        // The cell's DATA is changed in place here; first_of gives a const
        // view, so find it again through the record.
        for (SubRecord& data : r.subRecords) {
            if (!data.type.is("DATA")) continue;
            if (word_at(data, 0) & 1) {
                // Interior cells carry stale grid numbers in some files; the
                // game ignores them, and zeroing them keeps merges stable.
                for (size_t i = 4; i < 12 && i < data.size; ++i) data.data[i] = 0;
            } else {
                cut(r, 67);
                append_pair(r, " - %04d,%04d", word_at(data, 1), word_at(data, 2));
            }
            break;
        }
    }

    if (r.type.is("DIAL")) {
        char letter = 'U';
        if (const SubRecord* data = first_of(r, "DATA"); data && data->size > 0) {
            switch (data->data[0]) {
            case 0: letter = 'B'; break;
            case 1: letter = 'E'; break;
            case 2: letter = 'C'; break;
            case 3: letter = 'D'; break;
            case 4: letter = 'A'; break;
            case 'U': letter = 'U'; break;
            default: letter = 'Z'; break;
            }
        }
        std::memset(r.id, 0, sizeof r.id);
        std::memcpy(r.id, "DIAL_", 5);
        r.id[5] = letter;
        r.id[6] = '_';
        if (name) append(r, reinterpret_cast<const char*>(name->data), text_length(*name));
    }

    if (r.type.is("INFO")) {
        if (const SubRecord* inam = first_of(r, "INAM")) {
            size_t n = text_length(*inam);
            set_name(r, inam->data, n < 73 ? n : 73);
            return;
        }
    }

    if (r.type.is("SCPT")) {
        if (const SubRecord* schd = first_of(r, "SCHD")) {
            size_t n = text_length(*schd);
            set_name(r, schd->data, n < 32 ? n : 32);
            return;
        }
    }

    if (r.type.is("PGRD")) {
        if (const SubRecord* data = first_of(r, "DATA")) {
            int32_t x = word_at(*data, 0), y = word_at(*data, 1);
            if (x == 0 && y == 0) return;
            cut(r, 67);
            append_pair(r, " - %04d,%04d", x, y);
            return;
        }
    }

    bool isLand = r.type.is("LAND");
    if (id_length(r) <= 5 && !r.type.is("TES3") && !isLand) {
        if (const SubRecord* data = first_of(r, "DATA")) {
            char buf[32];
            std::snprintf(buf, sizeof buf, " - %08d", word_at(*data, 0));
            cut(r, 4);
            append(r, buf);
        }
    }

    if (id_length(r) > 5 && !isLand) return;

    const SubRecord* index = first_of(r, "INTV");
    if (!index) index = first_of(r, "INDX");
    if (!index) return;
    if (isLand) cut(r, 67);
    if (index->size == 8)
        append_pair(r, isLand ? " - %04d,%04d" : "- Index %04d,%04d", word_at(*index, 0),
                    word_at(*index, 1));
    else
        append_pair(r, "- Index %04d", word_at(*index, 0), 0);
}

uint32_t string_hash(const char* text) {
    if (!text) return 0xffffffffu;
    return string_hash_bounded(reinterpret_cast<const uint8_t*>(text), SIZE_MAX);
}

uint32_t string_hash_bounded(const uint8_t* bytes, size_t size) {
    uint32_t h = 0;
    for (size_t i = 0; i < size && bytes[i] != 0; ++i) {
        h += bytes[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}
