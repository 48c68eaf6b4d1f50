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

/// True when parse_option takes this item for an option word.
bool is_option_word(const char* item);

/// Turns everything accumulated so far into reference data (kept for lookups
/// and merging, not written) and resets the header to that of a fresh plugin.
void make_reference_only(ESM& esm);

/// "--load_ini": loads the game files in the order of the game's INI file
/// (read_game_load_order). Without accumulated data, the first of them that
/// can be read becomes it; every other one goes through the load loop, so
/// that names loaded before are skipped and option words take effect.
void load_game_files(std::unique_ptr<ESM>& esm);

/// "--load_cfg path": loads the content files of an OpenMW configuration
/// (read_cfg_load_order) in its load order, as "--load_ini" loads the game
/// files; "-" stands for the player's own configuration.
void load_config_files(const char* path, std::unique_ptr<ESM>& esm);

/// "--input": processes the lines of a text file as items of the load loop,
/// one item per line (a name to load, an option word or an option's
/// argument); empty lines are skipped, the last line counts also without a
/// line break. A list that is already being read (one naming itself) is
/// refused.
void read_input_list(const char* fileName, std::unique_ptr<ESM>& esm);

/// The option help text printed after the usage line (54 lines).
const char* option_help_text();
