// Tests of the option parser: items consumed, settings changed, header edits
// and the reference operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "flags.h"
#include "flags_limits.h"
#include "main.h"
#include "query.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

namespace {

/// An item list as the load loop sees it; element 0 stands for the program
/// name.
struct Items {
    // Owns the characters that ptrs points into, so a copied Items would point into the original's
    // texts.
    std::vector<std::string> texts;
    // One pointer for each text plus a closing null, as in argv: {"--debug"} gives two texts and
    // three pointers.
    std::vector<char*> ptrs;
    explicit Items(std::vector<std::string> t) : texts(std::move(t)) {
        // The program name goes in before any pointer is taken: the insertion moves the strings,
        // and a short string keeps its characters inside the object, so earlier pointers would
        // dangle.
        texts.insert(texts.begin(), "prog");
        for (std::string& s : texts) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    // Leaves out the closing null, so list()[count()] is that null.
    int count() const { return static_cast<int>(texts.size()); }
    char** list() { return ptrs.data(); }
};

/// Offers item 1 of the list to the parser.
int parse(std::vector<std::string> items, std::unique_ptr<ESM>& esm) {
    // The list ends with this call, so the tests read the settings when the item texts no longer
    // exist. A setting has to hold its text by itself to pass.
    Items list(std::move(items));
    return parse_option(1, list.count(), list.list(), esm);
}

// For options that need no loaded file: the parser gets an empty pointer, the state before the
// first input file.
int parse(std::vector<std::string> items) {
    std::unique_ptr<ESM> none;
    return parse(std::move(items), none);
}

// The parser writes to process-wide globals, so both are restored before and after each test.
// Limits read by --hard_limit have a reset of their own, which the test using them calls itself.
class FlagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_settings = RunSettings{};
        g_exitStatus = 0;
    }
    void TearDown() override {
        g_settings = RunSettings{};
        g_exitStatus = 0;
    }
};

/// A small plugin: header with one master, an NPC and a cell with one
/// reference.
tes3::Bytes sample_plugin() {
    using namespace tes3;
    // Later tests count on these values: the grid position (-2, -9), the reference at position
    // zero, so that a move shows as the plain shift, and two records after the header.
    return File()
        .header(0, {{"Morrowind.esm", 79837557}})
        .record("NPC_", {{"NAME", "fargoth"}, {"FNAM", "Fargoth"}})
        .record("CELL", {{"NAME", "Seyda Neen"},
                         {"DATA", u32(0) + i32(-2) + i32(-9)},
                         {"FRMR", u32(1)},
                         {"NAME", "chest_small_01"},
                         {"DATA", zeros(24)}})
        .bytes();
}

// The HEDR fields are numbered from 0 in the helpers below: version, file type, author,
// description, record count.
SubRecord* hedr_of(ESM& esm) { return find_subrecord(esm.header, "HEDR"); }

// Copies the four bytes out instead of casting the pointer, because a field inside raw record
// bytes need not be aligned. The header must have a HEDR that holds the field.
uint32_t hedr_u32(ESM& esm, int field) {
    uint32_t v = 0xdeadbeef;
    std::memcpy(&v, field_pointer(hedr_of(esm), field), 4);
    return v;
}

// The width bounds the search for the terminator, since a completely filled field has none: 32 for
// the author, 256 for the description.
std::string hedr_text(ESM& esm, int field, size_t width) {
    const char* p = reinterpret_cast<const char*>(field_pointer(hedr_of(esm), field));
    return std::string(p, strnlen(p, width));
}

/// The NAME texts of a record's subrecords, in order.
std::vector<std::string> names_of(const Record* r) {
    // For a cell this gives its own name first and then the object name of each reference, so a
    // rename inside a reference can be told from one of the cell.
    std::vector<std::string> names;
    for (const SubRecord& s : r->subRecords)
        if (s.type.is("NAME")) names.emplace_back(s.text());
    return names;
}

// Searches in record order and needs no id, so it still finds a record after a rename has changed
// its id. Null when the type is absent.
Record* first_of_type(ESM& esm, const char* type) {
    for (int i = 0; i < esm.recordCount; ++i)
        if (esm.records[i]->type.is(type)) return esm.records[i].get();
    return nullptr;
}

// An option must match exactly: another case, a trailing space or a single dash makes it no
// option. The extra item "x" rules out a missing argument as the reason for the 0.
TEST_F(FlagsTest, ItemsThatAreNoOptionConsumeNothing) {
    for (const char* item : {"a.esp", "--Debug", "debug", "--debug ", "-debug", "", "--"})
        EXPECT_EQ(parse({item, "x"}), 0) << item;
}

/// One settings option: its items, the items it must consume and the check
/// of its effect, starting from the default settings.
struct SettingCase {
    // Element 0 is the option itself; what follows are its arguments or further items it must
    // leave alone.
    std::vector<std::string> items;
    int consumed;
    // Called after the parse. The lambdas hold a reference to the settings, so they see the values
    // of that moment.
    std::function<bool()> effect;
};

