// The conflict patch (--patch): what counts as the same content, and the
// patch rule as an invariant on whole load orders: the last version of each
// record among the inputs followed by the patch is the full merge's version,
// and nothing the last input already has is in the patch.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "merge_patch.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

#include "../tools/generate_world/worldgen.h"

namespace {

namespace fs = std::filesystem;
using namespace tes3;
using qwtest::TempDir;

// ---------------------------------------------------------------------------
// Content comparison.

/// The content hash of the record with that type and NAME in a file image
/// (without a name: the first record of the type).
uint64_t content_of(const Bytes& file, const char* type, const char* name) {
    std::unique_ptr<ESM> esm = qwtest::read_checked(file, "content.esp");
    if (!esm) return 0;
    const PatchTextureNames textures = patch_texture_names(*esm);
    for (int i = 0; i < esm->recordCount; ++i) {
        Record* r = esm->records[static_cast<size_t>(i)].get();
        if (!r->type.is(type)) continue;
        SubRecord* n = find_subrecord(r, "NAME");
        if (!name || (n && std::strcmp(n->text(), name) == 0)) return patch_content_hash(*r, textures, false);
    }
    ADD_FAILURE() << "no " << type << " " << (name ? name : "");
    return 0;
}

Bytes npco(int count, const char* item) { return i32(count) + fixed(item, 32); }
Bytes npcs(const char* spell) { return fixed(spell, 32); }
Bytes npdt(uint16_t level, uint32_t gold) { return u16(level) + zeros(6) + u32(gold); }
Bytes ai_wander() { return u16(512) + u8(5) + u8(0) + zeros(10); }
Bytes ai_travel() { return f32(1) + f32(2) + f32(3) + u8(1) + zeros(3); }
Bytes vtex_of(int16_t a, int16_t b) {
    Bytes v;
    for (int i = 0; i < 256; ++i) v += i16(i % 2 ? a : b);
    return v;
}
Bytes point(int32_t x, int32_t y, int32_t z, uint8_t connections) {
    return i32(x) + i32(y) + i32(z) + u8(1) + u8(connections) + zeros(2);
}

/// One comparison: two versions of a record, each a file of its own.
struct ContentCase {
    const char* what;
    Bytes left;
    Bytes right;
    const char* type;
    bool same;
};

Bytes file_of(std::vector<std::pair<const char*, std::vector<Sub>>> records, uint32_t flags = 0) {
    File f;
    f.header(0);
    for (auto& [type, subs] : records) f.record(type, subs, 0, flags);
    return f.bytes();
}

TEST(PatchContent, SameContentWhateverTheOrderThatCarriesNoMeaning) {
    const std::vector<Sub> npcBase = {{"NAME", "guard"}, {"FNAM", "Guard"}, {"NPDT", npdt(5, 10)}};
    auto npc = [&](std::vector<Sub> extra) {
        std::vector<Sub> s = npcBase;
        s.insert(s.end(), extra.begin(), extra.end());
        return file_of({{"NPC_", s}});
    };
    const Bytes ltexA = record("LTEX", {{"NAME", "grass"}, {"INTV", i32(0)}, {"DATA", "grass.dds"}});
    const Bytes ltexB = record("LTEX", {{"NAME", "rock"}, {"INTV", i32(1)}, {"DATA", "rock.dds"}});
    const Bytes ltexA7 = record("LTEX", {{"NAME", "grass"}, {"INTV", i32(7)}, {"DATA", "grass.dds"}});
    const Bytes ltexB3 = record("LTEX", {{"NAME", "rock"}, {"INTV", i32(3)}, {"DATA", "rock.dds"}});
    auto land = [](const Bytes& textures, Bytes v, Bytes heights = Bytes(20, 1)) {
        File f;
        f.header(0);
        f.raw(textures);
        f.record("LAND", {{"INTV", i32(2) + i32(3)}, {"DATA", u32(9)}, {"VHGT", heights}, {"VTEX", v}});
        return f.bytes();
    };
    const std::vector<Sub> cellHead = {{"NAME", "Hall"}, {"DATA", u32(1) + i32(0) + i32(0)}};
    auto cell = [&](std::vector<Sub> tail) {
        std::vector<Sub> s = cellHead;
        s.insert(s.end(), tail.begin(), tail.end());
        return file_of({{"CELL", s}});
    };
    auto grid = [](Bytes points, Bytes connections) {
        return file_of({{"PGRD",
                         {{"DATA", i32(0) + i32(0) + u16(128) + u16(static_cast<uint16_t>(points.size() / 16))},
                          {"NAME", "Hall"},
                          {"PGRP", points},
                          {"PGRC", connections}}}});
    };
    const Bytes p0 = point(0, 0, 0, 1), p1 = point(100, 0, 0, 2), p2 = point(200, 0, 0, 1);

    const std::vector<ContentCase> cases = {
        {"an item added before the spells instead of after them",
         npc({{"NPCO", npco(1, "a")}, {"NPCO", npco(2, "b")}, {"NPCS", npcs("fire")}}),
         npc({{"NPCO", npco(1, "a")}, {"NPCS", npcs("fire")}, {"NPCO", npco(2, "b")}}), "NPC_", true},
        {"carried items in another order", npc({{"NPCO", npco(1, "a")}, {"NPCO", npco(2, "b")}}),
         npc({{"NPCO", npco(2, "b")}, {"NPCO", npco(1, "a")}}), "NPC_", true},
        {"a carried item deleted by renaming counts as gone",
         npc({{"NPCO", npco(1, "a")}, {"NP3O", npco(2, "b")}}), npc({{"NPCO", npco(1, "a")}}), "NPC_", true},
        {"another count of an item", npc({{"NPCO", npco(1, "a")}}), npc({{"NPCO", npco(3, "a")}}), "NPC_", false},
        {"AI packages in another order (their order is their priority)",
         npc({{"AI_W", ai_wander()}, {"AI_T", ai_travel()}}), npc({{"AI_T", ai_travel()}, {"AI_W", ai_wander()}}),
         "NPC_", false},
        {"another name", npc({{"FNAM", "x"}}), npc({{"FNAM", "y"}}), "NPC_", false},
        {"other record flags", file_of({{"NPC_", npcBase}}), file_of({{"NPC_", npcBase}}, 0x400), "NPC_", false},
        {"leveled entries in another order and another count",
         file_of({{"LEVI",
                   {{"NAME", "list"}, {"DATA", u32(1)}, {"NNAM", u8(0)}, {"INDX", u32(2)}, {"INAM", "a"},
                    {"INTV", u16(1)}, {"INAM", "b"}, {"INTV", u16(5)}}}}),
         file_of({{"LEVI",
                   {{"NAME", "list"}, {"DATA", u32(1)}, {"NNAM", u8(0)}, {"INDX", u32(9)}, {"INAM", "b"},
                    {"INTV", u16(5)}, {"INAM", "a"}, {"INTV", u16(1)}}}}),
         "LEVI", true},
        {"a leveled entry at another level",
         file_of({{"LEVI", {{"NAME", "list"}, {"INAM", "a"}, {"INTV", u16(1)}}}}),
         file_of({{"LEVI", {{"NAME", "list"}, {"INAM", "a"}, {"INTV", u16(2)}}}}), "LEVI", false},
        {"a cell with other references and another reference count",
         cell({{"NAM0", u32(1)}, {"FRMR", u32(1)}, {"NAME", "chair"}, {"DATA", zeros(24)}}),
         cell({{"NAM0", u32(2)}, {"FRMR", u32(1)}, {"NAME", "table"}, {"DATA", zeros(24)}, {"FRMR", u32(2)},
               {"NAME", "lamp"}, {"DATA", zeros(24)}}),
         "CELL", true},
        {"a cell with other light", cell({{"AMBI", u32(1) + u32(2) + u32(3) + f32(0.5f)}}),
         cell({{"AMBI", u32(1) + u32(2) + u32(4) + f32(0.5f)}}), "CELL", false},
        {"a land texture under another file-local number", file_of({}) + ltexA, file_of({}) + ltexA7, "LTEX",
         true},
        {"land whose texture numbers differ but name the same textures", land(ltexA + ltexB, vtex_of(1, 2)),
         land(ltexA7 + ltexB3, vtex_of(8, 4)), "LAND", true},
        {"land that names other textures", land(ltexA + ltexB, vtex_of(1, 2)), land(ltexA + ltexB, vtex_of(2, 1)),
         "LAND", false},
        {"land with other heights", land(ltexA, vtex_of(1, 1)), land(ltexA, vtex_of(1, 1), Bytes(20, 2)), "LAND",
         false},
        {"the same path grid with its points and connections in another order",
         grid(p0 + p1 + p2, i32(1) + i32(0) + i32(2) + i32(1)),
         grid(p2 + p1 + p0, i32(1) + i32(2) + i32(0) + i32(1)), "PGRD", true},
        {"a path grid with a connection more", grid(p0 + p1 + p2, i32(1) + i32(0) + i32(2) + i32(1)),
         grid(point(0, 0, 0, 2) + point(100, 0, 0, 2) + point(200, 0, 0, 2),
              i32(1) + i32(2) + i32(0) + i32(2) + i32(1) + i32(0)),
         "PGRD", false},
    };
    for (const ContentCase& c : cases) {
        const char* name = std::strcmp(c.type, "LTEX") == 0   ? "grass"
                           : std::strcmp(c.type, "LEVI") == 0 ? "list"
                           : std::strcmp(c.type, "LAND") == 0 ? nullptr  // a land has no NAME
                           : std::strcmp(c.type, "CELL") == 0 || std::strcmp(c.type, "PGRD") == 0 ? "Hall"
                                                                                                  : "guard";
        EXPECT_EQ(content_of(c.left, c.type, name) == content_of(c.right, c.type, name), c.same) << c.what;
    }
}

TEST(PatchContent, CompiledScriptDataCountsUnlessLeftOut) {
    const Bytes a = file_of({{"SCPT", {{"SCHD", fixed("s", 32) + zeros(20)}, {"SCDT", u32(1)}, {"SCTX", "x"}}}});
    const Bytes b = file_of({{"SCPT", {{"SCHD", fixed("s", 32) + zeros(20)}, {"SCDT", u32(2)}, {"SCTX", "x"}}}});
    std::unique_ptr<ESM> ea = qwtest::read_checked(a, "a.esp");
    std::unique_ptr<ESM> eb = qwtest::read_checked(b, "b.esp");
    ASSERT_TRUE(ea && eb);
    Record* ra = ea->records[1].get();
    Record* rb = eb->records[1].get();
    EXPECT_NE(patch_content_hash(*ra, {}, false), patch_content_hash(*rb, {}, false));
    EXPECT_EQ(patch_content_hash(*ra, {}, true), patch_content_hash(*rb, {}, true));
}

// ---------------------------------------------------------------------------
// The invariant on whole load orders.

/// Every record of a file (but its header and its dialogue responses) by
/// its key, with its content.
struct FileContent {
    std::string name;
    std::map<std::string, uint64_t> records;
};

FileContent content_of_file(const fs::path& p) {
    FileContent c;
    c.name = p.filename().string();
    const Bytes bytes = qwtest::file_bytes(p);
    std::unique_ptr<ESM> esm = qwtest::read_checked(bytes, c.name.c_str());
    if (!esm) return c;
    const PatchTextureNames textures = patch_texture_names(*esm);
    for (int i = 0; i < esm->recordCount; ++i) {
        const Record* r = esm->records[static_cast<size_t>(i)].get();
        if (r == esm->header || patch_skips_type(*r)) continue;
        c.records[patch_record_key(*r)] = patch_content_hash(*r, textures, false);
    }
    return c;
}

/// The last version of the record among the files, or nullptr.
const uint64_t* last_version(const std::vector<FileContent>& files, const std::string& key) {
    for (auto f = files.rbegin(); f != files.rend(); ++f) {
        auto it = f->records.find(key);
        if (it != f->records.end()) return &it->second;
    }
    return nullptr;
}

/// What a check of one load order found, for the tests' own expectations.
struct PatchFindings {
    int patched = 0;                // records in the patch
    int changedBySeveral = 0;       // of them, changed by more than one input
    int changedByOneAlone = 0;      // records one input alone changed (or made)
    std::set<std::string> inPatch;  // keys of the patch's records
    std::map<std::string, int> mergeDiffersFromOneChanger;  // by type: see check_patch
};

/// Runs the full merge and the patch of the load order in `dir` and checks
/// the patch rule. A record that one input alone changed stays out of the
/// patch wherever the full merge reproduces that input's version; where the
/// merge's own rules make something else of it (it keeps the leveled entries
/// a plugin dropped), the patch must carry the merge's version, and such
/// records are counted by type.
PatchFindings check_patch(const fs::path& dir, const std::vector<std::string>& inputs) {
    PatchFindings found;
    std::vector<std::string> args = inputs;
    args.push_back("full.esp");
    qwtest::RunResult full = qwtest::run_program(QW_BINARY, args, dir);
    EXPECT_EQ(full.status, 0) << full.err;
    args = inputs;
    args.insert(args.begin(), "--patch");
    args.push_back("patch.esp");
    qwtest::RunResult patch = qwtest::run_program(QW_BINARY, args, dir);
    EXPECT_EQ(patch.status, 0) << patch.err;

    std::vector<FileContent> in;
    for (const std::string& name : inputs) in.push_back(content_of_file(dir / name));
    const FileContent merged = content_of_file(dir / "full.esp");
    const FileContent patchFile = content_of_file(dir / "patch.esp");
    std::vector<FileContent> withPatch = in;
    withPatch.push_back(patchFile);

    // The engines' view with the patch is the full merge.
    for (const auto& [key, hash] : merged.records) {
        const uint64_t* v = last_version(withPatch, key);
        EXPECT_TRUE(v && *v == hash) << key << (v ? ": another version than the full merge's" : ": missing");
    }
    // Nothing is in the patch that the last input has as the merge made it;
    // land textures come along with the land that uses them.
    for (const auto& [key, hash] : patchFile.records) {
        found.inPatch.insert(key);
        ++found.patched;
        EXPECT_TRUE(merged.records.count(key)) << key << " is in the patch but not in the full merge";
        if (key.compare(0, 4, "LTEX") == 0) continue;
        const uint64_t* v = last_version(in, key);
        EXPECT_FALSE(v && *v == hash) << key << " is in the patch although the last input has it so";
    }
    // Records one input alone changed.
    std::set<std::string> keys;
    for (const FileContent& f : in)
        for (const auto& [key, hash] : f.records) keys.insert(key);
    for (const std::string& key : keys) {
        int changes = 0;
        const uint64_t* before = nullptr;
        for (const FileContent& f : in) {
            auto it = f.records.find(key);
            if (it == f.records.end()) continue;
            if (before && *before != it->second) ++changes;
            before = &it->second;
        }
        auto m = merged.records.find(key);
        if (changes > 1) {
            if (found.inPatch.count(key)) ++found.changedBySeveral;
            continue;
        }
        if (m == merged.records.end()) continue;  // left out of the merge (dialogue, references)
        ++found.changedByOneAlone;
        if (key.compare(0, 4, "LTEX") == 0) continue;  // may come along with land
        if (m->second == *before) {
            EXPECT_FALSE(found.inPatch.count(key)) << key << " was changed by one input alone";
        } else {
            ++found.mergeDiffersFromOneChanger[key.substr(0, 4)];
        }
    }

    // OpenMW's reader takes the patch.
    if (fs::exists("/usr/games/esmtool")) {
        qwtest::RunResult check = qwtest::run_program("/usr/games/esmtool", {"dump", "-q", "-C", "patch.esp"}, dir);
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
    return found;
}

/// The masters a file's header lists, with their sizes.
std::vector<std::pair<std::string, uint64_t>> masters_of(const fs::path& p) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const qwtest::OutRecord& r : qwtest::parse_strict(qwtest::file_bytes(p))) {
        if (r.tag != "TES3") continue;
        for (size_t i = 0; i + 1 < r.subs.size(); ++i)
            if (r.subs[i].tag == "MAST") {
                uint64_t size = 0;
                std::memcpy(&size, r.subs[i + 1].data.data(), std::min<size_t>(8, r.subs[i + 1].data.size()));
                out.emplace_back(r.subs[i].str(), size);
            }
    }
    return out;
}

