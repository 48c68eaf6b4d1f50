// Ordering and lookup of records: the case-insensitive text search, the one
// record order, record lookup over the sorted runs of an ESM, the level order
// of leveled lists and the order of game data files.
#include "sort.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "settings.h"

/// Case-insensitive comparison of at most n characters, stopping at the
/// first zero byte (strncasecmp semantics).
int compare_folded(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = fold_char(static_cast<unsigned char>(a[i]));
        unsigned char cb = fold_char(static_cast<unsigned char>(b[i]));
        if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
        if (ca == 0) return 0;
    }
    return 0;
}

namespace {

constexpr const char* kModule = "sort";

/// The fixed record type order. A type's rank is the character position at
/// which find_text finds it in this text.
constexpr const char kRecordTypeOrder[] =
    "TES3,GMST,GLOB,CLAS,FACT,RACE,NPC_,SOUN,SKIL,MGEF,SCPT,SSCR,REGN,BSGN,LTEX,STAT,DOOR,MISC,"
    "WEAP,CONT,SPEL,CREA,BODY,LIGH,ENCH,ARMO,CLOT,REPA,ACTI,APPA,LOCK,PROB,INGR,BOOK,ALCH,LEVI,"
    "LEVC,SNDG,CELL,LAND,PGRD,DIAL,INFO";
constexpr int kTypeCount = 43;
static_assert(sizeof(kRecordTypeOrder) - 1 == kTypeCount * 5 - 1, "43 tags of 4 characters");

/// Case-insensitive comparison of two texts of exactly n non-zero
/// characters. Equal stretches are skipped eight bytes at a time, since IDs
/// of one type share long prefixes.
int compare_folded_exact(const char* a, const char* b, size_t n) {
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t wa;
        uint64_t wb;
        std::memcpy(&wa, a + i, 8);
        std::memcpy(&wb, b + i, 8);
        if (wa != wb) break;
        i += 8;
    }
    for (; i < n; ++i) {
        unsigned char ca = fold_char(static_cast<unsigned char>(a[i]));
        unsigned char cb = fold_char(static_cast<unsigned char>(b[i]));
        if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    }
    return 0;
}

constexpr uint32_t folded_value(const char* s) {
    return static_cast<uint32_t>(fold_char(static_cast<unsigned char>(s[0]))) |
           static_cast<uint32_t>(fold_char(static_cast<unsigned char>(s[1]))) << 8 |
           static_cast<uint32_t>(fold_char(static_cast<unsigned char>(s[2]))) << 16 |
           static_cast<uint32_t>(fold_char(static_cast<unsigned char>(s[3]))) << 24;
}

/// Open-addressing table from the folded tag value to its rank, so that a
/// record comparison does not search the order text.
struct RankTable {
    static constexpr int kSlots = 128;
    std::array<uint32_t, kSlots> key{};
    std::array<int16_t, kSlots> rank{};

    static constexpr int slot_of(uint32_t v) { return static_cast<int>((v * 2654435761u) >> 25); }

    constexpr RankTable() {
        for (int i = 0; i < kSlots; ++i) rank[i] = -1;
        for (int t = 0; t < kTypeCount; ++t) {
            uint32_t v = folded_value(kRecordTypeOrder + t * 5);
            int s = slot_of(v);
            while (rank[s] != -1) s = (s + 1) % kSlots;
            key[s] = v;
            rank[s] = static_cast<int16_t>(t * 5);
        }
    }

    constexpr int find(uint32_t v) const {
        for (int s = slot_of(v), n = 0; n < kSlots; s = (s + 1) % kSlots, ++n) {
            if (rank[s] == -1) return -1;
            if (key[s] == v) return rank[s];
        }
        return -1;
    }
};

constexpr RankTable kRankTable{};
static_assert(kRankTable.find(folded_value("TES3")) == 0);
static_assert(kRankTable.find(folded_value("GMST")) == 5);
static_assert(kRankTable.find(folded_value("INFO")) == 210);

/// A lookup key with the parts of the comparison that do not depend on the
/// other record worked out once.
struct KeyInfo {
    int rank;
    bool isDial;
    const char* id;
    size_t length;
};

KeyInfo key_info(Tag type, const char* id) {
    return KeyInfo{record_type_rank(type), type.is("DIAL"), id, bounded_length(id, 80)};
}

/// compare_records with a prepared left side; a none b sorts after it.
int compare_key_info(const KeyInfo& a, const Record* b) {
    if (!b) return -1;
    int ra = a.rank;
    int rb = record_type_rank(b->type);
    size_t lb = bounded_length(b->id, 80);
    if (ra == rb && a.isDial && b->type.is("DIAL")) {
        // Dialogue records order by their type letter first (journal, topic,
        // greeting, persuasion, voice), which the id carries after "DIAL_".
        ra = static_cast<signed char>(a.length > 5 ? a.id[5] : 0);
        rb = static_cast<signed char>(lb > 5 ? b->id[5] : 0);
    }
    // Ranks are found (a DIAL's letter always is, even a negative one).
    bool hasA = ra >= 0 || a.isDial;
    bool hasB = rb >= 0 || b->type.is("DIAL");
    if (hasA && hasB && ra != rb) return ra - rb;
    if (hasA && !hasB) return -1;
    if (!hasA && hasB) return 1;
    if (a.length != lb) return static_cast<int>(lb) - static_cast<int>(a.length);
    // Same length: the first 80 characters of both are all non-zero.
    return compare_folded_exact(a.id, b->id, lb);
}

void check_runs(const ESM& esm) {
    QW_ASSERT(esm.recordCount >= 0 && esm.recordCount <= esm.recordCapacity(), kModule);
    QW_ASSERT(esm.sortedCount >= 0 && esm.sortedCount <= esm.sortedEnd, kModule);
    QW_ASSERT(esm.sortedEnd <= esm.recordCount, kModule);
}

