// The reference index of an accumulated cell. Everything it files is read
// from the cell's live subrecords the same way FRMR_find_match reads it (the
// block's first NAME and first DATA, the whole first word), so that the
// indexed answer is the scanning answer: the three passes become one lookup
// by base object and object index (passes 0 and 1, kept in array order) and
// one look into the neighbouring cubes of a position grid (pass 2, the
// earliest reference in array order that is close wins).
//
// Most cells a merge pairs references in are merged once or twice in a
// whole load order, so the index is mostly built, used for a few dozen
// questions and given back: building it must cost little. It therefore
// files base objects by the hash of their NAME bytes (the answers compare
// the bytes themselves), makes the position grid only when a question needs
// it, and reads the numbers of a small cell through instead of counting them.
#include "merge_refindex.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "subrecord.h"

namespace {

/// Edge of a grid cube. Anything over 5.0 would do; positions whose float
/// difference is at most 5.0 differ by less than 16 in exact arithmetic, so
/// they lie at most one cube apart on each axis.
constexpr double kCube = 16.0;
/// Cube numbers are clamped to this range, far beyond any game position;
/// clamped positions share the outermost cubes, which only adds candidates.
constexpr double kCubeLimit = 1099511627776.0;  // 2^40
constexpr int32_t kNoPosition = INT32_MAX;
/// Object indices a first word can hold (24 bits): a cell that used every
/// one would leave no free index, and the search for one stops after them.
constexpr uint32_t kObjectIndices = 1u << 24;
/// Same-index lists up to this long are read through for the first pass.
constexpr size_t kShortList = 8;
/// The number of times an index reads the numbers of its cell through
/// before it counts them in tables; -1 for the rule by the cell's size.
int g_readThroughs = -1;

/// The NAME bytes of a reference block, as a key.
std::string_view name_key(const SubRecord* name) {
    if (!name->data || name->size == 0) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(name->data), name->size);
}

/// The hash under which NAME bytes are filed.
uint64_t name_hash(const SubRecord* name) { return std::hash<std::string_view>{}(name_key(name)); }

/// True when the block of the cell's FRMR at `position` has a first NAME
/// with exactly these bytes.
bool has_name(Record* cell, int32_t position, const SubRecord* name) {
    const SubRecord* own = find_in_block(&cell->subRecords[static_cast<size_t>(position)], "NAME");
    return own && name_key(own) == name_key(name);
}

/// Float i of a DATA subrecord (the caller has checked the size).
float data_float(const SubRecord* data, int i) {
    float v;
    std::memcpy(&v, data->data + 4 * i, 4);
    return v;
}

/// The cube number of one coordinate.
int64_t cube_of(float v) {
    double c = std::floor(static_cast<double>(v) / kCube);
    return static_cast<int64_t>(std::clamp(c, -kCubeLimit, kCubeLimit));
}

/// The grid cell of a DATA version, or false when the version can never be
/// close to anything (too short, or a position that is not finite).
bool cube_key(const SubRecord* data, uint64_t name, ReferenceGridKey& key) {
    if (!data || !data->data || data->size < 24) return false;
    float x = data_float(data, 0), y = data_float(data, 1), z = data_float(data, 2);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
    key.name = name;
    key.x = cube_of(x);
    key.y = cube_of(y);
    key.z = cube_of(z);
    return true;
}

/// Key of the (base object, object index) lists.
ReferenceTripleKey name_and_index(uint64_t name, uint32_t word) { return ReferenceTripleKey{name, word & 0xffffff, 0}; }

/// Key of the (base object, object index, master) lists.
ReferenceTripleKey name_index_and_master(uint64_t name, uint32_t word, int32_t master) {
    return ReferenceTripleKey{name, word & 0xffffff, master + 1};
}

/// Key of the (object index, master) counts.
ReferenceTripleKey index_and_master(uint32_t word, int32_t master) {
    return ReferenceTripleKey{0, word & 0xffffff, master};
}