/// The HEDR's description text of a file.
std::string description_of(const fs::path& p) {
    for (const qwtest::OutRecord& r : qwtest::parse_strict(qwtest::file_bytes(p)))
        if (r.tag == "TES3" && r.find("HEDR"))
            return std::string(reinterpret_cast<const char*>(r.find("HEDR")->data.data() + 40));
    return {};
}

Bytes land_of(const Bytes& heights, const Bytes& textures, int32_t x = 2, int32_t y = 3) {
    return record("LAND", {{"INTV", i32(x) + i32(y)}, {"DATA", u32(9)}, {"VHGT", heights}, {"VTEX", textures}});
}

/// Writes a master and three plugins into the folder and returns their load
/// order: plugins 1 and 2 change the same records in different fields (and
/// the cell, the land and the path grid), all three the same field of a
/// setting, and each of them some records alone.
std::vector<std::string> write_load_order(const TempDir& dir) {
    const Bytes heights(4232, 0), otherHeights(4232, 3);
    const Bytes grass = record("LTEX", {{"NAME", "grass"}, {"INTV", i32(0)}, {"DATA", "grass.dds"}});
    auto weapon = [](float weight, uint32_t value, const char* name) {
        return record("WEAP", {{"NAME", "sword"}, {"FNAM", name},
                               {"WPDT", f32(weight) + u32(value) + u16(1) + u16(100) + f32(1) + f32(1) + zeros(12)}});
    };
    auto npc = [](const char* name, uint16_t level, uint32_t gold, std::vector<Sub> extra) {
        std::vector<Sub> s = {{"NAME", name}, {"FNAM", "Someone"}, {"NPDT", npdt(level, gold)}, {"FLAG", u32(0)}};
        s.insert(s.end(), extra.begin(), extra.end());
        return record("NPC_", s);
    };
    auto levi = [](std::vector<std::pair<const char*, uint16_t>> entries) {
        std::vector<Sub> s = {{"NAME", "list"}, {"DATA", u32(1)}, {"NNAM", u8(0)},
                              {"INDX", u32(static_cast<uint32_t>(entries.size()))}};
        for (auto& [item, level] : entries) {
            s.emplace_back("INAM", item);
            s.emplace_back("INTV", u16(level));
        }
        return record("LEVI", s);
    };
    auto cell = [](float water, uint32_t colour, std::vector<Sub> refs) {
        std::vector<Sub> s = {{"NAME", ""}, {"DATA", u32(0) + i32(2) + i32(3)}, {"RGNN", "Ascadian"},
                              {"WHGT", f32(water)}, {"NAM5", u32(colour)}};
        s.insert(s.end(), refs.begin(), refs.end());
        return record("CELL", s);
    };
    const std::vector<Sub> ref1 = {{"FRMR", frmr(1, 0)}, {"NAME", "rock"}, {"DATA", zeros(24)}};
    auto grid = [](Bytes points, Bytes connections) {
        return record("PGRD", {{"DATA", i32(2) + i32(3) + u16(128) + u16(static_cast<uint16_t>(points.size() / 16))},
                               {"NAME", ""},
                               {"PGRP", points},
                               {"PGRC", connections}});
    };
    const Bytes a = point(0, 0, 0, 1), b = point(1000, 0, 0, 1);
    // A cell nobody changes whose land two plugins change.
    const Bytes quiet = record("CELL", {{"NAME", ""}, {"DATA", u32(0) + i32(4) + i32(4)}, {"RGNN", "Ascadian"}});
    auto gmst = [](int32_t v) { return record("GMST", {{"NAME", "iSetting"}, {"INTV", i32(v)}}); };

    auto file = [](uint32_t type, std::vector<Master> masters, std::vector<Bytes> records) {
        File f;
        f.header(type, std::move(masters));
        // The master has an author and a description of its own.
        if (type == 1)
            f.header_raw(record("TES3", {{"HEDR", hedr(1, static_cast<uint32_t>(records.size()), "Maker", "The world")}}));
        for (const Bytes& r : records) f.raw(r);
        return f.bytes();
    };
    const Bytes master = file(1, {},
                              {gmst(1), grass, npc("guard", 5, 10, {{"NPCS", npcs("fire")}}),
                               npc("smith", 5, 10, {{"NPCS", npcs("fire")}}), weapon(10, 100, "Sword"),
                               levi({{"a", 1}}), cell(0, 1, ref1), land_of(heights, vtex_of(1, 1)),
                               grid(a + b, i32(1) + i32(0)), quiet, land_of(heights, vtex_of(1, 1), 4, 4)});
    const std::vector<Master> onMaster = {{"World.esm", master.size()}};
    const Bytes rock = record("LTEX", {{"NAME", "rock"}, {"INTV", i32(0)}, {"DATA", "rock.dds"}});
    // Plugin 1: the guard's level, the smith gets an item before his spells,
    // the sword's weight, an entry more, the cell's water level, the land's
    // heights, a point more, the setting.
    const Bytes p1 = file(0, onMaster,
                          {gmst(2), npc("guard", 9, 10, {{"NPCS", npcs("fire")}}),
                           npc("smith", 5, 10, {{"NPCO", npco(1, "hammer")}, {"NPCS", npcs("fire")}}),
                           weapon(12, 100, "Sword"), levi({{"a", 1}, {"b", 2}}),
                           cell(-50, 1, {{"FRMR", frmr(1, 1)}, {"NAME", "rock"}, {"DATA", zeros(20) + f32(1)}}),
                           land_of(otherHeights, vtex_of(1, 1)), quiet, land_of(otherHeights, vtex_of(1, 1), 4, 4),
                           grid(a + point(1000, 0, 0, 2) + point(1000, 800, 0, 1),
                                i32(1) + i32(0) + i32(2) + i32(1))});
    // Plugin 2: the guard's gold (another field), the sword's value (another
    // field), another entry, the cell's colour, the land's textures (its own
    // texture numbering), another point, the setting again.
    const Bytes p2 = file(0, onMaster,
                          {gmst(3), rock, npc("guard", 5, 99, {{"NPCS", npcs("fire")}}), weapon(10, 300, "Sword"),
                           levi({{"a", 1}, {"c", 3}}), cell(0, 7, {}), land_of(heights, vtex_of(1, 1)), quiet,
                           land_of(heights, vtex_of(1, 1), 4, 4),
                           grid(point(0, 0, 0, 2) + b + point(0, 900, 0, 1), i32(1) + i32(2) + i32(0) + i32(0))});
    // Plugin 3: the setting once more (the same field: the last one wins,
    // and the merge equals plugin 3), and a new record of its own.
    const Bytes p3 = file(0, onMaster, {gmst(4), weapon(10, 100, "Sword"), npc("newcomer", 1, 1, {})});
    dir.write("World.esm", master);
    dir.write("P1.esp", p1);
    dir.write("P2.esp", p2);
    dir.write("P3.esp", p3);
    return {"World.esm", "P1.esp", "P2.esp", "P3.esp"};
}

