// Operations on the data model (copying, appending, freeing, part states),
// the master lists, the reader and record identity. The model itself is in
// esm_readwrite_model.h; the writer is in esm_readwrite_write.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "esm_readwrite_model.h"

// ---------------------------------------------------------------------------
// Model operations.

/// Fills `slot` (an element of record's array) from raw bytes: 4-byte tag,
/// 32-bit size, then `size` data bytes. `avail` is the number of bytes at raw;
/// a size running past it is clamped (the caller reports it).
void subrecord_from_raw(Record& record, SubRecord& slot, const uint8_t* raw, size_t avail);
/// The rest of subrecord_from_raw once the subrecord's type is set and its
/// layouts are known (a reader finds them for a whole record first): copies
/// the `size` bytes at `data` with a zero byte after them into the record's
/// arena, clears the text fields of layout `own` (the one the subrecord has
/// on its own) after their first zero byte, and gives it layout `kept` (its
/// block's head may make it another) with every part state `code` (locked
/// fields 4), implied without an array until one is written; the whole
/// state gets `code` when either layout is none.
void subrecord_fill(Record& record, SubRecord& slot, const uint8_t* data, uint32_t size, const SubRecordLayout* own,
                    const SubRecordLayout* kept, uint8_t code);
/// Deep copy of src into dest (data, made part states and olderVersion
/// chain allocated from `arena`; implied part states stay implied). dest's rootRecord becomes none; callers set it.
void subrecord_copy(SubRecord& dest, const SubRecord& src, ByteArena& arena);
/// A new detached deep copy allocated from `arena`.
std::unique_ptr<SubRecord> subrecord_copy_new(const SubRecord& src, ByteArena& arena);
/// A new record with deep copies of all subrecords and no links to records.
std::unique_ptr<Record> record_copy(const Record& record);
/// Gives `dest`, a record without subrecords, deep copies of those of
/// `record` (the second half of record_copy).
void record_copy_subrecords(Record& dest, const Record& record);
/// Appends a deep copy of src (which may belong to this same record) and
/// returns it; its block links are cleared.
SubRecord& record_append_subrecord(Record& record, const SubRecord& src);
/// Appends an empty slot (rootRecord, index set, block links -1) and returns it.
SubRecord& record_new_subrecord(Record& record);
/// Makes room for one more record (capacity growth: +1 below 16, else +10%).
void esm_make_room(ESM& esm);
/// Appends a deep copy of record and returns it.
Record* esm_append_record(ESM& esm, const Record& record);
/// Appends a copy of the record's ID, header fields and marks without its
/// subrecords (record_copy_subrecords brings them later) and returns it:
/// lookups by ID find it at once.
Record* esm_append_shell(ESM& esm, const Record& record);
/// Appends an owned record as it is (sets its esm) and returns it.
Record* esm_adopt_record(ESM& esm, std::unique_ptr<Record> record);
/// Marks a subrecord (and its block up to the head, and its record) as part
/// of the output; returns the same subrecord found again in its record.
SubRecord* keep_subrecord(SubRecord* sub);
/// Adds a MAST/DATA pair for `entry` to the header unless the header names
/// that master already (keep_subrecord does, for a kept reference of a
/// master the header lost).
void master_add_back(ESM& esm, const MasterEntry& entry);
/// While `list` is set, keep_subrecord on this thread appends the masters it
/// would add back to `list` instead, so that a merge running beside others
/// leaves the header alone and its additions can be made later in order
/// (nullptr: added at once again).
void master_add_back_defer(std::vector<MasterEntry>* list);
/// Sets every part state to `code` (locked fields get 4). Part states still
/// implied by the subrecord's layout stay implied.
void set_part_states(SubRecord& sub, uint8_t code);
/// Sets the size and gives the subrecord a fresh zeroed data buffer of
/// size + 1 bytes from its record's arena (or `arena` when given).
uint8_t* subrecord_alloc_data(SubRecord& sub, uint32_t size, ByteArena* arena = nullptr);
/// Gives a subrecord with a layout a fresh array of part states {0, none}
/// (and one without a layout none); its whole state is kept.
void subrecord_alloc_parts(SubRecord& sub, ByteArena* arena = nullptr);

/// Releasing, with the debug lines at debugLevel 2 and more.
void subrecord_free(SubRecord& sub);
void record_free(std::unique_ptr<Record>& record);
void esm_free(std::unique_ptr<ESM>& esm);
/// Releasing as esm_free does at the lower debug levels: it prints nothing
/// and reads no setting, so that another thread may do it.
void esm_free_quietly(std::unique_ptr<ESM>& esm);

// ---------------------------------------------------------------------------
// Master lists.

/// Appends {name, value} unless the name is empty; names are cut to 79 chars.
void master_list_add(MasterList& list, std::string_view name, int32_t value);
/// Appends every entry of src whose name dest lacks and whose value is not -1.
void master_list_merge(MasterList& dest, const MasterList& src);
/// Value of the first entry with exactly that name, or -1.
int32_t master_list_value(const MasterList& list, std::string_view name);
/// Position of the first entry with exactly that name, or -1.
int master_list_index(const MasterList& list, std::string_view name);
/// The first entry with that value, or nullptr.
const MasterEntry* master_list_by_value(const MasterList& list, int32_t value);

// ---------------------------------------------------------------------------
// Reader.

/// Reads an open binary file into a new ESM, or returns none for a file that
/// is not TES3. `path` is the name as the user gave it.
std::unique_ptr<ESM> esm_read(std::FILE* file, const char* path);
/// The file name of a path (after the last '/' or '\\'), as headers and
/// messages name files; "" for none.
const char* base_name(const char* path);
/// Reads a whole in-memory file image (used by esm_read and the tests).
std::unique_ptr<ESM> esm_read_buffer(const uint8_t* bytes, size_t n, const char* path, int fileSize);
/// Parses one raw record (16-byte header, then `avail` - 16 data bytes at
/// most; a data size claiming more is clamped). `largestFirstWord` is raised
/// by every FRMR; `fromMaster` is given to every subrecord.
std::unique_ptr<Record> record_parse(const uint8_t* raw, size_t avail, int32_t& largestFirstWord,
                                     int fromMaster);
/// Sets the source of every subrecord to the ESM's fileName.
void esm_set_sources(ESM& esm);
/// Chains each CELL with its LAND and PGRD.
void esm_link_cells(ESM& esm);
/// Sets when the reader parses the records of one file on several threads:
/// images of at least `minBytes` bytes, on `threads` threads (0: as many as
/// the machine has, at most 8; 1: never). The result is the same either way;
/// tests use this to take the threaded path on small images.
void esm_read_set_parallel(size_t minBytes, int threads);

// ---------------------------------------------------------------------------
// Record identity.

/// Rebuilds the record's id from its subrecords (may zero an interior cell's
/// grid in its DATA).
void record_make_id(Record& record);
/// Jenkins' one-at-a-time hash; 0xffffffff for none.
uint32_t string_hash(const char* text);
/// The same hash over at most `size` bytes, stopping at a zero byte.
uint32_t string_hash_bounded(const uint8_t* bytes, size_t size);
