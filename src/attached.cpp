// The built-in tables of subrecord layouts, attach rules and value names, and
// their lookups.
//
// The tables are plain data: each row below lists a layout's tag, qualifier
// (empty for none), exact size, key field, its fields as {name, width} and
// its non-zero flag bytes as {field, value}. Row order matters: the first
// layout that fits a subrecord wins. Offsets and field counts are derived once
// when the tables are first used, and layouts are indexed by tag and size so
// the reader does not scan the whole table for every subrecord.
#include "attached.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>

namespace {

/// One field of a layout row: the name (type code first) and the width.
struct FieldSpec {
    // The first letter steers value_names: 'I' picks one name and 'B' reads a bit mask. The lookup
    // there compares the whole text, letter included, so a field such as "ISkill ID" must be
    // spelled here exactly as in build_value_tables to get its value names.
    const char* name;
    // In bytes and never zero. The widths of a row must add up to the row's size, as in NPCO,
    // where 4 + 32 gives 36.
    uint32_t width;
};

/// One non-zero flag byte of a layout row.
struct FlagSpec {
    // Zero-based position in the row's field list, so {1, 65} in the FRMR row belongs to its
    // second field. Inserting a field before it means renumbering the row's flags.
    int field;
    uint8_t value;
};

/// Builds the layout table row by row and fills in the derived fields.
struct LayoutBuilder {
    // Kept in the order of the add calls. That order decides which of several fitting rows wins
    // and later becomes the row's id.
    std::vector<SubRecordLayout> table;

