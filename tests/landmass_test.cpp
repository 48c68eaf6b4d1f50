// Land moves and height maps, end to end on small files built for each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "esm_readwrite.h"
#include "esm_readwrite_write.h"
#include "flags.h"
#include "landmass.h"
#include "sort.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Building the little world.

struct Pos {
    float x = 0, y = 0, z = 0;
};
struct Grid {
    int32_t x = 0, y = 0;
    bool operator==(const Grid& o) const { return x == o.x && y == o.y; }
};

/// A 24-byte position: x, y, z and a rotation that must stay as it is.
Bytes pos_bytes(Pos p) { return f32(p.x) + f32(p.y) + f32(p.z) + f32(0.25f) + f32(-1.5f) + f32(3.0f); }

void append(std::vector<Sub>& to, const std::vector<Sub>& more) { to.insert(to.end(), more.begin(), more.end()); }

/// A cell reference: FRMR, NAME and DATA.
std::vector<Sub> ref(uint32_t index, Pos at) {
    return {{"FRMR", u32(index)}, {"NAME", "rock_01"}, {"DATA", pos_bytes(at)}};
}
/// A door: a reference with a destination, and a destination cell name for
/// doors into interiors.
std::vector<Sub> door(uint32_t index, Pos at, Pos dest, const char* destCell = nullptr) {
    std::vector<Sub> v{{"FRMR", u32(index)}, {"NAME", "door_01"}, {"DATA", pos_bytes(at)},
                       {"DODT", pos_bytes(dest)}};
    if (destCell) v.emplace_back("DNAM", destCell);
    return v;
}
/// An exterior cell (flags 2: has water) with references.
std::vector<Sub> exterior(const char* name, Grid g, const std::vector<std::vector<Sub>>& refs = {},
                          const char* region = nullptr) {
    std::vector<Sub> v{{"NAME", name}, {"DATA", u32(2) + i32(g.x) + i32(g.y)}};
    if (region) v.emplace_back("RGNN", region);
    for (const auto& r : refs) append(v, r);
    return v;
}
std::vector<Sub> interior(const char* name, const std::vector<std::vector<Sub>>& refs = {}) {
    std::vector<Sub> v{{"NAME", name}, {"DATA", u32(1) + i32(0) + i32(0)}};
    for (const auto& r : refs) append(v, r);
    return v;
}

/// Heights of a land, H[row][column] in height units.
using Heights = std::vector<std::vector<int>>;

Heights constant_heights(int h) { return Heights(65, std::vector<int>(65, h)); }

/// A VHGT holding the heights: the offset, then each row's first sample
/// against the one above it and every other sample against the one before
/// it. `unused` fills the first difference byte (never read); three bytes
/// of padding follow, as in the game's files.
Bytes vhgt_bytes(const Heights& h, float offset, uint8_t unused = 0x5a) {
    Bytes b = f32(offset);
    for (int r = 0; r < 65; ++r)
        for (int c = 0; c < 65; ++c) {
            int d = c == 0 ? (r == 0 ? int8_t(unused) : h[r][0] - h[r - 1][0]) : h[r][c] - h[r][c - 1];
            EXPECT_TRUE(d >= -128 && d <= 127) << r << "," << c;
            b.push_back(static_cast<uint8_t>(static_cast<int8_t>(d)));
        }
    b += Bytes{7, 8, 9};
    return b;
}
Bytes vhgt_bytes(const Heights& h) { return vhgt_bytes(h, static_cast<float>(h[0][0])); }

std::vector<Sub> land(Grid g, const Bytes& vhgt) {
    return {{"INTV", i32(g.x) + i32(g.y)}, {"DATA", u32(9)}, {"VHGT", vhgt}};
}

/// PGRD: DATA (grid, granularity, point count), NAME, PGRP, PGRC.
std::vector<Sub> path_grid(const char* name, Grid g, const std::vector<std::array<int32_t, 3>>& points) {
    Bytes pgrp, pgrc;
    for (const auto& p : points) pgrp += i32(p[0]) + i32(p[1]) + i32(p[2]) + u8(1) + u8(0) + u16(0);
    return {{"DATA", i32(g.x) + i32(g.y) + u16(512) + u16(static_cast<uint16_t>(points.size()))},
            {"NAME", name},
            {"PGRP", pgrp},
            {"PGRC", pgrc}};
}

/// The world most tests move:
///   Farm  (3,5)  rock 1, door 2 into Shore, door 3 into the Inn; LAND, PGRD
///   Shore (3,-1) rock 4 (region Coast, no name); LAND
///   Wild  (1,0)  rock 5; LAND   (its ID holds the text "1,0")
///   Inn   interior: door 6 into Farm, door 7 into Wild; PGRD at grid 0,0
///   Far   (7,7)  door 8 into Far itself, door 9 into Farm
constexpr Pos kRock1{30000.5f, 45000.25f, 100.0f};
constexpr Pos kDoor2Dest{30000.0f, -100.0f, 50.0f};
constexpr Pos kDoor3Dest{24600.0f, 41000.0f, 30.0f};  // in Farm's grid, but with a DNAM
constexpr Pos kDoor6Dest{30000.5f, 45000.0f, 10.0f};
constexpr Pos kDoor7Dest{8200.0f, 100.0f, 0.0f};
constexpr Pos kDoor8Dest{7 * 8192 + 5.0f, 7 * 8192 + 5.0f, 0.0f};
constexpr Pos kDoor9Dest{25000.0f, 41000.0f, -20.0f};
constexpr float kFarmOffset = 10.0f;

Bytes world_file() {
    Heights farmHeights = constant_heights(10);
    return File()
        .header(0)
        .record("CELL", exterior("Farm", {3, 5},
                                 {ref(1, kRock1), door(2, {29000, 44000, 0}, kDoor2Dest),
                                  door(3, {29500, 44500, 0}, kDoor3Dest, "Inn")}))
        .record("LAND", land({3, 5}, vhgt_bytes(farmHeights, kFarmOffset)))
        .record("PGRD", path_grid("Farm", {3, 5}, {{100, 200, -50}, {300, 400, -200}}))
        .record("CELL", exterior("", {3, -1}, {ref(4, {30000, -100, 5})}, "Coast"))
        .record("LAND", land({3, -1}, vhgt_bytes(constant_heights(0))))
        .record("CELL", exterior("", {1, 0}, {ref(5, {8200, 100, 0})}))
        .record("LAND", land({1, 0}, vhgt_bytes(constant_heights(0))))
        .record("CELL", interior("Inn", {door(6, {0, 0, 0}, kDoor6Dest), door(7, {1, 1, 0}, kDoor7Dest)}))
        .record("PGRD", path_grid("Inn", {0, 0}, {{1, 2, 3}}))
        .record("CELL", exterior("Far", {7, 7},
                                 {door(8, {57400, 57400, 0}, kDoor8Dest), door(9, {57401, 57401, 0}, kDoor9Dest)}))
        .bytes();
}

// ---------------------------------------------------------------------------
// Reading the results.

Record* find_cell_by_prefix(ESM& esm, const char* type, const char* prefix) {
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        if (r && r->type.is(type) && std::strncmp(r->id, prefix, std::strlen(prefix)) == 0) return r;
    }
    return nullptr;
}

