// Path grid merge: two versions of a PGRD become the union of their graphs.
//
// The grids come from files, so nothing in them is trusted: a PGRP that is
// not a whole number of points loses its tail, connection counts that run
// past PGRC stop where PGRC ends, and connections naming a point the grid
// does not have are dropped.
//
// Fusing close points is done with hash lookups and duplicate connections
// are found by grouping them by their lower end, rather than by comparing
// every pair, so that a grid with a huge number of points cannot stall the
// merge; the outcome is the one of the pairwise rules (earliest close point
// wins, earliest copy of a connection stays).
#include "merge_pathgrid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "merge_pathgrid_index.h"
#include "settings.h"
#include "subrecord.h"

namespace {

constexpr const char* kModule = "merge";

/// Two points closer than this in each of x, y and z are the same point.
constexpr int64_t kFuseDistance = 5;
/// Side of the cubes points are hashed into: two points in one cube are
/// always within kFuseDistance of each other in every coordinate.
constexpr int64_t kCellSide = kFuseDistance + 1;

/// Offset of the connection count inside a point entry.
constexpr uint32_t kConnectionsOffset = 13;

/// The largest number of connections one point can store.
constexpr uint32_t kMaxConnections = 255;

/// Floor division of a coordinate by the cube side.
int64_t cube_of(int32_t v) {
    int64_t w = v;
    return w >= 0 ? w / kCellSide : (w - (kCellSide - 1)) / kCellSide;
}

/// True when p and q are within kFuseDistance in every coordinate.
bool close_points(const PathGridPoint& p, const PathGridPoint& q) {
    return std::llabs(int64_t(p.x) - q.x) <= kFuseDistance && std::llabs(int64_t(p.y) - q.y) <= kFuseDistance &&
           std::llabs(int64_t(p.z) - q.z) <= kFuseDistance;
}

/// Marks point i of the working array removed: all 16 bytes 0xFF.
void mark_removed(std::vector<uint8_t>& points, std::vector<uint8_t>& removed, int i) {
    std::memset(points.data() + size_t(i) * kPathGridPointSize, 0xFF, kPathGridPointSize);
    removed[i] = 1;
}

/// The cube a point lies in.
PathGridCube cube_of(const PathGridPoint& p) {
    return PathGridCube{static_cast<int32_t>(cube_of(p.x)), static_cast<int32_t>(cube_of(p.y)),
                        static_cast<int32_t>(cube_of(p.z))};
}

/// Which neighbouring cubes along one axis can hold a point close to the
/// coordinate v of cube `cube`: lo is -1 when the one below can, hi is 1
/// when the one above can (0 otherwise). A coordinate at offset o in its
/// cube reaches o - 5 .. o + 5.
void axis_reach(int32_t v, int64_t cube, int& lo, int& hi) {
    int64_t offset = int64_t(v) - cube * kCellSide;  // 0 .. kCellSide - 1
    lo = offset - kFuseDistance < 0 ? -1 : 0;
    hi = offset + kFuseDistance >= kCellSide ? 1 : 0;
}

/// Fuses every point from `first` on into the earliest point before it
/// that is close to it, and points the edges at the survivors. `cubes`
/// holds the survivors before `first` (each in its cube); the survivors
/// from `first` on are added, and listed in `filed`. Returns the number of
/// fusions.
int fuse_close_points(std::vector<uint8_t>& points, int first, int count, std::vector<uint8_t>& removed,
                      std::vector<PathGridEdge>& edges, PathGridCubeTable& cubes,
                      std::vector<std::pair<PathGridCube, int>>& filed) {
    std::vector<int> fusedInto;
    int fused = 0;
    // The survivors are pairwise too far apart to fuse, so one lying exactly
    // on a point is the only one close to it. Versions of a grid mostly
    // list the points they share in the same order: the survivor after the
    // last one a point fused into is tried first.
    int guess = -1;
    auto fuse = [&](int l, int into) {
        if (fusedInto.empty()) fusedInto.assign(count, -1);
        fusedInto[l] = into;
        mark_removed(points, removed, l);
        ++fused;
        guess = into + 1;
    };
    for (int l = first; l < count; ++l) {
        if (removed[l]) continue;
        PathGridPoint p = path_grid_read_point(points.data() + size_t(l) * kPathGridPointSize);
        int best = -1;
        if (guess >= 0 && guess < l && !removed[guess]) {
            PathGridPoint q = path_grid_read_point(points.data() + size_t(guess) * kPathGridPointSize);
            if (q.x == p.x && q.y == p.y && q.z == p.z) best = guess;
        }
        if (best != -1) {
            fuse(l, best);
            continue;
        }
        PathGridCube home = cube_of(p);
        int32_t same = cube_table_find(cubes, home);
        if (same != -1) {
            PathGridPoint q = path_grid_read_point(points.data() + size_t(same) * kPathGridPointSize);
            if (q.x == p.x && q.y == p.y && q.z == p.z) best = same;
        }
        if (best == -1) {
            int xlo, xhi, ylo, yhi, zlo, zhi;
            axis_reach(p.x, home.x, xlo, xhi);
            axis_reach(p.y, home.y, ylo, yhi);
            axis_reach(p.z, home.z, zlo, zhi);
            uint64_t hx[3], hy[3], hz[3];
            for (int d = -1; d <= 1; ++d) {
                hx[d + 1] = cube_hash_x(home.x + d);
                hy[d + 1] = cube_hash_y(home.y + d);
                hz[d + 1] = cube_hash_z(home.z + d);
            }
            for (int dx = xlo; dx <= xhi; ++dx)
                for (int dy = ylo; dy <= yhi; ++dy)
                    for (int dz = zlo; dz <= zhi; ++dz) {
                        int32_t k = dx == 0 && dy == 0 && dz == 0
                                        ? same
                                        : cube_table_find(cubes, PathGridCube{home.x + dx, home.y + dy, home.z + dz},
                                                          hx[dx + 1] ^ hy[dy + 1] ^ hz[dz + 1]);
                        if (k == -1 || (best != -1 && k >= best)) continue;
                        PathGridPoint q = path_grid_read_point(points.data() + size_t(k) * kPathGridPointSize);
                        if (close_points(p, q)) best = k;
                    }
        }
        if (best != -1) {
            fuse(l, best);
        } else {
            // A surviving point's cube held no point before: any earlier
            // point in it would have been close enough to fuse with.
            cube_table_insert(cubes, home, l);
            filed.emplace_back(home, l);
        }
    }
    if (fused) {
        // A survivor is never fused later, so one lookup per end suffices.
        for (PathGridEdge& e : edges) {
            if (fusedInto[e.a] != -1) e.a = fusedInto[e.a];
            if (fusedInto[e.b] != -1) e.b = fusedInto[e.b];
        }
    }
    return fused;
}

/// Removes every point that no connection uses. A connection of a point
/// with itself (left by fusing its two ends) does not count as a use: it is
/// removed with the duplicates. Returns the number of points removed.
int drop_unused_points(std::vector<uint8_t>& points, int count, std::vector<uint8_t>& removed,
                       const std::vector<PathGridEdge>& edges) {
    std::vector<uint8_t> used(count, 0);
    for (const PathGridEdge& e : edges) {
        if (e.a == e.b) continue;
        used[e.a] = 1;
        used[e.b] = 1;
    }
    int dropped = 0;
    for (int i = 0; i < count; ++i) {
        if (removed[i] || used[i]) continue;
        mark_removed(points, removed, i);
        ++dropped;
    }
    return dropped;
}

/// Keeps the first copy of every connection (either direction) and drops
/// connections of a point with itself; the ends are points below `count`.
/// Returns the number removed.
int remove_duplicate_edges(std::vector<PathGridEdge>& edges, int count) {
    // The connections grouped by their lower end, each group in list order
    // (a counting sort); within a group a later copy of a higher end is a
    // duplicate.
    size_t n = edges.size();
    std::vector<uint32_t> start(size_t(count) + 1, 0);
    for (const PathGridEdge& e : edges)
        if (e.a != e.b) ++start[size_t(std::min(e.a, e.b)) + 1];
    for (int i = 0; i < count; ++i) start[size_t(i) + 1] += start[size_t(i)];
    std::vector<uint32_t> grouped(start[size_t(count)]);
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i)
        if (edges[i].a != edges[i].b) grouped[fill[size_t(std::min(edges[i].a, edges[i].b))]++] = uint32_t(i);
    std::vector<uint8_t> keep(n, 0);
    std::vector<int32_t> seenIn(size_t(count), -1);  // the group that last named each higher end
    for (int lo = 0; lo < count; ++lo)
        for (uint32_t g = start[size_t(lo)]; g < start[size_t(lo) + 1]; ++g) {
            const PathGridEdge& e = edges[grouped[g]];
            int32_t hi = std::max(e.a, e.b);
            if (seenIn[size_t(hi)] == lo) continue;
            seenIn[size_t(hi)] = lo;
            keep[grouped[g]] = 1;
        }
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        edges[kept++] = edges[i];
    }
    int removedCount = static_cast<int>(edges.size() - kept);
    edges.resize(kept);
    return removedCount;
}

