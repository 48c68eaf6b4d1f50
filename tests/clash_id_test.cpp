// ID clashes across record types, the clash renaming and --rename, whole-word
// replacement in texts, and the renumbering of duplicate response IDs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <strings.h>
#include <string>
#include <vector>

#include "attached.h"
#include "clash_id.h"
#include "esm_readwrite.h"
#include "main.h"
#include "merge.h"
#include "sort.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

/// The text of a subrecord (up to its first zero, within its size).
std::string text_of(const SubRecord* s) {
    if (!s || !s->data) return "<none>";
    return std::string(s->text(), strnlen(s->text(), s->size));
}

/// The text of field i of a subrecord with a layout.
std::string field_text(SubRecord* s, int i) {
    const uint8_t* p = field_pointer(s, i);
    if (!p) return "<none>";
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), field_width(s, i)));
}

/// The first record of the type whose ID is exactly `id`.
Record* rec(ESM& esm, const char* type, const std::string& id) { return record_by_id(esm, type, id.c_str()); }

// The suffix the clash renaming adds, in lower-case hexadecimal without padding. Its length
// therefore depends on the file name, and tests that need an exact length work it out from the
// string instead of assuming eight digits.
std::string hex_hash(const char* text) {
    char s[16];
    std::snprintf(s, sizeof s, "%x", string_hash(text));
    return s;
}

// Four bytes of count and a 32-byte name, 36 bytes together. The name is field 1 of the layout,
// and the last byte of the subrecord, offset 35, is the last byte of the name.
Bytes npco(const char* item, int32_t count = 1) { return i32(count) + fixed(item, 32); }
// A script header of 52 bytes: the name in 32 bytes, then 20 zero bytes. The name is field 0,
// which is where the script's record ID comes from.
Bytes schd(const char* name) { return fixed(name, 32) + zeros(20); }
Bytes info_data() { return zeros(12); }
/// An interior cell's DATA.
Bytes interior() { return u32(1) + i32(0) + i32(0); }

