// The disabled-NPC fix: the injected script, the SCRI given to NPCs without a
// script, the fix added to an NPC's own script, and that the writer's two
// passes (and a second write) never apply anything twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "esm_readwrite.h"
#include "esm_readwrite_write.h"
#include "main.h"
#include "merge_fixscript.h"
#include "sort.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

// The expected bytes, written out here on their own so that a slip in the
// program's tables shows.
const Bytes kCompiled = {0x06, 0x01, 0x03, 0x09, 0x20, 0x73, 0x01, 0x00, 0x20, 0x3D,
                         0x3D, 0x20, 0x30, 0xDB, 0x10, 0xDA, 0x10, 0x05, 0x01, 0x73,
                         0x01, 0x00, 0x02, 0x20, 0x31, 0x09, 0x01, 0x01, 0x01};
// This is the whole text of the fix script, compared with a terminating zero byte through text().
// It holds 125 characters, so the SCTX that carries it is 126 bytes long. It indents with tabs
// where the lines added to other scripts use spaces, so the two texts have to be kept apart.
const char kSource[] =
    "Begin QW_disabled_fix\r\n  short QW_firstRun\r\n  if ( QW_firstRun == 0 )\r\n\tdisable\r\n"
    "\tenable\r\n\tset QW_firstRun to 1\r\n  endif\r\nEnd";
// These lines go into the source text of an existing script. They begin with a line break because
// they are put at the end of the begin line, and they end with another, so a blank line follows
// before the script's own text goes on.
const std::string kFixLines =
    "\r\n;Should fix the situations where the NPC's are present but\r\n;you can't seem to talk to "
    "them without crashing the game.\r\n  short QW_firstRun\r\n  if ( QW_firstRun == 0 )\r\n"
    "    disable\r\n    enable\r\n    set QW_firstRun to 1\r\n  endif\r\n";

/// The compiled fix with local variable v (16-bit, low byte first).
Bytes fragment(uint16_t v) {
    // Only the first 27 of the 29 bytes belong to the fragment. The last two close the standalone
    // script and would be wrong in front of another script's code, which brings its own ending.
    Bytes b(kCompiled.begin(), kCompiled.begin() + 27);
    // The variable number occurs twice in the code, at bytes 6 and 7 and again at 20 and 21, and
    // both places must agree. For v = 300, which is 0x012C, the low bytes become 0x2C and the high
    // bytes 0x01.
    b[6] = b[20] = static_cast<uint8_t>(v & 0xff);
    b[7] = b[21] = static_cast<uint8_t>(v >> 8);
    return b;
}

// Builds the 52 bytes of a script header: the name padded to 32 bytes, then five 32-bit numbers.
// The tests rely on this order, with the three variable counts first, then the size of the
// compiled code, then the size of the variable name list.
Bytes schd(const char* name, int32_t shorts, int32_t longs, int32_t floats, int32_t dataSize,
           int32_t varSize) {
    return fixed(name, 32) + i32(shorts) + i32(longs) + i32(floats) + i32(dataSize) + i32(varSize);
}

// A missing subrecord gives empty bytes, so a comparison with the expected content fails with a
// readable message instead of crashing the test run.
Bytes sub_bytes(const SubRecord* s) { return s ? Bytes(s->data, s->data + s->size) : Bytes{}; }

// The length comes from the subrecord's size and not from a terminator, so a stray zero byte
// inside or after the source text shows up in the comparison.
std::string sub_text(const SubRecord* s) {
    return s ? std::string(reinterpret_cast<const char*>(s->data), s->size) : std::string();
}

/// Everything the writer would serialise or decide on, as one text. The
/// records are taken in ID order, so that a new sort does not count as a
/// change.
std::string snapshot(const ESM& esm) {
    // One string is built per record and the strings are sorted afterwards, which is what makes
    // the result independent of array order. Two records that are exactly equal still give two
    // entries, so a duplicated record is noticed.
    std::vector<std::string> records;
    for (int i = 0; i < esm.recordCount; ++i) {
        const Record* r = esm.records[i].get();
        if (!r) continue;
        std::string out = r->type.text();
        out += ' ';
        out += r->id;
        out += " w" + std::to_string(r->writeState) + ":";
        for (const SubRecord& s : r->subRecords) {
            out += " ";
            out += s.type.text();
            // The size and the states are part of the text as well as the data, so a record
            // switched from left out to written counts as a change. Fields not listed here, such
            // as fromMaster, source and index, can change without any snapshot noticing.
            out += "/" + std::to_string(s.size) + "/" + std::to_string(s.writeState) + "/" +
                   std::to_string(s.topLevel) + "=";
            out.append(reinterpret_cast<const char*>(s.data), s.size);
        }
        out += "\n";
        records.push_back(std::move(out));
    }
    std::sort(records.begin(), records.end());
    std::string all;
    for (const std::string& r : records) all += r;
    return all;
}

/// What the writer does with the fix: after the sort the script is
/// injected, then each pass hands every written NPC over, in array order.
/// Returns the snapshot after each pass.
std::vector<std::string> run_like_writer(ESM& esm) {
    std::vector<std::string> snaps;
    // The sort comes first because the injected script is appended at the end of the array. On a
    // second run over the same data the script is already there and is sorted with the rest.
    sort_records(esm);
    inject_fix_script(esm);
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < esm.recordCount; ++i) {
            Record* r = esm.records[i].get();
            // Records with a writeState other than 0 are not going to be written, so they are
            // passed over. A test that wants an NPC handled here must make sure its state is 0.
            if (r && r->writeState == 0 && r->type.is("NPC_")) apply_fix_to_npc(*r, esm);
        }
        // Snapshot 0 shows the data after the first pass, which is where the changes happen.
        // Snapshot 1 must equal it, or the second pass applied something again.
        snaps.push_back(snapshot(esm));
    }
    return snaps;
}

