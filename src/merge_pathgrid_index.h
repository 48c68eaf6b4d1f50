// Lookup tables of the path grid merge, and the memory of the last merged
// state of each accumulated grid.
//
// Fusing looks for earlier points near each point; the points are filed by
// the small cube they lie in. A grid that many plugins extend is merged
// again and again, and after each merge its points are the survivors of the
// fusing, far enough apart that none would fuse with another. Keeping the
// cube table of that result (with a copy of the points it was made from)
// lets the next merge of the same grid look up only the incoming points
// instead of filing the whole accumulated grid again.
#pragma once

#include <cstdint>
#include <vector>

#include "esm_readwrite.h"

/// A cube of the point lookup: the coordinates divided by the cube side,
/// rounded down.
struct PathGridCube {
    int32_t x = 0, y = 0, z = 0;
};

/// Open-addressing table from cube to the index of the one point filed in
/// it. A cube holds at most one point: two points in one cube are always
/// close enough to fuse.
struct PathGridCubeTable {
    struct Slot {
        int32_t x, y, z;
        int32_t point;  // -1: empty
    };
    std::vector<Slot> slots;
    size_t used = 0;
};

/// Empties the table and sizes it for about `expected` points.
void cube_table_reset(PathGridCubeTable& table, size_t expected);
/// Files `point` in the cube; false (and nothing changes) when the cube
/// already holds a point.
bool cube_table_insert(PathGridCubeTable& table, PathGridCube cube, int32_t point);

/// The hash of a cube is the exclusive or of one term per axis, so that
/// the neighbours of a cube are hashed from terms worked out once.
inline uint64_t cube_hash_x(int32_t v) { return uint64_t(uint32_t(v)) * 0x9E3779B97F4A7C15ull; }
inline uint64_t cube_hash_y(int32_t v) { return uint64_t(uint32_t(v)) * 0xC2B2AE3D27D4EB4Full; }
inline uint64_t cube_hash_z(int32_t v) { return uint64_t(uint32_t(v)) * 0x165667B19E3779F9ull; }
inline uint64_t cube_hash(PathGridCube c) { return cube_hash_x(c.x) ^ cube_hash_y(c.y) ^ cube_hash_z(c.z); }

/// The first slot to look at for a cube hash in a table of mask + 1 slots.
inline size_t cube_table_start(uint64_t hash, size_t mask) {
    // The high bits of the products are the well mixed ones.
    return size_t((hash * 0xD6E8FEB86659FD93ull) >> 32) & mask;
}

/// The point filed in the cube whose cube_hash is `hash`, or -1.
inline int32_t cube_table_find(const PathGridCubeTable& table, PathGridCube cube, uint64_t hash) {
    if (table.slots.empty()) return -1;
    size_t mask = table.slots.size() - 1;
    for (size_t i = cube_table_start(hash, mask);; i = (i + 1) & mask) {
        const PathGridCubeTable::Slot& s = table.slots[i];
        if (s.point == -1) return -1;
        if (s.x == cube.x && s.y == cube.y && s.z == cube.z) return s.point;
    }
}

/// The point filed in the cube, or -1.
inline int32_t cube_table_find(const PathGridCubeTable& table, PathGridCube cube) {
    return cube_table_find(table, cube, cube_hash(cube));
}

/// Where the table keeps the point filed in the cube (to renumber it), or
/// nullptr when the cube holds none.
int32_t* cube_table_point(PathGridCubeTable& table, PathGridCube cube);

/// What the merge remembers of an accumulated grid after merging it: its
/// point bytes as left, and the cube table of those points (every point
/// filed under its index).
struct PathGridMemo {
    std::vector<uint8_t> points;
    PathGridCubeTable cubes;
};

/// Takes the remembered table of A's grid out of the memory when the points
/// of `pgrp` are still exactly the ones it was made from; false otherwise
/// (the memory of A is then dropped). The caller gives it back with
/// path_grid_memo_store once the merge is done.
bool path_grid_memo_take(const Record* A, const SubRecord* pgrp, PathGridCubeTable& out);
/// Remembers the table of A's grid, whose points are now `pgrp`'s.
void path_grid_memo_store(const Record* A, const SubRecord* pgrp, PathGridCubeTable&& cubes);

/// Gives this thread's memory 1/parts of the bytes one thread may hold: one
/// of several merge threads remembers the grids of its own share of the
/// cells.
void path_grid_memo_share_budget(int parts);
/// Switches the memory on (the default) or off for the following merges
/// (process-wide; off also forgets everything). Tests compare both ways.
void set_path_grid_memo(bool on);
/// True while the memory is on.
bool path_grid_memo_enabled();
