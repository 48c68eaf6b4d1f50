// Record fix-ups applied before writing: the --ammo_damage names of arrows
// and bolts.
#include <gtest/gtest.h>

#include <string>

#include "esm_readwrite.h"
#include "esm_readwrite_fixup.h"
#include "settings.h"
#include "subrecord.h"
#include "tes3_builder.h"

namespace {

using namespace tes3;

/// WPDT of a weapon of `type` with chop damage 3 to 7.
Bytes weapon_data(uint16_t type) {
    return f32(1) + i32(5) + u16(type) + u16(100) + f32(1) + f32(1) + u16(0) + u8(3) + u8(7) + u8(0) +
           u8(0) + u8(0) + u8(0) + i32(0);
}

}  // namespace

TEST(AmmoDamageFixupTest, ArrowsAndBoltsCarryTheirChopDamageOnce) {
    struct Case {
        const char* type;
        uint16_t weaponType;
        const char* name;
        std::string expected;
    } cases[] = {
        {"WEAP", 12, "Iron Arrow", "Iron Arrow 3-7"},
        {"WEAP", 13, "Steel Bolt", "Steel Bolt 3-7"},
        {"WEAP", 12, "Iron Arrow 3-7", "Iron Arrow 3-7"},   // already carries it
        {"WEAP", 1, "Iron Sword", "Iron Sword"},            // not ammunition
        {"WEAP", 12, "", ""},                               // a nameless arrow stays nameless
        {"WEAP", 12, "Twenty Eight Character Arrow", "Twenty Eight Character Arrow"},  // too long
        {"ARMO", 12, "Iron Arrow", "Iron Arrow"},           // not a weapon record
    };
    for (const Case& c : cases) {
        auto parsed = parse_record(tes3::record(c.type, {{"NAME", "id"}, {"FNAM", c.name}, {"WPDT", weapon_data(c.weaponType)}}));
        ASSERT_TRUE(parsed);
        ammo_damage_fixup(*parsed);
        SubRecord* fnam = find_subrecord(parsed.get(), "FNAM");
        ASSERT_TRUE(fnam && fnam->data);
        EXPECT_EQ(std::string(fnam->text()), c.expected) << c.type << " " << c.name;
    }
}
