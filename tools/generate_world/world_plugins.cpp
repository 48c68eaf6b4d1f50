// The plugins: each changes the master the way real plugins do.
#include "worldgen.h"

namespace worldgen {

/// Replaces the data of the first subrecord with the tag (adds it if absent).
void set_sub(Rec& rec, const char* tag, Bytes data) {
    if (Sub* s = rec.find(tag)) s->data = std::move(data);
    else rec.add(tag, std::move(data));
}
/// Index of the first subrecord with the tag, or -1.
int sub_index(const Rec& rec, const char* tag) {
    for (size_t k = 0; k < rec.subs.size(); ++k)
        if (rec.subs[k].is(tag)) return static_cast<int>(k);
    return -1;
}

/// Records of one plugin, grouped by type so that they are written in the
/// construction set's order whatever order they are made in.
struct PluginRecords {
    std::map<std::string, std::vector<Rec>> byType;
    std::map<std::string, std::vector<Rec>> dialogue;  // topic name -> DIAL then INFOs
    std::vector<std::string> dialogueOrder;
    void add(Rec r) { byType[std::string(r.tag, 4)].push_back(std::move(r)); }
    std::vector<Rec>& topic(const Topic& t) {
        auto it = dialogue.find(t.name);
        if (it != dialogue.end()) return it->second;
        dialogueOrder.push_back(t.name);
        std::vector<Rec>& v = dialogue[t.name];
        v.push_back(make_dial(t));
        return v;
    }
};

/// A plugin's change to an item: one of its fields picked by `field`.
void change_item(Rec& rec, int field, Rng& r) {
    const std::string t(rec.tag, 4);
    if (field % 3 == 2) {
        set_sub(rec, "FNAM", Data().text(capitalised(word(r, 2)) + " of " + capitalised(word(r, 2))).b);
        return;
    }
    // The data subrecord: value is the second word in most layouts and the
    // weight the first; apparatus keeps them at 12 and 8, clothing a 16-bit
    // value at 8.
    for (Sub& s : rec.subs) {
        const char* data[] = {"MCDT", "WPDT", "AODT", "CTDT", "AADT", "LKDT", "PBDT", "IRDT", "BKDT", "ALDT", "RIDT"};
        bool isData = false;
        for (const char* d : data) isData = isData || s.is(d);
        if (!isData) continue;
        size_t weightAt = 0, valueAt = 4;
        if (s.is("AODT")) weightAt = 4, valueAt = 8;
        if (s.is("CTDT")) weightAt = 4, valueAt = 8;
        if (s.is("AADT")) weightAt = 8, valueAt = 12;
        if (field % 3 == 0) {
            if (s.is("CTDT")) s.data[valueAt] = static_cast<uint8_t>(r.range(1, 250)), s.data[valueAt + 1] = 0;
            else put_u32(s.data, valueAt, static_cast<uint32_t>(r.range(1, 5000)));
        } else {
            put_f32(s.data, weightAt, r.frange(0.1, 40));
        }
        return;
    }
}

/// A plugin's change to an NPC: one field picked by `field`, and at times its
/// inventory (an item added, one removed, a count changed).
void change_npc(const World& w, Rec& rec, int field, Rng& r, bool inventory) {
    Sub* npdt = rec.find("NPDT");
    switch (field % 5) {
    case 0:  // gold, the last word of both NPDT forms
        if (npdt) put_u32(npdt->data, npdt->data.size() - 4, static_cast<uint32_t>(r.range(0, 3000)));
        break;
    case 1:  // level
        if (npdt) npdt->data[0] = static_cast<uint8_t>(r.range(1, 60)), npdt->data[1] = 0;
        break;
    case 2:
        set_sub(rec, "FNAM", Data().text(capitalised(word(r, 2)) + " " + capitalised(word(r, 3))).b);
        break;
    case 3:
        set_sub(rec, "CNAM", Data().text(r.pick(w.list("CLAS"))).b);
        break;
    default:
        if (Sub* ai = rec.find("AIDT")) ai->data[2] = static_cast<uint8_t>(r.range(0, 100));
    }
    if (!inventory) return;
    const int first = sub_index(rec, "NPCO");
    if (first < 0) return;
    int last = first;
    while (last + 1 < static_cast<int>(rec.subs.size()) && rec.subs[static_cast<size_t>(last) + 1].is("NPCO")) ++last;
    put_u32(rec.subs[static_cast<size_t>(first)].data, 0, static_cast<uint32_t>(r.range(1, 20)));
    Sub added;
    std::memcpy(added.tag, "NPCO", 4);
    added.data = Data().i32(r.range(1, 3)).fixed(r.pick(w.items), 32).b;
    rec.subs.insert(rec.subs.begin() + last + 1, std::move(added));
    if (last > first) rec.subs.erase(rec.subs.begin() + last);  // drop one of the master's items
}

/// Edits a leveled list: an entry's level changed, two entries added and,
/// in longer lists, one removed.
void change_leveled(const World& w, Rec& rec, Rng& r) {
    const bool items = rec.tag[3] == 'I';
    const char* entry = items ? "INAM" : "CNAM";
    std::vector<std::pair<Bytes, Bytes>> entries;
    std::vector<Sub> head;
    for (size_t k = 0; k < rec.subs.size(); ++k) {
        if (rec.subs[k].is(entry) && k + 1 < rec.subs.size()) {
            entries.emplace_back(rec.subs[k].data, rec.subs[k + 1].data);
            ++k;
        } else if (!rec.subs[k].is("INDX")) {
            head.push_back(rec.subs[k]);
        }
    }
    if (!entries.empty()) entries[0].second = Data().u16(static_cast<uint32_t>(r.range(1, 40))).b;
    if (entries.size() > 3) entries.erase(entries.begin() + r.range(1, static_cast<int>(entries.size()) - 1));
    for (int k = 0; k < 2; ++k)
        entries.emplace_back(Data().text(items ? r.pick(w.items) : r.pick(w.list("CREA"))).b,
                             Data().u16(static_cast<uint32_t>(r.range(1, 30))).b);
    rec.subs = head;
    rec.add("INDX", Data().i32(static_cast<int32_t>(entries.size())));
    for (auto& e : entries) {
        rec.add(entry, e.first);
        rec.add("INTV", e.second);
    }
}

/// Makes plugin p (1-based).
FileOut write_plugin(const World& w, int p, int plugins, const std::string& name, const std::string& masterName,
                     uint64_t masterSize) {
    (void)plugins;
    Rng r(stream_seed(w.seed, kind("PLUG"), static_cast<uint64_t>(p)));
    const double s = w.scale;
    const std::string tag = "p" + num(p, 2) + "_";
    PluginRecords out;

    // GMSTs: a shared set that every plugin sets, and some of its own.
    const int gmsts = w.count("GMST");
    for (int k = 0; k < scaled(20, s); ++k) {
        const int i = k < scaled(5, s) ? w.hotOrder[static_cast<size_t>(k)] % gmsts : r.below(gmsts);
        Rec rec = make_simple(w, "GMST", i);
        Sub& v = rec.subs[1];
        if (v.is("STRV")) v.data = Data().text(sentence(r, r.range(5, 40))).b;
        else if (v.is("INTV")) put_u32(v.data, 0, static_cast<uint32_t>(r.range(0, 900)));
        else put_f32(v.data, 0, r.frange(0, 20));
        out.add(std::move(rec));
    }

    // Items: a shared set whose fields the plugins change in turn (plugins p
    // and p + 3 change the same field), some of its own, and new ones.
    const int nItems = static_cast<int>(w.items.size());
    std::vector<int> itemPicks;
    for (int k = 0; k < scaled(40, s); ++k) itemPicks.push_back(w.hotOrder[static_cast<size_t>(100 + k)] % nItems);
    for (int k = 0; k < scaled(150, s); ++k) itemPicks.push_back(r.below(nItems));
    std::sort(itemPicks.begin(), itemPicks.end());
    itemPicks.erase(std::unique(itemPicks.begin(), itemPicks.end()), itemPicks.end());
    std::vector<std::string> newItems;
    for (int i : itemPicks) {
        int base = i;
        const char* type = nullptr;
        for (const char* t : kItemTypes) {
            const int n = w.count(t);
            if (base < n) {
                type = t;
                break;
            }
            base -= n;
        }
        Rec rec = make_item(w, type, base);
        change_item(rec, p + i, r);
        out.add(std::move(rec));
    }
    for (int k = 0; k < scaled(60, s); ++k) {
        const char* type = kItemTypes[r.below(11)];
        Rec rec = make_item(w, type, r.below(w.count(type)));
        const std::string id = tag + "new_" + std::string(type, 4) + "_" + num(k, 3);
        rec.subs[0].data = Data().text(id).b;
        change_item(rec, k, r);
        newItems.push_back(id);
        out.add(std::move(rec));
    }
    auto anyItem = [&]() -> const std::string& { return !newItems.empty() && r.chance(0.3) ? r.pick(newItems) : r.pick(w.items); };

    // NPCs: a shared set, each plugin changing one field of five (plugins p
    // and p + 5 change the same one), their own picks with inventory edits,
    // and new NPCs.
    const int nNpc = w.count("NPC_");
    std::vector<int> npcPicks;
    for (int k = 0; k < scaled(40, s); ++k) npcPicks.push_back(w.hotOrder[static_cast<size_t>(300 + k)] % nNpc);
    for (int k = 0; k < scaled(60, s); ++k) npcPicks.push_back(r.below(nNpc));
    std::sort(npcPicks.begin(), npcPicks.end());
    npcPicks.erase(std::unique(npcPicks.begin(), npcPicks.end()), npcPicks.end());
    for (int i : npcPicks) {
        Rec rec = make_npc(w, i);
        change_npc(w, rec, p, r, r.chance(0.5));
        out.add(std::move(rec));
    }
    std::vector<std::string> newNpcs;
    for (int k = 0; k < scaled(20, s); ++k) {
        Rec rec = make_npc(w, r.below(nNpc));
        const std::string id = tag + "npc_" + word(r, 2) + num(k, 3);
        rec.subs[0].data = Data().text(id).b;
        for (Sub& sub : rec.subs)
            if (sub.is("NPCO")) sub.data = Data().i32(r.range(1, 4)).fixed(anyItem(), 32).b;
        newNpcs.push_back(id);
        out.add(std::move(rec));
    }
    // Creatures and containers with changed inventories.
    for (int k = 0; k < scaled(15, s); ++k) {
        Rec rec = make_creature(w, r.below(w.count("CREA")));
        if (Sub* npdt = rec.find("NPDT")) put_u32(npdt->data, 40, static_cast<uint32_t>(r.range(20, 900)));
        rec.add("NPCO", Data().i32(1).fixed(anyItem(), 32));
        out.add(std::move(rec));
    }
    for (int k = 0; k < scaled(15, s); ++k) {
        Rec rec = make_simple(w, "CONT", r.below(w.count("CONT")));
        rec.add("NPCO", Data().i32(r.range(1, 5)).fixed(anyItem(), 32));
        out.add(std::move(rec));
    }

    // Leveled lists: shared ones and their own.
    const int nLevi = w.count("LEVI"), nLevc = w.count("LEVC");
    for (int k = 0; k < scaled(30, s); ++k) {
        const bool items = k % 3 != 2;
        const int i = k < scaled(6, s) ? w.hotOrder[static_cast<size_t>(500 + k)] % (items ? nLevi : nLevc)
                                       : r.below(items ? nLevi : nLevc);
        Rec rec = make_simple(w, items ? "LEVI" : "LEVC", i);
        change_leveled(w, rec, r);
        out.add(std::move(rec));
    }
    // Records of the same ID would appear twice when two picks coincide;
    // keep the first of each.
    for (auto& [type, recs] : out.byType) {
        std::vector<Rec> unique;
        std::vector<std::string> seen;
        for (Rec& rec : recs) {
            const int ni = sub_index(rec, type == "SCPT" ? "SCHD" : "NAME");
            std::string id = ni < 0 ? std::string() : std::string(reinterpret_cast<const char*>(rec.subs[static_cast<size_t>(ni)].data.data()));
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
            seen.push_back(id);
            unique.push_back(std::move(rec));
        }
        recs = std::move(unique);
    }

    // Scripts: a few changed, one new.
    for (int k = 0; k < scaled(8, s); ++k) {
        const int i = k < scaled(2, s) ? w.hotOrder[static_cast<size_t>(600 + k)] % w.count("SCPT") : r.below(w.count("SCPT"));
        Rec rec = make_script(w, i);
        Sub* tx = rec.find("SCTX");
        Sub* dt = rec.find("SCDT");
        if (tx && dt) {
            std::string src(tx->data.begin(), tx->data.end());
            const std::string line = "MessageBox \"" + sentence(r, 40) + "\"\n";
            src.insert(src.find('\n') + 1, line);
            tx->data.assign(src.begin(), src.end());
            for (int q = 0; q < 16; ++q) dt->data.push_back(static_cast<uint8_t>(r.next()));
            put_u32(rec.subs[0].data, 44, static_cast<uint32_t>(dt->data.size()));
        }
        bool dup = false;
        for (const Rec& o : out.byType["SCPT"]) dup = dup || o.subs[0].data == rec.subs[0].data;
        if (!dup) out.add(std::move(rec));
    }

    // Land textures: some of the master's (same ID and index), two new ones
    // whose indices collide with those of the other plugins.
    std::vector<int> pluginTextures;  // plugin-local indices used by new land
    for (int k = 0; k < 3; ++k) {
        const int i = r.below(static_cast<int>(w.ltex.size()));
        bool dup = false;
        for (const Rec& o : out.byType["LTEX"]) dup = dup || o.subs[0].data == Data().text(w.ltex[static_cast<size_t>(i)]).b;
        if (dup) continue;
        out.add(make_simple(w, "LTEX", i));
        pluginTextures.push_back(i);
    }
    for (int k = 0; k < 2; ++k) {
        const int index = static_cast<int>(w.ltex.size()) + k;
        const std::string id = tag + "tx_" + word(r, 2);
        Rec rec("LTEX");
        rec.text("NAME", id).add("INTV", Data().i32(index)).text("DATA", id + ".dds");
        out.add(std::move(rec));
        pluginTextures.push_back(index);
    }

    // Cells changed: references moved, changed, deleted, and new ones, some
    // with object indices that collide with the cell's own. A few cells are
    // shared by every plugin.
    const int nCells = static_cast<int>(w.cells.size());
    std::vector<int> cellPicks;
    for (int k = 0; k < scaled(5, s); ++k) cellPicks.push_back(w.hotOrder[static_cast<size_t>(700 + k)] % nCells);
    for (int k = 0; k < scaled(35, s); ++k) cellPicks.push_back(r.below(nCells));
    std::sort(cellPicks.begin(), cellPicks.end());
    cellPicks.erase(std::unique(cellPicks.begin(), cellPicks.end()), cellPicks.end());
    uint32_t ownIndex = 1;
    const uint32_t fromMaster = 1u << 24;
    for (int c : cellPicks) {
        Rec rec = cell_head(w, c);
        std::vector<Ref> refs = cell_refs(w, c);
        const int n = static_cast<int>(refs.size());
        std::vector<Ref> changed;
        std::vector<int> used;
        auto pickRef = [&]() {
            for (int tries = 0; tries < 8; ++tries) {
                int k = r.below(n);
                if (std::find(used.begin(), used.end(), k) == used.end()) {
                    used.push_back(k);
                    return k;
                }
            }
            return -1;
        };
        for (int q = r.range(5, 15); q > 0; --q) {  // moved
            const int k = pickRef();
            if (k < 0) continue;
            Ref f = refs[static_cast<size_t>(k)];
            f.word |= fromMaster;
            f.pos[0] += r.frange(-400, 400);
            f.pos[1] += r.frange(-400, 400);
            f.pos[5] = r.frange(0, 6.28);
            changed.push_back(f);
        }
        for (int q = r.range(1, 5); q > 0; --q) {  // scaled or given an owner
            const int k = pickRef();
            if (k < 0) continue;
            Ref f = refs[static_cast<size_t>(k)];
            f.word |= fromMaster;
            if (r.chance(0.5)) f.scale = r.frange(0.5, 2);
            else f.owner = r.pick(w.list("NPC_"));
            changed.push_back(f);
        }
        if (r.chance(0.4)) {  // deleted
            const int k = pickRef();
            if (k >= 0) {
                Ref f = refs[static_cast<size_t>(k)];
                f.word |= fromMaster;
                f.deleted = true;
                changed.push_back(f);
            }
        }
        const CellInfo& ci = w.cells[static_cast<size_t>(c)];
        int added = 0;
        std::vector<uint32_t> taken;  // object indices of this cell's new references
        for (int q = r.range(5, 20); q > 0; --q, ++added) {  // new
            Ref f;
            // Every fourth new reference reuses an object index of the cell.
            f.word = q % 4 == 0 ? refs[static_cast<size_t>(r.below(n))].word : ownIndex++;
            while (std::find(taken.begin(), taken.end(), f.word) != taken.end()) f.word = ownIndex++;
            taken.push_back(f.word);
            f.base = q % 5 == 0 && !newItems.empty() ? r.pick(newItems) : r.pick(w.list("STAT"));
            if (ci.interior) {
                for (int a = 0; a < 3; ++a) f.pos[a] = r.frange(-3000, 3000);
            } else {
                f.pos[0] = ci.x * 8192.0f + r.frange(0, 8192);
                f.pos[1] = ci.y * 8192.0f + r.frange(0, 8192);
                f.pos[2] = r.frange(0, 2000);
            }
            changed.push_back(f);
        }
        if (added > 0) rec.add("NAM0", Data().u32(static_cast<uint32_t>(added)));
        for (const Ref& f : changed) f.append_to(rec);
        out.add(std::move(rec));
    }

    // New cells: exterior cells with land and path grids in an area of the
    // plugin's own beyond the master's, and interiors reached by doors.
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(w.count("LAND"))))) / 2 + 4;
    for (int k = 0; k < scaled(6, s); ++k) {
        const int x = side + (p % 8) * 4 + k % 4, y = (p / 8) * 8 + k / 4 - 40;
        Rec cell("CELL");
        cell.text("NAME", k == 0 ? capitalised(word(r, 2)) + " " + tag : std::string());
        cell.add("DATA", Data().u32(0).i32(x).i32(y)).text("RGNN", r.pick(w.list("REGN")))
            .add("NAM5", Data().u32(static_cast<uint32_t>(r.next() & 0xffffff)));
        const int nrefs = r.range(20, 60);
        cell.add("NAM0", Data().u32(static_cast<uint32_t>(nrefs)));
        for (int q = 0; q < nrefs; ++q) {
            Ref f;
            f.word = ownIndex++;
            f.base = r.pick(w.list("STAT"));
            f.pos[0] = x * 8192.0f + r.frange(0, 8192);
            f.pos[1] = y * 8192.0f + r.frange(0, 8192);
            f.pos[2] = r.frange(0, 2000);
            f.append_to(cell);
        }
        const std::string cellName(reinterpret_cast<const char*>(cell.subs[0].data.data()));
        out.add(std::move(cell));
        out.add(make_land(x, y, stream_seed(w.seed, kind("PLND"), static_cast<uint64_t>(p) * 1000 + k), pluginTextures));
        if (k % 2 == 0) {
            Rng gr(stream_seed(w.seed, kind("PPGR"), static_cast<uint64_t>(p) * 1000 + k));
            Grid g;
            for (int q = 0; q < 20; ++q) g.add(x * 8192 + gr.below(8192), y * 8192 + gr.below(8192), gr.range(0, 900));
            for (int q = 1; q < 20; ++q) g.connect(q, gr.below(q));
            out.add(grid_record(cellName, x, y, g));
        }
    }
    for (int k = 0; k < scaled(3, s); ++k) {
        Rec cell("CELL");
        cell.text("NAME", capitalised(word(r, 2)) + ", " + tag + "room " + num(k, 2));
        cell.add("DATA", Data().u32(1).i32(0).i32(0))
            .add("AMBI", Data().u32(0x202020).u32(0x404040).u32(0x101010).f32(0.5f));
        const int nrefs = r.range(30, 80);
        cell.add("NAM0", Data().u32(static_cast<uint32_t>(nrefs)));
        for (int q = 0; q < nrefs; ++q) {
            Ref f;
            f.word = ownIndex++;
            f.base = q == 0 ? r.pick(w.list("DOOR")) : q % 7 == 0 && !newNpcs.empty() ? r.pick(newNpcs) : q % 3 == 0 ? anyItem() : r.pick(w.list("STAT"));
            if (q == 0) door_to(w, r, f);
            for (int a = 0; a < 3; ++a) f.pos[a] = r.frange(-2000, 2000);
            f.append_to(cell);
        }
        out.add(std::move(cell));
    }

    // Path grids extended: new points joined to the master's.
    std::vector<int> gridsDone;
    for (int k = 0; k < scaled(15, s); ++k) {
        const int i = k < scaled(3, s) ? w.hotOrder[static_cast<size_t>(800 + k)] % w.count("PGRD") : r.below(w.count("PGRD"));
        if (std::find(gridsDone.begin(), gridsDone.end(), i) != gridsDone.end()) continue;
        gridsDone.push_back(i);
        const CellInfo& c = w.cells[static_cast<size_t>(w.pgrdCell[static_cast<size_t>(i)])];
        Grid g = pgrd_grid(w, i);
        const int n = static_cast<int>(g.points.size());
        for (int q = r.range(3, 12); q > 0; --q) {
            const auto& near = g.points[static_cast<size_t>(r.below(n))];
            const int a = g.add(near[0] + r.range(-600, 600), near[1] + r.range(-600, 600), near[2] + r.range(-50, 50));
            g.connect(a, r.below(n));
            if (r.chance(0.5)) g.connect(a, r.below(a));
        }
        out.add(grid_record(c.name, c.interior ? 0 : c.x, c.interior ? 0 : c.y, g));
    }

    // Dialogue: responses inserted into existing chains (some topics shared
    // by every plugin), responses with new text, and new topics.
    const int nTopics = static_cast<int>(w.topics.size());
    for (int k = 0; k < scaled(60, s); ++k) {
        const int ti = k < scaled(20, s) ? w.hotOrder[static_cast<size_t>(900 + k % scaled(5, s))] % nTopics : r.below(nTopics);
        const Topic& t = w.topics[static_cast<size_t>(ti)];
        const int n = static_cast<int>(t.infos.size());
        const int at = r.below(n);  // insert after response `at`
        const std::string prev = t.infos[static_cast<size_t>(at)];
        const std::string next = at + 1 < n ? t.infos[static_cast<size_t>(at) + 1] : std::string();
        const std::string id = response_id(r) + tag.substr(1, 2);
        std::vector<Rec>& v = out.topic(t);
        bool taken = false;  // another insertion of this plugin after the same response
        for (const Rec& o : v) taken = taken || (o.subs.size() > 1 && o.subs[1].data == Data().text(prev).b);
        if (taken) continue;
        v.push_back(make_info(w, t, id, prev, next, stream_seed(w.seed, kind("PINF"), static_cast<uint64_t>(p) * 100000 + k)));
        if (r.chance(0.5)) {  // the neighbours as the editor saves them, relinked
            Rec before = master_info(w, ti, at);
            before.subs[2].data = Data().text(id).b;
            v.push_back(std::move(before));
        }
    }
    for (int k = 0; k < scaled(30, s); ++k) {
        const int ti = r.below(nTopics);
        const Topic& t = w.topics[static_cast<size_t>(ti)];
        const int at = r.below(static_cast<int>(t.infos.size()));
        std::vector<Rec>& v = out.topic(t);
        bool taken = false;
        for (const Rec& o : v) taken = taken || o.subs[0].data == Data().text(t.infos[static_cast<size_t>(at)]).b;
        if (taken) continue;
        Rec rec = master_info(w, ti, at);
        set_sub(rec, "NAME", Data().text(sentence(r, r.range(40, 300))).b);
        v.push_back(std::move(rec));
    }
    for (int k = 0; k < scaled(5, s); ++k) {
        Topic t;
        t.name = tag + word(r, 2) + " " + word(r, 1);
        t.type = k == 0 ? 4 : 0;
        std::vector<Rec>& v = out.topic(t);
        const int n = r.range(3, 10);
        std::vector<std::string> ids;
        for (int q = 0; q < n; ++q) ids.push_back(response_id(r) + tag.substr(1, 2));
        for (int q = 0; q < n; ++q)
            v.push_back(make_info(w, t, ids[static_cast<size_t>(q)], q > 0 ? ids[static_cast<size_t>(q) - 1] : "",
                                  q + 1 < n ? ids[static_cast<size_t>(q) + 1] : "",
                                  stream_seed(w.seed, kind("PNTI"), static_cast<uint64_t>(p) * 100000 + k * 100 + q)));
    }

    // The file: header, then the records in type order, then dialogue.
    int total = 0;
    for (const auto& [type, recs] : out.byType) total += static_cast<int>(recs.size());
    for (const auto& [topic, recs] : out.dialogue) total += static_cast<int>(recs.size());
    FileOut f;
    f.name = name;
    f.write(header(false, "Generated plugin " + std::to_string(p), total, {{masterName, masterSize}}));
    for (const char* type : kFileOrder) {
        auto it = out.byType.find(type);
        if (it != out.byType.end())
            for (const Rec& rec : it->second) f.write(rec);
    }
    for (const std::string& topic : out.dialogueOrder)
        for (const Rec& rec : out.dialogue[topic]) f.write(rec);
    return f;
}

}  // namespace worldgen
