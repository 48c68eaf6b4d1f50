// Pattern lists: parsing, record and subrecord matchers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attached.h"
#include "sort.h"
#include "sort_pattern.h"
#include "tes3_builder.h"

using namespace tes3;

namespace {

using Strings = std::vector<std::string>;

/// A record with just a type, an ID and a write state, for the record
/// matchers (which look at nothing else).
Record make_record(const char* type, const char* id, int writeState = 0) {
    Record r;
    r.type = Tag(type);
    // The copy is bounded by the size of the ID field and ends with a null, so a longer ID would
    // be cut, not run over.
    std::snprintf(r.id, sizeof r.id, "%s", id);
    r.writeState = writeState;
    return r;
}

/// Reads a one-record plugin and returns the ESM (the record is found with
/// record_by_id).
std::unique_ptr<ESM> one_record(const char* type, const std::vector<Sub>& subs) {
    // The returned ESM owns its records, so pointers from record_by_id or sub_of are good only
    // while the caller keeps it.
    return read_esm(File().header(0).record(type, subs).bytes());
}

/// The first subrecord with the tag in the first record of the type.
SubRecord* sub_of(ESM& esm, const char* type, const char* tag) {
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        // A slot of the record array may be empty, so the pointer is tested before the type is
        // read.
        if (!r || !r->type.is(type)) continue;
        for (SubRecord& s : r->subRecords)
            if (s.type.is(tag)) return &s;
    }
    // Reached when no record of the type holds the tag. Callers assert the pointer before they use
    // it.
    return nullptr;
}

/// A 52-byte NPDT with the given level and gold.
Bytes npdt52(uint16_t level, uint32_t gold = 0) { return u16(level) + zeros(46) + u32(gold); }

/// A 12-byte AIDT: hello, unknown, fight, flee, alarm, 3 unknown, flags.
Bytes aidt(uint8_t hello, uint8_t fight) {
    // Hello is field 0 and fight is field 2, which is why a match on the fight value is expected
    // to return 2 further down.
    return u8(hello) + u8(0) + u8(fight) + u8(0) + u8(0) + zeros(3) + u32(0);
}

// ---------------------------------------------------------------------------
// parse_pattern_list

struct ParseCase {
    const char* text;
    std::vector<std::pair<Strings, Strings>> groups;  // record, subrecord patterns
};

class ParsePatternList : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePatternList, GivesTheGroups) {
    const ParseCase& c = GetParam();
    auto list = parse_pattern_list(c.text);
    // ASSERT, not EXPECT, because the next line dereferences the list. The size check is an ASSERT
    // too, since the loop indexes both group lists.
    ASSERT_TRUE(list);
    ASSERT_EQ(list->groups.size(), c.groups.size()) << c.text;
    for (size_t g = 0; g < c.groups.size(); ++g) {
        EXPECT_EQ(list->groups[g].recordPatterns, c.groups[g].first) << c.text << " group " << g;
        EXPECT_EQ(list->groups[g].subrecordPatterns, c.groups[g].second) << c.text << " group " << g;
    }
}

// A text without ";" is read as X;*:*;X, so "NPC_" selects by record in group 0 and by subrecord
// in group 1. With "a:b" the doubled text is "a:b;*:*;a:b", and splitting it at ":" gives "a",
// "b;*", "*;a" and "b", the four groups expected. The part after the last ";" of a group is its
// comma-separated subrecord list; a comma inside closed parentheses becomes "+" so that it does
// not split the pattern.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParsePatternList,
    ::testing::Values(
        ParseCase{"NPC_", {{{"NPC_"}, {"*"}}, {{"*"}, {"NPC_"}}}},
        ParseCase{"NPC_;*", {{{"NPC_"}, {"*"}}}},
        ParseCase{"a;b(c,d),e", {{{"a"}, {"b(c+d)", "e"}}}},
        ParseCase{"^CELL;^WEAP;FRMR,NAME:^NPC_;>10(Level)",
                  {{{"^CELL", "^WEAP"}, {"FRMR", "NAME"}}, {{"^NPC_"}, {">10(Level)"}}}},
        // Several parenthesised parts, and commas between them kept.
        ParseCase{"x;>1(A,B),<2(C,D,E)", {{{"x"}, {">1(A+B)", "<2(C+D+E)"}}}},
        // An unclosed parenthesis protects nothing.
        ParseCase{"x;b(c,d", {{{"x"}, {"b(c", "d"}}}},
        // A group without ";" has no record patterns.
        ParseCase{"gold;*:stray", {{{"gold"}, {"*"}}, {{}, {"stray"}}}},
        // Without ";" the whole text is doubled around ";*:*;", colons and all.
        ParseCase{"a:b", {{{}, {"a"}}, {{"b"}, {"*"}}, {{"*"}, {"a"}}, {{}, {"b"}}}}));

