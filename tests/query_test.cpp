// Record listing and query, and the value printers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main.h"
#include "query.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

// Each captured result opens with the two newlines query_records prints first, so a bare "\n\n" in
// the tests below means that nothing was selected.
std::string query(ESM& esm, const char* pattern) {
    return capture_stdout([&] { query_records(esm, pattern); });
}

/// The output of print_value / print_hex on the bytes.
std::string value_text(const Bytes& b) {
    // The printer goes through stdio, so the flush belongs inside the lambda: text still sitting
    // in the buffer could otherwise come out after the capture has ended.
    return capture_stdout([&] {
        print_value(stdout, b.data(), static_cast<uint32_t>(b.size()));
        std::fflush(stdout);
    });
}
std::string hex_text(const Bytes& b) {
    return capture_stdout([&] {
        print_hex(stdout, b.data(), static_cast<uint32_t>(b.size()));
        std::fflush(stdout);
    });
}

std::string repeated(const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

// Eight lower-case digits padded with zeros, the form in which hashes appear in INFO ids and block
// texts: 0x2a gives "0000002a". The 16-byte buffer leaves room for the digits and the terminating
// zero.
std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

/// 24 bytes of a reference's position and rotation.
Bytes position(float x, float y, float z) { return f32(x) + f32(y) + f32(z) + zeros(12); }

// ---------------------------------------------------------------------------
// Listing

std::unique_ptr<ESM> dialogue_file() {
    // The two INFO records link to each other: 1 names 2 in its NNAM, 2 names 1 in its PNAM, and
    // the outer ends hold empty strings. An empty string still takes one byte, its terminating
    // zero, which the dumps in the group test show as size:1 with the value 00.
    return read_esm(File()
                        .header(0)
                        .record("DIAL", {{"NAME", "greet"}, {"DATA", u8(0)}})
                        .record("INFO", {{"INAM", "1"}, {"PNAM", ""}, {"NNAM", "2"}, {"NAME", "Hello."}})
                        .record("INFO", {{"INAM", "2"}, {"PNAM", "1"}, {"NNAM", ""}, {"NAME", "Bye."}})
                        .bytes());
}

TEST(Listing, GroupMembersCarryTheGroupMarker) {
    auto esm = dialogue_file();
    ASSERT_TRUE(esm);
    // The listed id of an INFO is its INAM followed by the hash of the topic's NAME, so the
    // expected text is built from string_hash instead of a fixed number.
    std::string h = hex8(string_hash("greet"));
    std::string expected = "\n\nTES3_\nDIAL_B_greet\nINFO_1_" + h + "\t-Extended\nINFO_2_" + h + "\t-Extended\n";
    // A null pattern and "*" must give the same list: one line for each record, with the tab and
    // "-Extended" on the INFO lines that follow the head of their group.
    EXPECT_EQ(query(*esm, nullptr), expected);
    EXPECT_EQ(query(*esm, "*"), expected);
}

TEST(Listing, ActiveOnlyListsRecordsToBeWritten) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("NPC_", {{"NAME", "a"}})
                            .record("NPC_", {{"NAME", "b"}})
                            .record("NPC_", {{"NAME", "c"}})
                            .bytes());
    ASSERT_TRUE(esm);
    // writeState 1 means left out of the written file. The plain listing still names such a record
    // and adds no marker to it; only the "!" in front of the pattern drops the line.
    record_by_id(*esm, "NPC_", "NPC__b")->writeState = 1;
    EXPECT_EQ(query(*esm, "*"), "\n\nTES3_\nNPC__a\nNPC__b\nNPC__c\n");
    EXPECT_EQ(query(*esm, "!*"), "\n\nTES3_\nNPC__a\nNPC__c\n");
}

// The opening newlines are printed even without records, both for a listing and for a pattern with
// a block part after the semicolon.
TEST(Listing, EmptyEsmPrintsOnlyTheOpening) {
    ESM esm;
    EXPECT_EQ(query(esm, nullptr), "\n\n");
    EXPECT_EQ(query(esm, "x;*"), "\n\n");
}

// ---------------------------------------------------------------------------
// Query

std::unique_ptr<ESM> cell_file() {
    // Two references with different owners. FRMR 7 has a zero top byte and belongs to the plugin
    // itself; in 0x01000005 the top byte 1 picks the first master, Morrowind.esm, and the lower 24
    // bits give object 5. NAME and DATA occur three times each, first for the cell, then for the
    // chair and the barrel, so nth_sub index 2 reaches the barrel's. Adding a block here shifts
    // those indices.
    return read_esm(File()
                        .header(0, {{"Morrowind.esm", 79837557}})
                        .record("CELL", {{"NAME", "Seyda Neen"},
                                         {"DATA", u32(1) + i32(0) + i32(0)},
                                         {"FRMR", u32(7)},
                                         {"NAME", "chair_01"},
                                         {"DATA", position(4096, -20.5f, 0.25f)},
                                         {"FRMR", u32(0x01000005)},
                                         {"NAME", "barrel_01"},
                                         {"XSCL", f32(1.5f)},
                                         {"DATA", position(1, 2, 3)}})
                        .bytes());
}

