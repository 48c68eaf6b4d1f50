// The parts of the writer that its plain two-pass path (esm_readwrite_write.cpp)
// and its one-pass attempt (esm_readwrite_write_onepass.cpp) share: the tags
// its rules look for, buffer growth and subrecord serialisation, and the
// one-pass attempt's entry points. Only the writer includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "esm_readwrite_write.h"

namespace write_detail {

// Tags the writer's rules look for, made once: compared as one 32-bit word.
constexpr Tag kCELL("CELL"), kCNAM("CNAM"), kCNDT("CNDT"), kFRMR("FRMR"), kINAM("INAM"), kINTV("INTV"),
    kLEVC("LEVC"), kLEVI("LEVI"), kMAST("MAST"), kMVRF("MVRF"), kNPC_("NPC_"), kSCDT("SCDT"), kTES3("TES3"),
    kWEAP("WEAP"), kNAME("NAME"), kDATA("DATA"), kDELE("DELE"), kAMBI("AMBI"), kWHGT("WHGT");

/// The data buffer grows in steps of this size.
constexpr size_t kGrowStep = 65536;

/// In the writing pass, chains are gathered until this many bytes wait and
/// then written with one call.
constexpr size_t kFlushThreshold = size_t(4) << 20;

/// Makes room for `count` more bytes. Growth is geometric (in whole 64 KiB
/// steps) so that gathering many chains does not copy the buffer over and
/// over.
inline void buffer_reserve(WriteBuffer& b, size_t count) {
    if (b.length + count < b.capacity) return;
    size_t need = b.length + count + 1;
    size_t grown = b.capacity + b.capacity / 2;
    if (grown < need) grown = need;
    grown = (grown + kGrowStep - 1) / kGrowStep * kGrowStep;
    std::unique_ptr<uint8_t[]> fresh;
    try {
        fresh = std::make_unique_for_overwrite<uint8_t[]>(grown);
    } catch (const std::bad_alloc&) {
        fatal_error("esm_readwrite", __LINE__, "write buffer allocation");
    }
    if (b.length) std::memcpy(fresh.get(), b.data.get(), b.length);
    b.data = std::move(fresh);
    b.capacity = grown;
}

/// True when the current pass keeps the bytes it serialises.
inline bool keeps_bytes(const WriteBuffer& b) { return b.pass != 0 || b.countAndWrite; }

inline void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint32_t get_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/// Appends one subrecord: its 8-byte header and its data.
inline void append_subrecord(WriteBuffer& b, const SubRecord& s) {
    if (!keeps_bytes(b)) {
        // The counting pass needs the sizes only.
        b.length += 8 + size_t(s.size);
        return;
    }
    if (&s == b.countHedr) {
        // The record count is filled in here once it is known.
        ++b.countHedrWrites;
        b.countFieldAt = b.flushed + b.length + 8 + b.countFieldOffset;
    }
    buffer_reserve(b, 8 + size_t(s.size));
    uint8_t* p = b.data.get() + b.length;
    std::memcpy(p, s.type.c, 4);
    put_u32(p + 4, s.size);
    if (s.size) std::memcpy(p + 8, s.data, s.size);
    b.length += 8 + size_t(s.size);
}

/// In the one-pass attempt, blocks of this size are handed to the file.
constexpr size_t kAttemptBlock = kFlushThreshold / 2;

/// The one-pass attempt's bytes are written on a second thread while the
/// next ones are serialised, so the time the system takes to take them in is
/// no longer added to the serialising. The block being written and the one
/// being filled take turns; each is half the size a single buffer gathers,
/// so the two together take no more memory.
struct BackgroundWriter {
    std::thread worker;
    std::unique_ptr<uint8_t[]> data;  // the block handed to the file
    size_t capacity = 0;              // allocated bytes of data
    size_t length = 0;                // bytes of the block
    size_t written = 0;               // bytes the file took

    /// Waits for the block in flight; false when the file did not take it
    /// whole.
    bool finish() {
        if (worker.joinable()) worker.join();
        bool whole = written == length;
        length = written = 0;
        return whole;
    }
    BackgroundWriter() = default;
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;
    ~BackgroundWriter() {
        if (worker.joinable()) worker.join();
    }
};

/// What of the header the master numbers and the header's own bytes depend
/// on, per subrecord, to see whether it changed after it was written.
struct HeaderSubPrint {
    uint32_t type;
    uint32_t size;
    uint32_t auxWord;
    int32_t blockNext;
    const uint8_t* data;
    uint8_t writeState;
    uint8_t topLevel;
    bool operator==(const HeaderSubPrint&) const = default;
};

/// Walks the chain that write_record_chain serialises from `head` (which has
/// no prev), calling visit(record) for each record.
template <typename Visit>
void for_each_in_chain(Record* head, Visit visit) {
    for (Record* r = head; r;) {
        visit(*r);
        Record* next = r->next;
        // Follow a link only when it is returned: a record claimed by two
        // chains is written with the one it points back to, and never twice.
        if (next && next->prev != r) break;
        r = next;
    }
}

/// Hands the gathered bytes of the one-pass attempt to the background writer.
void buffer_flush_attempt(WriteBuffer& b, BackgroundWriter& w);
/// Reserves room for `bytes` of output after b.fileStart in b's regular
/// file, leaving its size and contents as they are.
void preallocate(WriteBuffer& b, uint64_t bytes);
/// Gives back the room preallocate reserved past the end of the file.
void preallocation_release(WriteBuffer& b);
/// The header's subrecords as HeaderSubPrint values.
std::vector<HeaderSubPrint> header_print(const Record& header);
/// Where the output starts in the file when the counting pass may write the
/// file itself, or -1.
long one_pass_start(std::FILE* file, const ESM& esm, const SubRecord* hedr);
/// Serialises the chains from record 1 on side by side while they allow it;
/// returns the first record left to the caller.
int serialise_in_parallel(WriteBuffer& b, BackgroundWriter& background);

}  // namespace write_detail