TEST(Patch, HoldsWhatSeveralPluginsChangedAndNothingOneChangedAlone) {
    TempDir dir("qwpatch");
    ASSERT_TRUE(dir.ok());
    const std::vector<std::string> inputs = write_load_order(dir);
    PatchFindings found = check_patch(dir.dir(), inputs);
    EXPECT_EQ(found.inPatch,
              (std::set<std::string>{"NPC_npc__guard", "WEAPweap_sword", "LEVIlevi_list",
                                     "CELLcell_ ascadian - 0002,0003", "LANDland_ - 0002,0003",
                                     "LANDland_ - 0004,0004",
                                     "PGRDpgrd_ - 0002,0003", "LTEXltex_rock"}))
        << "the records several plugins changed, and the texture the patched land uses (the land of a cell "
           "that is not in the patch is written on its own)";
    EXPECT_GT(found.changedByOneAlone, 0);
    EXPECT_TRUE(found.mergeDiffersFromOneChanger.empty());

    // Every input is a master of the patch, in load order, with its size.
    std::vector<std::pair<std::string, uint64_t>> expected;
    for (const std::string& n : inputs) expected.emplace_back(n, fs::file_size(dir.path(n)));
    EXPECT_EQ(masters_of(dir.path("patch.esp")), expected);
    EXPECT_EQ(description_of(dir.path("patch.esp")), patch_description(4));

    // A patch cell has its own subrecords and no references.
    for (const qwtest::OutRecord& r : qwtest::parse_strict(qwtest::file_bytes(dir.path("patch.esp")))) {
        if (r.tag == "CELL") {
            EXPECT_EQ(r.tags(), (std::vector<std::string>{"NAME", "DATA", "RGNN", "WHGT", "NAM5"}));
        }
        EXPECT_NE(r.tag, "INFO");
    }

    // The option is a setting of the writer: its place does not matter.
    std::vector<std::string> last = inputs;
    last.push_back("--patch");
    last.push_back("patch2.esp");
    EXPECT_EQ(qwtest::run_program(QW_BINARY, last, dir.dir()).status, 0);
    EXPECT_EQ(qwtest::file_bytes(dir.path("patch2.esp")), qwtest::file_bytes(dir.path("patch.esp")));
}