/// The cell holding the reference with that object index.
Record* cell_of_ref(ESM& esm, uint32_t index, SubRecord** frmr = nullptr) {
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        if (!r || !r->type.is("CELL")) continue;
        for (SubRecord* s = find_subrecord(r, "FRMR"); s; s = find_subrecord(r, "FRMR", s)) {
            uint32_t v;
            std::memcpy(&v, s->data, 4);
            if ((v & 0xffffff) == index) {
                if (frmr) *frmr = s;
                return r;
            }
        }
    }
    return nullptr;
}

SubRecord* ref_member(ESM& esm, uint32_t index, const char* tag) {
    SubRecord* frmr = nullptr;
    if (!cell_of_ref(esm, index, &frmr)) return nullptr;
    return find_in_block(frmr, tag);
}

Pos pos_of(const SubRecord* s) {
    Pos p;
    if (!s || s->size < 12) return {NAN, NAN, NAN};
    std::memcpy(&p.x, s->data, 4);
    std::memcpy(&p.y, s->data + 4, 4);
    std::memcpy(&p.z, s->data + 8, 4);
    return p;
}
Pos ref_pos(ESM& esm, uint32_t index) { return pos_of(ref_member(esm, index, "DATA")); }
Pos door_dest(ESM& esm, uint32_t index) { return pos_of(ref_member(esm, index, "DODT")); }

/// The rotation after the position must never change.
void expect_rotation_kept(const SubRecord* s) {
    ASSERT_NE(s, nullptr);
    float r[3];
    std::memcpy(r, s->data + 12, 12);
    EXPECT_EQ(r[0], 0.25f);
    EXPECT_EQ(r[1], -1.5f);
    EXPECT_EQ(r[2], 3.0f);
}

int32_t word(const SubRecord* s, int i) {
    int32_t v = 0;
    if (s && s->size >= uint32_t(4 * i + 4)) std::memcpy(&v, s->data + 4 * i, 4);
    return v;
}

Grid cell_grid(Record* cell) {
    SubRecord* d = find_subrecord(cell, "DATA");
    return {word(d, 1), word(d, 2)};
}
Grid first_two(Record* r, const char* tag) {
    SubRecord* d = find_subrecord(r, tag);
    return {word(d, 0), word(d, 1)};
}
float vhgt_offset(Record* landRecord) {
    float f = 0;
    std::memcpy(&f, find_subrecord(landRecord, "VHGT")->data, 4);
    return f;
}
std::vector<int32_t> point_zs(Record* pgrd) {
    SubRecord* p = find_subrecord(pgrd, "PGRP");
    std::vector<int32_t> zs;
    for (uint32_t at = 0; at + 16 <= p->size; at += 16) {
        int32_t z;
        std::memcpy(&z, p->data + at + 8, 4);
        zs.push_back(z);
    }
    return zs;
}

void expect_pos(Pos got, Pos want, const std::string& what) {
    EXPECT_EQ(got.x, want.x) << what;
    EXPECT_EQ(got.y, want.y) << what;
    EXPECT_EQ(got.z, want.z) << what;
}

/// Every byte and state of every record, to show that nothing changed.
std::string snapshot(const ESM& esm) {
    std::string s;
    for (int i = 0; i < esm.recordCount; ++i) {
        const Record* r = esm.records[i].get();
        if (!r) continue;
        s += std::string(r->id) + "|" + std::to_string(r->writeState) + "|" + std::to_string(r->mark) + "\n";
        for (const SubRecord& sub : r->subRecords) {
            s += std::string(sub.type.text()) + ":" + std::to_string(sub.writeState) + ":";
            s.append(reinterpret_cast<const char*>(sub.data), sub.size);
            for (int k = 0; k < sub.partCount; ++k) s += std::to_string(sub.partAt(k).state);
            s += std::to_string(sub.wholeState().state) + "\n";
        }
    }
    return s;
}

/// Writes the ESM with the file writer and reads the file back.
std::unique_ptr<ESM> write_and_read_back(ESM& esm) {
    TempFile out(Bytes{}, "out.esp");
    std::FILE* f = std::fopen(out.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f) return nullptr;
    auto done = esm_write(f, esm);
    std::fclose(f);
    EXPECT_NE(done, nullptr);
    return read_file(out.path());
}

// ---------------------------------------------------------------------------
// Landmass move.

TEST(LandMove, CellsReferencesLandPathGridsAndDoorsMoveTogether) {
    auto esm = read_esm(world_file());
    ASSERT_NE(esm, nullptr);
    ASSERT_NE(record_by_id(*esm, "CELL", "CELL_Farm - 0003,0005"), nullptr);
    ASSERT_NE(record_by_id(*esm, "CELL", "CELL_ Coast - 0003,-001"), nullptr);

    // Farm and Shore by 1,0; the interior Inn is selected too and must stay.
    option_move_land(*esm, "CELL_Farm;CELL_ Coast;CELL_Inn;1,0");

    Record* farm = record_by_id(*esm, "CELL", "CELL_Farm - 0004,0005");
    Record* shore = record_by_id(*esm, "CELL", "CELL_ Coast - 0004,-001");
    ASSERT_NE(farm, nullptr);
    ASSERT_NE(shore, nullptr);
    EXPECT_EQ(cell_grid(farm), (Grid{4, 5}));
    EXPECT_EQ(cell_grid(shore), (Grid{4, -1}));
    Record* inn = record_by_id(*esm, "CELL", "CELL_Inn");
    ASSERT_NE(inn, nullptr);
    EXPECT_EQ(cell_grid(inn), (Grid{0, 0}));

    // The land and path grid moved once each: through the cell's chain.
    Record* farmLand = record_by_id(*esm, "LAND", "LAND_ - 0004,0005");
    Record* farmGrid = record_by_id(*esm, "PGRD", "PGRD_Farm - 0004,0005");
    ASSERT_NE(farmLand, nullptr);
    ASSERT_NE(farmGrid, nullptr);
    EXPECT_EQ(first_two(farmLand, "INTV"), (Grid{4, 5}));
    EXPECT_EQ(first_two(farmGrid, "DATA"), (Grid{4, 5}));
    EXPECT_EQ(farmLand->mark, 1);
    EXPECT_EQ(farmGrid->mark, 1);
    EXPECT_EQ(vhgt_offset(farmLand), kFarmOffset);  // no height change
    EXPECT_EQ(point_zs(farmGrid), (std::vector<int32_t>{-50, -200}));
    EXPECT_NE(record_by_id(*esm, "LAND", "LAND_ - 0004,-001"), nullptr);
    // The Inn's path grid hangs in the interior's chain and is shifted.
    EXPECT_NE(record_by_id(*esm, "PGRD", "PGRD_Inn - 0001,0000"), nullptr);
    // Wild was not selected.
    EXPECT_NE(record_by_id(*esm, "CELL", "CELL_ - 0001,0000"), nullptr);
    EXPECT_NE(record_by_id(*esm, "LAND", "LAND_ - 0001,0000"), nullptr);

    // References moved by one cell in x; only the moved field is marked.
    expect_pos(ref_pos(*esm, 1), {kRock1.x + 8192, kRock1.y, kRock1.z}, "rock 1");
    SubRecord* rock1 = ref_member(*esm, 1, "DATA");
    expect_rotation_kept(rock1);
    EXPECT_EQ(rock1->partState(0).state, PS_CHANGED);
    EXPECT_NE(rock1->partState(1).state, PS_CHANGED);
    EXPECT_NE(rock1->partState(2).state, PS_CHANGED);
    expect_pos(ref_pos(*esm, 4), {30000 + 8192, -100, 5}, "rock 4");
    expect_pos(ref_pos(*esm, 5), {8200, 100, 0}, "rock 5 in Wild");
    expect_pos(ref_pos(*esm, 6), {0, 0, 0}, "door 6 in the Inn");

    // Doors anywhere follow their destination cells.
    expect_pos(door_dest(*esm, 2), {kDoor2Dest.x + 8192, kDoor2Dest.y, kDoor2Dest.z}, "door 2 into Shore");
    expect_pos(door_dest(*esm, 3), kDoor3Dest, "door 3 has a DNAM");
    expect_pos(door_dest(*esm, 6), {kDoor6Dest.x + 8192, kDoor6Dest.y, kDoor6Dest.z}, "door 6 into Farm");
    expect_pos(door_dest(*esm, 7), kDoor7Dest, "door 7 into Wild");
    expect_pos(door_dest(*esm, 8), kDoor8Dest, "door 8 into Far");
    expect_pos(door_dest(*esm, 9), {kDoor9Dest.x + 8192, kDoor9Dest.y, kDoor9Dest.z}, "door 9 into Farm");
    expect_rotation_kept(ref_member(*esm, 6, "DODT"));
    EXPECT_EQ(ref_member(*esm, 6, "DODT")->partState(0).state, PS_CHANGED);
    EXPECT_TRUE(moved_cells().empty());

    // Lookups find the records under their new IDs, and not the old ones.
    EXPECT_EQ(find_record("Farm - 0004,0005", "CELL", nullptr, *esm), farm);
    EXPECT_EQ(find_record(" - 0004,0005", "LAND", nullptr, *esm), farmLand);
    EXPECT_EQ(find_record("Farm - 0004,0005", "PGRD", nullptr, *esm), farmGrid);
    EXPECT_EQ(find_record("Farm - 0003,0005", "CELL", nullptr, *esm), nullptr);

    // And so does the written file.
    auto back = write_and_read_back(*esm);
    ASSERT_NE(back, nullptr);
    Record* farmBack = record_by_id(*back, "CELL", "CELL_Farm - 0004,0005");
    ASSERT_NE(farmBack, nullptr);
    EXPECT_EQ(farmBack->next, record_by_id(*back, "LAND", "LAND_ - 0004,0005"));
    EXPECT_NE(record_by_id(*back, "PGRD", "PGRD_Farm - 0004,0005"), nullptr);
    expect_pos(ref_pos(*back, 1), {kRock1.x + 8192, kRock1.y, kRock1.z}, "rock 1 read back");
    expect_pos(door_dest(*back, 9), {kDoor9Dest.x + 8192, kDoor9Dest.y, kDoor9Dest.z}, "door 9 read back");
    expect_pos(door_dest(*back, 3), kDoor3Dest, "door 3 read back");
}

