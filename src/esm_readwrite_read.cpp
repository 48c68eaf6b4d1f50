// The reader: turns a TES3 file image into an ESM with its records,
// subrecords, layouts, blocks, dialogue groups, IDs, master list, land
// texture list, sources and cell chains.
//
// Every size a file states is checked against the bytes that are really
// there. Broken input is cut to what is present, reported with one line
// naming the file and the byte offset, and everything read before is kept.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "attached.h"
#include "esm_readwrite.h"
#include "settings.h"
#include "sort.h"
#include "subrecord.h"

namespace {

/// Where a record comes from, for messages.
struct ParseContext {
    const char* fileName;  // base name of the file, or a label
    size_t offset;         // byte offset of the record in the file
};

uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/// Signed 32-bit word k of the data; bytes past the data's end read as 0.
int32_t word_at(const SubRecord& s, size_t k) {
    uint8_t b[4] = {0, 0, 0, 0};
    size_t start = k * 4;
    if (s.data && start < s.size) std::memcpy(b, s.data + start, std::min<size_t>(4, s.size - start));
    int32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

SubRecord* first_of(Record& r, const char* tag) {
    Tag t(tag);
    for (SubRecord& s : r.subRecords)
        if (s.type == t) return &s;
    return nullptr;
}

/// attach_rule_matches behind a small cache: a file asks the same few
/// questions hundreds of thousands of times, and the rules never change.
/// An empty record type asks at record level. One cache per thread, as the
/// records of a large file are parsed on several.
bool attaches(Tag recordType, bool recordLevel, Tag leader, Tag tag) {
    struct Slot {
        uint32_t type, leader, tag;
        uint8_t answer;  // bit 0 the answer, bit 1 the record-level flag, bit 2 set when filled
    };
    static thread_local Slot cache[4096];  // all zero: every slot empty
    const uint32_t t = recordType.value(), l = leader.value(), g = tag.value();
    uint32_t h = t * 0x9E3779B1u ^ l * 0x85EBCA77u ^ g * 0xC2B2AE3Du ^ (recordLevel ? 0x27d4eb2fu : 0);
    h ^= h >> 15;
    Slot& slot = cache[h & 4095];
    const uint8_t level = recordLevel ? 2 : 0;
    if ((slot.answer & 4) && (slot.answer & 2) == level && slot.type == t && slot.leader == l && slot.tag == g)
        return slot.answer & 1;
    bool answer = attach_rule_matches(recordLevel ? nullptr : recordType.text(), leader.text(), tag.text());
    slot.type = t;
    slot.leader = l;
    slot.tag = g;
    slot.answer = static_cast<uint8_t>(4 | level | (answer ? 1 : 0));
    return answer;
}

/// A tag as a message shows it: its four bytes, each one that is not a
/// printable character (a zero byte, a line break) as "?", so that a
/// damaged tag can neither cut the message short nor break its line.
struct ShownTag {
    char c[5] = {0, 0, 0, 0, 0};
    explicit ShownTag(Tag t) {
        for (int i = 0; i < 4; ++i) {
            unsigned char b = static_cast<unsigned char>(t.c[i]);
            c[i] = b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '?';
        }
    }
};

/// The one-line report of broken input.
void report(const ParseContext& ctx, size_t offset, const char* what) {
    error_printf("ERROR: %s - byte %zu: %s\n", ctx.fileName, offset, what);
}

/// Strips the damage figures ("Iron Arrow 1-5") from arrow and bolt names.
void strip_ammo_damage(Record& r) {
    SubRecord* wpdt = first_of(r, "WPDT");
    SubRecord* fnam = first_of(r, "FNAM");
    if (!wpdt || !fnam || !fnam->data) return;
    const uint8_t* typeField = field_pointer(wpdt, 2);
    if (!typeField || field_width(wpdt, 2) < 2) return;
    uint16_t type;
    std::memcpy(&type, typeField, 2);
    if (type != 12 && type != 13) return;
    size_t len = strnlen(fnam->text(), fnam->size);
    size_t end = len;
    while (end > 0) {
        char c = static_cast<char>(fnam->data[end - 1]);
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != ' ' && c != '-') break;
        --end;
    }
    if (end == 0 || end == len) return;  // made only of such characters, or none to strip
    std::memset(fnam->data + end, 0, len - end);
}

/// Prints a record that ended up without a usable ID, unprintable bytes as ?.
/// One message, so that it can be held back with the others of its thread.
void report_lacking_id(const Record& r, const uint8_t* data, size_t n) {
    std::string line;
    line.reserve(n);
    // A zero byte is not printable, so the line holds none and prints whole.
    for (size_t i = 0; i < n; ++i) line.push_back(std::isprint(data[i]) ? static_cast<char>(data[i]) : '?');
    error_printf("Lacking ID - \"%s\n%s\"\n\n", r.id, line.c_str());
}

/// record_parse with a context for messages and the source of the
/// subrecords (0 for none); every NPC_ raises `npcCount`. `damaged`, when
/// given, is set when anything of the record had to be cut (its data part, a
/// subrecord, a subrecord header). Touches no shared state but read-only
/// tables and settings, so records can be parsed on several threads at once.
std::unique_ptr<Record> parse_record(const uint8_t* raw, size_t avail, int32_t& largestFirstWord,
                                     int fromMaster, SourceId source, const ParseContext& ctx, int& npcCount,
                                     bool* damaged = nullptr) {
    auto rec = std::make_unique<Record>();
    Record& r = *rec;
    uint8_t head[16] = {0};
    std::memcpy(head, raw, std::min<size_t>(16, avail));
    r.type = Tag::from_bytes(head);
    r.dataSize = load_u32(head + 4);
    r.header1 = load_u32(head + 8);
    r.flags = load_u32(head + 12);

    size_t have = avail > 16 ? avail - 16 : 0;
    if (r.dataSize > have) {
        char what[96];
        std::snprintf(what, sizeof what, "record %s claims %u data bytes but only %zu are there",
                      ShownTag(r.type).c, r.dataSize, have);
        report(ctx, ctx.offset, what);
        r.dataSize = static_cast<uint32_t>(have);
        if (damaged) *damaged = true;
    }
    const uint8_t* data = raw + 16;
    const size_t limit = r.dataSize;

    // First pass over the subrecord headers: their types, sizes and blocks,
    // and so their layouts, so that the record is built with one allocation
    // for its array and one for its data, and every subrecord's part states
    // are those of the layout it keeps.
    struct Pending {
        Tag type;                      // as the model has it (a renamed tag turned back)
        bool renamed;                  // its tag was a renamed one
        bool joined;                   // follows the subrecord before it in its block
        uint32_t size;                 // cut to the bytes in the record
        const SubRecordLayout* own;    // its layout on its own
        const SubRecordLayout* kept;   // its layout in its block
    };
    static thread_local std::vector<Pending> pending;
    pending.clear();
    size_t bytes = 0;
    Tag leader;
    for (size_t off = 0; off < limit;) {
        const size_t left = limit - off;
        if (left < 8) break;
        Pending p;
        p.type = Tag::from_bytes(data + off);
        p.renamed = toggle_renamed_tag(p.type, false) > 0;
        p.size = static_cast<uint32_t>(std::min<size_t>(load_u32(data + off + 4), left - 8));
        p.own = layout_find(p.type, p.size, r.type, p.type);
        p.joined = !pending.empty() && attaches(r.type, false, leader, p.type);
        if (p.joined) {
            // Now that the head is known the layout may be another one (the
            // DATA of a cell reference).
            p.kept = layout_find(p.type, p.size, r.type, leader);
        } else {
            p.kept = p.own;
            leader = p.type;
        }
        // Part states take no room until one is written (see SubRecord).
        bytes += p.size + 1;
        pending.push_back(p);
        off += 8 + p.size;
    }
    r.subRecords.reserve(pending.size());
    if (bytes) r.arena.reserve(bytes);

    const bool clashMode = g_settings.printEsmClash != 0;
    const uint8_t code = clashMode ? PS_CHANGED : PS_LOADED;
    size_t off = 0;
    for (const Pending& p : pending) {
        const size_t left = limit - off;
        const uint32_t rawSize = load_u32(data + off + 4);
        if (rawSize > left - 8) {
            char what[128];
            std::snprintf(what, sizeof what, "subrecord %s of %s claims %u bytes, cut to the %zu left in its record",
                          ShownTag(Tag::from_bytes(data + off)).c, ShownTag(r.type).c, rawSize, left - 8);
            report(ctx, ctx.offset + 16 + off, what);
            if (damaged) *damaged = true;
        }

        SubRecord& s = record_new_subrecord(r);
        const int i = s.index;
        s.type = p.type;
        s.source = source;
        if (p.renamed) s.writeState = 2;
        subrecord_fill(r, s, data + off + 8, p.size, p.own, p.kept, code);
        if (!clashMode) s.fromMaster = static_cast<uint8_t>(fromMaster);

        if (p.joined) {
            SubRecord& before = r.subRecords[i - 1];
            before.blockNext = i;
            s.blockPrev = i - 1;
            s.topLevel = 0;
            s.writeState = 0;
        }

        // A renamed reference is still a reference: its master and object
        // index must be known for when it is written back.
        if (s.type.is("FRMR")) {
            int32_t first = word_at(s, 0);
            if (first > largestFirstWord) largestFirstWord = first;
            s.setMasterIndex(s.size >= 4 ? s.data[3] : 0);
            if (s.writeState != 2) s.writeState = static_cast<uint8_t>(g_settings.excludeUnchanged != 0);
        }

        if (p.joined && s.type == r.subRecords[i - 1].type) s.writeState = 1;

        off += 8 + p.size;
    }
    if (off < limit) {
        char what[96];
        std::snprintf(what, sizeof what, "%zu bytes too short for a subrecord header left out", limit - off);
        report(ctx, ctx.offset + 16 + off, what);
        if (damaged) *damaged = true;
    }

    if (g_settings.ammoDamage && r.type.is("WEAP")) strip_ammo_damage(r);

    record_make_id(r);
    if (strnlen(r.id, 80) <= 4) report_lacking_id(r, data, limit);

    // A damaged record is left out by the reader, so it is no NPC of the data.
    if (r.type.is("NPC_") && !(damaged && *damaged)) ++npcCount;
    r.writeState = g_settings.excludeUnchanged != 0;
    return rec;
}

/// Byte offset in the file of subrecord `index` of a record at `recordOffset`
/// (valid while the sizes are as read).
size_t subrecord_offset(const Record& r, size_t recordOffset, int index) {
    size_t off = recordOffset + 16;
    for (int j = 0; j < index && j < r.subCount(); ++j) off += 8 + r.subRecords[j].size;
    return off;
}

/// Takes the first TES3 record as the ESM's header: HEDR, master list,
/// record array pre-sizing.
void handle_header(ESM& esm, Record& header, const ParseContext& ctx, size_t bytesLeft) {
    esm.header = &header;
    SubRecord* hedr = nullptr;
    for (SubRecord& s : header.subRecords)
        if (s.type.is("HEDR")) {
            hedr = &s;
            break;
        }

    uint32_t fileType = 0;
    uint64_t recordCount = 0;
    if (!hedr) {
        report(ctx, ctx.offset, "TES3 header has no HEDR, read as a plugin");
    } else {
        if (hedr->size > 300) {
            // Only the 300 bytes of the known layout are ever written again.
            hedr->size = 300;
            hedr->data[300] = 0;
            subrecord_set_layout(*hedr, layout_find(*hedr));
            subrecord_alloc_parts(*hedr);
        } else if (hedr->size < 300) {
            char what[96];
            std::snprintf(what, sizeof what, "HEDR of %u bytes instead of 300, missing fields read as 0",
                          hedr->size);
            report(ctx, subrecord_offset(header, ctx.offset, hedr->index), what);
        }
        if (hedr->size >= 8) fileType = static_cast<uint32_t>(word_at(*hedr, 1));
        if (hedr->size >= 300) recordCount = load_u32(hedr->data + 296);
        set_part_states(*hedr, PS_LOCKED);
    }

    // A record takes at least its 16-byte header, so the file's size bounds
    // how many can follow, whatever the header claims. Beyond a million (far
    // more than any real file holds) the array grows as records come: a
    // header that claims billions in front of a large file of junk must not
    // cost memory for records that never come.
    constexpr uint64_t kMostRecordsSizedAhead = uint64_t(1) << 20;
    uint64_t n = recordCount + 1;
    uint64_t possible = bytesLeft / 16 + 1;
    if (n > possible) n = possible;
    if (n > kMostRecordsSizedAhead) n = kMostRecordsSizedAhead;
    uint64_t want = n * 5 / 4;
    if (static_cast<uint64_t>(esm.recordCapacity()) < n && want < static_cast<uint64_t>(INT_MAX))
        esm.records.resize(static_cast<size_t>(want));

    if (fileType == 1) esm.isMaster = 1;

    for (SubRecord& s : header.subRecords) {
        if (!s.type.is("MAST")) continue;
        int32_t size = 0;
        if (s.blockNext >= 0 && s.blockNext < header.subCount()) {
            size = word_at(header.subRecords[s.blockNext], 0);
        } else {
            report(ctx, subrecord_offset(header, ctx.offset, s.index),
                   "MAST without DATA, master size taken as 0");
        }
        size_t len = strnlen(s.text(), s.size);
        master_list_add(esm.masters, std::string_view(s.text(), len), size);
    }
    header.writeState = 0;
}

/// True for the record types that cell chains are made of.
bool is_cell_part(Tag type) { return type.is("CELL") || type.is("LAND") || type.is("PGRD"); }

/// esm_link_cells over the cells, lands and path grids of the ESM, given in
/// the order they were read (the lookups sort the records array).
void link_cells(ESM& esm, const std::vector<Record*>& order);

/// Appends `r` at the end of the chain that `member` belongs to, unless `r`
/// is chained already (the first cell that claims a LAND or PGRD keeps it, so
/// that no chain is ever cut or joined twice).
void chain_append(Record* member, Record* r, int guard) {
    if (!member || !r || r == member || r->prev) return;
    Record* tail = member;
    for (int steps = 0; tail->next && steps <= guard; ++steps) {
        if (tail->next == r) return;
        tail = tail->next;
    }
    if (tail->next) return;  // a cycle; leave it alone
    tail->next = r;
    r->prev = tail;
}

}  // namespace

