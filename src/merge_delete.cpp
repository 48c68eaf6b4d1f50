// Deletion marks and empty leveled lists: the "--mark_delete" visitor, the
// DELE forms put into effect during a merge, and the removal of leveled lists
// that can never yield anything.
#include "merge_delete.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "attached.h"
#include "settings.h"
#include "sort.h"
#include "sort_pattern.h"
#include "subrecord.h"

namespace {

constexpr const char* kModule = "merge";

/// Tells whether a subrecord is one the marking is asked to delete.
using SubrecordMatcher = std::function<bool(const SubRecord&)>;

// The DELE data bytes, by where the DELE goes.
constexpr uint8_t kDeleEndsBlock[4] = {0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kDeleDoor[4] = {0x34, 0xD2, 0xA9, 0x03};
constexpr uint8_t kDeleMember[4] = {0x64, 0x2C, 0x48, 0x00};

/// Carried items, spells and leveled list entries are removed by renaming
/// rather than by a DELE: the game has no deleted form for them.
bool is_entry_tag(const Tag& tag) {
    return tag.is("NPCO") || tag.is("NPCS") || tag.is("INAM") || tag.is("CNAM");
}

/// The record's own NAME (not the NAME member of a cell reference).
bool is_own_name(const SubRecord& s) { return s.type.is("NAME") && s.blockPrev == -1; }

/// The order list of the built-in table for a key; the keys used here are
/// part of the table, so a missing one is a broken build.
const char* order_list(const char* key) {
    const char* list = block_order_list(key);
    QW_ASSERT(list != nullptr, kModule);
    return list;
}

/// Appends a DELE (no source, not top-level, in no block yet) and returns
/// its index. Every reference into the record's array is stale afterwards.
int append_dele(Record& r, const uint8_t (&bytes)[4]) {
    uint8_t raw[12] = {'D', 'E', 'L', 'E', 4, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(raw + 8, bytes, 4);
    SubRecord& slot = record_new_subrecord(r);
    subrecord_from_raw(r, slot, raw, sizeof raw);
    slot.topLevel = 0;
    slot.source = 0;
    return slot.index;
}

/// Marks the subrecord at i and everything before it in its block up to the
/// head: left out under --toggle_delete, else kept in the output.
void mark_block_written(Record& r, int i) {
    int n = r.subCount();
    int cur = i;
    // The step bound keeps a broken link cycle from looping forever.
    for (int steps = 0; cur >= 0 && cur < r.subCount() && steps <= n; ++steps) {
        SubRecord* s = &r.subRecords[cur];
        if (g_settings.toggleDelete == 1)
            s->writeState = 1;
        else
            s = keep_subrecord(s);
        cur = s->blockPrev;
    }
}

/// Hides every subrecord after position i: a record deleted at i is written
/// only up to it (and the DELE linked to it).
void hide_after(Record& r, int i) {
    for (int j = i + 1; j < r.subCount(); ++j) r.subRecords[j].topLevel = 0;
}

/// Deletes the selected subrecord at i (not an entry, not a DELE). Returns
/// true when the whole record is now deleted and nothing more is to be done.
bool delete_at(Record& r, int i) {
    bool ownName = is_own_name(r.subRecords[i]);

    // A block that already holds a DELE is already marked: a second DELE
    // would only duplicate it.
    if (find_in_block(&r.subRecords[i], "DELE")) {
        mark_block_written(r, i);
        if (ownName) {
            hide_after(r, i);
            r.writeState = g_settings.toggleDelete;
            return true;
        }
        SubRecord* head = block_head(&r.subRecords[i]);
        if (head && head->type.is("FRMR")) reorder_block(head, order_list("FRMR Mark Delete"));
        return false;
    }

    int d = append_dele(r, kDeleMember);
    mark_block_written(r, i);

    SubRecord& s = r.subRecords[i];
    SubRecord& dele = r.subRecords[d];
    if (s.blockNext == -1) {
        std::memcpy(dele.data, kDeleEndsBlock, 4);
        hide_after(r, i);
        s.blockNext = d;
        dele.blockPrev = i;
        if (ownName) {
            r.writeState = g_settings.toggleDelete;
            return true;
        }
        return false;
    }

    if (find_in_block(&s, "DODT")) std::memcpy(dele.data, kDeleDoor, 4);
    SubRecord* tail = block_tail(&s);
    QW_ASSERT(tail != nullptr, kModule);
    tail->blockNext = d;
    dele.blockPrev = tail->index;
    // The canonical reduced order is that of a cell reference; applied to
    // any other block it would detach the head's own members.
    SubRecord* head = block_head(&s);
    if (head && head->type.is("FRMR")) reorder_block(head, order_list("FRMR Mark Delete"));
    return false;
}

/// The marking walk: every selected subrecord, DELE subrecords appended on
/// the way included in the walk (but never selected).
void mark_matching(Record& r, const SubrecordMatcher& matches) {
    for (int i = 0; i < r.subCount(); ++i) {
        const SubRecord& s = r.subRecords[i];
        if (s.type.is("DELE") || !matches(s)) continue;
        if (is_entry_tag(s.type)) {
            r.subRecords[i].writeState = g_settings.toggleDelete == 1 ? 1 : 2;
            r.writeState = 0;
            continue;
        }
        if (delete_at(r, i)) return;
    }
}

/// True when the subrecord names `name`: a text field, or layout-less data,
/// equal to it (ignoring case). The name is taken literally, whatever
/// characters it holds.
bool names_exactly(const SubRecord& s, const std::string& caretName) {
    if (!s.data) return false;
    if (const SubRecordLayout* layout = s.layout()) {
        for (int i = 0; i < kMaxLayoutFields && layout->widths[i] != 0; ++i) {
            const char* fieldName = layout->fieldNames[i];
            if (!fieldName || fieldName[0] != 's') continue;
            uint32_t width = layout->widths[i];
            uint32_t offset = layout->offsets[i];
            if (uint64_t(offset) + width > s.size) break;
            const char* chars = reinterpret_cast<const char*>(s.data + offset);
            std::string fieldText(chars, bounded_length(chars, width));
            if (find_text(fieldText.c_str(), caretName.c_str()) != -1) return true;
        }
        return false;
    }
    std::string dataText(s.text(), bounded_length(s.text(), s.size));
    return find_text(dataText.c_str(), caretName.c_str()) != -1;
}

/// Entries of a leveled list: its INAM subrecords, or its CNAM subrecords
/// when it has no INAM. Only entries that are written count: one left out or
/// deleted by renaming yields nothing in the game.
std::vector<SubRecord*> written_entries(Record& list) {
    const char* tag = find_subrecord(&list, "INAM") ? "INAM" : "CNAM";
    std::vector<SubRecord*> entries;
    for (SubRecord* e = find_subrecord(&list, tag); e; e = find_subrecord(&list, tag, e))
        if (e->writeState == 0 && e->topLevel) entries.push_back(e);
    return entries;
}

/// One leveled list with what its entries name.
struct ListYield {
    Record* list = nullptr;
    int direct = 0;                // entries naming something else than a list
    std::vector<Record*> nested;   // lists its entries name
};

/// Deletes an empty list and the entries that name it.
void delete_empty_list(ESM& esm, Record& list, int mode) {
    std::printf("Empty Leveled List: %s\n", list.id);
    const char* name = std::strlen(list.id) > 5 ? list.id + 5 : "";
    if (!*name) {
        // Nothing can name a list without a name; deleting "everything
        // whose text is empty" would hit unrelated subrecords.
        mark_matching(list, [](const SubRecord& s) { return is_own_name(s); });
        return;
    }
    std::string caretName = std::string("^") + name;
    PatternList listTypes;
    listTypes.groups.push_back(PatternGroup{{"^LEVI", "^LEVC"}, {caretName}});
    auto matcher = [&caretName](const SubRecord& s) { return names_exactly(s, caretName); };
    int count = esm.recordCount;
    for (int i = 0; i < count && i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        // The header never names a list; marking it could drop its masters.
        if (!r || r == esm.header) continue;
        if (mode == 1 && match_record(r, &listTypes) == -1) continue;
        mark_matching(*r, matcher);
    }
}

}  // namespace

void mark_deleted(Record& record, const std::vector<std::string>& subrecordPatterns) {
    if (subrecordPatterns.empty()) return;
    if (subrecordPatterns.front() == "*") {
        // The whole record: deleted after its own NAME, found by its tag, so
        // that no text that merely contains "name" is taken for it.
        mark_matching(record, [](const SubRecord& s) { return is_own_name(s); });
        return;
    }
    mark_matching(record, [&subrecordPatterns](const SubRecord& s) {
        for (const std::string& p : subrecordPatterns)
            if (match_subrecord(&s, p.c_str()) != -1) return true;
        return false;
    });
}

void mark_delete_records(ESM& esm, const char* patternText) {
    for_each_matching_record(esm, patternText, mark_deleted);
    esm.markDelete = 1;
}

void apply_deletions(Record* record) {
    if (!record) return;
    int w = g_settings.excludeUnchanged == 1 ? 1 : g_settings.toggleDelete;
    bool cellNameDeleted = false;
    for (SubRecord* d = find_subrecord(record, "DELE"); d; d = find_subrecord(record, "DELE", d)) {
        if (d->blockPrev == -1) {
            record->writeState = w;
            return;
        }
        SubRecord* head = block_head(d);
        QW_ASSERT(head != nullptr, kModule);
        head->writeState = static_cast<uint8_t>(w);
        if (head->type.is("FRMR")) {
            const char* key = cellNameDeleted            ? "CELL DELE FRMR NAME DELE"
                              : find_in_block(head, "NAM9") ? "FRMR NAM9 DELE"
                                                          : "FRMR Mark Delete";
            reorder_block(head, order_list(key));
        } else if (head->type.is("NAME")) {
            if (record->type.is("CELL")) cellNameDeleted = true;
            // A NAME followed by DELE is a deleted record: leaving out only
            // the NAME would write a record without its name.
            if (w != 0) record->writeState = w;
        }
    }
}

void remove_empty_leveled_lists(ESM& esm, int mode) {
    if (mode != 1 && mode != 2) return;

    std::vector<ListYield> lists;
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        if (r && (r->type.is("LEVI") || r->type.is("LEVC"))) lists.push_back(ListYield{r, 0, {}});
    }
    for (ListYield& y : lists) {
        for (SubRecord* e : written_entries(*y.list)) {
            const char* n = e->data ? e->text() : "";
            Record* s = find_record(n, "LEVI", nullptr, esm);
            if (!s) s = find_record(n, "LEVC", nullptr, esm);
            if (s)
                y.nested.push_back(s);
            else
                ++y.direct;
        }
        y.list->mark = y.direct;
    }
    // `mark` counts the entries that can yield something. A nested list
    // yields once any list it names does, however deep the chain and in
    // whatever order the lists stand, so the counts are settled by repeating
    // until nothing changes (they only grow, and are bounded).
    for (bool changed = true; changed;) {
        changed = false;
        for (ListYield& y : lists) {
            int count = y.direct;
            for (Record* s : y.nested)
                if (s->mark > 0) ++count;
            if (count != y.list->mark) {
                y.list->mark = count;
                changed = true;
            }
        }
    }

    for (ListYield& y : lists)
        if (y.list->mark == 0) delete_empty_list(esm, *y.list, mode);
}
