// Deletion marks and empty leveled lists: --mark_delete in its written forms,
// the DELE forms a merge puts into effect, and the removal of leveled lists
// that can never yield anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "esm_readwrite.h"
#include "esm_readwrite_write.h"
#include "main.h"
#include "merge_delete.h"
#include "sort.h"
#include "sort_pattern.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

/// The subrecord tags of one written reference: from the FRMR whose first
/// word is `index` up to the next FRMR (or the NAM0 after the last).
std::vector<std::string> written_reference(const OutRecord& cell, uint32_t index) {
    // Tags are gathered only while `in` is true, so a cell without the wanted reference gives an
    // empty vector. The toggle test relies on that to show a reference was left out.
    std::vector<std::string> t;
    bool in = false;
    for (const OutSub& s : cell.subs) {
        if (s.tag == "FRMR") {
            uint32_t w = 0;
            // A FRMR with fewer than four data bytes leaves `w` at 0, which matches none of the
            // indices 1 to 3 used by the callers.
            if (s.data.size() >= 4) std::memcpy(&w, s.data.data(), 4);
            in = (w & 0xffffff) == index;
        } else if (s.tag == "NAM0") {
            in = false;
        }
        // Pushing after the tag checks puts the opening FRMR first in the result and keeps out the
        // FRMR or NAM0 that closes the reference.
        if (in) t.push_back(s.tag);
    }
    return t;
}

using Tags = std::vector<std::string>;

/// The tags of a block in link order, from its head along blockNext.
Tags block_tags(Record& r, const SubRecord* head) {
    // A null head gives an empty list, so a comparison with the expected tags fails cleanly
    // instead of crashing.
    Tags t;
    int cur = head ? head->index : -1;
    // The step limit ends the walk if the links form a loop. It allows subCount + 1 tags, one more
    // than a sound chain could hold, so a looped chain shows up as a wrong tag list and not as a
    // hang.
    for (int steps = 0; cur >= 0 && cur < r.subCount() && steps <= r.subCount(); ++steps) {
        t.push_back(r.subRecords[cur].type.text());
        // Links are indices into `subRecords`, and -1 ends the chain. Following them instead of
        // the vector order lets a DELE show up right after its NAME wherever it is stored.
        cur = r.subRecords[cur].blockNext;
    }
    return t;
}

/// The data bytes of a subrecord.
Bytes data_of(const SubRecord& s) { return Bytes(s.data, s.data + s.size); }

/// The n-th FRMR head of a cell.
SubRecord* nth_reference(Record& cell, int n) {
    // `n` counts from 0 and must be below the number of FRMRs in the cell. Each lookup resumes
    // after the previous hit, so n = 1 takes two lookups; a null hit passed back in would start
    // the search from the top again.
    SubRecord* s = nullptr;
    for (int i = 0; i <= n; ++i) s = find_subrecord(&cell, "FRMR", s);
    return s;
}

/// Counts the subrecords with the tag.
int count_tag(Record& r, const char* tag) {
    int n = 0;
    // Subrecords that were cut from the output still sit in the vector and are counted too. A
    // count of 1 therefore proves that no spare DELE exists even among the parts that are not
    // written.
    for (const SubRecord& s : r.subRecords) n += s.type.is(tag);
    return n;
}

// Expected in a DELE that follows a record's NAME or a selected standalone subrecord such as MODL.
const Bytes kZeroDele = {0x00, 0x00, 0x00, 0x00};
// Expected in the DELE of a marked reference whose block holds a DODT.
const Bytes kDoorDele = {0x34, 0xD2, 0xA9, 0x03};
// Expected in the DELE of a marked reference without DODT, and of another block with members, such
// as a FACT's ANAM with its INTV.
const Bytes kMemberDele = {0x64, 0x2C, 0x48, 0x00};

/// A cell reference block: FRMR with its object index, then the members.
std::vector<Sub> reference(uint32_t index, std::vector<Sub> members) {
    // The FRMR has to come first, because it is the head of the block that the members after it
    // are linked to.
    std::vector<Sub> subs{{"FRMR", u32(index)}};
    // `members` is the function's own copy, so moving out of it leaves the caller's data alone.
    for (Sub& m : members) subs.push_back(std::move(m));
    return subs;
}

/// An interior cell: NAME, DATA, then the given subrecords.
std::vector<Sub> interior_cell(const char* name, std::vector<std::vector<Sub>> refs,
                               bool nameDeleted = false) {
    // The references go last, after NAME and DATA, so that the cell's own subrecords are not read
    // as members of a reference.
    std::vector<Sub> subs{{"NAME", name}};
    // Placed straight after NAME, the DELE belongs to the cell's name and marks the whole cell.
    // After a FRMR it would mark just that reference.
    if (nameDeleted) subs.emplace_back("DELE", u32(0));
    subs.emplace_back("DATA", u32(1) + i32(0) + i32(0));
    for (auto& ref : refs)
        for (Sub& s : ref) subs.push_back(std::move(s));
    return subs;
}

/// A leveled list with entries, each under `entryTag` at level 1.
std::vector<Sub> leveled_list(const char* entryTag, const char* name, const std::vector<const char*>& entries) {
    // INDX is taken from the size of `entries`, so count and contents agree: two names give INDX 2
    // followed by two pairs of entry and INTV. An empty vector gives INDX 0 and nothing after it.
    std::vector<Sub> subs{{"NAME", name}, {"DATA", u32(0)}, {"NNAM", u8(0)},
                          {"INDX", u32(static_cast<uint32_t>(entries.size()))}};
    for (const char* entry : entries) {
        subs.emplace_back(entryTag, entry);
        subs.emplace_back("INTV", u16(1));
    }
    return subs;
}

/// A leveled item list with entries.
std::vector<Sub> levi(const char* name, const std::vector<const char*>& items) {
    return leveled_list("INAM", name, items);
}

/// A leveled creature list with entries.
std::vector<Sub> levc(const char* name, const std::vector<const char*>& creatures) {
    return leveled_list("CNAM", name, creatures);
}

