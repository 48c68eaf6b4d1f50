// Micro-benchmarks of two merges whose cost should follow what the incoming
// record brings, not the size of the accumulated one: a path grid that many
// plugins extend a little, and an inventory merged with its next version.
//
//   merge_grid_inventory_bench [--benchmark_filter=REGEX] [other flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attached.h"
#include "esm_readwrite.h"
#include "merge_inventory.h"
#include "merge_pathgrid.h"
#include "merge_pathgrid_index.h"
#include "merge_rules.h"
#include "subrecord.h"

namespace {

/// Appends a subrecord with the given bytes (layout looked up, states as
/// loaded).
SubRecord& add(Record& r, const char* tag, const std::vector<uint8_t>& bytes) {
    SubRecord& s = record_new_subrecord(r);
    s.type = Tag(tag);
    uint8_t* d = subrecord_alloc_data(s, static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(d, bytes.data(), bytes.size());
    subrecord_set_layout(s, layout_find(s));
    subrecord_alloc_parts(s);
    return s;
}

template <typename T>
void put(std::vector<uint8_t>& b, T v) {
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    b.insert(b.end(), raw, raw + sizeof(T));
}

/// A path grid record of the given points, each point after the first
/// connected to the one before it.
std::unique_ptr<Record> grid_record(const std::vector<PathGridPoint>& points) {
    auto r = std::make_unique<Record>();
    r->type = Tag("PGRD");
    std::vector<uint8_t> data, pgrp, pgrc;
    put<int32_t>(data, 0);
    put<int32_t>(data, 0);
    put<uint16_t>(data, 1024);
    put<uint16_t>(data, static_cast<uint16_t>(std::min<size_t>(points.size(), 0xFFFF)));
    for (size_t i = 0; i < points.size(); ++i) {
        PathGridPoint p = points[i];
        p.connections = static_cast<uint8_t>((i > 0) + (i + 1 < points.size()));
        uint8_t entry[kPathGridPointSize];
        path_grid_write_point(entry, p);
        pgrp.insert(pgrp.end(), entry, entry + kPathGridPointSize);
        if (i > 0) put<int32_t>(pgrc, static_cast<int32_t>(i - 1));
        if (i + 1 < points.size()) put<int32_t>(pgrc, static_cast<int32_t>(i + 1));
    }
    add(*r, "DATA", data);
    add(*r, "PGRP", pgrp);
    add(*r, "PGRC", pgrc);
    return r;
}

std::vector<PathGridPoint> points_of(Record& r) {
    SubRecord* p = find_subrecord(&r, "PGRP");
    std::vector<PathGridPoint> out;
    for (uint32_t i = 0; i + kPathGridPointSize <= p->size; i += kPathGridPointSize)
        out.push_back(path_grid_read_point(p->data + i));
    return out;
}

/// One grid of range(0) points, then merged with one plugin version after
/// the other, each the grid as it is plus ten new points; range(1) 0 merges
/// without the memory of the last result.
void BM_PathGridExtendedAgain(benchmark::State& state) {
    set_path_grid_memo(state.range(1) != 0);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int32_t> coord(0, 1 << 20);
    std::vector<PathGridPoint> start(static_cast<size_t>(state.range(0)));
    for (PathGridPoint& p : start) p.x = coord(rng), p.y = coord(rng), p.z = coord(rng) % 2000;
    std::unique_ptr<Record> A = grid_record(start);
    std::unique_ptr<Record> first = grid_record(start);
    first->subRecords[2].data[0] ^= 1;  // differs, so that the first merge runs
    merge_path_grid(A.get(), first.get());
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<PathGridPoint> next = points_of(*A);
        for (int k = 0; k < 10; ++k) {
            PathGridPoint p;
            p.x = coord(rng), p.y = coord(rng), p.z = coord(rng) % 2000;
            next.push_back(p);
        }
        std::unique_ptr<Record> m = grid_record(next);
        state.ResumeTiming();
        merge_path_grid(A.get(), m.get());
        benchmark::DoNotOptimize(A->subRecords[1].size);
    }
    set_path_grid_memo(true);
}
BENCHMARK(BM_PathGridExtendedAgain)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1}})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

/// An actor with range(0) inventory entries merged with its next version
/// (the same entries in another order, a tenth of them dropped, a few new);
/// range(1) 1 answers through the index, 0 by scanning.
void BM_InventoryMerge(benchmark::State& state) {
    set_match_index_mode(state.range(1) ? MatchIndexMode::Indexed : MatchIndexMode::Scanned);
    int n = static_cast<int>(state.range(0));
    auto entry = [](int count, const std::string& item) {
        std::vector<uint8_t> b;
        put<int32_t>(b, count);
        std::vector<uint8_t> name(32, 0);
        std::memcpy(name.data(), item.data(), std::min<size_t>(item.size(), 31));
        b.insert(b.end(), name.begin(), name.end());
        return b;
    };
    Record A, m;
    A.type = Tag("NPC_");
    m.type = Tag("NPC_");
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        order[static_cast<size_t>(i)] = i;
        add(A, "NPCO", entry(1, "item_" + std::to_string(i))).fromMaster = 1;
    }
    std::mt19937 rng(9);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order)
        if (i % 10 != 3) add(m, "NPCO", entry(2, "item_" + std::to_string(i)));
    for (int i = 0; i < 5; ++i) add(m, "NPCO", entry(1, "new_" + std::to_string(i)));
    for (auto _ : state) {
        merge_inventory(&A, &m);
        int state0 = A.subRecords[0].writeState;
        benchmark::DoNotOptimize(state0);
    }
    set_match_index_mode(MatchIndexMode::Automatic);
}
BENCHMARK(BM_InventoryMerge)->ArgsProduct({{10, 20, 30, 50, 100, 1000, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