Record* npc_named(ESM& esm, const char* name) {
    // An ID is the four-letter type, an underscore and the name. The type NPC_ already ends in an
    // underscore, hence the two in a row: "fargoth" becomes "NPC__fargoth".
    return record_by_id(esm, "NPC_", (std::string("NPC__") + name).c_str());
}

int count_fix_scripts(ESM& esm) {
    int n = 0;
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        // The comparison ignores case like the program's own lookup, so a script named
        // "qw_DISABLED_fix" counts as the fix script too.
        if (r && r->type.is("SCPT") && strcasecmp(r->id, "SCPT_QW_disabled_fix") == 0) ++n;
    }
    return n;
}

// The settings are global and reading a file changes them, npcCount for one. They are reset before
// and after each test so that no test depends on which ones ran earlier.
class FixScriptTest : public ::testing::Test {
protected:
    void SetUp() override { g_settings = RunSettings{}; }
    void TearDown() override { g_settings = RunSettings{}; }
};

Bytes npc_data() { return zeros(12); }

}  // namespace

// ---------------------------------------------------------------------------
// The fix script record.

TEST_F(FixScriptTest, TemplateIsTheFixScriptRecordByteForByte) {
    // The size adds up from a 16-byte record header and 251 bytes of data: four subrecord headers
    // of 8 bytes, then 52 for SCHD, 12 for SCVR, 29 for SCDT and 126 for SCTX. The header passed
    // to schd() has to repeat the 29 and the 12.
    Bytes expected = record(
        "SCPT", {{"SCHD", schd("QW_disabled_fix", 1, 0, 0, 29, 12)},
                 {"SCVR", text("QW_firstRun")},
                 {"SCDT", kCompiled},
                 {"SCTX", text(kSource)}});
    ASSERT_EQ(expected.size(), 16u + 251u);
    size_t size = 0;
    const uint8_t* raw = fix_script_template(&size);
    EXPECT_EQ(Bytes(raw, raw + size), expected);

    // The fix script has a single local variable, number 1, so the fragment for variable 1 must be
    // identical to the start of the script's own compiled code.
    uint8_t f[27];
    fix_fragment(f, 1);
    EXPECT_EQ(Bytes(f, f + 27), Bytes(kCompiled.begin(), kCompiled.begin() + 27));
    EXPECT_EQ(std::string(fix_source_text()), kFixLines);
    // The length is fixed here as a plain number because a later test adds 230 to the size of a
    // source text.
    EXPECT_EQ(kFixLines.size(), 230u);
}

// The name "zzz" comes after "QW_disabled_fix" in the alphabet, so finding the new record at the
// old end of the array shows that it was appended and not slotted in by name.
TEST_F(FixScriptTest, InjectedScriptIsAppendedAfterTheSortedRecords) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("NPC_", {{"NAME", "fargoth"}, {"NPDT", npc_data()}})
                            .record("SCPT", {{"SCHD", schd("zzz", 0, 0, 0, 0, 0)}, {"SCDT", Bytes{}}})
                            .record("GMST", {{"NAME", "g"}, {"STRV", "x"}})
                            .bytes());
    ASSERT_TRUE(esm);
    EXPECT_EQ(g_settings.npcCount, 1);
    // The option is set only after reading, when npcCount already holds the one NPC. Injection
    // needs both of them.
    g_settings.disabledFix = 1;
    sort_records(*esm);
    int before = esm->recordCount;

    testing::internal::CaptureStdout();
    inject_fix_script(*esm);
    // The message has no line break, since the writer's progress output goes on in the same line.
    // Its text is not the record's ID, which has "QW_" in it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Injecting SCPT_disabled_fix:");

    ASSERT_EQ(esm->recordCount, before + 1);
    Record* s = esm->records[before].get();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->id, "SCPT_QW_disabled_fix");
    EXPECT_TRUE(s->type.is("SCPT"));
    EXPECT_EQ(s->esm, esm.get());
    EXPECT_EQ(s->writeState, 0);
    // The size covers the four subrecords with their headers but not the 16-byte record header.
    EXPECT_EQ(s->dataSize, 251u);
    EXPECT_EQ(s->header1, 0u);
    EXPECT_EQ(s->flags, 0u);
    ASSERT_EQ(s->subCount(), 4);
    const char* tags[] = {"SCHD", "SCVR", "SCDT", "SCTX"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(s->subRecords[i].type.is(tags[i])) << i;
        EXPECT_EQ(s->subRecords[i].fromMaster, 1) << i;
        EXPECT_EQ(s->subRecords[i].writeState, 0) << i;
    }
    EXPECT_EQ(sub_bytes(&s->subRecords[0]), schd("QW_disabled_fix", 1, 0, 0, 29, 12));
    EXPECT_EQ(sub_bytes(&s->subRecords[1]), text("QW_firstRun"));
    EXPECT_EQ(sub_bytes(&s->subRecords[2]), kCompiled);
    EXPECT_EQ(sub_bytes(&s->subRecords[3]), text(kSource));
}