/// Expected state of the world after one move. Doors are named by the
/// reference that holds them.
struct MoveCase {
    const char* data;
    Grid farm;
    Pos rock1;
    Grid farmLand;
    float farmOffset;
    Grid farmGrid;
    std::vector<int32_t> farmGridZ;
    int farmLandMark;
    Grid shore;
    Grid wild;
    Grid innGrid;  // PGRD of the interior
    Pos door2;     // into Shore
    Pos door6;     // into Farm
    Pos door7;     // into Wild
    Pos door8;     // into Far
};

TEST(LandMove, TheDataTextDecidesWhatMovesAndHowFar) {
    const Pos rock1 = kRock1;
    const std::vector<MoveCase> cases = {
        // Bare form: X;*:*;X. Everything moves by 1,0 but the records whose
        // IDs hold the text 1,0 (Wild and its land): those get "*", which
        // reads as nothing. Land and path grids are reached twice and moved
        // once; the interior's path grid moves, the interior does not.
        {"1,0", {4, 5}, {rock1.x + 8192, rock1.y, rock1.z}, {4, 5}, kFarmOffset, {4, 5}, {-50, -200}, 1,
         {4, -1}, {1, 0}, {1, 0},
         {kDoor2Dest.x + 8192, kDoor2Dest.y, kDoor2Dest.z}, {kDoor6Dest.x + 8192, kDoor6Dest.y, kDoor6Dest.z},
         kDoor7Dest, {kDoor8Dest.x + 8192, kDoor8Dest.y, kDoor8Dest.z}},
        // Height only: references and doors into moved cells rise by 100,
        // land offsets by 100 / 8, path grid points by 100; grids stay.
        {"0,0,100", {3, 5}, {rock1.x, rock1.y, rock1.z + 100}, {3, 5}, kFarmOffset + 12.5f, {3, 5}, {50, -100}, 1,
         {3, -1}, {1, 0}, {0, 0},
         {kDoor2Dest.x, kDoor2Dest.y, kDoor2Dest.z + 100}, {kDoor6Dest.x, kDoor6Dest.y, kDoor6Dest.z + 100},
         {kDoor7Dest.x, kDoor7Dest.y, kDoor7Dest.z + 100}, {kDoor8Dest.x, kDoor8Dest.y, kDoor8Dest.z + 100}},
        // A fraction: the points keep the integer part, toward zero.
        {"^CELL;0,0,100.75", {3, 5}, {rock1.x, rock1.y, rock1.z + 100.75f}, {3, 5}, kFarmOffset + 100.75 / 8,
         {3, 5}, {50, -99}, 1, {3, -1}, {1, 0}, {0, 0},
         {kDoor2Dest.x, kDoor2Dest.y, kDoor2Dest.z + 100.75f}, {kDoor6Dest.x, kDoor6Dest.y, kDoor6Dest.z + 100.75f},
         {kDoor7Dest.x, kDoor7Dest.y, kDoor7Dest.z + 100.75f}, {kDoor8Dest.x, kDoor8Dest.y, kDoor8Dest.z + 100.75f}},
        // An offset in x alone moves references and doors, not land.
        {"0,0,0,50,0", {3, 5}, {rock1.x + 50, rock1.y, rock1.z}, {3, 5}, kFarmOffset, {3, 5}, {-50, -200}, 0,
         {3, -1}, {1, 0}, {0, 0},
         {kDoor2Dest.x + 50, kDoor2Dest.y, kDoor2Dest.z}, {kDoor6Dest.x + 50, kDoor6Dest.y, kDoor6Dest.z},
         {kDoor7Dest.x + 50, kDoor7Dest.y, kDoor7Dest.z}, {kDoor8Dest.x + 50, kDoor8Dest.y, kDoor8Dest.z}},
        // Only the Farm records: the cell, and its path grid by name; its
        // land through the chain. Whole cells and offsets add up.
        {"Farm;-2,3,0.5,0.25,-0.75", {1, 8}, {rock1.x - 16384 + 0.25f, rock1.y + 24576 - 0.75f, rock1.z + 0.5f},
         {1, 8}, kFarmOffset + 0.0625f, {1, 8}, {-49, -199}, 1, {3, -1}, {1, 0}, {0, 0},
         kDoor2Dest, {kDoor6Dest.x - 16384 + 0.25f, kDoor6Dest.y + 24576 - 0.75f, kDoor6Dest.z + 0.5f},
         kDoor7Dest, kDoor8Dest},
        // Arguments that are no numbers read as 0.
        {"^CELL;x,one", {3, 5}, rock1, {3, 5}, kFarmOffset, {3, 5}, {-50, -200}, 0, {3, -1}, {1, 0}, {0, 0},
         kDoor2Dest, kDoor6Dest, kDoor7Dest, kDoor8Dest},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.data);
        auto esm = read_esm(world_file());
        ASSERT_NE(esm, nullptr);
        option_move_land(*esm, c.data);

        char id[64];
        std::snprintf(id, sizeof id, "CELL_Farm - %04d,%04d", c.farm.x, c.farm.y);
        Record* farm = record_by_id(*esm, "CELL", id);
        ASSERT_NE(farm, nullptr) << id;
        expect_pos(ref_pos(*esm, 1), c.rock1, "rock 1");
        std::snprintf(id, sizeof id, "LAND_ - %04d,%04d", c.farmLand.x, c.farmLand.y);
        Record* farmLand = record_by_id(*esm, "LAND", id);
        ASSERT_NE(farmLand, nullptr) << id;
        EXPECT_EQ(vhgt_offset(farmLand), c.farmOffset);
        EXPECT_EQ(farmLand->mark, c.farmLandMark);
        std::snprintf(id, sizeof id, "PGRD_Farm - %04d,%04d", c.farmGrid.x, c.farmGrid.y);
        Record* farmGrid = record_by_id(*esm, "PGRD", id);
        ASSERT_NE(farmGrid, nullptr) << id;
        EXPECT_EQ(point_zs(farmGrid), c.farmGridZ);
        EXPECT_EQ(cell_grid(find_cell_by_prefix(*esm, "CELL", "CELL_ Coast")), c.shore);
        EXPECT_EQ(cell_grid(cell_of_ref(*esm, 5)), c.wild);
        EXPECT_EQ(first_two(find_cell_by_prefix(*esm, "PGRD", "PGRD_Inn"), "DATA"), c.innGrid);
        EXPECT_EQ(cell_grid(record_by_id(*esm, "CELL", "CELL_Inn")), (Grid{0, 0}));
        expect_pos(door_dest(*esm, 2), c.door2, "door 2");
        expect_pos(door_dest(*esm, 3), kDoor3Dest, "door 3");
        expect_pos(door_dest(*esm, 6), c.door6, "door 6");
        expect_pos(door_dest(*esm, 7), c.door7, "door 7");
        expect_pos(door_dest(*esm, 8), c.door8, "door 8");
        EXPECT_TRUE(moved_cells().empty());
    }
}