    // Turns one row into a SubRecordLayout by summing the widths as it goes, so that each field's
    // offset is the total of the fields before it. For FRMR, widths 3 and 1 give offsets 0 and 3,
    // a field count of 2 and a final sum of 4, which must equal the size passed in.
    void add(const char* tag, const char* qualifier, uint32_t size, int keyField,
             std::initializer_list<FieldSpec> fields, std::initializer_list<FlagSpec> flags) {
        // Exactly four characters are needed because the copy into the key below takes four bytes
        // whatever the length of the text.
        QW_ASSERT(std::strlen(tag) == 4, "attached");
        QW_ASSERT(qualifier[0] == 0 || std::strlen(qualifier) == 4, "attached");
        // The loop below writes one array slot per field without checking its index again, so the
        // limit has to hold before it starts.
        QW_ASSERT(fields.size() >= 1 && fields.size() <= kMaxLayoutFields, "attached");
        // The empty braces matter: fields without a flag row keep a zero flag, and with an empty
        // qualifier the second half of the key stays zero, which layout_find takes to mean that
        // any record fits.
        SubRecordLayout l{};
        std::memcpy(l.key, tag, 4);
        // The key is eight bytes, tag first and qualifier behind it, so the cell header row holds
        // "DATACELL". It has no room for a terminator and must not be read as a C string.
        if (qualifier[0]) std::memcpy(l.key + 4, qualifier, 4);
        l.size = size;
        l.keyField = keyField;
        uint32_t offset = 0;
        int i = 0;
        for (const FieldSpec& f : fields) {
            QW_ASSERT(f.width > 0, "attached");
            l.fieldNames[i] = f.name;
            l.widths[i] = f.width;
            l.offsets[i] = offset;
            offset += f.width;
            ++i;
        }
        l.fieldCount = i;
        // A layout whose widths miss its size would address bytes outside the
        // subrecord's data.
        QW_ASSERT(offset == size, "attached");
        // -1 stands for a row without a key field; otherwise this is a zero-based field position,
        // such as 1 for the item name in NPCO.
        QW_ASSERT(keyField >= -1 && keyField < l.fieldCount, "attached");
        for (const FlagSpec& f : flags) {
            QW_ASSERT(f.field >= 0 && f.field < l.fieldCount, "attached");
            l.flags[f.field] = f.value;
        }
        // The row has no id yet. The Tables constructor gives out ids once the vector is complete,
        // because a push_back may still move earlier rows and make pointers to them stale.
        table.push_back(l);
    }
};

// The same tag may appear in several rows when size or qualifier differs, as NPDT does with 12, 52
// and 96 bytes. Where both tag and size agree, the qualified row has to come first: INTV for LTEX
// stands before the general four-byte INTV, which would otherwise win for every record. Since ids
// follow the row order, a row inserted in the middle also shifts the ids of all rows after it.
std::vector<SubRecordLayout> build_layouts() {
    LayoutBuilder b;
    // 1
    b.add("AADT", "", 16, -1,
        {{"IApparatus", 4}, {"fQuality", 4}, {"fWeight", 4}, {"iuses", 4}},
        {});
    // 2
    b.add("AODT", "", 24, -1,
        {{"IArmor Body Type", 4}, {"fWeight", 4}, {"iValue", 4}, {"iHealth", 4},
         {"iEnchant Points", 4}, {"iArmour", 4}},
        {});
    // 3
    b.add("BKDT", "", 20, -1,
        {{"fWeight", 4}, {"iValue", 4}, {"iisScroll", 4}, {"ISkill ID", 4},
         {"iEnchantment points", 4}},
        {});
    // 4
    b.add("CLDT", "", 60, -1,
        {{"IPrimary Attribute", 4}, {"IPrimary Attribute", 4}, {"ISpecialize", 4},
         {"bMaj/Min skills", 40}, {"iis Playable", 4}, {"BAutoCal Flags", 4}},
        {{4, 64}});
    // 5
    b.add("SKDT", "", 24, -1,
        {{"IAttribute ID", 4}, {"ISpecialize", 4}, {"fUseVal1", 4}, {"fUseVal2", 4},
         {"fUseVal3", 4}, {"fUseVal4", 4}},
        {});
    // 6
    b.add("CTDT", "", 12, -1,
        {{"IClothing Type", 4}, {"fWeight", 4}, {"wValue", 2}, {"wEnchantment points", 2}},
        {});
    // 7
    b.add("ENDT", "", 16, -1,
        {{"IActivate Type", 4}, {"iEnchant Cost", 4}, {"iCharge", 4}, {"iAutoCalc", 4}},
        {});
    // 8
    b.add("FADT", "", 240, -1,
        {{"IAttribute ID", 4}, {"IAttribute ID", 4}, {"bRank Data(1)", 20},
         {"bRank Data(2)", 20}, {"bRank Data(3)", 20}, {"bRank Data(4)", 20},
         {"bRank Data(5)", 20}, {"bRank Data(6)", 20}, {"bRank Data(7)", 20},
         {"bRank Data(8)", 20}, {"bRank Data(9)", 20}, {"bRank Data(10)", 20},
         {"bSkill Data", 24}, {"bUnknown", 4}, {"iis hidden from player", 4}},
        {{13, 128}, {14, 64}});
    // 9
    b.add("HEDR", "", 300, -1,
        {{"fVersion", 4}, {"IFile Type", 4}, {"sCompany", 32}, {"sDescription", 256},
         {"iTotal Records", 4}},
        {{2, 64}, {3, 64}, {4, 64}});
    // 10
    b.add("IRDT", "", 56, -1,
        {{"fWeight", 4}, {"iValue", 4}, {"iEffectID 1", 4}, {"iEffectID 2", 4},
         {"iEffectID 3", 4}, {"iEffectID 4", 4}, {"ISkill ID", 4}, {"ISkill ID", 4},
         {"ISkill ID", 4}, {"ISkill ID", 4}, {"IAttribute ID", 4}, {"IAttribute ID", 4},
         {"IAttribute ID", 4}, {"IAttribute ID", 4}},
        {{2, 64}, {3, 64}, {4, 64}, {5, 64}, {6, 64}, {7, 64}, {8, 64}, {9, 64}, {10, 64},
         {11, 64}, {12, 64}, {13, 64}});
    // 11
    b.add("LHDT", "", 24, -1,
        {{"fWeight", 4}, {"iType", 4}, {"iTime", 4}, {"iRadius", 4}, {"bColor", 4},
         {"BLight Effect", 4}},
        {});
    // 12
    b.add("LKDT", "", 16, -1,
        {{"fWeight", 4}, {"iValue", 4}, {"fQuality", 4}, {"iUses", 4}},
        {});
    // 13
    b.add("MCDT", "", 12, -1,
        {{"fWeight", 4}, {"iValue", 4}, {"bUnknown?", 4}},
        {{2, 128}});
    // 14
    b.add("MEDT", "", 36, -1,
        {{"ISpell School", 4}, {"fBaseCost", 4}, {"BMagic Flags", 4}, {"bColor(s)", 12},
         {"fSpeedX", 4}, {"fSizeX", 4}, {"fSize Cap", 4}},
        {});
    // 15
    b.add("SPDT", "", 12, -1,
        {{"IMagic Class", 4}, {"iSpell Cost", 4}, {"ISpell Global Flags", 4}},
        {});
    // 16
    b.add("NPCO", "", 36, 1,
        {{"iCount", 4}, {"sItem", 32}},
        {});
    // 17
    b.add("NPCS", "", 32, 0,
        {{"sSpell/Ability", 32}},
        {});
    // 18
    b.add("NPDT", "", 12, -1,
        {{"iLevel", 2}, {"iDisposition", 1}, {"iFaction ID?", 1}, {"iRank", 1},
         {"bAIDT??", 3}, {"iGold", 4}},
        {});
    // 19
    b.add("NPDT", "", 52, -1,
        {{"iLevel", 2}, {"iStrength", 1}, {"iIntelligence", 1}, {"iWillpower", 1},
         {"iAgility", 1}, {"iSpeed", 1}, {"iEndurance", 1}, {"iPersonality", 1}, {"iLuck", 1},
         {"bSkills", 27}, {"iReputation", 1}, {"iHealth", 2}, {"iSpell Points", 2},
         {"iFatigue", 2}, {"iDisposition", 1}, {"iFaction ID", 1}, {"iRank", 1},
         {"bUnknown", 1}, {"iGold", 4}},
        {{15, 64}, {16, 64}, {17, 128}});
    // 20
    b.add("NPDT", "", 96, -1,
        {{"ICreature Type", 4}, {"iLevel", 4}, {"iStrength", 4}, {"iIntelligence", 4},
         {"iWillpower", 4}, {"iAgility", 4}, {"iSpeed", 4}, {"iEndurance", 4},
         {"iPersonality", 4}, {"iLuck", 4}, {"iHealth", 4}, {"iSpell Points", 4},
         {"iFatigue", 4}, {"iSoul", 4}, {"iCombat", 4}, {"iMagic", 4}, {"iStealth", 4},
         {"iAttack1 Min", 4}, {"iAttack1 Max", 4}, {"iAttack2 Min", 4}, {"iAttack2 Max", 4},
         {"iAttack3 Min", 4}, {"iAttack3 Max", 4}, {"iGold", 4}},
        {});
    // 21
    b.add("AIDT", "", 12, -1,
        {{"iHello", 1}, {"bUnknown", 1}, {"iFight", 1}, {"iFlee", 1}, {"iAlarm", 1},
         {"bUnknown", 3}, {"BAutoCal Flags", 4}},
        {{1, 128}, {5, 128}});
    // 22
    b.add("AI_W", "", 14, -1,
        {{"wDistance", 2}, {"wDuration", 2}, {"bTimeOfDay", 1}, {"bIdle1", 1}, {"bIdle2", 1},
         {"bIdle3", 1}, {"bIdle4", 1}, {"bIdle5", 1}, {"bIdle6", 1}, {"bIdle7", 1},
         {"bIdle8", 1}, {"bUnknown", 1}},
        {{3, 64}, {4, 64}, {5, 64}, {6, 64}, {7, 64}, {8, 64}, {9, 64}, {10, 64}, {11, 128}});
    // 23
    b.add("AI_T", "", 16, -1,
        {{"fAI X", 4}, {"fAI Y", 4}, {"fAI Z", 4}, {"bUnknown", 4}},
        {{3, 128}});
    // 24
    b.add("AI_F", "", 48, -1,
        {{"fAI X", 4}, {"fAI Y", 4}, {"fAI Z", 4}, {"wDuration", 2}, {"sID", 32},
         {"bUnknown", 2}},
        {{4, 128}});
    // 25
    b.add("AI_E", "", 48, -1,
        {{"fAI X", 4}, {"fAI Y", 4}, {"fAI Z", 4}, {"wDuration", 2}, {"sID", 32},
         {"bUnknown", 2}},
        {{4, 128}});
    // 26
    b.add("PBDT", "", 16, -1,
        {{"fWeight", 4}, {"iValue", 4}, {"fQuality", 4}, {"iUses", 4}},
        {});
    // 27
    b.add("RADT", "", 140, -1,
        {{"ISkill ID", 4}, {"iSkill Bonus", 4}, {"ISkill ID", 4}, {"iSkill Bonus", 4},
         {"ISkill ID", 4}, {"iSkill Bonus", 4}, {"ISkill ID", 4}, {"iSkill Bonus", 4},
         {"ISkill ID", 4}, {"iSkill Bonus", 4}, {"ISkill ID", 4}, {"iSkill Bonus", 4},
         {"ISkill ID", 4}, {"iSkill Bonus", 4}, {"iStrength Male", 4},
         {"iStrength Female", 4}, {"iIntelligence Male", 4}, {"iIntelligence Female", 4},
         {"iWillPower Male", 4}, {"iWillPower Female", 4}, {"iAgility Male", 4},
         {"iAgility Female", 4}, {"iSpeed Male", 4}, {"iSpeed Female", 4},
         {"iEndurance Male", 4}, {"iEndurance Female", 4}, {"iPersonality Male", 4},
         {"iPersonality Female", 4}, {"iLuck Male", 4}, {"iLuck Female", 4},
         {"fHeight Male", 4}, {"fHeight Female", 4}, {"fWeight Male", 4},
         {"fWeight Female", 4}, {"BRace Flags", 4}},
        {{0, 64}, {1, 64}, {2, 64}, {3, 64}, {4, 64}, {5, 64}, {6, 64}, {7, 64}, {8, 64}, {9, 64},
         {10, 64}, {11, 64}, {12, 64}, {13, 64}});
    // 28
    b.add("RIDT", "", 16, -1,
        {{"fWeight", 4}, {"iValue", 4}, {"iUses", 4}, {"fQuality", 4}},
        {});
    // 29
    b.add("WPDT", "", 32, -1,
        {{"fWeight", 4}, {"iValue", 4}, {"IWeapon Type", 2}, {"wHealth", 2}, {"fSpeed", 4},
         {"fReach", 4}, {"wEnchantment Points", 2}, {"iChop Min", 1}, {"iChop Max", 1},
         {"iSlash Min", 1}, {"iSlash Max", 1}, {"iThrust Min", 1}, {"iThrust Max", 1},
         {"iFlags", 4}},
        {{9, 64}, {10, 64}, {11, 64}, {12, 64}});
    // 30
    b.add("ENAM", "", 24, 0,
        {{"iEffect", 4}, {"ISkill ID", 4}, {"IAttribute ID", 4}, {"IRange Type", 4},
         {"iArea", 4}, {"iDuration", 4}},
        {});
    // 31
    b.add("DODT", "", 24, -1,
        {{"fGrid X", 4}, {"fGrid Y", 4}, {"fGrid Z", 4}, {"fRotate X", 4}, {"fRotate Y", 4},
         {"fRotate Z", 4}},
        {{3, 32}, {4, 32}, {5, 32}});
    // 32
    b.add("FRMR", "", 4, 0,
        {{"iObject ID", 3}, {"iTES3 File", 1}},
        {{1, 65}});
    // 33
    b.add("WHGT", "", 4, -1,
        {{"fWater Height", 4}},
        {});
    // 34
    b.add("SCHD", "", 52, 0,
        {{"sScript Name", 32}, {"iShorts", 4}, {"iLongs", 4}, {"iFloats", 4},
         {"iScript Data Size", 4}, {"iLocal Variable Size", 4}},
        {{1, 64}, {2, 64}, {3, 64}, {5, 64}});
    // 35
    b.add("SNAM", "", 33, 0,
        {{"bName?", 32}, {"bChance", 1}},
        {});
    // 36
    b.add("WEAT", "", 8, -1,
        {{"bClear", 1}, {"bCloudy", 1}, {"bFoggy", 1}, {"bOvercast", 1}, {"bRain", 1},
         {"bThunder", 1}, {"bAsh", 1}, {"bBlight", 1}},
        {});
    // 37
    b.add("BYDT", "", 4, -1,
        {{"IBody Part", 1}, {"iis Vampire", 1}, {"IBody Part Flags", 1},
         {"IBody Part Type", 1}},
        {{1, 64}});
    // 38
    b.add("AMBI", "", 16, -1,
        {{"bAmbient Color", 4}, {"bSunlight Color", 4}, {"bFog Color", 4}, {"fFog Density", 4}},
        {});
    // 39
    b.add("DATA", "SOUN", 3, -1,
        {{"iVolume", 1}, {"iMin Range", 1}, {"iMax Range", 1}},
        {});
    // 40
    b.add("DATA", "CELL", 12, -1,
        {{"BCell Flags", 4}, {"iGrid X", 4}, {"iGrid Y", 4}},
        {});
    // 41
    b.add("INTV", "LAND", 8, -1,
        {{"iGrid X", 4}, {"iGrid Y", 4}},
        {});
    // 42
    b.add("FLAG", "CONT", 4, -1,
        {{"BContainer Flags", 4}},
        {});
    // 43
    b.add("FLAG", "CREA", 4, -1,
        {{"BCreature Flags", 4}},
        {});
    // 44
    b.add("FLAG", "NPC_", 4, -1,
        {{"BNPC Flags", 4}},
        {});
    // 45
    b.add("DATA", "LEVI", 4, -1,
        {{"ILeveled Type", 4}},
        {});
    // 46
    b.add("DATA", "LEVC", 4, -1,
        {{"ILeveled Type", 4}},
        {});
    // 47
    b.add("DATA", "FRMR", 24, -1,
        {{"fGrid X", 4}, {"fGrid Y", 4}, {"fGrid Z", 4}, {"fRotate X", 4}, {"fRotate Y", 4},
         {"fRotate Z", 4}},
        {{3, 32}, {4, 32}, {5, 32}});
    // 48
    b.add("DATA", "SNDG", 4, -1,
        {{"ISound Type", 4}},
        {});
    // 49
    b.add("DATA", "DIAL", 1, -1,
        {{"IDialog Type", 1}},
        {});
    // 50
    b.add("DATA", "DIAL", 4, -1,
        {{"bDeleted?", 4}},
        {});
    // 51
    b.add("DATA", "TES3", 8, -1,
        {{"iFile Size", 8}},
        {{0, 32}});
    // 52
    b.add("INDX", "ARMO", 1, -1,
        {{"IBody Part Index", 1}},
        {});
    // 53
    b.add("INTV", "LTEX", 4, -1,
        {{"iLand Index", 4}},
        {{0, 1}});
    // 54
    b.add("INTV", "", 4, -1,
        {{"iLong", 4}},
        {});
    // 55
    b.add("FLTV", "", 4, -1,
        {{"fFloat", 4}},
        {});
    // 56
    b.add("XSCL", "", 4, -1,
        {{"fScale", 4}},
        {});
    // 57
    b.add("DELE", "", 4, -1,
        {{"b", 4}},
        {});
    // 58
    b.add("CNDT", "", 4, -1,
        {{"fMax Weight", 4}},
        {});
    // 59
    b.add("SCTX", "", 4, -1,
        {{"sScript Source", 4}},
        {});
    // 60
    b.add("NAM0", "", 4, -1,
        {{"iRecords in CELL", 4}},
        {{0, 97}});
    // 61
    b.add("DATA", "PGRD", 12, -1,
        {{"iGridX", 4}, {"iGrid Y", 4}, {"wGranularity", 2}, {"wVertexes", 2}},
        {});
    // 62
    b.add("DATA", "INFO", 12, -1,
        {{"bUnknown", 4}, {"iDisposition", 4}, {"iRank", 1}, {"IGender", 1}, {"iPCRank", 1},
         {"bUnknown", 1}},
        {{0, 128}, {5, 128}});
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return; without it the whole table would be copied.
    return std::move(b.table);
}

// Each rule names the leader, the tags that may follow it and the record type it holds for, with
// nullptr for any type. Rules are alternatives: one match is enough, so a leader can have a
// separate rule per record type, as INDX has for ARMO and CLOT. Spacing in the follower text is
// free, since a tag matches wherever its four letters stand together.
std::vector<AttachRule> build_attach_rules() {
    // The follower lists are searched as text; "FLTVINDX" and "SLFDSLSD"
    // therefore still name FLTV, INDX, SLFD and SLSD.
    return {
        {"MAST", "DATA", "TES3"},  // 1
        {"ANAM", "INTV", "FACT"},  // 2
        {"INDX", "BNAM CNAM", "ARMO"},  // 3
        {"INDX", "BNAM CNAM", "CLOT"},  // 4
        {"SCVR", "INTV FLTV", "INFO"},  // 5
        {"SCVR", "INTV FLTV", "DIAL"},  // 6
        {"INAM", "INTV DELE", "LEVI"},  // 7
        {"CNAM", "INTV DELE", "LEVC"},  // 8
        {"DIAL", "INFO", nullptr},  // 9
        {"FRMR",
         "ACDT ACSC ACSL ACTN ANIS ANAM BNAM CHRD CNAM CRED CSSN CSTN DATA DELE DNAM DODT "
         "FGTN FLTVINDX INTV  KNAM LSHN LSSN LSTN LVCR MNAM MVRF NAM5 NAM8 NAM9 NAME ND3D SCRI "
         "SLCS SLFDSLSD STPR TGTN TNAM UNAM WNAM XCHG XSCL XSOL ZNAM",
         "CELL"},  // 10
        {"MVRF", "CNDT", "CELL"},  // 11
        {"NPCO", "DELE", nullptr},  // 12
        {"NPCS", "DELE", nullptr},  // 13
        {"NAME", "DELE", nullptr},  // 14
    };
}

// Shifting a code right by one gives back the value: 510 in "IGender" stands for 255, and -2
// stands for -1. In the 'B' tables the result is a mask, so 256 in "BCell Flags" is the bit 128,
// and code 3 in "BNPC Flags" is mask 1 shown when that bit is clear. A table with no entries is
// found like the others but yields no names.
std::vector<ValueNameTable> build_value_tables() {
    // Codes hold the value (or bit mask) shifted left by one; an odd code is
    // an entry shown when the bit is not set.
    return {
        // 1
        {"IActivate Type",
         {{0, "Cast Once"}, {2, "Cast on Strike"}, {4, "Cast when Used"}, {6, "Constant Effect"}}},
        // 2
        {"IApparatus",
         {{0, "Mortar and Pestle"}, {2, "Albemic"}, {4, "Calcinator"}, {6, "Retort"}}},
        // 3
        {"IArmor Body Type",
         {{0, "Helmet"}, {2, "Cuirass"}, {4, "L Pauldron"}, {6, "R Pauldron"}, {8, "Greaves"},
          {10, "Boots"}, {12, "L Gauntlet"}, {14, "R Gauntlet"}, {16, "Shield"}, {18, "L Bracer"},
          {20, "R Bracer"}}},
        // 4
        {"IPrimary Attribute",
         {{-2, "None"}, {0, "Strength"}, {2, "Intelligence"}, {4, "WillPower"}, {6, "Agility"},
          {8, "Speed"}, {10, "Endurance"}, {12, "Personality"}, {14, "Luck"}}},
        // 5
        {"IAttribute ID",
         {{-2, "None"}, {0, "Strength"}, {2, "Intelligence"}, {4, "WillPower"}, {6, "Agility"},
          {8, "Speed"}, {10, "Endurance"}, {12, "Personality"}, {14, "Luck"}}},
        // 6
        {"IBody Part",
         {{0, "Head"}, {2, "Hair"}, {4, "Neck"}, {6, "Chest"}, {8, "Groin"}, {10, "Hand"},
          {12, "Wrist"}, {14, "Forearm"}, {16, "Upperarm"}, {18, "Foot"}, {20, "Ankle"},
          {22, "Knee"}, {24, "Upperleg"}, {26, "Clavicle"}, {28, "Tail"}}},
        // 7
        {"IBody Part Index",
         {{0, "Head"}, {2, "Hair"}, {4, "Neck"}, {6, "Cuirass"}, {8, "Groin"}, {10, "Skirt"},
          {12, "Right Hand"}, {14, "Right Hand"}, {16, "Right Wrist"}, {18, "Right Wrist"},
          {20, "Shield"}, {22, "Right Forearm"}, {24, "Left Forearm"}, {26, "Right Upperarm"},
          {28, "Left Upperarm"}, {30, "Right Foot"}, {32, "Left Foot"}, {34, "Right Ankle"},
          {36, "Left Ankle"}, {38, "Right Knee"}, {40, "Left Knee"}, {42, "Right Upperleg"},
          {44, "Left Upperleg"}, {46, "Right Pauldron"}, {48, "Left Pauldron"}, {50, "Weapon"},
          {52, "Tail"}}},
        // 8
        {"IBody Part Flags", {}},
        // 9
        {"IBody Part Type",
         {{0, "Skin"}, {2, "Clothing"}, {4, "Armor"}}},
        // 10
        {"IClothing Type",
         {{0, "Pants"}, {2, "Shoes/Boots"}, {4, "Shirt"}, {6, "Belt"}, {8, "Robe"},
          {10, "Right Glove"}, {12, "Left Glove"}, {14, "Skirt"}, {16, "Ring"}, {18, "Amulet"}}},
        // 11
        {"ICreature Type",
         {{0, "Creature"}, {2, "Daedra"}, {4, "Undead"}, {6, "Humanoid"}}},
        // 12
        {"IFile Type",
         {{0, "ESP - Plugin"}, {2, "ESM - Master"}, {64, "ESS - Save"}}},
        // 13
        {"IDialog Type",
         {{0, "Regular Topic"}, {2, "Voice"}, {4, "Greeting"}, {6, "Persuasion"}, {8, "Journal"}}},
        // 14
        {"IGender",
         {{0, "Male"}, {2, "Female"}, {510, "None"}}},
        // 15
        {"ILeveled Type",
         {{2, "Calc from all Levels >= PC Lvl"}, {4, "Calc for each item"}}},
        // 16
        {"IMagic Class",
         {{0, "Spell"}, {2, "Ability"}, {4, "Blight"}, {6, "Disease"}, {8, "Curse"},
          {10, "Power"}}},
        // 17
        {"IRange Type",
         {{0, "Self"}, {2, "Touch"}, {4, "Target"}}},
        // 18
        {"ISkill ID",
         {{-2, "None"}, {0, "Block"}, {2, "Armoroer"}, {4, "Medium Armor"}, {6, "Heavy Armor"},
          {8, "Blunt Weapon"}, {10, "Long Blade"}, {12, "Axe"}, {14, "Spear"}, {16, "Athletics"},
          {18, "Enchant"}, {20, "Destruction"}, {22, "Alteration"}, {24, "Illusion"},
          {26, "Conjuration"}, {28, "Mysticism"}, {30, "Restoration"}, {32, "Alchemy"},
          {34, "Unarmored"}, {36, "Security"}, {38, "Sneak"}, {40, "Acrobatics"},
          {42, "Light Armor"}, {44, "Short Blade"}, {46, "Marksman"}, {48, "Merchantile"},
          {50, "Speechcraft"}, {52, "Hand to hand"}}},
        // 19
        {"ISound Type",
         {{0, "Left Foot"}, {2, "Right Foot"}, {4, "Swim Left"}, {6, "Swim Right"}, {8, "Moan"},
          {10, "Roar"}, {12, "Scream"}, {14, "Land"}}},
        // 20
        {"ISpecialize",
         {{0, "Combat"}, {2, "Magic"}, {4, "Stealth"}}},
        // 21
        {"ISpell Global Flags", {}},
        // 22
        {"ISpell School",
         {{0, "Alteration"}, {2, "Conjuration"}, {4, "Destruction"}, {6, "Illusion"},
          {8, "Mysticism"}, {10, "Restoration"}}},
        // 23
        {"IWeapon Type",
         {{0, "Short Blade 1 Hand"}, {2, "Long Blade 1 Hand"}, {4, "Long Blade 2 Close"},
          {6, "Blunt 1 Hand"}, {8, "Blunt 2 Close"}, {10, "Blunt 2 Wide"}, {12, "Spear 2 Wide"},
          {14, "Axe 1 Hand"}, {16, "Axe 2 Hand"}, {18, "Marksman Bow"}, {20, "Marksman CrossBow"},
          {22, "Marksman Thrown"}, {24, "Arrow"}, {26, "Bolt"}}},
        // 24
        {"BAutoCal Flags",
         {{2, "Weapon"}, {4, "Armor"}, {8, "Clothing"}, {16, "Books"}, {32, "Ingrediant"},
          {64, "Picks"}, {128, "Probes"}, {256, "Lights"}, {512, "Apparatus"}, {1024, "Repair"},
          {2048, "Misc"}, {4096, "Spells"}, {8192, "Magic Items"}, {16384, "Potions"},
          {32768, "Training"}, {65536, "Spell Making"}, {131072, "Enchanting"},
          {262144, "Repair Item"}}},
        // 25
        {"BCell Flags",
         {{2, "Interior"}, {4, "Has Water"}, {8, "Illegal to Sleep here"},
          {256, "Behave like exterior (Tribunal)"}}},
        // 26
        {"BContainer Flags",
         {{2, "Organic"}, {4, "Organic - Respawns"}, {16, "Default (Unknown)"}}},
        // 27
        {"BCreature Flags",
         {{2, "BiPed"}, {4, "Respawn"}, {8, "Weapon And Shield"}, {16, "None?"}, {32, "Swims"},
          {64, "Flies"}, {128, "Walks"}, {256, "Essential (Can't remove)"},
          {2048, "Skeleton Blood"}, {4096, "Metal Blood"}}},
        // 28
        {"BLight Effect",
         {{2, "Dynamic"}, {4, "Can Carry"}, {8, "Negative"}, {16, "Flicker"}, {32, "Fire"},
          {64, "Off / Default"}, {128, "Flicker Slow"}, {256, "Pulse"}, {512, "PulseSlow"}}},
        // 29
        {"BMagic Flags",
         {{1024, "SpellMaking"}, {2048, "Enchanting"}, {4096, "Negative"}}},
        // 30
        {"BNPC Flags",
         {{3, "Male - (Flag Not Set)"}, {2, "Female"}, {4, "Essential"}, {8, "Respawn"},
          {16, "None?"}, {32, "AutoCalc"}, {2048, "Blood Skeleton"}, {4096, "Blood Metal"}}},
        // 31
        {"BRace Flags",
         {{2, "Playable"}, {4, "Beast Race"}}},
    };
}

// Folds ASCII letters only and ignores the locale, so other bytes pass through unchanged. Both the
// follower texts and the tags searched in them go through this function, which is what makes the
// two sides comparable.
char fold_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads exactly four bytes, so the caller must make sure that many are there; no terminator is
// looked for. Copying instead of casting the pointer keeps unaligned positions inside a text
// valid. The number depends on the machine's byte order, which does no harm while it is compared
// only with other results of this function.
uint32_t pack4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The text must not be null, as it goes straight into a std::string.
std::string lowered(const char* text) {
    std::string s(text);
    for (char& c : s) c = fold_lower(c);
    return s;
}

/// Every table with its derived index, built on first use.
struct Tables {
    // Members are initialised in the order of their declaration, so the three source tables are
    // complete before the constructor body derives anything from them.
    std::vector<SubRecordLayout> layouts = build_layouts();
    std::vector<AttachRule> rules = build_attach_rules();
    std::vector<ValueNameTable> values = build_value_tables();
    // This vector and the three after it run parallel to `rules`: position i in each belongs to
    // rule i, so every rule must add one element to each, even an empty one.
    std::vector<std::string> loweredFollowers;   // one per rule
    // Per rule, every 4-character piece of the lowered follower text as a
    // sorted set of words: a 4-character tag (nearly every call) is then
    // found by a binary search instead of a text search.
    std::vector<std::vector<uint32_t>> followerWindows;
    // Per rule, the leader and record type as tag values (0: any type), so
    // that the rules can be skipped with integer comparisons.
    std::vector<uint32_t> leaderValues;
    // Zero is free to mean any type because a four-character type never gives an all-zero word.
    std::vector<uint32_t> recordTypeValues;

