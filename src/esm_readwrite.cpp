// Model operations: creating, copying, extending, keeping and freeing
// subrecords, records and ESMs; the master lists; the shared failure path.
#include "esm_readwrite.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "attached.h"
#include "settings.h"
#include "subrecord.h"

// ---------------------------------------------------------------------------
// Failure path and messages.

void fatal_error(const char* module, int line, const char* what) {
    std::fflush(stdout);
    std::fprintf(stderr, "Internal error in %s, line %d: %s\n", module, line, what);
    std::fflush(stderr);
    std::abort();
}

namespace {

/// Where this thread's messages go instead of standard error, if anywhere.
thread_local std::string* t_errorCapture = nullptr;
/// Where this thread's output is held back, if anywhere.
thread_local HeldOutput* t_held = nullptr;

/// The text that held output for one stream goes onto the end of: the last
/// piece when that went to the same stream, else a new one.
std::string& held_text(HeldOutput& held, bool toStderr) {
    if (held.pieces.empty() || held.pieces.back().toStderr != toStderr) held.pieces.push_back({toStderr, {}});
    return held.pieces.back().text;
}

/// Formats a message straight onto the end of `out`: measured first, then
/// written in place, so a message of any length fits.
void append_formatted(std::string& out, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    if (n > 0) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

}  // namespace

void error_capture(std::string* buffer) { t_errorCapture = buffer; }

void output_hold(HeldOutput* held) { t_held = held; }

bool output_is_held() { return t_held != nullptr; }

namespace {

/// Writes of the held-output stream: onto the end of this thread's held
/// output, or to standard output when nothing is held.
ssize_t held_stream_write(void*, const char* bytes, size_t n) {
    if (t_held)
        held_text(*t_held, false).append(bytes, n);
    else
        std::fwrite(bytes, 1, n, stdout);
    return static_cast<ssize_t>(n);
}

/// One held-output stream per thread, opened at its first use and closed
/// when the thread ends.
struct HeldStream {
    std::FILE* file = nullptr;
    ~HeldStream() {
        if (file) std::fclose(file);
    }
};

}  // namespace

std::FILE* out_stream() {
    if (!t_held) return stdout;
    thread_local HeldStream stream;
    if (!stream.file) {
        cookie_io_functions_t io{};
        io.write = held_stream_write;
        stream.file = fopencookie(nullptr, "w", io);
        if (!stream.file) fatal_error("esm_readwrite", __LINE__, "no stream for held output");
        // Unbuffered, so that no text waits in the stream while a message
        // is held after it.
        std::setvbuf(stream.file, nullptr, _IONBF, 0);
    }
    return stream.file;
}

void output_replay(const HeldOutput& held) {
    for (const HeldOutput::Piece& piece : held.pieces) {
        if (piece.toStderr) {
            std::fflush(stdout);
            std::fwrite(piece.text.data(), 1, piece.text.size(), stderr);
        } else {
            std::fwrite(piece.text.data(), 1, piece.text.size(), stdout);
        }
    }
    g_settings.npcCount += held.npcCount;
    if (held.inputDamaged) g_exitStatus = 1;
}

void progress_char(char c) {
    if (t_held)
        held_text(*t_held, false).push_back(c);
    else
        std::putchar(c);
}

void progress_text(const char* text) {
    if (t_held) {
        held_text(*t_held, false).append(text);
        return;
    }
    std::fputs(text, stdout);
    std::fflush(stdout);
}

int& npc_count_sink() { return t_held ? t_held->npcCount : g_settings.npcCount; }

void note_input_damaged() {
    if (t_held)
        t_held->inputDamaged = true;
    else
        g_exitStatus = 1;
}

void error_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (std::string* out = t_errorCapture) {
        append_formatted(*out, fmt, ap);
    } else if (HeldOutput* held = t_held) {
        append_formatted(held_text(*held, true), fmt, ap);
    } else {
        std::fflush(stdout);
        std::vfprintf(stderr, fmt, ap);
    }
    va_end(ap);
}

// ---------------------------------------------------------------------------
// Source names.

