// Tests of the text search, the record order, record lookup over the sorted
// runs, the level order of leveled lists and the game data file order.
#include "sort.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "main.h"
#include "test_util.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, so that the tests depend on its sign and not its
// size: -7 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

/// A record with only a type and an id, as a lookup sees it.
std::unique_ptr<Record> make_record(const char* type, const std::string& id) {
    // The id must be passed with its type in front, as in "WEAP_sword"; nothing is added here.
    // snprintf cuts an id that is too long for the field and always ends it with a zero byte.
    auto r = std::make_unique<Record>();
    r->type = Tag(type);
    std::snprintf(r->id, sizeof r->id, "%s", id.c_str());
    return r;
}

// The ESM takes ownership. The pointer returned is for changing the record afterwards and stays
// valid while the ESM holds the record, even when sorting moves it to another slot.
Record* add(ESM& esm, const char* type, const std::string& id) {
    return esm_adopt_record(esm, make_record(type, id));
}

/// Keeps the run settings of one test from leaking into the next.
class SortTest : public ::testing::Test {
protected:
    // The lookups depend on g_settings.fullScan, which the tests change. GoogleTest calls TearDown
    // even after a failed ASSERT, so the old settings come back in that case too.
    void SetUp() override { saved_ = g_settings; }
    void TearDown() override { g_settings = saved_; }
    RunSettings saved_;
};

// ---------------------------------------------------------------------------
// Text helpers.

struct FindTextCase {
    // expected is the position of the match counted from 0, or -1 for no match.
    const char* text;
    const char* pattern;
    int expected;
};

