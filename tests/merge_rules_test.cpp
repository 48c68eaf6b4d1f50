// The record merge rules on small files: field merges across plugins, the
// change report and the choice prompt, master values and their versions,
// whole values and mismatched layouts, leveled lists and inventories,
// references, and what becomes part of the output after --reference or
// under --exclude_unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "attached.h"
#include "esm_readwrite.h"
#include "esm_readwrite_write.h"
#include "flags.h"
#include "main.h"
#include "merge.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

/// Standard input read from a text for the life of the object.
class StdinFeed {
public:
    // The text goes into a temporary file that replaces stdin. The file is a member because it has
    // to exist for as long as the code under test may still read answers from it.
    explicit StdinFeed(const std::string& text) : file_(Bytes(text.begin(), text.end()), "answers.txt") {
        EXPECT_NE(std::freopen(file_.c_str(), "r", stdin), nullptr);
    }
    // Runs before file_ is destroyed, so stdin has left the file by then. Later reads meet end of
    // input instead of leftover answers.
    ~StdinFeed() { std::freopen("/dev/null", "r", stdin); }

private:
    TempFile file_;
};

/// A 32-byte WPDT: weight, value, type, health, speed, reach, enchantment,
/// six damage bytes, flags.
Bytes wpdt(float weight, int32_t value, uint16_t health = 50) {
    // The tests rely on these offsets: weight at byte 0, value at 4, type at 8, health at 10.
    // Weight is part 0 and value part 1 where they call partAt.
    return f32(weight) + i32(value) + u16(1) + u16(health) + f32(1.0f) + f32(1.0f) + u16(0) + zeros(6) + u32(0);
}
Bytes sword(float weight, int32_t value, uint16_t health = 50) {
    return File().header(0, {{"master.esm"}}).record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(weight, value, health)}}).bytes();
}
Bytes master_sword(float weight, int32_t value) {
    return File().header(1).record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(weight, value)}}).bytes();
}

// Ids are the record tag, an underscore and the name, so the sword is WEAP_sword. A tag that ends
// in an underscore itself gives two, as in NPC__guard.
Record* weapon(ESM& esm, const char* name) { return record_by_id(esm, "WEAP", (std::string("WEAP_") + name).c_str()); }
SubRecord* sword_data(ESM& esm) { return nth_sub(weapon(esm, "sword"), "WPDT"); }

// The count takes four bytes, so the item name starts at byte 4. The inventory test compares names
// from there.
Bytes npco(int32_t count, const char* item) { return i32(count) + fixed(item, 32); }
Bytes cell_data(uint32_t flags) { return u32(flags) + i32(0) + i32(0); }
Bytes ref_pos(float x) { return f32(x) + zeros(20); }

/// A leveled item list "list" with entries "name@level".
std::vector<Sub> leveled(const std::vector<std::pair<const char*, uint16_t>>& entries) {
    // Every entry is an INAM followed by its INTV, and entries_of depends on the level being in
    // the block of its item.
    std::vector<Sub> subs{{"NAME", "list"}, {"DATA", u32(1)}, {"NNAM", u8(0)}, {"INDX", u32(2)}};
    for (const auto& [name, level] : entries) {
        subs.emplace_back("INAM", name);
        subs.emplace_back("INTV", u16(level));
    }
    return subs;
}

/// The written entries of a leveled list as "name@level,...", in array order.
std::string entries_of(Record* list) {
    // Counts an INAM only when its topLevel is 1 and its writeState is 0, so entries that would
    // not be written stay out of the text. A missing list gives "(none)", which makes a comparison
    // fail instead of crashing, and an item without a usable INTV shows level 0.
    std::string s;
    if (!list) return "(none)";
    for (SubRecord& e : list->subRecords) {
        if (!e.type.is("INAM") || e.topLevel != 1 || e.writeState != 0) continue;
        SubRecord* level = find_in_block(&e, "INTV");
        uint16_t v = 0;
        if (level && level->size >= 2) std::memcpy(&v, level->data, 2);
        if (!s.empty()) s += ",";
        s += std::string(e.text()) + "@" + std::to_string(v);
    }
    return s;
}