TEST_F(FlagsTest, SettingsOptions) {
    // Stays valid through the loop below, because resetting assigns to the same global object.
    const RunSettings& s = g_settings;
    // The odd arguments pin how words are read. "Alligator" acts as All, "Itemized" selects the
    // item types and "Nonexistent" clears the setting, so a matching beginning is enough; lower
    // case "all" is kept as ordinary text. For --stopline, text without a number gives -1 and a
    // number too large for an int gives 2147483647. The doubled --debug shows that one call
    // handles one option and leaves the next item alone.
    const std::vector<SettingCase> cases = {
        {{"--debug"}, 1, [&] { return s.debugLevel == 1; }},
        {{"--debug", "--debug"}, 1, [&] { return s.debugLevel == 1; }},
        {{"--stopline", "12"}, 2, [&] { return s.stopLine == 12 && s.debugLevel == 2; }},
        {{"--stopline", "x"}, 2, [&] { return s.stopLine == -1 && s.debugLevel == 2; }},
        {{"--stopline", "-7"}, 2, [&] { return s.stopLine == -7 && s.debugLevel == 2; }},
        {{"--stopline", "99999999999999"}, 2, [&] { return s.stopLine == 2147483647; }},
        {{"--object_reassign"}, 1, [&] { return s.objectReassign == 1; }},
        {{"--left_default"}, 1, [&] { return s.defaultSide == 1; }},
        {{"--print_esm_clash"}, 1, [&] { return s.printEsmClash == 1; }},
        {{"--full_scan"}, 1, [&] { return s.fullScan == 1; }},
        {{"--no_script"}, 1, [&] { return s.noScript == 1; }},
        {{"--ammo_damage"}, 1, [&] { return s.ammoDamage == 1; }},
        {{"--disabled_fix"}, 1, [&] { return s.disabledFix == 1; }},
        {{"--disabled_fix_on_script"}, 1, [&] { return s.disabledFix == 2; }},
        {{"--dup_id_check"}, 1, [&] { return s.dupIdCheck == 1 && s.dupIdFix == 1; }},
        {{"--no_dialog_merge"}, 1, [&] { return s.dialogMerge == 0; }},
        {{"--toggle_delete"}, 1, [&] { return s.toggleDelete == 1; }},
        {{"--exclude_unchanged"}, 1, [&] { return s.excludeUnchanged == 1; }},
        {{"--empty_lists_remove"}, 1, [&] { return s.emptyListsMode == 1; }},
        {{"--empty_lists_unpopulate"}, 1, [&] { return s.emptyListsMode == 2; }},
        {{"--remove_renamed"}, 1, [&] { return s.removeRenamed == 1; }},
        {{"--keep_renamed"}, 1, [&] { return s.keepRenamed == 1 && s.removeRenamed == 0; }},
        {{"--choice", "Alligator"}, 2,
         [&] { return s.choiceTypes == std::string(allTypesList) && s.defaultSide == 0; }},
        {{"--choice", "WEAP,ARMO"}, 2,
         [&] { return s.choiceTypes == std::string("WEAP,ARMO") && s.defaultSide == 0; }},
        {{"--merge_only", "All"}, 2, [&] { return !s.mergeOnly; }},
        {{"--merge_only", "all"}, 2, [&] { return s.mergeOnly == std::string("all"); }},
        {{"--merge_only", "^WEAP;*"}, 2, [&] { return s.mergeOnly == std::string("^WEAP;*"); }},
        {{"--no_merge", "Nonexistent"}, 2, [&] { return !s.noMerge; }},
        {{"--no_merge", "NPC_"}, 2, [&] { return s.noMerge == std::string("NPC_"); }},
        // Before any file is loaded "--csv" only sets its types.
        {{"--csv", "All", "out.csv"}, 3, [&] { return s.csvTypes == std::string(csvAllTypesList); }},
        {{"--csv", "Itemized", "out.csv"}, 3, [&] { return s.csvTypes == std::string(itemTypesList); }},
        {{"--csv", "all", "out.csv"}, 3, [&] { return s.csvTypes == std::string("all"); }},
        {{"--csv", "WEAP,ARMO", "out.csv"}, 3, [&] { return s.csvTypes == std::string("WEAP,ARMO"); }},
        // The argument is taken as it is, even when it looks like an option.
        {{"--no_merge", "--debug"}, 2,
         [&] { return s.noMerge == std::string("--debug") && s.debugLevel == 0; }},
    };
    // Each case starts from fresh settings, so an effect can't be left over from the case before
    // it.
    for (const SettingCase& c : cases) {
        g_settings = RunSettings{};
        g_settings.defaultSide = 1;  // so that setting it to 0 shows
        // This option sets the side to 1 itself, so starting from 1 its check would pass even if
        // nothing happened.
        if (c.items[0] == "--left_default") g_settings.defaultSide = 0;
        EXPECT_EQ(parse(c.items), c.consumed) << c.items[0];
        // The argument is printed too, because several cases share one option.
        EXPECT_TRUE(c.effect()) << c.items[0] << " " << (c.items.size() > 1 ? c.items[1] : "");
    }
}

// Each setting first gets the opposite of the expected value, so an option that does nothing fails
// the test.
TEST_F(FlagsTest, SettingsThatAreSetBackOrFlipped) {
    g_settings.defaultSide = 1;
    EXPECT_EQ(parse({"--right_default"}), 1);
    EXPECT_EQ(g_settings.defaultSide, 0);

    g_settings.dialogMerge = 0;
    EXPECT_EQ(parse({"--dialog_merge"}), 1);
    EXPECT_EQ(g_settings.dialogMerge, 1);

    // These two options flip their setting: one call gives 1, as in the settings cases above, and
    // the second goes back to 0.
    parse({"--print_esm_clash"});
    parse({"--print_esm_clash"});
    EXPECT_EQ(g_settings.printEsmClash, 0);
    parse({"--toggle_delete"});
    parse({"--toggle_delete"});
    EXPECT_EQ(g_settings.toggleDelete, 0);

    // Later options override earlier ones.
    parse({"--merge_only", "WEAP"});
    parse({"--merge_only", "ARMO"});
    EXPECT_EQ(g_settings.mergeOnly, std::string("ARMO"));
}

