// The subrecord toolbox. Every walk over block links is bounded by the
// record's subrecord count and every link is checked against the array, so a
// corrupt or cyclic chain can neither hang the program nor read outside the
// array.
#include "subrecord.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "attached.h"
#include "esm_readwrite.h"
#include "sort.h"

namespace {

constexpr const char* kModule = "subrecord";
constexpr int kMaxBlockMembers = 32;
constexpr uint32_t kNotInOrder = 0xfff00000u;

/// Steps allowed on a walk through the record's links.
int walk_limit(const SubRecord* sub) { return sub->rootRecord ? sub->rootRecord->subCount() : 0; }

/// The member at the end of the block reached by following one link
/// (blockPrev towards the head, blockNext towards the tail) from `member`.
/// The walk stops at a link out of the record and takes at most as many
/// steps as the record has subrecords, so broken links cannot loop.
SubRecord* block_end(SubRecord* member, int32_t SubRecord::*link) {
    if (!member) return nullptr;
    Record* record = member->rootRecord;
    SubRecord* cur = member;
    int limit = walk_limit(member);
    for (int steps = 0; steps < limit && cur->*link != -1; ++steps) {
        SubRecord* step = subrecord_at(record, cur->*link);
        if (!step) break;
        cur = step;
    }
    return cur;
}

/// Byte offset of field i in the layout (sum of the widths before it).
uint32_t field_offset(const SubRecordLayout* layout, int i) {
    uint32_t offset = 0;
    for (int f = 0; f < i; ++f) offset += layout->widths[f];
    return offset;
}

/// Number of fields the layout defines (widths up to the first 0).
int layout_fields(const SubRecordLayout* layout) {
    int n = 0;
    while (n < kMaxLayoutFields && layout->widths[n] != 0) ++n;
    return n;
}

/// Position of the first case-insensitive occurrence of `needle` (n bytes)
/// in `text`, or -1. ASCII folding, as the C locale the program runs in has
/// it, without a library call per character.
int find_nocase(const char* text, const char* needle, size_t n) {
    if (!text) return -1;
    size_t len = std::strlen(text);
    if (n > len) return -1;
    for (size_t p = 0; p + n <= len; ++p) {
        size_t k = 0;
        while (k < n && fold_char(static_cast<unsigned char>(text[p + k])) ==
                            fold_char(static_cast<unsigned char>(needle[k])))
            ++k;
        if (k == n) return static_cast<int>(p);
    }
    return -1;
}


}  // namespace

/// The first data word (little-endian, missing bytes read as zero).
uint32_t reference_first_word(const SubRecord* sub) {
    uint32_t v = 0;
    if (sub && sub->data) std::memcpy(&v, sub->data, std::min<uint32_t>(sub->size, 4));
    return v;
}

/// Writes the first data word as far as the data reaches.
void reference_set_first_word(SubRecord* sub, uint32_t v) {
    if (sub && sub->data) std::memcpy(sub->data, &v, std::min<uint32_t>(sub->size, 4));
}

/// The file name of the master entry a reference belongs to, or nullptr when
/// its record, ESM or entry is missing.
const std::string* reference_master_name(const SubRecord* ref) {
    if (!ref->rootRecord || !ref->rootRecord->esm) return nullptr;
    const MasterList& masters = ref->rootRecord->esm->masters;
    if (ref->masterIndex() < 0 || ref->masterIndex() >= static_cast<int>(masters.size())) return nullptr;
    return &masters[static_cast<size_t>(ref->masterIndex())].name;
}

/// True when the six position and rotation floats of two reference DATA
/// subrecords differ by at most 5.0 each.
bool reference_positions_close(const SubRecord* a, const SubRecord* b) {
    if (!a || !b || !a->data || !b->data || a->size < 24 || b->size < 24) return false;
    for (int i = 0; i < 6; ++i) {
        float x, y;
        std::memcpy(&x, a->data + 4 * i, 4);
        std::memcpy(&y, b->data + 4 * i, 4);
        if (!(std::fabs(x - y) <= 5.0f)) return false;
    }
    return true;
}

/// Prints the warning for a reference block without NAME.
void warn_no_name(uint32_t word) {
    error_printf("Warning! FRMR %d has no NAME SubRecord\n", static_cast<int>(word & 0xffffff));
}