// A leading "^" demands that the whole text match and not just its start: "^balmora" fits
// "Balmora", but "^Balm" does not. An empty pattern matches any text at 0, while "^" alone matches
// only an empty text. Case never matters.
TEST(FindText, Cases) {
    const FindTextCase cases[] = {
        {"Balmora", "ALMO", 1},
        {"Balmora", "^balmora", 0},
        {"Balmora", "^Balm", -1},
        {"Balmora", "", 0},
        {"", "", 0},
        {"", "^", 0},
        {"Balmora", "^", -1},
        {"Balmora", "ora", 4},
        {"Balmora", "oraX", -1},
        {"ab", "abc", -1},
        {"aaab", "aab", 1},
        {"Ald-ruhn", "-RUHN", 3},
        {"WEAP_iron_Sword", "_SWORD", 9},
        {"Balmora", "^balmoraa", -1},
        {"", "a", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_text(c.text, c.pattern), c.expected) << c.text << " / " << c.pattern;
    // A null text or pattern counts as no match, unlike an empty one.
    EXPECT_EQ(find_text(nullptr, "a"), -1);
    EXPECT_EQ(find_text("a", nullptr), -1);
    EXPECT_EQ(find_text(nullptr, nullptr), -1);
}

TEST(FindText, AnyTextGivesThePositionOfTheFirstMatchingPattern) {
    // The second pattern is the first that occurs; its position is returned,
    // not its place in the list.
    EXPECT_EQ(find_any_text("Vivec City", {"zz", "CITY", "viv"}), 6);
    EXPECT_EQ(find_any_text("Vivec City", {"zz", "qq"}), -1);
    // With no patterns the answer is -1, although a single empty pattern would match at 0.
    EXPECT_EQ(find_any_text("Vivec City", {}), -1);
    EXPECT_EQ(find_any_text(nullptr, {"a"}), -1);
    EXPECT_EQ(find_any_text("Vivec", {"^vivec"}), 0);
}

// Splitting gives one piece more than there are separators: "a,b,,c" has 3 commas and 4 pieces,
// one of them empty. A separator of 0 never occurs, even though a zero byte ends the text, so the
// text stays in one piece.
TEST(TextHelpers, CountSplitAndBoundedLength) {
    EXPECT_EQ(count_char("a,b,,c", ','), 3);
    EXPECT_EQ(count_char("abc", ','), 0);
    EXPECT_EQ(count_char(nullptr, ','), 0);
    EXPECT_EQ(count_char("abc", 0), 0);

    EXPECT_EQ(split_text("a,b,,c", ','), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(split_text(",", ','), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(split_text("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(split_text("abc", ';'), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(split_text("abc", 0), (std::vector<std::string>{"abc"}));
    // Null gives no pieces at all, whereas the empty text gives one empty piece.
    EXPECT_TRUE(split_text(nullptr, ',').empty());

    EXPECT_EQ(bounded_length("abc", 2), 2u);
    EXPECT_EQ(bounded_length("abc", 10), 3u);
    EXPECT_EQ(bounded_length("", 10), 0u);
    EXPECT_EQ(bounded_length(nullptr, 10), 0u);
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    // The array has no zero byte, so the limit has to be checked before each byte is read; looking
    // for the end first would run past the array.
    EXPECT_EQ(bounded_length(unterminated, 4), 4u);
}

// ---------------------------------------------------------------------------
// Record order.

constexpr const char* kOrderText =
    "TES3,GMST,GLOB,CLAS,FACT,RACE,NPC_,SOUN,SKIL,MGEF,SCPT,SSCR,REGN,BSGN,LTEX,STAT,DOOR,MISC,"
    "WEAP,CONT,SPEL,CREA,BODY,LIGH,ENCH,ARMO,CLOT,REPA,ACTI,APPA,LOCK,PROB,INGR,BOOK,ALCH,LEVI,"
    "LEVC,SNDG,CELL,LAND,PGRD,DIAL,INFO";

// Each entry of the order text takes 5 characters, four letters and a comma, so entry k has rank
// 5k. GMST is entry 1 and gives 5, WEAP is entry 18 and gives 90, and INFO is entry 42 and gives
// 210.
TEST(RecordTypeRank, EqualsThePositionInTheOrderText) {
    for (const std::string& tag : split_text(kOrderText, ',')) {
        EXPECT_EQ(record_type_rank(Tag(tag.c_str())), find_text(kOrderText, tag.c_str())) << tag;
    }
    EXPECT_EQ(record_type_rank(Tag("TES3")), 0);
    EXPECT_EQ(record_type_rank(Tag("GMST")), 5);
    EXPECT_EQ(record_type_rank(Tag("INFO")), 210);
    // Odd tags: lower case, unknown, shorter than 4 characters (zero bytes)
    // and tags that straddle two entries of the order text.
    const char* odd[] = {"weap", "Dial", "XXXX", "NPC", "", "3,GM", "S,GL", "P,WE", "A", "_", "ESM", "AB,C"};
    // The rank must equal a text search even for tags that are no entry. "3,GM" is found at 3,
    // across the first comma, and the empty tag at 0, the same rank as TES3.
    for (const char* t : odd) EXPECT_EQ(record_type_rank(Tag(t)), find_text(kOrderText, t)) << t;
    EXPECT_EQ(record_type_rank(Tag("weap")), 90);
    EXPECT_EQ(record_type_rank(Tag("XXXX")), -1);
}

struct OrderCase {
    const char* typeA;
    const char* idA;
    const char* typeB;
    const char* idB;
    int expected;  // sign of compare_records(a, b)
};

// Type rank decides first, and a type with no rank comes after all ranked ones. Dialogues are then
// ordered by the letter after "DIAL_", before anything else in the id: "DIAL_A_zzzzzz" comes
// before "DIAL_B_a".
TEST(CompareRecords, Cases) {
    const OrderCase cases[] = {
        {"GMST", "GMST_zzz", "WEAP", "WEAP_a", -1},
        {"ZZZZ", "ZZZZ_a", "INFO", "INFO_a", 1},
        {"INFO", "INFO_a", "ABCD", "ABCD_longer", -1},
        {"DIAL", "DIAL_A_zzzzzz", "DIAL", "DIAL_B_a", -1},
        {"DIAL", "DIAL_B_a", "DIAL", "DIAL_A_zzzzzz", 1},
        {"DIAL", "DIAL_T_aaaa", "DIAL", "DIAL_T_bbbb", -1},
        {"DIAL", "DIAL_Z_x", "INFO", "INFO_a", -1},
        // The letter is a signed character: a byte above 0x7f comes first.
        {"DIAL", "DIAL_\xC4_x", "DIAL", "DIAL_A_x", -1},
        {"PGRD", "PGRD_x", "DIAL", "DIAL_A_x", -1},
        {"WEAP", "WEAP_longsword", "WEAP", "WEAP_sword", -1},
        {"WEAP", "WEAP_Sword", "WEAP", "WEAP_SWORD", 0},
        {"WEAP", "WEAP_abc", "WEAP", "WEAP_abd", -1},
        // Letters fold to lower case, so "_" (0x5f) sorts before every letter.
        {"WEAP", "WEAP_a_c", "WEAP", "WEAP_aXc", -1},
        {"WEAP", "WEAP_a_c", "WEAP", "WEAP_a[c", 1},
        // Unknown types compare by id length, then by id.
        {"ZZZZ", "ZZZZ_ab", "YYYY", "YYYY_a", -1},
        {"ZZZZ", "ZZZZ_a", "YYYY", "YYYY_a", 1},
        {"weap", "WEAP_x", "WEAP", "WEAP_X", 0},
    };
    for (const auto& c : cases) {
        auto a = make_record(c.typeA, c.idA);
        auto b = make_record(c.typeB, c.idB);
        EXPECT_EQ(sign(compare_records(a.get(), b.get())), c.expected) << c.idA << " vs " << c.idB;
        // Swapping the arguments must turn the sign round. The standard sorts rely on that, and an
        // order that breaks it has undefined results.
        EXPECT_EQ(sign(compare_records(b.get(), a.get())), -c.expected) << c.idB << " vs " << c.idA;
        // A lookup has a type and an id but no record. Its comparison must agree with the one used
        // for sorting, or a binary search would turn the wrong way and miss records that are
        // there.
        EXPECT_EQ(sign(compare_record_key(a->type, a->id, *b)), c.expected) << c.idA << " key vs " << c.idB;
    }
}

// An empty slot sorts behind every record, so the gaps gather at the end of a sorted array.
TEST(CompareRecords, NoneSortsLast) {
    auto a = make_record("WEAP", "WEAP_a");
    EXPECT_EQ(compare_records(nullptr, a.get()), 1);
    EXPECT_EQ(compare_records(a.get(), nullptr), -1);
}

TEST(CompareRecords, IdsBeyondEightyCharactersAreIgnored) {
    auto a = make_record("WEAP", "WEAP_x");
    auto b = make_record("WEAP", "WEAP_x");
    // The fill covers the type prefix as well. The zero byte at index 80 ends the id there, so the
    // field needs at least 81 bytes.
    std::memset(a->id, 'a', 80);
    std::memset(b->id, 'a', 80);
    a->id[80] = 0;
    b->id[80] = 0;
    EXPECT_EQ(compare_records(a.get(), b.get()), 0);
}

TEST(SortRecords, SortsTheWholeArrayIntoTheOneOrder) {
    ESM esm;
    add(esm, "INFO", "INFO_1");
    add(esm, "QQQQ", "QQQQ_unknown");
    add(esm, "WEAP", "WEAP_b");
    add(esm, "DIAL", "DIAL_T_topic");
    add(esm, "TES3", "TES3_");
    add(esm, "WEAP", "WEAP_longer");
    add(esm, "DIAL", "DIAL_A_journal");
    add(esm, "GMST", "GMST_x");
    sort_records(esm);
    // The main run ends at sortedCount and the second run at sortedEnd. Equal values mean there is
    // no second run, and a value equal to the record count means there is no unsorted tail.
    EXPECT_EQ(esm.sortedCount, 8);
    EXPECT_EQ(esm.sortedEnd, 8);
    std::vector<std::string> ids;
    for (int i = 0; i < esm.recordCount; ++i) ids.push_back(esm.records[i]->id);
    // "WEAP_longer" comes before "WEAP_b" although l follows b: the longer id goes first, and the
    // letters decide only between ids of equal length.
    EXPECT_EQ(ids, (std::vector<std::string>{"TES3_", "GMST_x", "WEAP_longer", "WEAP_b", "DIAL_A_journal",
                                             "DIAL_T_topic", "INFO_1", "QQQQ_unknown"}));
}

// The main run is slots 0 and 1, the second is slots 2 and 3. GMST_z stays behind WEAP_c although
// its type ranks lower, because each run is in order only within itself. Code that searches has to
// treat the two separately.
TEST(SortRecords, NewRecordsFormASecondRunAndLeaveTheMainRun) {
    ESM esm;
    add(esm, "WEAP", "WEAP_c");
    add(esm, "GMST", "GMST_a");
    sort_records(esm);
    add(esm, "WEAP", "WEAP_b");
    add(esm, "GMST", "GMST_z");
    sort_new_records(esm);
    EXPECT_EQ(esm.sortedCount, 2);
    EXPECT_EQ(esm.sortedEnd, 4);
    EXPECT_STREQ(esm.records[0]->id, "GMST_a");
    EXPECT_STREQ(esm.records[1]->id, "WEAP_c");
    EXPECT_STREQ(esm.records[2]->id, "GMST_z");
    EXPECT_STREQ(esm.records[3]->id, "WEAP_b");
}

TEST(SortRecords, EqualsAStableSortByTheRecordOrderWhateverIsInOrderAlready) {
    // Mixed case, long shared prefixes, equal IDs and empty slots, with a
    // stretch at the start already in order of every length: the result must
    // be the stable order of compare_records, record by record.
    std::mt19937 random(7);
    const char* types[] = {"WEAP", "GMST", "DIAL", "INFO", "CELL", "QQQQ"};
    // Rounds 7, 15 and so on up to 63 hold 20000 to 49999 records; the others hold 1 to 300.
    for (int round = 0; round < 64; ++round) {
        ESM esm;
        // Every eighth array is large enough to be sorted in stretches on
        // several threads.
        const int n = round % 8 == 7 ? 20000 + static_cast<int>(random() % 30000) : 1 + static_cast<int>(random() % 300);
        for (int i = 0; i < n; ++i) {
            std::string id = std::string(types[random() % 6]) + "_";
            const int length = static_cast<int>(random() % 40);
            // Bytes on both sides of the letter ranges, and one with the top
            // bit set whose low bits read as 'A'.
            const char alphabet[] = "aAzZ@[`{_\xc1\xe0";
            // Two times out of three the choice is limited to "a" and "A", which are equal when
            // case is ignored. This gives long common prefixes and many ties; otherwise any of the
            // 11 characters may come.
            for (int k = 0; k < length; ++k) id += alphabet[random() % (random() % 3 ? 2 : sizeof alphabet - 1)];
            if (random() % 10 == 0) id += std::string(60, 'x');
            Record* r = add(esm, "WEAP", id);
            // The type is taken from the id's first four letters, so that the two agree as they do
            // in the other records here.
            r->type = Tag(id.substr(0, 4).c_str());
        }
        // In about a quarter of the rounds one record is freed and its slot left null, and the
        // sort must carry that to the end.
        if (random() % 4 == 0) esm.records[random() % n].reset();
        const auto less = [](const std::unique_ptr<Record>& a, const std::unique_ptr<Record>& b) {
            return compare_records(a.get(), b.get()) < 0;
        };
        // Ranges from 0 to n, so the stretch already in order may be missing or may cover the
        // whole array.
        const int inOrder = static_cast<int>(random() % (n + 1));
        std::stable_sort(esm.records.begin(), esm.records.begin() + inOrder, less);
        // The expected order is kept as plain pointers, taken after the first stretch is sorted
        // and before sort_records runs. They remain usable because sorting moves the owners and
        // not the records.
        std::vector<Record*> expected;
        for (int i = 0; i < n; ++i) expected.push_back(esm.records[i].get());
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Record* a, const Record* b) { return compare_records(a, b) < 0; });
        sort_records(esm);
        // Comparing pointers and not ids also catches two records with equal ids that changed
        // places, which a stable sort must not do.
        for (int i = 0; i < n; ++i) ASSERT_EQ(esm.records[i].get(), expected[i]) << "round " << round << " at " << i;
    }
}

// ---------------------------------------------------------------------------
// Lookup.

TEST_F(SortTest, FirstLookupSortsOnceAndSaysSo) {
    ESM esm;
    add(esm, "WEAP", "WEAP_Sword");
    add(esm, "GMST", "GMST_fValue");
    add(esm, "NPC_", "NPC__fargoth");
    testing::internal::CaptureStdout();
    // The key is made of the type, an underscore and the name, here "WEAP_sword", and it finds
    // "WEAP_Sword" because case is ignored.
    Record* found = find_record("sword", "WEAP", nullptr, esm);
    Record* again = find_record("Fargoth", "NPC_", nullptr, esm);
    Record* missing = find_record("nobody", "NPC_", nullptr, esm);
    std::string out = testing::internal::GetCapturedStdout();
    // Three lookups print the message once: the first one sorts and the later ones reuse the
    // order, even the one that finds nothing.
    EXPECT_EQ(out, "\nSorting:");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->id, "WEAP_Sword");
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->id, "NPC__fargoth");
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(esm.sortedCount, 3);
    EXPECT_EQ(esm.sortedEnd, 3);
    // The sort rearranges the records themselves, so slot numbers taken before a first lookup are
    // no longer good after it.
    EXPECT_STREQ(esm.records[0]->id, "GMST_fValue");
}

// No message appears, so an empty ESM is not sorted at all.
TEST_F(SortTest, LookupInAnEmptyEsmFindsNothingQuietly) {
    ESM esm;
    testing::internal::CaptureStdout();
    EXPECT_EQ(find_record("x", "WEAP", nullptr, esm), nullptr);
    EXPECT_EQ(find_record("x", "INFO", nullptr, esm), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SortTest, AppendedRecordsAreFoundOnlyWhenScanned) {
    ESM esm;
    add(esm, "WEAP", "WEAP_old");
    add(esm, "INFO", "INFO_old");
    sort_records(esm);
    add(esm, "WEAP", "WEAP_new");
    add(esm, "INFO", "INFO_new_0000abcd");

    // Slots 2 and 3 now lie behind the sorted part. Without a full scan the appended weapon stays
    // unseen, while an INFO is looked for in the tail in any case.
    g_settings.fullScan = 0;
    EXPECT_NE(find_record("old", "WEAP", nullptr, esm), nullptr);
    EXPECT_EQ(find_record("new", "WEAP", nullptr, esm), nullptr);
    // The third argument is put behind the name, so the key is "INFO_new_0000abcd".
    Record* info = find_record("new", "INFO", "_0000abcd", esm);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->id, "INFO_new_0000abcd");
    EXPECT_EQ(find_record_slot(Tag("INFO"), "INFO_NEW_0000ABCD", esm), 3);
    // The whole id has to match; the start of a longer one is not enough.
    EXPECT_EQ(find_record_slot(Tag("INFO"), "INFO_new", esm), -1);

    g_settings.fullScan = 1;
    Record* weapon = find_record("NEW", "WEAP", nullptr, esm);
    ASSERT_NE(weapon, nullptr);
    EXPECT_STREQ(weapon->id, "WEAP_new");
    // A small tail is scanned, not sorted.
    EXPECT_EQ(esm.sortedCount, 2);
    EXPECT_EQ(esm.sortedEnd, 2);
}

TEST_F(SortTest, SecondRunIsSearchedWithoutFullScan) {
    ESM esm;
    add(esm, "WEAP", "WEAP_a");
    sort_records(esm);
    add(esm, "WEAP", "WEAP_c");
    add(esm, "WEAP", "WEAP_b");
    sort_new_records(esm);
    // With full scan off an unsorted weapon would not be found, so finding b and c shows that the
    // second run itself is searched.
    g_settings.fullScan = 0;
    Record* b = find_record("b", "WEAP", nullptr, esm);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->id, "WEAP_b");
    EXPECT_NE(find_record("c", "WEAP", nullptr, esm), nullptr);
    EXPECT_NE(find_record("a", "WEAP", nullptr, esm), nullptr);
}

