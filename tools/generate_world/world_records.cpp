// The master's object records (items, actors, scripts and the smaller types),
// each made from its own random stream.
#include "worldgen.h"

namespace worldgen {

// Each call advances r, and the builders below draw a record's remaining values from that same
// stream. Adding, removing or moving a draw here therefore changes the later fields of every
// record that uses a model path, even though the seed stays the same.
Data model_path(Rng& r, const char* dir) {
    return Data().text(std::string(dir) + "\\" + word(r, 2) + "_" + num(r.below(100), 2) + ".nif");
}
Data icon_path(Rng& r) { return Data().text("m\\tx_" + word(r, 2) + ".tga"); }
// Draws the chance first and picks a script only when it succeeds, so p is the share of records
// that get one. An empty result means no script, and callers test for it and leave SCRI out.
std::string maybe_script(const World& w, Rng& r, double p) {
    return r.chance(p) ? r.pick(w.list("SCPT")) : std::string();
}

/// A 24-byte magic effect entry.
Data effect(Rng& r) {
    // Six 32-bit fields make up the 24 bytes. The second and third hold -1 unless their own
    // one-in-five chance succeeds, and the two chances are independent, so both can be set at
    // once.
    return Data().i32(r.below(137)).i32(r.chance(0.2) ? r.below(27) : -1).i32(r.chance(0.2) ? r.below(8) : -1)
        .i32(r.below(3)).i32(r.chance(0.3) ? r.range(1, 20) : 0).i32(r.range(0, 60));
}

// Builds one item of the given four-letter type. Name, model, weight and value come first for all
// types, then the block matching the type adds its data, then icon and script follow. A type that
// matches no block still gets the common fields. i must be a valid index into w.list(type).
Rec make_item(const World& w, const char* type, int i) {
    const std::string& id = w.list(type)[i];
    // Multiplying the index by 16 leaves room for the remainder, which stays within 0 to 15, so
    // two different indexes never give the same number. MISC item 2 gives 2 * 16 + (77 + 73 * 3) %
    // 16 = 32 + 8 = 40.
    Rng r(stream_seed(w.seed, kind("ITEM"), static_cast<uint64_t>(i) * 16 + (type[0] + type[1] * 3) % 16));
    Rec rec(type);
    rec.text("NAME", id).add("MODL", model_path(r, "m"));
    rec.text("FNAM", capitalised(word(r, 2)) + " " + capitalised(r.pick(kWords)));
    const std::string t(type);
    // Weight and value are drawn once, ahead of the type tests, because each data layout below
    // stores them, though at different offsets and, for CLOT, with a narrower value.
    const float weight = r.frange(0.1, 30);
    const int value = r.range(1, 2000);
    if (t == "MISC") rec.add("MCDT", Data().f32(weight).i32(value).u32(0));
    if (t == "WEAP") {
        // The fields add up to 32 bytes. Each of the three byte pairs draws its first number from
        // 1 to 10 and its second from 10 to 40, so the first can never exceed the second.
        rec.add("WPDT", Data().f32(weight).i32(value).u16(r.below(14)).u16(r.range(50, 3000))
                            .f32(r.frange(0.8, 1.5)).f32(r.frange(0.5, 2.5)).u16(r.range(0, 300))
                            .u8(r.range(1, 10)).u8(r.range(10, 40)).u8(r.range(1, 10)).u8(r.range(10, 40))
                            .u8(r.range(1, 10)).u8(r.range(10, 40)).u32(r.below(4)));
    }
    if (t == "ARMO") {
        rec.add("AODT", Data().i32(r.below(11)).f32(weight).i32(value).i32(r.range(50, 900))
                            .i32(r.range(0, 200)).i32(r.range(1, 80)));
        // The count is drawn in the loop's initialiser, so it is taken from the stream only once;
        // the loop then counts down. Each INDX is followed directly by its BNAM, and that
        // adjacency is what ties the two together.
        for (int k = r.range(1, 3); k > 0; --k) {
            rec.add("INDX", Data().u8(r.below(27)));
            rec.text("BNAM", r.pick(w.list("BODY")));
        }
    }
    if (t == "CLOT") {
        // The value goes into 16 bits here, not 32. Its upper limit of 2000 fits; raising that
        // limit past 65535 would not.
        rec.add("CTDT", Data().i32(r.below(10)).f32(weight).u16(value).u16(r.range(0, 200)));
        for (int k = r.range(1, 2); k > 0; --k) {
            rec.add("INDX", Data().u8(r.below(27)));
            rec.text("BNAM", r.pick(w.list("BODY")));
            rec.text("CNAM", r.pick(w.list("BODY")));
        }
    }
    // RIDT stores the integer before the float, while LKDT and PBDT below store the float first,
    // so the three layouts are not interchangeable.
    if (t == "REPA") rec.add("RIDT", Data().f32(weight).i32(value).i32(r.range(5, 50)).f32(r.frange(0.5, 2)));
    if (t == "APPA") rec.add("AADT", Data().i32(r.below(4)).f32(r.frange(0.5, 2)).f32(weight).i32(value));
    if (t == "LOCK") rec.add("LKDT", Data().f32(weight).i32(value).f32(r.frange(0.5, 2)).i32(r.range(5, 50)));
    if (t == "PROB") rec.add("PBDT", Data().f32(weight).i32(value).f32(r.frange(0.5, 2)).i32(r.range(5, 50)));
    if (t == "INGR") {
        Data d;
        d.f32(weight).i32(value);
        // The first two slots are always filled, and because of the short circuit they spend no
        // chance draw. Slots 2 and 3 are filled half the time and otherwise hold -1. With the
        // eight -1 fields that follow, IRDT comes to 56 bytes.
        for (int k = 0; k < 4; ++k) d.i32(k < 2 || r.chance(0.5) ? r.below(137) : -1);
        for (int k = 0; k < 8; ++k) d.i32(-1);
        rec.add("IRDT", d);
    }
    if (t == "BOOK") {
        rec.add("BKDT", Data().f32(weight).i32(value).i32(r.chance(0.3) ? 1 : 0).i32(r.chance(0.1) ? r.below(27) : -1)
                            .i32(r.range(0, 100)));
        std::string body;
        for (int k = r.range(2, 12); k > 0; --k) body += "<DIV ALIGN=\"LEFT\">" + sentence(r, r.range(80, 600)) + "<BR>\n";
        rec.text("TEXT", body);
    }
    if (t == "ALCH") {
        rec.add("ALDT", Data().f32(weight).i32(value).i32(r.chance(0.2) ? 1 : 0));
        for (int k = r.range(1, 3); k > 0; --k) rec.add("ENAM", effect(r));
    }
    // ALCH keeps its icon path under TEXT, the tag that BOOK uses for its body; the other types
    // keep the icon under ITEX.
    if (t != "ALCH") rec.add("ITEX", icon_path(r));
    else rec.add("TEXT", icon_path(r));
    std::string s = maybe_script(w, r, 0.04);
    if (!s.empty()) rec.text("SCRI", s);
    return rec;
}

// Builds one record of a smaller type through a single chain of type tests, each branch writing
// its own NAME and fields. A type that no branch knows comes back with no fields at all. Several
// branches pick ids from other lists, so those lists must be filled before this runs.
Rec make_simple(const World& w, const char* type, int i) {
    const std::string t(type);
    const std::string& id = w.list(type)[i];
    Rng r(stream_seed(w.seed, kind("SIMP"), static_cast<uint64_t>(i) * 32 + (type[0] * 7 + type[1]) % 32));
    Rec rec(type);
    if (t == "GMST") {
        rec.text("NAME", id);
        // The first letter of the setting's id decides how its value is stored: s gives text, i
        // gives an integer, and anything else falls through to a float.
        if (id[0] == 's') rec.text("STRV", sentence(r, r.range(5, 60)));
        else if (id[0] == 'i') rec.add("INTV", Data().i32(r.range(0, 500)));
        else rec.add("FLTV", Data().f32(r.frange(0, 10)));
    } else if (t == "GLOB") {
        const char kinds[] = {'s', 'l', 'f'};
        // The value is written as a float whichever kind letter is drawn. It is a whole number
        // below 100, so it also suits the integer kinds.
        rec.text("NAME", id).add("FNAM", Data().u8(kinds[r.below(3)])).add("FLTV", Data().f32(static_cast<float>(r.below(100))));
    } else if (t == "CLAS") {
        Data d;
        d.i32(r.below(8)).i32(r.below(8)).i32(r.below(3));
        for (int k = 0; k < 10; ++k) d.i32(r.below(27));
        d.i32(r.chance(0.3) ? 1 : 0).u32(static_cast<uint32_t>(r.below(1 << 18)));
        rec.text("NAME", id).text("FNAM", id).add("CLDT", d).text("DESC", sentence(r, r.range(40, 200)));
    } else if (t == "FACT") {
        rec.text("NAME", id).text("FNAM", id);
        for (int k = 0; k < 10; ++k) rec.add("RNAM", Data().fixed(capitalised(word(r, 2)), 32));
        Data d;
        d.i32(r.below(8)).i32(r.below(8));
        // One group of five numbers for each of the ten rank names above, rising with rank: rank 0
        // gets 20, 10, 0, 0, 0 and rank 9 gets 65, 55, 45, 27, 90. Changing the number of ranks
        // means changing both loops.
        for (int k = 0; k < 10; ++k) d.i32(20 + 5 * k).i32(10 + 5 * k).i32(5 * k).i32(3 * k).i32(k * 10);
        for (int k = 0; k < 6; ++k) d.i32(r.below(27));
        d.i32(-1).i32(0);
        rec.add("FADT", d);
        // Writes up to four faction and reaction pairs, or fewer when the world has fewer than
        // four factions. The picks are independent, so one faction can come up twice or be the
        // record's own.
        for (int k = 0; k < 4 && k < static_cast<int>(w.list("FACT").size()); ++k) {
            rec.text("ANAM", w.list("FACT")[static_cast<size_t>(r.below(static_cast<int>(w.list("FACT").size())))]);
            rec.add("INTV", Data().i32(r.range(-5, 5)));
        }
    } else if (t == "RACE") {
        Data d;
        for (int k = 0; k < 7; ++k) d.i32(r.below(27)).i32(r.range(5, 15));
        for (int k = 0; k < 16; ++k) d.i32(r.range(30, 50));
        for (int k = 0; k < 4; ++k) d.f32(r.frange(0.9, 1.1));
        // Bit 0 is set in both cases; bit 1 is added for about one race in five.
        d.u32(r.chance(0.8) ? 1 : 3);
        rec.text("NAME", id).text("FNAM", id).add("RADT", d);
        for (int k = r.range(1, 4); k > 0; --k) rec.add("NPCS", Data().fixed(r.pick(w.list("SPEL")), 32));
        rec.text("DESC", sentence(r, r.range(80, 300)));
    } else if (t == "SOUN") {
        rec.text("NAME", id).text("FNAM", "fx\\" + word(r, 2) + ".wav")
            .add("DATA", Data().u8(r.range(100, 255)).u8(r.below(50)).u8(r.range(50, 255)));
    } else if (t == "REGN") {
        rec.text("NAME", id).text("FNAM", id);
        Data weat;
        for (int k = 0; k < 8; ++k) weat.u8(r.below(40));
        // The mask keeps the low 24 bits, which leaves the top byte of the stored 32-bit number
        // zero.
        rec.add("WEAT", weat).text("BNAM", r.pick(w.list("LEVC")))
            .add("CNAM", Data().u32(static_cast<uint32_t>(r.next() & 0xffffff)));
        for (int k = r.range(2, 8); k > 0; --k)
            rec.add("SNAM", Data().fixed(r.pick(w.list("SOUN")), 32).u8(r.range(1, 30)));
    } else if (t == "BSGN") {
        rec.text("NAME", id).text("FNAM", id).text("TNAM", "birthsigns\\" + word(r, 2) + ".dds")
            .text("DESC", sentence(r, r.range(20, 80)));
        for (int k = r.range(1, 3); k > 0; --k) rec.add("NPCS", Data().fixed(r.pick(w.list("SPEL")), 32));
    } else if (t == "LTEX") {
        // Nothing is drawn from r here. The INTV number is the record's position in the list, so
        // reordering the list renumbers the textures.
        rec.text("NAME", id).add("INTV", Data().i32(i)).text("DATA", id + ".tga");
    } else if (t == "STAT") {
        rec.text("NAME", id).add("MODL", model_path(r, "x"));
    } else if (t == "DOOR") {
        rec.text("NAME", id).add("MODL", model_path(r, "d")).text("FNAM", capitalised(word(r, 2)) + " Door");
        std::string s = maybe_script(w, r, 0.1);
        if (!s.empty()) rec.text("SCRI", s);
        rec.text("SNAM", r.pick(w.list("SOUN"))).text("ANAM", r.pick(w.list("SOUN")));
    } else if (t == "ACTI") {
        rec.text("NAME", id).add("MODL", model_path(r, "x")).text("FNAM", capitalised(word(r, 2)));
        std::string s = maybe_script(w, r, 0.5);
        if (!s.empty()) rec.text("SCRI", s);
    } else if (t == "CONT") {
        rec.text("NAME", id).add("MODL", model_path(r, "o")).text("FNAM", capitalised(r.pick(kPieces)))
            .add("CNDT", Data().f32(r.frange(50, 500))).add("FLAG", Data().u32(r.chance(0.3) ? 0x9 : 0x8));
        for (int k = r.range(0, 6); k > 0; --k)
            rec.add("NPCO", Data().i32(r.range(1, 5)).fixed(r.pick(w.items), 32));
    } else if (t == "LIGH") {
        rec.text("NAME", id).add("MODL", model_path(r, "l"));
        // One draw decides both fields, so a light has a display name and an icon together or has
        // neither.
        if (r.chance(0.5)) rec.text("FNAM", capitalised(word(r, 2)) + " Lamp").add("ITEX", icon_path(r));
        rec.add("LHDT", Data().f32(r.frange(0.5, 3)).i32(r.range(1, 50)).i32(r.range(-1, 600)).i32(r.range(64, 512))
                            .u32(static_cast<uint32_t>(r.next() & 0xffffff)).u32(r.chance(0.5) ? 0x2 : 0x1));
        if (r.chance(0.4)) rec.text("SNAM", r.pick(w.list("SOUN")));
    } else if (t == "SPEL") {
        rec.text("NAME", id).text("FNAM", capitalised(word(r, 2)))
            .add("SPDT", Data().i32(r.below(6)).i32(r.range(1, 200)).u32(r.below(8)));
        for (int k = r.range(1, 4); k > 0; --k) rec.add("ENAM", effect(r));
    } else if (t == "ENCH") {
        rec.text("NAME", id).add("ENDT", Data().i32(r.below(4)).i32(r.range(1, 300)).i32(r.range(10, 900)).i32(r.below(2)));
        for (int k = r.range(1, 4); k > 0; --k) rec.add("ENAM", effect(r));
    } else if (t == "BODY") {
        // FNAM holds the id of a race here, not a display name as it does in many other branches.
        rec.text("NAME", id).add("MODL", model_path(r, "b")).text("FNAM", r.pick(w.list("RACE")))
            .add("BYDT", Data().u8(r.below(15)).u8(0).u8(r.below(2)).u8(r.below(3)));
    } else if (t == "LEVI" || t == "LEVC") {
        const bool items = t == "LEVI";
        rec.text("NAME", id).add("DATA", Data().u32(r.range(1, 3))).add("NNAM", Data().u8(r.range(0, 50)));
        // The count is kept in n because it is written to INDX before the entries and must equal
        // the number of pairs the loop adds.
        const int n = r.range(2, 12);
        rec.add("INDX", Data().i32(n));
        for (int k = 0; k < n; ++k) {
            rec.text(items ? "INAM" : "CNAM", items ? r.pick(w.items) : r.pick(w.list("CREA")));
            // Levels never fall from one entry to the next: entry k gets 1 + 2k plus 0 to 2, so
            // entry 0 lies in 1 to 3, entry 1 in 3 to 5 and entry 2 in 5 to 7. Neighbours can be
            // equal.
            rec.add("INTV", Data().u16(static_cast<uint32_t>(1 + k * 2 + r.below(3))));
        }
    }
    return rec;
}

/// A skill (fixed set in a game; here as many as the scale asks for).
Rec make_skill(const World& w, int i) {
    // Skills carry no NAME; the index written to INDX identifies the record, and the same index
    // selects its random stream.
    Rng r(stream_seed(w.seed, kind("SKIL"), static_cast<uint64_t>(i)));
    Rec rec("SKIL");
    rec.add("INDX", Data().i32(i)).add("SKDT", Data().i32(r.below(8)).i32(r.below(3)).f32(r.frange(0.5, 2))
                                              .f32(r.frange(0.5, 2)).f32(r.frange(0.5, 2)).f32(r.frange(0.5, 2)));
    rec.text("DESC", sentence(r, r.range(60, 250)));
    return rec;
}

Rec make_effect(const World& w, int i) {
    Rng r(stream_seed(w.seed, kind("MGEF"), static_cast<uint64_t>(i)));
    Rec rec("MGEF");
    // Like a skill, an effect is identified by its index instead of a name. The shift puts a
    // three-bit draw into bits 9 to 11 of the flags, so a draw of 5 is stored as 0xA00.
    rec.add("INDX", Data().i32(i))
        .add("MEDT", Data().i32(r.below(6)).f32(r.frange(0.1, 30)).u32(static_cast<uint32_t>(r.below(8)) << 9)
                         .i32(r.below(255)).i32(r.below(255)).i32(r.below(255)).f32(1).f32(1).f32(r.frange(1, 50)));
    rec.text("ITEX", "s\\tx_s_" + word(r, 2) + ".tga").text("PTEX", "vfx_" + word(r, 1) + ".tga");
    rec.text("CVFX", "VFX_" + word(r, 2)).text("BVFX", "VFX_" + word(r, 2)).text("HVFX", "VFX_" + word(r, 2));
    rec.text("DESC", sentence(r, r.range(40, 160)));
    return rec;
}

// Walks through the creatures in turn and moves to the next sound type after each full pass. With
// 3 creatures, i = 4 gives creature 1 and type 1. After 8 passes the types start again at 0. The
// creature list must not be empty, since its size is used as a divisor.
Rec make_sound_gen(const World& w, int i) {
    Rng r(stream_seed(w.seed, kind("SNDG"), static_cast<uint64_t>(i)));
    const std::vector<std::string>& crea = w.list("CREA");
    const std::string& c = crea[static_cast<size_t>(i) % crea.size()];
    const int type = i / static_cast<int>(crea.size()) % 8;
    Rec rec("SNDG");
    // The creature id is cut to 24 characters to leave room for the number. The number keeps names
    // distinct when ids share their first 24 characters or when a creature comes round again.
    rec.text("NAME", c.substr(0, 24) + num(i, 4)).add("DATA", Data().u32(type)).text("CNAM", c)
        .text("SNAM", r.pick(w.list("SOUN")));
    return rec;
}

/// AI data shared by NPCs and creatures.
void add_ai(Rec& rec, Rng& r) {
    // AIDT is 12 bytes and AI_W below is 14. Both draw from the caller's stream, so moving the
    // call within make_npc or make_creature changes the values on either side of it.
    rec.add("AIDT", Data().u8(r.range(0, 100)).u8(0).u8(r.range(0, 100)).u8(r.range(0, 100)).u8(r.range(0, 100))
                        .u8(0).u8(0).u8(0).u32(static_cast<uint32_t>(r.below(1 << 18))));
    Data wander;
    wander.u16(r.range(0, 512)).u16(r.range(0, 24)).u8(0);
    for (int k = 0; k < 8; ++k) wander.u8(r.below(60));
    wander.u8(1);
    rec.add("AI_W", wander);
}

Rec make_npc(const World& w, int i) {
    const std::string& id = w.list("NPC_")[i];
    Rng r(stream_seed(w.seed, kind("NPC_"), static_cast<uint64_t>(i)));
    Rec rec("NPC_");
    rec.text("NAME", id).text("FNAM", capitalised(word(r, 2)) + " " + capitalised(word(r, 2)));
    rec.text("RNAM", r.pick(w.list("RACE"))).text("CNAM", r.pick(w.list("CLAS")));
    // ANAM is written whether or not a faction is drawn, unlike SCRI below, which is left out when
    // there is no script.
    rec.text("ANAM", r.chance(0.6) ? r.pick(w.list("FACT")) : "");
    rec.text("BNAM", r.pick(w.list("BODY"))).text("KNAM", r.pick(w.list("BODY")));
    std::string s = maybe_script(w, r, 0.08);
    if (!s.empty()) rec.text("SCRI", s);
    const bool autoCalc = r.chance(0.15);
    // NPDT has two layouts of different length: 12 bytes here, and 52 in the other branch, which
    // spells out 8 attribute bytes, 27 skill bytes and the derived numbers. Changing a field's
    // width in either one changes the total that tells them apart.
    if (autoCalc) {
        rec.add("NPDT", Data().u16(r.range(1, 50)).u8(r.range(30, 80)).u8(r.below(20)).u8(r.below(10)).zeros(3)
                            .i32(r.range(0, 500)));
    } else {
        Data d;
        d.u16(r.range(1, 50));
        for (int k = 0; k < 8; ++k) d.u8(r.range(20, 90));
        for (int k = 0; k < 27; ++k) d.u8(r.range(5, 80));
        d.u8(r.below(20)).u16(r.range(30, 400)).u16(r.range(10, 300)).u16(r.range(100, 500)).u8(r.range(30, 80))
            .u8(r.below(10)).u8(r.below(10)).u8(0).i32(r.range(0, 500));
        rec.add("NPDT", d);
    }
    rec.add("FLAG", Data().u32((r.chance(0.4) ? 1 : 0) | (autoCalc ? 0x10 : 0) | 0x18));
    for (int k = r.range(2, 9); k > 0; --k) rec.add("NPCO", Data().i32(r.range(1, 5)).fixed(r.pick(w.items), 32));
    for (int k = r.range(0, 6); k > 0; --k) rec.add("NPCS", Data().fixed(r.pick(w.list("SPEL")), 32));
    add_ai(rec, r);
    return rec;
}

// Follows the same steps as make_npc, but NPDT has a single layout of 24 32-bit integers, 96 bytes
// in all, and the scale field XSCL appears on only about a fifth of creatures.
Rec make_creature(const World& w, int i) {
    const std::string& id = w.list("CREA")[i];
    Rng r(stream_seed(w.seed, kind("CREA"), static_cast<uint64_t>(i)));
    Rec rec("CREA");
    rec.text("NAME", id).add("MODL", model_path(r, "r")).text("FNAM", capitalised(word(r, 2)));
    std::string s = maybe_script(w, r, 0.1);
    if (!s.empty()) rec.text("SCRI", s);
    Data d;
    d.i32(r.below(4)).i32(r.range(1, 40));
    for (int k = 0; k < 8; ++k) d.i32(r.range(10, 100));
    d.i32(r.range(10, 800)).i32(r.range(0, 300)).i32(r.range(50, 600)).i32(r.range(0, 400));
    for (int k = 0; k < 3; ++k) d.i32(r.range(10, 100));
    for (int k = 0; k < 3; ++k) {
        // The low bound is kept so that the high one can be built on top of it, which makes each
        // pair strictly increasing: a low of 5 and a draw of 12 store 5 and 17.
        int lo = r.range(1, 20);
        d.i32(lo).i32(lo + r.range(1, 30));
    }
    d.i32(r.range(0, 200));
    rec.add("NPDT", d).add("FLAG", Data().u32(0x48 | (r.chance(0.3) ? 1 : 0)));
    if (r.chance(0.2)) rec.add("XSCL", Data().f32(r.frange(0.6, 1.6)));
    for (int k = r.range(0, 3); k > 0; --k) rec.add("NPCO", Data().i32(r.range(1, 3)).fixed(r.pick(w.items), 32));
    for (int k = r.range(0, 3); k > 0; --k) rec.add("NPCS", Data().fixed(r.pick(w.list("SPEL")), 32));
    add_ai(rec, r);
    return rec;
}

// Builds the script text first, then the variable names and compiled block, and only then the
// header, because SCHD records the lengths of both blocks.
Rec make_script(const World& w, int i) {
    const std::string& id = w.list("SCPT")[i];
    Rng r(stream_seed(w.seed, kind("SCPT"), static_cast<uint64_t>(i)));
    const int shorts = r.range(0, 6), longs = r.range(0, 3), floats = r.range(0, 4);
    std::vector<std::string> vars;
    std::string source = "Begin " + id + "\n\n";
    // The comma operator guarantees that the name is pushed before vars.back() reads it. The three
    // loops fix the order as shorts, longs, floats, the same order as the counts in SCHD: 2
    // shorts, 1 long and 1 float give state0, state1, count0, timer0.
    for (int k = 0; k < shorts; ++k) vars.push_back("state" + std::to_string(k)), source += "short " + vars.back() + "\n";
    for (int k = 0; k < longs; ++k) vars.push_back("count" + std::to_string(k)), source += "long " + vars.back() + "\n";
    for (int k = 0; k < floats; ++k) vars.push_back("timer" + std::to_string(k)), source += "float " + vars.back() + "\n";
    source += "\nif ( MenuMode == 1 )\n\treturn\nendif\n\n";
    for (int k = r.range(3, 40); k > 0; --k) {
        switch (r.below(5)) {
        case 0:
            source += "if ( GetJournalIndex \"" + r.pick(w.list("DIAL")) + "\" >= " + std::to_string(r.range(1, 100)) + " )\n";
            source += "\tMessageBox \"" + sentence(r, r.range(20, 90)) + "\"\nendif\n";
            break;
        case 1:
            // A script can have no variables at all, and then there is nothing to pick from, so
            // this round adds no statement.
            if (!vars.empty()) source += "set " + r.pick(vars) + " to ( " + r.pick(vars) + " + " + std::to_string(r.range(1, 9)) + " )\n";
            break;
        case 2:
            source += "if ( GetDistance Player < " + std::to_string(r.range(100, 2000)) + " )\n\t\"" +
                      r.pick(w.list("NPC_")) + "\"->StartCombat Player\nendif\n";
            break;
        case 3:
            source += "Player->AddItem \"" + r.pick(w.items) + "\" " + std::to_string(r.range(1, 5)) + "\n";
            break;
        default:
            source += "; " + sentence(r, r.range(20, 70)) + "\n";
        }
    }
    source += "\nEnd " + id + "\n";
    Data vardata;
    for (const std::string& v : vars) vardata.text(v);
    Data compiled;
    // The compiled block is random bytes, not a translation of the source; only its length follows
    // the text, so 1000 characters give 408 bytes. The multiplication has to come first, as 2 / 5
    // alone is 0 in integer arithmetic.
    const int n = static_cast<int>(source.size()) * 2 / 5 + 8;
    for (int k = 0; k < n; ++k) compiled.u8(static_cast<uint32_t>(r.next() & 0xff));
    Rec rec("SCPT");
    // The counts and sizes here must agree with the blocks that follow. Without variables SCVR is
    // omitted and its size is stored as 0.
    rec.add("SCHD", Data().fixed(id, 32).i32(shorts).i32(longs).i32(floats).i32(n).i32(static_cast<int32_t>(vardata.b.size())));
    if (!vars.empty()) rec.add("SCVR", vardata);
    // The source is stored at exactly its own length, with no room for a terminator.
    rec.add("SCDT", compiled).add("SCTX", Data().fixed(source, source.size()));
    return rec;
}

}  // namespace worldgen
