// The file writer. The header carries the number of records, so the model is
// serialised in a counting pass that runs every fix-up, and then in a writing
// pass, which serialises the model as the counting pass left it. Into a
// regular file the counting pass usually writes its bytes itself and the
// count is filled in at the end (see esm_write for when that gives the same
// file); otherwise its bytes are thrown away and the writing pass follows.
//
// This file is the plain two-pass writer, which defines the result; the
// one-pass attempt (writing in the counting pass, serialising on several
// threads) is in esm_readwrite_write_onepass.cpp and must give the same bytes.
#include "esm_readwrite_write.h"

#include "esm_readwrite_fixup.h"
#include "esm_readwrite_write_internal.h"

#include "clash_id.h"
#include "info.h"
#include "merge_delete.h"
#include "merge_fixscript.h"
#include "merge_patch.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "attached.h"
#include "settings.h"
#include "sort.h"
#include "subrecord.h"

using namespace write_detail;

namespace {

constexpr const char* kModule = "esm_readwrite";

// ---------------------------------------------------------------------------
// Buffer handling.

/// Reports a failed write and stops the program: a half-written data file is
/// of no use and the run cannot recover it.
[[noreturn]] void write_failed() {
    error_printf("Error occured while writing file\n");
    g_exitStatus = 1;
    std::exit(1);
}

/// Writes the gathered bytes to the file. A short write stops the program.
void buffer_flush(WriteBuffer& b) {
    if (b.length == 0) return;
    size_t n = std::fwrite(b.data.get(), 1, b.length, b.file);
    if (n < b.length) write_failed();
    b.flushed += b.length;
    b.length = 0;
}

// ---------------------------------------------------------------------------
// Rules on single subrecords.

/// MVRF (a moved reference) and the CNDT that goes with it in a cell are
/// never written, wherever they stand: as their own block, or as members of
/// the reference block before them (MVRF is a follower of FRMR, so in a real
/// cell it usually joins the block of the reference it follows). A CNDT
/// outside a cell is a container's weight and is kept.
inline bool is_moved_reference_part(const SubRecord& s) {
    if (s.type == kMVRF) return true;
    return s.type == kCNDT && s.rootRecord && s.rootRecord->type == kCELL;
}

/// The number the output gives the master of that name: its place among the
/// header's written MAST subrecords (from 1); 0 when no written MAST names
/// it (its references now belong to the output itself); -1 when it was
/// removed together with its objects.
int master_number(const ESM& esm, const std::string& wanted) {
    if (!esm.header) return 0;
    int counter = 1;
    for (const SubRecord& m : esm.header->subRecords) {
        if (m.type != kMAST) continue;
        // The list keeps 79 characters of a name: compare the MAST as far.
        bool same = m.data && std::string_view(m.text(), strnlen(m.text(), std::min<size_t>(m.size, 79))) == wanted;
        if (m.writeState == 0) {
            if (same) return counter;
            ++counter;
        } else if (m.auxWord != 0 && same) {
            return -1;
        }
    }
    return 0;
}

/// Sets an FRMR's master byte from its master's number (master_number);
/// false, with the reference left out, for a master removed with its
/// objects.
inline bool apply_master_number(SubRecord& frmr, int number) {
    if (number < 0) {
        frmr.data[3] = 0;
        frmr.writeState = 1;
        return false;
    }
    frmr.data[3] = static_cast<uint8_t>(number);
    return true;
}

/// Forgets the writer's table of master numbers: the header may change.
inline void master_numbers_forget(WriteBuffer& b) { b.masterNumbersValid = false; }

/// reference_set_master_byte through the writer's table of master numbers,
/// which is made once from the header and kept while the header stays as it
/// was (same subrecords, same master list, nothing done since that could
/// change a MAST in place).
bool set_master_byte(WriteBuffer& b, SubRecord& frmr) {
    ESM& esm = *b.esm;
    if (frmr.size < 4 || !frmr.data) return true;
    if (frmr.masterIndex() < 0 || frmr.masterIndex() >= static_cast<int>(esm.masters.size())) return true;
    const Record* header = esm.header;
    if (!header) return reference_set_master_byte(esm, frmr);
    if (!b.masterNumbersValid || b.masterNumbersHeader != header->subRecords.data() ||
        b.masterNumbersSubCount != header->subRecords.size() ||
        b.masterNumbers.size() != esm.masters.size()) {
        b.masterNumbers.resize(esm.masters.size());
        for (size_t i = 0; i < esm.masters.size(); ++i) b.masterNumbers[i] = master_number(esm, esm.masters[i].name);
        b.masterNumbersHeader = header->subRecords.data();
        b.masterNumbersSubCount = header->subRecords.size();
        b.masterNumbersValid = true;
    }
    return apply_master_number(frmr, b.masterNumbers[frmr.masterIndex()]);
}

/// Applies the master-byte rule and the deletion rule to an FRMR head and
/// tells whether its block is written. Running it again gives the same
/// answer, so the cell's count and the written blocks always agree.
bool reference_is_written(WriteBuffer& b, SubRecord& frmr) {
    if (!set_master_byte(b, frmr)) return false;
    if ((g_settings.toggleDelete || g_settings.excludeUnchanged) && find_in_block(&frmr, "DELE")) {
        frmr.writeState = static_cast<uint8_t>(g_settings.toggleDelete);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// What the one-pass attempt has to watch for. The writing pass serialises the
// model as the counting pass left it, and all fix-ups give the same bytes
// when run again on their own result, with these exceptions, each of which
// ends the attempt: a renamed block in a record whose fix-ups look its
// subrecords up by tag or state, a disguise that yields a tag a later rule
// acts on, a leveled list that one sort did not put in order, and a header
// changed after it was written (a master added back).

/// True when a renamed block of `record` may be serialised differently by a
/// second pass: the cell's reference count and NAM0, the leveled list's
/// entry count and INDX, the ammunition name and the header are all found
/// by tag or state, which the disguise changes.
bool disguise_unsettles(const WriteBuffer& b, const Record* record) {
    if (!record || !b.esm || record == b.esm->header) return true;
    const Tag& t = record->type;
    return t == kCELL || t == kLEVI || t == kLEVC || t == kTES3 || t == kWEAP;
}

/// True when a disguised tag can be taken for no tag any rule looks for:
/// every tag the writer's rules act on has no digit among its first three
/// characters.
inline bool disguised_tag_is_inert(const Tag& t) {
    for (int i = 0; i < 3; ++i)
        if (t.c[i] >= '1' && t.c[i] <= '9') return true;
    return false;
}

/// The level of a leveled-list entry as the level sort reads it: the 16-bit
/// value that starts the INTV of its block, 0 without one.
unsigned entry_level(const Record& list, const SubRecord& entry) {
    int n = list.subCount();
    int at = entry.blockNext;
    for (int steps = 0; at >= 0 && at < n && steps < n; ++steps) {
        const SubRecord& member = list.subRecords[at];
        if (member.type == kINTV) {
            if (!member.data || member.size == 0) return 0;
            unsigned level = member.data[0];
            if (member.size >= 2) level |= unsigned(member.data[1]) << 8;
            return level;
        }
        at = member.blockNext;
    }
    return 0;
}

/// True when the level sort would leave the list as it is: every entry's
/// level is at most that of the next entry.
bool leveled_in_order(const Record& list) {
    const SubRecord* previous = nullptr;
    for (const SubRecord& s : list.subRecords) {
        if (s.type != kINAM && s.type != kCNAM) continue;
        if (previous && entry_level(list, *previous) > entry_level(list, s)) return false;
        previous = &s;
    }
    return true;
}

/// Keeps a record's count subrecord (a cell's NAM0, a leveled list's INDX)
/// in step with `count`: a missing one is appended at the end when there is
/// something to count; with nothing to count an existing one is left out
/// under --toggle_delete and otherwise written unchanged.
void update_count_subrecord(Record& r, const char* tag, uint32_t count) {
    SubRecord* c = find_subrecord(&r, tag);
    if (!c && count > 0) {
        uint8_t raw[12] = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(raw, tag, 4);
        SubRecord& slot = record_new_subrecord(r);
        subrecord_from_raw(r, slot, raw, sizeof raw);
        c = &r.subRecords.back();
    } else if (c && count == 0) {
        c->writeState = static_cast<uint8_t>(g_settings.toggleDelete);
    }
    if (count > 0 && c->size >= 4) put_u32(c->data, count);
}

/// Starts a record in the buffer: its 16-byte header with the size left 0
/// (the caller fills it in once the subrecords are serialised), or only the
/// room for it in the counting pass. Returns where the header starts.
size_t begin_record_header(WriteBuffer& b, const Record& r) {
    const size_t offset = b.length;
    if (!keeps_bytes(b)) {
        b.length += 16;
        return offset;
    }
    uint8_t header[16];
    std::memcpy(header, r.type.c, 4);
    put_u32(header + 4, 0);
    put_u32(header + 8, r.header1);
    put_u32(header + 12, r.flags);
    buffer_append(b, header, sizeof header);
    return offset;
}

/// Serialises one record of a chain: header, fix-ups, subrecords, size.
void write_one_record(WriteBuffer& b, Record& r) {
    b.record = &r;
    // The header's own rules and fix-ups may change its MAST subrecords in
    // place.
    const bool isHeader = b.esm && &r == b.esm->header;
    if (isHeader) master_numbers_forget(b);
    size_t offset = begin_record_header(b, r);

    if (r.type == kCELL) {
        cell_fixup(b);
    } else if (r.type == kLEVI || r.type == kLEVC) {
        leveled_fixup(b);
    } else if (g_settings.ammoDamage && r.type == kWEAP) {
        ammo_damage_fixup(r);
    } else if (g_settings.disabledFix && r.type == kNPC_ && b.esm) {
        apply_fix_to_npc(r, *b.esm);
        master_numbers_forget(b);
    }

    // The count is read again on every step: a fix-up may have appended.
    for (int i = 0; i < r.subCount(); ++i) {
        b.sub = &r.subRecords[i];
        write_block(b);
    }
    b.sub = nullptr;

    size_t size = b.length - offset - 16;
    QW_ASSERT(size <= 0xffffffffu, kModule);
    r.dataSize = static_cast<uint32_t>(size);
    if (isHeader) master_numbers_forget(b);
    if (keeps_bytes(b)) put_u32(b.data.get() + offset + 4, r.dataSize);
    ++b.recordsWritten;
}

/// True for the subrecords a cell that is written only as the frame of its
/// land or path grid carries: its name and its grid data, which a cell
/// cannot do without, and for an interior its lighting and water level,
/// which the game resets for a cell record that comes without them. The
/// rest (references and their count, an exterior's region and map colour)
/// stays with the file the cell came from; an exterior that another record
/// of the output gives a new region keeps that region.
inline bool frames_cell(const SubRecord& s, bool interior) {
    if (s.type == kNAME || s.type == kDATA) return true;
    return interior && (s.type == kAMBI || s.type == kWHGT || s.type == kINTV);
}

/// The cell's first top-level subrecord with the tag, or nullptr.
const SubRecord* cell_own(const Record& cell, const Tag& tag) {
    for (const SubRecord& s : cell.subRecords)
        if (s.topLevel && s.type == tag) return &s;
    return nullptr;
}

/// True when the cell is deleted: it has a DELE outside its references.
bool cell_is_deleted(Record& cell) {
    for (SubRecord& s : cell.subRecords) {
        if (s.type != kDELE) continue;
        const SubRecord* head = block_head(&s);
        if (!head || head->type != kFRMR) return true;
    }
    return false;
}

/// True when the chain from `head`, a record left out, is to be written
/// all the same: a cell whose land or path grid was changed is written
/// with them, or the change would be lost (a land or path grid belongs in
/// no file without its cell). It needs its name and grid data for that; a
/// deleted cell takes its chain with it.
bool cell_frames_chain(Record* head) {
    if (!head || head->type != kCELL || !head->next) return false;
    // Most cells left out have nothing written after them: that is looked
    // at first, before their subrecords.
    bool written = false;
    for_each_in_chain(head, [&](Record& r) { written |= &r != head && r.writeState == 0; });
    if (!written || cell_is_deleted(*head)) return false;
    const SubRecord* name = cell_own(*head, kNAME);
    const SubRecord* data = cell_own(*head, kDATA);
    return name && data && name->writeState != 2 && data->writeState != 2;
}

/// Serialises a cell left out that frames a written land or path grid
/// (cell_frames_chain): its record header and, once each and in array
/// order, the subrecords frames_cell names; the name and the grid data
/// whatever their state (after --reference2 only the name is written), the
/// others when they are written. Nothing in the model changes, so both
/// passes give the same bytes.
void write_cell_frame(WriteBuffer& b, Record& cell) {
    b.record = &cell;
    size_t offset = begin_record_header(b, cell);
    const SubRecord* data = cell_own(cell, kDATA);
    uint32_t flags = data && data->size >= 4 && data->data ? get_u32(data->data) : 0;
    const bool interior = (flags & 1u) != 0;
    std::vector<uint32_t> done;
    for (const SubRecord& s : cell.subRecords) {
        if (!s.topLevel || !frames_cell(s, interior)) continue;
        if (std::find(done.begin(), done.end(), s.type.value()) != done.end()) continue;
        const bool needed = s.type == kNAME || s.type == kDATA;
        if (s.writeState == 2 || (!needed && s.writeState != 0)) continue;
        done.push_back(s.type.value());
        append_subrecord(b, s);
    }
    size_t size = b.length - offset - 16;
    QW_ASSERT(size <= 0xffffffffu, kModule);
    if (keeps_bytes(b)) put_u32(b.data.get() + offset + 4, static_cast<uint32_t>(size));
    ++b.recordsWritten;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations.

size_t buffer_append(WriteBuffer& buffer, const void* bytes, size_t count) {
    buffer_reserve(buffer, count);
    size_t at = buffer.length;
    if (count) std::memcpy(buffer.data.get() + at, bytes, count);
    buffer.length += count;
    return at;
}

bool reference_set_master_byte(ESM& esm, SubRecord& frmr) {
    if (frmr.size < 4 || !frmr.data) return true;
    // A reference whose master is not known (no entry of the list) keeps the
    // byte it has: renumbering it would hand it to an arbitrary file.
    if (frmr.masterIndex() < 0 || frmr.masterIndex() >= static_cast<int>(esm.masters.size())) return true;
    return apply_master_number(frmr, master_number(esm, esm.masters[frmr.masterIndex()].name));
}

void write_record_chain(WriteBuffer& buffer, bool wholeChain) {
    Record* head = buffer.record;
    if (!head || head->prev) return;
    if (head->writeState != 0) {
        if (!wholeChain || !cell_frames_chain(head)) return;
        write_cell_frame(buffer, *head);
        for_each_in_chain(head, [&](Record& r) {
            if (&r != head && r.writeState == 0) write_one_record(buffer, r);
        });
        buffer.record = head;
        return;
    }
    if (wholeChain)
        for_each_in_chain(head, [&](Record& r) {
            if (r.writeState == 0) write_one_record(buffer, r);
        });
    else
        write_one_record(buffer, *head);
    buffer.record = head;
}

void write_block(WriteBuffer& buffer) {
    SubRecord* s = buffer.sub;
    if (!s || !s->topLevel) return;
    if (s->writeState != 0 && s->writeState != 2) return;
    // Disguised tags are unknown subrecords to OpenMW, which then refuses the
    // whole file: they are written only when asked for.
    if (s->writeState == 2 && (g_settings.removeRenamed || !g_settings.keepRenamed)) return;

    bool disguise = false;
    if (s->writeState == 2) {
        if (buffer.countAndWrite && disguise_unsettles(buffer, s->rootRecord)) buffer.settled = false;
        // Keeping it can add a master back, and the disguise can rename a
        // MAST.
        master_numbers_forget(buffer);
        s = keep_subrecord(s);
        // The state must be clear now, or the writing pass would toggle the
        // tags back.
        s->writeState = 0;
        buffer.sub = s;
        disguise = true;
    }
    if (g_settings.noScript && s->type == kSCDT) {
        s->writeState = static_cast<uint8_t>(g_settings.toggleDelete);
        return;
    }
    if (is_moved_reference_part(*s)) {
        s->writeState = static_cast<uint8_t>(g_settings.toggleDelete);
        return;
    }
    if (s->type == kFRMR && buffer.esm && !reference_is_written(buffer, *s)) return;

    Record* record = s->rootRecord;
    int n = record ? record->subCount() : 1;
    SubRecord* m = s;
    // The step bound keeps a broken link cycle from looping forever.
    for (int steps = 0; m && steps < n; ++steps) {
        if (m != s && is_moved_reference_part(*m)) {
            // Not toggled: a disguised CNDT would no longer be recognised.
            m->writeState = static_cast<uint8_t>(g_settings.toggleDelete);
        } else {
            if (disguise) {
                toggle_renamed_tag(m, true);
                if (buffer.countAndWrite && !disguised_tag_is_inert(m->type)) buffer.settled = false;
            }
            if (m->writeState == 0) append_subrecord(buffer, *m);
        }
        int next = m->blockNext;
        m = (record && next >= 0 && next < n) ? &record->subRecords[next] : nullptr;
    }
}

void cell_fixup(WriteBuffer& buffer) {
    Record* cell = buffer.record;
    if (!cell || !buffer.esm) return;
    // Only references that will be written count, so that NAM0 always agrees
    // with the blocks in the output.
    uint32_t count = 0;
    for (int i = 0; i < cell->subCount(); ++i) {
        SubRecord& s = cell->subRecords[i];
        if (s.type != kFRMR || s.writeState != 0 || !s.topLevel) continue;
        if (!reference_is_written(buffer, s)) continue;
        ++count;
        if (g_settings.objectReassign && s.size >= 4) {
            uint32_t word = get_u32(s.data);
            uint32_t index = static_cast<uint32_t>(buffer.esm->objectIndexCounter++) & 0xffffffu;
            put_u32(s.data, (word & 0xff000000u) | index);
        }
    }

    update_count_subrecord(*cell, "NAM0", count);
}

void leveled_fixup(WriteBuffer& buffer) {
    Record* list = buffer.record;
    if (!list) return;
    // Only entries that are written count: one left out, or deleted by
    // renaming (written under a disguised tag, which the game skips), is no
    // entry of the list in the output.
    uint32_t count = 0;
    for (const SubRecord& s : list->subRecords)
        if ((s.type == kINAM || s.type == kCNAM) && s.writeState == 0 && s.topLevel) ++count;

    update_count_subrecord(*list, "INDX", count);
    if (count > 0) {
        sort_leveled_list(*list);
        // A second sort that would still move entries makes the writing
        // pass's list differ from this one.
        if (buffer.countAndWrite && !leveled_in_order(*list)) buffer.settled = false;
    }
}

std::unique_ptr<WriteBuffer> esm_write(std::FILE* file, ESM& esm) {
    QW_ASSERT(esm.header != nullptr, kModule);
    QW_ASSERT(file != nullptr, kModule);
    SubRecord* hedr = find_subrecord(esm.header, "HEDR");
    if (!hedr || !field_pointer(hedr, 4)) return nullptr;

    auto buffer = std::make_unique<WriteBuffer>();
    WriteBuffer& b = *buffer;
    b.esm = &esm;
    b.file = file;
    b.recordsWritten = -1;

    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        if (r && r->type.is("DIAL") && (r->mark & 0xffffff) != 0) INFO_reorder(r);
    }

    std::fputs("\nSorting:", stdout);
    sort_records(esm);

    if (g_settings.dupIdFix) fix_duplicate_info_ids(esm);
    if (g_settings.disabledFix != 0 && g_settings.npcCount != 0) inject_fix_script(esm);
    remove_empty_leveled_lists(esm, g_settings.emptyListsMode);
    if (g_settings.objectReassign) esm.objectIndexCounter = 1;

    if (esm.fileSize == 0) {
        for (int i = 0; i < esm.recordCount; ++i) {
            Record* r = esm.records[i].get();
            if (r && r->writeState == 0 && r->type.is("LAND")) land_keep_textures(*r);
        }
    }
    if (g_settings.patch) patch_prepare(esm);

    // The header opens every output whatever a merge or a deletion mark made
    // of it (a DELE in a damaged header, a pattern that selects it): without
    // it the output is no data file, and its HEDR holds the record count.
    esm.header->writeState = 0;
    if (SubRecord* h = find_subrecord(esm.header, "HEDR")) {
        h->writeState = 0;
        // A HEDR merged into a header that had none can be left a member
        // without a head, which nothing would write.
        if (h->blockPrev < 0) h->topLevel = 1;
    }

    SubRecord* countHedr = find_subrecord(esm.header, "HEDR");
    long start = one_pass_start(file, esm, countHedr);
    if (start >= 0) {
        b.fileStart = start;
        b.countAndWrite = true;
        b.countHedr = countHedr;
        b.countFieldOffset = static_cast<size_t>(field_pointer(countHedr, 4) - countHedr->data);
    }
    std::vector<HeaderSubPrint> headerAsWritten;
    BackgroundWriter background;

    // The counting pass, writing as it goes while it can.
    b.pass = 0;
    for (int i = 0; i < esm.recordCount; ++i) {
        if (i == 1 && b.countAndWrite && b.settled) {
            i = serialise_in_parallel(b, background);
            if (i >= esm.recordCount) break;
        }
        Record* r = esm.records[i].get();
        if (r && !r->prev) {
            b.record = r;
            write_record_chain(b, true);
        }
        if (i % 100 == 0) std::putchar('*');
        if (i == 0 && b.countAndWrite) headerAsWritten = header_print(*esm.header);
        if (!b.countAndWrite) {
            b.length = 0;
        } else if (!b.settled) {
            // From here on only count; the writing pass starts over.
            b.countAndWrite = false;
            b.length = 0;
        } else if (b.length >= kAttemptBlock) {
            buffer_flush_attempt(b, background);
        }
    }
    if (!background.finish()) {
        b.writeFailed = true;
        b.settled = false;
    }
    // The header may have grown (masters added back), so find the HEDR
    // again.
    SubRecord* h = find_subrecord(esm.header, "HEDR");
    uint8_t* countField = field_pointer(h, 4);
    QW_ASSERT(countField != nullptr, kModule);
    put_u32(countField, static_cast<uint32_t>(b.recordsWritten));
    g_settings.objectReassign = 0;

    bool done = b.countAndWrite && b.settled && h == b.countHedr && b.countHedrWrites == 1 &&
                header_print(*esm.header) == headerAsWritten;
    b.countAndWrite = false;
    if (done) {
        // The writing pass would print its progress and write these very
        // bytes; only the count is missing from the file.
        for (int i = 0; i < esm.recordCount; ++i)
            if (i % 100 == 0) std::putchar('.');
        buffer_flush(b);
        if (std::fflush(file) != 0 || std::fseek(file, start + long(b.countFieldAt), SEEK_SET) != 0 ||
            std::fwrite(countField, 1, 4, file) != 4 || std::fseek(file, 0, SEEK_END) != 0)
            write_failed();
        preallocation_release(b);
    } else {
        if (start >= 0) {
            // Take back what the attempt wrote, including what still waits in
            // the stream's buffer (it may not fit on a full disk), and its
            // error: the writing pass meets a failing write where it always
            // did.
            __fpurge(file);
            std::clearerr(file);
            if (std::fseek(file, start, SEEK_SET) != 0 || ftruncate(fileno(file), start) != 0) write_failed();
            // The cut gave back any room reserved past the end.
            b.preallocated = false;
        }
        b.flushed = 0;
        b.length = 0;

        b.pass = 1;
        b.recordsWritten = -1;
        master_numbers_forget(b);
        for (int i = 0; i < esm.recordCount; ++i) {
            Record* r = esm.records[i].get();
            if (r && !r->prev) {
                b.record = r;
                write_record_chain(b, true);
            }
            if (i % 100 == 0) std::putchar('.');
            if (b.length >= kFlushThreshold) buffer_flush(b);
        }
        buffer_flush(b);
    }
    if (std::fflush(file) != 0) write_failed();
    b.record = nullptr;
    b.sub = nullptr;
    return buffer;
}
