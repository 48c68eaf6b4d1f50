// Record listing and query: shows what an ESM holds, record by record or by
// pattern list, and keeps the selected blocks for the output in the extract
// modes. Also the value printers that the change report reuses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "esm_readwrite.h"

/// Lists every record ID (no pattern, or "*"; "!*" lists only the records to
/// be written), or prints every subrecord block the pattern list selects,
/// under a line naming its record. g_settings.extractMode: 0 print only,
/// 1 keep the selected blocks for the output without printing, 2 both.
void query_records(ESM& esm, const char* pattern);

/// Prints the whole block that `sub` (any member) belongs to, field by field
/// where a layout is known. Nothing for none or a subrecord without record.
void print_block(SubRecord* sub);

/// Prints a value whose layout is unknown: as text, number, hexadecimal or a
/// short summary of a large binary block.
void print_value(std::FILE* stream, const uint8_t* bytes, uint32_t size);

/// Prints bytes in hexadecimal: up to 4 bytes most significant first as one
/// number, more bytes in order each followed by a blank.
void print_hex(std::FILE* stream, const uint8_t* bytes, uint32_t count);

/// The text a query tests instead of the data of a 512-byte VTEX: the IDs
/// of the land textures it uses, in order of first use, each followed by ",".
std::string land_texture_view(const ESM& esm, const SubRecord& vtex);

/// A source's file name as the listings print it: printf's "(null)" for a
/// source that is none.
const char* source_label(SourceId id);

/// The little-endian unsigned number of the first `count` bytes (at most 4).
uint32_t little_endian_value(const uint8_t* bytes, uint32_t count);

/// The marker of a record's or subrecord's write state: "" (written),
/// " ~P DR~" (deleted by renaming) or " ~P~" (left out).
const char* write_state_marker(int writeState);
