// The world's names and counts, and the entry points that make its files.
#include "worldgen.h"

namespace worldgen {

/// The ID of record i of a type, made so that no two IDs of the world clash
/// across types.
std::string make_name(const char* type, int i, Rng& r) {
    const std::string t(type);
    if (t == "STAT") return (r.chance(0.5) ? "in_" : "ex_") + r.pick(kCultures) + "_" + r.pick(kPieces) + "_" + num(i, 4);
    if (t == "DOOR") return "door_" + r.pick(kCultures) + "_" + num(i, 3);
    if (t == "ACTI") return "active_" + word(r, 2) + "_" + num(i, 3);
    if (t == "CONT") return "contain_" + r.pick(kPieces) + "_" + num(i, 3);
    if (t == "LIGH") return "light_" + r.pick(kCultures) + "_" + num(i, 3);
    if (t == "NPC_") return word(r, 2) + "_" + word(r, 2) + num(i, 4);
    if (t == "CREA") return "cr_" + word(r, 2) + "_" + num(i, 4);
    if (t == "SPEL") return "sp_" + word(r, 2) + "_" + num(i, 3);
    if (t == "ENCH") return "en_" + word(r, 2) + "_" + num(i, 3);
    if (t == "BODY") return "b_n_" + word(r, 1) + "_" + num(i, 4);
    if (t == "SCPT") return "script" + capitalised(word(r, 2)) + num(i, 3);
    if (t == "SOUN") return "snd " + word(r, 2) + " " + num(i, 3);
    if (t == "LEVI") return "l_it_" + word(r, 2) + "_" + num(i, 3);
    if (t == "LEVC") return "l_cr_" + word(r, 2) + "_" + num(i, 3);
    if (t == "GLOB") return "glob_" + word(r, 2) + num(i, 2);
    if (t == "CLAS") return capitalised(word(r, 2)) + " class" + num(i, 2);
    if (t == "FACT") return capitalised(word(r, 2)) + " Order" + num(i, 2);
    if (t == "RACE") return capitalised(word(r, 2)) + " Folk" + num(i, 2);
    if (t == "REGN") return (i < static_cast<int>(kRegions.size()) ? kRegions[i] : capitalised(word(r, 2))) + " Region" + (i < static_cast<int>(kRegions.size()) ? "" : num(i, 2));
    if (t == "BSGN") return "The " + capitalised(word(r, 2)) + num(i, 2);
    if (t == "LTEX") return "tx_" + word(r, 2) + "_" + num(i, 3);
    if (t == "GMST") return std::string(i % 3 == 0 ? "s" : i % 3 == 1 ? "i" : "f") + capitalised(word(r, 3)) + num(i, 4);
    if (t == "DIAL") return word(r, 1) + " " + word(r, 2) + " " + num(i, 4);
    // Items.
    std::string low = t;
    for (char& c : low) c = static_cast<char>(c - 'A' + 'a');
    return low + "_" + r.pick(kCultures) + "_" + word(r, 1) + "_" + num(i, 4);
}

/// Distributes `total` among `n` slots: at least one each, heavy-tailed.
std::vector<int> distribute(Rng& r, int total, int n) {
    std::vector<int> out(static_cast<size_t>(n), 1);
    if (n <= 0) return out;
    std::vector<double> w(static_cast<size_t>(n));
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        double u = r.unit();
        w[i] = 1.0 / (0.08 + u * u);  // a few topics get many responses
        sum += w[i];
    }
    int left = total - n;
    int given = 0;
    for (int i = 0; i < n && left > 0; ++i) {
        int k = static_cast<int>(left * w[i] / sum);
        out[i] += k;
        given += k;
    }
    for (int i = 0; given < left; i = (i + 1) % n, ++given) ++out[i];
    return out;
}