// The setting is switched on after the file has been read, so the injected script is the only
// record that gets parsed under it. It has to come out with writeState 0, or NPCs would point to a
// script that is absent from the output.
TEST_F(FixScriptTest, InjectedScriptIsWrittenEvenWhenUnchangedRecordsAreLeftOut) {
    auto esm = read_esm(File().header(0).record("NPC_", {{"NAME", "a"}}).bytes());
    ASSERT_TRUE(esm);
    g_settings.disabledFix = 1;
    g_settings.excludeUnchanged = 1;  // record_parse would leave the record out
    sort_records(*esm);
    testing::internal::CaptureStdout();
    inject_fix_script(*esm);
    testing::internal::GetCapturedStdout();
    Record* s = record_by_id(*esm, "SCPT", "SCPT_QW_disabled_fix");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->writeState, 0);
}

TEST_F(FixScriptTest, InjectionOnlyWhenOnWithNpcsAndNotPresent) {
    struct Case {
        int disabledFix;
        int npcCount;
        const char* existing;  // name of a script already in the data, or none
        bool injected;
    };
    // Both non-zero values of disabledFix inject the script. The last row shows that the whole
    // name is compared: a script whose name merely starts with the fix script's name does not
    // prevent the injection.
    const Case cases[] = {
        {0, 3, nullptr, false},
        {1, 0, nullptr, false},
        {1, 3, nullptr, true},
        {2, 3, nullptr, true},
        {1, 3, "QW_disabled_fix", false},
        {1, 3, "qw_DISABLED_fix", false},  // the lookup ignores case
        {1, 3, "QW_disabled_fix2", true},
    };
    for (const Case& c : cases) {
        g_settings = RunSettings{};
        File f;
        f.header(0).record("NPC_", {{"NAME", "a"}});
        if (c.existing) f.record("SCPT", {{"SCHD", schd(c.existing, 0, 0, 0, 0, 0)}, {"SCDT", Bytes{}}});
        auto esm = read_esm(f.bytes());
        ASSERT_TRUE(esm);
        g_settings.disabledFix = c.disabledFix;
        // The counter is overwritten after reading, although the data holds one NPC in every case.
        // The row with npcCount 0 therefore proves that the counter decides and not a search
        // through the records.
        g_settings.npcCount = c.npcCount;
        sort_records(*esm);
        int before = esm->recordCount;
        // Two of the cases start with a matching script already present, so the later check
        // compares the growth in number and not the number itself.
        int scripts = count_fix_scripts(*esm);

        testing::internal::CaptureStdout();
        inject_fix_script(*esm);
        inject_fix_script(*esm);  // a second call finds the first
        std::string out = testing::internal::GetCapturedStdout();

        SCOPED_TRACE(std::to_string(c.disabledFix) + " " + std::to_string(c.npcCount) + " " +
                     (c.existing ? c.existing : "-"));
        EXPECT_EQ(esm->recordCount, before + (c.injected ? 1 : 0));
        EXPECT_EQ(count_fix_scripts(*esm), scripts + (c.injected ? 1 : 0));
        // Both calls were captured together, so this also shows that the second call printed
        // nothing.
        EXPECT_EQ(out, c.injected ? "Injecting SCPT_disabled_fix:" : "");
    }
}

// ---------------------------------------------------------------------------
// NPCs without a script of their own.

TEST_F(FixScriptTest, NpcWithoutScriptGetsScriUnlessOnScriptOnlyOrPlayer) {
    struct Case {
        int disabledFix;
        const char* name;
        bool getsScri;
    };
    // Value 1 gives the script to NPCs that have none, while value 2 only touches scripts that
    // exist. The player is excluded whatever the case of the name, but by the whole name, so
    // "player2" is treated like any other NPC.
    const Case cases[] = {
        {1, "fargoth", true},  {2, "fargoth", false}, {1, "player", false},
        {1, "PLAYER", false},  {2, "Player", false},  {1, "player2", true},
    };
    for (const Case& c : cases) {
        g_settings = RunSettings{};
        auto esm = read_esm(File().header(0).record("NPC_", {{"NAME", c.name}, {"NPDT", npc_data()}}).bytes());
        ASSERT_TRUE(esm);
        g_settings.disabledFix = c.disabledFix;
        Record* npc = npc_named(*esm, c.name);
        ASSERT_NE(npc, nullptr);
        // No script was injected beforehand. The SCRI is added on the strength of the setting and
        // the NPC's name alone, so making sure that the script exists is left to
        // inject_fix_script.
        apply_fix_to_npc(*npc, *esm);

        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.disabledFix));
        // NAME and NPDT are there from the start, so the new subrecord is the third and sits at
        // index 2.
        ASSERT_EQ(npc->subCount(), c.getsScri ? 3 : 2);
        if (!c.getsScri) continue;
        const SubRecord& s = npc->subRecords[2];
        EXPECT_TRUE(s.type.is("SCRI"));
        // The size is 15 characters plus the terminating zero. The byte after it, data[16], must
        // be readable and zero as well, so the buffer is one byte larger than the size says.
        EXPECT_EQ(s.size, 16u);
        EXPECT_EQ(sub_bytes(&s), text("QW_disabled_fix"));
        EXPECT_EQ(s.data[16], 0);
        EXPECT_EQ(s.fromMaster, 1);
        EXPECT_STREQ(source_name(s.source), "Quiltwarden");
        // The new subrecord stands on its own at the top level, and -1 in both links means that it
        // has no neighbours in a block. Its index must match its real position in the list.
        EXPECT_EQ(s.topLevel, 1);
        EXPECT_EQ(s.blockPrev, -1);
        EXPECT_EQ(s.blockNext, -1);
        EXPECT_EQ(s.index, 2);
        EXPECT_EQ(s.rootRecord, npc);
        EXPECT_EQ(s.writeState, 0);
    }
}