/// Resets the settings this module reads before and after every test.
class DeleteTest : public testing::Test {
protected:
    // `g_settings` is global, so values set by one test would reach the next. Resetting on both
    // sides also covers a test that an ASSERT ends early.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        g_settings.toggleDelete = 0;
        g_settings.excludeUnchanged = 0;
        g_settings.emptyListsMode = 0;
        g_settings.keepRenamed = 0;
    }
};

// ---------------------------------------------------------------------------
// --mark_delete

TEST_F(DeleteTest, WholeRecordIsCutAfterItsNameOrLeftOutUnderToggle) {
    // Both rounds mark the same record. With 0 it is written as a deletion, with 1 it disappears
    // from the output.
    for (int toggle : {0, 1}) {
        SCOPED_TRACE(toggle);
        // The setting goes back to 0 before reading, so the second round starts from the same
        // parsed state as the first and the toggle acts on the marking alone.
        g_settings.toggleDelete = 0;
        auto esm = read_esm(File()
                                .header(0)
                                .record("NPC_", {{"NAME", "fargoth"},
                                                 {"FNAM", "Fargoth"},
                                                 {"NPCO", i32(1) + fixed("gold_001", 32)},
                                                 {"NPCS", fixed("shield", 32)}})
                                .record("MISC", {{"NAME", "fargoth_ring_note"}, {"FNAM", "Note"}})
                                .bytes());
        ASSERT_TRUE(esm);
        g_settings.toggleDelete = toggle;
        // The part before the semicolon selects records by their ID, here those starting with
        // "NPC_"; the part after it selects within the record, and "*" stands for the record as a
        // whole.
        mark_delete_records(*esm, "^NPC_;*");
        EXPECT_EQ(esm->markDelete, 1);

        Record* npc = record_by_id(*esm, "NPC_", "NPC__fargoth");
        ASSERT_TRUE(npc);
        // A `writeState` of 0 means written and 1 means left out, so the expected state happens to
        // equal the toggle.
        EXPECT_EQ(npc->writeState, toggle);
        SubRecord* name = find_subrecord(npc, "NAME");
        // The DELE has to hang on the NAME as its block member. A DELE linked elsewhere would not
        // read as the deletion of the record.
        EXPECT_EQ(block_tags(*npc, name), (Tags{"NAME", "DELE"}));
        SubRecord* dele = find_subrecord(npc, "DELE");
        ASSERT_TRUE(dele);
        EXPECT_EQ(data_of(*dele), kZeroDele);
        EXPECT_EQ(dele->topLevel, 0);
        // Everything after NAME loses `topLevel`, the new DELE included. The writer reaches the
        // DELE through the NAME's link and passes over the rest, so FNAM, NPCO and NPCS stay in
        // memory but not in the output.
        for (int i = name->index + 1; i < npc->subCount(); ++i) EXPECT_EQ(npc->subRecords[i].topLevel, 0);

        g_settings.toggleDelete = toggle;
        auto out = write_parsed(*esm);
        const OutRecord* written = written_named(out, "NPC_", "fargoth");
        if (toggle) {
            EXPECT_EQ(written, nullptr);
        } else {
            ASSERT_TRUE(written);
            EXPECT_EQ(written->tags(), (Tags{"NAME", "DELE"}));
            EXPECT_EQ(written->subs[1].data, kZeroDele);
        }
        // Records the pattern does not select are untouched.
        const OutRecord* misc = written_named(out, "MISC", "fargoth_ring_note");
        ASSERT_TRUE(misc);
        EXPECT_EQ(misc->tags(), (Tags{"NAME", "FNAM"}));
    }
}

// Searching for the text "NAME" without regard to case would stop at the ONAM "nameless_guard" and
// cut the record there. The deletion has to go by the subrecord's tag.
TEST_F(DeleteTest, WholeRecordIsDeletedAtItsOwnNameNotAtATextContainingName) {
    // An INFO names itself late: its NAME (the response text) follows texts
    // such as the speaker ID, which here contains "name".
    auto esm = read_esm(File()
                            .header(0)
                            .record("DIAL", {{"NAME", "topic"}, {"DATA", u8(0)}})
                            .record("INFO", {{"INAM", "101"},
                                             {"PNAM", ""},
                                             {"NNAM", ""},
                                             {"DATA", zeros(12)},
                                             {"ONAM", "nameless_guard"},
                                             {"NAME", "Move along."},
                                             {"BNAM", "goodbye"}})
                            .bytes());
    ASSERT_TRUE(esm);
    // The INFO is looked up by type, since the file holds just one.
    Record* info = nullptr;
    for (int i = 0; i < esm->recordCount; ++i)
        if (esm->records[i]->type.is("INFO")) info = esm->records[i].get();
    ASSERT_TRUE(info);
    mark_deleted(*info, {"*"});

    EXPECT_EQ(count_tag(*info, "DELE"), 1);
    SubRecord* onam = find_subrecord(info, "ONAM");
    // ONAM stands before the NAME, so it stays a written subrecord of its own, and its empty
    // `blockNext` shows that no DELE was hung on it.
    EXPECT_EQ(onam->topLevel, 1);
    EXPECT_EQ(onam->blockNext, -1);
    EXPECT_EQ(block_tags(*info, find_subrecord(info, "NAME")), (Tags{"NAME", "DELE"}));
    // BNAM follows the NAME and falls to the cut, although the NAME here is a late subrecord and
    // not the first one.
    EXPECT_EQ(find_subrecord(info, "BNAM")->topLevel, 0);
    EXPECT_EQ(info->writeState, 0);
}

