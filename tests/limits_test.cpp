// Hard limits: reading limits files and capping exactly the fields they name,
// per record type and item type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flags_limits.h"
#include "main.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

// Each test feeds limits text to the parser, runs the limiter over an ESM built in memory, then
// checks the change count, the raw bytes and the change marks. The parser writes to one global
// table and the limiter reads it, so limits must be read before they are applied, and they stay in
// force until another text or a reset replaces them. The fixture resets that table and the global
// settings around each test. The helpers build weapon files and fetch a weapon's data block, so
// checks can address fields by byte offset.
void limits(const std::string& text) { read_hard_limits_text(text.data(), text.size()); }

/// Applies the limits quietly and returns the number of changes.
int apply(ESM& esm) {
    int n = 0;
    // The limiter prints a progress heading, so it runs inside a capture to keep that out of the
    // test output. The count comes back through the reference capture of n.
    capture([&] { n = apply_hard_limits(esm); });
    return n;
}

/// A weapon's WPDT.
struct Weapon {
    float weight = 20.0f;
    int32_t value = 100;
    uint16_t type = 0;
    uint16_t health = 500;
    float speed = 1.0f;
    float reach = 1.0f;
    uint16_t enchant = 50;
    uint8_t dmg[6] = {2, 40, 3, 30, 4, 20};  // chop, slash, thrust: min, max
    uint32_t flags = 0;

    // Joins the fields in stored order without padding, which fixes the offsets used by the tests:
    // weight 0, value 4, type 8, health 10, speed 12, reach 16, enchant 20, damage bytes 22 to 27
    // and flags 28, for 32 bytes in all. Moving a field here would shift every hard-coded offset
    // after it.
    Bytes bytes() const {
        Bytes b = f32(weight) + i32(value) + u16(type) + u16(health) + f32(speed) + f32(reach) + u16(enchant);
        for (uint8_t d : dmg) b += u8(d);
        return b + u32(flags);
    }
};

// Copies the bytes out instead of casting the pointer, so the offset need not be aligned for T.
// There is no bounds check: the caller must pick an offset and a type that fit inside the
// subrecord.
template <typename T>
T read_at(const SubRecord* s, size_t at) {
    T v{};
    std::memcpy(&v, s->data + at, sizeof v);
    return v;
}

class LimitsTest : public ::testing::Test {
protected:
    // The settings and the limits table are global, so a test starts from defaults whatever ran
    // before it in the same process.
    void SetUp() override {
        g_settings = RunSettings{};
        reset_hard_limits();
    }
    // Repeats the reset so that limits set by the last test here do not reach tests of other
    // suites.
    void TearDown() override {
        g_settings = RunSettings{};
        reset_hard_limits();
    }
};

/// Reads a file of weapons (one per entry, named w0, w1, ...).
std::unique_ptr<ESM> weapons(const std::vector<Weapon>& ws) {
    File f;
    f.header(0);
    for (size_t i = 0; i < ws.size(); ++i)
        f.record("WEAP", {{"NAME", "w" + std::to_string(i)}, {"WPDT", ws[i].bytes()}});
    return read_esm(f.bytes());
}

// Record ids join the record type and the name with an underscore, so index 0 is looked up as
// WEAP_w0. The result points into the ESM and must not be used after that ESM is replaced or
// freed.
SubRecord* wpdt(ESM& esm, int i) {
    return find_subrecord(record_by_id(esm, "WEAP", ("WEAP_w" + std::to_string(i)).c_str()), "WPDT");
}

}  // namespace