// Only the FRMR heading the reference names its source file; the members after it carry
// "-Extended" in that place. Sizes count the terminating zero, so "chair_01" has 9 bytes. A block
// printed field by field ends with an empty line, a plain text block does not.
const char* const kChairBlock =
    "        FRMR - size:4\t(From: test.esp)\n"
    "            Object ID: 7\n"
    "\n"
    "        NAME - size:9\t\t\t-Extended\n"
    "            chair_01\n"
    "        DATA - size:24\t\t\t-Extended\n"
    "            Grid X: 4096.000000\n"
    "            Grid Y: -20.500000\n"
    "            Grid Z: 0.250000\n"
    "            Rotate X: 0.000000\n"
    "            Rotate Y: 0.000000\n"
    "            Rotate Z: 0.000000\n"
    "\n";

TEST(Query, SelectedMemberPrintsItsWholeBlockUnderTheRecordLine) {
    auto esm = cell_file();
    ASSERT_TRUE(esm);
    // Three ways to hit the same reference: a number compared with a named field, the same with
    // the block type in front of the field name, and a piece of text. Only the chair fits
    // "<0(DATA+Grid Y)", with -20.5; the barrel has 2. Whichever member matches, the output runs
    // from the FRMR to the end of that reference. With =4097 nothing matches, and the record line
    // is not printed either.
    std::string expected = std::string("\n\nCELL_Seyda Neen\n") + kChairBlock;
    EXPECT_EQ(query(*esm, "Seyda;=4096(Grid X)"), expected);
    EXPECT_EQ(query(*esm, "Seyda;<0(DATA+Grid Y)"), expected);
    EXPECT_EQ(query(*esm, "Seyda;chair_01"), expected);
    EXPECT_EQ(query(*esm, "Seyda;=4097(Grid X)"), "\n\n");
}

TEST(Query, ReferenceOfAMasterNamesTheMasterAndOtherSources) {
    auto esm = cell_file();
    ASSERT_TRUE(esm);
    // The file header is record 0, so the cell is record 1.
    Record* cell = esm->records[1].get();
    ASSERT_TRUE(cell && cell->type.is("CELL"));
    SubRecord* xscl = nth_sub(cell, "XSCL");
    ASSERT_TRUE(xscl);
    // A member whose source differs from that of its FRMR gets its own "(From: ...)" in front of
    // "-Extended"; members with the same source show the marker alone.
    xscl->source = source_intern("other.esp");
    // Index 2 is the barrel's DATA, after the cell's and the chair's. Its six parts are the three
    // position and three rotation floats, and parts 0 to 2 are given sources below, so the
    // assertion on partCount has to come first.
    SubRecord* data = nth_sub(cell, "DATA", 2);
    ASSERT_TRUE(data && data->layout() && data->partCount == 6);
    // Sources of single fields print after the value. The second a.esp equals the one above it and
    // is shortened to "(^)", b.esp is written out, and the three rotation fields, given no source
    // here, print none.
    data->partsForWrite()[0].source = source_intern("a.esp");
    data->partsForWrite()[1].source = source_intern("a.esp");
    data->partsForWrite()[2].source = source_intern("b.esp");
    data->writeState = 1;
    // The two states have different markers in the dump: 1 shows as "~P~" on the DATA line, 2 as
    // "~P DR~" on the NAME line.
    nth_sub(cell, "NAME", 2)->writeState = 2;

    // The FRMR value 0x01000005 is split into object ID 5 and file 1, with the name of that master
    // beside it. The chair's block has no "TES3 File" line because its top byte is zero.
    std::string expected =
        "\n\nCELL_Seyda Neen\n"
        "        FRMR - size:4\t(From: test.esp)\n"
        "            Object ID: 5\n"
        "            TES3 File: 1\t(Morrowind.esm)\n"
        "\n"
        "        NAME - size:10\t\t\t-Extended ~P DR~\n"
        "            barrel_01\n"
        "        XSCL - size:4\t(From: other.esp)-Extended\n"
        "            Scale: 1.500000\n"
        "\n"
        "        DATA - size:24\t\t\t-Extended ~P~\n"
        "            Grid X: 1.000000\t(From: a.esp)\n"
        "            Grid Y: 2.000000\t(^)\n"
        "            Grid Z: 3.000000\t(From: b.esp)\n"
        "            Rotate X: 0.000000\n"
        "            Rotate Y: 0.000000\n"
        "            Rotate Z: 0.000000\n"
        "\n";
    // The text is found in the NAME of a reference, which selects that reference and not the whole
    // cell: neither the chair nor the cell's own blocks are printed.
    EXPECT_EQ(query(*esm, "Seyda;barrel"), expected);
}

