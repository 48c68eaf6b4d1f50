// The game's own load order: the active data files named in the game's INI
// file ("GameFile<n>=name" lines), put into the order in which the game loads
// them and saved to "ini_order.txt".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

/// The game files in load order, laid out as an item list for the load loop:
/// slot 0 is none (where a command line has the program name), slots 1 to n
/// hold the names, and one more none slot follows them (the load loop's
/// output position, never processed). The names live for the whole run,
/// because loaded files keep referring to the texts they were loaded under.
struct GameLoadOrder {
    std::vector<char*> slots;

    /// n + 1: the slots including slot 0, not counting the closing one.
    int count() const { return slots.empty() ? 0 : static_cast<int>(slots.size()) - 1; }
    /// Number of game files.
    int files() const { return slots.size() < 2 ? 0 : static_cast<int>(slots.size()) - 2; }
};

/// Name of the game's INI file, relative to the data folder the program runs in.
extern const char* const kGameIniPath;
/// Name of the file the load order is saved to, in the current folder.
extern const char* const kLoadOrderPath;

/// Takes the game file names out of an INI text of `size` bytes, in the
/// order written; text[size] must be a zero byte. The text is changed in place: line breaks become zero bytes, and the returned
/// names point into it. "GameFile" is recognised anywhere in a line; the
/// name is what follows the first "=" after it up to the end of that line,
/// and scanning goes on after that "=". Lines whose first non-blank
/// character is ";" are comments and give no names; empty names are dropped.
std::vector<char*> scan_game_files(char* text, size_t size);

/// Reads "../Morrowind.ini", sorts its game files into load order (masters
/// first, then older files first, then by name) and saves that order with
/// write_load_order. A missing INI is reported and gives an empty order
/// (which is still saved).
GameLoadOrder read_game_load_order();

/// Writes "ini_order.txt": every name of list[0] .. list[count - 1] that is
/// set, one per line. Returns false (after reporting it) when the file
/// cannot be written.
bool write_load_order(int count, char* const* list);

/// Saves a load order, one line each, safely replacing the file at `path`;
/// on failure reports "Failed to open PATH, unable to save current load
/// order", sets the exit status and returns false.
bool save_order_list(const char* path, const std::vector<const char*>& lines);

/// Reads an open text file into `text`, at most `limit` bytes of it; when
/// more follow, says so naming the file `name` and keeps the first `limit`.
/// Returns false, with `text` empty, when reading fails (a folder, a failing
/// disk).
bool read_text_prefix(std::FILE* f, size_t limit, const char* name, std::string& text);

/// Keeps a copy of the text for the rest of the run and returns its address,
/// which stays valid (item texts that loaded files and settings may refer to).
char* keep_for_run(std::string text);
