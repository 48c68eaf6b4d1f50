// Record identity: the ID forms of every record kind, the 80-character
// bound, the interior cell grid reset, and the INFO hash.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "esm_readwrite.h"
#include "tes3_builder.h"

using namespace tes3;

namespace {

/// Builds a record from subrecords and returns its ID.
std::string id_of(const char* type, const std::vector<Sub>& subs) {
    // A failed parse is recorded here without stopping the test. The empty string returned below
    // then also fails the caller's comparison, because the expected IDs are never empty.
    auto r = parse_record(record(type, subs));
    EXPECT_TRUE(r);
    return r ? std::string(r->id) : std::string();
}

// One row of the table below. The order of `subs` is the order in which the subrecords are built
// into the record, so a row can put INDX ahead of INTV and show that position does not decide
// which one wins.
struct IdCase {
    const char* label;
    const char* type;
    std::vector<Sub> subs;
    std::string expected;
};

}  // namespace

// Each row is parsed from scratch and its ID compared whole. Grid numbers are zero-padded to four
// places with the sign counted, so -3 becomes -003 and -12 becomes -012; a lone DATA number is
// padded to eight, so -5 becomes -0000005.
TEST(RecordIdTest, FormsOfEveryKind) {
    // Longer than any form can hold, so every row using it tests a cut. The limits differ by form:
    // 5 + 74 = 79 characters for NPC_, 7 + 73 = 80 for DIAL, 5 + 73 = 78 for INFO, and 5 + 62 + 12
    // = 79 for an exterior cell with its grid. With two INT_MIN coordinates the cell would reach 5
    // + 62 + 26 = 93, so the grid text itself is cut at 80.
    const std::string name100(100, 'n');
    const std::vector<IdCase> cases = {
        {"default NAME", "NPC_", {{"NAME", "fargoth"}, {"FNAM", "Fargoth"}}, "NPC__fargoth"},
        {"exterior cell with region", "CELL",
         {{"NAME", ""}, {"DATA", u32(0) + i32(2) + i32(-3)}, {"RGNN", "Coast"}},
         "CELL_ Coast - 0002,-003"},
        {"exterior cell, no region", "CELL", {{"NAME", "Vivec"}, {"DATA", u32(2) + i32(10) + i32(-12)}},
         "CELL_Vivec - 0010,-012"},
        {"interior cell", "CELL", {{"NAME", "Balmora, Guild"}, {"DATA", u32(1) + i32(5) + i32(6)}},
         "CELL_Balmora, Guild"},
        {"journal DIAL", "DIAL", {{"NAME", "A1_1"}, {"DATA", u8(4)}}, "DIAL_A_A1_1"},
        {"topic DIAL", "DIAL", {{"NAME", "latest rumors"}, {"DATA", u8(0)}}, "DIAL_B_latest rumors"},
        {"voice DIAL", "DIAL", {{"NAME", "Hello"}, {"DATA", u8(1)}}, "DIAL_E_Hello"},
        {"greeting DIAL", "DIAL", {{"NAME", "Greeting 0"}, {"DATA", u8(2)}}, "DIAL_C_Greeting 0"},
        {"persuasion DIAL", "DIAL", {{"NAME", "Admire"}, {"DATA", u8(3)}}, "DIAL_D_Admire"},
        {"DIAL type U", "DIAL", {{"NAME", "x"}, {"DATA", u8('U')}}, "DIAL_U_x"},
        {"DIAL of unknown type", "DIAL", {{"NAME", "x"}, {"DATA", u8(7)}}, "DIAL_Z_x"},
        {"DIAL without DATA", "DIAL", {{"NAME", "x"}}, "DIAL_U_x"},
        {"DIAL without NAME", "DIAL", {{"DATA", u8(0)}}, "DIAL_B_"},
        {"INFO uses INAM, not its NAME", "INFO",
         {{"INAM", "12345"}, {"NAME", "A long response text"}}, "INFO_12345"},
        {"INFO without INAM", "INFO", {{"NAME", "response"}}, "INFO_response"},
        {"SCPT from SCHD", "SCPT", {{"SCHD", fixed("MyScript", 32) + zeros(20)}, {"SCTX", "begin"}},
         "SCPT_MyScript"},
        {"SCPT name of 32 characters without terminator", "SCPT",
         {{"SCHD", fixed(std::string(40, 's'), 32) + u32(7) + zeros(16)}}, "SCPT_" + std::string(32, 's')},
        {"PGRD at 0,0", "PGRD", {{"DATA", i32(0) + i32(0) + u16(128) + u16(3)}, {"NAME", "Interior"}},
         "PGRD_Interior"},
        {"PGRD with grid", "PGRD", {{"DATA", i32(3) + i32(-4) + u16(128) + u16(3)}, {"NAME", "Wild"}},
         "PGRD_Wild - 0003,-004"},
        {"LAND", "LAND", {{"INTV", i32(-2) + i32(5)}, {"DATA", u32(9)}}, "LAND_ - -002,0005"},
        {"SKIL by INDX", "SKIL", {{"INDX", u32(12)}, {"SKDT", zeros(24)}}, "SKIL_- Index 0012"},
        {"8-byte INTV of another record", "XXXX", {{"INTV", i32(1) + i32(-2)}}, "XXXX_- Index 0001,-002"},
        {"INTV wins over INDX", "XXXX", {{"INDX", u32(5)}, {"INTV", u32(6)}}, "XXXX_- Index 0006"},
        {"DATA number", "XXXX", {{"DATA", i32(-5)}}, "XXXX - -0000005"},
        {"DATA number before INDX", "XXXX", {{"DATA", i32(42)}, {"INDX", u32(1)}}, "XXXX - 00000042"},
        {"TES3", "TES3", {{"HEDR", hedr(0, 0)}, {"MAST", "Morrowind.esm"}, {"DATA", bytes_of(uint64_t(9))}},
         "TES3_"},
        {"nothing that names it", "STAT", {{"MODL", "x.nif"}}, "STAT_"},
        {"long NAME: 74 characters kept", "NPC_", {{"NAME", name100}}, "NPC__" + name100.substr(0, 74)},
        {"long DIAL NAME cut at 80", "DIAL", {{"NAME", name100}, {"DATA", u8(0)}},
         "DIAL_B_" + name100.substr(0, 73)},
        {"long INAM: 73 characters kept", "INFO", {{"INAM", name100}}, "INFO_" + name100.substr(0, 73)},
        {"long exterior cell name cut to make room for the grid", "CELL",
         {{"NAME", name100}, {"RGNN", "Region"}, {"DATA", u32(0) + i32(1) + i32(1)}},
         "CELL_" + name100.substr(0, 62) + " - 0001,0001"},
        {"extreme grid numbers stay within 80 characters", "CELL",
         {{"NAME", name100}, {"DATA", u32(0) + i32(INT_MIN) + i32(INT_MIN)}},
         ("CELL_" + name100.substr(0, 62) + " - -2147483648,-2147483648").substr(0, 80)},
        {"NAME without terminator bounded by its size", "NPC_", {{"NAME", chars("abc")}}, "NPC__abc"},
    };
    for (const IdCase& c : cases) {
        std::string id = id_of(c.type, c.subs);
        EXPECT_EQ(id, c.expected) << c.label;
        // Checked apart from the equality, so that a row whose expected text was itself too long
        // would also fail.
        EXPECT_LE(id.size(), 80u) << c.label;
    }
}

