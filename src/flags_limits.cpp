// Hard limits: the built-in limit entries, the limits file reader and the
// pass that caps the limited fields of the final data.
#include "flags_limits.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "subrecord.h"

namespace {

// A limits file is a few dozen lines; only this much of it is read.
constexpr size_t kLimitsReadLimit = 32768;

/// The two key texts (" Min=" slot 0, " Max=" slot 1) of a named field.
void add_named(std::vector<HardLimitKey>& keys, const char* minText, const char* maxText, int field) {
    keys.push_back({minText, field, 0});
    keys.push_back({maxText, field, 1});
}

#define QW_KEYS(name, field) add_named(e.keys, name " Min=", name " Max=", field)

HardLimitEntry make_entry(const char* type, const char* tag, const char* kinds, int fieldCount,
                          int typeField, int pairStart) {
    HardLimitEntry e{};
    e.recordType = Tag(type);
    e.subrecordTag = Tag(tag);
    e.kinds = kinds;
    e.fieldCount = fieldCount;
    e.typeField = typeField;
    e.pairStart = pairStart;
    return e;
}

std::vector<HardLimitEntry> build_entries() {
    std::vector<HardLimitEntry> v;
    // The weapon's Value (4 bytes in WPDT) and the book's Enchant (4 bytes in
    // BKDT) are limited as 32-bit numbers: read as 16-bit, a weapon worth
    // 70,000 capped at 1,000 would keep its high half and end at 66,536.
    {
        HardLimitEntry e = make_entry("WEAP", "WPDT", "f422ff2111111", 18, 2, 7);
        QW_KEYS("Weight", 0);
        QW_KEYS("Value", 1);
        QW_KEYS("Health", 3);
        QW_KEYS("Speed", 4);
        QW_KEYS("Reach", 5);
        QW_KEYS("Enchant", 6);
        // Each pair key fills slot 0 of its own field: field k holds the
        // lower limit of the pair, field k + 1 the upper one.
        e.keys.push_back({"Chop Min=", 7, 0});
        e.keys.push_back({"Chop Max=", 8, 0});
        e.keys.push_back({"Slash Min=", 9, 0});
        e.keys.push_back({"Slash Max=", 10, 0});
        e.keys.push_back({"Thrust Min=", 11, 0});
        e.keys.push_back({"Thrust Max=", 12, 0});
        v.push_back(std::move(e));
    }
    for (const char* type : {"LOCK", "PROB"}) {
        HardLimitEntry e = make_entry(type, type[0] == 'L' ? "LKDT" : "PBDT", "f4f4", 4, -1, -1);
        QW_KEYS("Weight", 0);
        QW_KEYS("Value", 1);
        QW_KEYS("Quality", 2);
        QW_KEYS("Uses", 3);
        v.push_back(std::move(e));
    }
    for (const char* type : {"MISC", "INGR"}) {
        HardLimitEntry e = make_entry(type, type[0] == 'M' ? "MCDT" : "IRDT", "f4", 2, -1, -1);
        QW_KEYS("Weight", 0);
        QW_KEYS("Value", 1);
        v.push_back(std::move(e));
    }
    {
        HardLimitEntry e = make_entry("BOOK", "BKDT", "f4XX4", 5, -1, -1);
        QW_KEYS("Weight", 0);
        QW_KEYS("Value", 1);
        QW_KEYS("Enchant", 4);
        v.push_back(std::move(e));
    }
    {
        HardLimitEntry e = make_entry("ALCH", "ALDT", "f4", 2, -1, -1);
        QW_KEYS("Weight", 0);
        QW_KEYS("Value", 1);
        v.push_back(std::move(e));
    }
    {
        HardLimitEntry e = make_entry("CLOT", "CTDT", "4f22", 4, 0, -1);
        QW_KEYS("Weight", 1);
        QW_KEYS("Value", 2);
        QW_KEYS("Enchant", 3);
        v.push_back(std::move(e));
    }
    {
        HardLimitEntry e = make_entry("REPA", "RIDT", "f44f", 4, -1, -1);
        QW_KEYS("Weight", 0);
        QW_KEYS("Value", 1);
        QW_KEYS("Uses", 2);
        QW_KEYS("Quality", 3);
        v.push_back(std::move(e));
    }
    {
        HardLimitEntry e = make_entry("APPA", "AADT", "4ff4", 4, 0, -1);
        QW_KEYS("Quality", 1);
        QW_KEYS("Weight", 2);
        QW_KEYS("Value", 3);
        v.push_back(std::move(e));
    }
    {
        HardLimitEntry e = make_entry("ARMO", "AODT", "4f4444", 6, 0, -1);
        QW_KEYS("Weight", 1);
        QW_KEYS("Value", 2);
        QW_KEYS("Health", 3);
        QW_KEYS("Enchant", 4);
        QW_KEYS("Armor", 5);
        v.push_back(std::move(e));
    }
    return v;
}

#undef QW_KEYS

/// The kind character of field k ('X' past the kinds text).
char kind_of(const HardLimitEntry& e, int k) {
    size_t n = std::strlen(e.kinds);
    return (k >= 0 && static_cast<size_t>(k) < n) ? e.kinds[k] : 'X';
}

int32_t float_bits(float f) {
    int32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

float bits_float(int32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

/// Sets every slot of one row to "no limit".
void clear_row(HardLimitEntry& e, int t) {
    for (int k = 0; k < kLimitFields; ++k) {
        int32_t none = kind_of(e, k) == 'f' ? float_bits(-1.0f) : -1;
        e.limits[t][k][0] = none;
        e.limits[t][k][1] = none;
    }
}

/// Selects row t of the entry: cleared and counted as enabled.
void select_row(HardLimitEntry& e, int t) {
    clear_row(e, t);
    ++e.enabled[t];
}

/// Reads a decimal integer at p the way "%d" does (leading blanks skipped);
/// false when none follows. Values past 32 bits are held at the bounds.
bool read_int(const char* p, int32_t& out) {
    char* end = nullptr;
    long long v = std::strtoll(p, &end, 10);
    if (end == p) return false;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    out = static_cast<int32_t>(v);
    return true;
}

/// Reads a float at p the way "%f" does; false when none follows.
bool read_float(const char* p, float& out) {
    char* end = nullptr;
    float v = std::strtof(p, &end);
    if (end == p) return false;
    out = v;
    return true;
}

bool starts_with(std::string_view text, size_t at, std::string_view word) {
    return text.size() - at >= word.size() && text.compare(at, word.size(), word) == 0;
}

/// Holds a limit for a field of `maximum` range inside 0..maximum, so that a
/// limit the field cannot hold neither wraps nor truncates; -1 stays "none".
int32_t field_limit(int32_t limit, int32_t maximum) {
    if (limit == -1) return -1;
    if (limit < 0) return 0;
    return limit > maximum ? maximum : limit;
}

/// Caps a 32-bit integer field; true when it changed.
bool cap_int32(uint8_t* p, int32_t min, int32_t max) {
    int32_t x;
    std::memcpy(&x, p, 4);
    int32_t old = x;
    if (min != -1 && x < min) x = min;
    if (max != -1 && x > max) x = max;
    if (x == old) return false;
    std::memcpy(p, &x, 4);
    return true;
}

/// Caps an unsigned 16-bit field; true when it changed.
bool cap_uint16(uint8_t* p, int32_t min, int32_t max) {
    uint16_t raw;
    std::memcpy(&raw, p, 2);
    int32_t x = raw;
    min = field_limit(min, 0xffff);
    max = field_limit(max, 0xffff);
    if (min != -1 && x < min) x = min;
    if (max != -1 && x > max) x = max;
    if (x == raw) return false;
    raw = static_cast<uint16_t>(x);
    std::memcpy(p, &raw, 2);
    return true;
}

/// Caps a float32 field; true when it changed.
bool cap_float(uint8_t* p, int32_t minBits, int32_t maxBits) {
    float x;
    std::memcpy(&x, p, 4);
    const float old = x;
    const float min = bits_float(minBits);
    const float max = bits_float(maxBits);
    if (min != -1.0f && min > x) x = min;
    if (max != -1.0f && max < x) x = max;
    if (std::memcmp(&x, &old, 4) == 0) return false;
    std::memcpy(p, &x, 4);
    return true;
}

/// Byte width a field kind reads and writes, 0 for kinds that are not capped
/// one by one.
uint32_t kind_width(char kind) {
    switch (kind) {
    case '4':
    case 'f':
        return 4;
    case '2':
        return 2;
    default:
        return 0;
    }
}

void mark_changed(SubRecord& sub, int k) {
    if (sub.layout() && k < sub.partCount && sub.hasParts()) sub.partsForWrite()[k].state = PS_CHANGED;
}

/// Caps the damage byte pairs of one record; returns the changes.
int cap_pairs(const HardLimitEntry& e, int t, SubRecord& sub) {
    int changes = 0;
    uint8_t* base = field_pointer(&sub, e.pairStart);
    if (!base) return 0;
    const size_t baseOffset = static_cast<size_t>(base - sub.data);
    for (int l = 0; l < e.fieldCount - e.pairStart; l += 2) {
        int k = e.pairStart + l;
        if (k + 1 >= kLimitFields) break;
        int32_t lo = field_limit(e.limits[t][k][0], 0xff);
        int32_t hi = field_limit(e.limits[t][k + 1][0], 0xff);
        if (lo == -1 && hi == -1) continue;
        // A pair that does not lie inside the data is left alone.
        if (baseOffset + static_cast<size_t>(l) + 2 > sub.size) break;
        if (lo != -1 && hi != -1 && lo > hi) lo = hi;
        uint8_t* b = base + l;
        uint8_t before0 = b[0], before1 = b[1];
        for (int j = 0; j < 2; ++j) {
            if (lo != -1 && b[j] < lo) b[j] = static_cast<uint8_t>(lo);
            if (hi != -1 && b[j] > hi) b[j] = static_cast<uint8_t>(hi);
        }
        if (b[0] != before0) {
            mark_changed(sub, k);
            ++changes;
        }
        if (b[1] != before1) {
            mark_changed(sub, k + 1);
            ++changes;
        }
    }
    return changes;
}

}  // namespace

std::vector<HardLimitEntry>& hard_limit_entries() {
    static std::vector<HardLimitEntry> entries = [] {
        std::vector<HardLimitEntry> v = build_entries();
        for (HardLimitEntry& e : v)
            for (int t = 0; t < kLimitItemTypes; ++t) clear_row(e, t);
        return v;
    }();
    return entries;
}

void reset_hard_limits() {
    for (HardLimitEntry& e : hard_limit_entries())
        for (int t = 0; t < kLimitItemTypes; ++t) {
            e.enabled[t] = 0;
            clear_row(e, t);
        }
}

HardLimitEntry* find_limit_entry(const char* recordType) {
    if (!recordType) return nullptr;
    Tag want(recordType);
    for (HardLimitEntry& e : hard_limit_entries())
        if (e.recordType == want) return &e;
    return nullptr;
}

void read_hard_limits_text(const char* data, size_t length) {
    std::vector<HardLimitEntry>& entries = hard_limit_entries();
    for (HardLimitEntry& e : entries)
        for (int t = 0; t < kLimitItemTypes; ++t) e.enabled[t] = 0;

    // A terminated copy, so that the number readers stop at its end.
    const std::string text(data ? data : "", data ? length : 0);
    const std::string_view view(text);
    HardLimitEntry* entry = find_limit_entry("WEAP");
    int t = -1;

    for (size_t i = 0; i < view.size(); ++i) {
        if (starts_with(view, i, "Record=")) {
            size_t at = i + 7;
            size_t n = view.size() - at < 4 ? view.size() - at : 4;
            char type[5] = {0, 0, 0, 0, 0};
            std::memcpy(type, text.data() + at, n);
            entry = nullptr;
            // A type cut short by the end of the text or a zero byte names no
            // entry.
            if (n == 4 && std::strlen(type) == 4) entry = find_limit_entry(type);
            t = -1;
            if (!entry) {
                std::string shown(type, std::strlen(type));
                error_printf("Undefined record type %s at offset %d", shown.c_str(), static_cast<int>(i));
            } else if (entry->typeField < 0) {
                t = 0;
                select_row(*entry, 0);
            }
            continue;
        }
        if (!entry) continue;
        if (starts_with(view, i, "Type=")) {
            int32_t v;
            if (read_int(text.c_str() + i + 5, v)) t = v;
            if (t >= 0 && t < kLimitItemTypes)
                select_row(*entry, t);
            else
                t = -1;
            continue;
        }
        if (t == -1) continue;
        for (const HardLimitKey& key : entry->keys) {
            if (!starts_with(view, i, key.text)) continue;
            const char* p = text.c_str() + i + std::strlen(key.text);
            int32_t& slot = entry->limits[t][key.field][key.slot];
            if (kind_of(*entry, key.field) == 'f') {
                float f;
                if (read_float(p, f)) slot = float_bits(f);
            } else {
                int32_t v;
                if (read_int(p, v)) slot = v;
            }
            break;
        }
    }
}

bool read_hard_limits(const char* path) {
    std::FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) {
        error_printf("Failed to open %s for Hard limits\n", path ? path : "");
        return false;
    }
    std::string text(kLimitsReadLimit, '\0');
    size_t n = std::fread(text.data(), 1, kLimitsReadLimit, f);
    std::fclose(f);
    read_hard_limits_text(text.data(), n);
    return true;
}

int option_hard_limit(const char* file) { return read_hard_limits(file) ? 1 : 0; }

int apply_hard_limits(ESM& esm) {
    std::fputs("\nWorking Hard Limits:", stdout);
    std::fflush(stdout);
    // Without a limits file nothing is switched on and no record can change:
    // the walk over a whole load order is skipped.
    bool anyEnabled = false;
    for (const HardLimitEntry& e : hard_limit_entries())
        for (int t = 0; t < kLimitItemTypes; ++t) anyEnabled = anyEnabled || e.enabled[t] != 0;
    if (!anyEnabled) return 0;
    int total = 0;
    for (int i = 0; i < esm.recordCount && i < esm.recordCapacity(); ++i) {
        Record* record = esm.records[i].get();
        if (!record) continue;
        HardLimitEntry* e = find_limit_entry(record->type.text());
        if (!e) continue;
        SubRecord* sub = find_subrecord(record, e->subrecordTag.text());
        if (!sub || !sub->layout() || !sub->data) continue;

        int t = 0;
        if (e->typeField >= 0) {
            const uint8_t* p = field_pointer(sub, e->typeField);
            if (!p || field_width(sub, e->typeField) < 2) continue;
            int16_t v;
            std::memcpy(&v, p, 2);
            t = v;
        }
        if (t < 0 || t >= kLimitItemTypes || e->enabled[t] == 0) continue;

        int changes = 0;
        const int plain = e->pairStart >= 0 ? e->pairStart : e->fieldCount;
        for (int k = 0; k < plain && k < kLimitFields; ++k) {
            char kind = kind_of(*e, k);
            uint32_t width = kind_width(kind);
            if (width == 0) continue;
            uint8_t* p = field_pointer(sub, k);
            // Each field is read and written at the width its layout gives;
            // a field of another width is not the field the entry means.
            if (!p || field_width(sub, k) != width) continue;
            const int32_t min = e->limits[t][k][0];
            const int32_t max = e->limits[t][k][1];
            bool changed = false;
            if (kind == '4')
                changed = cap_int32(p, min, max);
            else if (kind == '2')
                changed = cap_uint16(p, min, max);
            else
                changed = cap_float(p, min, max);
            if (changed) {
                mark_changed(*sub, k);
                ++changes;
            }
        }
        if (e->pairStart >= 0) changes += cap_pairs(*e, t, *sub);
        if (changes > 0) keep_subrecord(sub);
        total += changes;
    }
    return total;
}