namespace {

struct SourceTable {
    std::deque<std::string> names;  // deque: element addresses never move
    std::unordered_map<std::string_view, SourceId> ids;
    /// A file read ahead on another thread names itself while the merge
    /// looks names up.
    std::mutex lock;
};

SourceTable& sources() {
    static SourceTable table;
    return table;
}

}  // namespace

SourceId source_intern(std::string_view text) {
    SourceTable& t = sources();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.ids.find(text);
    if (it != t.ids.end()) return it->second;
    QW_ASSERT(t.names.size() < 0xfffe, "esm_readwrite");
    t.names.emplace_back(text);
    SourceId id = static_cast<SourceId>(t.names.size());
    t.ids.emplace(std::string_view(t.names.back()), id);
    return id;
}

SourceId source_intern(const char* text) {
    if (!text) return 0;
    return source_intern(std::string_view(text));
}

const char* source_name(SourceId id) {
    SourceTable& t = sources();
    std::lock_guard<std::mutex> hold(t.lock);
    if (id == 0 || id > t.names.size()) return nullptr;
    return t.names[id - 1].c_str();
}

// ---------------------------------------------------------------------------
// Byte arena.

void ByteArena::reserve(size_t n) {
    if (n <= left_) return;
    // Not cleared here: alloc clears what it hands out, and alloc_uninit's
    // callers copy over theirs at once, so no byte is written twice.
    auto chunk = std::make_unique_for_overwrite<uint8_t[]>(n);
    cur_ = chunk.get();
    left_ = n;
    total_ += n;
    chunks_.push_back(std::move(chunk));
}

void* ByteArena::alloc_uninit(size_t n, size_t align) {
    size_t pad = cur_ ? (-reinterpret_cast<uintptr_t>(cur_)) & (align - 1) : 0;
    if (!cur_ || pad + n > left_) {
        // Small growth steps would waste a chunk header per subrecord; grow
        // geometrically with the arena, bounded so that a record that only
        // changes a little does not double its footprint.
        size_t want = n + align;
        size_t step = total_ / 4;
        if (step < 256) step = 256;
        if (step > 65536) step = 65536;
        reserve(want > step ? want : step);
        pad = (-reinterpret_cast<uintptr_t>(cur_)) & (align - 1);
    }
    if (pad) std::memset(cur_, 0, pad);
    uint8_t* p = cur_ + pad;
    cur_ += pad + n;
    left_ -= pad + n;
    return p;
}

void* ByteArena::alloc(size_t n, size_t align) {
    void* p = alloc_uninit(n, align);
    if (n) std::memset(p, 0, n);
    return p;
}

// ---------------------------------------------------------------------------
// Record storage.

// Under the address checker every record is a heap block of its own, which
// the checker watches on its own.
#if defined(__SANITIZE_ADDRESS__)
#define QW_RECORDS_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QW_RECORDS_FROM_HEAP 1
#endif
#endif
#ifndef QW_RECORDS_FROM_HEAP
#define QW_RECORDS_FROM_HEAP 0
#endif

#if QW_RECORDS_FROM_HEAP

void* Record::operator new(size_t size) { return ::operator new(size); }

void Record::operator delete(void* p, size_t) noexcept { ::operator delete(p); }

#else

namespace {

/// A free record slot: the link to the next one is kept in the slot.
struct FreeSlot {
    FreeSlot* next;
};
static_assert(sizeof(Record) >= sizeof(FreeSlot) && alignof(Record) >= alignof(FreeSlot));
// Slots follow each other in a block from malloc.
static_assert(alignof(Record) <= alignof(std::max_align_t) && sizeof(Record) % alignof(Record) == 0);

constexpr size_t kSlotsPerBlock = 256;
constexpr size_t kLocalFreeMax = 1024;  // free slots a thread keeps before it gives some back
constexpr size_t kBatch = 256;          // slots moved between a thread and the shared list at once

/// What all threads share: slots given back in batches, and every block
/// (linked through its first bytes, so that the storage stays reachable).
/// Only trivially destructible members, so that it outlives every thread
/// and every record, whatever order the program ends in.
struct SharedPool {
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    FreeSlot* free = nullptr;
    std::atomic<size_t> freeCount{0};  // also read without the lock, as a hint
    void* blocks = nullptr;
};
SharedPool g_pool;

/// Holds the shared pool's lock while it lives. It is taken once per
/// block or batch of slots and held for a few hundred steps, so a spin does.
struct PoolLock {
    PoolLock() {
        while (g_pool.lock.test_and_set(std::memory_order_acquire))
            while (g_pool.lock.test(std::memory_order_relaxed)) std::this_thread::yield();
    }
    ~PoolLock() { g_pool.lock.clear(std::memory_order_release); }
};

/// One thread's slots: its own free list and the rest of its current
/// block. A thread that ends gives its free slots back to the shared list,
/// so that the threads made for one file each (reading it ahead, freeing it
/// behind) lose none; the rest of its block stays unused.
struct LocalPool {
    FreeSlot* free = nullptr;
    size_t freeCount = 0;
    unsigned char* next = nullptr;
    size_t left = 0;