// Marking has to be repeatable: a DELE that already follows the NAME is kept and no other is
// added.
TEST_F(DeleteTest, RecordAlreadyDeletedGetsNoSecondDele) {
    for (int toggle : {0, 1}) {
        SCOPED_TRACE(toggle);
        g_settings.toggleDelete = 0;
        auto esm = read_esm(File()
                                .header(0)
                                .record("MISC", {{"NAME", "old_note"}, {"DELE", u32(0)}, {"FNAM", "Note"}})
                                .bytes());
        ASSERT_TRUE(esm);
        g_settings.toggleDelete = toggle;
        Record* misc = record_by_id(*esm, "MISC", "MISC_old_note");
        ASSERT_TRUE(misc);
        // Calling `mark_deleted` directly skips the record selection; the list holds just the part
        // that selects within the record.
        mark_deleted(*misc, {"*"});
        EXPECT_EQ(count_tag(*misc, "DELE"), 1);
        EXPECT_EQ(block_tags(*misc, find_subrecord(misc, "NAME")), (Tags{"NAME", "DELE"}));
        // The FNAM behind the existing DELE is still cut, so finding a DELE does not end the work
        // early.
        EXPECT_EQ(find_subrecord(misc, "FNAM")->topLevel, 0);
        EXPECT_EQ(misc->writeState, toggle);
    }
}

// A carried item is not marked with a DELE. It gets a state of its own: 2 for renamed, or 1 for
// left out under the toggle.
TEST_F(DeleteTest, CarriedItemIsRenamedOrLeftOutAndItsContainerKept) {
    struct Case {
        int toggle;
        int excludeUnchanged;
        int keepRenamed;
        int wantState;
        const char* wantTag;  // written tag of the gold, or nullptr
    };
    // With the toggle off the gold gets state 2, and `keepRenamed` then decides whether it is
    // written under the disguised tag NP3O or dropped. With the toggle on it gets state 1 and is
    // dropped even though `keepRenamed` is 1. The last two cases repeat the first two for a chest
    // that starts out excluded.
    for (const Case& c : {Case{0, 0, 1, 2, "NP3O"}, Case{0, 0, 0, 2, nullptr}, Case{1, 0, 1, 1, nullptr},
                          Case{0, 1, 1, 2, "NP3O"}, Case{0, 1, 0, 2, nullptr}}) {
        SCOPED_TRACE(testing::Message() << c.toggle << c.excludeUnchanged << c.keepRenamed);
        g_settings.toggleDelete = 0;
        // These two settings are in force while the file is read; `excludeUnchanged` gives the
        // chest its starting state.
        g_settings.excludeUnchanged = c.excludeUnchanged;
        g_settings.keepRenamed = c.keepRenamed;
        auto esm = read_esm(File()
                                .header(0)
                                .record("CONT", {{"NAME", "chest"},
                                                 {"CNDT", f32(100)},
                                                 {"FLAG", u32(8)},
                                                 {"NPCO", i32(5) + fixed("gold_001", 32)},
                                                 {"NPCO", i32(1) + fixed("misc_spoon", 32)}})
                                .bytes());
        ASSERT_TRUE(esm);
        Record* chest = record_by_id(*esm, "CONT", "CONT_chest");
        ASSERT_TRUE(chest);
        // Under `excludeUnchanged` a freshly read record starts at 1, so here the state equals the
        // setting.
        EXPECT_EQ(chest->writeState, c.excludeUnchanged);
        g_settings.toggleDelete = c.toggle;
        // Cleared before the marking, so the chest's change from 1 to 0 has to come from the
        // marking itself.
        g_settings.excludeUnchanged = 0;
        mark_delete_records(*esm, "^CONT;gold_001");

        // A changed item is worth writing only inside its container, so the chest must be in the
        // output whatever its state was before.
        EXPECT_EQ(chest->writeState, 0);
        EXPECT_EQ(count_tag(*chest, "DELE"), 0);
        SubRecord* gold = find_subrecord(chest, "NPCO");
        // Passing `gold` continues the search after it, which gives the second NPCO.
        SubRecord* spoon = find_subrecord(chest, "NPCO", gold);
        EXPECT_EQ(gold->writeState, c.wantState);
        EXPECT_EQ(spoon->writeState, 0);

        auto out = write_parsed(*esm);
        const OutRecord* written = written_named(out, "CONT", "chest");
        ASSERT_TRUE(written);
        // The renamed gold keeps its place between FLAG and the spoon. With a null `wantTag` the
        // spoon follows FLAG directly.
        Tags want{"NAME", "CNDT", "FLAG"};
        if (c.wantTag) want.push_back(c.wantTag);
        want.push_back("NPCO");
        EXPECT_EQ(written->tags(), want);
    }
}

TEST_F(DeleteTest, MarkedReferenceGetsTheDeleOfItsKindAndTheReducedOrder) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("CELL", interior_cell("Vault",
                                                          {reference(1, {{"NAME", "barrel_01"},
                                                                         {"XSCL", f32(1.5f)},
                                                                         {"DATA", zeros(24)}}),
                                                           reference(2, {{"NAME", "door_01"},
                                                                         {"DATA", zeros(24)},
                                                                         {"DODT", zeros(24)},
                                                                         {"DNAM", "Outside"}}),
                                                           reference(3, {{"NAME", "crate_01"},
                                                                         {"DATA", zeros(24)}})}))
                            .bytes());
    ASSERT_TRUE(esm);
    Record* cell = record_by_id(*esm, "CELL", "CELL_Vault");
    ASSERT_TRUE(cell);
    // The barrel by its FRMR head, the door by the NAME inside its block.
    mark_deleted(*cell, {"=1(FRMR+Object)", "^door_01"});

    SubRecord* barrel = nth_reference(*cell, 0);
    SubRecord* door = nth_reference(*cell, 1);
    SubRecord* crate = nth_reference(*cell, 2);
    // DATA drops out of the chain and the DELE comes last.
    EXPECT_EQ(block_tags(*cell, barrel), (Tags{"FRMR", "NAME", "XSCL", "DELE"}));
    // A reference with a DODT has its own order: the DELE follows the NAME, and DODT and DNAM stay
    // behind it.
    EXPECT_EQ(block_tags(*cell, door), (Tags{"FRMR", "NAME", "DELE", "DODT", "DNAM"}));
    EXPECT_EQ(data_of(*find_in_block(barrel, "DELE")), kMemberDele);
    EXPECT_EQ(data_of(*find_in_block(door, "DELE")), kDoorDele);
    EXPECT_EQ(block_tags(*cell, crate), (Tags{"FRMR", "NAME", "DATA"}));
    // Two marked references give two DELEs; the crate adds none.
    EXPECT_EQ(count_tag(*cell, "DELE"), 2);
    EXPECT_EQ(cell->writeState, 0);

    auto out = write_parsed(*esm);
    const OutRecord* written = written_named(out, "CELL", "Vault");
    ASSERT_TRUE(written);
    // Reading the tags back from the written bytes shows that the writer follows the block links,
    // not the order in which the subrecords were added.
    EXPECT_EQ(written_reference(*written, 1), (Tags{"FRMR", "NAME", "XSCL", "DELE"}));
    EXPECT_EQ(written_reference(*written, 2), (Tags{"FRMR", "NAME", "DELE", "DODT", "DNAM"}));
    EXPECT_EQ(written_reference(*written, 3), (Tags{"FRMR", "NAME", "DATA"}));
}

