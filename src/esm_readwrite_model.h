// The data model of TES3 data: four-character tags, source names, the byte
// arena, part states, subrecords, records, master entries and the ESM, with
// their small accessors, and the shared failure path. It includes only
// standard headers.
//
// The layers of the program; a file includes headers of its own layer and of
// the layers below it only:
//   1. this model (esm_readwrite_model.h) and the run settings (settings.h);
//   2. the built-in tables of subrecord layouts and block orders (attached);
//   3. text search, the one record order and lookup by ID, the thread helper
//      and the selection patterns (sort, sort_pattern);
//   4. the model operations and master lists (esm_readwrite), the subrecord
//      toolbox (subrecord), the reader (esm_readwrite_read), record identity
//      (esm_readwrite_id), file access (esm_readwrite_file) and the
//      single-record fix-ups (esm_readwrite_fixup);
//   5. queries and the report of changes (query, query_report);
//   6. the merge and the fix-ups over whole files (merge, merge_rules,
//      merge_delete, merge_pathgrid, merge_refindex, merge_fixscript,
//      merge_patch, merge_parallel, info, clash_id);
//   7. the writer (esm_readwrite_write), which runs the fix-ups of layer 6 in
//      its counting pass;
//   8. the landmass tools and the game's settings files (landmass, read_ini,
//      read_ini_cfg);
//   9. the options (flags*) and the program (main, main_run, main_exit).
//
// Storage design: every Record owns one chunked byte arena that holds the
// data buffers and part-state arrays of all its subrecords, so that reading a
// file costs one allocation per record rather than several per subrecord.
// Arena chunks never move, so `data` and part-state pointers stay valid while
// the subrecord array itself is reallocated. A subrecord with an array of
// part states keeps its whole state in the arena right before them, so that
// the two share one pointer's room in the subrecord; the array is made only
// when a part state is first written (until then the states a reader gave
// are implied by the layout). Data that grows is moved to a new
// place in the arena (the old bytes stay unused until the record is freed).
// Subrecords refer to each other by index into their record's array.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SubRecordLayout;
struct Record;
struct ESM;

// ---------------------------------------------------------------------------
// Failure path for broken internal invariants and allocation failures.

/// Stops the program at once, naming the module and line of the failed check.
[[noreturn]] void fatal_error(const char* module, int line, const char* what);