std::unique_ptr<Record> record_parse(const uint8_t* raw, size_t avail, int32_t& largestFirstWord,
                                     int fromMaster) {
    return parse_record(raw, avail, largestFirstWord, fromMaster, 0, ParseContext{"record image", 0},
                        npc_count_sink());
}

namespace {

/// Fixes the allocator's thresholds once, before the first records are
/// parsed: the heap grows in large steps, blocks up to 32 MiB stay on the
/// heap, and memory freed between two inputs is kept for the next rather
/// than handed back and faulted in again. No huge pages are asked for: on a
/// machine whose free memory is fragmented the system stops to compact it at
/// every 2 MiB fault, which made a large merge take twice as long or more in
/// most runs, while the runs that got huge pages cheaply gained little. Only
/// hints: where they are not available nothing changes.
void heap_settle_thresholds() {
#if defined(__GLIBC__)
    // Files are read on several threads at once (one read ahead).
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_TOP_PAD, 64 << 20);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
    });
#endif
}

/// The checks of single record types that need no other record: dialogue
/// link states of an INFO, and the reports of LTEX, DIAL and PGRD records
/// that lack a subrecord. True for an LTEX that goes on the land texture
/// list. A header is not checked here (handle_header takes it).
bool check_record(Record& r, const ParseContext& ctx) {
    if (r.type.is("INFO")) {
        for (const char* tag : {"INAM", "PNAM", "NNAM"})
            if (SubRecord* s = first_of(r, tag)) s->wholeState().state = PS_DIALOG_LINK;
    } else if (r.type.is("LTEX")) {
        SubRecord* intv = first_of(r, "INTV");
        if (intv && intv->size >= 4) return true;
        report(ctx, ctx.offset, "LTEX without a 4-byte INTV left out of the land texture list");
    } else if (r.type.is("DIAL") && !first_of(r, "NAME")) {
        report(ctx, ctx.offset, "DIAL without NAME");
    } else if (r.type.is("PGRD")) {
        SubRecord* d = first_of(r, "DATA");
        if (!d || d->size < 8) report(ctx, ctx.offset, "PGRD without a full DATA, grid taken as 0,0");
    }
    return false;
}

