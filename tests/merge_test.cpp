// The merge driver end to end: files built with the fixture builder, read,
// merged into the accumulated data and checked in the model (and, where it
// matters, written and read back): records and groups, land texture
// numbering and texture grids, cell references and their masters, the
// pattern lists, progress and trace output, the object index counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "attached.h"
#include "esm_readwrite.h"
#include "esm_readwrite_write.h"
#include "flags.h"
#include "main.h"
#include "merge.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

// Returns 0 both for an entry that holds 0 and for a null, empty or too short subrecord, so an
// expected 0 does not by itself show that the grid exists. For i = 255 the size must be at least
// 512. The memcpy avoids reading an int16_t through a pointer that may be unaligned.
int16_t vtex_number(const SubRecord* s, int i) {
    int16_t v = 0;
    if (s && s->data && size_t(i) * 2 + 2 <= s->size) std::memcpy(&v, s->data + 2 * i, 2);
    return v;
}

/// A 32-byte WPDT with the weight and value given.
Bytes wpdt(float weight, int32_t value) {
    // The parts add up to 4+4+2+2+4+4+2+6+4 = 32 bytes. The value sits at offset 4, right after
    // the weight, which is why the tests read it with an offset of 4. MCDT below puts its value at
    // the same offset.
    return f32(weight) + i32(value) + u16(1) + u16(50) + f32(1.0f) + f32(1.0f) + u16(0) + zeros(6) + u32(0);
}
/// A 12-byte MCDT.
Bytes mcdt(float weight, int32_t value) { return f32(weight) + i32(value) + u32(0); }

// The tests pass flag 1 for cells that are found by name, such as CELL_Hall, and 0 or 2 for cells
// whose id is made from x and y.
Bytes cell_data(uint32_t flags, int32_t x, int32_t y) { return u32(flags) + i32(x) + i32(y); }
// Makes 24 bytes, of which only the first float differs from zero. That float is enough to tell
// which file's version of a reference survived a merge.
Bytes ref_pos(float x) { return f32(x) + zeros(20); }

/// A VTEX whose first numbers are given, the rest 0.
Bytes vtex(std::vector<int16_t> first) {
    // The result is 512 bytes whatever the length of the list: missing entries become 0 and
    // entries past 256 are dropped. A VTEX of another size would not be translated, so the padding
    // matters.
    Bytes b;
    for (int i = 0; i < 256; ++i) b += i16(i < int(first.size()) ? first[i] : 0);
    return b;
}

// Builds the full id, type prefix included, since records are looked up by an id such as
// WEAP_sword rather than by the bare name.
Record* weapon(ESM& esm, const char* name) { return record_by_id(esm, "WEAP", (std::string("WEAP_") + name).c_str()); }

/// The record whose NAME text is `name`, of that type.
Record* named(ESM& esm, const char* type, const char* name) {
    // A linear scan that returns the first match and steps over empty slots. It compares the first
    // NAME only, so for a CELL that is the cell's own name and not the object name of one of its
    // references.
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        if (!r || !r->type.is(type)) continue;
        SubRecord* n = nth_sub(r, "NAME");
        if (n && std::strcmp(n->text(), name) == 0) return r;
    }
    return nullptr;
}

/// The INFO whose INAM text is `inam`.
Record* info(ESM& esm, const char* inam) {
    // INFO records need a search of their own because their NAME holds the response text. Their
    // identity is in INAM, which is what the DIAL tests use to tell them apart.
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        if (!r || !r->type.is("INFO")) continue;
        SubRecord* n = nth_sub(r, "INAM");
        if (n && std::strcmp(n->text(), inam) == 0) return r;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(MergeDriver, ObjectIndexCounterIsRaisedToTheNextMultipleOf10000) {
    SettingsGuard guard;
    // The pairs cover both sides of the rounding: 12345 goes up to 20000, while exact multiples
    // such as 20000 and 30000 stay as they are. 0 counts as a multiple and stays 0.
    struct Case {
        int before, after;
    } cases[] = {{1, 10000}, {12345, 20000}, {20000, 20000}, {0, 0}, {30000, 30000}, {9999, 10000}};
    for (const Case& c : cases) {
        auto acc = read_checked(File().header(1).bytes(), "master.esm");
        // Set after reading, so that each case starts from exactly this number whatever reading
        // the master left in the counter.
        acc->objectIndexCounter = c.before;
        merge_file(*acc, File().header(0, {{"master.esm"}}).bytes(), "p.esp");
        EXPECT_EQ(acc->objectIndexCounter, c.after) << c.before;
    }
}

TEST(MergeDriver, PrintsSortingOnceThenOneDotPerHundredRecords) {
    SettingsGuard guard;
    // The master has no MISC record, so each item of the first plugin is new and the second merge
    // has to find one of them among the records added by the first.
    auto acc = read_checked(File().header(1).record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(1, 1)}}).bytes(),
                            "master.esm");
    File plugin;
    plugin.header(0, {{"master.esm"}});
    for (int i = 0; i < 249; ++i)  // with the header: 250 records
        plugin.record("MISC", {{"NAME", ("item" + std::to_string(i)).c_str()}, {"MCDT", mcdt(1, i)}});
    Output first = merge_file(*acc, plugin.bytes(), "p.esp");
    // A dot stands for each hundred that is begun, not completed: 250 records give three dots, and
    // the two records of the next plugin still give one. The comparison is exact, so any extra
    // line on standard output fails the test too.
    EXPECT_EQ(first.out, "\nSorting:\nMerging: ...");

    // The records added last time are sorted as a second run, silently.
    File next;
    next.header(0, {{"master.esm"}}).record("MISC", {{"NAME", "item7"}, {"MCDT", mcdt(1, 70)}});
    Output second = merge_file(*acc, next.bytes(), "q.esp");
    // The sorting line is missing here because this accumulator has already been through one
    // merge.
    EXPECT_EQ(second.out, "\nMerging: .");
    Record* item7 = named(*acc, "MISC", "item7");
    ASSERT_NE(item7, nullptr);
    // item7 came in with the value 7 and now has 70, so the later plugin's value won. The count
    // below shows that it was merged into the existing record: 249 items, not 250.
    EXPECT_EQ(word_at(nth_sub(item7, "MCDT"), 4), 70);
    EXPECT_EQ(count_type(*acc, "MISC"), 249);
}