TEST_F(LimitsTest, WeightMaxCapsOnlyTheSelectedWeaponType) {
    Weapon heavy;
    heavy.weight = 25.0f;
    Weapon otherType = heavy;
    otherType.type = 1;
    Weapon light = heavy;
    light.weight = 5.0f;
    auto esm = weapons({heavy, otherType, light});
    ASSERT_TRUE(esm);
    // Reference data: only what a limit changes is to be written.
    esm->markDelete = 1;
    // Each record starts at write state 1, so a drop to 0 shows which ones the limiter chose to
    // keep.
    for (int i = 0; i < esm->recordCount; ++i) esm->records[i]->writeState = 1;

    limits("Record=WEAP\nType=0\nWeight Max=10\n");
    // One change out of three weapons: 25 is lowered to 10 for type 0, the type 1 weapon has no
    // matching row, and 5 is already below the cap.
    EXPECT_EQ(apply(*esm), 1);

    SubRecord* a = wpdt(*esm, 0);
    EXPECT_FLOAT_EQ(read_at<float>(a, 0), 10.0f);
    // Change marks are kept per field: weight is marked, while value, next to it in the same
    // subrecord, still counts as loaded.
    EXPECT_EQ(a->partAt(0).state, PS_CHANGED);
    EXPECT_EQ(a->partAt(1).state, PS_LOADED);
    EXPECT_EQ(a->rootRecord->writeState, 0);

    SubRecord* b = wpdt(*esm, 1);
    EXPECT_FLOAT_EQ(read_at<float>(b, 0), 25.0f);
    EXPECT_EQ(b->rootRecord->writeState, 1);

    // Inside the limits: not marked as changed, not kept.
    SubRecord* c = wpdt(*esm, 2);
    EXPECT_FLOAT_EQ(read_at<float>(c, 0), 5.0f);
    EXPECT_EQ(c->partAt(0).state, PS_LOADED);
    EXPECT_EQ(c->rootRecord->writeState, 1);
}