TEST(RecordIdTest, RegionIsAddedOnlyWhenItFits) {
    // 5 + 70 + 1 + 6 = 82 characters would not fit in an interior cell's ID.
    std::string name(70, 'c');
    // The region is left out whole rather than cut short, and the 70-character name stays intact.
    EXPECT_EQ(id_of("CELL", {{"NAME", name}, {"RGNN", "Region"}, {"DATA", u32(1) + zeros(8)}}), "CELL_" + name);
    std::string shorter(60, 'c');
    // Here 5 + 60 + 1 + 6 = 72 characters, so the region fits.
    EXPECT_EQ(id_of("CELL", {{"NAME", shorter}, {"RGNN", "Region"}, {"DATA", u32(1) + zeros(8)}}),
              "CELL_" + shorter + " Region");
}

// Parsing changes the record's own bytes here, not just its ID: in a cell whose lowest flag bit is
// set, both grid words after the flags become zero.
TEST(RecordIdTest, InteriorCellGridIsZeroedInItsData) {
    auto r = parse_record(record("CELL", {{"NAME", "Inside"}, {"DATA", u32(1 | 4) + i32(7) + i32(-9)}}));
    ASSERT_TRUE(r);
    const SubRecord& data = r->subRecords[1];
    // Must stop the test on failure, since the copy below reads 12 bytes from the data.
    ASSERT_EQ(data.size, 12u);
    uint32_t words[3];
    std::memcpy(words, data.data, 12);
    EXPECT_EQ(words[0], 5u);  // the flags stay
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 0u);
}

