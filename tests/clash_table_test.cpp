// The clash table's order: names compared without case after "TYPE_", records
// of equal names in array order, empty slots and short IDs as empty names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clash_id.h"
#include "esm_readwrite.h"

namespace {

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

/// The name an entry is sorted by, compared as the table documents it.
int compare_names(const ClashEntry& a, const ClashEntry& b) {
    auto name = [](const ClashEntry& e) { return strnlen(e.recordId, 80) > 5 ? e.recordId + 5 : e.recordId + 80; };
    const char* x = name(a);
    const char* y = name(b);
    for (size_t i = 0; i < 75; ++i) {
        unsigned char cx = fold(static_cast<unsigned char>(x[i]));
        unsigned char cy = fold(static_cast<unsigned char>(y[i]));
        if (cx != cy) return cx - cy;
        if (cx == 0) return 0;
    }
    return 0;
}

/// The table straight from its definition: one entry per slot in array
/// order, stably sorted by name, then the all-zero end entry.
std::vector<ClashEntry> reference_table(const ESM& esm) {
    std::vector<ClashEntry> t(static_cast<size_t>(esm.recordCount) + 1);
    for (int i = 0; i < esm.recordCount && i < esm.recordCapacity(); ++i) {
        const Record* r = esm.records[i].get();
        if (!r) continue;
        t[i].type = r->type;
        // Like strncpy: the text, then zeros to the end of the field.
        size_t n = strnlen(r->id, 80);
        std::memcpy(t[i].recordId, r->id, n);
        std::memset(t[i].recordId + n, 0, sizeof t[i].recordId - n);
        t[i].record = const_cast<Record*>(r);
    }
    std::stable_sort(t.begin(), t.end() - 1,
                     [](const ClashEntry& a, const ClashEntry& b) { return compare_names(a, b) < 0; });
    return t;
}

void add_record(ESM& esm, const char* type, const std::string& id) {
    auto r = std::make_unique<Record>();
    r->type = Tag(type);
    std::strncpy(r->id, id.c_str(), 80);
    r->esm = &esm;
    esm.records.push_back(std::move(r));
    esm.recordCount = esm.recordCapacity();
}

void expect_tables_equal(const std::vector<ClashEntry>& want, const std::vector<ClashEntry>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(want[k].record, got[k].record) << "entry " << k << " " << want[k].recordId << " / " << got[k].recordId;
        EXPECT_TRUE(want[k].type == got[k].type) << "entry " << k;
        EXPECT_EQ(0, std::memcmp(want[k].recordId, got[k].recordId, sizeof want[k].recordId)) << "entry " << k;
    }
}

}  // namespace

TEST(ClashTable, OrderEqualsStableSortOfNames) {
    ESM esm;
    // Names alike in their first eight characters, case, bytes above 127,
    // names ending inside and at the eight-character prefix, short IDs, an
    // 80-character ID and equal names of several types.
    const char* names[] = {"gold_ring", "Gold_Ring", "gold_rin", "GOLD_RING2", "gold_ri", "", "a", "A",
                           "abcdefgh", "ABCDEFGH", "abcdefghi", "abcdefgg", "\xe4pfel", "\xc4pfel",
                           "zz", "Z", "_x", "~x", "[x"};
    const char* types[] = {"MISC", "NPC_", "WEAP", "CELL", "CREA"};
    std::mt19937 rng(7);
    for (int n = 0; n < 400; ++n) {
        const char* type = types[rng() % 5];
        std::string id = std::string(type) + "_" + names[rng() % (sizeof names / sizeof names[0])];
        if (rng() % 7 == 0) id += std::to_string(rng() % 3);
        add_record(esm, type, id);
    }
    add_record(esm, "TES3", "TES3");
    add_record(esm, "MISC", "MISC_");
    add_record(esm, "MISC", std::string("MISC_") + std::string(75, 'q'));
    add_record(esm, "MISC", std::string("MISC_") + std::string(74, 'q') + "Q");
    add_record(esm, "MISC", std::string("MISC_") + std::string(74, 'q') + "a");
    // Empty slots within the counted records.
    esm.records[3].reset();
    esm.records[200].reset();
    std::shuffle(esm.records.begin(), esm.records.end(), rng);

    const std::vector<ClashEntry> want = reference_table(esm);
    build_clash_table(esm);
    expect_tables_equal(want, esm.clashList);
    // The end entry is all zero.
    EXPECT_EQ(esm.clashList.back().record, nullptr);
    EXPECT_EQ(esm.clashList.back().recordId[0], 0);

    // A second build after records were added and one renamed gives the
    // table anew.
    add_record(esm, "NPC_", "NPC__gold_ring");
    std::strcpy(esm.records[10]->id, "MISC_aaaa");
    const std::vector<ClashEntry> again = reference_table(esm);
    build_clash_table(esm);
    expect_tables_equal(again, esm.clashList);
}