/// The folded characters [from, from + 8) of an id of `length` characters,
/// big-endian, zero past the end: comparing two such words compares those
/// characters as compare_folded_exact does.
uint64_t folded_word(const char* id, size_t length, size_t from) {
    if constexpr (std::endian::native == std::endian::little) {
        if (from + 8 <= length) {
            // All eight characters at once: a byte is an upper-case ASCII
            // letter when its low seven bits lie in 'A'..'Z' and its top bit
            // is clear; adding 0x20 (one bit) folds it.
            uint64_t w;
            std::memcpy(&w, id + from, 8);
            const uint64_t low7 = w & 0x7f7f7f7f7f7f7f7full;
            const uint64_t atLeastA = low7 + 0x3f3f3f3f3f3f3f3full;  // top bit set from 'A' on
            const uint64_t pastZ = low7 + 0x2525252525252525ull;     // top bit set after 'Z'
            const uint64_t upper = atLeastA & ~pastZ & ~w & 0x8080808080808080ull;
            return __builtin_bswap64(w | upper >> 2);
        }
    }
    uint64_t w = 0;
    for (size_t i = from; i < from + 8; ++i)
        w = w << 8 | (i < length ? fold_char(static_cast<unsigned char>(id[i])) : 0);
    return w;
}

/// One record's place in the record order, worked out once before a sort,
/// so that most comparisons read only this small array instead of two
/// records scattered over memory.
struct SortKey {
    uint64_t head;  // folded id characters 0-7 and 8-15
    uint64_t head2;
    uint64_t hash;  // class_hash: equal for records that compare equal
    const char* id;
    int rank;       // record_type_rank of the type
    int letter;     // a DIAL's type letter, as compare_key_info takes it
    uint32_t from;  // position before the sort
    uint8_t length; // characters of the id, at most 80
    bool isDial;
    bool none;      // an empty slot: after every record, as compare_records has it
};

/// The rank of DIAL, the one type whose records compare by another rank
/// (their type letter) among themselves.
constexpr int kDialRank = kRankTable.find(folded_value("DIAL"));

/// True for a key of DIAL's rank whose type is not DIAL itself (a tag in
/// other letter cases, or one cut short by a zero byte). Such a key compares
/// with a DIAL by its ID but a DIAL compares with another DIAL by its
/// letter, so next to DIALs the order is not one order of classes: lookups
/// among such keys are left to the binary search, which is defined on any
/// array.
bool breaks_classes(const SortKey& k) { return !k.none && k.rank == kDialRank && !k.isDial; }

uint64_t mix_word(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    return h << 31 | h >> 33;
}

/// A hash of what decides equality in the record order: the rank, a DIAL's
/// letter, the length and the folded characters of the id. Keys that
/// compare equal have the same hash (when no key breaks_classes).
uint64_t class_hash(const SortKey& k) {
    uint64_t h = static_cast<uint32_t>(k.rank) | static_cast<uint64_t>(k.length) << 32;
    if (k.isDial) h |= static_cast<uint64_t>(static_cast<uint8_t>(k.letter) | 0x100u) << 40;
    h = mix_word(mix_word(mix_word(0x51afd7ed558ccd1dull, h), k.head), k.head2);
    for (size_t at = 16; at < k.length; at += 8) h = mix_word(h, folded_word(k.id, k.length, at));
    // Final avalanche, so that both halves spread.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

SortKey sort_key(const Record* record, uint32_t from) {
    SortKey k{};
    k.from = from;
    k.none = record == nullptr;
    if (k.none) return k;
    const Record& r = *record;
    k.rank = record_type_rank(r.type);
    k.isDial = r.type.is("DIAL");
    const size_t length = bounded_length(r.id, 80);
    k.length = static_cast<uint8_t>(length);
    k.letter = static_cast<signed char>(length > 5 ? r.id[5] : 0);
    k.head = folded_word(r.id, length, 0);
    k.head2 = folded_word(r.id, length, 8);
    k.id = r.id;
    k.hash = class_hash(k);
    return k;
}

/// compare_key_info on two prepared keys: the same decisions in the same
/// order, so that sorting keys orders the records exactly as sorting them
/// with compare_records would.
int compare_sort_keys(const SortKey& a, const SortKey& b) {
    if (a.none) return 1;
    if (b.none) return -1;
    int ra = a.rank;
    int rb = b.rank;
    if (ra == rb && a.isDial && b.isDial) {
        ra = a.letter;
        rb = b.letter;
    }
    const bool hasA = ra >= 0 || a.isDial;
    const bool hasB = rb >= 0 || b.isDial;
    if (hasA && hasB && ra != rb) return ra - rb;
    if (hasA && !hasB) return -1;
    if (!hasA && hasB) return 1;
    if (a.length != b.length) return static_cast<int>(b.length) - static_cast<int>(a.length);
    if (a.head != b.head) return a.head < b.head ? -1 : 1;
    if (a.head2 != b.head2) return a.head2 < b.head2 ? -1 : 1;
    if (a.length <= 16) return 0;
    return compare_folded_exact(a.id + 16, b.id + 16, a.length - 16u);
}

/// A lookup key prepared like the records' keys.
SortKey probe_key(const KeyInfo& key) {
    SortKey k{};
    k.rank = key.rank;
    k.isDial = key.isDial;
    k.length = static_cast<uint8_t>(key.length);
    k.letter = static_cast<signed char>(key.length > 5 ? key.id[5] : 0);
    k.head = folded_word(key.id, key.length, 0);
    k.head2 = folded_word(key.id, key.length, 8);
    k.id = key.id;
    k.hash = class_hash(k);
    return k;
}

}  // namespace

/// Keys of the main run between two samples.
constexpr size_t kSampleStep = 32;

