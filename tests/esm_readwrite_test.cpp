// Model operations and master lists.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "attached.h"
#include "esm_readwrite.h"
#include "main.h"
#include "query.h"
#include "settings.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

namespace {

// Builds a subrecord as it stands in a file: four tag bytes, a 32-bit length in host byte order,
// then the payload. NAME with the text "x" has 2 payload bytes, so the result is 8 + 2 = 10 bytes.
std::vector<uint8_t> raw_sub(const char* tag, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> raw(8 + data.size());
    std::memcpy(raw.data(), tag, 4);
    uint32_t n = static_cast<uint32_t>(data.size());
    std::memcpy(raw.data() + 4, &n, 4);
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!data.empty()) std::memcpy(raw.data() + 8, data.data(), data.size());
    return raw;
}

// The closing zero counts as data, so "abcdef" gives 7 bytes. The size checks of the tests below
// rely on it.
std::vector<uint8_t> text_bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); }

// Sends the bytes through subrecord_from_raw, the same step the FromRaw tests check. The returned
// reference points into r.subRecords, so it holds only until the next subrecord is added and the
// vector may move.
SubRecord& add_raw(Record& r, const char* tag, const std::vector<uint8_t>& data) {
    SubRecord& slot = record_new_subrecord(r);
    auto raw = raw_sub(tag, data);
    subrecord_from_raw(r, slot, raw.data(), raw.size());
    return r.subRecords.back();
}

// Links subrecords [first, last] of r into one block.
void link_block(Record& r, int first, int last) {
    // For first 0 and last 2 the blockPrev values become -1, 0, 1 and the blockNext values 1, 2,
    // -1. Only the head is topLevel; -1 marks either end of the block.
    for (int i = first; i <= last; ++i) {
        r.subRecords[i].blockPrev = i == first ? -1 : i - 1;
        r.subRecords[i].blockNext = i == last ? -1 : i + 1;
        r.subRecords[i].topLevel = i == first;
    }
}

}  // namespace

// The growth step is a tenth of the capacity, rounded down, but at least one. Starting from one
// slot, the first adoption already raises the capacity to 2, so it stays above the record count.
TEST(ModelTest, RecordCapacityGrowsByOneThenByATenth) {
    ESM esm;
    esm.records.resize(1);
    std::vector<int> caps;
    for (int i = 0; i < 33; ++i) {
        auto r = std::make_unique<Record>();
        esm_adopt_record(esm, std::move(r));
        // Notes a capacity only when it differs from the one before, which leaves the list of
        // growth steps.
        if (caps.empty() || caps.back() != esm.recordCapacity()) caps.push_back(esm.recordCapacity());
    }
    // Up to 20 the step is 1, since 19 / 10 rounds down to 1. Then 20 grows by 2 to 22, and 30 by
    // 3 to 33. The last step to 36 comes when the 33rd record would fill the 33 slots.
    std::vector<int> expected = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 24, 26, 28, 30, 33, 36};
    EXPECT_EQ(caps, expected);
    EXPECT_EQ(esm.recordCount, 33);
    for (int i = 0; i < esm.recordCount; ++i) EXPECT_EQ(esm.records[i]->esm, &esm);
}

TEST(ModelTest, FromRawRestoresDisguisedTagsButNotND3D) {
    Record r;
    r.type = Tag("CELL");
    // The digit in the second place is turned back into a letter, and writeState 2 remembers that
    // the tag came in disguised. ND3D also looks like such a tag but is a real one, so it keeps
    // its name and state 0.
    SubRecord& a = add_raw(r, "N1ME", text_bytes("x"));
    EXPECT_STREQ(a.type.text(), "NAME");
    EXPECT_EQ(a.writeState, 2);
    SubRecord& b = add_raw(r, "ND3D", {1});
    EXPECT_STREQ(b.type.text(), "ND3D");
    EXPECT_EQ(b.writeState, 0);
    // One zero byte is held past the counted size, so that even data without its own terminator
    // can be read as text.
    EXPECT_EQ(b.data[b.size], 0);
}