TEST_F(SortTest, LongTailOfInfosIsSortedIntoTheSecondRun) {
    // 256 is the longest tail that is still only scanned. At 257 the lookup sorts it into the
    // second run, and 300 lies well past the limit.
    for (int appended : {256, 257, 300}) {
        ESM esm;
        add(esm, "INFO", "INFO_base");
        add(esm, "DIAL", "DIAL_T_topic");
        sort_records(esm);
        // The records are added from the highest number down, so the tail starts in reverse order
        // and cannot pass the order check below without being sorted. All the numbers have seven
        // digits, so the length of the id plays no part.
        for (int i = appended - 1; i >= 0; --i) add(esm, "INFO", "INFO_" + std::to_string(1000000 + i));
        g_settings.fullScan = 0;
        testing::internal::CaptureStdout();
        Record* r = find_record("1000007", "INFO", nullptr, esm);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_NE(r, nullptr) << appended;
        EXPECT_STREQ(r->id, "INFO_1000007");
        // Sorting only the tail prints nothing; the "Sorting:" message belongs to the sort of the
        // whole array.
        EXPECT_EQ(out, "") << appended;
        EXPECT_EQ(esm.sortedCount, 2) << appended;
        if (appended > 256) {
            EXPECT_EQ(esm.sortedEnd, esm.recordCount) << appended;
            // The new second run is in order, and binary search finds the rest.
            for (int i = esm.sortedCount + 1; i < esm.sortedEnd; ++i)
                EXPECT_LT(compare_records(esm.records[i - 1].get(), esm.records[i].get()), 0);
            // The lowest and the highest number are the two ends of the new run, where a binary
            // search with a wrong bound would fail first.
            EXPECT_NE(find_record("1000000", "INFO", nullptr, esm), nullptr);
            EXPECT_NE(find_record(std::to_string(1000000 + appended - 1).c_str(), "INFO", nullptr, esm),
                      nullptr);
        } else {
            EXPECT_EQ(esm.sortedEnd, 2) << appended;
        }
        EXPECT_NE(find_record("base", "INFO", nullptr, esm), nullptr);
    }
}

