// Land transforms: the landmass move and the height-map bitmaps.
#include "landmass.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "esm_readwrite_file.h"
#include "merge_pathgrid.h"
#include "sort.h"
#include "sort_pattern.h"
#include "subrecord.h"

namespace {

constexpr const char* kModule = "landmass";

// --- little-endian field access, always bounded by the subrecord's size ----

int32_t read_i32(const SubRecord& s, uint32_t offset) {
    int32_t v = 0;
    std::memcpy(&v, s.data + offset, 4);
    return v;
}
void write_i32(SubRecord& s, uint32_t offset, int32_t v) { std::memcpy(s.data + offset, &v, 4); }
float read_f32(const SubRecord& s, uint32_t offset) {
    float v = 0;
    std::memcpy(&v, s.data + offset, 4);
    return v;
}
void write_f32(SubRecord& s, uint32_t offset, float v) { std::memcpy(s.data + offset, &v, 4); }

/// True when the subrecord holds at least n bytes of data.
bool holds(const SubRecord* s, uint32_t n) { return s && s->data && s->size >= n; }

/// a + b with the 32-bit wrap of the file's integers (no signed overflow).
int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

/// The integer part of v, held within int32 (NaN reads as 0).
int32_t trunc_to_i32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

/// floor(v / 8192) when it is a representable grid number.
bool grid_of(float v, int32_t& grid) {
    double g = std::floor(static_cast<double>(v) / kCellSize);
    if (!(g >= -2147483648.0 && g <= 2147483647.0)) return false;  // also NaN
    grid = static_cast<int32_t>(g);
    return true;
}

/// Rebuilds the record's ID. A changed ID breaks the order of the sorted
/// runs, so the next lookup sorts the whole array again rather than missing
/// the record (or its neighbours) in a binary search.
void rebuild_id(Record& record) {
    char before[sizeof record.id];
    std::memcpy(before, record.id, sizeof before);
    record_make_id(record);
    if (record.esm && std::memcmp(before, record.id, sizeof before) != 0) {
        record.esm->sortedCount = 0;
        record.esm->sortedEnd = 0;
    }
}

/// Moves the grid stored at byte `at` of `grid` (x, then y) by whole cells,
/// keeps the subrecord for the output (the new grid must reach it even from
/// reference data) and gives the record the ID of its new place. Nothing for
/// a subrecord too short to hold the grid.
void shift_grid(Record& record, SubRecord* grid, uint32_t at, int32_t dx, int32_t dy) {
    if (!holds(grid, at + 8)) return;
    write_i32(*grid, at, wrap_add(read_i32(*grid, at), dx));
    write_i32(*grid, at + 4, wrap_add(read_i32(*grid, at + 4), dy));
    keep_subrecord(grid);
    rebuild_id(record);
}

/// Moves one position coordinate: by whole cells, then by the offset, each
/// sum rounded to float32, as the references and doors are moved alike.
float shift_coordinate(float v, int32_t cells, float offset) {
    float moved = static_cast<float>(static_cast<double>(v) + static_cast<double>(kCellSize) * cells);
    return static_cast<float>(static_cast<double>(moved) + static_cast<double>(offset));
}

/// Moves the x, y, z at the start of a position subrecord (a reference's
/// DATA or a door's DODT) and marks the changed fields.
void shift_position(SubRecord& pos, int32_t dx, int32_t dy, float dz, float fx, float fy) {
    if (dx != 0 || fx != 0) {
        pos.partForWrite(0).state = PS_CHANGED;
        write_f32(pos, 0, shift_coordinate(read_f32(pos, 0), dx, fx));
    }
    if (dy != 0 || fy != 0) {
        pos.partForWrite(1).state = PS_CHANGED;
        write_f32(pos, 4, shift_coordinate(read_f32(pos, 4), dy, fy));
    }
    if (dz != 0) {
        pos.partForWrite(2).state = PS_CHANGED;
        write_f32(pos, 8, read_f32(pos, 8) + dz);
    }
}

/// A record that can follow a cell in its chain.
bool is_cell_chain_member(const Record* r) { return r && (r->type.is("LAND") || r->type.is("PGRD")); }

/// Moves a LAND by whole cells and raises it by dz game units.
void move_land_record(Record& land, int32_t dx, int32_t dy, float dz) {
    shift_grid(land, find_subrecord(&land, "INTV"), 0, dx, dy);
    // Marked even without a grid, so that a second visit does not raise the
    // heights again.
    ++land.mark;
    if (dz != 0) {
        SubRecord* vhgt = find_subrecord(&land, "VHGT");
        if (holds(vhgt, 4))
            write_f32(*vhgt, 0, static_cast<float>(static_cast<double>(read_f32(*vhgt, 0)) + dz / 8.0));
    }
}

/// Moves a PGRD by whole cells and raises its points by dz game units.
void move_path_grid_record(Record& pgrd, int32_t dx, int32_t dy, float dz) {
    shift_grid(pgrd, find_subrecord(&pgrd, "DATA"), 0, dx, dy);
    ++pgrd.mark;
    if (dz != 0) raise_path_grid(pgrd, dz);
}

/// The process-wide table of moved cells (see fix_door_destinations).
std::vector<MovedCell> g_movedCells;

/// Appends to the moved-cell table, room made 256 entries at a time.
void note_moved_cell(const MovedCell& cell) {
    try {
        if (g_movedCells.size() == g_movedCells.capacity()) g_movedCells.reserve(g_movedCells.size() + 256);
        g_movedCells.push_back(cell);
    } catch (const std::bad_alloc&) {
        fatal_error(kModule, __LINE__, "no memory for the moved-cell table");
    }
}

/// Key of a grid position for the door lookup.
uint64_t grid_key(int32_t x, int32_t y) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(y);
}

