// ID clashes across record types, renaming an ID everywhere in an ESM, and
// renumbering duplicate dialogue response IDs.
#include "clash_id.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "attached.h"
#include "info.h"
#include "main.h"
#include "sort.h"
#include "subrecord.h"

const char kClashTypes[] =
    "SCPT DOOR MISC WEAP CONT SPEL CREA LIGH ENCH NPC_ ARMO CLOT REPA ACTI APPA LOCK PROB INGR "
    "BOOK ALCH LEVI LEVC SOUN";

namespace {

constexpr const char* kModule = "clash_id";
constexpr size_t kIdMax = 80;     // characters of a record ID
constexpr size_t kNameMax = 75;   // characters of an ID after "TYPE_"
constexpr size_t kFieldName = 31; // characters a 32-byte ID field holds
constexpr unsigned kNumberSpan = 1000000000u;  // nine decimal digits

/// True when the n bytes at p equal the n bytes of s, ignoring case (zero
/// bytes included, so a terminator must stand where s has one).
bool equal_bytes_folded(const uint8_t* p, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (fold_char(p[i]) != fold_char(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

/// A character that may be part of an identifier in scripts and results.
bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/// The name an entry's clashes compare: its record ID after the type tag and
/// "_" (empty for a shorter ID).
const char* entry_name(const ClashEntry& e) {
    return strnlen(e.recordId, kIdMax) > 5 ? e.recordId + 5 : e.recordId + kIdMax;
}

/// The file that supplied a record: the source of its first subrecord.
const char* record_source(const Record* r) {
    if (!r || r->subRecords.empty()) return nullptr;
    return source_name(r->subRecords[0].source);
}

/// Length of a subrecord's text: up to its first zero byte, within its size.
size_t text_length(const SubRecord& s) { return s.data ? strnlen(s.text(), s.size) : 0; }

/// Gives the subrecord a fresh data buffer holding n bytes of `bytes`.
void set_data(SubRecord& s, const char* bytes, size_t n) {
    uint8_t* d = nullptr;
    try {
        d = subrecord_alloc_data(s, static_cast<uint32_t>(n));
    } catch (const std::bad_alloc&) {
        fatal_error(kModule, __LINE__, "subrecord data for a rename");
    }
    if (n) std::memcpy(d, bytes, n);
}

/// After a size change the layout found at read may no longer fit: look it up
/// again for the new size and carry the change state over.
void refit_layout(SubRecord& s) {
    if (!s.rootRecord) return;
    const SubRecordLayout* fresh = layout_find(s);
    if (fresh == s.layout) return;
    PartState kept = (s.layout && s.parts && s.partCount) ? s.parts[0] : s.wholeState;
    s.layout = fresh;
    subrecord_alloc_parts(s);
    set_part_states(s, kept.state);
    if (s.layout) {
        for (int i = 0; i < s.partCount; ++i) s.parts[i].source = kept.source;
    } else {
        s.wholeState = kept;
    }
}

/// The "_" and hash that end an INFO's ID, kept across a rebuild. An INFO in
/// a dialogue group takes the hash of its topic's name, as the reader gives
/// it; one outside a group keeps the suffix its ID already had.
std::string info_suffix(const Record& r) {
    if (r.groupHead) {
        SubRecord* name = find_subrecord(r.groupHead, "NAME");
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%08x", string_hash(name ? name->text() : nullptr));
        return suffix;
    }
    size_t len = strnlen(r.id, kIdMax);
    if (len >= 14 && r.id[len - 9] == '_') return std::string(r.id + len - 9);
    return std::string();
}

/// Appends text to a record ID, never past 80 characters.
void append_to_id(char* id, const std::string& text) {
    size_t len = strnlen(id, kIdMax);
    for (size_t k = 0; k < text.size() && len < kIdMax; ++k) id[len++] = text[k];
}

/// Rebuilds a record's ID from its subrecords; an INFO keeps its topic hash.
/// Returns true when the ID changed.
bool rebuild_id(Record& r) {
    char before[sizeof r.id];
    std::memcpy(before, r.id, sizeof r.id);
    std::string suffix = r.type.is("INFO") ? info_suffix(r) : std::string();
    record_make_id(r);
    if (!suffix.empty()) append_to_id(r.id, suffix);
    return std::strncmp(before, r.id, kIdMax) != 0;
}

/// After a topic was renamed its responses' IDs carry the hash of the old
/// name; give them the new one. The walk is bounded by the record count, so
/// a damaged group cannot loop.
bool rebuild_group_ids(Record& dial, int bound) {
    bool changed = false;
    int steps = 0;
    for (Record* x = dial.next; x && steps <= bound; x = x->next, ++steps)
        if (x->groupHead == &dial && x->type.is("INFO")) changed |= rebuild_id(*x);
    return changed;
}

/// Replaces whole words in a dialogue result or script source; returns true
/// when anything was replaced.
bool rename_in_text(SubRecord& s, const char* oldId, const char* newId) {
    std::string text(s.text(), text_length(s));
    std::string out;
    if (replace_identifier(out, text.c_str(), newId, oldId) == 0) return false;
    set_data(s, out.c_str(), out.size() + 1);
    refit_layout(s);
    return true;
}

/// Replaces every field of a subrecord with a layout whose whole text is the
/// old ID. A new ID too long for the field is cut to fit, with a message.
bool rename_in_fields(Record& r, SubRecord& s, const char* oldId, const char* newId) {
    const size_t L = std::strlen(oldId) + 1;
    const size_t newLength = std::strlen(newId);
    bool changed = false;
    for (int i = 0; i < s.layout->fieldCount; ++i) {
        uint32_t width = field_width(&s, i);
        if (width < L) continue;
        uint8_t* p = field_pointer(&s, i);
        if (!p || !equal_bytes_folded(p, oldId, L)) continue;
        std::memset(p, 0, width);
        size_t n = newLength;
        if (n > width - 1) {
            n = width - 1;
            error_printf("\nRename: %s cut to %.*s to fit the %s of %s\n", newId, static_cast<int>(n), newId,
                         s.type.text(), r.id);
        }
        std::memcpy(p, newId, n);
        changed = true;
    }
    return changed;
}

/// A subrecord whose change can alter the ID of its record.
bool names_record(const Record& r, const SubRecord& s) {
    if (s.type.is("NAME")) return s.topLevel != 0;
    if (r.type.is("SCPT")) return s.type.is("SCHD");
    if (r.type.is("INFO")) return s.type.is("INAM");
    if (r.type.is("CELL")) return s.type.is("RGNN");
    return false;
}

/// The nine digits at q as a number.
unsigned read_nine_digits(const uint8_t* q) {
    unsigned v = 0;
    for (int k = 0; k < 9; ++k) v = v * 10 + static_cast<unsigned>(q[k] - '0');
    return v;
}

bool nine_digits_at(const uint8_t* q) {
    for (int k = 0; k < 9; ++k)
        if (q[k] < '0' || q[k] > '9') return false;
    return true;
}

/// The ID an INFO would have with its INAM's present text: "INFO_", the text
/// (at most 73 characters) and the suffix, at most 80 characters in all.
std::string info_id_for(const Record& r, const SubRecord& inam, const std::string& suffix) {
    // A one-subrecord copy of the record: its ID is built from the INAM alone,
    // exactly as for the whole record. The data is shared, not owned.
    Record tmp;
    tmp.type = r.type;
    SubRecord& view = tmp.subRecords.emplace_back();
    view.type = inam.type;
    view.size = inam.size;
    view.data = inam.data;
    view.rootRecord = &tmp;
    record_make_id(tmp);
    append_to_id(tmp.id, suffix);
    return std::string(tmp.id, strnlen(tmp.id, kIdMax));
}

/// The part of an INFO's ID after the part its INAM gives (the topic hash).
std::string info_id_suffix(const Record& r, const SubRecord& inam) {
    std::string base = info_id_for(r, inam, std::string());
    if (std::strncmp(r.id, base.c_str(), base.size()) == 0) return std::string(r.id + base.size());
    size_t len = strnlen(r.id, kIdMax);
    if (len >= 14 && r.id[len - 9] == '_') return std::string(r.id + len - 9);
    return std::string();
}

/// Lower-cased copy, for the set of IDs given out in one renumbering call.
std::string folded(const std::string& s) {
    std::string f(s);
    for (char& c : f) c = static_cast<char>(fold_char(static_cast<unsigned char>(c)));
    return f;
}

}  // namespace

bool is_clash_type(Tag type) {
    for (int k = 0; k < 4; ++k)
        if (type.c[k] == 0 || type.c[k] == ' ') return false;
    return find_text(kClashTypes, type.text()) != -1;
}

namespace {

/// A record's place in the clash table's sort: the first sixteen folded
/// bytes of its name as two big-endian numbers (zero after the name's end),
/// so that nearly every comparison is an integer comparison, then the rest of
/// the name and the record's array position, which keeps records of equal
/// names in array order. `item` says which entry the key was made from.
struct ClashKey {
    uint64_t prefix[2];
    const char* name;
    uint32_t index;
    uint32_t item;
};

constexpr size_t kPrefixBytes = sizeof(ClashKey::prefix);

/// The key of an entry made from array position `index`; the name is read
/// from the entry's copy of the ID, which must stay where it is while the
/// key is used.
ClashKey make_key(const ClashEntry& e, uint32_t index, uint32_t item) {
    static const char kEmpty[kPrefixBytes] = {0};
    const char* name = strnlen(e.recordId, kIdMax) > 5 ? e.recordId + 5 : kEmpty;
    // The ID field holds 81 bytes, so the sixteen after "TYPE_" are in it.
    unsigned char b[kPrefixBytes];
    std::memcpy(b, name, kPrefixBytes);
    bool end = false;
    for (size_t i = 0; i < kPrefixBytes; ++i) {
        end |= b[i] == 0;
        b[i] = end ? 0 : fold_char(b[i]);
    }
    uint64_t high, low;
    std::memcpy(&high, b, 8);
    std::memcpy(&low, b + 8, 8);
    return ClashKey{{__builtin_bswap64(high), __builtin_bswap64(low)}, name, index, item};
}

/// The table's order: folded names over their first 75 characters, then
/// array positions. Positions differ between entries, so this is a strict
/// total order and any way of sorting gives the one same table.
bool key_less(const ClashKey& a, const ClashKey& b) {
    if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
    if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1];
    // Equal prefixes that end before their last byte are equal names.
    if ((a.prefix[1] & 0xff) != 0) {
        int c = compare_folded(a.name + kPrefixBytes, b.name + kPrefixBytes, kNameMax - kPrefixBytes);
        if (c != 0) return c < 0;
    }
    return a.index < b.index;
}

/// The record at an array position, nullptr for an empty slot or a position
/// past the array's capacity.
Record* record_at(const ESM& esm, size_t i) {
    return i < esm.records.size() ? esm.records[i].get() : nullptr;
}

/// Fills an all-zero entry from a record (an empty slot leaves it all zero).
void fill_entry(ClashEntry& e, const Record* r) {
    if (!r) return;
    e.type = r->type;
    std::strncpy(e.recordId, r->id, kIdMax);
    e.recordId[kIdMax] = 0;
    e.record = const_cast<Record*>(r);
}

/// True when the entry, made by fill_entry, is what fill_entry would make
/// now for array position i: the same record, with the same type and ID.
bool entry_is_current(const ClashEntry& e, const ESM& esm, size_t i) {
    const Record* r = record_at(esm, i);
    if (e.record != r) return false;
    if (!r) return true;  // an empty slot's entry is all zero
    return std::memcmp(&e.type, &r->type, sizeof(Tag)) == 0 && std::strncmp(e.recordId, r->id, kIdMax) == 0;
}

/// How many positions ahead the check of the entries asks for the memory it
/// will read: nearly every record and table entry it reads is a cache miss,
/// and asked for early, many of them overlap.
constexpr size_t kAhead = 16;

/// Asks for the parts of an entry and of the record at array position i
/// that entry_is_current reads, without waiting for them.
void prefetch_check(const ESM& esm, const ClashEntry& e, size_t i) {
    __builtin_prefetch(&e.type);
    __builtin_prefetch(&e.record);
    if (const Record* r = record_at(esm, i)) {
        __builtin_prefetch(r->id);
        __builtin_prefetch(&r->type);
    }
}

/// What the last build of a table knew, so that the next build of the same
/// table redoes only the entries whose records changed. The accumulated data
/// is built again before every file merged into it and mostly only grows.
/// The memo belongs to the table whose ESM, storage and size it names: only
/// build_clash_table writes a clashList, and it updates the memo each time,
/// and no ESM is copied or moved once it is loaded. `slotOf` holds, per
/// entry in table order, the array position it was made from. Nothing a
/// memo points to is ever read through it.
struct ClashMemo {
    const ESM* esm = nullptr;
    const ClashEntry* data = nullptr;
    size_t size = 0;
    std::vector<uint32_t> slotOf;
    unsigned long long lastUse = 0;
};

/// Memos of the two tables built in turn while files are loaded: the
/// accumulated data's and the incoming file's. Tables are built by the load
/// loop, one at a time, never from two threads.
ClashMemo g_memos[2];
unsigned long long g_memoClock = 0;

/// Whether the last build updated its table (see clash_table_last_build_updated).
bool g_lastBuildUpdated = false;

/// The memo of this table as it stands, or nullptr.
ClashMemo* find_memo(const ESM& esm) {
    for (ClashMemo& m : g_memos)
        if (m.esm == &esm && m.data && m.data == esm.clashList.data() && m.size == esm.clashList.size()) return &m;
    return nullptr;
}

/// The memo to overwrite for a table that has none: the one used longest ago.
ClashMemo& spare_memo() { return g_memos[0].lastUse <= g_memos[1].lastUse ? g_memos[0] : g_memos[1]; }

/// Builds the whole table from the records and leaves in slotOf the array
/// position of each entry.
void full_build(ESM& esm, std::vector<uint32_t>& slotOf) {
    const size_t n = static_cast<size_t>(std::max(esm.recordCount, 0));
    std::vector<ClashKey> keys;
    try {
        keys.resize(n);
        slotOf.resize(n);
        // A little room to grow: the accumulated table is built again for
        // every file merged and grows by that file's new records.
        if (esm.clashList.capacity() < n + 1) esm.clashList.reserve(n + 1 + n / 16);
        esm.clashList.assign(n + 1, ClashEntry{});
    } catch (const std::bad_alloc&) {
        fatal_error(kModule, __LINE__, "clash table");
    }
    // One pass over the records, in memory order, into the table in array
    // order; empty slots and slots past the array's capacity stay all-zero
    // entries with empty names.
    std::vector<ClashEntry>& list = esm.clashList;
    // In stretches side by side: the records are read in array order, which
    // after a sort is no longer the order they lie in memory, and nearly
    // every one is a cache miss. Each stretch's keys are sorted on its
    // thread and the sorted stretches merged; key_less is a strict total
    // order, so the result is the one sorted order.
    const size_t parts = stretch_count(n);
    const size_t step = stretch_length(n, parts);
    run_in_stretches(n, parts, [&](size_t, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            fill_entry(list[i], record_at(esm, i));
            keys[i] = make_key(list[i], static_cast<uint32_t>(i), static_cast<uint32_t>(i));
        }
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.begin() + static_cast<std::ptrdiff_t>(to),
                  key_less);
    });
    for (size_t width = step; width < n; width *= 2)
        for (size_t from = 0; from + width < n; from += 2 * width)
            std::inplace_merge(keys.begin() + static_cast<std::ptrdiff_t>(from),
                               keys.begin() + static_cast<std::ptrdiff_t>(from + width),
                               keys.begin() + static_cast<std::ptrdiff_t>(std::min(n, from + 2 * width)), key_less);
    for (size_t k = 0; k < n; ++k) slotOf[k] = keys[k].index;
    // Put the entries in that order in place, one cycle of the permutation at
    // a time: position k takes the entry from keys[k].index. A placed
    // position is marked by an index of n.
    const uint32_t placed = static_cast<uint32_t>(n);
    for (size_t start = 0; start < n; ++start) {
        if (keys[start].index == placed) continue;
        ClashEntry first = list[start];
        size_t k = start;
        while (keys[k].index != start) {
            const size_t from = keys[k].index;
            list[k] = list[from];
            keys[k].index = placed;
            k = from;
        }
        list[k] = first;
        keys[k].index = placed;
    }
}

/// The place for a new entry's key among the first `left` entries of the
/// sorted table: the first of them that sorts after it (`left` for none).
/// New entries are placed largest first, so the search gallops down from
/// the end of the range, where the last one went, and stays near it.
size_t insertion_point(const std::vector<ClashEntry>& list, const std::vector<uint32_t>& slotOf, size_t left,
                       const ClashKey& k) {
    auto after = [&](size_t p) { return key_less(k, make_key(list[p], slotOf[p], 0)); };
    size_t lo = 0;
    size_t hi = left;  // the entries from hi to left sort after k
    for (size_t step = 1; hi > 0; step *= 2) {
        const size_t probe = hi > step ? hi - step : 0;
        if (!after(probe)) {
            lo = probe + 1;
            break;
        }
        hi = probe;
    }
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (after(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

/// True when the entries at table places j and k have the same name.
bool same_name(const std::vector<ClashEntry>& list, size_t j, size_t k) {
    return compare_folded(entry_name(list[j]), entry_name(list[k]), kNameMax) == 0;
}

/// Lets stale entries whose record only moved to another position (a tail
/// sorted again, records exchanged) stay where they are in the table, made
/// from the new position: an entry whose neighbours in the table have other
/// names sorts after every entry before it and before every one after it by
/// name alone, whatever its position. `current` marks the current entries
/// and `has` the positions that have one; both gain the moved ones, and
/// slotOf their new positions. Returns the count of positions that have a
/// current entry. Pointers of stale entries are compared, never followed.
size_t keep_moved_entries(const ESM& esm, std::vector<uint32_t>& slotOf, std::vector<char>& current,
                          std::vector<char>& has) {
    const std::vector<ClashEntry>& list = esm.clashList;
    const size_t before = list.size() - 1;
    const size_t n = has.size();
    std::unordered_map<const Record*, uint32_t> without;  // records of positions without an entry
    for (size_t i = 0; i < n; ++i)
        if (!has[i])
            if (const Record* r = record_at(esm, i)) without.emplace(r, static_cast<uint32_t>(i));
    for (size_t j = 0; j < before && !without.empty(); ++j) {
        if (current[j] || !list[j].record) continue;
        auto found = without.find(list[j].record);
        if (found == without.end()) continue;
        const uint32_t p = found->second;
        if (!entry_is_current(list[j], esm, p)) continue;
        if ((j > 0 && same_name(list, j - 1, j)) || (j + 1 < before && same_name(list, j, j + 1))) continue;
        current[j] = 1;
        has[p] = 1;
        slotOf[j] = p;
        without.erase(found);
    }
    size_t count = 0;
    for (char h : has) count += h != 0;
    return count;
}

/// Brings a table that the memo describes up to date with the records: the
/// entries still current stay in their order, those of records that were
/// moved, replaced, renamed or removed leave, and entries for every position
/// without a current entry are made, sorted and merged in. The result is
/// exactly the table a full build gives, since both are the one sorted order
/// of the same entries. Returns false, with the table left to be built in
/// full, when too many entries changed for this to pay (then the new entries
/// would no longer be few, and their scratch copies would cost memory).
bool update_build(ESM& esm, std::vector<uint32_t>& slotOf) {
    std::vector<ClashEntry>& list = esm.clashList;
    const size_t n = static_cast<size_t>(std::max(esm.recordCount, 0));
    const size_t before = list.size() - 1;  // the end entry is no record
    if (slotOf.size() != before) return false;
    const size_t allowed = n / 8 + 16;  // positions that may need a new entry
    const size_t common = std::min(n, before);

    // The entry each position had. The records are checked in array order,
    // which is close to the order they lie in memory: in table order each
    // record would be on another page than the last one.
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> entryOf;
    std::vector<char> current;
    try {
        entryOf.assign(before, kNone);
        current.assign(before, 0);
    } catch (const std::bad_alloc&) {
        fatal_error(kModule, __LINE__, "clash table");
    }
    for (size_t j = 0; j < before; ++j) {
        const uint32_t i = slotOf[j];
        if (i >= before || entryOf[i] != kNone) return false;  // no permutation: not this table's memo
        entryOf[i] = static_cast<uint32_t>(j);
    }
    size_t fresh = n - common;
    // The check only reads the records and marks entries of its own
    // positions, so a large table is checked in stretches side by side; the
    // count of stale positions is the same either way.
    const auto check = [&](size_t from, size_t to) {
        size_t stale = 0;
        for (size_t i = from; i < to; ++i) {
            if (i + kAhead < to) prefetch_check(esm, list[entryOf[i + kAhead]], i + kAhead);
            const uint32_t j = entryOf[i];
            if (entry_is_current(list[j], esm, i))
                current[j] = 1;
            else if (++stale > allowed)
                break;  // too many already: a full build follows
        }
        return stale;
    };
    const size_t parts = stretch_count(common);
    std::vector<size_t> stale(parts, 0);
    run_in_stretches(common, parts, [&](size_t part, size_t from, size_t to) { stale[part] = check(from, to); });
    for (size_t k : stale) fresh += k;
    if (fresh > allowed) return false;

    // The positions that have a current entry.
    std::vector<char> has;
    try {
        has.assign(n, 0);
    } catch (const std::bad_alloc&) {
        fatal_error(kModule, __LINE__, "clash table");
    }
    for (size_t i = 0; i < common; ++i) has[i] = current[entryOf[i]];
    fresh = n - keep_moved_entries(esm, slotOf, current, has);

    // Keep the current entries, closing the gaps the others leave.
    // Whole stretches at a time: the stale entries are few.
    static_assert(std::is_trivially_copyable_v<ClashEntry>);
    size_t kept = 0;
    for (size_t j = 0; j < before;) {
        if (!current[j]) {
            ++j;
            continue;
        }
        size_t end = j + 1;
        while (end < before && current[end]) ++end;
        if (kept != j) {
            std::memmove(&list[kept], &list[j], (end - j) * sizeof(ClashEntry));
            std::memmove(&slotOf[kept], &slotOf[j], (end - j) * sizeof(uint32_t));
        }
        kept += end - j;
        j = end;
    }
    QW_ASSERT(kept + fresh == n, kModule);

    // Entries for the positions without one, sorted.
    std::vector<ClashEntry> added;
    std::vector<ClashKey> keys;
    try {
        added.assign(fresh, ClashEntry{});
        keys.resize(fresh);
        // The same growth room as a full build, not the vector's doubling.
        if (list.capacity() < n + 1) list.reserve(n + 1 + n / 16);
        list.resize(n + 1);
        slotOf.resize(n);
    } catch (const std::bad_alloc&) {
        fatal_error(kModule, __LINE__, "clash table");
    }
    size_t a = 0;
    for (size_t i = 0; i < n; ++i) {
        if (has[i]) continue;
        fill_entry(added[a], record_at(esm, i));
        keys[a] = make_key(added[a], static_cast<uint32_t>(i), static_cast<uint32_t>(a));
        ++a;
    }
    std::sort(keys.begin(), keys.end(), key_less);

    // Merge from the back: each new entry, largest first, goes after the
    // kept entries that sort before it; the kept entries after it move up.
    // Writes land at or above the end of the kept entries not yet placed,
    // so every kept entry is read before it is overwritten.
    size_t left = kept;
    size_t write = n;
    for (size_t b = fresh; b > 0; --b) {
        const ClashKey& k = keys[b - 1];
        const size_t lo = insertion_point(list, slotOf, left, k);
        const size_t moving = left - lo;
        std::move_backward(list.begin() + lo, list.begin() + left, list.begin() + write);
        std::move_backward(slotOf.begin() + lo, slotOf.begin() + left, slotOf.begin() + write);
        write -= moving + 1;
        left = lo;
        list[write] = added[k.item];
        slotOf[write] = k.index;
    }
    list[n] = ClashEntry{};
    return true;
}

}  // namespace

void build_clash_table(ESM& esm) {
    ClashMemo* memo = find_memo(esm);
    g_lastBuildUpdated = memo && update_build(esm, memo->slotOf);
    if (!g_lastBuildUpdated) {
        if (!memo) memo = &spare_memo();
        full_build(esm, memo->slotOf);
    }
    memo->esm = &esm;
    memo->data = esm.clashList.data();
    memo->size = esm.clashList.size();
    memo->lastUse = ++g_memoClock;
}

bool clash_table_last_build_updated() { return g_lastBuildUpdated; }

void release_clash_table(ESM& esm) {
    for (ClashMemo& m : g_memos) {
        if (m.esm != &esm) continue;
        m = ClashMemo{};
    }
    std::vector<ClashEntry>().swap(esm.clashList);
}

std::string clash_new_name(const char* name, const char* fileName) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%x", string_hash(fileName));
    std::string result(name ? name : "");
    size_t suffixLength = std::strlen(suffix);
    if (result.size() + suffixLength > kFieldName) result.resize(kFieldName - suffixLength);
    return result + suffix;
}

void detect_id_clashes(ESM& acc, ESM& in) {
    if (acc.clashList.empty() || in.clashList.empty()) return;
    const auto accBegin = acc.clashList.begin();
    const auto accEnd = acc.clashList.end() - 1;  // the all-zero end entry is no record
    const size_t inCount = in.clashList.size() - 1;
    for (size_t k = 0; k < inCount; ++k) {
        const ClashEntry& e = in.clashList[k];
        // The header names nothing; every other record takes part, whatever
        // its place in name order.
        if (!e.record || e.type.is("TES3")) continue;
        // The name on the stack: the entry may be renamed below.
        char name[kNameMax + 1];
        const size_t length = strnlen(entry_name(e), kNameMax);
        std::memcpy(name, entry_name(e), length);
        name[length] = 0;
        auto f = std::lower_bound(accBegin, accEnd, name, [](const ClashEntry& a, const char* n) {
            return compare_folded(entry_name(a), n, kNameMax) < 0;
        });
        for (; f != accEnd && compare_folded(entry_name(*f), name, kNameMax) == 0; ++f) {
            if (!f->record || !is_clash_type(f->type) || !is_clash_type(e.type) || f->type == e.type) continue;
            const char* accSource = record_source(f->record);
            const char* inSource = record_source(e.record);
            error_printf("\nID CLASH:\t%s -> %s\n\t%s -> %s\n", accSource ? accSource : "",
                         inSource ? inSource : "", f->record->id, e.record->id);
            if (g_settings.dupIdCheck == 1) {
                const char* file = inSource ? inSource : in.fileName.c_str();
                std::string newName = clash_new_name(name, file);
                rename_id(in, name, newName.c_str());
            }
        }
    }
}

int replace_identifier(std::string& out, const char* text, const char* replacement, const char* name) {
    QW_ASSERT(text && replacement && name, kModule);
    out.clear();
    const size_t length = std::strlen(text);
    const size_t n = std::strlen(name);
    // An empty name would match between every two characters.
    if (n == 0 || n > length) {
        out.assign(text, length);
        return 0;
    }
    out.reserve(length);
    int count = 0;
    size_t p = 0;
    while (p + n <= length) {
        if (!equal_bytes_folded(reinterpret_cast<const uint8_t*>(text + p), name, n)) {
            out.push_back(text[p++]);
            continue;
        }
        // Part of a longer identifier (text[p + n] is the terminator at the
        // end): leave it and look on from the next character.
        if ((p > 0 && is_identifier_char(text[p - 1])) || is_identifier_char(text[p + n])) {
            out.push_back(text[p++]);
            continue;
        }
        out += replacement;
        ++count;
        p += n;
    }
    out.append(text + p);
    return count;
}

void rename_id(ESM& esm, const char* oldId, const char* newId) {
    if (!oldId || !newId || !*oldId || !*newId) {
        // An empty old name would match every empty link and text.
        error_printf("\nRename: an empty name cannot be renamed\n");
        return;
    }
    const size_t L = std::strlen(oldId) + 1;
    const size_t newSize = std::strlen(newId) + 1;
    bool idsChanged = false;
    for (int ri = 0; ri < esm.recordCount && ri < esm.recordCapacity(); ++ri) {
        Record* r = esm.records[ri].get();
        if (!r) continue;
        for (int k = 0; k < r->subCount(); ++k) {
            SubRecord& s = r->subRecords[k];
            bool changed = false;
            if (s.type.is("SCDT")) {
                continue;  // compiled script data: the source is rewritten instead
            } else if (s.type.is("BNAM") || s.type.is("SCTX")) {
                changed = rename_in_text(s, oldId, newId);
                // The compiled data no longer matches the source.
                if (changed && s.type.is("SCTX")) error_printf("\nNeed to recompile script %s\n", r->id);
            } else if (s.layout) {
                changed = rename_in_fields(*r, s, oldId, newId);
            } else if (s.size == L && s.data && equal_bytes_folded(s.data, oldId, L)) {
                set_data(s, newId, newSize);
                refit_layout(s);
                changed = true;
            }
            if (changed && names_record(*r, s) && rebuild_id(*r)) {
                idsChanged = true;
                if (r->type.is("DIAL")) rebuild_group_ids(*r, esm.recordCount);
            }
        }
    }
    // Lookups binary-search the sorted runs, which no longer hold after an ID
    // changed: the next lookup sorts the records again.
    if (idsChanged) {
        esm.sortedCount = 0;
        esm.sortedEnd = 0;
    }
}

void fix_duplicate_info_ids(ESM& esm) {
    if (g_settings.dupIdFix != 1) return;
    // The lookups below must not sort the array while it is walked; in the
    // writer it is sorted already.
    if (esm.sortedCount != esm.recordCount || esm.sortedEnd != esm.recordCount) sort_records(esm);

    // IDs given out by this call: the records keep their old IDs, so the
    // lookup alone would not see them.
    std::unordered_set<std::string> givenOut;
    const SubRecord* prev = nullptr;
    unsigned bump = 1;
    for (int ri = 0; ri < esm.recordCount; ++ri) {
        Record* R = esm.records[ri].get();
        if (!R || !R->type.is("INFO")) continue;
        SubRecord* i = find_subrecord(R, "INAM");
        if (!(i && prev && prev->size == i->size && prev->data && i->data &&
              compare_folded(prev->text(), i->text(), i->size) == 0)) {
            prev = i;
            continue;
        }

        const size_t length = text_length(*i);
        if (length < 9 || !nine_digits_at(i->data + length - 9)) {
            error_printf("\nDuplicate INFO ID: %.*s does not end in nine digits and is not renumbered\n",
                         static_cast<int>(length), i->text());
            continue;
        }
        uint8_t* q = i->data + length - 9;
        const std::string original(i->text(), length);
        const std::string suffix = info_id_suffix(*R, *i);
        std::printf("Duplicate INFO ID: %s\t->", original.c_str());

        // Every failed try stands for a record that holds the ID, so more
        // tries than records cannot be needed while numbers stay distinct.
        bool found = false;
        for (int attempt = 0; attempt <= esm.recordCount + 1; ++attempt) {
            std::fflush(stdout);
            // Nine digits, wrapped round, so the text keeps its length.
            unsigned value = static_cast<unsigned>((uint64_t(read_nine_digits(q)) + bump) % kNumberSpan);
            ++bump;
            char digits[16];
            std::snprintf(digits, sizeof digits, "%09u", value);
            std::memcpy(q, digits, 9);
            std::string id = info_id_for(*R, *i, suffix);
            if (find_record_slot(R->type, id.c_str(), esm) < 0 && givenOut.insert(folded(id)).second) {
                found = true;
                break;
            }
        }
        if (!found) {
            std::memcpy(q, original.c_str() + length - 9, 9);
            std::printf("%s\n", original.c_str());
            std::fflush(stdout);
            error_printf("\nDuplicate INFO ID: no free number for %s\n", R->id);
            continue;
        }
        std::printf("%.*s\n", static_cast<int>(length), i->text());
        std::fflush(stdout);

        // The neighbours' links still name the old text.
        if (R->prev) INFO_connect(R->prev, R, nullptr);
        if (R->next) INFO_connect(R, R->next, nullptr);
        R->writeState = 0;
        // prev stays: a third equal INAM is compared with the same first one.
    }
}
