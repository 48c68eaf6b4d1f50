// Pattern lists: the parser and the matchers for records and subrecords.
#include "sort_pattern.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "attached.h"
#include "sort.h"
#include "sort_pattern_index.h"

namespace {

// Turns selection text into groups of record and subrecord patterns, then tests records and
// subrecords against them. The parser cuts the text at ":", then ";", then ",", and the matchers
// walk the groups in written order until one selects. Numeric conditions become operator bits, and
// a field passes a condition when the bits of its comparison overlap the bits asked for. Results
// are positions or indexes, so 0 is a success and callers must test for -1. An attached index
// replaces the walk only while its stored count equals the size of the list it describes.
constexpr const char* kModule = "sort";

/// Commas inside each complete pair of parentheses become "+", so that a
/// field filter such as (NPDT,Level) survives the split at ",".
void protect_parenthesised_commas(std::string& term) {
    size_t open = term.find('(');
    while (open != std::string::npos) {
        size_t close = term.find(')', open + 1);
        if (close == std::string::npos) break;
        // "+" is the separator prepare_subrecord_pattern splits names at, so "(NPDT,Level)"
        // arrives there as "(NPDT+Level)". Without a closing parenthesis the commas stay and still
        // separate patterns.
        for (size_t i = open + 1; i < close; ++i)
            if (term[i] == ',') term[i] = '+';
        open = term.find('(', close + 1);
    }
}

/// True when the record pattern selects the record.
bool record_pattern_selects(const Record& record, const std::string& p) {
    // "!*" and "*!": the records that are to be written.
    if ((p == "!*" || p == "*!") && record.writeState == 0) return true;
    if (p == "*") return true;
    if (!p.empty() && p[0] == '^') {
        // Exactly the type, or exactly the name behind the type prefix.
        if (find_text(record.type.text(), p.c_str()) != -1) return true;
        // The name starts after five characters, the type and "_": "^dagger" selects the id
        // "WEAP_dagger", "^dag" does not. A shorter id counts as an empty name, so the pointer
        // never passes its end.
        size_t idLength = bounded_length(record.id, 80);
        const char* name = idLength >= 5 ? record.id + 5 : "";
        return find_text(name, p.c_str()) != -1;
    }
    // An unanchored pattern may match anywhere in the id, type prefix included. A "!*" for a
    // record whose writeState is not 0 also ends here, as ordinary text.
    return find_text(record.id, p.c_str()) != -1;
}

// Decides which fields conditions apply to. Of these codes, 'f' is compared as a float and the
// others as integers.
bool is_numeric_code(char code) {
    return code == 'i' || code == 'I' || code == 'f' || code == 'w' || code == 'B';
}

/// The comparison of an integer field value with a condition's number, as
/// operator bits.
int32_t compare_integer(int32_t x, int32_t value) {
    int32_t result = 0;
    if (x == value) result |= COND_EQUAL;
    if (x > value) result |= COND_GREATER;
    if (x < value) result |= COND_LESS;
    // Exactly one of the two bit results is set beside exactly one order result. For x = 6 and
    // value = 4 the result is 2 + 16 = 18; with value 0 no bit can be shared.
    result |= (x & value) != 0 ? COND_SHARES_BIT : COND_SHARES_NO_BIT;
    return result;
}

/// The comparison of a float field value with a condition's band.
int32_t compare_float(double v, const FieldCondition& c) {
    int32_t result = 0;
    // For the number 10 the band runs from 9.9999 to 10.0001, so 10.00005 is equal and 10.5 is
    // greater. A NaN sets no bit and therefore meets no condition, negated ones included.
    if (c.low < v && v < c.high) result |= COND_EQUAL;
    if (v > c.high) result |= COND_GREATER;
    if (v < c.low) result |= COND_LESS;
    return result;
}

/// True when every condition holds for the numeric field at `field`, of the
/// given type code and width (only the bytes inside the field are read).
bool numeric_field_matches(const uint8_t* field, uint32_t width, char code,
                           const std::vector<FieldCondition>& conditions) {
    // The zero fill widens narrow fields without a sign: on a little-endian machine a one-byte
    // 0xFF compares as 255, while four such bytes give -1.
    uint8_t raw[4] = {0, 0, 0, 0};
    std::memcpy(raw, field, width < 4 ? width : 4);
    if (code == 'f') {
        float f;
        std::memcpy(&f, raw, 4);
        double v = f;
        for (const FieldCondition& c : conditions)
            if ((c.operators & compare_float(v, c)) == 0) return false;
        return true;
    }
    uint32_t u;
    std::memcpy(&u, raw, 4);
    // Narrow fields keep only their own low bytes (the copy above already
    // zero-fills the rest).
    int32_t x = static_cast<int32_t>(u);
    // Conditions are joined by "and": ">10<20" yields two, so 15 passes both and 25 fails the
    // second.
    for (const FieldCondition& c : conditions)
        if ((c.operators & compare_integer(x, c.intValue)) == 0) return false;
    return true;
}

/// Parses conditions into `out`, keeping at most `limit` of them (no limit
/// for a negative one).
void parse_conditions_into(const char* pattern, std::vector<FieldCondition>& out, int limit) {
    if (!pattern) return;
    // Collects operators until a number completes the condition. Operators with no number after
    // them are never stored.
    FieldCondition current;
    for (const char* p = pattern; *p;) {
        char ch = *p;
        if (ch >= '0' && ch <= '9') {
            // The number is its run of digits and dots.
            const char* end = p;
            while ((*end >= '0' && *end <= '9') || *end == '.') ++end;
            std::string number(p, static_cast<size_t>(end - p));
            // Only the digits before the dot count for integer fields: "2.5" compares as 2 there,
            // but as the band around 2.5 in float fields.
            long long whole = 0;
            for (const char* d = p; d < end && *d >= '0' && *d <= '9'; ++d) {
                whole = whole * 10 + (*d - '0');
                if (whole > INT32_MAX) whole = INT32_MAX;  // saturate, no overflow
            }
            double f = std::strtod(number.c_str(), nullptr);
            current.intValue = static_cast<int32_t>(whole);
            current.low = f - 0.0001;
            current.high = f + 0.0001;
            int32_t& ops = current.operators;
            // A bare number means equality. This comes before the negation below, so "!5" is first
            // 8 + 1 = 9 and then 6, less or greater.
            if ((ops & (COND_EQUAL | COND_GREATER | COND_LESS)) == 0) ops |= COND_EQUAL;
            // The bit test has its own opposite, so "&!4" (16 + 1 + 8) becomes 32 alone. Otherwise
            // the flip clears the negate bit and swaps the order bits for their complement: ">!5"
            // is 2 + 8 = 10 and becomes 5, equal or less.
            if ((ops & COND_NEGATE) && (ops & COND_SHARES_BIT))
                ops = COND_SHARES_NO_BIT;
            else if (ops & COND_NEGATE)
                ops ^= 15;
            // "<=>5" gives 7, which every integer meets, and "!<=>5" gives 15 and then 0, which
            // nothing meets.
            if (ops != 0 && ops != 7) {
                // Reaching the limit ends the parse, so the earliest conditions are the ones kept.
                if (limit >= 0 && static_cast<int>(out.size()) >= limit) return;
                out.push_back(current);
            }
            // A kept condition is done; a dropped one (always true or never
            // anything) is cleared so it does not spill into the next.
            current = FieldCondition();
            p = end;
            continue;
        }
        // Operators add up, so ">=" is 2 + 1 = 3. A character that is no operator, digit or listed
        // sign ends the reading, a space or minus included: ">10(Level)" stops at "(".
        if (ch == '>')
            current.operators |= COND_GREATER;
        else if (ch == '<')
            current.operators |= COND_LESS;
        else if (ch == '=')
            current.operators |= COND_EQUAL;
        else if (ch == '!')
            current.operators |= COND_NEGATE;
        else if (ch == '&')
            current.operators = COND_SHARES_BIT | COND_EQUAL;
        else
            break;
        ++p;
    }
}

}  // namespace

