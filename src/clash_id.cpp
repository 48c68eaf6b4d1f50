// ID clashes across record types, renaming an ID everywhere in an ESM, and
// renumbering duplicate dialogue response IDs.
#include "clash_id.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "attached.h"
#include "info.h"
#include "settings.h"
#include "sort.h"
#include "subrecord.h"

constexpr char kClashTypes[] =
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
    if (fresh == s.layout()) return;
    PartState kept = (s.layout() && s.hasParts() && s.partCount) ? s.partAt(0) : s.wholeState();
    subrecord_set_layout(s, fresh);
    subrecord_alloc_parts(s);
    set_part_states(s, kept.state);
    if (s.layout()) {
        for (int i = 0; i < s.partCount; ++i) s.partsForWrite()[i].source = kept.source;
    } else {
        s.wholeState() = kept;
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
    for (int i = 0; i < s.layout()->fieldCount; ++i) {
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


/// A tag folded to lower case, as one number.
constexpr uint32_t folded_tag(const char* c) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | fold_char(static_cast<unsigned char>(c[k]));
    return v;
}

/// The clash type list's tags, folded. The list is blank-separated words of
/// four characters.
constexpr size_t kClashTypeCount = (sizeof kClashTypes) / 5;
static_assert(sizeof kClashTypes == 5 * kClashTypeCount, "four-character words, one blank between");
constexpr std::array<uint32_t, kClashTypeCount> kFoldedClashTypes = [] {
    std::array<uint32_t, kClashTypeCount> tags{};
    for (size_t k = 0; k < kClashTypeCount; ++k) tags[k] = folded_tag(kClashTypes + 5 * k);
    return tags;
}();

}  // namespace

bool is_clash_type(Tag type) {
    // A full tag without blanks is part of the list, ignoring case, exactly
    // when it equals one of its words. Asked for every record of every file.
    for (int k = 0; k < 4; ++k)
        if (type.c[k] == 0 || type.c[k] == ' ') return false;
    const uint32_t v = folded_tag(type.c);
    bool found = false;
    for (uint32_t t : kFoldedClashTypes) found |= t == v;
    return found;
}

namespace {

/// A record's place in the clash table's sort: the first sixteen folded
/// bytes of its name as two big-endian numbers (zero after the name's end),
/// so that nearly every comparison is an integer comparison, then the rest of
/// the name and the record's array position, which keeps records of equal
/// names in array order.
struct ClashKey {
    uint64_t prefix[2];
    const char* name;
    uint32_t index;
};

constexpr size_t kPrefixBytes = sizeof(ClashKey::prefix);

/// The key of an entry made from array position `index`; the name is read
/// from the entry's copy of the ID, which must stay where it is while the
/// key is used.
ClashKey make_key(const ClashEntry& e, uint32_t index) {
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
    return ClashKey{{__builtin_bswap64(high), __builtin_bswap64(low)}, name, index};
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
    // The rest of the entry's ID is zero already.
    const size_t n = strnlen(r->id, kIdMax);
    std::memcpy(e.recordId, r->id, n);
    e.recordId[n] = 0;
    e.record = const_cast<Record*>(r);
}

}  // namespace

void build_clash_table(ESM& esm) {
    const size_t n = static_cast<size_t>(std::max(esm.recordCount, 0));
    std::vector<ClashKey> keys;
    try {
        keys.resize(n);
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
            keys[i] = make_key(list[i], static_cast<uint32_t>(i));
        }
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.begin() + static_cast<std::ptrdiff_t>(to),
                  key_less);
    });
    for (size_t width = step; width < n; width *= 2)
        for (size_t from = 0; from + width < n; from += 2 * width)
            std::inplace_merge(keys.begin() + static_cast<std::ptrdiff_t>(from),
                               keys.begin() + static_cast<std::ptrdiff_t>(from + width),
                               keys.begin() + static_cast<std::ptrdiff_t>(std::min(n, from + 2 * width)), key_less);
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

std::string clash_new_name(const char* name, const char* fileName) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%x", string_hash(fileName));
    std::string result(name ? name : "");
    size_t suffixLength = std::strlen(suffix);
    if (result.size() + suffixLength > kFieldName) result.resize(kFieldName - suffixLength);
    return result + suffix;
}