TEST(ParsePatternListLimits, NoTextGivesNone) { EXPECT_EQ(parse_pattern_list(nullptr), nullptr); }

TEST(ParsePatternListLimits, LongTextsAreKeptWhole) {
    // Far beyond the 125 characters a fixed work area would allow.
    std::string longId(3000, 'q');
    auto list = parse_pattern_list(longId.c_str());
    ASSERT_TRUE(list);
    // Two groups because the text has no ";": the ID is the record pattern of the first group and
    // the subrecord pattern of the second.
    ASSERT_EQ(list->groups.size(), 2u);
    EXPECT_EQ(list->groups[0].recordPatterns, Strings{longId});
    EXPECT_EQ(list->groups[1].subrecordPatterns, Strings{longId});

    std::string names(20000, 'n');
    std::string text = "x;=5(" + names + ",Level)";
    list = parse_pattern_list(text.c_str());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->groups[0].subrecordPatterns, Strings{"=5(" + names + "+Level)"});
    // Freeing an empty pointer must be harmless, and freeing a real list must leave the caller's
    // pointer null, as the last check shows.
    std::unique_ptr<PatternList> none;
    free_pattern_list(list);
    free_pattern_list(none);
    EXPECT_EQ(list, nullptr);
}

// ---------------------------------------------------------------------------
// match_record

struct RecordCase {
    const char* text;
    const char* type;
    const char* id;
    int writeState;
    // The number of the first selecting group, counted from 0, or -1 when no group selects the
    // record.
    int expected;
};

class MatchRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(MatchRecord, SelectsTheGroup) {
    const RecordCase& c = GetParam();
    auto list = parse_pattern_list(c.text);
    Record r = make_record(c.type, c.id, c.writeState);
    EXPECT_EQ(match_record(&r, list.get()), c.expected) << c.text << " on " << c.id;
}

// An ID is the four-letter type, an underscore and the name, so "NPC__fargoth" is NPC_, then "_",
// then "fargoth". A plain pattern is searched in the whole ID and can therefore hit the type as
// well. A "^" pattern must equal either the type or the whole name: "^INFO" fits the type, "^INF"
// fits neither. "^" alone fits only an empty name, as in "TES3_".
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchRecord,
    ::testing::Values(
        RecordCase{"NPC_;*", "NPC_", "NPC__fargoth", 0, 0},
        RecordCase{"npc_;*", "NPC_", "NPC__fargoth", 0, 0},  // ignoring case
        RecordCase{"arGo;*", "NPC_", "NPC__fargoth", 0, 0},  // anywhere in the ID
        RecordCase{"NPC_;*", "WEAP", "WEAP_npc", 0, -1},
        RecordCase{"*;*", "WEAP", "WEAP_x", 1, 0},
        RecordCase{"!*;*", "WEAP", "WEAP_x", 0, 0},
        RecordCase{"!*;*", "WEAP", "WEAP_x", 1, -1},
        RecordCase{"*!;*", "WEAP", "WEAP_x", 0, 0},
        RecordCase{"*!;*", "WEAP", "WEAP_x", 1, -1},
        RecordCase{"^INFO;*", "INFO", "INFO_12345_0badf00d", 0, 0},
        RecordCase{"^info;*", "INFO", "INFO_12345_0badf00d", 0, 0},
        RecordCase{"^INF;*", "INFO", "INFO_12345_0badf00d", 0, -1},
        RecordCase{"^fargoth;*", "NPC_", "NPC__fargoth", 0, 0},
        RecordCase{"^fargot;*", "NPC_", "NPC__fargoth", 0, -1},
        RecordCase{"^;*", "NPC_", "NPC__fargoth", 0, -1},
        RecordCase{"^;*", "TES3", "TES3_", 0, 0},  // nothing after the prefix
        RecordCase{"^WEAP;x:^NPC_;y", "NPC_", "NPC__a", 0, 1},
        RecordCase{"^WEAP;^NPC_;x:NPC_;y", "NPC_", "NPC__a", 0, 0},  // any pattern of a group
        RecordCase{"nomatch;a:stray", "NPC_", "NPC__stray", 0, -1}));  // group without ";"

