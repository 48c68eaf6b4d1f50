// CSV export: the exact lines for subrecords of every layout code, the type
// selection, the order of the records and the messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "flags.h"
#include "flags_csv.h"
#include "main.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

/// The lines of a text file, without their line breaks; also tells whether
/// the last one ended with a line break.
std::vector<std::string> file_lines(const std::string& path, bool* endsWithBreak = nullptr) {
    std::vector<std::string> lines;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return lines;
    std::string all;
    int ch;
    while ((ch = std::fgetc(f)) != EOF) all.push_back(static_cast<char>(ch));
    std::fclose(f);
    if (endsWithBreak) *endsWithBreak = !all.empty() && all.back() == '\n';
    size_t start = 0;
    while (start < all.size()) {
        size_t nl = all.find('\n', start);
        if (nl == std::string::npos) nl = all.size();
        lines.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

/// Exports with the given type list into a fresh file and returns its lines.
std::vector<std::string> export_lines(ESM& esm, const char* types, std::string* err = nullptr) {
    TempFile out(Bytes{}, "out.csv");
    int result = 0;
    Output o = capture([&] { result = option_csv(&esm, types, out.c_str()); });
    EXPECT_EQ(result, 1);
    if (err) *err = o.err;
    return file_lines(out.path());
}

Bytes weapon_data() {
    return f32(10.0f) + i32(25) + u16(1) + u16(600) + f32(1.25f) + f32(1.0f) + u16(300) + u8(5) + u8(255) +
           u8(3) + u8(4) + u8(1) + u8(2) + u32(1);
}

class CsvTest : public ::testing::Test {
protected:
    void SetUp() override { g_settings = RunSettings{}; }
    void TearDown() override { g_settings = RunSettings{}; }
};

}  // namespace

TEST_F(CsvTest, MiscRecordLine) {
    auto esm = read_quiet(File()
                              .header(0)
                              .record("MISC", {{"NAME", "misc_x"},
                                               {"MODL", "m\\x.nif"},
                                               {"FNAM", "Gems"},
                                               {"MCDT", f32(1.5f) + i32(10) + u32(0)}})
                              .bytes());
    ASSERT_TRUE(esm);
    std::string err;
    bool endsWithBreak = false;
    TempFile out(Bytes{}, "out.csv");
    Output o = capture([&] { option_csv(esm.get(), "MISC", out.c_str()); });
    std::vector<std::string> lines = file_lines(out.path(), &endsWithBreak);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "\"MISC\",\"NAME\",\"misc_x\",\"MODL\",\"m\\x.nif\",\"FNAM\",\"Gems\",\"MCDT\",\"Weight:1.50\","
              "\"Value:10\",\"Unknown?:0x0\"");
    EXPECT_TRUE(endsWithBreak);
    EXPECT_EQ(o.err, "Writing csv output:\n");
    EXPECT_EQ(o.out, "");
}

