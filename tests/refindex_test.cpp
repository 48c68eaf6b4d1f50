// The reference index of an accumulated cell: answer for answer the same as
// the scanning FRMR_find_match and FRMR_fresh_word on randomly built cells
// that change between the questions the way a merge changes them (also
// crowded cells whose references share base object and object index), and
// whole merges (a cell of 20,000 references, one of 3,000 references that
// all carry one index, small cells whose later references depend on what the
// earlier ones changed, the numbers new references get, and moved-reference
// markers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "attached.h"
#include "esm_readwrite.h"
#include "flags.h"
#include "merge.h"
#include "merge_refindex.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;

namespace {

// ---------------------------------------------------------------------------
// Cells built by hand.

using qwtest::add_subrecord;

/// Links the subrecords into one block in that order (the first is the head).
void link(Record& r, const std::vector<int>& members) {
    for (size_t j = 0; j < members.size(); ++j) {
        SubRecord& s = r.subRecords[members[j]];
        s.blockPrev = j == 0 ? -1 : members[j - 1];
        s.blockNext = j + 1 == members.size() ? -1 : members[j + 1];
        s.topLevel = j == 0;
        if (j > 0) {
            subrecord_set_layout(s, layout_find(s));
            subrecord_alloc_parts(s);
        }
    }
}

/// Links an appended member after the last member of the block of `head`.
void append_member(Record& r, int head, int member) {
    SubRecord* tail = block_tail(&r.subRecords[head]);
    r.subRecords[member].blockPrev = tail->index;
    r.subRecords[member].topLevel = 0;
    tail->blockNext = member;
}

Bytes placement(float x, float y, float z, float rx = 0, float ry = 0, float rz = 0) {
    return f32(x) + f32(y) + f32(z) + f32(rx) + f32(ry) + f32(rz);
}

/// The data bytes of a subrecord.
Bytes bytes_of_sub(const SubRecord* s) { return Bytes(s->data, s->data + s->size); }

/// The first data word, as far as the data reaches.
uint32_t word_of(const SubRecord* s) {
    uint32_t v = 0;
    if (s && s->data) std::memcpy(&v, s->data, std::min<uint32_t>(s->size, 4));
    return v;
}

/// What one pairing answered and did.
struct Outcome {
    SubRecord* found = nullptr;
    uint32_t word = 0;
    uint32_t saved = 0;
    std::string err;
};

template <typename F>
Outcome ask(SubRecord* ref, F&& pairing) {
    testing::internal::CaptureStderr();
    Outcome o;
    o.found = pairing();
    o.err = testing::internal::GetCapturedStderr();
    o.word = word_of(ref);
    o.saved = ref->savedObjectIndex();
    return o;
}

/// Random cells in the shapes that make the three passes differ: few base
/// objects and object indices, several master files (some missing),
/// positions on both sides of the 5.0 limit and of the grid's cube edges,
/// positions that are not finite or far out, short and missing DATA, older
/// versions, references without NAME, and FRMR subrecords inside blocks.
struct RandomCells {
    std::mt19937 rng;
    /// Crowded cells: nearly every reference has one base object and object
    /// index 1, so that only the master files tell the references apart.
    bool crowded = false;
    explicit RandomCells(uint32_t seed, bool crowdedCells = false) : rng(seed), crowded(crowdedCells) {}

    int below(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }

    Bytes name() {
        static const char* names[] = {"chair", "table", "lamp"};
        if (crowded && !chance(5)) return text("chair");
        int k = below(20);
        if (k == 0) return Bytes();             // an empty NAME
        if (k == 1) return chars("lamp");       // the same letters, one byte shorter
        return text(names[k % 3]);
    }

    float coordinate() {
        static const float bases[] = {0.0f, 16.0f, -16.0f, 100.0f, 31.9f};
        static const float jitters[] = {0,    2.5f, -2.5f, 4.9f, -4.9f,  5.0f,
                                        -5.0f, 5.1f, -5.1f, 6.0f, 15.99f, -0.01f};
        int k = below(100);
        if (k == 0) return std::numeric_limits<float>::quiet_NaN();
        if (k == 1) return std::numeric_limits<float>::infinity();
        if (k == 2) return 1e30f + float(below(2)) * 1e24f;
        if (k == 3) return -3e38f;
        return bases[below(5)] + jitters[below(12)];
    }

    Bytes position() {
        Bytes b;
        for (int i = 0; i < 3; ++i) b += f32(coordinate());
        static const float turns[] = {0, 1.0f, 5.0f, -4.0f, 7.0f};
        for (int i = 0; i < 3; ++i)
            b += f32(chance(2) ? std::numeric_limits<float>::quiet_NaN() : turns[below(5)]);
        if (chance(4)) b.resize(12);  // too short to compare
        return b;
    }

    uint32_t word() {
        if (crowded && !chance(5)) return 1u | uint32_t(below(3)) << 24;
        return uint32_t(1 + below(12)) | uint32_t(below(3)) << 24;
    }