// A null list puts no limit on the record and gives 0, while a null record can never be selected
// and gives -1.
TEST(MatchRecordEdges, NoneListAndNoneRecord) {
    Record r = make_record("NPC_", "NPC__a");
    auto list = parse_pattern_list("^WEAP;*");
    EXPECT_EQ(match_record(&r, nullptr), 0);
    EXPECT_EQ(match_record(nullptr, list.get()), -1);
}

// The result is relative to the starting group, so a caller that resumes a search must add the
// start back. From 1, group 1 wants WEAP and fails, group 2 fits, and 2 - 1 gives 1. A start equal
// to the number of groups leaves nothing to search and gives -1.
TEST(MatchRecordEdges, CountsFromTheFirstGroupGiven) {
    auto list = parse_pattern_list("^NPC_;a:^WEAP;b:^NPC_;c");
    Record r = make_record("NPC_", "NPC__a");
    EXPECT_EQ(match_record(&r, list.get(), 0), 0);
    EXPECT_EQ(match_record(&r, list.get(), 1), 1);  // group 2, one after group 1
    EXPECT_EQ(match_record(&r, list.get(), 3), -1);
}

// ---------------------------------------------------------------------------
// parse_field_conditions

struct ConditionCase {
    const char* pattern;
    // The cases show how the operators add up: "=" is 1, ">" is 2 and "<" is 4, so ">=5" gives 3.
    // "!" in front of a comparison swaps to the rest of those three, so "!>5" gives 1 + 4 = 5.
    std::vector<std::pair<int32_t, int32_t>> expected;  // operators, intValue
};

class ParseFieldConditions : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(ParseFieldConditions, KeepsTheConditions) {
    const ConditionCase& c = GetParam();
    FieldCondition conditions[kFieldConditionCapacity];
    int n = parse_field_conditions(c.pattern, conditions, kFieldConditionCapacity);
    ASSERT_EQ(n, static_cast<int>(c.expected.size())) << c.pattern;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(conditions[i].operators, c.expected[i].first) << c.pattern << " #" << i;
        EXPECT_EQ(conditions[i].intValue, c.expected[i].second) << c.pattern << " #" << i;
    }
    // Slots after the returned count must carry no operators. For "<=>5" the count is 0, so this
    // also checks that the dropped condition left no trace in slot 0.
    for (int i = n; i < kFieldConditionCapacity; ++i) EXPECT_EQ(conditions[i].operators, 0);
}

// "<=>5" would hold for every number and is dropped. "-5" gives nothing because a minus sign is
// not part of a number. In "7.9x>3" the number is cut to 7 and the "x" ends the reading, so ">3"
// is never reached. A number too large for the field is held at INT32_MAX instead of wrapping
// round.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFieldConditions,
    ::testing::Values(ConditionCase{"5", {{1, 5}}}, ConditionCase{"!5", {{6, 5}}},
                      ConditionCase{"!=5", {{6, 5}}}, ConditionCase{"!>5", {{5, 5}}},
                      ConditionCase{"!<5", {{3, 5}}}, ConditionCase{"<=>5", {}},
                      ConditionCase{">=5", {{3, 5}}}, ConditionCase{"&4", {{17, 4}}},
                      ConditionCase{"&!4", {{32, 4}}}, ConditionCase{">10<20", {{2, 10}, {4, 20}}},
                      // A dropped condition leaves nothing behind for the next one.
                      ConditionCase{"<=>5>3", {{2, 3}}},
                      ConditionCase{"-5", {}}, ConditionCase{"gold", {}},
                      ConditionCase{">20(Level)", {{2, 20}}},
                      ConditionCase{"7.9x>3", {{1, 7}}},
                      ConditionCase{"99999999999", {{1, INT32_MAX}}}));

// A number with decimals keeps its whole part for integer fields and a band of 0.0001 to either
// side for float fields, so 5.5 becomes 5 and 5.4999 to 5.5001.
TEST(ParseFieldConditionsBand, DecimalNumberGivesIntegerAndBand) {
    FieldCondition c[2];
    ASSERT_EQ(parse_field_conditions("5.5", c, 2), 1);
    EXPECT_EQ(c[0].operators, COND_EQUAL);
    EXPECT_EQ(c[0].intValue, 5);
    EXPECT_DOUBLE_EQ(c[0].low, 5.4999);
    EXPECT_DOUBLE_EQ(c[0].high, 5.5001);
}