/// Puts a listed LTEX (see check_record) on the ESM's land texture list.
void list_land_texture(ESM& esm, Record& r) {
    master_list_add(esm.landTextures, r.id, word_at(*first_of(r, "INTV"), 0));
}

/// Appends record `r` to the group of `p`, the record just before it; an
/// INFO learns its DIAL and gets its hash in its ID.
void join_after(Record* p, Record* r) {
    Record* headRec = p->groupHead ? p->groupHead : p;
    p->next = r;
    r->prev = p;
    ++headRec->groupCount;
    if (r->type.is("INFO")) {
        r->groupHead = headRec;
        SubRecord* name = first_of(*headRec, "NAME");
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%08x", string_hash(name ? name->text() : nullptr));
        size_t len = strnlen(r->id, 80);
        for (size_t k = 0; suffix[k] && len < 80; ++k) r->id[len++] = suffix[k];
    }
}

/// join_after for a record that follows the last record of the ESM.
void join_group(ESM& esm, Record* r) { join_after(esm.records[esm.recordCount - 1].get(), r); }

/// True when the four bytes can be a record tag: capital letters, digits
/// and "_", as every record type of the format is written. Anything else
/// (zero bytes above all) is no record but damage, and what follows it
/// cannot be trusted to be records either.
bool readable_tag(const uint8_t* p) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t c = p[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

/// The line that says a damaged record is not taken.
void report_left_out(const ParseContext& ctx, Tag type) {
    char what[64];
    std::snprintf(what, sizeof what, "damaged record %s left out", ShownTag(type).c);
    report(ctx, ctx.offset, what);
}

/// Taking the records one after another in file order: the header, the
/// checks of check_record, the land texture list and the groups.
///
/// A record that had to be cut is left out of the ESM: cut subrecords have
/// sizes the game does not accept and a record cut short lacks what came
/// after the cut, so it would make any output it reached unloadable. When
/// it heads a group, the records that belong to that group go with it.
struct RecordTaker {
    ESM& esm;
    ParseContext ctx;
    size_t n;       // bytes of the image
    Tag groupTag;   // type of the record the current group started with
    std::vector<Record*> cellParts;  // cells, lands and path grids in file order
    int dottedAt = -1;          // record count the last progress dot was printed at
    bool brokenGroup = false;   // the current group's head was left out
    Tag brokenType;             // its type
    size_t brokenAt = 0;        // and its offset
    int orphans = 0;            // records of that group left out with it
    bool damaged = false;       // something of the file was cut or left out

    RecordTaker(ESM& e, ParseContext c, size_t bytes) : esm(e), ctx(c), n(bytes) {}
    /// Appends the record parsed from the `avail` bytes at `off`.
    void take(std::unique_ptr<Record> rec, size_t off, size_t avail);
    /// One progress dot every 100 records taken.
    void dot() {
        if (esm.recordCount % 100 != 0 || esm.recordCount == dottedAt) return;
        dottedAt = esm.recordCount;
        progress_char('.');
    }
    /// First step for every record in file order, before its messages: a
    /// record that does not join the current group ends it.
    void next_record(bool joins) {
        if (!joins) end_group();
    }
    /// Leaves out a damaged record of type `type` at `off` (reported
    /// already).
    void leave_out(Tag type, size_t off, bool joins) {
        damaged = true;
        if (joins) return;  // the group's head stays: the rest joins the record before
        groupTag = type;
        brokenGroup = true;
        brokenType = type;
        brokenAt = off;
    }
    /// True (and counted) when a record that joins the current group goes
    /// with the group's head, which was left out.
    bool orphaned(bool joins) {
        if (!joins || !brokenGroup) return false;
        ++orphans;
        return true;
    }
    /// Ends the current group, reporting the records left out with its head.
    void end_group() {
        if (orphans > 0) {
            char what[96];
            std::snprintf(what, sizeof what, "%d records that belong to the damaged %s left out", orphans,
                          ShownTag(brokenType).c);
            report(ctx, brokenAt, what);
        }
        brokenGroup = false;
        orphans = 0;
    }
};

void RecordTaker::take(std::unique_ptr<Record> rec, size_t off, size_t avail) {
    ctx.offset = off;
    esm_make_room(esm);
    Record* r = rec.get();
    r->esm = &esm;
    esm.records[esm.recordCount] = std::move(rec);

    if (!esm.header && r->type.is("TES3"))
        handle_header(esm, *r, ctx, n - off - avail);
    else if (check_record(*r, ctx))
        list_land_texture(esm, *r);

    if (esm.recordCount > 0 && attaches(Tag(), true, groupTag, r->type))
        join_group(esm, r);
    else
        groupTag = r->type;
    if (is_cell_part(r->type)) cellParts.push_back(r);
    ++esm.recordCount;
}

/// Hands back to the system the whole pages of a mapped image between
/// `released` and `upto` (both page multiples), and advances `released`.
void release_pages(const uint8_t* bytes, size_t& released, size_t upto) {
    if (upto <= released) return;
    madvise(const_cast<uint8_t*>(bytes) + released, upto - released, MADV_DONTNEED);
    released = upto;
}

constexpr size_t kReleaseStep = size_t(8) << 20;  // mapped bytes parsed between two hand-backs

/// Reader threading settings (see esm_read_set_parallel).
size_t g_parallelMinBytes = size_t(4) << 20;
int g_parallelThreads = 0;

/// The threads a large image is parsed on.
int parallel_threads() {
    if (g_parallelThreads > 0) return g_parallelThreads;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(std::min(hw, 14u));
}

/// Marks of a record parsed on a thread, for when it is taken in file order.
enum : uint8_t {
    kJoins = 1,     // joins the group of the record before it (known only with kSure)
    kSure = 2,      // the thread knew the type of the group's head, so kJoins holds
    kListed = 4,    // an LTEX for the land texture list
    kJoined = 8,    // joined already by the thread that parsed it
    kDropped = 16,  // damaged: left out (see RecordTaker)
};

/// One of the pieces a large image is cut into to be parsed on several
/// threads at once: the records that start in its bytes. Where the first of
/// them starts is only known once the records before it are read, so its
/// thread looks for it (find_record_start), and the guess is checked when the
/// records are taken in file order. A piece whose first record is not where
/// the record before it ends is dropped with all it printed and counted, and
/// its bytes are read again one record after another.
struct ImagePiece {
    size_t from = 0, to = 0;  // its records are the ones that start in [from, to)
    size_t begin = 0;         // where its thread found the first one
    size_t end = 0;           // just past the last record its thread parsed
    std::vector<uint8_t> marks;                    // per record
    std::vector<std::unique_ptr<Record>> records;  // as parsed
    std::vector<std::pair<size_t, std::string>> messages;  // index in the piece, and its messages
    int32_t largest = 0;
    int npcCount = 0;
    bool failed = false;  // parsing the record after the last one threw
    Tag failedType;       // that record's type
    std::exception_ptr failure;
    bool done = false;  // parsed (guarded by PieceBoard::lock)
};

/// How many record headers in a row find_record_start wants to see.
constexpr int kRecordsChecked = 4;

/// True when kRecordsChecked record headers in a row start at `q` (fewer
/// when they reach the end of the image exactly): readable tags, sizes that
/// end within the image, and the data of each starting with a readable
/// subrecord header that fits in it.
bool looks_like_records(const uint8_t* bytes, size_t n, size_t q) {
    for (int k = 0; k < kRecordsChecked && q < n; ++k) {
        if (n - q < 16 || !readable_tag(bytes + q)) return false;
        const size_t size = load_u32(bytes + q + 4);
        if (size > n - q - 16) return false;
        if (size >= 8 && (!readable_tag(bytes + q + 16) || load_u32(bytes + q + 20) > size - 8)) return false;
        q += 16 + size;
    }
    return true;
}

/// Where the first record that starts in [from, to) most likely is: the first
/// offset at which looks_like_records holds, or `to` when there is none. Only
/// a guess (the data of a record may look like records too), which the
/// reading in file order checks.
size_t find_record_start(const uint8_t* bytes, size_t n, size_t from, size_t to) {
    for (size_t q = from; q < to; ++q)
        if (looks_like_records(bytes, n, q)) return q;
    return to;
}

/// False for a record type that joins no group whatever record heads it: a
/// thread that has not seen the head of the group its piece starts in knows
/// that such a record heads one.
bool may_join(Tag type) {
    for (const AttachRule& rule : attach_rule_table())
        if (!rule.recordType && attaches(Tag(), true, Tag(rule.leader), type)) return true;
    return false;
}

/// Parses the records of one piece (see ImagePiece), `first` its first
/// record's offset when that is known (SIZE_MAX: looked for): the records,
/// their sources, their checks, and their groups as far as the thread knows
/// the group's head (the records before are left for the reading in order to
/// join). A record longer than the piece is left to that reading too, so
/// that a wrong guess costs no thread more than twice its piece in copies.
/// Holds back the messages in the piece by record.
void parse_piece(const uint8_t* bytes, size_t n, size_t page, ImagePiece& piece, size_t first,
                 const ParseContext& ctx0, ESM* esm, SourceId source, std::string& buffer) {
    const int fromMaster = esm->isMaster;
    piece.begin = first != SIZE_MAX ? first : find_record_start(bytes, n, piece.from, piece.to);
    const size_t limit = n - piece.to > piece.to - piece.from ? piece.to + (piece.to - piece.from) : n;
    size_t released = page ? (piece.begin + page - 1) / page * page : 0;
    ParseContext ctx = ctx0;
    size_t off = piece.begin;
    bool groupKnown = false;  // whether groupTag is the type of the current group's head
    Tag groupTag;
    Record* before = nullptr;  // the record before, if this thread joined its group
    try {
        while (off < piece.to && n - off >= 16 && readable_tag(bytes + off)) {
            const size_t avail = std::min<size_t>(static_cast<size_t>(load_u32(bytes + off + 4)) + 16, n - off);
            if (avail > limit - off) break;
            const Tag type = Tag::from_bytes(bytes + off);
            uint8_t mark = 0;
            if (groupKnown || !may_join(type)) {
                mark = kSure;
                if (groupKnown && attaches(Tag(), true, groupTag, type)) {
                    mark |= kJoins;
                } else {
                    groupTag = type;
                    groupKnown = true;
                }
            }
            piece.marks.push_back(mark);
            ctx.offset = off;
            bool damaged = false;
            piece.records.push_back(
                parse_record(bytes + off, avail, piece.largest, fromMaster, source, ctx, piece.npcCount, &damaged));
            Record* r = piece.records.back().get();
            r->esm = esm;
            if (damaged) {
                // Left out when the records are taken in order; a head left
                // out takes the rest of its group with it, so the records
                // after it are left to be taken (or left out) in order.
                report_left_out(ctx, type);
                mark |= kDropped;
                if (!(mark & kJoins)) before = nullptr;
            } else {
                if (check_record(*r, ctx)) mark |= kListed;
                if (!(mark & kSure)) {
                    before = nullptr;  // which group it belongs to is found in order
                } else if (!(mark & kJoins)) {
                    before = r;  // heads a group of its own
                } else if (before) {
                    // The head of the group is this record's predecessor or
                    // that one's head, so in this piece.
                    join_after(before, r);
                    mark |= kJoined;
                    before = r;
                }
            }
            piece.marks.back() = mark;
            if (!buffer.empty()) {
                piece.messages.emplace_back(piece.records.size() - 1, std::move(buffer));
                buffer.clear();
            }
            off += avail;
            if (page && off - released >= kReleaseStep) release_pages(bytes, released, off / page * page);
        }
    } catch (...) {
        // The records after this one are not parsed: reading them in order
        // stops here too.
        piece.marks.resize(std::min(piece.marks.size(), piece.records.size()));
        piece.records.resize(piece.marks.size());
        piece.failed = true;
        piece.failedType = Tag::from_bytes(bytes + off);
        piece.failure = std::current_exception();
        if (!buffer.empty()) piece.messages.emplace_back(piece.records.size(), std::move(buffer));
        buffer.clear();
    }
    piece.end = off;
    if (page) release_pages(bytes, released, off / page * page);
}

/// What the threads that parse the pieces of an image share with the one
/// that takes them in file order.
struct PieceBoard {
    std::vector<ImagePiece>& pieces;
    std::atomic<size_t> next{0};  // the next piece for a thread to parse
    std::mutex lock;
    std::condition_variable parsed;

    explicit PieceBoard(std::vector<ImagePiece>& p) : pieces(p) {}
    /// Parses pieces until there are none left; with `upto`, stops once
    /// piece `upto` is parsed (true then, false when none was left).
    template <typename Parse>
    bool parse_some(const Parse& parse, size_t upto = SIZE_MAX) {
        for (;;) {
            if (upto != SIZE_MAX) {
                std::lock_guard<std::mutex> hold(lock);
                if (pieces[upto].done) return true;
            }
            const size_t k = next.fetch_add(1);
            if (k >= pieces.size()) return false;
            parse(k);
            {
                std::lock_guard<std::mutex> hold(lock);
                pieces[k].done = true;
            }
            parsed.notify_all();
        }
    }
    /// Waits until piece k is parsed.
    void wait(size_t k) {
        std::unique_lock<std::mutex> hold(lock);
        parsed.wait(hold, [&] { return pieces[k].done; });
    }
};

/// Reads a whole file image. When `mapped` is set the image is a private
/// mapping of the file, whose pages the parser hands back as it goes: every
/// byte is copied into the records once, so the mapped copy of a large
/// master would otherwise stay resident beside the model it became.
///
/// A large image is cut into pieces of about equal bytes that are parsed on
/// several threads at once (see ImagePiece), while this thread takes them in
/// file order: it checks that each piece starts where the one before ended,
/// reads again one record after another what no piece holds, and does the
/// steps that need the records before (the header, dialogue groups that
/// cross two pieces), with every message printed where reading one record
/// after another prints it.
std::unique_ptr<ESM> read_image(const uint8_t* bytes, size_t n, const char* path, int fileSize, bool mapped) {
    const size_t page = mapped ? static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
    size_t released = 0;  // bytes at the start of the image handed back
    auto esmOwner = std::make_unique<ESM>();
    ESM& esm = *esmOwner;
    esm.fileSize = fileSize;
    esm.fileName = base_name(path);
    esm.records.resize(1);
    master_list_add(esm.masters, esm.fileName, esm.fileSize);

    if (n < 16 || std::memcmp(bytes, "TES3", 4) != 0) {
        // Not even one record header, or not a TES3 one: an empty or tiny
        // file is no TES3 file either.
        error_printf("ERROR: %s - Doesn't start with TES3 header. Unpacking ESM refused\n",
                     esm.fileName.c_str());
        esm_free(esmOwner);
        return nullptr;
    }
    const SourceId source = source_intern(esm.fileName);
    RecordTaker taker{esm, ParseContext{esm.fileName.c_str(), 0}, n};
    int32_t largest = 0;
    const int threads = n >= g_parallelMinBytes ? parallel_threads() : 1;

    // Reads the record at `at` on this thread and steps past it; false for a
    // damaged header, which leaves the whole file out.
    auto read_one = [&](size_t& at) {
        // The header's tag is known to be TES3; later ones are tags.
        const Tag type = Tag::from_bytes(bytes + at);
        const bool joins = esm.recordCount > 0 && attaches(Tag(), true, taker.groupTag, type);
        taker.next_record(joins);
        taker.dot();
        heap_settle_thresholds();
        uint32_t dataSize = load_u32(bytes + at + 4);
        size_t avail = std::min<size_t>(static_cast<size_t>(dataSize) + 16, n - at);
        taker.ctx.offset = at;
        bool damaged = false;
        std::unique_ptr<Record> rec =
            parse_record(bytes + at, avail, largest, esm.isMaster, source, taker.ctx, npc_count_sink(), &damaged);
        if (damaged && esm.recordCount == 0) {
            // Without its whole header the file's type and masters are
            // unknown, and nothing of it can be written.
            report(taker.ctx, at, "damaged TES3 header, the file is left out");
            return false;
        }
        if (damaged) {
            report_left_out(taker.ctx, type);
            taker.leave_out(type, at, joins);
        } else if (!taker.orphaned(joins)) {
            taker.take(std::move(rec), at, avail);
        }
        rec.reset();
        at += avail;
        if (mapped && at - released >= kReleaseStep) release_pages(bytes, released, at / page * page);
        return true;
    };
    // Whether reading goes on at `at`: reading stops at the end, or at bytes
    // that are no record.
    auto more = [&](size_t at) { return n - at >= 16 && (esm.recordCount == 0 || readable_tag(bytes + at)); };

    // The header record, and with one thread every record, one after another.
    size_t off = 0;
    while (off < n && (threads == 1 || esm.recordCount == 0) && more(off)) {
        if (!read_one(off)) {
            esm_free(esmOwner);
            return nullptr;
        }
    }

    if (more(off)) {
        const size_t count = std::min<size_t>(static_cast<size_t>(threads) * 4, n - off);
        std::vector<ImagePiece> pieces(count);
        for (size_t k = 0; k < count; ++k) {
            pieces[k].from = off + (n - off) * k / count;
            pieces[k].to = off + (n - off) * (k + 1) / count;
        }
        PieceBoard board(pieces);
        const size_t start = off;
        // The threads' own copy: this one goes on changing the taker's.
        const ParseContext pieceContext = taker.ctx;
        auto parse = [&](size_t k, std::string& buffer) {
            parse_piece(bytes, n, page, pieces[k], k == 0 ? start : SIZE_MAX, pieceContext, &esm, source, buffer);
        };
        std::vector<std::thread> pool;
        // Whatever way this ends, no thread may go on with the pieces.
        struct Joiner {
            PieceBoard& board;
            std::vector<std::thread>& pool;
            ~Joiner() {
                board.next = board.pieces.size();
                for (std::thread& t : pool) t.join();
            }
        } joiner{board, pool};
        pool.reserve(static_cast<size_t>(threads - 1));
        for (int t = 1; t < threads; ++t) {
            try {
                pool.emplace_back([&] {
                    std::string buffer;
                    error_capture(&buffer);
                    board.parse_some([&](size_t k) { parse(k, buffer); });
                    error_capture(nullptr);
                });
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones there share all pieces
            }
        }

        std::string buffer;
        auto parse_here = [&](size_t k) {
            error_capture(&buffer);
            parse(k, buffer);
            error_capture(nullptr);
        };
        bool stopped = false;
        for (size_t k = 0; k < count && !stopped; ++k) {
            if (!board.parse_some(parse_here, k)) board.wait(k);
            ImagePiece& piece = pieces[k];
            if (piece.begin == off && (!piece.records.empty() || piece.failed)) {
                // The piece starts where the record before ends: its records
                // are the file's.
                largest = std::max(largest, piece.largest);
                npc_count_sink() += piece.npcCount;
                size_t m = 0;
                for (size_t j = 0; j < piece.records.size() + (piece.failed ? 1 : 0); ++j) {
                    const bool failedHere = j == piece.records.size();
                    Record* r = failedHere ? nullptr : piece.records[j].get();
                    const Tag type = failedHere ? piece.failedType : r->type;
                    const uint8_t mark = failedHere ? 0 : piece.marks[j];
                    const bool joins = attaches(Tag(), true, taker.groupTag, type);
                    QW_ASSERT(!(mark & kSure) || ((mark & kJoins) != 0) == joins, "esm_readwrite_read");
                    taker.next_record(joins);
                    taker.dot();
                    for (; m < piece.messages.size() && piece.messages[m].first == j; ++m)
                        error_printf("%.*s", static_cast<int>(piece.messages[m].second.size()),
                                     piece.messages[m].second.data());
                    if (failedHere) std::rethrow_exception(piece.failure);
                    // The parser cut the record's size to the bytes it had,
                    // so this is the step reading in order takes.
                    const size_t at = off;
                    off += static_cast<size_t>(r->dataSize) + 16;
                    if (mark & kDropped) {
                        taker.leave_out(type, at, joins);
                        piece.records[j].reset();
                        continue;
                    }
                    if (!joins) taker.groupTag = type;
                    if (taker.orphaned(joins)) {
                        piece.records[j].reset();
                        continue;
                    }
                    esm_make_room(esm);
                    esm.records[esm.recordCount] = std::move(piece.records[j]);
                    if (mark & kListed) list_land_texture(esm, *r);
                    if (joins && !(mark & kJoined)) join_group(esm, r);
                    if (is_cell_part(type)) taker.cellParts.push_back(r);
                    ++esm.recordCount;
                }
                QW_ASSERT(off == piece.end, "esm_readwrite_read");
            }
            std::vector<std::unique_ptr<Record>>().swap(piece.records);
            // What is left of the piece's records (all of them when its
            // thread guessed wrong where they start), one after another.
            if (mapped && off < piece.to) released = std::max(released, off / page * page);
            while (off < piece.to) {
                if (!more(off)) {
                    stopped = true;
                    break;
                }
                read_one(off);
            }
        }
    }
    taker.end_group();
    if (n - off >= 16) {
        // Reading stopped at bytes that are no record (a file of zero bytes
        // behind its header would otherwise give millions of empty records):
        // one line for the whole rest.
        char what[128];
        std::snprintf(what, sizeof what, "unreadable record %s, reading stopped with %zu bytes left out",
                      ShownTag(Tag::from_bytes(bytes + off)).c, n - off);
        report(taker.ctx, off, what);
        taker.damaged = true;
    } else if (off < n) {
        char what[96];
        std::snprintf(what, sizeof what, "%zu bytes too short for a record header, reading stopped", n - off);
        report(taker.ctx, off, what);
        taker.damaged = true;
    }
    if (taker.damaged) note_input_damaged();

    esm.objectIndexCounter = largest;
    link_cells(esm, taker.cellParts);
    return esmOwner;
}

}  // namespace