namespace {

/// Open-addressing table from the class of a key (its class_hash) to the
/// first position that holds a record of that class. Several classes may
/// share a hash; the caller's equality test tells them apart.
struct ClassTable {
    struct Entry {
        uint32_t tag;      // low half of the hash
        int32_t position;  // -1: empty
    };
    std::vector<Entry> entries;
    size_t used = 0;

    /// Empties the table, with room for `count` classes at most half full.
    void reset(size_t count) {
        size_t capacity = 16;
        while (capacity < 2 * count) capacity *= 2;
        entries.assign(capacity, Entry{0, -1});
        used = 0;
    }

    size_t home(uint64_t hash) const { return static_cast<size_t>(hash >> 32) & (entries.size() - 1); }

    /// Asks for the entry a lookup of the hash reads first.
    void prefetch(uint64_t hash) const {
        if (!entries.empty()) __builtin_prefetch(&entries[home(hash)]);
    }

    /// The position filed for the class that `same(position)` accepts, or -1.
    template <class Same>
    int find(uint64_t hash, const Same& same) const {
        if (entries.empty()) return -1;
        const size_t mask = entries.size() - 1;
        const uint32_t tag = static_cast<uint32_t>(hash);
        for (size_t at = home(hash);; at = (at + 1) & mask) {
            const Entry& e = entries[at];
            if (e.position < 0) return -1;
            if (e.tag == tag && same(e.position)) return e.position;
        }
    }

    /// Empties the table (its memory is kept for the next reset).
    void clear() {
        entries.clear();
        used = 0;
    }

    /// True while one more class keeps the table at most half full.
    bool has_room() const { return 2 * (used + 1) <= entries.size(); }

    /// Files the position under its class unless the class has one already
    /// (the earlier position stays: the first record of a class is found).
    /// The table must have room.
    template <class Same>
    void add_first(uint64_t hash, int position, const Same& same) {
        QW_ASSERT(has_room(), kModule);
        const size_t mask = entries.size() - 1;
        const uint32_t tag = static_cast<uint32_t>(hash);
        for (size_t at = home(hash);; at = (at + 1) & mask) {
            Entry& e = entries[at];
            if (e.position < 0) {
                e = Entry{tag, position};
                ++used;
                return;
            }
            if (e.tag == tag && same(e.position)) return;
        }
    }
};

/// The hash table of one sorted run. `classes` says that the run is in
/// order and that no key in it breaks_classes: the binary search then lands
/// on the first position of the probe's class, which the table holds.
/// The table is made on the run's first lookups that its making repays
/// (a small file looked up a few times keeps to the binary search).
struct RunTable {
    ClassTable table;
    bool classes = false;
    bool hashed = false;
    size_t lookups = 0;

    /// Forgets the table; `inClasses` is what the sort knows of the run.
    void restart(bool inClasses) {
        table.clear();
        classes = inClasses;
        hashed = false;
        lookups = 0;
    }
};

/// Buffers of a sort, kept from one sort to the next so that each sort
/// does not ask the system for fresh pages.
struct SortScratch {
    std::vector<SortKey> keys;
    std::vector<SortKey> runKeys;
    std::vector<std::unique_ptr<Record>> records;
};

}  // namespace

/// The keys of records[0, sortedEnd) in array order, made by the sort that
/// left the runs (sortedCount, sortedEnd) as they are, with hash tables
/// that find the first record of a class in each run without a search.
struct RecordLookupIndex {
    std::vector<SortKey> keys;
    int sortedCount = -1;
    int sortedEnd = -1;
    /// Every kSampleStep-th key of the main run, when the main run's keys
    /// are in order (empty otherwise): a search looks here first, in a
    /// table small enough to stay in the cache, and then within one step.
    std::vector<SortKey> samples;
    /// The first position of each class in the main run and in the second
    /// run.
    RunTable main;
    RunTable second;
    /// The keys of records[tailFrom, tailFrom + tailKeys.size()) of the
    /// unsorted tail, and the first position of each class among them, as
    /// the scan of the tail would find it. Grown as records are appended;
    /// dropped by every sort.
    int tailFrom = -1;
    std::vector<SortKey> tailKeys;
    ClassTable tailTable;
    bool tailHashed = false;
    /// Set by lookup_by_search_only: no tables and no kept keys, every
    /// answer from the searches themselves.
    bool searchOnly = false;
    SortScratch scratch;
};

