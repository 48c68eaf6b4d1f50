// Path grid merge: two versions of a PGRD merged as graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "main.h"
#include "merge_pathgrid.h"
#include "merge_pathgrid_index.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

using Coord = std::array<int32_t, 3>;
using Link = std::pair<int, int>;

/// A path grid as a test describes it: points and undirected connections.
struct Grid {
    std::vector<Coord> points;
    std::vector<Link> links;
};

/// PGRP bytes; `counts` overrides the stored connection counts.
Bytes pgrp_bytes(const Grid& g, const std::vector<int>* counts = nullptr) {
    // Each link raises the count at both of its ends, which matches pgrc_bytes writing an entry at
    // both ends. Links hold indices into `points`, and nothing here checks their range.
    std::vector<int> degree(g.points.size(), 0);
    for (const Link& l : g.links) {
        ++degree[l.first];
        ++degree[l.second];
    }
    Bytes b;
    for (size_t i = 0; i < g.points.size(); ++i) {
        int n = counts ? (*counts)[i] : degree[i];
        // One point takes 16 bytes: three 4-byte coordinates, then a byte at offset 12, the
        // connection count at 13 and two more bytes. The fixed 0x11, 0x22 and 0x33 let a test see
        // whether a merge keeps the bytes around the count.
        b += i32(g.points[i][0]) + i32(g.points[i][1]) + i32(g.points[i][2]) + u8(0x11) +
             u8(static_cast<uint8_t>(n)) + u8(0x22) + u8(0x33);
    }
    return b;
}

/// PGRC bytes: for each point, the other end of each link naming it, in
/// link order (the way the game stores them: at both ends).
Bytes pgrc_bytes(const Grid& g) {
    Bytes b;
    for (size_t j = 0; j < g.points.size(); ++j)
        for (const Link& l : g.links) {
            // Because of the else, a link from a point to itself would be written once here but
            // counted twice in pgrp_bytes, so grids built for these tests must not contain one.
            if (l.first == int(j)) b += i32(l.second);
            else if (l.second == int(j)) b += i32(l.first);
        }
    return b;
}

// Twelve bytes in all, with the point count in the last two, at offset 10, where
// stored_point_count reads it.
Bytes data_bytes(size_t points) { return i32(3) + i32(-2) + u16(128) + u16(static_cast<uint16_t>(points)); }

/// A file holding one PGRD with the given subrecords.
std::unique_ptr<ESM> pgrd_file(const char* name, const Bytes& data, const Bytes& pgrp, const Bytes& pgrc) {
    // Taking the three subrecords as raw bytes lets a caller make DATA, PGRP and PGRC disagree
    // with one another, which the Grid overload below cannot do.
    return read_esm(File()
                        .header(0)
                        .record("PGRD", {{"DATA", data}, {"NAME", "Balmora"}, {"PGRP", pgrp}, {"PGRC", pgrc}})
                        .bytes(),
                    name);
}

std::unique_ptr<ESM> pgrd_file(const char* name, const Grid& g) {
    return pgrd_file(name, data_bytes(g.points.size()), pgrp_bytes(g), pgrc_bytes(g));
}

// Returns the first PGRD, or null if there is none. The pointer is borrowed and stays valid only
// while the ESM keeps its records.
Record* pgrd_of(ESM& esm) {
    for (int i = 0; i < esm.recordCount; ++i)
        if (esm.records[i] && esm.records[i]->type.is("PGRD")) return esm.records[i].get();
    return nullptr;
}

// Splits the subrecord into 4-byte values. The division drops a trailing partial value, and the
// copy is skipped when there are none. The argument must not be null.
std::vector<int32_t> words(const SubRecord* s) {
    std::vector<int32_t> w(s->size / 4);
    if (!w.empty()) std::memcpy(w.data(), s->data, w.size() * 4);
    return w;
}

// Reads the count byte of each whole 16-byte point; leftover bytes at the end are ignored.
std::vector<int> connection_counts(const SubRecord* pgrp) {
    std::vector<int> c;
    for (uint32_t i = 0; i + 16 <= pgrp->size; i += 16) c.push_back(pgrp->data[i + 13]);
    return c;
}

// Needs a record with a DATA subrecord of at least 12 bytes, since neither is checked here.
uint16_t stored_point_count(Record* r) {
    SubRecord* d = nth_sub(r, "DATA");
    uint16_t n;
    std::memcpy(&n, d->data + 10, 2);
    return n;
}