TEST(Query, WholeRecordPatternPrintsEachRecordCompletelyOnce) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("NPC_", {{"NAME", "a"}, {"FLAG", u32(0x12)}})
                            .record("NPC_", {{"NAME", "b"}, {"FLAG", u32(0x01)}})
                            .record("WEAP", {{"NAME", "w"}})
                            .bytes());
    ASSERT_TRUE(esm);
    // Flags 0x12 are 0x10 + 0x02, so the value stands alone and the names follow on lines of their
    // own, with Male listed because bit 0x01 is not set. The value 0x01 has a single name, Female,
    // which fits on the line of the value.
    std::string expected =
        "\n\nNPC__a\n"
        "        NAME - size:2\t(From: test.esp)\n"
        "            a\n"
        "        FLAG - size:4\t(From: test.esp)\n"
        "            NPC Flags: 0x00000012\n"
        "                0x00000001 - Male - (Flag Not Set)\n"
        "                0x00000002 - Essential\n"
        "                0x00000010 - AutoCalc\n"
        "\n"
        "NPC__b\n"
        "        NAME - size:2\t(From: test.esp)\n"
        "            b\n"
        "        FLAG - size:4\t(From: test.esp)\n"
        "            NPC Flags: 0x00000001 - Female\n"
        "\n";
    EXPECT_EQ(query(*esm, "NPC_;*"), expected);

    // A record left out shows its marker; "!*" leaves it out altogether.
    record_by_id(*esm, "NPC_", "NPC__b")->writeState = 1;
    // Only the record's own state was changed, so the marker goes on the record line and the
    // blocks beneath stay as they were. The 7 replaced characters are "NPC__b" and its newline.
    std::string marked = expected;
    marked.replace(marked.find("NPC__b\n"), 7, "NPC__b ~P~\n");
    EXPECT_EQ(query(*esm, "NPC_;*"), marked);
    // "!*;*" is "*;*" without the records left out.
    std::string all = query(*esm, "*;*");
    // The stretch from b's record line up to the WEAP line is b's complete dump. Cutting it out of
    // the "*;*" text gives what "!*;*" has to print, header record included. Both positions are
    // asserted first, because substr throws when given npos.
    size_t from = all.find("NPC__b ~P~\n");
    size_t to = all.find("WEAP_w\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(query(*esm, "!*;*"), all.substr(0, from) + all.substr(to));
}

TEST(Query, SelectedNameSelectsTheWholeRecord) {
    // FLAG stands before NAME on purpose: a query that starts printing at the matching block would
    // lose it.
    auto esm = read_esm(File()
                            .header(0)
                            .record("NPC_", {{"FLAG", u32(0x01)}, {"NAME", "fargoth"}, {"NPCO", i32(2) + fixed("gold_001", 32)}})
                            .bytes());
    ASSERT_TRUE(esm);
    // The complete dump, in the order of the file and not with NAME first. The 36 bytes of NPCO
    // are a 4-byte count and a 32-byte name field, which prints only up to its first zero.
    std::string whole =
        "\n\nNPC__fargoth\n"
        "        FLAG - size:4\t(From: test.esp)\n"
        "            NPC Flags: 0x00000001 - Female\n"
        "\n"
        "        NAME - size:8\t(From: test.esp)\n"
        "            fargoth\n"
        "        NPCO - size:36\t(From: test.esp)\n"
        "            Count: 2\n"
        "            Item: gold_001\n"
        "\n";
    // The NAME test comes after the FLAG block has been passed over, yet the
    // record is shown from its start.
    EXPECT_EQ(query(*esm, "^NPC_;fargoth"), whole);
    // A selected non-NAME block shows that block only.
    EXPECT_EQ(query(*esm, "^NPC_;gold"),
              "\n\nNPC__fargoth\n"
              "        NPCO - size:36\t(From: test.esp)\n"
              "            Count: 2\n"
              "            Item: gold_001\n"
              "\n");
    // Several selected blocks: the record line before each.
    EXPECT_EQ(query(*esm, "^NPC_;FLAG,NPCO"),
              "\n\nNPC__fargoth\n"
              "        FLAG - size:4\t(From: test.esp)\n"
              "            NPC Flags: 0x00000001 - Female\n"
              "\n"
              "NPC__fargoth\n"
              "        NPCO - size:36\t(From: test.esp)\n"
              "            Count: 2\n"
              "            Item: gold_001\n"
              "\n");
}