TEST_F(FlagsTest, ChoiceNoneKeepsTheDefaultSide) {
    // "Nonsense" shares only its first three letters with "None" and still counts as it, so no
    // more than those three can be compared.
    for (const char* arg : {"None", "Nonsense"}) {
        // Both values are set beforehand: the type list must be cleared, while the side must stay
        // 1, although --choice with real types sets it to 0.
        g_settings.choiceTypes = "WEAP";
        g_settings.defaultSide = 1;
        EXPECT_EQ(parse({"--choice", arg}), 2);
        EXPECT_FALSE(g_settings.choiceTypes) << arg;
        EXPECT_EQ(g_settings.defaultSide, 1) << arg;
    }
}

TEST_F(FlagsTest, MissingArgumentsAtTheEndDoNothing) {
    // The option is the last item of the list: nothing follows it.
    for (const char* word : {"--stopline", "--choice", "--merge_only", "--no_merge", "--author",
                             "--description", "--query_single", "--extract", "--query_extract"}) {
        // Settings and file are made anew for each word, so an effect is blamed on the option that
        // caused it.
        g_settings = RunSettings{};
        auto esm = tes3::read_esm(sample_plugin());
        ASSERT_TRUE(esm);
        // The query options print when they run, so empty output shows that no query took place.
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse({word}, esm), 1) << word;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << word;
        // With an argument, --stopline also raises the debug level to 2; 0 shows that the option
        // was dropped whole.
        EXPECT_EQ(g_settings.debugLevel, 0) << word;
        EXPECT_FALSE(g_settings.mergeOnly || g_settings.noMerge || g_settings.choiceTypes) << word;
        EXPECT_EQ(hedr_text(*esm, 2, 32), "") << word;
    }
    // Two arguments wanted, one there: it is consumed, nothing happens.
    EXPECT_EQ(parse({"--csv", "All"}), 2);
    EXPECT_FALSE(g_settings.csvTypes);

    // A missing element in the middle of a list ends the arguments too.
    Items list({"--merge_only", "x"});
    // Index 0 is the program name and 1 the option, so this removes the argument. The count is
    // still 3: a parser that checked only the count would go on to read the null.
    list.ptrs[2] = nullptr;
    std::unique_ptr<ESM> none;
    EXPECT_EQ(parse_option(1, list.count(), list.list(), none), 1);
    EXPECT_FALSE(g_settings.mergeOnly);
}

TEST_F(FlagsTest, ArgumentsMayReachTheLastItem) {
    // The parser is given the whole list; the last item is the output
    // position of the load loop, but an option at the next-to-last position
    // still takes it as its argument.
    Items list({"--merge_only", "out.esp"});
    std::unique_ptr<ESM> none;
    // Option and argument are items 1 and 2, and count() is 3, so the two consumed items use up
    // the whole list.
    EXPECT_EQ(parse_option(1, list.count(), list.list(), none), 2);
    EXPECT_EQ(g_settings.mergeOnly, std::string("out.esp"));
}

TEST_F(FlagsTest, OptionsNeedingDataDoNothingBeforeAFileIsLoaded) {
    // The parser takes this pointer by reference and could put a new file into it; the checks that
    // it is still empty guard against that.
    std::unique_ptr<ESM> none;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"--master"}, none), 1);
    EXPECT_EQ(parse({"--plugin"}, none), 1);
    EXPECT_EQ(parse({"--author", "me"}, none), 2);
    EXPECT_EQ(parse({"--description", "text"}, none), 2);
    EXPECT_EQ(parse({"--query"}, none), 1);
    EXPECT_EQ(parse({"--query_single", "*"}, none), 2);
    EXPECT_EQ(parse({"--extract", "*"}, none), 2);
    EXPECT_EQ(parse({"--query_extract", "*"}, none), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(none);
    EXPECT_EQ(g_settings.extractMode, 0);

    // The reference options clear this counter even without a file. It starts from a nonzero value
    // so that the reset shows.
    g_settings.npcCount = 5;
    EXPECT_EQ(parse({"--reference"}, none), 1);
    EXPECT_EQ(g_settings.npcCount, 0);
    // Set again, because the call before has just cleared it.
    g_settings.npcCount = 5;
    EXPECT_EQ(parse({"--reference2"}, none), 1);
    EXPECT_EQ(g_settings.npcCount, 0);
    EXPECT_FALSE(none);
}

TEST_F(FlagsTest, ImmediateOptionsBeforeAnyFileIsLoaded) {
    // They take their items, so that their arguments are not mistaken for
    // input files, and find nothing to work on.
    struct Case {
        // The option and its arguments, without the program name, which Items adds.
        std::vector<std::string> items;
        int consumed;
        // The exact text expected on the error stream; empty when the option must stay silent.
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--mark_delete", "WEAP"}, 2, ""},
        {{"--move_land", "^CELL;1,1"}, 2, ""},
        {{"--height_map", "^LAND;1"}, 2, ""},
        {{"--rename", "a;b"}, 2, ""},
        {{"--remove_TES3_ref", "Tribunal.esm"}, 2, ""},
        {{"--remove_TES3_all", "Tribunal.esm"}, 2, ""},
        {{"--csv", "All", "never_written.csv"}, 3, ""},
        {{"--convert_TES3_ref", "Tribunal.esm;Bloodmoon.esm"}, 2,
         "ERROR: Can't convert files from blank. Use at the end of the list before your output."},
    };
    for (const Case& c : cases) {
        // A new empty pointer for each case, so that a file created by one option can't change
        // what the next one does.
        std::unique_ptr<ESM> none;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(c.items, none), c.consumed) << c.items[0];
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.items[0];
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.items[0];
        EXPECT_FALSE(none) << c.items[0];
    }
    // Without data, --csv must not even create its output file.
    EXPECT_FALSE(std::ifstream("never_written.csv").good());
    // The message of --convert_TES3_ref doesn't count as a failure: the exit status stays 0.
    EXPECT_EQ(g_exitStatus, 0);
}