/// Checks that the record holds a well-formed grid: whole points, counts
/// matching PGRC, every entry naming another existing point, each
/// connection stored at both ends exactly once, DATA's count right.
::testing::AssertionResult well_formed(Record* r) {
    SubRecord* p = nth_sub(r, "PGRP");
    SubRecord* k = nth_sub(r, "PGRC");
    if (!p || !k) return ::testing::AssertionFailure() << "PGRP or PGRC missing";
    if (p->size % 16) return ::testing::AssertionFailure() << "PGRP size " << p->size;
    int n = int(p->size / 16);
    // Compared as a number of points, so 64 bytes of PGRP require a DATA count of 4.
    if (stored_point_count(r) != n) return ::testing::AssertionFailure() << "DATA count " << stored_point_count(r);
    std::vector<int> counts = connection_counts(p);
    size_t total = 0;
    for (int c : counts) total += c;
    // This must pass before the loop below: it guarantees that the sum of the counts equals the
    // number of entries, so `pos` never runs past `w`.
    if (k->size != total * 4)
        return ::testing::AssertionFailure() << "PGRC size " << k->size << " for " << total << " connections";
    std::vector<int32_t> w = words(k);
    std::multiset<Link> directed;
    size_t pos = 0;
    for (int j = 0; j < n; ++j) {
        // Starts afresh for every point, because the same neighbour may be named by several points
        // but only once by each.
        std::set<int> seen;
        for (int t = 0; t < counts[j]; ++t, ++pos) {
            int32_t c = w[pos];
            if (c < 0 || c >= n || c == j) return ::testing::AssertionFailure() << "point " << j << " names " << c;
            if (!seen.insert(c).second) return ::testing::AssertionFailure() << "point " << j << " names " << c << " twice";
            directed.insert({j, c});
        }
    }
    // Every directed entry needs its reverse. If point 0 names 1 while point 1 does not name 0,
    // the pair (0, 1) is found without (1, 0) and the grid is rejected.
    for (const Link& l : directed)
        if (!directed.count({l.second, l.first}))
            return ::testing::AssertionFailure() << l.first << "->" << l.second << " has no way back";
    return ::testing::AssertionSuccess();
}

/// The grid a record holds, as coordinates and connections by coordinates
/// (independent of point order).
struct Shape {
    // Kept in stored order, so comparing this vector also checks the order of the points.
    std::vector<Coord> points;
    // The lower coordinate comes first in each pair, so the two stored ends of one connection fall
    // together into a single element.
    std::set<std::pair<Coord, Coord>> links;
};

/// Reads the points of a record's grid into `points` and hands every stored
/// connection (from point j to point w) to `link`.
template <class Link>
void read_grid(Record* r, std::vector<Coord>& points, Link&& link) {
    SubRecord* p = nth_sub(r, "PGRP");
    SubRecord* k = nth_sub(r, "PGRC");
    for (uint32_t i = 0; i + 16 <= p->size; i += 16) {
        PathGridPoint q = path_grid_read_point(p->data + i);
        points.push_back({q.x, q.y, q.z});
    }
    std::vector<int32_t> w = words(k);
    std::vector<int> counts = connection_counts(p);
    size_t pos = 0;
    for (size_t j = 0; j < counts.size(); ++j)
        for (int t = 0; t < counts[j] && pos < w.size(); ++t, ++pos) link(j, w[pos]);
}

Shape shape_of(Record* r) {
    Shape s;
    read_grid(r, s.points, [&](size_t j, int32_t to) {
        Coord a = s.points[j], b = s.points.at(to);
        s.links.insert(std::minmax(a, b));
    });
    return s;
}

/// Reads both grids and merges the incoming one into the accumulated one.
struct Merged {
    // These own the files that `A` and `m` point into. Moving a Merged hands over the ownership
    // without moving the ESM objects, so both raw pointers stay valid when it is returned by
    // value.
    std::unique_ptr<ESM> acc, in;
    Record* A = nullptr;
    Record* m = nullptr;
    // Construction only reads and locates the records. The merge waits for run(), so a test can
    // save bytes, set write states or capture output first.
    Merged(std::unique_ptr<ESM> a, std::unique_ptr<ESM> b) : acc(std::move(a)), in(std::move(b)) {
        if (acc) A = pgrd_of(*acc);
        if (in) m = pgrd_of(*in);
    }
    void run() { merge_path_grid(A, m); }
};

// Skips the merge when either record is absent, since a fatal assertion cannot be used in a
// function returning a value. Callers check `A` themselves.
Merged merge_grids(const Grid& a, const Grid& b) {
    Merged r(pgrd_file("a.esp", a), pgrd_file("b.esp", b));
    if (r.A && r.m) r.run();
    return r;
}

// ---------------------------------------------------------------------------

TEST(PathGridMerge, IdenticalGridsChangeNothing) {
    Grid g{{{0, 0, 0}, {100, 0, 0}, {100, 100, 0}}, {{0, 1}, {1, 2}}};
    Merged r(pgrd_file("a.esp", g), pgrd_file("b.esp", g));
    ASSERT_TRUE(r.A && r.m);
    Bytes before(nth_sub(r.A, "PGRC")->data, nth_sub(r.A, "PGRC")->data + nth_sub(r.A, "PGRC")->size);
    r.run();
    SubRecord* k = nth_sub(r.A, "PGRC");
    EXPECT_EQ(Bytes(k->data, k->data + k->size), before);
    EXPECT_EQ(k->wholeState().state, PS_LOADED);
    EXPECT_EQ(nth_sub(r.A, "PGRP")->wholeState().state, PS_LOADED);
}