/// One entry of the built-in block-order table.
struct BlockOrderEntry {
    char key[80];
    char order[90];
};

const BlockOrderEntry kBlockOrderLists[] = {
    {"FRMR", "FRMR NAME XSCL DELE DODT DNAM FLTV KNAM TNAM UNAM ANAM XCHG BNAM INTV NAM9 XSOL DATA"},
    {"FRMR NAM9 DELE", "FRMR NAME XSCL DODT DNAM FLTV KNAM TNAM UNAM ANAM XCHG BNAM INTV NAM9 DELE XSOL"},
    {"CELL DELE FRMR NAME DELE", "FRMR NAME DELE"},
    {"FRMR Mark Delete", "FRMR NAME XSCL DELE INTV NAM9 ANAM DODT DNAM FLTV KNAM"},
    {"", ""},
};

/// After a whole copy changed a laid-out destination's size or contents,
/// gives it the layout that fits its new size and tag, with every part
/// marked changed (locked fields stay locked).
void refit_layout(SubRecord* dest) {
    const SubRecordLayout* old = dest->layout();
    const SubRecordLayout* found =
        dest->rootRecord ? layout_find(*dest) : layout_find(dest->type, dest->size, Tag(), Tag());
    if (found && found == old && dest->hasParts()) {
        set_part_states(*dest, PS_CHANGED);
        return;
    }
    subrecord_set_layout(*dest, found);
    subrecord_alloc_parts(*dest);
    if (found)
        set_part_states(*dest, PS_CHANGED);
    else if (dest->wholeState().state != PS_DIALOG_LINK)
        dest->wholeState().state = PS_CHANGED;
}

SubRecord* find_subrecord(Record* record, const char* tag, const SubRecord* after) {
    if (!record || !tag) return nullptr;
    Tag want(tag);  // first four characters, zero-padded
    int n = record->subCount();
    int start = 0;
    if (after) {
        // The usual case: `after` is where its index says. Otherwise look for
        // it by identity; when it is not in the array, nothing follows it.
        SubRecord* same = subrecord_at(record, after->index);
        if (same == after) {
            start = after->index + 1;
        } else {
            start = n;
            for (int i = 0; i < n; ++i)
                if (&record->subRecords[i] == after) {
                    start = i + 1;
                    break;
                }
        }
    }
    for (int i = start; i < n; ++i)
        if (record->subRecords[i].type == want) return &record->subRecords[i];
    return nullptr;
}

SubRecord* block_head(SubRecord* member) { return block_end(member, &SubRecord::blockPrev); }

SubRecord* block_tail(SubRecord* member) { return block_end(member, &SubRecord::blockNext); }

SubRecord* find_in_block(SubRecord* member, const char* tag) {
    if (!member || !tag) return nullptr;
    Tag want(tag);  // first four characters, zero-padded
    Record* record = member->rootRecord;
    SubRecord* cur = block_head(member);
    int limit = walk_limit(member);
    for (int steps = 0; cur && steps <= limit; ++steps) {
        if (cur->type == want) return cur;
        if (cur->blockNext == -1) break;
        cur = subrecord_at(record, cur->blockNext);
    }
    return nullptr;
}

uint8_t* field_pointer(SubRecord* sub, int i) {
    if (!sub) return nullptr;
    if (i == 0) return sub->data;
    if (!sub->layout() || i < 0 || i >= kMaxLayoutFields) return nullptr;
    uint32_t width = sub->layout()->widths[i];
    if (width == 0 || i >= layout_fields(sub->layout())) return nullptr;
    uint32_t offset = field_offset(sub->layout(), i);
    // A field that does not lie inside the data (a layout that no longer
    // fits the size) is not addressable.
    if (!sub->data || uint64_t(offset) + width > sub->size) return nullptr;
    return sub->data + offset;
}

uint32_t field_width(const SubRecord* sub, int i) {
    if (!sub || i < 0 || i >= kMaxLayoutFields) return 0;
    if (!sub->layout()) return i == 0 ? sub->size : 0;
    if (i >= layout_fields(sub->layout())) return 0;
    return sub->layout()->widths[i];
}

