// The writer's one-pass attempt: the counting pass writes its bytes as it
// goes, handing blocks to the file on a second thread, and serialises the
// plain chains at the start of the file side by side on several threads.
// Everything here gives the bytes and the model changes of the plain
// two-pass writer (esm_readwrite_write.cpp), which defines the result.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "esm_readwrite_write_internal.h"

#include "settings.h"
#include "sort.h"
#include "subrecord.h"

namespace write_detail {

/// buffer_flush for the one-pass attempt: hands the gathered bytes to the
/// background writer once the block before them is in the file. A short
/// write does not stop the program here but ends the attempt, so the
/// writing pass runs as usual and meets (and reports) the failure at the
/// point where it always did.
void buffer_flush_attempt(WriteBuffer& b, BackgroundWriter& w) {
    if (b.length == 0) return;
    if (!w.finish()) {
        b.writeFailed = true;
        b.settled = false;
        b.length = 0;
        return;
    }
    std::swap(b.data, w.data);
    std::swap(b.capacity, w.capacity);
    std::swap(b.length, w.length);
    b.flushed += w.length;
    std::FILE* file = b.file;
    try {
        w.worker = std::thread([&w, file] { w.written = std::fwrite(w.data.get(), 1, w.length, file); });
    } catch (const std::system_error&) {
        // No thread to be had: write it here.
        w.written = std::fwrite(w.data.get(), 1, w.length, file);
    }
}

/// Reserves the disk room for the output's expected `bytes` past the end of
/// the file, without changing its size or its contents. Writing into
/// reserved room costs the system less than finding room for every block
/// as it is written back, and the rename that replaces an existing output
/// has nothing left to place first. Whatever goes wrong here (a system
/// without it, a full disk) only leaves the writing as it was; the room
/// not used is given back by preallocation_release.
void preallocate(WriteBuffer& b, uint64_t bytes) {
    const int fd = fileno(b.file);
    if (fd < 0 || bytes == 0 || bytes > uint64_t(INT64_MAX) - uint64_t(b.fileStart)) return;
    const int saved = errno;
    // Room taken before a failure (a full disk) is given back as well.
    b.preallocated = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(b.fileStart) + off_t(bytes)) == 0 || errno == ENOSPC;
    errno = saved;
}

void preallocation_release(WriteBuffer& b) {
    if (!b.preallocated) return;
    b.preallocated = false;
    const int fd = fileno(b.file);
    const int saved = errno;
    struct stat st {};
    // Cutting the file at its own size drops the reserved room past it.
    if (std::fflush(b.file) == 0 && fstat(fd, &st) == 0) {
        [[maybe_unused]] int cut = ftruncate(fd, st.st_size);
    }
    errno = saved;
}

/// The header's subrecords as HeaderSubPrint values.
std::vector<HeaderSubPrint> header_print(const Record& header) {
    std::vector<HeaderSubPrint> v;
    v.reserve(header.subRecords.size());
    for (const SubRecord& s : header.subRecords)
        v.push_back({s.type.value(), s.size, s.auxWord, s.blockNext, s.data, s.writeState, s.topLevel});
    return v;
}

/// Where the output starts in the file when the counting pass may write the
/// file itself, or -1. The file must be a regular file, not opened for
/// appending, that ends where the output starts, so that the count can be filled in afterwards and an
/// attempt that meets something a second pass would change can be taken back
/// without a trace. What the caller wrote before is handed to the file here,
/// so that taking the attempt back cannot lose it. Left to two passes: the
/// disabled-NPC fix (it changes scripts written after the NPCs), runs with
/// tracing on (an ammunition name that cannot be changed is traced once per
/// pass), a header that is not written first, and a count field outside the
/// HEDR's data.
long one_pass_start(std::FILE* file, const ESM& esm, const SubRecord* hedr) {
    if (g_settings.disabledFix != 0) return -1;
    if (g_settings.debugLevel >= 1) return -1;
    if (esm.recordCount < 1 || esm.records[0].get() != esm.header || esm.header->prev) return -1;
    if (!hedr || !hedr->data || hedr->rootRecord != esm.header) return -1;
    const uint8_t* field = field_pointer(const_cast<SubRecord*>(hedr), 4);
    if (!field || field < hedr->data || field + 4 > hedr->data + hedr->size) return -1;
    int fd = fileno(file);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // A file opened for appending takes every write at its end, the count
    // too.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND)) return -1;
    if (std::fflush(file) != 0 || fstat(fd, &st) != 0) return -1;
    long at = std::ftell(file);
    return at >= 0 && st.st_size == at ? at : -1;
}

