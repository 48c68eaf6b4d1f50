// Master reference removal and conversion: "--remove_TES3_ref",
// "--remove_TES3_all" and "--convert_TES3_ref" change which master files the
// accumulated data depends on. They only mark the header's MAST subrecords
// and rename master list entries; the writer turns the marks into the
// output's header and the master numbers of the cell references.
#pragma once

#include "esm_readwrite.h"

/// The source label of the MAST and DATA subrecords a conversion rewrites.
extern const char* const kConvertSourceLabel;

/// Marks every MAST of the header whose text is exactly `file` as left out;
/// with `withObjects` the references that belong to it are left out too,
/// otherwise they become references of the output file itself.
void remove_master(ESM& esm, const char* file, bool withObjects);

/// Moves the references of master files to other files. `data` is a
/// pattern list of groups old;new or old1;old2;new, joined by ":". The new
/// file takes the first old MAST's place in the header unless a MAST already
/// names it. A text without ";" names no new file and is refused.
void convert_masters(ESM& esm, const char* data);

/// Leaves out of the header every master entry whose text equals `name`
/// ignoring case: a master that was itself loaded as an input, whose
/// records are part of the output.
void drop_loaded_master(ESM& esm, const char* name);

/// "--remove_TES3_ref file" (withObjects false) and "--remove_TES3_all file"
/// (withObjects true); nothing happens without accumulated data.
void option_remove_master(ESM* esm, const char* file, bool withObjects);

/// "--convert_TES3_ref data"; reports an error without accumulated data.
void option_convert_master(ESM* esm, const char* data);