TEST(ModelTest, FromRawClearsJunkAfterFixedTextAndLocksHeader) {
    Record r;
    r.type = Tag("NPC_");
    std::vector<uint8_t> npco(36, 0);
    npco[0] = 3;
    // Copies 7 bytes, so "XYZ" lands behind the terminator at offset 7. Together with the 'Q' at
    // offset 20 it is junk that text reading would hide but a byte comparison would show; offsets
    // 8 to 35 must come out zero.
    std::memcpy(&npco[4], "abc\0XYZ", 7);
    npco[20] = 'Q';
    SubRecord& s = add_raw(r, "NPCO", npco);
    ASSERT_NE(s.layout(), nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(s.data + 4), "abc");
    for (int i = 8; i < 36; ++i) EXPECT_EQ(s.data[i], 0) << i;
    ASSERT_EQ(s.partCount, 2);
    EXPECT_EQ(s.partAt(0).state, PS_LOADED);

    Record h;
    h.type = Tag("TES3");
    // The parts of HEDR take the state given to set_part_states. A locked field would have kept
    // PS_LOCKED instead.
    SubRecord& hedr = add_raw(h, "HEDR", std::vector<uint8_t>(300, 0));
    ASSERT_NE(hedr.layout(), nullptr);
    set_part_states(hedr, PS_CHANGED);
    for (int i = 0; i < hedr.partCount; ++i) EXPECT_EQ(hedr.partAt(i).state, PS_CHANGED);
}

TEST(ModelTest, FromRawClampsASizeRunningPastTheBytes) {
    Record r;
    r.type = Tag("MISC");
    std::vector<uint8_t> raw = raw_sub("NAME", text_bytes("abcdef"));
    SubRecord& slot = record_new_subrecord(r);
    // The header announces 7 data bytes, but of the 15 raw bytes only 12 are passed. After the 8
    // header bytes 4 remain, so the size becomes 4, the text "abcd", and the zero at data[4] still
    // ends it.
    subrecord_from_raw(r, slot, raw.data(), raw.size() - 3);
    EXPECT_EQ(slot.size, 4u);
    EXPECT_EQ(slot.data[4], 0);
}

TEST(ModelTest, CopiesAreDeepIncludingOlderVersions) {
    Record r;
    r.type = Tag("MISC");
    SubRecord& s = add_raw(r, "NAME", text_bytes("first"));
    // The older version is made in the arena of the same record, so record_copy has to duplicate
    // it along with the current data. Sharing either buffer would tie the copy to changes in, and
    // the lifetime of, the original.
    s.setOlderVersion(subrecord_copy_new(s, r.arena));
    // "older" is as long as "first", so writing 5 bytes leaves the terminator in place.
    std::memcpy(s.olderVersion()->data, "older", 5);
    auto copy = record_copy(r);
    ASSERT_EQ(copy->subCount(), 1);
    SubRecord& c = copy->subRecords[0];
    // A copied subrecord must point at its new record, or later work on the copy would reach back
    // into the original.
    EXPECT_EQ(c.rootRecord, copy.get());
    EXPECT_NE(c.data, s.data);
    ASSERT_TRUE(c.olderVersion());
    EXPECT_NE(c.olderVersion()->data, s.olderVersion()->data);
    EXPECT_STREQ(c.olderVersion()->text(), "older");
    s.data[0] = 'F';
    EXPECT_STREQ(c.text(), "first");
}

TEST(ModelTest, AppendFromTheSameRecordSurvivesReallocation) {
    Record r;
    r.type = Tag("MISC");
    for (int i = 0; i < 3; ++i) add_raw(r, "NAME", text_bytes("n"));
    link_block(r, 0, 2);
    // Asks for a vector without spare room, so that the append has to reallocate while its source
    // still lies in the old storage. An append that read the source after the move would read
    // freed memory.
    r.subRecords.shrink_to_fit();
    SubRecord& c = record_append_subrecord(r, r.subRecords[1]);
    EXPECT_EQ(c.index, 3);
    // The source sat in the middle of a block with neighbours 0 and 2. The appended copy belongs
    // to no block, so these links must not be carried over.
    EXPECT_EQ(c.blockPrev, -1);
    EXPECT_EQ(c.blockNext, -1);
    EXPECT_EQ(c.topLevel, 0);  // kept from the source
    EXPECT_EQ(c.rootRecord, &r);
    EXPECT_STREQ(c.text(), "n");
}

TEST(ModelTest, KeepSubrecordClearsOnlyUpToTheHead) {
    ESM esm;
    auto rec = std::make_unique<Record>();
    rec->type = Tag("MISC");
    for (int i = 0; i < 5; ++i) add_raw(*rec, "NAME", text_bytes("x"));
    link_block(*rec, 0, 4);
    Record* r = esm_adopt_record(esm, std::move(rec));
    r->writeState = 1;

    // Nothing to do for a written subrecord while markDelete is off.
    keep_subrecord(&r->subRecords[2]);
    EXPECT_EQ(r->writeState, 1);

    // Marks the five subrecords, so that the keep has something to clear and its reach can be
    // seen.
    for (SubRecord& s : r->subRecords) s.writeState = 1;
    SubRecord* kept = keep_subrecord(&r->subRecords[2]);
    EXPECT_EQ(kept, &r->subRecords[2]);
    EXPECT_EQ(r->writeState, 0);
    std::vector<int> states;
    for (SubRecord& s : r->subRecords) states.push_back(s.writeState);
    // Keeping index 2 clears it and what leads back to the head of the block, 2, 1 and 0. The
    // members behind it, 3 and 4, keep their mark, and the record itself is cleared because it now
    // has content to write.
    EXPECT_EQ(states, (std::vector<int>{0, 0, 0, 1, 1}));
}