TEST(RecordIdTest, ShortSubrecordsAreReadAsZeroNotPastTheirEnd) {
    // The two bytes present give flags of 0, hence an exterior cell, and the absent grid words
    // count as 0,0.
    EXPECT_EQ(id_of("CELL", {{"NAME", "x"}, {"DATA", u16(0)}}), "CELL_x - 0000,0000");
    // The flags read as 0x5501, whose lowest bit is set, so the cell is interior and gets no grid.
    EXPECT_EQ(id_of("CELL", {{"NAME", "x"}, {"DATA", u8(1) + u8(0x55)}}), "CELL_x");
    // An INTV shorter than 8 bytes is not taken as a coordinate pair, so LAND falls back to the
    // single-number index form.
    EXPECT_EQ(id_of("LAND", {{"INTV", u8(3)}}), "LAND_- Index 0003");
    // The lone byte becomes x = 2 and y counts as 0. As the pair is not 0,0, the grid is still
    // written.
    EXPECT_EQ(id_of("PGRD", {{"NAME", "p"}, {"DATA", u8(2)}}), "PGRD_p - 0002,0000");
    // Empty DATA acts like missing DATA and gives U, whereas a present zero byte gives B.
    EXPECT_EQ(id_of("DIAL", {{"NAME", "t"}, {"DATA", Bytes{}}}), "DIAL_U_t");
}

// The ID is text stored in the record, so code that edits a naming subrecord has to call
// record_make_id before relying on it.
TEST(RecordIdTest, RebuildFollowsChangedData) {
    auto r = parse_record(record("WEAP", {{"NAME", "old_name"}}));
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->id, "WEAP_old_name");
    SubRecord& name = r->subRecords[0];
    const char* fresh = "new";
    // Four bytes cover the three letters and the terminator.
    std::memcpy(subrecord_alloc_data(name, 4), fresh, 4);
    record_make_id(*r);
    EXPECT_STREQ(r->id, "WEAP_new");

    auto land = parse_record(record("LAND", {{"INTV", i32(1) + i32(2)}}));
    ASSERT_TRUE(land);
    int32_t moved[2] = {-30, 40};
    // The size stays 8, so the existing buffer can be overwritten without allocating again.
    std::memcpy(land->subRecords[0].data, moved, 8);
    record_make_id(*land);
    EXPECT_STREQ(land->id, "LAND_ - -030,0040");
}

TEST(RecordIdTest, StringHashIsJenkinsOneAtATime) {
    // Null has a result of its own, distinct from the 0 of an empty string.
    EXPECT_EQ(string_hash(nullptr), 0xffffffffu);
    EXPECT_EQ(string_hash(""), 0u);
    EXPECT_EQ(string_hash("a"), 0xca2e9442u);
    EXPECT_EQ(string_hash("Greetings"), 0xd3aa260au);
    EXPECT_EQ(string_hash("The quick brown fox jumps over the lazy dog"), 0x519e91f5u);
    EXPECT_NE(string_hash("greetings"), string_hash("Greetings"));  // case matters
    // Where char is signed, 0xe9 is negative; widened without a cast to unsigned it would add
    // 0xffffffe9 instead of 0xe9 and change the hash.
    const char high[] = {char(0xe9), 0};  // bytes count as unsigned
    EXPECT_EQ(string_hash(high), 0x7d4b7a55u);
}
