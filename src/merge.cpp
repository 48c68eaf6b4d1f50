// The merge driver: brings one incoming file into the accumulated data,
// record by record and group by group, and keeps the file-wide numbering
// consistent (masters, land texture indices and the texture grids of land,
// the master file of each cell reference).
#include "merge.h"

#include <bitset>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "info.h"
#include "settings.h"
#include "merge_delete.h"
#include "merge_parallel.h"
#include "merge_pathgrid.h"
#include "sort.h"
#include "subrecord.h"

namespace {

constexpr int kTextureSlots = 32768;
constexpr int kVtexNumbers = 256;
constexpr uint32_t kVtexSize = kVtexNumbers * 2;

/// The texture flag slot of an index (taken modulo the table size).
int texture_slot(int32_t index) {
    int slot = index % kTextureSlots;
    return slot < 0 ? slot + kTextureSlots : slot;
}

/// The accumulated record that equals the key record, or nullptr.
Record* lookup(ESM& acc, const Record* key) {
    int slot = find_record_slot(key->type, key->id, acc);
    return slot >= 0 ? acc.records[static_cast<size_t>(slot)].get() : nullptr;
}

/// True when the record has a subrecord with the tag.
bool has_subrecord(Record* record, const char* tag) { return find_subrecord(record, tag) != nullptr; }

/// Gives the copied LAND N the texture numbers of m's VTEX translated to the
/// accumulated numbering (the incoming file's tables are used).
void copy_translated_vtex(Record* N, Record* m) {
    if (!N || !m || !N->type.is("LAND")) return;
    SubRecord* source = find_subrecord(m, "VTEX");
    SubRecord* target = find_subrecord(N, "VTEX");
    if (!source || !target || target->size != kVtexSize || !target->data) return;
    int16_t buffer[kVtexNumbers];
    if (translate_vtex(nullptr, source, buffer) != nullptr) return;  // not translatable
    std::memcpy(target->data, buffer, kVtexSize);
}

/// Raises the object index counter to the next multiple of 10000 unless it
/// is one already.
int round_object_index(int counter) {
    long long c = counter;
    if (c % 10000 == 0) return counter;
    long long q = c / 10000;
    if (c < 0) --q;  // floor
    long long next = (q + 1) * 10000;
    return next > INT_MAX ? INT_MAX : static_cast<int>(next);
}

/// The first record of the record's group (following prev), bounded.
Record* group_head(Record* r, int bound) {
    for (int steps = 0; r->prev && steps <= bound; ++steps) r = r->prev;
    return r;
}

/// The last record of the record's group (following next), bounded.
Record* group_tail(Record* r, int bound) {
    for (int steps = 0; r->next && steps <= bound; ++steps) r = r->next;
    return r;
}

/// True when the record as a whole is deleted: a DELE of its own or one
/// that follows its NAME (as the deletion handling reads it).
bool deletes_record(Record* r) {
    for (SubRecord* d = find_subrecord(r, "DELE"); d; d = find_subrecord(r, "DELE", d)) {
        if (d->blockPrev == -1) return true;
        SubRecord* head = block_head(d);
        if (head && head->type.is("NAME")) return true;
    }
    return false;
}

/// Under --exclude_unchanged a file's records and references are read left
/// out, so that only what the merge takes from them is written; a record
/// the file adds is taken whole, with its references, and an added
/// response brings its topic. The deletion handling run after it leaves a
/// deleted one out again.
void take_added(Record* N, Record* head) {
    if (g_settings.excludeUnchanged != 1) return;
    N->writeState = 0;
    for (SubRecord& s : N->subRecords)
        if (s.topLevel && s.writeState == 1 && s.type.is("FRMR")) s.writeState = 0;
    if (head && head != N && N->type.is("INFO")) head->writeState = 0;
}

/// Merges the incoming record m into its accumulated counterpart A, a
/// member of the group headed by `head`.
void merge_found(Record* A, Record* m, Record* head, const PatternList* mergeOnly, const PatternList* noMerge) {
    if (m->type.is("PGRD") && has_subrecord(A, "PGRP") && has_subrecord(A, "PGRC") && has_subrecord(m, "PGRP") &&
        has_subrecord(m, "PGRC"))
        merge_path_grid(A, m);
    else
        merge_record(A, m, mergeOnly, noMerge);
    if (A->writeState != 1 && A->type.is("INFO")) {
        INFO_attach(A, m);
        ++head->mark;
    }
    merge_inventory(A, m);
    apply_deletions(A);
}

/// Makes the accumulated land or path grid A part of the chain of the new
/// cell H, when it has no cell of its own yet: it came on its own, heading
/// its own chain, which then follows H's. One that belongs to another cell
/// stays there.
void join_cell_chain(Record* H, Record* A, int bound) {
    Record* own = group_head(A, bound);
    if (own == H || own->type.is("CELL")) return;
    Record* tail = group_tail(H, bound);
    if (tail == own) return;
    tail->next = own;
    own->prev = tail;
    int steps = 0;
    for (Record* x = own; x && steps <= bound; x = x->next, ++steps) x->groupHead = H;
}

/// Merges the incoming group starting at r into the accumulated group that
/// holds A0.
void merge_existing_group(ESM& acc, ESM& in, Record* r, Record* A0, const PatternList* mergeOnly,
                          const PatternList* noMerge) {
    int bound = acc.recordCount + in.recordCount + 1;
    Record* head = group_head(A0, bound);
    Record* tail = group_tail(A0, bound);
    Record* last = nullptr;  // lookup result of the group's last incoming record

    int steps = 0;
    for (Record* m = r; m && steps <= in.recordCount; m = m->next, ++steps) {
        Record* A = m == r ? A0 : lookup(acc, m);
        last = A;
        if (noMerge && match_record_and_subrecord(m, nullptr, noMerge) != -1) continue;

        if (A) {
            merge_found(A, m, head, mergeOnly, noMerge);
        } else {
            if (mergeOnly && match_record_and_subrecord(m, nullptr, mergeOnly) == -1) continue;
            Record* N = esm_append_record(acc, *m);
            tail->next = N;
            N->prev = tail;
            N->groupHead = head;
            ++head->groupCount;
            take_added(N, head);
            // A land new to an existing cell uses the accumulated texture
            // numbering like any other copied land.
            copy_translated_vtex(N, m);
            if (g_settings.dialogMerge == 1 && m->type.is("INFO")) {
                INFO_attach(N, m);
                ++head->mark;
            }
            tail = group_tail(tail, bound + acc.recordCount);
            apply_deletions(N);
        }
    }

    if (g_settings.dialogMerge == 1 && last && (!mergeOnly || match_record(last, mergeOnly) != -1) &&
        head->type.is("DIAL")) {
        INFO_reorder(head);
        if (g_settings.debugLevel >= 1) INFO_check_chain(head, 1);
    }
}

/// Completes the copy H of the incoming record r that heads a new group:
/// what the option keeps, a land texture's number in the accumulated
/// numbering, a cell's reference masters and a land's texture numbers.
void finish_new_head(ESM& acc, ESM& in, Record* H, Record* r) {
    // A new record that is a deletion stays left out, as deletions do under
    // the option.
    if (!deletes_record(H)) take_added(H, nullptr);

    if (H->type.is("LTEX")) {
        int32_t n = master_list_value(acc.landTextures, H->id);
        SubRecord* intv = find_subrecord(H, "INTV");
        if (n == -1 || !intv || intv->size < 4 || !intv->data) {
            // The reader has reported the broken texture already.
            error_printf("Warning! %s: %s has no land texture index, copied without renumbering\n",
                         in.fileName.c_str(), H->id);
        } else {
            std::memcpy(intv->data, &n, 4);
            set_part_states(*intv, PS_RENUMBERED);
        }
    }

    if (H->type.is("CELL")) {
        for (SubRecord* f = find_subrecord(H, "FRMR"); f; f = find_subrecord(H, "FRMR", f)) {
            uint32_t word = 0;
            if (f->data) std::memcpy(&word, f->data, f->size < 4 ? f->size : 4);
            f->setMasterIndex(FRMR_merged_master(&acc, &in, word));
        }
    }

    // A land without its cell in the incoming file heads its own group.
    copy_translated_vtex(H, r);
}

/// Completes the copy N of the incoming group member m, in the new group
/// headed by H.
void finish_new_member(Record* N, Record* m, Record* H) {
    take_added(N, H);
    copy_translated_vtex(N, m);
    apply_deletions(N);
}

/// Copies the incoming group starting at r into the accumulated data. The
/// land and path grid of a new cell may exist already (an earlier file
/// brought them without their cell): they are merged into what exists, so
/// that no grid ends with two of them. The responses of a new topic are
/// always copied: one with the same ID belongs to a topic of another type.
void copy_new_group(ESM& acc, ESM& in, Record* r, const PatternList* mergeOnly, const PatternList* noMerge) {
    Record* H = esm_append_record(acc, *r);
    finish_new_head(acc, in, H, r);

    const bool cell = H->type.is("CELL");
    const int bound = acc.recordCount + in.recordCount + 1;
    Record* previous = H;
    int steps = 0;
    for (Record* m = r->next; m && steps <= in.recordCount; m = m->next, ++steps) {
        if (Record* A = cell ? lookup(acc, m) : nullptr) {
            if (!noMerge || match_record_and_subrecord(m, nullptr, noMerge) == -1)
                merge_found(A, m, H, mergeOnly, noMerge);
            join_cell_chain(H, A, bound);
            previous = group_tail(H, bound + acc.recordCount);
            continue;
        }
        Record* N = esm_append_record(acc, *m);
        previous->next = N;
        N->prev = previous;
        N->groupHead = H;
        finish_new_member(N, m, H);
        previous = N;
    }
}

/// The accumulated records of the pairs {accumulated, incoming}, into
/// `touched`: the records the work on the pairs changes.
void firsts(const std::vector<Record*>& pairs, std::vector<Record*>& touched) {
    touched.clear();
    for (size_t k = 0; k < pairs.size(); k += 2) touched.push_back(pairs[k]);
}

/// Merges the pairs {accumulated, incoming} beside the other merges, in one
/// job. The group head given to merge_found matters to responses only,
/// which are merged in turn: each record stands for its own.
void merge_beside(MergeBatch& batch, std::vector<Record*> pairs, std::vector<Record*>& touched) {
    firsts(pairs, touched);
    batch.add(touched, [group = std::move(pairs)] {
        for (size_t k = 0; k < group.size(); k += 2) merge_found(group[k], group[k + 1], group[k], nullptr, nullptr);
    });
}

/// copy_new_group for a group that copied_alone found to change nothing but
/// its own new records: the records are appended and chained here, without
/// their subrecords, so that lookups find them at once, and `batch` copies
/// the rest beside the other merges, in copy_new_group's order.
void copy_new_group_beside(ESM& acc, ESM& in, Record* r, MergeBatch& batch, std::vector<Record*>& pairs,
                           std::vector<Record*>& touched) {
    pairs.clear();
    Record* H = esm_append_shell(acc, *r);
    pairs.push_back(H);
    pairs.push_back(r);
    Record* previous = H;
    int steps = 0;
    for (Record* m = r->next; m && steps <= in.recordCount; m = m->next, ++steps) {
        Record* N = esm_append_shell(acc, *m);
        previous->next = N;
        N->prev = previous;
        N->groupHead = H;
        pairs.push_back(N);
        pairs.push_back(m);
        previous = N;
    }
    firsts(pairs, touched);
    batch.add(touched, [&acc, &in, group = pairs] {
        record_copy_subrecords(*group[0], *group[1]);
        finish_new_head(acc, in, group[0], group[1]);
        for (size_t k = 2; k < group.size(); k += 2) {
            record_copy_subrecords(*group[k], *group[k + 1]);
            finish_new_member(group[k], group[k + 1], group[0]);
        }
    });
}

/// True when the merges of this file may run side by side: nothing asks
/// the user, prints a trace of each step or picks records by pattern, and
/// a failed lookup never sorts the records (as under --full_scan), so the
/// lookups made ahead of a copy leave the array as the copy would find it.
bool side_by_side_allowed() {
    return merge_threads() > 0 && g_settings.debugLevel == 0 && !g_settings.choiceTypes && !g_settings.mergeOnly &&
           !g_settings.noMerge && g_settings.fullScan == 0 && !output_is_held();
}

/// Record types whose merge reaches beyond their own record: the file
/// header, and topics and responses with their chains.
bool merged_in_turn(const Record* r) {
    return r->type.is("TES3") || r->type.is("DIAL") || r->type.is("INFO");
}

/// True when copying the incoming group starting at r, which has no
/// accumulated counterpart, changes no accumulated record that exists: a
/// record of its own, or a cell whose land and path grid are new as well.
/// A cell with two lands or two path grids is copied in turn: the second
/// may be merged into the copy of the first. Topics, responses and the
/// header are merged in turn.
bool copied_alone(ESM& acc, ESM& in, Record* r) {
    if (merged_in_turn(r)) return false;
    if (!r->next) return true;
    if (!r->type.is("CELL")) return false;
    int steps = 0, lands = 0, grids = 0;
    for (Record* m = r->next; m && steps <= in.recordCount; m = m->next, ++steps) {
        lands += m->type.is("LAND");
        grids += m->type.is("PGRD");
        if (lands + grids != steps + 1 || lands > 1 || grids > 1 || lookup(acc, m)) return false;
    }
    return true;
}

/// When the incoming group starting at r merges into accumulated records
/// that all exist (found by lookup here, on the calling thread) and the
/// merge changes nothing but them, collects the pairs {accumulated,
/// incoming} into `pairs` and returns true. That is a record of its own,
/// or a cell with its land and path grid.
bool independent_group(ESM& acc, ESM& in, Record* r, Record* A0, std::vector<Record*>& pairs) {
    pairs.clear();
    if (merged_in_turn(r) || merged_in_turn(A0)) return false;
    if (r->next && !r->type.is("CELL")) return false;
    int steps = 0;
    for (Record* m = r; m && steps <= in.recordCount; m = m->next, ++steps) {
        if (m != r && !m->type.is("LAND") && !m->type.is("PGRD")) return false;
        Record* A = m == r ? A0 : lookup(acc, m);
        if (!A || merged_in_turn(A)) return false;
        pairs.push_back(A);
        pairs.push_back(m);
    }
    return true;
}

}  // namespace

