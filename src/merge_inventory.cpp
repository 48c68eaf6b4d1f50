// Counterparts of many subrecords in one record, through tables.
#include "merge_inventory.h"

#include <atomic>

#include "attached.h"
#include "subrecord.h"

namespace {

std::atomic<MatchIndexMode> g_mode{MatchIndexMode::Automatic};

/// Below this many subrecords a scan is about as cheap as a table lookup.
constexpr int kIndexMinimumSubrecords = 24;
/// Questions answered by scanning before the tables are made: a record
/// asked about only once or twice is not worth them.
constexpr int kScansBeforeIndex = 2;

/// The key of s for a question of key field k (-1: the whole data); false
/// when s's key cannot be read, which pairs it with nothing.
bool key_of(SubRecord* s, int k, std::string_view& key, uint32_t& width) {
    if (k == -1) {
        width = 0;
        if (!s->data && s->size) return false;
        key = std::string_view(reinterpret_cast<const char*>(s->data), s->size);
        return true;
    }
    const uint8_t* p = field_pointer(s, k);
    width = field_width(s, k);
    if (!p || uint64_t(p - s->data) + width > s->size) return false;
    key = std::string_view(reinterpret_cast<const char*>(p), width);
    return true;
}

/// Files every block head of the record under the keys of its members of
/// the table's tag, walking the blocks as the scan does and keeping the
/// first head of each key.
void build_table(Record* record, SubrecordMatchIndex::Table& table) {
    int n = record->subCount();
    for (int hi = 0; hi < n; ++hi) {
        SubRecord* h = &record->subRecords[static_cast<size_t>(hi)];
        if (h->topLevel != 1) continue;
        SubRecord* m = h;
        for (int steps = 0; m && steps <= n; ++steps) {
            if (m->type.value() == table.tag) {
                if (table.keyField == -1) {
                    if (m->data || !m->size)
                        table.firstHead.emplace(std::string_view(reinterpret_cast<const char*>(m->data), m->size), hi);
                } else {
                    const uint8_t* mk = field_pointer(m, table.keyField);
                    if (mk && uint64_t(mk - m->data) + table.keyWidth <= m->size)
                        table.firstHead.emplace(std::string_view(reinterpret_cast<const char*>(mk), table.keyWidth),
                                                hi);
                }
            }
            if (m->blockNext == -1) break;
            m = subrecord_at(record, m->blockNext);
        }
    }
}

SubrecordMatchIndex::Table& table_for(SubrecordMatchIndex& index, uint32_t tag, int k, uint32_t width) {
    for (auto& t : index.tables)
        if (t.tag == tag && t.keyField == k && t.keyWidth == width) return t;
    SubrecordMatchIndex::Table& t = index.tables.emplace_back();
    t.tag = tag;
    t.keyField = k;
    t.keyWidth = width;
    build_table(index.record, t);
    return t;
}

/// The record's first standalone subrecord of s's tag and layout, or none.
SubRecord* standalone_for(SubrecordMatchIndex& index, SubRecord* s) {
    uint32_t tag = s->type.value();
    for (const auto& c : index.standalones)
        if (c.tag == tag && c.layout == s->layout()) return subrecord_at(index.record, c.index);
    SubrecordMatchIndex::Standalone entry{tag, s->layout(), -1};
    const char* text = s->type.text();
    for (SubRecord* c = find_subrecord(index.record, text); c; c = find_subrecord(index.record, text, c))
        if (c->topLevel == 1 && c->layout() == s->layout() && c->blockPrev == -1 && c->blockNext == -1) {
            entry.index = c->index;
            break;
        }
    index.standalones.push_back(entry);
    return subrecord_at(index.record, entry.index);
}

}  // namespace

void set_match_index_mode(MatchIndexMode mode) { g_mode.store(mode, std::memory_order_relaxed); }

void match_index_init(SubrecordMatchIndex& index, Record* record) {
    index = SubrecordMatchIndex{};
    index.record = record;
    MatchIndexMode mode = g_mode.load(std::memory_order_relaxed);
    if (mode == MatchIndexMode::Scanned || (mode == MatchIndexMode::Automatic && record &&
                                            record->subCount() < kIndexMinimumSubrecords))
        index.scansLeft = -1;  // never tables
    else if (mode == MatchIndexMode::Automatic)
        index.scansLeft = kScansBeforeIndex;
}

SubRecord* match_index_find(SubrecordMatchIndex& index, SubRecord* s) {
    if (!index.record || !s) return nullptr;
    if (index.scansLeft != 0) {
        if (index.scansLeft > 0) --index.scansLeft;
        return find_matching_subrecord(index.record, s);
    }
    int k = s->layout() ? s->layout()->keyField : -1;
    if (k < -1) return nullptr;  // names no field: the scan matches nothing
    std::string_view key;
    uint32_t width = 0;
    if (!key_of(s, k, key, width)) return nullptr;
    SubrecordMatchIndex::Table& table = table_for(index, s->type.value(), k, width);
    if (auto it = table.firstHead.find(key); it != table.firstHead.end())
        return subrecord_at(index.record, it->second);
    // A standalone value without key pairs with the record's standalone
    // subrecord of the same tag and layout, whatever its contents.
    if (s->topLevel == 1 && k == -1 && s->blockPrev == -1 && s->blockNext == -1) return standalone_for(index, s);
    return nullptr;
}
