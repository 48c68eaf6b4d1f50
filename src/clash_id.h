// ID clashes across record types, renaming an ID everywhere in an ESM, and
// renumbering duplicate dialogue response IDs.
//
// Scripts, items, actors, spells, leveled lists, sounds and a few other kinds
// of record share one ID space in the game, while the merge pairs records only
// within one type. A name used by two of these types is therefore found here,
// before a plugin is merged, and (with --dup_id_check) the plugin's object is
// renamed together with every reference to it in that plugin.
#pragma once

#include <cstddef>
#include <string>
#include <cstdint>
#include <utility>
#include <vector>

#include "esm_readwrite.h"

/// The record types that share one ID space, as a blank-separated list.
extern const char kClashTypes[];

/// True when records of this type take part in clash detection: a full
/// 4-character tag of the clash type list.
bool is_clash_type(Tag type);

/// Rebuilds the ESM's clashList: one entry per record sorted by name (the
/// record ID after its first 5 characters, ignoring case), then one all-zero
/// entry.
void build_clash_table(ESM& esm);

/// The accumulated records of clash types by folded name, kept up to date as
/// files are merged so that a clash check costs what the incoming file
/// holds, not what was merged before it. Not valid until first filled: the
/// first check then reads every accumulated record once. Whoever changes the
/// accumulated records other than by merging appended records (renames,
/// options) must forget it.
struct ClashNameIndex {
    bool valid = false;
    const ESM* esm = nullptr;  // the data it was filled from
    /// (hash of the folded name, record) for each record of a clash type,
    /// sorted; the folded name is the ID after "TYPE_", at most 75
    /// characters. Records added since the last sort are in `recent`, also
    /// sorted, and join the rest once they are many.
    std::vector<std::pair<uint64_t, Record*>> sorted;
    std::vector<std::pair<uint64_t, Record*>> recent;
};

/// Drops what the index holds; the next check fills it again.
void clash_index_forget(ClashNameIndex& index);

/// Adds the records of clash types among `added` (records appended to
/// `esm` since the index was filled, wherever a sort has put them since) to
/// a valid index of that ESM; an index not valid for it stays as it is.
void clash_index_add(ClashNameIndex& index, const ESM& esm, const std::vector<Record*>& added);

/// Reports every record of `in` whose name a record of another clash type in
/// `acc` also uses; with dupIdCheck renames the incoming object (and every
/// reference to it in `in`). The clash table of `in` must have been built.
/// Without an index the records of `acc` are searched as they stand; with
/// one they are found through it (filled first when it is not valid), with
/// the same reports in the same order.
void detect_id_clashes(ESM& acc, ESM& in, ClashNameIndex* index = nullptr);

/// The name a clashing object of the file `fileName` is renamed to: the name,
/// "_" and the file name's hash in lower-case hexadecimal, the name cut so
/// that the whole fits 31 characters (a 32-byte ID field with terminator).
std::string clash_new_name(const char* name, const char* fileName);

/// Replaces the ID `oldId` by `newId` everywhere in the ESM (ignoring case):
/// whole values of fixed text fields and of layout-less subrecords, and
/// whole words of dialogue results (BNAM) and script sources (SCTX). The IDs
/// of records whose naming data changed are rebuilt. Used by --rename and by
/// the clash renaming. Empty or missing names rename nothing.
void rename_id(ESM& esm, const char* oldId, const char* newId);

/// Writes `text` to `out` with every whole-word occurrence of `name`
/// (ignoring case; the characters around it are not letters, digits or "_")
/// replaced by `replacement`; returns the number of replacements. Every
/// pointer argument is required.
int replace_identifier(std::string& out, const char* text, const char* replacement, const char* name);

/// With dupIdFix: gives each INFO whose INAM text repeats the INAM of the INFO
/// before it (records in output order) a new number in the last nine digits,
/// and relinks it with its group neighbours.
void fix_duplicate_info_ids(ESM& esm);
