// Tests of "--input": the lines of a text file processed as items of the
// load loop, with options, nested lists and the limits of the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "flags.h"
#include "main.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

/// A fresh folder that is the current folder while the test runs, with three
/// small plugins in it.
class InputListTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_settings = RunSettings{};
        g_exitStatus = 0;
        ASSERT_TRUE(dir_.ok());
        current_.emplace(dir_.dir());
        for (const char* name : {"a.esp", "b.esp", "c.esp", "x.esp"}) {
            std::string glob = std::string(name, 1) + "_global";
            write(name, tes3::File().header(0).record("GLOB", {{"NAME", glob.c_str()}, {"FNAM", "s"}}).bytes());
        }
    }
    void TearDown() override {
        current_.reset();
        g_settings = RunSettings{};
        g_exitStatus = 0;
    }

    /// Writes a file into the current folder.
    static void write(const std::string& name, const std::string& text) { qwtest::write_file(name, text); }
    static void write(const std::string& name, const tes3::Bytes& b) { qwtest::write_file(name, b); }

    /// Runs "--input name" through the parser, capturing both streams.
    int input(const std::string& name, std::unique_ptr<ESM>& esm) {
        std::vector<std::string> texts = {"prog", "--input", name, "out.esp"};
        std::vector<char*> items;
        for (std::string& t : texts) items.push_back(t.data());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int consumed = parse_option(1, static_cast<int>(items.size()), items.data(), esm);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return consumed;
    }

    qwtest::TempDir dir_{"qwlist"};
    std::optional<qwtest::CurrentDir> current_;
    std::string out_;
    std::string err_;
};

TEST_F(InputListTest, OptionsAndFilesOnePerLine) {
    write("list.txt", "--merge_only\n^WEAP;*\na.esp\nb.esp\n");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(input("list.txt", esm), 2);
    ASSERT_TRUE(esm);
    EXPECT_EQ(g_settings.mergeOnly, std::string("^WEAP;*"));
    EXPECT_EQ(esm->fileName, "a.esp");
    EXPECT_EQ(esm->loadLog, "a.esp\nb.esp\n");
    EXPECT_EQ(out_.find("\n    a.esp: "), 0u) << out_;
    EXPECT_NE(out_.find("\n    b.esp: "), std::string::npos) << out_;
    EXPECT_EQ(err_.find("Error opening"), std::string::npos) << err_;
    EXPECT_EQ(g_exitStatus, 0);
}

TEST_F(InputListTest, LastLineCountsWithoutLineBreak) {
    struct Case {
        std::string list;
        std::string loadLog;
    };
    const std::vector<Case> cases = {
        {"a.esp\nx.esp", "a.esp\nx.esp\n"},
        {"x.esp", "x.esp\n"},
        {"a.esp\r\nx.esp\r\n", "a.esp\nx.esp\n"},
        {"a.esp\r\nx.esp\r", "a.esp\nx.esp\n"},
        // Empty lines, also at the start and the end, are skipped.
        {"\n\na.esp\n\n\r\nx.esp\n\n", "a.esp\nx.esp\n"},
    };
    for (const Case& c : cases) {
        write("list.txt", c.list);
        std::unique_ptr<ESM> esm;
        EXPECT_EQ(input("list.txt", esm), 2);
        ASSERT_TRUE(esm) << c.list;
        EXPECT_EQ(esm->loadLog, c.loadLog) << c.list;
        EXPECT_EQ(err_.find("Error opening"), std::string::npos) << c.list << "\n" << err_;
    }
}

TEST_F(InputListTest, OptionAtTheLastLineWithoutArgumentDoesNothing) {
    write("list.txt", "a.esp\n--author");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(input("list.txt", esm), 2);
    ASSERT_TRUE(esm);
    const uint8_t* author = field_pointer(find_subrecord(esm->header, "HEDR"), 2);
    ASSERT_TRUE(author);
    EXPECT_EQ(author[0], 0);
    EXPECT_EQ(esm->loadLog, "a.esp\n");

    // With its argument on the next line it applies.
    write("list.txt", "--author\nsomeone");
    EXPECT_EQ(input("list.txt", esm), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(author)), "someone");
}

TEST_F(InputListTest, OptionAndArgumentOnOneLineAreOneFileName) {
    write("list.txt", "--merge_only ^WEAP;*\na.esp\n");
    std::unique_ptr<ESM> esm;
    input("list.txt", esm);
    EXPECT_EQ(err_, "Error opening --merge_only ^WEAP;*\n");
    EXPECT_FALSE(g_settings.mergeOnly);
    ASSERT_TRUE(esm);
    EXPECT_EQ(esm->loadLog, "a.esp\n");
    EXPECT_EQ(g_exitStatus, 1);
}

TEST_F(InputListTest, MissingListIsReportedAndLoadsNothing) {
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(input("nolist.txt", esm), 2);
    EXPECT_EQ(err_, "Failed to open nolist.txt as a input file.\n");
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(esm);
    EXPECT_EQ(g_exitStatus, 1);

    // A folder cannot be read as a list either.
    fs::create_directory("folder");
    EXPECT_EQ(input("folder", esm), 2);
    EXPECT_EQ(err_, "Failed to open folder as a input file.\n");
    EXPECT_FALSE(esm);
}

