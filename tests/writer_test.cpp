// The file writer: output layout, counts and sizes, and the write-time
// fix-ups and options, on small hand-built files.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "esm_readwrite.h"
#include "esm_readwrite_write.h"
#include "flags.h"
#include "main.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

// Builds the 12 bytes of a cell's DATA: the flags, then the two grid coordinates. In the files
// below flag 1 goes with named indoor rooms, and 0 or 2 with exterior cells that are found by
// their grid position.
Bytes cell_data(uint32_t flags, int32_t x, int32_t y) { return u32(flags) + i32(x) + i32(y); }
// A reference's own DATA is 24 bytes, against 12 for the cell's. The contents are left zero
// because the tests look at which subrecords survive and not at where an object stands.
Bytes ref_data() { return zeros(24); }

/// The master bytes (or object indices) of the FRMRs of an output cell.
std::vector<uint32_t> ref_words(const OutRecord& cell) {
    // Words come back in output order, so a comparison against the result checks the order of
    // references as well as their values. In a word the top byte is the master number and the low
    // 24 bits the object index: 2 | 1u << 24 is object 2 of master 1, and a plain 3 is object 3 of
    // the file itself.
    std::vector<uint32_t> v;
    for (const OutSub& s : cell.subs)
        if (s.tag == "FRMR") v.push_back(s.word());
    return v;
}

/// Writes the ESM into a memory stream, which is no regular file, so the
/// writer serialises everything twice as it always has; returns the bytes
/// and what it printed.
WrittenFile write_two_passes(ESM& esm) {
    // The result starts out empty and stays so when the stream cannot be opened. Callers therefore
    // test `result` before they trust the bytes.
    WrittenFile w;
    char* memory = nullptr;
    size_t size = 0;
    // open_memstream allocates and grows the block itself. It stores the address and size through
    // these two pointers only when the stream is flushed or closed, so neither may be read before
    // that.
    std::FILE* f = open_memstream(&memory, &size);
    EXPECT_NE(f, nullptr);
    if (!f) return w;
    // The write runs inside capture so that its progress text and messages can be compared with
    // those of another run.
    w.output = capture([&] { w.result = esm_write(f, esm); });
    // Closing comes before the copy below because it is what makes `memory` and `size` final.
    std::fclose(f);
    w.bytes.assign(memory, memory + size);
    // The block belongs to the caller once the stream is closed, so it is freed here after its
    // bytes have been copied out.
    std::free(memory);
    return w;
}

/// The bytes of the file at `path` (none when it cannot be read).
Bytes file_bytes(const std::string& path) {
    // An unreadable file and an empty one give the same empty result, so callers compare with
    // expected bytes that are not empty.
    Bytes got;
    if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
        // Reading goes on in blocks until fread returns nothing, which happens at the end of the
        // file and on an error alike. The last block is usually short, hence the use of `n` and
        // not of the block size.
        uint8_t block[65536];
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, in)) > 0) got.insert(got.end(), block, block + n);
        std::fclose(in);
    }
    return got;
}

/// A plugin with `count` game settings of 64 KiB each: enough bytes for the
/// writer to hand some to the file before it reaches the later records.
File big_plugin(int count) {
    // Each value is filled with one letter that changes from setting to setting and repeats after
    // 26, so neighbouring blocks that were swapped or written twice would differ from the expected
    // bytes. With a count of 80 the values alone take 80 * 65536 = 5242880 bytes. The builder
    // itself is returned, so a caller can append the record that matters after them.
    File f;
    f.header(0);
    for (int i = 0; i < count; ++i)
        f.record("GMST", {{"NAME", "s" + std::to_string(i)}, {"STRV", Bytes(65536, uint8_t('a' + i % 26))}});
    return f;
}

/// A cell with two references, the second renamed in an earlier run (its
/// FRMR tag disguised), which the cell's reference count does not see until
/// the disguise is written.
std::vector<Sub> cell_with_renamed_reference() {
    // The digit stands in the first place of the tag, 6RMR for FRMR. The subrecords after it, NAME
    // and DATA, keep their ordinary tags and belong to the renamed reference. The list holds no
    // NAM0, so any count in the output comes from the writer.
    return {{"NAME", "Room"}, {"DATA", cell_data(1, 0, 0)}, {"FRMR", frmr(1, 0)}, {"NAME", "chair"},
            {"DATA", ref_data()}, {"6RMR", frmr(2, 0)},  {"NAME", "table"},      {"DATA", ref_data()}};
}

/// True for a tag in the disguised form of an entry deleted by renaming: a
/// digit 1 to 9 among its first three characters (ND3D is a real tag).
bool is_disguised_tag(const std::string& tag) {
    // ND3D has a digit in third place and would otherwise match the test below, so it is excluded
    // by name. Tags of another length than four cannot be in the disguised form.
    if (tag.size() != 4 || tag == "ND3D") return false;
    // The fourth character is not looked at, so NAM0 and NAM5 pass as ordinary tags. 9N1M, NP3O
    // and M1ST each have a digit from 1 to 9 in the first three places and count as disguised.
    for (int i = 0; i < 3; ++i)
        if (tag[i] >= '1' && tag[i] <= '9') return true;
    return false;
}

// The run settings are one global object that both the reader and the writer consult. The fixture
// puts it back to its defaults around each test; tests that loop over cases with different options
// also reset it inside the loop.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override { g_settings = RunSettings{}; }
    // Resetting here too keeps the options of the last case from reaching tests that do not use
    // this fixture.
    void TearDown() override { g_settings = RunSettings{}; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Layout, counts and progress.

TEST_F(WriterTest, HeaderCountsTheRecordsOfTheCountingPassAndProgressIsShown) {
    // The file holds the header, 250 settings and one global, and the global is then left out. The
    // header must say 250: neither the 3 given in the input nor the 251 records read after the
    // header.
    File f;
    f.header(0, {}, 3);  // a wrong count in the input
    for (int i = 0; i < 250; ++i) f.record("GMST", {{"NAME", "g" + std::to_string(i)}, {"STRV", "x"}});
    f.record("GLOB", {{"NAME", "left_out"}, {"FNAM", "s"}, {"FLTV", f32(0)}});
    auto esm = read_esm(f.bytes());
    ASSERT_TRUE(esm);
    // A writeState of 1 leaves a record out of the output, while 0 writes it. The record stays in
    // the ESM, so the writer has to pass over it in both passes for the count to agree with the
    // contents.
    record_by_id(*esm, "GLOB", "GLOB_left_out")->writeState = 1;

    std::unique_ptr<WriteBuffer> wb;
    // Standard output is captured around the write alone, after the reading, so the comparison
    // below sees the writer's text and nothing else.
    testing::internal::CaptureStdout();
    Bytes bytes = write_bytes(*esm, &wb);
    // A star is a progress step of the counting pass and a dot one of the writing pass.
    std::string progress = testing::internal::GetCapturedStdout();

    // 251 positions: 0, 100 and 200 print once in each pass.
    EXPECT_EQ(progress, "\nSorting:***...");
    auto out = parse_strict(bytes);
    // The 251 records are the header and the 250 settings. The header takes a place in the output
    // but is not included in its own count.
    ASSERT_EQ(out.size(), 251u);
    EXPECT_EQ(out[0].tag, "TES3");
    ASSERT_NE(out[0].find("HEDR"), nullptr);
    // HEDR is 300 bytes long and the record count is its last word, at offset 296, which is why
    // the later tests read word(296).
    EXPECT_EQ(out[0].find("HEDR")->data.size(), 300u);
    EXPECT_EQ(out[0].find("HEDR")->word(296), 250u);
    EXPECT_TRUE(written_of_type(out, "GLOB").empty());
    ASSERT_TRUE(wb);
    // The count handed back to the caller follows the same rule as the one in the file and leaves
    // the header out.
    EXPECT_EQ(wb->recordsWritten, 250);
}

// The count belongs at offset 296, and this HEDR has only 8 bytes, so there is no place to store
// it. The writer must give up before it produces any output, not write a file with a missing or
// misplaced count.
TEST_F(WriterTest, HedrWithoutRecordCountWritesNothing) {
    Bytes file =
        File().header_raw(record("TES3", {{"HEDR", zeros(8)}})).record("GMST", {{"NAME", "a"}}).bytes();
    auto esm = read_esm(file);
    ASSERT_TRUE(esm);
    std::unique_ptr<WriteBuffer> wb;
    Bytes bytes = write_bytes(*esm, &wb);
    // The missing buffer is how the caller learns that nothing was written; the empty bytes below
    // show that no partial header slipped out.
    EXPECT_FALSE(wb);
    EXPECT_TRUE(bytes.empty());
}

// Two settings cover both ends of the size calculation: one whose value grew after reading, and
// one with nothing left to write. The two words after the size in the first record's header have
// to come through unchanged.
TEST_F(WriterTest, RecordSizesAreRecomputedAndKeepHeaderWords) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("GMST", {{"NAME", "sA"}, {"STRV", "text"}}, 0x1234, 0x2000)
                            .record("GMST", {{"NAME", "sB"}, {"STRV", "gone"}})
                            .bytes());
    ASSERT_TRUE(esm);
    Record* b = record_by_id(*esm, "GMST", "GMST_sB");
    // Only the subrecords are marked here, not the record, so the record itself is still written
    // and still has its header.
    for (SubRecord& s : b->subRecords) s.writeState = 1;
    Record* a = record_by_id(*esm, "GMST", "GMST_sA");
    // A merge that grew a value leaves the size read from the file behind.
    SubRecord* strv = find_subrecord(a, "STRV");
    // The 12 bytes are the 11 characters of the new text and its terminating zero. The call gives
    // the subrecord new storage, which has to be filled before the write.
    uint8_t* d = subrecord_alloc_data(*strv, 12);
    std::memcpy(d, "longer text", 12);

    auto out = write_parsed(*esm);
    const OutRecord* outA = written_named(out, "GMST", "sA");
    ASSERT_NE(outA, nullptr);
    EXPECT_EQ(outA->header1, 0x1234u);
    EXPECT_EQ(outA->flags, 0x2000u);
    EXPECT_EQ(outA->find("STRV")->str(), "longer text");
    // Each subrecord costs 8 bytes for its tag and size besides its data. NAME holds "sA" with its
    // terminator, 3 bytes, and STRV holds 12, so the record comes to 8 + 3 + 8 + 12 = 31. The sum
    // is stored back in the record in memory.
    EXPECT_EQ(a->dataSize, 8u + 3 + 8 + 12);
    // A record whose subrecords are all left out is a bare header.
    auto gmst = written_of_type(out, "GMST");
    ASSERT_EQ(gmst.size(), 2u);
    // Settings come out in sorted order, but the test does not depend on it: whichever of the two
    // is not sA must be the bare one.
    const OutRecord* bare = gmst[0] == outA ? gmst[1] : gmst[0];
    EXPECT_TRUE(bare->subs.empty());
}