    // Derives ids, the id lookup array and the per-rule search data in one pass. The object must
    // stay where it was built, since g_layoutById keeps the addresses of its layouts.
    Tables() {
        // The ids run from 1 in table order; the table never changes after
        // this, so the pointers stay valid for the whole run.
        QW_ASSERT(layouts.size() < 65536, "attached");
        for (size_t i = 0; i < layouts.size(); ++i) {
            // Counting from 1 leaves 0 unused by the table. With the present 62 rows the ids are 1
            // to 62, and layout_register goes on from 63.
            layouts[i].id = static_cast<uint16_t>(i + 1);
            // The shared array is filled as a side effect of building the tables, so a built-in id
            // gets its entry here when tables() first runs, not at program start.
            g_layoutById[i + 1] = &layouts[i];
        }
        for (const AttachRule& r : rules) {
            loweredFollowers.push_back(lowered(r.followers));
            const std::string& text = loweredFollowers.back();
            std::vector<uint32_t> windows;
            // Takes the four characters at each starting position, across spaces and joined tags
            // alike. "intv fltv" has 9 characters and gives 6 pieces, "intv" first and "fltv"
            // last; "fltvindx" gives 5. The bound is written as p + 4 so that a text shorter than
            // four characters gives none instead of wrapping below zero.
            for (size_t p = 0; p + 4 <= text.size(); ++p) windows.push_back(pack4(text.data() + p));
            // Sorting comes first for two reasons: std::unique drops only neighbouring duplicates,
            // and the binary search in attach_rule_matches needs the order. It is the order of the
            // packed numbers, not of the alphabet.
            std::sort(windows.begin(), windows.end());
            windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
            followerWindows.push_back(std::move(windows));
            QW_ASSERT(std::strlen(r.leader) == 4, "attached");
            QW_ASSERT(!r.recordType || std::strlen(r.recordType) == 4, "attached");
            leaderValues.push_back(Tag(r.leader).value());
            recordTypeValues.push_back(r.recordType ? Tag(r.recordType).value() : 0);
        }
    }
};

// Builds everything at the first call. The language makes the initialisation of a local static
// happen once even with several threads, and callers do not depend on the order in which files
// initialise their globals. Nothing used while building Tables may call this function, as it would
// re-enter its own unfinished initialisation.
const Tables& tables() {
    static const Tables t;
    return t;
}

/// Case-insensitive search for `needle` in a text already folded to lower case.
bool contains_folded(const std::string& folded, const char* needle) {
    // Handles tags of any length and is used when the tag is not four characters long. The text
    // has to be folded already; only the needle is folded here. An empty needle would be found in
    // every text, which is why the caller turns empty tags away first.
    const size_t n = std::strlen(needle);
    if (n > folded.size()) return false;
    std::string want(needle, n);
    for (char& c : want) c = fold_lower(c);
    return folded.find(want) != std::string::npos;
}

}  // namespace