/// The tags of the block headed by `head`, in link order.
std::string block_tags(SubRecord* head) {
    std::string s;
    Record* r = head->rootRecord;
    // blockNext is an index into the record's subRecords and not a pointer; a negative one ends
    // the block.
    for (SubRecord* m = head; m; m = m->blockNext >= 0 ? &r->subRecords[m->blockNext] : nullptr) {
        if (!s.empty()) s += " ";
        s += m->type.text();
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Field merges across plugins.

TEST(MergeRules, ChangesOfTwoPluginsToDifferentFieldsBothSurvive) {
    SettingsGuard guard;
    auto acc = read_checked(master_sword(10, 100), "master.esm");

    // The first plugin replaces the master's value as a whole, silently.
    Output a = merge_file(*acc, sword(12, 100), "a.esp");
    SubRecord* w = sword_data(*acc);
    EXPECT_FLOAT_EQ(float_at(w, 0), 12.0f);
    EXPECT_EQ(w->fromMaster, 0);
    // The master's value has to remain as an older version. It is how b.esp's weight of 10 is
    // later recognised as a repeat of the master and not as a change back from 12.
    ASSERT_NE(w->olderVersion(), nullptr);
    EXPECT_EQ(w->olderVersion()->fromMaster, 1);
    EXPECT_FLOAT_EQ(float_at(w->olderVersion(), 0), 10.0f);
    // Replacing the master's value as a whole does not mark the weight as changed by a plugin,
    // although it went from 10 to 12.
    EXPECT_EQ(w->partAt(0).state, PS_LOADED);

    // The second takes the value field silently and does not undo the
    // first's weight by repeating the master's.
    Output b = merge_file(*acc, sword(10, 150), "b.esp");
    w = sword_data(*acc);
    EXPECT_FLOAT_EQ(float_at(w, 0), 12.0f);
    EXPECT_EQ(word_at(w, 4), 150);
    // This mark and the source beside it are what turn the next differing value into a conflict,
    // and they supply the left name in the report "b.esp -> c.esp".
    EXPECT_EQ(w->partAt(1).state, PS_CHANGED);
    EXPECT_EQ(std::string(source_name(w->partAt(1).source)), "b.esp");
    EXPECT_EQ(a.out.find("Value"), std::string::npos);
    EXPECT_EQ(b.out.find("Value"), std::string::npos);

    // A third changing the value again is a conflict: reported, taken.
    Output c = merge_file(*acc, sword(12, 175, 40), "c.esp");
    w = sword_data(*acc);
    EXPECT_EQ(word_at(w, 4), 175);
    EXPECT_NE(c.out.find("\nWEAP_sword\tb.esp -> c.esp\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("\t\tValue: 150 -> 175\n"), std::string::npos) << c.out;
    // The health field was changed for the first time: no report.
    uint16_t health;
    // Health follows the float, the 32-bit value and the 16-bit type, so it sits at 4 + 4 + 2 =
    // 10. It is two bytes wide, which word_at would not read on its own.
    std::memcpy(&health, w->data + 10, 2);
    EXPECT_EQ(health, 40);
    EXPECT_EQ(c.out.find("Health"), std::string::npos) << c.out;
}

TEST(MergeRules, ChoicePromptDecidesConflicts) {
    // Keeping the left side leaves 150 and taking the right side gives 175. The answer "\n\ny\n"
    // shows that leading line breaks are skipped, while "x" and an empty input are not recognised
    // and fall back to the right side with a message.
    struct Case {
        const char* answer;
        int32_t value;
        bool unknown;
    } cases[] = {{"n\n", 150, false}, {"L", 150, false}, {"1", 150, false},    {"\n\ny\n", 175, false},
                 {"R", 175, false},   {"2", 175, false}, {"x\n", 175, true},   {"", 175, true}};
    for (const Case& k : cases) {
        SettingsGuard guard;
        auto acc = read_checked(master_sword(10, 100), "master.esm");
        merge_file(*acc, sword(12, 100), "a.esp");
        merge_file(*acc, sword(12, 150), "b.esp");
        // Set after b.esp has changed the value from 100 to 150, so c.esp's 175 is the one
        // conflict that can ask. WEAP stands second to show that the list is searched past its
        // first entry.
        g_settings.choiceTypes = "MISC,WEAP";
        // With 1 here no question would be asked, as
        // LeftDefaultStillTakesALaterPluginsChangeWithoutAsking shows.
        g_settings.defaultSide = 0;
        StdinFeed feed(k.answer);
        Output o = merge_file(*acc, sword(12, 175), "c.esp");
        SubRecord* w = sword_data(*acc);
        EXPECT_EQ(word_at(w, 4), k.value) << k.answer;
        // The field stays marked as changed even when the left value is kept, so a later plugin
        // that differs still meets a conflict.
        EXPECT_EQ(w->partAt(1).state, PS_CHANGED) << k.answer;
        size_t report = o.out.find("\t\tValue: 150 -> 175\n");
        size_t prompt = o.out.find("\nCHOICE[1lLnN]/[2rRyY]:");
        EXPECT_NE(report, std::string::npos) << k.answer;
        EXPECT_NE(prompt, std::string::npos) << k.answer;
        // The difference must be printed before the question, or the user would have to choose
        // without seeing the two values.
        EXPECT_LT(report, prompt) << k.answer;
        EXPECT_EQ(o.out.find("Unknown choice, assuming Yes\n") != std::string::npos, k.unknown) << k.answer;
        // The left file stays named as the source of a value kept.
        if (k.value == 150) {
            EXPECT_EQ(std::string(source_name(w->partAt(1).source)), "b.esp");
        }
    }
}

// ask_choice returns 1 for the right side and 0 for the left. A type that is not listed gets 1
// without a prompt and without reading input.
TEST(MergeRules, AskChoiceOnlyAsksForListedTypes) {
    SettingsGuard guard;
    g_settings.choiceTypes = "WEAP";
    // One answer for three calls: if the MISC call consumed it, the first WEAP call would already
    // meet end of input and return 1 instead of 0.
    StdinFeed feed("n\n");
    int result = -1;
    Output o = capture([&] { result = ask_choice("MISC"); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(o.out, "");
    o = capture([&] { result = ask_choice("WEAP"); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(o.out, "\nCHOICE[1lLnN]/[2rRyY]:");
    o = capture([&] { result = ask_choice("WEAP"); });  // end of input
    EXPECT_EQ(result, 1);
    EXPECT_EQ(o.out, "\nCHOICE[1lLnN]/[2rRyY]:Unknown choice, assuming Yes\n");
    // With no list set at all, WEAP is no longer asked about either and the right side is taken.
    g_settings.choiceTypes.reset();
    EXPECT_EQ(ask_choice("WEAP"), 1);
}

TEST(MergeRules, LeftDefaultStillTakesALaterPluginsChangeWithoutAsking) {
    SettingsGuard guard;
    auto acc = read_checked(master_sword(10, 100), "master.esm");
    merge_file(*acc, sword(12, 100), "a.esp");
    merge_file(*acc, sword(12, 150), "b.esp");
    g_settings.choiceTypes = "WEAP";
    // A default of 1 decides between two masters in TwoMastersAndAMasterAfterAPlugin, but between
    // plugins it merely switches the question off: 150 still becomes 175, and the "n" waiting on
    // stdin has no effect.
    g_settings.defaultSide = 1;
    StdinFeed feed("n\n");
    Output o = merge_file(*acc, sword(12, 175), "c.esp");
    EXPECT_EQ(word_at(sword_data(*acc), 4), 175);
    EXPECT_EQ(o.out.find("CHOICE"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Master values.

TEST(MergeRules, RepeatingAMasterValueChangesNothing) {
    SettingsGuard guard;
    auto acc = read_checked(master_sword(10, 100), "master.esm");
    merge_file(*acc, sword(10, 100), "a.esp");
    SubRecord* w = sword_data(*acc);
    EXPECT_EQ(w->fromMaster, 1);
    // An equal value must not be filed as a new version; the master's own value stays current and
    // keeps its fromMaster mark.
    EXPECT_EQ(w->olderVersion(), nullptr);
    EXPECT_FLOAT_EQ(float_at(w, 0), 10.0f);
    EXPECT_EQ(word_at(w, 4), 100);

    // As reference data the record is not brought into the output.
    auto ref = read_checked(master_sword(10, 100), "master.esm");
    // Marks what has been loaded so far as reference data, which shows as writeState 1 and is left
    // out when writing. It has to come before the merge, so that a state of 0 afterwards can be
    // put down to the plugin.
    make_reference_only(*ref);
    merge_file(*ref, sword(10, 100), "a.esp");
    EXPECT_EQ(weapon(*ref, "sword")->writeState, 1);
    auto out = write_and_read(*ref);
    ASSERT_TRUE(out);
    EXPECT_EQ(weapon(*out, "sword"), nullptr);
}

// Both weapons start as reference data. The sword goes from 100 to 250 and so returns to
// writeState 0 and the output; the axe repeats 100 and stays out.
TEST(MergeRules, PluginChangeToAMasterIsKeptUnderExcludeUnchanged) {
    SettingsGuard guard;
    Bytes master = File()
                       .header(1)
                       .record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(10, 100)}})
                       .record("WEAP", {{"NAME", "axe"}, {"WPDT", wpdt(10, 100)}})
                       .bytes();
    auto acc = read_checked(master, "master.esm");
    make_reference_only(*acc);
    g_settings.excludeUnchanged = 1;
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(10, 250)}})
                       .record("WEAP", {{"NAME", "axe"}, {"WPDT", wpdt(10, 100)}})
                       .bytes();
    merge_file(*acc, plugin, "a.esp");
    EXPECT_EQ(weapon(*acc, "sword")->writeState, 0);
    EXPECT_EQ(weapon(*acc, "axe")->writeState, 1);
    auto out = write_and_read(*acc);
    ASSERT_TRUE(out);
    ASSERT_NE(weapon(*out, "sword"), nullptr);
    EXPECT_EQ(word_at(nth_sub(weapon(*out, "sword"), "WPDT"), 4), 250);
    EXPECT_EQ(weapon(*out, "axe"), nullptr);
}

// Two files that differ only in the value, 100 and then 200, are loaded in each combination.
// Whichever value loses must still be kept as the older version, which is why value and olderValue
// swap between the rows.
TEST(MergeRules, TwoMastersAndAMasterAfterAPlugin) {
    struct Case {
        const char* first;
        int firstType;
        const char* second;
        int secondType;
        int leftDefault;
        int32_t value;        // value kept
        int32_t olderValue;   // newest older version
        int fromMaster;
    } cases[] = {
        {"m1.esm", 1, "m2.esm", 1, 0, 200, 100, 1},  // a later master wins
        {"m1.esm", 1, "m2.esm", 1, 1, 100, 200, 1},  // --left_default: the earlier stays
        {"a.esp", 0, "m2.esm", 1, 0, 100, 200, 0},   // a master never undoes a plugin
    };
    for (const Case& c : cases) {
        SettingsGuard guard;
        g_settings.defaultSide = c.leftDefault;
        auto acc = read_checked(File().header(c.firstType).record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(1, 100)}}).bytes(),
                                c.first);
        merge_file(*acc, File().header(c.secondType).record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(1, 200)}}).bytes(),
                   c.second);
        SubRecord* w = sword_data(*acc);
        EXPECT_EQ(word_at(w, 4), c.value) << c.first << c.leftDefault;
        EXPECT_EQ(w->fromMaster, c.fromMaster) << c.first << c.leftDefault;
        ASSERT_NE(w->olderVersion(), nullptr);
        EXPECT_EQ(word_at(w->olderVersion(), 4), c.olderValue);
        // Two files give exactly two versions, so the chain has to end here.
        EXPECT_EQ(w->olderVersion()->olderVersion(), nullptr);

        // A plugin repeating either known value changes nothing.
        merge_file(*acc, sword(1, c.olderValue), "p.esp");
        // In the first row p.esp brings 100, which is the older master's value, and 200 stays. In
        // the other two rows it brings 200 and 100 stays.
        EXPECT_EQ(word_at(sword_data(*acc), 4), c.value);
    }
}