TEST(ParseFieldConditionsBand, CapacityIsRespectedAndTheListFormHasNoLimit) {
    std::string many;
    // Builds ">1>2>3" and so on up to ">40", so condition number i holds the value i and a lost or
    // shifted one shows up in the checks.
    for (int i = 1; i <= 40; ++i) many += ">" + std::to_string(i);
    FieldCondition c[3];
    // With room for 3 the parser keeps the first three and returns 3, not the 40 it could have
    // read. The overload without an array returns them all.
    EXPECT_EQ(parse_field_conditions(many.c_str(), c, 3), 3);
    EXPECT_EQ(c[2].intValue, 3);
    std::vector<FieldCondition> all = parse_field_conditions(many.c_str());
    ASSERT_EQ(all.size(), 40u);
    EXPECT_EQ(all[39].intValue, 40);
}

// ---------------------------------------------------------------------------
// match_subrecord

TEST(MatchSubrecord, ByTagTextAndNumbers) {
    auto esm = one_record("NPC_", {{"NAME", "fargoth"},
                                   {"NPDT", npdt52(25, 300)},
                                   {"FLAG", u32(0x14)},
                                   {"NPCO", i32(3) + fixed("Gold_001", 32)},
                                   {"AIDT", aidt(30, 200)}});
    ASSERT_TRUE(esm);
    SubRecord* name = sub_of(*esm, "NPC_", "NAME");
    SubRecord* npdt = sub_of(*esm, "NPC_", "NPDT");
    SubRecord* flag = sub_of(*esm, "NPC_", "FLAG");
    SubRecord* npco = sub_of(*esm, "NPC_", "NPCO");
    SubRecord* aidtSub = sub_of(*esm, "NPC_", "AIDT");
    ASSERT_TRUE(name && npdt && flag && npco && aidtSub);
    ASSERT_TRUE(npdt->layout() && flag->layout() && npco->layout() && aidtSub->layout());
    // NAME has no layout, so there are no fields to walk and its data is searched as one text.
    EXPECT_EQ(name->layout(), nullptr);

    struct Case {
        SubRecord* sub;
        const char* pattern;
        int expected;
    };
    // The tag is tried first and gives the position of the hit, so "pco" in NPCO returns 1. After
    // that the result is the number of the matching field in the layout, not a byte offset: Gold
    // lies at byte 48 of NPDT but returns 18. Names in parentheses limit the fields. The
    // subrecord's own tag among them is used up, which leaves "Level" for NPDT, while on AIDT both
    // names remain and no field fits. Flags of 0x14 are 16 + 4, so "&4" shares a bit and "&1" does
    // not.
    const Case cases[] = {
        {npco, "NPCO", 0},
        {npco, "pco", 1},
        {npco, "^npco", 0},
        {npco, "gold_001", 1},      // text field, ignoring case
        {npco, "^gold_001", 1},     // the whole text
        {npco, "=3", 0},            // count
        {npco, "silver", -1},
        {name, "farg", 0},          // layout-less data as text
        {name, "^fargoth", 0},
        {name, "NAM", 0},           // the tag first
        {name, "vivec", -1},
        {npdt, ">20(Level)", 0},
        {npdt, ">25(Level)", -1},
        {npdt, ">=25<26(Level)", 0},
        {npdt, ">20(NPDT+Level)", 0},
        {aidtSub, ">20(NPDT+Level)", -1},  // another tag: two names left
        {npdt, "=300(Gold)", 18},
        {npdt, "=300", 18},         // any numeric field
        {npdt, "=301", -1},
        {npdt, "=300(Level)", -1},
        {flag, "&4", 0},            // shares a bit
        {flag, "&1", -1},
        {flag, "&!1", 0},           // shares no bit
        {flag, "&!4", -1},
        {flag, "=20", 0},
        {aidtSub, "200", 2},        // a 1-byte field masked to its byte
        {aidtSub, "=200(AIDT+Hello)", -1},
        {aidtSub, "=30(AIDT+Hello)", 0},
        {aidtSub, "=200(AIDT+Fight)", 2},
        {npco, "", 0},              // empty text occurs everywhere
    };
    for (const Case& c : cases) EXPECT_EQ(match_subrecord(c.sub, c.pattern), c.expected) << c.pattern;

    // A null pattern accepts the subrecord and a null subrecord matches nothing, the same
    // convention as match_record.
    EXPECT_EQ(match_subrecord(npco, nullptr), 0);
    EXPECT_EQ(match_subrecord(nullptr, "NPCO"), -1);
}

