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

/// Largest field count of any layout of this tag and exact size: an upper
/// bound for the part states a subrecord can need, whatever its record type
/// or block head. Built once from the layout table, indexed by size.
int max_layout_fields(Tag tag, uint32_t size) {
    struct Entry {
        uint32_t tag;
        int fields;
    };
    static const std::vector<std::vector<Entry>> bySize = [] {
        std::vector<std::vector<Entry>> t;
        for (const SubRecordLayout& l : layout_table()) {
            if (l.size == 0) break;
            if (l.size >= t.size()) t.resize(l.size + 1);
            std::vector<Entry>& list = t[l.size];
            uint32_t tv = l.tag().value();
            auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.tag == tv; });
            if (it == list.end())
                list.push_back({tv, l.fieldCount});
            else
                it->fields = std::max(it->fields, l.fieldCount);
        }
        return t;
    }();
    if (size >= bySize.size()) return 0;
    uint32_t tv = tag.value();
    for (const Entry& e : bySize[size])
        if (e.tag == tv) return e.fields;
    return 0;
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

/// Fresh part states for a subrecord whose layout changed.
void refresh_parts(SubRecord& s, uint8_t code) {
    if (s.layout() && s.parts && s.partCount >= s.layout()->fieldCount) {
        // Reuse the array: the new layout needs no more states than it holds.
        s.partCount = static_cast<uint8_t>(s.layout()->fieldCount);
        for (int i = 0; i < s.partCount; ++i) s.parts[i] = PartState{};
    } else {
        subrecord_alloc_parts(s);
    }
    if (!s.layout()) s.wholeState = PartState{};
    set_part_states(s, code);
}