// ---------------------------------------------------------------------------
// Whole values and mismatched layouts.

TEST(MergeRules, VersionsWithDifferentLayoutsMergeAsWholeValues) {
    // Sizes 52 and 12 have a layout of their own and 20 has none. The leading numbers 5, 7 and 9
    // differ, so no two of the values can pass for equal.
    Bytes npdt52 = u16(5) + zeros(50);
    Bytes npdt12 = u16(7) + zeros(10);
    Bytes npdt20 = u16(9) + zeros(18);  // no layout of that size
    struct Case {
        Bytes left, right;
        uint32_t size;
        bool laidOut;
    } cases[] = {{npdt52, npdt12, 12, true}, {npdt20, npdt12, 12, true}, {npdt12, npdt20, 20, false}};
    for (const Case& c : cases) {
        SettingsGuard guard;
        auto acc = read_checked(File().header(0).record("NPC_", {{"NAME", "guard"}, {"NPDT", c.left}}).bytes(), "a.esp");
        Output o = merge_file(*acc, File().header(0).record("NPC_", {{"NAME", "guard"}, {"NPDT", c.right}}).bytes(),
                              "b.esp");
        SubRecord* n = nth_sub(record_by_id(*acc, "NPC_", "NPC__guard"), "NPDT");
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->size, c.size);
        // Fields of different layouts cannot be matched up one by one, so the right value must
        // arrive complete, byte for byte, with its own size.
        EXPECT_EQ(std::memcmp(n->data, c.right.data(), c.size), 0);
        EXPECT_EQ(n->layout() != nullptr, c.laidOut) << c.size;
        if (n->layout()) {
            // The layout must follow the new size. If the 52-byte layout stayed on a 12-byte
            // value, its fields would reach past the end of the data.
            EXPECT_EQ(n->layout()->size, c.size);
            EXPECT_EQ(n->partCount, n->layout()->fieldCount);
            for (int i = 0; i < n->partCount; ++i) {
                // Since the value was taken as a whole, every field counts as changed by b.esp,
                // including those that hold zero on both sides.
                EXPECT_EQ(n->partAt(i).state, PS_CHANGED);
                EXPECT_EQ(std::string(source_name(n->partAt(i).source)), "b.esp");
            }
        } else {
            // A 20-byte NPDT has no fields to carry a state, so the change is recorded once for
            // the whole value.
            EXPECT_EQ(n->wholeState().state, PS_CHANGED);
        }
        EXPECT_NE(o.out.find("\nNPC__guard\ta.esp -> b.esp\n"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("\n\t\tNPDT=="), std::string::npos) << o.out;
    }
}