// Both bytes of a pair are held within the same lower and upper limit, not just the one a key
// names. With limits 5 and 30, the pair 1, 3 becomes 5, 5: the maximum of 3 is under the lower
// limit, so it is raised too, and the pair never ends with its minimum above its maximum.
TEST_F(LimitsTest, DamagePairsAreRaisedAndLowered) {
    struct Case {
        const char* text;
        uint8_t before[2];
        uint8_t after[2];
        // Counts changed bytes, not records: going from 2, 40 to 5, 30 is two changes in one
        // weapon.
        int changes;
    };
    const Case cases[] = {
        {"Chop Min=5 Chop Max=30", {2, 40}, {5, 30}, 2},
        {"Chop Min=5 Chop Max=30", {1, 3}, {5, 5}, 2},
        {"Chop Min=5 Chop Max=30", {5, 30}, {5, 30}, 0},
        // A lower limit above the upper one is brought down to it.
        {"Chop Min=30 Chop Max=20", {2, 40}, {20, 20}, 2},
        {"Chop Max=10", {2, 40}, {2, 10}, 1},
        {"Chop Min=7", {2, 40}, {7, 40}, 1},
        // A limit a byte cannot hold is held at the byte's range.
        {"Chop Min=300", {2, 40}, {255, 255}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // All cases share the global table, so each starts from an empty one.
        reset_hard_limits();
        Weapon w;
        w.dmg[0] = c.before[0];
        w.dmg[1] = c.before[1];
        auto esm = weapons({w});
        limits(std::string("Record=WEAP\nType=0\n") + c.text + "\n");
        EXPECT_EQ(apply(*esm), c.changes);
        SubRecord* s = wpdt(*esm, 0);
        EXPECT_EQ(s->data[22], c.after[0]);
        EXPECT_EQ(s->data[23], c.after[1]);
        // Parts 7 and 8 are the chop bytes, after the seven fields from weight to enchant. A byte
        // is marked exactly when its value differs, so a pair already inside its limits stays
        // unmarked.
        EXPECT_EQ(s->partAt(7).state == PS_CHANGED, c.after[0] != c.before[0]);
        EXPECT_EQ(s->partAt(8).state == PS_CHANGED, c.after[1] != c.before[1]);
        // Slash and thrust have no limits and stay.
        EXPECT_EQ(s->data[24], 3);
        EXPECT_EQ(s->data[25], 30);
        EXPECT_EQ(s->data[26], 4);
        EXPECT_EQ(s->data[27], 20);
        EXPECT_EQ(read_at<uint32_t>(s, 28), 0u);
    }
}

TEST_F(LimitsTest, SlashAndThrustPairsHaveTheirOwnKeys) {
    Weapon w;  // chop 2-40, slash 3-30, thrust 4-20
    auto esm = weapons({w});
    limits("Record=WEAP Type=0 Slash Min=10 Slash Max=12 Thrust Max=5");
    // Slash goes from 3 to 10 and from 30 to 12, and the thrust maximum from 20 to 5. The thrust
    // minimum of 4 is already under 5, so it adds no fourth change.
    EXPECT_EQ(apply(*esm), 3);
    SubRecord* s = wpdt(*esm, 0);
    const uint8_t want[6] = {2, 40, 10, 12, 4, 5};
    EXPECT_EQ(0, std::memcmp(s->data + 22, want, 6));
}

// Field positions are spelled out here separately from the program's own layouts, so a key wired
// to the wrong field shows up as a byte difference. The damage keys are left out because one such
// key can alter two bytes.
TEST_F(LimitsTest, EveryKeyCapsExactlyItsOwnField) {
    // Field kinds of each limited subrecord in layout order: f float32,
    // i int32, w uint16, b byte, T 32-bit item type, t 16-bit item type.
    struct Layout {
        const char* record;
        const char* tag;
        const char* fields;
    };
    const Layout layouts[] = {
        {"WEAP", "WPDT", "fitwffwbbbbbbi"}, {"LOCK", "LKDT", "fifi"},
        {"PROB", "PBDT", "fifi"},           {"MISC", "MCDT", "fii"},
        {"INGR", "IRDT", "fiiiiiiiiiiiii"}, {"BOOK", "BKDT", "fiiii"},
        {"CLOT", "CTDT", "Tfww"},           {"REPA", "RIDT", "fiif"},
        {"APPA", "AADT", "Tffi"},           {"ARMO", "AODT", "Tfiiii"},
    };
    struct Case {
        const char* record;
        const char* key;
        int field;
    };
    // The last number indexes the layout string, not the bytes. For APPA, Value is field 3 of
    // "Tffi", which starts at byte 12 after three 4-byte fields.
    const Case cases[] = {
        {"WEAP", "Weight", 0}, {"WEAP", "Value", 1},   {"WEAP", "Health", 3},  {"WEAP", "Speed", 4},
        {"WEAP", "Reach", 5},  {"WEAP", "Enchant", 6}, {"LOCK", "Weight", 0},  {"LOCK", "Value", 1},
        {"LOCK", "Quality", 2}, {"LOCK", "Uses", 3},   {"PROB", "Weight", 0},  {"PROB", "Value", 1},
        {"PROB", "Quality", 2}, {"PROB", "Uses", 3},   {"MISC", "Weight", 0},  {"MISC", "Value", 1},
        {"INGR", "Weight", 0}, {"INGR", "Value", 1},   {"BOOK", "Weight", 0},  {"BOOK", "Value", 1},
        {"BOOK", "Enchant", 4}, {"CLOT", "Weight", 1}, {"CLOT", "Value", 2},   {"CLOT", "Enchant", 3},
        {"REPA", "Weight", 0}, {"REPA", "Value", 1},   {"REPA", "Uses", 2},    {"REPA", "Quality", 3},
        {"APPA", "Quality", 1}, {"APPA", "Weight", 2}, {"APPA", "Value", 3},   {"ARMO", "Weight", 1},
        {"ARMO", "Value", 2},  {"ARMO", "Health", 3},  {"ARMO", "Enchant", 4}, {"ARMO", "Armor", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " " + c.key);
        const Layout* layout = nullptr;
        for (const Layout& l : layouts)
            if (std::strcmp(l.record, c.record) == 0) layout = &l;
        ASSERT_NE(layout, nullptr);

        // Every field well above the limit: 70,000 needs more than 16 bits.
        Bytes data;
        // Start of each field, found by noting the data size before that field is appended.
        std::vector<size_t> offsets;
        for (const char* k = layout->fields; *k; ++k) {
            offsets.push_back(data.size());
            switch (*k) {
            case 'f': data += f32(500.0f); break;
            case 'i': data += i32(70000); break;
            case 'w': data += u16(60000); break;
            case 'b': data += u8(200); break;
            case 'T': data += u32(0); break;
            case 't': data += u16(0); break;
            }
        }
        auto esm = read_esm(File().header(0).record(c.record, {{"NAME", "x"}, {layout->tag, data}}).bytes());
        ASSERT_TRUE(esm);
        reset_hard_limits();
        // The item type is written as 0 in the data, so the Type=0 row matches. Records without an
        // item type get the same line and must still be capped.
        limits(std::string("Record=") + c.record + "\nType=0\n" + c.key + " Max=7\n");
        EXPECT_EQ(apply(*esm), 1);

        SubRecord* s = find_subrecord(record_by_id(*esm, c.record, (std::string(c.record) + "_x").c_str()), layout->tag);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->layout(), nullptr);
        // The expected bytes are the original ones with a single field patched. Comparing the
        // whole block also catches a write that is too wide or lands on a neighbour.
        Bytes want = data;
        const size_t at = offsets[c.field];
        switch (layout->fields[c.field]) {
        case 'f': {
            Bytes v = f32(7.0f);
            std::copy(v.begin(), v.end(), want.begin() + at);
            break;
        }
        case 'i': {
            Bytes v = i32(7);
            std::copy(v.begin(), v.end(), want.begin() + at);
            break;
        }
        case 'w': {
            Bytes v = u16(7);
            std::copy(v.begin(), v.end(), want.begin() + at);
            break;
        }
        default:
            // Reached only if the table names a byte or type field. FAIL leaves the test at once,
            // so later cases are not run.
            FAIL() << "not a limited field";
        }
        EXPECT_EQ(Bytes(s->data, s->data + s->size), want);
        for (int i = 0; i < s->partCount; ++i)
            EXPECT_EQ(s->partAt(i).state == PS_CHANGED, i == c.field) << "field " << i;
    }
}

