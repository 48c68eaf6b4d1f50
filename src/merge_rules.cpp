// The record merge rules: pairing the subrecord blocks of two versions of a
// record, merging paired values field by field or as a whole, settling
// values that master files supply, the choice prompt, and carried items and
// spells that a later version dropped.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "merge_rules.h"

#include "attached.h"
#include "settings.h"
#include "merge.h"
#include "merge_inventory.h"
#include "merge_pairing.h"
#include "merge_refindex.h"
#include "query_report.h"
#include "sort.h"
#include "subrecord.h"

namespace {

constexpr const char* kModule = "merge";

/// True when field i of `layout` holds equal bytes in both subrecords. A
/// field that does not lie inside either value is never equal.
bool field_equal(const SubRecord* x, const SubRecord* y, const SubRecordLayout* layout, int i) {
    uint32_t offset = layout->offsets[i];
    uint32_t width = layout->widths[i];
    if (!x->data || !y->data) return false;
    if (uint64_t(offset) + width > x->size || uint64_t(offset) + width > y->size) return false;
    return std::memcmp(x->data + offset, y->data + offset, width) == 0;
}

/// Number of fields of a layout that part states and known flags cover.
int field_count(const SubRecordLayout* layout) {
    return layout ? std::min(layout->fieldCount, kMaxLayoutFields) : 0;
}

/// The record type of the subrecord's record, as a text ("" without one).
const char* record_type_of(const SubRecord* sub) {
    return sub->rootRecord ? sub->rootRecord->type.text() : "";
}

/// Storage for versions of subrecords that belong to no record.
ByteArena& detached_arena() {
    static ByteArena arena;
    return arena;
}

/// The arena that holds the data of a's record.
ByteArena& arena_of(const SubRecord* a) { return a->rootRecord ? a->rootRecord->arena : detached_arena(); }

/// Stops the program when a version copy could not be allocated.
[[noreturn]] void version_allocation_failed() {
    fatal_error(kModule, 279, "allocation of an older version");
}

/// True when the block headed by `head` (a top-level subrecord of `record`)
/// has a member that pairs with s: same tag and the same key field, or the
/// same bytes when s's layout has no key.
bool block_pairs_with(Record* record, SubRecord* head, const SubRecord* s, int keyField,
                      const uint8_t* key, uint32_t keyWidth) {
    int n = record->subCount();
    SubRecord* member = head;
    for (int steps = 0; member && steps <= n; ++steps) {
        if (member->type == s->type) {
            if (keyField == -1) {
                if (same_bytes(member, s)) return true;
            } else {
                const uint8_t* mk = field_pointer(member, keyField);
                if (mk && uint64_t(mk - member->data) + keyWidth <= member->size &&
                    std::memcmp(mk, key, keyWidth) == 0)
                    return true;
            }
        }
        if (member->blockNext == -1) break;
        member = subrecord_at(record, member->blockNext);
    }
    return false;
}

/// The key field of s (index, address and width); false when s has a key
/// field that cannot be read, so that it pairs with nothing.
bool key_of(SubRecord* s, int& keyField, const uint8_t*& key, uint32_t& keyWidth) {
    keyField = s->layout() ? s->layout()->keyField : -1;
    key = nullptr;
    keyWidth = 0;
    if (keyField < 0) {
        keyField = -1;
        return true;
    }
    key = field_pointer(s, keyField);
    keyWidth = field_width(s, keyField);
    return key && uint64_t(key - s->data) + keyWidth <= s->size;
}

/// For a standalone value without key that found no counterpart: A's first
/// standalone subrecord of the same tag whatever its layout, so that two
/// versions of one value with different layouts (an NPDT of 12 bytes against
/// one of 52) are merged as whole values instead of the record ending with
/// both.
SubRecord* standalone_of_other_layout(Record* A, SubRecord* s) {
    if (s->topLevel != 1 || s->blockPrev != -1 || s->blockNext != -1) return nullptr;
    if (s->layout() && s->layout()->keyField >= 0) return nullptr;
    for (SubRecord* c = find_subrecord(A, s->type.text()); c; c = find_subrecord(A, s->type.text(), c))
        if (c->topLevel == 1 && c->blockPrev == -1 && c->blockNext == -1 &&
            !(c->layout() && c->layout()->keyField >= 0))
            return c;
    return nullptr;
}

/// The counterpart of the top-level subrecord s of m in A. Repeated entries
/// pair occurrence by occurrence: the n-th block of m that pairs with a
/// block of A takes the n-th such block of A, so that a list naming one item
/// twice keeps both entries; occurrences beyond A's count have none and are
/// inserted.
SubRecord* find_counterpart(Record* A, Record* m, SubRecord* s) {
    SubRecord* first = find_matching_subrecord(A, s);
    if (!first) return standalone_of_other_layout(A, s);

    int keyField;
    const uint8_t* key;
    uint32_t keyWidth;
    if (!key_of(s, keyField, key, keyWidth)) return first;

    // Earlier blocks of the incoming record that pair the same way.
    int occurrence = 0;
    for (int i = 0; i < s->index && i < m->subCount(); ++i) {
        SubRecord* h = &m->subRecords[static_cast<size_t>(i)];
        if (h->topLevel == 1 && block_pairs_with(m, h, s, keyField, key, keyWidth)) ++occurrence;
    }
    if (occurrence == 0) return first;

    int seen = 0;
    for (int i = 0; i < A->subCount(); ++i) {
        SubRecord* h = &A->subRecords[static_cast<size_t>(i)];
        if (h->topLevel != 1 || !block_pairs_with(A, h, s, keyField, key, keyWidth)) continue;
        if (seen++ == occurrence) return h;
    }
    return nullptr;
}

/// For a standalone value without key that pairs with no block: A's first
/// standalone subrecord of the same tag and layout, as the toolbox's
/// pairing falls back to.
SubRecord* standalone_of_same_layout(Record* A, SubRecord* s) {
    if (s->topLevel != 1 || s->blockPrev != -1 || s->blockNext != -1) return nullptr;
    if (s->layout() && s->layout()->keyField >= 0) return nullptr;
    for (SubRecord* c = find_subrecord(A, s->type.text()); c; c = find_subrecord(A, s->type.text(), c))
        if (c->topLevel == 1 && c->layout() == s->layout() && c->blockPrev == -1 && c->blockNext == -1) return c;
    return nullptr;
}

/// find_counterpart through the pairing index: the same answer, from the
/// index's tables instead of scans of both records.
SubRecord* find_counterpart_indexed(PairingIndex& index, Record* A, Record* m, SubRecord* s) {
    PairingLookup look;
    if (!pairing_index_lookup(index, s, look)) return find_counterpart(A, m, s);
    if (!look.keyReadable) return nullptr;
    const std::vector<int>& heads = *look.heads;
    SubRecord* first = heads.empty() ? standalone_of_same_layout(A, s) : subrecord_at(A, heads.front());
    if (!first) return standalone_of_other_layout(A, s);
    if (look.occurrence == 0) return first;
    if (heads.empty() || look.occurrence >= static_cast<int>(heads.size())) return nullptr;
    return subrecord_at(A, heads[static_cast<size_t>(look.occurrence)]);
}

/// True when a's current value is a master's value as a whole: its single
/// state is 2, or every field that is not locked has state 2.
bool holds_master_value(const SubRecord* a) {
    if (!a->layout()) return a->wholeState().state == PS_MASTER_VALUE;
    bool any = false;
    for (int i = 0; i < a->partCount; ++i) {
        const uint8_t state = a->partAt(i).state;
        if (state == PS_LOCKED) continue;
        if (state != PS_MASTER_VALUE) return false;
        any = true;
    }
    return any;
}

/// Marks every field of a that is not locked as holding a master's value.
void mark_master_value(SubRecord* a) {
    if (!a->layout()) {
        if (a->wholeState().state != PS_LOCKED) a->wholeState().state = PS_MASTER_VALUE;
        return;
    }
    // Part states still implied stay so: they change all alike.
    if (a->setImpliedCode(PS_MASTER_VALUE)) return;
    for (int i = 0; i < a->partCount; ++i)
        if (a->partAt(i).state != PS_LOCKED) a->partsForWrite()[i].state = PS_MASTER_VALUE;
}

/// After a whole copy, gives a value that had no layout the layout its new
/// size has, and records the incoming file as the source of every part.
void finish_whole_copy(SubRecord* a, const SubRecord* b) {
    if (!a->layout() && b->layout() && a->rootRecord) {
        const SubRecordLayout* found = layout_find(*a);
        if (found) {
            subrecord_set_layout(*a, found);
            subrecord_alloc_parts(*a);
            set_part_states(*a, PS_CHANGED);
        }
    }
    if (a->layout()) {
        for (int i = 0; i < a->partCount; ++i) a->partsForWrite()[i].source = b->source;
    } else {
        a->wholeState().source = b->source;
        a->wholeState().state = PS_CHANGED;
    }
}

/// Replaces a by a deep copy of b, keeping a's former value (and its older
/// versions) as the newest older version, and a's place in its record.
void replace_keeping_version(SubRecord* a, const SubRecord* b) {
    std::unique_ptr<SubRecord> saved;
    try {
        saved = std::make_unique<SubRecord>(std::move(*a));
        *a = SubRecord{};
        subrecord_copy(*a, *b, arena_of(saved.get()));
    } catch (const std::bad_alloc&) {
        version_allocation_failed();
    }
    a->index = saved->index;
    a->blockPrev = saved->blockPrev;
    a->blockNext = saved->blockNext;
    a->rootRecord = saved->rootRecord;
    a->writeState = saved->writeState;
    saved->rootRecord = nullptr;
    a->setOlderVersion(std::move(saved));
}

/// True when the reference, added to an accumulated cell, belongs to the
/// file `in` itself (not to one of its masters).
bool own_reference(const SubRecord& frmr, const ESM* in) {
    const ESM* acc = frmr.rootRecord ? frmr.rootRecord->esm : nullptr;
    if (!acc || !in || frmr.masterIndex() < 0 || frmr.masterIndex() >= static_cast<int>(acc->masters.size())) return false;
    return acc->masters[static_cast<size_t>(frmr.masterIndex())].name == in->fileName;
}

}  // namespace