TEST_F(InputListTest, NestedListsKeepTheirOrder) {
    write("outer.txt", "--debug\na.esp\n--input\ninner.txt\nc.esp\n");
    write("inner.txt", "--no_merge\nNPC_\nb.esp\n--input\ndeepest.txt");
    write("deepest.txt", "x.esp\n--dup_id_check");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(input("outer.txt", esm), 2);
    ASSERT_TRUE(esm);
    EXPECT_EQ(esm->loadLog, "a.esp\nb.esp\nx.esp\nc.esp\n");
    EXPECT_EQ(g_settings.debugLevel, 1);
    EXPECT_EQ(g_settings.noMerge, std::string("NPC_"));
    EXPECT_EQ(g_settings.dupIdCheck, 1);
    EXPECT_EQ(g_exitStatus, 0);
}

TEST_F(InputListTest, ListNamingItselfIsRefused) {
    // Directly, and through another list under a different spelling.
    write("self.txt", "a.esp\n--debug\n--input\nself.txt\nb.esp\n");
    std::unique_ptr<ESM> esm;
    input("self.txt", esm);
    // Reported once; whatever the merge of b.esp says comes after it.
    const std::string refused = "Input file self.txt is already being read: ignored\n";
    EXPECT_EQ(err_.find(refused), 0u) << err_;
    EXPECT_EQ(err_.find(refused, 1), std::string::npos) << err_;
    ASSERT_TRUE(esm);
    EXPECT_EQ(esm->loadLog, "a.esp\nb.esp\n");
    EXPECT_EQ(g_settings.debugLevel, 1);

    write("one.txt", "--input\ntwo.txt\n");
    write("two.txt", "--input\n./one.txt\n");
    std::unique_ptr<ESM> none;
    input("one.txt", none);
    EXPECT_EQ(err_, "Input file ./one.txt is already being read: ignored\n");

    // Once a list is done it may be read again.
    write("twice.txt", "--input\nflag.txt\n--input\nflag.txt\n");
    write("flag.txt", "--debug\n");
    g_settings.debugLevel = 0;
    input("twice.txt", none);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(g_settings.debugLevel, 2);
}

// Lists naming lists: a chain of up to 100 lists is read, a deeper one is
// refused at the 101st with a message instead of running the stack out (a
// chain of thousands of lists once crashed).
TEST_F(InputListTest, NestingDeeperThanTheLimitIsRefused) {
    struct Case {
        int lists;  // lists in the chain; the last one names a.esp
        bool loaded;
    };
    for (const Case& c : {Case{100, true}, Case{101, false}, Case{20000, false}}) {
        SCOPED_TRACE(std::to_string(c.lists) + " lists");
        g_exitStatus = 0;
        const std::string prefix = "l" + std::to_string(c.lists) + "_";
        for (int i = 0; i < c.lists; ++i) {
            const std::string next = i + 1 < c.lists ? "--input\n" + prefix + std::to_string(i + 1) + ".txt\n" : "a.esp\n";
            write(prefix + std::to_string(i) + ".txt", next + "--debug\n");
        }
        std::unique_ptr<ESM> esm;
        EXPECT_EQ(input(prefix + "0.txt", esm), 2);
        EXPECT_EQ(!!esm, c.loaded);
        if (c.loaded) {
            EXPECT_EQ(err_, "");
            EXPECT_EQ(g_exitStatus, 0);
            EXPECT_EQ(g_settings.debugLevel, 100);
        } else {
            EXPECT_EQ(err_, "Input file " + prefix + "100.txt nested more than 100 lists deep: ignored\n");
            EXPECT_EQ(g_exitStatus, 1);
            // The lists above the refused one are read to their end.
            EXPECT_EQ(g_settings.debugLevel, 100);
        }
        g_settings = RunSettings{};
    }
}

TEST_F(InputListTest, LongListsAreTakenWhole) {
    // More lines than 25,599 items and more text than 102,400 bytes.
    std::string list;
    for (int i = 0; i < 30000; ++i) list += "--debug\n";
    list += std::string(300, 'n') + "\n";  // a long line, one name
    list += "a.esp";
    write("long.txt", list);
    ASSERT_GT(list.size(), 102400u);
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(input("long.txt", esm), 2);
    EXPECT_EQ(g_settings.debugLevel, 30000);
    EXPECT_NE(err_.find("Error opening " + std::string(300, 'n') + "\n"), std::string::npos);
    ASSERT_TRUE(esm);
    EXPECT_EQ(esm->loadLog, "a.esp\n");
}

TEST_F(InputListTest, EmptyListDoesNothing) {
    write("empty.txt", "");
    std::unique_ptr<ESM> esm;
    EXPECT_EQ(input("empty.txt", esm), 2);
    EXPECT_FALSE(esm);
    EXPECT_EQ(out_ + err_, "");
    EXPECT_EQ(g_exitStatus, 0);
}

TEST_F(InputListTest, ListAddsToLoadedData) {
    auto esm = tes3::read_file("a.esp");
    ASSERT_TRUE(esm);
    esm->loadLog = "a.esp\n";
    write("list.txt", "a.esp\nb.esp\n");
    EXPECT_EQ(input("list.txt", esm), 2);
    ASSERT_TRUE(esm);
    EXPECT_EQ(esm->fileName, "a.esp");
    // a.esp was loaded before and is skipped without a message.
    EXPECT_EQ(esm->loadLog, "a.esp\nb.esp\n");
    EXPECT_EQ(out_.find("a.esp: "), std::string::npos) << out_;
}

}  // namespace
