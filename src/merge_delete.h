// Deletion marks and empty leveled lists.
//
// A deleted record is written as its subrecords up to its NAME followed by a
// DELE; a deleted cell reference is an FRMR block holding a DELE, written in
// a reduced canonical form; carried items, spells and leveled list entries
// are removed by writing them deleted by renaming (a disguised tag the game
// skips). Under --toggle_delete everything marked is left out of the output
// instead.
#pragma once

#include <string>
#include <vector>

#include "esm_readwrite.h"

/// The visitor of "--mark_delete" (it has the form of a RecordVisitor of
/// for_each_matching_record): marks as deleted the subrecords of `record`
/// that the subrecord patterns select, adding DELE subrecords where the
/// format needs them. A first pattern of exactly "*" deletes the whole record
/// (everything after its own NAME is dropped and a DELE follows the NAME).
/// DELE subrecords are never selected themselves.
void mark_deleted(Record& record, const std::vector<std::string>& subrecordPatterns);

/// What "--mark_delete" does with its pattern text: marks the selected
/// subrecords of every selected record of `esm`, then sets its markDelete.
void mark_delete_records(ESM& esm, const char* patternText);

/// Puts into effect the DELE subrecords a record already carries (run by the
/// merge driver on every record it merges or adds): deleted references are
/// cut down to their canonical order list, and under --toggle_delete or
/// --exclude_unchanged a deleted record, reference or NAME block is left out.
void apply_deletions(Record* record);

/// Finds the leveled lists (LEVI, LEVC) that can never yield anything, even
/// through nested lists, prints "Empty Leveled List: <id>" for each and
/// deletes it together with the entries that name it: in the leveled lists
/// only with mode 1 (--empty_lists_remove), in every record with mode 2
/// (--empty_lists_unpopulate). Nothing happens for any other mode.
void remove_empty_leveled_lists(ESM& esm, int mode);
