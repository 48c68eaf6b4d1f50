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
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "attached.h"
#include "esm_readwrite.h"
#include "main.h"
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
/// An empty record type asks at record level.
bool attaches(Tag recordType, bool recordLevel, Tag leader, Tag tag) {
    struct Slot {
        uint32_t type = 0, leader = 0, tag = 0;
        int8_t answer = -1;  // -1: empty slot; bit 1 holds the record-level flag
    };
    static Slot cache[4096];
    const uint32_t t = recordType.value(), l = leader.value(), g = tag.value();
    uint32_t h = t * 0x9E3779B1u ^ l * 0x85EBCA77u ^ g * 0xC2B2AE3Du ^ (recordLevel ? 0x27d4eb2fu : 0);
    h ^= h >> 15;
    Slot& slot = cache[h & 4095];
    const int8_t level = recordLevel ? 2 : 0;
    if (slot.answer >= 0 && (slot.answer & 2) == level && slot.type == t && slot.leader == l && slot.tag == g)
        return slot.answer & 1;
    bool answer = attach_rule_matches(recordLevel ? nullptr : recordType.text(), leader.text(), tag.text());
    slot.type = t;
    slot.leader = l;
    slot.tag = g;
    slot.answer = static_cast<int8_t>(level | (answer ? 1 : 0));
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
void report_lacking_id(const Record& r, const uint8_t* data, size_t n) {
    error_printf("Lacking ID - \"%s\n", r.id);
    std::string line;
    line.reserve(n);
    for (size_t i = 0; i < n; ++i) line.push_back(std::isprint(data[i]) ? static_cast<char>(data[i]) : '?');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputs("\"\n\n", stderr);
}

/// Fresh part states for a subrecord whose layout changed.
void refresh_parts(SubRecord& s, uint8_t code) {
    if (s.layout && s.parts && s.partCount >= s.layout->fieldCount) {
        // Reuse the array: the new layout needs no more states than it holds.
        s.partCount = static_cast<uint8_t>(s.layout->fieldCount);
        for (int i = 0; i < s.partCount; ++i) s.parts[i] = PartState{};
    } else {
        subrecord_alloc_parts(s);
    }
    if (!s.layout) s.wholeState = PartState{};
    set_part_states(s, code);
}

/// record_parse with a context for messages.
std::unique_ptr<Record> parse_record(const uint8_t* raw, size_t avail, int32_t& largestFirstWord,
                                     int fromMaster, const ParseContext& ctx) {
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
            break;
        }
        uint32_t rawSize = load_u32(data + off + 4);
        Tag rawTag = Tag::from_bytes(data + off);
        if (rawSize > left - 8) {
            char what[128];
            std::snprintf(what, sizeof what, "subrecord %s of %s claims %u bytes, cut to the %zu left in its record",
                          ShownTag(rawTag).c, ShownTag(r.type).c, rawSize, left - 8);
            report(ctx, ctx.offset + 16 + off, what);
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
            if (layout != s.layout) {
                s.layout = layout;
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
            s.masterIndex = s.size >= 4 ? s.data[3] : 0;
            if (s.writeState != 2) s.writeState = static_cast<uint8_t>(g_settings.excludeUnchanged != 0);
        }

        if (joined && s.type == r.subRecords[i - 1].type) s.writeState = 1;

        off += 8 + std::min<size_t>(rawSize, left - 8);
    }

    if (g_settings.ammoDamage && r.type.is("WEAP")) strip_ammo_damage(r);

    record_make_id(r);
    if (strnlen(r.id, 80) <= 4) report_lacking_id(r, data, limit);

    if (r.type.is("NPC_")) ++g_settings.npcCount;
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
            hedr->layout = layout_find(*hedr);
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
    // how many can follow, whatever the header claims.
    uint64_t n = recordCount + 1;
    uint64_t possible = bytesLeft / 16 + 1;
    if (n > possible) n = possible;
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
    return parse_record(raw, avail, largestFirstWord, fromMaster, ParseContext{"record image", 0});
}

namespace {

/// Asks for huge pages behind the heap as it grows. A large master becomes
/// hundreds of megabytes of records and subrecords in small allocations, and
/// faulting that memory in 4 KiB pages costs about a third of the reading
/// time. The heap is grown in large steps, so that the part of each step
/// not yet touched when this runs is faulted in 2 MiB pages. Fixing the top
/// pad turns off the allocator's own tuning of its other two thresholds, so
/// they are fixed too: blocks up to 32 MiB stay on the heap (as the tuning
/// would let them), and memory freed between two inputs is kept for the next
/// rather than handed back and faulted in again. Only hints: where they are
/// not available nothing changes.
void heap_prefer_huge_pages() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
    static uintptr_t marked = 0;  // the heap's end when last marked
    if (marked == 0) {
        mallopt(M_TOP_PAD, 64 << 20);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
        marked = reinterpret_cast<uintptr_t>(sbrk(0));
        return;
    }
    const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
    if (end <= marked) return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (marked + page - 1) / page * page;
    if (end > from) madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
    marked = end;
#endif
}