namespace {

/// Writes the name a record ID's clashes compare (the ID after "TYPE_", at
/// most kNameMax characters, empty for a shorter ID) folded to lower case
/// into `out`; returns its length.
size_t folded_name(const char* id, char* out) {
    if (strnlen(id, kIdMax) <= 5) return 0;
    const char* name = id + 5;
    size_t n = 0;
    for (; n < kNameMax && name[n]; ++n) out[n] = static_cast<char>(fold_char(static_cast<unsigned char>(name[n])));
    return n;
}

/// The accumulated records of clash types whose names an incoming record of
/// a clash type also has: for each of those names, such records in array
/// order.
struct NameMatches {
    static constexpr uint32_t kNoName = UINT32_MAX;
    std::vector<std::string> names;  // folded, each once
    std::unordered_map<std::string_view, uint32_t> indexOf;
    std::vector<uint32_t> nameOf;    // per incoming table entry: its name, or kNoName
    std::vector<uint32_t> start;     // per name, into records; one more at the end
    std::vector<const Record*> records;  // grouped by name, in array order
};

/// How many records ahead the search of the accumulated records asks for
/// the memory it will read.
constexpr size_t kAhead = 32;

/// The accumulated records a search looks at: the array up to the record
/// count, within its capacity.
size_t searched_count(const ESM& acc) {
    return std::min(static_cast<size_t>(std::max(acc.recordCount, 0)), acc.records.size());
}

/// Collects the folded names of the incoming clash-type entries, each once.
void collect_incoming_names(const ESM& in, NameMatches& m) {
    const size_t inCount = in.clashList.size() - 1;
    m.names.reserve(inCount);  // the views in indexOf point into these strings
    m.nameOf.assign(inCount, NameMatches::kNoName);
    char buffer[kNameMax];
    for (size_t k = 0; k < inCount; ++k) {
        const ClashEntry& e = in.clashList[k];
        if (!e.record || !is_clash_type(e.type)) continue;
        const std::string_view name(buffer, folded_name(e.recordId, buffer));
        auto known = m.indexOf.find(name);
        if (known == m.indexOf.end()) {
            m.names.emplace_back(name);
            known = m.indexOf.emplace(m.names.back(), static_cast<uint32_t>(m.names.size() - 1)).first;
        }
        m.nameOf[k] = known->second;
    }
}

/// Groups (name, record) pairs given in array order by name, keeping that
/// order within each name.
template <typename Parts>
void group_by_name(const Parts& found, NameMatches& m) {
    m.start.assign(m.names.size() + 1, 0);
    for (const auto& part : found)
        for (const auto& [name, record] : part) ++m.start[name + 1];
    for (size_t k = 1; k < m.start.size(); ++k) m.start[k] += m.start[k - 1];
    m.records.resize(m.start.back());
    std::vector<uint32_t> next(m.start.begin(), m.start.end() - 1);
    for (const auto& part : found)
        for (const auto& [name, record] : part) m.records[next[name]++] = record;
}

/// Finds, for the names of the incoming clash-type entries, the accumulated
/// records that share them. The accumulated records are read once, in
/// stretches side by side; their clash table is not needed.
void match_names(const ESM& acc, NameMatches& m) {
    const size_t n = searched_count(acc);
    const size_t parts = stretch_count(n);
    std::vector<std::vector<std::pair<uint32_t, const Record*>>> found(parts);
    run_in_stretches(n, parts, [&](size_t part, size_t from, size_t to) {
        char folded[kNameMax];
        for (size_t i = from; i < to; ++i) {
            // Nearly every record is a cache miss: ask for the ones ahead
            // early, so that the misses overlap.
            if (i + kAhead < to)
                if (const Record* ahead = acc.records[i + kAhead].get()) __builtin_prefetch(&ahead->type);
            const Record* r = acc.records[i].get();
            if (!r || !is_clash_type(r->type)) continue;
            auto f = m.indexOf.find(std::string_view(folded, folded_name(r->id, folded)));
            if (f != m.indexOf.end()) found[part].emplace_back(f->second, r);
        }
    });
    // Stretch after stretch: array order within each name.
    group_by_name(found, m);
}

/// The hash the index files a folded name under.
uint64_t name_hash(std::string_view folded) { return std::hash<std::string_view>{}(folded); }

using HashedRecord = std::pair<uint64_t, Record*>;

/// The (hash, record) pairs of the clash-type records at positions
/// [from, to), in array order.
void hash_records(const ESM& esm, size_t from, size_t to, std::vector<HashedRecord>& out) {
    char folded[kNameMax];
    for (size_t i = from; i < to; ++i) {
        if (i + kAhead < to)
            if (const Record* ahead = esm.records[i + kAhead].get()) __builtin_prefetch(&ahead->type);
        Record* r = esm.records[i].get();
        if (!r || !is_clash_type(r->type)) continue;
        out.emplace_back(name_hash(std::string_view(folded, folded_name(r->id, folded))), r);
    }
}

/// Fills the index from every accumulated record, read in stretches side
/// by side (nearly every record is a cache miss).
void fill_index(ClashNameIndex& index, const ESM& acc) {
    clash_index_forget(index);
    const size_t n = searched_count(acc);
    const size_t parts = stretch_count(n);
    std::vector<std::vector<HashedRecord>> found(parts);
    run_in_stretches(n, parts, [&](size_t part, size_t from, size_t to) { hash_records(acc, from, to, found[part]); });
    size_t total = 0;
    for (const auto& part : found) total += part.size();
    index.sorted.reserve(total);
    for (const auto& part : found) index.sorted.insert(index.sorted.end(), part.begin(), part.end());
    std::sort(index.sorted.begin(), index.sorted.end());
    index.esm = &acc;
    index.valid = true;
}

/// The records the index files under `hash`, from both of its lists.
void filed_under(const ClashNameIndex& index, uint64_t hash, std::vector<Record*>& out) {
    out.clear();
    for (const auto* list : {&index.sorted, &index.recent}) {
        auto at = std::lower_bound(list->begin(), list->end(), HashedRecord{hash, nullptr});
        for (; at != list->end() && at->first == hash; ++at) out.push_back(at->second);
    }
}

/// The matches through the index: the same records, in the same order, as
/// match_names finds. Records of one name are put in array order only where
/// that order can show, that is where an incoming entry has two or more of
/// them of other types than its own; their positions are then found in one
/// pass over the array's pointers, which reads no record. False when the
/// index no longer describes the records (a record filed under a hash its
/// name no longer has).
bool match_names_indexed(const ESM& acc, const ESM& in, const ClashNameIndex& index, NameMatches& m) {
    std::vector<std::vector<const Record*>> candidates(m.names.size());
    std::vector<Record*> filed;
    char folded[kNameMax];
    for (size_t w = 0; w < m.names.size(); ++w) {
        const uint64_t hash = name_hash(m.names[w]);
        filed_under(index, hash, filed);
        for (const Record* r : filed) {
            if (!r || !is_clash_type(r->type)) return false;
            const std::string_view name(folded, folded_name(r->id, folded));
            if (name == m.names[w])
                candidates[w].push_back(r);
            else if (name_hash(name) != hash)
                return false;  // renamed behind the index's back
            // else another name of the same hash
        }
    }
    std::vector<char> ordered(m.names.size(), 0);
    bool anyOrdered = false;
    for (size_t k = 0; k < m.nameOf.size(); ++k) {
        const uint32_t w = m.nameOf[k];
        if (w == NameMatches::kNoName || candidates[w].size() < 2 || ordered[w]) continue;
        const Tag type = in.clashList[k].type;
        size_t others = 0;
        for (const Record* r : candidates[w]) others += r->type == type ? 0 : 1;
        if (others >= 2) ordered[w] = anyOrdered = true;
    }
    // Positions of the records whose order shows.
    std::vector<const Record*> wanted;
    for (size_t w = 0; w < m.names.size(); ++w)
        if (ordered[w]) wanted.insert(wanted.end(), candidates[w].begin(), candidates[w].end());
    std::sort(wanted.begin(), wanted.end());
    std::vector<uint32_t> position(wanted.size(), UINT32_MAX);
    if (anyOrdered) {
        const size_t n = searched_count(acc);
        for (size_t i = 0; i < n; ++i) {
            const Record* r = acc.records[i].get();
            auto at = std::lower_bound(wanted.begin(), wanted.end(), r);
            if (r && at != wanted.end() && *at == r) position[static_cast<size_t>(at - wanted.begin())] = static_cast<uint32_t>(i);
        }
    }
    const auto position_of = [&](const Record* r) {
        return position[static_cast<size_t>(std::lower_bound(wanted.begin(), wanted.end(), r) - wanted.begin())];
    };
    std::vector<std::vector<std::pair<uint32_t, const Record*>>> found(1);
    for (size_t w = 0; w < m.names.size(); ++w) {
        std::vector<const Record*>& list = candidates[w];
        if (ordered[w]) {
            for (const Record* r : list)
                if (position_of(r) == UINT32_MAX) return false;  // no longer in the array
            std::sort(list.begin(), list.end(),
                      [&](const Record* a, const Record* b) { return position_of(a) < position_of(b); });
        }
        for (const Record* r : list) found[0].emplace_back(static_cast<uint32_t>(w), r);
    }
    group_by_name(found, m);
    return true;
}

}  // namespace