std::unique_ptr<ESM> esm_read_buffer(const uint8_t* bytes, size_t n, const char* path, int fileSize) {
    return read_image(bytes, n, path, fileSize, false);
}

namespace {

/// The most a stream (a pipe or a device) is read: files of this format
/// count their sizes in 32 bits.
constexpr size_t kMaxStreamBytes = size_t(1) << 31;

}  // namespace

const char* base_name(const char* path) {
    const char* base = path ? path : "";
    for (const char* p = base; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

std::unique_ptr<ESM> esm_read(std::FILE* file, const char* path) {
    if (!file) return nullptr;
    int fileSize = 0;
    struct stat st;
    if (path && stat(path, &st) == 0)
        fileSize = st.st_size > INT_MAX ? INT_MAX : static_cast<int>(st.st_size);

    std::rewind(file);
    struct stat fst;
    const bool known = fstat(fileno(file), &fst) == 0;
    const bool regular = known && S_ISREG(fst.st_mode);
    if (known && S_ISDIR(fst.st_mode)) {
        // A folder opens for reading but has no bytes to give.
        error_printf("ERROR: %s - is a folder, not a data file. Unpacking ESM refused\n", base_name(path));
        return nullptr;
    }
    if (fileSize == 0 && regular)  // the path may not name the open file (a relative path after a chdir)
        fileSize = fst.st_size > INT_MAX ? INT_MAX : static_cast<int>(fst.st_size);
    // A regular file is mapped rather than copied: the parser reads it once
    // and copies each subrecord straight into its record's arena. Its pages
    // are mapped as the reader reaches them rather than all before it
    // starts, so that the parsing threads map their own ranges side by side.
    if (regular && fst.st_size > 0) {
        size_t n = static_cast<size_t>(fst.st_size);
        void* map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fileno(file), 0);
        if (map != MAP_FAILED) {
            madvise(map, n, MADV_SEQUENTIAL);
            auto esm = read_image(static_cast<const uint8_t*>(map), n, path, fileSize, true);
            munmap(map, n);
            return esm;
        }
    }
    // Anything else (a pipe, or a file that cannot be mapped) is read in
    // large blocks.
    std::vector<uint8_t> buffer(1u << 20);
    size_t used = 0;
    for (;;) {
        if (used == buffer.size()) {
            if (buffer.size() >= kMaxStreamBytes) {
                error_printf("ERROR: %s - more than %zu bytes, the rest is left out\n", base_name(path),
                             kMaxStreamBytes);
                note_input_damaged();
                break;
            }
            buffer.resize(std::min(buffer.size() * 2, kMaxStreamBytes));
        }
        size_t got = std::fread(buffer.data() + used, 1, buffer.size() - used, file);
        used += got;
        if (got == 0) break;
        // What does not start like a data file is refused whole; a device
        // such as /dev/zero would never end.
        if (used >= 4 && std::memcmp(buffer.data(), "TES3", 4) != 0) break;
    }
    if (std::ferror(file)) {
        error_printf("ERROR: %s - byte %zu: reading failed (%s), the rest is left out\n", base_name(path), used,
                     std::strerror(errno));
        note_input_damaged();
    }
    return esm_read_buffer(buffer.data(), used, path, fileSize);
}

void esm_read_set_parallel(size_t minBytes, int threads) {
    g_parallelMinBytes = minBytes;
    g_parallelThreads = threads;
}

void esm_set_sources(ESM& esm) {
    SourceId id = source_intern(esm.fileName);
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        if (!r) continue;
        for (SubRecord& s : r->subRecords) s.source = id;
    }
}