TEST(ClashTable, CountPastCapacityGivesZeroEntries) {
    ESM esm;
    add_record(esm, "MISC", "MISC_b");
    add_record(esm, "MISC", "MISC_a");
    esm.recordCount = 4;  // two counted slots the array does not hold
    build_clash_table(esm);
    ASSERT_EQ(esm.clashList.size(), 5u);
    // The missing slots sort as empty names, first.
    EXPECT_EQ(esm.clashList[0].record, nullptr);
    EXPECT_EQ(esm.clashList[1].record, nullptr);
    EXPECT_STREQ(esm.clashList[2].recordId, "MISC_a");
    EXPECT_STREQ(esm.clashList[3].recordId, "MISC_b");
    EXPECT_EQ(esm.clashList[4].record, nullptr);
}

namespace {

/// A random record ID from a small pool, so that equal names (in any case)
/// and equal prefixes are common; some IDs are short, some take all 80
/// characters, and some leave stale bytes after their terminator.
std::string random_id(std::mt19937& rng, const char* type) {
    static const char* const names[] = {"gold_ring", "GOLD_RING", "gold_rin", "abcdefghijklmnop", "abcdefghijklmnoq",
                                        "ABCDEFGHIJKLMNOP", "x", "", "\xe4pfel", "zz"};
    std::string id = std::string(type) + "_";
    switch (rng() % 12) {
    case 0: return id.substr(0, rng() % 6);  // no name at all
    case 1: return id + std::string(75, static_cast<char>('a' + rng() % 2));
    default: break;
    }
    id += names[rng() % (sizeof names / sizeof names[0])];
    if (rng() % 3 == 0) id += std::to_string(rng() % 4);
    return id.substr(0, 80);
}

/// Sets a record's ID; the bytes after the new terminator keep what was
/// there, as a shortened ID leaves them.
void set_id(Record& r, const std::string& id) {
    std::memcpy(r.id, id.c_str(), id.size() + 1);
}

std::unique_ptr<Record> random_record(std::mt19937& rng, ESM& esm) {
    static const char* const types[] = {"MISC", "NPC_", "WEAP", "CELL", "INFO"};
    auto r = std::make_unique<Record>();
    r->type = Tag(types[rng() % 5]);
    std::memset(r->id, 'J', sizeof r->id - 1);  // stale bytes behind the ID
    set_id(*r, random_id(rng, r->type.text()));
    r->esm = &esm;
    return r;
}

/// One random change of the kind the merge, sorting, renames and land moves
/// make between two builds of the accumulated table.
void random_change(std::mt19937& rng, ESM& esm) {
    auto& recs = esm.records;
    const size_t size = recs.size();
    const size_t at = size ? rng() % size : 0;
    switch (rng() % 12) {
    case 0:
    case 1:
    case 2: {  // appends, the common case
        int k = 1 + static_cast<int>(rng() % 20);
        for (int i = 0; i < k; ++i) recs.push_back(random_record(rng, esm));
        esm.recordCount = esm.recordCapacity();
        break;
    }
    case 3:  // an ID changed in place (rename, land move, clash rename)
        if (size && recs[at]) set_id(*recs[at], random_id(rng, recs[at]->type.text()));
        break;
    case 4:  // a type changed, the ID kept
        if (size && recs[at]) recs[at]->type = Tag(rng() % 2 ? "SOUN" : "MISC");
        break;
    case 5: {  // a record replaced by another one with the same ID
        if (!size || !recs[at]) break;
        auto r = random_record(rng, esm);
        r->type = recs[at]->type;
        std::memcpy(r->id, recs[at]->id, sizeof r->id);
        recs[at] = std::move(r);
        break;
    }
    case 6:  // two slots exchanged
        if (size) std::swap(recs[at], recs[rng() % size]);
        break;
    case 7: {  // a tail sorted again, as new records are
        size_t from = size ? size - rng() % std::min<size_t>(size, 40) : 0;
        std::shuffle(recs.begin() + static_cast<long>(from), recs.end(), rng);
        break;
    }
    case 8:  // a slot emptied
        if (size) recs[at].reset();
        break;
    case 9:  // a record taken out of the array, the rest moving down
        if (size) {
            recs.erase(recs.begin() + static_cast<long>(at));
            esm.recordCount = esm.recordCapacity();
        }
        break;
    case 10:  // the count shrinks or runs past the array
        esm.recordCount = static_cast<int>(rng() % 3 == 0 ? size + rng() % 3 : size - std::min<size_t>(size, rng() % 4));
        break;
    default: {  // everything sorted, as the first merge does
        if (rng() % 4) break;
        std::stable_sort(recs.begin(), recs.end(), [](const std::unique_ptr<Record>& a, const std::unique_ptr<Record>& b) {
            return b && (!a || std::strcmp(a->id, b->id) < 0);
        });
        break;
    }
    }
}

}  // namespace