TEST(MergeDriver, DebugTraceAndStopline) {
    SettingsGuard guard;
    auto acc = read_checked(File().header(1).bytes(), "master.esm");
    // Both settings are changed only after the master is read, so they affect just the merge. The
    // trace numbers records from 0, the header being 0 and the weapon 1, so a stop line of 1
    // should fire at the weapon.
    g_settings.debugLevel = 2;
    g_settings.stopLine = 1;
    Bytes plugin = File().header(0).record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(1, 1)}}).bytes();
    Output o = merge_file(*acc, plugin, "p.esp");
    EXPECT_NE(o.out.find("0 - TES3_\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("1 - WEAP_sword\nStopline Reached!"), std::string::npos) << o.out;
    // Guards against a stop message that fires one record early, directly after the header's trace
    // line.
    EXPECT_EQ(o.out.find("0 - TES3_\nStopline"), std::string::npos);
    // This trace goes to standard error, while the numbered record lines above go to standard
    // output, so the two streams are searched separately.
    EXPECT_NE(o.err.find("\nWEAP_sword:"), std::string::npos) << o.err;

    // The record lines are left out for records the merge-only list selects.
    auto acc2 = read_checked(File().header(1).bytes(), "master.esm");
    // With the weapon's own line left out of the trace, the stop line is moved to 0, where the
    // header's line is still printed and the message can be seen.
    g_settings.stopLine = 0;
    g_settings.mergeOnly = "^WEAP;*";
    Output o2 = merge_file(*acc2, plugin, "p.esp");
    EXPECT_NE(o2.out.find("0 - TES3_\nStopline Reached!"), std::string::npos) << o2.out;
    EXPECT_EQ(o2.out.find("WEAP_sword\n"), std::string::npos) << o2.out;
}

TEST(MergeDriver, LandTexturesAreRenumberedAndGridsTranslated) {
    SettingsGuard guard;
    // Texture indices 3 and 0 are taken here, which leaves 1 as the lowest free one. Cell 2,2 has
    // a LAND and cell 3,3 has none, so that the plugin's three lands take three different ways
    // into the accumulated data: merged, added to a known cell, and copied with a new cell.
    Bytes master = File()
                       .header(1)
                       .record("LTEX", {{"NAME", "a"}, {"INTV", i32(3)}, {"DATA", "a.dds"}})
                       .record("LTEX", {{"NAME", "b"}, {"INTV", i32(0)}, {"DATA", "b.dds"}})
                       .record("CELL", {{"NAME", ""}, {"DATA", cell_data(0, 2, 2)}})
                       .record("LAND", {{"INTV", i32(2) + i32(2)}, {"VTEX", vtex({1, 1, 1})}})
                       .record("CELL", {{"NAME", ""}, {"DATA", cell_data(0, 3, 3)}})
                       .bytes();
    auto acc = read_checked(master, "master.esm");

    // The plugin numbers x as 3 (taken by a) and b as 5.
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("LTEX", {{"NAME", "x"}, {"INTV", i32(3)}, {"DATA", "x.dds"}})
                       .record("LTEX", {{"NAME", "b"}, {"INTV", i32(5)}, {"DATA", "b.dds"}})
                       .record("CELL", {{"NAME", ""}, {"DATA", cell_data(0, 2, 2)}})
                       .record("LAND", {{"INTV", i32(2) + i32(2)}, {"VTEX", vtex({4, 6, 0, 1})}})
                       .record("CELL", {{"NAME", ""}, {"DATA", cell_data(0, 3, 3)}})
                       .record("LAND", {{"INTV", i32(3) + i32(3)}, {"VTEX", vtex({4, 6, 0, 1})}})
                       .record("CELL", {{"NAME", ""}, {"DATA", cell_data(0, 4, 4)}})
                       .record("LAND", {{"INTV", i32(4) + i32(4)}, {"VTEX", vtex({4, 6, 0, 1})}})
                       .bytes();
    // The remap list belongs to the incoming data, which merge_file does not hand back, so the
    // callback copies it out for the checks that follow.
    MasterList remap;
    merge_file(*acc, plugin, "p.esp", [&](ESM& in) { remap = in.landTextureRemap; });

    // x takes the lowest free index (0 and 3 are used), b keeps acc's 0.
    ASSERT_EQ(remap.size(), 2u);
    // The entries stand in the order of the plugin's LTEX records, x before b, and the values are
    // indices in the accumulated numbering.
    EXPECT_EQ(remap[0].name, "LTEX_x");
    EXPECT_EQ(remap[0].value, 1);
    EXPECT_EQ(remap[1].name, "LTEX_b");
    EXPECT_EQ(remap[1].value, 0);
    EXPECT_EQ(master_list_value(acc->landTextures, "LTEX_x"), 1);
    EXPECT_EQ(master_list_value(acc->landTextures, "LTEX_b"), 0);

    // The new LTEX record carries its new index; the known one keeps acc's.
    EXPECT_EQ(word_at(nth_sub(record_by_id(*acc, "LTEX", "LTEX_x"), "INTV")), 1);
    EXPECT_EQ(word_at(nth_sub(record_by_id(*acc, "LTEX", "LTEX_b"), "INTV")), 0);

    // Every LAND ends with the grid in acc's numbering: a merged one, one new
    // to an existing cell, and one of a new cell. 0 stays 0; 1 names a
    // texture the plugin does not have and is left alone.
    for (const char* id : {"LAND_ - 0002,0002", "LAND_ - 0003,0003", "LAND_ - 0004,0004"}) {
        // The id holds both coordinates padded to four digits, so the same lookup works whether
        // the LAND was merged or newly added.
        Record* land = record_by_id(*acc, "LAND", id);
        ASSERT_NE(land, nullptr) << id;
        SubRecord* v = nth_sub(land, "VTEX");
        // Grid entries are the texture index plus one, and 0 means no texture. The plugin's 4 is
        // index 3, texture x, now index 1, so it becomes 2. Its 6 is index 5, texture b, now index
        // 0, so it becomes 1.
        EXPECT_EQ(vtex_number(v, 0), 2) << id;
        EXPECT_EQ(vtex_number(v, 1), 1) << id;
        EXPECT_EQ(vtex_number(v, 2), 0) << id;
        EXPECT_EQ(vtex_number(v, 3), 1) << id;
        EXPECT_EQ(vtex_number(v, 4), 0) << id;
        // A LAND has to stand directly behind its cell in the group chain. Here the cell has no
        // other members, so the record before the land must be the CELL itself.
        ASSERT_NE(land->prev, nullptr) << id;
        EXPECT_TRUE(land->prev->type.is("CELL")) << id;
    }
    Record* cell3 = record_by_id(*acc, "CELL", "CELL_ - 0003,0003");
    ASSERT_NE(cell3, nullptr);
    // Cell 3,3 had no group members in the master, so a count of 1 shows that the added LAND was
    // entered in the group of the existing cell.
    EXPECT_EQ(cell3->groupCount, 1);
}

TEST(MergeDriver, TranslateVtexPassesOtherSubrecordsAndKeepsUnknownNumbers) {
    SettingsGuard guard;
    // The file has no LTEX records, so the lists start without an entry for 5. The -3 checks that
    // entries are handled as signed numbers and that a negative one passes through.
    auto in = read_checked(File().header(0).record("LAND", {{"INTV", i32(0) + i32(0)}, {"VTEX", vtex({5, -3, 0})}}).bytes(),
                           "p.esp");
    Record* land = record_by_id(*in, "LAND", "LAND_ - 0000,0000");
    ASSERT_NE(land, nullptr);
    SubRecord* intv = nth_sub(land, "INTV");
    SubRecord* v = nth_sub(land, "VTEX");
    int16_t buffer[256];
    SubRecord target;
    // When there is nothing to translate, the subrecord passed in comes back and the target is not
    // used. That holds for another type, for a missing buffer and for a null source, so a caller
    // can go on with whatever pointer is returned.
    EXPECT_EQ(translate_vtex(&target, intv, buffer), intv);
    EXPECT_EQ(translate_vtex(&target, v, nullptr), v);
    EXPECT_EQ(translate_vtex(nullptr, nullptr, buffer), nullptr);

    // Without a remap the grid is copied unchanged.
    EXPECT_EQ(translate_vtex(nullptr, v, buffer), nullptr);
    EXPECT_EQ(buffer[0], 5);
    EXPECT_EQ(buffer[1], -3);
    EXPECT_EQ(translate_vtex(&target, v, buffer), &target);
    // The target does not own its data but points into the caller's buffer, so the buffer must
    // live at least as long as the target is in use.
    EXPECT_EQ(target.data, reinterpret_cast<uint8_t*>(buffer));
    EXPECT_EQ(target.size, 512u);
    EXPECT_TRUE(target.type.is("VTEX"));

    // A remapped texture changes, the rest stays.
    master_list_add(in->landTextures, "LTEX_t", 4);
    master_list_add(in->landTextureRemap, "LTEX_t", 9);
    // Only the subrecord is passed, yet the lists of the file it was read from take effect. A grid
    // must therefore be translated with the numbering of its own file.
    translate_vtex(nullptr, v, buffer);
    EXPECT_EQ(buffer[0], 10);
    EXPECT_EQ(buffer[1], -3);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(vtex_number(v, 0), 5);  // the source is untouched

    // A grid that is not 512 bytes is not translated.
    v->size = 100;
    EXPECT_EQ(translate_vtex(&target, v, buffer), v);
}

TEST(MergeDriver, NewLandTextureWithoutIndexIsCopiedWithAWarning) {
    SettingsGuard guard;
    auto acc = read_checked(File().header(1).bytes(), "master.esm");
    // The record has no INTV at all, so there is no index to remap. The merge must warn about it
    // but still add the record rather than drop it.
    Bytes plugin = File().header(0).record("LTEX", {{"NAME", "broken"}, {"DATA", "x.dds"}}).bytes();
    Output o = merge_file(*acc, plugin, "p.esp");
    EXPECT_NE(o.err.find("Warning! p.esp: LTEX_broken has no land texture index"), std::string::npos) << o.err;
    EXPECT_NE(record_by_id(*acc, "LTEX", "LTEX_broken"), nullptr);
}

TEST(MergeDriver, CellReferencesGetFreeIndicesAndTheirMasters) {
    SettingsGuard guard;
    // The second argument of frmr is the high byte of the reference word: 0 for the file's own
    // references, 1 for those of its first listed master, and so on.
    Bytes master = File()
                       .header(1)
                       .record("CELL", {{"NAME", "Hall"},
                                        {"DATA", cell_data(1, 0, 0)},
                                        {"FRMR", frmr(1, 0)},
                                        {"NAME", "chair"},
                                        {"DATA", ref_pos(10)},
                                        {"FRMR", frmr(2, 0)},
                                        {"NAME", "table"},
                                        {"DATA", ref_pos(20)}})
                       .bytes();
    auto acc = read_checked(master, "master.esm");
    // The plugin's first reference names index 2 of master.esm, so it is the table already held.
    // Its second is the plugin's own index 1, which has the same low number as the master's chair
    // but is a different object, so it must get a new index.
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("CELL", {{"NAME", "Hall"},
                                        {"DATA", cell_data(1, 0, 0)},
                                        {"FRMR", frmr(2, 1)},  // the master's table, moved
                                        {"NAME", "table"},
                                        {"DATA", ref_pos(100)},
                                        {"FRMR", frmr(1, 0)},  // new; index 1 is taken
                                        {"NAME", "lamp"},
                                        {"DATA", ref_pos(30)}})
                       .record("CELL", {{"NAME", "Cave"},
                                        {"DATA", cell_data(1, 0, 0)},
                                        {"FRMR", frmr(7, 1)},
                                        {"NAME", "rock"},
                                        {"DATA", ref_pos(1)},
                                        {"FRMR", frmr(8, 5)},  // names no master of the file
                                        {"NAME", "bone"},
                                        {"DATA", ref_pos(2)}})
                       .bytes();
    Output o = merge_file(*acc, plugin, "p.esp");
    // The master list of the accumulated data contains the files that went into it, with
    // master.esm at 0 and the plugin appended at 1. The masterIndex values checked below are
    // positions in this list, not the high bytes used in the plugin.
    ASSERT_EQ(acc->masters.size(), 2u);
    EXPECT_EQ(acc->masters[1].name, "p.esp");

    Record* hall = record_by_id(*acc, "CELL", "CELL_Hall");
    ASSERT_NE(hall, nullptr);
    SubRecord* table = reference_named(hall, "table");
    SubRecord* lamp = reference_named(hall, "lamp");
    ASSERT_NE(table, nullptr);
    ASSERT_NE(lamp, nullptr);
    EXPECT_FLOAT_EQ(float_at(find_in_block(table, "DATA"), 0), 100.0f);
    // The word keeps the accumulated form 2. The plugin's word for the same table, with high byte
    // 1, is not taken over, although the new position is.
    EXPECT_EQ(word_at(table), 2);
    EXPECT_EQ(table->masterIndex(), 0);
    // The cell's words are 1 and 2, so the new one is 3. The index the plugin used, 1, is kept
    // beside it and read with savedObjectIndex.
    EXPECT_EQ(word_at(lamp), 3);  // the largest word of the cell plus one
    EXPECT_EQ(lamp->savedObjectIndex(), 1u);
    EXPECT_EQ(lamp->masterIndex(), 1);
    EXPECT_FLOAT_EQ(float_at(find_in_block(lamp, "DATA"), 0), 30.0f);
    EXPECT_EQ(reference_named(hall, "chair")->masterIndex(), 0);

    Record* cave = record_by_id(*acc, "CELL", "CELL_Cave");
    ASSERT_NE(cave, nullptr);
    EXPECT_EQ(reference_named(cave, "rock")->masterIndex(), 0);  // master.esm
    EXPECT_EQ(reference_named(cave, "bone")->masterIndex(), 1);  // taken as p.esp itself
    EXPECT_NE(o.err.find("Warning! p.esp: FRMR 8 names master 5"), std::string::npos) << o.err;
    // One line in total means that bone is the only reference warned about. The moved table, the
    // renumbered lamp and the rock all pass without a message.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

TEST(MergeDriver, NewReferenceInAReferenceCellIsWritten) {
    SettingsGuard guard;
    Bytes master = File()
                       .header(1)
                       .record("CELL", {{"NAME", "Hall"},
                                        {"DATA", cell_data(1, 0, 0)},
                                        {"FRMR", frmr(1, 0)},
                                        {"NAME", "chair"},
                                        {"DATA", ref_pos(10)}})
                       .record("CELL", {{"NAME", "Attic"}, {"DATA", cell_data(1, 0, 0)}})
                       .bytes();
    auto acc = read_checked(master, "master.esm");
    // Must come before the merge, since it marks what has been read so far as reference data. Only
    // what the plugin adds or changes should then reach the output.
    make_reference_only(*acc);
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("CELL", {{"NAME", "Hall"},
                                        {"DATA", cell_data(1, 0, 0)},
                                        {"FRMR", frmr(1, 1)},
                                        {"NAME", "chair"},
                                        {"DATA", ref_pos(10)},
                                        {"FRMR", frmr(1, 0)},
                                        {"NAME", "lamp"},
                                        {"DATA", ref_pos(30)}})
                       .record("CELL", {{"NAME", "Attic"}, {"DATA", cell_data(1, 0, 0)}})
                       .bytes();
    merge_file(*acc, plugin, "p.esp");
    // After the switch to reference data, the result is named after the plugin merged into it and
    // no longer after the master.
    EXPECT_EQ(acc->fileName, "p.esp");
    SubRecord* hedr = nth_sub(acc->header, "HEDR");
    ASSERT_NE(hedr, nullptr);
    // The loop covers the whole HEDR, so no part of the header taken from the plugin is left open
    // to change by a later merge.
    for (int i = 0; i < hedr->partCount; ++i) EXPECT_EQ(hedr->partAt(i).state, PS_LOCKED);

    auto out = write_and_read(*acc);
    ASSERT_TRUE(out);
    Record* hall = named(*out, "CELL", "Hall");
    ASSERT_NE(hall, nullptr);
    SubRecord* lamp = reference_named(hall, "lamp");
    ASSERT_NE(lamp, nullptr);
    // The mask drops the high byte, which names the file the reference belongs to. The low part is
    // 2 because the cell's only earlier reference has index 1.
    EXPECT_EQ(word_at(lamp) & 0xffffff, 2);
    EXPECT_EQ(reference_named(hall, "chair"), nullptr);  // unchanged master reference
    EXPECT_EQ(named(*out, "CELL", "Attic"), nullptr);  // unchanged cell
    // The plugin's master is listed.
    bool listed = false;
    // The output refers to data it no longer contains, so its header must name the file that does.
    for (SubRecord& s : out->header->subRecords)
        if (s.type.is("MAST") && std::strcmp(s.text(), "master.esm") == 0) listed = true;
    EXPECT_TRUE(listed);
}

TEST(MergeDriver, LandAndPathGridOfANewCellMergeIntoTheOnesThatCameAlone) {
    // A path grid of two connected points; `third` adds one joined to the
    // second.
    auto grid = [](bool third) {
        // Each point is 16 bytes: three coordinates, two single bytes and a 16-bit number. The
        // second of the single bytes is the point's number of links. PGRC lists the targets point
        // after point, so its length must equal the sum of those counts.
        Bytes points = i32(0) + i32(0) + i32(0) + u8(1) + u8(1) + u16(0);
        points += i32(100) + i32(0) + i32(0) + u8(1) + u8(third ? 2 : 1) + u16(0);
        Bytes links = i32(1) + i32(0);
        if (third) {
            points += i32(300) + i32(0) + i32(0) + u8(1) + u8(1) + u16(0);
            // The full list is now 1, 0, 2, 1: point 0 leads to 1, point 1 to 0 and 2, and point 2
            // back to 1. This is why the middle point's count rises to 2 when there is a third.
            links += i32(2) + i32(1);
        }
        return std::vector<Sub>{{"DATA", i32(5) + i32(6) + u16(256) + u16(third ? 3 : 2)},
                                {"NAME", ""},
                                {"PGRP", points},
                                {"PGRC", links}};
    };
    auto land = [](uint32_t flags) { return std::vector<Sub>{{"INTV", i32(5) + i32(6)}, {"DATA", u32(flags)}}; };
    std::vector<Sub> cell{{"NAME", ""}, {"DATA", cell_data(0, 5, 6)}, {"RGNN", "Bitter Coast Region"}};
    // In each case the earlier file holds a LAND, with or without a PGRD, but no cell for them.
    // The later file brings the cell, and the records that were already there have to end up
    // behind it.
    struct Case {
        const char* what;
        Bytes earlier, later;
        std::vector<std::string> chain;  // the written records after the header
        uint32_t landFlags;
        int points;  // of the path grid, 0 without one
    } cases[] = {
        {"land", File().header(0).record("LAND", land(1)).bytes(),
         File().header(0).record("CELL", cell).record("LAND", land(9)).bytes(), {"CELL", "LAND"}, 9, 0},
        {"path grid following a land", File().header(0).record("LAND", land(1)).record("PGRD", grid(false)).bytes(),
         File().header(0).record("CELL", cell).record("PGRD", grid(true)).bytes(), {"CELL", "LAND", "PGRD"}, 1, 3},
        {"land and path grid", File().header(0).record("LAND", land(1)).record("PGRD", grid(false)).bytes(),
         File().header(0).record("CELL", cell).record("LAND", land(9)).record("PGRD", grid(true)).bytes(),
         {"CELL", "LAND", "PGRD"}, 9, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsGuard guard;
        auto acc = read_checked(c.earlier, "a.esp");
        merge_file(*acc, c.later, "b.esp");
        EXPECT_EQ(count_type(*acc, "LAND"), 1);
        EXPECT_EQ(count_type(*acc, "PGRD"), c.points ? 1 : 0);
        // Unlike the cells without a region, this one has the region's name in its id, in front of
        // the coordinates.
        Record* head = record_by_id(*acc, "CELL", "CELL_ Bitter Coast Region - 0005,0006");
        ASSERT_NE(head, nullptr);
        // Walks the whole group and checks both directions of the links. A member that kept its
        // old head, or a broken back link, would show here even if the output happened to look
        // right.
        for (Record* x = head->next; x; x = x->next) {
            EXPECT_EQ(x->groupHead, head) << x->id;
            EXPECT_EQ(x->prev->next, x) << x->id;
        }

        auto out = write_parsed(*acc);
        std::vector<std::string> written;
        for (size_t i = 1; i < out.size(); ++i) written.push_back(out[i].tag);
        EXPECT_EQ(written, c.chain);
        auto lands = written_of_type(out, "LAND");
        ASSERT_EQ(lands.size(), 1u);
        // The flags tell whose LAND was written: 9 when the later file has one, and 1 in the path
        // grid case, where the earlier land must survive unchanged.
        EXPECT_EQ(lands[0]->find("DATA")->word(), c.landFlags);
        if (c.points) {
            auto grids = written_of_type(out, "PGRD");
            ASSERT_EQ(grids.size(), 1u);
            // At 16 bytes a point, the expected three points make 48 bytes. The earlier grid alone
            // would give 32.
            EXPECT_EQ(grids[0]->find("PGRP")->data.size(), size_t(16 * c.points));
        }
    }
}

TEST(MergeDriver, WhatAPluginAddsOrChangesUnderExcludeUnchangedIsWritten) {
    Bytes master = File()
                       .header(1)
                       .record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(1, 100)}})
                       .record("WEAP", {{"NAME", "shield"}, {"WPDT", wpdt(1, 100)}})
                       .record("CELL", {{"NAME", "Hall"},
                                        {"DATA", cell_data(1, 0, 0)},
                                        {"FRMR", frmr(1, 0)},
                                        {"NAME", "chair"},
                                        {"DATA", ref_pos(10)}})
                       .bytes();
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(1, 250)}})  // changed
                       .record("WEAP", {{"NAME", "shield"}, {"WPDT", wpdt(1, 100)}})  // as it was
                       .record("WEAP", {{"NAME", "axe"}, {"WPDT", wpdt(2, 10)}})      // new
                       .record("WEAP", {{"NAME", "gone"}, {"DELE", u32(0)}})           // new, and deleted
                       .record("CELL", {{"NAME", "Hall"},
                                        {"DATA", cell_data(1, 0, 0)},
                                        {"FRMR", frmr(1, 1)},  // the master's chair, as it was
                                        {"NAME", "chair"},
                                        {"DATA", ref_pos(10)},
                                        {"FRMR", frmr(1, 0)},  // new
                                        {"NAME", "lamp"},
                                        {"DATA", ref_pos(30)},
                                        {"FRMR", frmr(2, 0)},  // new, and deleted
                                        {"NAME", "ghost"},
                                        {"DATA", ref_pos(40)},
                                        {"DELE", u32(0)}})
                       .record("CELL", {{"NAME", "Attic"},  // new
                                        {"DATA", cell_data(1, 0, 0)},
                                        {"FRMR", frmr(1, 0)},
                                        {"NAME", "box"},
                                        {"DATA", ref_pos(3)}})
                       .bytes();
    using Names = std::vector<std::string>;
    // The same two files are merged each time, and only the moment at which the option takes
    // effect changes. Set before the master is read, it leaves out the unchanged shield and chair.
    // Set afterwards, it leaves the master's records in the output, unless the reference switch
    // removes them.
    struct Case {
        const char* what;
        bool optionFirst;  // the option before the master, else between
        bool reference;    // --reference before the option
        Names weapons;     // written, in output order
        Names hall;        // references of the written Hall
    } cases[] = {
        {"master, option, plugin", false, false, {"shield", "sword", "axe"}, {"chair", "lamp"}},
        {"option, master, plugin", true, false, {"sword", "axe"}, {"lamp"}},
        {"master, reference, option, plugin", false, true, {"sword", "axe"}, {"lamp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Constructed anew for every case, because each one needs its own value of the option at
        // reading time.
        SettingsGuard guard;
        g_settings.excludeUnchanged = c.optionFirst ? 1 : 0;
        auto acc = read_checked(master, "master.esm");
        if (c.reference) make_reference_only(*acc);
        g_settings.excludeUnchanged = 1;
        merge_file(*acc, plugin, "p.esp");

        auto out = write_parsed(*acc);
        // Neither "gone" nor "ghost" is in any of the expected lists: something that is new and
        // deleted at once has nothing to delete in an earlier file and is not written.
        Names weapons;
        for (const OutRecord* w : written_of_type(out, "WEAP")) weapons.push_back(w->name());
        EXPECT_EQ(weapons, c.weapons);
        const OutRecord* sword = written_named(out, "WEAP", "sword");
        ASSERT_NE(sword, nullptr);
        EXPECT_EQ(sword->find("WPDT")->word(4), 250u);

        const OutRecord* hall = written_named(out, "CELL", "Hall");
        ASSERT_NE(hall, nullptr);
        Names refs;
        uint32_t lampWord = 0;
        // The object name directly follows its FRMR, so the loop takes the name from the next
        // subrecord. The bound i + 1 keeps that access inside the list.
        for (size_t i = 0; i + 1 < hall->subs.size(); ++i) {
            if (hall->subs[i].tag != "FRMR") continue;
            refs.push_back(hall->subs[i + 1].str());
            if (refs.back() == "lamp") lampWord = hall->subs[i].word();
        }
        EXPECT_EQ(refs, c.hall);
        EXPECT_EQ(lampWord >> 24, 0u);  // the plugin's own reference belongs to the output
        ASSERT_NE(hall->find("NAM0"), nullptr);
        // The plugin's Hall has no NAM0, so the writer must supply it, and it must count the
        // references actually written: 2 with the chair, 1 with the lamp alone.
        EXPECT_EQ(hall->find("NAM0")->word(), uint32_t(c.hall.size()));

        const OutRecord* attic = written_named(out, "CELL", "Attic");
        ASSERT_NE(attic, nullptr);
        ASSERT_NE(attic->find("FRMR"), nullptr);
        // The argument 1 asks for the second NAME. The first is the cell's own name, Attic, and
        // the second belongs to its first reference.
        EXPECT_EQ(attic->find("NAME", 1)->str(), "box");

        // No file merged after the option becomes a master of the output.
        for (const OutSub& m : out[0].subs) {
            if (m.tag == "MAST") {
                EXPECT_EQ(m.str(), "master.esm");
            }
        }
    }
}

TEST(MergeDriver, CellChainsEndToEndLoadInOpenMWsReader) {
    TempDir dir("qwcells");
    ASSERT_TRUE(dir.ok());
    // A land with its heights; `height` is the offset, the first value.
    auto land = [](float height) {
        return std::vector<Sub>{{"INTV", i32(2) + i32(3)}, {"DATA", u32(9)}, {"VHGT", f32(height) + zeros(4228)}};
    };
    // Builds a straight path in which each point is linked to its neighbours: the ends have one
    // link and those between have two. It needs at least two points, since a single one would
    // claim a link that is not in the list.
    auto grid = [](int points) {
        Bytes p, links;
        for (int i = 0; i < points; ++i) {
            int n = i == 0 || i == points - 1 ? 1 : 2;
            p += i32(100 * i) + i32(0) + i32(0) + u8(1) + u8(uint8_t(n)) + u16(0);
            if (i > 0) links += i32(i - 1);
            if (i < points - 1) links += i32(i + 1);
        }
        return std::vector<Sub>{{"DATA", i32(2) + i32(3) + u16(256) + u16(uint16_t(points))},
                                {"NAME", ""},
                                {"PGRP", p},
                                {"PGRC", links}};
    };
    std::vector<Sub> cell{{"NAME", ""},
                          {"DATA", cell_data(2, 2, 3)},
                          {"RGNN", "Ascadian Isles Region"},
                          {"NAM5", u32(0x302010)},
                          {"NAM0", u32(1)},
                          {"FRMR", frmr(1, 0)},
                          {"NAME", "rock"},
                          {"DATA", ref_pos(10)}};
    std::vector<Sub> cellPlugin = cell;
    // Element 5 is the FRMR in the list above, so the two must be kept in step. The master calls
    // the rock its own with high byte 0, while a plugin has to name the same reference with high
    // byte 1, the first file in its master list.
    cellPlugin[5] = Sub("FRMR", frmr(1, 1));
    dir.write("master.esm", File().header(1).record("CELL", cell).record("LAND", land(1)).record("PGRD", grid(2)).bytes());
    dir.write("land.esp", File().header(0, {{"master.esm"}}).record("CELL", cellPlugin).record("LAND", land(7)).bytes());
    dir.write("grid.esp", File().header(0, {{"master.esm"}}).record("CELL", cellPlugin).record("PGRD", grid(3)).bytes());
    dir.write("alone.esp", File().header(0).record("LAND", land(1)).bytes());
    dir.write("cell.esp", File().header(0).record("CELL", {{"NAME", ""}, {"DATA", cell_data(2, 2, 3)}}).record("LAND", land(7)).bytes());
    std::vector<Sub> added = cellPlugin;
    // The rock is repeated unchanged and the lamp is added with the plugin's own index 2, so the
    // two can be told apart in the output.
    for (const Sub& r : std::vector<Sub>{{"FRMR", frmr(2, 0)}, {"NAME", "lamp"}, {"DATA", ref_pos(30)}}) added.push_back(r);
    dir.write("added.esp", File().header(0, {{"master.esm"}}).record("CELL", added).bytes());

    using Tags = std::vector<std::string>;
    // In the reference cases only the land or the path grid differs, so the cell is expected as a
    // bare NAME and DATA to carry it. In the last case a reference was added, so the cell keeps
    // its descriptive fields but lists the lamp alone.
    struct Case {
        std::vector<std::string> args;  // before the output
        Tags records;                   // written after the header
        Tags cellTags;                  // of the written cell
        float height;                   // of the written land, when there is one
        int points;                     // of the written path grid, when there is one
    } cases[] = {
        {{"master.esm", "--reference", "land.esp"}, {"CELL", "LAND"}, {"NAME", "DATA"}, 7, 0},
        {{"master.esm", "--reference", "grid.esp"}, {"CELL", "PGRD"}, {"NAME", "DATA"}, 0, 3},
        {{"alone.esp", "cell.esp"}, {"CELL", "LAND"}, {"NAME", "DATA"}, 7, 0},
        {{"master.esm", "--reference", "--exclude_unchanged", "added.esp"},
         {"CELL"},
         {"NAME", "DATA", "RGNN", "NAM5", "NAM0", "FRMR", "NAME", "DATA"},
         0,
         0},
    };
    // The reader is an optional tool. Without it that one step is skipped, and all checks on the
    // written bytes still run.
    const bool haveReader = std::filesystem::exists("/usr/games/esmtool");
    // One case that fails does not keep the others from running.
    auto check = [&](const Case& c) {
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        std::vector<std::string> args = c.args;
        args.push_back("out.esp");
        // Without this, a run that wrote nothing could pass on the file left by the case before
        // it.
        std::filesystem::remove(dir.path("out.esp"));
        RunResult r = run_program(QW_BINARY, args, dir.dir());
        ASSERT_EQ(r.status, 0) << r.err;
        auto out = parse_strict(file_bytes(dir.path("out.esp")));
        Tags records;
        for (size_t i = 1; i < out.size(); ++i) records.push_back(out[i].tag);
        // Must be an ASSERT, because the lines that follow index out[1] and out[2] on the strength
        // of this list.
        ASSERT_EQ(records, c.records);
        EXPECT_EQ(out[1].tags(), c.cellTags);
        if (out[1].find("FRMR")) {
            EXPECT_EQ(out[1].find("NAME", 1)->str(), "lamp");  // only the added reference
        }
        if (const OutRecord* l = out.size() > 2 && out[2].tag == "LAND" ? &out[2] : nullptr) {
            float h;
            // The height offset is the first float of VHGT. Comparing it exactly is sound, since 1
            // and 7 are represented exactly and the bytes are copied, not calculated.
            std::memcpy(&h, l->find("VHGT")->data.data(), 4);
            EXPECT_EQ(h, c.height);
        }
        if (c.points) {
            EXPECT_EQ(out[2].find("PGRP")->data.size(), size_t(16 * c.points));
        }
        if (haveReader) {
            RunResult loaded = run_program("/usr/games/esmtool", {"dump", "-q", "-C", dir.path("out.esp").string()});
            EXPECT_EQ(loaded.status, 0) << loaded.out << loaded.err;
        }
    };
    for (const Case& c : cases) check(c);
}

TEST(MergeDriver, MergeOnlyListLimitsNewAndMergedRecords) {
    SettingsGuard guard;
    Bytes master = File()
                       .header(1)
                       .record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(1, 100)}})
                       .record("MISC", {{"NAME", "cup"}, {"MCDT", mcdt(1, 5)}})
                       .bytes();
    auto acc = read_checked(master, "master.esm");
    // Set after the master is read, so the cup is in the accumulated data and the list acts on the
    // plugin alone.
    g_settings.mergeOnly = "^WEAP;*";
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("WEAP", {{"NAME", "sword"}, {"WPDT", wpdt(1, 150)}})
                       .record("WEAP", {{"NAME", "axe"}, {"WPDT", wpdt(2, 10)}})
                       .record("MISC", {{"NAME", "cup"}, {"MCDT", mcdt(1, 9)}})
                       .record("MISC", {{"NAME", "plate"}, {"MCDT", mcdt(1, 3)}})
                       .bytes();
    merge_file(*acc, plugin, "p.esp");
    EXPECT_EQ(word_at(nth_sub(weapon(*acc, "sword"), "WPDT"), 4), 150);
    EXPECT_NE(weapon(*acc, "axe"), nullptr);
    // The list works on both paths: the cup exists but is not updated from 5 to 9, and the plate,
    // which is new, is not added at all.
    EXPECT_EQ(word_at(nth_sub(named(*acc, "MISC", "cup"), "MCDT"), 4), 5);
    EXPECT_EQ(named(*acc, "MISC", "plate"), nullptr);
}