TEST(Query, GroupSelectionAtTheHeadCoversTheWholeGroup) {
    auto esm = dialogue_file();
    ASSERT_TRUE(esm);
    std::string h = hex8(string_hash("greet"));
    // A match at the DIAL prints the topic first and then the INFO records of its group, so the
    // expected text is kept in three pieces that the queries below combine in different ways.
    std::string dial =
        "DIAL_B_greet\n"
        "        NAME - size:6\t(From: test.esp)\n"
        "            greet\n"
        "        DATA - size:1\t(From: test.esp)\n"
        "            Dialog Type: 0 - Regular Topic\n"
        "\n";
    // Each INFO is preceded by the line of its topic and indented below it. Its blocks name their
    // source as usual, since "-Extended" here marks the record as a group member and not its
    // blocks. "Hello." takes 7 bytes with its zero.
    std::string info1 =
        "DIAL_B_greet\n    INFO_1_" + h + "\t-Extended\n"
        "        INAM - size:2\t(From: test.esp)\n"
        "            1\n"
        "        PNAM - size:1\t(From: test.esp)\n"
        "            00\n"
        "        NNAM - size:2\t(From: test.esp)\n"
        "            2\n"
        "        NAME - size:7\t(From: test.esp)\n"
        "            Hello.\n";
    std::string info2 =
        "DIAL_B_greet\n    INFO_2_" + h + "\t-Extended\n"
        "        INAM - size:2\t(From: test.esp)\n"
        "            2\n"
        "        PNAM - size:2\t(From: test.esp)\n"
        "            1\n"
        "        NNAM - size:1\t(From: test.esp)\n"
        "            00\n"
        "        NAME - size:5\t(From: test.esp)\n"
        "            Bye.\n";
    EXPECT_EQ(query(*esm, "^DIAL;*"), "\n\n" + dial + info1 + info2);
    // The record count 3 covers the DIAL and the two INFO records but not the header itself.
    EXPECT_EQ(query(*esm, "*;*"), "\n\nTES3_\n"
                                  "        HEDR - size:300\t(From: test.esp)\n"
                                  "            Version: 1.300000\n"
                                  "            File Type: 0 - ESP - Plugin\n"
                                  "            Total Records: 3\n"
                                  "\n" + dial + info1 + info2);
    // Made at a later record, a whole-record selection covers that record.
    EXPECT_EQ(query(*esm, "INFO_2;*"), "\n\n" + info2);
    // An INFO's NAME is no whole-record selection.
    EXPECT_EQ(query(*esm, "^INFO;Hello"), "\n\nDIAL_B_greet\n    INFO_1_" + h +
                                              "\t-Extended\n"
                                              "        NAME - size:7\t(From: test.esp)\n"
                                              "            Hello.\n");
}

TEST(Query, HiddenFieldsShowOnlyWhenDebugging) {
    SettingsGuard guard;
    // BYDT is four single bytes, the second of them the hidden one. AIDT adds up to 12 bytes: five
    // single ones, three zero bytes and a 4-byte flags value. Its second byte and the three zero
    // bytes are the hidden fields.
    auto esm = read_esm(File()
                            .header(0)
                            .record("BODY", {{"NAME", "b"}, {"BYDT", u8(3) + u8(0) + u8(0) + u8(1)}})
                            .record("NPC_", {{"NAME", "n"}, {"AIDT", u8(30) + u8(9) + u8(0) + u8(0) + u8(0) + zeros(3) + u32(0)}})
                            .bytes());
    ASSERT_TRUE(esm);
    // The %s marks where the hidden field prints, between the body part and its flags; filled with
    // an empty string it leaves no gap in the output.
    const char* bydtZero =
        "\n\nBODY_b\n"
        "        BYDT - size:4\t(From: test.esp)\n"
        "            Body Part: 3 - Chest\n"
        "%s"
        "            Body Part Flags: 0\n"
        "            Body Part Type: 1 - Clothing\n"
        "\n";
    auto with = [&](const char* extra) {
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, bydtZero, extra);
        return std::string(buffer);
    };
    const char* aidtLines =
        "\n\nNPC__n\n"
        "        AIDT - size:12\t(From: test.esp)\n"
        "            Hello: 30\n"
        "%s"
        "            Fight: 0\n"
        "            Flee: 0\n"
        "            Alarm: 0\n"
        "%s"
        "            AutoCal Flags: 0x00000000\n"
        "\n";
    char aidt0[512], aidt1[512];
    // AIDT has two places for hidden fields, so both variants are formatted here. The first
    // unknown field holds 9 and the second zeros: level 0 omits both and level 1 prints both, so
    // hiding depends on the field and not on its value.
    std::snprintf(aidt0, sizeof aidt0, aidtLines, "", "");
    std::snprintf(aidt1, sizeof aidt1, aidtLines, "            Unknown: 0x09\n", "            Unknown: 0x000000\n");

    // The level is read when the query prints, not when the file is loaded, so the same ESM can be
    // queried at both settings.
    g_settings.debugLevel = 0;
    EXPECT_EQ(query(*esm, "^BODY;BYDT"), with(""));
    EXPECT_EQ(query(*esm, "^NPC_;AIDT"), aidt0);
    g_settings.debugLevel = 1;
    EXPECT_EQ(query(*esm, "^BODY;BYDT"), with("            is Vampire: 0\n"));
    EXPECT_EQ(query(*esm, "^NPC_;AIDT"), aidt1);
}