TEST(MatchSubrecord, FloatFieldsCompareInDoublePrecision) {
    auto esm = one_record("CELL", {{"NAME", "x"},
                                   {"DATA", u32(0) + i32(0) + i32(0)},
                                   {"FRMR", u32(1)},
                                   {"NAME", "chair"},
                                   {"DATA", f32(4096.0f) + f32(-20.5f) + f32(0.25f) + zeros(12)}});
    ASSERT_TRUE(esm);
    // The record has two DATA subrecords, and sub_of would return the first, the 12-byte one of
    // the cell itself. The size of 24, three floats and 12 zero bytes, picks the one that follows
    // FRMR.
    SubRecord* data = nullptr;
    for (int i = 0; i < esm->recordCount; ++i)
        if (esm->records[i]->type.is("CELL"))
            for (SubRecord& s : esm->records[i]->subRecords)
                if (s.type.is("DATA") && s.size == 24) data = &s;
    ASSERT_TRUE(data && data->layout());
    // The decimals use the band of 0.0001: 4095.99 reaches only to 4095.9901 and misses 4096, and
    // 0.2503 starts at 0.2502 and misses 0.25. The results are field numbers, so the third float
    // returns 2.
    const std::pair<const char*, int> cases[] = {
        {"=4096(Grid X)", 0}, {"4096", 0},         {"=4095.99(Grid X)", -1},
        {">4095(Grid X)", 0}, {"<4096(Grid X)", -1}, {"0.25", 2},
        {"=0.2503(Grid Z)", -1}, {">0.2(Grid Z)", 2}, {"20.5", -1},  // no minus sign
    };
    for (const auto& [pattern, expected] : cases) EXPECT_EQ(match_subrecord(data, pattern), expected) << pattern;
}

TEST(MatchSubrecord, TextFieldsStopAtTheirWidth) {
    // A 32-character script name fills its field and the next field's bytes
    // read as letters too: the search must not run on into them.
    std::string name(32, 'a');
    // Each byte of 0x61616161 is the letter "a", so a search that ignored the field width would
    // find 33 letters in a row and the second check would fail.
    auto esm = one_record("SCPT", {{"SCHD", chars(name) + u32(0x61616161) + zeros(16)}});
    SubRecord* schd = sub_of(*esm, "SCPT", "SCHD");
    ASSERT_TRUE(schd && schd->layout());
    EXPECT_EQ(match_subrecord(schd, ("^" + name).c_str()), 0);
    EXPECT_EQ(match_subrecord(schd, (name + "a").c_str()), -1);
}

TEST(MatchSubrecord, OverlongNamePartIsHandled) {
    auto esm = one_record("NPC_", {{"NAME", "n"}, {"NPDT", npdt52(30)}});
    SubRecord* npdt = sub_of(*esm, "NPC_", "NPDT");
    ASSERT_TRUE(npdt);
    std::string longName(20000, 'z');
    // The parenthesis is never closed and the name fits no field, so the result is -1. In the
    // third check the long text stands after the closing parenthesis and has no effect.
    EXPECT_EQ(match_subrecord(npdt, (">1(" + longName).c_str()), -1);
    EXPECT_EQ(match_subrecord(npdt, (">1(" + longName + "+NPDT+Level)").c_str()), -1);  // two names left
    EXPECT_EQ(match_subrecord(npdt, (">1(NPDT+Level)" + longName).c_str()), 0);
    // More conditions than a fixed array would hold, all of them honoured.
    std::string many;
    // Level is 30, so forty times ">1" holds. The added "<30" is condition 41 and the only false
    // one, so the result turns to -1 only if the parser keeps conditions that far along.
    for (int i = 0; i < 40; ++i) many += ">1";
    EXPECT_EQ(match_subrecord(npdt, (many + "(Level)").c_str()), 0);
    EXPECT_EQ(match_subrecord(npdt, (many + "<30(Level)").c_str()), -1);
}

TEST(MatchSubrecordList, FirstResultThatIsNotMinusOne) {
    auto esm = one_record("NPC_", {{"NAME", "n"}, {"NPCO", i32(3) + fixed("gold_001", 32)}});
    SubRecord* npco = sub_of(*esm, "NPC_", "NPCO");
    ASSERT_TRUE(npco);
    // "WEAP" fails, "gold" hits the text field and returns 1, and the search ends there. "NPCO"
    // would return 0, so a 0 here would mean that the order of the list was not kept.
    Strings list{"WEAP", "gold", "NPCO"};
    EXPECT_EQ(match_subrecord_list(npco, &list), 1);
    Strings none{"WEAP", "x"};
    EXPECT_EQ(match_subrecord_list(npco, &none), -1);
    EXPECT_EQ(match_subrecord_list(npco, nullptr), 0);
    EXPECT_EQ(match_subrecord_list(nullptr, &list), -1);
}

// ---------------------------------------------------------------------------
// match_record_and_subrecord