void clash_index_forget(ClashNameIndex& index) {
    std::vector<HashedRecord>().swap(index.sorted);
    std::vector<HashedRecord>().swap(index.recent);
    index.esm = nullptr;
    index.valid = false;
}

void clash_index_add(ClashNameIndex& index, const ESM& esm, const std::vector<Record*>& records) {
    if (!index.valid || index.esm != &esm) return;
    try {
        std::vector<HashedRecord> added;
        char folded[kNameMax];
        for (Record* r : records)
            if (r && is_clash_type(r->type))
                added.emplace_back(name_hash(std::string_view(folded, folded_name(r->id, folded))), r);
        std::sort(added.begin(), added.end());
        const size_t before = index.recent.size();
        index.recent.insert(index.recent.end(), added.begin(), added.end());
        std::inplace_merge(index.recent.begin(), index.recent.begin() + static_cast<std::ptrdiff_t>(before),
                           index.recent.end());
        // Merged into the main list once they are a good part of it, so
        // that the copying stays in proportion to what was added.
        if (index.recent.size() * 8 > index.sorted.size()) {
            const size_t main = index.sorted.size();
            index.sorted.insert(index.sorted.end(), index.recent.begin(), index.recent.end());
            std::inplace_merge(index.sorted.begin(), index.sorted.begin() + static_cast<std::ptrdiff_t>(main),
                               index.sorted.end());
            index.recent.clear();
        }
    } catch (const std::bad_alloc&) {
        fatal_error(kModule, __LINE__, "clash name index");
    }
}