/// Reads a whole file image. When `mapped` is set the image is a private
/// mapping of the file, whose pages the parser hands back as it goes: every
/// byte is copied into the records once, so the mapped copy of a large
/// master would otherwise stay resident beside the model it became.
std::unique_ptr<ESM> read_image(const uint8_t* bytes, size_t n, const char* path, int fileSize, bool mapped) {
    constexpr size_t kReleaseStep = size_t(8) << 20;
    const size_t page = mapped ? static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
    size_t released = 0;  // bytes at the start of the image handed back
    auto esmOwner = std::make_unique<ESM>();
    ESM& esm = *esmOwner;
    esm.fileSize = fileSize;
    const char* base = path ? path : "";
    for (const char* p = base; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    esm.fileName = base;
    esm.records.resize(1);
    master_list_add(esm.masters, esm.fileName, esm.fileSize);

    ParseContext ctx{esm.fileName.c_str(), 0};
    int32_t largest = 0;
    Tag groupTag;
    size_t off = 0;
    if (n < 16) {
        // Not even one record header: an empty or tiny file is no TES3 file.
        error_printf("ERROR: %s - Doesn't start with TES3 header. Unpacking ESM refused\n",
                     esm.fileName.c_str());
        esm_free(esmOwner);
        return nullptr;
    }
    while (off < n) {
        size_t left = n - off;
        if (left < 16) {
            char what[96];
            std::snprintf(what, sizeof what, "%zu bytes too short for a record header, reading stopped", left);
            report(ctx, off, what);
            break;
        }
        if (esm.recordCount == 0 && std::memcmp(bytes + off, "TES3", 4) != 0) {
            error_printf("ERROR: %s - Doesn't start with TES3 header. Unpacking ESM refused\n",
                         esm.fileName.c_str());
            esm_free(esmOwner);
            return nullptr;
        }
        if (esm.recordCount % 100 == 0) std::putchar('.');
        heap_prefer_huge_pages();

        uint32_t dataSize = load_u32(bytes + off + 4);
        size_t avail = std::min<size_t>(static_cast<size_t>(dataSize) + 16, left);
        ctx.offset = off;
        std::unique_ptr<Record> rec = parse_record(bytes + off, avail, largest, esm.isMaster, ctx);

        esm_make_room(esm);
        Record* r = rec.get();
        r->esm = &esm;
        esm.records[esm.recordCount] = std::move(rec);

        if (!esm.header && r->type.is("TES3")) {
            handle_header(esm, *r, ctx, n - off - avail);
        } else if (r->type.is("INFO")) {
            for (const char* tag : {"INAM", "PNAM", "NNAM"})
                if (SubRecord* s = first_of(*r, tag)) s->wholeState.state = PS_DIALOG_LINK;
        } else if (r->type.is("LTEX")) {
            SubRecord* intv = first_of(*r, "INTV");
            if (intv && intv->size >= 4)
                master_list_add(esm.landTextures, r->id, word_at(*intv, 0));
            else
                report(ctx, off, "LTEX without a 4-byte INTV left out of the land texture list");
        } else if (r->type.is("DIAL") && !first_of(*r, "NAME")) {
            report(ctx, off, "DIAL without NAME");
        } else if (r->type.is("PGRD")) {
            SubRecord* d = first_of(*r, "DATA");
            if (!d || d->size < 8) report(ctx, off, "PGRD without a full DATA, grid taken as 0,0");
        }

        if (esm.recordCount > 0 && attaches(Tag(), true, groupTag, r->type)) {
            Record* p = esm.records[esm.recordCount - 1].get();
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
        } else {
            groupTag = r->type;
        }
        ++esm.recordCount;
        off += avail;
        if (mapped && off - released >= kReleaseStep) {
            const size_t upto = off / page * page;  // whole pages before the next record
            madvise(const_cast<uint8_t*>(bytes) + released, upto - released, MADV_DONTNEED);
            released = upto;
        }
    }

    esm.objectIndexCounter = largest;
    esm_set_sources(esm);
    esm_link_cells(esm);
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

/// The base name of a path, as the messages name files.
const char* base_name(const char* path) {
    const char* base = path ? path : "";
    for (const char* p = base; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

}  // namespace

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
    // and copies each subrecord straight into its record's arena.
    if (regular && fst.st_size > 0) {
        size_t n = static_cast<size_t>(fst.st_size);
        void* map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fileno(file), 0);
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
    if (std::ferror(file))
        error_printf("ERROR: %s - byte %zu: reading failed (%s), the rest is left out\n", base_name(path), used,
                     std::strerror(errno));
    return esm_read_buffer(buffer.data(), used, path, fileSize);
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
    // a snapshot of the order they had: every record is visited once.
    std::vector<Record*> order;
    order.reserve(esm.recordCount);
    for (int i = 0; i < esm.recordCount; ++i)
        if (Record* r = esm.records[i].get()) order.push_back(r);

    for (Record* r : order)
        if (r->type.is("CELL") || r->type.is("LAND") || r->type.is("PGRD")) r->prev = r->next = nullptr;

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