    ~LocalPool() {
        if (!free) return;
        FreeSlot* last = free;
        size_t n = 1;
        for (; last->next; last = last->next) ++n;
        PoolLock hold;
        last->next = g_pool.free;
        g_pool.free = free;
        g_pool.freeCount.fetch_add(n, std::memory_order_relaxed);
        free = nullptr;
        freeCount = 0;
    }
};
thread_local LocalPool t_pool;

/// Moves up to kBatch slots from the shared list to this thread's list.
void take_shared_slots() {
    PoolLock hold;
    for (size_t k = 0; k < kBatch && g_pool.free; ++k) {
        FreeSlot* s = g_pool.free;
        g_pool.free = s->next;
        g_pool.freeCount.fetch_sub(1, std::memory_order_relaxed);
        s->next = t_pool.free;
        t_pool.free = s;
        ++t_pool.freeCount;
    }
}

/// Moves kBatch slots from this thread's list to the shared one.
void give_shared_slots() {
    FreeSlot* first = t_pool.free;
    FreeSlot* last = first;
    for (size_t k = 1; k < kBatch; ++k) last = last->next;
    t_pool.free = last->next;
    t_pool.freeCount -= kBatch;
    PoolLock hold;
    last->next = g_pool.free;
    g_pool.free = first;
    g_pool.freeCount.fetch_add(kBatch, std::memory_order_relaxed);
}

/// Starts a new block for this thread.
void new_block() {
    // The block's first slot-sized piece links it to the blocks before.
    constexpr size_t slot = sizeof(Record);
    void* block = std::malloc(slot * (kSlotsPerBlock + 1));
    if (!block) throw std::bad_alloc();
    {
        PoolLock hold;
        *static_cast<void**>(block) = g_pool.blocks;
        g_pool.blocks = block;
    }
    t_pool.next = static_cast<unsigned char*>(block) + slot;
    t_pool.left = kSlotsPerBlock;
}

}  // namespace

void* Record::operator new(size_t size) {
    if (size != sizeof(Record)) return ::operator new(size);
    if (!t_pool.free && g_pool.freeCount.load(std::memory_order_relaxed) > 0) take_shared_slots();
    if (FreeSlot* s = t_pool.free) {
        t_pool.free = s->next;
        --t_pool.freeCount;
        return s;
    }
    if (t_pool.left == 0) new_block();
    void* p = t_pool.next;
    t_pool.next += sizeof(Record);
    --t_pool.left;
    return p;
}

void Record::operator delete(void* p, size_t size) noexcept {
    if (!p) return;
    if (size != sizeof(Record)) {
        ::operator delete(p);
        return;
    }
    FreeSlot* s = static_cast<FreeSlot*>(p);
    s->next = t_pool.free;
    t_pool.free = s;
    if (++t_pool.freeCount > kLocalFreeMax) give_shared_slots();
}

#endif  // QW_RECORDS_FROM_HEAP

// ---------------------------------------------------------------------------
// Subrecords.

namespace {

/// n bytes from the given arena, the subrecord's record's, or, for a
/// subrecord of no record (a temporary copy), from storage that lives for
/// the whole run and that merges on several threads share (such copies are
/// rare and small).
void* arena_alloc(SubRecord& sub, ByteArena* arena, size_t n, size_t align) {
    if (arena) return arena->alloc(n, align);
    if (sub.rootRecord) return sub.rootRecord->arena.alloc(n, align);
    static std::mutex lock;
    static ByteArena loose;
    std::lock_guard<std::mutex> hold(lock);
    return loose.alloc(n, align);
}

}  // namespace