// The input is deliberately out of order: the land and path grid come before their cell, and Zebra
// before Apple. The output has to sort the heads and still keep each group together, since a
// response in the file belongs to the topic written before it.
TEST_F(WriterTest, GroupsAreWrittenRightAfterTheirHeads) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("LAND", {{"INTV", i32(1) + i32(2)}, {"DATA", u32(0)}})
                            .record("PGRD", {{"DATA", i32(1) + i32(2) + u16(0) + u16(0)}, {"NAME", ""}})
                            .record("DIAL", {{"NAME", "Zebra"}, {"DATA", u8(0)}})
                            .record("INFO", {{"INAM", "z1"}, {"PNAM", ""}, {"NNAM", "z2"}})
                            .record("INFO", {{"INAM", "z2"}, {"PNAM", "z1"}, {"NNAM", ""}})
                            .record("DIAL", {{"NAME", "Apple"}, {"DATA", u8(0)}})
                            .record("INFO", {{"INAM", "a1"}, {"PNAM", ""}, {"NNAM", ""}})
                            .record("CELL", {{"NAME", ""}, {"DATA", cell_data(0, 1, 2)}})
                            .record("GMST", {{"NAME", "g"}, {"STRV", "x"}})
                            .bytes());
    ASSERT_TRUE(esm);
    auto out = write_parsed(*esm);
    std::vector<std::string> order;
    for (const OutRecord& r : out) {
        // Responses are labelled by INAM because that is their own id. TES3 and LAND have no NAME
        // and are listed by tag alone, while the cell and the path grid have an empty NAME and so
        // appear with a bare colon.
        const OutSub* key = r.find(r.tag == "INFO" ? "INAM" : "NAME");
        order.push_back(r.tag + (key ? ":" + key->str() : std::string()));
    }
    // Each topic's responses follow it, in chain order; LAND and PGRD follow
    // their cell although they sort after every cell.
    std::vector<std::string> expected = {"TES3",       "GMST:g",  "CELL:",      "LAND",    "PGRD:",
                                         "DIAL:Apple", "INFO:a1", "DIAL:Zebra", "INFO:z1", "INFO:z2"};
    EXPECT_EQ(order, expected);
}

// Only the topic is marked as left out, never the response. Without a topic before it the response
// would belong to a different topic or to none, so it has to go as well, unless something in it
// was kept, in which case the topic must come back.
TEST_F(WriterTest, ALeftOutTopicTakesItsResponsesUnlessOneIsKept) {
    for (bool keepOne : {false, true}) {
        SCOPED_TRACE(keepOne ? "a response kept" : "topic left out");
        auto esm =
            read_esm(File()
                         .header(0)
                         .record("DIAL", {{"NAME", "Topic"}, {"DATA", u8(0)}})
                         .record("INFO", {{"INAM", "i1"}, {"PNAM", ""}, {"NNAM", ""}, {"NAME", "Hello"}})
                         .bytes());
        ASSERT_TRUE(esm);
        // Both records are looked up by type, which is enough because the file holds one of each.
        Record* dial = nullptr;
        Record* info = nullptr;
        for (int i = 0; i < esm->recordCount; ++i) {
            if (esm->records[i]->type.is("DIAL")) dial = esm->records[i].get();
            if (esm->records[i]->type.is("INFO")) info = esm->records[i].get();
        }
        ASSERT_TRUE(dial && info);
        dial->writeState = 1;
        if (keepOne) {
            SubRecord* name = find_subrecord(info, "NAME");
            // The subrecord is first left out and then kept again, so keep_subrecord has a real
            // change to make. The expected result shows that keeping it reaches beyond the
            // subrecord: the topic marked above is written too.
            name->writeState = 1;
            keep_subrecord(name);
        }
        auto out = write_parsed(*esm);
        EXPECT_EQ(written_of_type(out, "DIAL").size(), keepOne ? 1u : 0u);
        EXPECT_EQ(written_of_type(out, "INFO").size(), keepOne ? 1u : 0u);
        // The header count agrees with the records present: the topic and its response make 2, and
        // with both gone it is 0 although the response was not marked itself.
        EXPECT_EQ(out[0].find("HEDR")->word(296), keepOne ? 2u : 0u);
    }
}

// The writer follows `next` from a head to the members of its group. When two heads lead to the
// same member, following both blindly would write it twice.
TEST_F(WriterTest, ARecordClaimedByTwoChainsIsWrittenOnce) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("CELL", {{"NAME", ""}, {"DATA", cell_data(0, 1, 2)}})
                            .record("LAND", {{"INTV", i32(1) + i32(2)}, {"DATA", u32(0)}})
                            .record("CELL", {{"NAME", "Inside"}, {"DATA", cell_data(1, 0, 0)}})
                            .bytes());
    ASSERT_TRUE(esm);
    Record* inside = record_by_id(*esm, "CELL", "CELL_Inside");
    // Land ids are made from the grid position, each coordinate padded to four digits, so cell 1,
    // 2 gives "0001,0002". The check on `prev` makes sure that the reader has linked the land to
    // its own cell before the test adds a second claim.
    Record* land = record_by_id(*esm, "LAND", "LAND_ - 0001,0002");
    ASSERT_TRUE(inside && land && land->prev);
    inside->next = land;  // a stale link: the LAND points back to the other cell
    auto out = write_parsed(*esm);
    EXPECT_EQ(written_of_type(out, "LAND").size(), 1u);
    // Two cells and one land make 3. A land counted once for each link would make it 4 even if the
    // file held it once.
    EXPECT_EQ(out[0].find("HEDR")->word(296), 3u);
}

