// An index over the references of one accumulated cell, so that pairing the
// references of an incoming cell costs about constant time per reference
// instead of up to three scans of the whole cell.
//
// The index gives exactly the answer of FRMR_find_match and FRMR_next_index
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

/// A cell of the position grid: one base object, one 16-unit cube. Two
/// positions within 5.0 of each other lie in the same or neighbouring cubes.
struct ReferenceGridKey {
    int32_t name = -1;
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

/// What the index knows of one FRMR subrecord of the cell: the keys under
/// which it is filed, as they were at the last look at it.
struct ReferenceEntry {
    bool present = false;          // the position holds an FRMR subrecord
    int32_t name = -1;             // id of its block's NAME bytes, -1 without NAME
    uint32_t word = 0;             // its whole first data word
    uint32_t cubesFrom = 0;        // its grid cells (of its DATA and older
    uint32_t cubeCount = 0;        // versions): cubes[cubesFrom, +cubeCount)
};

/// The tables of the index. All their pieces come from the index's own
/// memory, which is given back whole when the index starts afresh or ends:
/// an index is built for every cell a merge pairs references in, and
/// hundreds of small allocations per cell cost more than the lookups.
struct ReferenceTables {
    explicit ReferenceTables(std::pmr::memory_resource* memory)
        : entries(memory), cubes(memory), nameIds(memory), byNameAndIndex(memory), nameless(memory),
          grid(memory), words(memory) {}

    std::pmr::vector<ReferenceEntry> entries;  // by array position
    /// The grid cells of the entries, each entry's in one stretch.
    std::pmr::vector<ReferenceGridKey> cubes;
    std::pmr::unordered_map<std::pmr::string, int32_t, ReferenceNameHash, std::equal_to<>> nameIds;  // NAME bytes -> id
    /// (name id, object index) -> positions in array order.
    std::pmr::unordered_map<uint64_t, std::pmr::vector<int32_t>> byNameAndIndex;
    /// Positions of references whose block has no NAME.
    std::pmr::set<int32_t> nameless;
    /// Grid cell -> positions of references with a DATA version in it.
    std::pmr::unordered_map<ReferenceGridKey, std::pmr::vector<int32_t>, ReferenceGridHash> grid;
    /// Whole first words of all FRMR subrecords, with their counts.
    std::pmr::map<uint32_t, int> words;
};

/// The index of one cell. Empty until the first use; it follows the cell
/// given at that use (another cell starts it afresh).
struct ReferenceIndex {
    std::pmr::monotonic_buffer_resource memory;  // first: outlives the tables
    Record* cell = nullptr;
    int scanned = 0;               // array positions taken in so far
    std::optional<ReferenceTables> tables;  // made at the first use
};

/// The FRMR head of `cell` that is the same reference as `ref`: the answer,
/// output and side effects of FRMR_find_match(cell, ref).
SubRecord* reference_index_find(ReferenceIndex& index, Record* cell, SubRecord* ref);

/// The first word a new reference of `cell` gets: FRMR_next_index(cell,
/// wanted).
uint32_t reference_index_next_word(ReferenceIndex& index, Record* cell, uint32_t wanted);

/// Takes in the changes to the block of the subrecord at `position` of
/// `cell` (and any subrecords appended since the last use). Does nothing
/// before the index is first used or for a position outside the array.
void reference_index_block_changed(ReferenceIndex& index, Record* cell, int position);