PartState SubRecord::impliedPart(int i) const {
    const SubRecordLayout* read = g_layoutById[states_.here.impliedLayout];
    return PartState{(read->flags[i] & 1) ? uint8_t(PS_LOCKED) : states_.here.impliedCode, 0};
}

PartState* SubRecord::makeParts() {
    if (!states_.here.impliedLayout) return nullptr;
    // From the record's arena, as the reader would have made it (a detached
    // subrecord takes the shared one).
    const int n = partCount;
    auto* block = static_cast<PartState*>(
        arena_alloc(*this, nullptr, sizeof(PartState) * (size_t(n) + 1), alignof(PartState)));
    for (int i = 0; i < n; ++i) block[i + 1] = impliedPart(i);
    holdParts(block);
    return states_.parts;
}

uint8_t* subrecord_alloc_data(SubRecord& sub, uint32_t size, ByteArena* arena) {
    uint8_t* p = static_cast<uint8_t*>(arena_alloc(sub, arena, size_t(size) + 1, 1));
    sub.data = p;
    sub.size = size;
    return p;
}

namespace {

/// Gives the subrecord a data buffer of size + 1 bytes holding a copy of the
/// size bytes at `bytes` and the terminating zero. The buffer is not cleared
/// first, as every byte of it is written here.
uint8_t* subrecord_copy_data(SubRecord& sub, const uint8_t* bytes, uint32_t size, ByteArena& arena) {
    uint8_t* p = static_cast<uint8_t*>(arena.alloc_uninit(size_t(size) + 1));
    if (size) std::memcpy(p, bytes, size);
    p[size] = 0;
    sub.data = p;
    sub.size = size;
    return p;
}

/// Gives the subrecord an array of n part states {0, none} (none for n = 0)
/// from `arena`, or its record's, with the whole state's place before them.
void hold_parts(SubRecord& sub, int n, ByteArena* arena) {
    sub.partCount = static_cast<uint8_t>(n);
    if (!n) {
        sub.dropParts();
        return;
    }
    // alloc clears the array: all-zero bytes are {0, none}.
    sub.holdParts(static_cast<PartState*>(
        arena_alloc(sub, arena, sizeof(PartState) * (size_t(n) + 1), alignof(PartState))));
}

}  // namespace

void subrecord_alloc_parts(SubRecord& sub, ByteArena* arena) {
    hold_parts(sub, sub.layout() ? sub.layout()->fieldCount : 0, arena);
}

void set_part_states(SubRecord& sub, uint8_t code) {
    if (sub.layout()) {
        // Implied part states of the same layout stay implied: sources are
        // none either way.
        if (sub.setImpliedCode(code)) return;
        PartState* parts = sub.partsForWrite();
        for (int i = 0; i < sub.partCount; ++i)
            parts[i].state = (sub.layout()->flags[i] & 1) ? uint8_t(PS_LOCKED) : code;
    } else {
        sub.wholeState().state = code;
    }
}

void subrecord_fill(Record& record, SubRecord& slot, const uint8_t* data, uint32_t size, const SubRecordLayout* own,
                    const SubRecordLayout* kept, uint8_t code) {
    uint8_t* d = subrecord_copy_data(slot, data, size, record.arena);
    if (own) {
        for (int i = 0; i < own->fieldCount; ++i) {
            if (own->fieldNames[i][0] != 's') continue;
            uint8_t* f = d + own->offsets[i];
            uint32_t w = own->widths[i];
            uint8_t* z = static_cast<uint8_t*>(std::memchr(f, 0, w));
            if (z) std::memset(z, 0, w - (z - f));
        }
    }
    subrecord_set_layout(slot, kept);
    // The whole state stands for the subrecord while it has no layout, and
    // keeps what it was given then when its block gives it one.
    if (!own || !kept) slot.wholeState().state = code;
    if (!kept) {
        slot.dropParts();
        slot.partCount = 0;
        return;
    }
    // The part states stay implied until one is written (most never are).
    slot.partCount = static_cast<uint8_t>(kept->fieldCount);
    if (slot.partCount)
        slot.impliedParts(slot.layoutId, code);
    else
        slot.dropParts();
}

