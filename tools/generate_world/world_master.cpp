// Dialogue records, the file header and the master file.
#include "worldgen.h"

namespace worldgen {

// A response does not name its topic but belongs to the DIAL before it, so this record must be
// written ahead of the topic's responses.
Rec make_dial(const Topic& t) {
    Rec rec("DIAL");
    rec.text("NAME", t.name).add("DATA", Data().u8(static_cast<uint32_t>(t.type)));
    return rec;
}

/// One response of a topic with its links.
Rec make_info(const World& w, const Topic& t, const std::string& id, const std::string& prev,
              const std::string& next, uint64_t stream) {
    // The caller's stream decides conditions and text, while id and links come in as arguments, so
    // a response can be relinked without its text changing.
    Rng r(stream);
    Rec rec("INFO");
    // These three must stay first and in this order: write_plugin finds the id, previous and next
    // response at subs[0], subs[1] and subs[2].
    rec.text("INAM", id).text("PNAM", prev).text("NNAM", next);
    rec.add("DATA", Data().u32(0).i32(r.chance(0.3) ? r.range(0, 80) : 0).u8(r.chance(0.2) ? r.below(10) : 0xff)
                        .u8(r.chance(0.3) ? r.below(2) : 0xff).u8(0xff).u8(0));
    // Type 4 is a journal, whose entries have no speaker and so get none of these conditions.
    if (t.type != 4) {
        if (r.chance(0.3)) rec.text("ONAM", r.pick(w.list("NPC_")));
        if (r.chance(0.15)) rec.text("RNAM", r.pick(w.list("RACE")));
        if (r.chance(0.15)) rec.text("CNAM", r.pick(w.list("CLAS")));
        if (r.chance(0.25)) rec.text("FNAM", r.pick(w.list("FACT")));
        if (r.chance(0.1)) rec.text("ANAM", w.cells[static_cast<size_t>(r.below(static_cast<int>(w.cells.size())))].name);
        if (t.type == 1 && r.chance(0.5)) rec.text("SNAM", "vo\\" + word(r, 2) + ".mp3");
    }
    rec.text("NAME", sentence(r, r.range(40, 420)));
    if (t.type == 4 && r.chance(0.2)) rec.add("QSTN", Data().u8(1));
    // k counts down, so three conditions are numbered 2, 1, 0 and their strings begin "22X0",
    // "12X0", "02X0". Each SCVR is followed by the INTV it is compared with.
    for (int k = r.chance(0.4) ? r.range(1, 3) : 0; k > 0; --k) {
        rec.text("SCVR", std::to_string(k - 1) + "2X0" + r.pick(w.list("GLOB")));
        rec.add("INTV", Data().i32(r.range(0, 10)));
    }
    if (r.chance(0.15)) rec.text("BNAM", "Journal \"" + r.pick(w.list("DIAL")) + "\" " + std::to_string(r.range(1, 100)));
    return rec;
}

// Rebuilds response k of a topic the same way at each call. firstInfo + k numbers the responses
// through the whole world, so no two share a stream. The ends of the chain get an empty link.
Rec master_info(const World& w, int topic, int k) {
    const Topic& t = w.topics[static_cast<size_t>(topic)];
    const size_t n = t.infos.size();
    const std::string prev = k > 0 ? t.infos[static_cast<size_t>(k) - 1] : std::string();
    const std::string next = static_cast<size_t>(k) + 1 < n ? t.infos[static_cast<size_t>(k) + 1] : std::string();
    return make_info(w, t, t.infos[static_cast<size_t>(k)], prev, next,
                     stream_seed(w.seed, kind("INFO"), static_cast<uint64_t>(t.firstInfo + k)));
}

Rec header(bool master, const std::string& description, int records, const std::vector<std::pair<std::string, uint64_t>>& masters) {
    Rec rec("TES3");
    rec.add("HEDR", Data().f32(1.3f).u32(master ? 1 : 0).fixed("Quiltwarden world generator", 32)
                        .fixed(description, 256).u32(static_cast<uint32_t>(records)));
    for (const auto& m : masters) {
        rec.text("MAST", m.first);
        // The 64-bit size is written low word first: 4294967301 becomes 5, then 1. The order of
        // masters matters, since the top byte of a reference's index counts them from 1.
        rec.add("DATA", Data().u32(static_cast<uint32_t>(m.second)).u32(static_cast<uint32_t>(m.second >> 32)));
    }
    return rec;
}

bool is_item(const std::string& t) {
    for (const char* i : kItemTypes)
        if (t == i) return true;
    return false;
}

/// Writes the master.
FileOut write_master(const World& w, const std::string& name) {
    FileOut f;
    f.name = name;
    int total = 0;
    // The header goes out before the records, so its total comes from the counts. It holds only
    // while the loops below write exactly that many; make_world sets the INFO count to the
    // responses it really made.
    for (const auto& c : w.counts) total += c.second;
    f.bytes.reserve(static_cast<size_t>(82e6 * w.scale) + (1 << 20));
    f.write(header(true, "A generated world: the record mix of a full game master", total, {}));
    for (const char* type : kFileOrder) {
        const std::string t(type);
        const int n = w.count(type);
        for (int i = 0; i < n; ++i) {
            if (t == "SKIL") f.write(make_skill(w, i));
            else if (t == "MGEF") f.write(make_effect(w, i));
            else if (t == "SNDG") f.write(make_sound_gen(w, i));
            else if (t == "SCPT") f.write(make_script(w, i));
            else if (t == "NPC_") f.write(make_npc(w, i));
            else if (t == "CREA") f.write(make_creature(w, i));
            else if (t == "CELL") f.write(make_cell(w, i));
            else if (t == "LAND") f.write(master_land(w, i));
            else if (t == "PGRD") f.write(master_pgrd(w, i));
            else if (t == "DIAL") {
                // The responses follow their topic at once and in chain order.
                const Topic& tp = w.topics[static_cast<size_t>(i)];
                f.write(make_dial(tp));
                for (int k = 0; k < static_cast<int>(tp.infos.size()); ++k) f.write(master_info(w, i, k));
            } else if (is_item(t)) f.write(make_item(w, type, i));
            else f.write(make_simple(w, type, i));
        }
    }
    return f;
}

}  // namespace worldgen
