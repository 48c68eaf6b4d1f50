// The change report printed when a merge overwrites an earlier file's change.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "attached.h"
#include "main.h"
#include "query_report.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

/// The report's standard output and its result.
struct Report {
    std::string out;
    // Starts at -1, which neither expected result (0 or 1) equals, so a report that did not run
    // cannot pass for one that did.
    int result = -1;
};

// Runs report_change with descriptor 1 captured, so `out` holds only standard output. Text sent to
// standard error is not part of it; the test of a subrecord without a record captures descriptor 2
// for that.
Report report(SubRecord* current, SubRecord* incoming, int field) {
    Report r;
    r.out = capture_fds({1}, [&] { r.result = report_change(current, incoming, field); });
    return r;
}

/// One record of the accumulated data and its incoming version, each read
/// from a file of its own.
struct Versions {
    // These own both files. The raw pointers below, and the subrecords found through them, point
    // into these, so they are good only while the Versions object lives. Returning it by value is
    // fine, because moving a unique_ptr leaves the record where it is.
    std::unique_ptr<ESM> acc, in;
    Record* A = nullptr;
    Record* m = nullptr;
    // `nth` counts from 0 among the subrecords with this tag: in a cell with one reference,
    // sub("DATA", 0) is the cell's own DATA and sub("DATA", 1) the reference's.
    SubRecord* sub(const char* tag, int nth = 0) const { return nth_sub(A, tag, nth); }
    SubRecord* incoming(const char* tag, int nth = 0) const { return nth_sub(m, tag, nth); }
};

// Builds two one-record files that differ only in the subrecords given. The incoming file is
// "b.esp" whatever the caller passes, so the headings expected from these versions end in "->
// b.esp"; only the accumulated side's name can be chosen.
Versions versions(const char* type, const std::vector<Sub>& accSubs, const std::vector<Sub>& inSubs,
                  const char* accName = "a.esp") {
    Versions v;
    v.acc = read_esm(File().header(0).record(type, accSubs).bytes(), accName);
    v.in = read_esm(File().header(0).record(type, inSubs).bytes(), "b.esp");
    // Record 0 is the file header, so the record under test is number 1. When a read fails or
    // gives too few records the pointer stays null, which is why the tests assert A and m before
    // using them.
    if (v.acc && v.acc->recordCount > 1) v.A = v.acc->records[1].get();
    if (v.in && v.in->recordCount > 1) v.m = v.in->records[1].get();
    return v;
}

/// 32 bytes of a weapon's WPDT.
Bytes wpdt(int32_t value, uint8_t chopMin = 4, uint16_t health = 100, float weight = 1.5f,
           uint16_t type = 1, int32_t flags = 0) {
    // Sizes: 4 + 4 + 2 + 2 + 4 + 4 + 2 + 6 single bytes + 4 = 32. The tests number the fields in
    // this order from 0: weight 0, value 1, type 2, health 3, chopMin 7, flags 13.
    return f32(weight) + i32(value) + u16(type) + u16(health) + f32(1.0f) + f32(1.0f) + u16(0) + u8(chopMin) +
           u8(9) + u8(1) + u8(2) + u8(3) + u8(4) + i32(flags);
}

Versions weapon(const Bytes& acc, const Bytes& in, const char* accName = "a.esp") {
    return versions("WEAP", {{"NAME", "iron sword"}, {"WPDT", acc}}, {{"NAME", "iron sword"}, {"WPDT", in}},
                    accName);
}

/// 24 bytes of a reference's position and rotation.
Bytes position(float x, float y, float z, float rx = 0) { return f32(x) + f32(y) + f32(z) + f32(rx) + zeros(8); }

// The second NAME and DATA follow the FRMR and so belong to the reference, not to the cell. The
// two versions share the reference number 5 and differ only in that last DATA.
Versions reference(const Bytes& accData, const Bytes& inData) {
    auto cell = [](const Bytes& data) {
        return std::vector<Sub>{{"NAME", "Seyda Neen"}, {"DATA", u32(1) + i32(0) + i32(0)}, {"FRMR", u32(5)},
                                {"NAME", "chair_01"},   {"DATA", data}};
    };
    return versions("CELL", cell(accData), cell(inData));
}

// ---------------------------------------------------------------------------

