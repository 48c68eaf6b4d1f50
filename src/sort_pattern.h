// Pattern lists: the small selection language of the options and of queries.
// A pattern list selects records by ID or type and, within them, subrecords
// by tag, by text or by numeric conditions on their fields.
//
//   X                   X;*:*;X (records whose ID contains X, whole; or, in
//                       any record, the subrecords that X selects)
//   NPC_;*              every NPC_ record with all its subrecords
//   ^CELL;^WEAP;FRMR,NAME:^NPC_;>10(Level)
//                       two groups: CELL and WEAP records with their FRMR and
//                       NAME subrecords, and NPC_ records with their
//                       subrecords having a numeric field Level above 10
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "esm_readwrite_model.h"

struct RecordPatternIndex;
struct SubrecordPatternIndex;

/// One group of a pattern list: record patterns (a group written without
/// ";" has none and selects nothing) and the subrecord patterns that apply
/// within the records they select.
struct PatternGroup {
    std::vector<std::string> recordPatterns;
    std::vector<std::string> subrecordPatterns;
    /// Built by the parser for a long list of subrecord patterns.
    std::shared_ptr<const SubrecordPatternIndex> subrecordIndex = nullptr;
};

/// A parsed pattern list: its groups in the order written.
/// A list the parser made keeps indexes of its long pattern lists, which
/// describe the patterns as parsed: a list is not changed after parsing
/// (one built by hand has no indexes and is matched pattern by pattern).
struct PatternList {
    std::vector<PatternGroup> groups;
    /// Built by the parser for a list of many groups.
    std::shared_ptr<const RecordPatternIndex> recordIndex;
};

/// Operator bits of a FieldCondition.
enum : int32_t {
    COND_EQUAL = 1,
    COND_GREATER = 2,
    COND_LESS = 4,
    COND_NEGATE = 8,  // only while parsing
    COND_SHARES_BIT = 16,
    COND_SHARES_NO_BIT = 32,
};

/// One numeric test read from the start of a subrecord pattern. The float
/// band is kept in double precision: a float32 band of +-0.0001 vanishes for
/// magnitudes above about a thousand, so "=4096" could never match 4096.
struct FieldCondition {
    int32_t operators = 0;
    int32_t intValue = 0;
    double low = 0;   // the number as a float, minus 0.0001
    double high = 0;  // the number as a float, plus 0.0001
};

/// The customary capacity of a condition array. match_subrecord is not bound
/// by it: it honours every condition a pattern holds.
constexpr int kFieldConditionCapacity = 28;

/// Parses a pattern list. A text without ";" is read as X;*:*;X. Returns
/// none for no text. Texts of any length are accepted.
std::unique_ptr<PatternList> parse_pattern_list(const char* text);

/// Releases a pattern list (none is fine) and leaves `list` empty.
void free_pattern_list(std::unique_ptr<PatternList>& list);

/// Index (counted from `firstGroup`) of the first group from `firstGroup` on
/// whose record patterns select the record; -1 for none. 0 when the list is
/// none; -1 when the record is none.
int match_record(const Record* record, const PatternList* list, int firstGroup = 0);

/// Reads operators and numbers from the start of the pattern into at most
/// `capacity` conditions (cleared first); returns the number kept.
int parse_field_conditions(const char* pattern, FieldCondition* conditions, int capacity);
/// The same without a limit on the number of conditions.
std::vector<FieldCondition> parse_field_conditions(const char* pattern);

/// What match_subrecord reads from a pattern before it looks at the
/// subrecord: the field names of a parenthesised part and the numeric
/// conditions. Prepared once, a pattern is matched against many subrecords
/// without reading it again (a pattern may be long).
struct PreparedSubrecordPattern {
    bool hasNames = false;  // the pattern holds "("
    std::vector<std::string> names;
    std::vector<FieldCondition> conditions;
};

/// Reads the pattern for match_prepared_subrecord.
PreparedSubrecordPattern prepare_subrecord_pattern(const char* pattern);
/// match_subrecord with the pattern prepared.
int match_prepared_subrecord(const SubRecord* sub, const char* pattern, const PreparedSubrecordPattern& prepared);

/// Tests one subrecord pattern: -1 for no match, else the position of the
/// tag match or the index of the first matching field (or the position of
/// the text in layout-less data). 0 when the pattern is none; -1 when the
/// subrecord is none.
int match_subrecord(const SubRecord* sub, const char* pattern);

/// The first result of match_subrecord over the list that is not -1, else
/// -1. 0 when the list is none; -1 when the subrecord is none.
int match_subrecord_list(const SubRecord* sub, const std::vector<std::string>* list);
/// match_subrecord_list over the group's subrecord patterns, through the
/// group's index when it has one.
int match_subrecord_group(const SubRecord* sub, const PatternGroup& group);

/// Index of the group that selects the record (or the subrecord within its
/// record), -1 for none, -2 when the list is none. Without a subrecord a
/// group selects a record only when one of its subrecord patterns is "*".
/// Record and subrecord must not both be none.
int match_record_and_subrecord(const Record* record, const SubRecord* sub, const PatternList* list);

/// Called with a selected record and the subrecord patterns of the group
/// that selected it.
using RecordVisitor = std::function<void(Record& record, const std::vector<std::string>& subrecordPatterns)>;

/// Parses the text and calls the visitor for each record of the ESM, in
/// array order, that the list selects. Records the visitor appends are not
/// visited. Nothing happens for no text.
void for_each_matching_record(ESM& esm, const char* text, const RecordVisitor& visitor);