TEST_F(DeleteTest, MarkedReferenceIsLeftOutUnderToggleAndTheOthersStay) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("CELL", interior_cell("Vault",
                                                          {reference(1, {{"NAME", "barrel_01"},
                                                                         {"DATA", zeros(24)}}),
                                                           reference(2, {{"NAME", "crate_01"},
                                                                         {"DATA", zeros(24)}})}))
                            .bytes());
    ASSERT_TRUE(esm);
    // Set after reading, so that it affects the marking and the writing but not the parse.
    g_settings.toggleDelete = 1;
    mark_delete_records(*esm, "^CELL;^barrel_01");
    Record* cell = record_by_id(*esm, "CELL", "CELL_Vault");
    ASSERT_TRUE(cell);
    // The state sits on the FRMR head and takes the whole block out of the output; the cell and
    // its other reference keep state 0.
    EXPECT_EQ(nth_reference(*cell, 0)->writeState, 1);
    EXPECT_EQ(nth_reference(*cell, 1)->writeState, 0);

    auto out = write_parsed(*esm);
    const OutRecord* written = written_named(out, "CELL", "Vault");
    ASSERT_TRUE(written);
    EXPECT_TRUE(written_reference(*written, 1).empty());
    EXPECT_EQ(written_reference(*written, 2), (Tags{"FRMR", "NAME", "DATA"}));
}

TEST_F(DeleteTest, MarkedReferenceIsBroughtIntoTheOutputUnderExcludeUnchanged) {
    // In force for the read only, to give the cell a starting state of 1.
    g_settings.excludeUnchanged = 1;
    auto esm = read_esm(File()
                            .header(0)
                            .record("CELL", interior_cell("Vault", {reference(1, {{"NAME", "barrel_01"},
                                                                                  {"DATA", zeros(24)}})}))
                            .bytes());
    ASSERT_TRUE(esm);
    Record* cell = record_by_id(*esm, "CELL", "CELL_Vault");
    ASSERT_TRUE(cell);
    // Without this starting state the later check for 0 would pass even if the marking never
    // touched the cell.
    ASSERT_EQ(cell->writeState, 1);
    g_settings.excludeUnchanged = 0;
    mark_deleted(*cell, {"^barrel_01"});
    EXPECT_EQ(cell->writeState, 0);
    // The reference itself must also be written, or the cell would appear in the output without
    // its deletion.
    EXPECT_EQ(nth_reference(*cell, 0)->writeState, 0);
}

TEST_F(DeleteTest, SelectedStandaloneSubrecordCutsTheRecordAfterIt) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("MISC", {{"NAME", "spoon"},
                                             {"MODL", "m\\spoon.nif"},
                                             {"FNAM", "Spoon"},
                                             {"ITEX", "spoon.dds"}})
                            .bytes());
    ASSERT_TRUE(esm);
    Record* misc = record_by_id(*esm, "MISC", "MISC_spoon");
    ASSERT_TRUE(misc);
    // "DELE" would also select the DELE the first match appends; that must
    // neither loop nor stack deletions on deletions.
    mark_deleted(*misc, {"MODL", "DELE"});
    // MODL matches first, adds a DELE and cuts the record. The new DELE then matches the second
    // selector but is itself a deletion, so the count stays at 1.
    EXPECT_EQ(count_tag(*misc, "DELE"), 1);
    SubRecord* modl = find_subrecord(misc, "MODL");
    EXPECT_EQ(block_tags(*misc, modl), (Tags{"MODL", "DELE"}));
    EXPECT_EQ(data_of(*find_subrecord(misc, "DELE")), kZeroDele);
    // The cut works forwards from the selected subrecord: NAME, which stands before MODL, is kept,
    // while FNAM and ITEX behind it are dropped.
    EXPECT_EQ(find_subrecord(misc, "NAME")->topLevel, 1);
    EXPECT_EQ(find_subrecord(misc, "FNAM")->topLevel, 0);
    EXPECT_EQ(find_subrecord(misc, "ITEX")->topLevel, 0);
    EXPECT_EQ(misc->writeState, 0);

    auto out = write_parsed(*esm);
    const OutRecord* written = written_named(out, "MISC", "spoon");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->tags(), (Tags{"NAME", "MODL", "DELE"}));
}