namespace {

/// The index of the ESM when it still describes its runs, else nullptr.
const RecordLookupIndex* valid_index(const ESM& esm) {
    const RecordLookupIndex* index = esm.lookupIndex.get();
    if (!index || index->sortedCount != esm.sortedCount || index->sortedEnd != esm.sortedEnd ||
        index->keys.size() != static_cast<size_t>(esm.sortedEnd))
        return nullptr;
    return index;
}

/// Position of the first record equal to the key among records[from, to),
/// found by binary search, or -1. The search reads the prepared keys when
/// the runs have them, the records themselves otherwise; both orders are
/// the same. `probe` is probe_key(key).
int binary_search_run(const KeyInfo& key, const SortKey& probe, const ESM& esm, int from, int to) {
    if (const RecordLookupIndex* index = valid_index(esm)) {
        const auto before = [](const SortKey& k, const SortKey& p) { return compare_sort_keys(p, k) > 0; };
        auto first = index->keys.begin() + from;
        auto last = index->keys.begin() + to;
        if (from == 0 && to == index->sortedCount && !index->samples.empty()) {
            // The keys are in order, so the first key not before the probe
            // lies after the last sample before it and at or before the
            // next sample.
            const size_t j = static_cast<size_t>(
                std::lower_bound(index->samples.begin(), index->samples.end(), probe, before) - index->samples.begin());
            const size_t lo = j == 0 ? 0 : (j - 1) * kSampleStep + 1;
            const size_t hi = std::min(static_cast<size_t>(to), j * kSampleStep + 1);
            last = std::min(last, index->keys.begin() + static_cast<std::ptrdiff_t>(hi));
            first = index->keys.begin() + static_cast<std::ptrdiff_t>(lo);
        }
        auto it = std::lower_bound(first, last, probe, before);
        last = index->keys.begin() + to;
        if (it != last && compare_sort_keys(probe, *it) == 0) return static_cast<int>(it - index->keys.begin());
        return -1;
    }
    auto first = esm.records.begin() + from;
    auto last = esm.records.begin() + to;
    auto it = std::lower_bound(first, last, key, [](const std::unique_ptr<Record>& r, const KeyInfo& k) {
        return compare_key_info(k, r.get()) > 0;
    });
    if (it != last && compare_key_info(key, it->get()) == 0) return static_cast<int>(it - esm.records.begin());
    return -1;
}

/// compare_key_info(a, b) == 0, with a quick look first at what most
/// records of a scan differ in: whether b's id ends where the key's does,
/// and two of its characters. Equal records agree in these, so the answer
/// is the same.
bool equals_key(const KeyInfo& a, const Record* b) {
    if (!b) return false;
    const size_t n = a.length;  // at most 80: b->id[n] is inside the id
    if (b->id[n] != 0) return false;
    if (n > 0) {
        if (fold_char(static_cast<unsigned char>(b->id[n - 1])) != fold_char(static_cast<unsigned char>(a.id[n - 1])) ||
            fold_char(static_cast<unsigned char>(b->id[n / 2])) != fold_char(static_cast<unsigned char>(a.id[n / 2])))
            return false;
    }
    if (bounded_length(b->id, 80) != n) return false;
    return compare_key_info(a, b) == 0;
}

/// The first position of the key's class filed in the table, or -1. The
/// records themselves tell the classes that share a hash apart (a record
/// found is read by the caller anyway, its key would be one more read).
int find_in_table(const ClassTable& table, const KeyInfo& key, const SortKey& probe, const ESM& esm) {
    return table.find(probe.hash, [&](int position) {
        return equals_key(key, esm.records[static_cast<size_t>(position)].get());
    });
}

/// True when no key of keys[from, to) breaks the classes.
bool keeps_classes(const std::vector<SortKey>& keys, int from, int to) {
    return std::none_of(keys.begin() + from, keys.begin() + to, breaks_classes);
}

/// Files the first position of every class of keys[from, to), which keep
/// to the classes, in the table.
void hash_run(ClassTable& table, const std::vector<SortKey>& keys, int from, int to) {
    table.reset(static_cast<size_t>(std::max(to - from, 0)));
    for (int i = from; i < to; ++i) {
        const SortKey& k = keys[static_cast<size_t>(i)];
        if (k.none) continue;  // equal to no key
        table.add_first(k.hash, i, [&](int position) {
            return compare_sort_keys(k, keys[static_cast<size_t>(position)]) == 0;
        });
    }
}

/// Position of the first record equal to the key in the main run (`main`)
/// or the second run: binary_search_run's answer. A run in order holds the
/// records of a class side by side, and the binary search finds the first
/// of them; the run's hash table, made here once enough lookups came, holds
/// that first position of every class. Keys that break the classes, and
/// runs whose order is not known, take the binary search.
int search_run(const KeyInfo& key, const SortKey& probe, ESM& esm, bool main) {
    const int from = main ? 0 : esm.sortedCount;
    const int to = main ? esm.sortedCount : esm.sortedEnd;
    if (valid_index(esm) && !breaks_classes(probe)) {
        RecordLookupIndex& index = *esm.lookupIndex;
        RunTable& run = main ? index.main : index.second;
        if (run.classes && !run.hashed && ++run.lookups > static_cast<size_t>(to - from) / 32) {
            hash_run(run.table, index.keys, from, to);
            run.hashed = true;
        }
        if (run.hashed) return find_in_table(run.table, key, probe, esm);
    }
    return binary_search_run(key, probe, esm, from, to);
}

/// True when keys[from, to) are the keys of records[from, to) in place:
/// the same records (their ids where the keys point) and the same empty
/// slots. Kept keys are used only then.
bool keys_describe_records(const RecordLookupIndex& index, const ESM& esm, int from, int to) {
    if (to > static_cast<int>(index.keys.size()) || to > esm.recordCount) return false;
    for (int i = from; i < to; ++i) {
        const SortKey& k = index.keys[static_cast<size_t>(i)];
        const Record* r = esm.records[static_cast<size_t>(i)].get();
        if (k.none != (r == nullptr) || (r && k.id != r->id)) return false;
    }
    return true;
}

/// Forgets the tail's keys and table: a sort moved the tail.
void drop_tail(RecordLookupIndex& index) {
    index.tailFrom = -1;
    index.tailKeys.clear();
    index.tailTable.clear();
    index.tailHashed = false;
}

/// The keys of records[from, to) into out[0, to - from).
void fill_keys(const std::vector<std::unique_ptr<Record>>& records, int from, int to, SortKey* out) {
    // Records lie scattered over the heap: ask for the ones a few steps
    // ahead while this one is read.
    constexpr int kAhead = 16;
    for (int i = from; i < to; ++i) {
        if (i + kAhead < to) {
            if (const Record* ahead = records[static_cast<size_t>(i + kAhead)].get()) {
                __builtin_prefetch(ahead->id);
                __builtin_prefetch(&ahead->type);
            }
        }
        out[i - from] = sort_key(records[static_cast<size_t>(i)].get(), static_cast<uint32_t>(i));
    }
}

/// The keys of records[first, last) in array order, after those in `keys`.
void append_keys(const std::vector<std::unique_ptr<Record>>& records, int first, int last, std::vector<SortKey>& keys) {
    const size_t at = keys.size();
    keys.resize(at + static_cast<size_t>(std::max(last - first, 0)));
    fill_keys(records, first, last, keys.data() + at);
}

/// Position of the first record of the tail equal to the key, as the scan
/// of the tail finds it, or -1. The tail's keys and table are kept up to
/// date here (the tail only grows between sorts); without them, or for a
/// key that breaks the classes, the tail is scanned.
int scan_tail(const KeyInfo& key, const SortKey& probe, ESM& esm) {
    RecordLookupIndex* index = esm.lookupIndex.get();
    if (index && !index->searchOnly && valid_index(esm) && !breaks_classes(probe)) {
        if (index->tailFrom != esm.sortedEnd ||
            index->tailFrom + static_cast<int>(index->tailKeys.size()) > esm.recordCount) {
            drop_tail(*index);
            index->tailFrom = esm.sortedEnd;
            index->tailHashed = true;
        }
        const auto same_as = [index](const SortKey& k) {
            return [index, &k](int position) {
                return compare_sort_keys(k, index->tailKeys[static_cast<size_t>(position - index->tailFrom)]) == 0;
            };
        };
        for (int i = index->tailFrom + static_cast<int>(index->tailKeys.size()); index->tailHashed && i < esm.recordCount;
             ++i) {
            index->tailKeys.push_back(sort_key(esm.records[static_cast<size_t>(i)].get(), static_cast<uint32_t>(i)));
            const SortKey& k = index->tailKeys.back();
            if (breaks_classes(k)) {
                index->tailHashed = false;
                break;
            }
            if (k.none) continue;
            if (!index->tailTable.has_room()) {
                // Twice the room, the classes filed again in array order.
                index->tailTable.reset(2 * index->tailKeys.size());
                for (size_t j = 0; j + 1 < index->tailKeys.size(); ++j) {
                    const SortKey& earlier = index->tailKeys[j];
                    if (!earlier.none)
                        index->tailTable.add_first(earlier.hash, index->tailFrom + static_cast<int>(j), same_as(earlier));
                }
            }
            index->tailTable.add_first(k.hash, i, same_as(k));
        }
        if (index->tailHashed) return find_in_table(index->tailTable, key, probe, esm);
    }
    for (int i = esm.sortedEnd; i < esm.recordCount; ++i)
        if (equals_key(key, esm.records[static_cast<size_t>(i)].get())) return i;
    return -1;
}

/// The stable merge of the sorted keys[0, middle) and keys[middle, end),
/// when no key breaks the classes: each of the later keys goes after every
/// earlier one not greater than it, found by binary search, instead of
/// comparing every key as a merge does. Under one order of classes the
/// stable merge is unique, so this is exactly what std::inplace_merge gives.
void merge_few_into_many(std::vector<SortKey>& keys, size_t middle, std::vector<SortKey>& merged) {
    const auto less = [](const SortKey& a, const SortKey& b) { return compare_sort_keys(a, b) < 0; };
    merged.clear();
    merged.reserve(keys.size());
    const auto head = keys.begin();
    size_t taken = 0;
    for (size_t r = middle; r < keys.size(); ++r) {
        const auto at = std::upper_bound(head + static_cast<std::ptrdiff_t>(taken), head + static_cast<std::ptrdiff_t>(middle),
                                         keys[r], less);
        merged.insert(merged.end(), head + static_cast<std::ptrdiff_t>(taken), at);
        merged.push_back(keys[r]);
        taken = static_cast<size_t>(at - head);
    }
    merged.insert(merged.end(), head + static_cast<std::ptrdiff_t>(taken), head + static_cast<std::ptrdiff_t>(middle));
    keys.swap(merged);
}

/// Stable sort of records[first, last) in the record order. `keys` holds
/// the keys of the first `kept` records of the range on entry (in array
/// order, `from` their positions; the rest are made here) and receives the
/// range's keys in their new order. The first `inOrderKnown` keys are known
/// to be in order and free of keys that break the classes (at most `kept`).
/// A large range is sorted in stretches side by side, which are then
/// merged; merging stably, earlier stretch first, gives exactly the order
/// of one stable sort.
void sort_range(std::vector<std::unique_ptr<Record>>& records, int first, int last, std::vector<SortKey>& keys,
                size_t kept, size_t inOrderKnown, SortScratch& scratch) {
    const size_t n = static_cast<size_t>(std::max(last - first, 0));
    QW_ASSERT(kept <= n && keys.size() >= kept && inOrderKnown <= kept, kModule);
    keys.resize(n);
    const size_t missing = n - kept;
    const size_t parts = stretch_count(missing);
    run_in_stretches(missing, parts, [&](size_t, size_t from, size_t to) {
        fill_keys(records, first + static_cast<int>(kept + from), first + static_cast<int>(kept + to),
                  keys.data() + kept + from);
    });
    if (keys.size() < 2) return;
    const auto less = [](const SortKey& a, const SortKey& b) { return compare_sort_keys(a, b) < 0; };
    // Arrays are often sorted already up to the records added since the
    // last sort: only the rest is sorted, then merged in. Keys known to be
    // in order are in order pair by pair too, so the walk starts after them.
    size_t inOrder = std::max<size_t>(1, inOrderKnown);
    while (inOrder < keys.size() && !less(keys[inOrder], keys[inOrder - 1])) ++inOrder;
    if (inOrder == keys.size()) return;
    const auto rest = keys.begin() + static_cast<std::ptrdiff_t>(inOrder);
    const size_t restCount = n - inOrder;
    const size_t restParts = stretch_count(restCount);
    const size_t step = stretch_length(restCount, restParts);
    run_in_stretches(restCount, restParts, [&](size_t, size_t from, size_t to) {
        std::stable_sort(rest + static_cast<std::ptrdiff_t>(from), rest + static_cast<std::ptrdiff_t>(to), less);
    });
    for (size_t width = step; width < restCount; width *= 2)
        for (size_t from = 0; from + width < restCount; from += 2 * width)
            std::inplace_merge(rest + static_cast<std::ptrdiff_t>(from), rest + static_cast<std::ptrdiff_t>(from + width),
                               rest + static_cast<std::ptrdiff_t>(std::min(restCount, from + 2 * width)), less);
    // A few new keys into many known ones: placed by binary search when
    // every key keeps to one order of classes.
    const bool fewIntoMany = inOrderKnown > 0 && restCount * 16 < inOrder &&
                             std::none_of(keys.begin() + static_cast<std::ptrdiff_t>(inOrderKnown), keys.end(),
                                          breaks_classes);
    if (fewIntoMany)
        merge_few_into_many(keys, inOrder, scratch.keys);
    else
        std::inplace_merge(keys.begin(), rest, keys.end(), less);
    std::vector<std::unique_ptr<Record>>& sorted = scratch.records;
    sorted.clear();
    sorted.reserve(keys.size());
    for (const SortKey& k : keys) sorted.push_back(std::move(records[k.from]));
    std::move(sorted.begin(), sorted.end(), records.begin() + first);
    sorted.clear();
}

bool is_entry(const SubRecord& s) { return s.type.is("INAM") || s.type.is("CNAM"); }

bool valid_link(const Record& record, int32_t link) { return link >= 0 && link < record.subCount(); }

/// The level of a leveled-list entry: the unsigned 16-bit value that starts
/// the INTV of its block. An entry without an INTV counts as level 0.
unsigned entry_level(const Record& record, const SubRecord& entry) {
    int32_t at = entry.blockNext;
    // A block can never be longer than the record; this also stops a
    // damaged link cycle.
    for (int steps = 0; valid_link(record, at) && steps < record.subCount(); ++steps) {
        const SubRecord& member = record.subRecords[at];
        if (member.type.is("INTV")) {
            if (!member.data || member.size == 0) return 0;
            unsigned level = member.data[0];
            if (member.size >= 2) level |= static_cast<unsigned>(member.data[1]) << 8;
            return level;
        }
        at = member.blockNext;
    }
    return 0;
}

/// Maps a link that pointed at position a or b before the two exchanged
/// places.
int32_t exchanged_link(int32_t link, int a, int b) {
    if (link == a) return b;
    if (link == b) return a;
    return link;
}

/// Exchanges the subrecords at positions a and b and repairs the block
/// links that refer to them, so every block stays intact.
void exchange_subrecords(Record& record, int a, int b) {
    std::swap(record.subRecords[a], record.subRecords[b]);
    for (int pos : {a, b}) {
        SubRecord& s = record.subRecords[pos];
        s.index = pos;
        s.blockPrev = exchanged_link(s.blockPrev, a, b);
        s.blockNext = exchanged_link(s.blockNext, a, b);
    }
    for (int pos : {a, b}) {
        SubRecord& s = record.subRecords[pos];
        if (valid_link(record, s.blockPrev)) record.subRecords[s.blockPrev].blockNext = pos;
        if (valid_link(record, s.blockNext)) record.subRecords[s.blockNext].blockPrev = pos;
    }
}

}  // namespace