TEST(ModelTest, KeepSubrecordOfAnInfoKeepsItsDial) {
    ESM esm;
    auto d = std::make_unique<Record>();
    d->type = Tag("DIAL");
    auto i = std::make_unique<Record>();
    i->type = Tag("INFO");
    add_raw(*i, "INAM", text_bytes("1"));
    Record* dial = esm_adopt_record(esm, std::move(d));
    Record* info = esm_adopt_record(esm, std::move(i));
    // An INFO finds its DIAL through the record links, so these must be set before the keep. An
    // INFO written without its DIAL would lose the topic it belongs to.
    info->prev = dial;
    dial->next = info;
    dial->writeState = info->writeState = 1;
    info->subRecords[0].writeState = 1;
    keep_subrecord(&info->subRecords[0]);
    EXPECT_EQ(info->writeState, 0);
    EXPECT_EQ(dial->writeState, 0);
}

namespace {

// An accumulated ESM "out.esp" with master "m.esm" of size 1234, a header
// without MAST, and one cell with an FRMR block from m.esm.
struct FrmrFixture {
    // The keep tests below start from a cell whose reference is marked 1 and a header that lacks
    // the master this reference needs. The keep must clear the marks and bring the header into
    // line.
    ESM esm;
    Record* header = nullptr;
    Record* cell = nullptr;
    // The name decides the case: with "out.esp" the reference comes from another file, with
    // "m.esm" it comes from the output itself.
    FrmrFixture(const char* ownName) {
        esm.fileName = ownName;
        master_list_add(esm.masters, "out.esp", 10);
        // The second entry has index 1, which both the master byte of the FRMR and setMasterIndex
        // below refer to. The value 1234 is what must turn up in the DATA added to the header.
        master_list_add(esm.masters, "m.esm", 1234);
        auto h = std::make_unique<Record>();
        h->type = Tag("TES3");
        add_raw(*h, "HEDR", std::vector<uint8_t>(300, 0));
        // The pointer stays good when the cell is adopted later: the ESM holds its records by
        // pointer, so growing the list does not move them.
        header = esm_adopt_record(esm, std::move(h));
        esm.header = header;
        auto c = std::make_unique<Record>();
        c->type = Tag("CELL");
        // Reference number 5 in the low bytes, master index 1 in the top byte.
        add_raw(*c, "FRMR", {5, 0, 0, 1});
        add_raw(*c, "NAME", text_bytes("rock"));
        link_block(*c, 0, 1);
        cell = esm_adopt_record(esm, std::move(c));
        cell->subRecords[0].setMasterIndex(1);
        for (SubRecord& s : cell->subRecords) {
            s.source = source_intern("m.esm");
            s.writeState = 1;
        }
    }
};

}  // namespace

TEST(ModelTest, KeepingAReferenceOfAMasterAddsTheMasterBack) {
    FrmrFixture f("out.esp");
    // Keeps the NAME, not the FRMR. The walk back to the head of the block reaches the FRMR, and
    // that is what brings in the master.
    keep_subrecord(&f.cell->subRecords[1]);
    ASSERT_EQ(f.header->subCount(), 3);
    SubRecord& mast = f.header->subRecords[1];
    SubRecord& data = f.header->subRecords[2];
    EXPECT_STREQ(mast.type.text(), "MAST");
    EXPECT_STREQ(mast.text(), "m.esm");
    // Five characters and the closing zero.
    EXPECT_EQ(mast.size, 6u);
    EXPECT_STREQ(data.type.text(), "DATA");
    ASSERT_EQ(data.size, 8u);
    // The DATA has 8 bytes; the master's size stands in the first four.
    int32_t v;
    std::memcpy(&v, data.data, 4);
    EXPECT_EQ(v, 1234);
    EXPECT_EQ(mast.blockNext, 2);
    EXPECT_EQ(data.blockPrev, 1);
    EXPECT_EQ(data.topLevel, 0);
    EXPECT_STREQ(source_name(mast.source), "{Reference Added Back, FRMR reference}");
    // A second keep finds the master present and adds nothing.
    f.cell->subRecords[1].writeState = 1;
    keep_subrecord(&f.cell->subRecords[1]);
    EXPECT_EQ(f.header->subCount(), 3);
}