TEST_F(LimitsTest, MinimumLimitsRaiseValuesOfEachKind) {
    // A lock: weight float, value int32; clothing: value uint16.
    auto esm = read_esm(File()
                            .header(0)
                            .record("LOCK", {{"NAME", "pick"}, {"LKDT", f32(0.5f) + i32(-3) + f32(1.0f) + i32(5)}})
                            .record("CLOT", {{"NAME", "ring"}, {"CTDT", u32(8) + f32(0.1f) + u16(3) + u16(70)}})
                            .bytes());
    ASSERT_TRUE(esm);
    // LOCK takes its keys straight after Record=, while CLOT needs a Type= line to select a row.
    // The four changes are weight 0.5 to 2.5, value -3 to 10, clothing value 3 to 40 and enchant
    // 70 to 65535. Keeping only the low 16 bits of 99999 would have given 34463.
    limits("Record=LOCK\nWeight Min=2.5\nValue Min=10\nRecord=CLOT\nType=8\nValue Min=40\nEnchant Min=99999\n");
    EXPECT_EQ(apply(*esm), 4);
    SubRecord* lk = find_subrecord(record_by_id(*esm, "LOCK", "LOCK_pick"), "LKDT");
    EXPECT_FLOAT_EQ(read_at<float>(lk, 0), 2.5f);
    EXPECT_EQ(read_at<int32_t>(lk, 4), 10);
    EXPECT_FLOAT_EQ(read_at<float>(lk, 8), 1.0f);
    EXPECT_EQ(read_at<int32_t>(lk, 12), 5);
    SubRecord* ct = find_subrecord(record_by_id(*esm, "CLOT", "CLOT_ring"), "CTDT");
    EXPECT_EQ(read_at<uint16_t>(ct, 8), 40);
    // A 16-bit field raised to a limit it cannot hold ends at its maximum,
    // not at the limit's low 16 bits.
    EXPECT_EQ(read_at<uint16_t>(ct, 10), 65535);
}

TEST_F(LimitsTest, WeaponValueIsCappedAsA32BitNumber) {
    Weapon w;
    // Too large for 16 bits: 70000 is 65536 + 4464. Capping only the low half would leave 66536
    // instead of 1000.
    w.value = 70000;
    auto esm = weapons({w});
    limits("Record=WEAP\nType=0\nValue Max=1000\n");
    EXPECT_EQ(apply(*esm), 1);
    EXPECT_EQ(read_at<int32_t>(wpdt(*esm, 0), 4), 1000);
}