size_t stretch_count(size_t n) {
    constexpr size_t kPerThread = 8192;
    if (n < 2 * kPerThread) return 1;
    const size_t machine = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::min({machine, size_t(8), n / kPerThread});
}

size_t stretch_length(size_t n, size_t parts) { return parts == 0 ? n : (n + parts - 1) / parts; }

void run_in_stretches(size_t n, size_t parts, const std::function<void(size_t, size_t, size_t)>& work) {
    if (parts == 0) parts = 1;
    const size_t step = stretch_length(n, parts);
    const auto run = [&work, n, step](size_t part) {
        work(part, std::min(n, part * step), std::min(n, (part + 1) * step));
    };
    std::vector<std::thread> helpers;
    size_t started = 1;
    try {
        for (; started < parts; ++started) helpers.emplace_back(run, started);
    } catch (const std::system_error&) {
        // No more threads: the stretches not handed out run here.
    }
    for (size_t part = started; part < parts; ++part) run(part);
    run(0);
    for (std::thread& h : helpers) h.join();
}

int find_text(const char* text, const char* pattern) {
    if (!text || !pattern) return -1;
    size_t textLength = std::strlen(text);
    // Only as much of the pattern is measured as can matter: a pattern
    // longer than the text (or, with "^", than the text and the "^") never
    // matches, however long it is.
    size_t patternLength = strnlen(pattern, textLength + 2);
    if (pattern[0] == '^') {
        if (textLength + 1 != patternLength) return -1;
        return compare_folded(text, pattern + 1, textLength) == 0 ? 0 : -1;
    }
    if (patternLength > textLength) return -1;
    for (size_t p = 0; p + patternLength <= textLength; ++p) {
        size_t i = 0;
        while (i < patternLength && fold_char(static_cast<unsigned char>(text[p + i])) ==
                                        fold_char(static_cast<unsigned char>(pattern[i])))
            ++i;
        if (i == patternLength) return static_cast<int>(p);
    }
    return -1;
}

