// The option parser: every item of an item list is offered to it before it is
// taken as a file name. Settings options change g_settings; immediate options
// act on the accumulated ESM as it stands at their position.
#pragma once

#include <memory>

#include "esm_readwrite.h"

/// Record types selected by "--choice All".
extern const char* const allTypesList;
/// Record types exported by "--csv Items".
extern const char* const itemTypesList;
/// Record types exported by "--csv All".
extern const char* const csvAllTypesList;

/// Handles items[position] when it is exactly an option word. `count` is the
/// number of elements of `items`; an option takes its arguments from the
/// items after it, up to items[count - 1]. `esm` is the accumulated data
/// (none before the first file is loaded); an option may replace it.
/// Returns 0 when the item is no option, else the number of items consumed,
/// the option word included. An option whose arguments are missing consumes
/// the items that are there and does nothing.
int parse_option(int position, int count, char** items, std::unique_ptr<ESM>& esm);

/// Turns everything accumulated so far into reference data (kept for lookups
/// and merging, not written) and resets the header to that of a fresh plugin.
void make_reference_only(ESM& esm);

/// The option help text printed after the usage line (54 lines).
const char* option_help_text();