std::unique_ptr<PatternList> parse_pattern_list(const char* text) {
    if (!text) return nullptr;
    std::string composed = text;
    // One ";" anywhere in the text turns this expansion off. "iron" becomes "iron;*:*;iron", and
    // the order matters: a record with "iron" in its id is taken whole by the first group before
    // the second is tried.
    if (composed.find(';') == std::string::npos) composed = composed + ";*:*;" + composed;

    auto list = std::make_unique<PatternList>();
    for (const std::string& groupText : split_text(composed.c_str(), ':')) {
        PatternGroup group;
        std::vector<std::string> terms = split_text(groupText.c_str(), ';');
        // The last piece holds the subrecord patterns and those before it the record patterns. It
        // is copied before pop_back destroys it, and relies on split_text giving at least one
        // piece.
        std::string subrecordPart = terms.back();
        terms.pop_back();
        group.recordPatterns = std::move(terms);
        // Must run before the split at "," below, or a field filter would be torn into two
        // patterns.
        protect_parenthesised_commas(subrecordPart);
        group.subrecordPatterns = split_text(subrecordPart.c_str(), ',');
        group.subrecordIndex = subrecord_pattern_index_build(group.subrecordPatterns);
        list->groups.push_back(std::move(group));
    }
    // A shorter list keeps no record index, and match_record then tests its groups one by one.
    if (list->groups.size() >= kPatternIndexMinimum) {
        std::vector<std::vector<std::string>> recordPatterns;
        recordPatterns.reserve(list->groups.size());
        for (const PatternGroup& g : list->groups) recordPatterns.push_back(g.recordPatterns);
        list->recordIndex = record_pattern_index_build(recordPatterns);
    }
    return list;
}

