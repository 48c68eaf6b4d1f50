// Cells, their references, land and path grids.
#include "worldgen.h"

namespace worldgen {

/// Where a door of a cell leads: a position in another cell.
void door_to(const World& w, Rng& r, Ref& ref) {
    ref.door = true;
    const CellInfo& to = w.cells[static_cast<size_t>(r.below(static_cast<int>(w.cells.size())))];
    if (to.interior) {
        ref.destCell = to.name;
        for (int k = 0; k < 3; ++k) ref.dest[k] = r.frange(-2000, 2000);
    } else {
        // Exterior targets are world coordinates with 8192 units to a cell: for to.x = -1 the door
        // leads to an x between -8192 and 0.
        ref.dest[0] = to.x * 8192.0f + r.frange(0, 8192);
        ref.dest[1] = to.y * 8192.0f + r.frange(0, 8192);
        ref.dest[2] = r.frange(0, 2000);
    }
    ref.dest[5] = r.frange(0, 6.28);
}

/// The references of master cell c, in order.
std::vector<Ref> cell_refs(const World& w, int c) {
    const CellInfo& cell = w.cells[static_cast<size_t>(c)];
    // The stream depends on the seed and c alone, so write_plugin gets the same references back
    // when it calls this again. A draw added or moved here would change the references that come
    // after it.
    Rng r(stream_seed(w.seed, kind("REFS"), static_cast<uint64_t>(c)));
    std::vector<Ref> refs(static_cast<size_t>(cell.refCount));
    for (int k = 0; k < cell.refCount; ++k) {
        Ref& f = refs[static_cast<size_t>(k)];
        f.word = cell.firstRef + static_cast<uint32_t>(k);
        // One roll, tested against rising limits, picks the type: in an interior, 72 is past the
        // statics (55) and the items (70) and gives a light. It is drawn for doors too, which
        // ignore it.
        const int what = r.below(100);
        if (cell.interior) {
            if (k < 3) {
                f.base = r.pick(w.list("DOOR"));
                door_to(w, r, f);
                if (r.chance(0.3)) f.lock = static_cast<float>(r.range(10, 100));
            } else if (what < 55) f.base = r.pick(w.list("STAT"));
            else if (what < 70) f.base = r.pick(w.items);
            else if (what < 78) f.base = r.pick(w.list("LIGH"));
            else if (what < 86) {
                f.base = r.pick(w.list("CONT"));
                if (r.chance(0.5)) f.owner = r.pick(w.list("NPC_"));
            } else if (what < 94) f.base = r.pick(w.list("NPC_"));
            else f.base = r.pick(w.list("ACTI"));
            for (int q = 0; q < 3; ++q) f.pos[q] = r.frange(-3000, 3000);
        } else {
            if (k == 0 && r.chance(0.4)) {
                f.base = r.pick(w.list("DOOR"));
                door_to(w, r, f);
            } else if (what < 80) f.base = r.pick(w.list("STAT"));
            else if (what < 90) f.base = r.pick(w.list("CREA"));
            else f.base = r.pick(w.list("CONT"));
            f.pos[0] = cell.x * 8192.0f + r.frange(0, 8192);
            f.pos[1] = cell.y * 8192.0f + r.frange(0, 8192);
            f.pos[2] = r.frange(-200, 3000);
        }
        f.pos[5] = r.frange(0, 6.28);
        if (r.chance(0.15)) f.scale = r.frange(0.5, 2.0);
    }
    return refs;
}

/// The subrecords of a cell before its references.
Rec cell_head(const World& w, int c) {
    const CellInfo& cell = w.cells[static_cast<size_t>(c)];
    Rng r(stream_seed(w.seed, kind("CHED"), static_cast<uint64_t>(c)));
    Rec rec("CELL");
    rec.text("NAME", cell.name);
    if (cell.interior) {
        const bool water = r.chance(0.3);
        // Water adds 2 to the interior's 1, and the same draw decides whether a WHGT follows. An
        // interior has no place on the grid, so both coordinates are 0.
        rec.add("DATA", Data().u32(water ? 3 : 1).i32(0).i32(0));
        if (water) rec.add("WHGT", Data().f32(r.frange(-500, 500)));
        rec.add("AMBI", Data().u32(static_cast<uint32_t>(r.next())).u32(static_cast<uint32_t>(r.next()))
                            .u32(static_cast<uint32_t>(r.next())).f32(r.frange(0, 1)));
    } else {
        rec.add("DATA", Data().u32(0).i32(cell.x).i32(cell.y)).text("RGNN", cell.region);
        rec.add("NAM5", Data().u32(static_cast<uint32_t>(r.next() & 0xffffff)));
    }
    return rec;
}

Rec make_cell(const World& w, int c) {
    Rec rec = cell_head(w, c);
    std::vector<Ref> refs = cell_refs(w, c);
    rec.add("NAM0", Data().u32(static_cast<uint32_t>(refs.size())));
    for (const Ref& f : refs) f.append_to(rec);
    return rec;
}

/// Land of one exterior cell: heights from a smooth function of the world
/// position, normals from the heights, colours and textures by height.
Rec make_land(int x, int y, uint64_t stream, const std::vector<int>& textures) {
    // This stream feeds only the colour noise and the texture choice. Heights depend on the
    // position alone, so that neighbouring cells join whatever their streams.
    Rng r(stream);
    auto height = [&](int gx, int gy) {  // in units of 8 game units
        const double u = gx / 64.0, v = gy / 64.0;
        double h = 120 * std::sin(u * 0.7) * std::cos(v * 0.6) + 60 * std::sin(u * 2.3 + v * 1.7) +
                   25 * std::cos(u * 5.1 - v * 4.3) - 20;
        return static_cast<int>(h);
    };
    int hs[65][65];
    // Sample 64 of one cell is sample 0 of the next, since x * 64 + 64 equals (x + 1) * 64, so
    // both records get the same heights along their common border.
    for (int j = 0; j < 65; ++j)
        for (int i = 0; i < 65; ++i) hs[j][i] = height(x * 64 + i, y * 64 + j);
    Data vhgt;
    vhgt.f32(static_cast<float>(hs[0][0] * 8));
    int rowStart = hs[0][0];
    for (int j = 0; j < 65; ++j) {
        // Heights are stored as steps, each from the sample before it, and at the start of a row
        // from the start of the row above. A first row of 10, 12, 9 gives 0, 2, -3; a second row
        // starting at 11 gives 1.
        int prev = j == 0 ? rowStart : hs[j - 1][0];
        for (int i = 0; i < 65; ++i) {
            int d = hs[j][i] - prev;
            // A step has to fit a signed byte. prev follows the written steps, not the wanted
            // heights, so a rise of 200 would be written as 127 and the missing 73 made up at the
            // next sample.
            d = std::clamp(d, -127, 127);
            vhgt.u8(static_cast<uint32_t>(static_cast<int8_t>(d)) & 0xff);
            prev += d;
            // The next row takes its first step from this sample, so it must hold the height the
            // written steps add up to.
            if (i == 0) hs[j][0] = prev;
        }
    }
    vhgt.zeros(3);
    Data vnml, vclr, wnam, vtex;
    for (int j = 0; j < 65; ++j)
        for (int i = 0; i < 65; ++i) {
            const int dx = hs[j][std::min(i + 1, 64)] - hs[j][std::max(i - 1, 0)];
            const int dy = hs[std::min(j + 1, 64)][i] - hs[std::max(j - 1, 0)][i];
            vnml.u8(static_cast<uint32_t>(std::clamp(-dx * 4, -127, 127)) & 0xff)
                .u8(static_cast<uint32_t>(std::clamp(-dy * 4, -127, 127)) & 0xff).u8(120);
            const int h = hs[j][i];
            vclr.u8(static_cast<uint32_t>(std::clamp(150 + h / 3, 0, 255)))
                .u8(static_cast<uint32_t>(std::clamp(140 + h / 4, 0, 255)))
                .u8(static_cast<uint32_t>(std::clamp(110 + h / 5 + r.below(8), 0, 255)));
        }
    for (int j = 0; j < 9; ++j)
        for (int i = 0; i < 9; ++i) wnam.u8(static_cast<uint32_t>(static_cast<int8_t>(std::clamp(hs[j * 8][i * 8] / 16, -128, 127))) & 0xff);
    const int nt = static_cast<int>(textures.size());
    for (int k = 0; k < 256; ++k) {
        // Each of the 16 by 16 texture squares takes the height at its first corner, four samples
        // apart: k = 37 is row 2, column 5, and reads hs[8][20].
        const int h = hs[(k / 16) * 4][(k % 16) * 4];
        // Bands of 25 height units take the textures in turn, and the random part blurs their
        // edges. With h = 50, a draw of 10 and six textures, 260 / 25 is 10 and 10 % 6 picks
        // textures[4]. Stored numbers are the texture index plus one, which leaves 0 for no
        // texture.
        int t = nt == 0 ? 0 : textures[static_cast<size_t>((h + 200 + r.below(40)) / 25 % nt)] + 1;
        vtex.u16(static_cast<uint32_t>(t));
    }
    Rec rec("LAND");
    rec.add("INTV", Data().i32(x).i32(y)).add("DATA", Data().u32(9)).add("VNML", vnml).add("VHGT", vhgt)
        .add("WNAM", wnam).add("VCLR", vclr).add("VTEX", vtex);
    return rec;
}

/// The textures a master land record draws from (indices into the LTEX list).
std::vector<int> land_textures(const World& w, int land) {
    Rng r(stream_seed(w.seed, kind("LTXS"), static_cast<uint64_t>(land)));
    std::vector<int> t;
    const int n = static_cast<int>(w.ltex.size());
    for (int k = 0; k < 6; ++k) t.push_back(r.below(n));
    return t;
}

Rec master_land(const World& w, int land) {
    const CellInfo& c = w.cells[static_cast<size_t>(w.landCell[static_cast<size_t>(land)])];
    return make_land(c.x, c.y, stream_seed(w.seed, kind("LAND"), static_cast<uint64_t>(land)), land_textures(w, land));
}



// Kept apart from the record so that write_plugin can rebuild the master's grid and extend it
// before it is written.
Grid pgrd_grid(const World& w, int p) {
    const CellInfo& c = w.cells[static_cast<size_t>(w.pgrdCell[static_cast<size_t>(p)])];
    Rng r(stream_seed(w.seed, kind("PGRD"), static_cast<uint64_t>(p)));
    Grid g;
    const int n = r.range(10, 90);
    const int ox = c.interior ? -2000 : c.x * 8192, oy = c.interior ? -2000 : c.y * 8192;
    const int span = c.interior ? 4000 : 8192;
    for (int k = 0; k < n; ++k) g.add(ox + r.below(span), oy + r.below(span), r.range(0, 1500));
    // Joining each point to an earlier one leaves no point outside the net; the loop after it asks
    // for n / 3 more links between random points.
    for (int k = 1; k < n; ++k) g.connect(k, r.below(k));
    for (int k = n / 3; k > 0; --k) g.connect(r.below(n), r.below(n));
    return g;
}

// PGRC is one flat list of link targets, divided only by the link count in each point's PGRP
// entry, so both must be filled in the same point order. With counts 2, 1 and 3, the links of the
// third point start at entry 3. The count is a single byte, which limits a point to 255 links.
Rec grid_record(const std::string& name, int x, int y, const Grid& g) {
    Data pgrp, pgrc;
    for (size_t k = 0; k < g.points.size(); ++k) {
        pgrp.i32(g.points[k][0]).i32(g.points[k][1]).i32(g.points[k][2]).u8(1)
            .u8(static_cast<uint32_t>(g.links[k].size())).u16(0);
        for (int l : g.links[k]) pgrc.i32(l);
    }
    Rec rec("PGRD");
    rec.add("DATA", Data().i32(x).i32(y).u16(1024).u16(static_cast<uint32_t>(g.points.size()))).text("NAME", name)
        .add("PGRP", pgrp).add("PGRC", pgrc);
    return rec;
}

Rec master_pgrd(const World& w, int p) {
    const CellInfo& c = w.cells[static_cast<size_t>(w.pgrdCell[static_cast<size_t>(p)])];
    return grid_record(c.name, c.interior ? 0 : c.x, c.interior ? 0 : c.y, pgrd_grid(w, p));
}

}  // namespace worldgen
