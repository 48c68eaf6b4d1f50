// Tests of the built-in layout, attach-rule and value-name tables and their
// lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "attached.h"

namespace {

// A row without a qualifier gives an empty string here, which is how the expected keys below write
// it ("").
std::string qualifier_text(const SubRecordLayout& l) { return std::string(l.qualifier().text()); }

/// The row of the layout table with the given position (1-based, as the rows
/// are numbered in the table's comments).
const SubRecordLayout& row(int n) { return layout_table().at(n - 1); }

/// Appends a subrecord with only the fields layout lookup needs.
SubRecord& add_sub(Record& record, const char* tag, uint32_t size, int32_t blockPrev = -1) {
    // Only the members that block walking and layout lookup read are set. The data buffer stays at
    // its default, so these subrecords have a size but no bytes behind it.
    SubRecord s;
    s.type = Tag(tag);
    s.size = size;
    // The lookup takes the record type through this pointer, so the record must stay at its
    // address for as long as its subrecords are used.
    s.rootRecord = &record;
    // Taken before the append, so the count equals the position the new element gets. Block links
    // are such positions, not pointers.
    s.index = record.subCount();
    s.blockPrev = blockPrev;
    // A negative blockPrev means the subrecord starts its own block; any other value makes it a
    // member, even if the link leads nowhere.
    s.topLevel = blockPrev < 0 ? 1 : 0;
    // The forward link is written only if the named predecessor exists. Tests of broken links pass
    // positions such as 99, which must stay in blockPrev without being used as an index here.
    if (blockPrev >= 0 && blockPrev < record.subCount())
        record.subRecords[blockPrev].blockNext = s.index;
    // After the move s is spent, so the result is read back from the record. It is a reference
    // into the record's own list, and later appends may invalidate it.
    record.subRecords.push_back(std::move(s));
    return record.subRecords.back();
}

// Copies the names out of the returned entries, so that the expected lists compare by text rather
// than by pointer. The order of value_names is kept and is therefore part of what the tests
// require.
std::vector<std::string> names_of(const char* field, int32_t value) {
    std::vector<std::string> out;
    for (const ValueName* v : value_names(field, value)) out.push_back(v->name);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Table content.

TEST(AttachedTables, Counts) {
    // Other tests address rows, rules and tables by position. Inserting an entry anywhere but at
    // the end changes those numbers as well as these counts.
    EXPECT_EQ(layout_table().size(), 62u);
    EXPECT_EQ(attach_rule_table().size(), 14u);
    EXPECT_EQ(value_table_list().size(), 31u);
}

// The order is part of the contract, because the lookup takes the first row that fits. A 4-byte
// INTV in an LTEX record fits both row 53 (qualifier LTEX) and row 54 (no qualifier), and gets 53
// because it comes first.
TEST(AttachedTables, LayoutKeysInTableOrder) {
    struct Key {
        const char* tag;
        const char* qualifier;
        uint32_t size;
        // Index of a field within the row, or -1 when the row has no key field.
        int keyField;
        int fieldCount;
    };
    // The position in this list plus one is the row number that the other tests pass to row().
    // NPDT and DATA with DIAL occur several times and are told apart by size alone.
    const Key keys[] = {
        {"AADT", "", 16, -1, 4}, {"AODT", "", 24, -1, 6}, {"BKDT", "", 20, -1, 5},
        {"CLDT", "", 60, -1, 6}, {"SKDT", "", 24, -1, 6}, {"CTDT", "", 12, -1, 4},
        {"ENDT", "", 16, -1, 4}, {"FADT", "", 240, -1, 15}, {"HEDR", "", 300, -1, 5},
        {"IRDT", "", 56, -1, 14}, {"LHDT", "", 24, -1, 6}, {"LKDT", "", 16, -1, 4},
        {"MCDT", "", 12, -1, 3}, {"MEDT", "", 36, -1, 7}, {"SPDT", "", 12, -1, 3},
        {"NPCO", "", 36, 1, 2}, {"NPCS", "", 32, 0, 1}, {"NPDT", "", 12, -1, 6},
        {"NPDT", "", 52, -1, 19}, {"NPDT", "", 96, -1, 24}, {"AIDT", "", 12, -1, 7},
        {"AI_W", "", 14, -1, 12}, {"AI_T", "", 16, -1, 4}, {"AI_F", "", 48, -1, 6},
        {"AI_E", "", 48, -1, 6}, {"PBDT", "", 16, -1, 4}, {"RADT", "", 140, -1, 35},
        {"RIDT", "", 16, -1, 4}, {"WPDT", "", 32, -1, 14}, {"ENAM", "", 24, 0, 6},
        {"DODT", "", 24, -1, 6}, {"FRMR", "", 4, 0, 2}, {"WHGT", "", 4, -1, 1},
        {"SCHD", "", 52, 0, 6}, {"SNAM", "", 33, 0, 2}, {"WEAT", "", 8, -1, 8},
        {"BYDT", "", 4, -1, 4}, {"AMBI", "", 16, -1, 4}, {"DATA", "SOUN", 3, -1, 3},
        {"DATA", "CELL", 12, -1, 3}, {"INTV", "LAND", 8, -1, 2}, {"FLAG", "CONT", 4, -1, 1},
        {"FLAG", "CREA", 4, -1, 1}, {"FLAG", "NPC_", 4, -1, 1}, {"DATA", "LEVI", 4, -1, 1},
        {"DATA", "LEVC", 4, -1, 1}, {"DATA", "FRMR", 24, -1, 6}, {"DATA", "SNDG", 4, -1, 1},
        {"DATA", "DIAL", 1, -1, 1}, {"DATA", "DIAL", 4, -1, 1}, {"DATA", "TES3", 8, -1, 1},
        {"INDX", "ARMO", 1, -1, 1}, {"INTV", "LTEX", 4, -1, 1}, {"INTV", "", 4, -1, 1},
        {"FLTV", "", 4, -1, 1}, {"XSCL", "", 4, -1, 1}, {"DELE", "", 4, -1, 1},
        {"CNDT", "", 4, -1, 1}, {"SCTX", "", 4, -1, 1}, {"NAM0", "", 4, -1, 1},
        {"DATA", "PGRD", 12, -1, 4}, {"DATA", "INFO", 12, -1, 6},
    };
    // Stops the test when the lengths differ, since the loop below indexes both tables with the
    // same i.
    ASSERT_EQ(std::size(keys), layout_table().size());
    for (size_t i = 0; i < std::size(keys); ++i) {
        const SubRecordLayout& l = layout_table()[i];
        // Failure messages count from 1, like row() and the table's own comments.
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_EQ(std::string(l.tag().text()), keys[i].tag);
        EXPECT_EQ(qualifier_text(l), keys[i].qualifier);
        EXPECT_EQ(l.size, keys[i].size);
        EXPECT_EQ(l.keyField, keys[i].keyField);
        EXPECT_EQ(l.fieldCount, keys[i].fieldCount);
    }
}

// Every layout must describe exactly its bytes, with derived offsets that
// agree with the widths and field types whose widths make sense.
TEST(AttachedTables, LayoutsAreConsistent) {
    // Walks every row and rebuilds its offsets from the widths. A wrong width, a missing field or
    // a shifted offset then shows up even in rows that have no spot check below.
    for (const SubRecordLayout& l : layout_table()) {
        SCOPED_TRACE(std::string(l.tag().text()) + "/" + qualifier_text(l) + "/" +
                     std::to_string(l.size));
        // Tag and qualifier take four characters each, so index 8 is the terminator that lets the
        // key be printed as text.
        EXPECT_EQ(l.key[8], 0);
        // Both bounds are asserted, not just expected: the loops below use fieldCount to index
        // arrays that have kMaxLayoutFields slots.
        ASSERT_GE(l.fieldCount, 1);
        ASSERT_LE(l.fieldCount, kMaxLayoutFields);
        // Running offset of the next field. In row 4 field 3 is 40 bytes wide at offset 12, so
        // field 4 must be at 52 and field 5 at 56; its 4 bytes bring the sum to 60, the size of
        // the row.
        uint32_t sum = 0;
        for (int i = 0; i < l.fieldCount; ++i) {
            ASSERT_NE(l.fieldNames[i], nullptr) << "field " << i;
            const std::string name = l.fieldNames[i];
            EXPECT_LE(name.size(), 31u);
            // The first character is read next as the type letter, so an empty name has to stop
            // the test here.
            ASSERT_GE(name.size(), 1u);
            EXPECT_NE(std::string("IBiwfsb").find(name[0]), std::string::npos) << name;
            EXPECT_EQ(l.offsets[i], sum) << name;
            EXPECT_GT(l.widths[i], 0u) << name;
            switch (name[0]) {
                case 'f': EXPECT_EQ(l.widths[i], 4u) << name; break;
                case 'w': EXPECT_EQ(l.widths[i], 2u) << name; break;
                case 'I':
                case 'B':
                    EXPECT_TRUE(l.widths[i] == 1 || l.widths[i] == 2 || l.widths[i] == 4) << name;
                    break;
                // Plain integers are the loosest case: any width up to 4 passes, including the
                // 3-byte object ID of row 32, and so does 8, as in row 51.
                case 'i': EXPECT_TRUE(l.widths[i] <= 4 || l.widths[i] == 8) << name; break;
                // The letters s and b carry no width rule of their own; their widths count only
                // towards the sum.
                default: break;
            }
            sum += l.widths[i];
        }
        // No byte may be left over or counted twice. Bytes without a known use therefore need a
        // field too, such as the bUnknown fields.
        EXPECT_EQ(sum, l.size);
        // Slots behind the last field must be zero or null, so that data left there by a wrong
        // fieldCount is noticed.
        for (int i = l.fieldCount; i < kMaxLayoutFields; ++i) {
            EXPECT_EQ(l.widths[i], 0u);
            EXPECT_EQ(l.flags[i], 0);
            EXPECT_EQ(l.fieldNames[i], nullptr);
        }
        // The value -1 stands for no key field; anything else must name a field the row really
        // has.
        EXPECT_TRUE(l.keyField >= -1 && l.keyField < l.fieldCount);
    }
}

// Pins single fields by name, width, offset and flag. The consistency test cannot notice two
// fields of equal type and width that have changed places, but a fixed name at a fixed offset can.
TEST(AttachedTables, LayoutFieldSpotChecks) {
    struct Check {
        // Rows count from 1 and fields from 0, so {4, 3} is the fourth field of the fourth row.
        int row;
        int field;
        const char* name;
        uint32_t width;
        uint32_t offset;
        uint8_t flag;
    };
    const Check checks[] = {
        {4, 3, "bMaj/Min skills", 40, 12, 0},
        {4, 4, "iis Playable", 4, 52, 64},
        {4, 5, "BAutoCal Flags", 4, 56, 0},
        {8, 12, "bSkill Data", 24, 208, 0},
        {8, 13, "bUnknown", 4, 232, 128},
        {8, 14, "iis hidden from player", 4, 236, 64},
        {9, 1, "IFile Type", 4, 4, 0},
        {9, 3, "sDescription", 256, 40, 64},
        {9, 4, "iTotal Records", 4, 296, 64},
        {10, 13, "IAttribute ID", 4, 52, 64},
        {18, 4, "bAIDT??", 3, 5, 0},
        {18, 5, "iGold", 4, 8, 0},
        {19, 9, "bSkills", 27, 10, 0},
        {19, 10, "iReputation", 1, 37, 0},
        {19, 14, "iDisposition", 1, 44, 0},
        {19, 15, "iFaction ID", 1, 45, 64},
        {19, 16, "iRank", 1, 46, 64},
        {19, 17, "bUnknown", 1, 47, 128},
        {19, 18, "iGold", 4, 48, 0},
        {20, 0, "ICreature Type", 4, 0, 0},
        {20, 23, "iGold", 4, 92, 0},
        {21, 1, "bUnknown", 1, 1, 128},
        {21, 5, "bUnknown", 3, 5, 128},
        {21, 6, "BAutoCal Flags", 4, 8, 0},
        {22, 10, "bIdle8", 1, 12, 64},
        {22, 11, "bUnknown", 1, 13, 128},
        {24, 4, "sID", 32, 14, 128},
        {24, 5, "bUnknown", 2, 46, 0},
        {27, 13, "iSkill Bonus", 4, 52, 64},
        {27, 14, "iStrength Male", 4, 56, 0},
        {27, 34, "BRace Flags", 4, 136, 0},
        {29, 2, "IWeapon Type", 2, 8, 0},
        {29, 6, "wEnchantment Points", 2, 20, 0},
        {29, 9, "iSlash Min", 1, 24, 64},
        {29, 13, "iFlags", 4, 28, 0},
        {31, 5, "fRotate Z", 4, 20, 32},
        {32, 0, "iObject ID", 3, 0, 0},
        {32, 1, "iTES3 File", 1, 3, 65},
        {34, 4, "iScript Data Size", 4, 44, 0},
        {34, 5, "iLocal Variable Size", 4, 48, 64},
        {35, 1, "bChance", 1, 32, 0},
        {37, 1, "iis Vampire", 1, 1, 64},
        {37, 3, "IBody Part Type", 1, 3, 0},
        {47, 3, "fRotate X", 4, 12, 32},
        {51, 0, "iFile Size", 8, 0, 32},
        {53, 0, "iLand Index", 4, 0, 1},
        {59, 0, "sScript Source", 4, 0, 0},
        {60, 0, "iRecords in CELL", 4, 0, 97},
        {61, 0, "iGridX", 4, 0, 0},
        {61, 3, "wVertexes", 2, 10, 0},
        {62, 0, "bUnknown", 4, 0, 128},
        {62, 3, "IGender", 1, 9, 0},
        {62, 5, "bUnknown", 1, 11, 128},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE("row " + std::to_string(c.row) + " field " + std::to_string(c.field));
        const SubRecordLayout& l = row(c.row);
        // Ends the test before a slot beyond the last field of the row is read.
        ASSERT_LT(c.field, l.fieldCount);
        EXPECT_STREQ(l.fieldNames[c.field], c.name);
        EXPECT_EQ(l.widths[c.field], c.width);
        EXPECT_EQ(l.offsets[c.field], c.offset);
        // The flag byte is compared as a whole, so combined bits are written as their sum: 65 is
        // 64 + 1 and 97 is 64 + 32 + 1.
        EXPECT_EQ(l.flags[c.field], c.flag);
    }
}

TEST(AttachedTables, FlagBytesOfSelectedRows) {
    // Full flag vectors, so that a flag given to a neighbouring field shows.
    struct Flags {
        int row;
        // One entry for each field of the row; the length also serves as the expected field count.
        std::vector<uint8_t> flags;
    };
    // The rows mix flagged and unflagged fields, so a flag that has moved by one field changes the
    // vector. Row 1 stands for rows without flags.
    const Flags rows[] = {
        {10, {0, 0, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64}},
        {22, {0, 0, 0, 64, 64, 64, 64, 64, 64, 64, 64, 128}},
        {27, {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 0, 0, 0, 0,
              0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 0}},
        {29, {0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 64, 64, 64, 0}},
        {34, {0, 64, 64, 64, 0, 64}},
        {47, {0, 0, 0, 32, 32, 32}},
        {1, {0, 0, 0, 0}},
    };
    for (const Flags& f : rows) {
        SCOPED_TRACE("row " + std::to_string(f.row));
        const SubRecordLayout& l = row(f.row);
        // The loop below runs over the expected flags, so a row with fewer or more fields must be
        // rejected first.
        ASSERT_EQ(static_cast<size_t>(l.fieldCount), f.flags.size());
        for (size_t i = 0; i < f.flags.size(); ++i) EXPECT_EQ(l.flags[i], f.flags[i]) << i;
    }
}

// Rules are indexed from 0 here, while the message at the end counts from 1. A rule consists of a
// leader tag, the list of tags that may follow it, and the record type it is bound to.
TEST(AttachedTables, AttachRules) {
    const auto& rules = attach_rule_table();
    ASSERT_EQ(rules.size(), 14u);
    EXPECT_STREQ(rules[0].leader, "MAST");
    EXPECT_STREQ(rules[0].followers, "DATA");
    EXPECT_STREQ(rules[0].recordType, "TES3");
    EXPECT_STREQ(rules[4].leader, "SCVR");
    EXPECT_STREQ(rules[4].followers, "INTV FLTV");
    EXPECT_STREQ(rules[4].recordType, "INFO");
    EXPECT_STREQ(rules[7].leader, "CNAM");
    EXPECT_STREQ(rules[7].recordType, "LEVC");
    EXPECT_STREQ(rules[9].leader, "FRMR");
    // The list is matched as plain text, so its exact spelling matters. FLTVINDX and SLFDSLSD
    // stand without a space inside, and two spaces follow INTV; cases in the attach-rule test
    // below rely on these very characters.
    EXPECT_STREQ(rules[9].followers,
                 "ACDT ACSC ACSL ACTN ANIS ANAM BNAM CHRD CNAM CRED CSSN CSTN DATA DELE DNAM "
                 "DODT FGTN FLTVINDX INTV  KNAM LSHN LSSN LSTN LVCR MNAM MVRF NAM5 NAM8 NAM9 NAME "
                 "ND3D SCRI SLCS SLFDSLSD STPR TGTN TNAM UNAM WNAM XCHG XSCL XSOL ZNAM");
    EXPECT_STREQ(rules[9].recordType, "CELL");
    EXPECT_STREQ(rules[10].leader, "MVRF");
    EXPECT_STREQ(rules[10].followers, "CNDT");
    // Rules that apply to every record type and at record level.
    const std::set<size_t> anyType = {8, 11, 12, 13};
    for (size_t i = 0; i < rules.size(); ++i)
        EXPECT_EQ(rules[i].recordType == nullptr, anyType.count(i) == 1) << "rule " << i + 1;
    EXPECT_STREQ(rules[8].leader, "DIAL");
    EXPECT_STREQ(rules[8].followers, "INFO");
    EXPECT_STREQ(rules[13].leader, "NAME");
    EXPECT_STREQ(rules[13].followers, "DELE");
}

// Pins the order of the value tables as well as their names and sizes, because the lookup test
// further down addresses tables by position.
TEST(AttachedTables, ValueTableNamesAndSizes) {
    struct Count {
        const char* name;
        size_t entries;
    };
    // A size of 0 is a valid expectation: such a table exists for its field but gives no names.
    const Count counts[] = {
        {"IActivate Type", 4}, {"IApparatus", 4}, {"IArmor Body Type", 11},
        {"IPrimary Attribute", 9}, {"IAttribute ID", 9}, {"IBody Part", 15},
        {"IBody Part Index", 27}, {"IBody Part Flags", 0}, {"IBody Part Type", 3},
        {"IClothing Type", 10}, {"ICreature Type", 4}, {"IFile Type", 3}, {"IDialog Type", 5},
        {"IGender", 3}, {"ILeveled Type", 2}, {"IMagic Class", 6}, {"IRange Type", 3},
        {"ISkill ID", 28}, {"ISound Type", 8}, {"ISpecialize", 3}, {"ISpell Global Flags", 0},
        {"ISpell School", 6}, {"IWeapon Type", 14}, {"BAutoCal Flags", 18}, {"BCell Flags", 4},
        {"BContainer Flags", 3}, {"BCreature Flags", 10}, {"BLight Effect", 9},
        {"BMagic Flags", 3}, {"BNPC Flags", 8}, {"BRace Flags", 2},
    };
    const auto& tables = value_table_list();
    // The loop indexes counts with the positions of the tables, so a longer table list must stop
    // the test here.
    ASSERT_EQ(tables.size(), std::size(counts));
    for (size_t i = 0; i < tables.size(); ++i) {
        EXPECT_STREQ(tables[i].name, counts[i].name);
        EXPECT_EQ(tables[i].entries.size(), counts[i].entries) << counts[i].name;
        EXPECT_LE(tables[i].entries.size(), 28u);
        for (const ValueName& e : tables[i].entries) {
            ASSERT_NE(e.name, nullptr);
            EXPECT_GT(std::strlen(e.name), 0u);
            EXPECT_LE(std::strlen(e.name), 31u);
            // Only bit-flag tables have flag-not-set entries.
            if (tables[i].name[0] == 'I') {
                // Enumerated tables store twice the value, which keeps the lowest bit clear. The
                // value 7 has the code 14, and -1 has -2.
                EXPECT_EQ(e.code & 1, 0) << e.name;
            }
        }
    }
}

// Pins codes in their stored form, which is twice the value or the flag bit. IGender 255 is stored
// as 510 and the BNPC Flags bit 0x800 as 4096. The code 3 is the bit 1 doubled, plus a low bit
// that means the flag is not set.
TEST(AttachedTables, ValueEntrySpotChecks) {
    struct Entry {
        const char* table;
        size_t index;
        int32_t code;
        const char* name;
    };
    const Entry entries[] = {
        {"IApparatus", 1, 2, "Albemic"},
        {"IPrimary Attribute", 0, -2, "None"},
        {"IPrimary Attribute", 8, 14, "Luck"},
        {"IBody Part Index", 7, 14, "Right Hand"},
        {"IBody Part Index", 26, 52, "Tail"},
        {"IFile Type", 2, 64, "ESS - Save"},
        {"IGender", 2, 510, "None"},
        {"ILeveled Type", 0, 2, "Calc from all Levels >= PC Lvl"},
        {"ISkill ID", 2, 2, "Armoroer"},
        {"ISkill ID", 24, 46, "Marksman"},
        {"ISkill ID", 27, 52, "Hand to hand"},
        {"IWeapon Type", 13, 26, "Bolt"},
        {"BAutoCal Flags", 4, 32, "Ingrediant"},
        {"BAutoCal Flags", 17, 262144, "Repair Item"},
        {"BCell Flags", 3, 256, "Behave like exterior (Tribunal)"},
        {"BContainer Flags", 2, 16, "Default (Unknown)"},
        {"BCreature Flags", 7, 256, "Essential (Can't remove)"},
        {"BCreature Flags", 8, 2048, "Skeleton Blood"},
        {"BLight Effect", 5, 64, "Off / Default"},
        {"BMagic Flags", 0, 1024, "SpellMaking"},
        {"BNPC Flags", 0, 3, "Male - (Flag Not Set)"},
        {"BNPC Flags", 7, 4096, "Blood Metal"},
        {"BRace Flags", 1, 4, "Beast Race"},
    };
    for (const Entry& e : entries) {
        const ValueNameTable* t = value_table_find(e.table);
        // Must stop the test, as the pointer is dereferenced on the next lines.
        ASSERT_NE(t, nullptr) << e.table;
        ASSERT_LT(e.index, t->entries.size()) << e.table;
        EXPECT_EQ(t->entries[e.index].code, e.code) << e.table << " " << e.index;
        EXPECT_STREQ(t->entries[e.index].name, e.name) << e.table << " " << e.index;
    }
}

// The value tables and the enumerated and flag fields of the layouts must
// name each other: a field without table would show bare numbers, a table
// without field could never be used.
TEST(AttachedTables, EveryNamedFieldHasATable) {
    // A set, because several rows may use one field name: BAutoCal Flags occurs in both row 4 and
    // row 21.
    std::set<std::string> namedFields;
    for (const SubRecordLayout& l : layout_table())
        for (int i = 0; i < l.fieldCount; ++i)
            if (l.fieldNames[i][0] == 'I' || l.fieldNames[i][0] == 'B')
                namedFields.insert(l.fieldNames[i]);
    // A table without entries satisfies this too; what matters is that the lookup finds one under
    // the exact field name.
    for (const std::string& f : namedFields) EXPECT_NE(value_table_find(f.c_str()), nullptr) << f;
    // The reverse direction: each table name must occur as a field name, letter for letter.
    for (const ValueNameTable& t : value_table_list())
        EXPECT_EQ(namedFields.count(t.name), 1u) << t.name;
}

// ---------------------------------------------------------------------------
// Layout lookup.

TEST(AttachedLayoutFind, ExplicitCases) {
    // Inputs of one lookup without a record behind them. The head tag is that of the block the
    // subrecord belongs to, or its own tag when it stands alone.
    struct Case {
        const char* tag;
        uint32_t size;
        const char* recordType;
        const char* headTag;
        int expectedRow;  // 0: no layout
    };
    // The size must fit exactly: NPDT has rows for 12, 52 and 96 bytes, and 13 finds none. A
    // qualified row also needs its qualifier as record type or head tag, so a 24-byte DATA in a
    // CELL gets row 47 under a FRMR head and nothing on its own.
    const Case cases[] = {
        {"NPDT", 12, "NPC_", "NPDT", 18},
        {"NPDT", 52, "NPC_", "NPDT", 19},
        {"NPDT", 96, "CREA", "NPDT", 20},
        {"NPDT", 13, "NPC_", "NPDT", 0},
        {"NPDT", 0, "NPC_", "NPDT", 0},
        {"INTV", 4, "LTEX", "INTV", 53},
        {"INTV", 4, "GLOB", "INTV", 54},
        {"INTV", 4, "FACT", "ANAM", 54},
        {"INTV", 8, "LAND", "INTV", 41},
        {"INTV", 8, "NPC_", "INTV", 0},
        {"DATA", 24, "CELL", "DATA", 0},
        {"DATA", 24, "CELL", "FRMR", 47},
        {"DATA", 8, "TES3", "DATA", 51},
        {"DATA", 8, "TES3", "MAST", 51},
        {"DATA", 12, "CELL", "DATA", 40},
        {"DATA", 12, "PGRD", "DATA", 61},
        {"DATA", 12, "INFO", "DATA", 62},
        {"DATA", 12, "NPC_", "DATA", 0},
        {"DATA", 3, "SOUN", "DATA", 39},
        {"DATA", 1, "DIAL", "DATA", 49},
        {"DATA", 4, "DIAL", "DATA", 50},
        {"DATA", 4, "LEVI", "DATA", 45},
        {"DATA", 4, "LEVC", "DATA", 46},
        {"DATA", 4, "SNDG", "DATA", 48},
        {"DATA", 4, "CELL", "DATA", 0},
        {"FLAG", 4, "CONT", "FLAG", 42},
        {"FLAG", 4, "CREA", "FLAG", 43},
        {"FLAG", 4, "NPC_", "FLAG", 44},
        {"FLAG", 4, "ARMO", "FLAG", 0},
        {"INDX", 1, "ARMO", "INDX", 52},
        {"INDX", 1, "CLOT", "INDX", 0},
        {"FRMR", 4, "CELL", "FRMR", 32},
        {"DELE", 4, "CELL", "FRMR", 57},
        {"NAM0", 4, "CELL", "NAM0", 60},
        {"HEDR", 300, "TES3", "HEDR", 9},
        {"HEDR", 299, "TES3", "HEDR", 0},
        {"AI_E", 48, "NPC_", "AI_E", 25},
        {"ZZZZ", 4, "NPC_", "ZZZZ", 0},
        // The qualifier may be met by the block head's tag as well as the
        // record type.
        {"DATA", 12, "XXXX", "CELL", 40},
        {"DATA", 12, "", "", 0},
    };
    for (const Case& c : cases) {
        const SubRecordLayout* got =
            layout_find(Tag(c.tag), c.size, Tag(c.recordType), Tag(c.headTag));
        // The lookup must return the address of the table's own row, so another row of equal size
        // and shape does not pass.
        const SubRecordLayout* want = c.expectedRow ? &row(c.expectedRow) : nullptr;
        // The message turns the pointer back into a 1-based row number, with 0 for no layout, to
        // match expectedRow.
        EXPECT_EQ(got, want) << c.tag << " " << c.size << " in " << c.recordType << " head "
                             << c.headTag << ": got row "
                             << (got ? got - layout_table().data() + 1 : 0);
    }
}

// The indexed lookup must give exactly what a scan of the table in order
// gives, for every tag, size and qualifier the table knows and some it
// does not.
TEST(AttachedLayoutFind, IndexAgreesWithTableScan) {
    const auto& table = layout_table();
    // The reference the index is measured against: the first row in table order whose size and tag
    // fit and whose qualifier is empty or equals the record type or the head tag.
    auto scan = [&](Tag tag, uint32_t size, Tag recordType, Tag headTag) -> const SubRecordLayout* {
        for (const SubRecordLayout& l : table) {
            if (l.size != size || l.tag() != tag) continue;
            if (l.qualifier() == Tag() || l.qualifier() == recordType || l.qualifier() == headTag)
                return &l;
        }
        return nullptr;
    };
    // Starts with tags that are not table rows as written, one of them a known tag in lower case;
    // the table's own tags are added below.
    std::set<std::string> tags = {"ZZZZ", "data"};
    // Includes zero and the largest 32-bit value, so that the extremes of the size range go
    // through the index as well.
    std::set<uint32_t> sizes = {0, 2, 13, 1000, 0xffffffffu};  // and one past every table size
    // Record types and head tags: every qualifier, plus tags that are none.
    std::set<std::string> contexts = {"", "NPC_", "ZZZZ", "DATA"};
    for (const SubRecordLayout& l : table) {
        tags.insert(l.tag().text());
        sizes.insert(l.size);
        // One past each size catches an index that takes a nearby size for a match.
        sizes.insert(l.size + 1);
        contexts.insert(l.qualifier().text());
    }
    // Counts the hits, because two lookups that both returned nothing for every input would agree
    // as well.
    int found = 0;
    for (const std::string& tag : tags)
        for (uint32_t size : sizes)
            for (const std::string& rt : contexts)
                for (const std::string& head : contexts) {
                    const SubRecordLayout* want = scan(Tag(tag.c_str()), size, Tag(rt.c_str()),
                                                       Tag(head.c_str()));
                    const SubRecordLayout* got = layout_find(Tag(tag.c_str()), size,
                                                             Tag(rt.c_str()), Tag(head.c_str()));
                    // Asserted, so the first disagreement ends the loops instead of repeating
                    // itself through the remaining combinations.
                    ASSERT_EQ(got, want) << tag << " " << size << " " << rt << " " << head;
                    found += got != nullptr;
                }
    EXPECT_GT(found, 0);
}

// Runs the lookup on real subrecords, where the head tag has to be found by following blockPrev
// and the record type comes from the owning record.
TEST(AttachedLayoutFind, MemberOfFrmrBlockInCell) {
    Record cell;
    cell.type = Tag("CELL");
    cell.subRecords.reserve(8);
    add_sub(cell, "NAME", 5);
    add_sub(cell, "DATA", 12);
    add_sub(cell, "FRMR", 4);             // 2
    add_sub(cell, "NAME", 10, 2);         // 3
    add_sub(cell, "XSCL", 4, 3);          // 4
    add_sub(cell, "DATA", 24, 4);         // 5: three steps back to the FRMR
    add_sub(cell, "DATA", 24);            // 6: not linked
    // This DATA is its own head, so the qualifier CELL is met by the record type.
    EXPECT_EQ(layout_find(cell.subRecords[1]), &row(40));
    EXPECT_EQ(layout_find(cell.subRecords[2]), &row(32));
    // XSCL has a row without qualifier, so its place inside the FRMR block makes no difference.
    EXPECT_EQ(layout_find(cell.subRecords[4]), &row(56));
    // The walk goes from 5 over 4 and 3 to 2, and the FRMR found there meets the qualifier of row
    // 47.
    EXPECT_EQ(layout_find(cell.subRecords[5]), &row(47));
    // Same tag and size as the member before it, but without a link it is its own head, and
    // neither DATA nor CELL qualifies a 24-byte row.
    EXPECT_EQ(layout_find(cell.subRecords[6]), nullptr);
}

TEST(AttachedLayoutFind, HeaderDataAndNpcData) {
    Record header;
    header.type = Tag("TES3");
    header.subRecords.reserve(4);
    add_sub(header, "HEDR", 300);
    add_sub(header, "MAST", 15);
    add_sub(header, "DATA", 8, 1);
    EXPECT_EQ(layout_find(header.subRecords[0]), &row(9));
    // A tag without any row gives nullptr, which is an ordinary result and not an error.
    EXPECT_EQ(layout_find(header.subRecords[1]), nullptr);
    // The block head is MAST here, so the row is found through the record type TES3.
    EXPECT_EQ(layout_find(header.subRecords[2]), &row(51));

    Record npc;
    npc.type = Tag("NPC_");
    npc.subRecords.reserve(4);
    add_sub(npc, "NPDT", 52);
    add_sub(npc, "FLAG", 4);
    add_sub(npc, "NPCO", 36);
    add_sub(npc, "DELE", 4, 2);
    // The size 52 selects row 19 among the three NPDT rows.
    EXPECT_EQ(layout_find(npc.subRecords[0]), &row(19));
    EXPECT_EQ(layout_find(npc.subRecords[1]), &row(44));
    EXPECT_EQ(layout_find(npc.subRecords[2]), &row(16));
    // The DELE row has no qualifier, so it serves under an NPCO head just as it does under FRMR.
    EXPECT_EQ(layout_find(npc.subRecords[3]), &row(57));
}

// Broken block links must neither hang the lookup nor read outside the
// record: the walk stops at an index outside the array and is bounded by the
// number of subrecords.
TEST(AttachedLayoutFind, BrokenBlockLinksAreSafe) {
    Record cell;
    cell.type = Tag("CELL");
    cell.subRecords.reserve(8);
    add_sub(cell, "FRMR", 4);        // 0
    add_sub(cell, "DATA", 24, 99);   // 1: link past the end, taken as its own head
    add_sub(cell, "NAME", 8, 42);    // 2
    add_sub(cell, "DATA", 24, 2);    // 3: head walk stops at NAME
    // With the link to 99 ignored, the DATA counts as its own head and no 24-byte row fits.
    EXPECT_EQ(layout_find(cell.subRecords[1]), nullptr);
    // The walk steps from 3 to 2 and ends there, because 42 lies outside the record. The head is
    // then NAME, which does not qualify row 47.
    EXPECT_EQ(layout_find(cell.subRecords[3]), nullptr);

    // A cycle between a FRMR and a DATA: the walk ends after a bounded number
    // of steps on one of the two.
    cell.subRecords[0].blockPrev = 1;
    // Now 0 and 1 name each other as predecessor, so no member of the pair is a real head.
    cell.subRecords[1].blockPrev = 0;
    const SubRecordLayout* l = layout_find(cell.subRecords[1]);
    // Where the bounded walk ends depends on its step count. Ending on the FRMR gives row 47 and
    // ending on the DATA gives nothing; the test accepts both and requires only that the walk
    // ends.
    EXPECT_TRUE(l == nullptr || l == &row(47));
    cell.subRecords[1].blockPrev = 1;  // a member that names itself
    // Every step stays on the DATA itself, so whatever the bound is, the head is DATA and nothing
    // fits.
    EXPECT_EQ(layout_find(cell.subRecords[1]), nullptr);
}

// Looking up a subrecord that belongs to no record is a broken precondition that ends the program,
// not a case that returns nullptr.
TEST(AttachedLayoutFindDeathTest, DetachedSubrecordStops) {
    SubRecord detached;
    // Tag and size fit row 51, so the absent record is what stops the lookup.
    detached.type = Tag("DATA");
    detached.size = 8;
    // The pattern is searched in the error output of the dying process, so it depends on the
    // source name and on the checked expression as they are written there.
    EXPECT_DEATH(layout_find(detached), "attached.*subRec->rootRecord");
}

// ---------------------------------------------------------------------------
// Attach rules.

TEST(AttachedRules, Matches) {
    // A null record type stands for the record level, where whole records follow each other, as
    // INFO follows DIAL.
    struct Case {
        const char* recordType;
        const char* leader;
        const char* tag;
        bool expected;
    };
    // A rule applies when its leader fits and its record type is null or the given one; the tag
    // must then occur somewhere in the follower text. TVIN passes because it lies across FLTV and
    // INDX in FLTVINDX, while DATAX fails because the list ends after DATA. Missing or empty
    // leaders and tags match nothing.
    const Case cases[] = {
        {"CELL", "FRMR", "INDX", true},   // inside "FLTVINDX"
        {"CELL", "FRMR", "FLTV", true},
        {"CELL", "FRMR", "SLSD", true},   // inside "SLFDSLSD"
        {"CELL", "FRMR", "ACDT", true},   // first of the list
        {"CELL", "FRMR", "ZNAM", true},   // last of the list
        {"CELL", "FRMR", "DATA", true},
        {"CELL", "FRMR", "XSCL", true},
        {"CELL", "FRMR", "data", true},   // case-insensitive
        {"CELL", "FRMR", "TVIN", true},   // the list is searched as plain text
        {"CELL", "FRMR", "FRMR", false},
        // Tags of other lengths take the plain text search.
        {"CELL", "FRMR", "NAM", true},
        {"CELL", "FRMR", "fltvIndx", true},
        {"CELL", "FRMR", "INTV  KNAM", true},
        {"CELL", "FRMR", "XSOL ZNAMX", false},
        {"TES3", "MAST", "DATAX", false},
        {"CELL", "FRMR", "SCVR", false},
        {"CELL", "frmr", "DATA", false},  // the leader is compared exactly
        {"NPC_", "FRMR", "DATA", false},  // rule bound to CELL
        {nullptr, "FRMR", "DATA", false}, // record level: typed rules do not apply
        {"CELL", "MVRF", "CNDT", true},
        {"CELL", "MVRF", "DATA", false},
        {"TES3", "MAST", "DATA", true},
        {"TES3", "MAST", "DELE", false},
        {"NPC_", "MAST", "DATA", false},
        {"FACT", "ANAM", "INTV", true},
        {"ARMO", "INDX", "BNAM", true},
        {"CLOT", "INDX", "CNAM", true},
        {"WEAP", "INDX", "CNAM", false},
        {"INFO", "SCVR", "FLTV", true},
        {"DIAL", "SCVR", "INTV", true},
        {"LEVI", "INAM", "DELE", true},
        {"LEVC", "INAM", "DELE", false},
        {"LEVC", "CNAM", "INTV", true},
        {"NPC_", "NAME", "DELE", true},
        {"CELL", "NAME", "DELE", true},
        {"ZZZZ", "NAME", "DELE", true},
        {nullptr, "NAME", "DELE", true},
        {"NPC_", "NPCO", "DELE", true},
        {nullptr, "NPCS", "DELE", true},
        {nullptr, "DIAL", "INFO", true},
        {"DIAL", "DIAL", "INFO", true},
        {nullptr, "INFO", "DIAL", false},
        {nullptr, "DIA", "INFO", false},  // leader compared on 4 characters
        {nullptr, "DIALX", "INFO", true}, // ... and only on 4
        {"CELL", "", "DATA", false},
        {"CELL", nullptr, "DATA", false},
        {"CELL", "FRMR", "", false},
        {"CELL", "FRMR", nullptr, false},
    };
    // The leader and the tag follow different rules: the leader is compared by case and on its
    // first four characters, the tag without regard to case and at its full length.
    for (const Case& c : cases) {
        EXPECT_EQ(attach_rule_matches(c.recordType, c.leader, c.tag), c.expected)
            << (c.recordType ? c.recordType : "(none)") << " " << (c.leader ? c.leader : "(none)")
            << " " << (c.tag ? c.tag : "(none)");
    }
}

// ---------------------------------------------------------------------------
// Value tables and names.

TEST(AttachedValues, TableFind) {
    const ValueNameTable* gender = value_table_find("IGender");
    ASSERT_NE(gender, nullptr);
    // Positions count from 0, so this is the fourteenth table. The pointer comparison requires the
    // table itself and not a copy.
    EXPECT_EQ(gender, &value_table_list()[13]);
    EXPECT_EQ(value_table_find("BRace Flags"), &value_table_list()[30]);
    EXPECT_EQ(value_table_find("igender"), nullptr);  // exact, case-sensitive
    EXPECT_EQ(value_table_find("IGender "), nullptr);
    EXPECT_EQ(value_table_find("Gender"), nullptr);
    EXPECT_EQ(value_table_find(""), nullptr);
    EXPECT_EQ(value_table_find(nullptr), nullptr);
    // An empty table is still found, so callers can get a table that has no names and must not
    // take a non-null result as a promise of entries.
    const ValueNameTable* flags = value_table_find("IBody Part Flags");
    ASSERT_NE(flags, nullptr);
    EXPECT_TRUE(flags->entries.empty());
}

// For enumerated fields the doubled value must equal the code: 255 becomes 510 and finds None,
// while 2 becomes 4 and finds nothing. For flag fields every entry whose bit is set is listed,
// along with flag-not-set entries whose bit is clear.
TEST(AttachedValues, Names) {
    struct Case {
        const char* field;
        int32_t value;
        std::vector<std::string> expected;
    };
    // In BNPC Flags, 0x12 is 0x10 + 0x02: bit 1 is clear, which gives the Male entry, and the two
    // set bits give Essential and AutoCalc. With -1 all bits are set, so seven of the eight
    // entries apply and the flag-not-set entry drops out. Bits without an entry, as in 0x78 for
    // BCell Flags, are passed over.
    const Case cases[] = {
        {"IGender", 255, {"None"}},
        {"IGender", 0, {"Male"}},
        {"IGender", 1, {"Female"}},
        {"IGender", 2, {}},
        {"IPrimary Attribute", -1, {"None"}},
        {"IPrimary Attribute", 7, {"Luck"}},
        {"IWeapon Type", 14, {}},
        {"IWeapon Type", 13, {"Bolt"}},
        {"IFile Type", 32, {"ESS - Save"}},
        {"ILeveled Type", 0, {}},
        {"ILeveled Type", 2, {"Calc for each item"}},
        {"ISkill ID", -1, {"None"}},
        {"ISkill ID", 26, {"Hand to hand"}},
        {"IBody Part Flags", 0, {}},
        {"BNPC Flags", 0x12, {"Male - (Flag Not Set)", "Essential", "AutoCalc"}},
        {"BNPC Flags", 0x03, {"Female", "Essential"}},
        {"BNPC Flags", 0, {"Male - (Flag Not Set)"}},
        {"BNPC Flags", 0xC00,
         {"Male - (Flag Not Set)", "Blood Skeleton", "Blood Metal"}},
        {"BNPC Flags", -1,
         {"Female", "Essential", "Respawn", "None?", "AutoCalc", "Blood Skeleton",
          "Blood Metal"}},
        {"BCell Flags", 0x83, {"Interior", "Has Water", "Behave like exterior (Tribunal)"}},
        {"BCell Flags", 0x78, {}},
        {"BAutoCal Flags", 0x20001, {"Weapon", "Repair Item"}},
        {"BMagic Flags", 0x600, {"SpellMaking", "Enchanting"}},
        {"iLevel", 1, {}},          // a plain integer field has no table
        {"Unknown Field", 0, {}},
    };
    // Compares whole lists, so an additional name or a different order fails as well as a missing
    // name.
    for (const Case& c : cases)
        EXPECT_EQ(names_of(c.field, c.value), c.expected) << c.field << " " << c.value;
}

TEST(AttachedValues, EnumeratedTakesFirstEntryOnly) {
    // "IBody Part Index" names 7 and 6 both "Right Hand": the value 7 must be
    // answered by the entry whose code is 14, and by that one only.
    const auto found = value_names("IBody Part Index", 7);
    // Must hold before the first element is read below.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->code, 14);
    // The result points into the table itself, and position 7 is the earlier of the entries that
    // share this name.
    EXPECT_EQ(found[0], &value_table_find("IBody Part Index")->entries[7]);
}

TEST(LayoutIds, EveryLayoutIsFoundAgainThroughItsId) {
    SubRecord s;
    // A new subrecord starts without a layout, the same state that setting nullptr restores at the
    // end.
    EXPECT_EQ(s.layout(), nullptr);
    for (const SubRecordLayout& l : layout_table()) {
        subrecord_set_layout(s, &l);
        // A subrecord keeps a 16-bit id in place of a pointer, so layout() has to lead from the id
        // back to the very row that was set.
        EXPECT_EQ(s.layout(), &l) << l.key;
        EXPECT_EQ(s.layoutId, l.id);
    }
    // A layout outside the table keeps one id of its own over several uses.
    SubRecordLayout mine{};
    SubRecordLayout other{};
    subrecord_set_layout(s, &mine);
    const uint16_t id = s.layoutId;
    // Ids of outside layouts lie above the number of table rows, so they cannot be taken for the
    // id of a row within that count.
    EXPECT_GT(id, layout_table().size());
    EXPECT_EQ(s.layout(), &mine);
    subrecord_set_layout(s, &other);
    EXPECT_NE(s.layoutId, id);
    EXPECT_EQ(s.layout(), &other);
    subrecord_set_layout(s, &mine);
    // Setting the same object again must find its earlier id, even though another outside layout
    // was set in between.
    EXPECT_EQ(s.layoutId, id);
    subrecord_set_layout(s, nullptr);
    // The id 0 is reserved for no layout, so no layout may use it as its own.
    EXPECT_EQ(s.layoutId, 0);
    EXPECT_EQ(s.layout(), nullptr);
}