// Land and path grid need their cell in front of them. When a member is written but its cell is
// left out, the writer puts in a cell reduced to what identifies it, without references, region or
// map colour. A cell that is itself deleted is not brought back, and its land then stays out too.
TEST_F(WriterTest, ALeftOutCellIsWrittenBareAroundItsWrittenLandOrPathGrid) {
    // Reference data: an exterior cell with its land and path grid, an
    // interior cell with its path grid.
    std::vector<Sub> exterior{{"NAME", ""},
                              {"DATA", cell_data(2, 3, 4)},
                              {"RGNN", "Ascadian Isles Region"},
                              {"NAM5", u32(0x302010)},
                              {"NAM0", u32(1)},
                              {"FRMR", frmr(1, 0)},
                              {"NAME", "rock"},
                              {"DATA", ref_data()}};
    std::vector<Sub> deleted = exterior;
    // The mark goes in straight after NAME and before the first FRMR, so it deletes the cell.
    // After an FRMR it would belong to that reference instead.
    deleted.insert(deleted.begin() + 1, Sub("DELE", u32(0)));
    // The cell to use is a parameter so that the deleted variant can share everything else. The
    // indoor cell and its path grid are present in each file, which also shows that writing an
    // exterior member does not pull them in.
    auto file = [&](const std::vector<Sub>& cell) {
        return File()
            .header(1)
            .record("CELL", cell)
            .record("LAND", {{"INTV", i32(3) + i32(4)}, {"DATA", u32(0)}})
            .record("PGRD", {{"DATA", i32(3) + i32(4) + u16(256) + u16(0)}, {"NAME", ""}})
            .record("CELL", {{"NAME", "Vault"},
                             {"DATA", cell_data(1, 0, 0)},
                             {"WHGT", f32(5)},
                             {"AMBI", zeros(16)},
                             {"FRMR", frmr(1, 0)},
                             {"NAME", "rock"},
                             {"DATA", ref_data()}})
            .record("PGRD", {{"DATA", i32(0) + i32(0) + u16(256) + u16(0)}, {"NAME", "Vault"}})
            .bytes();
    };
    using Tags = std::vector<std::string>;
    struct Case {
        // Each row names the one member put back into the output and the cell that must come with
        // it. A null `cell` means that nothing but the header may be written.
        const char* what;
        const char* written;  // the member brought into the output, or nullptr
        int passes;           // of make_reference_only
        const char* cell;     // NAME of the cell expected in the output, or nullptr
        Tags cellTags;
        // The member must come directly after its cell, so together with the header each full
        // result has exactly three records.
        const char* member;  // tag of the record after the cell
        // Rows that do not name another cell leave this null and get the ordinary exterior one.
        const std::vector<Sub>* exteriorCell = nullptr;  // another than `exterior`
    } cases[] = {
        {"exterior land", "LAND_ - 0003,0004", 1, "", {"NAME", "DATA"}, "LAND"},
        {"exterior path grid", "PGRD_ - 0003,0004", 1, "", {"NAME", "DATA"}, "PGRD"},
        {"interior path grid", "PGRD_Vault", 1, "Vault", {"NAME", "DATA", "WHGT", "AMBI"}, "PGRD"},
        // Twice: every subrecord but NAME is left out, the grid data is
        // written all the same, the lighting and water level are not.
        {"interior path grid, reference twice", "PGRD_Vault", 2, "Vault", {"NAME", "DATA"}, "PGRD"},
        {"nothing written", nullptr, 1, nullptr, {}, nullptr},
        {"deleted cell", "LAND_ - 0003,0004", 1, nullptr, {}, nullptr, &deleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto esm = read_quiet(file(c.exteriorCell ? *c.exteriorCell : exterior), "master.esm");
        ASSERT_TRUE(esm);
        // Marking an ESM as reference data a second time goes further than the first, and the
        // indoor case with two passes expects a shorter cell: WHGT and AMBI are gone, while NAME
        // and DATA remain.
        for (int i = 0; i < c.passes; ++i) make_reference_only(*esm);
        if (c.written) {
            Record* member = nullptr;
            // The id already tells land from path grid, but the lookup wants the type as well, so
            // both are tried and the first hit is kept.
            for (const char* type : {"LAND", "PGRD"})
                if (!member) member = record_by_id(*esm, type, c.written);
            ASSERT_NE(member, nullptr);
            // `prev` is the link from the member back to its cell. Without it the writer would
            // have no way to find the cell it has to bring along.
            ASSERT_NE(member->prev, nullptr);
            // Only the member is put back. Its cell remains marked as left out, so a cell in the
            // output is the writer's doing.
            member->writeState = 0;
        }
        auto out = write_parsed(*esm);
        std::vector<std::string> order;
        for (const OutRecord& r : out) order.push_back(r.tag);
        if (!c.cell) {
            // In the deleted case the land was put back just above, yet neither it nor its cell
            // may appear.
            EXPECT_EQ(order, Tags{"TES3"});
            continue;
        }
        ASSERT_EQ(order, (Tags{"TES3", "CELL", c.member}));
        EXPECT_EQ(out[1].name(), c.cell);
        EXPECT_EQ(out[1].tags(), c.cellTags);
        // DATA must be written whole, flags and both coordinates, even where its subrecord is
        // marked as left out. For an exterior cell the grid position is all that places the land.
        EXPECT_EQ(out[1].find("DATA")->data.size(), 12u);
        // The bare cell counts as a record like any other, so the header says 2.
        EXPECT_EQ(out[0].find("HEDR")->word(296), 2u);
    }
}

// ---------------------------------------------------------------------------
// Cells: reference count, object indices, master numbers, moved references.

TEST_F(WriterTest, CellReferenceCount) {
    // NAM0 holds the number of references in a cell. With references the writer sets it, adding
    // the subrecord if need be. Without any, an existing NAM0 is left as it was, except under
    // toggle delete, which removes it.
    struct Case {
        const char* what;
        bool hasNam0;
        int refs;
        int toggleDelete;
        bool expectNam0;
        uint32_t expectValue;
        // Set where the writer has to add NAM0 itself. A new one goes after the last reference,
        // while one that was read keeps its place.
        bool atEnd;
    } cases[] = {
        {"three references, no NAM0", false, 3, 0, true, 3, true},
        {"NAM0 with a stale count", true, 2, 0, true, 2, false},
        {"NAM0 without references", true, 0, 0, true, 7, false},
        {"NAM0 without references, toggle delete", true, 0, 1, false, 0, false},
        {"no NAM0, no references", false, 0, 0, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_settings = RunSettings{};
        std::vector<Sub> subs{{"NAME", "Room"}, {"DATA", cell_data(1, 0, 0)}};
        // The value 7 matches no case's number of references. A 7 in the output therefore means
        // the subrecord was passed through untouched, and a 2 that it was recounted.
        if (c.hasNam0) subs.emplace_back("NAM0", u32(7));
        for (int i = 0; i < c.refs; ++i) {
            // Each FRMR opens a reference and the NAME and DATA after it belong to it. Their tags
            // are the same as the cell's own, so the order of these three calls matters.
            subs.emplace_back("FRMR", frmr(i + 1, 0));
            subs.emplace_back("NAME", "chair");
            subs.emplace_back("DATA", ref_data());
        }
        auto esm = read_esm(File().header(0).record("CELL", subs).bytes());
        ASSERT_TRUE(esm);
        // The option is set after the file has been read, so whatever it changes is changed by the
        // writer.
        g_settings.toggleDelete = c.toggleDelete;
        auto out = write_parsed(*esm);
        const OutRecord* cell = written_named(out, "CELL", "Room");
        ASSERT_NE(cell, nullptr);
        const OutSub* nam0 = cell->find("NAM0");
        EXPECT_EQ(nam0 != nullptr, c.expectNam0);
        if (nam0 && c.expectNam0) {
            EXPECT_EQ(nam0->data.size(), 4u);
            EXPECT_EQ(nam0->word(), c.expectValue);
            if (c.atEnd) {
                EXPECT_EQ(cell->subs.back().tag, "NAM0");
            }
        }
        EXPECT_EQ(ref_words(*cell).size(), size_t(c.refs));
    }
}

// The numbering runs on through the whole file and follows the output, not the input. Aaa is read
// second but written first, so its 500 becomes 1 and its 9 becomes 2, and then the 77 in Bbb
// becomes 3. The master byte of each reference is kept.
TEST_F(WriterTest, ObjectReassignNumbersReferencesInOutputOrderOnce) {
    auto esm = read_esm(File()
                            .header(0, {{"Morrowind.esm", 10}})
                            .record("CELL", {{"NAME", "Bbb"},
                                             {"DATA", cell_data(1, 0, 0)},
                                             {"FRMR", frmr(77, 1)},
                                             {"NAME", "x"},
                                             {"DATA", ref_data()}})
                            .record("CELL", {{"NAME", "Aaa"},
                                             {"DATA", cell_data(1, 0, 0)},
                                             {"FRMR", frmr(500, 0)},
                                             {"NAME", "x"},
                                             {"DATA", ref_data()},
                                             {"FRMR", frmr(9, 1)},
                                             {"NAME", "y"},
                                             {"DATA", ref_data()}})
                            .bytes());
    ASSERT_TRUE(esm);
    g_settings.objectReassign = 1;
    auto out = write_parsed(*esm);
    // The writer switches the option off once the numbers are given. The pass that writes the
    // bytes then finds the new numbers in place and does not number again.
    EXPECT_EQ(g_settings.objectReassign, 0);
    const OutRecord* a = written_named(out, "CELL", "Aaa");
    const OutRecord* b = written_named(out, "CELL", "Bbb");
    ASSERT_TRUE(a && b);
    // Both pointers lead into the same vector of output records, so comparing them compares
    // positions in the file.
    EXPECT_LT(a, b);
    EXPECT_EQ(ref_words(*a), (std::vector<uint32_t>{1, 2 | 1u << 24}));
    EXPECT_EQ(ref_words(*b), (std::vector<uint32_t>{3 | 1u << 24}));
}

// A reference names its master by position in the header's list. When a master drops out, those
// after it move up one and their references have to follow: with A.esm removed, B.esm goes from 2
// to 1. References from the removed master either go as well or become the file's own, with master
// number 0.
TEST_F(WriterTest, MasterNumbersFollowTheWrittenMasters) {
    struct Case {
        const char* what;
        // A state of 1 leaves the MAST out. The second number of each pair goes into auxWord, and
        // 1 there takes the references from that master out too.
        int firstState, firstAux, secondState, secondAux;
        // expected master byte of the references of A.esm, B.esm and the
        // file itself; -1: not written
        int a, b, own;
        std::vector<std::string> masters;
    } cases[] = {
        {"both masters written", 0, 0, 0, 0, 1, 2, 0, {"A.esm", "B.esm"}},
        {"first removed, references kept", 1, 0, 0, 0, 0, 1, 0, {"B.esm"}},
        {"first removed with its references", 1, 1, 0, 0, -1, 1, 0, {"B.esm"}},
        {"second removed with its references", 0, 0, 1, 1, 1, -1, 0, {"A.esm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto esm = read_esm(File()
                                .header(0, {{"A.esm", 100}, {"B.esm", 200}})
                                .record("CELL", {{"NAME", "Room"},
                                                 {"DATA", cell_data(1, 0, 0)},
                                                 {"FRMR", frmr(1, 1)},
                                                 {"NAME", "fromA"},
                                                 {"DATA", ref_data()},
                                                 {"FRMR", frmr(2, 2)},
                                                 {"NAME", "fromB"},
                                                 {"DATA", ref_data()},
                                                 {"FRMR", frmr(3, 0)},
                                                 {"NAME", "own"},
                                                 {"DATA", ref_data()}})
                                .bytes());
        ASSERT_TRUE(esm);
        // The masters are picked by their position in the header, since both have the same tag.
        SubRecord* first = nth_sub(esm->header, "MAST", 0);
        SubRecord* second = nth_sub(esm->header, "MAST", 1);
        ASSERT_TRUE(first && second);
        // The state and the extra word are set by hand on the header in memory, so the file as
        // read still has both masters and the writer alone has to work out the new numbers.
        first->writeState = uint8_t(c.firstState);
        first->auxWord = uint32_t(c.firstAux);
        second->writeState = uint8_t(c.secondState);
        second->auxWord = uint32_t(c.secondAux);

        auto out = write_parsed(*esm);
        std::vector<std::string> masters;
        for (const OutSub& s : out[0].subs)
            if (s.tag == "MAST") masters.push_back(s.str());
        EXPECT_EQ(masters, c.masters);

        const OutRecord* cell = written_named(out, "CELL", "Room");
        ASSERT_NE(cell, nullptr);
        std::vector<uint32_t> expected;
        uint32_t index = 1;
        // The index goes up even for a reference that is not written, because object indices are
        // not closed up here. In the third case the first reference is missing, so the expected
        // words are 2 | 1u << 24 and then 3.
        for (int m : {c.a, c.b, c.own}) {
            if (m >= 0) expected.push_back(index | uint32_t(m) << 24);
            ++index;
        }
        EXPECT_EQ(ref_words(*cell), expected);
        ASSERT_NE(cell->find("NAM0"), nullptr);
        // The count covers the references that are written: 3 where all stay and 2 where one
        // master's reference went with it.
        EXPECT_EQ(cell->find("NAM0")->word(), expected.size());
    }
}

// MVRF and the CNDT after it are left out of cells in both positions: ahead of the first
// reference, where they form a block of their own, and behind a reference, where they are part of
// its block. In the second position the chair itself has to survive.
TEST_F(WriterTest, MovedReferencesNeverReachTheOutput) {
    Bytes file = File()
                     .header(0)
                     .record("CELL", {{"NAME", "Room"},
                                      {"DATA", cell_data(1, 0, 0)},
                                      {"MVRF", u32(9)},  // before any reference: its own block
                                      {"CNDT", i32(3) + i32(4)},
                                      {"FRMR", frmr(1, 0)},
                                      {"NAME", "chair"},
                                      {"DATA", ref_data()},
                                      {"MVRF", u32(5)},  // joins the chair's block
                                      {"CNDT", i32(1) + i32(2)},
                                      {"FRMR", frmr(5, 0)},
                                      {"NAME", "table"},
                                      {"DATA", ref_data()}})
                     .record("CONT", {{"NAME", "chest"}, {"CNDT", f32(50)}, {"FLAG", u32(8)}})
                     .bytes();
    // The result must be the same with and without toggle delete, so dropping these subrecords
    // does not hang on that option.
    for (int toggleDelete : {0, 1}) {
        SCOPED_TRACE(toggleDelete);
        g_settings = RunSettings{};
        auto esm = read_esm(file);
        ASSERT_TRUE(esm);
        g_settings.toggleDelete = toggleDelete;
        Bytes first = write_bytes(*esm);
        auto out = parse_strict(first);
        const OutRecord* cell = written_named(out, "CELL", "Room");
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->tags(), (std::vector<std::string>{"NAME", "DATA", "FRMR", "NAME", "DATA", "FRMR",
                                                          "NAME", "DATA", "NAM0"}));
        // The chair and the table make 2. The MVRF entries refer to objects 9 and 5 but add
        // nothing to the count.
        EXPECT_EQ(cell->find("NAM0")->word(), 2u);
        // A container's CNDT is its weight and stays.
        const OutRecord* chest = written_named(out, "CONT", "chest");
        ASSERT_NE(chest, nullptr);
        EXPECT_EQ(chest->tags(), (std::vector<std::string>{"NAME", "CNDT", "FLAG"}));
        // Writing the same data again gives the same bytes.
        EXPECT_EQ(write_bytes(*esm), first);
    }
}

// A DELE after an FRMR marks that single reference as deleted. By default it is written with its
// mark; either of the two options takes out the whole block, from FRMR to DELE, and the cell's
// count has to go down with it.
TEST_F(WriterTest, DeletedReferencesUnderToggleDeleteOrExcludeUnchanged) {
    struct Case {
        const char* what;
        int toggleDelete, excludeUnchanged;
        size_t refs;
    } cases[] = {
        {"kept by default", 0, 0, 2},
        {"toggle delete", 1, 0, 1},
        {"exclude unchanged", 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_settings = RunSettings{};
        auto esm = read_esm(File()
                                .header(0)
                                .record("CELL", {{"NAME", "Room"},
                                                 {"DATA", cell_data(1, 0, 0)},
                                                 {"FRMR", frmr(1, 0)},
                                                 {"NAME", "gone"},
                                                 {"DELE", u32(0)},
                                                 {"FRMR", frmr(2, 0)},
                                                 {"NAME", "kept"},
                                                 {"DATA", ref_data()}})
                                .bytes());
        ASSERT_TRUE(esm);
        g_settings.toggleDelete = c.toggleDelete;
        g_settings.excludeUnchanged = c.excludeUnchanged;
        auto out = write_parsed(*esm);
        const OutRecord* cell = written_named(out, "CELL", "Room");
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(ref_words(*cell).size(), c.refs);
        // The mark may appear only where the deleted reference itself was kept, which is the case
        // with 2 references. A DELE left behind alone would attach to the wrong thing.
        EXPECT_EQ(cell->find("DELE") != nullptr, c.refs == 2);
        ASSERT_NE(cell->find("NAM0"), nullptr);
        // No NAM0 was read, so the writer adds it, and its value must be the number after the
        // deleted reference has been dealt with.
        EXPECT_EQ(cell->find("NAM0")->word(), c.refs);
    }
}

// ---------------------------------------------------------------------------
// Leveled lists.

TEST_F(WriterTest, LeveledListGetsItsCountAndLevelOrder) {
    // Each entry is an INAM followed by its INTV, the item and its level. Sorting by level has to
    // move the two together: c at 5, a at 1 and b at 3 become a, b, c at 1, 3, 5. The input has no
    // INDX, so the writer adds one with the number of entries.
    auto esm = read_esm(File()
                            .header(0)
                            .record("LEVI", {{"NAME", "list"},
                                             {"DATA", u32(1)},
                                             {"NNAM", u8(0)},
                                             {"INAM", "c"},
                                             {"INTV", u16(5)},
                                             {"INAM", "a"},
                                             {"INTV", u16(1)},
                                             {"INAM", "b"},
                                             {"INTV", u16(3)}})
                            .bytes());
    ASSERT_TRUE(esm);
    auto out = write_parsed(*esm);
    const OutRecord* list = written_named(out, "LEVI", "list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->tags(), (std::vector<std::string>{"NAME", "DATA", "NNAM", "INAM", "INTV", "INAM", "INTV",
                                                      "INAM", "INTV", "INDX"}));
    EXPECT_EQ(list->find("INDX")->word(), 3u);
    std::vector<std::string> items;
    std::vector<uint32_t> levels;
    // Items and levels are collected in separate lists but in one walk, so the nth item and the
    // nth level come from the same entry as long as the pairs are intact. The tag check above has
    // already shown that they alternate.
    for (size_t i = 0; i < list->subs.size(); ++i) {
        if (list->subs[i].tag == "INAM") items.push_back(list->subs[i].str());
        if (list->subs[i].tag == "INTV") levels.push_back(list->subs[i].half());
    }
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(levels, (std::vector<uint32_t>{1, 3, 5}));
}

// An empty list is treated like a cell without references. The INDX that was read keeps its value,
// 4, although there are no entries, and toggle delete removes the subrecord.
TEST_F(WriterTest, LeveledListWithoutEntries) {
    for (int toggleDelete : {0, 1}) {
        SCOPED_TRACE(toggleDelete);
        g_settings = RunSettings{};
        auto esm = read_esm(
            File()
                .header(0)
                .record("LEVC", {{"NAME", "empty"}, {"DATA", u32(0)}, {"NNAM", u8(0)}, {"INDX", u32(4)}})
                .bytes());
        ASSERT_TRUE(esm);
        g_settings.toggleDelete = toggleDelete;
        auto out = write_parsed(*esm);
        const OutRecord* list = written_named(out, "LEVC", "empty");
        ASSERT_NE(list, nullptr);
        const OutSub* indx = list->find("INDX");
        EXPECT_EQ(indx != nullptr, toggleDelete == 0);
        if (indx) {
            EXPECT_EQ(indx->word(), 4u);
        }
    }
}

namespace {

/// A leveled list of two entries, the second deleted by renaming in an
/// earlier run.
std::vector<Sub> renamed_entry_list() {
    // Both halves of the second entry carry a disguised tag, 9N1M for INAM and 9NTV for INTV. INDX
    // still counts 2 entries, so a correct output has to bring it down to 1.
    return {{"NAME", "list"}, {"DATA", u32(1)}, {"NNAM", u8(0)}, {"INDX", u32(2)},
            {"INAM", "a"},    {"INTV", u16(1)}, {"9N1M", "b"},   {"9NTV", u16(2)}};
}

}  // namespace

// A renamed entry is recognised when the file is read and kept in memory under its real tag with a
// special state. The writer then decides between writing the disguise and leaving the entry out.
// The list checks an entry of two subrecords together with its count, and the chest an entry of
// one subrecord that has no count.
TEST_F(WriterTest, RenamedEntriesAreDisguisedOrRemovedAndNotCounted) {
    // The second entry was deleted by renaming in an earlier run.
    Bytes file = File()
                     .header(0)
                     .record("LEVI", renamed_entry_list())
                     .record("CONT", {{"NAME", "chest"},
                                      {"NPCO", i32(1) + fixed("apple", 32)},
                                      {"NP3O", i32(2) + fixed("pear", 32)}})
                     .bytes();
    // Disguised only under --keep_renamed without --remove_renamed; left out
    // by default, which is what OpenMW can load.
    struct Case {
        // Of the two options, removing wins: the row with both set expects the same output as the
        // one with neither.
        int keepRenamed, removeRenamed;
        bool disguised;
    };
    for (const Case& c : {Case{0, 0, false}, Case{1, 0, true}, Case{0, 1, false}, Case{1, 1, false}}) {
        SCOPED_TRACE(testing::Message() << "keep " << c.keepRenamed << " remove " << c.removeRenamed);
        g_settings = RunSettings{};
        auto esm = read_esm(file);
        ASSERT_TRUE(esm);
        Record* cont = record_by_id(*esm, "CONT", "CONT_chest");
        ASSERT_NE(cont, nullptr);
        // The renamed pear is found as the second NPCO, not under NP3O, because the reader has put
        // the real tag back. State 2 is what tells the writer that this entry is to be disguised
        // or left out.
        ASSERT_EQ(nth_sub(cont, "NPCO", 1)->writeState, 2);
        // Both options are set after reading, so the same data in memory is the starting point for
        // all four combinations.
        g_settings.keepRenamed = c.keepRenamed;
        g_settings.removeRenamed = c.removeRenamed;
        Bytes first = write_bytes(*esm);
        auto out = parse_strict(first);
        const OutRecord* list = written_named(out, "LEVI", "list");
        const OutRecord* chest = written_named(out, "CONT", "chest");
        ASSERT_TRUE(list && chest);
        if (!c.disguised) {
            EXPECT_EQ(list->tags(),
                      (std::vector<std::string>{"NAME", "DATA", "NNAM", "INDX", "INAM", "INTV"}));
            EXPECT_EQ(chest->tags(), (std::vector<std::string>{"NAME", "NPCO"}));
        } else {
            EXPECT_EQ(list->tags(), (std::vector<std::string>{"NAME", "DATA", "NNAM", "INDX", "INAM", "INTV",
                                                              "9N1M", "9NTV"}));
            // The disguise touches the tag alone. The item name comes back unchanged, which is
            // what allows the entry to be recognised on a later run.
            EXPECT_EQ(list->find("9N1M")->str(), "b");
            EXPECT_EQ(chest->tags(), (std::vector<std::string>{"NAME", "NPCO", "NP3O"}));
        }
        // Only the entry the game reads counts.
        EXPECT_EQ(list->find("INDX")->word(), 1u);
        EXPECT_EQ(write_bytes(*esm), first);
    }
}

// The damage range is appended to the name of arrows and bolts, and the result may have at most 31
// characters. "Twenty Eight Character Arrow" has 28, and " 1-5" would make it 32, so it stays as
// it is; the name with 27 reaches exactly 31 and is changed. A name that ends in a digit is left
// alone, which also stops a second round on a name that already ends in a range.
TEST_F(WriterTest, AmmunitionNamesCarryTheirDamage) {
    struct Case {
        const char* what;
        // The type decides whether a weapon counts as ammunition: 12 is an arrow and 13 a bolt.
        // The bow with type 9 has the same damage values and must keep its name.
        uint16_t type;
        const char* name;
        uint8_t min, max;
        const char* expected;
    } cases[] = {
        {"arrow", 12, "Iron Arrow", 1, 5, "Iron Arrow 1-5"},
        {"bolt", 13, "Steel Bolt", 2, 10, "Steel Bolt 2-10"},
        {"result of 32 characters", 12, "Twenty Eight Character Arrow", 1, 5, "Twenty Eight Character Arrow"},
        {"result of 31 characters", 12, "Twenty Seven Characters Arw", 1, 5,
         "Twenty Seven Characters Arw 1-5"},
        {"not ammunition", 9, "Long Bow", 1, 5, "Long Bow"},
        {"name ends in a digit", 12, "Arrow 7", 1, 5, "Arrow 7"},
        {"empty name", 12, "", 1, 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_settings = RunSettings{};
        // The layout adds up to 32 bytes: the type is at offset 8, and the damage pair used for
        // the name is at offsets 22 and 23. The fields around them only have to take up the right
        // room.
        Bytes wpdt = f32(0.1f) + u32(1) + u16(c.type) + u16(100) + f32(1) + f32(1) + u16(0) + u8(c.min) +
                     u8(c.max) + zeros(4) + u32(0);
        ASSERT_EQ(wpdt.size(), 32u);
        auto esm =
            read_esm(File()
                         .header(0)
                         .record("WEAP", {{"NAME", "w"}, {"MODL", "m.nif"}, {"FNAM", c.name}, {"WPDT", wpdt}})
                         .bytes());
        ASSERT_TRUE(esm);
        // The option is turned on after the read, so the name in memory is still the original when
        // the writer starts.
        g_settings.ammoDamage = 1;
        auto out = write_parsed(*esm);
        const OutRecord* w = written_named(out, "WEAP", "w");
        ASSERT_NE(w, nullptr);
        ASSERT_NE(w->find("FNAM"), nullptr);
        // The raw bytes are compared, so a wrong length or stray bytes after the name would show
        // as well as wrong characters.
        EXPECT_EQ(w->find("FNAM")->data, text(c.expected));
    }
}

// Each attempt to rename leaves a line on standard error. A successful one changes the name in
// memory, so the next pass finds a digit at the end and stays silent, while a refused one is
// reported again.
TEST_F(WriterTest, AmmunitionRenameIsTracedAtDebugLevelOne) {
    struct Case {
        const char* name;
        const char* trace;
    } cases[] = {
        {"Iron Arrow", "Iron Arrow-> Iron Arrow 1-5\n"},
        // Not renamed, so the writing pass tries again.
        {"Twenty Eight Character Arrow",
         "Twenty Eight Character Arrow->Twenty Eight Character Arrow 1-5 (too long, couldn't change)\n"
         "Twenty Eight Character Arrow->Twenty Eight Character Arrow 1-5 (too long, couldn't change)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_settings = RunSettings{};
        // Type 12 makes this an arrow, and the bytes 1 and 5 give the " 1-5" in the expected
        // trace. The eight zeros at the end complete the 32 bytes.
        Bytes wpdt =
            f32(0.1f) + u32(1) + u16(12) + u16(100) + f32(1) + f32(1) + u16(0) + u8(1) + u8(5) + zeros(8);
        auto esm = read_esm(
            File().header(0).record("WEAP", {{"NAME", "w"}, {"FNAM", c.name}, {"WPDT", wpdt}}).bytes());
        ASSERT_TRUE(esm);
        g_settings.ammoDamage = 1;
        g_settings.debugLevel = 1;
        // Reading has finished by now and the debug level has just been raised, so the captured
        // text holds messages of the write alone.
        testing::internal::CaptureStderr();
        write_bytes(*esm);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.trace);
    }
}

// The option takes out SCDT, the compiled form, and nothing else: the script record is still
// written and its source text in SCTX remains.
TEST_F(WriterTest, NoScriptLeavesOutCompiledScripts) {
    for (int noScript : {0, 1}) {
        SCOPED_TRACE(noScript);
        g_settings = RunSettings{};
        auto esm = read_esm(File()
                                .header(0)
                                .record("SCPT", {{"SCHD", fixed("sc", 32) + zeros(20)},
                                                 {"SCDT", Bytes{1, 2, 3}},
                                                 {"SCTX", "Begin sc"}})
                                .bytes());
        ASSERT_TRUE(esm);
        g_settings.noScript = noScript;
        auto out = write_parsed(*esm);
        auto scripts = written_of_type(out, "SCPT");
        // The record has to be there with the option set too. Dropping the whole script would
        // satisfy the check on SCDT just as well.
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(scripts[0]->find("SCDT") != nullptr, noScript == 0);
        EXPECT_NE(scripts[0]->find("SCTX"), nullptr);
    }
}

// A land names its textures by index, so a land that is written needs the LTEX records behind
// those indices. With reference data the writer brings back the ones in use even though they were
// marked as left out; with plain data the marks are respected.
TEST_F(WriterTest, WrittenLandBringsBackItsTexturesInReferenceData) {
    Bytes vtex = zeros(512);
    // VTEX is an array of 256 words of 16 bits, and byte 10 is the low half of entry 5. The stored
    // number is one more than the texture's INTV, so 2 means INTV 1. The zeros elsewhere stand for
    // no texture, and so grass, which has INTV 0, must not come back.
    vtex[10] = 2;  // texture index 1: rock
    Bytes file = File()
                     .header(0)
                     .record("LTEX", {{"NAME", "grass"}, {"INTV", u32(0)}, {"DATA", "g.dds"}})
                     .record("LTEX", {{"NAME", "rock"}, {"INTV", u32(1)}, {"DATA", "r.dds"}})
                     .record("LAND", {{"INTV", i32(3) + i32(4)}, {"DATA", u32(0)}, {"VTEX", vtex}})
                     .bytes();
    for (bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "reference data" : "plain data");
        auto esm = read_esm(file);
        ASSERT_TRUE(esm);
        for (int i = 0; i < esm->recordCount; ++i)
            if (esm->records[i]->type.is("LTEX")) esm->records[i]->writeState = 1;
        // A file size of zero is what marks an ESM as reference data for the writer. Nothing else
        // differs between the two rounds.
        if (reference) esm->fileSize = 0;
        auto out = write_parsed(*esm);
        auto textures = written_of_type(out, "LTEX");
        // One texture and not two: the writer picks by use and does not simply restore all
        // textures once a land is written.
        ASSERT_EQ(textures.size(), reference ? 1u : 0u);
        if (reference) {
            EXPECT_EQ(textures[0]->name(), "rock");
        }
        EXPECT_EQ(written_of_type(out, "LAND").size(), 1u);
    }
}

// ---------------------------------------------------------------------------
// Into a regular file the counting pass writes the file itself when that
// gives the bytes the writing pass would give: always the same file as two
// passes.

TEST_F(WriterTest, WritingIntoAFileGivesTheBytesOfTwoPasses) {
    // Three references from master 1 with indices 10 to 12, so renumbering has something to change
    // and the master byte something to keep.
    std::vector<Sub> cellRefs{{"NAME", "Room"}, {"DATA", cell_data(1, 0, 0)}};
    for (int i = 0; i < 3; ++i) {
        cellRefs.emplace_back("FRMR", frmr(i + 10, 1));
        cellRefs.emplace_back("NAME", "chair");
        cellRefs.emplace_back("DATA", ref_data());
    }
    cellRefs.emplace_back("DELE", u32(0));  // joins the last reference's block
    Bytes wpdt = f32(0.1f) + u32(1) + u16(12) + u16(100) + f32(1) + f32(1) + u16(0) + u8(1) + u8(5) + zeros(8);
    // Each record here gives one write-time step something to do: the script has compiled code,
    // the arrow can be renamed, the chest has a renamed item, the list is out of order and lacks
    // its count, one cell has a deleted reference and the other a moved one. The cases below run
    // this file under different options.
    Bytes plain = File()
                      .header(0, {{"Morrowind.esm", 10}})
                      .record("GMST", {{"NAME", "sA"}, {"STRV", "text"}})
                      .record("SCPT", {{"SCHD", fixed("sc", 32) + zeros(20)}, {"SCDT", Bytes{1, 2, 3}}})
                      .record("WEAP", {{"NAME", "arrow"}, {"FNAM", "Iron Arrow"}, {"WPDT", wpdt}})
                      .record("CONT", {{"NAME", "chest"},
                                       {"NPCO", i32(1) + fixed("apple", 32)},
                                       {"NP3O", i32(2) + fixed("pear", 32)}})
                      .record("LEVI", {{"NAME", "list"},
                                       {"DATA", u32(1)},
                                       {"NNAM", u8(0)},
                                       {"INAM", "high"},
                                       {"INTV", u16(9)},
                                       {"INAM", "low"},
                                       {"INTV", u16(2)}})
                      .record("CELL", cellRefs)
                      .record("CELL", {{"NAME", "Hall"},
                                       {"DATA", cell_data(1, 0, 0)},
                                       {"MVRF", u32(9)},
                                       {"CNDT", i32(3) + i32(4)},
                                       {"FRMR", frmr(1, 0)},
                                       {"NAME", "table"},
                                       {"DATA", ref_data()}})
                      .bytes();
    // A renamed entry changes the count stored ahead of it in the same record, so bytes produced
    // before the entry is reached may already be wrong.
    Bytes renamedEntry = File()
                             .header(0)
                             .record("LEVI", renamed_entry_list())
                             .bytes();
    // Here the count itself is renamed, N1M0 for NAM0, and holds 5 although the cell has one
    // reference.
    Bytes renamedCount = File()
                             .header(0)
                             .record("CELL", {{"NAME", "Room"},
                                              {"DATA", cell_data(1, 0, 0)},
                                              {"N1M0", u32(5)},
                                              {"FRMR", frmr(1, 0)},
                                              {"NAME", "chair"},
                                              {"DATA", ref_data()}})
                             .bytes();
    // With the disguise the cell's reference count differs between the moment the count is taken
    // and the moment the tag is written, which is a reason for the one-pass attempt to be given
    // up.
    Bytes renamedReference = File().header(0).record("CELL", cell_with_renamed_reference()).bytes();
    // The same cell follows about 5 MiB of settings. By the time the writer reaches it some output
    // has already gone to the file and has to be taken back.
    Bytes bigThenRenamed = big_plugin(80).record("CELL", cell_with_renamed_reference()).bytes();
    // The counterpart has the same bulk and no renamed entries, so nothing forces the writer to
    // start over.
    Bytes bigAndPlain = big_plugin(80).record("CELL", cellRefs).bytes();
    // The ACTI record holds an FRMR although it is no cell. Its reference names master 1, and the
    // case using this file changes both that reference and the header by hand before writing.
    Bytes masterReference = File()
                                .header(0, {{"A.esm", 100}})
                                .record("ACTI", {{"NAME", "odd"}, {"FRMR", frmr(4, 1)}, {"NAME", "x"}})
                                .record("CELL", {{"NAME", "Room"},
                                                 {"DATA", cell_data(1, 0, 0)},
                                                 {"FRMR", frmr(1, 1)},
                                                 {"NAME", "chair"},
                                                 {"DATA", ref_data()}})
                                .bytes();

    // Chains, a renamed block outside any cell (kept by whichever thread
    // writes it), then a renamed reference among plain records: the threads
    // stop before it and one thread writes it and the rest.
    Bytes chainsThenRenamedReference =
        File()
            .header(0, {{"Morrowind.esm", 10}})
            .record("GMST", {{"NAME", "sA"}, {"STRV", "text"}})
            .record("NPC_", {{"NAME", "guard"}, {"FNAM", "Guard"}, {"9NAM", "old"}})
            .record("DIAL", {{"NAME", "Zebra"}, {"DATA", u8(0)}})
            .record("INFO", {{"INAM", "z1"}, {"PNAM", ""}, {"NNAM", "z2"}})
            .record("INFO", {{"INAM", "z2"}, {"PNAM", "z1"}, {"NNAM", ""}})
            .record("CELL", {{"NAME", ""}, {"DATA", cell_data(0, 1, 2)}, {"FRMR", frmr(3, 1)},
                             {"NAME", "rock"}, {"DATA", ref_data()}})
            .record("LAND", {{"INTV", i32(1) + i32(2)}, {"DATA", u32(0)}})
            .record("CELL", cell_with_renamed_reference())
            .record("CELL", cellRefs)
            .record("LEVI", {{"NAME", "list"}, {"DATA", u32(1)}, {"NNAM", u8(0)}, {"INAM", "high"},
                             {"INTV", u16(9)}, {"INAM", "low"}, {"INTV", u16(2)}})
            .bytes();

    // One reference from each of two masters: when the first stops counting as a master, both
    // words have to change.
    Bytes twoMasters = File()
                           .header(0, {{"A.esm", 100}, {"B.esm", 200}})
                           .record("CELL", {{"NAME", "Room"},
                                            {"DATA", cell_data(1, 0, 0)},
                                            {"FRMR", frmr(1, 1)},
                                            {"NAME", "fromA"},
                                            {"DATA", ref_data()},
                                            {"FRMR", frmr(2, 2)},
                                            {"NAME", "fromB"},
                                            {"DATA", ref_data()}})
                           .bytes();

    struct Case {
        // Each case gives a file, the options for the write, and optionally a change to the data
        // in memory and a check of the output. The comparison with two passes shows that the ways
        // of writing agree; the check shows that what they agree on is right.
        const char* what;
        const Bytes* file;
        // Run after reading and after `prepare`, so the options act on the write alone.
        std::function<void()> settings;
        std::function<void(ESM&)> prepare = {};
        // what the case is about, seen in the output
        std::function<void(const std::vector<OutRecord>&)> check = {};
    } cases[] = {
        {"plain", &plain, [] {}, {}},
        {"every write-time option", &plain,
         [] {
             // Renumbering depends on the output order across all cells, so it also shows whether
             // writing on threads keeps one sequence.
             g_settings.objectReassign = 1;
             g_settings.ammoDamage = 1;
             g_settings.noScript = 1;
             g_settings.toggleDelete = 1;
         },
         {}},
        {"exclude unchanged, renamed removed", &plain,
         [] {
             g_settings.excludeUnchanged = 1;
             g_settings.removeRenamed = 1;
         },
         {}},
        {"renamed leveled list entry", &renamedEntry, [] {}, {}},
        {"renamed reference count", &renamedCount, [] {}, {}},
        {"renamed reference", &renamedReference, [] { g_settings.objectReassign = 1; }, {}},
        {"renamed reference after bytes already written", &bigThenRenamed, [] {}, {}},
        {"many bytes, nothing renamed", &bigAndPlain, [] { g_settings.objectReassign = 1; }, {}},
        {"many bytes, nothing renamed, no renumbering", &bigAndPlain, [] {}, {}},
        {"chains, then a renamed reference", &chainsThenRenamedReference, [] {}, {}},
        {"chains, then a renamed reference, options", &chainsThenRenamedReference,
         [] {
             g_settings.ammoDamage = 1;
             g_settings.noScript = 1;
             g_settings.toggleDelete = 1;
         },
         {}},
        {"cells left out around a written land", &chainsThenRenamedReference, [] {},
         [](ESM& esm) {
             // This leaves out all the records, and the next line puts back the land alone. The
             // cell in the output is then the bare one that the writer adds for it.
             make_reference_only(esm);
             record_by_id(esm, "LAND", "LAND_ - 0001,0002")->writeState = 0;
         },
         [](const std::vector<OutRecord>& out) {
             // The three records are the header, the bare cell and the land; the settings, the
             // topic and the other cells stay out.
             ASSERT_EQ(out.size(), 3u);
             EXPECT_EQ(out[1].tags(), (std::vector<std::string>{"NAME", "DATA"}));
             EXPECT_EQ(out[2].tag, "LAND");
         }},
        {"renamed master", &twoMasters, [] {},
         [](ESM& esm) { nth_sub(esm.header, "MAST", 0)->writeState = 2; },
         [](const std::vector<OutRecord>& out) {
             // Disguised, the first master is no master of the output: the
             // second becomes master 1.
             ASSERT_NE(out[0].find("M1ST"), nullptr);
             const OutRecord* cell = written_named(out, "CELL", "Room");
             ASSERT_NE(cell, nullptr);
             // The reference from A.esm falls to master number 0 and the one from B.esm moves from
             // 2 to 1. Their object indices, 1 and 2, stay as they were.
             EXPECT_EQ(ref_words(*cell), (std::vector<uint32_t>{1, 2 | 1u << 24}));
         }},
        {"master added back by a renamed reference", &masterReference, [] {},
         [](ESM& esm) {
             // The header lost its MAST, and a reference outside any cell,
             // from that master, was renamed: keeping it adds the master back
             // to a header that was already written.
             nth_sub(esm.header, "MAST", 0)->type = Tag("ZZZZ");
             // The subrecord is looked up as ZZZZ because its tag was changed on the line before.
             // Marking it as left out then leaves the output header without any master.
             nth_sub(esm.header, "ZZZZ", 0)->writeState = 1;
             SubRecord* ref = find_subrecord(record_by_id(esm, "ACTI", "ACTI_odd"), "FRMR");
             ASSERT_NE(ref, nullptr);
             // topLevel tells a subrecord that stands outside any reference block of a cell, which
             // is the situation this case is about.
             ASSERT_TRUE(ref->topLevel);
             // State 2 makes the reference a renamed one. The two lines after it tie it to A.esm
             // again, by its number in the ESM's own master list and by its interned name, so that
             // the writer can tell which master to add.
             ref->writeState = 2;
             ref->setMasterIndex(master_list_index(esm.masters, "A.esm"));
             ref->source = source_intern("A.esm");
         },
         [](const std::vector<OutRecord>& out) {
             ASSERT_NE(out[0].find("MAST"), nullptr);
             EXPECT_EQ(out[0].find("MAST")->str(), "A.esm");
         }},
    };
    // The one-pass attempt on one thread, then on several threads with a
    // stretch per chain, against two passes; with renamed entries disguised
    // (what the cases' checks are about) and left out.
    for (int keepRenamed : {1, 0}) {
        // All cases run with the renamed entries disguised and then once more with them left out,
        // since the two settings lead the writer to different decisions about starting over.
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", keep renamed " << keepRenamed);
            WrittenFile one, threaded, two;
            // Each of the three writes reads its own copy of the file. Writing changes the data in
            // memory, for example names, record sizes and object numbers, so a shared ESM would
            // give the later writes a different start.
            for (WrittenFile* w : {&one, &threaded, &two}) {
                g_settings = RunSettings{};
                auto esm = read_esm(*c.file);
                ASSERT_TRUE(esm);
                // The change comes before the options are set, so `prepare` itself runs under the
                // default settings in each round.
                if (c.prepare) c.prepare(*esm);
                c.settings();
                // Set after the case's own settings so that the outer loop has the last word on
                // this option.
                g_settings.keepRenamed = keepRenamed;
                // The arguments ask for two threads and the smallest stretch of records, which
                // splits the work as finely as possible and puts the most seams between threads
                // into the output.
                if (w == &threaded) esm_write_set_parallel(2, 1);
                *w = w == &two ? write_two_passes(*esm) : write_captured(*esm);
                // Zeros return the writer to its default choice. The setting lives outside
                // g_settings, so the reset at the top of the loop would not undo it.
                esm_write_set_parallel(0, 0);
                ASSERT_TRUE(w->result);
            }
            for (const WrittenFile* w : {&one, &threaded}) {
                SCOPED_TRACE(w == &one ? "one thread" : "threads");
                EXPECT_EQ(w->bytes, two.bytes);
                // The printed text must agree as well: progress and messages may not appear twice
                // or go missing when the one-pass attempt is dropped.
                EXPECT_EQ(w->output.out, two.output.out);
                EXPECT_EQ(w->output.err, two.output.err);
                EXPECT_EQ(w->result->recordsWritten, two.result->recordsWritten);
            }
            // The count in the file is the one of the counting pass.
            auto out = parse_strict(one.bytes);
            ASSERT_FALSE(out.empty());
            // The parsed output includes the header, which its own count leaves out, hence the 1
            // taken off.
            EXPECT_EQ(out[0].find("HEDR")->word(296), uint32_t(out.size() - 1));
            // The checks look for disguised tags or for their effects, so they apply only in the
            // round that writes them.
            if (keepRenamed && c.check) c.check(out);
            // With the entries left out no output record of any case may contain a disguised tag,
            // in the header or elsewhere.
            if (!keepRenamed) {
                for (const OutRecord& r : out)
                    for (const OutSub& sub : r.subs) EXPECT_FALSE(is_disguised_tag(sub.tag)) << r.tag << " " << sub.tag;
            }
        }
    }
}