// Building a table again after changes gives what building it from nothing
// gives, whatever changed: records appended, renamed, retyped, replaced,
// exchanged, removed, the count cut or past the array, everything reordered.
// Two tables are built in turn, as the accumulated data and each incoming
// file are, and now and then a third one and a new incoming file.
TEST(ClashTable, RebuildAfterChangesEqualsBuildFromNothing) {
    std::mt19937 rng(20261221);
    for (int round = 0; round < 30; ++round) {
        ESM acc;
        for (int i = 0; i < 200; ++i) acc.records.push_back(random_record(rng, acc));
        acc.recordCount = acc.recordCapacity();
        auto incoming = std::make_unique<ESM>();
        for (int step = 0; step < 40; ++step) {
            const int changes = static_cast<int>(rng() % 4);
            for (int c = 0; c < changes; ++c) random_change(rng, acc);
            SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
            const std::vector<ClashEntry> want = reference_table(acc);
            build_clash_table(acc);
            expect_tables_equal(want, acc.clashList);
            if (HasFailure()) return;

            // The incoming file's table, built between two builds of the
            // accumulated one; sometimes a new file in the old one's place.
            if (rng() % 3 == 0) incoming = std::make_unique<ESM>();
            random_change(rng, *incoming);
            const std::vector<ClashEntry> wantIn = reference_table(*incoming);
            build_clash_table(*incoming);
            expect_tables_equal(wantIn, incoming->clashList);
            if (rng() % 10 == 0) {
                ESM third;
                third.records.push_back(random_record(rng, third));
                third.recordCount = 1;
                build_clash_table(third);
                ASSERT_EQ(third.clashList.size(), 2u);
            }
            if (HasFailure()) return;
        }
    }
}

// A table large enough to be built in stretches on several threads, which
// are sorted apart and merged, gives the one sorted order, also after
// changes.
TEST(ClashTable, LargeTableBuiltInStretchesEqualsReference) {
    std::mt19937 rng(77);
    ESM acc;
    for (int i = 0; i < 40000; ++i) acc.records.push_back(random_record(rng, acc));
    acc.recordCount = acc.recordCapacity();
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::vector<ClashEntry> want = reference_table(acc);
        build_clash_table(acc);
        expect_tables_equal(want, acc.clashList);
        if (HasFailure()) return;
        const int changes = 1 + static_cast<int>(rng() % 6);
        for (int c = 0; c < changes; ++c) random_change(rng, acc);
    }
}
