// Indexes of long pattern lists: an automaton that finds many texts at once,
// and the record and subrecord pattern indexes built on it.
#include "sort_pattern_index.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "attached.h"
#include "sort.h"
#include "sort_pattern.h"

// Finds the first entry of a long pattern list that fits a record or subrecord without trying each
// entry in turn. Patterns that only need their text found go into one automaton, whose ids are
// mapped back to group or list positions; the rest go into lookup lists or are tried singly. Both
// match functions gather candidates from these sources and keep the lowest position, so list order
// decides. The automaton is built in two steps: a tree of folded characters, then fail and output
// links.
FoldedMatcher folded_matcher_build(const std::vector<std::string>& patterns) {
    FoldedMatcher m;
    m.nodes.emplace_back();
    auto child = [&m](int node, unsigned char c) {
        for (const auto& [ch, to] : m.nodes[static_cast<size_t>(node)].edges)
            if (ch == c) return to;
        return -1;
    };
    for (size_t id = 0; id < patterns.size(); ++id) {
        const std::string& p = patterns[id];
        // The id is still the position in the caller's list, so a skipped pattern leaves a gap
        // instead of shifting later ids.
        if (p.empty()) continue;
        int node = 0;
        for (char raw : p) {
            unsigned char c = fold_char(static_cast<unsigned char>(raw));
            int next = child(node, c);
            if (next == -1) {
                next = static_cast<int>(m.nodes.size());
                // The edge is added before the node list grows, since growing may move the nodes
                // and their edge lists.
                m.nodes[static_cast<size_t>(node)].edges.emplace_back(c, next);
                m.nodes.emplace_back();
            }
            node = next;
        }
        // Patterns that fold to the same text end at the same node, which then lists each of their
        // ids.
        m.nodes[static_cast<size_t>(node)].ids.push_back(static_cast<int>(id));
    }
    // Breadth first: a node's fail link and output link come from nodes
    // nearer the root, which are done by then.
    std::deque<int> queue;
    // A single character has no shorter suffix but the empty one, so these nodes fail to the root
    // and keep output -1.
    for (const auto& [c, to] : m.nodes[0].edges) {
        (void)c;
        m.nodes[static_cast<size_t>(to)].fail = 0;
        queue.push_back(to);
    }
    while (!queue.empty()) {
        int node = queue.front();
        queue.pop_front();
        for (const auto& [c, to] : m.nodes[static_cast<size_t>(node)].edges) {
            int f = m.nodes[static_cast<size_t>(node)].fail;
            int target = -1;
            // Shortens the suffix until it can be extended by c. With "abcd" and "bc", node "ab"
            // fails to "b", which has an edge for c, so "abc" fails to "bc".
            for (;;) {
                target = child(f, c);
                if (target != -1 || f == 0) break;
                f = m.nodes[static_cast<size_t>(f)].fail;
            }
            if (target == -1 || target == to) target = 0;
            FoldedMatcher::Node& n = m.nodes[static_cast<size_t>(to)];
            n.fail = target;
            const FoldedMatcher::Node& t = m.nodes[static_cast<size_t>(target)];
            // Skips suffixes that end no pattern. In the example above "abc" gets output "bc", so
            // a scan of "abcd" reports "bc" on the way.
            n.output = !t.ids.empty() ? target : t.output;
            queue.push_back(to);
        }
    }
    return m;
}

namespace {

/// The smallest group of the ascending list that is at least `from`, or
/// INT_MAX.
int first_from(const std::vector<int>& groups, int from) {
    // The binary search needs ascending lists; the builder ensures this by adding groups in rising
    // order.
    auto at = std::lower_bound(groups.begin(), groups.end(), from);
    return at == groups.end() ? INT_MAX : *at;
}

/// True when the pattern's result depends on its text being found
/// somewhere the subrecord shows, and nothing else.
bool plain_subrecord_pattern(const std::string& p) {
    // Whatever is refused here goes to closerSlots and is tried singly. Empty patterns must be
    // refused because the matcher drops them.
    if (p.empty() || p[0] == '^' || p.find('(') != std::string::npos) return false;
    return parse_field_conditions(p.c_str()).empty();
}

}  // namespace

std::shared_ptr<const RecordPatternIndex> record_pattern_index_build(
    const std::vector<std::vector<std::string>>& recordPatterns) {
    auto index = std::make_shared<RecordPatternIndex>();
    std::vector<std::string> parts;
    for (size_t g = 0; g < recordPatterns.size(); ++g) {
        int group = static_cast<int>(g);
        for (const std::string& p : recordPatterns[g]) {
            if (p == "*" || p.empty()) {
                // An empty pattern occurs in every ID.
                if (index->alwaysGroups.empty() || index->alwaysGroups.back() != group)
                    index->alwaysGroups.push_back(group);
                continue;
            }
            if (p[0] == '^') {
                // The key lacks the "^" and is folded, as the lookups fold the record's type and
                // name.
                std::vector<int>& list = index->exactGroups[folded_text(std::string_view(p).substr(1))];
                if (list.empty() || list.back() != group) list.push_back(group);
                continue;
            }
            if ((p == "!*" || p == "*!") && (index->activeGroups.empty() || index->activeGroups.back() != group))
                index->activeGroups.push_back(group);
            // Also the text itself, found in the ID like any other.
            parts.push_back(p);
            // Grows in step with parts, so a matcher id indexes both.
            index->partGroup.push_back(group);
        }
    }
    index->parts = folded_matcher_build(parts);
    index->groupCount = recordPatterns.size();
    return index;
}