/// Length of the leading decimal number of p (digits, optional fraction,
/// optional exponent), 0 when there is none.
size_t decimal_number_length(const char* p) {
    size_t n = 0, digits = 0;
    while (std::isdigit(static_cast<unsigned char>(p[n]))) ++n, ++digits;
    if (p[n] == '.') {
        ++n;
        while (std::isdigit(static_cast<unsigned char>(p[n]))) ++n, ++digits;
    }
    if (digits == 0) return 0;
    if (p[n] == 'e' || p[n] == 'E') {
        size_t e = n + 1;
        if (p[e] == '+' || p[e] == '-') ++e;
        if (std::isdigit(static_cast<unsigned char>(p[e]))) {
            while (std::isdigit(static_cast<unsigned char>(p[e]))) ++e;
            n = e;
        }
    }
    return n;
}

/// Roughly the decimal exponent of a number that decimal_number_length
/// accepted: the count of its integer digits from the first non-zero one,
/// or minus the zeros after the point before the first non-zero digit, plus
/// its exponent. Only the sign matters, to tell a number too large for a
/// double from one too small.
long decimal_magnitude(const char* p, size_t n) {
    size_t i = 0;
    long integerDigits = 0, leadingZeros = 0;
    bool nonZero = false;
    for (; i < n && std::isdigit(static_cast<unsigned char>(p[i])); ++i)
        if (nonZero || p[i] != '0') nonZero = true, ++integerDigits;
    if (i < n && p[i] == '.')
        for (++i; i < n && std::isdigit(static_cast<unsigned char>(p[i])); ++i) {
            if (nonZero) continue;
            if (p[i] == '0') ++leadingZeros;
            else nonZero = true;
        }
    if (!nonZero) return 0;
    long exponent = 0;
    if (i < n) {  // the exponent
        ++i;
        bool negative = false;
        if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
        for (; i < n; ++i) exponent = std::min(exponent * 10 + (p[i] - '0'), 1000000000L);
        if (negative) exponent = -exponent;
    }
    return (integerDigits > 0 ? integerDigits : -leadingZeros) + exponent;
}

}  // namespace

// ---------------------------------------------------------------------------
// Numbers.

int32_t parse_decimal_int(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t v = 0;
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + (*p - '0');
        if (v > limit) v = limit;  // held at the limit, the rest is read past
    }
    return static_cast<int32_t>(negative ? -v : v);
}