TEST(Query, LongTextFieldIsCut) {
    std::string description(70, 'd');
    // A running alphabet makes the cut visible at its exact place: the last letter kept is number
    // 59, and 59 % 26 = 7 gives 'h'. With 70 equal letters a text taken from the wrong offset
    // would look right.
    for (int i = 0; i < 70; ++i) description[i] = static_cast<char>('a' + i % 26);
    // The five fields make up the 300 bytes of a HEDR: 4 + 4 + 32 + 256 + 4.
    Bytes hedr = f32(1.3f) + u32(1) + fixed("Me", 32) + fixed(description, 256) + u32(0);
    auto esm = read_esm(File().header_raw(record("TES3", {{"HEDR", hedr}})).bytes());
    ASSERT_TRUE(esm);
    // The text is cut to 60 characters plus " ...". The record count of 0 prints no line, so the
    // block ends right after the description.
    EXPECT_EQ(query(*esm, "TES3;HEDR"), "\n\nTES3_\n"
                                        "        HEDR - size:300\t(From: test.esp)\n"
                                        "            Version: 1.300000\n"
                                        "            File Type: 1 - ESM - Master\n"
                                        "            Company: Me\n"
                                        "            Description: " +
                                            description.substr(0, 60) + " ...\n\n");
}

TEST(Query, LandTexturesAreFoundThroughTheirNames) {
    // VTEX holds 256 entries of two bytes, low byte first, and each stores the texture's INTV plus
    // one, with 0 for none. Byte 40 is therefore entry 20 and byte 510 is entry 255, the last one.
    Bytes vtex = zeros(512);
    vtex[0] = 2;    // rock (index 1)
    vtex[2] = 1;    // grass (index 0)
    vtex[40] = 2;   // rock again
    vtex[510] = 3;  // no texture has index 2
    auto esm = read_esm(File()
                            .header(0)
                            .record("LTEX", {{"NAME", "grass"}, {"INTV", u32(0)}, {"DATA", "grass.dds"}})
                            .record("LTEX", {{"NAME", "rock"}, {"INTV", u32(1)}, {"DATA", "rock.dds"}})
                            .record("LAND", {{"INTV", i32(1) + i32(2)}, {"DATA", u32(9)}, {"VTEX", vtex}})
                            .bytes());
    ASSERT_TRUE(esm);
    Record* land = nullptr;
    // Searching by type and using land->id below keeps the test independent of the record's
    // position and of how a LAND id is formed.
    for (int i = 0; i < esm->recordCount; ++i)
        if (esm->records[i]->type.is("LAND")) land = esm->records[i].get();
    ASSERT_TRUE(land);
    // The hash is that of the raw block, not of the texture names. It is taken as a C string and
    // stops at the first zero: byte 0 is 2 and byte 1 is 0, so the hashed text is the single
    // character "\x02".
    std::string expected = std::string("\n\n") + land->id +
                           "\n"
                           "        VTEX - size:512\t(From: test.esp)\n"
                           "            {Big Binary Block - 512 bytes; {#0x" +
                           hex8(string_hash("\x02")) + "} }\n";
    // Neither name occurs in the bytes of VTEX; the match comes from the list of LTEX ids that
    // land_texture_view builds from the indices. The second query also shows that letter case does
    // not matter.
    EXPECT_EQ(query(*esm, "^LAND;grass"), expected);
    EXPECT_EQ(query(*esm, "^LAND;ltex_ROCK"), expected);
    // Each texture once, in the order of first use; unknown indices add nothing.
    EXPECT_EQ(land_texture_view(*esm, *nth_sub(land, "VTEX")), "LTEX_rock,LTEX_grass,");
    EXPECT_EQ(query(*esm, "^LAND;sand"), "\n\n");
    // The view is only for the test: the data itself does not change.
    EXPECT_EQ(nth_sub(land, "VTEX")->data[0], 2);
}

