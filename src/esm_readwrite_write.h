// The file writer: serialises an ESM into one TES3 file, applying the
// write-time fix-ups (record sizes, the header's record count, cell reference
// counts, leveled list counts and order, master numbers of references) and
// the write-time options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "esm_readwrite.h"

/// The writer's context: the ESM being written, the record chain and the
/// subrecord being serialised, and the bytes serialised so far.
///
/// The counting pass only measures: `length` grows by the size of every
/// record of a chain and is reset after the chain, no bytes are stored. In
/// the writing pass several chains are gathered in `data` and written to
/// `file` in large blocks, so a master with hundreds of thousands of small
/// records does not cost one write call per record. Into a regular file the
/// counting pass usually keeps and writes its bytes itself (`countAndWrite`),
/// and no writing pass follows.
struct WriteBuffer {
    ESM* esm = nullptr;
    Record* record = nullptr;  // record whose chain is being serialised
    SubRecord* sub = nullptr;  // subrecord being serialised
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;        // allocated bytes of data
    size_t length = 0;          // bytes in use
    int recordsWritten = -1;    // -1 so that the header record is not counted
    int pass = 0;               // 0 counting, 1 writing
    std::FILE* file = nullptr;  // destination of the writing pass

    // Writing in one pass (see esm_write): the counting pass also keeps and
    // writes its bytes, and the header's record count is filled in at the
    // end, as long as nothing is met that the writing pass would serialise
    // differently.
    bool countAndWrite = false;  // the counting pass writes as it goes
    bool settled = true;         // nothing met yet that a second pass could change
    bool writeFailed = false;    // a write of the one-pass attempt fell short
    const SubRecord* countHedr = nullptr;  // the HEDR whose count is filled in later
    size_t countFieldOffset = 0;  // offset of the count field in countHedr's data
    uint64_t countFieldAt = 0;    // offset of that field in the output
    int countHedrWrites = 0;      // times countHedr was serialised
    uint64_t flushed = 0;         // bytes handed to the file so far
    long fileStart = 0;           // where the output starts in the file
    bool preallocated = false;    // room past the end was reserved, to be given back

    // The master number of each entry of the ESM's master list (see
    // reference_set_master_byte), made from the header once and kept while
    // the header stays as it was.
    std::vector<int> masterNumbers;
    bool masterNumbersValid = false;
    const SubRecord* masterNumbersHeader = nullptr;  // header subrecords it was made from
    size_t masterNumbersSubCount = 0;                // and their count
};

/// Writes `esm` to `file` (open for binary writing). Returns the writer's
/// context, or nullptr (and writes nothing) when the header's HEDR has no
/// record-count field. The ESM must have a header. The model is changed in
/// place by the fix-ups and stays changed. The file gets the same bytes
/// whether it is written in one pass or in two.
std::unique_ptr<WriteBuffer> esm_write(std::FILE* file, ESM& esm);

/// For tests: the one-pass attempt serialises on several threads from
/// `minRecords` records on, in stretches of about `stretchBytes` bytes;
/// zeros bring back the defaults.
void esm_write_set_parallel(int minRecords, size_t stretchBytes);

/// Appends `count` bytes to the buffer (growing it in 64 KiB steps) and
/// returns the offset at which they were placed.
size_t buffer_append(WriteBuffer& buffer, const void* bytes, size_t count);

/// Serialises `buffer.record` and, with `wholeChain`, every record after it
/// in its chain. Nothing is written for a record that has a `prev` or is
/// left out: a chain whose head is left out is left out whole, except a
/// cell whose land or path grid is written, which is written with them
/// bare (its name and grid data, and an interior's lighting and water
/// level).
void write_record_chain(WriteBuffer& buffer, bool wholeChain);

/// Serialises `buffer.sub` (a top-level subrecord) followed by the members
/// of its block.
void write_block(WriteBuffer& buffer);

/// Fix-ups of the current CELL: reference count NAM0 and, with
/// --object_reassign, new object indices.
void cell_fixup(WriteBuffer& buffer);

/// Fix-ups of the current LEVI or LEVC: entry count INDX and the entries'
/// level order.
void leveled_fixup(WriteBuffer& buffer);

/// The master-file byte rule for one FRMR head at write time: sets its
/// master byte from the header's written MAST subrecords and returns false
/// (after marking the reference left out) when its master was removed
/// together with its objects.
bool reference_set_master_byte(ESM& esm, SubRecord& frmr);