int find_any_text(const char* text, const std::vector<std::string>& patterns) {
    if (!text) return -1;
    for (const std::string& pattern : patterns) {
        int at = find_text(text, pattern.c_str());
        if (at != -1) return at;
    }
    return -1;
}

int count_char(const char* text, char c) {
    if (!text || c == 0) return 0;
    int n = 0;
    for (const char* p = text; *p; ++p)
        if (*p == c) ++n;
    return n;
}

std::string folded_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(fold_char(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string> split_text(const char* text, char separator) {
    std::vector<std::string> pieces;
    if (!text) return pieces;
    pieces.reserve(static_cast<size_t>(count_char(text, separator)) + 1);
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p == 0 || (separator != 0 && *p == separator)) {
            pieces.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == 0) break;
            start = p + 1;
        }
    }
    return pieces;
}

size_t bounded_length(const char* text, size_t maximum) {
    return text ? strnlen(text, maximum) : 0;
}

int record_type_rank(Tag type) {
    const char* c = type.c;
    if (c[0] && c[1] && c[2] && c[3] && c[0] != ',' && c[1] != ',' && c[2] != ',' && c[3] != ',') {
        // Four characters without a comma can only match one whole tag of
        // the order text.
        return kRankTable.find(folded_value(c));
    }
    // A type with a zero byte is a shorter text, and one with a comma may
    // straddle two tags; both are rare enough to search the text itself.
    return find_text(kRecordTypeOrder, type.text());
}