TEST(MatchRecordAndSubrecord, GroupsSelectRecordsAndSubrecords) {
    auto esm = one_record("NPC_", {{"NAME", "fargoth"}, {"NPCO", i32(3) + fixed("gold_001", 32)}});
    Record* npc = record_by_id(*esm, "NPC_", "NPC__fargoth");
    ASSERT_TRUE(npc);
    SubRecord* name = sub_of(*esm, "NPC_", "NAME");
    SubRecord* npco = sub_of(*esm, "NPC_", "NPCO");

    struct Case {
        const char* text;
        // When set, the record argument is null and the function must find the record through the
        // subrecord.
        bool withSub;
        SubRecord* sub;
        int expected;
    };
    // A record on its own is selected only by a group whose subrecord list contains "*", at any
    // place, as "x,*" shows. With a subrecord, the group must fit both its record and the
    // subrecord, and a failed group does not end the search. "gold_001" is not in the record's ID,
    // so group 0 fails and group 1, which takes any record, matches the subrecord.
    const Case cases[] = {
        {"NPC_;*", false, nullptr, 0},
        {"NPC_;NPCO", false, nullptr, -1},  // no "*": the record alone is not selected
        {"NPC_;NPCO", true, npco, 0},
        {"NPC_;NPCO", true, name, -1},
        {"NPC_;NPCO:NPC_;NAME", true, name, 1},  // the search goes on after group 0
        {"^WEAP;*:NPC_;x,*", false, nullptr, 1},
        {"^WEAP;*:^CELL;*", false, nullptr, -1},
        {"gold_001", true, npco, 1},  // X;*:*;X, the subrecord side
        {"fargoth", true, npco, 0},   // X;*:*;X, the record side
    };
    for (const Case& c : cases) {
        auto list = parse_pattern_list(c.text);
        EXPECT_EQ(match_record_and_subrecord(c.withSub ? nullptr : npc, c.sub, list.get()), c.expected) << c.text;
    }
    // No list at all gives -2, which keeps it apart from -1, a list in which no group fits.
    EXPECT_EQ(match_record_and_subrecord(npc, nullptr, nullptr), -2);
}

TEST(MatchRecordAndSubrecordDeathTest, NeitherRecordNorSubrecordStops) {
    auto list = parse_pattern_list("*;*");
    // The call runs in a child process, so its end does not stop the other tests. The last
    // argument is a regular expression matched against the error output, hence the escaped "|"
    // signs.
    EXPECT_DEATH(match_record_and_subrecord(nullptr, nullptr, list.get()), "sort.*402.*rec \\|\\| subRec");
}

// ---------------------------------------------------------------------------
// for_each_matching_record