// The reference stays valid for the rest of the run, and the first call builds the tables.
const std::vector<SubRecordLayout>& layout_table() { return tables().layouts; }

// Gives a layout from outside the built-in table an id in the same number space, so that
// g_layoutById resolves both kinds. Layouts are told apart by address: the same pointer gets its
// earlier id back, while an equal layout at another address gets a new one. Since only the pointer
// is kept, the layout must outlive every use of its id. The object itself is not changed, so the
// caller has to take the id from the return value.
uint16_t layout_register(const SubRecordLayout* layout) {
    // Covers the search, the counter and the array entry as one step; otherwise two threads
    // registering at once could be given the same number.
    static std::mutex lock;
    static std::map<const SubRecordLayout*, uint16_t> ids;
    static size_t next = 0;
    // Asking for the count also makes sure that the built-in rows have taken their ids before any
    // is handed out here.
    const size_t builtIn = tables().layouts.size();
    std::lock_guard<std::mutex> hold(lock);
    auto it = ids.find(layout);
    if (it != ids.end()) return it->second;
    // Zero marks that nothing has been registered yet. With 62 built-in rows the first id is 63.
    if (next == 0) next = builtIn + 1;
    // Ids are 16 bits wide, so 65535 is the last one; a larger number would wrap in the cast below
    // and land on an entry already in use.
    QW_ASSERT(next < 65536, "attached");
    const uint16_t id = static_cast<uint16_t>(next++);
    // Entered before the function returns, so the id can be resolved as soon as the caller has it.
    g_layoutById[id] = layout;
    ids.emplace(layout, id);
    return id;
}

