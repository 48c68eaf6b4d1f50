// Indexes of long pattern lists. Matching a record against a list tries the
// groups one after the other, and a subrecord against a group's subrecord
// patterns one after the other; with a list of many thousand patterns (a
// selection written out name by name) every record or subrecord then costs
// thousands of text searches. The indexes find, in one pass over the texts
// a record or subrecord shows, which of the plain patterns occur, so that
// only the patterns that need a closer look (numeric conditions, field
// filters, exact names of subrecords) are tried one by one. The answers are
// exactly those of trying every pattern in order.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "esm_readwrite_model.h"
#include "sort_pattern.h"

/// Many texts searched for at once in another text, ignoring case (as
/// find_text does), by the automaton of Aho and Corasick: one pass over the
/// text reports every pattern that occurs in it.
struct FoldedMatcher {
    struct Node {
        std::vector<std::pair<unsigned char, int>> edges;  // folded character, node
        int fail = 0;                                      // longest proper suffix that is a node
        int output = -1;                                   // nearest node on the fail chain that ends a pattern
        std::vector<int> ids;                              // patterns ending here
    };
    std::vector<Node> nodes;
};

/// Builds the matcher of the patterns; pattern i is reported as id i. Empty
/// patterns are left out (they occur everywhere; callers handle them).
FoldedMatcher folded_matcher_build(const std::vector<std::string>& patterns);

/// Calls `found` with the id of each pattern that occurs in the first
/// `length` characters of the text (once per occurrence).
template <typename F>
void folded_matcher_scan(const FoldedMatcher& m, const char* text, size_t length, F&& found);

/// The index of a whole pattern list's record patterns.
struct RecordPatternIndex {
    std::vector<int> alwaysGroups;  // groups with "*" (or an empty pattern)
    std::vector<int> activeGroups;  // groups with "!*" or "*!": the records to be written
    std::unordered_map<std::string, std::vector<int>> exactGroups;  // "^" name, folded
    FoldedMatcher parts;            // the other patterns, found anywhere in the ID
    std::vector<int> partGroup;     // group of each pattern of `parts`
    size_t groupCount = 0;          // groups of the list it was built for
};

/// The index of one group's subrecord patterns. A short list has no
/// matcher: all its patterns are tried one by one, prepared.
struct SubrecordPatternIndex {
    std::vector<PreparedSubrecordPattern> prepared;  // every pattern, in list order
    FoldedMatcher plain;           // patterns that only look for their text
    std::vector<int> plainSlot;    // their positions in the group's list
    std::vector<int> closerSlots;  // positions of the others, ascending
    size_t patternCount = 0;       // patterns of the list it was built for
    bool hasStar = false;          // the list holds "*"
};

/// Lists shorter than this are matched pattern by pattern (the record
/// patterns of a list, the subrecord patterns of a group).
constexpr size_t kPatternIndexMinimum = 16;

/// Builds the record pattern index of the groups' record patterns.
std::shared_ptr<const RecordPatternIndex> record_pattern_index_build(
    const std::vector<std::vector<std::string>>& recordPatterns);

/// The first group from `firstGroup` on whose record patterns select the
/// record, or -1 (absolute group numbers).
int record_pattern_index_match(const RecordPatternIndex& index, const Record& record, int firstGroup);

/// Builds the index of one group's subrecord patterns.
std::shared_ptr<const SubrecordPatternIndex> subrecord_pattern_index_build(const std::vector<std::string>& patterns);

/// match_subrecord_list through the index: the first result of
/// match_subrecord over the list that is not -1, else -1.
int subrecord_pattern_index_match(const SubrecordPatternIndex& index, const SubRecord& sub,
                                  const std::vector<std::string>& patterns);

// ---------------------------------------------------------------------------

template <typename F>
void folded_matcher_scan(const FoldedMatcher& m, const char* text, size_t length, F&& found) {
    if (m.nodes.empty()) return;
    int state = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        c = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
        for (;;) {
            int next = -1;
            for (const auto& [ch, to] : m.nodes[static_cast<size_t>(state)].edges)
                if (ch == c) {
                    next = to;
                    break;
                }
            if (next != -1) {
                state = next;
                break;
            }
            if (state == 0) break;
            state = m.nodes[static_cast<size_t>(state)].fail;
        }
        for (int out = m.nodes[static_cast<size_t>(state)].ids.empty() ? m.nodes[static_cast<size_t>(state)].output
                                                                         : state;
             out > 0; out = m.nodes[static_cast<size_t>(out)].output)
            for (int id : m.nodes[static_cast<size_t>(out)].ids) found(id);
    }
}