SubRecord* translate_vtex(SubRecord* target, SubRecord* v, int16_t* buffer) {
    if (!v || !buffer || !v->type.is("VTEX")) return v;
    // Only a whole grid of 256 numbers can be translated into the buffer.
    if (v->size != kVtexSize || !v->data) return v;

    if (target) {
        target->type = v->type;
        target->fromMaster = v->fromMaster;
        target->writeState = v->writeState;
        target->topLevel = v->topLevel;
        target->partCount = v->partCount;
        target->source = v->source;
        target->shareStates(*v);
        target->size = v->size;
        target->auxWord = v->auxWord;
        target->setSavedObjectIndex(v->savedObjectIndex());
        target->blockPrev = v->blockPrev;
        target->blockNext = v->blockNext;
        target->index = v->index;
        target->setMasterIndex(v->masterIndex());
        target->data = reinterpret_cast<uint8_t*>(buffer);
        target->layoutId = v->layoutId;
        target->rootRecord = v->rootRecord;
        target->setOlderVersion(nullptr);
    }

    std::memcpy(buffer, v->data, kVtexSize);
    const ESM* esm = v->rootRecord ? v->rootRecord->esm : nullptr;
    if (!esm || esm->landTextureRemap.empty()) return target;

    // A grid uses few distinct textures: remember recent answers.
    constexpr int kCache = 32;
    int32_t cacheKey[kCache];
    int16_t cacheValue[kCache];
    for (int i = 0; i < kCache; ++i) cacheKey[i] = INT32_MIN;
    for (int i = 0; i < kVtexNumbers; ++i) {
        int16_t x = buffer[i];
        if (x == 0) continue;
        int slot = static_cast<uint16_t>(x) % kCache;
        if (cacheKey[slot] == x) {
            buffer[i] = cacheValue[slot];
            continue;
        }
        int16_t result = x;
        const MasterEntry* e = master_list_by_value(esm->landTextures, int32_t(x) - 1);
        if (e) {
            int32_t n = master_list_value(esm->landTextureRemap, e->name);
            if (n != -1) result = static_cast<int16_t>(n + 1);
        }
        cacheKey[slot] = x;
        cacheValue[slot] = result;
        buffer[i] = result;
    }
    return target;
}