TEST(PathGridMerge, NewConnectedPointIsAppended) {
    Grid a{{{0, 0, 0}, {100, 0, 0}, {200, 0, 0}}, {{0, 1}, {1, 2}}};
    Grid b{{{0, 0, 0}, {100, 0, 0}, {200, 0, 0}, {300, 0, 0}}, {{0, 1}, {1, 2}, {2, 3}}};
    Merged r = merge_grids(a, b);
    ASSERT_TRUE(r.A);
    SubRecord* p = nth_sub(r.A, "PGRP");
    SubRecord* k = nth_sub(r.A, "PGRC");
    // Existing points keep their indices; the new one comes last.
    EXPECT_EQ(Bytes(p->data, p->data + p->size), pgrp_bytes(b));
    EXPECT_EQ(connection_counts(p), (std::vector<int>{1, 2, 2, 1}));
    EXPECT_EQ(words(k), (std::vector<int32_t>{1, 0, 2, 1, 3, 2}));
    EXPECT_EQ(stored_point_count(r.A), 4);
    EXPECT_EQ(p->wholeState().state, PS_CHANGED);
    EXPECT_STREQ(source_name(p->wholeState().source), "b.esp");
    EXPECT_EQ(k->wholeState().state, PS_CHANGED);
    EXPECT_STREQ(source_name(k->wholeState().source), "b.esp");
    // The rest of DATA is left alone.
    SubRecord* d = nth_sub(r.A, "DATA");
    EXPECT_EQ(Bytes(d->data, d->data + 10), (i32(3) + i32(-2) + u16(128)));
    // The incoming record is not changed.
    SubRecord* p2 = nth_sub(r.m, "PGRP");
    EXPECT_EQ(Bytes(p2->data, p2->data + p2->size), pgrp_bytes(b));
}

// One point from each grid, and whether the two lie close enough to become one.
struct FuseCase {
    Coord accumulated;
    Coord incoming;
    bool fused;
};

void PrintTo(const FuseCase& c, std::ostream* os) {
    *os << "(" << c.accumulated[0] << ", " << c.accumulated[1] << ", " << c.accumulated[2] << ") against (" << c.incoming[0]
        << ", " << c.incoming[1] << ", " << c.incoming[2] << ")";
}

class PathGridFuse : public ::testing::TestWithParam<FuseCase> {};

TEST_P(PathGridFuse, ClosePointsAreFusedIntoTheAccumulatedOne) {
    const FuseCase& c = GetParam();
    // The far corner points give each tested point a connection, without which it would be dropped
    // as unused. The corners differ between the grids so that they never fuse with each other.
    Grid a{{{5000, 5000, 0}, c.accumulated}, {{0, 1}}};
    Grid b{{{-5000, -5000, 0}, c.incoming}, {{0, 1}}};
    Merged r = merge_grids(a, b);
    ASSERT_TRUE(r.A);
    EXPECT_TRUE(well_formed(r.A));
    Shape s = shape_of(r.A);
    // The joined order is corner, accumulated, other corner, incoming. Fusing index 3 into index 1
    // leaves three points, and the shared one now carries both links, hence the counts 1, 2, 1. It
    // keeps the accumulated coordinates, not the incoming ones.
    if (c.fused) {
        EXPECT_EQ(s.points, (std::vector<Coord>{{5000, 5000, 0}, c.accumulated, {-5000, -5000, 0}}));
        EXPECT_EQ(s.links, (std::set<std::pair<Coord, Coord>>{std::minmax(Coord{5000, 5000, 0}, c.accumulated),
                                                               std::minmax(Coord{-5000, -5000, 0}, c.accumulated)}));
        EXPECT_EQ(connection_counts(nth_sub(r.A, "PGRP")), (std::vector<int>{1, 2, 1}));
    } else {
        EXPECT_EQ(s.points.size(), 4u);
        EXPECT_EQ(s.links.size(), 2u);
    }
}

// The limit is 5 units inclusive on each axis separately. The point at -1, -1, -1 has the same
// coordinates the debug dump shows for a fused-away point, yet must be treated as real. In the
// last case the x values differ by 4294967295, which wraps to -1 in 32 bits, so a plain 32-bit
// subtraction would take them for neighbours.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathGridFuse,
    ::testing::Values(FuseCase{{104, 195, 3}, {100, 200, 0}, true},  // each within 5
                      FuseCase{{100, 200, 0}, {106, 200, 0}, false}, // x differs by 6
                      FuseCase{{100, 200, 0}, {100, 194, 0}, false}, // y differs by 6
                      FuseCase{{100, 200, 0}, {100, 200, -6}, false},// z differs by 6
                      FuseCase{{-3, 2, 0}, {2, -3, 5}, true},        // across zero, exactly 5
                      FuseCase{{-7, 0, 0}, {-1, 0, 0}, false},       // across a cube edge, 6 apart
                      FuseCase{{-1, -1, -1}, {-1, -1, -1}, true},    // x = -1 is a real point
                      FuseCase{{2147483647, 0, 0}, {-2147483647 - 1, 0, 0}, false}));