TEST(ChangeReport, FieldChangeNamesTheFileThatSetTheField) {
    // The weapon comes from the master; a.esp changed its value, b.esp
    // changes it again.
    Versions v = weapon(wpdt(10), wpdt(25), "Morrowind.esm");
    ASSERT_TRUE(v.A && v.m);
    SubRecord* a = v.sub("WPDT");
    // Makes sure the data was split into its 14 parts; without a layout, index 1 below would not
    // mean the value field.
    ASSERT_TRUE(a->layout() && a->partCount == 14);
    // Marks only field 1 as changed by a.esp. The subrecord as a whole still comes from
    // Morrowind.esm, so the two reports below must name different files for the same subrecord.
    a->partsForWrite()[1] = PartState{PS_CHANGED, source_intern("a.esp")};
    Report r = report(a, v.incoming("WPDT"), 1);
    EXPECT_EQ(r.out, "\nWEAP_iron sword\ta.esp -> b.esp\n\t\tValue: 10 -> 25\n");
    EXPECT_EQ(r.result, 1);
    // A field no file changed yet is named after the subrecord's file.
    r = report(a, v.incoming("WPDT"), 0);
    // Both weights are 1.5 and the line is still printed: report_change does not compare the
    // values itself, so deciding that there is a clash is up to its caller.
    EXPECT_EQ(r.out, "\nWEAP_iron sword\tMorrowind.esm -> b.esp\n\t\tWeight: 1.500000 -> 1.500000\n");
}

// One report of a single field: the record's type, both versions of its subrecords, the tag and
// the field index to report, and the exact standard output expected, heading included.
struct FieldCase {
    const char* name;
    const char* type;
    std::vector<Sub> acc, in;
    const char* tag;
    int field;
    const char* expected;
};

// GoogleTest finds this through the type's namespace and uses it to show a parameter in its
// messages; otherwise it would print the struct's raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class ChangeReportFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ChangeReportFields, PrintsBothValuesByTypeCode) {
    const FieldCase& c = GetParam();
    Versions v = versions(c.type, c.acc, c.in);
    ASSERT_TRUE(v.A && v.m);
    // The subrecord must have a layout here, or the report would show whole values and the case
    // would not test the formatting of a field.
    ASSERT_TRUE(v.sub(c.tag) && v.sub(c.tag)->layout());
    Report r = report(v.sub(c.tag), v.incoming(c.tag), c.field);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.result, 1);
}

std::vector<Sub> weapon_subs(const Bytes& w) { return {{"NAME", "iron sword"}, {"WPDT", w}}; }
// `name` has to be exactly 32 bytes, since the five integers are expected straight after it. That
// placement is what lets a case put a nonzero byte right behind a name that fills its field.
std::vector<Sub> script_subs(const Bytes& name) {
    return {{"SCHD", name + i32(1) + i32(2) + i32(3) + i32(4) + i32(5)}, {"SCDT", u32(0)}};
}

