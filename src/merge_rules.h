// The record merge rules: pairing the subrecord blocks of two versions of a
// record, merging paired values field by field or as a whole, settling
// values that master files supply, the choice prompt, and carried items and
// spells that a later version dropped.
#pragma once

#include <cstdint>

#include "esm_readwrite.h"
#include "sort_pattern.h"

/// Merges incoming record m into accumulated record A.
void merge_record(Record* A, Record* m, const PatternList* mergeOnly, const PatternList* noMerge);
/// Merges incoming subrecord b into accumulated subrecord a.
void merge_subrecord(SubRecord* a, SubRecord* b);
/// Settles master/plugin version pairs: 0 when the field merge must decide,
/// else the kind (1, 2 or 3) that settled it.
int resolve_versions(SubRecord* a, SubRecord* b);
/// The choice prompt: 1 take the right (incoming) side, 0 keep the left.
int ask_choice(const char* recordType);
/// Marks carried items and spells that the incoming version dropped.
void merge_inventory(Record* A, Record* m);

/// Position in acc's master list of the file that an incoming reference
/// belongs to, from its first data word as read (the master byte indexes
/// in's master list). A byte beyond in's list is taken as in itself, with a
/// warning. -1 when the file is not in acc's list.
int FRMR_merged_master(ESM* acc, const ESM* in, uint32_t firstWord);