TEST_F(DeleteTest, BlockOtherThanAReferenceKeepsItsMembersAndEndsWithTheDele) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("FACT", {{"NAME", "guild"},
                                             {"FNAM", "Guild"},
                                             {"ANAM", "rivals"},
                                             {"INTV", i32(-2)},
                                             {"ANAM", "friends"},
                                             {"INTV", i32(3)}})
                            .bytes());
    ASSERT_TRUE(esm);
    Record* fact = record_by_id(*esm, "FACT", "FACT_guild");
    ASSERT_TRUE(fact);
    // The text "rivals" belongs to the first ANAM, which heads a block with its INTV.
    mark_deleted(*fact, {"^rivals"});
    SubRecord* rivals = find_subrecord(fact, "ANAM");
    SubRecord* friends = find_subrecord(fact, "ANAM", rivals);
    // Unlike a marked reference, this block loses no member and is not reordered; the DELE is
    // simply added at its end.
    EXPECT_EQ(block_tags(*fact, rivals), (Tags{"ANAM", "INTV", "DELE"}));
    EXPECT_EQ(data_of(*find_subrecord(fact, "DELE")), kMemberDele);
    EXPECT_EQ(block_tags(*fact, friends), (Tags{"ANAM", "INTV"}));
    // The block after the marked one stays top level. Marking a block does not cut the rest of the
    // record as marking a standalone subrecord does.
    EXPECT_EQ(friends->topLevel, 1);

    auto out = write_parsed(*esm);
    const OutRecord* written = written_named(out, "FACT", "guild");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->tags(), (Tags{"NAME", "FNAM", "ANAM", "INTV", "DELE", "ANAM", "INTV"}));
}

TEST_F(DeleteTest, EveryReferenceOfARealPluginMarkedDeletedReadsBackDeleted) {
    auto esm = read_file(std::string(QW_CORPUS_DIR) + "/all_types.esp");
    // The test needs a data file that may be absent, so its absence skips the test and does not
    // fail it.
    if (!esm) GTEST_SKIP() << "corpus file all_types.esp not found";
    int references = 0;
    for (int i = 0; i < esm->recordCount; ++i)
        if (esm->records[i]->type.is("CELL")) references += count_tag(*esm->records[i], "FRMR");
    // Without references the loops below would have nothing to check and the test would pass
    // without proving anything.
    ASSERT_GT(references, 0);

    // "FRMR" selects by tag, so it matches the head of each reference in the selected cells.
    mark_delete_records(*esm, "^CELL;FRMR");
    Bytes bytes = write_checked(*esm);
    // Reading the written bytes back checks the result as the parser sees it, with block links
    // built anew and not carried over from the marking.
    auto back = read_esm(bytes, "back.esp");
    ASSERT_TRUE(back);
    int seen = 0;
    for (int i = 0; i < back->recordCount; ++i) {
        Record& cell = *back->records[i];
        if (!cell.type.is("CELL")) continue;
        // Each search resumes after the last FRMR found and ends the loop with null.
        for (SubRecord* f = find_subrecord(&cell, "FRMR"); f; f = find_subrecord(&cell, "FRMR", f)) {
            ++seen;
            SCOPED_TRACE(cell.id);
            SubRecord* dele = find_in_block(f, "DELE");
            ASSERT_TRUE(dele);
            // The expected bytes depend on whether DODT survived in the same block, so one loop
            // covers both kinds of reference.
            EXPECT_EQ(data_of(*dele), find_in_block(f, "DODT") ? kDoorDele : kMemberDele);
            // The position data must be gone while the NAME remains, as in the reduced orders
            // tested above.
            EXPECT_EQ(find_in_block(f, "DATA"), nullptr);
            EXPECT_NE(find_in_block(f, "NAME"), nullptr);
        }
    }
    // The same number of references must come back, which rules out that some were dropped instead
    // of marked.
    EXPECT_EQ(seen, references);
}

// ---------------------------------------------------------------------------
// apply_deletions

TEST_F(DeleteTest, StandaloneDeleDecidesTheRecordByTheSettings) {
    struct Case {
        int toggle;
        int excludeUnchanged;
        int before;
        int want;
    };
    // With both settings off the deletion is to be written, so a record at 1 is brought back to 0.
    // Either setting alone, or both, takes a record from 0 to 1. Each starting state differs from
    // the wanted one, so a call that did nothing would fail.
    for (const Case& c : {Case{0, 0, 1, 0}, Case{1, 0, 0, 1}, Case{0, 1, 0, 1}, Case{1, 1, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.toggle << c.excludeUnchanged << c.before);
        auto rec = parse_record(record("SPEL", {{"NAME", "fireball"}, {"FNAM", "Fireball"}, {"DELE", u32(0)}}));
        ASSERT_TRUE(rec);
        // Here the DELE follows FNAM, not NAME, so it must not be linked into a block; the cases
        // below depend on its standing alone.
        ASSERT_EQ(find_subrecord(rec.get(), "DELE")->blockPrev, -1);
        rec->writeState = c.before;
        g_settings.toggleDelete = c.toggle;
        g_settings.excludeUnchanged = c.excludeUnchanged;
        apply_deletions(rec.get());
        EXPECT_EQ(rec->writeState, c.want);
        // The decision is stored on the record; its NAME keeps its own state.
        EXPECT_EQ(find_subrecord(rec.get(), "NAME")->writeState, 0);
    }
}

TEST_F(DeleteTest, DeletedReferenceIsCutToTheOrderOfItsKind) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("CELL", interior_cell("Vault",
                                                          {reference(1, {{"NAME", "barrel_01"},
                                                                         {"DATA", zeros(24)},
                                                                         {"INTV", u32(7)},
                                                                         {"DELE", u32(0)},
                                                                         {"XSCL", f32(2)}}),
                                                           reference(2, {{"NAME", "chest_01"},
                                                                         {"DATA", zeros(24)},
                                                                         {"NAM9", u32(1)},
                                                                         {"INTV", u32(7)},
                                                                         {"DELE", u32(0)},
                                                                         {"XSCL", f32(2)}}),
                                                           reference(3, {{"NAME", "crate_01"},
                                                                         {"DATA", zeros(24)}})}))
                            .bytes());
    ASSERT_TRUE(esm);
    Record* cell = record_by_id(*esm, "CELL", "CELL_Vault");
    ASSERT_TRUE(cell);
    // Unlike `mark_deleted`, this call takes no selectors: it works from the DELEs already in the
    // file.
    apply_deletions(cell);
    EXPECT_EQ(cell->writeState, 0);
    // Without NAM9 the INTV goes behind the DELE. XSCL, which followed the DELE in the input,
    // moves ahead of it, and DATA is dropped.
    EXPECT_EQ(block_tags(*cell, nth_reference(*cell, 0)), (Tags{"FRMR", "NAME", "XSCL", "DELE", "INTV"}));
    // With NAM9 in the block the DELE comes last, after INTV and NAM9. The one extra member
    // changes the order of the whole block.
    EXPECT_EQ(block_tags(*cell, nth_reference(*cell, 1)),
              (Tags{"FRMR", "NAME", "XSCL", "INTV", "NAM9", "DELE"}));
    // The crate has no DELE and keeps its DATA.
    EXPECT_EQ(block_tags(*cell, nth_reference(*cell, 2)), (Tags{"FRMR", "NAME", "DATA"}));
    EXPECT_EQ(nth_reference(*cell, 0)->writeState, 0);

    auto out = write_parsed(*esm);
    const OutRecord* written = written_named(out, "CELL", "Vault");
    ASSERT_TRUE(written);
    EXPECT_EQ(written_reference(*written, 1), (Tags{"FRMR", "NAME", "XSCL", "DELE", "INTV"}));
    EXPECT_EQ(written_reference(*written, 2), (Tags{"FRMR", "NAME", "XSCL", "INTV", "NAM9", "DELE"}));
    EXPECT_EQ(written_reference(*written, 3), (Tags{"FRMR", "NAME", "DATA"}));
}