float parse_decimal_float(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    size_t n = decimal_number_length(p);
    if (n == 0) return 0;
    double v = 0;
    auto result = std::from_chars(p, p + n, v, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Too small rounds to 0; too large is kept infinite so that callers
        // can refuse it.
        v = decimal_magnitude(p, n) > 0 ? HUGE_VAL : 0.0;
    } else if (result.ec != std::errc()) {
        return 0;
    }
    // Beyond the largest float32 the value is infinite (and refused).
    float f = std::fabs(v) > std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity()
                                                                : static_cast<float>(v);
    return negative ? -f : f;
}

// ---------------------------------------------------------------------------
// Landmass move.

bool LandMove::is_finite() const { return std::isfinite(dz) && std::isfinite(fx) && std::isfinite(fy); }

LandMove read_land_move(const std::vector<std::string>& args) {
    LandMove m;
    size_t n = args.size();
    if (n > 0) m.dx = parse_decimal_int(args[0].c_str());
    if (n > 1) m.dy = parse_decimal_int(args[1].c_str());
    if (n > 2) m.dz = parse_decimal_float(args[2].c_str());
    if (n > 3) m.fx = parse_decimal_float(args[3].c_str());
    if (n > 4) m.fy = parse_decimal_float(args[4].c_str());
    return m;
}

const std::vector<MovedCell>& moved_cells() { return g_movedCells; }

void reset_land_marks(ESM& esm) {
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        if (r && (r->type.is("CELL") || r->type.is("LAND") || r->type.is("PGRD"))) r->mark = 0;
    }
}

void move_land_visitor(Record& record, const std::vector<std::string>& args) {
    LandMove m = read_land_move(args);
    if (m.is_zero() || !m.is_finite()) return;
    // Land and path grids move only with whole cells or height; an offset in
    // x or y alone concerns the cell's references only.
    const bool landToo = m.dx != 0 || m.dy != 0 || m.dz != 0;

    // The walk follows the cell chain only (a cell, its land, its path
    // grid): no other chain holds anything to move, and walking a dialogue
    // group from each of its members would cost its length squared. Every
    // LAND and PGRD visited is marked, so no chain is walked twice.
    Record* r = &record;
    while (r) {
        if (r->mark != 0) return;
        if (r->type.is("CELL")) {
            if (r != &record) return;  // a cell heads its own chain
            move_cell(*r, m.dx, m.dy, m.dz, m.fx, m.fy);
        } else if (r->type.is("LAND")) {
            if (landToo) move_land_record(*r, m.dx, m.dy, m.dz);
        } else if (r->type.is("PGRD")) {
            if (landToo) move_path_grid_record(*r, m.dx, m.dy, m.dz);
        } else {
            return;
        }
        if (!landToo) return;
        r = is_cell_chain_member(r->next) ? r->next : nullptr;
    }
}

void move_cell(Record& cell, int32_t dx, int32_t dy, float dz, float fx, float fy) {
    if (!cell.type.is("CELL")) return;
    SubRecord* data = find_subrecord(&cell, "DATA");
    if (!holds(data, 12)) return;           // no grid to move
    if (read_i32(*data, 0) & 1) return;     // interior

    note_moved_cell({read_i32(*data, 4), read_i32(*data, 8), dx, dy, dz, fx, fy});
    // The new grid must reach the output even when the cell was reference
    // data: its land and path grid are written only as part of its chain.
    shift_grid(cell, data, 4, dx, dy);

    for (int i = 0; i < cell.subCount(); ++i) {
        SubRecord* ref = &cell.subRecords[i];
        if (!ref->type.is("FRMR") || ref->blockPrev != -1) continue;
        SubRecord* pos = find_in_block(ref, "DATA");
        if (!holds(pos, 12)) continue;
        shift_position(*pos, dx, dy, dz, fx, fy);
        keep_subrecord(ref);
    }
}

void raise_path_grid(Record& pgrd, float dz) {
    if (dz == 0) return;
    SubRecord* pgrp = find_subrecord(&pgrd, "PGRP");
    int count = path_grid_point_count(pgrp);
    for (int i = 0; i < count; ++i) {
        uint8_t* entry = pgrp->data + static_cast<size_t>(i) * kPathGridPointSize;
        PathGridPoint p = path_grid_read_point(entry);
        p.z = trunc_to_i32(static_cast<double>(p.z) + dz);
        path_grid_write_point(entry, p);
    }
}

