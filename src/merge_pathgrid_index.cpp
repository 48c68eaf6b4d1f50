// Lookup tables of the path grid merge and the memory of merged grids.
#include "merge_pathgrid_index.h"

#include <atomic>
#include <cstring>
#include <unordered_map>

namespace {

/// The memory is dropped as a whole when it holds more point bytes than
/// this: a run that merges that many distinct grids gains little from it.
constexpr size_t kMemoMaxBytes = size_t(16) << 20;

std::atomic<bool> g_memoOn{true};

/// The memory of the merging thread: grids are merged by one thread at a
/// time, and a grid merged by another thread is simply filed anew.
struct MemoStore {
    std::unordered_map<const Record*, PathGridMemo> grids;
    size_t bytes = 0;
    size_t maxBytes = kMemoMaxBytes;
};

MemoStore& memo_store() {
    thread_local MemoStore store;
    return store;
}

size_t memo_bytes(const PathGridMemo& m) {
    return m.points.size() + m.cubes.slots.size() * sizeof(PathGridCubeTable::Slot);
}

/// Power of two with room for `expected` entries at half load.
size_t capacity_for(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    return cap;
}

void cube_table_grow(PathGridCubeTable& table) {
    std::vector<PathGridCubeTable::Slot> old = std::move(table.slots);
    table.slots.assign(old.size() * 2, PathGridCubeTable::Slot{0, 0, 0, -1});
    table.used = 0;
    for (const auto& s : old)
        if (s.point != -1) cube_table_insert(table, PathGridCube{s.x, s.y, s.z}, s.point);
}

}  // namespace

void cube_table_reset(PathGridCubeTable& table, size_t expected) {
    table.slots.assign(capacity_for(expected), PathGridCubeTable::Slot{0, 0, 0, -1});
    table.used = 0;
}

bool cube_table_insert(PathGridCubeTable& table, PathGridCube cube, int32_t point) {
    if (table.slots.empty()) cube_table_reset(table, 8);
    if ((table.used + 1) * 2 > table.slots.size()) cube_table_grow(table);
    size_t mask = table.slots.size() - 1;
    for (size_t i = cube_table_start(cube_hash(cube), mask);; i = (i + 1) & mask) {
        auto& s = table.slots[i];
        if (s.point == -1) {
            s = PathGridCubeTable::Slot{cube.x, cube.y, cube.z, point};
            ++table.used;
            return true;
        }
        if (s.x == cube.x && s.y == cube.y && s.z == cube.z) return false;
    }
}

int32_t* cube_table_point(PathGridCubeTable& table, PathGridCube cube) {
    if (table.slots.empty()) return nullptr;
    size_t mask = table.slots.size() - 1;
    for (size_t i = cube_table_start(cube_hash(cube), mask);; i = (i + 1) & mask) {
        auto& s = table.slots[i];
        if (s.point == -1) return nullptr;
        if (s.x == cube.x && s.y == cube.y && s.z == cube.z) return &s.point;
    }
}

bool path_grid_memo_take(const Record* A, const SubRecord* pgrp, PathGridCubeTable& out) {
    if (!g_memoOn.load(std::memory_order_relaxed)) return false;
    MemoStore& store = memo_store();
    auto it = store.grids.find(A);
    if (it == store.grids.end()) return false;
    PathGridMemo& m = it->second;
    bool same = pgrp && pgrp->data && pgrp->size == m.points.size() &&
                (m.points.empty() || std::memcmp(pgrp->data, m.points.data(), m.points.size()) == 0);
    if (same) out = std::move(m.cubes);
    store.bytes -= memo_bytes(m);
    store.grids.erase(it);
    return same;
}

void path_grid_memo_store(const Record* A, const SubRecord* pgrp, PathGridCubeTable&& cubes) {
    if (!g_memoOn.load(std::memory_order_relaxed) || !A || !pgrp || !pgrp->data) return;
    MemoStore& store = memo_store();
    if (auto it = store.grids.find(A); it != store.grids.end()) {
        store.bytes -= memo_bytes(it->second);
        store.grids.erase(it);
    }
    PathGridMemo m;
    m.points.assign(pgrp->data, pgrp->data + pgrp->size);
    m.cubes = std::move(cubes);
    size_t add = memo_bytes(m);
    if (store.bytes + add > store.maxBytes) {
        store.grids.clear();
        store.bytes = 0;
        if (add > store.maxBytes) return;
    }
    store.bytes += add;
    store.grids.emplace(A, std::move(m));
}

void path_grid_memo_share_budget(int parts) {
    memo_store().maxBytes = kMemoMaxBytes / static_cast<size_t>(parts < 1 ? 1 : parts);
}

void set_path_grid_memo(bool on) {
    g_memoOn.store(on, std::memory_order_relaxed);
    if (!on) {
        MemoStore& store = memo_store();
        store.grids.clear();
        store.bytes = 0;
    }
}

bool path_grid_memo_enabled() { return g_memoOn.load(std::memory_order_relaxed); }