TEST(MergeDriver, NoMergeListSkipsResponsesButCopiesNewTopicsWhole) {
    SettingsGuard guard;
    auto infoRecord = [](const char* inam, const char* text) {
        return std::vector<Sub>{{"INAM", inam}, {"PNAM", ""}, {"NNAM", ""},
                                {"DATA", zeros(12)}, {"NAME", text}};
    };
    Bytes master = File()
                       .header(1)
                       .record("DIAL", {{"NAME", "greet"}, {"DATA", u8(0)}})
                       .record("INFO", infoRecord("1", "hello"))
                       .bytes();
    auto acc = read_checked(master, "master.esm");
    // The list names the responses but not the topics. The plugin therefore tries it both ways,
    // with responses in the known topic "greet" and with one inside the new topic "bye".
    g_settings.noMerge = "^INFO;*";
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("DIAL", {{"NAME", "greet"}, {"DATA", u8(0)}})
                       .record("INFO", infoRecord("1", "hi there"))
                       .record("INFO", infoRecord("2", "and more"))
                       .record("DIAL", {{"NAME", "bye"}, {"DATA", u8(0)}})
                       .record("INFO", infoRecord("3", "farewell"))
                       .bytes();
    merge_file(*acc, plugin, "p.esp");
    ASSERT_NE(info(*acc, "1"), nullptr);
    EXPECT_STREQ(nth_sub(info(*acc, "1"), "NAME")->text(), "hello");
    EXPECT_EQ(info(*acc, "2"), nullptr);
    Record* bye = named(*acc, "DIAL", "bye");
    ASSERT_NE(bye, nullptr);
    Record* three = info(*acc, "3");
    ASSERT_NE(three, nullptr);
    // The response must be linked to its new topic in all three ways: previous record, group head
    // and the topic's own next pointer. If one were missing, it could be present in the data and
    // still lie outside the group.
    EXPECT_EQ(three->prev, bye);
    EXPECT_EQ(three->groupHead, bye);
    EXPECT_EQ(bye->next, three);
}