TEST_F(SortTest, FullScanResortsWhenMoreThanTenThousandLieOutsideTheMainRun) {
    ESM esm;
    add(esm, "WEAP", "WEAP_first");
    sort_records(esm);
    // The main run has one record, so 10001 lie outside it, one more than the limit. The next
    // full-scan lookup then sorts everything into the main run and leaves no second run.
    for (int i = 0; i < 10001; ++i) add(esm, "MISC", "MISC_" + std::to_string(i));
    g_settings.fullScan = 1;
    testing::internal::CaptureStdout();
    Record* r = find_record("5000", "MISC", nullptr, esm);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(out, "\nSorting:");
    EXPECT_EQ(esm.sortedCount, esm.recordCount);
    EXPECT_EQ(esm.sortedEnd, esm.recordCount);
}

TEST_F(SortTest, LookupsThroughThePreparedKeysFindWhatTheRecordsThemselvesGive) {
    // Two sorted runs and an unsorted tail, IDs of every length with shared
    // prefixes and other cases; each lookup is made with the keys the sorts
    // prepared and again, on the same runs, with the keys thrown away.
    std::mt19937 random(11);
    const char* types[] = {"WEAP", "DIAL", "INFO", "CELL"};
    auto random_id = [&](const char* type) {
        std::string id = std::string(type) + "_";
        const int length = static_cast<int>(random() % 30);
        // The first 14 characters are only "a" or "A", so many ids are equal up to there once case
        // is ignored. A prepared key that covers just the start of an id cannot tell them apart,
        // and the comparison must go on to the rest.
        for (int k = 0; k < length; ++k) id += "aAbB_"[random() % (k < 14 ? 2 : 5)];
        return id;
    };
    for (int round = 0; round < 20; ++round) {
        ESM esm;
        std::vector<std::string> ids;
        auto add_some = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const char* type = types[random() % 4];
                ids.push_back(random_id(type));
                add(esm, type, ids.back());
            }
        };
        // The three calls give a main run of 1 to 200 records, a second run of 0 to 99 and an
        // unsorted tail of 0 to 19. The sort after each of the first two sets the border between
        // them, so the order of these lines matters.
        add_some(1 + static_cast<int>(random() % 200));
        sort_records(esm);
        add_some(static_cast<int>(random() % 100));
        sort_new_records(esm);
        add_some(static_cast<int>(random() % 20));
        for (int probe = 0; probe < 200; ++probe) {
            // Two probes in three take an id that exists; the others make up a new one, which may
            // be missing.
            std::string id = probe % 3 ? ids[random() % ids.size()] : random_id(types[random() % 4]);
            // About a quarter of the characters are put in upper case. The type in front is upper
            // case already, so the probe keeps its type.
            for (char& c : id)
                if (random() % 4 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const Tag type(id.substr(0, 4).c_str());
            const int withKeys = find_record_slot(type, id.c_str(), esm);
            // Moving the pointer out leaves lookupIndex empty, so the next lookup has to work from
            // the records alone.
            std::shared_ptr<RecordLookupIndex> keys = std::move(esm.lookupIndex);
            const int withoutKeys = find_record_slot(type, id.c_str(), esm);
            // The keys go back before anything is checked, so the next probe starts with them
            // again.
            esm.lookupIndex = std::move(keys);
            ASSERT_EQ(withKeys, withoutKeys) << id;
            // And what a plain walk over the runs, then the tail for INFO,
            // finds first.
            auto first_in = [&](int from, int to) {
                for (int i = from; i < to; ++i)
                    if (esm.records[i] && compare_record_key(type, id.c_str(), *esm.records[i]) == 0) return i;
                return -1;
            };
            // The walk sets the rule for duplicates: the main run comes before the second run, and
            // within a run the lowest slot wins. A binary search that lands in the middle of equal
            // ids must therefore go back to the first.
            int walked = first_in(0, esm.sortedCount);
            if (walked < 0) walked = first_in(esm.sortedCount, esm.sortedEnd);
            // The tail counts for INFO alone; another type that is found only there gives -1.
            if (walked < 0 && type.is("INFO")) walked = first_in(esm.sortedEnd, esm.recordCount);
            ASSERT_EQ(withKeys, walked) << id;
            if (withKeys >= 0) {
                EXPECT_EQ(compare_record_key(type, id.c_str(), *esm.records[withKeys]), 0) << id;
            }
        }
    }
}