TEST_F(CsvTest, ItemsOfEveryLayoutCode) {
    Bytes aidt = u8(30) + u8(0xab) + u8(90) + u8(255) + u8(0) + u8(1) + u8(2) + u8(3) + u32(5);
    auto esm = read_quiet(
        File()
            .header(0, {{"Morrowind.esm", 79837557}}, 7)
            .record("WEAP", {{"NAME", "sword1"}, {"WPDT", weapon_data()}})
            .record("NPC_", {{"NAME", "guard"},
                             {"FLAG", u32(0x12)},
                             {"NPCO", i32(-3) + fixed("gold_001", 32)},
                             {"AIDT", aidt},
                             {"DELE", u32(7)}})
            .record("CELL", {{"NAME", ""}, {"DATA", u32(0x2) + i32(-2) + i32(-9)}})
            .record("SOUN", {{"NAME", "bell"}, {"FNAM", "bell.wav"}, {"DATA", u8(255) + u8(0) + u8(128)}})
            .record("SKIL", {{"INDX", u32(8)}, {"SKDT", u32(0) + u32(2) + f32(0.5f) + f32(-1.0f) + f32(0) + f32(0)}})
            .bytes());
    ASSERT_TRUE(esm);
    std::vector<std::string> lines = export_lines(*esm, "TES3,WEAP,NPC_,CELL,SOUN,SKIL");
    const std::map<std::string, std::string> byType = {
        // f, I (4 bytes), s, i; a DATA of 8 bytes shows its first 4.
        {"TES3",
         "\"TES3\",\"HEDR\",\"Version:1.30\",\"File Type:0\",\"Company:\",\"Description:\",\"Total Records:7\","
         "\"MAST\",\"Morrowind.esm\",\"DATA\",\"File Size:79837557\""},
        // I of 2 bytes, w, i of 1 byte unsigned.
        {"WEAP",
         "\"WEAP\",\"NAME\",\"sword1\",\"WPDT\",\"Weight:10.00\",\"Value:25\",\"Weapon Type:1\",\"Health:600\","
         "\"Speed:1.25\",\"Reach:1.00\",\"Enchantment Points:300\",\"Chop Min:5\",\"Chop Max:255\",\"Slash Min:3\","
         "\"Slash Max:4\",\"Thrust Min:1\",\"Thrust Max:2\",\"Flags:1\""},
        // B, negative i, s cut at its zero, b of 1 and 3 bytes, b without a
        // name (DELE).
        {"NPC_",
         "\"NPC_\",\"NAME\",\"guard\",\"FLAG\",\"NPC Flags:0x12\",\"NPCO\",\"Count:-3\",\"Item:gold_001\","
         "\"AIDT\",\"Hello:30\",\"Unknown:0xab\",\"Fight:90\",\"Flee:255\",\"Alarm:0\",\"Unknown:0x30201\","
         "\"AutoCal Flags:0x5\",\"DELE\",\":0x7\""},
        // An empty layout-less subrecord gives a lone comma; B and negative i.
        {"CELL", "\"CELL\",\"NAME\",,\"DATA\",\"Cell Flags:0x2\",\"Grid X:-2\",\"Grid Y:-9\""},
        {"SOUN",
         "\"SOUN\",\"NAME\",\"bell\",\"FNAM\",\"bell.wav\",\"DATA\",\"Volume:255\",\"Min Range:0\",\"Max Range:128\""},
        // A layout-less subrecord of exactly 4 bytes is shown as a number.
        {"SKIL",
         "\"SKIL\",\"INDX\",\"0x00000008\",\"SKDT\",\"Attribute ID:0\",\"Specialize:2\",\"UseVal1:0.50\","
         "\"UseVal2:-1.00\",\"UseVal3:0.00\",\"UseVal4:0.00\""},
    };
    // The lines come in the order of the record array.
    std::vector<std::string> want;
    for (int i = 0; i < esm->recordCount; ++i) want.push_back(byType.at(esm->records[i]->type.text()));
    EXPECT_EQ(lines, want);
}

TEST_F(CsvTest, LayoutlessSubrecordsAndTheLastItem) {
    auto esm = read_quiet(File()
                              .header(0)
                              .record("STAT", {{"NAME", "abc"}, {"MODL", "x.nif"}, {"FNAM", Bytes{}}})
                              .record("STAT", {{"NAME", "zz"}, {"MODL", Bytes{'a', 'b', 0, 'c', 'd'}}})
                              .bytes());
    ASSERT_TRUE(esm);
    std::vector<std::string> lines = export_lines(*esm, "STAT");
    const std::vector<std::string> want = {
        // "abc" and its zero byte are 4 bytes: a hexadecimal item. The empty
        // last subrecord is an empty item, as it is inside a line: only the
        // comma that would close it goes.
        "\"STAT\",\"NAME\",\"0x00636261\",\"MODL\",\"x.nif\",\"FNAM\",",
        // Text stops at the first zero byte.
        "\"STAT\",\"NAME\",\"zz\",\"MODL\",\"ab\"",
    };
    EXPECT_EQ(lines, want);
}