// A response with its own ID in INAM and the IDs of its neighbours in PNAM (before) and NNAM
// (after). An empty string still writes the subrecord; a null bnam leaves BNAM out altogether.
std::vector<Sub> info(const char* inam, const char* pnam, const char* nnam, const char* bnam = nullptr) {
    std::vector<Sub> s{{"INAM", inam}, {"PNAM", pnam}, {"NNAM", nnam}, {"DATA", info_data()},
                       {"NAME", "Some words."}};
    // Appended last, so that the order of the other subrecords is the same with and without a
    // result text.
    if (bnam) s.emplace_back("BNAM", chars(bnam));
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Whole-word replacement.

TEST(ReplaceIdentifier, ReplacesEveryWholeWordOccurrence) {
    struct Case {
        const char* text;
        const char* expected;
        int count;
    };
    const Case cases[] = {
        {"additem foo 1", "additem bar 1", 1},
        {"set x to foo", "set x to bar", 1},  // at the very end of the text
        {"foo", "bar", 1},
        {"foo_bar", "foo_bar", 0},
        {"foo_bar foo", "foo_bar bar", 1},  // a partial occurrence does not stop the scan
        {"xfoo foox foo2 foo", "xfoo foox foo2 bar", 1},
        {"FOO->additem \"Foo\", 1\nfoo", "bar->additem \"bar\", 1\nbar", 3},
        {"additem foofoo 1", "additem foofoo 1", 0},
        {"", "", 0},
        {"fo", "fo", 0},
    };
    for (const Case& c : cases) {
        // The string starts out filled to show that the function replaces its content instead of
        // appending to it, also when nothing matches: for "fo" the result must be "fo" and not
        // "left overfo".
        std::string out = "left over";
        // The replacement comes before the name looked for, and the return value counts the
        // replacements made, not the partial matches passed over. In "xfoo foox foo2 foo" that is
        // one of four.
        EXPECT_EQ(replace_identifier(out, c.text, "bar", "foo"), c.count) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

TEST(ReplaceIdentifier, WholeWordAfterAPartialOneThatOverlapsIt) {
    // "a b" inside "ba b" is part of a longer word; the one that starts on
    // its last character is a whole word.
    std::string out;
    EXPECT_EQ(replace_identifier(out, "ba b b", "X", "b b"), 1);
    EXPECT_EQ(out, "ba X");
}

TEST(ReplaceIdentifier, RewrittenTextMayOutgrowTheOldWorkArea) {
    std::string text;
    // Each line has 14 characters, 42000 in all. Every replacement adds 20 - 3 = 17, so the result
    // has 42000 + 51000 = 93000 characters.
    for (int i = 0; i < 3000; ++i) text += "additem foo 1\n";
    const std::string replacement(20, 'r');
    std::string out;
    EXPECT_EQ(replace_identifier(out, text.c_str(), replacement.c_str(), "foo"), 3000);
    EXPECT_EQ(out.size(), text.size() + 3000 * (20 - 3));
    EXPECT_GT(out.size(), 10240u);
    // The last line is 8 + 20 + 3 = 31 characters long. Comparing it shows that the end of the
    // text was neither lost nor cut in the middle of a replacement.
    EXPECT_EQ(out.substr(out.size() - 31), "additem " + replacement + " 1\n");
}

TEST(ReplaceIdentifierDeathTest, MissingArgumentStops) {
    std::string out;
    // The statement runs in a child process, which has to die with "clash_id" somewhere in its
    // standard error. Each of the three pointers is tried as null in turn, with the other two
    // valid.
    EXPECT_DEATH(replace_identifier(out, nullptr, "a", "b"), "clash_id");
    EXPECT_DEATH(replace_identifier(out, "a", nullptr, "b"), "clash_id");
    EXPECT_DEATH(replace_identifier(out, "a", "b", nullptr), "clash_id");
}

// ---------------------------------------------------------------------------
// Clash table and detection.

TEST(ClashTypes, OnlyWholeTagsOfTheListCount) {
    for (const char* t : {"SCPT", "MISC", "NPC_", "LEVC", "SOUN", "ALCH"}) EXPECT_TRUE(is_clash_type(Tag(t))) << t;
    // "T DO" and "SCP" are what a plain substring search would accept if the tags stood in one
    // string such as "SCPT DOOR". The empty tag would match there as well.
    for (const char* t : {"CELL", "DIAL", "INFO", "TES3", "GMST", "", "NPC", "T DO", "SCP"})
        EXPECT_FALSE(is_clash_type(Tag(t))) << t;
}

TEST(BuildClashTable, OneEntryPerRecordByNameThenAZeroEntry) {
    auto esm = read_esm(plugin_of({{"WEAP", {{"NAME", "b_sword"}}},
                                   {"MISC", {{"NAME", "A_ring"}}},
                                   {"NPC_", {{"NAME", "c_guard"}}}}),
                        "x.esp");
    ASSERT_TRUE(esm);
    build_clash_table(*esm);
    // Three records, the TES3 header and the closing zero entry make five.
    ASSERT_EQ(esm->clashList.size(), 5u);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(esm->clashList[i].recordId);
    // The order goes by the name after the five-character "TYPE_" prefix, ignoring case, with the
    // header's empty name first. Sorted by whole IDs, NPC__c_guard would stand before
    // WEAP_b_sword.
    EXPECT_EQ(ids, (std::vector<std::string>{"TES3_", "MISC_A_ring", "WEAP_b_sword", "NPC__c_guard"}));
    EXPECT_TRUE(esm->clashList[2].type.is("WEAP"));
    EXPECT_EQ(esm->clashList[2].record, rec(*esm, "WEAP", "WEAP_b_sword"));
    const ClashEntry& last = esm->clashList[4];
    // The closing entry has a null record, an empty ID and an empty type, so code that walks the
    // table must test the record before it follows the pointer.
    EXPECT_EQ(last.record, nullptr);
    EXPECT_EQ(last.recordId[0], 0);
    EXPECT_EQ(last.type.c[0], 0);

    // A rebuild follows the records as they are now.
    esm->recordCount = 2;
    // The record count decides, not the length of the vector, which still holds four records: two
    // counted records and the zero entry make three. The old entries are replaced, not added to.
    build_clash_table(*esm);
    EXPECT_EQ(esm->clashList.size(), 3u);
}

namespace {

/// One clash case: a record of the accumulated file against one of the
/// incoming file.
struct ClashCase {
    const char* accType;
    std::vector<Sub> accSubs;
    const char* inType;
    std::vector<Sub> inSubs;
    // The whole of standard error, so a case that must not clash has an empty string here.
    std::string expectedErr;
};

// Reads both files afresh for each case and builds both tables before the check, so nothing one
// case changes can reach the next. The returned text names the files acc.esm and in.esp.
Output detect(const ClashCase& c) {
    auto acc = read_esm(plugin_of({{c.accType, c.accSubs}}), "acc.esm");
    auto in = read_esm(plugin_of({{c.inType, c.inSubs}}), "in.esp");
    build_clash_table(*acc);
    build_clash_table(*in);
    return capture([&] { detect_id_clashes(*acc, *in); });
}

}  // namespace

TEST(DetectIdClashes, ReportsNamesSharedAcrossClashTypes) {
    SettingsGuard guard;
    // With the setting off, clashes are reported and no record is renamed, which keeps the
    // expected text to the report itself.
    g_settings.dupIdCheck = 0;
    const ClashCase cases[] = {
        {"NPC_", {{"NAME", "gold_ring"}}, "MISC", {{"NAME", "Gold_Ring"}},
         "\nID CLASH:\tacc.esm -> in.esp\n\tNPC__gold_ring -> MISC_Gold_Ring\n"},
        // Same type: the merge pairs the two records.
        {"MISC", {{"NAME", "gold_ring"}}, "MISC", {{"NAME", "Gold_Ring"}}, ""},
        // CELL is no clash type.
        {"NPC_", {{"NAME", "Balmora"}}, "CELL", {{"NAME", "Balmora"}, {"DATA", interior()}}, ""},
        {"CELL", {{"NAME", "Balmora"}, {"DATA", interior()}}, "NPC_", {{"NAME", "Balmora"}}, ""},
        // A script is named by its header.
        {"SCPT", {{"SCHD", schd("DoorScript")}}, "DOOR", {{"NAME", "doorscript"}},
         "\nID CLASH:\tacc.esm -> in.esp\n\tSCPT_DoorScript -> DOOR_doorscript\n"},
        {"LEVI", {{"NAME", "list_a"}}, "LEVC", {{"NAME", "list_a"}},
         "\nID CLASH:\tacc.esm -> in.esp\n\tLEVI_list_a -> LEVC_list_a\n"},
        // Names that only begin alike do not clash.
        {"NPC_", {{"NAME", "gold_ring"}}, "MISC", {{"NAME", "gold_ring2"}}, ""},
    };
    for (const ClashCase& c : cases) {
        Output o = detect(c);
        EXPECT_EQ(o.err, c.expectedErr) << c.accType << " / " << c.inType;
        EXPECT_EQ(o.out, "");
    }
}

TEST(DetectIdClashes, EveryAccumulatedRecordOfTheNameIsVisited) {
    SettingsGuard guard;
    g_settings.dupIdCheck = 0;
    // Three spellings of one name under three types, and "thing2", which begins alike and sorts
    // right after them. The walk over the equal names has to stop before it.
    auto acc = read_esm(plugin_of({{"WEAP", {{"NAME", "thing"}}},
                                   {"MISC", {{"NAME", "THING"}}},
                                   {"NPC_", {{"NAME", "Thing"}}},
                                   {"ACTI", {{"NAME", "thing2"}}}}),
                        "acc.esm");
    auto in = read_esm(plugin_of({{"MISC", {{"NAME", "thing"}}}}), "in.esp");
    build_clash_table(*acc);
    build_clash_table(*in);
    Output o = capture([&] { detect_id_clashes(*acc, *in); });
    // The run of equal names is walked in table order (the array order for
    // equal names); the MISC of the same type is no clash.
    EXPECT_EQ(o.err,
              "\nID CLASH:\tacc.esm -> in.esp\n\tWEAP_thing -> MISC_thing\n"
              "\nID CLASH:\tacc.esm -> in.esp\n\tNPC__Thing -> MISC_thing\n");
}

namespace {

/// The name clashes compare, folded, as defined: the ID after "TYPE_", at
/// most 75 characters, empty for an ID of 5 characters or fewer.
std::string clash_name(const char* id) {
    // An ID field counts 80 characters, and 5 of them are the type and underscore, which leaves
    // 75. "NPC__Gold_Ring" gives "gold_ring", while "MISC_" with exactly 5 characters gives an
    // empty name.
    std::string n = strnlen(id, 80) > 5 ? std::string(id + 5, strnlen(id + 5, 75)) : "";
    // The cast is needed because tolower is undefined for negative values, which a plain char
    // holding a byte such as 0xe4 can have. In the C locale such bytes stay as they are, so 0xe4
    // and 0xc4 remain different names.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

// Makes a bare record with a type, an ID and its file, without any subrecords, as clash detection
// compares types and IDs. The draws come from the caller's generator, so adding or removing one
// changes every record made after it.
std::unique_ptr<Record> named_record(std::mt19937& rng, ESM& esm) {
    // Clash types (one in lower case), types outside the list, and a type
    // that is only part of a list word.
    static const char* const types[] = {"MISC", "NPC_", "WEAP", "SCPT", "SOUN", "misc", "CELL", "INFO", "ISC "};
    // The list mixes spellings that differ only in case, a name one letter shorter than another,
    // one-letter names, and two that differ in a byte outside ASCII. Few names are used so that
    // equal ones meet often.
    static const char* const names[] = {"gold_ring", "GOLD_RING", "Gold_Rin", "x", "X", "\xe4pfel", "\xc4pfel"};
    auto r = std::make_unique<Record>();
    r->type = Tag(types[rng() % (sizeof types / sizeof types[0])]);
    // The type text is taken with a fixed length of 4, so the name always starts at offset 5, also
    // for the tag that ends in a space.
    std::string id = std::string(r->type.text(), 4) + "_";
    switch (rng() % 8) {
    // The ID has 5 characters at this point, so it is cut to between 0 and 5. Each of these
    // lengths counts as an empty name, and such records clash with each other.
    case 0: id.resize(rng() % 6); break;  // no name
    case 1:  // long names alike in their first 75 characters
        // The prefix, 74 letters and one more fill the 80 characters exactly. The 75th character
        // of the name decides: q and Q are equal, r and R are equal, q and r differ. The ending
        // lies beyond the copied part and must make no difference.
        id += std::string(74, 'q') + "qQrR"[rng() % 4] + (rng() % 2 ? "tail" : "other");
        break;
    default: id += names[rng() % (sizeof names / sizeof names[0])]; break;
    }
    // An ID of 80 characters or more fills the whole copy, and strncpy then writes no zero. The
    // text ends there only because the freshly made record already holds one behind it.
    std::strncpy(r->id, id.c_str(), 80);
    r->esm = &esm;
    return r;
}

}  // namespace

// Against the definition: every incoming record of a clash type, in the
// incoming table's order, against every accumulated record of another clash
// type with the same name, in array order; empty slots and slots the count
// leaves out take no part.
TEST(DetectIdClashes, RandomFilesReportWhatTheDefinitionGives) {
    SettingsGuard guard;
    g_settings.dupIdCheck = 0;
    // The seed is fixed, so a failing round comes up again on the next run and can be traced by
    // its number.
    std::mt19937 rng(2112);
    size_t clashes = 0;
    for (int round = 0; round < 40; ++round) {
        ESM acc, in;
        // The first 35 rounds use up to 60 accumulated records, the last five up to 20000, which
        // gives long runs of equal names.
        const int accCount = 1 + static_cast<int>(rng() % (round < 35 ? 60 : 20000));
        for (int i = 0; i < accCount; ++i) acc.records.push_back(named_record(rng, acc));
        for (int i = 0; i < 30; ++i) in.records.push_back(named_record(rng, in));
        // Leaves an empty slot at a random place, as the array may hold null pointers within its
        // count.
        acc.records[rng() % acc.records.size()].reset();
        // In about half of the rounds the last slot is left out of the count. The record in it
        // must not be reported, although the vector still holds it.
        acc.recordCount = static_cast<int>(acc.records.size()) - static_cast<int>(rng() % 2);
        in.recordCount = static_cast<int>(in.records.size());
        // The incoming table is the only one built here: its order sets the order of the reports.
        // The accumulated file gets none, so the check has to give the full answer without the
        // caller having built one.
        build_clash_table(in);
        std::string want;
        // Written as k + 1 < size to leave out the closing zero entry; the form also holds for an
        // empty table, where size - 1 would wrap round.
        for (size_t k = 0; k + 1 < in.clashList.size(); ++k) {
            const ClashEntry& e = in.clashList[k];
            if (!e.record || !is_clash_type(e.type)) continue;
            for (int i = 0; i < acc.recordCount; ++i) {
                const Record* f = acc.records[i].get();
                // Records of the same type are paired by the merge and do not count as a clash.
                if (!f || !is_clash_type(f->type) || f->type == e.type) continue;
                if (clash_name(f->id) != clash_name(e.recordId)) continue;
                // These files are made in memory without names, so both sides of the file arrow
                // are empty. The text is built up in the required order, which makes the order
                // part of the comparison and not just the set of clashes.
                want += std::string("\nID CLASH:\t -> \n\t") + f->id + " -> " + e.record->id + "\n";
                ++clashes;
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(capture([&] { detect_id_clashes(acc, in); }).err, want);
        // Stops at the first bad round, because the compared texts of the later rounds can be very
        // long and would bury the one that matters.
        if (HasFailure()) return;
    }
    // Shows that the comparison had something to compare: if a change to the name lists made
    // clashes rare, the rounds above would pass on empty texts.
    EXPECT_GT(clashes, 1000u);
}

namespace {

/// A copy of the incoming records (IDs and types) for a second check.
void copy_names(const ESM& from, ESM& to) {
    to.records.clear();
    for (const auto& r : from.records) {
        auto c = std::make_unique<Record>();
        std::memcpy(c->id, r->id, sizeof c->id);
        c->type = r->type;
        c->esm = &to;
        to.records.push_back(std::move(c));
    }
    to.recordCount = from.recordCount;
    to.fileName = from.fileName;
}

}  // namespace

// The index kept across files against the search of every accumulated
// record: records appended and added to the index, the array reordered as a
// sort does, an ID changed behind the index's back; the reports (and, with
// renaming, the incoming IDs) must be the same as the plain search gives.
TEST(DetectIdClashes, TheKeptIndexFindsWhatTheSearchFinds) {
    SettingsGuard guard;
    std::mt19937 rng(4711);
    size_t reported = 0;
    for (int round = 0; round < 30; ++round) {
        g_settings.dupIdCheck = round % 2;
        ESM acc;
        ClashNameIndex index;
        // The last rounds are large enough to be filled in stretches side by side.
        const int accCount = round < 27 ? 1 + static_cast<int>(rng() % 40) : 17000 + static_cast<int>(rng() % 4000);
        for (int i = 0; i < accCount; ++i) acc.records.push_back(named_record(rng, acc));
        acc.recordCount = static_cast<int>(acc.records.size());
        for (int file = 0; file < 8; ++file) {
            SCOPED_TRACE("round " + std::to_string(round) + " file " + std::to_string(file));
            ESM in, copy;
            for (int i = 0; i < 20; ++i) in.records.push_back(named_record(rng, in));
            in.recordCount = static_cast<int>(in.records.size());
            copy_names(in, copy);
            build_clash_table(in);
            build_clash_table(copy);
            const std::string want = capture([&] { detect_id_clashes(acc, copy); }).err;
            EXPECT_EQ(capture([&] { detect_id_clashes(acc, in, &index); }).err, want);
            for (int i = 0; i < in.recordCount; ++i) EXPECT_STREQ(in.records[i]->id, copy.records[i]->id);
            reported += static_cast<size_t>(std::count(want.begin(), want.end(), 'C'));
            if (HasFailure()) return;
            // As the merge does: append, then tell the index.
            std::vector<Record*> added;
            for (int i = 0; i < static_cast<int>(rng() % 15); ++i) {
                acc.records.push_back(named_record(rng, acc));
                added.push_back(acc.records.back().get());
            }
            acc.recordCount = static_cast<int>(acc.records.size());
            clash_index_add(index, acc, added);
            switch (rng() % 4) {
            case 0: std::shuffle(acc.records.begin(), acc.records.end(), rng); break;
            case 1: std::reverse(acc.records.begin(), acc.records.end()); break;
            case 2: {  // renamed behind the index: noticed when the old name is asked for
                Record* r = acc.records[rng() % acc.records.size()].get();
                if (r && strnlen(r->id, 80) > 5) r->id[5] = r->id[5] == 'x' ? 'y' : 'x';
                break;
            }
            default: break;
            }
        }
    }
    EXPECT_GT(reported, 200u);
}

TEST(DetectIdClashes, ARecordSortedBeforeTheHeaderIsChecked) {
    SettingsGuard guard;
    g_settings.dupIdCheck = 0;
    // Records without a name have an empty one, like the header; with the
    // header not first in the array such a record comes first in name order.
    auto acc = read_esm(plugin_of({{"NPC_", {{"FNAM", "Nameless"}}}}), "acc.esm");
    // Without a NAME the ID is just "MISC_", whose name part is empty and so equal to that of the
    // header.
    auto in = read_esm(plugin_of({{"MISC", {{"MODL", "x.nif"}}}}), "in.esp");
    ASSERT_STREQ(rec(*in, "MISC", "MISC_")->id, "MISC_");
    // Moves the header from the front to the end of the counted records: TES3, MISC becomes MISC,
    // TES3. Equal names keep their array order in the table, so the MISC record then takes entry
    // 0.
    std::rotate(in->records.begin(), in->records.begin() + 1, in->records.begin() + in->recordCount);
    ASSERT_TRUE(in->records[1]->type.is("TES3"));
    build_clash_table(*acc);
    build_clash_table(*in);
    ASSERT_TRUE(in->clashList[0].type.is("MISC"));
    Output o = capture([&] { detect_id_clashes(*acc, *in); });
    EXPECT_EQ(o.err, "\nID CLASH:\tacc.esm -> in.esp\n\tNPC__ -> MISC_\n");
}

// The next file's check sees the records the files before it brought in and
// the accumulated names as they are now.
TEST(DetectIdClashes, AccumulatedTableFollowsMergesAndRenames) {
    SettingsGuard guard;
    g_settings.dupIdCheck = 0;
    auto acc = read_esm(plugin_of({{"NPC_", {{"NAME", "old_name"}}}, {"MISC", {{"NAME", "kept"}}}}), "acc.esm");
    auto first = read_esm(plugin_of({{"WEAP", {{"NAME", "from_first"}}}}), "first.esp");
    build_clash_table(*acc);
    build_clash_table(*first);
    EXPECT_EQ(capture([&] { detect_id_clashes(*acc, *first); }).err, "");
    // The merge brings the WEAP record into the accumulated file, where the next check has to find
    // it under the file it came from, first.esp.
    capture([&] { merge_esm(acc.get(), first.get()); });
    capture([&] { rename_id(*acc, "old_name", "new_name"); });
    ASSERT_TRUE(rec(*acc, "NPC_", "NPC__new_name"));

    // Each record tests one point: from_first was merged in, old_name is no longer used by any
    // accumulated record and must give no report, new_name is in use since the rename, and kept
    // was there from the start.
    auto second = read_esm(plugin_of({{"MISC", {{"NAME", "from_first"}}},
                                      {"MISC", {{"NAME", "old_name"}}},
                                      {"MISC", {{"NAME", "new_name"}}},
                                      {"WEAP", {{"NAME", "kept"}}}}),
                           "second.esp");
    // The table built before the merge and the rename lists neither the new record nor the new
    // name, so it is built again before the next file is checked.
    build_clash_table(*acc);
    build_clash_table(*second);
    Output o = capture([&] { detect_id_clashes(*acc, *second); });
    // The reports follow the incoming table, sorted by name: from_first, kept, new_name. The
    // record with old_name would come last and has no report.
    EXPECT_EQ(o.err,
              "\nID CLASH:\tfirst.esp -> second.esp\n\tWEAP_from_first -> MISC_from_first\n"
              "\nID CLASH:\tacc.esm -> second.esp\n\tMISC_kept -> WEAP_kept\n"
              "\nID CLASH:\tacc.esm -> second.esp\n\tNPC__new_name -> MISC_new_name\n");
}

namespace {

/// The accumulated file: an NPC named gold_ring.
Bytes clash_acc() { return plugin_of({{"NPC_", {{"NAME", "gold_ring"}, {"FNAM", "Ring Man"}}}}); }

/// The incoming file: a MISC named like the accumulated NPC, and references
/// to the name in every form the rename follows (and some it must not).
Bytes clash_in() {
    return plugin_of({
        {"MISC", {{"NAME", "Gold_Ring"}, {"MODL", "ring.nif"}, {"MCDT", zeros(12)}}},
        {"NPC_",
         {{"NAME", "trader"},
          {"NPCO", npco("gold_ring", 3)},
          {"NPCO", npco("gold_ring_2")},  // a longer name that begins alike
          {"ANAM", fixed("gold_ring", 14)},  // layout-less, another size
          {"SCRI", "ringscript"}}},
        {"CONT", {{"NAME", "chest"}, {"NPCO", npco("GOLD_RING", 2)}}},
        {"LEVI",
         {{"NAME", "ring_list"}, {"DATA", u32(1)}, {"NNAM", u8(0)}, {"INDX", u32(1)},
          {"INAM", "gold_ring"}, {"INTV", u16(5)}}},
        {"SCPT",
         {{"SCHD", schd("ringscript")},
          {"SCDT", chars("gold_ring\x01\x02")},
          {"SCTX", chars("begin ringscript\nplayer->additem gold_ring 1\nset x to Gold_Ring_count\nend")}}},
        {"SCPT", {{"SCHD", schd("otherscript")}, {"SCTX", chars("begin otherscript\nset gold_rings to 1\nend")}}},
        {"ACTI", {{"NAME", "gold_ring_sign"}}},
        {"DIAL", {{"NAME", "greeting"}, {"DATA", u8(2)}}},
        {"INFO", info("1001", "", "", "player->additem \"gold_ring\" 1")},
        {"CELL",
         {{"NAME", "Ring Shop"},
          {"DATA", interior()},
          {"FRMR", u32(1)},
          {"NAME", "gold_ring"},
          {"DATA", zeros(24)}}},
    });
}

}  // namespace

TEST(DetectIdClashes, DupIdCheckRenamesTheObjectAndItsReferences) {
    SettingsGuard guard;
    g_settings.dupIdCheck = 1;
    auto acc = read_esm(clash_acc(), "acc.esm");
    auto in = read_esm(clash_in(), "in.esp");
    ASSERT_TRUE(acc && in);
    build_clash_table(*acc);
    build_clash_table(*in);
    Output o = capture([&] { detect_id_clashes(*acc, *in); });

    // The new name keeps the spelling of the incoming object, "Gold_Ring", and adds the hash of
    // the incoming file's name. References written "gold_ring" or "GOLD_RING" all end up with this
    // one spelling.
    const std::string newName = "Gold_Ring_" + hex_hash("in.esp");
    // Only the script whose source text changed is listed. The other script holds "gold_rings", a
    // longer word, and the changed result text of the response is not reported at all.
    EXPECT_EQ(o.err,
              "\nID CLASH:\tacc.esm -> in.esp\n\tNPC__gold_ring -> MISC_Gold_Ring\n"
              "\nNeed to recompile script SCPT_ringscript\n");

    // The object itself, under its new ID.
    Record* misc = rec(*in, "MISC", "MISC_" + newName);
    ASSERT_NE(misc, nullptr);
    EXPECT_EQ(text_of(nth_sub(misc, "NAME")), newName);
    // A subrecord without a layout grows with its text; the size counts the terminating zero.
    EXPECT_EQ(nth_sub(misc, "NAME")->size, newName.size() + 1);

    // Whole values in fixed text fields and layout-less subrecords.
    Record* npc = rec(*in, "NPC_", "NPC__trader");
    EXPECT_EQ(field_text(nth_sub(npc, "NPCO"), 1), newName);
    EXPECT_EQ(field_text(nth_sub(npc, "NPCO", 1), 1), "gold_ring_2");
    // A value in a fixed field is rewritten in place, so the subrecord stays at 36 bytes whatever
    // the length of the new name.
    EXPECT_EQ(nth_sub(npc, "NPCO")->size, 36u);
    // Without a layout a value counts as the name only if its size is the name and one zero, here
    // 10. This one has 14 bytes, so it is left alone although its text reads the same.
    EXPECT_EQ(text_of(nth_sub(npc, "ANAM")), "gold_ring");
    EXPECT_EQ(nth_sub(npc, "ANAM")->size, 14u);
    EXPECT_EQ(field_text(nth_sub(rec(*in, "CONT", "CONT_chest"), "NPCO"), 1), newName);
    EXPECT_EQ(text_of(nth_sub(rec(*in, "LEVI", "LEVI_ring_list"), "INAM")), newName);
    Record* cell = rec(*in, "CELL", "CELL_Ring Shop");
    ASSERT_NE(cell, nullptr);
    // In a cell the first NAME is the cell's own and the second belongs to the placed reference,
    // which has to follow the renamed object.
    EXPECT_EQ(text_of(nth_sub(cell, "NAME", 1)), newName);
    EXPECT_EQ(text_of(nth_sub(cell, "NAME")), "Ring Shop");
    EXPECT_NE(rec(*in, "ACTI", "ACTI_gold_ring_sign"), nullptr);

    // Whole words in script sources and dialogue results; compiled data is
    // left alone.
    Record* script = rec(*in, "SCPT", "SCPT_ringscript");
    // The underscore is part of a word, so Gold_Ring_count is a different identifier and stays.
    EXPECT_EQ(text_of(nth_sub(script, "SCTX")),
              "begin ringscript\nplayer->additem " + newName + " 1\nset x to Gold_Ring_count\nend");
    EXPECT_EQ(nth_sub(script, "SCTX")->size, text_of(nth_sub(script, "SCTX")).size() + 1);
    // The bytes are compared with an explicit length of 11 because compiled data is no
    // zero-terminated text. Changing a name inside it would shift the bytes that follow.
    EXPECT_EQ(std::string(nth_sub(script, "SCDT")->text(), 11), "gold_ring\x01\x02");
    EXPECT_EQ(text_of(nth_sub(rec(*in, "SCPT", "SCPT_otherscript"), "SCTX")), "begin otherscript\nset gold_rings to 1\nend");
    // The ID of a response ends in a suffix made from its topic's name, so the lookup needs the
    // topic as well as the INAM text.
    Record* response = rec(*in, "INFO", "INFO_1001" + topic_suffix("greeting"));
    ASSERT_NE(response, nullptr);
    // The quotation marks end the word on both sides, so a quoted name is replaced and the marks
    // stay.
    EXPECT_EQ(text_of(nth_sub(response, "BNAM")), "player->additem \"" + newName + "\" 1");

    // Nothing in the accumulated file changes.
    EXPECT_NE(rec(*acc, "NPC_", "NPC__gold_ring"), nullptr);

    // The renamed object is found by its new ID.
    Record* found = nullptr;
    capture([&] { found = find_record(newName.c_str(), "MISC", nullptr, *in); });
    EXPECT_EQ(found, misc);
}

TEST(DetectIdClashes, WithoutDupIdCheckNothingIsRenamed) {
    SettingsGuard guard;
    g_settings.dupIdCheck = 0;
    auto acc = read_esm(clash_acc(), "acc.esm");
    auto in = read_esm(clash_in(), "in.esp");
    build_clash_table(*acc);
    build_clash_table(*in);
    Output o = capture([&] { detect_id_clashes(*acc, *in); });
    // The same two files as in the test before, and the same clash line, but no recompile line,
    // since no script was touched.
    EXPECT_EQ(o.err, "\nID CLASH:\tacc.esm -> in.esp\n\tNPC__gold_ring -> MISC_Gold_Ring\n");
    EXPECT_NE(rec(*in, "MISC", "MISC_Gold_Ring"), nullptr);
    EXPECT_EQ(field_text(nth_sub(rec(*in, "NPC_", "NPC__trader"), "NPCO"), 1), "gold_ring");
}

TEST(ClashNewName, FitsA32ByteFieldAndStaysDistinct) {
    const std::string h = "_" + hex_hash("in.esp");
    EXPECT_EQ(clash_new_name("Gold_Ring", "in.esp"), "Gold_Ring" + h);
    // The longest name that needs no cut: name and suffix make 31 characters, which with the zero
    // fill a 32-byte field.
    const std::string exact(31 - h.size(), 'n');
    EXPECT_EQ(clash_new_name(exact.c_str(), "in.esp"), exact + h);

    // 41 characters that differ at position 20: the cut keeps as much of the
    // name as fits, so the two stay apart.
    const std::string a = std::string(20, 'p') + "A" + std::string(20, 's');
    // The suffix has at most 9 characters, the underscore and eight digits, so at least 22 of the
    // name are kept. The difference at index 20 is within them.
    const std::string b = std::string(20, 'p') + "B" + std::string(20, 's');
    std::string na = clash_new_name(a.c_str(), "in.esp");
    std::string nb = clash_new_name(b.c_str(), "in.esp");
    EXPECT_EQ(na.size(), 31u);
    EXPECT_EQ(na, a.substr(0, 31 - h.size()) + h);
    EXPECT_NE(na, nb);
    // One character over the limit: the name loses its last character and the suffix stays whole.
    std::string justOver = exact + "x";
    EXPECT_EQ(clash_new_name(justOver.c_str(), "in.esp"), exact + h);
}

TEST(DetectIdClashes, LongNameIsRenamedToAFullFitInFixedFields) {
    SettingsGuard guard;
    g_settings.dupIdCheck = 1;
    const char* longName = "ring_of_the_very_long_name_x";  // 28 characters
    auto acc = read_esm(plugin_of({{"WEAP", {{"NAME", longName}}}}), "acc.esm");
    auto in = read_esm(plugin_of({{"MISC", {{"NAME", longName}}}, {"CONT", {{"NAME", "box"}, {"NPCO", npco(longName)}}}}),
                       "in.esp");
    build_clash_table(*acc);
    build_clash_table(*in);
    Output o = capture([&] { detect_id_clashes(*acc, *in); });
    const std::string newName = clash_new_name(longName, "in.esp");
    // The 28 characters of the name and the suffix together pass the limit, so the new name is
    // shortened to 31.
    ASSERT_EQ(newName.size(), 31u);
    EXPECT_NE(rec(*in, "MISC", "MISC_" + newName), nullptr);
    EXPECT_EQ(field_text(nth_sub(rec(*in, "CONT", "CONT_box"), "NPCO"), 1), newName);
    // The name is shortened before any reference is written, so the fixed field takes it whole and
    // nothing has to be cut, or reported as cut, a second time. Object and reference therefore
    // still agree.
    EXPECT_EQ(o.err.find("cut"), std::string::npos) << o.err;
}

// ---------------------------------------------------------------------------
// --rename

namespace {

// A weapon and a dialogue topic share the name old_sword, so one rename has to reach both. The
// references use three spellings, and old_sword_2 must stay as it is.
Bytes rename_fixture() {
    return plugin_of({
        {"WEAP", {{"NAME", "old_sword"}, {"MODL", "s.nif"}, {"SCRI", "swordscript"}}},
        {"NPC_", {{"NAME", "guard"}, {"NPCO", npco("Old_Sword")}, {"NPCO", npco("old_sword_2")}}},
        {"LEVI", {{"NAME", "swords"}, {"DATA", u32(0)}, {"INDX", u32(1)}, {"INAM", "OLD_SWORD"}, {"INTV", u16(1)}}},
        {"SCPT",
         {{"SCHD", schd("swordscript")},
          {"SCTX", chars("begin swordscript\nif ( player->getitemcount old_sword > 0 )\nend")}}},
        {"DIAL", {{"NAME", "old_sword"}, {"DATA", u8(0)}}},
        {"INFO", info("2001", "", "", "player->removeitem old_sword 1")},
    });
}

}  // namespace

TEST(RenameId, RenamesEveryReferenceAndRebuildsIds) {
    auto esm = read_esm(rename_fixture(), "acc.esp");
    ASSERT_TRUE(esm);
    sort_records(*esm);
    // The old name is given in capitals, which none of the NAME subrecords use: it is matched
    // without regard to case, and the new name is written as given.
    Output o = capture([&] { rename_id(*esm, "OLD_SWORD", "new_sword"); });
    EXPECT_EQ(o.err, "\nNeed to recompile script SCPT_swordscript\n");

    Record* weapon = rec(*esm, "WEAP", "WEAP_new_sword");
    ASSERT_NE(weapon, nullptr);
    EXPECT_EQ(text_of(nth_sub(weapon, "NAME")), "new_sword");
    Record* npc = rec(*esm, "NPC_", "NPC__guard");
    EXPECT_EQ(field_text(nth_sub(npc, "NPCO"), 1), "new_sword");
    EXPECT_EQ(field_text(nth_sub(npc, "NPCO", 1), 1), "old_sword_2");
    EXPECT_EQ(text_of(nth_sub(rec(*esm, "LEVI", "LEVI_swords"), "INAM")), "new_sword");
    EXPECT_EQ(text_of(nth_sub(rec(*esm, "SCPT", "SCPT_swordscript"), "SCTX")),
              "begin swordscript\nif ( player->getitemcount new_sword > 0 )\nend");

    // The topic is renamed too; its responses follow with the new hash.
    Record* dial = rec(*esm, "DIAL", "DIAL_B_new_sword");
    ASSERT_NE(dial, nullptr);
    // The response's own number did not change, but its ID depends on the topic's name, so it has
    // to be rebuilt when the topic is renamed. With the old suffix the response could no longer be
    // found under its topic.
    Record* response = rec(*esm, "INFO", "INFO_2001" + topic_suffix("new_sword"));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(text_of(nth_sub(response, "BNAM")), "player->removeitem new_sword 1");

    // The records are sorted again before the next lookup, so renamed
    // records are found by their new IDs.
    Record* found = nullptr;
    Output look = capture([&] { found = find_record("new_sword", "WEAP", nullptr, *esm); });
    EXPECT_EQ(found, weapon);
    // The old ID must be gone as well; a hit here would mean that the lookup still uses the order
    // or the IDs from before the rename.
    EXPECT_EQ(find_record("old_sword", "WEAP", nullptr, *esm), nullptr);
}

TEST(RenameId, RenamingAScriptRebuildsItsId) {
    auto esm = read_esm(rename_fixture(), "acc.esp");
    Output o = capture([&] { rename_id(*esm, "swordscript", "bladescript"); });
    // A script has no NAME: its ID is rebuilt from the name field of SCHD. The message below
    // already uses the new ID.
    Record* script = rec(*esm, "SCPT", "SCPT_bladescript");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(field_text(nth_sub(script, "SCHD"), 0), "bladescript");
    // The script's name is also a word in its own source, so the begin line changes, while
    // old_sword in the same text stays.
    EXPECT_EQ(text_of(nth_sub(script, "SCTX")), "begin bladescript\nif ( player->getitemcount old_sword > 0 )\nend");
    EXPECT_EQ(text_of(nth_sub(rec(*esm, "WEAP", "WEAP_old_sword"), "SCRI")), "bladescript");
    EXPECT_EQ(o.err, "\nNeed to recompile script SCPT_bladescript\n");
}

TEST(RenameId, LeavesLongerNamesOtherSizesAndCompiledData) {
    auto esm = read_esm(plugin_of({{"NPC_",
                                    {{"NAME", "guard"},
                                     {"NPCO", npco("foo_bar")},  // begins with the old name
                                     {"ANAM", fixed("foo", 8)},  // layout-less, size 8 not 4
                                     {"BNAM", "foo"}}},          // layout-less, size 4
                                   {"SCPT", {{"SCHD", schd("s")}, {"SCDT", text("foo")}}}}),
                        "acc.esp");
    Output o = capture([&] { rename_id(*esm, "foo", "baz"); });
    Record* npc = rec(*esm, "NPC_", "NPC__guard");
    EXPECT_EQ(field_text(nth_sub(npc, "NPCO"), 1), "foo_bar");
    EXPECT_EQ(text_of(nth_sub(npc, "ANAM")), "foo");
    EXPECT_EQ(nth_sub(npc, "ANAM")->size, 8u);
    // Three characters and the zero make 4 bytes, the size of this value, so it counts as the
    // whole name and is replaced.
    EXPECT_EQ(text_of(nth_sub(npc, "BNAM")), "baz");
    // This value would pass the size test as well, 4 bytes for "foo", and is kept because compiled
    // script data is left out by its type.
    EXPECT_EQ(text_of(nth_sub(rec(*esm, "SCPT", "SCPT_s"), "SCDT")), "foo");
    EXPECT_EQ(o.err, "");
}

TEST(RenameId, OverlongNewNameIsCutToFitFixedFields) {
    auto esm = read_esm(rename_fixture(), "acc.esp");
    const std::string longName(40, 'L');
    Output o = capture([&] { rename_id(*esm, "old_sword", longName.c_str()); });
    // Layout-less values grow.
    EXPECT_NE(rec(*esm, "WEAP", "WEAP_" + longName), nullptr);
    // This value has no fixed width, so it takes all 40 characters. After such a rename the list
    // and the NPC's item field no longer hold the same text, which is why the cut is reported.
    EXPECT_EQ(text_of(nth_sub(rec(*esm, "LEVI", "LEVI_swords"), "INAM")), longName);
    // A 32-byte field holds 31 characters and its terminator.
    SubRecord* item = nth_sub(rec(*esm, "NPC_", "NPC__guard"), "NPCO");
    EXPECT_EQ(field_text(item, 1), longName.substr(0, 31));
    EXPECT_EQ(item->size, 36u);
    // Offset 35 is the last byte of the subrecord, 4 bytes of count and 32 of name. It must stay
    // zero so that the name can be read as text.
    EXPECT_EQ(item->data[35], 0);
    // Searched for instead of compared whole, because the same rename also reports the script to
    // recompile.
    EXPECT_NE(o.err.find("\nRename: " + longName + " cut to " + longName.substr(0, 31) +
                         " to fit the NPCO of NPC__guard\n"),
              std::string::npos)
        << o.err;
}

TEST(RenameId, EmptyNamesRenameNothing) {
    auto esm = read_esm(plugin_of({{"DIAL", {{"NAME", "topic"}, {"DATA", u8(0)}}},
                                   {"INFO", info("1", "", "")}}),
                        "acc.esp");
    Output o = capture([&] { rename_id(*esm, "", "x"); });
    Record* response = rec(*esm, "INFO", "INFO_1" + topic_suffix("topic"));
    ASSERT_NE(response, nullptr);
    // The empty links of a response are one byte long, just the zero. By the size rule, name
    // length plus one, an empty old name would match them and write the new name into every such
    // link, so it has to be refused first.
    EXPECT_EQ(nth_sub(response, "PNAM")->size, 1u);
    EXPECT_EQ(o.err, "\nRename: an empty name cannot be renamed\n");
    // An empty new name is refused too: the topic would lose its name, and its ID with it.
    capture([&] { rename_id(*esm, "topic", ""); });
    EXPECT_NE(rec(*esm, "DIAL", "DIAL_B_topic"), nullptr);
}

// ---------------------------------------------------------------------------
// Duplicate response IDs.

namespace {

/// A topic whose responses are given as {INAM, PNAM, NNAM}.
std::unique_ptr<ESM> topic(const std::vector<std::vector<const char*>>& responses) {
    // The responses are written right after their topic, in the order given, so index i of the
    // list is meant to become entry i of the group.
    RecordList list{{"DIAL", {{"NAME", "greeting"}, {"DATA", u8(2)}}}};
    for (const auto& r : responses) list.push_back({"INFO", info(r[0], r[1], r[2])});
    auto esm = read_esm(plugin_of(list), "out.esp");
    sort_records(*esm);
    return esm;
}

/// The INFO records of the topic in group order.
std::vector<Record*> group(ESM& esm) {
    // The topic is the head of the chain and is not part of the result; without a topic the list
    // is empty. The pointers are borrowed from the file's records and are valid as long as the
    // file lives.
    std::vector<Record*> g;
    Record* dial = nullptr;
    for (int i = 0; i < esm.recordCount; ++i)
        if (esm.records[i]->type.is("DIAL")) dial = esm.records[i].get();
    for (Record* r = dial ? dial->next : nullptr; r; r = r->next) g.push_back(r);
    return g;
}

// Shows a response as "before <- own -> after", so that one comparison covers all three IDs and an
// empty link is visible as a gap.
std::string links(Record* r) {
    return text_of(nth_sub(r, "PNAM")) + " <- " + text_of(nth_sub(r, "INAM")) + " -> " + text_of(nth_sub(r, "NNAM"));
}

}  // namespace

TEST(FixDuplicateInfoIds, RenumbersWithAGrowingBumpAndRelinks) {
    SettingsGuard guard;
    g_settings.dupIdFix = 1;
    const char* id = "1234567890123";
    // The links cannot be corrected by replacing text, because three responses and their links all
    // hold the same ID. They have to follow the neighbours' places in the group.
    auto esm = topic({{id, "", id}, {id, id, id}, {id, id, "77"}, {"77", id, ""}});
    std::vector<Record*> g = group(*esm);
    ASSERT_EQ(g.size(), 4u);
    // Marks every response as already handled, so the check for 0 below shows that the renumbered
    // ones were set back.
    for (Record* r : g) r->writeState = 1;
    Output o = capture([&] { fix_duplicate_info_ids(*esm); });
    // The first duplicate gets the old number plus 1, the second plus 2, both counted from the
    // shared number. The first response keeps it.
    EXPECT_EQ(o.out,
              "Duplicate INFO ID: 1234567890123\t->1234567890124\n"
              "Duplicate INFO ID: 1234567890123\t->1234567890125\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(links(g[0]), " <- 1234567890123 -> 1234567890124");
    // The link back still names the first response, which kept its ID, while the link forward has
    // moved on to the new number of the third.
    EXPECT_EQ(links(g[1]), "1234567890123 <- 1234567890124 -> 1234567890125");
    EXPECT_EQ(links(g[2]), "1234567890124 <- 1234567890125 -> 77");
    EXPECT_EQ(links(g[3]), "1234567890125 <- 77 -> ");
    EXPECT_EQ(g[1]->writeState, 0);
    EXPECT_EQ(g[2]->writeState, 0);
    // The records keep their IDs; only the response texts change.
    EXPECT_EQ(std::string(g[1]->id), std::string("INFO_") + id + topic_suffix("greeting"));
}

TEST(FixDuplicateInfoIds, SkipsNumbersInUseAndNumbersGivenOut) {
    SettingsGuard guard;
    g_settings.dupIdFix = 1;
    const char* id = "500000000123";
    // 124 is in use; the first duplicate then gets 124 + 2 = 126, which the
    // second duplicate (123 + 3) must not get as well.
    auto esm = topic({{id, "", ""}, {id, "", ""}, {id, "", ""}, {"500000000124", "", ""}});
    std::vector<Record*> g = group(*esm);
    // The step keeps growing from one duplicate to the next: 123 + 1 = 124 is in use, 124 + 2 =
    // 126 is free. The second starts with 123 + 3 = 126, which was just given out, and goes on to
    // 126 + 4 = 130.
    Output o = capture([&] { fix_duplicate_info_ids(*esm); });
    EXPECT_EQ(o.out,
              "Duplicate INFO ID: 500000000123\t->500000000126\n"
              "Duplicate INFO ID: 500000000123\t->500000000130\n");
    EXPECT_EQ(text_of(nth_sub(g[1], "INAM")), "500000000126");
    EXPECT_EQ(text_of(nth_sub(g[2], "INAM")), "500000000130");
    // A unique number keeps its place even though it comes later in the group than the duplicates:
    // the numbers in use must be known before the first new one is chosen.
    EXPECT_EQ(text_of(nth_sub(g[3], "INAM")), "500000000124");
}

TEST(FixDuplicateInfoIds, UnusualResponseIds) {
    SettingsGuard guard;
    g_settings.dupIdFix = 1;
    struct Case {
        const char* inam;
        const char* expectedText;
        const char* expectedOut;
        const char* expectedErr;
    };
    const Case cases[] = {
        // Nine digits wrap round, so the text keeps its length.
        {"12999999999", "12000000000", "Duplicate INFO ID: 12999999999\t->12000000000\n", ""},
        {"Abc999999999", "Abc000000000", "Duplicate INFO ID: Abc999999999\t->Abc000000000\n", ""},
        {"12345678", "12345678", "",
         "\nDuplicate INFO ID: 12345678 does not end in nine digits and is not renumbered\n"},
        {"resp12345678x", "resp12345678x", "",
         "\nDuplicate INFO ID: resp12345678x does not end in nine digits and is not renumbered\n"},
    };
    for (const Case& c : cases) {
        // Two responses with the same ID: the second is the duplicate and the first must keep its
        // text in every case.
        auto esm = topic({{c.inam, "", ""}, {c.inam, "", ""}});
        std::vector<Record*> g = group(*esm);
        Output o = capture([&] { fix_duplicate_info_ids(*esm); });
        EXPECT_EQ(text_of(nth_sub(g[1], "INAM")), c.expectedText) << c.inam;
        EXPECT_EQ(text_of(nth_sub(g[0], "INAM")), c.inam) << c.inam;
        // An ID without nine digits at its end has nothing to count up, so nothing goes to
        // standard output; the message on standard error is the one sign of the duplicate.
        EXPECT_EQ(o.out, c.expectedOut) << c.inam;
        EXPECT_EQ(o.err, c.expectedErr) << c.inam;
    }
}

TEST(FixDuplicateInfoIds, CaseIsIgnoredAndOffMeansNothing) {
    SettingsGuard guard;
    g_settings.dupIdFix = 0;
    // The two IDs differ only in the case of their letter and still count as the same number. The
    // second keeps its own capital X when it is renumbered.
    auto esm = topic({{"x100000000", "", ""}, {"X100000000", "", ""}});
    std::vector<Record*> g = group(*esm);
    Output o = capture([&] { fix_duplicate_info_ids(*esm); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(text_of(nth_sub(g[1], "INAM")), "X100000000");

    g_settings.dupIdFix = 1;
    // The same file is used again: the run with the setting off left the duplicate in place, so
    // this run still finds it.
    o = capture([&] { fix_duplicate_info_ids(*esm); });
    EXPECT_EQ(o.out, "Duplicate INFO ID: X100000000\t->X100000001\n");
}

// ---------------------------------------------------------------------------
// Real plugins.

TEST(DetectIdClashes, EveryObjectOfARealPluginIsRenamedWithItsReferences) {
    SettingsGuard guard;
    g_settings.dupIdCheck = 1;
    const char* file = "all_types.esp";
    std::unique_ptr<ESM> in;
    capture([&] { in = read_file(std::string(QW_CORPUS_DIR) + "/" + file); });
    ASSERT_TRUE(in);

    // An accumulated file that uses the name of every object of the plugin
    // for an object of another type.
    struct Object {
        Record* record;
        Tag type;
        std::string name;
    };
    std::vector<Object> objects;
    RecordList accRecords;
    std::vector<std::string> names;
    for (int i = 0; i < in->recordCount; ++i) {
        Record* r = in->records[i].get();
        if (!is_clash_type(r->type) || std::strlen(r->id) <= 5) continue;
        objects.push_back({r, r->type, r->id + 5});
    }
    ASSERT_GT(objects.size(), 20u);
    for (const Object& o : objects) names.push_back(o.name);
    for (size_t k = 0; k < objects.size(); ++k)
        accRecords.push_back({objects[k].type.is("ACTI") ? "MISC" : "ACTI", {{"NAME", names[k].c_str()}}});
    auto acc = read_esm(plugin_of(accRecords), "acc.esm");

    build_clash_table(*acc);
    build_clash_table(*in);
    Output first = capture([&] { detect_id_clashes(*acc, *in); });
    size_t reports = 0;
    for (size_t p = first.err.find("\nID CLASH:\t"); p != std::string::npos; p = first.err.find("\nID CLASH:\t", p + 1))
        ++reports;
    EXPECT_GE(reports, objects.size());

    // Every object carries its new name in its ID.
    for (const Object& o : objects)
        EXPECT_EQ(std::string(o.record->id), std::string(o.type.text()) + "_" + clash_new_name(o.name.c_str(), file))
            << o.name;

    // No whole value anywhere in the plugin still holds an old name, and a
    // second check finds nothing more to rename.
    for (int i = 0; i < in->recordCount; ++i) {
        Record* r = in->records[i].get();
        for (SubRecord& s : r->subRecords) {
            if (s.type.is("SCDT") || s.type.is("SCTX") || s.type.is("BNAM")) continue;
            for (const std::string& n : names) {
                if (!s.layout()) {
                    EXPECT_FALSE(s.size == n.size() + 1 && strcasecmp(s.text(), n.c_str()) == 0)
                        << r->id << " " << s.type.text() << " still names " << n;
                    continue;
                }
                for (int f = 0; f < s.layout()->fieldCount; ++f)
                    EXPECT_FALSE(field_width(&s, f) > n.size() && field_text(&s, f).size() == n.size() &&
                                 strcasecmp(field_text(&s, f).c_str(), n.c_str()) == 0)
                        << r->id << " " << s.type.text() << " field " << f << " still names " << n;
            }
        }
    }
    build_clash_table(*in);
    Output second = capture([&] { detect_id_clashes(*acc, *in); });
    EXPECT_EQ(second.err, "");
}
