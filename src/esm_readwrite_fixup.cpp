// Fix-ups of single records applied before they are written.
#include "esm_readwrite_fixup.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "esm_readwrite.h"
#include "settings.h"
#include "sort.h"
#include "subrecord.h"

// Collects the distinct non-zero texture numbers in VTEX, maps each through the ESM's landTextures
// to a name, and clears writeState on the LTEX record found under it. Numbers with no entry or
// record are skipped.
void land_keep_textures(Record& land) {
    if (!land.type.is("LAND") || !land.esm || land.esm->landTextures.empty()) return;
    SubRecord* vtex = find_subrecord(&land, "VTEX");
    if (!vtex || !vtex->data) return;
    // A land uses few textures many times: look each one up once.
    std::vector<uint16_t> used;
    // The data is read as 16-bit values; an odd last byte is ignored.
    for (uint32_t i = 0; i + 1 < vtex->size; i += 2) {
        uint16_t v;
        std::memcpy(&v, vtex->data + i, 2);
        if (v) used.push_back(v);
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    ESM& esm = *land.esm;
    for (uint16_t v : used) {
        // VTEX numbers are one higher than the list's values, so 1 looks up value 0; 0 was dropped
        // above.
        const MasterEntry* entry = master_list_by_value(esm.landTextures, int32_t(v) - 1);
        if (!entry || entry->name.size() < 5) continue;
        // The first 5 characters of the entry's name are skipped, since the type is passed
        // separately.
        Record* ltex = find_record(entry->name.c_str() + 5, "LTEX", nullptr, esm);
        if (ltex) ltex->writeState = 0;
    }
}

void ammo_damage_fixup(Record& r) {
    if (!r.type.is("WEAP")) return;
    SubRecord* wpdt = find_subrecord(&r, "WPDT");
    SubRecord* fnam = find_subrecord(&r, "FNAM");
    if (!wpdt || !fnam || !fnam->data) return;
    const uint8_t* typeField = field_pointer(wpdt, 2);
    const uint8_t* chopMin = field_pointer(wpdt, 7);
    const uint8_t* chopMax = field_pointer(wpdt, 8);
    if (!typeField || !chopMin || !chopMax) return;
    uint16_t type;
    std::memcpy(&type, typeField, 2);
    if (type != 12 && type != 13) return;
    size_t len = bounded_length(fnam->text(), fnam->size);
    // A nameless arrow stays nameless: a name made of the damage alone would
    // be of no use in the game.
    if (len == 0) return;
    // A final digit counts as damage already added, so "Iron Arrow 1-3" is not extended again; any
    // other name ending in a digit is skipped too.
    char last = fnam->text()[len - 1];
    if (last >= '0' && last <= '9') return;

    std::string name(fnam->text(), len);
    if (g_settings.debugLevel >= 1) error_printf("%s", name.c_str());
    std::string formed =
        name + " " + std::to_string(unsigned(*chopMin)) + "-" + std::to_string(unsigned(*chopMax));
    // At most 31 characters fit, as the terminating zero makes 32 bytes.
    if (formed.size() < 32) {
        uint8_t* d = subrecord_alloc_data(*fnam, static_cast<uint32_t>(formed.size() + 1));
        std::memcpy(d, formed.data(), formed.size());
        if (g_settings.debugLevel >= 1) error_printf("-> %s\n", formed.c_str());
    } else if (g_settings.debugLevel >= 1) {
        error_printf("->%s (too long, couldn't change)\n", formed.c_str());
    }
}