TEST(MergeDriver, NewResponsesJoinTheirTopicGroup) {
    SettingsGuard guard;
    g_settings.dialogMerge = 0;  // the chain links are not this test's business
    Bytes master = File()
                       .header(1)
                       .record("DIAL", {{"NAME", "greet"}, {"DATA", u8(0)}})
                       .record("INFO", {{"INAM", "1"}, {"PNAM", ""}, {"NNAM", ""}, {"NAME", "hello"}})
                       .bytes();
    auto acc = read_checked(master, "master.esm");
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("DIAL", {{"NAME", "greet"}, {"DATA", u8(0)}})
                       .record("INFO", {{"INAM", "2"}, {"PNAM", "1"}, {"NNAM", ""}, {"NAME", "more"}})
                       .bytes();
    merge_file(*acc, plugin, "p.esp");
    Record* dial = named(*acc, "DIAL", "greet");
    Record* one = info(*acc, "1");
    Record* two = info(*acc, "2");
    ASSERT_NE(two, nullptr);
    // The new response goes behind the existing one, not directly behind the topic. The count
    // checked below covers the responses only, without the DIAL that heads the group.
    EXPECT_EQ(one->next, two);
    EXPECT_EQ(two->prev, one);
    EXPECT_EQ(two->groupHead, dial);
    EXPECT_EQ(dial->groupCount, 2);
}