/// Runs the test body in a fresh current folder, removed afterwards.
struct FolderGuard {
    // The member order matters. The folder must exist before current can use it, and members are
    // destroyed in reverse, so current ends while the folder is still there.
    qwtest::TempDir dir{"qwflags"};
    qwtest::CurrentDir current{dir.dir()};
};

TEST_F(FlagsTest, CsvExportsTheSelectedTypes) {
    FolderGuard folder;
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The export runs at once because a file is loaded; with no file the same option only stores
    // its types.
    EXPECT_EQ(parse({"--csv", "NPC_", "npcs.csv"}, esm), 3);
    EXPECT_EQ(parse({"--csv", "NPC_,CELL", "both.csv"}, esm), 3);
    // Messages during the export are not tested here, only kept out of the test output.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // The second call replaced the type list of the first instead of adding to it.
    EXPECT_EQ(g_settings.csvTypes, std::string("NPC_,CELL"));
    const std::string npcs = qwtest::file_text("npcs.csv");
    // A search from the end that is limited to position 0 tests whether the text starts with the
    // quoted type.
    EXPECT_EQ(npcs.rfind("\"NPC_\"", 0), 0u) << npcs;
    // One line for each record and no title line: the NPC alone gives 1, the NPC and the cell give
    // 2.
    EXPECT_EQ(std::count(npcs.begin(), npcs.end(), '\n'), 1) << npcs;
    EXPECT_NE(npcs.find("Fargoth"), std::string::npos) << npcs;
    const std::string both = qwtest::file_text("both.csv");
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
    EXPECT_NE(both.find("\"CELL\""), std::string::npos) << both;
    EXPECT_EQ(g_exitStatus, 0);

    // An output that cannot be opened is said and gives the exit status.
    std::filesystem::create_directory("folder.csv");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"--csv", "All", "folder.csv"}, esm), 3);
    testing::internal::GetCapturedStdout();
    // The message has to name the output, so the user can tell which export failed.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("folder.csv"), std::string::npos);
    EXPECT_EQ(g_exitStatus, 1);
}