void fix_door_destinations(ESM& esm) {
    if (g_movedCells.empty()) return;

    // The first cell moved from each old grid position decides.
    std::unordered_map<uint64_t, size_t> firstMoved;
    for (size_t i = 0; i < g_movedCells.size(); ++i)
        firstMoved.emplace(grid_key(g_movedCells[i].oldGridX, g_movedCells[i].oldGridY), i);

    for (int i = 0; i < esm.recordCount; ++i) {
        Record* cell = esm.records[i].get();
        if (!cell || !cell->type.is("CELL")) continue;
        for (SubRecord* ref = find_subrecord(cell, "FRMR"); ref; ref = find_subrecord(cell, "FRMR", ref)) {
            if (find_in_block(ref, "DNAM")) continue;  // the door leads into an interior
            SubRecord* dest = find_in_block(ref, "DODT");
            if (!holds(dest, 12)) continue;
            int32_t gx = 0, gy = 0;
            if (!grid_of(read_f32(*dest, 0), gx) || !grid_of(read_f32(*dest, 4), gy)) continue;
            auto it = firstMoved.find(grid_key(gx, gy));
            if (it == firstMoved.end()) continue;
            const MovedCell& m = g_movedCells[it->second];
            shift_position(*dest, m.dx, m.dy, m.dz, m.fx, m.fy);
            ref = keep_subrecord(ref);
        }
    }

    g_movedCells.clear();
    g_movedCells.shrink_to_fit();
}

void option_move_land(ESM& esm, const char* data) {
    if (!data) return;
    auto list = parse_pattern_list(data);
    if (!list) return;
    for (const PatternGroup& g : list->groups) {
        if (g.recordPatterns.empty()) continue;  // selects nothing
        if (!read_land_move(g.subrecordPatterns).is_finite()) {
            error_printf("--move_land: an offset in \"%s\" is too large for a 32-bit float; nothing moved\n",
                         data);
            return;
        }
    }
    reset_land_marks(esm);
    for_each_matching_record(esm, data, move_land_visitor);
    fix_door_destinations(esm);
}

// ---------------------------------------------------------------------------
// Height maps.

bool decode_heights(const SubRecord* vhgt, HeightTable& heights) {
    if (!vhgt || !vhgt->type.is("VHGT")) return false;
    const uint32_t size = vhgt->data ? vhgt->size : 0;
    auto diff = [&](int r, int c) -> int {
        uint32_t at = 4 + static_cast<uint32_t>(kLandSide * r + c);
        return at < size ? static_cast<int8_t>(vhgt->data[at]) : 0;
    };
    float offset = size >= 4 ? read_f32(*vhgt, 0) : 0.0f;
    // Sums wrap to 16 bits, as the table holds them.
    heights[0][0] = static_cast<int16_t>(trunc_to_i32(offset));
    for (int r = 1; r < kLandSide; ++r) heights[r][0] = static_cast<int16_t>(heights[r - 1][0] + diff(r, 0));
    for (int r = 0; r < kLandSide; ++r)
        for (int c = 1; c < kLandSide; ++c) heights[r][c] = static_cast<int16_t>(heights[r][c - 1] + diff(r, c));
    return size >= kVhgtSize;
}

float bilinear(float a, float b, float c, float d, int n, float px, float py) {
    float hx = px / static_cast<float>(n);
    float hy = py / static_cast<float>(n);
    double x = hx, y = hy;
    return static_cast<float>(a * (1 - x) * (1 - y) + b * x * (1 - y) + c * (1 - x) * y + d * x * y);
}

HeightMapArgs read_height_map_args(const std::vector<std::string>& args) {
    HeightMapArgs h;
    size_t n = args.size();
    if (n > 0) h.scale = parse_decimal_int(args[0].c_str());
    if (n > 1) h.low = parse_decimal_int(args[1].c_str()) / 8;
    if (n > 2) h.high = parse_decimal_int(args[2].c_str()) / 8;
    return h;
}