/// Prints the warning for a reference block without NAME.
void warn_no_name(uint32_t word) {
    error_printf("Warning! FRMR %d has no NAME SubRecord\n", static_cast<int>(word & 0xffffff));
}

/// Inserts a position into an ascending list (once).
void sorted_insert(std::pmr::vector<int32_t>& list, int32_t position) {
    if (list.empty() || list.back() < position) {
        list.push_back(position);  // the usual case: appended references
        return;
    }
    auto at = std::lower_bound(list.begin(), list.end(), position);
    if (at == list.end() || *at != position) list.insert(at, position);
}

/// Removes a position from an ascending list.
void sorted_erase(std::pmr::vector<int32_t>& list, int32_t position) {
    auto at = std::lower_bound(list.begin(), list.end(), position);
    if (at != list.end() && *at == position) list.erase(at);
}

/// Lowers a count of a counting table, dropping the key at zero.
template <typename Map, typename Key>
void count_down(Map& counts, const Key& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

/// Appends the grid cells of the DATA versions of the cell's FRMR at
/// `position` (each once) to the tables' cubes and notes them in `e`.
void add_cubes(ReferenceIndex& index, int32_t position, ReferenceEntry& e) {
    ReferenceTables& t = *index.tables;
    e.cubesFrom = static_cast<uint32_t>(t.cubes.size());
    e.cubeCount = 0;
    if (!e.named) return;
    SubRecord* c = &index.cell->subRecords[static_cast<size_t>(position)];
    for (const SubRecord* v = find_in_block(c, "DATA"); v; v = v->olderVersion()) {
        ReferenceGridKey key;
        if (!cube_key(v, e.name, key)) continue;
        const auto from = t.cubes.begin() + e.cubesFrom;
        if (std::find(from, t.cubes.end(), key) == t.cubes.end()) t.cubes.push_back(key);
    }
    e.cubeCount = static_cast<uint32_t>(t.cubes.size()) - e.cubesFrom;
}

/// The id of the master file of the cell's reference `c`, -1 for none.
int32_t master_id(ReferenceIndex& index, const SubRecord* c) {
    const std::string* master = reference_master_name(c);
    if (!master) return -1;
    ReferenceTables& t = *index.tables;
    auto m = t.masterIds.find(std::string_view(*master));
    if (m == t.masterIds.end()) {
        m = t.masterIds.emplace(std::pmr::string(*master, &index.memory), static_cast<int32_t>(t.masterIds.size()))
                .first;
        t.masterById.push_back(&m->first);
    }
    return m->second;
}

/// The entry as the cell's subrecord at `position` wants it now. Its grid
/// cells are appended to the tables' cubes once the grid is made.
ReferenceEntry describe(ReferenceIndex& index, int32_t position) {
    ReferenceTables& t = *index.tables;
    SubRecord* c = &index.cell->subRecords[static_cast<size_t>(position)];
    ReferenceEntry e;
    e.present = true;
    e.word = reference_first_word(c);
    if (t.mastersFiled) e.master = master_id(index, c);
    e.cubesFrom = static_cast<uint32_t>(t.cubes.size());
    if (SubRecord* name = find_in_block(c, "NAME")) {
        e.named = true;
        e.name = name_hash(name);
    }
    if (t.gridMade) add_cubes(index, position, e);
    return e;
}

/// True when the two entries have the same grid cells in the same order.
bool same_cubes(const ReferenceTables& t, const ReferenceEntry& a, const ReferenceEntry& b) {
    if (a.cubeCount != b.cubeCount) return false;
    return std::equal(t.cubes.begin() + a.cubesFrom, t.cubes.begin() + a.cubesFrom + a.cubeCount,
                      t.cubes.begin() + b.cubesFrom);
}

/// Counts the numbers of an entry in the counting tables.
void count_numbers(ReferenceTables& t, const ReferenceEntry& e, int step) {
    auto add = [step](auto& counts, const auto& key) {
        if (step > 0)
            ++counts[key];
        else
            count_down(counts, key);
    };
    add(t.words, e.word);
    add(t.indexCounts, e.word & 0xffffff);
    if ((e.word >> 24) == 0) add(t.ownIndexCounts, e.word & 0xffffff);
    if (e.master >= 0)
        add(t.byIndexAndMaster, index_and_master(e.word, e.master));
    else
        add(t.wordsWithoutMaster, e.word);
}

/// Takes the numbers and names of an entry out of the tables (not its grid
/// cells).
void unfile_keys(ReferenceTables& t, int32_t position, const ReferenceEntry& old) {
    --t.references;
    if (t.countsMade) count_numbers(t, old, -1);
    if (!old.named) {
        t.nameless.erase(position);
        return;
    }
    count_down(t.nameCounts, old.name);
    auto list = t.byNameAndIndex.find(name_and_index(old.name, old.word));
    if (list != t.byNameAndIndex.end()) sorted_erase(list->second, position);
    if (t.mastersFiled && old.master >= 0) {
        auto own = t.byNameIndexAndMaster.find(name_index_and_master(old.name, old.word, old.master));
        if (own != t.byNameIndexAndMaster.end()) sorted_erase(own->second, position);
    }
}

/// Puts the numbers and names of an entry into the tables (not its grid
/// cells).
void file_keys(ReferenceTables& t, int32_t position, const ReferenceEntry& e) {
    ++t.references;
    if (t.countsMade) count_numbers(t, e, +1);
    if (!e.named) {
        t.nameless.insert(position);
        return;
    }
    ++t.nameCounts[e.name];
    sorted_insert(t.byNameAndIndex[name_and_index(e.name, e.word)], position);
    if (t.mastersFiled && e.master >= 0)
        sorted_insert(t.byNameIndexAndMaster[name_index_and_master(e.name, e.word, e.master)], position);
}

/// Takes the grid cells of an entry out of the grid.
void unfile_cubes(ReferenceTables& t, int32_t position, const ReferenceEntry& old) {
    for (uint32_t k = 0; k < old.cubeCount; ++k) {
        auto cube = t.grid.find(t.cubes[old.cubesFrom + k]);
        if (cube != t.grid.end()) sorted_erase(cube->second, position);
    }
}

/// Files `e` (just made by describe) as the entry of `position`, replacing
/// what was filed before.
void file_entry(ReferenceIndex& index, int32_t position, ReferenceEntry e) {
    ReferenceTables& t = *index.tables;
    ReferenceEntry& old = t.entries[static_cast<size_t>(position)];
    // The master file counts only in the counting tables, and is looked
    // at only once they are made: reading it means one more jump in
    // memory per reference.
    const bool keysChanged = !old.present || old.word != e.word || old.named != e.named || old.name != e.name ||
                             (t.mastersFiled && old.master != e.master);
    if (old.present) {
        if (keysChanged) {
            unfile_keys(t, position, old);
        } else if (same_cubes(t, old, e)) {
            t.cubes.resize(e.cubesFrom);  // the stretch describe just added
            return;  // nothing that the index files has changed
        }
        unfile_cubes(t, position, old);
    }
    if (keysChanged) file_keys(t, position, e);
    for (uint32_t k = 0; k < e.cubeCount; ++k) sorted_insert(t.grid[t.cubes[e.cubesFrom + k]], position);
    old = e;
}

/// Takes the entry of `position` out of the index (its subrecord is no
/// reference any more).
void unfile_entry(ReferenceIndex& index, int32_t position) {
    ReferenceTables& t = *index.tables;
    ReferenceEntry& old = t.entries[static_cast<size_t>(position)];
    if (!old.present) return;
    unfile_keys(t, position, old);
    unfile_cubes(t, position, old);
    old = ReferenceEntry{};
}

/// Makes the position grid from the entries, at the first question by
/// position.
void make_grid(ReferenceIndex& index) {
    ReferenceTables& t = *index.tables;
    t.gridMade = true;
    t.grid.reserve(static_cast<size_t>(t.references));
    t.cubes.reserve(static_cast<size_t>(t.references));
    for (size_t pos = 0; pos < t.entries.size(); ++pos) {
        ReferenceEntry& e = t.entries[pos];
        if (!e.present) continue;
        add_cubes(index, static_cast<int32_t>(pos), e);
        for (uint32_t k = 0; k < e.cubeCount; ++k) t.grid[t.cubes[e.cubesFrom + k]].push_back(static_cast<int32_t>(pos));
    }
}

/// Files the master file of every entry, and the lists by base object,
/// object index and master: for a cell whose references share base object
/// and object index in numbers, or whose numbers are counted.
void file_masters(ReferenceIndex& index) {
    ReferenceTables& t = *index.tables;
    t.mastersFiled = true;
    for (size_t pos = 0; pos < t.entries.size(); ++pos) {
        ReferenceEntry& e = t.entries[pos];
        if (!e.present) continue;
        e.master = master_id(index, &index.cell->subRecords[pos]);
        if (e.named && e.master >= 0)
            t.byNameIndexAndMaster[name_index_and_master(e.name, e.word, e.master)].push_back(static_cast<int32_t>(pos));
    }
}

/// Makes the counting tables from the entries, once reading the numbers
/// through has cost enough.
void make_counts(ReferenceIndex& index) {
    ReferenceTables& t = *index.tables;
    if (!t.mastersFiled) file_masters(index);
    t.countsMade = true;
    for (const ReferenceEntry& e : t.entries)
        if (e.present) count_numbers(t, e, +1);
}

/// True when the entry filed for `position` is what describe would make of
/// the cell's subrecord there now.
bool entry_current(const ReferenceIndex& index, int32_t position) {
    const ReferenceTables& t = *index.tables;
    const ReferenceEntry& e = t.entries[static_cast<size_t>(position)];
    SubRecord* c = &index.cell->subRecords[static_cast<size_t>(position)];
    if (!c->type.is("FRMR")) return !e.present;
    if (!e.present || e.word != reference_first_word(c)) return false;
    if (t.mastersFiled) {
        const std::string* master = reference_master_name(c);
        if (master ? e.master < 0 || std::string_view(*t.masterById[static_cast<size_t>(e.master)]) !=
                                         std::string_view(*master)
                   : e.master >= 0)
            return false;
    }
    const SubRecord* name = find_in_block(c, "NAME");
    if (!name) return !e.named && e.cubeCount == 0;
    if (!e.named || e.name != name_hash(name)) return false;
    if (!t.gridMade) return true;
    // The grid cells in describe's order, each once.
    const auto from = t.cubes.begin() + e.cubesFrom;
    uint32_t k = 0;
    for (const SubRecord* v = find_in_block(c, "DATA"); v; v = v->olderVersion()) {
        ReferenceGridKey key;
        if (!cube_key(v, e.name, key)) continue;
        if (std::find(from, from + k, key) != from + k) continue;
        if (k == e.cubeCount || !(from[k] == key)) return false;
        ++k;
    }
    return k == e.cubeCount;
}

/// Brings a doubted index up to date: every entry that is no longer what
/// the cell holds is filed again.
void recheck(ReferenceIndex& index) {
    for (int32_t pos = 0; pos < index.scanned; ++pos) {
        if (entry_current(index, pos)) continue;
        if (index.cell->subRecords[static_cast<size_t>(pos)].type.is("FRMR"))
            file_entry(index, pos, describe(index, pos));
        else
            unfile_entry(index, pos);
    }
    index.trusted = true;
}

/// Starts the index afresh for `cell`, giving back all its memory.
void reset(ReferenceIndex& index, Record* cell) {
    index.tables = nullptr;
    index.memory.release();
    void* place = index.memory.allocate(sizeof(ReferenceTables), alignof(ReferenceTables));
    index.tables = ::new (place) ReferenceTables(&index.memory);
    index.cell = cell;
    index.scanned = 0;
    index.trusted = true;
}

/// Builds the index at the first use and takes in the subrecords appended
/// to the cell since the last one.
void catch_up(ReferenceIndex& index, Record* cell) {
    if (!index.tables || index.cell != cell || cell->subCount() < index.scanned)
        reset(index, cell);
    else if (!index.trusted)
        recheck(index);
    int n = cell->subCount();
    if (index.scanned == n) return;
    if (index.scanned == 0) {
        // Built from nothing: room for every reference at once, so that the
        // list does not grow (and rehash) step by step.
        size_t references = 0;
        for (const SubRecord& s : cell->subRecords) references += s.type.is("FRMR");
        index.tables->byNameAndIndex.reserve(references);
        index.tables->nameCounts.reserve(references);
    }
    index.tables->entries.resize(static_cast<size_t>(n));
    for (int32_t pos = index.scanned; pos < n; ++pos)
        if (cell->subRecords[static_cast<size_t>(pos)].type.is("FRMR"))
            file_entry(index, pos, describe(index, pos));
    index.scanned = n;
}

/// The earliest reference (in array order) with the NAME bytes of `refName`
/// whose DATA or an older version of it is close to `refData`, or
/// kNoPosition.
int32_t closest_by_position(ReferenceIndex& index, const SubRecord* refName, const SubRecord* refData) {
    ReferenceGridKey centre;
    if (!cube_key(refData, name_hash(refName), centre)) return kNoPosition;
    if (!index.tables->gridMade) make_grid(index);
    int32_t best = kNoPosition;
    for (int64_t dx = -1; dx <= 1; ++dx)
        for (int64_t dy = -1; dy <= 1; ++dy)
            for (int64_t dz = -1; dz <= 1; ++dz) {
                ReferenceGridKey key{centre.name, centre.x + dx, centre.y + dy, centre.z + dz};
                auto cube = index.tables->grid.find(key);
                if (cube == index.tables->grid.end()) continue;
                // In array order: the first close one is this cube's answer.
                for (int32_t pos : cube->second) {
                    if (pos >= best) break;
                    if (!has_name(index.cell, pos, refName)) continue;
                    SubRecord* c = &index.cell->subRecords[static_cast<size_t>(pos)];
                    const SubRecord* v = find_in_block(c, "DATA");
                    for (; v; v = v->olderVersion())
                        if (reference_positions_close(refData, v)) break;
                    if (v) {
                        best = pos;
                        break;
                    }
                }
            }
    return best;
}

/// True when some reference of the cell has this number, as the counting
/// tables would tell (the numbers of a small cell read through).
struct NumberQuestion {
    uint32_t wanted = 0;
    const std::string* wantedMaster = nullptr;  // the wanted master file, or none
    int32_t master = -1;   // its id in the counting tables, -1 when not filed
};

bool number_taken(const ReferenceIndex& index, const NumberQuestion& q) {
    const ReferenceTables& t = *index.tables;
    const uint32_t objectIndex = q.wanted & 0xffffff;
    if (t.countsMade) {
        bool taken = (q.wanted >> 24) == 0 && t.ownIndexCounts.count(objectIndex) != 0;
        if (!taken && q.wantedMaster)
            taken = (q.master >= 0 && t.byIndexAndMaster.count(index_and_master(q.wanted, q.master))) ||
                    t.wordsWithoutMaster.count(q.wanted) != 0;
        else if (!taken)
            taken = t.words.count(q.wanted) != 0;
        return taken;
    }
    for (size_t pos = 0; pos < t.entries.size(); ++pos) {
        const ReferenceEntry& e = t.entries[pos];
        // Every way of being taken needs the same object index.
        if (!e.present || (e.word & 0xffffff) != objectIndex) continue;
        if ((q.wanted >> 24) == 0 && (e.word >> 24) == 0) return true;
        if (q.wantedMaster) {
            const std::string* master = reference_master_name(&index.cell->subRecords[pos]);
            if (master ? std::string_view(*master) == std::string_view(*q.wantedMaster) : e.word == q.wanted)
                return true;
        } else if (e.word == q.wanted) {
            return true;
        }
    }
    return false;
}

/// The number after the largest first word of the cell (at least 1), raised
/// while its object index is one some reference has.
uint32_t number_after_all(const ReferenceTables& t) {
    if (t.countsMade) {
        uint32_t word = (t.words.empty() ? 1 : std::max<uint32_t>(1, t.words.rbegin()->first)) + 1;
        // Each word stepped over is below the word a new reference then
        // takes, so consecutive new references step over each index once.
        for (uint32_t steps = 0; steps <= kObjectIndices && t.indexCounts.count(word & 0xffffff); ++steps) ++word;
        return word;
    }
    uint32_t largest = 1;
    for (const ReferenceEntry& e : t.entries)
        if (e.present) largest = std::max(largest, e.word);
    uint32_t word = largest + 1;
    const auto used = [&t](uint32_t objectIndex) {
        for (const ReferenceEntry& e : t.entries)
            if (e.present && (e.word & 0xffffff) == objectIndex) return true;
        return false;
    };
    // Mostly the first or the next word is free; a long run of used ones is
    // stepped over in a sorted list.
    uint32_t steps = 0;
    for (; steps < 4; ++steps, ++word)
        if (!used(word & 0xffffff)) return word;
    std::vector<uint32_t> indices;
    indices.reserve(static_cast<size_t>(t.references));
    for (const ReferenceEntry& e : t.entries)
        if (e.present) indices.push_back(e.word & 0xffffff);
    std::sort(indices.begin(), indices.end());
    for (; steps <= kObjectIndices && std::binary_search(indices.begin(), indices.end(), word & 0xffffff); ++steps)
        ++word;
    return word;
}

/// The indexes kept from one merge of a cell to the next, at most
/// `maxIndexes` of them holding at most `maxBytes` together. Cells merged by
/// many files (the busy places of a load order) keep theirs; the others are
/// given back as the budget fills.
struct KeptIndexes {
    struct Slot {
        Record* cell = nullptr;  // compared only, never followed
        uint64_t lastUse = 0;
        std::unique_ptr<ReferenceIndex> index;
    };
    std::vector<Slot> slots;
    uint64_t clock = 0;
    size_t maxIndexes = 64;
    size_t maxBytes = size_t(4) << 20;
};

KeptIndexes& kept_indexes() {
    thread_local KeptIndexes kept;
    return kept;
}

}  // namespace