TEST(MergeRules, DialogueLinksAreNeverMergedAsValues) {
    SettingsGuard guard;
    auto a = read_checked(File()
                      .header(0)
                      .record("DIAL", {{"NAME", "greet"}, {"DATA", u8(0)}})
                      .record("INFO", {{"INAM", "1"}, {"PNAM", ""}, {"NNAM", ""}, {"NAME", "hi"}})
                      .bytes(),
                          "a.esp");
    auto b = read_checked(File()
                      .header(0)
                      .record("DIAL", {{"NAME", "greet"}, {"DATA", u8(0)}})
                      .record("INFO", {{"INAM", "1"}, {"PNAM", "0"}, {"NNAM", "2"}, {"NAME", "hi"}})
                      .bytes(),
                          "b.esp");
    Record* ia = nullptr;
    Record* ib = nullptr;
    // The records are searched by type, since each file holds a single INFO.
    for (int i = 0; i < a->recordCount; ++i)
        if (a->records[i]->type.is("INFO")) ia = a->records[i].get();
    for (int i = 0; i < b->recordCount; ++i)
        if (b->records[i]->type.is("INFO")) ib = b->records[i].get();
    ASSERT_TRUE(ia && ib);
    for (const char* tag : {"PNAM", "NNAM"}) {
        // Calls merge_subrecord directly on the two links. They differ, yet the left one must keep
        // its size of 1 and nothing may be reported.
        Output o = capture([&] { merge_subrecord(nth_sub(ia, tag), nth_sub(ib, tag)); });
        EXPECT_EQ(nth_sub(ia, tag)->size, 1u) << tag;
        EXPECT_EQ(o.out, "");
    }
}