TEST_F(WriterTest, BytesBeforeTheWriterStayWhenItStartsOver) {
    // The renamed reference, disguised, comes after more bytes than the
    // writer gathers before it writes them out, so the one-pass attempt is
    // taken back.
    g_settings.keepRenamed = 1;
    Bytes file = big_plugin(80).record("CELL", cell_with_renamed_reference()).bytes();
    auto esm = read_esm(file);
    ASSERT_TRUE(esm);
    // These seven bytes are in the file before the writer is called. Starting over must return to
    // the point where the writer began and not to the start of the file.
    Bytes expected = chars("lead-in");
    {
        // The expected bytes come from a second reading of the same file, which leaves `esm`
        // untouched for the write under test.
        auto again = read_esm(file);
        ASSERT_TRUE(again);
        Bytes rest = write_two_passes(*again).bytes;
        expected.insert(expected.end(), rest.begin(), rest.end());
    }
    // The settings are set up afresh because a write can change them, as it does with the
    // renumbering option.
    g_settings = RunSettings{};
    g_settings.keepRenamed = 1;
    Bytes got;
    {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        // The text goes through the same stream that the writer gets and may still sit in its
        // buffer, so the writer cannot take the size of the file on disk as its starting point.
        std::fputs("lead-in", f);
        capture([&] { EXPECT_TRUE(esm_write(f, *esm)); });
        std::fflush(f);
        // The position after the write serves as the length of the file, so the writer has to
        // leave the stream at the end of its output. A wrong position would show in the size check
        // below.
        long n = std::ftell(f);
        ASSERT_GT(n, 0);
        got.resize(size_t(n));
        std::rewind(f);
        EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), got.size());
        std::fclose(f);
    }
    // The length is compared on its own first, which tells bytes lost or doubled from bytes that
    // are merely different.
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// In append mode each write goes to the end of the file wherever the position was set. Going back
// to overwrite earlier output is therefore impossible, and the writer has to produce the right
// bytes in order the first time.
TEST_F(WriterTest, AFileOpenedForAppendingGetsTheBytesOfTwoPasses) {
    Bytes file = File().header(0).record("GMST", {{"NAME", "sA"}, {"STRV", "text"}}).bytes();
    auto esm = read_esm(file);
    auto again = read_esm(file);
    ASSERT_TRUE(esm && again);
    // Taken from a separate reading, since the write under test needs data that no earlier write
    // has changed.
    Bytes expected = write_two_passes(*again).bytes;
    TempFile out(Bytes{}, "out.esp");
    std::FILE* f = std::fopen(out.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    capture([&] { EXPECT_TRUE(esm_write(f, *esm)); });
    // The file is read back only after the close, which pushes out what is still in the stream's
    // buffer.
    std::fclose(f);
    Bytes got;
    if (std::FILE* in = std::fopen(out.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(in)) != EOF) got.push_back(uint8_t(c));
        std::fclose(in);
    }
    EXPECT_EQ(got, expected);
}