int compare_record_key(Tag typeA, const char* idA, const Record& b) {
    return compare_key_info(key_info(typeA, idA), &b);
}

int compare_records(const Record* a, const Record* b) {
    if (!a) return 1;
    if (!b) return -1;
    return compare_key_info(key_info(a->type, a->id), b);
}

namespace {

/// The ESM's index, made empty first when it has none.
RecordLookupIndex& index_of(ESM& esm) {
    if (!esm.lookupIndex) esm.lookupIndex = std::make_shared<RecordLookupIndex>();
    return *esm.lookupIndex;
}

/// Takes every kSampleStep-th key of the main run, whose `count` keys the
/// caller knows to be in order.
void take_samples(RecordLookupIndex& index, size_t count) {
    index.samples.clear();
    for (size_t k = 0; k < count; k += kSampleStep) index.samples.push_back(index.keys[k]);
}

}  // namespace

void sort_records(ESM& esm) {
    check_runs(esm);
    RecordLookupIndex& index = index_of(esm);
    const auto first = esm.records.begin();
    const auto last = first + esm.recordCount;
    // The keys of both runs, when the index still has them for the records
    // in place, are the keys the sort would make again.
    size_t kept = 0;
    if (!index.searchOnly && valid_index(esm) && keys_describe_records(index, esm, 0, esm.sortedEnd)) {
        kept = static_cast<size_t>(esm.sortedEnd);
        for (size_t i = 0; i < kept; ++i) index.keys[i].from = static_cast<uint32_t>(i);
    }
    // The main run's keys are in order when its table could be made.
    const size_t inOrderKnown = kept > 0 && index.main.classes ? static_cast<size_t>(esm.sortedCount) : 0;
    index.keys.resize(kept);
    sort_range(esm.records, 0, esm.recordCount, index.keys, kept, inOrderKnown, index.scratch);
    // The header opens every file it is written to. Records can tie with it
    // in the order (a second TES3 record, or a type cut short by a zero byte,
    // which ranks like TES3) and sort before it by their longer IDs.
    bool inOrder = true;
    if (esm.header) {
        auto at = std::find_if(first, last, [&](const std::unique_ptr<Record>& r) { return r.get() == esm.header; });
        if (at != last) {
            const auto k = index.keys.begin() + (at - first);
            std::rotate(index.keys.begin(), k, k + 1);
            std::rotate(first, at, at + 1);
            inOrder = at == first;
        }
    }
    // A header moved before records that sort before it leaves the keys out
    // of order: searches then take the plain binary search.
    if (inOrder)
        take_samples(index, static_cast<size_t>(esm.recordCount));
    else
        index.samples.clear();
    index.main.restart(inOrder && !index.searchOnly && keeps_classes(index.keys, 0, esm.recordCount));
    index.second.restart(false);
    drop_tail(index);
    esm.sortedCount = esm.recordCount;
    esm.sortedEnd = esm.recordCount;
    index.sortedCount = index.sortedEnd = esm.recordCount;
}

void sort_new_records(ESM& esm) {
    check_runs(esm);
    RecordLookupIndex& index = index_of(esm);
    // The second run's keys, when the index still has them for the records
    // in place, are the keys the sort would make again.
    std::vector<SortKey>& tail = index.scratch.runKeys;
    tail.clear();
    size_t kept = 0;
    size_t inOrderKnown = 0;
    if (!index.searchOnly && valid_index(esm) && keys_describe_records(index, esm, esm.sortedCount, esm.sortedEnd)) {
        tail.assign(index.keys.begin() + esm.sortedCount, index.keys.begin() + esm.sortedEnd);
        kept = tail.size();
        for (size_t i = 0; i < kept; ++i) tail[i].from = static_cast<uint32_t>(static_cast<size_t>(esm.sortedCount) + i);
        // The second run is in order when its table could be made.
        if (index.second.classes) inOrderKnown = kept;
    }
    // The main run keeps its keys when the index was made for it.
    const size_t main = static_cast<size_t>(esm.sortedCount);
    if (index.sortedCount != esm.sortedCount || index.keys.size() < main) {
        // Keys made anew from records that may have changed since their
        // sort: their order is not known.
        index.keys.clear();
        index.samples.clear();
        index.main.restart(false);
        append_keys(esm.records, 0, esm.sortedCount, index.keys);
    }
    index.keys.resize(main);
    sort_range(esm.records, esm.sortedCount, esm.recordCount, tail, kept, inOrderKnown, index.scratch);
    index.keys.insert(index.keys.end(), tail.begin(), tail.end());
    tail.clear();
    esm.sortedEnd = esm.recordCount;
    index.sortedCount = esm.sortedCount;
    index.sortedEnd = esm.sortedEnd;
    index.second.restart(!index.searchOnly && keeps_classes(index.keys, esm.sortedCount, esm.sortedEnd));
    drop_tail(index);
}

void lookup_by_search_only(ESM& esm) {
    RecordLookupIndex& index = index_of(esm);
    index.searchOnly = true;
    index.main.restart(false);
    index.second.restart(false);
    drop_tail(index);
}