TEST(ModelTest, KeepingAReferenceOfTheOutputItselfClearsItsMasterByte) {
    FrmrFixture f("m.esm");
    // The source of the reference equals the name of the output, so no MAST is added. The top byte
    // of the FRMR goes from 1 to 0, since a file's own references carry no master index.
    keep_subrecord(&f.cell->subRecords[0]);
    EXPECT_EQ(f.header->subCount(), 1);
    EXPECT_EQ(f.cell->subRecords[0].data[3], 0);
}

TEST(ModelTest, FreeingPrintsDebugLinesOnlyAtLevelTwo) {
    auto esm = std::make_unique<ESM>();
    esm->records.resize(4);
    auto r = std::make_unique<Record>();
    r->type = Tag("MISC");
    std::strcpy(r->id, "MISC_a");
    add_raw(*r, "NAME", text_bytes("a"));
    r->subRecords[0].setOlderVersion(subrecord_copy_new(r->subRecords[0], r->arena));
    esm_adopt_record(*esm, std::move(r));

    testing::internal::CaptureStderr();
    int saved = g_settings.debugLevel;
    g_settings.debugLevel = 2;
    esm_free(esm);
    // Put back before the checks, so that the second ESM below is freed at the usual level, at
    // which nothing is printed.
    g_settings.debugLevel = saved;
    std::string err = testing::internal::GetCapturedStderr();
    // esm_free takes the owning pointer itself and leaves it empty.
    EXPECT_EQ(esm, nullptr);
    // rfind from position 0 compares only the start of the text. The expected text stops at the
    // bracket because an address that differs from run to run follows.
    EXPECT_EQ(err.rfind("Freeing ESM **\nRecord: MISC_a\nNAME DATA (", 0), 0u) << err;
    EXPECT_NE(err.find(")\nDEFAULT - NAME DATA ("), std::string::npos) << err;
    EXPECT_NE(err.find("** Freeing ESM structures\n"), std::string::npos);

    auto quiet = std::make_unique<ESM>();
    testing::internal::CaptureStderr();
    esm_free(quiet);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MasterListTest, AddMergeAndLookups) {
    MasterList list;
    // An entry without a name is ignored.
    master_list_add(list, "", 5);
    EXPECT_TRUE(list.empty());
    master_list_add(list, "c.esp", 1);
    master_list_add(list, "a.esm", 2);
    MasterList src;
    master_list_add(src, "a.esm", 7);
    master_list_add(src, "b.esm", 3);
    master_list_add(src, "x.esm", -1);
    // The merge adds only what is new and usable: a.esm keeps its 2 and does not take the 7, x.esm
    // is dropped for its value -1, and b.esm goes to the end. Two entries and one make three.
    master_list_merge(list, src);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].name, "b.esm");
    EXPECT_EQ(master_list_value(list, "a.esm"), 2);
    // Names are compared with case. A missing name gives -1, which no merged entry can have as its
    // value.
    EXPECT_EQ(master_list_value(list, "A.ESM"), -1);
    EXPECT_EQ(master_list_index(list, "b.esm"), 2);
    EXPECT_EQ(master_list_index(list, "zz"), -1);
    ASSERT_NE(master_list_by_value(list, 3), nullptr);
    EXPECT_EQ(master_list_by_value(list, 3)->name, "b.esm");
    EXPECT_EQ(master_list_by_value(list, 99), nullptr);
    master_list_add(list, std::string(100, 'n'), 1);
    // Long names are cut to 79 characters.
    EXPECT_EQ(list.back().name.size(), 79u);
}