int FRMR_merged_master(ESM* acc, const ESM* in, uint32_t firstWord) {
    if (!acc || !in || in->masters.empty()) return -1;
    uint32_t word = firstWord;
    size_t b = word >> 24;
    if (b >= in->masters.size()) {
        error_printf("Warning! %s: FRMR %d names master %d, which the file does not list; taken as its own\n",
                     in->fileName.c_str(), static_cast<int>(word & 0xffffff), static_cast<int>(b));
        b = 0;
    }
    return master_list_index(acc->masters, in->masters[b].name);
}

int ask_choice(const char* recordType) {
    const char* types = g_settings.choiceTypes ? g_settings.choiceTypes->c_str() : nullptr;
    if (find_text(types, recordType) == -1) return 1;
    std::fputs("\nCHOICE[1lLnN]/[2rRyY]:", stdout);
    std::fflush(stdout);
    int ch;
    do {
        ch = std::getchar();
    } while (ch == '\n');
    switch (ch) {
        case '1':
        case 'l':
        case 'L':
        case 'n':
        case 'N':
            return 0;
        case '2':
        case 'r':
        case 'R':
        case 'y':
        case 'Y':
            return 1;
        default:
            std::fputs("Unknown choice, assuming Yes\n", stdout);
            return 1;
    }
}

