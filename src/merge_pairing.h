// Pairing the subrecord blocks of two versions of a record through an index.
//
// The pairing rule looks for the first block of the accumulated record (in
// array order) that holds a member of the incoming subrecord's tag with the
// same key field (or the same bytes when there is no key), and counts how
// many earlier blocks of the incoming record pair the same way. Done by
// scanning, a record of n entries costs n * n steps; the index below answers
// both questions from tables keyed by tag and key bytes, and is kept up to
// date as the merge changes one block after the other.
//
// The index only covers records whose blocks are plain chains: every link
// in range and answered by the linked subrecord, heads top-level, members
// not, each subrecord at the position its index names. Every other record
// (damaged links, cycles) is paired by the scan, which is then the rule as
// written; a record that stops being plain during a merge falls back to the
// scan from that point on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "esm_readwrite.h"

/// Which way merge_record pairs blocks: by the index for records large
/// enough to gain from it (the default), always by the index, or always by
/// scanning. Tests compare the last two.
enum class PairingMode { Automatic, Indexed, Scanned };

/// Sets the pairing mode for the following merges (process-wide).
void set_pairing_mode(PairingMode mode);
/// The pairing mode in effect.
PairingMode pairing_mode();

/// A class of lookups: the tag of the incoming subrecord, its key field
/// (-1 for whole bytes) and the key's width.
struct PairingClass {
    uint32_t tag = 0;
    int keyField = -1;
    uint32_t keyWidth = 0;
    bool operator<(const PairingClass& o) const {
        if (tag != o.tag) return tag < o.tag;
        if (keyField != o.keyField) return keyField < o.keyField;
        return keyWidth < o.keyWidth;
    }
};

/// The blocks of one record that pair with each key of one class: for each
/// key the ascending positions of the block heads, and for each head the
/// keys it was filed under.
struct PairingTable {
    std::unordered_map<std::string, std::vector<int>> heads;
    std::unordered_map<int, std::vector<std::string>> keysOfHead;
};

/// The index of one merge_record call: tables over the accumulated record A
/// (kept up to date block by block) and over the incoming record m (which
/// the pairing never sees change).
struct PairingIndex {
    Record* A = nullptr;
    Record* m = nullptr;
    bool wanted = false;  // the mode and the records' sizes ask for the tables
    bool built = false;   // A's head lists were made (at the first lookup)
    bool usable = false;  // false: pair by scanning
    std::map<PairingClass, PairingTable> accTables;
    std::map<PairingClass, PairingTable> inTables;
    /// Members of each head of A as last filed, to check what a change touched.
    std::unordered_map<int, std::vector<int>> membersOfHead;
};

/// Prepares the index for merging m into A. Its tables are made at the
/// first lookup, when the mode (or, automatically, the records' sizes) asks
/// for them and A's blocks are plain chains; otherwise lookups fail and the
/// caller scans.
void pairing_index_init(PairingIndex& index, Record* A, Record* m);

/// What the index knows about the top-level subrecord s of m: whether its
/// key can be read (a key that cannot be read pairs with nothing), the
/// ascending head positions of A's blocks that
/// pair with it (none: no block does), and how many blocks of m before s
/// pair the same way.
struct PairingLookup {
    bool keyReadable = false;
    const std::vector<int>* heads = nullptr;
    int occurrence = 0;
};

/// Fills `out` for s; false when the index is not usable and the caller must
/// scan.
bool pairing_index_lookup(PairingIndex& index, SubRecord* s, PairingLookup& out);

/// Tells the index that the block headed at position k of A may have
/// changed (values, links, new members) and that subrecords from
/// `firstAppended` on were appended; k -1 when nothing changed.
void pairing_index_block_changed(PairingIndex& index, int k, int firstAppended);
