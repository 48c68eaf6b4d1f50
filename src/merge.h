// Merging one file into the accumulated data: the driver (records, groups,
// land texture numbering, masters). The record merge rules it calls are in
// merge_rules.h.
#pragma once

#include <cstdint>

#include "esm_readwrite.h"
#include "merge_rules.h"
#include "sort_pattern.h"

/// Merges the incoming ESM (right side) into the accumulated one (left).
/// Nothing of `in` is referenced from `acc` afterwards.
void merge_esm(ESM* acc, ESM* in);
/// Extends acc's land texture numbering and rebuilds in's landTextureRemap.
void merge_land_textures(ESM* acc, ESM* in);
/// For a VTEX: fills `buffer` (256 numbers) with v's texture numbers
/// translated to the accumulated numbering and returns `target` (made a copy
/// of v whose data is the buffer) or nullptr without target. Any other
/// subrecord, or no buffer: returns v.
SubRecord* translate_vtex(SubRecord* target, SubRecord* v, int16_t* buffer);
