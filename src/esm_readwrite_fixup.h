// Fix-ups of single records that both the writer and the conflict patch
// apply before a record is written: the LTEX records a LAND keeps, and the
// --ammo_damage names of arrows and bolts.
#pragma once

#include "esm_readwrite_model.h"

/// Marks as written the LTEX records whose textures the LAND's VTEX uses.
void land_keep_textures(Record& land);

/// The --ammo_damage name of an arrow or bolt, as the writer gives it (once:
/// a name that carries the damage already is left alone).
void ammo_damage_fixup(Record& weapon);