int resolve_versions(SubRecord* a, SubRecord* b) {
    if (!a || !b) return 2;
    // A reference head is never merged as a value; its members are.
    if (a->type.is("FRMR")) return 2;
    if (!a->layout() && a->wholeState().state == PS_LOCKED) return 2;
    if (a->layout() && a->layout()->fieldCount == 1 && (a->layout()->flags[0] & 1)) return 2;
    for (const SubRecord* v = a; v; v = v->olderVersion())
        if (same_bytes(v, b)) return 2;

    int kind = b->fromMaster + 2 * a->fromMaster;
    if (kind == 0) return 0;
    if (kind == 3 && g_settings.defaultSide == 1) kind = 1;

    if (kind == 2 || kind == 3) {
        if (kind == 3 && g_settings.printEsmClash == 1) report_change(a, b, -1);
        replace_keeping_version(a, b);
        a->fromMaster = kind == 2 ? 0 : 1;
    } else {
        // The master's value becomes known without replacing a's.
        try {
            std::unique_ptr<SubRecord> copy = subrecord_copy_new(*b, arena_of(a));
            copy->setOlderVersion(a->takeOlderVersion());
            a->setOlderVersion(std::move(copy));
        } catch (const std::bad_alloc&) {
            version_allocation_failed();
        }
    }

    // A plugin's value that replaced a master's belongs in the output; other
    // settled values only when the accumulated data is reference data.
    const ESM* esm = a->rootRecord ? a->rootRecord->esm : nullptr;
    if (kind == 2 || (g_settings.excludeUnchanged == 0 && esm && esm->fileName.empty())) keep_subrecord(a);
    return kind;
}