    /// A DATA near the given one: every float moved by up to a little over
    /// 5.0, mostly less.
    Bytes near(const SubRecord* data) {
        static const float small[] = {0, 1.0f, -2.5f, 4.9f, -5.0f, 5.0f, 0.01f, -0.5f};
        Bytes b(data->data, data->data + data->size);
        for (size_t at = 0; at + 4 <= b.size() && at < 24; at += 4) {
            float v;
            std::memcpy(&v, b.data() + at, 4);
            v += chance(3) ? 5.1f : small[below(8)];
            std::memcpy(b.data() + at, &v, 4);
        }
        return b;
    }

    /// Appends a reference block; returns its head.
    int reference(Record& cell, int masters) {
        Bytes first = u32(word());
        if (chance(3)) first.resize(2);  // a first word cut short
        int h = add_subrecord(cell, "FRMR", first);
        cell.subRecords[h].setMasterIndex(below(masters + 2) - 1);  // -1 and one past the list included
        std::vector<int> block{h};
        if (!chance(4)) block.push_back(add_subrecord(cell, "NAME", name()));
        if (chance(3)) block.push_back(add_subrecord(cell, "FRMR", u32(word())));  // an FRMR inside the block
        if (chance(3)) block.push_back(add_subrecord(cell, "NAME", name()));       // a second NAME, never looked at
        if (!chance(8)) {
            int d = add_subrecord(cell, "DATA", position());
            block.push_back(d);
            for (int v = below(3); v > 0; --v) older_version(cell, d);
        }
        link(cell, block);
        for (int m : block)
            if (cell.subRecords[m].type.is("FRMR")) cell.subRecords[m].setMasterIndex(below(masters + 2) - 1);
        return h;
    }

    /// Gives a DATA one more older version, as a master's value does.
    void older_version(Record& cell, int d) {
        SubRecord& data = cell.subRecords[d];
        auto copy = subrecord_copy_new(data, cell.arena);
        Bytes p = position();
        uint8_t* bytes = subrecord_alloc_data(*copy, static_cast<uint32_t>(p.size()), &cell.arena);
        std::memcpy(bytes, p.data(), p.size());
        copy->setOlderVersion(data.takeOlderVersion());
        data.setOlderVersion(std::move(copy));
    }