std::string height_map_args_problem(const HeightMapArgs& args) {
    char line[160];
    if (args.scale < 0) {
        std::snprintf(line, sizeof line, "--height_map: the scale %d is negative; no height map written\n",
                      args.scale);
        return line;
    }
    if (args.scale > kMaxHeightMapScale) {
        std::snprintf(line, sizeof line,
                      "--height_map: the scale %d is above the largest, %d; no height map written\n",
                      args.scale, kMaxHeightMapScale);
        return line;
    }
    return {};
}

namespace {

/// The range's step per grey level and the palette position of height 0.
struct GreyScale {
    float low = 0;
    float high = 0;
    float step = 0;
    float water = 0;
};

GreyScale grey_scale(const HeightMapArgs& args) {
    GreyScale g;
    g.low = static_cast<float>(args.low);
    g.high = static_cast<float>(args.high);
    g.step = static_cast<float>(static_cast<double>(args.high) - args.low) / 256.0f;
    // A range of width 0 has no step; every height is then below, above or
    // at its one value, which reads as grey level 0.
    g.water = g.step != 0 ? -g.low / g.step : 0.0f;
    return g;
}

/// The grey level of a height.
uint8_t grey_level(float v, const GreyScale& g) {
    if (v < g.low) return 0;
    if (v > g.high) return 255;
    if (!(g.step > 0)) return 0;
    float q = (v - g.low) / g.step;
    if (!(q < 255.0f)) return 255;
    return static_cast<uint8_t>(static_cast<int>(q));
}

void put_u16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

/// The first record of the chain from `record` that has a VHGT: the record
/// itself, or for a cell its land. Only cell chains are followed; no other
/// chain holds land.
Record* land_of(Record& record, SubRecord*& vhgt) {
    Record* r = &record;
    const bool cellChain = record.type.is("CELL") || is_cell_chain_member(&record);
    // Each step moves to a LAND or PGRD; a chain holds no more of them than
    // the ESM has records.
    int limit = record.esm ? record.esm->recordCount : 1 << 20;
    for (int steps = 0; r && steps <= limit; ++steps) {
        if ((vhgt = find_subrecord(r, "VHGT"))) return r;
        if (!cellChain || !is_cell_chain_member(r->next)) break;
        r = r->next;
    }
    vhgt = nullptr;
    return nullptr;
}

}  // namespace

std::vector<uint8_t> height_map_pixels(const HeightTable& heights, const HeightMapArgs& args) {
    QW_ASSERT(args.scale >= 0 && args.scale <= kMaxHeightMapScale, kModule);
    const int scale = args.scale;
    const size_t side = static_cast<size_t>(64) * scale;
    std::vector<uint8_t> pixels;
    try {
        pixels.resize(side * side);
    } catch (const std::bad_alloc&) {
        fatal_error(kModule, __LINE__, "no memory for the height map");
    }
    const GreyScale g = grey_scale(args);
    for (int r = 1; r < kLandSide; ++r)
        for (int c = 1; c < kLandSide; ++c)
            for (int w = 0; w < scale; ++w) {
                const size_t row = static_cast<size_t>(r - 1) * scale + w;
                uint8_t* line = pixels.data() + row * side + static_cast<size_t>(c - 1) * scale;
                for (int a = 0; a < scale; ++a) {
                    float v = bilinear(heights[r][c - 1], heights[r][c], heights[r - 1][c - 1], heights[r - 1][c],
                                       scale, static_cast<float>(a), static_cast<float>(scale - 1 - w));
                    line[a] = grey_level(v, g);
                }
            }
    return pixels;
}

std::vector<uint8_t> height_map_palette(const HeightMapArgs& args) {
    const GreyScale g = grey_scale(args);
    std::vector<uint8_t> palette(1024, 0);
    for (int i = 0; i < 256; ++i) {
        uint8_t* e = &palette[static_cast<size_t>(i) * 4];
        e[0] = static_cast<float>(i) > g.water ? static_cast<uint8_t>(i) : 64;  // blue
        e[1] = static_cast<uint8_t>(i);                                         // green
        e[2] = static_cast<uint8_t>(i);                                         // red
        e[3] = 0;
    }
    return palette;
}