void merge_subrecord(SubRecord* a, SubRecord* b) {
    if (!a || !b) return;

    // Settled pairs: dialogue links and locked values.
    if (a->layout()) {
        if (a->partCount > 0 && (a->partAt(0).state == 6 || a->partAt(0).state == 7)) return;
    } else if (a->wholeState().state == 6 || a->wholeState().state == 7 || a->wholeState().state == PS_LOCKED) {
        return;
    }

    uint8_t known[kMaxLayoutFields] = {0};
    for (SubRecord* v = a; v; v = v->olderVersion()) {
        if (v->layout() && v->layout() == b->layout()) {
            const SubRecordLayout* layout = v->layout();
            for (int i = 0; i < field_count(layout); ++i) {
                if (field_equal(v, b, layout, i)) known[i] = v->fromMaster ? 2 : std::max<uint8_t>(known[i], 1);
                if (v->fromMaster && v->layout() == a->layout() && i < a->partCount &&
                    a->partAt(i).state != PS_LOCKED && field_equal(v, a, layout, i))
                    a->partsForWrite()[i].state = PS_MASTER_VALUE;
            }
        } else {
            // Whole values: a's current value may be a master's value.
            if (v->fromMaster && same_bytes(v, a)) {
                if (!a->layout()) {
                    if (a->wholeState().state != PS_LOCKED) a->wholeState().state = PS_MASTER_VALUE;
                } else if (a->layout() != b->layout()) {
                    mark_master_value(a);
                }
            }
            if (same_bytes(v, b)) return;  // the incoming value is a known version
        }
    }

    if (resolve_versions(a, b) != 0) return;

    const char* recordType = record_type_of(a);
    bool mayAsk = g_settings.choiceTypes.has_value() && g_settings.defaultSide == 0;
    int take = 1;

    if (b->layout() && b->layout() == a->layout()) {
        // Field merge.
        int fields = std::min<int>(field_count(a->layout()), a->partCount);
        for (int i = 0; i < fields; ++i) {
            uint8_t state = a->partAt(i).state;
            if (state == PS_LOCKED || state == PS_DIALOG_LINK || known[i]) continue;
            a = keep_subrecord(a);
            if (a->partAt(i).state == PS_CHANGED) {
                // An earlier file changed this field already: a conflict.
                report_change(a, b, i);
                if (mayAsk) take = ask_choice(recordType);
            }
            if (take == 1) {
                replace_part(a, b, i);
                PartState& part = a->partsForWrite()[i];
                part.state = PS_CHANGED;
                part.source = b->source;
                if (b->fromMaster == 0) a = keep_subrecord(a);
            }
        }
        return;
    }

    // Whole merge: values without layout, or two versions whose layouts
    // differ (an NPDT of 12 bytes against one of 52), or of which only one
    // has a layout; they cannot be compared field by field.
    if (!holds_master_value(a)) {
        int printed = report_change(a, b, -1);
        if (printed && mayAsk) take = ask_choice(recordType);
    }
    if (take != 1) return;
    if (a->layout() && a->partCount > 0 && a->partAt(0).state == PS_LOCKED) return;
    replace_part(a, b, 0);
    finish_whole_copy(a, b);
    if (b->fromMaster == 0) keep_subrecord(a);
}