TEST_F(DeleteTest, ReferencesOfACellWhoseNameIsDeletedAreCutToFrmrNameDele) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("CELL", interior_cell("Vault",
                                                          {reference(1, {{"NAME", "barrel_01"},
                                                                         {"XSCL", f32(2)},
                                                                         {"DATA", zeros(24)},
                                                                         {"NAM9", u32(1)},
                                                                         {"DELE", u32(0)}}),
                                                           reference(2, {{"NAME", "crate_01"},
                                                                         {"DATA", zeros(24)}})},
                                                          true))
                            .bytes());
    ASSERT_TRUE(esm);
    Record* cell = record_by_id(*esm, "CELL", "CELL_Vault");
    ASSERT_TRUE(cell);
    apply_deletions(cell);
    // With both settings off a cell deleted at its name is still written, since the deletion
    // itself has to reach the output.
    EXPECT_EQ(cell->writeState, 0);
    EXPECT_EQ(find_subrecord(cell, "NAME")->writeState, 0);
    // Under a deleted cell name the reduction goes further: XSCL and NAM9, which survive in the
    // test above, are dropped here.
    EXPECT_EQ(block_tags(*cell, nth_reference(*cell, 0)), (Tags{"FRMR", "NAME", "DELE"}));
    // The deleted name does not spread to this reference; without a DELE of its own it stays
    // complete.
    EXPECT_EQ(block_tags(*cell, nth_reference(*cell, 1)), (Tags{"FRMR", "NAME", "DATA"}));

    auto out = write_parsed(*esm);
    const OutRecord* written = written_named(out, "CELL", "Vault");
    ASSERT_TRUE(written);
    EXPECT_EQ(written_reference(*written, 1), (Tags{"FRMR", "NAME", "DELE"}));
    EXPECT_EQ(written_reference(*written, 2), (Tags{"FRMR", "NAME", "DATA"}));
}

TEST_F(DeleteTest, UnderToggleDeletedReferencesAreLeftOutAndDeletedRecordsToo) {
    for (int exclude : {0, 1}) {
        SCOPED_TRACE(exclude);
        // Building the references anew for each call gives both cells equal contents, so they
        // differ just in the ID and in the DELE after the NAME.
        auto refs = [] {
            return std::vector<std::vector<Sub>>{
                reference(1, {{"NAME", "barrel_01"}, {"DATA", zeros(24)}, {"DELE", u32(0)}}),
                reference(2, {{"NAME", "crate_01"}, {"DATA", zeros(24)}})};
        };
        auto cell = parse_record(record("CELL", interior_cell("Vault", refs())));
        auto gone = parse_record(record("CELL", interior_cell("Gone", refs(), true)));
        ASSERT_TRUE(cell && gone);
        // Exactly one of the two settings is on in each round, which shows that either is enough
        // to leave deletions out.
        g_settings.toggleDelete = exclude ? 0 : 1;
        g_settings.excludeUnchanged = exclude;
        apply_deletions(cell.get());
        apply_deletions(gone.get());
        // A deleted reference is left out; its cell stays.
        EXPECT_EQ(cell->writeState, 0);
        EXPECT_EQ(nth_reference(*cell, 0)->writeState, 1);
        EXPECT_EQ(nth_reference(*cell, 1)->writeState, 0);
        // A NAME followed by DELE deletes the record: it is left out rather
        // than written without its name.
        EXPECT_EQ(gone->writeState, 1);
    }
}

// ---------------------------------------------------------------------------
// Empty leveled lists

/// Reads the file, sorts it as the writer does and runs the removal; returns
/// what it printed.
std::string remove_lists(ESM& esm, int mode) {
    // The removal reports lists in record order, so the printed text the tests expect depends on
    // this sort.
    sort_records(esm);
    // Text still in the stdout buffer would otherwise be flushed into the capture and appear in
    // the returned string.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    remove_empty_leveled_lists(esm, mode);
    return testing::internal::GetCapturedStdout();
}

/// The written state of the first entry with that text in a list.
int entry_state(Record& list, const char* tag, const char* text) {
    // The comparison is exact, including case, so entries that differ only in case can be checked
    // one by one. If nothing matches, the test fails and -1 is returned, which is no state a
    // caller expects.
    for (SubRecord* e = find_subrecord(&list, tag); e; e = find_subrecord(&list, tag, e))
        if (std::strcmp(e->text(), text) == 0) return e->writeState;
    ADD_FAILURE() << "no entry " << text;
    return -1;
}