#define QW_ASSERT(cond, module)                                    \
    do {                                                           \
        if (!(cond)) fatal_error((module), __LINE__, #cond);       \
    } while (0)

/// Writes a message to standard error after flushing standard output, so the
/// two streams interleave in order.
void error_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/// Sends this thread's error_printf output to the end of `buffer` instead of
/// standard error (nullptr: to standard error again), so that work done on
/// several threads can have its messages printed later in a fixed order.
void error_capture(std::string* buffer);

/// What a thread printed while its output was held back (see output_hold):
/// the pieces in the order they were made, each with its stream, the NPC
/// records its reading counted, and whether it read a damaged input.
struct HeldOutput {
    struct Piece {
        bool toStderr = false;
        std::string text;
    };
    std::vector<Piece> pieces;
    int npcCount = 0;
    bool inputDamaged = false;
};
/// Holds back this thread's messages (error_printf, unless error_capture
/// takes them), its reading progress (progress_char) and the NPC count of
/// its reading in `held` (nullptr: print and count as usual), so that a file
/// read ahead on another thread prints and counts where reading it in turn
/// would.
void output_hold(HeldOutput* held);
/// Prints held output as it would have been printed and adds its NPC count.
void output_replay(const HeldOutput& held);
/// True while this thread's output is held back (see output_hold).
bool output_is_held();
/// The stream this thread writes its standard output text to: standard
/// output, or, while its output is held back, an unbuffered stream whose
/// every write goes onto the end of the held output, in order with the
/// messages held with it.
std::FILE* out_stream();
/// One character of reading progress on standard output, or held back.
void progress_char(char c);
/// Progress text on standard output, flushed at once, or held back.
void progress_text(const char* text);
/// The NPC count that reading adds to: the run's, or the held output's.
int& npc_count_sink();
/// Notes that an input had to be cut or partly left out: the run's exit
/// status becomes 1 (when the output is held back, once it is replayed).
void note_input_damaged();

// ---------------------------------------------------------------------------
// Four-character tags.

/// A 4-character record or subrecord tag, followed by a zero byte so that it
/// also reads as a zero-terminated text.
struct Tag {
    char c[5] = {0, 0, 0, 0, 0};

    constexpr Tag() = default;
    /// From a text of up to 4 characters; shorter texts are zero-padded.
    constexpr Tag(const char* s) {
        for (int i = 0; i < 4 && s && s[i]; ++i) c[i] = s[i];
    }
    /// From 4 raw bytes (a file's tag field).
    static Tag from_bytes(const void* p) {
        Tag t;
        std::memcpy(t.c, p, 4);
        return t;
    }
    const char* text() const { return c; }
    std::string_view view() const { return std::string_view(c, 4); }
    uint32_t value() const {
        uint32_t v;
        std::memcpy(&v, c, 4);
        return v;
    }
    bool operator==(const Tag& o) const { return std::memcmp(c, o.c, 4) == 0; }
    bool operator!=(const Tag& o) const { return !(*this == o); }
    /// True when the first 4 characters equal the given text.
    bool is(const char* s) const { return *this == Tag(s); }
};

// ---------------------------------------------------------------------------
// Source names: the file names and fixed labels that supply subrecords. They
// live for the whole run; subrecords and part states refer to them by a small
// id so that a part state costs four bytes.

using SourceId = uint16_t;  // 0 = none

/// Returns the id of the text (interned by content); 0 for none.
SourceId source_intern(const char* text);
SourceId source_intern(std::string_view text);
/// The text of a source id, or nullptr for 0.
const char* source_name(SourceId id);

// ---------------------------------------------------------------------------
// Byte arena.

/// A chunked bump allocator. Chunks never move; everything is released with
/// the arena.
class ByteArena {
public:
    ByteArena() = default;
    ByteArena(ByteArena&&) noexcept = default;
    ByteArena& operator=(ByteArena&&) noexcept = default;
    ByteArena(const ByteArena&) = delete;
    ByteArena& operator=(const ByteArena&) = delete;

    /// Returns n zeroed bytes aligned to `align` (a power of two).
    void* alloc(size_t n, size_t align = 1);
    /// Like alloc, but the n bytes are left as they are: for a caller that
    /// writes every one of them at once (a copy), so they are not cleared
    /// first. Alignment padding before them is zeroed.
    void* alloc_uninit(size_t n, size_t align = 1);
    /// Makes sure the next allocations totalling n bytes fit in one chunk.
    void reserve(size_t n);
    /// Bytes held by the arena's chunks.
    size_t capacity() const { return total_; }

private:
    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    uint8_t* cur_ = nullptr;
    size_t left_ = 0;
    size_t total_ = 0;
};

// ---------------------------------------------------------------------------
// The model.

/// Part state codes.
enum : uint8_t {
    PS_LOADED = 0,
    PS_RENUMBERED = 1,
    PS_MASTER_VALUE = 2,
    PS_CHANGED = 3,
    PS_LOCKED = 4,
    PS_DIALOG_LINK = 6,
};

/// The change state of one field of a subrecord (or of a whole layout-less
/// subrecord), and the file whose value it now holds.
struct PartState {
    uint8_t state = 0;
    SourceId source = 0;
};

struct SubRecord;

/// The layouts by 16-bit id, so that a subrecord names its layout in two bytes
/// instead of a pointer. Id 0 is no layout; the built-in table takes the ids
/// from 1 in table order, and a layout from elsewhere gets the next free id
/// when it is first set (see subrecord_set_layout).
inline const SubRecordLayout* g_layoutById[65536] = {};

/// The rarely present part of a subrecord: the fields only FRMR needs and the
/// chain of older versions. Most subrecords have none, so they carry only a
/// pointer to it, which moves with the subrecord through every insertion,
/// erasure, swap and sort of its record's `subRecords`.
struct SubRecordSide {
    uint32_t savedObjectIndex = 0;  // FRMR: first word before renumbering
    /// FRMR: entry of the ESM's masters, when it is outside -1..254 (the
    /// subrecord holds the usual ones itself, see SubRecord::masterIndex).
    int32_t masterIndex = -1;
    /// Earlier versions supplied by master files, newest first. Their data
    /// lives in the arena of the record that owns the chain's head.
    std::unique_ptr<SubRecord> olderVersion;
};

/// One subrecord, an element of its record's `subRecords`.
///
/// Kept small, as a large file has over a million of them: the three flags
/// are bit fields of one byte, the whole state and the implied part states
/// share their eight bytes with the pointer to the part states (see
/// `hasParts`, `wholeState`), and a reference's
/// master entry takes a spare byte instead of side storage.
struct SubRecord {
    Tag type;
    uint8_t fromMaster : 1 = 0;  // 1 when read from a master file
    uint8_t writeState : 2 = 0;  // 0 written, 1 left out, 2 renamed (disguised tag)
    uint8_t topLevel : 1 = 1;    // 1 standalone or block head; 0 member or hidden

private:
    uint8_t statesHeld_ : 1 = 0;    // 1 while states_ points to part states
    uint8_t masterInSide_ : 1 = 0;  // 1 while side->masterIndex holds the master entry

public:
    uint8_t partCount = 0;    // fields of `layout` (0 without layout)

private:
    uint8_t masterPlusOne_ = 0;  // masterIndex() + 1 unless masterInSide_

public:
    SourceId source = 0;      // file that supplied it; 0 for none
    uint16_t layoutId = 0;    // the layout's id in g_layoutById; 0 for none
    uint32_t size = 0;        // bytes of data
    uint32_t auxWord = 0;     // sort key / MAST removal mark / INAM chain marks
    int32_t blockPrev = -1;   // index of previous block member, -1 at the head
    int32_t blockNext = -1;   // index of next block member, -1 at the tail
    int32_t index = 0;        // own position in rootRecord->subRecords
    uint8_t* data = nullptr;  // size + 1 bytes, the last one zero (arena-owned)
    Record* rootRecord = nullptr;
    std::unique_ptr<SubRecordSide> side;  // nullptr while all its fields are at their defaults

    SubRecord() = default;
    SubRecord(SubRecord&&) noexcept = default;
    SubRecord& operator=(SubRecord&&) noexcept = default;

    // Part states. A subrecord read from a file holds no array of them until
    // one is written: until then each reads as the reader set it (locked
    // fields PS_LOCKED, the others one code, sources none), worked out from
    // the layout it was read with. Most subrecords never change, and their
    // arrays were a sixth of a large file's memory. Readers below never make
    // the array; the ...ForWrite accessors make it on first use.

    /// True when the subrecord has partCount part states, made or still
    /// implied (the array a reader can read from partAt).
    bool hasParts() const { return statesHeld_ || states_.here.impliedLayout; }
    /// True once the array of part states exists.
    bool partsMade() const { return statesHeld_; }
    /// The array of part states when it exists (read only), else nullptr.
    const PartState* madeParts() const { return statesHeld_ ? states_.parts : nullptr; }
    /// Part state i (0 <= i < partCount) of a subrecord with part states.
    PartState partAt(int i) const { return statesHeld_ ? states_.parts[i] : impliedPart(i); }
    /// The part state of field i, or the whole state without a layout, for
    /// an index outside the fields, or without part states.
    PartState partState(int i) const {
        return layoutId && i >= 0 && i < partCount && hasParts() ? partAt(i) : wholeState();
    }
    /// The state of the subrecord as a whole: what stands for it while it has
    /// no layout, kept while a layout gives it part states. Without an array
    /// of part states it is held in place; with one, in the arena just
    /// before it. Writing it never makes the array.
    PartState& wholeState() { return statesHeld_ ? states_.parts[-1] : states_.here.whole; }
    const PartState& wholeState() const { return statesHeld_ ? states_.parts[-1] : states_.here.whole; }

    const char* text() const { return reinterpret_cast<const char*>(data); }

    /// The partCount part states for writing, made in the arena of the
    /// record (see makeParts) if they were still implied; nullptr for none.
    PartState* partsForWrite() { return statesHeld_ ? states_.parts : makeParts(); }
    /// Part state i for writing as partState reads it: the part state
    /// (making the array) or the whole state.
    PartState& partForWrite(int i) {
        return layoutId && i >= 0 && i < partCount && hasParts() ? partsForWrite()[i] : wholeState();
    }

    /// Takes part states from `block`, which holds one state more than the
    /// parts (arena-owned, at least two states): the first one takes the
    /// whole state, the parts follow it.
    void holdParts(PartState* block) {
        block[0] = wholeState();
        states_.parts = block + 1;
        statesHeld_ = 1;
    }
    /// Gives the subrecord, whose partCount fields are those of layout
    /// `layoutIdRead`, the part states a reader sets without making them:
    /// locked fields PS_LOCKED, the others `code`, sources none. An array
    /// held before is let go of; the whole state is kept.
    void impliedParts(uint16_t layoutIdRead, uint8_t code) {
        dropParts();
        states_.here.impliedLayout = layoutIdRead;
        states_.here.impliedCode = code;
    }
    /// Sets every implied part state to `code` (locked fields stay locked)
    /// when they are implied by the subrecord's own layout; false otherwise.
    bool setImpliedCode(uint8_t code) {
        if (statesHeld_ || !states_.here.impliedLayout || states_.here.impliedLayout != layoutId) return false;
        states_.here.impliedCode = code;
        return true;
    }
    /// Gives this subrecord the implied part states of o (!o.partsMade()),
    /// keeping its own whole state; the caller sets partCount.
    void copyImpliedParts(const SubRecord& o) {
        impliedParts(o.states_.here.impliedLayout, o.states_.here.impliedCode);
    }
    /// Lets go of the part states, made or implied (hasParts() is false
    /// after it); the whole state is kept.
    void dropParts() {
        const PartState whole = wholeState();
        states_.here = InPlace{};
        states_.here.whole = whole;
        statesHeld_ = 0;
    }
    /// Takes the whole state and the part states of o for a stand-in that
    /// differs from o only in its data. An array of part states, and with it
    /// the whole state, is then shared with o; otherwise the whole state and
    /// the implied part states are a copy.
    void shareStates(const SubRecord& o) {
        if (o.statesHeld_) {
            states_.parts = o.states_.parts;
        } else {
            states_.here = o.states_.here;
        }
        statesHeld_ = o.statesHeld_;
    }

    /// The layout of the data, nullptr for none (set by subrecord_set_layout).
    const SubRecordLayout* layout() const { return g_layoutById[layoutId]; }
    uint32_t savedObjectIndex() const { return side ? side->savedObjectIndex : 0; }
    /// FRMR: the entry of the ESM's masters, -1 for none.
    int32_t masterIndex() const { return masterInSide_ ? side->masterIndex : int32_t(masterPlusOne_) - 1; }
    /// The newest older version, nullptr for none.
    SubRecord* olderVersion() const { return side ? side->olderVersion.get() : nullptr; }
    void setSavedObjectIndex(uint32_t v) {
        if (side || v != 0) side_for_write().savedObjectIndex = v;
    }
    void setMasterIndex(int32_t v) {
        if (v >= -1 && v <= 254) {
            masterPlusOne_ = static_cast<uint8_t>(v + 1);
            masterInSide_ = 0;
            if (side) side->masterIndex = -1;
        } else {
            side_for_write().masterIndex = v;
            masterInSide_ = 1;
        }
    }
    void setOlderVersion(std::unique_ptr<SubRecord> v) {
        if (side || v) side_for_write().olderVersion = std::move(v);
    }
    /// Detaches and returns the older-version chain.
    std::unique_ptr<SubRecord> takeOlderVersion() {
        return side ? std::move(side->olderVersion) : nullptr;
    }

private:
    /// Without an array: the whole state, and the layout (0: no part
    /// states) and code of the implied part states.
    struct InPlace {
        PartState whole = {};
        uint16_t impliedLayout = 0;
        uint8_t impliedCode = 0;
    };
    /// The states in place, or (statesHeld_) the array of part states.
    union States {
        InPlace here = {};
        PartState* parts;
    } states_;
    static_assert(sizeof(InPlace) <= sizeof(PartState*), "in-place states take the pointer's room");

    /// Implied part state i (computed from the layout's lock flags).
    PartState impliedPart(int i) const;
    /// Makes the array of implied part states (nullptr without part states).
    PartState* makeParts();

    SubRecordSide& side_for_write() {
        if (!side) side = std::make_unique<SubRecordSide>();
        return *side;
    }
};

// A large file has over a million subrecords: a field added here costs
// megabytes, so the size is checked (on 64-bit builds).
static_assert(sizeof(void*) != 8 || sizeof(SubRecord) <= 64, "SubRecord grew past 64 bytes");

/// One TES3 record.
struct Record {
    char id[81] = {0};       // built by record_make_id
    Tag type;
    uint32_t dataSize = 0;   // header word 2 as read; recomputed by the writer
    uint32_t header1 = 0;    // header word 3
    uint32_t flags = 0;      // header word 4
    int writeState = 0;      // 0 written, 1 left out
    int mark = 0;            // scratch counter (dialogue chains, land moves)
    int groupCount = 0;      // on a group head: records attached after it
    std::vector<SubRecord> subRecords;  // file order; index == position
    Record* prev = nullptr;  // group or cell chain links
    Record* next = nullptr;
    ESM* esm = nullptr;
    Record* groupHead = nullptr;
    Record* infoPrev = nullptr;
    Record* infoNext = nullptr;
    ByteArena arena;         // storage of the subrecords' data and parts

    int subCount() const { return static_cast<int>(subRecords.size()); }

    /// Records come from blocks of many side by side instead of one heap
    /// block each next to its data: walks over all records of a large file
    /// then touch a few pages instead of one or two per record.
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size) noexcept;
};