std::vector<uint8_t> bitmap_file_bytes(int side, const std::vector<uint8_t>& palette,
                                       const std::vector<uint8_t>& pixels) {
    QW_ASSERT(side >= 0 && side % 4 == 0, kModule);
    QW_ASSERT(palette.size() == 1024, kModule);
    const uint64_t area = static_cast<uint64_t>(side) * static_cast<uint64_t>(side);
    QW_ASSERT(pixels.size() == area && area + kBitmapPixelOffset <= 0xffffffffu, kModule);
    // Made at its full size at once: the header, then the palette and the
    // pixels copied in behind it.
    std::vector<uint8_t> b(54 + palette.size() + pixels.size(), 0);
    b[0] = 'B';
    b[1] = 'M';
    put_u32(b, 2, static_cast<uint32_t>(area + kBitmapPixelOffset));  // file size
    put_u32(b, 10, kBitmapPixelOffset);                                  // offset of the pixels
    put_u32(b, 14, 40);                                                  // information header size
    put_u32(b, 18, static_cast<uint32_t>(side));                         // width
    put_u32(b, 22, static_cast<uint32_t>(side));                         // height: rows bottom-up
    put_u16(b, 26, 1);                                                   // planes
    put_u16(b, 28, 8);                                                   // bits per pixel
    put_u32(b, 30, 0);                                                   // no compression
    put_u32(b, 34, static_cast<uint32_t>(area));                         // image size
    put_u32(b, 38, 7874);                                                // pixels per metre
    put_u32(b, 42, 7874);
    std::copy(palette.begin(), palette.end(), b.begin() + 54);
    std::copy(pixels.begin(), pixels.end(), b.begin() + 54 + static_cast<std::ptrdiff_t>(palette.size()));
    return b;
}

namespace {

/// Set when a height map of the running option could not be written.
bool g_heightMapFailed = false;

}  // namespace

bool height_map_write(const char* name, const std::vector<uint8_t>& bytes) {
    WriteOptions options;
    options.mode = "wb";
    const WriteResult r = file_replace(name, options, [&](std::FILE* f) {
        return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    });
    WriteMessages messages;
    messages.isInput = "Height map %s is an input file of this run: not written\n";
    messages.cannotOpen = "Cannot create the height map %s\n";
    // A short fwrite leaves the stream in error; a cut picture is worse
    // than none, so the old one stays.
    messages.cannotWrite = "Cannot write the height map %s: %s\n";
    messages.unknownError = EIO;
    return report_write(name, r, messages);
}

void height_map_visitor(Record& record, const std::vector<std::string>& args) {
    const HeightMapArgs h = read_height_map_args(args);
    if (std::string problem = height_map_args_problem(h); !problem.empty()) {
        error_printf("%s", problem.c_str());
        return;
    }
    SubRecord* vhgt = nullptr;
    Record* land = land_of(record, vhgt);
    if (!land) return;

    HeightTable heights = {};
    if (!decode_heights(vhgt, heights)) {
        const char* source = source_name(vhgt->source);
        error_printf("%s: the VHGT of %s has %u bytes, %u are needed; no height map written\n",
                     source ? source : "(no file)", land->id, vhgt->size, kVhgtSize);
        return;
    }
    SubRecord* intv = find_subrecord(land, "INTV");
    if (!holds(intv, 8)) return;

    const int side = 64 * h.scale;
    std::vector<uint8_t> bytes = bitmap_file_bytes(side, height_map_palette(h), height_map_pixels(heights, h));

    char name[64];
    std::snprintf(name, sizeof name, "Height_%d_%d.bmp", read_i32(*intv, 0), read_i32(*intv, 4));
    if (!height_map_write(name, bytes)) g_heightMapFailed = true;
}

bool option_height_map(ESM& esm, const char* data) {
    if (!data) return true;
    auto list = parse_pattern_list(data);
    if (!list) return true;
    for (const PatternGroup& g : list->groups) {
        if (g.recordPatterns.empty()) continue;  // selects nothing
        if (std::string problem = height_map_args_problem(read_height_map_args(g.subrecordPatterns));
            !problem.empty()) {
            error_printf("%s", problem.c_str());
            return true;
        }
    }
    g_heightMapFailed = false;
    for_each_matching_record(esm, data, height_map_visitor);
    return !g_heightMapFailed;
}