TEST_F(WriterTest, AFileThatCannotGrowStopsTheProgramInTheWritingPass) {
    // Past its first megabytes the file cannot grow: the one-pass attempt
    // (serialising in turn, or on threads) meets the failing write, starts
    // over, and the writing pass reports it at the point where it always
    // did, its first write, after the progress of the counting pass and one
    // step of its own.
    Bytes file = big_plugin(100).bytes();
    auto esm = read_esm(file);
    ASSERT_TRUE(esm);
    TempFile progress(Bytes{}, "progress.txt");
    // The path is static because the function given to atexit can capture nothing and runs after
    // this scope's locals are out of its reach.
    static std::string progressPath;
    progressPath = progress.path();
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "on threads" : "in turn");
        // The statement runs in a child process, so the redirected output, the ignored signal and
        // the file size limit do not touch the test program. Ignoring SIGXFSZ turns the limit into
        // an ordinary failed write instead of a killed process. The codes 3 to 5 tell a failed
        // setup from the expected exit with 1, and 0 would mean that the writer noticed nothing.
        EXPECT_EXIT(
            {
                std::signal(SIGXFSZ, SIG_IGN);
                if (!std::freopen(progressPath.c_str(), "w", stdout)) std::exit(3);
                // What reached standard output is shown after the message.
                std::atexit([] {
                    // Progress still in the stream's buffer has to reach the file before it is
                    // opened for reading.
                    std::fflush(stdout);
                    std::FILE* p = std::fopen(progressPath.c_str(), "r");
                    // Room for 63 characters and a closing zero is ample for the progress line. If
                    // the file cannot be opened the brackets below come out empty and the match
                    // fails.
                    char text[64] = {0};
                    size_t n = p ? std::fread(text, 1, sizeof text - 1, p) : 0;
                    // The brackets mark where the progress text begins and ends, so the pattern
                    // can demand exactly two stars and one dot. Printing at exit places it after
                    // the writer's own error message.
                    std::fprintf(stderr, "[%.*s]", int(n), text);
                });
                struct rlimit limit {};
                limit.rlim_cur = limit.rlim_max = 3u << 20;
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::exit(4);
                std::FILE* f = std::tmpfile();
                if (!f) std::exit(5);
                if (threads) esm_write_set_parallel(2, 100000);
                esm_write(f, *esm);
                std::exit(0);
            },
            testing::ExitedWithCode(1), "^Error occured while writing file\n\\[\nSorting:\\*\\*\\.\\]$");
    }
}