TEST_F(LimitsTest, SeveralSectionsAndTypesKeepTheirOwnLimits) {
    Weapon w0, w1, w2;
    w0.weight = w1.weight = w2.weight = 50.0f;
    w0.value = w1.value = w2.value = 900;
    w1.type = 1;
    w2.type = 2;  // no section for it
    File f;
    f.header(0);
    f.record("WEAP", {{"NAME", "w0"}, {"WPDT", w0.bytes()}});
    f.record("WEAP", {{"NAME", "w1"}, {"WPDT", w1.bytes()}});
    f.record("WEAP", {{"NAME", "w2"}, {"WPDT", w2.bytes()}});
    f.record("MISC", {{"NAME", "gem"}, {"MCDT", f32(3.0f) + i32(800) + u32(0)}});
    f.record("MISC", {{"NAME", "cheap"}, {"MCDT", f32(3.0f) + i32(50) + u32(0)}});
    f.record("ARMO", {{"NAME", "helm"}, {"AODT", u32(0) + f32(9.0f) + i32(300) + i32(80) + i32(10) + i32(60)}});
    f.record("ARMO", {{"NAME", "boots"}, {"AODT", u32(5) + f32(9.0f) + i32(300) + i32(80) + i32(10) + i32(60)}});
    auto esm = read_esm(f.bytes());
    ASSERT_TRUE(esm);

    // A Type= line belongs to the Record= line last read, so both Type=0 rows here are separate.
    // The heading line holds no key and has no effect.
    const char* text =
        "; weapons\n"
        "Record=WEAP\n"
        "Type=0\n"
        "Weight Max=30\n"
        "Type=1\n"
        "Weight Max=40\n"
        "Value Max=500\n"
        "Record=MISC\n"
        "Value Max=100\n"
        "Record=ARMO\n"
        "Type=0\n"
        "Armor Max=20\n";
    limits(text);
    // The five are w0's weight, w1's weight and value, the gem's value and the helm's armor. The
    // cheap item is under its cap, and w2 and the boots have types without a row.
    EXPECT_EQ(apply(*esm), 5);

    EXPECT_FLOAT_EQ(read_at<float>(wpdt(*esm, 0), 0), 30.0f);
    EXPECT_EQ(read_at<int32_t>(wpdt(*esm, 0), 4), 900);
    EXPECT_FLOAT_EQ(read_at<float>(wpdt(*esm, 1), 0), 40.0f);
    EXPECT_EQ(read_at<int32_t>(wpdt(*esm, 1), 4), 500);
    EXPECT_FLOAT_EQ(read_at<float>(wpdt(*esm, 2), 0), 50.0f);
    EXPECT_EQ(read_at<int32_t>(wpdt(*esm, 2), 4), 900);

    SubRecord* gem = find_subrecord(record_by_id(*esm, "MISC", "MISC_gem"), "MCDT");
    EXPECT_FLOAT_EQ(read_at<float>(gem, 0), 3.0f);
    EXPECT_EQ(read_at<int32_t>(gem, 4), 100);
    SubRecord* cheap = find_subrecord(record_by_id(*esm, "MISC", "MISC_cheap"), "MCDT");
    EXPECT_EQ(read_at<int32_t>(cheap, 4), 50);

    SubRecord* helm = find_subrecord(record_by_id(*esm, "ARMO", "ARMO_helm"), "AODT");
    EXPECT_EQ(read_at<int32_t>(helm, 20), 20);
    EXPECT_EQ(read_at<int32_t>(helm, 8), 300);
    SubRecord* boots = find_subrecord(record_by_id(*esm, "ARMO", "ARMO_boots"), "AODT");
    EXPECT_EQ(read_at<int32_t>(boots, 20), 60);
}

TEST_F(LimitsTest, RefusedTypesAndRecordsIgnoreTheKeysAfterThem) {
    Weapon w;
    w.weight = 50.0f;
    auto esm = weapons({w});
    // Type=13 is outside the rows: its keys are ignored until Type=0.
    limits("Record=WEAP\nType=13\nWeight Max=1\nType=0\nValue Max=5\n");
    EXPECT_EQ(apply(*esm), 1);
    EXPECT_FLOAT_EQ(read_at<float>(wpdt(*esm, 0), 0), 50.0f);
    EXPECT_EQ(read_at<int32_t>(wpdt(*esm, 0), 4), 5);

    reset_hard_limits();
    // A fresh file is needed because the first one has already been altered.
    esm = weapons({w});
    Output o = capture([&] { limits("Record=WEAP\nType=0\nRecord=ABCD\nType=0\nWeight Max=1\n"); });
    // The offset is where the Record= text begins: 12 bytes for the first line and 7 for the
    // second make 19. After the refusal, the later Type=0 does not return to WEAP, so the weight
    // stays 50.
    EXPECT_EQ(o.err, "Undefined record type ABCD at offset 19");
    EXPECT_EQ(apply(*esm), 0);
    EXPECT_FLOAT_EQ(read_at<float>(wpdt(*esm, 0), 0), 50.0f);

    // The record type is case-sensitive.
    o = capture([&] { limits("Record=weap Type=0 Weight Max=1"); });
    EXPECT_EQ(o.err, "Undefined record type weap at offset 0");
    EXPECT_EQ(apply(*esm), 0);
}