TEST(SourceTest, InterningIsByContent) {
    std::string a = "file.esp", b = "file.esp";
    // The two strings lie in different buffers, so equal numbers show that the text is compared
    // and not the address.
    EXPECT_EQ(source_intern(a.c_str()), source_intern(b.c_str()));
    EXPECT_NE(source_intern("other.esp"), source_intern("file.esp"));
    // Number 0 stands for "no source" in both directions: a null name gives 0, and 0 gives a null
    // name back.
    EXPECT_EQ(source_intern(static_cast<const char*>(nullptr)), 0);
    EXPECT_STREQ(source_name(source_intern("file.esp")), "file.esp");
    EXPECT_EQ(source_name(0), nullptr);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The two conditions are nested because a compiler without __has_feature could not parse its use
// in the same line as the defined() test.
#define QW_ASAN_BY_FEATURE 1
#endif
#endif
#ifndef QW_ASAN_BY_FEATURE
#define QW_ASAN_BY_FEATURE 0
#endif

// Records come from shared blocks: storage given back is handed out again,
// also to other threads, and no storage is ever handed to two live records.
#if !defined(__SANITIZE_ADDRESS__) && !QW_ASAN_BY_FEATURE
TEST(RecordStorage, FreedRecordsAreReusedOnTheirThreadAndByOthers) {
    auto first = std::make_unique<Record>();
    const Record* place = first.get();
    first.reset();
    auto again = std::make_unique<Record>();
    // The storage freed last on a thread is the first handed out again there. The old pointer is
    // only compared, not followed.
    EXPECT_EQ(again.get(), place);
    again.reset();

    // Many records freed on this thread: most go to the shared list, where
    // a reading thread finds them.
    std::vector<std::unique_ptr<Record>> many;
    // The records are alive together, so the set holds 4000 different places.
    for (int i = 0; i < 4000; ++i) many.push_back(std::make_unique<Record>());
    std::set<const Record*> freed;
    for (auto& r : many) freed.insert(r.get());
    many.clear();
    size_t reused = 0;
    std::thread reader([&] {
        std::vector<std::unique_ptr<Record>> got;
        for (int i = 0; i < 4000; ++i) got.push_back(std::make_unique<Record>());
        // The reader still holds its records while counting, so no place is counted twice. The
        // counter needs no lock, because the main thread reads it only after join.
        for (auto& r : got) reused += freed.count(r.get());
        // Handed back here; this thread ends with them.
    });
    reader.join();
    // Half is enough, since the freeing thread may keep part of the storage for itself.
    EXPECT_GE(reused, 2000u);
}
#endif

TEST(RecordStorage, ThreadsAllocatingAndFreeingAtOnceKeepRecordsApart) {
    constexpr int kThreads = 8;
    constexpr int kEach = 6000;
    // Sized before the threads start, so that each thread touches only its own list and the outer
    // vector does not move under them.
    std::vector<std::vector<std::unique_ptr<Record>>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&kept, t] {
            std::vector<std::unique_ptr<Record>> scratch;
            for (int i = 0; i < kEach; ++i) {
                auto r = std::make_unique<Record>();
                std::snprintf(r->id, sizeof r->id, "T%d_%d", t, i);
                // Every other record is given back, in batches large enough
                // that the thread passes some of them on to the others.
                if (i % 2) {
                    scratch.push_back(std::move(r));
                    // Of its 3000 odd records a thread frees 1300 twice in this way; the last 400
                    // go when scratch ends with the thread.
                    if (scratch.size() == 1300) scratch.clear();
                } else {
                    kept[static_cast<size_t>(t)].push_back(std::move(r));
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    std::set<const Record*> places;
    for (int t = 0; t < kThreads; ++t) {
        const auto& list = kept[static_cast<size_t>(t)];
        ASSERT_EQ(list.size(), static_cast<size_t>(kEach / 2));
        for (size_t k = 0; k < list.size(); ++k) {
            // Only even numbers were kept, so entry k was made with i = 2k: thread 3, entry 5 must
            // read "T3_10". Had two live records shared storage, one of them would show the
            // other's text.
            EXPECT_EQ(std::string(list[k]->id), "T" + std::to_string(t) + "_" + std::to_string(2 * k));
            places.insert(list[k].get());
        }
    }
    // 8 threads with 3000 kept records each need 24000 different places.
    EXPECT_EQ(places.size(), static_cast<size_t>(kThreads * kEach / 2));
    // Freed on another thread than the one that made them.
    std::thread freer([&] { kept.clear(); });
    freer.join();
}

TEST(ModelTest, SideFieldsMoveWithTheirSubrecord) {
    SubRecord plain;
    plain.setMasterIndex(-1);
    plain.setSavedObjectIndex(0);
    plain.setOlderVersion(nullptr);
    EXPECT_EQ(plain.side, nullptr);  // defaults need no side storage
    EXPECT_EQ(plain.masterIndex(), -1);
    EXPECT_EQ(plain.savedObjectIndex(), 0u);
    EXPECT_EQ(plain.olderVersion(), nullptr);

    Record r;
    r.type = Tag("CELL");
    add_raw(r, "NAME", text_bytes("a"));
    // The reference is used only until the next add_raw, which may move the subrecords; after that
    // the FRMR is looked up by index.
    SubRecord& f = add_raw(r, "FRMR", std::vector<uint8_t>{1, 0, 0, 0});
    f.setMasterIndex(3);
    f.setSavedObjectIndex(42);
    f.setOlderVersion(subrecord_copy_new(f, r.arena));
    add_raw(r, "NAME", text_bytes("b"));
    auto frmr_at = [&](size_t i) -> const SubRecord& {
        const SubRecord& s = r.subRecords.at(i);
        EXPECT_TRUE(s.type.is("FRMR"));
        return s;
    };
    auto check = [&](size_t i) {
        const SubRecord& s = frmr_at(i);
        EXPECT_EQ(s.masterIndex(), 3);
        EXPECT_EQ(s.savedObjectIndex(), 42u);
        ASSERT_NE(s.olderVersion(), nullptr);
        EXPECT_TRUE(s.olderVersion()->type.is("FRMR"));
        // Side storage must stay with the FRMR alone: a move that left a pointer behind would give
        // two subrecords the same storage.
        for (size_t j = 0; j < r.subRecords.size(); ++j)
            if (j != i) {
                EXPECT_EQ(r.subRecords[j].side, nullptr) << j;
            }
    };
    check(1);
    r.subRecords.insert(r.subRecords.begin(), SubRecord{});
    check(2);
    // The insert put the FRMR at 2; the swap brings it to 0 and an empty subrecord to 2.
    std::swap(r.subRecords[0], r.subRecords[2]);
    check(0);
    r.subRecords.erase(r.subRecords.begin() + 1);
    check(0);
    // Asks for more than the present capacity, which forces the vector to move its elements.
    r.subRecords.reserve(r.subRecords.capacity() * 2 + 8);
    check(0);
}

TEST(ModelTest, MasterEntriesReadBackWhereverTheyAreHeld) {
    // The usual entries live in the subrecord, the others in side storage.
    struct Case {
        int32_t value;
        bool needsSide;
    };
    // The range held in the subrecord runs from -1 to 254, 256 values in all. 255 and -2 are the
    // first values outside it on either side.
    const Case cases[] = {{-1, false}, {0, false}, {7, false}, {254, false}, {255, true},
                          {1000, true}, {-2, true}, {INT32_MAX, true}, {INT32_MIN, true}};
    for (const Case& c : cases) {
        Record r;
        r.type = Tag("CELL");
        SubRecord& f = add_raw(r, "FRMR", std::vector<uint8_t>{1, 0, 0, 0});
        f.setMasterIndex(c.value);
        EXPECT_EQ(f.masterIndex(), c.value);
        EXPECT_EQ(f.side != nullptr, c.needsSide) << c.value;
        auto copy = subrecord_copy_new(f, r.arena);
        EXPECT_EQ(copy->masterIndex(), c.value);
        // Moving back and forth between the two places.
        f.setMasterIndex(3);
        EXPECT_EQ(f.masterIndex(), 3);
        f.setMasterIndex(c.value);
        EXPECT_EQ(f.masterIndex(), c.value);
        // The insert shifts the FRMR to index 1 and leaves f referring to another element, so the
        // checks go by index.
        r.subRecords.insert(r.subRecords.begin(), SubRecord{});
        EXPECT_EQ(r.subRecords[1].masterIndex(), c.value);
        EXPECT_EQ(r.subRecords[0].masterIndex(), -1);
    }
}

TEST(ModelTest, WholeStateOutlivesGainingAndLosingPartStates) {
    const SubRecordLayout* layout = nullptr;
    // Any layout with two fields or more will do, since one part must be able to differ from
    // another.
    for (const SubRecordLayout& l : layout_table())
        if (l.fieldCount >= 2) {
            layout = &l;
            break;
        }
    ASSERT_NE(layout, nullptr);
    Record r;
    r.type = Tag("MISC");
    add_raw(r, "NAME", text_bytes("a"));
    // A tag without a layout has only its whole state, which is the starting point here.
    SubRecord& s = add_raw(r, "XXXX", text_bytes("data"));
    ASSERT_EQ(s.layout(), nullptr);
    const PartState whole{PS_DIALOG_LINK, source_intern("whole.esp")};
    s.wholeState() = whole;
    EXPECT_FALSE(s.hasParts());
    EXPECT_EQ(&s.partForWrite(0), &s.wholeState());

    auto same = [](const PartState& a, const PartState& b) { return a.state == b.state && a.source == b.source; };
    // The layout has to be set first, because the number of parts is taken from it.
    subrecord_set_layout(s, layout);
    subrecord_alloc_parts(s);
    ASSERT_TRUE(s.partsMade());
    ASSERT_EQ(s.partCount, layout->fieldCount);
    EXPECT_TRUE(same(s.wholeState(), whole));
    for (int i = 0; i < s.partCount; ++i) EXPECT_TRUE(same(s.partAt(i), PartState{})) << i;
    // Parts and the whole state are apart; a field out of range is the whole.
    for (int i = 0; i < s.partCount; ++i) s.partForWrite(i) = PartState{PS_CHANGED, source_intern("part.esp")};
    EXPECT_TRUE(same(s.wholeState(), whole));
    // The first index past the end and a negative one both fall back to the whole state, so a
    // caller without a field number can use the same call.
    EXPECT_EQ(&s.partForWrite(s.partCount), &s.wholeState());
    EXPECT_EQ(&s.partForWrite(-1), &s.wholeState());

    auto copy = record_copy(r);
    const SubRecord& c = copy->subRecords[1];
    ASSERT_TRUE(c.partsMade());
    ASSERT_NE(c.madeParts(), s.madeParts());
    EXPECT_TRUE(same(c.wholeState(), whole));
    for (int i = 0; i < c.partCount; ++i) EXPECT_EQ(c.partAt(i).state, PS_CHANGED) << i;

    // A stand-in shares the states of its original.
    SubRecord standIn;
    standIn.shareStates(s);
    EXPECT_EQ(standIn.madeParts(), s.madeParts());
    EXPECT_EQ(&standIn.wholeState(), &s.wholeState());
    SubRecord plainStandIn;
    plainStandIn.shareStates(r.subRecords[0]);
    EXPECT_FALSE(plainStandIn.hasParts());
    EXPECT_TRUE(same(plainStandIn.wholeState(), r.subRecords[0].wholeState()));

    r.subRecords.reserve(r.subRecords.capacity() * 2 + 8);
    // Fetched anew, because the reserve has moved the subrecords and s no longer refers to one.
    SubRecord& moved = r.subRecords[1];
    EXPECT_TRUE(same(moved.wholeState(), whole));
    // Without a layout the new allocation drops the parts and the count returns to 0. Only the
    // whole state survives, and part 0 leads to it again.
    subrecord_set_layout(moved, nullptr);
    subrecord_alloc_parts(moved);
    EXPECT_FALSE(moved.hasParts());
    EXPECT_EQ(moved.partCount, 0);
    EXPECT_TRUE(same(moved.wholeState(), whole));
    EXPECT_EQ(&moved.partForWrite(0), &moved.wholeState());
}

// The part states a reader gives are implied until one is written: reading
// them (and copying the record) makes no array, they read as the reader set
// them (locked fields locked, the others loaded, or changed in clash mode),
// and the first write makes the array from them, keeping the whole state.
TEST(ModelTest, PartStatesReadFromAFileAreMadeOnTheirFirstWrite) {
    using namespace tes3;
    struct Case {
        int clashMode;
        uint8_t code;
    };
    const int savedClash = g_settings.printEsmClash;
    for (const Case& c : {Case{0, PS_LOADED}, Case{1, PS_CHANGED}}) {
        SCOPED_TRACE(c.clashMode);
        g_settings.printEsmClash = c.clashMode;
        // A reference whose FRMR has the locked master byte, and its DATA.
        std::unique_ptr<Record> r = parse_record(record(
            "CELL", {{"NAME", "Cell"}, {"DATA", u32(1) + i32(2) + i32(3)},
                     {"FRMR", frmr(7, 0)}, {"NAME", "thing"}, {"DATA", zeros(24)}}));
        ASSERT_NE(r, nullptr);
        SubRecord& frmr = r->subRecords[2];
        SubRecord& pos = r->subRecords[4];
        ASSERT_NE(frmr.layout(), nullptr);
        ASSERT_EQ(pos.layout()->fieldCount, 6);
        ASSERT_EQ(pos.partCount, 6);
        ASSERT_EQ(frmr.partCount, 2);

        auto expected = [&](const SubRecord& s, int i) {
            // Bit 0 of a field's flags marks it as locked and wins over the mode: the master byte
            // reads PS_LOCKED in both cases, while the reference number follows c.code.
            return PartState{(s.layout()->flags[i] & 1) ? uint8_t(PS_LOCKED) : c.code, 0};
        };
        auto reads_as_read = [&](const SubRecord& s, const char* what) {
            for (int i = 0; i < s.partCount; ++i) {
                EXPECT_EQ(s.partAt(i).state, expected(s, i).state) << what << " " << i;
                EXPECT_EQ(s.partAt(i).source, 0) << what << " " << i;
                EXPECT_EQ(s.partState(i).state, expected(s, i).state) << what << " " << i;
            }
        };
        int laidOut = 0;
        for (const SubRecord& s : r->subRecords) {
            if (!s.layout()) continue;
            ++laidOut;
            EXPECT_TRUE(s.hasParts()) << s.type.text();
            EXPECT_FALSE(s.partsMade()) << s.type.text();
            EXPECT_EQ(s.madeParts(), nullptr) << s.type.text();
            reads_as_read(s, s.type.text());
        }
        // Without this count the loop would also pass if no subrecord had a layout.
        EXPECT_GE(laidOut, 3);
        // Printing the reference field by field, with the files its fields
        // came from, reads them all and makes no array.
        const std::string printed = qwtest::capture_stdout([&] { print_block(&frmr); });
        EXPECT_NE(printed.find("DATA"), std::string::npos) << printed;
        for (const SubRecord& s : r->subRecords) EXPECT_FALSE(s.partsMade()) << s.type.text();
        EXPECT_EQ(frmr.partAt(1).state, PS_LOCKED);
        EXPECT_EQ(frmr.partAt(0).state, c.code);
        // Out of range reads the whole state.
        EXPECT_EQ(pos.partState(6).state, pos.wholeState().state);
        EXPECT_FALSE(pos.partsMade());

        // A copy implies the same states and makes no array either.
        std::unique_ptr<Record> copy = record_copy(*r);
        for (size_t k = 0; k < r->subRecords.size(); ++k) {
            const SubRecord& s = copy->subRecords[k];
            EXPECT_EQ(s.hasParts(), r->subRecords[k].hasParts()) << k;
            EXPECT_FALSE(s.partsMade()) << k;
            if (s.layout()) reads_as_read(s, "copy");
        }

        // The first write makes the array: the other parts keep what they
        // read as, the whole state stays, and the copy is not touched.
        const PartState whole{PS_DIALOG_LINK, source_intern("whole.esp")};
        pos.wholeState() = whole;
        EXPECT_FALSE(pos.partsMade());
        // Only part 3 is assigned; the other five must be filled from their implied states before
        // the array takes the place of these.
        pos.partForWrite(3) = PartState{PS_CHANGED, source_intern("b.esp")};
        ASSERT_TRUE(pos.partsMade());
        EXPECT_EQ(pos.wholeState().state, whole.state);
        EXPECT_EQ(pos.wholeState().source, whole.source);
        for (int i = 0; i < pos.partCount; ++i) {
            const PartState want = i == 3 ? PartState{PS_CHANGED, source_intern("b.esp")} : expected(pos, i);
            EXPECT_EQ(pos.partAt(i).state, want.state) << i;
            EXPECT_EQ(pos.partAt(i).source, want.source) << i;
        }
        EXPECT_FALSE(copy->subRecords[4].partsMade());
        EXPECT_EQ(copy->subRecords[4].partAt(3).state, c.code);
        // Writing through the array pointer makes it too, locked fields kept.
        frmr.partsForWrite()[0].source = source_intern("b.esp");
        ASSERT_TRUE(frmr.partsMade());
        EXPECT_EQ(frmr.partAt(1).state, PS_LOCKED);
        EXPECT_EQ(frmr.partAt(0).state, c.code);
        // Made arrays are copied as they are.
        std::unique_ptr<Record> second = record_copy(*r);
        EXPECT_TRUE(second->subRecords[4].partsMade());
        EXPECT_EQ(second->subRecords[4].partAt(3).state, PS_CHANGED);
        EXPECT_EQ(second->subRecords[4].wholeState().source, whole.source);

        // Setting all part states alike keeps them implied; a fresh array
        // from subrecord_alloc_parts is made at once.
        SubRecord& cellData = r->subRecords[1];
        ASSERT_TRUE(cellData.hasParts());
        // Locked fields stay locked here too, so the call can be kept as one implied state for the
        // rest.
        set_part_states(cellData, PS_RENUMBERED);
        EXPECT_FALSE(cellData.partsMade());
        for (int i = 0; i < cellData.partCount; ++i)
            EXPECT_EQ(cellData.partAt(i).state, (cellData.layout()->flags[i] & 1) ? PS_LOCKED : PS_RENUMBERED) << i;
        // The fresh array starts with PS_LOADED in every part, locked fields and clash mode
        // included, which differs from the implied states just checked.
        subrecord_alloc_parts(cellData);
        EXPECT_TRUE(cellData.partsMade());
        for (int i = 0; i < cellData.partCount; ++i) EXPECT_EQ(cellData.partAt(i).state, PS_LOADED) << i;
    }
    g_settings.printEsmClash = savedClash;
}
