// CSV export: a snapshot of the accumulated data as comma-separated text,
// one line per record whose type is in the "--csv" type list, with every
// subrecord's tag and its field values named after the built-in layouts.
#pragma once

#include <string>

#include "esm_readwrite.h"

/// The CSV line of one record (without its line break): the quoted type,
/// then for every subrecord its quoted tag and its values, items joined by
/// commas, no comma after the last. The line grows as long as it needs.
std::string csv_record_line(Record& record);

/// Writes the records of `esm` whose type occurs in the csvTypes setting
/// (ignoring case) to `path`, one line each; sorts the records first when
/// they form two sorted runs. The file is replaced safely (see file_replace):
/// an input of the run or a file the user may not write is refused, and a
/// failed write leaves the old file as it was. Returns false (with a
/// message on standard error naming the file) when the file was not written.
bool export_csv(const char* path, ESM& esm);

/// "--csv types file": selects the type list ("All" for every exported type,
/// a text starting with "Item" for the item types, else the text itself) and,
/// when data has been loaded, exports it. Returns 0 when the file was not
/// written (refused, not opened, or a failed write), else 1.
int option_csv(ESM* esm, const char* types, const char* file);