TEST(Query, ExtractModesKeepTheSelectedBlocks) {
    SettingsGuard guard;
    // Both modes put the selected reference back into the output and differ only in printing: mode
    // 1 stays silent, mode 2 also shows the block.
    for (int mode : {1, 2}) {
        // Read as --exclude_unchanged does: the record and its references
        // start out left out.
        g_settings.excludeUnchanged = 1;
        // The setting is on only during the read, which is when the records and references get
        // state 1. The assertions below confirm that starting point; without it the zeros expected
        // at the end would prove nothing.
        auto esm = cell_file();
        g_settings.excludeUnchanged = 0;
        ASSERT_TRUE(esm);
        Record* cell = esm->records[1].get();
        ASSERT_EQ(cell->writeState, 1);
        ASSERT_EQ(nth_sub(cell, "FRMR", 0)->writeState, 1);
        ASSERT_EQ(nth_sub(cell, "FRMR", 1)->writeState, 1);
        g_settings.extractMode = mode;
        // Only the chair has Grid X 4096, so the barrel serves as the control that must stay left
        // out.
        std::string out = query(*esm, "Seyda;=4096(Grid X)");
        g_settings.extractMode = 0;
        if (mode == 1)
            EXPECT_EQ(out, "\n\n");
        else  // kept before it is printed: no left-out marker
            EXPECT_EQ(out, std::string("\n\nCELL_Seyda Neen\n") + kChairBlock);
        // The cell goes back to 0 together with its chair, while the barrel keeps state 1. The
        // mode is appended so that a failure tells which pass of the loop it came from.
        EXPECT_EQ(cell->writeState, 0) << mode;
        EXPECT_EQ(nth_sub(cell, "FRMR", 0)->writeState, 0) << mode;
        EXPECT_EQ(nth_sub(cell, "FRMR", 1)->writeState, 1) << mode;
    }
}

TEST(Query, ActiveOnlySkipsLeftOutBlockHeads) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("NPC_", {{"NAME", "a"}, {"FLAG", u32(0x01)}, {"NPCO", i32(2) + fixed("gold_001", 32)}})
                            .bytes());
    ASSERT_TRUE(esm);
    Record* npc = record_by_id(*esm, "NPC_", "NPC__a");
    ASSERT_TRUE(npc);
    // Only the middle block is left out, so the output has to continue correctly behind the gap.
    nth_sub(npc, "FLAG")->writeState = 1;
    const std::string name = "        NAME - size:2\t(From: test.esp)\n            a\n";
    const std::string npco =
        "        NPCO - size:36\t(From: test.esp)\n"
        "            Count: 2\n"
        "            Item: gold_001\n"
        "\n";
    // Without the "!" a left-out block is still printed, with "~P~" after its source.
    EXPECT_EQ(query(*esm, "^NPC_;*"), "\n\nNPC__a\n" + name +
                                          "        FLAG - size:4\t(From: test.esp) ~P~\n"
                                          "            NPC Flags: 0x00000001 - Female\n"
                                          "\n" +
                                          npco);
    std::string all = query(*esm, "!*;*");
    // "!*;*" prints the header record too, so the comparison starts at the NPC line. If that line
    // were missing, substr would throw on npos and the test would fail there.
    EXPECT_EQ(all.substr(all.find("NPC__a\n")), "NPC__a\n" + name + npco);

    // With the first block left out, the record is still named before the
    // first block shown.
    nth_sub(npc, "NAME")->writeState = 1;
    all = query(*esm, "!*;*");
    EXPECT_EQ(all.substr(all.find("NPC__a\n")), "NPC__a\n" + npco);
}

// ---------------------------------------------------------------------------
// Value printers