/// Closes the gaps of removed points and renumbers the edges; returns the
/// number of points left. `newIndex` receives each point's new index (-1
/// for a removed one).
int compact_points(std::vector<uint8_t>& points, int count, const std::vector<uint8_t>& removed,
                   std::vector<PathGridEdge>& edges, std::vector<int>& newIndex) {
    newIndex.assign(count, -1);
    int left = 0;
    for (int i = 0; i < count; ++i) {
        if (removed[i]) continue;
        if (left != i)
            std::memmove(points.data() + size_t(left) * kPathGridPointSize,
                         points.data() + size_t(i) * kPathGridPointSize, kPathGridPointSize);
        newIndex[i] = left++;
    }
    for (PathGridEdge& e : edges) {
        // Every edge names surviving points only: fused ends were moved to
        // their survivors and unused points are named by no edge.
        QW_ASSERT(newIndex[e.a] != -1 && newIndex[e.b] != -1, kModule);
        e.a = newIndex[e.a];
        e.b = newIndex[e.b];
    }
    points.resize(size_t(left) * kPathGridPointSize);
    return left;
}

/// Gives the subrecord `size` bytes of data holding `bytes`, reusing its
/// buffer when it is large enough.
void store_data(SubRecord* sub, const uint8_t* bytes, uint32_t size) {
    if (!sub->data || size > sub->size)
        subrecord_alloc_data(*sub, size);
    else
        sub->size = size;
    if (size) std::memcpy(sub->data, bytes, size);
    sub->data[size] = 0;
}

}  // namespace