TEST_F(SortTest, KeysLongerThanEightyCharactersFindNothing) {
    ESM esm;
    std::string name80(75, 'n');  // "WEAP_" + 75 = 80 characters
    add(esm, "WEAP", "WEAP_" + name80);
    // The length applies to the finished key: 5 for "INFO_", 66 for the name and 9 for the suffix
    // make exactly 80, which is still found.
    add(esm, "INFO", "INFO_" + std::string(66, 'i') + "_0000abcd");  // 80 characters
    sort_records(esm);
    EXPECT_NE(find_record(name80.c_str(), "WEAP", nullptr, esm), nullptr);
    EXPECT_NE(find_record(std::string(66, 'i').c_str(), "INFO", "_0000abcd", esm), nullptr);
    std::string name81 = name80 + "n";
    EXPECT_EQ(find_record(name81.c_str(), "WEAP", nullptr, esm), nullptr);
    // Here the name fits by itself, and the one-letter suffix brings the key to 81. The limit has
    // to count every part.
    EXPECT_EQ(find_record(name80.c_str(), "WEAP", "x", esm), nullptr);
    // A name far longer than the limit must give the same quiet null as one that is a single
    // character too long.
    std::string huge(5000, 'h');
    EXPECT_EQ(find_record(huge.c_str(), "WEAP", nullptr, esm), nullptr);
    EXPECT_EQ(find_record(nullptr, "WEAP", nullptr, esm), nullptr);
    EXPECT_EQ(find_record("x", nullptr, nullptr, esm), nullptr);
}

// The letter is part of the name that is passed. "A_Background" finds nothing although
// "T_Background" exists, so the same topic under another letter is a different record.
TEST_F(SortTest, DialLookupUsesTheTypeLetter) {
    ESM esm;
    add(esm, "DIAL", "DIAL_T_Background");
    add(esm, "DIAL", "DIAL_A_A1_1");
    add(esm, "DIAL", "DIAL_G_Greeting 1");
    sort_records(esm);
    EXPECT_NE(find_record("A_A1_1", "DIAL", nullptr, esm), nullptr);
    EXPECT_NE(find_record("T_BACKGROUND", "DIAL", nullptr, esm), nullptr);
    EXPECT_EQ(find_record("A_Background", "DIAL", nullptr, esm), nullptr);
}

/// One random history of records appended, sorted, renamed and looked up,
/// played on two ESMs: one with the hash tables and kept keys, one that
/// answers from the searches alone. Every lookup, every sort's record
/// order and every run boundary must agree.
struct LookupHistory {
    std::mt19937 random;
    bool oddTypes;  // tags in other cases and cut short, which rank like DIAL
    bool header;    // a TES3 header, which sorts to the front
    ESM fast;
    ESM plain;
    int serial = 0;
    std::vector<std::string> ids;  // every id given out, for probes

    LookupHistory(unsigned seed, bool odd, bool withHeader) : random(seed), oddTypes(odd), header(withHeader) {
        lookup_by_search_only(plain);
    }

    std::string random_type() {
        const char* types[] = {"WEAP", "GMST", "DIAL", "INFO", "CELL", "QQQQ", "TES3"};
        const char* odd[] = {"dial", "Dial", "DIA"};
        if (oddTypes && random() % 6 == 0) return odd[random() % 3];
        return types[random() % 7];
    }

    /// Few letters and lengths, so that equal IDs, IDs equal but for case
    /// and IDs sharing their first 16 characters are common.
    std::string random_id(const std::string& type) {
        std::string id = type + "_";
        if (type == "DIAL" || type == "dial") id += std::string(1, "AaTt"[random() % 4]) + "_";
        const int length = static_cast<int>(random() % 4 == 0 ? 10 + random() % 30 : random() % 4);
        for (int k = 0; k < length; ++k) id += "aAbB_"[random() % (k < 12 ? 2 : 5)];
        if (random() % 50 == 0) id += std::string(70, 'x');  // cut at 80 characters
        return id;
    }