TEST(ForEachMatchingRecord, VisitsSelectedRecordsInArrayOrder) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("NPC_", {{"NAME", "a"}})
                            .record("WEAP", {{"NAME", "w"}})
                            .record("NPC_", {{"NAME", "b"}})
                            .bytes());
    ASSERT_TRUE(esm);
    std::vector<std::pair<std::string, Strings>> seen;
    for_each_matching_record(*esm, "^NPC_;NPCO,NAME:^WEAP;*", [&](Record& r, const Strings& patterns) {
        seen.emplace_back(r.id, patterns);
    });
    // The expected list is built from the record array itself, so the test does not depend on
    // where read_esm puts each record. The file header fits neither type and is left out on both
    // sides.
    std::vector<std::pair<std::string, Strings>> expected;
    for (int i = 0; i < esm->recordCount; ++i) {
        Record* r = esm->records[i].get();
        if (r->type.is("NPC_")) expected.emplace_back(r->id, Strings{"NPCO", "NAME"});
        if (r->type.is("WEAP")) expected.emplace_back(r->id, Strings{"*"});
    }
    // Guards against a pass in which both lists are empty.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(seen, expected);

    // A null text visits nothing, unlike a null list in match_record, which selects the record. A
    // type that the file lacks visits nothing either.
    int calls = 0;
    for_each_matching_record(*esm, nullptr, [&](Record&, const Strings&) { ++calls; });
    for_each_matching_record(*esm, "^LEVI;*", [&](Record&, const Strings&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Long lists: the indexes of parsed lists against the rule, pattern by
// pattern, on random lists and records.

namespace reference {

/// find_text as the rule states it: the whole pattern measured, then
/// compared at every position.
int find_text(const char* text, const char* pattern) {
    if (!text || !pattern) return -1;
    size_t t = std::strlen(text);
    size_t p = std::strlen(pattern);
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // can hold.
    auto fold = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    if (pattern[0] == '^') {
        // The "^" counts in the pattern's length but has no partner in the text: "^abc" has length
        // 4 and can only equal a text of length 3.
        if (t + 1 != p) return -1;
        for (size_t i = 0; i < t; ++i)
            if (fold(text[i]) != fold(pattern[i + 1])) return -1;
        return 0;
    }
    if (p > t) return -1;
    // An empty pattern matches at position 0, even in an empty text, because the inner loop has
    // nothing to compare.
    for (size_t at = 0; at + p <= t; ++at) {
        size_t i = 0;
        while (i < p && fold(text[at + i]) == fold(pattern[i])) ++i;
        if (i == p) return static_cast<int>(at);
    }
    return -1;
}

bool selects(const Record& r, const std::string& p) {
    // With another write state "!*" falls through to the plain search at the end, which fails
    // unless the ID contains those very characters.
    if ((p == "!*" || p == "*!") && r.writeState == 0) return true;
    if (p == "*") return true;
    if (!p.empty() && p[0] == '^') {
        if (find_text(r.type.text(), p.c_str()) != -1) return true;
        // Skips the type and the underscore. An ID shorter than that gives an empty name, so the
        // pointer never goes past its end.
        const char* name = std::strlen(r.id) >= 5 ? r.id + 5 : "";
        return find_text(name, p.c_str()) != -1;
    }
    return find_text(r.id, p.c_str()) != -1;
}

int match_record(const Record& r, const PatternList& list, int first) {
    // The earliest group wins, whatever the order of patterns in later groups. The result is
    // counted from the starting group, like that of the function under test.
    for (size_t g = static_cast<size_t>(first); g < list.groups.size(); ++g)
        for (const std::string& p : list.groups[g].recordPatterns)
            if (selects(r, p)) return static_cast<int>(g) - first;
    return -1;
}

int match_list(const SubRecord& sub, const Strings& patterns) {
    for (const std::string& p : patterns) {
        // Single patterns are judged by the same match_subrecord that the tests above cover, so
        // this checks only how a whole list is handled: which pattern wins and which result comes
        // back.
        int result = match_subrecord(&sub, p.c_str());
        if (result != -1) return result;
    }
    return -1;
}

}  // namespace reference

/// A random piece of text from a small alphabet, in random case, so that
/// pieces often occur in IDs and in each other.
std::string random_text(std::mt19937& rng, size_t maxLength) {
    static const char letters[] = "abAB_0 ";
    std::string s;
    // The length runs from 0 to maxLength, so empty texts occur too. The - 1 keeps the array's
    // closing null out of the choice.
    for (size_t n = rng() % (maxLength + 1); n > 0; --n) s += letters[rng() % (sizeof letters - 1)];
    return s;
}

/// One random pattern: "*", "!*", "^" names and types, plain pieces, and
/// (for subrecords) numbers, conditions and field filters.
std::string random_pattern(std::mt19937& rng, bool forSubrecords) {
    // Record patterns draw from 0 to 5, so the numbers, conditions and field filters in cases 6 to
    // 8 appear only for subrecords. No pattern contains ":", ";" or ",", so joining them gives
    // exactly the groups and lists intended.
    switch (rng() % (forSubrecords ? 10 : 6)) {
        case 0: return rng() % 3 ? random_text(rng, 3) : "*";
        case 1: return rng() % 2 ? "!*" : "*!";
        case 2: return "^" + random_text(rng, 4);
        case 3: return rng() % 2 ? "^MISC" : "^NAME";
        case 6: return std::to_string(rng() % 4);
        case 7: return ">" + std::to_string(rng() % 3) + "(" + (rng() % 2 ? "MCDT+Value" : "Weight") + ")";
        case 8: return "(" + std::string(rng() % 2 ? "NAME" : "FNAM") + ")";
        default: return random_text(rng, 5);
    }
}

TEST(PatternIndex, FindTextMeasuresOnlyWhatMatters) {
    // The fixed seed makes every run use the same texts, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        std::string text = random_text(rng, 6);
        // One pattern in four is anchored. Patterns reach 8 letters and texts only 6, so patterns
        // longer than the text occur as well.
        std::string pattern = (rng() % 4 == 0 ? "^" : "") + random_text(rng, 8);
        // The unqualified name is the library's function. Positions are compared, not just hit or
        // miss, so a later hit than the first also fails.
        ASSERT_EQ(find_text(text.c_str(), pattern.c_str()), reference::find_text(text.c_str(), pattern.c_str()))
            << "'" << text << "' '" << pattern << "'";
    }
    // A very long pattern against a short text, either way.
    std::string longPattern(1 << 20, 'a');
    EXPECT_EQ(find_text("aaa", longPattern.c_str()), -1);
    EXPECT_EQ(find_text("aaa", ("^" + longPattern).c_str()), -1);
}

TEST(PatternIndex, AgreesWithTheRuleOnRandomListsAndRecords) {
    // Lists below and above the size at which they get indexes, records of
    // two types with IDs from the same alphabet, subrecords with and
    // without layouts (text fields, numbers, data without layout).
    std::mt19937 rng(31);
    for (int round = 0; round < 150; ++round) {
        // Owns the records that the raw pointers below refer to, so it must live through the whole
        // round.
        std::vector<std::unique_ptr<ESM>> files;
        std::vector<Record*> records;
        for (int r = 0; r < 12; ++r) {
            std::string name = random_text(rng, 6);
            bool misc = rng() % 2;
            std::vector<Sub> subs{{"NAME", name.c_str()}};
            if (misc) {
                subs.emplace_back("FNAM", random_text(rng, 6).c_str());
                // Weights of 0 to 2 and values of 0 to 3 lie in the range of the numbers in
                // random_pattern, so conditions often hold and often fail.
                subs.emplace_back("MCDT", f32(static_cast<float>(rng() % 3)) + u32(rng() % 4) + u32(0));
                subs.emplace_back("MODL", random_text(rng, 6).c_str());
            } else {
                subs.emplace_back("DATA", u8(static_cast<uint8_t>(rng() % 4)) + chars(random_text(rng, 4)));
            }
            files.push_back(one_record(misc ? "MISC" : "GLOB", subs));
            for (int i = 0; i < files.back()->recordCount; ++i)
                if (Record* rec = files.back()->records[i].get(); rec && !rec->type.is("TES3")) {
                    // Both write states occur, so "!*" and "*!" select some records and pass over
                    // others.
                    rec->writeState = static_cast<int>(rng() % 2);
                    records.push_back(rec);
                }
        }
        // Groups joined with ":", record patterns and subrecord patterns
        // with ";" and ",".
        int groups = 1 + static_cast<int>(rng() % (round % 2 ? 40 : 6));
        std::string text;
        for (int g = 0; g < groups; ++g) {
            if (g) text += ":";
            // Each group gets one or two record patterns, each followed by ";". The text therefore
            // always has a ";" and is never doubled into X;*:*;X.
            for (int r = 1 + static_cast<int>(rng() % 2); r > 0; --r) text += random_pattern(rng, false) + ";";
            int subs = 1 + static_cast<int>(rng() % (rng() % 2 ? 30 : 3));
            for (int s = 0; s < subs; ++s) text += (s ? "," : "") + random_pattern(rng, true);
        }
        std::unique_ptr<PatternList> list = parse_pattern_list(text.c_str());
        ASSERT_TRUE(list);
        for (Record* r : records) {
            // The last start equals the number of groups, where nothing is left to search and both
            // sides must give -1.
            for (int first = 0; first <= static_cast<int>(list->groups.size()); ++first)
                ASSERT_EQ(match_record(r, list.get(), first), reference::match_record(*r, *list, first))
                    << text << " / " << r->id << " from " << first;
            for (SubRecord& sub : r->subRecords) {
                for (const PatternGroup& group : list->groups)
                    ASSERT_EQ(match_subrecord_group(&sub, group), reference::match_list(sub, group.subrecordPatterns))
                        << text << " / " << r->id << " " << sub.type.text();
                // The same through the list of a group, as merges use it.
                int expected = -1;
                // Finds the next group that fits the record and takes it if its list holds "*" or
                // fits the subrecord. k counts from g, so the group's own number is g + k.
                for (int g = 0; g < static_cast<int>(list->groups.size());) {
                    int k = reference::match_record(*r, *list, g);
                    if (k == -1) break;
                    const Strings& patterns = list->groups[static_cast<size_t>(g + k)].subrecordPatterns;
                    bool star = std::find(patterns.begin(), patterns.end(), "*") != patterns.end();
                    if (star || reference::match_list(sub, patterns) != -1) {
                        expected = g + k;
                        break;
                    }
                    // Goes on just past the group that failed: with g = 0 and k = 1 the search
                    // resumes at 2. The + 1 is what makes the loop end.
                    g = g + k + 1;
                }
                // Only the subrecord is passed, so this also checks that the function gets from it
                // to the right record.
                ASSERT_EQ(match_record_and_subrecord(nullptr, &sub, list.get()), expected) << text << " / " << r->id;
            }
        }
    }
}