/// The subrecord at `index` of the record, or nullptr without a record or
/// for an index outside the array (links read from a file or left by a merge
/// may point anywhere).
inline SubRecord* subrecord_at(Record* record, int32_t index) {
    if (!record || index < 0 || index >= record->subCount()) return nullptr;
    return &record->subRecords[static_cast<size_t>(index)];
}

/// One {name, value} entry of a MasterList.
struct MasterEntry {
    std::string name;  // at most 79 characters
    int32_t value = 0;
};

/// Master files with their sizes, land texture numbers, or their renumbering.
/// An empty list stands for "none".
using MasterList = std::vector<MasterEntry>;

/// Prepared lookup keys of an ESM's sorted runs (kept by the record sort).
struct RecordLookupIndex;

/// One entry of the ID clash table.
struct ClashEntry {
    Tag type;
    char recordId[81] = {0};
    Record* record = nullptr;
};

/// One loaded file, or the accumulated result of merging several files.
struct ESM {
    Record* header = nullptr;
    /// All records; records.size() is the capacity, slots from recordCount on
    /// are empty.
    std::vector<std::unique_ptr<Record>> records;
    int recordCount = 0;
    std::string fileName;   // base name of the file; empty after --reference
    int fileSize = 0;
    MasterList masters;
    MasterList landTextures;
    MasterList landTextureRemap;
    int isMaster = 0;
    int markDelete = 0;
    int objectIndexCounter = 0;
    int sortedCount = 0;
    int sortedEnd = 0;
    /// The records' keys in the order of the sorted runs, so that a lookup
    /// reads one compact array instead of records spread over the heap.
    /// Valid only for the runs it was made for.
    std::shared_ptr<RecordLookupIndex> lookupIndex;
    std::vector<ClashEntry> clashList;
    std::string loadLog;    // one line per input given to the load loop
    /// While set, every record appended to the ESM is also added here.
    std::vector<Record*>* appendLog = nullptr;

    int recordCapacity() const { return static_cast<int>(records.size()); }
};