int find_record_slot(Tag type, const char* id, ESM& esm) {
    if (!id) return -1;
    const KeyInfo key = key_info(type, id);
    const SortKey probe = probe_key(key);
    if (const RecordLookupIndex* index = valid_index(esm)) {
        // Both runs' tables are likely read: their misses overlap.
        index->main.table.prefetch(probe.hash);
        index->second.table.prefetch(probe.hash);
    }
    bool scan = g_settings.fullScan != 0 || type.is("INFO");
    // At most: one full sort, one sort of the tail, then a final search.
    for (int round = 0; round < 3; ++round) {
        check_runs(esm);
        int run2 = esm.sortedEnd - esm.sortedCount;
        if ((g_settings.fullScan && esm.recordCount - esm.sortedCount > 10000) ||
            (esm.sortedCount == 0 && esm.recordCount != 0)) {
            progress_text("\nSorting:");
            sort_records(esm);
            run2 = 0;
        }
        int slot = search_run(key, probe, esm, true);
        if (slot < 0 && run2 > 0) slot = search_run(key, probe, esm, false);
        if (slot >= 0) return slot;
        if (!scan) return -1;
        if (esm.recordCount - esm.sortedEnd > 256) {
            sort_new_records(esm);
            continue;
        }
        return scan_tail(key, probe, esm);
    }
    return -1;
}

Record* find_record(const char* name, const char* type, const char* suffix, ESM& esm) {
    if (!name || !type) return nullptr;
    Tag tag(type);
    size_t typeLength = bounded_length(tag.text(), 4);
    size_t nameLength = std::strlen(name);
    size_t suffixLength = suffix ? std::strlen(suffix) : 0;
    // IDs hold at most 80 characters, so a longer key cannot match anything.
    if (typeLength + 1 + nameLength + suffixLength > 80) return nullptr;
    char id[81];
    char* p = id;
    std::memcpy(p, tag.text(), typeLength);
    p += typeLength;
    *p++ = '_';
    std::memcpy(p, name, nameLength);
    p += nameLength;
    if (suffixLength) std::memcpy(p, suffix, suffixLength);
    p += suffixLength;
    *p = 0;
    int slot = find_record_slot(tag, id, esm);
    return slot < 0 ? nullptr : esm.records[slot].get();
}

namespace {

/// True when the record's block links are plain chains in which every
/// entry heads its block: each subrecord at the position its index names,
/// every link in range and answered by the linked subrecord, and no link
/// leading to an entry. Exchanging two entries then only renumbers the
/// links to them, and no entry's level depends on where another one stands.
bool entries_head_plain_blocks(const Record& record) {
    const int n = record.subCount();
    for (int i = 0; i < n; ++i) {
        const SubRecord& s = record.subRecords[i];
        if (s.index != i) return false;
        if (s.blockPrev != -1 && (!valid_link(record, s.blockPrev) || record.subRecords[s.blockPrev].blockNext != i))
            return false;
        if (s.blockNext != -1 && (!valid_link(record, s.blockNext) || record.subRecords[s.blockNext].blockPrev != i))
            return false;
        if (is_entry(s) && s.blockPrev != -1) return false;
    }
    return true;
}

/// Moves the entries into ascending order of level, equal levels keeping
/// their order, in the places entries hold; the members after each entry
/// stay where they are and are linked back to it.
void stable_sort_entries(Record& record) {
    std::vector<int> places;
    std::vector<unsigned> levels;
    for (int i = 0; i < record.subCount(); ++i)
        if (is_entry(record.subRecords[i])) {
            places.push_back(i);
            levels.push_back(entry_level(record, record.subRecords[i]));
        }
    if (std::is_sorted(levels.begin(), levels.end())) return;
    std::vector<size_t> order(places.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return levels[x] < levels[y]; });

    std::vector<SubRecord> entries;
    entries.reserve(places.size());
    for (int place : places) entries.push_back(std::move(record.subRecords[place]));
    for (size_t j = 0; j < places.size(); ++j) {
        int place = places[j];
        SubRecord& s = record.subRecords[place];
        s = std::move(entries[order[j]]);
        s.index = place;
        if (valid_link(record, s.blockNext)) record.subRecords[s.blockNext].blockPrev = place;
    }
}

}  // namespace

void sort_leveled_list(Record& record) {
    if (!record.type.is("LEVI") && !record.type.is("LEVC")) return;
    // The exchange sort below is the rule; on plain blocks its result is the
    // stable sort of the entries by level, which costs n log n instead of
    // n * n steps.
    if (entries_head_plain_blocks(record)) {
        stable_sort_entries(record);
        return;
    }
    int count = record.subCount();
    // Each pass moves every out-of-place entry at least one step, so the
    // list is in order after at most `count` passes.
    for (int pass = 0; pass <= count; ++pass) {
        bool exchanged = false;
        for (int i = count - 1; i > 0; --i) {
            if (!is_entry(record.subRecords[i])) continue;
            int j = i - 1;
            while (j >= 0 && !is_entry(record.subRecords[j])) --j;
            if (j < 0) break;
            if (entry_level(record, record.subRecords[j]) > entry_level(record, record.subRecords[i])) {
                exchange_subrecords(record, j, i);
                exchanged = true;
            }
            i = j + 1;  // the next entry to visit is the one now at j
        }
        if (!exchanged) return;
    }
}

int compare_game_files(const char* a, const char* b) {
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    size_t la = std::strlen(a);
    size_t lb = std::strlen(b);
    const char* ea = a + (la > 4 ? la - 4 : 0);
    const char* eb = b + (lb > 4 ? lb - 4 : 0);
    int byExtension = compare_folded(ea, eb, 4);
    if (byExtension != 0) return byExtension;
    struct stat sa {};
    struct stat sb {};
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0 || sa.st_mtime == sb.st_mtime)
        return compare_folded(a, b, std::max(la, lb) + 1);
    return sa.st_mtime < sb.st_mtime ? -1 : 1;
}