void merge_record(Record* A, Record* m, const PatternList* mergeOnly, const PatternList* noMerge) {
    if (!A || !m) return;
    if (mergeOnly && match_record(A, mergeOnly) == -1) return;

    // New subrecords are only added to records that the lists take whole;
    // the answer does not change during the call.
    int insertAllowed = -1;
    auto may_insert = [&]() {
        if (insertAllowed == -1) {
            insertAllowed = 1;
            if (mergeOnly && match_record_and_subrecord(A, nullptr, mergeOnly) == -1) insertAllowed = 0;
            if (noMerge && match_record_and_subrecord(A, nullptr, noMerge) != -1) insertAllowed = 0;
        }
        return insertAllowed == 1;
    };

    // Pairs the references with the cell's through an index instead of
    // scanning the cell for each of them; told of every block changed below.
    // The index is kept for the cell's merges with later files.
    ReferenceIndex* kept = nullptr;
    auto references = [&]() -> ReferenceIndex& {
        if (!kept) kept = &reference_index_kept(A);
        return *kept;
    };
    // Pairs the other blocks through tables of both records by tag and key.
    PairingIndex pairing;
    pairing_index_init(pairing, A, m);
    SubRecord vtexCopy;
    int16_t vtexBuffer[256];
    const int mCount = m->subCount();
    const int excludeUnchanged = g_settings.excludeUnchanged;

    for (int i = 0; i < mCount; ++i) {
        if (g_settings.debugLevel == 2) std::printf("..%d\n", i);
        SubRecord* s = &m->subRecords[static_cast<size_t>(i)];
        if (s->topLevel != 1) continue;

        SubRecord* found = s->type.is("FRMR") ? reference_index_find(references(), A, s)
                                               : find_counterpart_indexed(pairing, A, m, s);
        int k = found ? found->index : -1;
        const int countBefore = A->subCount();
        bool insertedHead = false;

        int ci = i;
        for (int steps = 0; ci >= 0 && ci < mCount && steps <= mCount; ++steps) {
            SubRecord* c = &m->subRecords[static_cast<size_t>(ci)];
            int nextIndex = c->blockNext;
            // A moved-reference marker (MVRF, then the CNAM naming the cell
            // the reference moved to) ends a reference's block in the file
            // but is no part of it: what follows the MVRF is not merged.
            if (c->type.is("MVRF") && c->topLevel == 0) nextIndex = -1;
            SubRecord* anchor = subrecord_at(A, k);
            SubRecord* match = anchor ? find_in_block(anchor, c->type.text()) : nullptr;
            c = translate_vtex(&vtexCopy, c, vtexBuffer);

            if (match) {
                bool skip = c->writeState != 0 ||
                            (mergeOnly && match_record_and_subrecord(nullptr, match, mergeOnly) == -1) ||
                            (noMerge && match_record_and_subrecord(nullptr, match, noMerge) != -1);
                if (!skip) merge_subrecord(match, c);
                ci = nextIndex;
                continue;
            }

            // Under --exclude_unchanged every reference is read left out;
            // one the cell lacks is added all the same.
            bool readLeftOut = excludeUnchanged == 1 && c->writeState == 1 && c->topLevel == 1 && c->type.is("FRMR");
            if (!may_insert() || (c->writeState != 0 && !readLeftOut)) break;

            // A new reference's master file, in the accumulated master list:
            // the one its first word named as read, before a fresh object
            // index may change the word.
            std::optional<int> newMaster;
            if (k == -1) {
                // c starts a new block.
                if (c->topLevel != 1) fatal_error(kModule, 538, "new block without top-level head");
                k = A->subCount();
                if (c->type.is("FRMR")) {
                    uint32_t readWord = 0;
                    if (c->size >= 4 && c->data) std::memcpy(&readWord, c->data, 4);
                    if (A->esm && m->esm) newMaster = FRMR_merged_master(A->esm, m->esm, readWord);
                    if (c->size >= 4 && c->data) {
                        if (c->savedObjectIndex() == 0) c->setSavedObjectIndex(readWord);
                        const std::string* masterName = nullptr;
                        if (newMaster && *newMaster >= 0 && *newMaster < static_cast<int>(A->esm->masters.size()))
                            masterName = &A->esm->masters[static_cast<size_t>(*newMaster)].name;
                        uint32_t fresh = reference_index_next_word(references(), A, readWord, masterName);
                        std::memcpy(c->data, &fresh, 4);
                    }
                }
            }

            SubRecord& N = record_append_subrecord(*A, *c);
            int nIndex = N.index;
            anchor = subrecord_at(A, k);
            if (nIndex == k) {
                insertedHead = true;
                if (N.type.is("FRMR")) {
                    if (newMaster) N.setMasterIndex(*newMaster);
                    if (excludeUnchanged == 1) N.writeState = 1;
                }
            } else {
                SubRecord* added = subrecord_at(A, nIndex);
                set_part_states(*added, added->fromMaster ? PS_LOADED : PS_CHANGED);
                SubRecord* tail = block_tail(anchor);
                added->blockPrev = tail->index;
                tail->blockNext = added->index;
                reorder_reference_block(anchor);
            }

            SubRecord* added = subrecord_at(A, nIndex);
            anchor = subrecord_at(A, k);
            bool standaloneDone = c->topLevel == 1 && c->blockNext == -1;
            // A member that the block's order detached again (a moved-
            // reference marker) changes nothing of the block.
            bool joined = added->blockPrev != -1;
            bool mixedBlock = c->topLevel == 0 && joined && anchor->source != added->source;
            if (standaloneDone || mixedBlock) {
                if (c->type.is("DELE")) {
                    // A deletion is kept like any other change, so that it
                    // reaches the output after --reference; under
                    // --exclude_unchanged the deleted block is left out.
                    if (excludeUnchanged == 1)
                        anchor->writeState = 1;
                    else
                        keep_subrecord(anchor);
                } else {
                    keep_subrecord(anchor);
                }
            }
            ci = nextIndex;
        }

        // A block inserted whole (a new reference with its members, a new
        // list entry with its level) belongs in the output too; under
        // --exclude_unchanged unless it is a deletion, which the option
        // leaves out.
        if (insertedHead) {
            SubRecord* head = subrecord_at(A, k);
            if (!head || (excludeUnchanged == 1 && find_in_block(head, "DELE"))) {
                // left out
            } else if (excludeUnchanged == 1 && head->type.is("FRMR") && own_reference(*head, m->esm)) {
                // The incoming file is no master of the output: keeping its
                // own reference would add it back to the header as one.
                A->writeState = 0;
                head->writeState = 0;
            } else {
                keep_subrecord(head);
            }
        }
        if (kept) reference_index_block_changed(*kept, A, k);
        pairing_index_block_changed(pairing, k, countBefore);
    }
}