TEST(MergeDriver, RenumberedReferenceKeepsTheMasterItWasReadWith) {
    SettingsGuard guard;
    // The accumulated cell holds a master's reference (byte 1) with a large
    // word; a fresh index for the new reference is that word plus one, whose
    // high byte names another file than the new reference's own.
    Bytes first = File()
                      .header(0, {{"master.esm"}})
                      .record("CELL", {{"NAME", "Hall"},
                                       {"DATA", cell_data(1, 0, 0)},
                                       {"FRMR", frmr(1, 0)},
                                       {"NAME", "chair"},
                                       {"DATA", ref_pos(10)},
                                       {"FRMR", frmr(9, 1)},
                                       {"NAME", "table"},
                                       {"DATA", ref_pos(20)}})
                      .bytes();
    auto acc = read_checked(first, "a.esp");
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("CELL", {{"NAME", "Hall"},
                                        {"DATA", cell_data(1, 0, 0)},
                                        {"FRMR", frmr(1, 0)},
                                        {"NAME", "lamp"},
                                        {"DATA", ref_pos(30)}})
                       .bytes();
    merge_file(*acc, plugin, "b.esp");
    ASSERT_EQ(acc->masters.size(), 3u);  // a.esp, master.esm, b.esp
    SubRecord* lamp = reference_named(record_by_id(*acc, "CELL", "CELL_Hall"), "lamp");
    ASSERT_NE(lamp, nullptr);
    // The table's word is 9 + 16777216 = 16777225, so the lamp gets 16777226. Its high byte is now
    // 1, which is the place of master.esm in the list, so the owner cannot be read from the word
    // and has to be kept separately.
    EXPECT_EQ(uint32_t(word_at(lamp)), (9u | 1u << 24) + 1);
    EXPECT_EQ(lamp->masterIndex(), 2);  // b.esp, not master.esm
    EXPECT_EQ(reference_named(record_by_id(*acc, "CELL", "CELL_Hall"), "table")->masterIndex(), 1);
}