TEST_F(CsvTest, TypeListsSelectTheRecords) {
    auto esm = read_quiet(File()
                              .header(0)
                              .record("MISC", {{"NAME", "gems"}})
                              .record("WEAP", {{"NAME", "sword"}})
                              .record("BOOK", {{"NAME", "tome"}})
                              .record("LAND", {{"INTV", i32(1) + i32(2)}})
                              .record("CONT", {{"NAME", "chest"}})
                              .bytes());
    ASSERT_TRUE(esm);
    struct Case {
        const char* types;
        std::vector<std::string> firstItems;  // type and NAME of each line
    };
    const Case cases[] = {
        {"All", {"\"MISC\",\"NAME\",\"gems\"", "\"WEAP\",\"NAME\",\"sword\"", "\"CONT\",\"NAME\",\"chest\""}},
        {"Itemized", {"\"MISC\",\"NAME\",\"gems\"", "\"WEAP\",\"NAME\",\"sword\"", "\"CONT\",\"NAME\",\"chest\""}},
        {"WEAP,BOOK", {"\"WEAP\",\"NAME\",\"sword\"", "\"BOOK\",\"NAME\",\"tome\""}},
        {"land", {"\"LAND\",\"INTV\",\"Grid X:1\",\"Grid Y:2\""}},
        {"NONE", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.types);
        EXPECT_EQ(export_lines(*esm, c.types), c.firstItems);
    }
    // "All" and "Item..." name the built-in lists.
    option_csv(nullptr, "All", "unused.csv");
    EXPECT_EQ(*g_settings.csvTypes, csvAllTypesList);
    option_csv(nullptr, "Items", "unused.csv");
    EXPECT_EQ(*g_settings.csvTypes, itemTypesList);
    option_csv(nullptr, "all", "unused.csv");
    EXPECT_EQ(*g_settings.csvTypes, "all");
}

TEST_F(CsvTest, WithoutDataNothingIsWritten) {
    TempFile out(Bytes{'o', 'l', 'd', '\n'}, "out.csv");
    Output o = capture([&] { EXPECT_EQ(option_csv(nullptr, "MISC", out.c_str()), 1); });
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(file_lines(out.path()), std::vector<std::string>{"old"});
}

TEST_F(CsvTest, TwoSortedRunsAreSortedFirst) {
    auto esm = read_quiet(File()
                              .header(0)
                              .record("MISC", {{"NAME", "b_item"}})
                              .record("MISC", {{"NAME", "c_item"}})
                              .record("MISC", {{"NAME", "a_item"}})
                              .bytes());
    ASSERT_TRUE(esm);
    // Records in one sorted run are exported in array order, as they stand.
    std::swap(esm->records[1], esm->records[2]);
    esm->sortedCount = esm->sortedEnd = esm->recordCount;
    std::vector<std::string> before;
    for (int i = 1; i < esm->recordCount; ++i)
        before.push_back(std::string("\"MISC\",\"NAME\",\"") + (esm->records[i]->id + 5) + "\"");
    ASSERT_NE(before[0], "\"MISC\",\"NAME\",\"a_item\"") << "the test needs records out of order";
    std::string err;
    std::vector<std::string> lines = export_lines(*esm, "MISC", &err);
    EXPECT_EQ(err, "Writing csv output:\n");
    EXPECT_EQ(lines, before);

    // A second run after the first: everything is sorted.
    esm->sortedCount = 3;
    esm->sortedEnd = 4;
    lines = export_lines(*esm, "MISC", &err);
    EXPECT_EQ(err, "Writing csv output:\nSorting:");
    const std::vector<std::string> sorted = {"\"MISC\",\"NAME\",\"a_item\"", "\"MISC\",\"NAME\",\"b_item\"",
                                             "\"MISC\",\"NAME\",\"c_item\""};
    EXPECT_EQ(lines, sorted);
    EXPECT_EQ(esm->sortedCount, esm->sortedEnd);
}

TEST_F(CsvTest, LongLinesGrowInsteadOfBeingCut) {
    const std::string big(200000, 'q');
    auto esm = read_quiet(File().header(0).record("MISC", {{"NAME", "huge"}, {"TEXT", big}, {"FNAM", "ending"}}).bytes());
    ASSERT_TRUE(esm);
    std::vector<std::string> lines = export_lines(*esm, "MISC");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "\"MISC\",\"NAME\",\"huge\",\"TEXT\",\"" + big + "\",\"FNAM\",\"ending\"");
}

TEST_F(CsvTest, FileThatCannotBeOpened) {
    auto esm = read_quiet(File().header(0).record("MISC", {{"NAME", "gem"}}).bytes());
    ASSERT_TRUE(esm);
    const char* path = "/nonexistent-dir/out.csv";
    int result = 1;
    Output o = capture([&] { result = option_csv(esm.get(), "MISC", path); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(o.err, std::string("\n--csv Failed to open ") + path + " for writing\n");
}