TEST(PrintValue, ChoosesTheForm) {
    // The closing zero is there only while the hash is computed, because string_hash reads a C
    // string here. It is removed again so that the tested block has exactly 200 bytes.
    Bytes binary200(200, 1);
    binary200.push_back(0);
    std::string hash200 = hex8(string_hash(reinterpret_cast<const char*>(binary200.data())));
    binary200.pop_back();
    std::string text100(100, 't');
    // Here c_str supplies the zero: the hash covers 64 letters and the byte 0x01, the same 65
    // bytes as the last case in the table.
    std::string hash65 = hex8(string_hash(std::string(64, 'y').append("\x01").c_str()));
    // Printable bytes, with or without a closing zero, read as text, but a lone 0x41 stays hex.
    // Two to four other bytes are a number, low byte first: 01 02 03 is 3 * 65536 + 2 * 256 + 1 =
    // 197121. Four bytes add a float when it is a plausible one. Beyond that, 64 bytes still print
    // as hex and 65 become a big block, while 64 characters of text print whole and 100 are cut to
    // 48 plus a hash.
    const std::pair<Bytes, std::string> cases[] = {
        {{0x41, 0x42, 0x43, 0x00}, "ABC"},
        {{0x01, 0x02}, "513"},
        {{0x01, 0x02, 0x03}, "197121"},
        {{0x61, 0x00, 0x62}, "6422625"},  // an inner zero: no text
        {{0x01, 0x02, 0x03, 0x04, 0x05}, "01 02 03 04 05 "},
        {{0x41}, "41"},
        {{}, ""},
        {text("a"), "a"},
        {chars("abcd"), "abcd"},
        {{0x10, 0x00, 0x00, 0x00}, "16"},
        {i32(-5), "-5"},
        {f32(10.0f), "1092616192 / 10.0000"},
        {f32(-0.5f), "-1090519040 / -0.5000"},
        {u32(0x7fffffff), "2147483647"},  // not a number as a float
        {u32(0x00100000), "1048576"},     // a tiny float: an integer
        {binary200, "{Big Binary Block - 200 bytes; {#0x" + hash200 + "} }"},
        {text(std::string(64, 'x')), std::string(64, 'x')},
        {text(text100), std::string(48, 't') + " ... {#0x" + hex8(string_hash(text100.c_str())) + "}"},
        {chars(std::string(63, 'y')) + Bytes{0x01}, repeated("79 ", 63) + "01 "},
        {chars(std::string(64, 'y')) + Bytes{0x01}, "{Big Binary Block - 65 bytes; {#0x" + hash65 + "} }"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(value_text(bytes), expected) << expected;
}

TEST(PrintHex, ShortCountsReadAsNumbers) {
    // Four bytes are joined with the highest first, as a little-endian number is written: 01 02 03
    // 04 gives 04030201. The fifth byte switches to file order, with a space after each byte
    // including the last.
    EXPECT_EQ(hex_text({0x01, 0x02, 0x03, 0x04}), "04030201");
    EXPECT_EQ(hex_text({0xab}), "ab");
    EXPECT_EQ(hex_text({0x01, 0x02, 0x03, 0x04, 0xff}), "01 02 03 04 ff ");
}

TEST(PrintBlock, NothingForNone) {
    EXPECT_EQ(capture_stdout([] { print_block(nullptr); }), "");
    // A default-constructed block has not been read from a file or attached to a record;
    // print_block has to accept it as it does a null pointer.
    SubRecord loose;
    EXPECT_EQ(capture_stdout([&] { print_block(&loose); }), "");
}

// ---------------------------------------------------------------------------
// Real plugins

std::unique_ptr<ESM> corpus(const char* name) { return read_file(std::string(QW_CORPUS_DIR) + "/" + name); }

TEST(Corpus, ListingOfAPlugin) {
    auto esm = corpus("immersive_maps_gridmap.esp");
    ASSERT_TRUE(esm);
    // One line for the header, whose id has nothing after the underscore, and one for each of the
    // seven books.
    EXPECT_EQ(query(*esm, nullptr),
              "\n\nTES3_\n"
              "BOOK_bk_rf_gridmap_morrowind\n"
              "BOOK_bk_rf_gridmap_morrowind_ne\n"
              "BOOK_bk_rf_gridmap_morrowind_nw\n"
              "BOOK_bk_rf_gridmap_morrowind_se\n"
              "BOOK_bk_rf_gridmap_morrowind_sw\n"
              "BOOK_bk_rf_gridmap_v\n"
              "BOOK_bk_rf_gridmap_vm\n");
}

TEST(Corpus, BooksFoundByTheirTitleOrText) {
    auto esm = corpus("immersive_maps_gridmap.esp");
    ASSERT_TRUE(esm);
    // Builds the whole dump of one book. Only id, title and text differ between the two expected
    // books; the sizes of NAME and FNAM are computed as length plus one for the closing zero. The
    // last argument starts with the size of TEXT and goes on through its source and value.
    auto book = [](const char* name, const char* title, const char* textBlock) {
        std::string n(name), t(title);
        const std::string from = "\t(From: immersive_maps_gridmap.esp)\n";
        return "BOOK_" + n + "\n" +
               "        NAME - size:" + std::to_string(n.size() + 1) + from + "            " + n + "\n" +
               "        MODL - size:21" + from + "            m\\Text_Scroll_01.NIF\n" +
               "        FNAM - size:" + std::to_string(t.size() + 1) + from + "            " + t + "\n" +
               "        BKDT - size:20" + from +
               "            Weight: 3.000000\n"
               "            Value: 500\n"
               "            isScroll: 0\n"
               "            Skill ID: -1 - None\n"
               "            Enchantment points: 0\n"
               "\n" +
               "        ITEX - size:24" + from + "            m\\Tx_scroll_open_01.tga\n" +
               "        TEXT - size:" + textBlock + "\n";
    };
    // The title is an FNAM: each record that has it is shown whole.
    EXPECT_EQ(query(*esm, "^BOOK;Vvardenfell"),
              "\n\n" +
                  book("bk_rf_gridmap_v", "Detailed Map of Vvardenfell",
                       "109\t(From: immersive_maps_gridmap.esp)\n"
                       "            {Big Binary Block - 109 bytes; {#0x846b677d} }") +
                  book("bk_rf_gridmap_vm", "Detailed Map of Vvardenfell",
                       "126\t(From: immersive_maps_gridmap.esp)\n"
                       "            {Big Binary Block - 126 bytes; {#0x93a10d7e} }"));
    // Text found in a book's TEXT shows that block alone.
    EXPECT_EQ(query(*esm, "^BOOK;northeast"),
              "\n\nBOOK_bk_rf_gridmap_morrowind_ne\n"
              "        TEXT - size:124\t(From: immersive_maps_gridmap.esp)\n"
              "            {Big Binary Block - 124 bytes; {#0x21730162} }\n");
}

TEST(Corpus, WeaponShownWhole) {
    auto esm = corpus("all_types.esp");
    ASSERT_TRUE(esm);
    const std::string from = "\t(From: all_types.esp)\n";
    // The pattern finds the record although its printed id starts with the type, WEAP_. The empty
    // line follows only WPDT, the one block here that is split into fields.
    EXPECT_EQ(query(*esm, "^test_weapon;*"),
              "\n\nWEAP_test_weapon\n"
              "        NAME - size:12" + from + "            test_weapon\n" +
              "        MODL - size:17" + from + "            editormarker.nif\n" +
              "        FNAM - size:10" + from + "            test_name\n" +
              "        WPDT - size:32" + from +
              "            Weight: 1.000000\n"
              "            Value: 2\n"
              "            Weapon Type: 7 - Axe 1 Hand\n"
              "            Health: 3\n"
              "            Speed: 4.000000\n"
              "            Reach: 6.000000\n"
              "            Enchantment Points: 5\n"
              "            Chop Min: 4\n"
              "            Chop Max: 8\n"
              "            Slash Min: 9\n"
              "            Slash Max: 10\n"
              "            Thrust Min: 11\n"
              "            Thrust Max: 12\n"
              "            Flags: 3\n"
              "\n" +
              "        SCRI - size:12" + from + "            test_script\n" +
              "        ITEX - size:17" + from + "            default icon.dds\n" +
              "        ENAM - size:23" + from + "            test_enchanting_on_use\n");
}

TEST(Corpus, DoorReferenceWithAllItsMembers) {
    auto esm = corpus("all_types.esp");
    ASSERT_TRUE(esm);
    // The word occurs in TNAM, close to the end of the reference, yet the dump goes back to the
    // FRMR and runs on through DATA. INDX has no named fields and prints as a bare number, while
    // INTV and FLTV show a field name and are followed by an empty line. The single zero byte of
    // UNAM prints as 00.
    EXPECT_EQ(query(*esm, "test_interior;weakening"),
              "\n\nCELL_test_interior\n"
              "        FRMR - size:4\t(From: all_types.esp)\n"
              "            Object ID: 5\n"
              "\n"
              "        NAME - size:10\t\t\t-Extended\n"
              "            test_door\n"
              "        UNAM - size:1\t\t\t-Extended\n"
              "            00\n"
              "        XSCL - size:4\t\t\t-Extended\n"
              "            Scale: 2.000000\n"
              "\n"
              "        CNAM - size:13\t\t\t-Extended\n"
              "            test_faction\n"
              "        INDX - size:4\t\t\t-Extended\n"
              "            2\n"
              "        INTV - size:4\t\t\t-Extended\n"
              "            Long: 0\n"
              "\n"
              "        DODT - size:24\t\t\t-Extended\n"
              "            Grid X: -118784.000000\n"
              "            Grid Y: -62016.000000\n"
              "            Grid Z: 448.000000\n"
              "            Rotate X: 0.000000\n"
              "            Rotate Y: 0.000000\n"
              "            Rotate Z: 0.000000\n"
              "\n"
              "        FLTV - size:4\t\t\t-Extended\n"
              "            Float: 0.000000\n"
              "\n"
              "        KNAM - size:10\t\t\t-Extended\n"
              "            test_misc\n"
              "        TNAM - size:16\t\t\t-Extended\n"
              "            weakening touch\n"
              "        DATA - size:24\t\t\t-Extended\n"
              "            Grid X: -352.000000\n"
              "            Grid Y: 288.000000\n"
              "            Grid Z: 0.000000\n"
              "            Rotate X: 0.000000\n"
              "            Rotate Y: 0.000000\n"
              "            Rotate Z: 0.000000\n"
              "\n");
}

}  // namespace