    void add_records(int n) {
        for (int i = 0; i < n; ++i) {
            std::string type;
            std::string id;
            if (!ids.empty() && random() % 3 == 0) {
                id = ids[random() % ids.size()];  // a duplicate, maybe in another case
                if (random() % 2) id[id.size() - 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(id.back())));
                type = id.substr(0, std::min<size_t>(4, id.find('_')));
            } else {
                type = random_type();
                id = random_id(type);
            }
            ids.push_back(id);
            for (ESM* esm : {&fast, &plain}) {
                Record* r = add(*esm, type.c_str(), id);
                r->mark = serial;
                if (header && !esm->header && type == "TES3") esm->header = r;
            }
            ++serial;
        }
    }

    /// An ID changed in place, and the runs given up, as a rename does.
    void rename_one() {
        if (fast.recordCount == 0) return;
        const int at = static_cast<int>(random() % fast.recordCount);
        if (!fast.records[at]) return;
        const std::string id = random_id(std::string(fast.records[at]->type.text()));
        for (ESM* esm : {&fast, &plain}) {
            std::snprintf(esm->records[at]->id, sizeof esm->records[at]->id, "%s", id.c_str());
            esm->sortedCount = esm->sortedEnd = 0;
        }
    }

    /// An emptied slot, in both, and then a sort (the keys of the runs
    /// would point into the freed record).
    void empty_one() {
        if (fast.recordCount == 0) return;
        const int at = static_cast<int>(random() % fast.recordCount);
        for (ESM* esm : {&fast, &plain}) {
            if (esm->records[at].get() != esm->header) esm->records[at].reset();
            sort_records(*esm);
        }
    }

    void expect_same_arrays(const std::string& what) {
        ASSERT_EQ(fast.recordCount, plain.recordCount) << what;
        ASSERT_EQ(fast.sortedCount, plain.sortedCount) << what;
        ASSERT_EQ(fast.sortedEnd, plain.sortedEnd) << what;
        for (int i = 0; i < fast.recordCount; ++i) {
            const Record* a = fast.records[i].get();
            const Record* b = plain.records[i].get();
            ASSERT_EQ(a == nullptr, b == nullptr) << what << " at " << i;
            if (a) {
                ASSERT_EQ(a->mark, b->mark) << what << " at " << i;
            }
        }
    }

    /// Probes, most of them IDs given out, in other cases and with the
    /// type tag's case changed too, looked up in both ESMs with and
    /// without --full_scan; what each lookup prints is compared as well.
    void lookups(int count, const std::string& what) {
        struct Probe {
            std::string id;
            Tag type;
            int fullScan;
        };
        std::vector<Probe> probes;
        for (int k = 0; k < count; ++k) {
            std::string id = !ids.empty() && random() % 4 ? ids[random() % ids.size()] : random_id(random_type());
            for (char& c : id)
                if (random() % 5 == 0)
                    c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
            const Tag type(id.substr(0, std::min<size_t>(4, id.find('_'))).c_str());
            probes.push_back({id, type, random() % 8 == 0 ? 1 : 0});
        }
        std::vector<int> slots[2];
        std::string said[2];
        ESM* esms[2] = {&fast, &plain};
        for (int e = 0; e < 2; ++e) {
            testing::internal::CaptureStdout();
            for (const Probe& p : probes) {
                g_settings.fullScan = p.fullScan;
                const int slot = find_record_slot(p.type, p.id.c_str(), *esms[e]);
                // What is found is equal to the key (checked before a later
                // lookup may sort the array).
                const Record* r = slot >= 0 ? esms[e]->records[slot].get() : nullptr;
                slots[e].push_back(slot < 0 ? -1 : r && compare_record_key(p.type, p.id.c_str(), *r) == 0 ? slot : -2);
            }
            said[e] = testing::internal::GetCapturedStdout();
        }
        ASSERT_EQ(said[0], said[1]) << what;
        for (size_t k = 0; k < probes.size(); ++k) {
            ASSERT_EQ(slots[0][k], slots[1][k]) << what << ": " << probes[k].id;
            ASSERT_NE(slots[0][k], -2) << what << ": " << probes[k].id << " found a record not equal to it";
        }
    }
};