// Each case pins down one way of printing. A byte of 255 must appear as 255, not -1, while a
// four-byte -1 stays -1 and the two-byte 0xFFFF gives 65535. Flags of 0x83 are padded to eight hex
// digits, and a raw byte 10 becomes 0x0a. In the last case 32 letters fill the name with no
// terminating zero; reading on would add the byte 0x01 of the integer behind it to the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeReportFields,
    ::testing::Values(
        FieldCase{"OneByteIntegerIsMasked", "WEAP", weapon_subs(wpdt(10, 255)), weapon_subs(wpdt(10, 1)), "WPDT", 7,
                  "\nWEAP_iron sword\ta.esp -> b.esp\n\t\tChop Min: 255 -> 1\n"},
        FieldCase{"WideIntegerIsSigned", "WEAP", weapon_subs(wpdt(10, 4, 100, 1.5f, 1, -1)),
                  weapon_subs(wpdt(10, 4, 100, 1.5f, 1, 2)), "WPDT", 13,
                  "\nWEAP_iron sword\ta.esp -> b.esp\n\t\tFlags: -1 -> 2\n"},
        FieldCase{"EnumeratedTwoBytes", "WEAP", weapon_subs(wpdt(10, 4, 100, 1.5f, 0xFFFF)),
                  weapon_subs(wpdt(10, 4, 100, 1.5f, 7)), "WPDT", 2,
                  "\nWEAP_iron sword\ta.esp -> b.esp\n\t\tWeapon Type: 65535 -> 7\n"},
        FieldCase{"UnsignedSixteenBits", "WEAP", weapon_subs(wpdt(10, 4, 100)), weapon_subs(wpdt(10, 4, 65535)),
                  "WPDT", 3, "\nWEAP_iron sword\ta.esp -> b.esp\n\t\tHealth: 100 -> 65535\n"},
        FieldCase{"Float", "WEAP", weapon_subs(wpdt(10, 4, 100, 1.5f)), weapon_subs(wpdt(10, 4, 100, -2.25f)),
                  "WPDT", 0, "\nWEAP_iron sword\ta.esp -> b.esp\n\t\tWeight: 1.500000 -> -2.250000\n"},
        FieldCase{"BitFlagsInHex", "CELL", {{"NAME", "Vivec"}, {"DATA", u32(1) + i32(0) + i32(0)}},
                  {{"NAME", "Vivec"}, {"DATA", u32(0x83) + i32(0) + i32(0)}}, "DATA", 0,
                  "\nCELL_Vivec\ta.esp -> b.esp\n\t\tCell Flags: 0x00000001 -> 0x00000083\n"},
        FieldCase{"RawBytesInHex", "REGN", {{"NAME", "ascadian"}, {"WEAT", Bytes{1, 2, 3, 4, 10, 6, 7, 8}}},
                  {{"NAME", "ascadian"}, {"WEAT", Bytes{1, 2, 3, 4, 20, 6, 7, 8}}}, "WEAT", 4,
                  "\nREGN_ascadian\ta.esp -> b.esp\n\t\tRain: 0x0a -> 0x14\n"},
        FieldCase{"TextNeverReadPastItsField", "SCPT", script_subs(Bytes(32, 'A')),
                  script_subs(fixed("NewScript", 32)), "SCHD", 0,
                  "\nSCPT_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\ta.esp -> b.esp\n"
                  "\t\tScript Name: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA -> NewScript\n"}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

TEST(ChangeReport, ReferenceMemberNamesTheReferenceFirst) {
    Versions v = reference(position(1, 2, 3), position(2.5f, 2, 3));
    ASSERT_TRUE(v.A && v.m);
    SubRecord* a = v.sub("DATA", 1);
    // A blockPrev other than -1 shows that this DATA is a member of a block. The report needs that
    // link to reach the FRMR and print its number, 5, above the changed field.
    ASSERT_TRUE(a && a->blockPrev != -1);
    Report r = report(a, v.incoming("DATA", 1), 0);
    EXPECT_EQ(r.out, "\nCELL_Seyda Neen\ta.esp -> b.esp\n\n\tFRMR 5\n\t\tGrid X: 1.000000 -> 2.500000\n");
    EXPECT_EQ(r.result, 1);
}

TEST(ChangeReport, CountsAndTheFileHeaderAreNeverReported) {
    Versions v = versions("CELL", {{"NAME", "Vivec"}, {"DATA", u32(1) + i32(0) + i32(0)}, {"NAM0", u32(3)}},
                          {{"NAME", "Vivec"}, {"DATA", u32(1) + i32(0) + i32(0)}, {"NAM0", u32(4)}});
    ASSERT_TRUE(v.A && v.m);
    SettingsGuard guard;
    // Level 1 is tried as well because it does bring out the rotations and hidden fields tested
    // below; counts and the header must stay silent there too.
    for (int level : {0, 1}) {
        g_settings.debugLevel = level;
        Report r = report(v.sub("NAM0"), v.incoming("NAM0"), 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.result, 0);
        // The first subrecord of each file's header record, reported whole (-1). The result must
        // be 0 with no output, just as for the NAM0 count.
        r = report(&v.acc->header->subRecords[0], &v.in->header->subRecords[0], -1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.result, 0);
    }
}

// A debug level and whether the fields that are normally held back are reported at it: not at 0,
// but at 1 and 2.
struct HiddenCase {
    const char* name;
    int debugLevel;
    bool reported;
};

void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

class ChangeReportHidden : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(ChangeReportHidden, RotationsAndHiddenFieldsOnlyAtDebugLevel) {
    const HiddenCase& c = GetParam();
    SettingsGuard guard;
    g_settings.debugLevel = c.debugLevel;

    // A rotation (not worth reporting).
    Versions v = reference(position(1, 2, 3, 0), position(1, 2, 3, 1));
    ASSERT_TRUE(v.A && v.m);
    // Field 3 is the fourth float, rx, the only one that differs (0 against 1). When it is held
    // back the result must be 0 as well as the output empty, so a caller can tell that nothing was
    // printed.
    Report r = report(v.sub("DATA", 1), v.incoming("DATA", 1), 3);
    EXPECT_EQ(r.result, c.reported ? 1 : 0);
    EXPECT_EQ(r.out, c.reported ? "\nCELL_Seyda Neen\ta.esp -> b.esp\n\n\tFRMR 5\n\t\tRotate X: 0.000000 -> 1.000000\n"
                                : "");

    // A hidden field.
    Bytes npdt = u16(7) + zeros(27 + 8) + u8(1) + u16(0) + u16(0) + u16(0) + u8(0) + u8(0) + u8(0);
    // Copied before the tails are added, so both versions share their first 2 + 35 + 1 + 6 + 3 =
    // 47 bytes. They then differ only in the byte at offset 47, which is field 17, and the closing
    // four bytes bring each to 52.
    Bytes changed = npdt;
    npdt += u8(0) + i32(0);
    changed += u8(1) + i32(0);
    ASSERT_EQ(npdt.size(), 52u);
    Versions n = versions("NPC_", {{"NAME", "fargoth"}, {"NPDT", npdt}}, {{"NAME", "fargoth"}, {"NPDT", changed}});
    ASSERT_TRUE(n.A && n.m);
    r = report(n.sub("NPDT"), n.incoming("NPDT"), 17);
    EXPECT_EQ(r.result, c.reported ? 1 : 0);
    EXPECT_EQ(r.out, c.reported ? "\nNPC__fargoth\ta.esp -> b.esp\n\t\tUnknown: 0x00 -> 0x01\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Levels, ChangeReportHidden,
                         ::testing::Values(HiddenCase{"Normal", 0, false}, HiddenCase{"Diagnostic", 1, true},
                                           HiddenCase{"Detail", 2, true}),
                         [](const ::testing::TestParamInfo<HiddenCase>& info) { return std::string(info.param.name); });

TEST(ChangeReport, WholeValueWithoutLayout) {
    Versions v = versions("NPC_", {{"NAME", "fargoth"}, {"FNAM", "Fargoth"}},
                          {{"NAME", "fargoth"}, {"FNAM", "Fargoth the Brave"}}, "Morrowind.esm");
    ASSERT_TRUE(v.A && v.m);
    SubRecord* a = v.sub("FNAM");
    // FNAM has no layout and so no fields to choose from; the call passes -1 and both texts are
    // printed whole.
    ASSERT_FALSE(a->layout());
    Report r = report(a, v.incoming("FNAM"), -1);
    EXPECT_EQ(r.out, "\nNPC__fargoth\tMorrowind.esm -> b.esp\n\n\t\tFNAM==Fargoth\n\t\t    ->Fargoth the Brave\n");
    EXPECT_EQ(r.result, 1);
    // Once a plugin's value replaced it, the report names that plugin.
    a->wholeState() = PartState{PS_CHANGED, source_intern("a.esp")};
    r = report(a, v.incoming("FNAM"), -1);
    EXPECT_EQ(r.out, "\nNPC__fargoth\ta.esp -> b.esp\n\n\t\tFNAM==Fargoth\n\t\t    ->Fargoth the Brave\n");
}

TEST(ChangeReport, DifferentLayoutsAndWholeCallsPrintWholeValues) {
    // 2 + 1 + 1 + 1 + 3 + 4 = 12 bytes against 2 + 50 = 52 below, two sizes of NPDT that get
    // different layouts. A field index means nothing across the two, so asking for field 0 must
    // still print both values whole.
    Bytes small = u16(5) + u8(50) + u8(0) + u8(0) + zeros(3) + i32(100);
    Bytes large = u16(7) + zeros(50);
    Versions v = versions("NPC_", {{"NAME", "fargoth"}, {"NPDT", small}}, {{"NAME", "fargoth"}, {"NPDT", large}});
    ASSERT_TRUE(v.A && v.m);
    ASSERT_TRUE(v.sub("NPDT")->layout() && v.incoming("NPDT")->layout());
    ASSERT_NE(v.sub("NPDT")->layout(), v.incoming("NPDT")->layout());
    std::string largeHex = "07 00 ";
    // The hex dump puts a space after each byte, the last one included, so the expected text ends
    // in a space before the line break.
    for (int i = 0; i < 50; ++i) largeHex += "00 ";
    Report r = report(v.sub("NPDT"), v.incoming("NPDT"), 0);
    EXPECT_EQ(r.out, "\nNPC__fargoth\ta.esp -> b.esp\n\n\t\tNPDT==05 00 32 00 00 00 00 00 64 00 00 00 \n\t\t    ->" +
                         largeHex + "\n");
    EXPECT_EQ(r.result, 1);

    // The whole call on a laid-out subrecord names the subrecord's file.
    Versions w = weapon(wpdt(10), wpdt(25), "Morrowind.esm");
    ASSERT_TRUE(w.A && w.m);
    // Only the part's source changes. The whole report must ignore it and name Morrowind.esm,
    // unlike a report of field 1, which would name a.esp.
    w.sub("WPDT")->partsForWrite()[1].source = source_intern("a.esp");
    r = report(w.sub("WPDT"), w.incoming("WPDT"), -1);
    EXPECT_EQ(r.out,
              "\nWEAP_iron sword\tMorrowind.esm -> b.esp\n\n\t\tWPDT=="
              "00 00 c0 3f 0a 00 00 00 01 00 64 00 00 00 80 3f 00 00 80 3f 00 00 04 09 01 02 03 04 00 00 00 00 "
              "\n\t\t    ->"
              "00 00 c0 3f 19 00 00 00 01 00 64 00 00 00 80 3f 00 00 80 3f 00 00 04 09 01 02 03 04 00 00 00 00 \n");
}

TEST(ChangeReport, FieldWithoutTypeCodeShowsTheWholeValueAroundIt) {
    Versions v = versions("NPC_", {{"NAME", "fargoth"}, {"XTST", Bytes{1, 2, 3, 4, 5, 6}}},
                          {{"NAME", "fargoth"}, {"XTST", Bytes{1, 2, 10, 11, 5, 6}}});
    ASSERT_TRUE(v.A && v.m);
    // A layout made by hand for a tag the program is not expected to split: three two-byte fields
    // at offsets 0, 2 and 4, six bytes in all. The middle one has an empty name and so no type
    // code to say how to print it.
    SubRecordLayout layout{};
    std::memcpy(layout.key, "XTST", 4);
    layout.size = 6;
    layout.keyField = -1;
    layout.fieldNames[0] = "iFirst";
    layout.fieldNames[1] = "";
    layout.fieldNames[2] = "iLast";
    for (int i = 0; i < 3; ++i) {
        layout.widths[i] = 2;
        layout.offsets[i] = 2 * i;
    }
    layout.fieldCount = 3;
    subrecord_set_layout(*v.sub("XTST"), &layout);
    subrecord_set_layout(*v.incoming("XTST"), &layout);
    Report r = report(v.sub("XTST"), v.incoming("XTST"), 1);
    // Each field is shown as one little-endian number, so bytes 3, 4 read 0403 and bytes 10, 11
    // read 0b0a. The brackets mark the field that was asked for.
    EXPECT_EQ(r.out, "\nNPC__fargoth\ta.esp -> b.esp\n\n\t\tXTST==0201 (0403) 0605\n\t\t    ->0201 (0b0a) 0605\n");
    EXPECT_EQ(r.result, 1);
    // `layout` is declared after `v` and is destroyed before it, so the subrecords are detached
    // from it while it still exists.
    subrecord_set_layout(*v.sub("XTST"), nullptr);
    subrecord_set_layout(*v.incoming("XTST"), nullptr);
}

TEST(ChangeReport, SubrecordWithoutRecordWarnsOnStandardError) {
    Bytes oldValue = text("Old"), newValue = text("New");
    SubRecord a, b;
    a.type = Tag("FNAM");
    // The data pointers refer to the two byte buffers above, which therefore have to outlive the
    // last report. Size 4 is three letters and the closing zero.
    a.data = oldValue.data();
    a.size = 4;
    a.source = source_intern("a.esp");
    a.blockPrev = 0;  // would name a block head, but there is no record
    b.type = Tag("FNAM");
    b.data = newValue.data();
    b.size = 4;
    b.source = source_intern("b.esp");
    int result = -1;
    // Both descriptors go into one text, which also checks the order: the warning comes first,
    // then the values.
    std::string both = capture_fds({1, 2}, [&] { result = report_change(&a, &b, -1); });
    EXPECT_EQ(both, "\n_UNKNOWN RECORD!!_\n\n\t\tFNAM==Old\n\t\t    ->New\n");
    EXPECT_EQ(result, 1);
    // The inner capture takes standard output away, so the outer one is left with what went to
    // standard error: the warning line alone.
    std::string err = capture_fds({2}, [&] { capture_fds({1}, [&] { report_change(&a, &b, -1); }); });
    EXPECT_EQ(err, "\n_UNKNOWN RECORD!!_\n");
}

TEST(ChangeReportDeathTest, BadFieldStopsTheProgram) {
    Versions v = weapon(wpdt(10), wpdt(25));
    ASSERT_TRUE(v.A && v.m);
    // The weapon's 14 fields are numbered 0 to 13, so 14 is the first index past the end. -1 is
    // not in the list because it asks for the whole value; -2 is the first negative index with no
    // meaning.
    for (int field : {14, 39, 40, -2}) {
        SCOPED_TRACE(field);
        // EXPECT_DEATH runs the call in a child process and matches the pattern against its
        // standard error, so the loop goes on to the next index after each stop.
        EXPECT_DEATH(report_change(v.sub("WPDT"), v.incoming("WPDT"), field),
                     "Clash to report, but given bad data. Contact author with details.\n.*query");
    }
}

}  // namespace
