// An index over the references of one accumulated cell, so that pairing the
// references of an incoming cell costs about constant time per reference
// instead of up to three scans of the whole cell.
//
// The index gives exactly the answer of FRMR_find_match and FRMR_fresh_word
// on the cell as it stands at the moment of the call, with the same warnings
// and the same changes to the incoming reference (its saved first word
// written back, its savedObjectIndex set by a position match). It is built at
// the first use from the cell's live subrecords, takes in subrecords
// appended to the cell since the last use by itself, and must be told of
// every block whose subrecords were changed in place (a merged NAME or DATA,
// a new older version, a changed first word, a member added to the block).
// merge_record changes only the block it pairs with, so one call per incoming
// block keeps the index exact.
#pragma once

#include <cstdint>
#include <map>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "esm_readwrite.h"

/// A cell of the position grid: one base object (by the hash of its NAME
/// bytes), one 16-unit cube. Two positions within 5.0 of each other lie in
/// the same or neighbouring cubes.
struct ReferenceGridKey {
    uint64_t name = 0;
    int64_t x = 0, y = 0, z = 0;
    bool operator==(const ReferenceGridKey& o) const {
        return name == o.name && x == o.x && y == o.y && z == o.z;
    }
};

/// Hash of a grid cell.
struct ReferenceGridHash {
    size_t operator()(const ReferenceGridKey& k) const;
};

/// Hash of NAME bytes, so that names are looked up without a copy.
struct ReferenceNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
};

/// Key of a list filed by three numbers (a base object's hash or an object
/// index, an object index, a master file).
struct ReferenceTripleKey {
    uint64_t a = 0;
    uint32_t b = 0;
    int32_t c = 0;
    bool operator==(const ReferenceTripleKey& o) const { return a == o.a && b == o.b && c == o.c; }
};

/// Hash of a three-number key.
struct ReferenceTripleHash {
    size_t operator()(const ReferenceTripleKey& k) const;
};

/// What the index knows of one FRMR subrecord of the cell: the keys under
/// which it is filed, as they were at the last look at it. Base objects are
/// filed by the hash of their NAME bytes; every answer compares the bytes
/// themselves, so two names with one hash only share a list.
struct ReferenceEntry {
    bool present = false;          // the position holds an FRMR subrecord
    bool named = false;            // its block has a NAME
    int32_t master = -1;           // id of its master file's name, -1 without one
                                   // (filed only once the masters are)
    uint32_t word = 0;             // its whole first data word
    uint64_t name = 0;             // hash of its NAME bytes (when named)
    uint32_t cubesFrom = 0;        // its grid cells (of its DATA and older
    uint32_t cubeCount = 0;        // versions), once the grid is made
};

/// The tables of the index. All their pieces come from the index's own
/// memory, which is given back whole when the index starts afresh or ends:
/// an index is built for every cell a merge pairs references in, and
/// hundreds of small allocations per cell cost more than the lookups. Only
/// the list by base object and object index is made with the index; the
/// position grid is made at the first question by position, and the counts
/// of numbers only for a large cell (a small one is read through).
struct ReferenceTables {
    explicit ReferenceTables(std::pmr::memory_resource* memory)
        : entries(memory), cubes(memory), masterIds(memory), masterById(memory), byNameAndIndex(memory),
          byNameIndexAndMaster(memory), nameCounts(memory), nameless(memory), grid(memory), words(memory), indexCounts(memory),
          ownIndexCounts(memory), byIndexAndMaster(memory), wordsWithoutMaster(memory) {}

    std::pmr::vector<ReferenceEntry> entries;  // by array position
    int references = 0;                        // entries present
    /// The grid cells of the entries, each entry's in one stretch.
    std::pmr::vector<ReferenceGridKey> cubes;
    /// Master file name -> id, and the names by id.
    std::pmr::unordered_map<std::pmr::string, int32_t, ReferenceNameHash, std::equal_to<>> masterIds;
    std::pmr::vector<const std::pmr::string*> masterById;
    /// (name hash, object index) -> positions in array order.
    std::pmr::unordered_map<ReferenceTripleKey, std::pmr::vector<int32_t>, ReferenceTripleHash> byNameAndIndex;
    /// Once the masters are filed: (name hash, object index, master id + 1)
    /// -> positions in array order, for references with a master file.
    bool mastersFiled = false;
    std::pmr::unordered_map<ReferenceTripleKey, std::pmr::vector<int32_t>, ReferenceTripleHash> byNameIndexAndMaster;
    /// Name hash -> references with such a NAME.
    std::pmr::unordered_map<uint64_t, int> nameCounts;
    /// Positions of references whose block has no NAME.
    std::pmr::set<int32_t> nameless;

    bool gridMade = false;
    /// Grid cell -> positions (in array order) of references with a DATA
    /// version in it.
    std::pmr::unordered_map<ReferenceGridKey, std::pmr::vector<int32_t>, ReferenceGridHash> grid;