/// True when the record is deleted at its NAME (NAME followed by DELE).
bool deleted_at_name(Record& r) {
    // Comparing the whole chain demands that the DELE follows the NAME directly and that nothing
    // else hangs on the block.
    return block_tags(r, find_subrecord(&r, "NAME")) == Tags{"NAME", "DELE"};
}

TEST_F(DeleteTest, NestedEmptyCreatureListsAreBothDeleted) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("LEVC", levc("outer_rats", {"inner_rats"}))
                            .record("LEVC", levc("inner_rats", {}))
                            .record("LEVC", levc("real_rats", {"rat"}))
                            .bytes());
    ASSERT_TRUE(esm);
    std::string printed = remove_lists(*esm, 1);
    // "inner" sorts before "outer", hence the order of the lines, although the file holds them the
    // other way round. The outer list counts as empty only because its single entry names an empty
    // list.
    EXPECT_EQ(printed, "Empty Leveled List: LEVC_inner_rats\nEmpty Leveled List: LEVC_outer_rats\n");
    Record* outer = record_by_id(*esm, "LEVC", "LEVC_outer_rats");
    Record* inner = record_by_id(*esm, "LEVC", "LEVC_inner_rats");
    Record* real = record_by_id(*esm, "LEVC", "LEVC_real_rats");
    EXPECT_TRUE(deleted_at_name(*outer));
    EXPECT_TRUE(deleted_at_name(*inner));
    EXPECT_EQ(count_tag(*real, "DELE"), 0);
    // `mark` ends above 0 for a list that yields something and stays 0 for an empty one.
    EXPECT_EQ(real->mark, 1);
    EXPECT_EQ(outer->mark, 0);

    auto out = write_parsed(*esm);
    const OutRecord* w = written_named(out, "LEVC", "outer_rats");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->tags(), (Tags{"NAME", "DELE"}));
    const OutRecord* r = written_named(out, "LEVC", "real_rats");
    ASSERT_TRUE(r);
    // The list that yields is written in full, with its count and its entry.
    EXPECT_EQ(r->tags(), (Tags{"NAME", "DATA", "NNAM", "INDX", "CNAM", "INTV"}));
}

TEST_F(DeleteTest, ListsYieldingThroughAChainOfListsAreNotEmptyWhateverTheirOrder) {
    // a -> b -> c -> a sword: the lists stand in the order in which a single
    // sweep would see a before b has learnt that c yields.
    auto esm = read_esm(File()
                            .header(0)
                            .record("LEVI", levi("a_list", {"b_list"}))
                            .record("LEVI", levi("b_list", {"c_list"}))
                            .record("LEVI", levi("c_list", {"iron_sword"}))
                            .record("LEVI", levi("d_list", {"e_list", "d_list"}))
                            .record("LEVI", levi("e_list", {"d_list"}))
                            .bytes());
    ASSERT_TRUE(esm);
    // c yields through the sword, b through c and a through b, so the finding has to travel back
    // against the order of the records. One pass from a to e would reach a too early and wrongly
    // call it empty.
    std::string printed = remove_lists(*esm, 1);
    // d and e only name each other: a cycle that yields nothing.
    EXPECT_EQ(printed, "Empty Leveled List: LEVI_d_list\nEmpty Leveled List: LEVI_e_list\n");
    for (const char* id : {"LEVI_a_list", "LEVI_b_list", "LEVI_c_list"}) {
        Record* r = record_by_id(*esm, "LEVI", id);
        EXPECT_EQ(count_tag(*r, "DELE"), 0) << id;
        // A list that yields only through other lists is marked as well, so the check asks for a
        // value above 0 and not for an exact one.
        EXPECT_GT(r->mark, 0) << id;
    }
    EXPECT_TRUE(deleted_at_name(*record_by_id(*esm, "LEVI", "LEVI_d_list")));
    EXPECT_TRUE(deleted_at_name(*record_by_id(*esm, "LEVI", "LEVI_e_list")));
}

TEST_F(DeleteTest, ListNamingAnythingButAListIsNotEmptyAndOneWithoutEntriesIs) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("LEVI", levi("loot", {"no_such_item"}))
                            .record("LEVI", levi("nothing", {}))
                            .bytes());
    ASSERT_TRUE(esm);
    // No record defines "no_such_item", yet the entry counts as something the list can yield,
    // because it names no leveled list. It may be defined in another file.
    EXPECT_EQ(remove_lists(*esm, 1), "Empty Leveled List: LEVI_nothing\n");
    EXPECT_EQ(count_tag(*record_by_id(*esm, "LEVI", "LEVI_loot"), "DELE"), 0);
}

TEST_F(DeleteTest, ListWhoseEntriesAreAllRemovedIsEmpty) {
    // A renamed entry (disguised tag) is read as deleted by renaming.
    auto esm = read_esm(File()
                            .header(0)
                            .record("LEVI", {{"NAME", "looted"},
                                             {"DATA", u32(0)},
                                             {"NNAM", u8(0)},
                                             {"INDX", u32(1)},
                                             {"9N1M", "iron_sword"},
                                             {"INTV", u16(1)}})
                            .bytes());
    ASSERT_TRUE(esm);
    Record* looted = record_by_id(*esm, "LEVI", "LEVI_looted");
    ASSERT_TRUE(looted);
    // The disguised tag 9N1M must have been read as an INAM in state 2, or the list would not be
    // the case this test is about.
    ASSERT_EQ(find_subrecord(looted, "INAM")->writeState, 2);
    // INDX still says 1, so emptiness is judged by the state of the entries and not by the stored
    // count.
    EXPECT_EQ(remove_lists(*esm, 1), "Empty Leveled List: LEVI_looted\n");
    EXPECT_TRUE(deleted_at_name(*looted));
}