void replace_part(SubRecord* dest, const SubRecord* src, int i) {
    if (!dest || !src || i < 0 || i >= kMaxLayoutFields) return;

    // A locked part is never replaced.
    if (dest->layout()) {
        if (i < dest->partCount && dest->hasParts() && dest->partAt(i).state == PS_LOCKED) return;
    } else if (dest->wholeState().state == PS_LOCKED) {
        return;
    }

    // Different tags are copied across only between the dialogue links.
    if (dest->type != src->type) {
        auto is_link = [](const Tag& t) { return t.is("INAM") || t.is("PNAM") || t.is("NNAM"); };
        if (!is_link(dest->type) || !is_link(src->type)) return;
    }

    if (dest->layout() && field_width(dest, i) == 0) return;

    // Field copy between two subrecords of the very same layout.
    if (dest->layout() && dest->layout() == src->layout()) {
        uint32_t width = dest->layout()->widths[i];
        uint8_t* to = field_pointer(dest, i);
        const uint8_t* from = field_pointer(const_cast<SubRecord*>(src), i);
        // Field 0 is addressed without a size check; the others are checked
        // by field_pointer.
        if (!to || !from || width > dest->size || width > src->size) return;
        std::memmove(to, from, width);
        if (i < dest->partCount && dest->hasParts()) dest->partsForWrite()[i].state = PS_CHANGED;
        return;
    }

    // Whole copy. A larger value gets a new buffer; the old bytes stay in the
    // arena, so `src` may point anywhere.
    const uint8_t* from = src->data;
    uint32_t n = src->size;
    if (dest->size < n) {
        try {
            uint8_t* fresh = subrecord_alloc_data(*dest, n);
            if (n && from) std::memcpy(fresh, from, n);
        } catch (const std::bad_alloc&) {
            error_printf("Failed to reallocate space for part replacement\n");
            fatal_error(kModule, __LINE__, "part replacement buffer");
        }
    } else {
        if (n && from) std::memmove(dest->data, from, n);
        dest->size = n;
    }
    if (dest->data) dest->data[dest->size] = 0;

    if (dest->layout()) {
        // The value now has another layout or none: follow it.
        refit_layout(dest);
    } else if (dest->wholeState().state != PS_DIALOG_LINK) {
        dest->wholeState().state = PS_CHANGED;
    }
}

SubRecord* find_matching_subrecord(Record* record, SubRecord* s) {
    if (!record || !s) return nullptr;
    int k = s->layout() ? s->layout()->keyField : -1;
    const uint8_t* key = nullptr;
    uint32_t keyWidth = 0;
    if (k >= 0) {
        key = field_pointer(s, k);
        keyWidth = field_width(s, k);
        // A key that cannot be read from s cannot match anything.
        if (!key || uint64_t(field_offset(s->layout(), k)) + keyWidth > s->size) return nullptr;
    }

    int n = record->subCount();
    for (int hi = 0; hi < n; ++hi) {
        SubRecord* h = &record->subRecords[hi];
        if (h->topLevel != 1) continue;
        SubRecord* m = h;
        for (int steps = 0; m && steps <= n; ++steps) {
            if (m->type == s->type) {
                if (k == -1) {
                    if (m->size == s->size && (s->size == 0 || std::memcmp(m->data, s->data, s->size) == 0))
                        return h;
                } else {
                    const uint8_t* mk = field_pointer(m, k);
                    if (mk && uint64_t(mk - m->data) + keyWidth <= m->size &&
                        std::memcmp(mk, key, keyWidth) == 0)
                        return h;
                }
            }
            if (m->blockNext == -1) break;
            m = subrecord_at(record, m->blockNext);
        }
    }

    // A standalone value without key pairs with the record's standalone
    // subrecord of the same tag and layout, whatever its contents.
    if (s->topLevel == 1 && k == -1 && s->blockPrev == -1 && s->blockNext == -1) {
        const char* tag = s->type.text();
        for (SubRecord* c = find_subrecord(record, tag); c; c = find_subrecord(record, tag, c))
            if (c->topLevel == 1 && c->layout() == s->layout() && c->blockPrev == -1 && c->blockNext == -1)
                return c;
    }
    return nullptr;
}