void esm_link_cells(ESM& esm) {
    // The first lookup sorts the records array, so walk the records through
    // a snapshot of the order they had: every record is visited once. Only
    // cells, lands and path grids take part.
    std::vector<Record*> order;
    for (int i = 0; i < esm.recordCount; ++i)
        if (Record* r = esm.records[i].get(); r && is_cell_part(r->type)) order.push_back(r);

    link_cells(esm, order);
}

namespace {

void link_cells(ESM& esm, const std::vector<Record*>& order) {
    for (Record* r : order) r->prev = r->next = nullptr;
    const int guard = esm.recordCount;
    for (Record* r : order) {
        if (r->type.is("CELL")) {
            size_t len = strnlen(r->id, 80);
            if (len > 13) {
                if (Record* land = find_record(r->id + len - 12, "LAND", nullptr, esm))
                    chain_append(r, land, guard);
            }
            if (Record* pgrd = find_record(r->id + 5, "PGRD", nullptr, esm)) chain_append(r, pgrd, guard);
        } else if (r->type.is("PGRD") && !r->prev) {
            SubRecord* data = first_of(*r, "DATA");
            int32_t x = data ? word_at(*data, 0) : 0;
            int32_t y = data ? word_at(*data, 1) : 0;
            char key[80] = {0};
            if (x != 0 || y != 0) {
                std::snprintf(key, sizeof key, " - %04d,%04d", x, y);
            } else if (SubRecord* name = first_of(*r, "NAME")) {
                // The ID keeps 74 characters of a name; a longer key could
                // never be found.
                size_t n = std::min<size_t>(strnlen(name->text(), name->size), 74);
                std::memcpy(key, name->data, n);
            } else {
                continue;
            }
            if (Record* land = find_record(key, "LAND", nullptr, esm)) {
                chain_append(land, r, guard);
                continue;
            }
            for (Record* cell : order) {
                if (!cell->type.is("CELL") || find_text(cell->id, key) < 0) continue;
                SubRecord* cd = first_of(*cell, "DATA");
                int32_t cx = cd ? word_at(*cd, 1) : 0;
                int32_t cy = cd ? word_at(*cd, 2) : 0;
                if (cx != x || cy != y) continue;
                chain_append(cell, r, guard);
                break;
            }
        }
    }
}

}  // namespace