/// The author field of a file's header.
std::string author_of(const fs::path& p) {
    for (const qwtest::OutRecord& r : qwtest::parse_strict(qwtest::file_bytes(p)))
        if (r.tag == "TES3" && r.find("HEDR"))
            return std::string(reinterpret_cast<const char*>(r.find("HEDR")->data.data() + 8));
    return {};
}

TEST(Patch, HeaderFieldsGivenByOptionsKeepTheirWord) {
    TempDir dir("qwpatchhead");
    ASSERT_TRUE(dir.ok());
    std::vector<std::string> args = write_load_order(dir);
    std::vector<std::string> plain = args;
    plain.insert(plain.begin() + 1, {"--author", "Someone"});
    // Given after the master is loaded, so that they act on the header.
    plain.insert(plain.begin(), "--patch");
    plain.push_back("plain.esp");
    ASSERT_EQ(qwtest::run_program(QW_BINARY, plain, dir.dir()).status, 0);
    EXPECT_EQ(author_of(dir.path("plain.esp")), "Someone");
    EXPECT_EQ(description_of(dir.path("plain.esp")), patch_description(4));

    args.insert(args.begin() + 1, {"--description", "My own patch"});
    args.push_back("--patch");
    args.push_back("own.esp");
    ASSERT_EQ(qwtest::run_program(QW_BINARY, args, dir.dir()).status, 0);
    EXPECT_EQ(author_of(dir.path("own.esp")), "") << "the master's own author is no author of the patch";
    EXPECT_EQ(description_of(dir.path("own.esp")), "My own patch");
}