TEST_F(SortTest, HashedLookupsAndKeptKeysAgreeWithTheSearchesOnRandomHistories) {
    // Histories with and without the tags that rank like DIAL and with and
    // without a header; long ones make the tables, the tail's table grow
    // and a few new records go into a long second run.
    for (unsigned round = 0; round < 48; ++round) {
        LookupHistory h(1000 + round, round % 3 == 2, round % 4 == 3);
        const int steps = 40 + static_cast<int>(round % 5) * 20;
        for (int step = 0; step < steps; ++step) {
            const std::string what = "round " + std::to_string(round) + " step " + std::to_string(step);
            switch (h.random() % 16) {
            case 0: h.add_records(1 + static_cast<int>(h.random() % 600)); break;
            case 1: h.add_records(1 + static_cast<int>(h.random() % 300)); break;
            case 2:
            case 3: h.add_records(1 + static_cast<int>(h.random() % 20)); break;
            case 4:
                sort_records(h.fast);
                sort_records(h.plain);
                break;
            case 5:
            case 6:
                sort_new_records(h.fast);
                sort_new_records(h.plain);
                break;
            case 7:
                if (h.random() % 3 == 0) h.rename_one();
                break;
            case 8:
                if (h.random() % 8 == 0) h.empty_one();
                break;
            default: h.lookups(60, what);
            }
            h.expect_same_arrays(what);
            if (HasFatalFailure()) return;
        }
        sort_records(h.fast);
        sort_records(h.plain);
        h.expect_same_arrays("final sort");
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------------------
// Leveled lists.

/// Appends an entry (INAM or CNAM) and, unless level < 0, its INTV member.
void add_entry(Record& list, const char* tag, const std::string& name, int level) {
    SubRecord& entry = record_new_subrecord(list);
    entry.type = Tag(tag);
    std::memcpy(subrecord_alloc_data(entry, static_cast<uint32_t>(name.size() + 1)), name.c_str(), name.size());
    // A negative level leaves the entry with no INTV and no forward link, which is how the tests
    // make a bare entry.
    if (level < 0) return;
    // Adding a subrecord may move the array and leave the entry reference dangling. The index is
    // saved first, and the entry is reached through it from then on.
    int entryIndex = entry.index;
    SubRecord& intv = record_new_subrecord(list);
    intv.type = Tag("INTV");
    uint8_t* d = subrecord_alloc_data(intv, 2);
    // The level is stored low byte first: 0x0100 becomes 00 01.
    d[0] = static_cast<uint8_t>(level & 0xff);
    d[1] = static_cast<uint8_t>(level >> 8);
    // The INTV is marked as a member and linked to its entry in both directions. entries_of checks
    // both links, so one without the other would fail there.
    intv.topLevel = 0;
    intv.blockPrev = entryIndex;
    list.subRecords[entryIndex].blockNext = intv.index;
}

// NAME takes slot 0 and INDX slot 1, so the first entry is slot 2, and an INTV added with it is
// slot 3. The slot numbers in the tests below count on this.
std::unique_ptr<Record> make_list(const char* type) {
    auto r = make_record(type, std::string(type) + "_list");
    SubRecord& name = record_new_subrecord(*r);
    name.type = Tag("NAME");
    std::memcpy(subrecord_alloc_data(name, 5), "list", 4);
    SubRecord& indx = record_new_subrecord(*r);
    indx.type = Tag("INDX");
    subrecord_alloc_data(indx, 4);
    return r;
}

// Follows the link and not the next slot, and gives 0 for an entry with no member. The bytes 00 ff
// give 0 | 255 * 256 = 65280.
unsigned level_of(const Record& r, const SubRecord& entry) {
    if (entry.blockNext < 0) return 0;
    const SubRecord& intv = r.subRecords[entry.blockNext];
    return intv.data[0] | intv.data[1] << 8;
}

/// The entries in array order as "name:level", after checking that every
/// index and block link is consistent.
std::vector<std::string> entries_of(const Record& r) {
    std::vector<std::string> out;
    for (int i = 0; i < r.subCount(); ++i) {
        const SubRecord& s = r.subRecords[i];
        // An entry that moves must get its new slot as its index, as the links are slot numbers.
        EXPECT_EQ(s.index, i);
        if (s.blockNext >= 0) {
            EXPECT_LT(s.blockNext, r.subCount());
            EXPECT_EQ(r.subRecords[s.blockNext].blockPrev, i) << "member of " << s.text();
        }
        if (s.blockPrev >= 0) {
            EXPECT_EQ(r.subRecords[s.blockPrev].blockNext, i);
        }
        if (s.type.is("INAM") || s.type.is("CNAM"))
            out.push_back(std::string(s.text()) + ":" + std::to_string(level_of(r, s)));
    }
    return out;
}

TEST(SortLeveledList, OrdersByLevelKeepingEqualLevelsInOrder) {
    auto list = make_list("LEVI");
    add_entry(*list, "INAM", "a", 5);
    add_entry(*list, "INAM", "b", 1);
    add_entry(*list, "INAM", "c", 5);
    add_entry(*list, "INAM", "d", 3);
    sort_leveled_list(*list);
    // The entries held slots 2, 4, 6 and 8, and the same slots now hold b, d, a and c. a stays
    // before c because both have level 5 and a came first.
    EXPECT_EQ(entries_of(*list), (std::vector<std::string>{"b:1", "d:3", "a:5", "c:5"}));
    // The INTVs stay where they were; only the entries moved.
    const int intvLevels[][2] = {{3, 5}, {5, 1}, {7, 5}, {9, 3}};
    for (const auto& [at, level] : intvLevels) {
        EXPECT_TRUE(list->subRecords[at].type.is("INTV"));
        EXPECT_EQ(list->subRecords[at].data[0], level);
    }
    EXPECT_STREQ(list->subRecords[2].text(), "b");
    // b moved from slot 4 to slot 2, but its level is still in slot 5. The link has to travel with
    // the entry, or b would take over the level of a in slot 3.
    EXPECT_EQ(list->subRecords[2].blockNext, 5);
    EXPECT_TRUE(list->subRecords[0].type.is("NAME"));
    EXPECT_TRUE(list->subRecords[1].type.is("INDX"));
}

// Read as a signed number, 0xff00 would be -256 and come first. Reading the bytes in the wrong
// order would also put it ahead of the others, as 0x00ff.
TEST(SortLeveledList, LevelsAreUnsigned16BitAndCreaturesUseCnam) {
    auto list = make_list("LEVC");
    add_entry(*list, "CNAM", "high", 0xff00);
    add_entry(*list, "CNAM", "low", 0x00ff);
    add_entry(*list, "CNAM", "mid", 0x0100);
    sort_leveled_list(*list);
    EXPECT_EQ(entries_of(*list), (std::vector<std::string>{"low:255", "mid:256", "high:65280"}));
}

TEST(SortLeveledList, EntryWithoutIntvCountsAsLevelZero) {
    // With no INTV to read, "bare" counts as 0 and goes ahead of level 1, so the sort must check
    // for a missing link before it follows one.
    auto list = make_list("LEVI");
    add_entry(*list, "INAM", "a", 2);
    add_entry(*list, "INAM", "bare", -1);
    add_entry(*list, "INAM", "c", 1);
    sort_leveled_list(*list);
    EXPECT_EQ(entries_of(*list), (std::vector<std::string>{"bare:0", "c:1", "a:2"}));
}

TEST(SortLeveledList, ScatteredMembersAndOtherTypes) {
    // Members appended elsewhere in the array (as a merge does) are followed
    // through the links, not by adjacency.
    auto list = make_list("LEVI");
    add_entry(*list, "INAM", "x", -1);
    add_entry(*list, "INAM", "y", -1);
    for (int level : {9, 4}) {
        SubRecord& intv = record_new_subrecord(*list);
        intv.type = Tag("INTV");
        subrecord_alloc_data(intv, 2)[0] = static_cast<uint8_t>(level);
        intv.topLevel = 0;
    }
    // x is slot 2 and y slot 3, with their levels in slots 4 and 5. The slot after x holds y and
    // not a level, so a sort that looked at the neighbour would read the wrong subrecord.
    list->subRecords[2].blockNext = 4;
    list->subRecords[4].blockPrev = 2;
    list->subRecords[3].blockNext = 5;
    list->subRecords[5].blockPrev = 3;
    sort_leveled_list(*list);
    EXPECT_EQ(entries_of(*list), (std::vector<std::string>{"y:4", "x:9"}));

    // The entries are out of order and have proper links, but the record is not a leveled list, so
    // its order must stay as it is.
    auto weapon = make_list("WEAP");
    add_entry(*weapon, "INAM", "a", 5);
    add_entry(*weapon, "INAM", "b", 1);
    sort_leveled_list(*weapon);
    EXPECT_EQ(entries_of(*weapon), (std::vector<std::string>{"a:5", "b:1"}));
}

// The exchange sort as the rule states it, kept here as the reference that
// the faster sort of plain lists must agree with.
namespace reference {

bool is_entry(const SubRecord& s) { return s.type.is("INAM") || s.type.is("CNAM"); }
bool valid_link(const Record& r, int32_t link) { return link >= 0 && link < r.subCount(); }

unsigned entry_level(const Record& r, const SubRecord& entry) {
    int32_t at = entry.blockNext;
    for (int steps = 0; valid_link(r, at) && steps < r.subCount(); ++steps) {
        const SubRecord& member = r.subRecords[at];
        if (member.type.is("INTV")) {
            if (!member.data || member.size == 0) return 0;
            unsigned level = member.data[0];
            if (member.size >= 2) level |= static_cast<unsigned>(member.data[1]) << 8;
            return level;
        }
        at = member.blockNext;
    }
    return 0;
}

int32_t exchanged_link(int32_t link, int a, int b) { return link == a ? b : link == b ? a : link; }

void exchange(Record& r, int a, int b) {
    std::swap(r.subRecords[a], r.subRecords[b]);
    for (int pos : {a, b}) {
        SubRecord& s = r.subRecords[pos];
        s.index = pos;
        s.blockPrev = exchanged_link(s.blockPrev, a, b);
        s.blockNext = exchanged_link(s.blockNext, a, b);
    }
    for (int pos : {a, b}) {
        SubRecord& s = r.subRecords[pos];
        if (valid_link(r, s.blockPrev)) r.subRecords[s.blockPrev].blockNext = pos;
        if (valid_link(r, s.blockNext)) r.subRecords[s.blockNext].blockPrev = pos;
    }
}

void sort_leveled_list(Record& r) {
    if (!r.type.is("LEVI") && !r.type.is("LEVC")) return;
    int count = r.subCount();
    for (int pass = 0; pass <= count; ++pass) {
        bool exchanged = false;
        for (int i = count - 1; i > 0; --i) {
            if (!is_entry(r.subRecords[i])) continue;
            int j = i - 1;
            while (j >= 0 && !is_entry(r.subRecords[j])) --j;
            if (j < 0) break;
            if (entry_level(r, r.subRecords[j]) > entry_level(r, r.subRecords[i])) {
                exchange(r, j, i);
                exchanged = true;
            }
            i = j + 1;
        }
        if (!exchanged) return;
    }
}

}  // namespace reference

/// Everything the sort may change, subrecord by subrecord.
std::string list_state(const Record& r) {
    std::string out;
    for (const SubRecord& s : r.subRecords) {
        out += std::string(s.type.text(), 4) + "=" + std::string(reinterpret_cast<const char*>(s.data), s.size) + " i" +
               std::to_string(s.index) + " p" + std::to_string(s.blockPrev) + " n" + std::to_string(s.blockNext) + ";";
    }
    return out;
}

TEST(SortLeveledList, AgreesWithTheExchangeSortOnRandomLists) {
    // Plain lists (entries with and without INTV, members scattered through
    // the array as merges leave them, few distinct levels so that ties are
    // common) and damaged ones (links out of range, one-sided or cyclic,
    // entries inside other blocks, indexes that lie).
    std::mt19937 rng(20270102);
    for (int round = 0; round < 400; ++round) {
        auto list = make_list(round % 5 == 0 ? "LEVC" : "LEVI");
        const char* tag = list->type.is("LEVC") ? "CNAM" : "INAM";
        int entries = static_cast<int>(rng() % 40);
        int levels = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < entries; ++e)
            add_entry(*list, tag, "e" + std::to_string(e), rng() % 8 == 0 ? -1 : static_cast<int>(rng() % levels) * 300);
        // Move some members behind the others, as appended members stand.
        int n = list->subCount();
        for (int swaps = static_cast<int>(rng() % 4); swaps > 0 && n > 3; --swaps) {
            int a = 2 + static_cast<int>(rng() % (n - 2));
            int b = 2 + static_cast<int>(rng() % (n - 2));
            if (a == b || reference::is_entry(list->subRecords[a]) != reference::is_entry(list->subRecords[b])) continue;
            reference::exchange(*list, a, b);
        }
        if (round % 3 == 0) {
            // Damage: a few random link or index changes.
            for (int d = static_cast<int>(1 + rng() % 3); d > 0 && n > 0; --d) {
                SubRecord& s = list->subRecords[rng() % n];
                int32_t value = static_cast<int32_t>(rng() % (n + 2)) - 1;
                switch (rng() % 3) {
                    case 0: s.blockNext = value; break;
                    case 1: s.blockPrev = value; break;
                    default: s.index = value; break;
                }
            }
        }
        auto expected = record_copy(*list);
        reference::sort_leveled_list(*expected);
        sort_leveled_list(*list);
        ASSERT_EQ(list_state(*list), list_state(*expected)) << "round " << round;
    }
}

// ---------------------------------------------------------------------------
// Game data files.

class GameFiles : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp skips the test body, so no test goes on without its directory.
    void SetUp() override { ASSERT_TRUE(temp_.ok()); }

    /// Creates the file with the given modification time (seconds).
    std::string make(const char* name, time_t mtime) {
        std::string path = temp_.path(name).string();
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) std::fclose(f);
        // The access time and the modification time are both set to fixed values, so the order
        // does not depend on how fast the files were created.
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }

    qwtest::TempDir temp_{"qw_sort"};
};

