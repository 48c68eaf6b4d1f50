// The reader: records and subrecords, header and master list, blocks,
// dialogue groups, read-time settings, cell chains, broken input, and the
// real plugins of the corpus.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "attached.h"
#include "esm_readwrite.h"
#include "main.h"
#include "tes3_builder.h"
#include "test_util.h"

#include "../tools/generate_world/worldgen.h"

using namespace tes3;
using namespace qwtest;

namespace {

/// The result of one read with both output streams captured.
struct Read {
    // Null when the reader refuses the file, so the tests check it before they touch the model.
    std::unique_ptr<ESM> esm;
    std::string out;
    std::string err;
};

// The lambda fills r.esm by reference while capture holds back both streams, so the messages of
// exactly this read end up in the result. The path matters only for the name in messages and in
// the model; the bytes come from memory.
Read read_captured(const Bytes& b, const char* path = "test.esp") {
    Read r;
    Output o = capture([&] { r.esm = read_esm(b, path); });
    r.out = std::move(o.out);
    r.err = std::move(o.err);
    return r;
}

/// True when one line of the messages reports broken input of `file` at
/// byte `offset`.
bool reports(const std::string& err, const char* file, size_t offset) {
    // The colon and space behind the number belong to the prefix: without them byte 12 would also
    // match a line about byte 120.
    std::string head = std::string("ERROR: ") + file + " - byte " + std::to_string(offset) + ": ";
    // p stands on the start of a line each time round, so the prefix counts only there and not in
    // the middle of a message. An empty text skips the loop and gives false.
    for (size_t p = 0; p < err.size();) {
        if (err.compare(p, head.size(), head) == 0) return true;
        size_t nl = err.find('\n', p);
        if (nl == std::string::npos) break;
        p = nl + 1;
    }
    return false;
}

// Counts line ends, not lines: text behind the last newline adds nothing, and empty output gives
// 0.
int line_count(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

/// The PGRD's DATA: grid x, y, granularity, point count.
Bytes pgrd_data(int32_t x, int32_t y) { return i32(x) + i32(y) + u16(128) + u16(0); }

}  // namespace

// ---------------------------------------------------------------------------
// Refusal and names.

TEST(ReaderTest, FileNotStartingWithTes3IsRefusedWithItsBaseName) {
    Bytes b = record("NPC_", {{"NAME", "x"}});
    // The base name starts behind the last separator of either kind: "a\\b/plug.esp" mixes both
    // and still has to come out as plug.esp.
    for (const char* path : {"dir/sub/plug.esp", "C:\\Games\\plug.esp", "a\\b/plug.esp", "plug.esp"}) {
        Read r = read_captured(b, path);
        EXPECT_FALSE(r.esm) << path;
        EXPECT_EQ(r.err, "ERROR: plug.esp - Doesn't start with TES3 header. Unpacking ESM refused\n") << path;
    }
}

TEST(ReaderTest, EmptyOrTinyFileIsNoTes3File) {
    // The second image has the right tag but only 4 bytes, less than the 16 of a record header, so
    // a matching tag alone must not get a file accepted.
    for (const Bytes& b : {Bytes{}, chars("TES3")}) {
        Read r = read_captured(b, "tiny.esp");
        EXPECT_FALSE(r.esm);
        EXPECT_EQ(r.err, "ERROR: tiny.esp - Doesn't start with TES3 header. Unpacking ESM refused\n");
    }
}

// ---------------------------------------------------------------------------
// Header and master list.

TEST(ReaderTest, HeaderGivesMasterListAndLockedHedr) {
    // The second size does not fit in 32 bits: 2^32 + 17 is there to show that the list keeps the
    // low half, 17, of the 64-bit value in DATA.
    Bytes b = File()
                  .header(0, {{"Morrowind.esm", 79837557}, {"Tribunal.esm", (1ull << 32) + 17}})
                  .record("GMST", {{"NAME", "iSomething"}, {"INTV", u32(3)}})
                  .bytes();
    Read r = read_captured(b, "some/dir/mine.esp");
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(r.err, "");
    ESM& esm = *r.esm;
    EXPECT_EQ(esm.fileName, "mine.esp");
    EXPECT_EQ(esm.fileSize, static_cast<int>(b.size()));
    // Entry 0 is the file itself with its own size, and the masters named in the header follow
    // from 1. Two MAST therefore give three entries, and a master index read from a reference can
    // be used on this list directly.
    ASSERT_EQ(esm.masters.size(), 3u);
    EXPECT_EQ(esm.masters[0].name, "mine.esp");
    EXPECT_EQ(esm.masters[0].value, static_cast<int>(b.size()));
    EXPECT_EQ(esm.masters[1].name, "Morrowind.esm");
    EXPECT_EQ(esm.masters[1].value, 79837557);
    EXPECT_EQ(esm.masters[2].name, "Tribunal.esm");
    EXPECT_EQ(esm.masters[2].value, 17);  // low 32 bits
    ASSERT_TRUE(esm.header);
    EXPECT_TRUE(esm.header->type.is("TES3"));
    EXPECT_EQ(esm.header->writeState, 0);
    EXPECT_EQ(esm.isMaster, 0);
    SubRecord* hedr = nth_sub(esm.header, "HEDR");
    ASSERT_TRUE(hedr && hedr->layout());
    // Every part of the HEDR is expected to be locked, whatever the part holds.
    for (int i = 0; i < hedr->partCount; ++i) EXPECT_EQ(hedr->partAt(i).state, PS_LOCKED);
    // MAST and DATA form blocks; the DATA takes the header's layout.
    SubRecord* mast = nth_sub(esm.header, "MAST");
    ASSERT_TRUE(mast);
    // Block links are positions in the record's subRecords, not pointers, which is why the next
    // line uses blockNext as a subscript.
    EXPECT_EQ(mast->blockNext, mast->index + 1);
    SubRecord& data = esm.header->subRecords[mast->blockNext];
    EXPECT_EQ(data.topLevel, 0);
    ASSERT_TRUE(data.layout());
    EXPECT_TRUE(data.layout()->tag().is("DATA"));
    EXPECT_EQ(data.layout()->qualifier(), Tag("TES3"));
    // Every subrecord carries the file name as its source.
    SourceId src = source_intern("mine.esp");
    // Sources are compared as interned IDs, so the same file name has to give the same ID here as
    // it gave during the read.
    for (int i = 0; i < esm.recordCount; ++i)
        for (SubRecord& s : esm.records[i]->subRecords) EXPECT_EQ(s.source, src);
}

TEST(ReaderTest, LongHedrIsCutTo300Bytes) {
    // hedr() gives the full 300 bytes, so this subrecord is 310 bytes long and the ten digits at
    // its end are what has to go.
    Bytes h = hedr(0, 1) + chars("0123456789");
    Bytes b = File().header_raw(record("TES3", {{"HEDR", h}})).raw(record("GLOB", {{"NAME", "g"}})).bytes();
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    SubRecord* hedr = nth_sub(r.esm->header, "HEDR");
    ASSERT_TRUE(hedr);
    EXPECT_EQ(hedr->size, 300u);
    // The byte behind the data is a terminator that size does not count. After the cut it has to
    // sit at 300, where the first surplus digit, '0', was.
    EXPECT_EQ(hedr->data[300], 0);
    ASSERT_TRUE(hedr->layout());
    EXPECT_EQ(hedr->layout()->size, 300u);
    // An ASSERT, because the loop below reaches for parts 0 to 4 and must not run on a shorter
    // list.
    ASSERT_EQ(hedr->partCount, 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(hedr->partAt(i).state, PS_LOCKED);
        EXPECT_EQ(hedr->partAt(i).source, 0);
    }
}

// A 1 as the first argument of header() makes the file a master. The header's own subrecords keep
// fromMaster 0 and only those of the records behind it get 1.
TEST(ReaderTest, MasterFileMarksEverythingAfterItsHeaderFromMaster) {
    Bytes b = File().header(1).record("NPC_", {{"NAME", "a"}, {"FNAM", "A"}}).bytes();
    Read r = read_captured(b, "Master.esm");
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(r.esm->isMaster, 1);
    for (SubRecord& s : r.esm->header->subRecords) EXPECT_EQ(s.fromMaster, 0);
    Record* npc = record_by_id(*r.esm, "NPC_", "NPC__a");
    ASSERT_TRUE(npc);
    for (SubRecord& s : npc->subRecords) EXPECT_EQ(s.fromMaster, 1);
}

TEST(ReaderTest, PrintEsmClashKeepsFromMasterZeroAndMarksEveryPartChanged) {
    // g_settings is one object for the whole process, so a change made here would reach the tests
    // that run later. The guard holds the settings as they were.
    SettingsGuard guard;
    g_settings.printEsmClash = 1;
    Bytes b = File()
                  .header(1)
                  .record("CELL", {{"NAME", "In"},
                                   {"DATA", u32(1) + zeros(8)},
                                   {"FRMR", u32(7)},
                                   {"NAME", "rock"},
                                   {"DATA", zeros(24)}})
                  .bytes();
    Read r = read_captured(b, "Master.esm");
    ASSERT_TRUE(r.esm);
    Record* cell = record_by_id(*r.esm, "CELL", "CELL_In");
    ASSERT_TRUE(cell);
    // Although the file is a master, fromMaster stays 0 with this setting, unlike in the test
    // before. The loop goes over the cell's own subrecords and those of its reference alike.
    for (SubRecord& s : cell->subRecords) {
        EXPECT_EQ(s.fromMaster, 0) << s.type.text();
        if (s.layout()) {
            for (int i = 0; i < s.partCount; ++i) {
                // Bit 0 of a part's layout flags marks it as locked. Such a part keeps PS_LOCKED
                // even when everything else is marked as changed.
                bool locked = s.layout()->flags[i] & 1;
                EXPECT_EQ(s.partAt(i).state, locked ? PS_LOCKED : PS_CHANGED) << s.type.text();
            }
        } else {
            // A subrecord without a layout has no parts to mark, so a single state stands for all
            // of its data.
            EXPECT_EQ(s.wholeState().state, PS_CHANGED) << s.type.text();
        }
    }
    // The reference's DATA got its new layout and still reads as changed.
    SubRecord& refData = cell->subRecords[4];
    ASSERT_TRUE(refData.layout());
    EXPECT_EQ(refData.partCount, 6);
}

// ---------------------------------------------------------------------------
// Blocks.

TEST(ReaderTest, BlocksFollowTheAttachRules) {
    Bytes b = plugin_of({{"CELL",
                          {{"NAME", "Inside"},
                           {"DATA", u32(1) + zeros(8)},
                           {"FRMR", u32(0x05000009)},
                           {"NAME", "chair"},
                           {"XSCL", f32(1.5f)},
                           {"DATA", zeros(24)},
                           {"FRMR", u32(3)},
                           {"NAME", "table"}}},
                         {"NPC_", {{"NAME", "x"}, {"DELE", u32(0)}, {"DELE", u32(0)}, {"NAME", "y"}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(r.err, "");
    Record* cell = record_by_id(*r.esm, "CELL", "CELL_Inside");
    ASSERT_TRUE(cell);
    // Positions used below: 0 NAME, 1 DATA, 2 FRMR, 3 NAME, 4 XSCL, 5 DATA, 6 FRMR, 7 NAME. DATA
    // occurs at 1 and 5 and takes a different layout at each, depending on the block it stands in.
    auto& s = cell->subRecords;
    // The cell's own DATA stands alone, with the cell layout.
    EXPECT_EQ(s[1].topLevel, 1);
    ASSERT_TRUE(s[1].layout());
    EXPECT_EQ(s[1].layout()->qualifier(), Tag("CELL"));
    // FRMR NAME XSCL DATA form one block; the next FRMR starts another.
    EXPECT_EQ(s[2].topLevel, 1);
    EXPECT_EQ(s[2].blockPrev, -1);
    EXPECT_EQ(s[2].blockNext, 3);
    // Each member links to the subrecord just before it and not to the head, so finding the head
    // from position 5 means walking 5, 4, 3, 2.
    for (int i = 3; i <= 5; ++i) {
        EXPECT_EQ(s[i].topLevel, 0) << i;
        EXPECT_EQ(s[i].blockPrev, i - 1) << i;
    }
    EXPECT_EQ(s[5].blockNext, -1);
    ASSERT_TRUE(s[5].layout());
    EXPECT_EQ(s[5].layout()->qualifier(), Tag("FRMR"));
    EXPECT_EQ(s[5].partCount, 6);
    EXPECT_EQ(s[6].topLevel, 1);
    EXPECT_EQ(s[6].blockPrev, -1);
    EXPECT_EQ(s[7].blockPrev, 6);
    // The reference's master byte and the largest first word.
    EXPECT_EQ(s[2].masterIndex(), 5);
    EXPECT_EQ(s[6].masterIndex(), 0);
    // The counter takes the whole word with its master byte, so 0x05000009 wins over the 3 of the
    // second reference although its low part is just 9.
    EXPECT_EQ(r.esm->objectIndexCounter, 0x05000009);
    // index has to equal the position in the array, since blockPrev and blockNext are such
    // positions.
    for (int i = 0; i < cell->subCount(); ++i) EXPECT_EQ(s[i].index, i);

    // NAME DELE DELE NAME: both DELE join the first NAME, the repeated one is
    // left out.
    Record* npc = record_by_id(*r.esm, "NPC_", "NPC__x");
    ASSERT_TRUE(npc);
    auto& n = npc->subRecords;
    EXPECT_EQ(n[1].blockPrev, 0);
    EXPECT_EQ(n[1].writeState, 0);
    // The second DELE is still linked into the block behind the first one. Only its writeState of
    // 1 keeps it out of the output, so the chain stays whole.
    EXPECT_EQ(n[2].blockPrev, 1);
    EXPECT_EQ(n[2].writeState, 1);
    // A second NAME does not attach to the first: it stands at top level with no link back.
    EXPECT_EQ(n[3].topLevel, 1);
    EXPECT_EQ(n[3].blockPrev, -1);
}

// A writeState of 2 stands for a subrecord whose tag was renamed in the file. The reader puts the
// proper tag back, so that the rules for blocks and references work on it as usual, and keeps the
// fact that it was renamed in this state.
TEST(ReaderTest, RenamedSubrecordsAreRestoredAndMarked) {
    // N1ME is a NAME deleted by renaming; 6RMR a renamed reference.
    Bytes b = plugin_of({{"CELL",
                          {{"NAME", "Inside"},
                           {"DATA", u32(1) + zeros(8)},
                           {"6RMR", u32(0x00000040)},
                           {"N1ME", "chair"},
                           {"FRMR", u32(2)}}},
                         {"NPC_", {{"NAME", "x"}, {"N1ME", "old"}, {"ND3D", u8(1)}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    Record* cell = record_by_id(*r.esm, "CELL", "CELL_Inside");
    ASSERT_TRUE(cell);
    auto& s = cell->subRecords;
    EXPECT_TRUE(s[2].type.is("FRMR"));
    EXPECT_EQ(s[2].writeState, 2);
    EXPECT_EQ(s[2].masterIndex(), 0);
    EXPECT_TRUE(s[3].type.is("NAME"));
    EXPECT_EQ(s[3].blockPrev, 2);  // members rejoin their renamed head
    // The renamed reference counts towards the largest index as well: 0x40 comes from the 6RMR,
    // while the FRMR with the ordinary tag has only 2.
    EXPECT_EQ(r.esm->objectIndexCounter, 0x40);
    Record* npc = record_by_id(*r.esm, "NPC_", "NPC__x");
    ASSERT_TRUE(npc);
    EXPECT_EQ(npc->subRecords[1].writeState, 2);
    // A digit alone does not make a tag a renamed one: ND3D has to keep its type and a writeState
    // of 0.
    EXPECT_TRUE(npc->subRecords[2].type.is("ND3D"));
    EXPECT_EQ(npc->subRecords[2].writeState, 0);
}

TEST(ReaderTest, FixedTextFieldsLoseJunkBehindTheirTerminator) {
    // 36 bytes in all: the count at 0 to 3, "abc" at 4 to 6, its terminator at 7, the junk at 8 to
    // 15 and zeros up to 35.
    Bytes npco = u32(2) + chars("abc") + u8(0) + chars("JUNKJUNK") + zeros(20);
    Bytes b = plugin_of({{"NPC_", {{"NAME", "x"}, {"NPCO", npco}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    SubRecord* s = nth_sub(record_by_id(*r.esm, "NPC_", "NPC__x"), "NPCO");
    ASSERT_TRUE(s && s->layout());
    EXPECT_STREQ(reinterpret_cast<const char*>(s->data + 4), "abc");
    // Runs from the byte behind the terminator to the end of the 36 bytes. Junk left there would
    // make two equal texts differ when their bytes are compared.
    for (int i = 8; i < 36; ++i) EXPECT_EQ(s->data[i], 0) << i;
}

// ---------------------------------------------------------------------------
// Records: groups, states, settings.

TEST(ReaderTest, InfosJoinTheirDialogueGroup) {
    Bytes b = plugin_of({{"DIAL", {{"NAME", "Greetings"}, {"DATA", u8(2)}}},
                         {"INFO", {{"INAM", "1"}, {"PNAM", ""}, {"NNAM", "2"}, {"NAME", "Hi"}}},
                         {"INFO", {{"INAM", "2"}, {"PNAM", "1"}, {"NNAM", ""}}},
                         {"GLOB", {{"NAME", "g"}}},
                         {"INFO", {{"INAM", "3"}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    ESM& esm = *r.esm;
    // The letter in a dialogue ID comes from the type byte in DATA: 2 gives C here, while the 0
    // used in the test of damaged groups gives B.
    Record* dial = record_by_id(esm, "DIAL", "DIAL_C_Greetings");
    // The ID of a response ends in a hash of its topic's name, so both responses of Greetings
    // share the suffix. The third one comes after a GLOB, which ends the group, and has no topic
    // to take a suffix from.
    Record* i1 = record_by_id(esm, "INFO", "INFO_1_d3aa260a");
    Record* i2 = record_by_id(esm, "INFO", "INFO_2_d3aa260a");
    Record* lone = record_by_id(esm, "INFO", "INFO_3");
    ASSERT_TRUE(dial && i1 && i2 && lone);
    // Counts the members without the head: two responses give 2, not 3.
    EXPECT_EQ(dial->groupCount, 2);
    EXPECT_EQ(dial->next, i1);
    EXPECT_EQ(i1->prev, dial);
    EXPECT_EQ(i1->next, i2);
    EXPECT_EQ(i2->prev, i1);
    EXPECT_EQ(i1->groupHead, dial);
    EXPECT_EQ(i2->groupHead, dial);
    EXPECT_EQ(lone->groupHead, nullptr);
    EXPECT_EQ(lone->prev, nullptr);
    // The three subrecords that tie a response to its neighbours get a state of their own, so that
    // they can be told from content such as NAME, which is just PS_LOADED.
    for (const char* tag : {"INAM", "PNAM", "NNAM"}) EXPECT_EQ(nth_sub(i1, tag)->wholeState().state, PS_DIALOG_LINK);
    EXPECT_EQ(nth_sub(i1, "NAME")->wholeState().state, PS_LOADED);
}

// With this setting records start with writeState 1, as do the heads of reference blocks. The
// header must stay at 0.
TEST(ReaderTest, ExcludeUnchangedLeavesOutRecordsAndReferencesButNotTheHeader) {
    SettingsGuard guard;
    g_settings.excludeUnchanged = 1;
    Bytes b = plugin_of({{"CELL", {{"NAME", "In"}, {"DATA", u32(1) + zeros(8)}, {"FRMR", u32(1)}, {"NAME", "x"}}},
                         {"GLOB", {{"NAME", "g"}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(r.esm->header->writeState, 0);
    Record* cell = record_by_id(*r.esm, "CELL", "CELL_In");
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->writeState, 1);
    EXPECT_EQ(record_by_id(*r.esm, "GLOB", "GLOB_g")->writeState, 1);
    EXPECT_EQ(cell->subRecords[2].writeState, 1);  // FRMR head
    // Only the head of the block carries the mark. Its members keep 0, so code that wants to know
    // whether a member is left out has to look at the head too.
    EXPECT_EQ(cell->subRecords[3].writeState, 0);  // its NAME
    EXPECT_EQ(cell->subRecords[0].writeState, 0);
}

TEST(ReaderTest, AmmoDamageStripsFiguresFromArrowAndBoltNames) {
    SettingsGuard guard;
    g_settings.ammoDamage = 1;
    auto weapon = [](const char* id, uint16_t type, const char* name) {
        // 32 bytes laid out like a WPDT, with the type at offset 8, behind a float and a 32-bit
        // word. The type decides whether the name is shortened, so the fields in front of it must
        // keep their widths.
        Bytes wpdt = f32(0.1f) + u32(1) + u16(type) + u16(0) + f32(1) + f32(1) + u16(0) + zeros(6) + u32(0);
        return std::pair<const char*, std::vector<Sub>>{"WEAP", {{"NAME", id}, {"FNAM", name}, {"WPDT", wpdt}}};
    };
    // Types 12 and 13 are shortened and 1 is not, even with the same kind of ending. "123"
    // consists of nothing but figures and is kept whole, since stripping it would leave an empty
    // name.
    struct Case {
        const char* id;
        uint16_t type;
        const char* name;
        const char* expected;
    } cases[] = {
        {"arrow", 12, "Iron Arrow 1-5", "Iron Arrow"},
        {"bolt", 13, "Steel Bolt 2-8", "Steel Bolt"},
        {"digits", 12, "123", "123"},
        {"plain", 12, "Glass Arrow", "Glass Arrow"},
        {"sword", 1, "Sword 1-5", "Sword 1-5"},
    };
    std::vector<std::pair<const char*, std::vector<Sub>>> records;
    for (const Case& c : cases) records.push_back(weapon(c.id, c.type, c.name));
    Read r = read_captured(plugin_of(records));
    ASSERT_TRUE(r.esm);
    for (const Case& c : cases) {
        Record* w = record_by_id(*r.esm, "WEAP", (std::string("WEAP_") + c.id).c_str());
        ASSERT_TRUE(w) << c.id;
        SubRecord* fnam = nth_sub(w, "FNAM");
        EXPECT_STREQ(fnam->text(), c.expected) << c.id;
        // The text is shortened in place: "Iron Arrow 1-5" takes 15 bytes with its terminator, and
        // size stays 15 although only the 10 characters of "Iron Arrow" can still be read as text.
        EXPECT_EQ(fnam->size, std::strlen(c.name) + 1) << c.id;  // size unchanged
    }
}

TEST(ReaderTest, NpcCountRisesPerNpc) {
    SettingsGuard guard;
    // Starts at 4 rather than 0 to show that the reader adds to the count and does not reset it:
    // two NPC_ make 6, and the CREA between them adds nothing.
    g_settings.npcCount = 4;
    Read r = read_captured(plugin_of({{"NPC_", {{"NAME", "a"}}}, {"CREA", {{"NAME", "c"}}}, {"NPC_", {{"NAME", "b"}}}}));
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(g_settings.npcCount, 6);
}

// The entries are named by record ID and carry the INTV as their value. Here neither the names nor
// the values are in ascending order, so a sorted list would fail.
TEST(ReaderTest, LandTexturesAreListedInFileOrder) {
    Bytes b = plugin_of({{"LTEX", {{"NAME", "sand"}, {"INTV", u32(3)}, {"DATA", "sand.dds"}}},
                         {"LTEX", {{"NAME", "rock"}, {"INTV", u32(0)}, {"DATA", "rock.dds"}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    ASSERT_EQ(r.esm->landTextures.size(), 2u);
    EXPECT_EQ(r.esm->landTextures[0].name, "LTEX_sand");
    EXPECT_EQ(r.esm->landTextures[0].value, 3);
    EXPECT_EQ(r.esm->landTextures[1].name, "LTEX_rock");
    EXPECT_EQ(r.esm->landTextures[1].value, 0);
}

TEST(ReaderTest, ProgressDotEveryHundredRecords) {
    File f;
    f.header(0);
    for (int i = 0; i < 249; ++i) f.record("GLOB", {{"NAME", "g" + std::to_string(i)}});
    // A dot is due for each hundred begun, so 250 records give three: one each for the first, the
    // second and the half-filled third hundred.
    Read r = read_captured(f.bytes());  // 250 records with the header
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(r.esm->recordCount, 250);
    EXPECT_EQ(r.out, "...");  // no cell, so no lookup and no sorting
    f.record("GLOB", {{"NAME", "one more"}});
    // bytes() hands out the file as built so far, so the same builder can go on. Record 251 still
    // belongs to the third hundred and adds no dot.
    Read r2 = read_captured(f.bytes());
    EXPECT_EQ(r2.out, "...");
}

TEST(ReaderTest, RecordArrayIsSizedFromTheHeaderButBoundedByTheFile) {
    File f;
    // The third argument is the record count written into the header. It claims 999 records where
    // only 10 follow.
    f.header(0, {}, 999);
    for (int i = 0; i < 10; ++i) f.record("GLOB", {{"NAME", "g" + std::to_string(i)}});
    Read r = read_captured(f.bytes());
    ASSERT_TRUE(r.esm);
    // 1000 * 5 / 4 slots would be right for 999 records; the file cannot
    // hold more than its size / 16 of them.
    EXPECT_LE(r.esm->recordCapacity(), static_cast<int>(f.bytes().size() / 16) * 5 / 4 + 2);
    // Ten GLOB and the header need 11 slots, so the bound above must not push the array below what
    // is really there.
    EXPECT_GE(r.esm->recordCapacity(), 11);

    File honest;
    honest.header(0);
    for (int i = 0; i < 30; ++i) honest.record("GLOB", {{"NAME", "g" + std::to_string(i)}});
    Read r2 = read_captured(honest.bytes());
    ASSERT_TRUE(r2.esm);
    // 30 records and the header make 31, and a quarter is added as reserve: 31 * 5 / 4 is 38 in
    // whole numbers.
    EXPECT_EQ(r2.esm->recordCapacity(), 31 * 5 / 4);  // no growth needed on the way

    File absurd;
    // The largest 32-bit count: adding one for the header would wrap to 0 in 32 bits, and
    // multiplying by 5 would overflow as well. The array has to stay small for the two records
    // that exist.
    absurd.header(0, {}, 0xffffffffu);
    absurd.record("GLOB", {{"NAME", "g"}});
    Read r3 = read_captured(absurd.bytes());
    ASSERT_TRUE(r3.esm);
    EXPECT_LT(r3.esm->recordCapacity(), 16);
}

// Only a type with a zero byte gives an ID this short; in a file such a type
// is no record and stops the reading (UnreadableBytesStopReadingWithOneLine),
// so the parser alone meets it.
TEST(ReaderTest, LackingIdIsReportedWithTheRecordBytes) {
    Bytes raw = record_raw("AB\0\0", subrecord({"XXXX", chars("hi") + u8(1)}));
    std::unique_ptr<Record> rec;
    Output o = capture([&] { rec = parse_record(raw); });
    ASSERT_TRUE(rec);
    // The type is shown up to its first zero byte, so "AB" remains of it. In the data unprintable
    // bytes become question marks: the four size bytes of XXXX, then "hi", then the byte 1.
    EXPECT_EQ(o.err, "Lacking ID - \"AB\n" "XXXX????hi?\"\n\n");
    EXPECT_EQ(rec->subCount(), 1);
}

// ---------------------------------------------------------------------------
// Cell chains.

TEST(ReaderTest, ExteriorCellLandAndPathGridAreChainedWhateverTheirOrder) {
    Bytes b = plugin_of({{"PGRD", {{"DATA", pgrd_data(2, -3)}, {"NAME", "Wild"}}},
                         {"LAND", {{"INTV", i32(2) + i32(-3)}, {"DATA", u32(0)}}},
                         {"CELL", {{"NAME", "Wild"}, {"DATA", u32(0) + i32(2) + i32(-3)}}},
                         {"CELL", {{"NAME", "Far"}, {"DATA", u32(0) + i32(7) + i32(7)}}},
                         {"LAND", {{"INTV", i32(7) + i32(7)}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(r.err, "");
    // One dot for the first hundred records, then the notice of the sort that the first lookup
    // sets off. A file without cells prints no such notice.
    EXPECT_EQ(r.out, ".\nSorting:");
    // Coordinates in an ID are four characters wide including the sign: 2 becomes 0002 and -3
    // becomes -003.
    Record* cell = record_by_id(*r.esm, "CELL", "CELL_Wild - 0002,-003");
    Record* land = record_by_id(*r.esm, "LAND", "LAND_ - 0002,-003");
    Record* pgrd = record_by_id(*r.esm, "PGRD", "PGRD_Wild - 0002,-003");
    ASSERT_TRUE(cell && land && pgrd);
    EXPECT_EQ(cell->prev, nullptr);
    // The chain has a fixed order, cell, then land, then path grid, although the file holds these
    // three in exactly the opposite order.
    EXPECT_EQ(cell->next, land);
    EXPECT_EQ(land->prev, cell);
    EXPECT_EQ(land->next, pgrd);
    EXPECT_EQ(pgrd->prev, land);
    EXPECT_EQ(pgrd->next, nullptr);
    // A second cell at other coordinates and without a path grid: its chain ends at the land, and
    // neither chain picks up members of the other.
    Record* far = record_by_id(*r.esm, "CELL", "CELL_Far - 0007,0007");
    Record* farLand = record_by_id(*r.esm, "LAND", "LAND_ - 0007,0007");
    ASSERT_TRUE(far && farLand);
    EXPECT_EQ(far->next, farLand);
    EXPECT_EQ(farLand->prev, far);
    EXPECT_EQ(farLand->next, nullptr);
    // The lookups left the array sorted, header first.
    EXPECT_EQ(r.esm->records[0].get(), r.esm->header);
    // The test's own lookups through record_by_id come after the read, and by then the whole array
    // counts as sorted.
    EXPECT_EQ(r.esm->sortedCount, r.esm->recordCount);
}

TEST(ReaderTest, InteriorPathGridFollowsItsCellByName) {
    // The first word of the cell's DATA is 1 for an interior, so its 3 and 4 play no part in the
    // ID or the match. The grid is found by name without regard to case, and the one without a
    // name must not take its place.
    Bytes b = plugin_of({{"PGRD", {{"DATA", pgrd_data(0, 0)}, {"NAME", "balmora, guild"}}},
                         {"CELL", {{"NAME", "Balmora, Guild"}, {"DATA", u32(1) + i32(3) + i32(4)}}},
                         {"PGRD", {{"DATA", pgrd_data(0, 0)}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    Record* cell = record_by_id(*r.esm, "CELL", "CELL_Balmora, Guild");
    Record* pgrd = record_by_id(*r.esm, "PGRD", "PGRD_balmora, guild");
    ASSERT_TRUE(cell && pgrd);
    EXPECT_EQ(cell->next, pgrd);
    EXPECT_EQ(pgrd->prev, cell);
}

TEST(ReaderTest, CellPassVisitsEveryRecordAlthoughTheArraySorts) {
    // Path grids ahead of their cells and in reverse order: the first lookup
    // reorders the whole array, and every one must still be chained.
    std::vector<std::pair<const char*, std::vector<Sub>>> records;
    const int n = 40;
    for (int i = n - 1; i >= 0; --i)
        records.push_back({"PGRD", {{"DATA", pgrd_data(i, 100 - i)}, {"NAME", "p" + std::to_string(i)}}});
    for (int i = n - 1; i >= 0; --i)
        records.push_back({"LAND", {{"INTV", i32(i) + i32(100 - i)}}});
    // All cells share the name "c" while the grids are called p0 to p39, so only the coordinates
    // can bring them together. The pairs (i, 100 - i) are different for each i.
    for (int i = 0; i < n; ++i)
        records.push_back({"CELL", {{"NAME", "c"}, {"DATA", u32(0) + i32(i) + i32(100 - i)}}});
    Read r = read_captured(plugin_of(records));
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(r.err, "");
    // The rest of the output is dots, so a capital S can only come from the notice. A single one
    // means the array was sorted once and not again for each lookup.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), 'S'), 1);  // one "\nSorting:"
    int chained = 0;
    for (int i = 0; i < r.esm->recordCount; ++i) {
        Record* c = r.esm->records[i].get();
        if (!c->type.is("CELL")) continue;
        ASSERT_TRUE(c->next) << c->id;
        EXPECT_TRUE(c->next->type.is("LAND")) << c->id;
        ASSERT_TRUE(c->next->next) << c->id;
        EXPECT_TRUE(c->next->next->type.is("PGRD")) << c->id;
        // The path grid has to end the chain: a link beyond it would lead into some other cell's
        // records.
        EXPECT_EQ(c->next->next->next, nullptr);
        ++chained;
    }
    // Shows that the loop met all 40 cells; without this the test would also pass if no cell were
    // found at all.
    EXPECT_EQ(chained, n);
}

TEST(ReaderTest, DuplicateCellsDoNotStealOrLoseChainMembers) {
    // Two cells with the same name and coordinates compete for one LAND. They differ only in the
    // RGNN of the second.
    Bytes b = plugin_of({{"CELL", {{"NAME", "A"}, {"DATA", u32(0) + i32(1) + i32(1)}}},
                         {"LAND", {{"INTV", i32(1) + i32(1)}}},
                         {"CELL", {{"NAME", "A"}, {"DATA", u32(0) + i32(1) + i32(1)}, {"RGNN", ""}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    Record* land = record_by_id(*r.esm, "LAND", "LAND_ - 0001,0001");
    ASSERT_TRUE(land && land->prev);
    int pointing = 0;
    for (int i = 0; i < r.esm->recordCount; ++i)
        if (r.esm->records[i]->next == land) ++pointing;
    // Which of the two cells gets the land is left open. What counts is that exactly one record
    // points to it: 0 would mean it was lost, 2 that two chains run into the same record.
    EXPECT_EQ(pointing, 1);
}

// ---------------------------------------------------------------------------
// Broken input: cut or left out, one line naming the file and offset, the
// rest kept. A record that had to be cut is parsed to what is there
// (record_parse keeps it) but left out of the file's data, since no output
// that took it in would load; the exit status tells of the damage.

namespace {

/// Parses one raw record on its own with its messages kept out of the test
/// output (they name "record image").
std::unique_ptr<Record> parse_quiet(const Bytes& raw) {
    std::unique_ptr<Record> rec;
    capture([&] { rec = parse_record(raw); });
    return rec;
}

/// read_captured with the exit status cleared before and given back.
Read read_damaged(const Bytes& b, const char* path, int& status) {
    // The exit status is global and is only ever set by damage, so it is cleared first to make the
    // value belong to this read, and again afterwards to keep expected damage from leaking into
    // later tests.
    g_exitStatus = 0;
    Read r = read_captured(b, path);
    status = g_exitStatus;
    g_exitStatus = 0;
    return r;
}

}  // namespace

TEST(ReaderTest, SubrecordRunningPastItsRecordIsCut) {
    // NPC_ at offset h; its second subrecord claims 1000 bytes of 5.
    Bytes npc = record_raw("NPC_", subrecord({"NAME", "x"}) + subrecord({"FNAM", chars("Fargo"), 1000}));
    File f;
    f.header(0).raw(npc).record("GLOB", {{"NAME", "after"}});
    Bytes b = f.bytes();
    // Worked out from the end of the file, by taking off the GLOB behind the record and the record
    // itself, so it does not depend on how long the header is.
    size_t npcOffset = b.size() - npc.size() - record("GLOB", {{"NAME", "after"}}).size();
    int status = 0;
    Read r = read_damaged(b, "dir/bad.esp", status);
    ASSERT_TRUE(r.esm);
    // The damaged subrecord starts 26 bytes into its record: 16 for the record header and 10 for
    // NAME, which is an 8-byte header with "x" and its terminator. The message about the cut comes
    // before the one that drops the record.
    EXPECT_EQ(r.err, "ERROR: bad.esp - byte " + std::to_string(npcOffset + 16 + 10) +
                         ": subrecord FNAM of NPC_ claims 1000 bytes, cut to the 5 left in its record\n"
                         "ERROR: bad.esp - byte " + std::to_string(npcOffset) + ": damaged record NPC_ left out\n");
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(record_by_id(*r.esm, "NPC_", "NPC__x"));
    EXPECT_TRUE(record_by_id(*r.esm, "GLOB", "GLOB_after"));
    // The header and the GLOB. The records behind the damaged one are still read, since its own
    // size field is right and leads to the next record.
    EXPECT_EQ(r.esm->recordCount, 2);

    std::unique_ptr<Record> rec = parse_quiet(npc);
    ASSERT_TRUE(rec);
    SubRecord* fnam = nth_sub(rec.get(), "FNAM");
    ASSERT_TRUE(fnam);
    EXPECT_EQ(fnam->size, 5u);
    // The file has no terminator behind "Fargo", and the parser's buffer supplies one, so a
    // subrecord that was cut can still be read as text.
    EXPECT_STREQ(fnam->text(), "Fargo");
}

TEST(ReaderTest, SizesNearFourGigabytesDoNotOverflow) {
    // Sizes chosen to wrap in 32 bits: 0xfffffff8 plus the 8-byte subrecord header is 0, and
    // 0xfffffff0 plus 16 is 0 too. A bounds check that adds before it compares would take these
    // for tiny sizes.
    for (uint32_t claimed : {0xffffffffu, 0xfffffff8u, 0xfffffff0u}) {
        Bytes npc = record_raw("NPC_", subrecord({"NAME", "x"}) + subrecord({"FNAM", chars("F"), claimed}));
        int status = 0;
        Read r = read_damaged(File().header(0).raw(npc).bytes(), "test.esp", status);
        ASSERT_TRUE(r.esm);
        EXPECT_EQ(line_count(r.err), 2) << r.err;  // the cut, and the record left out
        EXPECT_EQ(status, 1);
        EXPECT_FALSE(record_by_id(*r.esm, "NPC_", "NPC__x"));
        std::unique_ptr<Record> rec = parse_quiet(npc);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->subCount(), 2);
        EXPECT_EQ(nth_sub(rec.get(), "FNAM")->size, 1u);
    }
    for (uint32_t claimed : {0xffffffffu, 0xfffffff0u}) {
        Bytes data = subrecord({"NAME", "x"});
        // The last argument replaces the data size in the record header, so this time the record
        // itself lies and its subrecord is sound. With 0xfffffff0 the header's 16 bytes would
        // bring a 32-bit sum to exactly 0, a record of no length.
        Bytes npc = record_raw("NPC_", data, 0, 0, claimed);
        int status = 0;
        Read r = read_damaged(File().header(0).raw(npc).bytes(), "test.esp", status);
        ASSERT_TRUE(r.esm);
        EXPECT_EQ(line_count(r.err), 2) << r.err;
        EXPECT_EQ(status, 1);
        EXPECT_FALSE(record_by_id(*r.esm, "NPC_", "NPC__x"));
        // On its own the parser still gives a record back. Leaving it out is decided by the code
        // that reads the file, not by the parser.
        EXPECT_TRUE(parse_quiet(npc));
    }
}

TEST(ReaderTest, RecordCutShortByTheEndOfTheFileIsLeftOut) {
    Bytes npc = record("NPC_", {{"NAME", "x"}, {"FNAM", "Fargoth"}, {"NPDT", zeros(12)}});
    File f;
    f.header(0).record("GLOB", {{"NAME", "before"}}).raw(npc);
    Bytes b = f.bytes();
    size_t npcOffset = b.size() - npc.size();
    b.resize(b.size() - 6);  // NPDT header and 6 of its 12 bytes are there
    int status = 0;
    Read r = read_damaged(b, "cut.esp", status);
    ASSERT_TRUE(r.esm);
    // One cut sets off three messages: the record is longer than what is left of the file, its
    // NPDT is longer than what is left of the record, and then the record is dropped.
    EXPECT_EQ(line_count(r.err), 3) << r.err;  // the record, its NPDT, and the record left out
    EXPECT_TRUE(reports(r.err, "cut.esp", npcOffset)) << r.err;
    EXPECT_NE(r.err.find("ERROR: cut.esp - byte " + std::to_string(npcOffset) + ": damaged record NPC_ left out\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(record_by_id(*r.esm, "NPC_", "NPC__x"));
    EXPECT_TRUE(record_by_id(*r.esm, "GLOB", "GLOB_before"));
    EXPECT_EQ(r.esm->recordCount, 2);

    // What the parser makes of the cut record.
    std::unique_ptr<Record> rec = parse_quiet(Bytes(b.begin() + static_cast<long>(npcOffset), b.end()));
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->subCount(), 3);
    EXPECT_STREQ(nth_sub(rec.get(), "FNAM")->text(), "Fargoth");
    EXPECT_EQ(nth_sub(rec.get(), "NPDT")->size, 6u);
    // With 6 of its 12 bytes the NPDT gets no layout, so nobody goes by parts that would lie
    // beyond the data.
    EXPECT_EQ(nth_sub(rec.get(), "NPDT")->layout(), nullptr);
}

TEST(ReaderTest, StrayBytesAreReportedAndLeftOut) {
    // 5 bytes after a record's last subrecord, then 7 bytes at the file's end.
    Bytes npc = record_raw("NPC_", subrecord({"NAME", "x"}) + chars("ABCDE"));
    Bytes b = File().header(0).raw(npc).bytes() + chars("1234567");
    int status = 0;
    Read r = read_damaged(b, "stray.esp", status);
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(line_count(r.err), 3) << r.err;
    EXPECT_TRUE(reports(r.err, "stray.esp", b.size() - 7)) << r.err;
    // Counted from the end of the file: 7 stray bytes behind the record and the 5 inside it, so
    // those inside start at size - 12 and the record itself at size - 38.
    EXPECT_TRUE(reports(r.err, "stray.esp", b.size() - 12)) << r.err;
    EXPECT_TRUE(reports(r.err, "stray.esp", b.size() - 7 - npc.size())) << r.err;  // the record left out
    EXPECT_EQ(status, 1);
    // Only the header is left: stray bytes inside a record make it damaged, so the NPC_ goes even
    // though its NAME could be read.
    EXPECT_EQ(r.esm->recordCount, 1);
    std::unique_ptr<Record> rec = parse_quiet(npc);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->subCount(), 1);

    // Stray bytes at the end alone are damage too: the file was cut.
    Read tail = read_damaged(File().header(0).record("GLOB", {{"NAME", "g"}}).bytes() + chars("1234567"),
                             "stray.esp", status);
    ASSERT_TRUE(tail.esm);
    EXPECT_EQ(line_count(tail.err), 1) << tail.err;
    // Stray bytes behind the last record damage no record, so the GLOB stays, but the exit status
    // still reports them.
    EXPECT_EQ(tail.esm->recordCount, 2);
    EXPECT_EQ(status, 1);
}

TEST(ReaderTest, DamagedHeaderRefusesTheFile) {
    // Cut inside its HEDR, and with a MAST running past the header's end.
    Bytes whole = File().header(0, {{"Morrowind.esm", 5}}).record("GLOB", {{"NAME", "g"}}).bytes();
    // 120 bytes hold the 16-byte record header, the 8-byte header of HEDR and 96 of its 300 bytes.
    Bytes cut(whole.begin(), whole.begin() + 120);
    Bytes mast = record_raw("TES3", subrecord({"HEDR", hedr(0, 1)}) + subrecord({"MAST", chars("M.esm"), 40})) +
                 record("GLOB", {{"NAME", "g"}});
    // The number is that of the expected lines. The cut file gives one for the record, one for its
    // HEDR and the refusal; the other gives one for the MAST, which claims 40 bytes of 5, and the
    // refusal.
    for (const auto& [b, lines] : {std::pair{cut, 3}, {mast, 2}}) {
        int status = 0;
        Read r = read_damaged(b, "head.esp", status);
        EXPECT_FALSE(r.esm);
        const std::string last = "ERROR: head.esp - byte 0: damaged TES3 header, the file is left out\n";
        // Checked first because substr would throw if the text were shorter than the line expected
        // at its end.
        ASSERT_GE(r.err.size(), last.size());
        EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
        EXPECT_EQ(line_count(r.err), lines) << r.err;  // the cuts, then the refusal
    }
}

// A damaged group head takes the records of its group with it (they could
// not be written without it), reported in one line; a damaged member leaves
// the rest of its group joined to the head.
TEST(ReaderTest, DamagedGroupHeadTakesItsGroupWithIt) {
    File f;
    f.header(0);
    // The builder's length before a record is added is that record's offset in the finished file.
    const size_t dialAt = f.bytes().size();
    f.raw(record_raw("DIAL", subrecord({"NAME", "lost"}) + subrecord({"DATA", u8(0), 9})));
    f.record("INFO", {{"INAM", "l1"}, {"NAME", "a"}}).record("INFO", {{"INAM", "l2"}, {"NAME", "b"}});
    f.record("DIAL", {{"NAME", "kept"}, {"DATA", u8(0)}}).record("INFO", {{"INAM", "k1"}, {"NAME", "c"}});
    const size_t cutInfoAt = f.bytes().size();
    f.raw(record_raw("INFO", subrecord({"INAM", "k2"}) + subrecord({"NAME", chars("d"), 7})));
    f.record("INFO", {{"INAM", "k3"}, {"NAME", "e"}}).record("GLOB", {{"NAME", "after"}});
    int status = 0;
    Read r = read_damaged(f.bytes(), "dial.esp", status);
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(status, 1);
    auto at = [](size_t offset) { return "ERROR: dial.esp - byte " + std::to_string(offset) + ": "; };
    // The offsets inside the records: NAME "lost" takes 8 + 5 = 13 bytes behind the 16-byte
    // header, and INAM "k2" takes 8 + 3 = 11. The responses lost with their topic are reported at
    // the topic's offset, not at their own.
    EXPECT_EQ(r.err, at(dialAt + 16 + 13) + "subrecord DATA of DIAL claims 9 bytes, cut to the 1 left in its record\n" +
                         at(dialAt) + "damaged record DIAL left out\n" + at(dialAt) +
                         "2 records that belong to the damaged DIAL left out\n" + at(cutInfoAt + 16 + 11) +
                         "subrecord NAME of INFO claims 7 bytes, cut to the 1 left in its record\n" + at(cutInfoAt) +
                         "damaged record INFO left out\n");
    EXPECT_EQ(count_type(*r.esm, "DIAL"), 1);
    // k1 and k3 are left. l1 and l2 went with their topic and k2 was damaged itself.
    EXPECT_EQ(count_type(*r.esm, "INFO"), 2);
    Record* kept = record_by_id(*r.esm, "DIAL", "DIAL_B_kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->groupCount, 2);
    ASSERT_TRUE(kept->next);
    ASSERT_TRUE(kept->next->next);
    // The damaged k2 leaves no gap: k1 links straight to k3, which still belongs to the same head,
    // and groupCount above is 2.
    EXPECT_EQ(kept->next->next->groupHead, kept);
    EXPECT_EQ(nth_sub(kept->next->next, "INAM")->text(), std::string("k3"));
    EXPECT_TRUE(record_by_id(*r.esm, "GLOB", "GLOB_after"));
}

// Bytes that cannot be a record (a tag that is no tag: zero bytes above
// all) stop the reading of the file with one line, however many of them
// follow: a header followed by megabytes of zero bytes gives one message and
// no more records than the good ones before.
TEST(ReaderTest, UnreadableBytesStopReadingWithOneLine) {
    // Three records with the header, and the offset at which the tail of each case begins.
    const Bytes good = File().header(0, {}, 2).record("GLOB", {{"NAME", "g"}}).record("GLOB", {{"NAME", "h"}}).bytes();
    struct Case {
        const char* what;
        Bytes tail;
    };
    const Case cases[] = {
        {"zero bytes", zeros(size_t(6) << 20)},
        {"a tag of lower-case letters", record("glob", {{"NAME", "x"}}) + record("GLOB", {{"NAME", "y"}})},
        {"a tag with a zero byte", record_raw("AB\0\0", subrecord({"NAME", "x"}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second tail has a well-formed GLOB behind the unreadable tag. It must not be found:
        // the reader does not look for the next good record, as it cannot know where one would
        // start.
        const Bytes b = good + c.tail;
        for (int threads : {1, 4}) {
            // The first argument is the file size from which threads are used. With 0 even the
            // short tails are read on 4 threads, and the message must be the same as on one.
            esm_read_set_parallel(0, threads);
            int status = 0;
            Read r = read_damaged(b, "zero.esp", status);
            // Put back before the ASSERT below, which may leave the test early and would otherwise
            // leave the changed setting to the tests that follow.
            esm_read_set_parallel(size_t(4) << 20, 0);
            ASSERT_TRUE(r.esm);
            std::string shown;
            for (int i = 0; i < 4; ++i) shown += std::isprint(c.tail[i]) ? static_cast<char>(c.tail[i]) : '?';
            EXPECT_EQ(r.err, "ERROR: zero.esp - byte " + std::to_string(good.size()) + ": unreadable record " +
                                 shown + ", reading stopped with " + std::to_string(c.tail.size()) +
                                 " bytes left out\n");
            EXPECT_EQ(r.out, ".");
            EXPECT_EQ(r.esm->recordCount, 3);
            // Three records are kept, so neither the 6 MiB of zeros nor their size divided by 16
            // may have gone into the array's size.
            EXPECT_LE(r.esm->recordCapacity(), 16);
            EXPECT_EQ(status, 1);
        }
    }

    // A header that claims billions of records in front of them: the array
    // is not sized for the 1.5 million records the bytes could hold.
    const Bytes lying = File().header(0, {}, 0xffffffffu).record("GLOB", {{"NAME", "g"}}).bytes() + zeros(size_t(24) << 20);
    int status = 0;
    Read r = read_damaged(lying, "zero.esp", status);
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(r.esm->recordCount, 2);
    // 24 MiB / 16 would be 1572864 records, or 1966080 slots with the extra quarter. The limit
    // here is 1310720, so a reader that sized the array from the bytes alone would fail.
    EXPECT_LE(r.esm->recordCapacity(), (1 << 20) * 5 / 4);
    EXPECT_EQ(status, 1);
}

TEST(ReaderTest, HeaderWithoutHedrReadsAsPlugin) {
    Bytes b = File()
                  .header_raw(record("TES3", {{"MAST", "Morrowind.esm"}, {"DATA", bytes_of(uint64_t(5))}}))
                  .raw(record("GLOB", {{"NAME", "g"}}))
                  .bytes();
    Read r = read_captured(b, "nohedr.esp");
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    // There is no HEDR whose position could be named, so the message gives the offset of the
    // header record itself.
    EXPECT_TRUE(reports(r.err, "nohedr.esp", 0)) << r.err;
    EXPECT_EQ(r.esm->isMaster, 0);
    EXPECT_EQ(r.esm->header, r.esm->records[0].get());
    ASSERT_EQ(r.esm->masters.size(), 2u);
    // The missing HEDR does not keep the master list from being read: the MAST is listed with the
    // 5 from its DATA.
    EXPECT_EQ(r.esm->masters[1].value, 5);
    EXPECT_TRUE(record_by_id(*r.esm, "GLOB", "GLOB_g"));
}

TEST(ReaderTest, ShortHedrReadsOnlyTheFieldsItHas) {
    struct Case {
        Bytes hedr;
        // The master flag is the 32-bit word behind the 4-byte version. With 8 bytes it is
        // complete and counts as 1; with only 2 of its 4 bytes, or none, the file is read as a
        // plugin.
        int isMaster;
    } cases[] = {{f32(1.3f) + u32(1), 1}, {f32(1.3f) + u16(1), 0}, {Bytes{}, 0}};
    for (const Case& c : cases) {
        Bytes b = File().header_raw(record("TES3", {{"HEDR", c.hedr}})).raw(record("GLOB", {{"NAME", "g"}})).bytes();
        Read r = read_captured(b);
        ASSERT_TRUE(r.esm);
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        // The HEDR is the first subrecord, directly behind the 16-byte header of the record, and
        // the message names its own offset.
        EXPECT_TRUE(reports(r.err, "test.esp", 16)) << r.err;
        EXPECT_EQ(r.esm->isMaster, c.isMaster);
        EXPECT_TRUE(record_by_id(*r.esm, "GLOB", "GLOB_g"));
        // A later record is not taken for a master's.
        EXPECT_EQ(record_by_id(*r.esm, "GLOB", "GLOB_g")->subRecords[0].fromMaster, c.isMaster);
    }
}

TEST(ReaderTest, MastWithoutDataHasSizeZero) {
    Bytes b = File()
                  .header_raw(record("TES3", {{"HEDR", hedr(0, 0)},
                                              {"MAST", "Morrowind.esm"},
                                              {"MAST", "Tribunal.esm"},
                                              {"DATA", bytes_of(uint64_t(77))}}))
                  .bytes();
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    // The first MAST lies behind the record header and the HEDR, which is 8 + 300 bytes: 16 + 308
    // = 324.
    EXPECT_TRUE(reports(r.err, "test.esp", 16 + 308)) << r.err;
    ASSERT_EQ(r.esm->masters.size(), 3u);
    EXPECT_EQ(r.esm->masters[1].name, "Morrowind.esm");
    EXPECT_EQ(r.esm->masters[1].value, 0);
    // The single DATA belongs to the MAST right before it. If sizes were paired up in order of
    // appearance, the 77 would go to the first master.
    EXPECT_EQ(r.esm->masters[2].value, 77);
}

TEST(ReaderTest, LtexWithoutIntvIsLeftOutOfTheTextureList) {
    Bytes b = plugin_of({{"LTEX", {{"NAME", "broken"}, {"DATA", "b.dds"}}},
                         {"LTEX", {{"NAME", "short"}, {"INTV", u16(1)}}},
                         {"LTEX", {{"NAME", "good"}, {"INTV", u32(4)}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    // One line for the LTEX without an INTV and one for the INTV with only 2 of its 4 bytes.
    // Neither may enter the list with a made-up index.
    EXPECT_EQ(line_count(r.err), 2) << r.err;
    ASSERT_EQ(r.esm->landTextures.size(), 1u);
    EXPECT_EQ(r.esm->landTextures[0].name, "LTEX_good");
    EXPECT_TRUE(record_by_id(*r.esm, "LTEX", "LTEX_broken"));  // the record itself stays
}

TEST(ReaderTest, DialWithoutNameGivesItsInfosTheHashOfNoText) {
    Bytes b = plugin_of({{"DIAL", {{"DATA", u8(0)}}}, {"INFO", {{"INAM", "7"}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    // Even without a name the topic is a group head, so the response gets a suffix, in this case
    // that of an empty text, and not the bare ID of a response that stands alone.
    Record* info = record_by_id(*r.esm, "INFO", "INFO_7_ffffffff");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->groupHead && info->groupHead->type.is("DIAL"));
}

TEST(ReaderTest, InfoIdWithItsSuffixIsCutAt80Characters) {
    std::string inam(100, '9');
    Bytes b = plugin_of({{"DIAL", {{"NAME", "t"}, {"DATA", u8(0)}}}, {"INFO", {{"INAM", inam}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    // The prefix takes 5 characters and the INAM 73, which leaves 2 of the 80 for the suffix. Of
    // its 9 characters only the underscore and the first hex digit remain.
    std::string expected = ("INFO_" + inam.substr(0, 73) + topic_suffix("t")).substr(0, 80);
    EXPECT_EQ(expected.size(), 80u);
    EXPECT_TRUE(record_by_id(*r.esm, "INFO", expected.c_str()));
}

TEST(ReaderTest, PathGridWithoutDataOrWithLongNameIsHandled) {
    std::string longName(100, 'q');
    Bytes b = plugin_of({{"CELL", {{"NAME", longName}, {"DATA", u32(1) + zeros(8)}}},
                         {"PGRD", {{"NAME", longName}}},
                         {"PGRD", {{"DATA", u8(1)}}},
                         {"PGRD", {{"NAME", longName}, {"DATA", pgrd_data(0, 0)}}}});
    Read r = read_captured(b);
    ASSERT_TRUE(r.esm);
    EXPECT_EQ(line_count(r.err), 2) << r.err;  // the two PGRD without a full DATA
    // The cell's ID keeps 74 characters of the name behind the 5 of "CELL_", 79 in all. The grids
    // have to be matched to the cell in spite of such a cut.
    Record* cell = record_by_id(*r.esm, "CELL", ("CELL_" + longName.substr(0, 74)).c_str());
    ASSERT_TRUE(cell);
    // The cell takes one of the two grids of that name; the other follows
    // it through the name scan. Nobody is lost.
    ASSERT_TRUE(cell->next);
    EXPECT_TRUE(cell->next->type.is("PGRD"));
    ASSERT_TRUE(cell->next->next);
    EXPECT_TRUE(cell->next->next->type.is("PGRD"));
}

// ---------------------------------------------------------------------------
// From disk.

TEST(ReaderTest, ReadingFromAFileMatchesReadingTheImage) {
    Bytes b = File()
                  .header(0, {{"Morrowind.esm", 100}})
                  .record("NPC_", {{"NAME", "fargoth"}, {"FNAM", "Fargoth"}})
                  .record("CELL", {{"NAME", "Seyda Neen"}, {"DATA", u32(0) + i32(-2) + i32(-9)}})
                  .bytes();
    TempFile file(b, "disk.esp");
    std::unique_ptr<ESM> esm;
    Output o = capture([&] { esm = read_file(file.path()); });
    ASSERT_TRUE(esm);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, ".\nSorting:");
    EXPECT_EQ(esm->fileName, "disk.esp");
    EXPECT_EQ(esm->fileSize, static_cast<int>(b.size()));
    EXPECT_EQ(esm->recordCount, 3);
    EXPECT_TRUE(record_by_id(*esm, "NPC_", "NPC__fargoth"));
    EXPECT_TRUE(record_by_id(*esm, "CELL", "CELL_Seyda Neen - -002,-009"));
    EXPECT_EQ(esm->masters[0].value, static_cast<int>(b.size()));
    // A null stream, as fopen returns when it fails, has to give a null result and not a crash.
    EXPECT_FALSE(esm_read(nullptr, "x.esp"));

    // A stream that cannot be mapped is read in blocks, to the same result.
    std::FILE* pipe = popen(("cat '" + file.path() + "'").c_str(), "r");
    ASSERT_TRUE(pipe);
    testing::internal::CaptureStdout();
    auto piped = esm_read(pipe, file.c_str());
    // Text still in stdio's buffer would come out after the capture has ended, so it is flushed
    // first.
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    // esm_read leaves the stream open, and one that came from popen has to be closed with pclose,
    // which also waits for cat to end.
    pclose(pipe);
    ASSERT_TRUE(piped);
    EXPECT_EQ(piped->recordCount, 3);
    // A pipe has no size to ask for, so fileSize has to come from the bytes that were read.
    EXPECT_EQ(piped->fileSize, static_cast<int>(b.size()));
    EXPECT_TRUE(record_by_id(*piped, "CELL", "CELL_Seyda Neen - -002,-009"));
}

// ---------------------------------------------------------------------------
// The corpus: real plugins read without a single complaint.

TEST(ReaderTest, CorpusPluginsReadCleanly) {
    struct Expect {
        const char* file;
        int records;
        std::vector<std::pair<const char*, const char*>> ids;
    } expects[] = {
        {"all_types.esp", 80,
         {{"SKIL", "SKIL_- Index 0020"},
          {"MGEF", "MGEF_- Index 0059"},
          {"SCPT", "SCPT_test_script"},
          {"CELL", "CELL_test_exterior Bitter Coast Region - -015,-008"},
          {"LAND", "LAND_ - -015,-008"},
          {"DIAL", "DIAL_A_test_dial_journal"},
          {"INFO", "INFO_2717620843215919047_48da1523"},
          {"LTEX", "LTEX_Tx_BC_mainroad_01.tga"}}},
        {"Ashlander Crafting.ESP", 118, {{"GLOB", "GLOB_PlayerCraftingSkill"}}},
        {"flin.ESP", 73, {{"MISC", "MISC_card_acorns_ace"}, {"ACTI", "ACTI_a_bells_king"}}},
        {"immersive_maps_gridmap.esp", 8, {{"BOOK", "BOOK_bk_rf_gridmap_morrowind_ne"}}},
    };
    for (const Expect& e : expects) {
        std::string path = std::string(QW_CORPUS_DIR) + "/" + e.file;
        std::unique_ptr<ESM> esm;
        Output o = capture([&] { esm = read_file(path); });
        ASSERT_TRUE(esm) << e.file;
        EXPECT_EQ(o.err, "") << e.file;
        EXPECT_EQ(esm->fileName, e.file);
        EXPECT_EQ(esm->recordCount, e.records) << e.file;
        EXPECT_GT(esm->fileSize, 0);
        for (const auto& [type, id] : e.ids) EXPECT_TRUE(record_by_id(*esm, type, id)) << e.file << ": " << id;
        for (int i = 0; i < esm->recordCount; ++i) {
            Record* r = esm->records[i].get();
            // An ID has to hold more than a type tag of four characters.
            EXPECT_GT(std::strlen(r->id), 4u);
            for (SubRecord& s : r->subRecords) {
                // The position is worked out from the address, which works because the subrecords
                // lie one after another in a single array.
                EXPECT_EQ(s.index, static_cast<int>(&s - r->subRecords.data()));
                EXPECT_EQ(s.rootRecord, r);
                // Reads one byte beyond size on purpose: each subrecord, text or not, must have a
                // zero byte behind its data.
                EXPECT_EQ(s.data[s.size], 0);
                if (s.blockPrev >= 0) {
                    // The links have to agree in both directions: whoever is named as the
                    // predecessor must name this subrecord as its successor.
                    EXPECT_EQ(r->subRecords[s.blockPrev].blockNext, s.index);
                }
            }
        }
    }
}

TEST(ReaderTest, CorpusExteriorCellIsChainedWithItsLand) {
    auto esm = read_file(std::string(QW_CORPUS_DIR) + "/all_types.esp");
    ASSERT_TRUE(esm);
    Record* cell = record_by_id(*esm, "CELL", "CELL_test_exterior Bitter Coast Region - -015,-008");
    ASSERT_TRUE(cell && cell->next);
    // This pair is matched by coordinates. The interior cell below has none in its ID and is
    // matched to its path grid by name.
    EXPECT_STREQ(cell->next->id, "LAND_ - -015,-008");
    Record* interior = record_by_id(*esm, "CELL", "CELL_test_interior");
    ASSERT_TRUE(interior && interior->next);
    EXPECT_STREQ(interior->next->id, "PGRD_test_interior");
    int infos = 0;
    for (int i = 0; i < esm->recordCount; ++i)
        if (esm->records[i]->type.is("INFO")) {
            ++infos;
            EXPECT_TRUE(esm->records[i]->groupHead);
        }
    EXPECT_EQ(infos, 7);
}

// ---------------------------------------------------------------------------
// Reading a file's records on several threads gives exactly what reading them
// one after another gives: the same model and the same output, in order.

namespace {

/// Position of each record in its ESM's array, for comparing links.
std::map<const Record*, int> record_positions(const ESM& esm) {
    // Two reads put their records at different addresses, so links cannot be compared as pointers.
    // Turned into positions they can, as long as both arrays have the same order.
    std::map<const Record*, int> at;
    for (int i = 0; i < esm.recordCount; ++i) at[esm.records[i].get()] = i;
    return at;
}

/// Position of a linked record, -1 for none and -2 for a record not in the ESM.
int linked(const std::map<const Record*, int>& at, const Record* r) {
    // "No link" and "link to a record outside the array" get separate numbers, so a dangling link
    // in one read shows up against a null link in the other.
    if (!r) return -1;
    auto it = at.find(r);
    return it == at.end() ? -2 : it->second;
}

/// Compares two reads of the same image field by field; the first
/// difference is reported with the record and subrecord it is in.
void expect_same_model(const ESM& a, const ESM& b, const std::string& what) {
    // A different count ends the comparison here, since the loop below uses one index for both
    // arrays. ASSERT returns from the function it stands in, which therefore has to be void.
    ASSERT_EQ(a.recordCount, b.recordCount) << what;
    EXPECT_EQ(a.recordCapacity(), b.recordCapacity()) << what;
    EXPECT_EQ(a.fileName, b.fileName) << what;
    EXPECT_EQ(a.fileSize, b.fileSize) << what;
    EXPECT_EQ(a.isMaster, b.isMaster) << what;
    EXPECT_EQ(a.objectIndexCounter, b.objectIndexCounter) << what;
    EXPECT_EQ(a.sortedCount, b.sortedCount) << what;
    EXPECT_EQ(a.sortedEnd, b.sortedEnd) << what;
    // An ASSERT inside the lambda leaves only the lambda: if the lists differ in length, the
    // comparison of the records still goes on.
    auto same_list = [&](const MasterList& x, const MasterList& y, const char* name) {
        ASSERT_EQ(x.size(), y.size()) << what << ": " << name;
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(x[i].name, y[i].name) << what << ": " << name << " " << i;
            EXPECT_EQ(x[i].value, y[i].value) << what << ": " << name << " " << i;
        }
    };
    same_list(a.masters, b.masters, "masters");
    same_list(a.landTextures, b.landTextures, "land textures");
    const auto atA = record_positions(a), atB = record_positions(b);
    EXPECT_EQ(linked(atA, a.header), linked(atB, b.header)) << what;
    for (int i = 0; i < a.recordCount; ++i) {
        const Record& x = *a.records[i];
        const Record& y = *b.records[i];
        const std::string where = what + ": record " + std::to_string(i) + " " + x.id;
        ASSERT_STREQ(x.id, y.id) << where;
        ASSERT_EQ(x.type, y.type) << where;
        EXPECT_EQ(x.dataSize, y.dataSize) << where;
        EXPECT_EQ(x.header1, y.header1) << where;
        EXPECT_EQ(x.flags, y.flags) << where;
        EXPECT_EQ(x.writeState, y.writeState) << where;
        EXPECT_EQ(x.mark, y.mark) << where;
        EXPECT_EQ(x.groupCount, y.groupCount) << where;
        // The owner is the one link that must differ between the two reads: each record has to
        // point to the ESM it is in, not to some partial one that a thread may have used.
        EXPECT_EQ(x.esm, &a) << where;
        EXPECT_EQ(y.esm, &b) << where;
        EXPECT_EQ(linked(atA, x.prev), linked(atB, y.prev)) << where;
        EXPECT_EQ(linked(atA, x.next), linked(atB, y.next)) << where;
        EXPECT_EQ(linked(atA, x.groupHead), linked(atB, y.groupHead)) << where;
        EXPECT_EQ(linked(atA, x.infoPrev), linked(atB, y.infoPrev)) << where;
        EXPECT_EQ(linked(atA, x.infoNext), linked(atB, y.infoNext)) << where;
        ASSERT_EQ(x.subCount(), y.subCount()) << where;
        for (int k = 0; k < x.subCount(); ++k) {
            const SubRecord& s = x.subRecords[k];
            const SubRecord& t = y.subRecords[k];
            const std::string at = where + " subrecord " + std::to_string(k) + " " + s.type.text();
            ASSERT_EQ(s.type, t.type) << at;
            EXPECT_EQ(s.fromMaster, t.fromMaster) << at;
            EXPECT_EQ(s.writeState, t.writeState) << at;
            EXPECT_EQ(s.topLevel, t.topLevel) << at;
            EXPECT_EQ(s.source, t.source) << at;
            EXPECT_EQ(s.wholeState().state, t.wholeState().state) << at;
            EXPECT_EQ(s.wholeState().source, t.wholeState().source) << at;
            EXPECT_EQ(s.auxWord, t.auxWord) << at;
            EXPECT_EQ(s.savedObjectIndex(), t.savedObjectIndex()) << at;
            EXPECT_EQ(s.blockPrev, t.blockPrev) << at;
            EXPECT_EQ(s.blockNext, t.blockNext) << at;
            EXPECT_EQ(s.index, t.index) << at;
            EXPECT_EQ(s.masterIndex(), t.masterIndex()) << at;
            // Compared as pointers: both reads must end up with the very same layout object, not
            // just with equal ones.
            EXPECT_EQ(s.layout(), t.layout()) << at;
            // Subrecords point back to their record, so a record that was moved after parsing
            // without renewing this pointer is caught here.
            EXPECT_EQ(s.rootRecord, &x) << at;
            EXPECT_EQ(t.rootRecord, &y) << at;
            EXPECT_FALSE(s.olderVersion() || t.olderVersion()) << at;
            ASSERT_EQ(s.size, t.size) << at;
            ASSERT_TRUE(s.data && t.data) << at;
            // One byte more than size, so that the terminator is compared too.
            EXPECT_EQ(std::memcmp(s.data, t.data, s.size + 1), 0) << at;
            ASSERT_EQ(s.partCount, t.partCount) << at;
            for (int p = 0; p < s.partCount; ++p) {
                EXPECT_EQ(s.partAt(p).state, t.partAt(p).state) << at << " part " << p;
                EXPECT_EQ(s.partAt(p).source, t.partAt(p).source) << at << " part " << p;
            }
        }
        // HasFailure looks at the whole test, so after a failure in an earlier comparison each
        // further call stops after its first record as well.
        if (testing::Test::HasFailure()) return;  // the first record that differs is enough
    }
}

/// One read with both streams captured into one text in the order written,
/// and the NPC count it added.
struct OrderedRead {
    std::unique_ptr<ESM> esm;
    std::string output;
    int npcs = 0;
};

/// Reads an image (or, with `onDisk`, the file esm_read maps) on `threads`
/// threads, whatever its size; 1 reads it one record after another.
OrderedRead read_on_threads(const Bytes& b, const char* name, int threads, bool onDisk = false) {
    OrderedRead r;
    esm_read_set_parallel(0, threads);
    // The reader adds to the global count and does not reset it, so what one read contributed is
    // the difference between before and after.
    const int before = g_settings.npcCount;
    // Declared outside the if, so that the file on disk outlives the read and goes away with the
    // function's end.
    std::unique_ptr<TempFile> file;
    if (onDisk) file = std::make_unique<TempFile>(b, name);
    // Both descriptors go into a single text, which keeps the order between dots on stdout and
    // messages on stderr. Two separate captures could not show that a message had moved past a
    // dot.
    r.output = capture_fds({1, 2}, [&] {
        r.esm = onDisk ? read_file(file->path())
                       : esm_read_buffer(b.data(), b.size(), name, static_cast<int>(b.size()));
    });
    r.npcs = g_settings.npcCount - before;
    esm_read_set_parallel(size_t(4) << 20, 0);
    return r;
}

/// Reads the image one record after another and on each thread count of
/// the table, and expects the same every time.
void expect_threads_change_nothing(const Bytes& b, const char* name, bool onDisk = false) {
    OrderedRead one = read_on_threads(b, name, 1, onDisk);
    // Covers small and odd numbers as well as 33, where each thread's share of the file becomes
    // small and more records lie across the borders.
    for (int threads : {2, 3, 8, 33}) {
        const std::string what = std::string(name) + " on " + std::to_string(threads) + " threads";
        OrderedRead many = read_on_threads(b, name, threads, onDisk);
        EXPECT_EQ(many.output, one.output) << what;
        EXPECT_EQ(many.npcs, one.npcs) << what;
        // The negations turn both pointers into truth values: both reads must succeed or both must
        // refuse. A refused file has its output compared, but no model.
        ASSERT_EQ(!many.esm, !one.esm) << what;
        if (one.esm) expect_same_model(*one.esm, *many.esm, what);
    }
}

}  // namespace

TEST(ReaderThreadsTest, GeneratedWorldReadsTheSameOnAnyNumberOfThreads) {
    worldgen::Options o;
    o.scale = 0.02;
    o.plugins = 1;
    std::vector<worldgen::FileOut> files;
    // The generator passes each file by reference, and moving it out avoids copying its bytes.
    worldgen::generate(o, [&](worldgen::FileOut& f) { files.push_back(std::move(f)); });
    ASSERT_EQ(files.size(), 2u);
    ASSERT_GT(files[0].bytes.size(), size_t(1) << 20);  // thousands of records for the threads to share
    for (const worldgen::FileOut& f : files) expect_threads_change_nothing(f.bytes, f.name.c_str());
    // From disk: the image is mapped, and each thread hands back its pages.
    expect_threads_change_nothing(files[0].bytes, files[0].name.c_str(), true);
}

TEST(ReaderThreadsTest, ReadTimeSettingsGiveTheSameOnThreads) {
    SettingsGuard guard;
    worldgen::Options o;
    o.scale = 0.005;
    o.plugins = 0;
    std::vector<worldgen::FileOut> files;
    worldgen::generate(o, [&](worldgen::FileOut& f) { files.push_back(std::move(f)); });
    ASSERT_FALSE(files.empty());
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing and change
        // only the global settings.
        void (*set)();
    } cases[] = {
        {"exclude unchanged", [] { g_settings.excludeUnchanged = 1; }},
        {"clash listing", [] { g_settings.printEsmClash = 1; }},
        {"ammo damage", [] { g_settings.ammoDamage = 1; }},
    };
    for (const Case& c : cases) {
        // Each case starts from the saved settings, so the switches are tested one at a time and
        // do not pile up.
        g_settings = guard.saved;
        c.set();
        SCOPED_TRACE(c.name);
        expect_threads_change_nothing(files[0].bytes, files[0].name.c_str());
    }
}

TEST(ReaderThreadsTest, CorpusPluginsReadTheSameOnThreads) {
    DIR* dir = opendir(QW_CORPUS_DIR);
    ASSERT_TRUE(dir);
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        std::string lower = n;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The length check leaves out a file called just ".esp". Case is ignored for the test, as
        // in "Ashlander Crafting.ESP", but the name is stored as it is on disk, since it is needed
        // to open the file.
        if (lower.size() > 4 && (lower.ends_with(".esp") || lower.ends_with(".esm"))) names.push_back(n);
    }
    closedir(dir);
    // readdir promises no order, and sorting makes the tests run through the files in the same
    // order everywhere.
    std::sort(names.begin(), names.end());
    ASSERT_FALSE(names.empty());
    for (const std::string& n : names) {
        std::FILE* f = std::fopen((std::string(QW_CORPUS_DIR) + "/" + n).c_str(), "rb");
        ASSERT_TRUE(f) << n;
        Bytes b;
        uint8_t buffer[65536];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            b.insert(b.end(), buffer, buffer + got);
        std::fclose(f);
        expect_threads_change_nothing(b, n.c_str(), true);
    }
}

TEST(ReaderThreadsTest, DamagedFileGivesTheSameMessagesInTheSameOrder) {
    // Damage of every kind the reader reports, spread over enough records
    // that each thread meets some, between progress dots.
    File f;
    f.header(0, {{"Morrowind.esm", 100}}, 7);  // a record count that is wrong
    // The nine kinds take turns, so each stretch of the file holds several sorts of damage. 400 is
    // 44 * 9 + 4, which means that each kind comes up at least 44 times.
    for (int i = 0; i < 400; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 9) {
        case 0:  // a subrecord running past its record
            f.raw(record_raw("NPC_", subrecord({"NAME", "npc" + n}) + subrecord({"FNAM", chars("Far"), 1000})));
            break;
        case 1: f.raw(record_raw("AB__", subrecord({"XXXX", chars("hi") + u8(1)}))); break;  // lacking ID
        case 2: f.record("DIAL", {{"DATA", u8(0)}}).record("INFO", {{"INAM", "i" + n}, {"NAME", "s" + n}}); break;
        case 3: f.record("LTEX", {{"NAME", "tex" + n}, {"INTV", u16(1)}}); break;
        case 4: f.record("PGRD", {{"NAME", "grid" + n}}); break;
        case 5: f.raw(record_raw("GLOB", subrecord({"NAME", "stray" + n}) + chars("ABC"))); break;
        case 6: f.record("LTEX", {{"NAME", "good" + n}, {"INTV", u32(i)}, {"DATA", "x.dds"}}); break;
        case 7:
            // The pair (i, -i) occurs only once in the file, so each of these cells has just one
            // land and one path grid to be chained with.
            f.record("CELL", {{"NAME", "c" + n}, {"DATA", u32(0) + i32(i) + i32(-i)}})
                .record("LAND", {{"INTV", i32(i) + i32(-i)}})
                .record("PGRD", {{"DATA", pgrd_data(i, -i)}, {"NAME", "c" + n}});
            break;
        default:
            // Every other topic has a damaged head, which takes its
            // responses with it; every third loses a response on the way.
            if (i % 2)
                f.raw(record_raw("DIAL", subrecord({"NAME", "topic" + n}) + subrecord({"DATA", u8(0), 5})));
            else
                f.record("DIAL", {{"NAME", "topic" + n}, {"DATA", u8(0)}});
            f.record("INFO", {{"INAM", "a" + n}, {"PNAM", ""}, {"NAME", "hello"}});
            if (i % 3 == 0) f.raw(record_raw("INFO", subrecord({"INAM", "m" + n}) + subrecord({"NAME", chars("x"), 9})));
            f.record("INFO", {{"INAM", "b" + n}, {"PNAM", "a" + n}, {"NAME", "again"}});
            break;
        }
    }
    Bytes whole = f.bytes();
    Bytes cut = whole;
    // The last record comes from i = 399, kind 3, and ends in an INTV of 8 + 2 bytes. Without the
    // last 3 bytes 7 remain, not even a full subrecord header.
    cut.resize(cut.size() - 3);  // the last record cut short
    Bytes tail = whole + chars("1234567");  // stray bytes after the last record
    Bytes zero = whole + zeros(5000);       // bytes that are no records
    for (const auto& [name, b] :
         {std::pair{"whole.esp", whole}, {"cut.esp", cut}, {"tail.esp", tail}, {"zero.esp", zero}}) {
        OrderedRead one = read_on_threads(b, name, 1);
        ASSERT_TRUE(one.esm) << name;
        // Guards against an empty comparison: if the damage caused no messages, equal outputs
        // would prove nothing about their order.
        EXPECT_GT(line_count(one.output), 200) << name;  // the damage is there to be reported
        expect_threads_change_nothing(b, name);
    }
}

// The threads guess where the first record of their piece of the file
// starts. Data that looks like records (record images kept in a subrecord,
// some of them ending where the next real record starts), records longer
// than a piece, and topics whose responses run over the pieces' borders must
// read as one record after another reads them: wrong guesses are read again.
TEST(ReaderThreadsTest, DataThatLooksLikeRecordsReadsTheSameOnThreads) {
    File f;
    f.header(1);
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        Bytes fake;
        for (int k = 0; k < 6; ++k)
            fake += record("GLOB", {{"NAME", "fake" + n + "_" + std::to_string(k)}, {"FLTV", u32(k)}});
        switch (i % 5) {
        case 0:  // the images last in their record: a chain from them runs on into the real records
            f.record("BOOK", {{"NAME", "book" + n}, {"TEXT", fake}});
            break;
        case 1:  // the images in the middle of their record
            f.record("BOOK", {{"NAME", "book" + n}, {"TEXT", fake}, {"ITEX", "icon.dds"}});
            break;
        case 2:  // a record far longer than a piece
            // The length grows with i, so the borders between the threads' pieces fall at varying
            // places in these records.
            f.record("LAND", {{"INTV", i32(i) + i32(-i)}, {"VHGT", zeros(size_t(20000) + i)}});
            break;
        case 3:
            f.record("DIAL", {{"NAME", "topic" + n}, {"DATA", u8(0)}});
            for (int k = 0; k < 4; ++k)
                f.record("INFO", {{"INAM", "r" + n + "_" + std::to_string(k)}, {"NAME", fake}});
            break;
        default: f.record("GLOB", {{"NAME", "glob" + n}, {"FLTV", u32(i)}}); break;
        }
    }
    const Bytes whole = f.bytes();
    OrderedRead one = read_on_threads(whole, "fake.esm", 1);
    ASSERT_TRUE(one.esm);
    EXPECT_EQ(count_type(*one.esm, "BOOK"), 120);
    EXPECT_EQ(count_type(*one.esm, "INFO"), 240);
    // Each of the five kinds occurs 60 times. The 120 books and 240 responses carry six images
    // each, 2160 in all, and taking one of them for a record would raise this count above 60.
    EXPECT_EQ(count_type(*one.esm, "GLOB"), 60);  // none of the images
    expect_threads_change_nothing(whole, "fake.esm");
    expect_threads_change_nothing(whole, "fake.esm", true);
    // A record that claims the rest of the file: the pieces after it hold
    // only its data.
    Bytes swallowing = whole;
    // The last argument claims 2147483647 bytes of data, the largest signed 32-bit number and far
    // more than the file holds.
    const Bytes cut = record_raw("GLOB", subrecord({"NAME", text("eats")}), 0, 0, 0x7fffffffu);
    swallowing.insert(swallowing.begin() + static_cast<long>(whole.size() / 3), cut.begin(), cut.end());
    expect_threads_change_nothing(swallowing, "swallow.esm");
}

TEST(ReaderThreadsTest, FileThatIsNoTes3FileIsRefusedAlike) {
    Bytes b = record("GLOB", {{"NAME", "g"}});
    OrderedRead r = read_on_threads(b, "no.esp", 4);
    EXPECT_FALSE(r.esm);
    // The refusal is the whole output: no progress dot may come before it, even when threads are
    // asked for.
    EXPECT_EQ(r.output, "ERROR: no.esp - Doesn't start with TES3 header. Unpacking ESM refused\n");
    expect_threads_change_nothing(b, "no.esp");
    // The other extreme of a file that is accepted: the header is its only record, so there is
    // nothing behind it to share out among the threads.
    expect_threads_change_nothing(File().header(0).bytes(), "header-only.esp");
}