int record_pattern_index_match(const RecordPatternIndex& index, const Record& record, int firstGroup) {
    int best = first_from(index.alwaysGroups, firstGroup);
    if (record.writeState == 0) best = std::min(best, first_from(index.activeGroups, firstGroup));
    if (!index.exactGroups.empty()) {
        const char* type = record.type.text();
        auto byType = index.exactGroups.find(folded_text(type));
        if (byType != index.exactGroups.end()) best = std::min(best, first_from(byType->second, firstGroup));
        size_t idLength = bounded_length(record.id, 80);
        // The name starts after the first five characters of the ID; a shorter ID counts as an
        // empty name instead of being read past its end.
        const char* name = idLength >= 5 ? record.id + 5 : "";
        auto byName = index.exactGroups.find(folded_text(name));
        if (byName != index.exactGroups.end()) best = std::min(best, first_from(byName->second, firstGroup));
    }
    folded_matcher_scan(index.parts, record.id, std::strlen(record.id), [&](int id) {
        int g = index.partGroup[static_cast<size_t>(id)];
        // Hits arrive in text order, not group order. With firstGroup 3 and hits for groups 7, 2
        // and 5, best becomes 7, ignores 2 and ends at 5.
        if (g >= firstGroup && g < best) best = g;
    });
    return best == INT_MAX ? -1 : best;
}

std::shared_ptr<const SubrecordPatternIndex> subrecord_pattern_index_build(const std::vector<std::string>& patterns) {
    auto index = std::make_shared<SubrecordPatternIndex>();
    std::vector<std::string> plain;
    // Below the minimum every pattern becomes a closer slot, and the matcher is just a root that
    // reports nothing.
    const bool useMatcher = patterns.size() >= kPatternIndexMinimum;
    for (size_t i = 0; i < patterns.size(); ++i) {
        index->prepared.push_back(prepare_subrecord_pattern(patterns[i].c_str()));
        if (useMatcher && plain_subrecord_pattern(patterns[i])) {
            plain.push_back(patterns[i]);
            // Translates matcher ids to list positions: if positions 0, 2 and 5 are plain, id 1
            // stands for position 2.
            index->plainSlot.push_back(static_cast<int>(i));
        } else {
            index->closerSlots.push_back(static_cast<int>(i));
        }
    }
    index->plain = folded_matcher_build(plain);
    index->patternCount = patterns.size();
    index->hasStar = std::find(patterns.begin(), patterns.end(), "*") != patterns.end();
    return index;
}

// The patterns must be the list the index was built from, because slots index both it and the
// prepared patterns.
int subrecord_pattern_index_match(const SubrecordPatternIndex& index, const SubRecord& sub,
                                  const std::vector<std::string>& patterns) {
    // The first plain pattern found in a text the subrecord shows to
    // match_subrecord: its tag, then its text fields (as far as the layout
    // fits the data), or its data as text when it has no layout.
    int best = INT_MAX;
    auto note = [&](int id) { best = std::min(best, index.plainSlot[static_cast<size_t>(id)]); };
    const char* tag = sub.type.text();
    folded_matcher_scan(index.plain, tag, std::strlen(tag), note);
    if (const SubRecordLayout* layout = sub.layout()) {
        for (int i = 0; i < kMaxLayoutFields && layout->widths[i] != 0; ++i) {
            const char* name = layout->fieldNames[i];
            if (!name || !name[0]) continue;
            uint32_t width = layout->widths[i];
            uint32_t offset = layout->offsets[i];
            // The sum is taken in 64 bits so that it cannot wrap. The first named field that
            // overruns the data ends the scan.
            if (!sub.data || uint64_t(offset) + width > sub.size) break;
            if (name[0] != 's') continue;
            const char* chars = reinterpret_cast<const char*>(sub.data + offset);
            folded_matcher_scan(index.plain, chars, bounded_length(chars, width), note);
        }
    } else if (sub.data) {
        const char* chars = sub.text();
        folded_matcher_scan(index.plain, chars, bounded_length(chars, sub.size), note);
    }
    // The patterns that need a closer look and stand before it.
    for (int slot : index.closerSlots) {
        // Slots ascend, so nothing later can win. With best 7 and closer slots 2, 5 and 9, only 2
        // and 5 are tried.
        if (slot >= best) break;
        size_t at = static_cast<size_t>(slot);
        if (match_prepared_subrecord(&sub, patterns[at].c_str(), index.prepared[at]) != -1) {
            best = slot;
            break;
        }
    }
    if (best == INT_MAX) return -1;
    size_t at = static_cast<size_t>(best);
    // The search above settles only which pattern wins; the value returned comes from matching
    // that one pattern in full.
    return match_prepared_subrecord(&sub, patterns[at].c_str(), index.prepared[at]);
}