void free_pattern_list(std::unique_ptr<PatternList>& list) { list.reset(); }

int match_record(const Record* record, const PatternList* list, int firstGroup) {
    // Checked before the record, so no list gives 0 even when the record is none too.
    if (!list) return 0;
    if (!record) return -1;
    if (firstGroup < 0) firstGroup = 0;
    int groupCount = static_cast<int>(list->groups.size());
    if (list->recordIndex && list->recordIndex->groupCount == list->groups.size()) {
        int g = record_pattern_index_match(*list->recordIndex, *record, firstGroup);
        // The index answers with a position in the whole list, while callers expect one relative
        // to firstGroup: group 3 found from 2 on is returned as 1.
        return g == -1 ? -1 : g - firstGroup;
    }
    for (int g = firstGroup; g < groupCount; ++g)
        for (const std::string& p : list->groups[g].recordPatterns)
            if (record_pattern_selects(*record, p)) return g - firstGroup;
    return -1;
}

int parse_field_conditions(const char* pattern, FieldCondition* conditions, int capacity) {
    if (!conditions || capacity <= 0) return 0;
    for (int i = 0; i < capacity; ++i) conditions[i] = FieldCondition();
    std::vector<FieldCondition> kept;
    parse_conditions_into(pattern, kept, capacity);
    for (size_t i = 0; i < kept.size(); ++i) conditions[i] = kept[i];
    return static_cast<int>(kept.size());
}

std::vector<FieldCondition> parse_field_conditions(const char* pattern) {
    std::vector<FieldCondition> kept;
    parse_conditions_into(pattern, kept, -1);
    return kept;
}

PreparedSubrecordPattern prepare_subrecord_pattern(const char* pattern) {
    PreparedSubrecordPattern prepared;
    if (!pattern) return prepared;
    // Names come from the first parenthesised part only; an unclosed one runs to the end of the
    // pattern.
    if (const char* open = std::strchr(pattern, '(')) {
        prepared.hasNames = true;
        const char* close = std::strchr(open + 1, ')');
        std::string namePart = close ? std::string(open + 1, static_cast<size_t>(close - open - 1))
                                     : std::string(open + 1);
        prepared.names = split_text(namePart.c_str(), '+');
    }
    prepared.conditions = parse_field_conditions(pattern);
    return prepared;
}

int match_subrecord(const SubRecord* sub, const char* pattern) {
    if (!pattern) return 0;
    // Reads the pattern afresh on each call; prepare it once when testing many subrecords.
    return match_prepared_subrecord(sub, pattern, prepare_subrecord_pattern(pattern));
}