TEST(PathGridMerge, UnconnectedPointsDisappearAndLaterIndicesShift) {
    Grid a{{{0, 0, 0}, {50, 50, 50}, {100, 0, 0}}, {{0, 2}}};  // point 1 is unconnected
    Grid b{{{0, 900, 0}, {0, 1000, 0}, {777, 777, 0}}, {{0, 1}}};
    Merged r = merge_grids(a, b);
    ASSERT_TRUE(r.A);
    EXPECT_TRUE(well_formed(r.A));
    Shape s = shape_of(r.A);
    EXPECT_EQ(s.points, (std::vector<Coord>{{0, 0, 0}, {100, 0, 0}, {0, 900, 0}, {0, 1000, 0}}));
    // Joined, the links are 0-2 and 3-4. Dropping points 1 and 5 renumbers 0, 2, 3, 4 to 0, 1, 2,
    // 3, so the links become 0-1 and 2-3.
    EXPECT_EQ(words(nth_sub(r.A, "PGRC")), (std::vector<int32_t>{1, 0, 3, 2}));
    EXPECT_EQ(stored_point_count(r.A), 4);
}

TEST(PathGridMerge, ConnectionInBothGridsAppearsOnce) {
    Grid a{{{0, 0, 0}, {100, 0, 0}}, {{0, 1}}};
    Grid b{{{0, 0, 0}, {100, 0, 0}, {100, 100, 0}}, {{1, 0}, {1, 2}}};
    Merged r = merge_grids(a, b);
    ASSERT_TRUE(r.A);
    EXPECT_TRUE(well_formed(r.A));
    // Were the shared connection kept twice, point 0 would have a count of 2 here instead of 1.
    EXPECT_EQ(connection_counts(nth_sub(r.A, "PGRP")), (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(words(nth_sub(r.A, "PGRC")), (std::vector<int32_t>{1, 0, 2, 1}));
}

TEST(PathGridMerge, UnchangedPointCountLeavesPgrpUnmarkedButRewritesItsCounts) {
    Grid a{{{0, 0, 0}, {100, 0, 0}, {200, 0, 0}}, {{0, 1}, {1, 2}}};
    Grid b{{{0, 0, 0}, {100, 0, 0}, {200, 0, 0}}, {{0, 1}, {0, 2}}};
    Merged r = merge_grids(a, b);
    ASSERT_TRUE(r.A);
    SubRecord* p = nth_sub(r.A, "PGRP");
    EXPECT_EQ(p->size, 48u);
    EXPECT_EQ(p->wholeState().state, PS_LOADED);
    EXPECT_EQ(p->wholeState().source, 0);
    EXPECT_EQ(connection_counts(p), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(words(nth_sub(r.A, "PGRC")), (std::vector<int32_t>{1, 2, 0, 2, 1, 0}));
    EXPECT_EQ(nth_sub(r.A, "PGRC")->wholeState().state, PS_CHANGED);
    // The bytes kept as they are survive the rewrite.
    EXPECT_EQ(p->data[12], 0x11);
    EXPECT_EQ(p->data[14], 0x22);
    EXPECT_EQ(p->data[15], 0x33);
}

TEST(PathGridMerge, ChangedGridIsKeptForTheOutput) {
    Grid a{{{0, 0, 0}, {100, 0, 0}}, {{0, 1}}};
    Grid b{{{0, 0, 0}, {100, 0, 0}, {200, 0, 0}}, {{0, 1}, {1, 2}}};
    Merged r(pgrd_file("a.esp", a), pgrd_file("b.esp", b));
    ASSERT_TRUE(r.A && r.m);
    // As after --reference: the accumulated grid is left out until a merge
    // changes it.
    r.A->writeState = 1;
    nth_sub(r.A, "PGRC")->writeState = 1;
    nth_sub(r.A, "PGRP")->writeState = 1;
    r.run();
    // The record and both changed subrecords must each be reset; clearing only the record would
    // leave its subrecords marked as left out.
    EXPECT_EQ(r.A->writeState, 0);
    EXPECT_EQ(nth_sub(r.A, "PGRC")->writeState, 0);
    EXPECT_EQ(nth_sub(r.A, "PGRP")->writeState, 0);
}

TEST(PathGridMerge, PointsOfOneGridLyingOnEachOtherLeaveNoSelfConnection) {
    // Points 0 and 1 of the accumulated grid are 3 units apart: fusing them
    // turns the first connection into one from point 0 to itself.
    Grid a{{{0, 0, 0}, {3, 0, 0}, {500, 0, 0}}, {{0, 1}, {1, 2}}};
    Grid b{{{0, 800, 0}, {0, 900, 0}}, {{0, 1}}};
    Merged r = merge_grids(a, b);
    ASSERT_TRUE(r.A);
    EXPECT_TRUE(well_formed(r.A));
    Shape s = shape_of(r.A);
    EXPECT_EQ(s.points, (std::vector<Coord>{{0, 0, 0}, {500, 0, 0}, {0, 800, 0}, {0, 900, 0}}));
    // After the fusion the links are 0-0 and 0-2. The first is dropped, and removing point 1 moves
    // the point at 500 from index 2 to 1, which leaves 0-1 for this grid and 2-3 for the incoming
    // one.
    EXPECT_EQ(words(nth_sub(r.A, "PGRC")), (std::vector<int32_t>{1, 0, 3, 2}));
}

TEST(PathGridMerge, ConnectionCountsNeverPassOneByte) {
    // A hub with 200 neighbours in each grid, all different: 400 in the
    // union, of which only 255 fit the count byte.
    Grid a, b;
    // Both hubs sit at the origin, so they fuse into one point that inherits the links of both
    // grids.
    a.points.push_back({0, 0, 0});
    b.points.push_back({0, 0, 0});
    for (int i = 0; i < 200; ++i) {
        // The neighbours lie 100 units apart, along x in one grid and along y in the other, so
        // none of them fuse and every link stays distinct.
        a.points.push_back({100 * (i + 1), 0, 0});
        a.links.push_back({0, i + 1});
        b.points.push_back({0, 100 * (i + 1), 0});
        b.links.push_back({0, i + 1});
    }
    Merged r = merge_grids(a, b);
    ASSERT_TRUE(r.A);
    EXPECT_TRUE(well_formed(r.A));
    // 145 of the 400 connections have to go. The well_formed check above also requires that each
    // lost one disappears from the neighbour's side too.
    EXPECT_EQ(connection_counts(nth_sub(r.A, "PGRP"))[0], 255);
}

/// Broken grids: each must merge without reading outside its buffers and
/// leave a well-formed grid.
struct BrokenCase {
    // Shown when a case fails and also turned into the test's name, so it must stay unique once
    // its punctuation and spaces are replaced.
    const char* what;
    Bytes pgrp;
    Bytes pgrc;
    // Only the points that survive from the broken grid; the test adds those of the good grid
    // itself.
    std::vector<Coord> expectedPoints;  // of the merged grid
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.what; }

class PathGridBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(PathGridBroken, IsClampedAndMerged) {
    const BrokenCase& c = GetParam();
    // Thousands of units away from the broken grids' points, so nothing fuses across the two and
    // the expected lists can simply be joined.
    Grid other{{{0, 5000, 0}, {0, 6000, 0}}, {{0, 1}}};
    for (int direction = 0; direction < 2; ++direction) {
        SCOPED_TRACE(direction == 0 ? "broken grid accumulated" : "broken grid incoming");
        // DATA claims two points whatever PGRP holds, so it already disagrees with PGRP in the
        // cases with no points or three.
        auto broken = pgrd_file(direction == 0 ? "a.esp" : "b.esp", data_bytes(2), c.pgrp, c.pgrc);
        auto good = pgrd_file(direction == 0 ? "b.esp" : "a.esp", other);
        Merged r = direction == 0 ? Merged(std::move(broken), std::move(good)) : Merged(std::move(good), std::move(broken));
        ASSERT_TRUE(r.A && r.m);
        r.run();
        EXPECT_TRUE(well_formed(r.A));
        Shape s = shape_of(r.A);
        // Accumulated points come first in the result, so the good grid's points go after the
        // broken ones in the first direction and before them in the second.
        std::vector<Coord> expected = c.expectedPoints;
        if (direction == 0)
            expected.insert(expected.end(), other.points.begin(), other.points.end());
        else
            expected.insert(expected.begin(), other.points.begin(), other.points.end());
        EXPECT_EQ(s.points, expected);
    }
}

// The connection count is given freely here, so it can contradict the PGRC bytes it is paired
// with.
Bytes point(int32_t x, int32_t y, uint8_t connections) { return i32(x) + i32(y) + i32(0) + u8(0) + u8(connections) + u16(0); }

// Bad entries are dropped and usable ones kept: with entries 99, 1, 0 and counts 2 and 1, the 99
// is ignored and the link 0-1 survives. Connections are taken from their lower end, so in the case
// stored only at the upper end no link is found, every point counts as unconnected and nothing of
// that grid remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathGridBroken,
    ::testing::Values(
        BrokenCase{"index past the points", point(0, 0, 2) + point(100, 0, 1), i32(99) + i32(1) + i32(0),
                   {{0, 0, 0}, {100, 0, 0}}},
        BrokenCase{"negative index", point(0, 0, 2) + point(100, 0, 1), i32(-4) + i32(1) + i32(0),
                   {{0, 0, 0}, {100, 0, 0}}},
        BrokenCase{"counts run past PGRC", point(0, 0, 200) + point(100, 0, 200), i32(1) + i32(0),
                   {{0, 0, 0}, {100, 0, 0}}},
        BrokenCase{"PGRC cut inside an entry", point(0, 0, 1) + point(100, 0, 1), i32(1) + u16(0),
                   {{0, 0, 0}, {100, 0, 0}}},
        BrokenCase{"PGRP not whole points", point(0, 0, 1) + point(100, 0, 1) + Bytes(7, 0xAB), i32(1) + i32(0),
                   {{0, 0, 0}, {100, 0, 0}}},
        BrokenCase{"connection stored at its upper end only", point(0, 0, 0) + point(100, 0, 1) + point(200, 0, 1),
                   i32(0) + i32(0), {}},
        BrokenCase{"empty PGRP", Bytes{}, i32(1) + i32(0), {}},
        BrokenCase{"empty PGRC", point(0, 0, 3) + point(100, 0, 3), Bytes{}, {}}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) {
        // Test names may not contain spaces or punctuation, so everything but letters and digits
        // becomes an underscore. The cast matters because isalnum is undefined for negative char
        // values.
        std::string n = info.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(PathGridMerge, OtherRecordsAndIncompleteGridsAreLeftAlone) {
    Grid a{{{0, 0, 0}, {100, 0, 0}}, {{0, 1}}};
    Grid b{{{0, 0, 0}, {100, 0, 0}, {200, 0, 0}}, {{0, 1}, {1, 2}}};
    auto acc = pgrd_file("a.esp", a);
    auto in = read_esm(File()
                           .header(0)
                           .record("PGRD", {{"DATA", data_bytes(3)}, {"NAME", "Balmora"}, {"PGRP", pgrp_bytes(b)}})
                           .bytes(),
                       "b.esp");
    ASSERT_TRUE(acc && in);
    Record* A = pgrd_of(*acc);
    // Each of these four calls must return without touching `A`: an incomplete incoming grid, a
    // null on either side, and a record of another type.
    merge_path_grid(A, pgrd_of(*in));  // no PGRC in the incoming grid
    merge_path_grid(A, nullptr);
    merge_path_grid(nullptr, A);
    merge_path_grid(A, acc->header);
    EXPECT_EQ(nth_sub(A, "PGRP")->size, 32u);
    EXPECT_EQ(words(nth_sub(A, "PGRC")), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(stored_point_count(A), 2);
}

TEST(PathGridMerge, DebugLevelDumpsTheJoinedAndConvertedGrids) {
    SettingsGuard guard;
    g_settings.debugLevel = 1;
    Grid a{{{0, 0, 0}, {100, 0, 0}}, {{0, 1}}};
    // The first point is within 5 units of the accumulated (100, 0, 0), so joined index 2 fuses
    // into index 1.
    Grid b{{{101, 2, 0}, {200, 0, 0}}, {{0, 1}}};
    Merged r(pgrd_file("a.esp", a), pgrd_file("b.esp", b));
    ASSERT_TRUE(r.A && r.m);
    std::string err = capture_stderr([&] { r.run(); });
    // Each link is listed once, lower end first. Fusing point 2 into 1 blanks it to -1 with a
    // count byte of 255 and turns link 2, 3 into 1, 3; removing the blank then shifts 3 to 2. The
    // dumped counts are still those read from the files: point 1 shows one connection here but is
    // stored with two, as checked at the end.
    std::string expected =
        "\nJoined:\nPGRP:\n"
        "(0) 0, 0, 0, 1 connections\n"
        "(1) 100, 0, 0, 1 connections\n"
        "(2) 101, 2, 0, 1 connections\n"
        "(3) 200, 0, 0, 1 connections\n"
        "\nJoined:\nPGRC:\n"
        "(0) 0, 1\n"
        "(1) 2, 3\n"
        "\nConverting:\nPGRP:\n"
        "(0) 0, 0, 0, 1 connections\n"
        "(1) 100, 0, 0, 1 connections\n"
        "(2) -1, -1, -1, 255 connections\n"
        "(3) 200, 0, 0, 1 connections\n"
        "\nConverting:\nPGRC:\n"
        "(0) 0, 1\n"
        "(1) 1, 3\n"
        "\nPGRP Removed:\nPGRP:\n"
        "(0) 0, 0, 0, 1 connections\n"
        "(1) 100, 0, 0, 1 connections\n"
        "(2) 200, 0, 0, 1 connections\n"
        "\nPGRP Removed:\nPGRC:\n"
        "(0) 0, 1\n"
        "(1) 1, 2\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(connection_counts(nth_sub(r.A, "PGRP")), (std::vector<int>{1, 2, 1}));
}

TEST(PathGridMerge, NoDumpAtDebugLevelZero) {
    Grid a{{{0, 0, 0}, {100, 0, 0}}, {{0, 1}}};
    Grid b{{{101, 2, 0}, {200, 0, 0}}, {{0, 1}}};
    Merged r(pgrd_file("a.esp", a), pgrd_file("b.esp", b));
    ASSERT_TRUE(r.A && r.m);
    EXPECT_EQ(capture_stderr([&] { r.run(); }), "");
}

TEST(PathGridMerge, RealGridMergesWithAnEditedCopy) {
    auto acc = read_file(QW_CORPUS_DIR "/all_types.esp");
    auto in = read_file(QW_CORPUS_DIR "/all_types.esp");
    ASSERT_TRUE(acc && in);
    Record* A = pgrd_of(*acc);
    Record* m = pgrd_of(*in);
    ASSERT_TRUE(A && m);
    ASSERT_EQ(nth_sub(A, "PGRP")->size, 64u);
    Shape original = shape_of(A);

    // The same grid merged again changes nothing.
    merge_path_grid(A, m);
    EXPECT_EQ(shape_of(A).points, original.points);
    EXPECT_EQ(nth_sub(A, "PGRC")->wholeState().state, PS_LOADED);

    // The edit nudges point 2 within the tolerance and moves point 3 away.
    SubRecord* p2 = nth_sub(m, "PGRP");
    PathGridPoint q = path_grid_read_point(p2->data + 32);
    q.x += 3, q.y += 3, q.z += 3;
    path_grid_write_point(p2->data + 32, q);
    q = path_grid_read_point(p2->data + 48);
    Coord moved{q.x + 500, q.y, q.z};
    q.x += 500;
    path_grid_write_point(p2->data + 48, q);

    merge_path_grid(A, m);
    EXPECT_TRUE(well_formed(A));
    std::vector<Coord> expected = original.points;
    expected.push_back(moved);
    EXPECT_EQ(shape_of(A).points, expected);
    EXPECT_EQ(connection_counts(nth_sub(A, "PGRP")), (std::vector<int>{1, 1, 2, 1, 1}));
    EXPECT_EQ(words(nth_sub(A, "PGRC")), (std::vector<int32_t>{1, 0, 3, 4, 2, 2}));
    EXPECT_EQ(stored_point_count(A), 5);
    EXPECT_STREQ(source_name(nth_sub(A, "PGRC")->wholeState().source), "all_types.esp");
}

// ---------------------------------------------------------------------------
// The merge against the plain pairwise rules on random grids.

/// The merged graph by the pairwise rules: each point fused into the
/// earliest surviving earlier point within 5 units in x, y and z; points no
/// connection uses dropped; the first copy of each connection kept.
Shape pairwise_merge(const Grid& a, const Grid& b) {
    // Points of `b` follow those of `a`, so an index in `b` is shifted by the size of `a`.
    std::vector<Coord> pts = a.points;
    pts.insert(pts.end(), b.points.begin(), b.points.end());
    std::vector<Link> links;
    auto lower_first = [&](const Grid& g, int shift) {
        // As stored: taken from the lower end, in point order.
        for (size_t j = 0; j < g.points.size(); ++j)
            for (const Link& l : g.links) {
                // Gives -1 when the link does not name `j`, which the test below rejects along
                // with links seen from their upper end. Link {3, 1} is thus taken at j = 1 as 1-3
                // and skipped at j = 3.
                int other = l.first == int(j) ? l.second : l.second == int(j) ? l.first : -1;
                if (other > int(j)) links.push_back({int(j) + shift, other + shift});
            }
    };
    lower_first(a, 0);
    lower_first(b, int(a.points.size()));
    std::vector<bool> removed(pts.size(), false);
    for (size_t l = 1; l < pts.size(); ++l)
        for (size_t k = 0; k < l; ++k) {
            // A removed point attracts nothing, so fusing does not chain. With x values 0, 4 and
            // 8, the second fuses into the first, and the third survives because it is 8 away from
            // the only point left to compare.
            if (removed[k]) continue;
            if (std::abs(pts[l][0] - pts[k][0]) <= 5 && std::abs(pts[l][1] - pts[k][1]) <= 5 &&
                std::abs(pts[l][2] - pts[k][2]) <= 5) {
                // Links are redirected at once, so they name the surviving point before later
                // points are examined.
                for (Link& e : links) {
                    if (e.first == int(l)) e.first = int(k);
                    if (e.second == int(l)) e.second = int(k);
                }
                removed[l] = true;
                break;
            }
        }
    // Two survivors never share coordinates, as the later one would have been fused, so coordinate
    // pairs identify the links without ambiguity. The set also merges repeated links.
    Shape s;
    for (const Link& e : links)
        if (e.first != e.second) s.links.insert(std::minmax(pts[e.first], pts[e.second]));
    for (size_t i = 0; i < pts.size(); ++i) {
        if (removed[i]) continue;
        bool used = false;
        // A link whose ends were fused into one point does not count as use, so a point left with
        // nothing else is dropped.
        for (const Link& e : links) used = used || (e.first != e.second && (e.first == int(i) || e.second == int(i)));
        if (used) s.points.push_back(pts[i]);
    }
    return s;
}

// `links` is an upper limit, as repeats and self-links are skipped, and `points` must be at least
// 1. The small box, -60 to 60 in x and y and -20 to 20 in z, brings some points close enough to
// fuse.
Grid random_grid(std::mt19937& rng, int points, int links) {
    std::uniform_int_distribution<int> coord(-20, 20);
    Grid g;
    std::set<Link> seen;
    for (int i = 0; i < points; ++i) g.points.push_back({coord(rng) * 3, coord(rng) * 3, coord(rng)});
    std::uniform_int_distribution<int> pick(0, points - 1);
    for (int t = 0; t < links; ++t) {
        int x = pick(rng), y = pick(rng);
        // The self-link test comes first, so such a pair never enters `seen`. Ordering the ends
        // makes 1-3 and 3-1 the same pair, while the link itself is stored as drawn.
        if (x == y || !seen.insert(std::minmax(x, y)).second) continue;
        g.links.push_back({x, y});
    }
    return g;
}

TEST(PathGridMerge, MatchesThePairwiseRulesOnRandomGrids) {
    // A fixed seed repeats the same sequence on every run with a given standard library, so a
    // failing round number can be reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // With at most 40 links per grid, no point can reach the limit of 255 connections, which
        // pairwise_merge does not model.
        Grid a = random_grid(rng, 30, 40), b = random_grid(rng, 30, 40);
        Merged r = merge_grids(a, b);
        ASSERT_TRUE(r.A);
        // Fatal, because shape_of below relies on valid indices.
        ASSERT_TRUE(well_formed(r.A));
        Shape got = shape_of(r.A), want = pairwise_merge(a, b);
        EXPECT_EQ(got.points, want.points);
        EXPECT_EQ(got.links, want.links);
    }
}

// ---------------------------------------------------------------------------
// One grid merged again and again, as plugins extend it one after the other:
// from the second merge on the merge knows the accumulated grid from its
// last result.

/// The grid a record holds, as a test grid (points in order, connections as
/// stored at their lower end).
Grid grid_of(Record* r) {
    Grid g;
    read_grid(r, g.points, [&](size_t j, int32_t to) {
        if (to > int(j)) g.links.push_back({int(j), to});
    });
    return g;
}

/// An extension of grid g: its points (some nudged within or just past the
/// tolerance, some left out), new points, and connections among them.
Grid extension_of(const Grid& g, std::mt19937& rng) {
    std::uniform_int_distribution<int> nudge(-6, 6), far(-400, 400), coin(0, 3);
    Grid e;
    for (const Coord& c : g.points) {
        switch (coin(rng)) {
            case 0: break;  // left out
            case 1: e.points.push_back({c[0] + nudge(rng), c[1] + nudge(rng), c[2] + nudge(rng)}); break;
            default: e.points.push_back(c);
        }
    }
    for (int i = 0; i < 6; ++i) e.points.push_back({far(rng), far(rng), far(rng) / 20});
    int n = int(e.points.size());
    std::uniform_int_distribution<int> pick(0, n - 1);
    std::set<Link> seen;
    for (int t = 0; t < n + 4; ++t) {
        int x = pick(rng), y = pick(rng);
        if (x == y || !seen.insert(std::minmax(x, y)).second) continue;
        e.links.push_back({x, y});
    }
    return e;
}

/// Everything a merge leaves in a grid record: the three subrecords' bytes
/// and states.
std::string record_state(Record* r) {
    std::string s;
    for (const char* tag : {"DATA", "PGRP", "PGRC"}) {
        SubRecord* x = nth_sub(r, tag);
        s += std::string(tag) + ":" + std::string(reinterpret_cast<const char*>(x->data), x->size) + ":" +
             std::to_string(x->wholeState().state) + ":" + std::to_string(x->writeState) + ";";
    }
    return s;
}

/// Merges a chain of extensions into one grid and records the state and the
/// debug output after each merge. Every third merge, the accumulated grid is
/// changed in between (a point raised, as a land move does).
std::vector<std::string> merge_chain(unsigned seed) {
    SettingsGuard guard;
    g_settings.debugLevel = 1;
    std::mt19937 rng(seed);
    Grid start = random_grid(rng, 30, 40);
    auto acc = pgrd_file("a.esp", start);
    Record* A = pgrd_of(*acc);
    std::vector<std::string> states;
    std::vector<std::unique_ptr<ESM>> incoming;
    for (int step = 0; step < 8; ++step) {
        if (step % 3 == 2) {
            SubRecord* p = nth_sub(A, "PGRP");
            PathGridPoint q = path_grid_read_point(p->data);
            q.z += 1;
            path_grid_write_point(p->data, q);
        }
        Grid before = grid_of(A);
        Grid ext = extension_of(before, rng);
        incoming.push_back(pgrd_file("b.esp", ext));
        Record* m = pgrd_of(*incoming.back());
        std::string err = capture_stderr([&] { merge_path_grid(A, m); });
        // Each result is the one of the pairwise rules.
        Shape want = pairwise_merge(before, ext), got = shape_of(A);
        EXPECT_EQ(got.points, want.points) << "step " << step;
        EXPECT_EQ(got.links, want.links) << "step " << step;
        EXPECT_TRUE(well_formed(A)) << "step " << step;
        states.push_back(record_state(A) + err);
    }
    return states;
}

TEST(PathGridMerge, RepeatedMergesOfOneGridGiveTheSameBytesWithAndWithoutTheMemory) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        set_path_grid_memo(true);
        std::vector<std::string> remembered = merge_chain(seed);
        set_path_grid_memo(false);
        std::vector<std::string> plain = merge_chain(seed);
        set_path_grid_memo(true);
        ASSERT_EQ(remembered.size(), plain.size());
        for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(remembered[i], plain[i]) << "merge " << i;
    }
}

}  // namespace