    /// Gives a subrecord new contents.
    void rewrite(SubRecord& s, const Bytes& b) {
        uint8_t* bytes = subrecord_alloc_data(s, static_cast<uint32_t>(b.size()));
        if (!b.empty()) std::memcpy(bytes, b.data(), b.size());
    }
};

/// Tallies of what the random questions exercised.
struct Tally {
    int sameMaster = 0, sameIndex = 0, byPosition = 0, none = 0, warned = 0, appended = 0, renumbered = 0;
};

/// The file name of the master entry of a reference, or nullptr.
const std::string* master_of(const SubRecord* r) {
    if (!r->rootRecord || !r->rootRecord->esm) return nullptr;
    const MasterList& m = r->rootRecord->esm->masters;
    return r->masterIndex() >= 0 && r->masterIndex() < int(m.size()) ? &m[size_t(r->masterIndex())].name : nullptr;
}

/// One accumulated cell asked about every reference of one incoming cell,
/// changed after each answer as a merge would change it.
///
/// With `untold`, some changes are not told to the index, and others are
/// made to any reference of the cell (its word, NAME, master, even its tag);
/// the index is then only doubted, as an index kept from an earlier merge
/// is, and must find them all by itself.
void run_cell(RandomCells& g, Tally& tally, int round, bool untold = false) {
    ESM accEsm, plugEsm;
    accEsm.masters = {{"out.esp", 0}, {"Morrowind.esm", 100}, {"Tribunal.esm", 50}};
    plugEsm.masters = {{"plugin.esp", 0}, {"Morrowind.esm", 100}, {"Tribunal.esm", 50}, {"Other.esm", 10}};
    Record acc;
    acc.type = Tag("CELL");
    acc.esm = &accEsm;
    Record plug;
    plug.type = Tag("CELL");
    plug.esm = &plugEsm;
    add_subrecord(acc, "NAME", text("Balmora"));
    add_subrecord(plug, "NAME", text("Balmora"));
    bool nameless = g.chance(15);
    for (int n = g.below(25); n > 0; --n) {
        int h = g.reference(acc, 3);
        if (!nameless) {
            // Keep this cell free of references without NAME so that all three
            // passes run; the other cells keep theirs.
            if (!find_in_block(&acc.subRecords[h], "NAME")) {
                int nm = add_subrecord(acc, "NAME", text("chair"));
                append_member(acc, h, nm);
            }
        }
    }
    std::vector<int> refs;
    for (int n = 1 + g.below(25); n > 0; --n) {
        int h = g.reference(plug, 4);
        if (g.chance(20)) plug.subRecords[h].setSavedObjectIndex(g.word());
        // Often placed near one of the cell's references, so that the
        // position match has something to find.
        SubRecord* data = find_in_block(&plug.subRecords[h], "DATA");
        if (data && acc.subCount() > 1 && g.chance(50)) {
            SubRecord* other = find_in_block(&acc.subRecords[1 + g.below(acc.subCount() - 1)], "DATA");
            if (other && other->olderVersion() && g.chance(50)) other = other->olderVersion();
            if (other) g.rewrite(*data, g.near(other));
        }
        refs.push_back(h);
    }

    ReferenceIndex index;
    for (int h : refs) {
        SCOPED_TRACE("round " + std::to_string(round) + " reference at " + std::to_string(h));
        SubRecord* ref = &plug.subRecords[h];
        uint32_t wordBefore = word_of(ref);
        uint32_t savedBefore = ref->savedObjectIndex();
        Outcome scan = ask(ref, [&] { return FRMR_find_match(&acc, ref); });
        if (ref->data) std::memcpy(ref->data, &wordBefore, std::min<uint32_t>(ref->size, 4));
        ref->setSavedObjectIndex(savedBefore);
        Outcome indexed = ask(ref, [&] { return reference_index_find(index, &acc, ref); });
        ASSERT_EQ(indexed.found, scan.found);
        ASSERT_EQ(indexed.err, scan.err);
        ASSERT_EQ(indexed.word, scan.word);
        ASSERT_EQ(indexed.saved, scan.saved);

        uint32_t w = word_of(ref);
        if (!scan.err.empty()) ++tally.warned;
        if (SubRecord* f = scan.found) {
            if ((word_of(f) & 0xffffff) != (w & 0xffffff))
                ++tally.byPosition;
            else if (master_of(f) && master_of(ref) && *master_of(f) == *master_of(ref))
                ++tally.sameMaster;
            else
                ++tally.sameIndex;

            // The merge of the block: its position follows the incoming one,
            // a master's value becomes known, the master byte is cleared, a
            // missing DATA is added, rarely its NAME changes.
            int k = f->index;
            SubRecord* data = find_in_block(&acc.subRecords[k], "DATA");
            SubRecord* refData = find_in_block(ref, "DATA");
            if (data && refData && g.chance(50)) g.rewrite(*data, bytes_of_sub(refData));
            if (data && g.chance(20)) g.older_version(acc, data->index);
            if (g.chance(10) && acc.subRecords[k].size >= 4) acc.subRecords[k].data[3] = 0;
            if (!data && refData && g.chance(50)) {
                int d = add_subrecord(acc, "DATA", bytes_of_sub(refData));
                append_member(acc, k, d);
            }
            if (g.chance(5)) {
                if (SubRecord* nm = find_in_block(&acc.subRecords[k], "NAME")) g.rewrite(*nm, g.name());
            }
            if (untold && g.chance(50))
                reference_index_doubt(index);
            else
                reference_index_block_changed(index, &acc, k);
        } else {
            ++tally.none;
            // A new reference: it gets a free first word and is appended with
            // its members. Appended blocks are taken in without being told.
            uint32_t wanted = word_of(ref);
            const std::string* master = g.chance(20) ? nullptr : &accEsm.masters[size_t(g.below(3))].name;
            uint32_t next = FRMR_fresh_word(&acc, wanted, master);
            ASSERT_EQ(reference_index_next_word(index, &acc, wanted, master), next);
            if (next != wanted) ++tally.renumbered;
            int k = add_subrecord(acc, "FRMR", u32(next));
            acc.subRecords[k].setMasterIndex(g.below(4) - 1);
            std::vector<int> block{k};
            for (const char* tag : {"NAME", "DATA"})
                if (SubRecord* m = find_in_block(ref, tag)) block.push_back(add_subrecord(acc, tag, bytes_of_sub(m)));
            link(acc, block);
            ++tally.appended;
            if (g.chance(50)) reference_index_block_changed(index, &acc, k);
        }
        if (untold && acc.subCount() > 1 && g.chance(30)) {
            SubRecord& any = acc.subRecords[size_t(1 + g.below(acc.subCount() - 1))];
            switch (g.below(5)) {
                case 0:
                    if (any.type.is("FRMR")) g.rewrite(any, u32(g.word()));
                    break;
                case 1:
                    if (SubRecord* nm = find_in_block(&any, "NAME")) g.rewrite(*nm, g.name());
                    break;
                case 2:
                    any.setMasterIndex(g.below(4) - 1);
                    break;
                case 3:
                    any.type = any.type.is("FRMR") ? Tag("XSCL") : Tag("FRMR");
                    break;
                default:
                    if (SubRecord* d = find_in_block(&any, "DATA")) g.older_version(acc, d->index);
                    break;
            }
            reference_index_doubt(index);
        }
        uint32_t probe = g.chance(50) ? g.word() : word_of(&acc.subRecords[acc.subCount() - 1]);
        const std::string* probeMaster = g.chance(20) ? nullptr : &accEsm.masters[size_t(g.below(3))].name;
        ASSERT_EQ(reference_index_next_word(index, &acc, probe, probeMaster), FRMR_fresh_word(&acc, probe, probeMaster));
    }
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(ReferenceIndexTest, AnswersAsTheScanOnRandomCellsThatChange) {
    RandomCells g(12345);
    Tally tally;
    // The numbers of new references read through the cell, then counted in
    // tables from the first reference on.
    for (int readThrough : {1 << 30, 0}) {
        const int before = reference_index_set_read_through(readThrough);
        for (int round = 0; round < 600; ++round) {
            run_cell(g, tally, round);
            if (testing::Test::HasFatalFailure()) break;
        }
        reference_index_set_read_through(before);
        if (testing::Test::HasFatalFailure()) return;
    }
    // Every way of answering came up many times.
    EXPECT_GT(tally.sameMaster, 100);
    EXPECT_GT(tally.sameIndex, 100);
    EXPECT_GT(tally.byPosition, 100);
    EXPECT_GT(tally.none, 100);
    EXPECT_GT(tally.warned, 100);
    EXPECT_GT(tally.appended, 100);
    EXPECT_GT(tally.renumbered, 100);
}

TEST(ReferenceIndexTest, DoubtedIndexFindsWhatChangedWithoutBeingTold) {
    // An index kept from one merge of a cell to the next is not told what
    // happened to the cell in between: checked at its next use, it answers
    // as the scan does.
    for (bool crowded : {false, true}) {
        RandomCells g(crowded ? 4242 : 99, crowded);
        Tally tally;
        const int before = reference_index_set_read_through(crowded ? 0 : 1 << 30);
        for (int round = 0; round < 400; ++round) {
            run_cell(g, tally, round, true);
            if (testing::Test::HasFatalFailure()) break;
        }
        reference_index_set_read_through(before);
        if (testing::Test::HasFatalFailure()) return;
        EXPECT_GT(tally.sameMaster + tally.sameIndex, 100);
        EXPECT_GT(tally.none, 100);
    }
}

TEST(ReferenceIndexTest, KeptIndexFollowsItsCell) {
    // The same index comes back for the same cell, doubted; another cell
    // gets another; forgetting them all gives back a fresh one.
    reference_index_forget_all();
    Record a, b;
    a.type = b.type = Tag("CELL");
    ReferenceIndex& first = reference_index_kept(&a);
    first.trusted = true;
    EXPECT_EQ(&reference_index_kept(&a), &first);
    EXPECT_FALSE(first.trusted);
    EXPECT_NE(&reference_index_kept(&b), &first);
    // Many other cells push the one used longest ago out.
    std::vector<Record> others(100);
    for (Record& r : others) reference_index_kept(&r);
    ReferenceIndex& again = reference_index_kept(&a);
    EXPECT_EQ(again.tables, nullptr);
    reference_index_forget_all();
}

TEST(ReferenceIndexTest, AnswersAsTheScanOnCrowdedCells) {
    // References that share base object and object index differ only by
    // their master files: the lookup by master must find the first one of
    // the right file, as the scan's first pass does.
    RandomCells g(777, true);
    Tally tally;
    for (int round = 0; round < 400; ++round) {
        run_cell(g, tally, round);
        if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(tally.sameMaster, 100);
    EXPECT_GT(tally.sameIndex, 100);
    EXPECT_GT(tally.none, 100);
    EXPECT_GT(tally.renumbered, 100);
}

TEST(ReferenceIndexTest, PositionsAtCubeEdgesAndFarOutAnswerAsTheScan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float have, want;
        bool close;
    } cases[] = {
        // Exactly 5.0 apart across a cube edge, and just over.
        {15.75f, 20.75f, true}, {15.75f, 20.8f, false}, {-0.25f, 4.75f, true}, {-16.0f, -11.0f, true},
        {-16.0f, -21.01f, false}, {47.5f, 52.5f, true}, {1e30f, 1e30f, true}, {3e38f, 3e38f, true},
        {-3e38f, -3e38f, true}, {3e38f, -3e38f, false}, {nan, nan, false},    {inf, inf, false},
        {0.0f, nan, false},     {inf, 1e30f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.have) + " against " + std::to_string(c.want));
        ESM accEsm, plugEsm;
        Record acc, plug;
        acc.type = plug.type = Tag("CELL");
        acc.esm = &accEsm;
        plug.esm = &plugEsm;
        int a = add_subrecord(acc, "FRMR", u32(1));
        link(acc, {a, add_subrecord(acc, "NAME", text("lamp")), add_subrecord(acc, "DATA", placement(c.have, c.have, c.have))});
        int r = add_subrecord(plug, "FRMR", u32(2));
        link(plug, {r, add_subrecord(plug, "NAME", text("lamp")), add_subrecord(plug, "DATA", placement(c.want, c.want, c.want))});
        SubRecord* scan = FRMR_find_match(&acc, &plug.subRecords[r]);
        plug.subRecords[r].setSavedObjectIndex(0);
        ReferenceIndex index;
        SubRecord* found = reference_index_find(index, &acc, &plug.subRecords[r]);
        EXPECT_EQ(found, scan);
        EXPECT_EQ(found, c.close ? &acc.subRecords[a] : nullptr);
        EXPECT_EQ(plug.subRecords[r].savedObjectIndex(), c.close ? 2u : 0u);
    }
}

TEST(ReferenceIndexTest, WrongKindsOfInputAndReferencesOfTheCellItself) {
    ESM accEsm;
    accEsm.masters = {{"out.esp", 0}};
    Record acc;
    acc.type = Tag("CELL");
    acc.esm = &accEsm;
    int a = add_subrecord(acc, "FRMR", u32(5));
    link(acc, {a, add_subrecord(acc, "NAME", text("chair")), add_subrecord(acc, "DATA", placement(0, 0, 0))});
    int b = add_subrecord(acc, "FRMR", u32(6));
    link(acc, {b, add_subrecord(acc, "NAME", text("chair")), add_subrecord(acc, "DATA", placement(1, 1, 1))});
    acc.subRecords[a].setMasterIndex(0);
    acc.subRecords[b].setMasterIndex(0);

    ReferenceIndex index;
    EXPECT_EQ(reference_index_find(index, nullptr, &acc.subRecords[a]), nullptr);
    EXPECT_EQ(reference_index_find(index, &acc, nullptr), nullptr);
    EXPECT_EQ(reference_index_find(index, &acc, &acc.subRecords[a + 1]), nullptr);  // a NAME

    // A reference of the cell itself, whose saved word is written back into
    // the cell: the answer is the scan's, and later answers see the new word.
    acc.subRecords[b].setSavedObjectIndex(5);
    EXPECT_EQ(reference_index_find(index, &acc, &acc.subRecords[b]), &acc.subRecords[a]);
    EXPECT_EQ(word_of(&acc.subRecords[b]), 5u);
    acc.subRecords[b].setSavedObjectIndex(0);
    EXPECT_EQ(reference_index_next_word(index, &acc, 6, nullptr), 6u);
    EXPECT_EQ(reference_index_next_word(index, &acc, 5, nullptr), 6u);

    // Another record type has no references to pair with; its words are
    // still numbered as the scan numbers them.
    Record npc;
    npc.type = Tag("NPC_");
    int f = add_subrecord(npc, "FRMR", u32(3));
    link(npc, {f, add_subrecord(npc, "NAME", text("chair"))});
    ReferenceIndex other;
    EXPECT_EQ(reference_index_find(other, &npc, &acc.subRecords[a]), nullptr);
    EXPECT_EQ(reference_index_next_word(other, &npc, 3, nullptr), FRMR_fresh_word(&npc, 3, nullptr));
    EXPECT_DEATH(reference_index_next_word(other, nullptr, 1, nullptr), "subrecord");
    EXPECT_DEATH(FRMR_fresh_word(nullptr, 1, nullptr), "subrecord");
}

// ---------------------------------------------------------------------------
// Whole merges.

namespace {

/// Reads a file image with the reader's progress output captured.
std::unique_ptr<ESM> load(const Bytes& b, const char* name) {
    testing::internal::CaptureStdout();
    auto esm = read_esm(b, name);
    testing::internal::GetCapturedStdout();
    return esm;
}

/// Merges the image into acc; returns what went to standard error.
std::string merge_image(ESM& acc, const Bytes& b, const char* name) {
    auto in = load(b, name);
    EXPECT_TRUE(in) << name;
    if (!in) return "";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    merge_esm(&acc, in.get());
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    esm_free(in);
    testing::internal::GetCapturedStdout();
    return err;
}

Record* first_cell(ESM& esm) {
    for (int i = 0; i < esm.recordCount; ++i)
        if (esm.records[i] && esm.records[i]->type.is("CELL")) return esm.records[i].get();
    return nullptr;
}

std::vector<SubRecord*> references_of(Record* cell) {
    std::vector<SubRecord*> out;
    for (SubRecord* f = find_subrecord(cell, "FRMR"); f; f = find_subrecord(cell, "FRMR", f)) out.push_back(f);
    return out;
}

float float_of(SubRecord* s, int i) {
    float v = std::numeric_limits<float>::quiet_NaN();
    if (s && s->data && s->size >= uint32_t(4 * i + 4)) std::memcpy(&v, s->data + 4 * i, 4);
    return v;
}

std::string name_of(SubRecord* ref) {
    SubRecord* n = find_in_block(ref, "NAME");
    return n ? std::string(n->text()) : std::string("<none>");
}

Bytes cell_data() { return u32(1) + i32(0) + i32(0); }

}  // namespace

TEST(ReferenceIndexMergeTest, CellOfTwentyThousandReferences) {
    // The master places 20,000 references 50 units apart. The plugin moves
    // 4,000 by object index, turns 1,000 that it renumbered (found by base
    // object and position) and adds 5,000 numbered from 1, as plugins number
    // their own references.
    const int kRefs = 20000, kChanged = 5000, kAdded = 5000;
    auto nameOf = [](int i) { return "object_" + std::to_string((i * 7919) % 300); };
    auto gx = [](int i) { return float(i % 200) * 50.0f; };
    auto gy = [](int i) { return float(i / 200) * 50.0f; };
    std::vector<Sub> cell{{"NAME", "Hall"}, {"DATA", cell_data()}};
    for (int i = 1; i <= kRefs; ++i) {
        cell.emplace_back("FRMR", u32(uint32_t(i)));
        cell.emplace_back("NAME", nameOf(i));
        cell.emplace_back("DATA", placement(gx(i), gy(i), 0));
    }
    auto acc = load(File().header(1).record("CELL", cell).bytes(), "Big.esm");
    ASSERT_TRUE(acc);

    std::vector<Sub> plug{{"NAME", "Hall"}, {"DATA", cell_data()}};
    for (int j = 0; j < kChanged; ++j) {
        int i = 1 + 4 * j;
        if (j % 5 != 4) {
            plug.emplace_back("FRMR", u32(uint32_t(i) | 1u << 24));
            plug.emplace_back("NAME", nameOf(i));
            plug.emplace_back("DATA", placement(gx(i) + 20, gy(i), 0));
        } else {
            plug.emplace_back("FRMR", u32(uint32_t(900000 + j) | 1u << 24));
            plug.emplace_back("NAME", nameOf(i));
            plug.emplace_back("DATA", placement(gx(i) + 1, gy(i) - 1, 0.5f, 0, 0, 1.5f));
        }
    }
    for (int j = 0; j < kAdded; ++j) {
        plug.emplace_back("FRMR", u32(uint32_t(j + 1)));
        plug.emplace_back("NAME", "new_" + std::to_string(j % 50));
        plug.emplace_back("DATA", placement(float(j % 100) * 50.0f, float(j / 100) * 50.0f, 5000));
    }
    std::string err = merge_image(*acc, File().header(0, {{"Big.esm"}}).record("CELL", plug).bytes(), "Big.esp");
    EXPECT_EQ(err, "");

    std::vector<SubRecord*> refs = references_of(first_cell(*acc));
    ASSERT_EQ(refs.size(), size_t(kRefs + kAdded));
    int wrong = 0;
    for (int i = 1; i <= kRefs; ++i) {
        SubRecord* r = refs[size_t(i - 1)];
        SubRecord* d = find_in_block(r, "DATA");
        float x = gx(i), y = gy(i), z = 0, rz = 0;
        if ((i - 1) % 4 == 0 && (i - 1) / 4 < kChanged) {
            int j = (i - 1) / 4;
            if (j % 5 != 4) {
                x += 20;
            } else {
                x += 1, y -= 1, z = 0.5f, rz = 1.5f;
            }
        }
        bool ok = word_of(r) == uint32_t(i) && name_of(r) == nameOf(i) && float_of(d, 0) == x &&
                  float_of(d, 1) == y && float_of(d, 2) == z && float_of(d, 5) == rz;
        if (!ok && ++wrong <= 5) ADD_FAILURE() << "master reference " << i;
    }
    int plugin = master_list_index(acc->masters, "Big.esp");
    ASSERT_GE(plugin, 0);
    for (int j = 0; j < kAdded; ++j) {
        SubRecord* r = refs[size_t(kRefs + j)];
        SubRecord* d = find_in_block(r, "DATA");
        // Index j + 1 is taken by the master: the largest word plus one.
        bool ok = word_of(r) == uint32_t(kRefs + 1 + j) && r->savedObjectIndex() == uint32_t(j + 1) &&
                  r->masterIndex() == plugin && name_of(r) == "new_" + std::to_string(j % 50) &&
                  float_of(d, 0) == float(j % 100) * 50.0f && float_of(d, 2) == 5000.0f;
        if (!ok && ++wrong <= 5) ADD_FAILURE() << "new reference " << j;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(ReferenceIndexMergeTest, LaterReferencesSeeWhatEarlierOnesChanged) {
    struct Ref {
        uint32_t word;
        const char* name;  // nullptr: no NAME
        float x;
    };
    struct Case {
        const char* what;
        std::vector<Ref> master, plugin;
        /// The cell's references after the merge in array order (the
        /// master's, then the new ones): "NAME object-index x".
        std::vector<std::string> expect;
        int warnings;
    } cases[] = {
        {"a moved reference is found at its new place",
         {{5, "lamp", 0}},
         {{5 | 1u << 24, "lamp", 500}, {77 | 1u << 24, "lamp", 502}},
         {"lamp 5 502"}, 0},
        {"a new reference is found through its fresh index",
         {{1, "chair", 0}},
         {{1, "lamp", 300}, {2, "lamp", 900}},
         {"chair 1 0", "lamp 2 900"}, 0},
        {"new references take consecutive free indices",
         {{1, "chair", 0}, {2, "table", 100}},
         {{1, "lamp", 300}, {2, "rug", 600}, {9, "bowl", 900}},
         {"chair 1 0", "table 2 100", "lamp 3 300", "rug 4 600", "bowl 9 900"}, 0},
        {"a new reference without NAME ends later searches that reach it",
         {{1, "chair", 0}},
         {{9, nullptr, 300}, {4, "lamp", 600}, {1 | 1u << 24, "chair", 50}},
         {"chair 1 50", "<none> 9 300", "lamp 4 600"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto cellOf = [](const std::vector<Ref>& refs) {
            std::vector<Sub> subs{{"NAME", "Hall"}, {"DATA", cell_data()}};
            for (const Ref& r : refs) {
                subs.emplace_back("FRMR", u32(r.word));
                if (r.name) subs.emplace_back("NAME", r.name);
                subs.emplace_back("DATA", placement(r.x, 0, 0));
            }
            return subs;
        };
        auto acc = load(File().header(1).record("CELL", cellOf(c.master)).bytes(), "m.esm");
        ASSERT_TRUE(acc);
        std::string err =
            merge_image(*acc, File().header(0, {{"m.esm"}}).record("CELL", cellOf(c.plugin)).bytes(), "p.esp");
        size_t warnings = 0;
        for (size_t at = err.find("has no NAME SubRecord"); at != std::string::npos;
             at = err.find("has no NAME SubRecord", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, size_t(c.warnings)) << err;

        std::vector<SubRecord*> refs = references_of(first_cell(*acc));
        std::vector<std::string> got;
        for (SubRecord* r : refs)
            got.push_back(name_of(r) + " " + std::to_string(word_of(r) & 0xffffff) + " " +
                          std::to_string(int(float_of(find_in_block(r, "DATA"), 0))));
        EXPECT_EQ(got, c.expect);
    }
}

// ---------------------------------------------------------------------------
// Numbers of new references, and moved-reference markers.

namespace {

/// The written references of the first written CELL: "NAME master-byte
/// object-index" each, in file order.
std::vector<std::string> written_references(ESM& esm) {
    std::vector<qwtest::OutRecord> out = qwtest::write_parsed(esm);
    std::vector<std::string> refs;
    for (const qwtest::OutRecord* cell : qwtest::written_of_type(out, "CELL")) {
        for (size_t i = 0; i < cell->subs.size(); ++i) {
            if (cell->subs[i].tag != "FRMR") continue;
            uint32_t w = cell->subs[i].word();
            std::string name = i + 1 < cell->subs.size() && cell->subs[i + 1].tag == "NAME" ? cell->subs[i + 1].str() : "?";
            refs.push_back(name + " " + std::to_string(w >> 24) + " " + std::to_string(w & 0xffffff));
        }
        break;
    }
    return refs;
}

/// A cell named Hall holding the references (first word, NAME), each at its
/// own place.
std::vector<Sub> hall(const std::vector<std::pair<uint32_t, const char*>>& refs) {
    std::vector<Sub> subs{{"NAME", "Hall"}, {"DATA", cell_data()}};
    float x = 0;
    for (const auto& [word, name] : refs) {
        subs.emplace_back("FRMR", u32(word));
        subs.emplace_back("NAME", name);
        subs.emplace_back("DATA", placement(x += 100, 0, 0));
    }
    return subs;
}

}  // namespace

TEST(ReferenceNumbersTest, NewReferencesKeepTheirNumberOrTakeOneTheCellDoesNotHave) {
    qwtest::SettingsGuard guard;
    struct Case {
        const char* what;
        std::vector<Master> firstMasters;
        std::vector<std::pair<uint32_t, const char*>> first;
        std::vector<std::pair<uint32_t, const char*>> plugin;  // the plugin's only master is M.esm
        std::vector<std::string> expect;
    } cases[] = {
        // The cell's largest word is a master's reference (byte 1, index 5);
        // the plugin's own reference 6 is taken by the first file's own 6,
        // and the next word after the largest has index 6 too.
        {"a fresh index is free among the references of every file",
         {{"M.esm"}},
         {{5 | 1u << 24, "chair"}, {6, "table"}},
         {{6, "lamp"}},
         {"chair 1 5", "table 0 6", "lamp 0 7"}},
        // Byte 1 names A.esm in the first file and M.esm in the plugin: two
        // different objects that happen to share the word.
        {"a master's reference that no reference of the cell has keeps its word",
         {{"A.esm"}, {"M.esm"}},
         {{6 | 1u << 24, "chair"}},
         {{6 | 1u << 24, "lamp"}},
         {"chair 1 6", "lamp 2 6"}},
        {"a reference of the same master with that index takes a fresh one",
         {{"A.esm"}, {"M.esm"}},
         {{6 | 2u << 24, "chair"}},
         {{6 | 1u << 24, "lamp"}},
         {"chair 2 6", "lamp 2 7"}},
        {"an own index that another file's own reference has takes a fresh one",
         {{"M.esm"}},
         {{1, "chair"}, {2, "table"}},
         {{2, "lamp"}, {9, "rug"}},
         {"chair 0 1", "table 0 2", "lamp 0 3", "rug 0 9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto acc = qwtest::read_checked(File().header(0, c.firstMasters).record("CELL", hall(c.first)).bytes(), "first.esp");
        ASSERT_TRUE(acc);
        qwtest::merge_file(*acc, File().header(0, {{"M.esm"}}).record("CELL", hall(c.plugin)).bytes(), "plugin.esp");
        EXPECT_EQ(written_references(*acc), c.expect);
    }
}

TEST(ReferenceNumbersTest, AMovedReferenceMarkerLeavesTheBlockItJoined) {
    qwtest::SettingsGuard guard;
    // The plugin moves the master's lamp: its MVRF follows the unchanged
    // chair in the file and so joins the chair's block, and so does the
    // CNAM that names an interior cell it moved to (a CNDT, the grid of an
    // exterior cell, stands alone).
    Bytes master = File().header(1).record("CELL", hall({{1, "chair"}, {2, "lamp"}})).bytes();
    for (int run = 0; run < 4; ++run) {
        const bool reference = run % 2 == 0;
        const bool interior = run >= 2;
        SCOPED_TRACE(std::string(reference ? "as reference data" : "merged") + (interior ? ", interior" : ""));
        std::vector<Sub> cell = hall({{1 | 1u << 24, "chair"}});
        cell.emplace_back("MVRF", u32(2 | 1u << 24));
        if (interior)
            cell.emplace_back("CNAM", "Cellar");
        else
            cell.emplace_back("CNDT", i32(1) + i32(1));
        cell.emplace_back("FRMR", u32(2 | 1u << 24));
        cell.emplace_back("NAME", "lamp");
        cell.emplace_back("DATA", placement(700, 0, 0));
        Bytes plugin = File().header(0, {{"M.esm"}}).record("CELL", cell).bytes();

        auto acc = qwtest::read_checked(master, "M.esm");
        ASSERT_TRUE(acc);
        if (reference) make_reference_only(*acc);
        qwtest::merge_file(*acc, plugin, "plugin.esp");
        Record* hallCell = first_cell(*acc);
        SubRecord* chair = qwtest::reference_named(hallCell, "chair");
        ASSERT_NE(chair, nullptr);
        EXPECT_EQ(find_in_block(chair, "MVRF"), nullptr);
        EXPECT_EQ(find_in_block(chair, "CNAM"), nullptr);
        EXPECT_EQ(find_in_block(chair, "DATA")->blockNext, -1);
        // The unchanged chair is written only when the master is merged (its
        // master entry goes only at the end of the run).
        std::vector<std::string> expect{"chair 1 1", "lamp 1 2"};
        if (reference) expect = {"lamp 1 2"};
        EXPECT_EQ(written_references(*acc), expect);
    }
}

TEST(ReferenceIndexMergeTest, ReferencesThatAllCarryOneIndexPairWithTheFirstOfTheirFile) {
    // A master's cell whose references all carry object index 1 of one base
    // object, merged with a plugin's copy of it: every copy is the same
    // object index of one base object, so all of them pair with the first
    // reference the rules accept, whichever file they name.
    const int kRefs = 3000;
    std::vector<Sub> master{{"NAME", "Hall"}, {"DATA", cell_data()}};
    for (int i = 0; i < kRefs; ++i) {
        master.emplace_back("FRMR", u32(1));
        master.emplace_back("NAME", "chair");
        master.emplace_back("DATA", placement(float(i) * 50.0f, 0, 0));
    }
    for (uint8_t byte : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(byte ? "the copy names the master" : "the copy is the plugin's own");
        std::vector<Sub> copy{{"NAME", "Hall"}, {"DATA", cell_data()}};
        for (int i = 0; i < kRefs; ++i) {
            copy.emplace_back("FRMR", frmr(1, byte));
            copy.emplace_back("NAME", "chair");
            copy.emplace_back("DATA", placement(float(i) * 50.0f, 7.0f, 0));
        }
        auto acc = load(File().header(1).record("CELL", master).bytes(), "Big.esm");
        ASSERT_TRUE(acc);
        merge_image(*acc, File().header(0, {{"Big.esm"}}).record("CELL", copy).bytes(), "Copy.esp");
        std::vector<SubRecord*> refs = references_of(first_cell(*acc));
        ASSERT_EQ(refs.size(), size_t(kRefs));
        // The first takes the last copy's place; the others stay.
        EXPECT_EQ(float_of(find_in_block(refs[0], "DATA"), 0), float(kRefs - 1) * 50.0f);
        EXPECT_EQ(float_of(find_in_block(refs[0], "DATA"), 1), 7.0f);
        int moved = 0;
        for (int i = 1; i < kRefs; ++i) moved += float_of(find_in_block(refs[size_t(i)], "DATA"), 1) != 0.0f;
        EXPECT_EQ(moved, 0);
    }
}