void merge_land_textures(ESM* acc, ESM* in) {
    if (!acc || !in || in->landTextures.empty()) return;
    in->landTextureRemap.clear();

    std::bitset<kTextureSlots> used;
    for (const MasterEntry& e : acc->landTextures) used.set(static_cast<size_t>(texture_slot(e.value)));
    int lowestFree = 0;  // only ever grows: flags are only ever set

    for (const MasterEntry& e : in->landTextures) {
        int32_t j = master_list_value(acc->landTextures, e.name);
        if (j == -1) {
            j = e.value;
            if (used.test(static_cast<size_t>(texture_slot(j)))) {
                while (lowestFree < kTextureSlots && used.test(static_cast<size_t>(lowestFree))) ++lowestFree;
                // With every index taken the texture keeps its own.
                if (lowestFree < kTextureSlots) j = lowestFree;
            }
            used.set(static_cast<size_t>(texture_slot(j)));
            master_list_add(acc->landTextures, e.name, j);
        }
        if (j != e.value) master_list_add(in->landTextureRemap, e.name, j);
    }
}

void merge_esm(ESM* acc, ESM* in) {
    if (!acc || !in) return;

    merge_land_textures(acc, in);
    master_list_merge(acc->masters, in->masters);
    // Under --exclude_unchanged the accumulated data may have been read left
    // out (the option came before the first file): what the merge changes
    // must be brought into the output as after --reference.
    if (g_settings.excludeUnchanged == 1) acc->markDelete = 1;
    acc->objectIndexCounter = round_object_index(acc->objectIndexCounter);

    if (acc->recordCount - acc->sortedCount > 10000 || acc->sortedCount == 0) {
        std::fputs("\nSorting:", stdout);
        sort_records(*acc);
    } else if (g_settings.fullScan == 0 && acc->sortedCount < acc->recordCount) {
        sort_new_records(*acc);
    }

    std::unique_ptr<PatternList> mergeOnly;
    std::unique_ptr<PatternList> noMerge;
    if (g_settings.mergeOnly) mergeOnly = parse_pattern_list(g_settings.mergeOnly->c_str());
    if (g_settings.noMerge) noMerge = parse_pattern_list(g_settings.noMerge->c_str());

    std::fputs("\nMerging: ", stdout);

    // Groups that change only records of their own are merged side by side;
    // everything else waits for them and runs in turn.
    std::optional<MergeBatch> batch;
    if (side_by_side_allowed()) batch.emplace(*acc);
    std::vector<Record*> pairs;
    std::vector<Record*> touched;
    // Records of their own go to the threads in runs of a few, as one job
    // each costs about as much as their merge. A run is started before
    // anything else is, so that the work keeps the file's order.
    constexpr size_t kRunRecords = 16;
    std::vector<Record*> run;  // pairs {accumulated, incoming}
    const auto start_run = [&] {
        if (run.empty()) return;
        merge_beside(*batch, std::move(run), touched);
        run.clear();
    };

    for (int i = 0; i < in->recordCount && i < in->recordCapacity(); ++i) {
        Record* r = in->records[static_cast<size_t>(i)].get();
        if (!r) continue;
        if (g_settings.debugLevel >= 1 && !r->prev) error_printf("\n%s:", r->id);
        if (i % 100 == 0) {
            if (batch) start_run();
            progress_char('.');
        }
        if (g_settings.debugLevel >= 2 && (!mergeOnly || match_record(r, mergeOnly.get()) == -1)) {
            std::printf("%d - %s\n", i, r->id);
            if (i == g_settings.stopLine) std::fputs("Stopline Reached!", stdout);
        }
        if (r->prev) continue;  // handled with its group's head

        Record* A0 = lookup(*acc, r);
        if (batch && A0 && independent_group(*acc, *in, r, A0, pairs)) {
            if (pairs.size() == 2) {
                run.push_back(pairs[0]);
                run.push_back(pairs[1]);
                if (run.size() >= 2 * kRunRecords) start_run();
                continue;
            }
            // A cell with its land and path grid: a job of its own, on the
            // thread the cell picks.
            start_run();
            merge_beside(*batch, pairs, touched);
            continue;
        }
        // A record new to the accumulated data, standing on its own, is
        // copied beside the running merges: they change none of the
        // accumulated records it could touch.
        if (batch) start_run();
        if (batch && !A0 && copied_alone(*acc, *in, r)) {
            copy_new_group_beside(*acc, *in, r, *batch, pairs, touched);
            continue;
        }
        // A topic with its responses touches none of the records the
        // running merges change (nor do they touch it): it is merged here
        // while they run. Anything else waits for them.
        if (batch && !r->type.is("DIAL")) batch->finish();
        if (A0) {
            merge_existing_group(*acc, *in, r, A0, mergeOnly.get(), noMerge.get());
            continue;
        }
        if (mergeOnly && match_record_and_subrecord(r, nullptr, mergeOnly.get()) == -1) continue;
        if (noMerge && match_record_and_subrecord(r, nullptr, noMerge.get()) != -1) continue;
        copy_new_group(*acc, *in, r, mergeOnly.get(), noMerge.get());
    }
    if (batch) {
        start_run();
        batch->finish();
    }

    if (acc->fileName.empty() && g_settings.excludeUnchanged == 0) {
        acc->fileName = in->fileName;
        if (acc->header)
            if (SubRecord* hedr = find_subrecord(acc->header, "HEDR")) set_part_states(*hedr, PS_LOCKED);
    }

    free_pattern_list(mergeOnly);
    free_pattern_list(noMerge);
}