void reference_index_doubt(ReferenceIndex& index) { index.trusted = false; }

ReferenceIndex& reference_index_kept(Record* cell) {
    KeptIndexes& kept = kept_indexes();
    ++kept.clock;
    for (KeptIndexes::Slot& slot : kept.slots)
        if (slot.cell == cell) {
            slot.lastUse = kept.clock;
            reference_index_doubt(*slot.index);
            return *slot.index;
        }
    // Room for one more: the ones used longest ago go first.
    for (;;) {
        size_t bytes = 0;
        for (const KeptIndexes::Slot& slot : kept.slots) bytes += slot.index->counter.bytes();
        if (kept.slots.empty() || (kept.slots.size() < kept.maxIndexes && bytes <= kept.maxBytes)) break;
        auto oldest = std::min_element(kept.slots.begin(), kept.slots.end(),
                                       [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
        kept.slots.erase(oldest);
    }
    kept.slots.push_back(KeptIndexes::Slot{cell, kept.clock, std::make_unique<ReferenceIndex>()});
    return *kept.slots.back().index;
}

void reference_index_share_budget(int parts) {
    KeptIndexes& kept = kept_indexes();
    const size_t n = parts < 1 ? 1 : static_cast<size_t>(parts);
    kept.maxIndexes = std::max<size_t>(8, KeptIndexes{}.maxIndexes / n);
    kept.maxBytes = KeptIndexes{}.maxBytes / n;
}

void reference_index_forget_all() { kept_indexes().slots.clear(); }

int reference_index_set_read_through(int times) {
    int before = g_readThroughs;
    g_readThroughs = times;
    return before;
}

size_t ReferenceGridHash::operator()(const ReferenceGridKey& k) const {
    uint64_t h = k.name;
    for (int64_t v : {k.x, k.y, k.z}) {
        h ^= static_cast<uint64_t>(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h *= 0xff51afd7ed558ccdull;
    }
    return static_cast<size_t>(h ^ (h >> 33));
}

size_t ReferenceTripleHash::operator()(const ReferenceTripleKey& k) const {
    uint64_t h = k.a * 0x9e3779b97f4a7c15ull;
    h ^= (static_cast<uint64_t>(k.b) << 32 | static_cast<uint32_t>(k.c)) + 0x632be59bd9b4e019ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
    return static_cast<size_t>(h ^ (h >> 33));
}

SubRecord* reference_index_find(ReferenceIndex& index, Record* cell, SubRecord* ref) {
    if (!cell || !ref || !cell->type.is("CELL") || !ref->type.is("FRMR")) return nullptr;
    if (ref->rootRecord == cell) {
        // Writing the saved word back would change a filed word: not a
        // merge's question, answered by the scan.
        reset(index, nullptr);
        return FRMR_find_match(cell, ref);
    }
    catch_up(index, cell);

    SubRecord* refName = find_in_block(ref, "NAME");
    SubRecord* refData = find_in_block(ref, "DATA");
    if (ref->savedObjectIndex() != 0) reference_set_first_word(ref, ref->savedObjectIndex());
    uint32_t w = ref->savedObjectIndex() != 0 ? ref->savedObjectIndex() : reference_first_word(ref);
    if (!refName) {
        warn_no_name(w);
        return nullptr;
    }

    ReferenceTables& t = *index.tables;
    const uint64_t name = name_hash(refName);
    const std::pmr::vector<int32_t>* sameIndex = nullptr;
    auto list = t.byNameAndIndex.find(name_and_index(name, w));
    if (list != t.byNameAndIndex.end() && !list->second.empty()) sameIndex = &list->second;
    int32_t firstNameless = t.nameless.empty() ? kNoPosition : *t.nameless.begin();

    // Pass 0: the same object index of the same master file, up to the first
    // reference without NAME, which ends the search.
    // A short list is read through with the masters of its references; a
    // long one (many references of one base object and index, told apart
    // only by their files) is looked up by master too.
    if (sameIndex && sameIndex->size() > kShortList && !t.mastersFiled) file_masters(index);
    const std::string* refMaster = sameIndex ? reference_master_name(ref) : nullptr;
    if (refMaster && t.mastersFiled) {
        auto master = t.masterIds.find(std::string_view(*refMaster));
        auto own = master == t.masterIds.end()
                       ? t.byNameIndexAndMaster.end()
                       : t.byNameIndexAndMaster.find(name_index_and_master(name, w, master->second));
        if (own != t.byNameIndexAndMaster.end())
            for (int32_t pos : own->second) {
                if (pos >= firstNameless) break;
                if (has_name(cell, pos, refName)) return &cell->subRecords[static_cast<size_t>(pos)];
            }
    } else if (refMaster) {
        for (int32_t pos : *sameIndex) {
            if (pos >= firstNameless) break;
            const std::string* master = reference_master_name(&cell->subRecords[static_cast<size_t>(pos)]);
            if (master && std::string_view(*master) == std::string_view(*refMaster) && has_name(cell, pos, refName))
                return &cell->subRecords[static_cast<size_t>(pos)];
        }
    }
    if (firstNameless != kNoPosition) {
        warn_no_name(reference_first_word(&cell->subRecords[static_cast<size_t>(firstNameless)]));
        return nullptr;
    }
    // Pass 1: the same object index of any file.
    if (sameIndex)
        for (int32_t pos : *sameIndex)
            if (has_name(cell, pos, refName)) return &cell->subRecords[static_cast<size_t>(pos)];
    // Pass 2: the same base object at nearly the same place. No reference of
    // that base object has the object index here, or pass 1 had found it.
    if (!refData || t.nameCounts.count(name) == 0) return nullptr;
    int32_t pos = closest_by_position(index, refName, refData);
    if (pos == kNoPosition) return nullptr;
    if (ref->savedObjectIndex() == 0) ref->setSavedObjectIndex(w);
    return &cell->subRecords[static_cast<size_t>(pos)];
}

uint32_t reference_index_next_word(ReferenceIndex& index, Record* cell, uint32_t wanted,
                                   const std::string* wantedMaster) {
    if (!cell) return FRMR_next_index(cell, wanted);  // stops the program as the scan does
    catch_up(index, cell);
    ReferenceTables& t = *index.tables;
    // Reading the numbers through costs a pass over the cell per new
    // reference; once that has added up to a few dozen passes (fewer for a
    // large cell), they are counted in tables kept up to date from then on.
    const int readThroughs = g_readThroughs >= 0 ? g_readThroughs : 32 + 65536 / std::max(t.references, 1);
    if (!t.countsMade && ++t.readThroughs > readThroughs) make_counts(index);
    NumberQuestion q;
    q.wanted = wanted;
    q.wantedMaster = wantedMaster;
    if (wantedMaster && t.countsMade) {
        auto master = t.masterIds.find(std::string_view(*wantedMaster));
        if (master != t.masterIds.end()) q.master = master->second;
    }
    if (!number_taken(index, q)) return wanted;
    return number_after_all(t);
}

bool FRMR_same_number(uint32_t word, const std::string* master, uint32_t otherWord, const std::string* otherMaster) {
    if ((word & 0xffffff) != (otherWord & 0xffffff)) return false;
    if ((word >> 24) == 0 && (otherWord >> 24) == 0) return true;
    if (master && otherMaster) return *master == *otherMaster;
    return word == otherWord;
}

uint32_t FRMR_fresh_word(Record* cell, uint32_t wanted, const std::string* wantedMaster) {
    if (!cell) return FRMR_next_index(cell, wanted);  // stops the program
    uint32_t largest = 1;
    bool taken = false;
    std::set<uint32_t> indices;
    for (SubRecord* c = find_subrecord(cell, "FRMR"); c; c = find_subrecord(cell, "FRMR", c)) {
        uint32_t v = reference_first_word(c);
        if (FRMR_same_number(wanted, wantedMaster, v, reference_master_name(c))) taken = true;
        largest = std::max(largest, v);
        indices.insert(v & 0xffffff);
    }
    if (!taken) return wanted;
    uint32_t word = largest + 1;
    for (uint32_t steps = 0; steps <= kObjectIndices && indices.count(word & 0xffffff); ++steps) ++word;
    return word;
}

void reference_index_block_changed(ReferenceIndex& index, Record* cell, int position) {
    if (!cell || index.cell != cell) return;
    catch_up(index, cell);
    if (position < 0 || position >= cell->subCount()) return;
    SubRecord* head = block_head(&cell->subRecords[static_cast<size_t>(position)]);
    int n = cell->subCount();
    SubRecord* m = head;
    for (int steps = 0; m && steps <= n; ++steps) {
        if (m->type.is("FRMR") && m->index >= 0 && m->index < n &&
            &cell->subRecords[static_cast<size_t>(m->index)] == m)
            file_entry(index, m->index, describe(index, m->index));
        if (m->blockNext < 0 || m->blockNext >= n) break;
        m = &cell->subRecords[static_cast<size_t>(m->blockNext)];
    }
}
