// Path grids (PGRD): their points (PGRP) and connections (PGRC) only make
// sense together, so two versions of a grid are merged as graphs: the union
// of both, with points that lie on each other fused, unconnected points
// dropped and duplicate connections removed. Also the point accessors that
// other modules (the land move) use to change points in place.
#pragma once

#include <cstdint>
#include <vector>

#include "esm_readwrite.h"

/// Bytes of one PGRP entry.
constexpr uint32_t kPathGridPointSize = 16;

/// One path grid point as stored in PGRP (16 bytes, little-endian):
/// x, y, z, one byte kept as it is, the number of connections, two bytes
/// kept as they are.
struct PathGridPoint {
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    uint8_t flags = 0;
    uint8_t connections = 0;
    uint8_t unknown[2] = {0, 0};
};

/// One undirected connection between two points, by point index.
struct PathGridEdge {
    int32_t a = 0;
    int32_t b = 0;
};

/// Number of whole points in a PGRP (its size / 16, rounded down); 0 for none.
int path_grid_point_count(const SubRecord* pgrp);
/// Decodes the 16-byte entry at `entry`.
PathGridPoint path_grid_read_point(const uint8_t* entry);
/// Encodes a point into the 16-byte entry at `entry`.
void path_grid_write_point(uint8_t* entry, const PathGridPoint& point);

/// Appends the connections of one grid to `edges`, each taken once from its
/// lower-numbered end. Connection counts that run past PGRC and entries that
/// name no point of the grid are ignored. Returns the number of edges added.
int path_grid_edges(std::vector<PathGridEdge>& edges, const SubRecord* pgrp, const SubRecord* pgrc);

/// Rewrites PGRC and every point's connection count in PGRP from the edge
/// list: for each point in order, the other end of each edge naming it, in
/// edge-list order. A point never gets more than 255 connections (the count
/// is one byte); an edge that would exceed that at either end is left out
/// at both ends. Returns the number of points.
int path_grid_connections(SubRecord* pgrp, SubRecord* pgrc, const PathGridEdge* edges, int edgeCount);

/// Debug listing of the working grid on standard error, under `label`.
void dump_path_grid(const uint8_t* points, const PathGridEdge* edges, int count, int edgeCount,
                    const char* label);

/// Merges incoming path grid m into accumulated path grid A (both PGRD with
/// PGRP and PGRC; anything else is left alone). Changes A's PGRP, PGRC and
/// the point count in its DATA; m is not changed.
void merge_path_grid(Record* A, Record* m);