World make_world(uint64_t seed, double scale) {
    World w;
    w.seed = seed;
    w.scale = scale;
    for (const BaseCount& b : kBaseCounts) w.counts[b.type] = scaled(b.count, scale);
    // Exterior cells are those with land; the rest of the cells are interiors.
    const int land = w.count("LAND");
    if (w.counts["CELL"] <= land) w.counts["CELL"] = land + 1;
    if (w.counts["PGRD"] > w.counts["CELL"]) w.counts["PGRD"] = w.counts["CELL"];

    for (const BaseCount& b : kBaseCounts) {
        const std::string t = b.type;
        if (t == "CELL" || t == "LAND" || t == "PGRD" || t == "INFO" || t == "SKIL" || t == "MGEF" ||
            t == "SNDG")
            continue;
        std::vector<std::string>& v = w.names[t];
        for (int i = 0; i < w.count(b.type); ++i) {
            Rng r(stream_seed(seed, kind("NAME"), static_cast<uint64_t>(i) * 64 + (&b - kBaseCounts)));
            v.push_back(make_name(b.type, i, r));
        }
    }
    for (const char* t : kItemTypes)
        for (const std::string& n : w.list(t)) w.items.push_back(n);
    w.ltex = w.list("LTEX");

    // Exterior cells on a spiral around the origin, then interiors.
    Rng r(stream_seed(seed, kind("CELL"), 0));
    uint32_t nextRef = 1;
    int x = 0, y = 0, dx = 1, dy = 0, run = 1, step = 0, turns = 0;
    for (int i = 0; i < w.count("CELL"); ++i) {
        CellInfo c;
        c.interior = i >= land;
        if (!c.interior) {
            c.x = x;
            c.y = y;
            c.region = r.pick(w.list("REGN"));
            if (r.chance(0.06) || (x == 0 && y == 0)) c.name = capitalised(word(r, 2)) + " " + num(i, 4);
            c.land = i;
            w.landCell.push_back(i);
            c.refCount = r.range(40, 120);
            // Next grid position on the spiral.
            x += dx;
            y += dy;
            if (++step == run) {
                step = 0;
                std::swap(dx, dy);
                dx = -dx;
                if (++turns % 2 == 0) ++run;
            }
        } else {
            c.name = capitalised(word(r, 2)) + ", " + capitalised(r.pick(kPieces)) + " " + num(i, 4);
            c.refCount = r.range(60, 180);
        }
        c.firstRef = nextRef;
        nextRef += static_cast<uint32_t>(c.refCount);
        w.cells.push_back(std::move(c));
    }
    // Path grids: every interior and the first exteriors, up to the count.
    const int pgrds = w.count("PGRD");
    for (int i = static_cast<int>(w.cells.size()) - 1; i >= 0 && static_cast<int>(w.pgrdCell.size()) < pgrds; --i) {
        if (w.cells[i].interior || i % 2 == 0) w.pgrdCell.push_back(i);
    }
    for (int i = 0; i < static_cast<int>(w.cells.size()) && static_cast<int>(w.pgrdCell.size()) < pgrds; ++i)
        if (w.cells[i].pgrd < 0 && !w.cells[i].interior && i % 2 == 1) w.pgrdCell.push_back(i);
    std::sort(w.pgrdCell.begin(), w.pgrdCell.end());
    for (size_t k = 0; k < w.pgrdCell.size(); ++k) w.cells[w.pgrdCell[k]].pgrd = static_cast<int>(k);

    // Topics: journals, a few greetings, persuasion and voice, the rest
    // ordinary topics; responses shared out heavy-tailed.
    const std::vector<std::string>& dials = w.list("DIAL");
    const int nd = static_cast<int>(dials.size());
    std::vector<int> per = distribute(r, w.count("INFO") < nd ? nd : w.count("INFO"), nd);
    w.counts["INFO"] = 0;
    for (int i = 0; i < nd; ++i) {
        Topic t;
        t.name = dials[i];
        t.type = i < nd / 5 ? 4 : (i % 97 == 1 ? 2 : i % 89 == 2 ? 3 : i % 83 == 3 ? 1 : 0);
        t.firstInfo = w.counts["INFO"];
        Rng ri(stream_seed(seed, kind("INAM"), static_cast<uint64_t>(i)));
        for (int k = 0; k < per[i]; ++k) t.infos.push_back(response_id(ri) + num(k % 100, 2));
        w.counts["INFO"] += per[i];
        w.topics.push_back(std::move(t));
    }
    for (int i = 0; i < 4096; ++i) w.hotOrder.push_back(i);
    for (int i = 4095; i > 0; --i) std::swap(w.hotOrder[i], w.hotOrder[r.below(i + 1)]);
    return w;
}

/// The name of plugin p (1-based).
std::string plugin_name(int p) { return "Plugin_" + num(p, 3) + ".esp"; }