const std::vector<AttachRule>& attach_rule_table() { return tables().rules; }

const std::vector<ValueNameTable>& value_table_list() { return tables().values; }

// Returns the first row in table order with this tag and exact size whose qualifier is empty or
// equals the record type or the tag of the block's head, and null if there is none. The head is
// needed for parts of a larger group: a 24-byte DATA behind an FRMR lies in a CELL record, but its
// row is qualified with FRMR. A four-byte INTV takes its LTEX row in an LTEX record and the
// general INTV row in, say, a LEVI record.
const SubRecordLayout* layout_find(Tag tag, uint32_t size, Tag recordType, Tag headTag) {
    // The rows by exact size, each size's rows in table order: asked for
    // every subrecord read, and most sizes match no row or a few, so a look
    // at the rows of the size beats a search over tags.
    struct Row {
        uint32_t tag, qualifier;  // tag values; qualifier 0 for none
        // Points into the table held by tables(), so results can be kept for the whole run and
        // compared by address.
        const SubRecordLayout* layout;
    };
    struct BySize {
        // The rows for size s are those from first[s] up to but not including first[s + 1]; the
        // two are equal when no row has that size.
        std::vector<uint32_t> first;  // per size, first position in `rows`; one more entry at the end
        std::vector<Row> rows;
    };
    // A counting sort by size, done once at the first lookup. It leaves rows of equal size in
    // table order, which the rule that the first fitting row wins depends on.
    static const BySize bySize = [] {
        const std::vector<SubRecordLayout>& table = tables().layouts;
        BySize b;
        uint32_t largest = 0;
        for (const SubRecordLayout& l : table) largest = std::max(largest, l.size);
        // One entry for each size from 0 to the largest, and one for the end. The largest is 300
        // at present, for HEDR, which makes 302 entries.
        b.first.assign(static_cast<size_t>(largest) + 2, 0);
        // Each count goes one place past its size, so that the running sum below turns counts into
        // start positions. Size 1 has two rows, size 2 none and size 3 one: the sums give first[1]
        // = 0, first[2] = 2, first[3] = 2 and first[4] = 3, so size 1 owns positions 0 and 1 and
        // size 3 owns position 2.
        for (const SubRecordLayout& l : table) ++b.first[l.size + 1];
        for (size_t k = 1; k < b.first.size(); ++k) b.first[k] += b.first[k - 1];
        b.rows.resize(table.size());
        // A separate copy of the starts serves as write positions, because `first` itself must
        // stay unchanged for the lookups. The last entry is left out, being an end and not a
        // start.
        std::vector<uint32_t> next(b.first.begin(), b.first.end() - 1);
        // Going through the table from front to back keeps its order within a size: of the
        // one-byte rows, DATA for DIAL gets position 0 and INDX for ARMO position 1.
        for (const SubRecordLayout& l : table) b.rows[next[l.size]++] = {l.tag().value(), l.qualifier().value(), &l};
        return b;
    }();
    // Must come before the loop, which reads first[size + 1]. With 302 entries, 300 is the last
    // size let through and reads entries 300 and 301; the size may come from file data and be far
    // larger.
    if (size >= bySize.first.size() - 1) return nullptr;
    const uint32_t tv = tag.value(), rt = recordType.value(), ht = headTag.value();
    for (uint32_t i = bySize.first[size]; i < bySize.first[size + 1]; ++i) {
        const Row& row = bySize.rows[i];
        if (row.tag == tv && (row.qualifier == 0 || row.qualifier == rt || row.qualifier == ht)) return row.layout;
    }
    return nullptr;
}