void subrecord_from_raw(Record& record, SubRecord& slot, const uint8_t* raw, size_t avail) {
    int32_t index = slot.index;
    slot = SubRecord{};
    slot.index = index;
    slot.rootRecord = &record;
    if (avail < 8) {
        // Not even a subrecord header: an empty subrecord of whatever tag
        // bytes there are keeps the model consistent; the reader reports it.
        if (avail >= 4) slot.type = Tag::from_bytes(raw);
        subrecord_alloc_data(slot, 0);
        return;
    }
    slot.type = Tag::from_bytes(raw);
    uint32_t size;
    std::memcpy(&size, raw + 4, 4);
    if (size > avail - 8) size = static_cast<uint32_t>(avail - 8);
    if (toggle_renamed_tag(slot.type, false) > 0) slot.writeState = 2;
    // On its own the subrecord heads its block.
    const SubRecordLayout* layout = layout_find(slot.type, size, record.type, slot.type);
    subrecord_fill(record, slot, raw + 8, size, layout, layout, PS_LOADED);
}

void subrecord_copy(SubRecord& dest, const SubRecord& src, ByteArena& arena) {
    dest.type = src.type;
    dest.fromMaster = src.fromMaster;
    dest.writeState = src.writeState;
    dest.topLevel = src.topLevel;
    dest.source = src.source;
    dest.wholeState() = src.wholeState();
    dest.auxWord = src.auxWord;
    dest.setSavedObjectIndex(src.savedObjectIndex());
    dest.blockPrev = src.blockPrev;
    dest.blockNext = src.blockNext;
    dest.index = src.index;
    dest.setMasterIndex(src.masterIndex());
    subrecord_set_layout(dest, src.layout());
    dest.rootRecord = nullptr;
    if (src.data) {
        subrecord_copy_data(dest, src.data, src.size, arena);
    } else {
        subrecord_alloc_data(dest, src.size, &arena);
    }
    dest.partCount = 0;
    dest.dropParts();
    if (src.layout() && src.partsMade()) {
        hold_parts(dest, src.partCount, &arena);
        if (PartState* parts = dest.partsForWrite())
            std::memcpy(parts, src.madeParts(), sizeof(PartState) * src.partCount);
    } else if (src.layout() && src.hasParts()) {
        // Still implied: the copy implies the same ones.
        dest.partCount = src.partCount;
        dest.copyImpliedParts(src);
    }
    dest.setOlderVersion(src.olderVersion() ? subrecord_copy_new(*src.olderVersion(), arena) : nullptr);
}

std::unique_ptr<SubRecord> subrecord_copy_new(const SubRecord& src, ByteArena& arena) {
    auto copy = std::make_unique<SubRecord>();
    subrecord_copy(*copy, src, arena);
    return copy;
}

namespace {

/// A record with the ID, header fields and marks of `record` and no
/// subrecords.
std::unique_ptr<Record> record_copy_shell(const Record& record) {
    auto r = std::make_unique<Record>();
    std::memcpy(r->id, record.id, sizeof r->id);
    r->type = record.type;
    r->dataSize = record.dataSize;
    r->header1 = record.header1;
    r->flags = record.flags;
    r->writeState = record.writeState;
    r->mark = record.mark;
    r->groupCount = record.groupCount;
    return r;
}

}  // namespace

void record_copy_subrecords(Record& dest, const Record& record) {
    size_t bytes = 0;
    for (const SubRecord& s : record.subRecords)
        bytes += s.size + 1 + (s.partsMade() ? sizeof(PartState) * (s.partCount + 1) : 0) + alignof(PartState);
    dest.arena.reserve(bytes ? bytes : 1);
    dest.subRecords.resize(record.subRecords.size());
    for (size_t i = 0; i < record.subRecords.size(); ++i) {
        subrecord_copy(dest.subRecords[i], record.subRecords[i], dest.arena);
        dest.subRecords[i].rootRecord = &dest;
    }
}

std::unique_ptr<Record> record_copy(const Record& record) {
    auto r = record_copy_shell(record);
    record_copy_subrecords(*r, record);
    return r;
}