TEST_F(GameFiles, MastersFirstThenOlderFirst) {
    std::string master = make("b.esm", 2000000000);
    std::string oldPlugin = make("a.esp", 1000000000);
    std::string newPlugin = make("0.esp", 1500000000);
    std::string upper = make("C.ESM", 1000000000);
    // The master is the newest file of all and still comes first: time counts only between files
    // of the same kind.
    EXPECT_LT(compare_game_files(master.c_str(), oldPlugin.c_str()), 0);
    EXPECT_GT(compare_game_files(oldPlugin.c_str(), master.c_str()), 0);
    // By name "0.esp" would come before "a.esp"; the older time puts a.esp first.
    EXPECT_LT(compare_game_files(oldPlugin.c_str(), newPlugin.c_str()), 0);
    EXPECT_GT(compare_game_files(newPlugin.c_str(), oldPlugin.c_str()), 0);
    // The extension is compared ignoring case; then the older master first.
    EXPECT_LT(compare_game_files(upper.c_str(), master.c_str()), 0);
}

TEST_F(GameFiles, EqualTimesOrMissingFilesCompareByName) {
    std::string a = make("Alpha.esp", 1200000000);
    std::string b = make("beta.esp", 1200000000);
    std::string late = make("aaa.esp", 1300000000);
    // With equal times the names decide, and case is of no use to tell them apart here, since a
    // comes before b either way.
    EXPECT_LT(compare_game_files(a.c_str(), b.c_str()), 0);
    EXPECT_GT(compare_game_files(b.c_str(), a.c_str()), 0);
    EXPECT_EQ(compare_game_files(a.c_str(), a.c_str()), 0);
    std::string missing = temp_.path("Zulu.esp").string();
    // Without a time the names decide, even against an older file.
    EXPECT_GT(compare_game_files(missing.c_str(), a.c_str()), 0);
    // Zulu.esp was never created, so it has no time to compare and "aaa" comes before "Zulu" by
    // name.
    EXPECT_LT(compare_game_files(late.c_str(), missing.c_str()), 0);
    // A null name sorts before every file and equals another null, the reverse of compare_records,
    // which puts null last.
    EXPECT_LT(compare_game_files(nullptr, a.c_str()), 0);
    EXPECT_GT(compare_game_files(a.c_str(), nullptr), 0);
    EXPECT_EQ(compare_game_files(nullptr, nullptr), 0);
    // Names shorter than an extension do not read before their start.
    EXPECT_NE(compare_game_files("ab", "esp"), 0);
}

}  // namespace
