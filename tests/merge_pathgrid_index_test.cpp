// The path grid merge's lookup tables and its memory of merged grids.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include "merge_pathgrid_index.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

// A std::set serves as the model: an insert must succeed exactly when the set took the cube, and a
// repeated cube must keep the number it was first given.
TEST(PathGridIndex, CubeTableFindsWhatWasFiledAcrossGrowth) {
    PathGridCubeTable table;
    cube_table_reset(table, 4);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> coord(-50, 50);
    std::set<std::tuple<int32_t, int32_t, int32_t>> filed;
    int32_t next = 0;
    for (int i = 0; i < 3000; ++i) {
        PathGridCube c{coord(rng), coord(rng), coord(rng)};
        bool fresh = filed.insert({c.x, c.y, c.z}).second;
        // Looked up before the insert, because afterwards a lookup could no longer show whether a
        // repeat had overwritten the old number.
        int32_t before = cube_table_find(table, c);
        EXPECT_EQ(cube_table_insert(table, c, next), fresh);
        if (fresh) {
            EXPECT_EQ(before, -1);
            EXPECT_EQ(cube_table_find(table, c), next);
            ++next;
        } else {
            EXPECT_EQ(cube_table_find(table, c), before);  // the first point stays
        }
    }
    EXPECT_EQ(table.used, filed.size());
    // Every cube still answers after the table grew many times.
    int32_t expected = 0;
    // The same seed replays the same cubes, so the new ones come up again in the order they were
    // numbered, from 0 upwards.
    std::mt19937 again(7);
    std::set<std::tuple<int32_t, int32_t, int32_t>> seen;
    for (int i = 0; i < 3000; ++i) {
        PathGridCube c{coord(again), coord(again), coord(again)};
        // Repeats received no number in the first pass; counting them here would put expected out
        // of step.
        if (!seen.insert({c.x, c.y, c.z}).second) continue;
        EXPECT_EQ(cube_table_find(table, c), expected++);
    }
    EXPECT_EQ(cube_table_find(table, PathGridCube{1000, 0, 0}), -1);
    // A filed point can be renumbered in place; an empty cube has no place.
    PathGridCube some{std::get<0>(*filed.begin()), std::get<1>(*filed.begin()), std::get<2>(*filed.begin())};
    // The pointer leads into the table itself, so the write through it must show in the next
    // lookup.
    int32_t* place = cube_table_point(table, some);
    ASSERT_NE(place, nullptr);
    *place = 77777;
    EXPECT_EQ(cube_table_find(table, some), 77777);
    EXPECT_EQ(cube_table_point(table, PathGridCube{1000, 0, 0}), nullptr);
    // A table that was never reset must answer -1 as well.
    PathGridCubeTable empty;
    EXPECT_EQ(cube_table_find(empty, PathGridCube{0, 0, 0}), -1);
}

TEST(PathGridIndex, MemoryAnswersOnlyForTheSamePointBytes) {
    set_path_grid_memo(true);
    Record grid, other;
    int p = add_subrecord(grid, "PGRP", i32(1) + i32(2) + i32(3) + u32(0));
    SubRecord* pgrp = &grid.subRecords[p];
    auto filed = [] {
        PathGridCubeTable t;
        cube_table_reset(t, 1);
        cube_table_insert(t, PathGridCube{0, 0, 0}, 0);
        return t;
    };
    PathGridCubeTable out;

    path_grid_memo_store(&grid, pgrp, filed());
    EXPECT_FALSE(path_grid_memo_take(&other, pgrp, out));  // another record
    ASSERT_TRUE(path_grid_memo_take(&grid, pgrp, out));
    EXPECT_EQ(cube_table_find(out, PathGridCube{0, 0, 0}), 0);
    EXPECT_FALSE(path_grid_memo_take(&grid, pgrp, out));  // taken: gone until stored again

    path_grid_memo_store(&grid, pgrp, filed());
    // The coordinates are three little-endian 32-bit integers, so byte 8 is the low byte of the
    // third and z goes from 3 to 4 with the size unchanged.
    pgrp->data[8] = 4;  // z changed since
    EXPECT_FALSE(path_grid_memo_take(&grid, pgrp, out));
    pgrp->data[8] = 3;
    EXPECT_FALSE(path_grid_memo_take(&grid, pgrp, out));  // a failed check forgets the grid

    path_grid_memo_store(&grid, pgrp, filed());
    set_path_grid_memo(false);
    EXPECT_FALSE(path_grid_memo_take(&grid, pgrp, out));
    path_grid_memo_store(&grid, pgrp, filed());  // ignored while off
    set_path_grid_memo(true);
    // Neither the grid stored before the switch went off nor the one offered while it was off may
    // come back.
    EXPECT_FALSE(path_grid_memo_take(&grid, pgrp, out));
}

}  // namespace