TEST_F(FlagsTest, HardLimitReadsTheLimitsForTheFinalData) {
    FolderGuard folder;
    using namespace tes3;
    // One value above the limit of 500 and one below it, to show that only the excess is cut. The
    // value is field 1 of MCDT, after the weight.
    auto esm = read_esm(File()
                            .header(0)
                            .record("MISC", {{"NAME", "gem"}, {"MCDT", f32(2.0f) + u32(1000) + u32(0)}})
                            .record("MISC", {{"NAME", "pebble"}, {"MCDT", f32(1.0f) + u32(5) + u32(0)}})
                            .bytes());
    ASSERT_TRUE(esm);
    {
        // The stream is a temporary that ends with this statement, so the text is written out and
        // the file closed before the parser opens it.
        std::ofstream("limits.txt") << "Record=MISC\nValue Max=500\n";
    }
    // No file is passed: the limits are kept apart from the data and reach it only through
    // apply_hard_limits.
    EXPECT_EQ(parse({"--hard_limit", "limits.txt"}), 2);
    // Nothing changes until the limits are applied before writing.
    auto value_of = [&](const char* id) {
        // Record ids are the type, an underscore and the name, hence "MISC_gem", and
        // "NPC__fargoth" with two underscores for the type NPC_.
        uint32_t v = 0;
        std::memcpy(&v, field_pointer(find_subrecord(record_by_id(*esm, "MISC", id), "MCDT"), 1), 4);
        return v;
    };
    EXPECT_EQ(value_of("MISC_gem"), 1000u);
    testing::internal::CaptureStdout();
    apply_hard_limits(*esm);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(value_of("MISC_gem"), 500u);
    EXPECT_EQ(value_of("MISC_pebble"), 5u);
    EXPECT_EQ(g_exitStatus, 0);

    testing::internal::CaptureStderr();
    // A limits file that can't be opened still uses up its argument, but sets the exit status to
    // 1.
    EXPECT_EQ(parse({"--hard_limit", "missing.txt"}), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open missing.txt for Hard limits\n");
    EXPECT_EQ(g_exitStatus, 1);
    // The fixture restores only the settings and the exit status, so the limits are cleared here
    // for the tests that follow.
    reset_hard_limits();
}

/// The MAST subrecords of the header with their write states and marks.
std::vector<std::string> masts_of(ESM& esm) {
    // Each entry reads name:writeState:auxWord. "Tribunal.esm:1:0" is a master left out of the
    // output whose own mark is not set.
    std::vector<std::string> out;
    for (SubRecord& s : esm.header->subRecords)
        if (s.type.is("MAST"))
            out.push_back(std::string(s.text()) + ":" + std::to_string(s.writeState) + ":" +
                          std::to_string(s.auxWord));
    return out;
}

TEST_F(FlagsTest, MasterOptionsMarkTheHeader) {
    // A fresh file for each part of the test, since the marks of the removal options stay in the
    // header.
    auto two_masters = [] {
        return tes3::read_esm(tes3::File()
                                  .header(0, {{"Morrowind.esm", 100}, {"Tribunal.esm", 50}})
                                  .record("GLOB", {{"NAME", "g"}})
                                  .bytes());
    };
    auto esm = two_masters();
    ASSERT_TRUE(esm);
    // Removing only the references leaves the master out and keeps its mark at 0;
    // --remove_TES3_all below also sets the mark to 1. The second call must not disturb what the
    // first one marked.
    EXPECT_EQ(parse({"--remove_TES3_ref", "Tribunal.esm"}, esm), 2);
    EXPECT_EQ(masts_of(*esm), (std::vector<std::string>{"Morrowind.esm:0:0", "Tribunal.esm:1:0"}));
    EXPECT_EQ(parse({"--remove_TES3_all", "Morrowind.esm"}, esm), 2);
    EXPECT_EQ(masts_of(*esm), (std::vector<std::string>{"Morrowind.esm:1:1", "Tribunal.esm:1:0"}));

    esm = two_masters();
    EXPECT_EQ(parse({"--convert_TES3_ref", "Tribunal.esm;Bloodmoon.esm"}, esm), 2);
    // The new name takes the place of the old one, so the order of the masters is unchanged and
    // neither is left out.
    EXPECT_EQ(masts_of(*esm), (std::vector<std::string>{"Morrowind.esm:0:0", "Bloodmoon.esm:0:0"}));
    // The references of Tribunal.esm now belong to Bloodmoon.esm.
    EXPECT_NE(master_list_index(esm->masters, "Bloodmoon.esm"), -1);
    // The index is -1 when the list has no such master: the old name must be gone, not just joined
    // by the new one.
    EXPECT_EQ(master_list_index(esm->masters, "Tribunal.esm"), -1);
}

TEST_F(FlagsTest, MoveLandMovesTheSelectedCells) {
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    Record* cell = first_of_type(*esm, "CELL");
    ASSERT_TRUE(cell);
    auto grid = [&] {
        int32_t xy[2];
        // A cell's DATA starts with a four-byte flags word; the grid x and y follow it.
        std::memcpy(xy, find_subrecord(cell, "DATA")->data + 4, 8);
        return std::make_pair(xy[0], xy[1]);
    };
    ASSERT_EQ(grid(), std::make_pair(-2, -9));
    EXPECT_EQ(parse({"--move_land", "^CELL;1,2"}, esm), 2);
    // The shift is added to the grid: -2 + 1 = -1 and -9 + 2 = -7.
    EXPECT_EQ(grid(), std::make_pair(-1, -7));
    // The reference moved with its cell: two cells east, and north.
    SubRecord* frmr = find_subrecord(cell, "FRMR");
    ASSERT_TRUE(frmr);
    // Searched from the FRMR on, because the cell has a DATA of its own, which a search through
    // the whole record would meet first.
    SubRecord* pos = find_in_block(frmr, "DATA");
    ASSERT_TRUE(pos);
    float xyz[2];
    std::memcpy(xyz, pos->data, 8);
    // A cell is 8192 units wide, so the shift (1, 2) takes a reference at 0, 0 to 8192, 16384.
    // Both are powers of two and exact as floats, so plain equality is fine.
    EXPECT_EQ(xyz[0], 8192.0f);
    EXPECT_EQ(xyz[1], 16384.0f);
}

TEST_F(FlagsTest, HeightMapWritesABitmapPerSelectedLand) {
    FolderGuard folder;
    using namespace tes3;
    // The heights are a float offset, 65 by 65 = 4225 one-byte steps and three more bytes. INTV
    // holds the grid position, which gives the bitmap its name.
    auto esm = read_esm(File()
                            .header(0)
                            .record("LAND", {{"INTV", i32(3) + i32(-4)}, {"VHGT", f32(0) + zeros(4225 + 3)}})
                            .bytes());
    ASSERT_TRUE(esm);
    testing::internal::CaptureStderr();
    // The number after the semicolon is the scale, not a part of the selection.
    EXPECT_EQ(parse({"--height_map", "^LAND;1"}, esm), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The expected size is 14 + 40 bytes of headers, 256 palette entries of 4 bytes and 4096
    // pixels, 5174 bytes in all: one byte per pixel.
    const std::string bmp = qwtest::file_text("Height_3_-4.bmp");
    // Headers and palette, then 64 rows of 64 pixels.
    ASSERT_EQ(bmp.size(), 14u + 40u + 1024u + 64u * 64u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");

    // A refused scale writes nothing.
    std::filesystem::remove("Height_3_-4.bmp");
    testing::internal::CaptureStderr();
    // A refused scale still consumes both items; the refusal shows in the message and in the
    // absent bitmap.
    EXPECT_EQ(parse({"--height_map", "^LAND;-1"}, esm), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists("Height_3_-4.bmp"));
}

TEST_F(FlagsTest, QueryLinesAreTakenWhole) {
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    // The first group of the long line selects nothing; only a query that
    // sees the whole line reaches its second group, which selects fargoth.
    const std::string longLine = std::string(90, 'z') + ";*:^NPC_;*";
    // The expected texts come from query_records itself, so the test checks which lines reach the
    // query and doesn't depend on the output format.
    auto query_output = [&](const char* pattern) {
        testing::internal::CaptureStdout();
        query_records(*esm, pattern);
        return testing::internal::GetCapturedStdout();
    };
    const std::string whole = query_output(longLine.c_str());
    const std::string fargoth = query_output("fargoth");
    ASSERT_NE(whole.find("fargoth"), std::string::npos) << whole;

    struct Case {
        std::string input;
        std::string expected;
    };
    // An empty line ends the query mode. In the first case the second fargoth comes after one and
    // is not queried, and the input that starts with an empty line gives no result at all.
    const std::vector<Case> cases = {
        {longLine + "\nfargoth\n\nfargoth\n", whole + fargoth},
        {"fargoth", fargoth},  // a last line without line break is queried
        {"\nfargoth\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        tes3::TempFile in(tes3::Bytes(c.input.begin(), c.input.end()), "stdin.txt");
        // --query reads standard input, so it is pointed at a file for each case; reopening also
        // clears the end-of-file state left by the case before.
        ASSERT_TRUE(std::freopen(in.c_str(), "r", stdin));
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse({"--query"}, esm), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nQuery mode:" + c.expected) << c.input;
    }
}

// A query line is taken up to the longest pattern there can be; a longer one
// is refused whole with a message (and not held in memory), and the lines
// after it are queried as usual.
TEST_F(FlagsTest, QueryLineLongerThanAPatternIsRefused) {
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    auto query_output = [&](const std::string& pattern) {
        testing::internal::CaptureStdout();
        query_records(*esm, pattern.c_str());
        return testing::internal::GetCapturedStdout();
    };
    // The second group selects fargoth only when the whole line is seen.
    const std::string select = ";*:^NPC_;*";
    // The filler is shortened by the length of the selecting group, so the whole pattern has
    // exactly 10239 characters.
    const std::string longest = std::string(10239 - select.size(), 'z') + select;
    // One character more, 10240 in all, is the shortest line that must be refused.
    const std::string tooLong = "z" + longest;
    const std::string whole = query_output(longest);
    ASSERT_NE(whole.find("fargoth"), std::string::npos);
    const std::string fargoth = query_output("fargoth");

    struct Case {
        std::string input;
        std::string out;
        std::string err;
        int status;
    };
    // The count covers the line without its line break, so the message is the same whether or not
    // the line ends with one.
    const std::string refused = "Query line of 10240 characters longer than 10239: ignored\n";
    // The first two cases lie on either side of the limit. The last line has 3 * 2^20 = 3145728
    // characters: it must be counted to its end although it is refused, and the fargoth after it
    // must still be found.
    const std::vector<Case> cases = {
        {longest + "\n", whole, "", 0},
        {tooLong + "\nfargoth\n", fargoth, refused, 1},
        {tooLong, "", refused, 1},  // also as the last line, without line break
        {std::string(3u << 20, 'x') + "\nfargoth\n", fargoth,
         "Query line of 3145728 characters longer than 10239: ignored\n", 1},
    };
    for (const Case& c : cases) {
        // Only the first 40 characters are shown, as an input can be megabytes long.
        SCOPED_TRACE(c.input.substr(0, 40) + "... (" + std::to_string(c.input.size()) + " bytes)");
        // A refused line sets the status to 1 and nothing in the loop clears it, so each case
        // starts again from 0.
        g_exitStatus = 0;
        tes3::TempFile in(tes3::Bytes(c.input.begin(), c.input.end()), "stdin.txt");
        ASSERT_TRUE(std::freopen(in.c_str(), "r", stdin));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse({"--query"}, esm), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nQuery mode:" + c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(g_exitStatus, c.status);
    }
}

TEST_F(FlagsTest, MarkDeleteMarksTheSelectedRecords) {
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    Record* npc = tes3::record_by_id(*esm, "NPC_", "NPC__fargoth");
    ASSERT_TRUE(npc);
    // Neither the flag nor a DELE may be there beforehand, or the checks after the option would
    // prove nothing.
    ASSERT_EQ(esm->markDelete, 0);
    ASSERT_FALSE(find_subrecord(npc, "DELE"));
    EXPECT_EQ(parse({"--mark_delete", "^NPC_;*"}, esm), 2);
    EXPECT_EQ(esm->markDelete, 1);
    // The whole record is deleted: a DELE follows its NAME.
    SubRecord* dele = find_subrecord(npc, "DELE");
    ASSERT_TRUE(dele);
    // blockPrev is used as an index in the next check, so it must not be negative. The order is
    // checked through this link and not through the position in the vector.
    ASSERT_GE(dele->blockPrev, 0);
    EXPECT_TRUE(npc->subRecords[dele->blockPrev].type.is("NAME"));
    // The selection must not spill over: the header and the cell stay without a DELE.
    for (int i = 0; i < esm->recordCount; ++i) {
        Record* r = esm->records[i].get();
        if (r != npc) {
            EXPECT_FALSE(find_subrecord(r, "DELE")) << r->id;
        }
    }

    // Nothing is selected: nothing is marked, the flag is still set.
    auto other = tes3::read_esm(sample_plugin());
    EXPECT_EQ(parse({"--mark_delete", "^BOOK;*"}, other), 2);
    // The flag belongs to the option and not to its result, so it is 1 even when no record
    // matched.
    EXPECT_EQ(other->markDelete, 1);
    for (int i = 0; i < other->recordCount; ++i)
        EXPECT_FALSE(find_subrecord(other->records[i].get(), "DELE"));

    std::unique_ptr<ESM> none;
    EXPECT_EQ(parse({"--mark_delete", "^NPC_;*"}, none), 2);
    EXPECT_FALSE(none);
}

TEST_F(FlagsTest, RenameReplacesEveryPairOldNew) {
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    testing::internal::CaptureStderr();
    // A colon separates the pairs and a semicolon the old name from the new. "Fargoth" has to find
    // the stored "fargoth", so case is ignored.
    EXPECT_EQ(parse({"--rename", "Fargoth;fargoth_2:chest_small_01;chest_big_02"}, esm), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Record* npc = first_of_type(*esm, "NPC_");
    Record* cell = first_of_type(*esm, "CELL");
    ASSERT_TRUE(npc && cell);
    // The id is built from the name, so it has to change together with the NAME subrecord.
    EXPECT_STREQ(npc->id, "NPC__fargoth_2");
    EXPECT_EQ(names_of(npc), std::vector<std::string>{"fargoth_2"});
    // The object name inside the reference changes; the cell's own name matches no pair and stays.
    EXPECT_EQ(names_of(cell), (std::vector<std::string>{"Seyda Neen", "chest_big_02"}));
}

TEST_F(FlagsTest, RenameWithoutNewNameIsRefused) {
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"--rename", "fargoth"}, esm), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Rename: no new name in fargoth (write old;new): ignored\n");
    EXPECT_STREQ(first_of_type(*esm, "NPC_")->id, "NPC__fargoth");

    // Among pairs, the one without ";" is said and the others are renamed.
    testing::internal::CaptureStderr();
    // The trailing colon leaves an empty piece after the last pair, which is passed over without a
    // message of its own.
    EXPECT_EQ(parse({"--rename", "fargoth;fargoth_2:chest_small_01:"}, esm), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Rename: no new name in chest_small_01 (write old;new): ignored\n");
    EXPECT_STREQ(first_of_type(*esm, "NPC_")->id, "NPC__fargoth_2");
    EXPECT_EQ(names_of(first_of_type(*esm, "CELL")), (std::vector<std::string>{"Seyda Neen", "chest_small_01"}));

    std::unique_ptr<ESM> none;
    EXPECT_EQ(parse({"--rename", "a;b"}, none), 2);
    EXPECT_FALSE(none);
}

TEST_F(FlagsTest, NoOutputAnywhereButLastWarns) {
    testing::internal::CaptureStderr();
    // The option is item 1 and "x" is the last one, so the position is wrong. Only the option is
    // consumed; "x" is left for the caller.
    EXPECT_EQ(parse({"--no_output", "x"}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: --no_output flag in wrong location. Ignored\n");
}

TEST_F(FlagsTest, HeaderFileType) {
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    EXPECT_EQ(hedr_u32(*esm, 1), 0u);
    // The sample starts as a plugin, type 0, so --master comes first: otherwise --plugin would
    // have nothing to change back.
    EXPECT_EQ(parse({"--master"}, esm), 1);
    EXPECT_EQ(hedr_u32(*esm, 1), 1u);
    EXPECT_EQ(parse({"--plugin"}, esm), 1);
    EXPECT_EQ(hedr_u32(*esm, 1), 0u);
}

TEST_F(FlagsTest, AuthorIsCutTo31Characters) {
    // The author field starts full of Z without a terminator, so any byte the option fails to
    // write shows up.
    auto esm = tes3::read_esm(
        tes3::File().header_raw(tes3::record("TES3", {{"HEDR", tes3::hedr(0, 0, std::string(32, 'Z'))}})).bytes());
    ASSERT_TRUE(esm);
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    EXPECT_EQ(parse({"--author", forty}, esm), 2);
    // Used again after the second edit below, so the test counts on the option writing into the
    // existing field.
    const uint8_t* p = field_pointer(hedr_of(*esm), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 31), forty.substr(0, 31));
    // 40 characters are cut to 31, because the last of the 32 bytes must be the terminator.
    EXPECT_EQ(p[31], 0);
    // The field after it is untouched.
    EXPECT_EQ(hedr_text(*esm, 3, 256), "");

    EXPECT_EQ(parse({"--author", "me"}, esm), 2);
    // All 32 bytes are compared: the rest of the field must be cleared, or the end of the longer
    // author would remain behind the terminator of "me".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 32), std::string("me") + std::string(30, '\0'));
}

TEST_F(FlagsTest, DescriptionIsUnescapedAndCut) {
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    // The argument is four characters, with a backslash and an n; the option turns these two into
    // one line break.
    EXPECT_EQ(parse({"--description", "a\\nb"}, esm), 2);
    EXPECT_EQ(hedr_text(*esm, 3, 256), "a\nb");

    // 300 characters are cut to 255, which leaves the last of the 256 bytes for the terminator.
    EXPECT_EQ(parse({"--description", std::string(300, 'd')}, esm), 2);
    const uint8_t* p = field_pointer(hedr_of(*esm), 3);
    EXPECT_EQ(hedr_text(*esm, 3, 256), std::string(255, 'd'));
    EXPECT_EQ(p[255], 0);
    EXPECT_EQ(hedr_u32(*esm, 4), 2u);  // the record count after it is untouched
}

TEST_F(FlagsTest, HeaderEditsWithoutHedrDoNothing) {
    using namespace tes3;
    // A header whose only subrecord is no HEDR, and one with a short HEDR.
    for (const Bytes& header : {record("TES3", {{"MAST", "Morrowind.esm"}, {"DATA", u32(0) + u32(0)}}),
                                record("TES3", {{"HEDR", f32(1.3f) + u32(0)}})}) {
        // Anything the reader says about such a header is not tested here, so it is caught and
        // dropped.
        testing::internal::CaptureStderr();
        auto esm = read_esm(File().header_raw(header).record("GLOB", {{"NAME", "x"}}).bytes());
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(esm && esm->header);
        std::vector<std::string> bytesBefore;
        // Taken with the size, so zero bytes and everything after them are compared too.
        for (SubRecord& s : esm->header->subRecords) bytesBefore.emplace_back(s.text(), s.size);
        EXPECT_EQ(parse({"--author", "someone"}, esm), 2);
        EXPECT_EQ(parse({"--description", "something"}, esm), 2);
        // The short HEDR has 8 bytes instead of 300. The file type would fit into them, yet
        // --master must leave it alone as well.
        EXPECT_EQ(parse({"--master"}, esm), 1);
        std::vector<std::string> bytesAfter;
        for (SubRecord& s : esm->header->subRecords) bytesAfter.emplace_back(s.text(), s.size);
        EXPECT_EQ(bytesAfter, bytesBefore);
    }
}

TEST_F(FlagsTest, ReferenceResetsTheHeaderAndLeavesRecordsOut) {
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    g_settings.npcCount = 3;
    // Gives the header an author first, so that the empty text below shows a reset and not just
    // the sample's own empty field.
    EXPECT_EQ(parse({"--author", "someone"}, esm), 2);
    EXPECT_EQ(parse({"--reference"}, esm), 1);

    EXPECT_EQ(g_settings.npcCount, 0);
    EXPECT_EQ(esm->fileName, "");
    EXPECT_EQ(esm->fileSize, 0);
    EXPECT_EQ(esm->markDelete, 1);
    EXPECT_EQ(esm->objectIndexCounter, 1);

    Record* header = esm->header;
    ASSERT_TRUE(header);
    // The header is the one record still written; the others are left out with state 1.
    EXPECT_EQ(header->writeState, 0);
    // The sample's master entry, MAST with its DATA, is gone, and only HEDR is left.
    ASSERT_EQ(header->subCount(), 1);
    SubRecord& hedr = header->subRecords[0];
    ASSERT_TRUE(hedr.type.is("HEDR"));
    float version = 0;
    std::memcpy(&version, hedr.data, 4);
    EXPECT_EQ(version, 1.2f);
    EXPECT_EQ(hedr_u32(*esm, 1), 0u);
    EXPECT_EQ(hedr_text(*esm, 2, 32), "");
    EXPECT_EQ(hedr_text(*esm, 3, 256), "");
    EXPECT_EQ(hedr_u32(*esm, 4), 0u);
    // State 3 must not remain on a header field after the reset, except under exclude_unchanged,
    // which has a test of its own below.
    for (int i = 0; i < hedr.partCount; ++i) EXPECT_NE(hedr.partAt(i).state, 3) << i;

    int others = 0;
    for (int i = 0; i < esm->recordCount; ++i) {
        Record* r = esm->records[i].get();
        if (!r || r == header) continue;
        ++others;
        EXPECT_EQ(r->writeState, 1) << r->id;
        for (SubRecord& s : r->subRecords) {
            // One pass leaves out whole records; only a cell's references
            // are marked on their own.
            EXPECT_EQ(s.writeState, s.type.is("FRMR") ? 1 : 0) << r->id << " " << s.type.text();
        }
    }
    // Makes sure that the loop met both the NPC and the cell; with no records it would have passed
    // without checking anything.
    EXPECT_EQ(others, 2);
}

TEST_F(FlagsTest, ReferenceTwiceAlsoLeavesOutTopLevelSubrecords) {
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    EXPECT_EQ(parse({"--reference2"}, esm), 1);
    int checked = 0;
    for (int i = 0; i < esm->recordCount; ++i) {
        Record* r = esm->records[i].get();
        if (!r || r == esm->header) continue;
        EXPECT_EQ(r->writeState, 1);
        for (SubRecord& s : r->subRecords) {
            // Subrecords inside a reference block are skipped: the second pass is checked on the
            // top level only.
            if (s.topLevel != 1) continue;
            ++checked;
            // NAME stays in, so that a record brought back later can still be identified.
            EXPECT_EQ(s.writeState, s.type.is("NAME") ? 0 : 1) << r->id << " " << s.type.text();
        }
    }
    // NAME and FNAM of the NPC and NAME and DATA of the cell make at least four; fewer would mean
    // the loop skipped some.
    EXPECT_GE(checked, 4);
    EXPECT_EQ(esm->header->writeState, 0);
    EXPECT_EQ(esm->header->subCount(), 1);
}

TEST_F(FlagsTest, ReferenceWithExcludeUnchangedKeepsHedrStates) {
    auto esm = tes3::read_esm(sample_plugin());
    ASSERT_TRUE(esm);
    SubRecord* hedr = hedr_of(*esm);
    // Part 2 is written next, so there must be at least three parts.
    ASSERT_TRUE(hedr && hedr->partCount > 2);
    hedr->partsForWrite()[2].state = 3;
    g_settings.excludeUnchanged = 1;
    parse({"--reference"}, esm);
    // HEDR is looked up again, because the reference removes other header subrecords and a pointer
    // from before might no longer be valid.
    EXPECT_EQ(hedr_of(*esm)->partAt(2).state, 3);

    auto esm2 = tes3::read_esm(sample_plugin());
    // The same starting state with the setting off: now the state must go, which shows that
    // exclude_unchanged alone made the difference.
    hedr_of(*esm2)->partsForWrite()[2].state = 3;
    g_settings.excludeUnchanged = 0;
    parse({"--reference"}, esm2);
    EXPECT_NE(hedr_of(*esm2)->partAt(2).state, 3);
}

TEST_F(FlagsTest, ExtractOptionsKeepWhatTheyFind) {
    for (const char* word : {"--extract", "--query_extract"}) {
        auto esm = tes3::read_esm(sample_plugin());
        ASSERT_TRUE(esm);
        // Marks all records after the header as left out, so a record set back to 0 must have been
        // found by the extract option.
        parse({"--reference"}, esm);
        Record* npc = tes3::record_by_id(*esm, "NPC_", "NPC__fargoth");
        Record* cell = nullptr;
        for (int i = 0; i < esm->recordCount; ++i)
            if (esm->records[i]->type.is("CELL")) cell = esm->records[i].get();
        ASSERT_TRUE(npc && cell);
        ASSERT_EQ(npc->writeState, 1);

        testing::internal::CaptureStdout();
        EXPECT_EQ(parse({word, "fargoth"}, esm), 2);
        const std::string out = testing::internal::GetCapturedStdout();
        // The extract mode lasts for one option only; if it stayed on, a later plain query would
        // bring records back too.
        EXPECT_EQ(g_settings.extractMode, 0) << word;
        EXPECT_EQ(npc->writeState, 0) << word;
        EXPECT_EQ(cell->writeState, 1) << word;
        // Only the query variant prints what it finds.
        EXPECT_EQ(out.find("fargoth") != std::string::npos, std::string(word) == "--query_extract")
            << word << "\n" << out;
    }
}

}  // namespace
