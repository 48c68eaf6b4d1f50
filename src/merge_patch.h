// The conflict patch (--patch): instead of the whole merge, the output holds
// only the records whose merged form differs from the version the game
// would use without it (the one of the last input that has the record), and
// goes last in the load order with every input still active.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "esm_readwrite.h"

/// The land texture numbers of one file resolved to texture IDs, so that
/// land of files with different numberings can be compared.
struct PatchTextureNames {
    std::unordered_map<int32_t, uint64_t> byNumber;  // VTEX number -> hash of the LTEX ID
};

/// Makes the texture name table of a file from its land texture list.
PatchTextureNames patch_texture_names(const ESM& esm);

/// The key under which a record is the same record in every file: its type
/// and its ID, case folded (the engines compare IDs ignoring case).
std::string patch_record_key(const Record& record);

/// What a record holds, as the engines see it, reduced to one hash. Records
/// that hold the same compare equal even where the subrecords stand in
/// another order that carries no meaning (carried items, spells, leveled
/// list entries, path grid points and connections) or where only fix-ups
/// differ (a cell's reference count, a leveled list's entry count, a land
/// texture's file-local number). A cell counts by its own subrecords, not by
/// its references. Subrecords left out or deleted by renaming do not count.
/// `withoutScriptData` leaves compiled script data out (--no_script).
uint64_t patch_content_hash(const Record& record, const PatchTextureNames& textures, bool withoutScriptData);

/// True for the record types a patch never holds: dialogue responses (the
/// engines join them across files themselves) and the file header.
bool patch_skips_type(const Record& record);

/// The text of the patch header's description for `inputs` input files.
std::string patch_description(int inputs);

/// Turns the accumulated data, just before it is written, into the conflict
/// patch: the inputs (the files of the load log) are read again to learn
/// the last version of every record, everything the patch does not need is
/// left out, cells keep only their own subrecords, patched land brings the
/// land textures it uses, and the header lists every input as a master.
/// Returns the number of records the patch holds.
int patch_prepare(ESM& esm);