// Finds the record type and block head that the other overload needs. The block links have to be
// set before the call: a subrecord with a negative blockPrev counts as its own head, so a 24-byte
// DATA not yet linked to its FRMR finds no layout.
const SubRecordLayout* layout_find(const SubRecord& sub) {
    if (!sub.rootRecord) fatal_error("attached", __LINE__, "subRec->rootRecord");
    const Record& record = *sub.rootRecord;
    const int count = record.subCount();
    // Follow the block back to its head. The walk is bounded by the number of
    // subrecords and stops at an index outside the array, so broken links
    // cannot make it run forever or read outside the record.
    const SubRecord* head = &sub;
    for (int steps = 0; steps < count && head->blockPrev >= 0 && head->blockPrev < count; ++steps)
        head = &record.subRecords[head->blockPrev];
    return layout_find(sub.type, sub.size, record.type, head->type);
}

// Tells whether `tag` may follow `leader` in a record of the given type. INTV after INAM is
// accepted in LEVI but not in LEVC, where the leader is CNAM. Without a record type, only the
// rules open to any type can match. The tag is compared without regard to case, whereas leader and
// record type have to agree exactly.
bool attach_rule_matches(const char* recordType, const char* leader, const char* tag) {
    if (!leader || !leader[0] || !tag || !tag[0]) return false;
    const Tables& t = tables();
    // Rule leaders and types are exactly 4 characters, so comparing the
    // zero-padded first 4 characters as words is the exact comparison.
    const uint32_t leaderValue = Tag(leader).value();
    const uint32_t typeValue = recordType ? Tag(recordType).value() : 0;
    // Tags of four characters can use the prepared pieces; any other length falls back to the text
    // search, with the same meaning.
    const bool fourChars = std::strlen(tag) == 4;
    uint32_t word = 0;
    if (fourChars) {
        // Folded in the same way as the follower texts before packing, or the words could not
        // match.
        const char folded[4] = {fold_lower(tag[0]), fold_lower(tag[1]), fold_lower(tag[2]),
                                fold_lower(tag[3])};
        word = pack4(folded);
    }
    for (size_t i = 0; i < t.rules.size(); ++i) {
        if (t.leaderValues[i] != leaderValue) continue;
        if (t.recordTypeValues[i] != 0 && (!recordType || t.recordTypeValues[i] != typeValue))
            continue;
        const bool found = fourChars ? std::binary_search(t.followerWindows[i].begin(),
                                                          t.followerWindows[i].end(), word)
                                     : contains_folded(t.loweredFollowers[i], tag);
        // A rule that does not list the tag does not settle the answer, as a later rule may have
        // the same leader; only the end of the loop means no.
        if (found) return true;
    }
    return false;
}