SubRecord& record_new_subrecord(Record& record) {
    record.subRecords.emplace_back();
    SubRecord& s = record.subRecords.back();
    s.rootRecord = &record;
    s.index = record.subCount() - 1;
    return s;
}

SubRecord& record_append_subrecord(Record& record, const SubRecord& src) {
    // The source may be an element of this very record, whose array moves
    // when it grows: copy into a detached slot first.
    SubRecord copy;
    subrecord_copy(copy, src, record.arena);
    record.subRecords.push_back(std::move(copy));
    SubRecord& s = record.subRecords.back();
    s.index = record.subCount() - 1;
    s.rootRecord = &record;
    s.blockPrev = s.blockNext = -1;
    return s;
}

void esm_make_room(ESM& esm) {
    int cap = esm.recordCapacity();
    if (esm.recordCount + 1 < cap) return;
    int grown = cap < 16 ? cap + 1 : cap + cap / 10;
    if (grown < esm.recordCount + 2) grown = esm.recordCount + 2;
    esm.records.resize(grown);
}

Record* esm_append_shell(ESM& esm, const Record& record) {
    esm_make_room(esm);
    auto copy = record_copy_shell(record);
    copy->esm = &esm;
    Record* r = copy.get();
    esm.records[esm.recordCount++] = std::move(copy);
    if (esm.appendLog) esm.appendLog->push_back(r);
    return r;
}

Record* esm_append_record(ESM& esm, const Record& record) {
    esm_make_room(esm);
    auto copy = record_copy(record);
    copy->prev = copy->next = nullptr;
    copy->esm = &esm;
    Record* r = copy.get();
    esm.records[esm.recordCount++] = std::move(copy);
    if (esm.appendLog) esm.appendLog->push_back(r);
    return r;
}

Record* esm_adopt_record(ESM& esm, std::unique_ptr<Record> record) {
    esm_make_room(esm);
    record->esm = &esm;
    Record* r = record.get();
    esm.records[esm.recordCount++] = std::move(record);
    if (esm.appendLog) esm.appendLog->push_back(r);
    return r;
}

// True when the MAST subrecord names the master of a list entry. A list
// keeps 79 characters of a name, so the MAST's text is compared as far.
static bool mast_names(const SubRecord& mast, const std::string& name) {
    if (!mast.type.is("MAST") || !mast.data) return false;
    return std::string_view(mast.text(), strnlen(mast.text(), std::min<size_t>(mast.size, 79))) == name;
}

namespace {
/// Where this thread's masters to be added back go instead of the header.
thread_local std::vector<MasterEntry>* t_deferredMasters = nullptr;
}  // namespace

void master_add_back_defer(std::vector<MasterEntry>* list) { t_deferredMasters = list; }

void master_add_back(ESM& esm, const MasterEntry& entry) {
    Record* header = esm.header;
    if (!header) return;
    for (SubRecord& s : header->subRecords)
        if (mast_names(s, entry.name)) return;
    SourceId label = source_intern("{Reference Added Back, FRMR reference}");
    SubRecord& mast = record_new_subrecord(*header);
    mast.type = Tag("MAST");
    uint8_t* d = subrecord_alloc_data(mast, static_cast<uint32_t>(entry.name.size() + 1));
    std::memcpy(d, entry.name.data(), entry.name.size());
    mast.source = label;
    subrecord_set_layout(mast, layout_find(mast));
    subrecord_alloc_parts(mast);
    set_part_states(mast, PS_CHANGED);
    int mastIndex = mast.index;
    SubRecord& data = record_new_subrecord(*header);
    data.type = Tag("DATA");
    uint8_t* dd = subrecord_alloc_data(data, 8);
    std::memcpy(dd, &entry.value, 4);
    data.source = label;
    data.topLevel = 0;
    data.blockPrev = mastIndex;
    header->subRecords[mastIndex].blockNext = data.index;
    subrecord_set_layout(data, layout_find(data));
    subrecord_alloc_parts(data);
    set_part_states(data, PS_CHANGED);
    header->writeState = 0;
}