TEST(MergeDriver, RealPluginsMergeWithoutConflictsWithThemselves) {
    SettingsGuard guard;
    const char* files[] = {"all_types.esp", "Ashlander Crafting.ESP", "flin.ESP", "immersive_maps_gridmap.esp"};
    for (const char* name : files) {
        std::string path = std::string(QW_CORPUS_DIR) + "/" + name;
        std::unique_ptr<ESM> acc;
        // Reading may print messages, which are captured and dropped here so that only the output
        // of the merge itself is examined.
        capture([&] { acc = read_file(path); });
        ASSERT_TRUE(acc) << path;
        int records = acc->recordCount;
        std::unique_ptr<ESM> again;
        // The file is read a second time because the merge needs a separate set of data to take
        // from.
        capture([&] { again = read_file(path); });
        ASSERT_TRUE(again);
        Output o = capture([&] { merge_esm(acc.get(), again.get()); });
        // The incoming data is released before the accumulated data is checked and written, so the
        // write also exercises whatever the merge took over from it.
        capture([&] { esm_free(again); });
        // Every value is a known version: nothing is reported, nothing added.
        EXPECT_EQ(o.out.find('\t'), std::string::npos) << name << o.out.substr(0, 400);
        EXPECT_EQ(acc->recordCount, records) << name;
        EXPECT_EQ(o.err.find("Warning"), std::string::npos) << name << o.err.substr(0, 400);
        auto out = write_and_read(*acc);
        ASSERT_TRUE(out) << name;
        EXPECT_EQ(out->recordCount, records) << name;
    }
}