TEST_F(LimitsTest, KeysBeforeAnyTypeAreIgnoredAndTextsAreFoundAnywhere) {
    Weapon w;
    w.weight = 50.0f;
    w.value = 900;
    auto esm = weapons({w});
    // Weight before the first Type= selects no row; the texts inside a line
    // of prose are recognised all the same.
    limits("Record=WEAP Weight Max=1\nfor daggers: Type=0, and Value Max=   77 please");
    // Spaces before a number are skipped and reading ends at the first character after it, so 77
    // is taken from the middle of the sentence.
    EXPECT_EQ(apply(*esm), 1);
    EXPECT_FLOAT_EQ(read_at<float>(wpdt(*esm, 0), 0), 50.0f);
    EXPECT_EQ(read_at<int32_t>(wpdt(*esm, 0), 4), 77);
}

TEST_F(LimitsTest, MinusOneIsNoLimit) {
    Weapon w;
    w.weight = 50.0f;
    w.value = 900;
    auto esm = weapons({w});
    // Taken as a real cap, -1 would pull the weight of 50 and the value of 900 below zero; instead
    // it means the same as a key that was not given.
    limits("Record=WEAP Type=0 Weight Max=-1 Weight Min=-1 Value Max=-1");
    EXPECT_EQ(apply(*esm), 0);
    EXPECT_FLOAT_EQ(read_at<float>(wpdt(*esm, 0), 0), 50.0f);
    EXPECT_EQ(wpdt(*esm, 0)->partAt(0).state, PS_LOADED);
}

TEST_F(LimitsTest, AlchemyHasNoLayoutAndNothingChanges) {
    auto esm = read_esm(
        File().header(0).record("ALCH", {{"NAME", "potion"}, {"ALDT", f32(5.0f) + i32(500) + i32(0)}}).bytes());
    ASSERT_TRUE(esm);
    // ALCH is an accepted record type, so these keys are read without complaint, but the limiter
    // has no field positions to apply them to.
    limits("Record=ALCH\nWeight Max=1\nValue Max=1\n");
    EXPECT_EQ(apply(*esm), 0);
    SubRecord* s = find_subrecord(record_by_id(*esm, "ALCH", "ALCH_potion"), "ALDT");
    EXPECT_EQ(read_at<int32_t>(s, 4), 500);
}

TEST_F(LimitsTest, EachFileReplacesTheRowsThatApply) {
    Weapon w;
    w.weight = 50.0f;
    auto esm = weapons({w});
    // There is deliberately no reset between the texts: the second one alone must switch off the
    // row the first enabled.
    limits("Record=WEAP Type=0 Weight Max=10");
    // A later file without WEAP limits leaves no WEAP row enabled.
    limits("Record=MISC Value Max=1");
    EXPECT_EQ(apply(*esm), 0);
    // A row selected again starts without limits.
    limits("Record=WEAP Type=0 Weight Max=10 Type=0 Value Max=20");
    // Choosing Type=0 a second time drops the weight cap given just before, so only the value
    // changes, from 100 to 20.
    EXPECT_EQ(apply(*esm), 1);
    EXPECT_FLOAT_EQ(read_at<float>(wpdt(*esm, 0), 0), 50.0f);
    EXPECT_EQ(read_at<int32_t>(wpdt(*esm, 0), 4), 20);
}