SubRecord* FRMR_find_match(Record* cell, SubRecord* ref) {
    if (!cell || !ref || !cell->type.is("CELL") || !ref->type.is("FRMR")) return nullptr;

    SubRecord* refName = find_in_block(ref, "NAME");
    SubRecord* refData = find_in_block(ref, "DATA");
    if (ref->savedObjectIndex() != 0) reference_set_first_word(ref, ref->savedObjectIndex());
    uint32_t w = ref->savedObjectIndex() != 0 ? ref->savedObjectIndex() : reference_first_word(ref);
    if (!refName) {
        warn_no_name(w);
        return nullptr;
    }
    const std::string* refMaster = reference_master_name(ref);

    for (int pass = 0; pass < 3; ++pass) {
        for (SubRecord* c = find_subrecord(cell, "FRMR"); c; c = find_subrecord(cell, "FRMR", c)) {
            SubRecord* cName = find_in_block(c, "NAME");
            SubRecord* cData = find_in_block(c, "DATA");
            uint32_t cw = reference_first_word(c);
            if (!cName) {
                warn_no_name(cw);
                return nullptr;
            }
            if (cName->size != refName->size ||
                (refName->size && std::memcmp(cName->data, refName->data, refName->size) != 0))
                continue;
            if (pass == 0) {
                const std::string* cMaster = reference_master_name(c);
                if (!cMaster || !refMaster || *cMaster != *refMaster) continue;
            }
            if ((cw & 0xffffff) == (w & 0xffffff)) return c;
            if (pass < 2 || !cData || !refData) continue;
            bool close = false;
            for (const SubRecord* v = cData; v && !close; v = v->olderVersion())
                close = reference_positions_close(refData, v);
            if (close) {
                if (ref->savedObjectIndex() == 0) ref->setSavedObjectIndex(w);
                return c;
            }
        }
    }
    return nullptr;
}

uint32_t FRMR_next_index(Record* cell, uint32_t wanted) {
    if (!cell) fatal_error(kModule, __LINE__, "cell");
    uint32_t largest = 1;
    int used = 0;
    for (SubRecord* c = find_subrecord(cell, "FRMR"); c; c = find_subrecord(cell, "FRMR", c)) {
        uint32_t v = reference_first_word(c);
        if (v == wanted) ++used;
        largest = std::max(largest, v);
    }
    return used == 0 ? wanted : largest + 1;
}

bool same_bytes(const SubRecord* a, const SubRecord* b) {
    if (a->size != b->size) return false;
    if (a->size == 0) return true;
    if (!a->data || !b->data) return false;
    return std::memcmp(a->data, b->data, a->size) == 0;
}

const char* block_order_list(const char* key) {
    if (!key) return nullptr;
    for (const BlockOrderEntry& e : kBlockOrderLists) {
        if (!e.key[0]) break;
        if (std::strcmp(e.key, key) == 0) return e.order;
    }
    return nullptr;
}

void reorder_block(SubRecord* head, const char* order) {
    if (!head || head->topLevel == 0) return;
    if (!order) order = block_order_list(head->type.text());
    if (!order) return;

    Record* record = head->rootRecord;
    SubRecord* members[kMaxBlockMembers];
    int count = 0;
    members[count++] = head;
    // The first member that did not fit (it and the rest leave the block).
    SubRecord* overflow = nullptr;
    SubRecord* cur = head;
    while (cur->blockNext != -1) {
        SubRecord* next = subrecord_at(record, cur->blockNext);
        if (!next || std::find(members, members + count, next) != members + count) break;
        if (count == kMaxBlockMembers) {
            overflow = next;
            break;
        }
        members[count++] = next;
        cur = next;
    }

    for (int j = 0; j < count; ++j) {
        const char* tag = members[j]->type.text();
        int pos = find_nocase(order, tag, std::strlen(tag));
        members[j]->auxWord = pos >= 0 ? static_cast<uint32_t>(pos) : kNotInOrder;
    }
    std::stable_sort(members, members + count, [](const SubRecord* a, const SubRecord* b) {
        return static_cast<int32_t>(a->auxWord) < static_cast<int32_t>(b->auxWord);
    });

    for (int j = 0; j + 1 < count; ++j) {
        if (members[j]->auxWord == kNotInOrder) {
            members[j]->blockNext = -1;
            members[j + 1]->blockPrev = -1;
        } else {
            members[j]->blockNext = members[j + 1]->index;
            members[j + 1]->blockPrev = members[j]->index;
        }
    }
    if (count >= 2) {
        members[0]->blockPrev = -1;
        members[count - 1]->blockNext = -1;
    }
    // Members beyond the first 32 no longer hang on to the block.
    if (overflow) overflow->blockPrev = -1;
}