int path_grid_point_count(const SubRecord* pgrp) {
    if (!pgrp || !pgrp->data) return 0;
    return static_cast<int>(pgrp->size / kPathGridPointSize);
}

PathGridPoint path_grid_read_point(const uint8_t* entry) {
    PathGridPoint p;
    std::memcpy(&p.x, entry, 4);
    std::memcpy(&p.y, entry + 4, 4);
    std::memcpy(&p.z, entry + 8, 4);
    p.flags = entry[12];
    p.connections = entry[13];
    p.unknown[0] = entry[14];
    p.unknown[1] = entry[15];
    return p;
}

void path_grid_write_point(uint8_t* entry, const PathGridPoint& point) {
    std::memcpy(entry, &point.x, 4);
    std::memcpy(entry + 4, &point.y, 4);
    std::memcpy(entry + 8, &point.z, 4);
    entry[12] = point.flags;
    entry[13] = point.connections;
    entry[14] = point.unknown[0];
    entry[15] = point.unknown[1];
}

int path_grid_edges(std::vector<PathGridEdge>& edges, const SubRecord* pgrp, const SubRecord* pgrc) {
    int n = path_grid_point_count(pgrp);
    if (n == 0 || !pgrc || !pgrc->data) return 0;
    uint32_t entries = pgrc->size / 4;
    uint32_t pos = 0;
    int added = 0;
    for (int j = 0; j < n && pos < entries; ++j) {
        uint32_t connections = pgrp->data[size_t(j) * kPathGridPointSize + kConnectionsOffset];
        for (uint32_t t = 0; t < connections && pos < entries; ++t, ++pos) {
            int32_t c;
            std::memcpy(&c, pgrc->data + size_t(pos) * 4, 4);
            // Each connection is stored at both ends; take it from the lower.
            if (j < c && c < n) {
                edges.push_back(PathGridEdge{j, c});
                ++added;
            }
        }
    }
    return added;
}