// ---------------------------------------------------------------------------
// Leveled lists and inventories.

TEST(MergeRules, LeveledListEntriesPairOccurrenceByOccurrence) {
    using Entries = std::vector<std::pair<const char*, uint16_t>>;
    // The n-th "x" of the plugin is matched with the n-th "x" of the master, whatever their
    // levels. So x@5 against x@10 becomes x@10 and not two entries, and x@1,x@5 against a single
    // x@3 becomes x@3,x@5, because the second has no partner and stays. Entries without a partner
    // in the master, such as y@3, are added at the end.
    struct Case {
        Entries master, plugin;
        const char* expected;
    } cases[] = {
        {{{"x", 1}, {"x", 5}}, {{"x", 1}, {"x", 5}}, "x@1,x@5"},
        {{{"x", 5}}, {{"x", 10}}, "x@10"},
        {{{"x", 1}}, {{"x", 1}, {"x", 5}}, "x@1,x@5"},
        {{{"x", 1}, {"x", 5}}, {{"x", 1}, {"x", 5}, {"y", 3}}, "x@1,x@5,y@3"},
        {{{"x", 1}, {"x", 5}}, {{"x", 3}}, "x@3,x@5"},
        {{{"x", 1}}, {{"y", 2}, {"y", 4}}, "x@1,y@2,y@4"},
    };
    for (const Case& c : cases) {
        SettingsGuard guard;
        auto acc = read_checked(File().header(1).record("LEVI", leveled(c.master)).bytes(), "master.esm");
        merge_file(*acc, File().header(0, {{"master.esm"}}).record("LEVI", leveled(c.plugin)).bytes(), "p.esp");
        EXPECT_EQ(entries_of(record_by_id(*acc, "LEVI", "LEVI_list")), c.expected);
    }
}