/// record_parse with a context for messages; every NPC_ raises `npcCount`.
/// `damaged`, when given, is set when anything of the record had to be cut
/// (its data part, a subrecord, a subrecord header). Touches no shared state
/// but read-only tables and settings, so records can be parsed on several
/// threads at once.
std::unique_ptr<Record> parse_record(const uint8_t* raw, size_t avail, int32_t& largestFirstWord,
                                     int fromMaster, const ParseContext& ctx, int& npcCount,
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

    // First pass over the subrecord headers: count them and bound the arena,
    // so that the record is built with one allocation for its array and one
    // for its data.
    size_t count = 0, bytes = 0;
    for (size_t off = 0; off < limit;) {
        size_t left = limit - off;
        if (left < 8) break;
        size_t size = std::min<size_t>(load_u32(data + off + 4), left - 8);
        ++count;
        int fields = max_layout_fields(Tag::from_bytes(data + off), static_cast<uint32_t>(size));
        bytes += size + 1 + (fields ? fields * sizeof(PartState) + alignof(PartState) : 0);
        off += 8 + size;
    }
    r.subRecords.reserve(count);
    if (bytes) r.arena.reserve(bytes);

    const bool clashMode = g_settings.printEsmClash != 0;
    Tag leader;
    for (size_t off = 0; off < limit;) {
        size_t left = limit - off;
        if (left < 8) {
            char what[96];
            std::snprintf(what, sizeof what, "%zu bytes too short for a subrecord header left out", left);
            report(ctx, ctx.offset + 16 + off, what);
            if (damaged) *damaged = true;
            break;
        }
        uint32_t rawSize = load_u32(data + off + 4);
        Tag rawTag = Tag::from_bytes(data + off);
        if (rawSize > left - 8) {
            char what[128];
            std::snprintf(what, sizeof what, "subrecord %s of %s claims %u bytes, cut to the %zu left in its record",
                          ShownTag(rawTag).c, ShownTag(r.type).c, rawSize, left - 8);
            report(ctx, ctx.offset + 16 + off, what);
            if (damaged) *damaged = true;
        }

        SubRecord& s = record_new_subrecord(r);
        const int i = s.index;
        subrecord_from_raw(r, s, data + off, left);
        if (clashMode)
            set_part_states(s, PS_CHANGED);
        else
            s.fromMaster = static_cast<uint8_t>(fromMaster);

        bool joined = false;
        if (i > 0 && attaches(r.type, false, leader, s.type)) {
            SubRecord& before = r.subRecords[i - 1];
            before.blockNext = i;
            s.blockPrev = i - 1;
            s.topLevel = 0;
            s.writeState = 0;
            // Now that the head is known the layout may be another one (the
            // DATA of a cell reference).
            const SubRecordLayout* layout = layout_find(s.type, s.size, r.type, leader);
            if (layout != s.layout()) {
                subrecord_set_layout(s, layout);
                refresh_parts(s, clashMode ? PS_CHANGED : PS_LOADED);
            }
            joined = true;
        } else {
            leader = s.type;
        }

        // A renamed reference is still a reference: its master and object
        // index must be known for when it is written back.
        if (s.type.is("FRMR")) {
            int32_t first = word_at(s, 0);
            if (first > largestFirstWord) largestFirstWord = first;
            s.setMasterIndex(s.size >= 4 ? s.data[3] : 0);
            if (s.writeState != 2) s.writeState = static_cast<uint8_t>(g_settings.excludeUnchanged != 0);
        }

        if (joined && s.type == r.subRecords[i - 1].type) s.writeState = 1;

        off += 8 + std::min<size_t>(rawSize, left - 8);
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
    return parse_record(raw, avail, largestFirstWord, fromMaster, ParseContext{"record image", 0},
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
    static bool done = false;
    if (done) return;
    done = true;
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

/// The checks of single record types that need no other record: dialogue
/// link states of an INFO, and the reports of LTEX, DIAL and PGRD records
/// that lack a subrecord. True for an LTEX that goes on the land texture
/// list. A header is not checked here (handle_header takes it).
bool check_record(Record& r, const ParseContext& ctx) {
    if (r.type.is("INFO")) {
        for (const char* tag : {"INAM", "PNAM", "NNAM"})
            if (SubRecord* s = first_of(r, tag)) s->wholeState.state = PS_DIALOG_LINK;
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

/// Gives every subrecord of a record its source, while the record is still
/// in the cache (what esm_set_sources does for a whole ESM).
void set_record_source(Record& r, SourceId source) {
    for (SubRecord& s : r.subRecords) s.source = source;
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

/// Marks of a record found before it is taken in file order.
enum : uint8_t {
    kJoins = 1,     // joins the group of the record before it
    kListed = 2,    // an LTEX for the land texture list
    kCellPart = 4,  // a cell, land or path grid
    kJoined = 8,    // joined already by the thread that parsed it
    kDropped = 16,  // damaged: left out (see RecordTaker)
};

/// A run of consecutive records, found by the walk over the record headers
/// and then parsed by one thread.
struct RecordRange {
    size_t begin = 0, end = 0;   // byte offsets: first record, and just past the last
    size_t first = 0;            // index of the first record
    std::vector<uint8_t> marks;  // per record: the walk's kJoins and kCellPart, the parser's others
    std::vector<std::unique_ptr<Record>> records;  // as parsed
};

/// What one thread's parsing gave, beside the records.
struct RangeResults {
    std::vector<std::pair<size_t, std::string>> messages;  // record index and its messages
    int32_t largest = 0;
    int npcCount = 0;
    size_t failedAt = SIZE_MAX;  // index of the record whose parsing threw
    std::exception_ptr failure;
};

/// Hands the ranges that the header walk finds to the threads that parse
/// them, as soon as each range is complete.
struct RangeQueue {
    std::mutex lock;
    std::condition_variable ready;
    size_t published = 0;  // ranges complete
    size_t taken = 0;      // ranges handed out
    bool done = false;     // no more ranges to come

    /// The next range to parse, or SIZE_MAX when there are no more.
    size_t take() {
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [&] { return taken < published || done; });
        return taken < published ? taken++ : SIZE_MAX;
    }
    /// Makes `count` ranges available; `last` when that is all of them.
    void publish(size_t count, bool last) {
        {
            std::lock_guard<std::mutex> hold(lock);
            published = count;
            done = last;
        }
        ready.notify_all();
    }
};

/// Parses the records of one range: the records, their sources, their
/// checks, and their groups as far as the group's head is in the range (the
/// records before the first head are left for the caller to join). Holds
/// back the messages in `res` by record index.
void parse_range(const uint8_t* bytes, size_t n, size_t page, RecordRange& range, const ParseContext& ctx0,
                 ESM* esm, SourceId source, RangeResults& res, std::string& buffer, bool mainThread) {
    const int fromMaster = esm->isMaster;
    size_t released = page ? (range.begin + page - 1) / page * page : 0;
    ParseContext ctx = ctx0;
    size_t index = range.first;
    range.records.reserve(range.marks.size());
    try {
        Record* before = nullptr;  // the record before, if this thread joined its group
        for (size_t off = range.begin; off < range.end; ++index) {
            const size_t avail = std::min<size_t>(static_cast<size_t>(load_u32(bytes + off + 4)) + 16, n - off);
            ctx.offset = off;
            if (mainThread) heap_settle_thresholds();
            bool damaged = false;
            range.records.push_back(
                parse_record(bytes + off, avail, res.largest, fromMaster, ctx, res.npcCount, &damaged));
            Record* r = range.records.back().get();
            set_record_source(*r, source);
            r->esm = esm;
            uint8_t& mark = range.marks[index - range.first];
            if (damaged) {
                // Left out when the records are taken in order; a head left
                // out takes the rest of its group with it, so the records
                // after it are left to be taken (or left out) in order.
                report_left_out(ctx, r->type);
                mark |= kDropped;
                if (!(mark & kJoins)) before = nullptr;
            } else {
                if (check_record(*r, ctx)) mark |= kListed;
                if (!(mark & kJoins)) {
                    before = r;  // heads a group of its own
                } else if (before) {
                    // The head of the group is this record's predecessor or
                    // that one's head, so in this range.
                    join_after(before, r);
                    mark |= kJoined;
                    before = r;
                }
            }
            if (!buffer.empty()) {
                res.messages.emplace_back(index, std::move(buffer));
                buffer.clear();
            }
            off += avail;
            if (page && off - released >= kReleaseStep) release_pages(bytes, released, off / page * page);
        }
        if (page) release_pages(bytes, released, range.end / page * page);
    } catch (...) {
        // Only the first failure in file order matters: the records after it
        // would never have been read.
        if (index < res.failedAt) {
            res.failedAt = index;
            res.failure = std::current_exception();
        }
        if (!buffer.empty()) res.messages.emplace_back(index, std::move(buffer));
        buffer.clear();
    }
}

/// Reads records 1 and on of an image (record 0, the header, is taken
/// before): the main thread walks the record headers, handing each range of
/// records to the other threads as soon as it has found where the range
/// ends, and then parses ranges too. `ranges` holds room for every range the
/// walk can make (it must not move while the threads read it); the ranges
/// made are returned with their records.
size_t read_ranges(const uint8_t* bytes, size_t n, bool mapped, size_t off, Tag groupTag,
                   std::vector<RecordRange>& ranges, const ParseContext& ctx0, ESM* esm, SourceId source,
                   std::vector<RangeResults>& results, int threads) {
    const size_t page = mapped ? static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
    RangeQueue queue;
    auto work = [&](RangeResults& res, bool mainThread) {
        std::string buffer;
        error_capture(&buffer);
        for (size_t k; (k = queue.take()) != SIZE_MAX;)
            parse_range(bytes, n, page, ranges[k], ctx0, esm, source, res, buffer, mainThread);
        error_capture(nullptr);
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads - 1));
    for (int t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work, std::ref(results[static_cast<size_t>(t)]), false);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones there share all ranges
        }
    }

    // The walk over the record headers, in ranges of about equal bytes; a few
    // ranges per thread so that none is left with the slow end. Which records
    // join a group depends on the record types alone, so it is found here,
    // where the types are at hand.
    const size_t rangeBytes = (n - off) / (ranges.size() - 1) + 1;
    size_t made = 0;
    try {
        size_t count = static_cast<size_t>(esm->recordCount);
        for (size_t scan = off; n - scan >= 16 && readable_tag(bytes + scan);) {
            RecordRange& range = ranges[made];
            range.begin = scan;
            range.first = count;
            range.marks.reserve(rangeBytes / 512 + 16);
            while (n - scan >= 16 && scan - range.begin < rangeBytes && readable_tag(bytes + scan)) {
                const Tag type = Tag::from_bytes(bytes + scan);
                uint8_t mark = is_cell_part(type) ? kCellPart : 0;
                if (attaches(Tag(), true, groupTag, type))
                    mark |= kJoins;
                else
                    groupTag = type;
                range.marks.push_back(mark);
                scan += std::min<size_t>(static_cast<size_t>(load_u32(bytes + scan + 4)) + 16, n - scan);
                ++count;
            }
            range.end = scan;
            ++made;
            // Reading stops at the end, or at bytes that are no record.
            const bool last = n - scan < 16 || !readable_tag(bytes + scan);
            // Every range but the last spans rangeBytes or more, so there
            // are fewer of them than there is room for.
            QW_ASSERT(made < ranges.size() || last, "esm_readwrite_read");
            queue.publish(made, last);
        }
    } catch (...) {
        queue.publish(made, true);
        for (std::thread& t : pool) t.join();
        throw;
    }
    queue.publish(made, true);
    work(results[0], true);
    for (std::thread& t : pool) t.join();
    return made;
}

/// Reads a whole file image. When `mapped` is set the image is a private
/// mapping of the file, whose pages the parser hands back as it goes: every
/// byte is copied into the records once, so the mapped copy of a large
/// master would otherwise stay resident beside the model it became.
///
/// A large image is read in three steps: a walk over the record headers that
/// finds the record boundaries exactly as reading one record after another
/// does, the records parsed on several threads (each range as soon as the
/// walk has passed it), and then, in file order, the steps that need the
/// records before (the header, dialogue groups that cross two ranges) with
/// every message printed where reading one by one would print it.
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

    // The header record, and with one thread every record, one after another.
    size_t off = 0;
    while (off < n && (threads == 1 || esm.recordCount == 0)) {
        if (n - off < 16) break;
        // The header's tag is known to be TES3; later ones must be tags.
        if (esm.recordCount > 0 && !readable_tag(bytes + off)) break;
        const Tag type = Tag::from_bytes(bytes + off);
        const bool joins = esm.recordCount > 0 && attaches(Tag(), true, taker.groupTag, type);
        taker.next_record(joins);
        taker.dot();
        heap_settle_thresholds();
        uint32_t dataSize = load_u32(bytes + off + 4);
        size_t avail = std::min<size_t>(static_cast<size_t>(dataSize) + 16, n - off);
        taker.ctx.offset = off;
        bool damaged = false;
        std::unique_ptr<Record> rec =
            parse_record(bytes + off, avail, largest, esm.isMaster, taker.ctx, npc_count_sink(), &damaged);
        if (damaged && esm.recordCount == 0) {
            // Without its whole header the file's type and masters are
            // unknown, and nothing of it can be written.
            report(taker.ctx, off, "damaged TES3 header, the file is left out");
            esm_free(esmOwner);
            return nullptr;
        }
        if (damaged) {
            report_left_out(taker.ctx, type);
            taker.leave_out(type, off, joins);
        } else if (!taker.orphaned(joins)) {
            set_record_source(*rec, source);
            taker.take(std::move(rec), off, avail);
        }
        rec.reset();
        off += avail;
        if (mapped && off - released >= kReleaseStep) release_pages(bytes, released, off / page * page);
    }

    if (off < n && n - off >= 16 && readable_tag(bytes + off)) {
        std::vector<RecordRange> ranges(static_cast<size_t>(threads) * 4 + 1);
        std::vector<RangeResults> results(static_cast<size_t>(threads));
        const size_t made =
            read_ranges(bytes, n, mapped, off, taker.groupTag, ranges, taker.ctx, &esm, source, results, threads);

        // Every thread's messages, in record order.
        std::vector<std::pair<size_t, std::string>> messages;
        size_t failedAt = SIZE_MAX;
        std::exception_ptr failure;
        for (RangeResults& res : results) {
            largest = std::max(largest, res.largest);
            npc_count_sink() += res.npcCount;
            for (auto& m : res.messages) messages.push_back(std::move(m));
            if (res.failedAt < failedAt) {
                failedAt = res.failedAt;
                failure = res.failure;
            }
        }
        std::sort(messages.begin(), messages.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });

        size_t m = 0;
        for (size_t k = 0; k < made; ++k) {
            RecordRange& range = ranges[k];
            for (size_t j = 0; j < range.marks.size(); ++j) {
                const size_t i = range.first + j;
                const uint8_t mark = range.marks[j];
                const bool joins = (mark & kJoins) != 0;
                taker.next_record(joins);
                taker.dot();
                for (; m < messages.size() && messages[m].first == i; ++m)
                    error_printf("%.*s", static_cast<int>(messages[m].second.size()), messages[m].second.data());
                if (i == failedAt) std::rethrow_exception(failure);
                // The parser cut the record's size to the bytes it had, so
                // this is the step the header walk took (the image may be
                // handed back).
                Record* r = range.records[j].get();
                const size_t at = off;
                off += static_cast<size_t>(r->dataSize) + 16;
                if (mark & kDropped) {
                    taker.leave_out(r->type, at, joins);
                    range.records[j].reset();
                    continue;
                }
                if (taker.orphaned(joins)) {
                    range.records[j].reset();
                    continue;
                }
                esm_make_room(esm);
                esm.records[esm.recordCount] = std::move(range.records[j]);
                if (mark & kListed) list_land_texture(esm, *r);
                if (joins && !(mark & kJoined)) join_group(esm, r);
                if (mark & kCellPart) taker.cellParts.push_back(r);
                ++esm.recordCount;
            }
            std::vector<std::unique_ptr<Record>>().swap(range.records);
        }
        QW_ASSERT(made > 0 && off == ranges[made - 1].end, "esm_readwrite_read");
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