SubRecord* keep_subrecord(SubRecord* sub) {
    if (!sub) return nullptr;
    Record* record = sub->rootRecord;
    if (!record) return sub;
    ESM* esm = record->esm;
    int markDelete = esm ? esm->markDelete : 0;
    if (markDelete == 0 && sub->writeState == 0) return sub;
    int index = sub->index;

    record->writeState = 0;
    if (record->type.is("INFO")) {
        Record* head = record;
        for (int guard = 0; head->prev && guard < (1 << 24); ++guard) head = head->prev;
        head->writeState = 0;
    }
    // The member itself and everything before it up to the head.
    std::vector<SubRecord>& subs = record->subRecords;
    int n = record->subCount();
    int cur = index;
    for (int steps = 0; cur >= 0 && cur < n && steps <= n; ++steps) {
        subs[cur].writeState = 0;
        cur = subs[cur].blockPrev;
    }

    if (esm && sub->source) {
        const char* src = source_name(subs[index].source);
        if (src && *src && master_list_value(esm->masters, src) > 0) {
            SubRecord* head = block_head(&subs[index]);
            if (head && head->type.is("FRMR") && head->masterIndex() >= 0 &&
                head->masterIndex() < static_cast<int>(esm->masters.size())) {
                const MasterEntry& entry = esm->masters[head->masterIndex()];
                if (entry.name == esm->fileName) {
                    if (head->size >= 4) head->data[3] = 0;
                } else if (t_deferredMasters) {
                    t_deferredMasters->push_back(entry);
                } else {
                    master_add_back(*esm, entry);
                }
            }
        }
    }
    return &record->subRecords[index];
}

// ---------------------------------------------------------------------------
// Freeing.

static void free_one(SubRecord& sub) {
    if (g_settings.debugLevel >= 2)
        error_printf("%s DATA (%08lx)\n", sub.type.text(),
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sub.data)));
    sub.data = nullptr;
    sub.dropParts();
    sub.partCount = 0;
}

void subrecord_free(SubRecord& sub) {
    free_one(sub);
    // Iterative, so that a long chain of versions cannot exhaust the stack.
    std::unique_ptr<SubRecord> older = sub.takeOlderVersion();
    while (older) {
        if (g_settings.debugLevel >= 2) error_printf("DEFAULT - ");
        free_one(*older);
        older = older->takeOlderVersion();
    }
}

void record_free(std::unique_ptr<Record>& record) {
    if (!record) return;
    if (g_settings.debugLevel >= 2) error_printf("Record: %s\n", record->id);
    for (SubRecord& s : record->subRecords) subrecord_free(s);
    record.reset();
}

void esm_free(std::unique_ptr<ESM>& esm) {
    if (!esm) return;
    if (g_settings.debugLevel < 2) {
        esm_free_quietly(esm);
        return;
    }
    error_printf("Freeing ESM **\n");
    for (auto& r : esm->records)
        if (r) record_free(r);
    error_printf("** Freeing ESM structures\n");
    esm.reset();
}

void esm_free_quietly(std::unique_ptr<ESM>& esm) {
    if (!esm) return;
    for (auto& r : esm->records) {
        if (!r) continue;
        // Chains of versions one link at a time, so that a long chain
        // cannot exhaust the stack.
        for (SubRecord& s : r->subRecords)
            for (auto older = s.takeOlderVersion(); older;) older = older->takeOlderVersion();
        r.reset();
    }
    esm.reset();
}

// ---------------------------------------------------------------------------
// Master lists.

void master_list_add(MasterList& list, std::string_view name, int32_t value) {
    if (name.empty()) return;
    if (name.size() > 79) name = name.substr(0, 79);
    list.push_back(MasterEntry{std::string(name), value});
}

void master_list_merge(MasterList& dest, const MasterList& src) {
    for (const MasterEntry& e : src)
        if (master_list_value(dest, e.name) == -1 && e.value != -1)
            master_list_add(dest, e.name, e.value);
}

int32_t master_list_value(const MasterList& list, std::string_view name) {
    int i = master_list_index(list, name);
    return i < 0 ? -1 : list[i].value;
}

int master_list_index(const MasterList& list, std::string_view name) {
    if (name.empty()) return -1;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) return static_cast<int>(i);
    return -1;
}

const MasterEntry* master_list_by_value(const MasterList& list, int32_t value) {
    for (const MasterEntry& e : list)
        if (e.value == value) return &e;
    return nullptr;
}