// One new entry is enough to bring the list back from reference data. It is then written complete,
// with the x@1 that the plugin merely repeated, and not as y@3 alone.
TEST(MergeRules, NewListEntryInAReferenceListIsWritten) {
    SettingsGuard guard;
    auto acc = read_checked(File().header(1).record("LEVI", leveled({{"x", 1}})).bytes(), "master.esm");
    make_reference_only(*acc);
    merge_file(*acc, File().header(0, {{"master.esm"}}).record("LEVI", leveled({{"x", 1}, {"y", 3}})).bytes(),
               "p.esp");
    Record* list = record_by_id(*acc, "LEVI", "LEVI_list");
    EXPECT_EQ(list->writeState, 0);
    auto out = write_and_read(*acc);
    ASSERT_TRUE(out);
    EXPECT_EQ(entries_of(record_by_id(*out, "LEVI", "LEVI_list")), "x@1,y@3");
}

TEST(MergeRules, InventoriesTrackItemsThatLaterVersionsDrop) {
    SettingsGuard guard;
    Bytes master = File()
                       .header(1)
                       .record("NPC_", {{"NAME", "guard"}, {"NPCO", npco(1, "sword")}, {"NPCO", npco(2, "shield")},
                                        {"NPCS", fixed("fireball", 32)}})
                       .bytes();
    auto acc = read_checked(master, "master.esm");
    Bytes a = File()
                  .header(0, {{"master.esm"}})
                  .record("NPC_", {{"NAME", "guard"}, {"NPCO", npco(3, "sword")}, {"NPCO", npco(1, "torch")},
                                   {"NPCS", fixed("fireball", 32)}})
                  .bytes();
    merge_file(*acc, a, "a.esp");
    Record* npc = record_by_id(*acc, "NPC_", "NPC__guard");
    // Searches afresh on each call instead of keeping pointers, because a merge can add entries to
    // subRecords and so move them. The name is compared from byte 4, behind the count.
    auto item = [&](const char* name) -> SubRecord* {
        for (SubRecord& s : npc->subRecords)
            if (s.type.is("NPCO") && std::strcmp(reinterpret_cast<const char*>(s.data + 4), name) == 0) return &s;
        return nullptr;
    };
    ASSERT_TRUE(item("sword") && item("shield") && item("torch"));
    // Items are matched by name, so the sword's count goes from 1 to 3 in place.
    EXPECT_EQ(word_at(item("sword")), 3);
    EXPECT_EQ(item("sword")->writeState, 0);
    EXPECT_EQ(item("shield")->writeState, 2);  // a master's item the plugin dropped
    EXPECT_EQ(item("torch")->writeState, 0);
    EXPECT_EQ(nth_sub(npc, "NPCS")->writeState, 0);

    // An item only a plugin added stays when the next plugin lacks it.
    Bytes b = File()
                  .header(0, {{"master.esm"}})
                  .record("NPC_", {{"NAME", "guard"}, {"NPCO", npco(3, "sword")}})
                  .bytes();
    merge_file(*acc, b, "b.esp");
    EXPECT_EQ(item("torch")->writeState, 0);
    EXPECT_EQ(item("shield")->writeState, 2);
    // b.esp lists no spell, so the master's fireball, which a.esp still repeated, is now marked as
    // dropped in the same way as the shield.
    EXPECT_EQ(nth_sub(npc, "NPCS")->writeState, 2);

    // Written by default, the dropped entries are left out (leaving them out
    // changes nothing in the accumulated data).
    auto plain = write_and_read(*acc);
    ASSERT_TRUE(plain);
    Record* left = record_by_id(*plain, "NPC_", "NPC__guard");
    ASSERT_NE(left, nullptr);
    std::vector<std::string> tags;
    for (SubRecord& s : left->subRecords) {
        tags.emplace_back(s.type.view());
        EXPECT_EQ(s.writeState, 0) << s.type.view();
    }
    // What remains is the name, the sword and the torch; the shield and the fireball, both in
    // state 2, are gone.
    EXPECT_EQ(tags, (std::vector<std::string>{"NAME", "NPCO", "NPCO"}));

    // Written with --keep_renamed, they carry disguised tags and read back as
    // such.
    g_settings.keepRenamed = 1;
    auto out = write_and_read(*acc);
    ASSERT_TRUE(out);
    Record* written = record_by_id(*out, "NPC_", "NPC__guard");
    ASSERT_NE(written, nullptr);
    int renamed = 0;
    for (SubRecord& s : written->subRecords)
        if (s.writeState == 2) ++renamed;
    // The two are the shield and the fireball. Their state is recovered from the tags in the
    // written file, so it survives a round trip.
    EXPECT_EQ(renamed, 2);
}