TEST(LandMove, AllZeroMovesChangeNothing) {
    for (const char* data : {"0,0", "^CELL;0,0,0,0,0", "*;0", "^LAND;-0,+0,0.0,0e5,-0.0", "1,0;*"}) {
        SCOPED_TRACE(data);
        auto esm = read_esm(world_file());
        ASSERT_NE(esm, nullptr);
        // The first lookup sorted the records; remember the order too.
        const std::string before = snapshot(*esm);
        const int sorted = esm->sortedCount;
        option_move_land(*esm, data);
        EXPECT_EQ(snapshot(*esm), before);
        EXPECT_EQ(esm->sortedCount, sorted);
    }
}

TEST(LandMove, DoorsFollowTheirOwnCellByItsOldGrid) {
    // Near moves by 1,0 onto the place of Next, which moves by 0,1. A door
    // into Next's old place follows Next, not Near.
    auto esm = read_esm(File()
                            .header(0)
                            .record("CELL", exterior("Near", {3, 5}, {ref(1, {24600, 41000, 0})}))
                            .record("CELL", exterior("Next", {4, 5}, {ref(2, {32800, 41000, 0})}))
                            .record("CELL", interior("Hall", {door(3, {0, 0, 0}, {32800, 41000, 7}),
                                                              door(4, {0, 0, 0}, {24600, 41000, 7})}))
                            .bytes());
    ASSERT_NE(esm, nullptr);
    option_move_land(*esm, "CELL_Near;1,0:CELL_Next;0,1");
    EXPECT_NE(record_by_id(*esm, "CELL", "CELL_Near - 0004,0005"), nullptr);
    EXPECT_NE(record_by_id(*esm, "CELL", "CELL_Next - 0004,0006"), nullptr);
    expect_pos(door_dest(*esm, 3), {32800, 41000 + 8192, 7}, "door into Next");
    expect_pos(door_dest(*esm, 4), {24600 + 8192, 41000, 7}, "door into Near");
    expect_pos(ref_pos(*esm, 2), {32800, 41000 + 8192, 0}, "rock in Next");
}

TEST(LandMove, LookupsFindEveryRecordAfterIdsChanged) {
    // Nine unnamed cells with land, sorted by their IDs; the first moves to
    // a grid whose ID sorts after all the others.
    File f;
    f.header(0);
    for (int i = 1; i <= 9; ++i) {
        f.record("CELL", exterior("", {i, i}));
        f.record("LAND", land({i, i}, vhgt_bytes(constant_heights(i))));
    }
    auto esm = read_esm(f.bytes());
    ASSERT_NE(esm, nullptr);
    ASSERT_GT(esm->sortedCount, 0);
    option_move_land(*esm, "CELL_ - 0001,0001;20,0");
    for (int i = 1; i <= 9; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, " - %04d,%04d", i == 1 ? 21 : i, i);
        SCOPED_TRACE(name);
        Record* cell = find_record(name, "CELL", nullptr, *esm);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell_grid(cell), (Grid{i == 1 ? 21 : i, i}));
        Record* l = find_record(name, "LAND", nullptr, *esm);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(cell->next, l);
    }
    EXPECT_EQ(find_record(" - 0001,0001", "CELL", nullptr, *esm), nullptr);
}

TEST(LandMove, MovedCellsAreNotedUntilTheDoorsAreFixed) {
    auto esm = read_esm(world_file());
    ASSERT_NE(esm, nullptr);
    Record* farm = record_by_id(*esm, "CELL", "CELL_Farm - 0003,0005");
    Record* inn = record_by_id(*esm, "CELL", "CELL_Inn");
    Record* farmLand = record_by_id(*esm, "LAND", "LAND_ - 0003,0005");
    ASSERT_TRUE(farm && inn && farmLand);
    move_cell(*farm, -4, 2, 1.5f, 0.5f, -0.5f);
    move_cell(*inn, 1, 1, 0, 0, 0);       // interior: not moved, not noted
    move_cell(*farmLand, 1, 1, 0, 0, 0);  // not a cell
    ASSERT_EQ(moved_cells().size(), 1u);
    const MovedCell& m = moved_cells()[0];
    EXPECT_EQ(m.oldGridX, 3);
    EXPECT_EQ(m.oldGridY, 5);
    EXPECT_EQ(m.dx, -4);
    EXPECT_EQ(m.dy, 2);
    EXPECT_EQ(m.dz, 1.5f);
    EXPECT_EQ(m.fx, 0.5f);
    EXPECT_EQ(m.fy, -0.5f);
    EXPECT_STREQ(farm->id, "CELL_Farm - -001,0007");
    EXPECT_EQ(first_two(farmLand, "INTV"), (Grid{3, 5}));  // a cell move leaves its land alone
    fix_door_destinations(*esm);
    EXPECT_TRUE(moved_cells().empty());
    expect_pos(door_dest(*esm, 6), {kDoor6Dest.x - 4 * 8192 + 0.5f, kDoor6Dest.y + 2 * 8192 - 0.5f, 11.5f},
               "door 6 into Farm");
    // With nothing noted, the pass changes nothing.
    const std::string before = snapshot(*esm);
    fix_door_destinations(*esm);
    EXPECT_EQ(snapshot(*esm), before);
}

