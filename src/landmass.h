// Land transforms: moving exterior cells with everything placed in them
// ("--move_land"), and writing the heights of land records as grey-scale
// bitmaps ("--height_map").
//
// A move goes in two phases. The visitor moves the selected cells, their
// references, land and path grids, and notes every moved cell with the grid
// it had before; afterwards one pass over all cells points every door whose
// destination lay in a moved cell at the cell's new place. Doors are matched
// by the old grid, so a door into a cell that moved onto the former place of
// another moved cell still follows its own cell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "esm_readwrite.h"

// ---------------------------------------------------------------------------
// Numbers read from option arguments.

/// Reads a decimal integer the way the option arguments are written:
/// leading blanks, an optional sign, then the digits up to the first other
/// character. Text without digits reads as 0; values beyond 32 bits are held
/// at the nearest limit.
int32_t parse_decimal_int(const char* text);

/// Reads a decimal number with optional fraction and exponent after leading
/// blanks and an optional sign (no hexadecimal, no "inf" or "nan"). Text
/// without a number reads as 0. The value is rounded to float32; one too
/// large for a float32 comes back infinite, and callers refuse it.
float parse_decimal_float(const char* text);

// ---------------------------------------------------------------------------
// Landmass move.

/// Width of an exterior cell in game units.
constexpr int32_t kCellSize = 8192;

/// The offsets of one move: whole cells in x and y, game units in z, and
/// extra game units in x and y.
struct LandMove {
    int32_t dx = 0;
    int32_t dy = 0;
    float dz = 0;
    float fx = 0;
    float fy = 0;

    /// True when the move changes nothing at all.
    bool is_zero() const { return dx == 0 && dy == 0 && dz == 0 && fx == 0 && fy == 0; }
    /// True when every offset is a finite number.
    bool is_finite() const;
};

/// Reads dx, dy, dz, fx and fy from a group's subrecord patterns, in order,
/// each only if all before it are present (missing ones are 0).
LandMove read_land_move(const std::vector<std::string>& args);

/// One moved exterior cell: the grid it had before the move, and the move.
struct MovedCell {
    int32_t oldGridX = 0;
    int32_t oldGridY = 0;
    int32_t dx = 0;
    int32_t dy = 0;
    float dz = 0;
    float fx = 0;
    float fy = 0;
};

/// The cells moved since the last fix_door_destinations, in the order they
/// were moved.
const std::vector<MovedCell>& moved_cells();

/// Sets `mark` to 0 on every CELL, LAND and PGRD record: a mark on a LAND or
/// PGRD says that this move has already moved it.
void reset_land_marks(ESM& esm);

/// The "--move_land" visitor: reads the move from the group's subrecord
/// patterns and moves the record and the land and path grid chained after
/// it. A LAND or PGRD already moved (marked) ends the walk, so that each is
/// moved once although it is reached both through its cell and on its own.
/// Records of other types are passed over.
void move_land_visitor(Record& record, const std::vector<std::string>& args);

/// Moves an exterior CELL by whole cells and offsets: its grid and ID, and
/// the position of each of its references. Notes the cell in moved_cells().
/// Interior cells, other records and cells without a grid are left alone.
void move_cell(Record& cell, int32_t dx, int32_t dy, float dz, float fx, float fy);

/// Adds dz to the z of every point of a PGRD's PGRP (the integer part of the
/// sum is kept).
void raise_path_grid(Record& pgrd, float dz);

/// Points every door whose destination (an exterior position, no DNAM) lies
/// in a moved cell at that cell's new place, then empties moved_cells().
void fix_door_destinations(ESM& esm);

/// The whole "--move_land data" option: resets the marks, moves what the
/// pattern list selects and fixes the doors. A number too large for a float
/// is refused with a one-line message, and nothing is moved.
void option_move_land(ESM& esm, const char* data);

// ---------------------------------------------------------------------------
// Height maps.

/// Samples per side of a land record's height grid.
constexpr int kLandSide = 65;
/// Bytes of a complete VHGT: the float offset and one difference per sample.
constexpr uint32_t kVhgtSize = 4 + kLandSide * kLandSide;
/// Largest accepted scale: a picture of 8192 x 8192 pixels (64 MiB).
constexpr int kMaxHeightMapScale = 128;
/// Bytes before the pixels of a height-map bitmap: headers and palette.
constexpr uint32_t kBitmapPixelOffset = 14 + 40 + 1024;

/// Decoded land heights in height units (8 game units), H[row][column].
using HeightTable = int16_t[kLandSide][kLandSide];

/// Decodes a VHGT into the table: the offset (rounded toward zero) at
/// [0][0], then each row's first sample from the one above it and every
/// other sample from the one before it. Does nothing and returns false
/// unless the subrecord is a VHGT. A VHGT shorter than kVhgtSize is decoded
/// as far as its data goes, the missing differences read as 0, and the
/// result is false. Sums wrap to 16 bits.
bool decode_heights(const SubRecord* vhgt, HeightTable& heights);

/// Bilinear blend of four corners a (0,0), b (1,0), c (0,1), d (1,1) at
/// px / n, py / n, computed in double precision.
float bilinear(float a, float b, float c, float d, int n, float px, float py);

/// The arguments of one height map: scale, and the range of heights (in
/// height units) that spans the 256 grey levels.
struct HeightMapArgs {
    int32_t scale = 0;
    int32_t low = -128;
    int32_t high = 4096;
};

/// Reads scale, low and high (game units, divided by 8 toward zero) from a
/// group's subrecord patterns, each only if all before it are present.
HeightMapArgs read_height_map_args(const std::vector<std::string>& args);

/// The one-line message refusing the arguments (a negative scale, or one
/// above kMaxHeightMapScale), or an empty text when they are fine.
std::string height_map_args_problem(const HeightMapArgs& args);

/// The picture of a decoded land: (64 x scale)^2 palette indices, row 0
/// first (the bottom row of the bitmap). Requires an accepted scale.
std::vector<uint8_t> height_map_pixels(const HeightTable& heights, const HeightMapArgs& args);

/// The 1024-byte grey palette for the range; entries up to the water index
/// (the position of height 0) are tinted blue.
std::vector<uint8_t> height_map_palette(const HeightMapArgs& args);

/// The complete bytes of an 8-bit palette Windows bitmap (BITMAPINFOHEADER,
/// 7874 pixels per metre, bottom-up rows) of side x side pixels.
std::vector<uint8_t> bitmap_file_bytes(int side, const std::vector<uint8_t>& palette,
                                       const std::vector<uint8_t>& pixels);

/// The "--height_map" visitor: writes "Height_<x>_<y>.bmp" in the current
/// directory for the record's VHGT (a CELL is drawn from the LAND chained
/// after it). A VHGT that is too short is reported and drawn nothing; so are
/// refused arguments. A file that cannot be written is reported
/// (height_map_write) and makes option_height_map fail.
void height_map_visitor(Record& record, const std::vector<std::string>& args);

/// Writes one height-map file safely (file_replace): an input of the run or
/// a file the user may not write is refused, and a failed write leaves the
/// old file as it was. Returns false, after a one-line message naming the
/// file, when it was not written.
bool height_map_write(const char* name, const std::vector<uint8_t>& bytes);

/// The whole "--height_map data" option. Arguments of any selecting group
/// that are refused stop the option with a one-line message before any
/// file is written. Returns false when a selected height map could not be
/// written.
bool option_height_map(ESM& esm, const char* data);