TEST(MergeDriver, RealPluginsMergeTogether) {
    SettingsGuard guard;
    auto acc = read_checked(File().header(1).bytes(), "base.esm");
    std::set<std::string> wanted;
    for (const char* name : {"all_types.esp", "Ashlander Crafting.ESP", "flin.ESP", "immersive_maps_gridmap.esp"}) {
        std::string path = std::string(QW_CORPUS_DIR) + "/" + name;
        std::unique_ptr<ESM> in;
        capture([&] { in = read_file(path); });
        ASSERT_TRUE(in) << path;
        // The key joins type and id, so records of different types cannot be mixed up, and a
        // record found in several plugins counts once.
        for (int i = 0; i < in->recordCount; ++i)
            wanted.insert(std::string(in->records[i]->type.text()) + "|" + in->records[i]->id);
        capture([&] { merge_esm(acc.get(), in.get()); });
        capture([&] { esm_free(in); });
    }
    // Every record of every plugin is in the accumulated data, once.
    std::set<std::string> have;
    for (int i = 0; i < acc->recordCount; ++i)
        have.insert(std::string(acc->records[i]->type.text()) + "|" + acc->records[i]->id);
    for (const std::string& w : wanted) EXPECT_EQ(have.count(w), 1u) << w;
    // A set drops duplicates, so its size can equal the number of records only if no type and id
    // pair occurs twice.
    EXPECT_EQ(int(have.size()), acc->recordCount);

    auto out = write_and_read(*acc);
    ASSERT_TRUE(out);
    int written = 0;
    // Not every accumulated record has to reach the output, so the expected number is taken from
    // those whose writeState is 0 instead of from recordCount. It is counted after the write.
    for (int i = 0; i < acc->recordCount; ++i)
        if (acc->records[i]->writeState == 0) ++written;
    EXPECT_EQ(out->recordCount, written);
}
