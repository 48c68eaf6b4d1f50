// Finding the counterparts of many subrecords in one record at once.
//
// find_matching_subrecord scans the whole record for each subrecord it is
// asked about, so pairing every inventory entry of one version of a record
// with the other version costs the product of their sizes. The index below
// gives the very same answers from tables made with one such scan per kind
// of question (the tag, the key field and its width), and asks the scan
// itself while the record is small or only a few questions came.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "esm_readwrite.h"

/// Which way a SubrecordMatchIndex answers: scans for small records and the
/// first questions, then tables (the default); always by tables; always by
/// scans. Tests compare the last two.
enum class MatchIndexMode { Automatic, Indexed, Scanned };

/// Sets the mode for the following lookups (process-wide).
void set_match_index_mode(MatchIndexMode mode);

/// Tables over one record that stands still while it is asked about: for
/// each kind of question, the first block head (in the scan's order) under
/// each key. Holds views of the record's data, so it lives no longer than
/// the record stays unchanged.
struct SubrecordMatchIndex {
    /// The tables of one kind of question.
    struct Table {
        uint32_t tag = 0;
        int keyField = -1;       // -1: the whole data is the key
        uint32_t keyWidth = 0;   // unused for the whole data
        std::unordered_map<std::string_view, int> firstHead;
    };
    /// The first standalone subrecord of one tag and layout, for the
    /// fallback of values without key.
    struct Standalone {
        uint32_t tag = 0;
        const SubRecordLayout* layout = nullptr;
        int index = -1;
    };
    Record* record = nullptr;
    int scansLeft = 0;  // questions still answered by scanning
    std::vector<Table> tables;
    std::vector<Standalone> standalones;
};

/// Prepares the index over `record` (which may be none).
void match_index_init(SubrecordMatchIndex& index, Record* record);

/// The same as find_matching_subrecord(index.record, s).
SubRecord* match_index_find(SubrecordMatchIndex& index, SubRecord* s);