// ---------------------------------------------------------------------------
// References.

TEST(MergeRules, ReferenceDeletionReachesTheOutputAfterReference) {
    SettingsGuard guard;
    Bytes master = File()
                       .header(1)
                       .record("CELL", {{"NAME", "Hall"}, {"DATA", cell_data(1)}, {"FRMR", frmr(1, 0)},
                                        {"NAME", "chair"}, {"DATA", ref_pos(10)}})
                       .bytes();
    auto acc = read_checked(master, "master.esm");
    make_reference_only(*acc);
    // The same chair is frmr(1, 0) in the master's own file and frmr(1, 1) in the plugin, where
    // the second number refers to the first master in its header. Without that match the deletion
    // would not reach the master's chair.
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("CELL", {{"NAME", "Hall"}, {"DATA", cell_data(1)}, {"FRMR", frmr(1, 1)},
                                        {"NAME", "chair"}, {"DELE", u32(0)}})
                       .bytes();
    merge_file(*acc, plugin, "p.esp");
    Record* hall = record_by_id(*acc, "CELL", "CELL_Hall");
    // The cell was reference data until now; a deletion counts as a change and must bring it into
    // the output, or the chair would remain.
    EXPECT_EQ(hall->writeState, 0);
    auto out = write_and_read(*acc);
    ASSERT_TRUE(out);
    Record* written = record_by_id(*out, "CELL", "CELL_Hall");
    ASSERT_NE(written, nullptr);
    SubRecord* chair = reference_named(written, "chair");
    ASSERT_NE(chair, nullptr);
    // The deleted reference is written with its number, name and DELE, while the position from the
    // master is left out.
    EXPECT_EQ(block_tags(chair), "FRMR NAME DELE");
}