int path_grid_connections(SubRecord* pgrp, SubRecord* pgrc, const PathGridEdge* edges, int edgeCount) {
    if (!pgrp || !pgrc) return 0;
    int n = path_grid_point_count(pgrp);
    std::vector<uint32_t> degree(n, 0);
    std::vector<uint8_t> accepted(edgeCount > 0 ? edgeCount : 0, 0);
    uint64_t total = 0;
    for (int e = 0; e < edgeCount; ++e) {
        int32_t a = edges[e].a, b = edges[e].b;
        if (a < 0 || a >= n || b < 0 || b >= n) continue;
        if (degree[a] >= kMaxConnections || degree[b] >= kMaxConnections) continue;
        accepted[e] = 1;
        ++degree[a];
        ++total;
        if (a != b) {
            ++degree[b];
            ++total;
        }
    }
    QW_ASSERT(total * 4 <= UINT32_MAX, kModule);

    // Each point's list, in edge-list order, at its place in PGRC.
    std::vector<uint64_t> next(n, 0);
    uint64_t start = 0;
    for (int j = 0; j < n; ++j) {
        next[j] = start;
        start += degree[j];
    }
    std::vector<int32_t> list(total);
    for (int e = 0; e < edgeCount; ++e) {
        if (!accepted[e]) continue;
        int32_t a = edges[e].a, b = edges[e].b;
        list[next[a]++] = b;
        if (a != b) list[next[b]++] = a;
    }

    for (int j = 0; j < n; ++j)
        pgrp->data[size_t(j) * kPathGridPointSize + kConnectionsOffset] = static_cast<uint8_t>(degree[j]);
    std::vector<uint8_t> bytes(total * 4);
    if (total) std::memcpy(bytes.data(), list.data(), bytes.size());
    store_data(pgrc, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return n;
}

void dump_path_grid(const uint8_t* points, const PathGridEdge* edges, int count, int edgeCount,
                    const char* label) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s:\nPGRP:\n", label);
    for (int i = 0; i < count; ++i) {
        PathGridPoint p = path_grid_read_point(points + size_t(i) * kPathGridPointSize);
        std::fprintf(stderr, "(%d) %d, %d, %d, %d connections\n", i, p.x, p.y, p.z, int(p.connections));
    }
    std::fprintf(stderr, "\n%s:\nPGRC:\n", label);
    for (int i = 0; i < edgeCount; ++i) std::fprintf(stderr, "(%d) %d, %d\n", i, edges[i].a, edges[i].b);
    std::fflush(stderr);
}