void reorder_reference_block(SubRecord* head) {
    if (!head || head->topLevel == 0) return;
    const char* order = block_order_list(head->type.text());
    if (!order) return;

    constexpr int kMaxMembers = 64;
    SubRecord* members[kMaxMembers];
    int count = 0;
    bool allKnown = true;
    Record* record = head->rootRecord;
    int n = record ? record->subCount() : 1;
    SubRecord* cur = head;
    for (int steps = 0; cur && steps <= n; ++steps) {
        if (count == kMaxMembers) return;  // too long to reorder safely: leave it
        members[count++] = cur;
        if (find_text(order, cur->type.text()) < 0) allKnown = false;
        if (cur->blockNext == -1) break;
        cur = subrecord_at(record, cur->blockNext);
    }
    int kept = 1;  // the head stays
    for (int j = 1; j < count; ++j) {
        if (members[j]->type.is("MVRF")) {
            members[j]->blockPrev = members[j]->blockNext = -1;
            members[j]->topLevel = 0;
        } else {
            members[kept++] = members[j];
        }
    }
    if (kept != count) {
        count = kept;
        allKnown = true;
        for (int j = 0; j < count; ++j) {
            members[j]->blockPrev = j == 0 ? -1 : members[j - 1]->index;
            members[j]->blockNext = j + 1 == count ? -1 : members[j + 1]->index;
            if (find_text(order, members[j]->type.text()) < 0) allKnown = false;
        }
    }
    if (allKnown && count <= 32) {
        reorder_block(head, nullptr);
        return;
    }

    // The last tag of the list (DATA) ends a reference: a member the list
    // does not name never moves behind it.
    const char* lastSpace = std::strrchr(order, ' ');
    int lastKey = lastSpace ? static_cast<int>(lastSpace + 1 - order) : 0;
    int keys[kMaxMembers];
    int last = -1;
    for (int j = 0; j < count; ++j) {
        int pos = find_text(order, members[j]->type.text());
        keys[j] = pos >= 0 ? pos : std::min(last, lastKey - 1);
        last = keys[j];
    }
    int slots[kMaxMembers];
    for (int j = 0; j < count; ++j) slots[j] = j;
    std::stable_sort(slots, slots + count, [&](int x, int y) { return keys[x] < keys[y]; });
    SubRecord* sorted[kMaxMembers];
    for (int j = 0; j < count; ++j) sorted[j] = members[slots[j]];
    // The head's tag comes first in the list, so the head stays first.
    for (int j = 0; j < count; ++j) {
        sorted[j]->blockPrev = j == 0 ? -1 : sorted[j - 1]->index;
        sorted[j]->blockNext = j + 1 == count ? -1 : sorted[j + 1]->index;
    }
}

int toggle_renamed_tag(Tag& tag, bool convert) {
    if (!convert) {
        // Asked of every subrecord read: most tags have no digit at all,
        // and ND3D (a real tag with one) is left alone below.
        for (int i = 0; i < 3; ++i)
            if (tag.c[i] >= '1' && tag.c[i] <= '9') return tag.is("ND3D") ? 0 : toggle_renamed_tag(tag, true);
        return 0;
    }
    if (tag.is("ND3D")) return 0;
    int changed = 0;
    for (int i = 0; i < 3; ++i) {
        char& ch = tag.c[i];
        if (ch >= '1' && ch <= '9') {
            ch = static_cast<char>(ch + 16);
            ++changed;
        } else if (ch >= 'A' && ch <= 'I') {
            ch = static_cast<char>(ch - 16);
            ++changed;
        }
    }
    return changed;
}

int toggle_renamed_tag(SubRecord* sub, bool convert) {
    if (!sub) return 0;
    return toggle_renamed_tag(sub->type, convert);
}

void unescape_text(char* dest, const char* src, size_t maximum) {
    if (!dest || !src) return;
    size_t written = 0;
    while (written < maximum) {
        char ch = *src++;
        if (ch == '\\') {
            char e = *src++;
            ch = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
        dest[written++] = ch;
        if (ch == 0) break;
    }
}