TEST_F(FixScriptTest, NpcGivenTheScriptIsBroughtBackIntoTheOutput) {
    auto esm = read_esm(File().header(0).record("NPC_", {{"NAME", "a"}, {"NPDT", npc_data()}}).bytes());
    ASSERT_TRUE(esm);
    g_settings.disabledFix = 1;
    Record* npc = npc_named(*esm, "a");
    ASSERT_NE(npc, nullptr);
    // Reference data: everything left out until something keeps it.
    esm->markDelete = 1;
    // Record and subrecord are both marked as left out by hand. Giving the NPC a script is a
    // change, so both marks have to be cleared; with only the record's mark cleared, the NPC could
    // be written without its NAME.
    npc->writeState = 1;
    npc->subRecords[0].writeState = 1;
    apply_fix_to_npc(*npc, *esm);
    EXPECT_EQ(npc->writeState, 0);
    EXPECT_EQ(npc->subRecords[0].writeState, 0);
    EXPECT_TRUE(npc->subRecords.back().type.is("SCRI"));
}

// Without a NAME it cannot be told whether the NPC is the player, so nothing is added. An NPC
// whose script cannot be found keeps its SCRI as it is and is not switched over to the fix script.
TEST_F(FixScriptTest, NpcWithoutNameOrWithMissingScriptIsLeftAlone) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("NPC_", {{"FNAM", "Nameless"}, {"NPDT", npc_data()}})
                            .record("NPC_", {{"NAME", "b"}, {"SCRI", "no_such_script"}})
                            .bytes());
    ASSERT_TRUE(esm);
    g_settings.disabledFix = 1;
    sort_records(*esm);
    std::string before = snapshot(*esm);
    for (int i = 0; i < esm->recordCount; ++i)
        if (esm->records[i]->type.is("NPC_")) apply_fix_to_npc(*esm->records[i], *esm);
    EXPECT_EQ(snapshot(*esm), before);
}

// ---------------------------------------------------------------------------
// NPCs with a script: the fix goes into the script.

TEST_F(FixScriptTest, ScriptOfAnNpcGetsCodeVariableHeaderAndSourceLines) {
    // The script has 2 shorts, 1 long and no float, so the new variable gets number 2 + 1 + 0 + 1
    // = 4. The names "a", "b" and "c" with their terminators take 6 bytes, the same value as in
    // the header.
    const Bytes code = {0x01, 0x02, 0x03, 0x04, 0x05};
    const Bytes vars = text("a") + text("b") + text("c");
    for (int disabledFix : {1, 2}) {
        SCOPED_TRACE(disabledFix);
        g_settings = RunSettings{};
        g_settings.disabledFix = disabledFix;
        // 2 shorts, 1 long, no float.
        auto esm = read_esm(File()
                                .header(0)
                                .record("NPC_", {{"NAME", "guard"}, {"SCRI", "myScript"}})
                                .record("SCPT", {{"SCHD", schd("myScript", 2, 1, 0, 5, 6)},
                                                 {"SCVR", vars},
                                                 {"SCDT", code},
                                                 {"SCTX", chars("Begin myScript\r\nshort a\r\nEnd")}})
                                .bytes());
        ASSERT_TRUE(esm);
        Record* npc = npc_named(*esm, "guard");
        Record* script = record_by_id(*esm, "SCPT", "SCPT_myScript");
        ASSERT_TRUE(npc && script);
        int npcSubs = npc->subCount();
        apply_fix_to_npc(*npc, *esm);

        EXPECT_EQ(npc->subCount(), npcSubs);  // the NPC itself keeps its script
        // The new variable is counted as a float, the last of the three kinds, although the source
        // lines declare it short and the fix script's own header counts it as a short. The code
        // grows by the 27 bytes of the fragment and the name list by the 12 bytes of "QW_firstRun"
        // with its terminator.
        EXPECT_EQ(sub_bytes(find_subrecord(script, "SCHD")), schd("myScript", 2, 1, 1, 5 + 27, 6 + 12));
        Bytes scdt = sub_bytes(find_subrecord(script, "SCDT"));
        // The fragment goes in front of the old code, which follows unchanged. The old variables
        // keep their numbers because the new one comes after them.
        EXPECT_EQ(scdt, fragment(4) + code);
        EXPECT_EQ(scdt[6], 4);
        EXPECT_EQ(scdt[20], 4);
        EXPECT_EQ(find_subrecord(script, "SCDT")->size, 32u);
        EXPECT_EQ(sub_bytes(find_subrecord(script, "SCVR")), vars + text("QW_firstRun"));
        // The added lines go between the begin line and its own line break, so that break now
        // follows the last added line.
        EXPECT_EQ(sub_text(find_subrecord(script, "SCTX")),
                  "Begin myScript" + kFixLines + "\r\nshort a\r\nEnd");
        EXPECT_EQ(find_subrecord(script, "SCTX")->size, 28u + 230u);
        EXPECT_EQ(script->subCount(), 4);
    }
}