TEST(MergeRules, ReferenceMembersOutsideTheCanonicalOrderSurviveAJoin) {
    SettingsGuard guard;
    Bytes master = File()
                       .header(1)
                       .record("CELL", {{"NAME", "Hall"}, {"DATA", cell_data(1)}, {"FRMR", frmr(1, 0)},
                                        {"NAME", "chair"}, {"CNAM", "guild"}, {"INDX", u32(2)},
                                        {"DATA", ref_pos(10)}})
                       .bytes();
    auto acc = read_checked(master, "master.esm");
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("CELL", {{"NAME", "Hall"}, {"DATA", cell_data(1)}, {"FRMR", frmr(1, 1)},
                                        {"NAME", "chair"}, {"XSCL", f32(2.0f)}, {"CNAM", "guild"},
                                        {"INDX", u32(2)}, {"DATA", ref_pos(10)}})
                       .bytes();
    merge_file(*acc, plugin, "p.esp");
    SubRecord* chair = reference_named(record_by_id(*acc, "CELL", "CELL_Hall"), "chair");
    ASSERT_NE(chair, nullptr);
    // The master's block is FRMR NAME CNAM INDX DATA. Its order is kept, and the plugin's new XSCL
    // goes in just before DATA, although the plugin itself has it ahead of CNAM.
    EXPECT_EQ(block_tags(chair), "FRMR NAME CNAM INDX XSCL DATA");
    EXPECT_FLOAT_EQ(float_at(find_in_block(chair, "XSCL"), 0), 2.0f);
    // A member that the master's reference lacks altogether also counts as changed by the plugin.
    EXPECT_EQ(find_in_block(chair, "XSCL")->partAt(0).state, PS_CHANGED);

    // Without such members the block takes the canonical order.
    Bytes plain = File()
                      .header(1)
                      .record("CELL", {{"NAME", "Hall"}, {"DATA", cell_data(1)}, {"FRMR", frmr(1, 0)},
                                       {"NAME", "chair"}, {"DATA", ref_pos(10)}})
                      .bytes();
    auto acc2 = read_checked(plain, "master.esm");
    merge_file(*acc2, plugin, "p.esp");
    // The same plugin meets a block of just FRMR NAME DATA here, so XSCL, CNAM and INDX are all
    // new. XSCL now comes before CNAM, unlike in the first half, and DATA is still last.
    EXPECT_EQ(block_tags(reference_named(record_by_id(*acc2, "CELL", "CELL_Hall"), "chair")),
              "FRMR NAME XSCL CNAM INDX DATA");
}