// Compares the full name, case and leading type letter included, so "IBody Part" and "IBody Part
// Index" are separate tables. Returns null for a null or unknown name.
const ValueNameTable* value_table_find(const char* fieldName) {
    if (!fieldName) return nullptr;
    for (const ValueNameTable& v : tables().values)
        if (std::strcmp(v.name, fieldName) == 0) return &v;
    return nullptr;
}

// Translates a field's value into its display entries. An 'I' field gives at most one, a 'B' field
// one for each entry whose bit condition holds, in table order, and other type letters give none.
// The pointers lead into the built-in tables and stay valid; the caller does not free them.
std::vector<const ValueName*> value_names(const char* fieldName, int32_t value) {
    std::vector<const ValueName*> found;
    const ValueNameTable* table = value_table_find(fieldName);
    // Also catches a null field name, for which the lookup returns null, before its first letter
    // is read below.
    if (!table) return found;
    if (fieldName[0] == 'I') {
        for (const ValueName& e : table->entries) {
            // The shift keeps the sign, so code -2 matches the value -1. The value must arrive in
            // the form the table uses: "None" in "IGender" is 255, and passing -1 for that byte
            // finds nothing.
            if ((e.code >> 1) == value) {
                found.push_back(&e);
                break;
            }
        }
    } else if (fieldName[0] == 'B') {
        // Handled as unsigned so that a value with its top bit set is tested as a plain bit
        // pattern.
        const uint32_t bits = static_cast<uint32_t>(value);
        for (const ValueName& e : table->entries) {
            const uint32_t mask = static_cast<uint32_t>(e.code >> 1);
            const bool notSetEntry = (e.code & 1) != 0;
            const bool set = (bits & mask) != 0;
            // An ordinary entry is listed when its bit is set, an odd one when it is clear. For
            // "BCell Flags" the value 3 gives "Interior" (mask 1) and "Has Water" (mask 2). For
            // "BNPC Flags" the value 0 still gives one entry, the odd code 3.
            if (set != notSetEntry) found.push_back(&e);
        }
    }
    // May be empty even for a known field, for instance "ILeveled Type" with the value 0, so
    // callers cannot count on a first element.
    return found;
}