void merge_inventory(Record* A, Record* m) {
    if (!A || !m) return;
    // m stands still while A's entries are looked up in it, so one index of
    // m answers them all.
    SubrecordMatchIndex inMatches;
    match_index_init(inMatches, m);
    const uint32_t carried = Tag("NPCO").value(), spell = Tag("NPCS").value();
    for (int i = 0; i < A->subCount(); ++i) {
        SubRecord* s = &A->subRecords[static_cast<size_t>(i)];
        if (s->topLevel != 1 || (s->type.value() != carried && s->type.value() != spell)) continue;
        SubRecord* c = match_index_find(inMatches, s);
        if (c && c->writeState != 2) {
            keep_subrecord(s);
            continue;
        }
        // The incoming version lacks the entry (or has it deleted).
        bool changed = false;
        if (s->layout()) {
            for (int p = 0; p < s->partCount; ++p)
                if (s->partAt(p).state != 0) changed = true;
        } else {
            changed = s->wholeState().state != 0;
        }
        if (s->fromMaster == 0 && changed) {
            keep_subrecord(s);
            continue;
        }
        bool fromMaster = false;
        for (const SubRecord* v = s; v && !fromMaster; v = v->olderVersion())
            if (v->fromMaster) fromMaster = true;
        if (fromMaster) A->subRecords[static_cast<size_t>(i)].writeState = 2;
    }
}
