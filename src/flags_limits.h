// Hard limits: lower and upper caps on item statistics (weight, value,
// health, damage ranges, ...) read from a limits file by "--hard_limit" and
// applied once to the final accumulated data just before it is written.
#pragma once

#include <cstdint>
#include <vector>

#include "esm_readwrite.h"

/// Item types a limit entry can tell apart (rows of limits).
constexpr int kLimitItemTypes = 13;
/// Fields of one row of limits.
constexpr int kLimitFields = 20;

/// One text recognised in a limits file for an entry: the key, the field it
/// limits and the slot it fills (0 minimum, 1 maximum).
struct HardLimitKey {
    const char* text;
    int field;
    int slot;
};

/// The limits of one record type. A slot holds an integer, or the bits of a
/// float32 for "f" fields; -1 (the float -1.0 for "f" fields) is no limit.
struct HardLimitEntry {
    Tag recordType;     // the lookup key
    Tag subrecordTag;   // the data subrecord whose fields are limited
    int fieldCount;     // leading fields taken into account
    int typeField;      // field holding the item type (signed 16-bit), or -1
    int pairStart;      // first field of the (minimum, maximum) byte pairs, or -1
    const char* kinds;  // per field: f float32, 4 int32, 2 uint16, 1 pair byte, X none
    int enabled[kLimitItemTypes];
    int32_t limits[kLimitItemTypes][kLimitFields][2];
    std::vector<HardLimitKey> keys;
};

/// The entry for a record type, or nullptr.
HardLimitEntry* find_limit_entry(const char* recordType);

/// The eleven built-in entries, in table order.
std::vector<HardLimitEntry>& hard_limit_entries();

/// Reads a limits file into the entries. Every enabled counter is cleared
/// first, so only the last file read decides which rows apply. Returns false
/// (with a message on standard error, the entries untouched) when the file
/// cannot be opened.
bool read_hard_limits(const char* path);

/// Reads limits from a text (what read_hard_limits does with the file's
/// first 32,768 bytes).
void read_hard_limits_text(const char* text, size_t length);

/// Caps every limited field of the records whose type has an entry with
/// limits for the record's item type. Returns the number of changed fields.
int apply_hard_limits(ESM& esm);

/// "--hard_limit file": reads the limits file. Returns 1, or 0 when the file
/// cannot be opened.
int option_hard_limit(const char* file);

/// Clears every enabled counter and limit (the state at program start).
void reset_hard_limits();