// ---------------------------------------------------------------------------
// Serialising on several threads in the one-pass attempt.
//
// Most records' serialisation reads and changes nothing but their own chain
// and the settings: the cell's count and master bytes, the leveled list's
// sort, the ammunition name, a renamed block kept. The exceptions are the
// header and a renamed block among references (keeping a master's reference
// can add that master back to the header, which renumbers the references
// after it). Up to the first chain with an exception, the
// chains are therefore serialised side by side in stretches of records, and
// the stretches are written in order: the same bytes and the same changes to
// the model as one thread makes. The rest is serialised as before.

/// Below this many records the threads cost more than they save.
constexpr int kParallelRecords = 8192;
/// The bytes a stretch of records aims at.
constexpr size_t kStretchBytes = size_t(512) << 10;
int g_parallelRecords = kParallelRecords;
size_t g_stretchBytes = kStretchBytes;
/// Threads that serialise; twice as many stretches wait at most.
constexpr size_t kMaxSerialisers = 6;

/// The page cache takes a write fastest when it starts and ends on a
/// boundary of its larger pages: the stretches' bytes are handed to the file
/// in writes that end on a multiple of this, the rest waiting for the next.
constexpr uint64_t kWriteAlign = uint64_t(64) << 10;

/// Writes `parts` (advanced as they are taken) to fd whole, going on after
/// a short write as the stream would; false when the file takes no more.
bool write_whole(int fd, iovec* parts, int count) {
    while (count > 0) {
        const ssize_t n = writev(fd, parts, count);
        if (n <= 0) return false;
        size_t taken = size_t(n);
        while (count > 0 && taken >= parts->iov_len) {
            taken -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + taken;
            parts->iov_len -= taken;
        }
    }
    return true;
}

/// The writes of the stretches (see kWriteAlign): the bytes before the next
/// boundary wait in `carry`.
struct AlignedWrites {
    int fd = -1;
    uint64_t at = 0;             // file offset of the first byte of carry
    std::vector<uint8_t> carry;  // bytes not yet written

    /// Takes `n` bytes; false when a write fell short.
    bool put(const uint8_t* data, size_t n) {
        const uint64_t end = at + carry.size() + n;
        const uint64_t cut = end / kWriteAlign * kWriteAlign;
        if (cut <= at + carry.size()) {
            carry.insert(carry.end(), data, data + n);
            return true;
        }
        const size_t fromData = size_t(cut - at - carry.size());
        iovec parts[2] = {{carry.data(), carry.size()}, {const_cast<uint8_t*>(data), fromData}};
        if (!write_whole(fd, carry.empty() ? parts + 1 : parts, carry.empty() ? 1 : 2)) return false;
        at = cut;
        carry.assign(data + fromData, data + n);
        return true;
    }
    /// Writes what waits; false when a write fell short.
    bool finish() {
        iovec part{carry.data(), carry.size()};
        if (!carry.empty() && !write_whole(fd, &part, 1)) return false;
        at += carry.size();
        carry.clear();
        return true;
    }
};

/// True when the chain from `head` can be serialised on its own (see
/// above).
bool chain_is_plain(const ESM& esm, Record* head) {
    bool plain = true;
    for_each_in_chain(head, [&](Record& r) {
        if (&r == esm.header) plain = false;
        bool renamed = false, references = false;
        for (const SubRecord& sub : r.subRecords) {
            renamed |= sub.writeState == 2;
            references |= sub.type == kFRMR;
        }
        if (renamed && references) plain = false;
    });
    return plain;
}