TEST(Patch, AnInputThatCannotBeReadAgainIsReported) {
    TempDir dir("qwpatchdevice");
    ASSERT_TRUE(dir.ok());
    std::vector<std::string> args = write_load_order(dir);
    // A device gives its bytes once (here none: it is refused at loading
    // too); reading it again must neither wait nor pass silently.
    args.insert(args.begin() + 1, "/dev/null");
    args.push_back("--patch");
    args.push_back("patch.esp");
    qwtest::RunResult r = qwtest::run_program(QW_BINARY, args, dir.dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Patch: /dev/null cannot be read again, its records count as missing\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(masters_of(dir.path("patch.esp")).size(), 4u) << "the files that were read are the masters";
}

/// Writes a generated world into the folder and returns its load order.
std::vector<std::string> generated_world(const TempDir& dir, double scale, int plugins, uint64_t seed) {
    worldgen::Options o;
    o.scale = scale;
    o.plugins = plugins;
    o.seed = seed;
    std::vector<std::string> names;
    worldgen::generate(o, [&](worldgen::FileOut& f) {
        dir.write(f.name, f.bytes);
        names.push_back(f.name);
    });
    return names;
}

TEST(Patch, InvariantHoldsOnGeneratedLoadOrders) {
    for (const auto& [scale, plugins, seed] : {std::tuple{0.02, 3, uint64_t(1)}, std::tuple{0.1, 10, uint64_t(5)}}) {
        TempDir dir("qwpatchworld");
        ASSERT_TRUE(dir.ok());
        const std::vector<std::string> inputs = generated_world(dir, scale, plugins, seed);
        PatchFindings found = check_patch(dir.dir(), inputs);
        SCOPED_TRACE(std::to_string(plugins) + " plugins");
        EXPECT_GT(found.changedBySeveral, 0);
        EXPECT_GT(found.changedByOneAlone, 0);
        // Where the full merge is not what the one changer made of a record,
        // it is for the merge's own rules: entries a plugin dropped from a
        // leveled list are kept.
        for (const auto& [type, n] : found.mergeDiffersFromOneChanger)
            EXPECT_TRUE(type == "LEVI" || type == "LEVC") << type << ": " << n;
    }
}

/// A plugin of one's own that changes the corpus file's actors, containers
/// and leveled lists: each gets one more entry, named after `tag`.
Bytes corpus_tweak(const fs::path& corpusFile, const std::string& tag) {
    std::unique_ptr<ESM> esm = qwtest::read_checked(qwtest::file_bytes(corpusFile), "corpus.esp");
    File f;
    f.header(0, {Master(corpusFile.filename().string(), fs::file_size(corpusFile))});
    if (!esm) return f.bytes();
    for (int i = 0; i < esm->recordCount; ++i) {
        const Record* r = esm->records[static_cast<size_t>(i)].get();
        const bool actor = r->type.is("NPC_") || r->type.is("CREA") || r->type.is("CONT");
        const bool list = r->type.is("LEVI") || r->type.is("LEVC");
        if (!actor && !list) continue;
        std::vector<Sub> subs;
        for (const SubRecord& sub : r->subRecords) subs.emplace_back(sub.type.text(), Bytes(sub.data, sub.data + sub.size));
        if (actor) {
            subs.emplace_back("NPCO", npco(1, ("qw_" + tag).c_str()));
        } else {
            subs.emplace_back(r->type.is("LEVI") ? "INAM" : "CNAM", ("qw_" + tag).c_str());
            subs.emplace_back("INTV", u16(3));
        }
        f.record(r->type.text(), subs, r->header1, r->flags);
    }
    return f.bytes();
}

TEST(Patch, InvariantHoldsOnCorpusMerges) {
    const fs::path corpus = QW_CORPUS_DIR;
    const std::vector<std::string> plugins = {"all_types.esp", "Ashlander Crafting.ESP", "flin.ESP",
                                              "immersive_maps_gridmap.esp"};
    for (const std::string& p : plugins)
        if (!fs::exists(corpus / p)) GTEST_SKIP() << "corpus not found";
    TempDir dir("qwpatchcorpus");
    ASSERT_TRUE(dir.ok());
    // The plugins are used in place, through links in the work folder.
    for (const std::string& p : plugins) fs::create_symlink(corpus / p, dir.path(p));
    for (const std::vector<std::string>& order :
         {plugins, std::vector<std::string>(plugins.rbegin(), plugins.rend())}) {
        PatchFindings found = check_patch(dir.dir(), order);
        EXPECT_GT(found.changedByOneAlone, 0);
        EXPECT_TRUE(found.mergeDiffersFromOneChanger.empty());
    }
    // Two plugins of one's own that change the same corpus records in
    // different entries: those records are in the patch.
    for (const char* changed : {"all_types.esp", "Ashlander Crafting.ESP"}) {
        dir.write(std::string("A_") + changed, corpus_tweak(corpus / changed, "a"));
        dir.write(std::string("B_") + changed, corpus_tweak(corpus / changed, "b"));
    }
    std::vector<std::string> order = plugins;
    for (const char* changed : {"all_types.esp", "Ashlander Crafting.ESP"}) {
        order.push_back(std::string("A_") + changed);
        order.push_back(std::string("B_") + changed);
    }
    PatchFindings found = check_patch(dir.dir(), order);
    EXPECT_GT(found.changedBySeveral, 0);
    EXPECT_TRUE(found.mergeDiffersFromOneChanger.empty());
}

}  // namespace
