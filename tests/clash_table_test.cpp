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