TEST(LandMove, BrokenAndMissingSubrecordsAreLeftAlone) {
    // A cell whose DATA is too short for a grid, a reference without DATA,
    // a land without INTV, a path grid with a short DATA and a PGRP with a
    // piece of a point after the last whole one, a door with a DODT too
    // short for a position.
    auto esm = read_esm(File()
                            .header(0)
                            .record("CELL", {{"NAME", "Stub"}, {"DATA", u32(0) + i32(9)}, {"FRMR", u32(1)}})
                            .record("CELL", exterior("Odd", {6, 6},
                                                     {{{"FRMR", u32(2)}, {"NAME", "rock_01"}},
                                                      {{"FRMR", u32(3)}, {"DODT", f32(1) + f32(2)}}}))
                            .record("LAND", {{"DATA", u32(1)}, {"VHGT", f32(4.0f)}})
                            .record("PGRD", {{"DATA", i32(6)},
                                             {"NAME", "Odd"},
                                             {"PGRP", i32(1) + i32(2) + i32(-7) + u32(0) + i32(99)}})
                            .bytes());
    ASSERT_NE(esm, nullptr);
    option_move_land(*esm, "*;1,1,16");
    Record* odd = find_cell_by_prefix(*esm, "CELL", "CELL_Odd");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(cell_grid(odd), (Grid{7, 7}));
    Record* stub = find_cell_by_prefix(*esm, "CELL", "CELL_Stub");
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(word(find_subrecord(stub, "DATA"), 1), 9);
    Record* landRecord = find_cell_by_prefix(*esm, "LAND", "LAND_");
    ASSERT_NE(landRecord, nullptr);
    EXPECT_EQ(vhgt_offset(landRecord), 6.0f);  // raised by 16 / 8 without a grid to move
    EXPECT_EQ(landRecord->mark, 1);
    Record* pgrd = find_cell_by_prefix(*esm, "PGRD", "PGRD_Odd");
    ASSERT_NE(pgrd, nullptr);
    EXPECT_EQ(word(find_subrecord(pgrd, "DATA"), 0), 6);
    EXPECT_EQ(point_zs(pgrd), (std::vector<int32_t>{9}));
    SubRecord* pgrp = find_subrecord(pgrd, "PGRP");
    EXPECT_EQ(word(pgrp, 4), 99);  // the piece after the point is kept as it is
}

TEST(LandMove, NumbersTooLargeForAFloatAreRefused) {
    auto esm = read_esm(world_file());
    ASSERT_NE(esm, nullptr);
    const std::string before = snapshot(*esm);
    testing::internal::CaptureStderr();
    option_move_land(*esm, "^CELL;1,0,1e39");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "--move_land: an offset in \"^CELL;1,0,1e39\" is too large for a 32-bit float; nothing moved\n");
    EXPECT_EQ(snapshot(*esm), before);
    EXPECT_TRUE(moved_cells().empty());
}

TEST(LandMove, AMovedCellOfReferenceDataIsWrittenWithItsLand) {
    // An exterior cell without references, turned into reference data: the
    // moved cell must reach the output, or its land (written only as part of
    // its chain) is lost with it.
    auto esm = read_esm(File()
                            .header(1)
                            .record("CELL", exterior("Empty", {9, 9}))
                            .record("LAND", land({9, 9}, vhgt_bytes(constant_heights(3))))
                            .record("CELL", exterior("Other", {2, 2}))
                            .bytes(),
                        "base.esm");
    ASSERT_NE(esm, nullptr);
    make_reference_only(*esm);
    option_move_land(*esm, "CELL_Empty;1,0");
    auto back = write_and_read_back(*esm);
    ASSERT_NE(back, nullptr);
    Record* cell = record_by_id(*back, "CELL", "CELL_Empty - 0010,0009");
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->next, record_by_id(*back, "LAND", "LAND_ - 0010,0009"));
    EXPECT_NE(cell->next, nullptr);
    EXPECT_EQ(find_cell_by_prefix(*back, "CELL", "CELL_Other"), nullptr);  // untouched reference data
}

TEST(LandMove, ArgumentsReadAsNumbers) {
    struct Case {
        std::vector<std::string> args;
        LandMove want;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"*"}, {}},
        {{"2", "-1"}, {2, -1, 0, 0, 0}},
        {{"  +7abc", "x", "1.5e2", "-.5", "3."}, {7, 0, 150, -0.5f, 3}},
        {{"1", "2", "3", "4", "5", "6"}, {1, 2, 3, 4, 5}},
        {{"0x10", "1e3", "2e", "inf", "nan"}, {0, 1, 2, 0, 0}},
        {{"99999999999", "-99999999999", "1e-50"}, {INT32_MAX, INT32_MIN, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        LandMove m = read_land_move(c.args);
        EXPECT_EQ(m.dx, c.want.dx);
        EXPECT_EQ(m.dy, c.want.dy);
        EXPECT_EQ(m.dz, c.want.dz);
        EXPECT_EQ(m.fx, c.want.fx);
        EXPECT_EQ(m.fy, c.want.fy);
        EXPECT_TRUE(m.is_finite());
    }
    // Beyond a float32, and beyond a double either way.
    EXPECT_FALSE(read_land_move({"0", "0", "0", "-4e38"}).is_finite());
    EXPECT_FALSE(read_land_move({"0", "0", "1e400"}).is_finite());
    EXPECT_FALSE(read_land_move({"0", "0", "0", "0", "-0.0001e+999"}).is_finite());
    EXPECT_EQ(parse_decimal_float("1e-400"), 0.0f);
    EXPECT_EQ(parse_decimal_float("-123.0e-999"), 0.0f);
    EXPECT_EQ(parse_decimal_int(" \t-12z"), -12);
    EXPECT_EQ(parse_decimal_float("3.5e+1x"), 35.0f);
}

TEST(LandMove, RaisePathGridKeepsTheIntegerPartTowardZero) {
    auto esm = read_esm(File()
                            .header(0)
                            .record("PGRD", path_grid("P", {1, 1}, {{0, 0, 10}, {0, 0, -10}, {0, 0, 0}}))
                            .record("PGRD", {{"DATA", i32(2) + i32(2)}, {"NAME", "NoPoints"}})
                            .bytes());
    ASSERT_NE(esm, nullptr);
    Record* p = find_cell_by_prefix(*esm, "PGRD", "PGRD_P");
    ASSERT_NE(p, nullptr);
    raise_path_grid(*p, -0.5f);
    EXPECT_EQ(point_zs(p), (std::vector<int32_t>{9, -10, 0}));
    raise_path_grid(*p, 2.9f);
    EXPECT_EQ(point_zs(p), (std::vector<int32_t>{11, -7, 2}));
    Record* empty = find_cell_by_prefix(*esm, "PGRD", "PGRD_NoPoints");
    ASSERT_NE(empty, nullptr);
    raise_path_grid(*empty, 5.0f);  // nothing to raise
    EXPECT_EQ(find_subrecord(empty, "PGRP"), nullptr);
}

// ---------------------------------------------------------------------------
// Height maps.

/// Runs a test inside a fresh empty directory, since the maps are written
/// into the current one.
struct InTempDir {
    TempDir temp{"qwland"};
    CurrentDir current{temp.dir()};
    /// Names of the files in the directory, sorted.
    std::vector<std::string> files() const {
        std::set<std::string> names = temp.entries();
        return {names.begin(), names.end()};
    }
    const fs::path& dir() const { return temp.dir(); }
};

uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

/// The rules of the picture, written out here on their own: the grey level
/// of a height for a range, and the blend of a square's four corners.
struct Expected {
    int scale;
    int low, high;  // height units
    float step() const { return static_cast<float>(high - low) / 256.0f; }
    float water() const { return static_cast<float>(-low) / step(); }
    uint8_t grey(float v) const {
        if (v < static_cast<float>(low)) return 0;
        if (v > static_cast<float>(high)) return 255;
        int q = static_cast<int>((v - static_cast<float>(low)) / step());
        return static_cast<uint8_t>(q > 255 ? 255 : q);
    }
    /// The pixels, bottom row first: square (r, c) spans rows (r-1)*scale ..
    /// and columns (c-1)*scale ..; inside it, pixel (w, a) sits at a/scale
    /// toward column c and at 1 - (scale-1-w)/scale toward row r.
    Bytes pixels(const Heights& H) const {
        const int side = 64 * scale;
        Bytes px(size_t(side) * side);
        for (int r = 1; r <= 64; ++r)
            for (int c = 1; c <= 64; ++c)
                for (int w = 0; w < scale; ++w)
                    for (int a = 0; a < scale; ++a) {
                        double hx = static_cast<float>(a) / static_cast<float>(scale);
                        double hy = static_cast<float>(scale - 1 - w) / static_cast<float>(scale);
                        double v = H[r][c - 1] * (1 - hx) * (1 - hy) + H[r][c] * hx * (1 - hy) +
                                   H[r - 1][c - 1] * (1 - hx) * hy + H[r - 1][c] * hx * hy;
                        px[size_t((r - 1) * scale + w) * side + (c - 1) * scale + a] = grey(static_cast<float>(v));
                    }
        return px;
    }
    /// The whole file.
    Bytes file(const Heights& H) const {
        const uint32_t side = 64 * scale, area = side * side;
        Bytes b = chars("BM") + u32(area + 1078) + u16(0) + u16(0) + u32(1078);
        b += u32(40) + u32(side) + u32(side) + u16(1) + u16(8) + u32(0) + u32(area) + u32(7874) + u32(7874) +
             u32(0) + u32(0);
        for (int i = 0; i < 256; ++i)
            b += Bytes{static_cast<uint8_t>(static_cast<float>(i) > water() ? i : 64), static_cast<uint8_t>(i),
                       static_cast<uint8_t>(i), 0};
        b += pixels(H);
        return b;
    }
};

/// Rolling land from -250 to about 2000 height units: every step between
/// neighbours fits a difference byte.
Heights rolling_heights() {
    Heights h(65, std::vector<int>(65));
    for (int r = 0; r < 65; ++r)
        for (int c = 0; c < 65; ++c) h[r][c] = -250 + 20 * r + 15 * c + ((r * c) % 7) * 3 - (c % 5) * 11;
    return h;
}

Bytes one_land_file(Grid g, const Bytes& vhgt) {
    return File()
        .header(0)
        .record("CELL", exterior("", g))
        .record("LAND", land(g, vhgt))
        .record("STAT", {{"NAME", "rock_01"}, {"MODL", "r.nif"}})
        .bytes();
}

TEST(HeightMap, ScaleOneIsByteExactWithTheDefaultRange) {
    InTempDir here;
    const Heights H = rolling_heights();
    auto esm = read_esm(one_land_file({2, -3}, vhgt_bytes(H)));
    ASSERT_NE(esm, nullptr);
    option_height_map(*esm, "^LAND;1");
    ASSERT_EQ(here.files(), (std::vector<std::string>{"Height_2_-3.bmp"}));
    Bytes got = file_bytes("Height_2_-3.bmp");
    ASSERT_EQ(got.size(), 5174u);
    EXPECT_EQ(le32(got, 2), 5174u);
    EXPECT_EQ(le32(got, 10), 1078u);
    EXPECT_EQ(le32(got, 18), 64u);
    EXPECT_EQ(le32(got, 22), 64u);
    EXPECT_EQ(le16(got, 28), 8u);
    // Default range: step 16.5, water index 7.757...: entries 0 to 7 tinted.
    EXPECT_EQ(got[54 + 4 * 7], 64);
    EXPECT_EQ(got[54 + 4 * 8], 8);
    EXPECT_EQ(got[54 + 4 * 8 + 1], 8);
    EXPECT_EQ(got[54 + 4 * 200], 200);
    // With scale 1 the pixel (i, j) is the height H[i+1][j].
    const Expected e{1, -128, 4096};
    EXPECT_EQ(got[1078 + 0], e.grey(float(H[1][0])));
    EXPECT_EQ(got[1078 + 63 * 64 + 63], e.grey(float(H[64][63])));
    EXPECT_EQ(got, e.file(H));
}