void merge_path_grid(Record* A, Record* m) {
    if (!A || !m || !A->type.is("PGRD") || !m->type.is("PGRD")) return;
    SubRecord* P = find_subrecord(A, "PGRP");
    SubRecord* K = find_subrecord(A, "PGRC");
    const SubRecord* P2 = find_subrecord(m, "PGRP");
    const SubRecord* K2 = find_subrecord(m, "PGRC");
    if (!P || !K || !P2 || !K2) return;
    if (same_bytes(P, P2) && same_bytes(K, K2)) return;

    // The working grid: A's points, then m's; m's edges shifted past A's
    // points so that they name the appended copies.
    int na = path_grid_point_count(P);
    int nb = path_grid_point_count(P2);
    int count = na + nb;
    std::vector<uint8_t> points(size_t(count) * kPathGridPointSize);
    if (na) std::memcpy(points.data(), P->data, size_t(na) * kPathGridPointSize);
    if (nb) std::memcpy(points.data() + size_t(na) * kPathGridPointSize, P2->data, size_t(nb) * kPathGridPointSize);
    std::vector<PathGridEdge> edges;
    path_grid_edges(edges, P, K);
    size_t firstIncoming = edges.size();
    path_grid_edges(edges, P2, K2);
    for (size_t e = firstIncoming; e < edges.size(); ++e) {
        edges[e].a += na;
        edges[e].b += na;
    }

    bool debug = g_settings.debugLevel != 0;
    auto dump = [&](const char* label) {
        dump_path_grid(points.data(), edges.data(), count, static_cast<int>(edges.size()), label);
    };
    if (debug) dump("Joined");

    // A grid this merge left before comes with its cube table: its points
    // are survivors that fuse with nothing, and only the incoming ones are
    // looked up.
    PathGridCubeTable cubes;
    bool remembered = path_grid_memo_take(A, P, cubes);
    if (!remembered) cube_table_reset(cubes, size_t(count));

    std::vector<uint8_t> removed(count, 0);
    std::vector<std::pair<PathGridCube, int>> filed;
    int fused = fuse_close_points(points, remembered ? na : 0, count, removed, edges, cubes, filed);
    if (debug && fused) dump("Converting");
    int dropped = drop_unused_points(points, count, removed, edges);
    if (debug && dropped) dump("Removing Unused point/vertex");
    int duplicates = remove_duplicate_edges(edges, count);
    if (debug && duplicates) dump("Remove Duplicate");
    std::vector<int> newIndex;
    count = compact_points(points, count, removed, edges, newIndex);
    if (debug && (fused || dropped)) dump("PGRP Removed");

    // Subrecords are found again by position: keep_subrecord hands back the
    // element of the record's current array.
    int pIndex = P->index, kIndex = K->index;
    uint32_t oldPointBytes = P->size;
    uint32_t oldConnectionBytes = K->size;
    uint32_t pointBytes = static_cast<uint32_t>(points.size());
    store_data(P, points.data(), pointBytes);
    if (pointBytes != oldPointBytes) {
        P->wholeState() = PartState{PS_CHANGED, P2->source};
        keep_subrecord(P);
    }
    P = &A->subRecords[pIndex];
    K = &A->subRecords[kIndex];

    path_grid_connections(P, K, edges.data(), static_cast<int>(edges.size()));
    if (K->size != oldConnectionBytes) {
        K->wholeState() = PartState{PS_CHANGED, K2->source};
        keep_subrecord(K);
    }

    // The point count in DATA (a 16-bit field after the granularity).
    if (SubRecord* data = find_subrecord(A, "DATA"); data && data->data && data->size >= 12) {
        uint16_t stored = static_cast<uint16_t>(std::min(count, 0xFFFF));
        std::memcpy(data->data + 10, &stored, 2);
    }

    if (path_grid_memo_enabled()) {
        // The table for the result: the survivors under their new indices.
        // When none was dropped, every filed point is still there.
        bool ok = true;
        if (remembered && dropped == 0) {
            // A's points kept their places; only the ones filed now moved.
            for (const auto& [cube, l] : filed) {
                int32_t* slot = cube_table_point(cubes, cube);
                if (!slot || newIndex[l] == -1) {
                    ok = false;
                    break;
                }
                *slot = newIndex[l];
            }
        } else if (dropped == 0) {
            for (auto& slot : cubes.slots) {
                if (slot.point == -1) continue;
                slot.point = newIndex[slot.point];
                if (slot.point == -1) ok = false;
            }
        } else {
            cube_table_reset(cubes, size_t(count));
            for (int i = 0; i < count && ok; ++i)
                ok = cube_table_insert(cubes, cube_of(path_grid_read_point(points.data() + size_t(i) * kPathGridPointSize)), i);
        }
        if (ok) path_grid_memo_store(A, &A->subRecords[pIndex], std::move(cubes));
    }
}