/// One stretch of records: where it ends when serialised on its own, and
/// its output in a writer context of its own (with its own table of master
/// numbers).
struct Stretch {
    size_t from = 0, to = 0;  // array positions [from, to)
    size_t plainTo = 0;       // the first position whose chain is not plain, or `to`
    bool scanned = false;     // plainTo is known
    bool done = false;        // serialised (or passed over), `buffer` holds its output
};

/// Serialises the chains from array position 1 up to the first one that is
/// not plain on several threads and writes them to b's file, after the bytes
/// b holds. Returns the first position not serialised (1 when this did
/// nothing). b is left as the one thread would have left it: the records
/// counted, the bytes handed to the file, the attempt ended by anything that
/// would have ended it.
int serialise_in_parallel(WriteBuffer& b, BackgroundWriter& background) {
    ESM& esm = *b.esm;
    const int n = esm.recordCount;
    if (n < g_parallelRecords || g_settings.objectReassign) return 1;
    const size_t machine = std::thread::hardware_concurrency();
    const size_t serialisers = std::min(kMaxSerialisers, machine > 1 ? machine - 1 : size_t(0));
    if (serialisers < 2) return 1;

    // Stretches of about kStretchBytes as read, a chain counted where its
    // head stands.
    const size_t positions = size_t(n) - 1;
    std::vector<uint32_t> bytesAt(positions, 0);
    run_in_stretches(positions, stretch_count(positions), [&](size_t, size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            Record* r = esm.records[k + 1].get();
            if (!r || r->prev) continue;
            uint64_t bytes = 0;
            for_each_in_chain(r, [&](Record& m) { bytes += 16 + uint64_t(m.dataSize); });
            bytesAt[k] = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
        }
    });
    // Records grow in a merge: with the room reserved for them as read, the
    // last bytes would still wait for room when the file is renamed over an
    // existing output, and the file system then writes the whole file out
    // before the rename returns. The room not used is given back.
    uint64_t expected = b.length;
    for (uint32_t bytes : bytesAt) expected += bytes;
    preallocate(b, expected + expected / 8 + (uint64_t(1) << 20));
    std::vector<Stretch> stretches;
    uint64_t gathered = 0;
    size_t from = 1;
    for (size_t k = 0; k < positions; ++k) {
        gathered += bytesAt[k];
        if (gathered >= g_stretchBytes || k + 1 == positions) {
            stretches.push_back(Stretch{from, k + 2, k + 2});
            from = k + 2;
            gathered = 0;
        }
    }

    const size_t slotCount = 2 * serialisers;
    std::vector<WriteBuffer> slots(slotCount);
    for (WriteBuffer& w : slots) {
        w.esm = &esm;
        w.pass = 0;
        w.countAndWrite = true;
        w.countHedr = b.countHedr;
        w.countFieldOffset = b.countFieldOffset;
        // Made here, where memory given back before (the clash table) can
        // be used again, and not in each thread's own part of the heap.
        buffer_reserve(w, g_stretchBytes + g_stretchBytes / 4);
    }
    std::mutex lock;
    // Waking a thread costs a system call: each waits on a variable of its
    // own kind, so that the writing thread is not woken for a scan, nor six
    // serialisers for one free slot. The serialisers wait on the variable of
    // the slot they need, and a scan wakes them all.
    std::condition_variable stretchDone;                     // the writing thread waits here
    std::vector<std::condition_variable> slotFree(slotCount);  // the serialisers wait here
    size_t drained = 0;        // stretches written (or passed over) in order
    size_t scannedBefore = 0;  // stretches before this one are all scanned
    bool cut = false;          // a scanned stretch before scannedBefore ends early
    std::atomic<size_t> next{0};

    // Each stretch is first checked, then serialised up to where it stops
    // being plain, once every stretch before it is known to be plain to its
    // end: nothing after the first chain that is not plain is touched.
    const auto serialise = [&] {
        for (;;) {
            const size_t c = next.fetch_add(1);
            if (c >= stretches.size()) return;
            Stretch& st = stretches[c];
            size_t plainTo = st.to;
            for (size_t i = st.from; i < st.to; ++i) {
                Record* r = esm.records[i].get();
                if (r && !r->prev && !chain_is_plain(esm, r)) {
                    plainTo = i;
                    break;
                }
            }
            bool serialiseIt;
            {
                std::unique_lock<std::mutex> hold(lock);
                st.plainTo = plainTo;
                st.scanned = true;
                const size_t before = scannedBefore;
                const bool wasCut = cut;
                while (scannedBefore < stretches.size() && stretches[scannedBefore].scanned) {
                    if (stretches[scannedBefore].plainTo < stretches[scannedBefore].to) cut = true;
                    if (cut) break;
                    ++scannedBefore;
                }
                // A variable nobody waits on is notified without a system
                // call.
                if (scannedBefore != before || cut != wasCut)
                    for (std::condition_variable& v : slotFree) v.notify_all();
                // Wait until every stretch before this one is scanned (or
                // one of them ends early), and for a free slot.
                slotFree[c % slotCount].wait(
                    hold, [&] { return (scannedBefore >= c || cut) && c < drained + slotCount; });
                serialiseIt = scannedBefore >= c;
            }
            WriteBuffer& w = slots[c % slotCount];
            w.length = 0;
            w.recordsWritten = 0;
            w.settled = true;
            if (!serialiseIt) st.plainTo = st.from;
            for (size_t i = st.from; i < st.plainTo; ++i) {
                Record* r = esm.records[i].get();
                if (r && !r->prev) {
                    w.record = r;
                    write_record_chain(w, true);
                }
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                st.done = true;
            }
            stretchDone.notify_one();
        }
    };
    std::vector<std::thread> threads;
    try {
        for (size_t t = 0; t < serialisers; ++t) threads.emplace_back(serialise);
    } catch (const std::system_error&) {
        // Fewer threads, or none: then the one thread does it all.
    }
    if (threads.empty()) return 1;

    // The header's bytes go first. From here to the end of the stretches the
    // file is written past its stream, which is emptied first and set to
    // where the writes ended afterwards.
    if (!background.finish() || std::fflush(b.file) != 0) {
        b.writeFailed = true;
        b.settled = false;
    }
    AlignedWrites out;
    out.fd = fileno(b.file);
    out.at = uint64_t(b.fileStart) + b.flushed;
    if (b.settled) out.carry.assign(b.data.get(), b.data.get() + b.length);
    b.flushed += b.length;
    b.length = 0;

    size_t end = 1;  // the first position not serialised
    bool ended = false;
    for (size_t c = 0; c < stretches.size(); ++c) {
        Stretch& st = stretches[c];
        {
            std::unique_lock<std::mutex> hold(lock);
            stretchDone.wait(hold, [&] { return st.done; });
        }
        WriteBuffer& w = slots[c % slotCount];
        if (!ended) {
            if (b.settled && !w.settled) b.settled = false;
            if (b.settled && w.length && !out.put(w.data.get(), w.length)) {
                // Ends the attempt; the writing pass meets the failure.
                b.writeFailed = true;
                b.settled = false;
            }
            b.flushed += w.length;
            b.recordsWritten += w.recordsWritten;
            for (size_t i = st.from; i < st.plainTo; ++i)
                if (i % 100 == 0) std::putchar('*');
            end = st.plainTo;
            ended = st.plainTo < st.to;
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            drained = c + 1;
        }
        // The slot of stretch c is the one stretch c + slotCount waits for.
        slotFree[c % slotCount].notify_all();
    }
    for (std::thread& t : threads) t.join();
    if (b.settled && (!out.finish() || std::fseek(b.file, long(out.at), SEEK_SET) != 0)) {
        b.writeFailed = true;
        b.settled = false;
    }
    return static_cast<int>(end);
}

}  // namespace write_detail

using namespace write_detail;

void esm_write_set_parallel(int minRecords, size_t stretchBytes) {
    g_parallelRecords = minRecords > 0 ? minRecords : kParallelRecords;
    g_stretchBytes = stretchBytes > 0 ? stretchBytes : kStretchBytes;
}