TEST_F(WriterTest, TheRoomReservedForTheOutputOnThreadsIsGivenBack) {
    // Half the settings are left out, so the room reserved for the records
    // as read is far more than the output takes. Written on threads behind
    // a lead-in of odd length, so that no write starts on a boundary, the
    // file gets the bytes of two passes and holds no room past its end.
    Bytes file = big_plugin(64).bytes();
    // Starting at 1 and going in steps of 2 marks every other record and spares the one at index
    // 0. Of the 64 settings 32 stay, about 2 MiB of output where the input had about 4 MiB.
    const auto leave_out_half = [](ESM& esm) {
        for (int i = 1; i < esm.recordCount; i += 2) esm.records[i]->writeState = 1;
    };
    auto esm = read_esm(file);
    auto again = read_esm(file);
    ASSERT_TRUE(esm && again);
    // Both copies get the same marks. If one were forgotten, the comparison would fail for a
    // reason that has nothing to do with the reserved room.
    leave_out_half(*esm);
    leave_out_half(*again);
    WrittenFile two = write_two_passes(*again);
    ASSERT_TRUE(two.result);
    Bytes expected = chars("lead-in");
    expected.insert(expected.end(), two.bytes.begin(), two.bytes.end());

    TempFile out(Bytes{}, "out.esp");
    std::FILE* f = std::fopen(out.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("lead-in", f);
    // A second argument of 100000, far above the 1 used for a stretch per chain, makes the threads
    // work on longer stretches.
    esm_write_set_parallel(2, 100000);
    Output printed = capture([&] { EXPECT_TRUE(esm_write(f, *esm)); });
    esm_write_set_parallel(0, 0);
    // The return value is checked because closing may write the last buffered bytes, and a failure
    // there would be seen nowhere else.
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(printed.out, two.output.out);
    // Equal contents also prove the length, so the file was cut back to its real end. They say
    // nothing about blocks kept past that end, which is what the rest of the test looks at.
    EXPECT_EQ(file_bytes(out.path()), expected);
    struct stat st {};
    // st_blocks counts units of 512 bytes, whatever the block size of the file system, while
    // st_size is the length in bytes. Room that was reserved and not returned would raise the
    // first without changing the second.
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // Blocks of 4 KiB to hold the bytes, and one more for the file system's
    // own rounding; the reserved room would be about 2 MiB.
    EXPECT_LE(uint64_t(st.st_blocks) * 512, (uint64_t(st.st_size) + 4095) / 4096 * 4096 + 4096);
}

// ---------------------------------------------------------------------------
// Buffer and failures.

TEST(WriteBufferTest, AppendReturnsOffsetsAndGrowsInWholeSteps) {
    WriteBuffer b;
    Bytes chunk(40000, 0xab);
    // The return value is the offset at which the chunk begins, so the first append gives 0.
    EXPECT_EQ(buffer_append(b, chunk.data(), chunk.size()), 0u);
    EXPECT_EQ(b.capacity % 65536, 0u);
    // The capacity stays strictly above the length, so there is always at least one unused byte,
    // even right after an append.
    EXPECT_GT(b.capacity, b.length);
    // The second chunk begins at 40000 and ends at 80000, past the first step of 65536, so this
    // append has to enlarge the buffer and carry the earlier bytes over.
    EXPECT_EQ(buffer_append(b, chunk.data(), chunk.size()), 40000u);
    // This chunk is larger than one step, so a buffer that grew by a single step would be too
    // small. The length becomes 280000, and the smallest multiple of 65536 above that is 5 * 65536
    // = 327680.
    Bytes big(200000, 0xcd);
    EXPECT_EQ(buffer_append(b, big.data(), big.size()), 80000u);
    EXPECT_EQ(b.length, 280000u);
    EXPECT_EQ(b.capacity % 65536, 0u);
    EXPECT_GT(b.capacity, b.length);
    // The three positions are the last byte of the first chunk and the two ends of the big one.
    // They show that earlier data survived the growth and that the big chunk lies exactly between
    // its offset and the length.
    EXPECT_EQ(b.data[39999], 0xab);
    EXPECT_EQ(b.data[80000], 0xcd);
    EXPECT_EQ(b.data[279999], 0xcd);
}

// The header is written first and carries the record count, so an ESM without one cannot be
// written at all. The writer must end the program with a message, not go on with a null header.
TEST_F(WriterTest, AnEsmWithoutHeaderStopsTheProgram) {
    ESM esm;
    // The child process must end abnormally or with a code other than 0, and its error output has
    // to contain the program's name.
    EXPECT_DEATH(
        {
            std::FILE* f = std::tmpfile();
            esm_write(f, esm);
        },
        "esm_readwrite");
}

// /dev/full accepts being opened but fails each write as if the disk were full. The file here is
// tiny, so its bytes may all fit in the stream's buffer, and the writer must notice the failure
// even so.
TEST_F(WriterTest, AShortWriteStopsTheProgram) {
    auto esm = read_esm(File().header(0).record("GMST", {{"NAME", "g"}, {"STRV", "x"}}).bytes());
    ASSERT_TRUE(esm);
    // Exit code 1 comes from the writer. Code 3 would mean that the device could not be opened,
    // and 0 that the writer returned as if all had gone well.
    EXPECT_EXIT(
        {
            std::FILE* f = std::fopen("/dev/full", "wb");
            if (!f) std::exit(3);
            esm_write(f, *esm);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "Error occured while writing file\n");
}