TEST_F(LimitsTest, ReadsTheFileAndReportsOneThatCannotBeOpened) {
    const std::string body = "Record=MISC\nValue Max=100\n";
    TempFile file(Bytes(body.begin(), body.end()), "limits.txt");
    auto esm = read_esm(File().header(0).record("MISC", {{"NAME", "gem"}, {"MCDT", f32(1.0f) + i32(800) + u32(0)}}).bytes());
    EXPECT_EQ(option_hard_limit(file.c_str()), 1);

    // A missing file says so and leaves the limits read before.
    std::string missing = file.dir() + "/none.txt";
    // Starts at a value the call is not expected to return, so the 0 checked below must come from
    // the call itself.
    int result = -1;
    Output o = capture([&] { result = option_hard_limit(missing.c_str()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(o.err, "Failed to open " + missing + " for Hard limits\n");

    // Calls the limiter directly, since the apply helper would discard the heading checked here.
    o = capture([&] { apply_hard_limits(*esm); });
    EXPECT_EQ(o.out, "\nWorking Hard Limits:");
    // The drop from 800 to 100 shows that the failed read left the earlier limits in place.
    EXPECT_EQ(read_at<int32_t>(find_subrecord(record_by_id(*esm, "MISC", "MISC_gem"), "MCDT"), 4), 100);
}

TEST_F(LimitsTest, OnlyTheFirst32768BytesOfAFileAreRead) {
    // One very long line: the limit past the cut is never seen, and reading
    // it writes nowhere it should not.
    std::string body = "Record=MISC\n" + std::string(40000, 'x') + "Value Max=100\n";
    TempFile file(Bytes(body.begin(), body.end()), "limits.txt");
    auto esm = read_esm(File().header(0).record("MISC", {{"NAME", "gem"}, {"MCDT", f32(1.0f) + i32(800) + u32(0)}}).bytes());
    // A file longer than the limit is still a successful read; the rest is dropped without an
    // error. Here the key begins at byte 40012, past the cut.
    ASSERT_TRUE(read_hard_limits(file.c_str()));
    EXPECT_EQ(apply(*esm), 0);

    // The same key now begins at byte 32012 and ends before 32768, so it is seen. The file read
    // above can be used again because nothing in it was changed.
    std::string near = "Record=MISC\n" + std::string(32000, 'x') + "Value Max=100\n";
    TempFile file2(Bytes(near.begin(), near.end()), "limits.txt");
    ASSERT_TRUE(read_hard_limits(file2.c_str()));
    EXPECT_EQ(apply(*esm), 1);
}

TEST_F(LimitsTest, TextCutShortIsHandled) {
    // Keys and record types at the very end of the text, with nothing after
    // them, and zero bytes inside.
    limits("Record=MISC Value Max=");
    EXPECT_EQ(find_limit_entry("MISC")->enabled[0], 1);
    // A key without a number stores -1, which counts as no limit, though its row is still enabled.
    EXPECT_EQ(find_limit_entry("MISC")->limits[0][1][1], -1);
    Output o = capture([&] { limits("Record=MI"); });
    EXPECT_EQ(o.err, "Undefined record type MI at offset 0");
    // The length is passed because the string would otherwise end at the zero byte. The 23 bytes
    // are 9 up to MI, the zero, and 13 after it. The type name stops at the zero, so the C is not
    // joined to it and the value key is ignored.
    std::string withZero("Record=MI\0C Value Max=1", 23);
    o = capture([&] { limits(withZero); });
    EXPECT_EQ(o.err, "Undefined record type MI at offset 0");
    EXPECT_EQ(find_limit_entry("MISC")->enabled[0], 0);
    // With neither a record nor a number, there is nothing to select, and the WEAP row must stay
    // off.
    limits("Type=");
    EXPECT_EQ(find_limit_entry("WEAP")->enabled[0], 0);
}

TEST_F(LimitsTest, FindLimitEntry) {
    for (const char* t : {"WEAP", "LOCK", "PROB", "MISC", "INGR", "BOOK", "ALCH", "CLOT", "REPA", "APPA", "ARMO"}) {
        HardLimitEntry* e = find_limit_entry(t);
        ASSERT_NE(e, nullptr) << t;
        EXPECT_TRUE(e->recordType.is(t));
    }
    EXPECT_EQ(find_limit_entry("NPC_"), nullptr);
    EXPECT_EQ(find_limit_entry("weap"), nullptr);
    // Ties the table to the list above: an entry added to the program needs its name added there
    // and this count raised.
    EXPECT_EQ(hard_limit_entries().size(), 11u);
}