/// Makes the master and the plugins, handing each file to `sink` as soon as
/// it is complete (the master first).
void generate(const Options& o, const std::function<void(FileOut&)>& sink) {
    World w = make_world(o.seed, o.scale);
    uint64_t masterSize = 0;
    {
        FileOut m = write_master(w, o.masterName);
        masterSize = m.bytes.size();
        sink(m);
    }
    for (int p = 1; p <= o.plugins; ++p) {
        FileOut f = write_plugin(w, p, o.plugins, plugin_name(p), o.masterName, masterSize);
        sink(f);
    }
}

/// The one-cell test: a master "BigCell.esm" whose one interior cell holds n
/// references, and a plugin "BigCell.esp" that moves a quarter of them (same
/// object index, master byte 1) and adds another quarter of new references
/// of its own base objects, whose object indices collide with the master's.
void generate_big_cell(int n, uint64_t seed, const std::function<void(FileOut&)>& sink) {
    Rng r(stream_seed(seed, kind("BIGC"), static_cast<uint64_t>(n)));
    const int statics = 200;
    auto base = [](const char* prefix, int i) { return std::string(prefix) + num(i, 4); };
    std::vector<Ref> refs(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        Ref& f = refs[static_cast<size_t>(k)];
        f.word = static_cast<uint32_t>(k + 1);
        f.base = base("in_big_piece_", r.below(statics));
        for (int a = 0; a < 3; ++a) f.pos[a] = r.frange(-20000, 20000);
        f.pos[5] = r.frange(0, 6.28);
        if (r.chance(0.15)) f.scale = r.frange(0.5, 2);
    }
    auto cell = [](const std::vector<Ref>& list, uint32_t nam0) {
        Rec c("CELL");
        c.text("NAME", "Big Hall, Everything In It");
        c.add("DATA", Data().u32(1).i32(0).i32(0)).add("AMBI", Data().u32(0x303030).u32(0x606060).u32(0x101010).f32(0.5f));
        if (nam0) c.add("NAM0", Data().u32(nam0));
        for (const Ref& f : list) f.append_to(c);
        return c;
    };
    FileOut m;
    m.name = "BigCell.esm";
    m.write(header(true, "One cell with many references", statics + 1, {}));
    for (int i = 0; i < statics; ++i) m.write(Rec("STAT").text("NAME", base("in_big_piece_", i)).text("MODL", "x\\big.nif"));
    m.write(cell(refs, static_cast<uint32_t>(n)));
    const uint64_t masterSize = m.bytes.size();
    sink(m);

    std::vector<Ref> changes;
    std::vector<int> order(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) order[static_cast<size_t>(k)] = k;
    for (int k = n - 1; k > 0; --k) std::swap(order[static_cast<size_t>(k)], order[static_cast<size_t>(r.below(k + 1))]);
    for (int k = 0; k < n / 4; ++k) {
        Ref f = refs[static_cast<size_t>(order[static_cast<size_t>(k)])];
        f.word |= 1u << 24;
        f.pos[0] += r.frange(-300, 300);
        f.pos[1] += r.frange(-300, 300);
        changes.push_back(f);
    }
    const int newStatics = 50;
    for (int k = 0; k < n / 4; ++k) {
        Ref f;
        f.word = static_cast<uint32_t>(k + 1);
        f.base = base("in_added_piece_", r.below(newStatics));
        for (int a = 0; a < 3; ++a) f.pos[a] = r.frange(-20000, 20000);
        changes.push_back(f);
    }
    FileOut p;
    p.name = "BigCell.esp";
    p.write(header(false, "Moves and adds references of the big cell", newStatics + 1, {{m.name, masterSize}}));
    for (int i = 0; i < newStatics; ++i) p.write(Rec("STAT").text("NAME", base("in_added_piece_", i)).text("MODL", "x\\added.nif"));
    p.write(cell(changes, static_cast<uint32_t>(n / 4)));
    sink(p);
}

/// The number of master records of each type the generator makes at a scale.
std::map<std::string, int> master_counts(double scale, uint64_t seed) {
    World w = make_world(seed, scale);
    std::map<std::string, int> c = w.counts;
    c["TES3"] = 1;
    return c;
}

}  // namespace worldgen