TEST_F(FixScriptTest, SourceLinesFollowTheBeginLine) {
    struct Case {
        const char* source;
        const char* before;  // the expected text is before + fix lines + after
        const char* after;
        bool inserted;
    };
    // The place is the first carriage return or line feed after the begin word, so all three
    // styles of line ending work. A source without such a place is left as it is, because there is
    // no line to put the text behind.
    const Case cases[] = {
        {"Begin foo\r\nshort a\r\nEnd", "Begin foo", "\r\nshort a\r\nEnd", true},
        {"begin foo\nEnd", "begin foo", "\nEnd", true},
        {"BEGIN foo\rEnd", "BEGIN foo", "\rEnd", true},
        {"; header\r\nbegin foo\r\nend", "; header\r\nbegin foo", "\r\nend", true},
        // A line that starts with "begin " wins over an earlier "begin " in
        // the middle of a line.
        {"; begin here\r\nBegin foo\r\nEnd", "; begin here\r\nBegin foo", "\r\nEnd", true},
        {"; begin here, no line starts with it\r\nEnd", "; begin here, no line starts with it", "\r\nEnd",
         true},
        {"Begin foo", nullptr, nullptr, false},           // the text ends on the begin line
        {"short a\r\nEnd", nullptr, nullptr, false},      // no begin line at all
        {"Beginfoo\r\nEnd", nullptr, nullptr, false},     // "begin" must be followed by a space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        g_settings = RunSettings{};
        g_settings.disabledFix = 1;
        auto esm = read_esm(File()
                                .header(0)
                                .record("SCPT", {{"SCHD", schd("foo", 0, 0, 0, 1, 0)},
                                                 {"SCDT", Bytes{0x09}},
                                                 {"SCTX", chars(c.source)}})
                                .bytes());
        ASSERT_TRUE(esm);
        Record* script = record_by_id(*esm, "SCPT", "SCPT_foo");
        ASSERT_NE(script, nullptr);
        // The script is handed over directly, without an NPC, since only the handling of its
        // source text matters here.
        apply_fix_to_script(*script);
        std::string expected =
            c.inserted ? std::string(c.before) + kFixLines + c.after : std::string(c.source);
        EXPECT_EQ(sub_text(find_subrecord(script, "SCTX")), expected);
        // The compiled code, variable and header change in every case.
        EXPECT_EQ(sub_bytes(find_subrecord(script, "SCDT")), fragment(1) + Bytes{0x09});
        EXPECT_EQ(sub_bytes(find_subrecord(script, "SCHD")), schd("foo", 0, 0, 1, 28, 12));
    }
}

// A missing variable list is created and appended as the last subrecord, while a missing source
// text is not made up. That gives 3 subrecords: SCHD, SCDT and the new SCVR.
TEST_F(FixScriptTest, ScriptWithoutVariablesOrSourceGetsNewVariableList) {
    g_settings.disabledFix = 1;
    auto esm = read_esm(File()
                            .header(0)
                            .record("SCPT", {{"SCHD", schd("bare", 0, 0, 0, 2, 0)}, {"SCDT", Bytes{0x09, 0x01}}})
                            .bytes());
    ASSERT_TRUE(esm);
    Record* script = record_by_id(*esm, "SCPT", "SCPT_bare");
    ASSERT_NE(script, nullptr);
    apply_fix_to_script(*script);
    ASSERT_EQ(script->subCount(), 3);
    const SubRecord& scvr = script->subRecords[2];
    EXPECT_TRUE(scvr.type.is("SCVR"));
    EXPECT_EQ(sub_bytes(&scvr), text("QW_firstRun"));
    EXPECT_EQ(scvr.fromMaster, 1);
    EXPECT_STREQ(source_name(scvr.source), "Quiltwarde");
    EXPECT_EQ(scvr.topLevel, 1);
    EXPECT_EQ(scvr.blockPrev, -1);
    EXPECT_EQ(scvr.blockNext, -1);
    EXPECT_EQ(scvr.index, 2);
    // The header had no variables, so the new one is number 1 and the only float. The sizes become
    // 2 + 27 = 29 and 0 + 12 = 12.
    EXPECT_EQ(sub_bytes(find_subrecord(script, "SCHD")), schd("bare", 0, 0, 1, 29, 12));
    EXPECT_EQ(sub_bytes(find_subrecord(script, "SCDT")), fragment(1) + (Bytes{0x09, 0x01}));
}