void detect_id_clashes(ESM& acc, ESM& in, ClashNameIndex* index) {
    if (in.clashList.empty()) return;
    NameMatches matches;
    try {
        collect_incoming_names(in, matches);
        if (matches.names.empty()) return;
        if (!index) {
            match_names(acc, matches);
        } else {
            if (!index->valid || index->esm != &acc) fill_index(*index, acc);
            if (!match_names_indexed(acc, in, *index, matches)) {
                // Changed behind the index's back: read everything again.
                fill_index(*index, acc);
                if (!match_names_indexed(acc, in, *index, matches))
                    fatal_error(kModule, __LINE__, "clash name index out of step");
            }
        }
    } catch (const std::bad_alloc&) {
        fatal_error(kModule, __LINE__, "clash names");
    }
    const size_t inCount = in.clashList.size() - 1;
    for (size_t k = 0; k < inCount; ++k) {
        const ClashEntry& e = in.clashList[k];
        // Only records of clash types clash; the header is none.
        const uint32_t which = matches.nameOf[k];
        if (which == NameMatches::kNoName) continue;
        // The name on the stack: the entry may be renamed below.
        char name[kNameMax + 1];
        const size_t length = strnlen(entry_name(e), kNameMax);
        std::memcpy(name, entry_name(e), length);
        name[length] = 0;
        // The accumulated records of that name in array order, which is the
        // order of equal names in the accumulated clash table.
        for (uint32_t p = matches.start[which]; p < matches.start[which + 1]; ++p) {
            const Record* f = matches.records[p];
            if (f->type == e.type) continue;
            const char* accSource = record_source(f);
            const char* inSource = record_source(e.record);
            error_printf("\nID CLASH:\t%s -> %s\n\t%s -> %s\n", accSource ? accSource : "",
                         inSource ? inSource : "", f->id, e.record->id);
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
            } else if (s.layout()) {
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
            if (find_record_slot(R->type, id.c_str(), esm) < 0 && givenOut.insert(folded_text(id)).second) {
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