    bool countsMade = false;
    int readThroughs = 0;  // times the numbers were read through
    /// Whole first words of all FRMR subrecords, with their counts.
    std::pmr::map<uint32_t, int> words;
    /// Object indices (low 24 bits) of all FRMR subrecords, with counts.
    std::pmr::unordered_map<uint32_t, int> indexCounts;
    /// Object indices of the FRMR subrecords whose master byte is 0.
    std::pmr::unordered_map<uint32_t, int> ownIndexCounts;
    /// (0, object index, master id) -> count, for FRMR subrecords with a
    /// master file.
    std::pmr::unordered_map<ReferenceTripleKey, int, ReferenceTripleHash> byIndexAndMaster;
    /// Whole first words of the FRMR subrecords without master file.
    std::pmr::unordered_map<uint32_t, int> wordsWithoutMaster;
};

/// A memory resource that counts the bytes it hands out from the heap, so
/// that an index kept from one incoming file to the next can be weighed.
class CountingResource : public std::pmr::memory_resource {
public:
    /// Bytes currently taken from the heap.
    size_t bytes() const { return bytes_; }

private:
    void* do_allocate(size_t n, size_t align) override {
        void* p = upstream_->allocate(n, align);
        bytes_ += n;
        return p;
    }
    void do_deallocate(void* p, size_t n, size_t align) override {
        upstream_->deallocate(p, n, align);
        bytes_ -= n;
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
    std::pmr::memory_resource* upstream_ = std::pmr::new_delete_resource();
    size_t bytes_ = 0;
};

/// The index of one cell. Empty until the first use; it follows the cell
/// given at that use (another cell starts it afresh).
///
/// Within one merge of a record the index is told of every change it must
/// know of. An index kept for a later merge of the same cell is doubted
/// instead (reference_index_doubt): anything may have changed the cell in
/// between, so at its next use every filed entry is checked against the
/// cell and filed again where it differs, which costs far less than
/// building the index anew.
struct ReferenceIndex {
    CountingResource counter;                    // first: outlives the memory
    std::pmr::monotonic_buffer_resource memory{&counter};  // outlives the tables
    Record* cell = nullptr;
    int scanned = 0;               // array positions taken in so far
    bool trusted = true;           // false: check every entry at the next use
    /// Made at the first use, in `memory` itself, and given back with it
    /// without running its destructor: every piece of the tables comes from
    /// that memory, so there is nothing else to free, and walking the nodes
    /// of an index not used for a while costs more than its lookups did.
    ReferenceTables* tables = nullptr;

    ReferenceIndex() = default;
    ReferenceIndex(const ReferenceIndex&) = delete;
    ReferenceIndex& operator=(const ReferenceIndex&) = delete;
};

/// Marks the index as possibly out of date: its next use checks every entry
/// against the cell first.
void reference_index_doubt(ReferenceIndex& index);

/// The index kept for `cell` from earlier merges (doubted), or a new empty
/// one. A few indexes are kept, up to a memory budget; the ones used longest
/// ago are given back first. Not for use by several threads at once.
ReferenceIndex& reference_index_kept(Record* cell);

/// Gives back every kept index.
void reference_index_forget_all();
/// Gives the indexes this thread keeps 1/parts of the memory (and number)
/// one thread may keep: one of several merge threads keeps those of its own
/// share of the cells.
void reference_index_share_budget(int parts);

/// Sets how many times an index reads the numbers of its cell through for
/// new references before it counts them in tables (both give the same
/// answers; for tests of both ways); -1 for the rule by the cell's size.
/// Returns the number set before.
int reference_index_set_read_through(int times);

/// The FRMR head of `cell` that is the same reference as `ref`: the answer,
/// output and side effects of FRMR_find_match(cell, ref).
SubRecord* reference_index_find(ReferenceIndex& index, Record* cell, SubRecord* ref);

/// The first word a new reference of `cell` gets: FRMR_fresh_word(cell,
/// wanted, wantedMaster).
uint32_t reference_index_next_word(ReferenceIndex& index, Record* cell, uint32_t wanted,
                                   const std::string* wantedMaster);

/// True when two references stand for the same object of the game: the same
/// object index (low 24 bits) and the same master file. The master byte of a
/// first word counts in the master list of the file the reference came
/// from, so the bytes of two files are compared through the names of their
/// master files; a reference without a known master file compares its whole
/// word. Two references that each belong to their own file (master byte 0)
/// count as the same, since merged files share the output's numbering.
bool FRMR_same_number(uint32_t word, const std::string* master, uint32_t otherWord,
                      const std::string* otherMaster);

/// The first word a new reference of `cell` gets, by a scan of the cell:
/// `wanted` (its word as read, its master file `wantedMaster` or nullptr)
/// when no FRMR of the cell has the same number (FRMR_same_number);
/// otherwise the largest first word of the cell (at least 1) plus one,
/// raised further while its object index is one that some FRMR of the cell
/// has, whatever its file, so that the fresh index is free in the cell.
uint32_t FRMR_fresh_word(Record* cell, uint32_t wanted, const std::string* wantedMaster);

/// Takes in the changes to the block of the subrecord at `position` of
/// `cell` (and any subrecords appended since the last use). Does nothing
/// before the index is first used or for a position outside the array.
void reference_index_block_changed(ReferenceIndex& index, Record* cell, int position);