TEST_F(FixScriptTest, ScriptAlreadyFixedOrUnfixableIsLeftAlone) {
    struct Case {
        const char* what;
        int disabledFix;
        const char* type;
        bool withSchd;
        Bytes scdt;  // empty: no SCDT
    };
    // The first four rows show that the fragment is recognised whatever variable number it
    // carries. The header built below counts 3 variables, so a test for the next free number alone
    // would miss 1, 255 and 300. The remaining rows each lack one condition for applying the fix.
    const Case cases[] = {
        {"fixed with variable 1", 1, "SCPT", true, fragment(1) + Bytes{0x09, 0x01}},
        {"fixed with variable 4", 1, "SCPT", true, fragment(4)},
        {"fixed with variable 255", 2, "SCPT", true, fragment(255) + Bytes{0x01}},
        {"fixed with variable 300", 1, "SCPT", true, fragment(300) + Bytes{0x01}},
        {"no SCHD", 1, "SCPT", false, Bytes{0x01, 0x02}},
        {"no SCDT", 1, "SCPT", true, Bytes{}},
        {"fix off", 0, "SCPT", true, Bytes{0x01, 0x02}},
        {"not a script", 1, "ACTI", true, Bytes{0x01, 0x02}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_settings = RunSettings{};
        g_settings.disabledFix = c.disabledFix;
        std::vector<Sub> subs;
        // The header is left out in one case, so the record is later fetched by its position after
        // the file header instead of by an ID.
        if (c.withSchd) subs.emplace_back("SCHD", schd("s", 3, 0, 0, int32_t(c.scdt.size()), 0));
        subs.emplace_back("NAME", "s");
        if (!c.scdt.empty()) subs.emplace_back("SCDT", c.scdt);
        subs.emplace_back("SCTX", chars("Begin s\r\nEnd"));
        auto esm = read_esm(File().header(0).record(c.type, subs).bytes());
        ASSERT_TRUE(esm);
        ASSERT_EQ(esm->recordCount, 2);
        Record* r = esm->records[1].get();
        std::string before = snapshot(*esm);
        // The function checks the setting and the record type itself, so callers need not do so
        // first.
        apply_fix_to_script(*r);
        EXPECT_EQ(snapshot(*esm), before);
    }
}

// With 250 shorts and 50 longs the new variable is number 301, or 0x012D, which no longer fits in
// one byte. It must be stored as 0x2D followed by 0x01.
TEST_F(FixScriptTest, FragmentIndexIsSixteenBitsAndRecognisedAgain) {
    g_settings.disabledFix = 1;
    auto esm = read_esm(File()
                            .header(0)
                            .record("SCPT", {{"SCHD", schd("many", 250, 50, 0, 1, 0)}, {"SCDT", Bytes{0x09}}})
                            .bytes());
    ASSERT_TRUE(esm);
    Record* script = record_by_id(*esm, "SCPT", "SCPT_many");
    ASSERT_NE(script, nullptr);
    apply_fix_to_script(*script);
    Bytes scdt = sub_bytes(find_subrecord(script, "SCDT"));
    ASSERT_EQ(scdt.size(), 28u);
    EXPECT_EQ(scdt, fragment(301) + Bytes{0x09});
    EXPECT_EQ(scdt[6], 0x2D);
    EXPECT_EQ(scdt[7], 0x01);
    std::string once = snapshot(*esm);
    // The header now counts 301 variables, so a second application would use number 302 and add
    // another 27 bytes. Recognition has to accept a high byte other than zero to prevent that.
    apply_fix_to_script(*script);
    EXPECT_EQ(snapshot(*esm), once);
}

TEST_F(FixScriptTest, ScriptHeaderThatCannotBeAddressedIsLeftAlone) {
    g_settings.disabledFix = 1;
    struct Case {
        const char* what;
        Bytes header;
    };
    // The first header is 40 bytes long instead of 52, so not all of its numbers are there. Counts
    // of -5 give no usable variable number, and 70001 is above the 65535 that 16 bits can hold. In
    // each case the code must stay untouched too, or it would use a variable that the header does
    // not declare.
    const Case cases[] = {
        {"header cut short", fixed("short", 32) + i32(1) + i32(0)},
        {"negative counts", schd("neg", -5, 0, 0, 1, 0)},
        {"too many variables", schd("huge", 70000, 0, 0, 1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto esm = read_esm(File().header(0).record("SCPT", {{"SCHD", c.header}, {"SCDT", Bytes{0x09}}}).bytes());
        ASSERT_TRUE(esm);
        Record* script = esm->records[1].get();
        std::string before = snapshot(*esm);
        apply_fix_to_script(*script);
        EXPECT_EQ(snapshot(*esm), before);
    }
}

TEST_F(FixScriptTest, ScriptLeftOutAsUnchangedIsWrittenOnceFixed) {
    // Set before reading this time, so that both records start out as unchanged and left out. The
    // assertion further down confirms this for the script.
    g_settings.excludeUnchanged = 1;
    auto esm = read_esm(File()
                            .header(0)
                            .record("NPC_", {{"NAME", "guard"}, {"SCRI", "s"}})
                            .record("SCPT", {{"SCHD", schd("s", 0, 0, 0, 1, 0)}, {"SCDT", Bytes{0x09}}})
                            .bytes());
    ASSERT_TRUE(esm);
    g_settings.disabledFix = 1;
    Record* npc = npc_named(*esm, "guard");
    Record* script = record_by_id(*esm, "SCPT", "SCPT_s");
    ASSERT_TRUE(npc && script);
    ASSERT_EQ(script->writeState, 1);
    npc->writeState = 0;  // changed by a merge
    apply_fix_to_npc(*npc, *esm);
    // The NPC is written, so its script has to be written as well, or the fix would exist only in
    // memory.
    EXPECT_EQ(script->writeState, 0);
    EXPECT_EQ(find_subrecord(script, "SCDT")->size, 28u);
}

// ---------------------------------------------------------------------------
// The writer's two passes, and writing twice.

TEST_F(FixScriptTest, SecondPassAndSecondWriteChangeNothing) {
    // NPCs "b" and "c" name the same script in different case, so two runs of two passes reach it
    // eight times. Any missed recognition would show as a longer script.
    const Bytes sharedCode = {0x09, 0x01};
    for (int disabledFix : {1, 2}) {
        for (int fullScan : {0, 1}) {
            SCOPED_TRACE("disabledFix " + std::to_string(disabledFix) + " fullScan " + std::to_string(fullScan));
            g_settings = RunSettings{};
            auto esm = read_esm(File()
                                    .header(0)
                                    .record("NPC_", {{"NAME", "a"}, {"NPDT", npc_data()}})
                                    .record("NPC_", {{"NAME", "b"}, {"SCRI", "shared"}})
                                    .record("NPC_", {{"NAME", "c"}, {"SCRI", "Shared"}})
                                    .record("NPC_", {{"NAME", "Player"}, {"SCRI", "playerScript"}})
                                    .record("NPC_", {{"NAME", "d"}, {"SCRI", "missing"}})
                                    .record("SCPT", {{"SCHD", schd("shared", 0, 0, 2, 2, 4)},
                                                     {"SCVR", text("x") + text("y")},
                                                     {"SCDT", sharedCode},
                                                     {"SCTX", chars("begin shared\r\nend")}})
                                    .record("SCPT", {{"SCHD", schd("playerScript", 0, 0, 0, 2, 0)},
                                                     {"SCDT", sharedCode}})
                                    .bytes());
            ASSERT_TRUE(esm);
            g_settings.disabledFix = disabledFix;
            g_settings.fullScan = fullScan;

            testing::internal::CaptureStdout();
            std::vector<std::string> first = run_like_writer(*esm);
            std::vector<std::string> second = run_like_writer(*esm);
            std::string out = testing::internal::GetCapturedStdout();

            // The message appears once for both runs together, because the second run finds the
            // script that the first one added.
            EXPECT_EQ(out, "Injecting SCPT_disabled_fix:");
            // The state after the very first pass is the reference for the other three, so a
            // change in any later pass fails here.
            EXPECT_EQ(first[1], first[0]);
            EXPECT_EQ(second[0], first[0]);
            EXPECT_EQ(second[1], first[0]);
            EXPECT_EQ(count_fix_scripts(*esm), 1);

            // The shared script is fixed once, for both NPCs.
            Record* shared = record_by_id(*esm, "SCPT", "SCPT_shared");
            ASSERT_NE(shared, nullptr);
            // Two floats become three, the new variable is number 3, the code grows from 2 to 29
            // bytes and the name list from 4 to 16.
            EXPECT_EQ(sub_bytes(find_subrecord(shared, "SCHD")), schd("shared", 0, 0, 3, 29, 16));
            EXPECT_EQ(sub_bytes(find_subrecord(shared, "SCDT")), fragment(3) + sharedCode);
            EXPECT_EQ(sub_bytes(find_subrecord(shared, "SCVR")), text("x") + text("y") + text("QW_firstRun"));
            EXPECT_EQ(sub_text(find_subrecord(shared, "SCTX")), "begin shared" + kFixLines + "\r\nend");

            // The player's script stays as it was.
            Record* ps = record_by_id(*esm, "SCPT", "SCPT_playerScript");
            ASSERT_NE(ps, nullptr);
            EXPECT_EQ(sub_bytes(find_subrecord(ps, "SCDT")), sharedCode);

            // Only the NPC without a script gets the SCRI, and only once.
            Record* a = npc_named(*esm, "a");
            ASSERT_NE(a, nullptr);
            int scris = 0;
            for (const SubRecord& s : a->subRecords)
                if (s.type.is("SCRI")) ++scris;
            EXPECT_EQ(scris, disabledFix == 1 ? 1 : 0);
            EXPECT_EQ(npc_named(*esm, "b")->subCount(), 2);
            EXPECT_EQ(npc_named(*esm, "d")->subCount(), 2);
        }
    }
}

// NPC "a" leads to the fix script itself, which must not be fixed in turn. That works because its
// code starts with the same 27 bytes as a fragment with variable 1.
TEST_F(FixScriptTest, DataThatAlreadyHoldsTheFixIsNotChanged) {
    // A plugin written earlier with the fix: the script, an NPC given it, and
    // an NPC whose own script was fixed.
    size_t size = 0;
    const uint8_t* raw = fix_script_template(&size);
    auto esm = read_esm(File()
                            .header(0)
                            .raw(Bytes(raw, raw + size))
                            .record("NPC_", {{"NAME", "a"}, {"SCRI", "QW_disabled_fix"}})
                            .record("NPC_", {{"NAME", "b"}, {"SCRI", "own"}})
                            .record("SCPT", {{"SCHD", schd("own", 1, 0, 1, 29, 8)},
                                             {"SCVR", text("v") + text("QW_firstRun")},
                                             {"SCDT", fragment(2) + Bytes{0x09, 0x01}}})
                            .bytes());
    ASSERT_TRUE(esm);
    g_settings.disabledFix = 1;
    sort_records(*esm);
    std::string before = snapshot(*esm);
    testing::internal::CaptureStdout();
    std::vector<std::string> snaps = run_like_writer(*esm);
    // No output means that no script was injected, since the one in the data was found.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(snaps[0], before);
    EXPECT_EQ(snaps[1], before);
}

TEST_F(FixScriptTest, RealPluginTwoPassesAgree) {
    std::string path = std::string(QW_CORPUS_DIR) + "/all_types.esp";
    auto esm = read_file(path);
    ASSERT_TRUE(esm) << path;
    ASSERT_GT(g_settings.npcCount, 0);
    g_settings.disabledFix = 1;
    // Every record is marked as written, so that run_like_writer passes over no NPC of the file.
    for (int i = 0; i < esm->recordCount; ++i) esm->records[i]->writeState = 0;

    testing::internal::CaptureStdout();
    std::vector<std::string> snaps = run_like_writer(*esm);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(snaps[1], snaps[0]);

    int fixedNpcs = 0;
    for (int i = 0; i < esm->recordCount; ++i) {
        Record* r = esm->records[i].get();
        if (!r->type.is("NPC_")) continue;
        SubRecord* name = find_subrecord(r, "NAME");
        // The player is the one NPC that may be without a script after the passes. Each of the
        // others must have a SCRI, either its own or the new one.
        if (name && strcasecmp(name->text(), "player") == 0) continue;
        SubRecord* scri = find_subrecord(r, "SCRI");
        ASSERT_NE(scri, nullptr) << r->id;
        Record* script = find_record(scri->text(), "SCPT", nullptr, *esm);
        // If the name leads to no script, the fix script's name is the only one accepted here. A
        // script that is found must start with the fix.
        if (!script) {
            EXPECT_STREQ(scri->text(), "QW_disabled_fix") << r->id;
        } else {
            Bytes code = sub_bytes(find_subrecord(script, "SCDT"));
            ASSERT_GE(code.size(), 27u);
            // Only the first five bytes are compared, as the variable number that comes soon after
            // differs from script to script.
            EXPECT_EQ(Bytes(code.begin(), code.begin() + 5), Bytes(kCompiled.begin(), kCompiled.begin() + 5));
        }
        ++fixedNpcs;
    }
    // Without this check the test would also pass if the loop had skipped every NPC.
    EXPECT_GT(fixedNpcs, 0);
}

// ---------------------------------------------------------------------------
// End to end through the writer.

/// The raw records of a file image, each with its 16-byte header.
std::vector<Bytes> raw_records(const Bytes& b) {
    std::vector<Bytes> out;
    size_t at = 0;
    // The subtraction cannot wrap around, because the check below stops before the position moves
    // past the end. Fewer than 16 bytes left cannot hold another header, so the loop ends there.
    while (b.size() - at >= 16) {
        uint32_t size;
        std::memcpy(&size, &b[at + 4], 4);
        // The size is compared with what is left instead of being added to the position, so a huge
        // value cannot overflow and slip through.
        if (size > b.size() - at - 16) {
            ADD_FAILURE() << "record at " << at << " runs past the file";
            break;
        }
        out.emplace_back(b.begin() + at, b.begin() + at + 16 + size);
        at += 16 + size;
    }
    // Catches a remainder of 1 to 15 bytes after the last record, which the loop leaves unread.
    EXPECT_EQ(at, b.size());
    return out;
}

TEST_F(FixScriptTest, WrittenFileHoldsTheFixOnce) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("NPC_", {{"NAME", "a"}, {"NPDT", npc_data()}})
                            .record("NPC_", {{"NAME", "b"}, {"SCRI", "own"}})
                            .record("NPC_", {{"NAME", "player"}, {"NPDT", npc_data()}})
                            .record("SCPT", {{"SCHD", schd("own", 1, 0, 0, 1, 2)},
                                             {"SCVR", text("v")},
                                             {"SCDT", Bytes{0x09}},
                                             {"SCTX", chars("Begin own\r\nEnd")}})
                            .record("STAT", {{"NAME", "rock"}, {"MODL", "r.nif"}})
                            .bytes());
    ASSERT_TRUE(esm);
    g_settings.disabledFix = 1;

    WrittenFile first = write_captured(*esm);
    EXPECT_TRUE(first.result);
    EXPECT_EQ(first.output.out, "\nSorting:Injecting SCPT_disabled_fix:*.");
    const Bytes& bytes = first.bytes;

    std::vector<Bytes> records = raw_records(bytes);
    // The file header, three NPCs, two scripts and the STAT make seven. The injected script is one
    // of them.
    ASSERT_EQ(records.size(), 7u);
    // Written last, exactly as the template.
    size_t size = 0;
    const uint8_t* raw = fix_script_template(&size);
    EXPECT_EQ(records.back(), Bytes(raw, raw + size));
    // The header counts every record but itself.
    uint32_t count;
    // The count is found behind the 16-byte record header, the 8-byte subrecord header and 296
    // bytes of that subrecord's data.
    std::memcpy(&count, records[0].data() + 16 + 8 + 296, 4);
    EXPECT_EQ(count, 6u);

    // A failed assertion in here leaves only the lambda and not the test, so the second write is
    // still checked after a failure in the first.
    auto check = [](ESM& out) {
        EXPECT_EQ(count_fix_scripts(out), 1);
        Record* a = npc_named(out, "a");
        ASSERT_NE(a, nullptr);
        int scris = 0;
        for (const SubRecord& s : a->subRecords)
            if (s.type.is("SCRI")) {
                ++scris;
                EXPECT_EQ(sub_bytes(&s), text("QW_disabled_fix"));
            }
        EXPECT_EQ(scris, 1);
        Record* player = npc_named(out, "player");
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(find_subrecord(player, "SCRI"), nullptr);
        Record* own = record_by_id(out, "SCPT", "SCPT_own");
        ASSERT_NE(own, nullptr);
        // One short was there, so the new variable is number 2. The code grows from 1 to 28 bytes
        // and the name list from 2 to 14.
        EXPECT_EQ(sub_bytes(find_subrecord(own, "SCHD")), schd("own", 1, 0, 1, 28, 14));
        EXPECT_EQ(sub_bytes(find_subrecord(own, "SCDT")), fragment(2) + Bytes{0x09});
        EXPECT_EQ(sub_bytes(find_subrecord(own, "SCVR")), text("v") + text("QW_firstRun"));
        EXPECT_EQ(sub_text(find_subrecord(own, "SCTX")), "Begin own" + kFixLines + "\r\nEnd");
    };
    // Reading the result back needs fresh settings and changes them, while the second write needs
    // the option and the NPC count of the first, so these are put aside here.
    RunSettings keep = g_settings;
    g_settings = RunSettings{};
    auto back = read_esm(bytes, "out.esp");
    ASSERT_TRUE(back);
    {
        SCOPED_TRACE("first write");
        check(*back);
    }

    // Writing the same data again adds nothing.
    g_settings = keep;
    // The first write changed the data in memory, so the script, the SCRI and the fixed code are
    // already present. That is why the injection message is absent from the output this time.
    WrittenFile second = write_captured(*esm);
    EXPECT_TRUE(second.result);
    EXPECT_EQ(second.output.out, "\nSorting:*.");
    const Bytes& again = second.bytes;
    EXPECT_EQ(again.size(), bytes.size());
    g_settings = RunSettings{};
    auto back2 = read_esm(again, "out.esp");
    ASSERT_TRUE(back2);
    SCOPED_TRACE("second write");
    check(*back2);
}