TEST(HeightMap, GreyLevelsOfFlatLand) {
    struct Case {
        float offset;
        uint8_t grey;
    };
    // Default range -1024 to 32768 game units: -128 to 4096 height units.
    const std::vector<Case> cases = {
        {0, 7},     {-0.9f, 7},  {-128, 0}, {-129, 0},    {-5000, 0}, {16, 8},
        {16.99f, 8}, {4079, 254}, {4095, 255}, {4096, 255}, {4097, 255}, {30000, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        InTempDir here;
        auto esm = read_esm(one_land_file({0, 0}, vhgt_bytes(constant_heights(0), c.offset)));
        ASSERT_NE(esm, nullptr);
        option_height_map(*esm, "^LAND;1");
        Bytes got = file_bytes("Height_0_0.bmp");
        ASSERT_EQ(got.size(), 5174u);
        EXPECT_EQ(Bytes(got.begin() + 1078, got.end()), Bytes(4096, c.grey));
    }
}

TEST(HeightMap, ScaledPicturesBlendTheSamples) {
    const Heights H = rolling_heights();
    struct Case {
        const char* data;
        const char* file;
        Expected e;
    };
    const std::vector<Case> cases = {
        {"^LAND;2", "Height_-5_12.bmp", {2, -128, 4096}},
        // Range in game units, divided by 8 toward zero.
        {"^LAND;4,-2000,16000", "Height_-5_12.bmp", {4, -250, 2000}},
        {"^LAND;3,-1001,4007", "Height_-5_12.bmp", {3, -125, 500}},
        {"^LAND;1,0,800", "Height_-5_12.bmp", {1, 0, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        InTempDir here;
        auto esm = read_esm(one_land_file({-5, 12}, vhgt_bytes(H)));
        ASSERT_NE(esm, nullptr);
        option_height_map(*esm, c.data);
        Bytes got = file_bytes(c.file);
        ASSERT_EQ(got.size(), size_t(64 * c.e.scale) * (64 * c.e.scale) + 1078);
        EXPECT_EQ(le32(got, 18), uint32_t(64 * c.e.scale));
        EXPECT_EQ(le32(got, 34), uint32_t(64 * c.e.scale) * (64 * c.e.scale));
        EXPECT_EQ(got, c.e.file(H));
    }
}

TEST(HeightMap, ScaleTwoSamplesHalfwayAndOnTheRow) {
    // Heights 0 on row 0 and 64 on row 1, 0 in column 0 and 32 in column 1
    // of row 1 onwards (a range of 0 to 256 height units makes grey level =
    // height).
    Heights H = constant_heights(0);
    for (int r = 1; r < 65; ++r)
        for (int c = 0; c < 65; ++c) H[r][c] = c == 0 ? 64 : 96;
    InTempDir here;
    auto esm = read_esm(one_land_file({1, 1}, vhgt_bytes(H)));
    ASSERT_NE(esm, nullptr);
    option_height_map(*esm, "^LAND;2,0,2048");
    Bytes got = file_bytes("Height_1_1.bmp");
    ASSERT_EQ(got.size(), 128u * 128 + 1078);
    auto px = [&](int row, int col) { return got[1078 + row * 128 + col]; };
    // Square (1,1): corners H[1][0]=64, H[1][1]=96 (row r), H[0][0]=0,
    // H[0][1]=0 (row r-1). Pixel row 0 lies halfway to row 0; row 1 on row 1.
    EXPECT_EQ(px(1, 0), 64);  // on the sample H[1][0]
    EXPECT_EQ(px(1, 1), 80);  // halfway to H[1][1]
    EXPECT_EQ(px(0, 0), 32);  // halfway down to H[0][0]
    EXPECT_EQ(px(0, 1), 40);  // the middle of the square
    // Square (2,1): all corners of rows 1 and 2: 64 and 96.
    EXPECT_EQ(px(2, 0), 64);
    EXPECT_EQ(px(3, 1), 80);
}

TEST(HeightMap, OnlyTheShownSamplesMatter) {
    // Row 0 beyond its first sample and column 64 are not shown, and the
    // first difference byte is never read.
    Heights plain = rolling_heights();
    Heights changed = plain;
    for (int c = 1; c < 65; ++c) changed[0][c] = changed[0][c - 1] + 100 * (c % 2 ? 1 : -1);
    for (int r = 0; r < 65; ++r) changed[r][64] = changed[r][63] - 120;
    InTempDir here;
    auto a = read_esm(one_land_file({0, 1}, vhgt_bytes(plain, float(plain[0][0]), 0x00)));
    option_height_map(*a, "^LAND;1");
    Bytes first = file_bytes("Height_0_1.bmp");
    auto b = read_esm(one_land_file({0, 1}, vhgt_bytes(changed, float(changed[0][0]), 0x7f)));
    option_height_map(*b, "^LAND;1");
    Bytes second = file_bytes("Height_0_1.bmp");
    ASSERT_EQ(first.size(), 5174u);
    EXPECT_EQ(first, second);
    HeightTable t;
    ASSERT_TRUE(decode_heights(find_subrecord(record_by_id(*b, "LAND", "LAND_ - 0000,0001"), "VHGT"), t));
    for (int r = 0; r < 65; ++r)
        for (int c = 0; c < 65; ++c) ASSERT_EQ(t[r][c], changed[r][c]) << r << "," << c;
}

TEST(HeightMap, WhatIsSelectedDecidesWhichFilesAreWritten) {
    const Heights H = rolling_heights();
    const Bytes file = File()
                           .header(0)
                           .record("CELL", exterior("", {2, -3}))
                           .record("LAND", land({2, -3}, vhgt_bytes(H)))
                           .record("CELL", exterior("Bare", {4, 4}))
                           .record("LAND", {{"DATA", u32(0)}, {"VHGT", vhgt_bytes(H)}})  // no INTV
                           .record("STAT", {{"NAME", "rock_01"}, {"MODL", "r.nif"}})
                           .bytes();
    struct Case {
        const char* data;
        std::vector<std::string> files;
        uint32_t side;  // of Height_2_-3.bmp
    };
    const std::vector<Case> cases = {
        // A cell draws its land, reached through its chain.
        {"CELL_ - 0002,-003;1", {"Height_2_-3.bmp"}, 64},
        // A cell without land, a land without grid, a record of another
        // type: nothing.
        {"CELL_Bare;1", {}, 0},
        {"^STAT;1", {}, 0},
        {"LAND_;1", {"Height_2_-3.bmp"}, 64},
        // Bare form: the records whose ID holds the text get "*": scale 0,
        // a picture of 0 by 0 pixels (and the cell writes the same file).
        {"0002,-003", {"Height_2_-3.bmp"}, 0},
        // An empty argument part reads as scale 0 too.
        {"^LAND;", {"Height_2_-3.bmp"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        InTempDir here;
        auto esm = read_esm(file);
        ASSERT_NE(esm, nullptr);
        testing::internal::CaptureStderr();
        option_height_map(*esm, c.data);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(here.files(), c.files);
        if (c.files.empty()) continue;
        Bytes got = file_bytes("Height_2_-3.bmp");
        ASSERT_EQ(got.size(), size_t(c.side) * c.side + 1078);
        EXPECT_EQ(got, (Expected{int(c.side / 64), -128, 4096}.file(H)));
    }
}

TEST(HeightMap, RefusedScalesWriteNothing) {
    struct Case {
        const char* data;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"^LAND;-1", "--height_map: the scale -1 is negative; no height map written\n"},
        {"^CELL;1:^LAND;-3,0,800", "--height_map: the scale -3 is negative; no height map written\n"},
        {"^LAND;129", "--height_map: the scale 129 is above the largest, 128; no height map written\n"},
        {"^LAND;99999999999", "--height_map: the scale 2147483647 is above the largest, 128; no height map written\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        InTempDir here;
        auto esm = read_esm(one_land_file({2, 2}, vhgt_bytes(rolling_heights())));
        ASSERT_NE(esm, nullptr);
        testing::internal::CaptureStderr();
        option_height_map(*esm, c.data);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_TRUE(here.files().empty());
    }
    // The visitor alone refuses as well.
    InTempDir here;
    auto esm = read_esm(one_land_file({2, 2}, vhgt_bytes(rolling_heights())));
    testing::internal::CaptureStderr();
    height_map_visitor(*record_by_id(*esm, "LAND", "LAND_ - 0002,0002"), {"-2"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "--height_map: the scale -2 is negative; no height map written\n");
    EXPECT_TRUE(here.files().empty());
}

TEST(HeightMap, AShortVhgtIsReportedAndNotReadPastItsEnd) {
    for (size_t size : {size_t(0), size_t(2), size_t(4), size_t(100), size_t(kVhgtSize - 1)}) {
        SCOPED_TRACE(size);
        Bytes vhgt = vhgt_bytes(rolling_heights());
        vhgt.resize(size);
        InTempDir here;
        auto esm = read_esm(one_land_file({2, 2}, vhgt), "short.esp");
        ASSERT_NE(esm, nullptr);
        testing::internal::CaptureStderr();
        option_height_map(*esm, "^LAND;1");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "short.esp: the VHGT of LAND_ - 0002,0002 has " + std::to_string(size) +
                      " bytes, 4229 are needed; no height map written\n");
        EXPECT_TRUE(here.files().empty());
        HeightTable t;
        EXPECT_FALSE(decode_heights(find_subrecord(record_by_id(*esm, "LAND", "LAND_ - 0002,0002"), "VHGT"), t));
    }
    // Exactly the needed bytes are enough; the padding is not needed.
    Bytes vhgt = vhgt_bytes(rolling_heights());
    vhgt.resize(kVhgtSize);
    InTempDir here;
    auto esm = read_esm(one_land_file({2, 2}, vhgt));
    option_height_map(*esm, "^LAND;1");
    EXPECT_EQ(file_bytes("Height_2_2.bmp"), (Expected{1, -128, 4096}.file(rolling_heights())));
}

TEST(HeightMap, DecodingAndBlending) {
    // decode_heights leaves the table alone for other tags.
    auto esm = read_esm(one_land_file({0, 0}, vhgt_bytes(rolling_heights())));
    HeightTable t;
    t[5][5] = 1234;
    EXPECT_FALSE(decode_heights(find_subrecord(record_by_id(*esm, "LAND", "LAND_ - 0000,0000"), "INTV"), t));
    EXPECT_EQ(t[5][5], 1234);
    // The corners, the middle and a quarter of the way.
    EXPECT_EQ(bilinear(10, 20, 30, 40, 4, 0, 0), 10.0f);
    EXPECT_EQ(bilinear(10, 20, 30, 40, 4, 4, 0), 20.0f);
    EXPECT_EQ(bilinear(10, 20, 30, 40, 4, 0, 4), 30.0f);
    EXPECT_EQ(bilinear(10, 20, 30, 40, 4, 4, 4), 40.0f);
    EXPECT_EQ(bilinear(10, 20, 30, 40, 2, 1, 1), 25.0f);
    EXPECT_EQ(bilinear(0, 8, 0, 8, 4, 1, 3), 2.0f);
}

TEST(HeightMap, ArgumentsReadAsNumbers) {
    struct Case {
        std::vector<std::string> args;
        int scale, low, high;
    };
    const std::vector<Case> cases = {
        {{"1"}, 1, -128, 4096},           {{"*"}, 0, -128, 4096},          {{""}, 0, -128, 4096},
        {{}, 0, -128, 4096},              {{"4", "-2000", "16000"}, 4, -250, 2000},
        {{"1", "-1001"}, 1, -125, 4096},  {{" +2x", "7", "-15"}, 2, 0, -1},
    };
    for (const Case& c : cases) {
        HeightMapArgs h = read_height_map_args(c.args);
        EXPECT_EQ(h.scale, c.scale);
        EXPECT_EQ(h.low, c.low);
        EXPECT_EQ(h.high, c.high);
    }
}

TEST(HeightMap, AnEmptyRangeGivesLevelZero) {
    // low equal to high leaves no step: heights at it read as 0, the others
    // as below or above.
    Heights H = constant_heights(0);
    for (int c = 0; c < 65; ++c) H[1][c] = (c % 3) - 1;  // -1, 0, 1
    InTempDir here;
    auto esm = read_esm(one_land_file({3, 3}, vhgt_bytes(H)));
    option_height_map(*esm, "^LAND;1,0,0");
    Bytes got = file_bytes("Height_3_3.bmp");
    ASSERT_EQ(got.size(), 5174u);
    EXPECT_EQ(got[1078 + 0], 0);    // -1: below
    EXPECT_EQ(got[1078 + 1], 0);    // 0: at the range
    EXPECT_EQ(got[1078 + 2], 255);  // 1: above
}

// ---------------------------------------------------------------------------
// A real plugin.

TEST(LandmassCorpus, HeightMapAndMoveOfARealLand) {
    const std::string path = std::string(QW_CORPUS_DIR) + "/all_types.esp";
    if (!fs::exists(path)) GTEST_SKIP() << "corpus not present: " << path;
    auto esm = read_file(path);
    ASSERT_NE(esm, nullptr);
    Record* landRecord = nullptr;
    for (int i = 0; i < esm->recordCount && !landRecord; ++i)
        if (esm->records[i] && esm->records[i]->type.is("LAND")) landRecord = esm->records[i].get();
    ASSERT_NE(landRecord, nullptr);
    SubRecord* vhgt = find_subrecord(landRecord, "VHGT");
    SubRecord* intv = find_subrecord(landRecord, "INTV");
    ASSERT_TRUE(vhgt && intv);
    ASSERT_GE(vhgt->size, kVhgtSize);
    const Grid g{word(intv, 0), word(intv, 1)};

    // The heights decoded here from the raw bytes.
    float offset;
    std::memcpy(&offset, vhgt->data, 4);
    Heights H(65, std::vector<int>(65));
    auto d = [&](int r, int c) { return int(int8_t(vhgt->data[4 + 65 * r + c])); };
    H[0][0] = int(offset);
    for (int r = 1; r < 65; ++r) H[r][0] = H[r - 1][0] + d(r, 0);
    for (int r = 0; r < 65; ++r)
        for (int c = 1; c < 65; ++c) H[r][c] = H[r][c - 1] + d(r, c);

    {
        InTempDir here;
        option_height_map(*esm, "^LAND;2,-4000,12000");
        char name[64];
        std::snprintf(name, sizeof name, "Height_%d_%d.bmp", g.x, g.y);
        EXPECT_EQ(file_bytes(name), (Expected{2, -500, 1500}.file(H)));
    }

    // Moving every cell by -1,2 takes the land along.
    const std::string landId = landRecord->id;
    option_move_land(*esm, "*;-1,2");
    EXPECT_EQ(first_two(landRecord, "INTV"), (Grid{g.x - 1, g.y + 2}));
    char want[64];
    std::snprintf(want, sizeof want, "LAND_ - %04d,%04d", g.x - 1, g.y + 2);
    EXPECT_STREQ(landRecord->id, want);
    auto back = write_and_read_back(*esm);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(record_by_id(*back, "LAND", want), nullptr);
}

}  // namespace

TEST(HeightMap, AnInputIsNotWrittenOverAndAFailedWriteKeepsTheOldMap) {
    const Bytes input = one_land_file({2, -3}, vhgt_bytes(rolling_heights()));
    {
        // A height map's name that links to an input file.
        TempDir dir("qwland");
        dir.write("land.esp", input);
        fs::create_symlink("land.esp", dir.path("Height_2_-3.bmp"));
        RunResult r = run_program(QW_BINARY, {"land.esp", "--height_map", "^LAND;1", "--no_output"}, dir.dir());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Height map Height_2_-3.bmp is an input file of this run: not written\n");
        EXPECT_EQ(file_bytes(dir.path("land.esp")), input);
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"Height_2_-3.bmp", "land.esp"}));
    }
    {
        // The 5174-byte map under a file size limit of 4096 bytes: the write
        // fails part-way, as on a full disk.
        TempDir dir("qwland");
        dir.write("land.esp", input);
        dir.write("Height_2_-3.bmp", std::string("old map"));
        const std::string script = std::string("trap '' XFSZ; ulimit -f 8; exec '") + QW_BINARY +
                                   "' land.esp --height_map '^LAND;1' --no_output";
        RunResult r = run_program("/bin/sh", {"-c", script}, dir.dir());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot write the height map Height_2_-3.bmp: File too large\n");
        EXPECT_EQ(file_text(dir.path("Height_2_-3.bmp")), "old map");
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"Height_2_-3.bmp", "land.esp"}));
    }
    {
        // In place of an old map the new one, written whole.
        InTempDir here;
        write_file(here.dir() / "Height_2_-3.bmp", std::string("old map"));
        auto esm = read_esm(input);
        ASSERT_NE(esm, nullptr);
        EXPECT_TRUE(option_height_map(*esm, "^LAND;1"));
        EXPECT_EQ(file_bytes("Height_2_-3.bmp"), (Expected{1, -128, 4096}.file(rolling_heights())));
        EXPECT_EQ(here.files(), std::vector<std::string>{"Height_2_-3.bmp"});
    }
}