int match_prepared_subrecord(const SubRecord* sub, const char* pattern, const PreparedSubrecordPattern& prepared) {
    if (!pattern) return 0;
    if (!sub) return -1;
    const char* tag = sub->type.text();

    std::string filter;
    bool hasFilter = false;
    if (prepared.hasNames) {
        // The first name the tag contains is used up by the tag; a single
        // name left over filters the fields.
        const std::vector<std::string>& names = prepared.names;
        // names.size() stands for "the tag contains none of the names".
        size_t usedUp = names.size();
        for (size_t i = 0; i < names.size(); ++i)
            if (find_text(tag, names[i].c_str()) != -1) {
                usedUp = i;
                break;
            }
        // For "(NPDT,Level)" an NPDT subrecord uses up the first name and filters by "Level";
        // another tag leaves two names and fails. For "(Level)" with a tag not containing it, the
        // one name is the filter.
        size_t left = names.size() - (usedUp < names.size() ? 1 : 0);
        if (left >= 2) return -1;
        if (left == 1) {
            filter = names[usedUp == 0 ? 1 : 0];
            hasFilter = true;
        }
    } else {
        int at = find_text(tag, pattern);
        if (at != -1) return at;
    }

    if (const SubRecordLayout* layout = sub->layout()) {
        const std::vector<FieldCondition>& conditions = prepared.conditions;
        // A zero width marks the end of a layout with fewer than kMaxLayoutFields fields.
        for (int i = 0; i < kMaxLayoutFields && layout->widths[i] != 0; ++i) {
            const char* name = layout->fieldNames[i];
            if (!name || !name[0]) continue;
            // The first character of a field name is its type code, so the filter is compared with
            // what follows it.
            if (hasFilter && find_text(name + 1, filter.c_str()) == -1) continue;
            uint32_t width = layout->widths[i];
            uint32_t offset = layout->offsets[i];
            // A layout that does not fit the data any more (the size changed)
            // has nothing to compare from here on.
            if (!sub->data || uint64_t(offset) + width > sub->size) break;
            const uint8_t* field = sub->data + offset;
            char code = name[0];
            // Without conditions numeric fields cannot match. Text fields are searched for the
            // whole pattern either way.
            if (!conditions.empty() && is_numeric_code(code)) {
                if (numeric_field_matches(field, width, code, conditions)) return i;
            } else if (code == 's') {
                const char* chars = reinterpret_cast<const char*>(field);
                std::string fieldText(chars, bounded_length(chars, width));
                if (find_text(fieldText.c_str(), pattern) != -1) return i;
            }
        }
        // Data with a layout is never searched as plain text, even when no field matched.
        return -1;
    }

    if (!sub->data) return -1;
    if (sub->data[sub->size] == 0) return find_text(sub->text(), pattern);
    std::string dataText(sub->text(), bounded_length(sub->text(), sub->size));
    return find_text(dataText.c_str(), pattern);
}

int match_subrecord_list(const SubRecord* sub, const std::vector<std::string>* list) {
    if (!list) return 0;
    if (!sub) return -1;
    for (const std::string& p : *list) {
        int result = match_subrecord(sub, p.c_str());
        if (result != -1) return result;
    }
    return -1;
}

int match_subrecord_group(const SubRecord* sub, const PatternGroup& group) {
    if (!sub) return -1;
    const SubrecordPatternIndex* index = group.subrecordIndex.get();
    // A differing count means the index no longer describes the patterns, so the list is walked
    // instead.
    if (index && index->patternCount == group.subrecordPatterns.size())
        return subrecord_pattern_index_match(*index, *sub, group.subrecordPatterns);
    return match_subrecord_list(sub, &group.subrecordPatterns);
}

int match_record_and_subrecord(const Record* record, const SubRecord* sub, const PatternList* list) {
    // The line number is part of the program's documented stop message.
    if (!record && !sub) fatal_error(kModule, 402, "rec || subRec");
    if (!list) return -2;
    // A given subrecord decides the record, overriding the one passed in.
    if (sub) record = sub->rootRecord;
    int groupCount = static_cast<int>(list->groups.size());
    for (int g = 0; g < groupCount;) {
        int k = match_record(record, list, g);
        if (k == -1) return -1;
        // k counts from g, so the group is their sum: g = 1 and k = 2 mean group 3, and the search
        // resumes at 4 if its subrecord patterns fail.
        const PatternGroup& group = list->groups[g + k];
        const SubrecordPatternIndex* index = group.subrecordIndex.get();
        if (index && index->patternCount == group.subrecordPatterns.size()) {
            // "*" selects even without a subrecord, as in the walk below.
            if (index->hasStar || (sub && subrecord_pattern_index_match(*index, *sub, group.subrecordPatterns) != -1))
                return g + k;
            g = g + k + 1;
            continue;
        }
        for (const std::string& p : group.subrecordPatterns) {
            if (p == "*") return g + k;
            if (sub && match_subrecord(sub, p.c_str()) >= 0) return g + k;
        }
        g = g + k + 1;
    }
    return -1;
}

void for_each_matching_record(ESM& esm, const char* text, const RecordVisitor& visitor) {
    if (!text || !visitor) return;
    std::unique_ptr<PatternList> list = parse_pattern_list(text);
    int count = esm.recordCount;
    // The count taken beforehand keeps appended records out, and the live bounds stop the loop if
    // the visitor shrinks the array.
    for (int i = 0; i < count && i < esm.recordCount && i < esm.recordCapacity(); ++i) {
        Record* record = esm.records[i].get();
        if (!record) continue;
        int k = match_record(record, list.get());
        if (k == -1) continue;
        // Only the first selecting group is reported, even if later ones select the record too.
        // The patterns belong to the list, so the visitor must not keep the reference after this
        // function returns.
        visitor(*record, list->groups[k].subrecordPatterns);
    }
    free_pattern_list(list);
}