TEST_F(DeleteTest, EntriesNamingAnEmptyListAreRemovedByTheMode) {
    struct Case {
        int mode;
        int toggle;
        int listEntry;  // state of the entry naming the empty list
        int npcEntry;   // state of the NPC's NPCO naming it
    };
    // Mode 1 removes the entry from leveled lists and leaves the NPC's item at 0; mode 2 removes
    // it from the NPC as well. The toggle chooses how: state 2, renamed, when off and state 1,
    // left out, when on. Case{2, 0, 2, 2} thus renames both entries.
    for (const Case& c : {Case{1, 0, 2, 0}, Case{2, 0, 2, 2}, Case{1, 1, 1, 0}, Case{2, 1, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " toggle " << c.toggle);
        g_settings.toggleDelete = c.toggle;
        auto esm = read_esm(File()
                                .header(0)
                                .record("LEVI", levi("empty_loot", {}))
                                .record("LEVI", levi("chest_loot", {"empty_loot", "gold_001"}))
                                .record("NPC_", {{"NAME", "trader"},
                                                 {"NPCO", i32(1) + fixed("empty_loot", 32)},
                                                 {"NPCO", i32(1) + fixed("gold_001", 32)}})
                                .bytes());
        ASSERT_TRUE(esm);
        EXPECT_EQ(remove_lists(*esm, c.mode), "Empty Leveled List: LEVI_empty_loot\n");

        Record* empty = record_by_id(*esm, "LEVI", "LEVI_empty_loot");
        EXPECT_TRUE(deleted_at_name(*empty));
        // The empty list follows the same rule as a marked record: written as a deletion with the
        // toggle off, left out with it on.
        EXPECT_EQ(empty->writeState, c.toggle);
        Record* chest = record_by_id(*esm, "LEVI", "LEVI_chest_loot");
        EXPECT_EQ(entry_state(*chest, "INAM", "empty_loot"), c.listEntry);
        // Only the entry naming the empty list is touched. The gold keeps chest_loot from being
        // empty, so that list stays.
        EXPECT_EQ(entry_state(*chest, "INAM", "gold_001"), 0);
        EXPECT_EQ(chest->writeState, 0);
        EXPECT_EQ(count_tag(*chest, "DELE"), 0);
        Record* npc = record_by_id(*esm, "NPC_", "NPC__trader");
        SubRecord* first = find_subrecord(npc, "NPCO");
        EXPECT_EQ(first->writeState, c.npcEntry);
        EXPECT_EQ(find_subrecord(npc, "NPCO", first)->writeState, 0);
        // Removing an item from an NPC works through the item's state, so no DELE may appear in
        // the record.
        EXPECT_EQ(count_tag(*npc, "DELE"), 0);
    }
}

TEST_F(DeleteTest, EmptyListNameIsTakenLiterally) {
    // A name holding the separators of the pattern language must select
    // only entries equal to it, never entries equal to a piece of it.
    auto esm = read_esm(File()
                            .header(0)
                            .record("LEVI", levi("odd,list;x:y", {}))
                            .record("LEVI", levi("chest_loot", {"odd,list;x:y", "list", "x", "ODD,LIST;X:Y"}))
                            .bytes());
    ASSERT_TRUE(esm);
    // The surviving entries "list" and "x" name no leveled list, so chest_loot still yields
    // something and is not reported.
    EXPECT_EQ(remove_lists(*esm, 2), "Empty Leveled List: LEVI_odd,list;x:y\n");
    Record* chest = record_by_id(*esm, "LEVI", "LEVI_chest_loot");
    EXPECT_EQ(entry_state(*chest, "INAM", "odd,list;x:y"), 2);
    // The match ignores case, so the upper-case spelling names the same list and is removed too.
    EXPECT_EQ(entry_state(*chest, "INAM", "ODD,LIST;X:Y"), 2);
    // Splitting the name at its comma, semicolon or colon would produce pieces such as "list" and
    // "x"; both entries must stay.
    EXPECT_EQ(entry_state(*chest, "INAM", "list"), 0);
    EXPECT_EQ(entry_state(*chest, "INAM", "x"), 0);
    EXPECT_EQ(count_tag(*chest, "DELE"), 0);
    EXPECT_TRUE(deleted_at_name(*record_by_id(*esm, "LEVI", "LEVI_odd,list;x:y")));
}

TEST_F(DeleteTest, ListNamedLikeATagDeletesNothingElse) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("LEVI", levi("NAME", {}))
                            .record("LEVI", levi("chest_loot", {"gold_001"}))
                            .record("MISC", {{"NAME", "spoon"}, {"FNAM", "Spoon"}})
                            .bytes());
    ASSERT_TRUE(esm);
    // "NAME" is also the tag of a subrecord in each record here. Used as an ordinary selector it
    // would match by tag, as "MODL" does above, and delete the other records as well.
    EXPECT_EQ(remove_lists(*esm, 2), "Empty Leveled List: LEVI_NAME\n");
    EXPECT_TRUE(deleted_at_name(*record_by_id(*esm, "LEVI", "LEVI_NAME")));
    // The other list and the MISC record both carry a NAME subrecord, so a match by tag would show
    // up here as a DELE.
    EXPECT_EQ(count_tag(*record_by_id(*esm, "LEVI", "LEVI_chest_loot"), "DELE"), 0);
    EXPECT_EQ(count_tag(*record_by_id(*esm, "MISC", "MISC_spoon"), "DELE"), 0);
}

TEST_F(DeleteTest, NoModeNoChange) {
    auto esm = read_esm(File().header(0).record("LEVI", levi("nothing", {})).bytes());
    ASSERT_TRUE(esm);
    // The values on either side of the working modes 1 and 2. Both rounds can share one parsed
    // file because neither may change it.
    for (int mode : {0, 3}) {
        // The list is empty and would be reported under mode 1, so the silence comes from the mode
        // and not from the data.
        EXPECT_EQ(remove_lists(*esm, mode), "");
        EXPECT_EQ(count_tag(*record_by_id(*esm, "LEVI", "LEVI_nothing"), "DELE"), 0);
    }
}

}  // namespace
