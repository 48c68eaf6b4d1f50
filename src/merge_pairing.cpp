// The pairing index of merge_record: tables of the blocks of both versions
// of a record by tag and key bytes, so that pairing a record of n entries
// costs about n steps instead of n * n.
#include "merge_pairing.h"

#include <algorithm>
#include <cstring>

#include "attached.h"
#include "subrecord.h"

namespace {

PairingMode g_pairingMode = PairingMode::Automatic;

/// Records whose scans would take fewer steps than this are paired by
/// scanning: the scan is cheap there and the tables would cost more. A scan
/// step is a few compares, while filing one member in the tables costs an
/// allocation or more; with a lower bound, the lists and inventories that
/// grow over a long load order had their tables built and dropped at every
/// merge, which made 300 plugins take half as long again, and a cell of
/// 20,000 references, where only the cell's own few subrecords are paired
/// this way, twice as long.
constexpr int64_t kIndexMinimumSteps = 2000000;

/// The class of lookups that s belongs to.
PairingClass class_of(const SubRecord* s) {
    PairingClass c;
    c.tag = s->type.value();
    c.keyField = s->layout() && s->layout()->keyField >= 0 ? s->layout()->keyField : -1;
    c.keyWidth = c.keyField >= 0 ? field_width(s, c.keyField) : 0;
    return c;
}

/// The key bytes of member x in class c, as the scan compares them; false
/// when x is not of the class's tag or has no readable key (it then pairs
/// with nothing of the class).
bool member_key(SubRecord* x, const PairingClass& c, std::string& key) {
    if (x->type.value() != c.tag) return false;
    if (c.keyField == -1) {
        if (x->size > 0 && !x->data) return false;
        key.assign(reinterpret_cast<const char*>(x->data), x->size);
        return true;
    }
    const uint8_t* mk = field_pointer(x, c.keyField);
    if (!mk || uint64_t(mk - x->data) + c.keyWidth > x->size) return false;
    key.assign(reinterpret_cast<const char*>(mk), c.keyWidth);
    return true;
}

/// The distinct keys of class c among the members of a walk, in walk order.
std::vector<std::string> walk_keys(Record* record, const std::vector<int>& walk, const PairingClass& c) {
    std::vector<std::string> keys;
    std::string key;
    for (int position : walk) {
        SubRecord* x = subrecord_at(record, position);
        if (!x || !member_key(x, c, key)) continue;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    return keys;
}

/// The positions a scan visits from the top-level subrecord at `head`:
/// the same bounded walk along blockNext as the rule's scan.
std::vector<int> scan_walk(Record* record, int head) {
    std::vector<int> walk;
    int n = record->subCount();
    SubRecord* member = subrecord_at(record, head);
    for (int steps = 0; member && steps <= n; ++steps) {
        walk.push_back(static_cast<int>(member - record->subRecords.data()));
        if (member->blockNext == -1) break;
        member = subrecord_at(record, member->blockNext);
    }
    return walk;
}

/// True when the subrecord at `position` sits in a plain chain as far as
/// its own links tell: its index is its position, its links are in range
/// and answered, and it is top-level exactly when it heads a block.
bool plain_at(Record* record, int position) {
    SubRecord* x = subrecord_at(record, position);
    if (!x) return true;
    if (x->index != position) return false;
    if (x->topLevel == 1 && x->blockPrev != -1) return false;
    if (x->blockPrev != -1) {
        SubRecord* p = subrecord_at(record, x->blockPrev);
        if (!p || p == x || p->blockNext != position) return false;
    }
    if (x->blockNext != -1) {
        SubRecord* q = subrecord_at(record, x->blockNext);
        if (!q || q == x || q->blockPrev != position || q->topLevel == 1) return false;
    }
    return true;
}

/// True when every subrecord of the record sits in a plain chain.
bool plain_record(Record* record) {
    for (int i = 0; i < record->subCount(); ++i)
        if (!plain_at(record, i)) return false;
    return true;
}

/// Files the head under each of its keys, keeping each list ascending.
void file_head(PairingTable& table, int head, std::vector<std::string> keys) {
    for (const std::string& key : keys) {
        std::vector<int>& list = table.heads[key];
        if (list.empty() || list.back() < head)
            list.push_back(head);
        else
            list.insert(std::lower_bound(list.begin(), list.end(), head), head);
    }
    if (!keys.empty()) table.keysOfHead[head] = std::move(keys);
}

/// Takes the head out of the lists of its keys.
void unfile_head(PairingTable& table, int head) {
    auto found = table.keysOfHead.find(head);
    if (found == table.keysOfHead.end()) return;
    for (const std::string& key : found->second) {
        auto list = table.heads.find(key);
        if (list == table.heads.end()) continue;
        auto at = std::lower_bound(list->second.begin(), list->second.end(), head);
        if (at != list->second.end() && *at == head) list->second.erase(at);
        if (list->second.empty()) table.heads.erase(list);
    }
    table.keysOfHead.erase(found);
}

/// Builds the table of class c over every top-level subrecord of the
/// record, walking each head's block (or taking its members from `members`
/// when given, which holds every head of the record).
PairingTable build_table(Record* record, const PairingClass& c,
                         const std::unordered_map<int, std::vector<int>>* members) {
    PairingTable table;
    for (int i = 0; i < record->subCount(); ++i) {
        if (record->subRecords[static_cast<size_t>(i)].topLevel != 1) continue;
        if (members) {
            auto known = members->find(i);
            if (known != members->end()) file_head(table, i, walk_keys(record, known->second, c));
        } else {
            file_head(table, i, walk_keys(record, scan_walk(record, i), c));
        }
    }
    return table;
}

}  // namespace

void set_pairing_mode(PairingMode mode) { g_pairingMode = mode; }

PairingMode pairing_mode() { return g_pairingMode; }

void pairing_index_init(PairingIndex& index, Record* A, Record* m) {
    index = PairingIndex{};
    index.A = A;
    index.m = m;
    if (!A || !m || g_pairingMode == PairingMode::Scanned) return;
    if (g_pairingMode == PairingMode::Automatic) {
        // The scans cost about one pass over both records for every
        // incoming block that is not a reference (references have their own
        // index); below some ten thousand steps they are cheaper than
        // building the tables.
        int64_t blocks = 0;
        for (const SubRecord& s : m->subRecords)
            if (s.topLevel == 1 && !s.type.is("FRMR")) ++blocks;
        if (blocks * (A->subCount() + m->subCount()) < kIndexMinimumSteps) return;
    }
    index.wanted = true;
}

namespace {

/// Builds the head lists of A on first use: A's blocks as they are then.
/// The incoming record only needs its scan walks, which the tables repeat
/// exactly whatever its links; the accumulated one changes under the merge
/// and must be plain so that a change stays in its block.
void prepare(PairingIndex& index) {
    if (!index.wanted || index.built) return;
    index.built = true;
    Record* A = index.A;
    if (!plain_record(A)) return;
    for (int i = 0; i < A->subCount(); ++i)
        if (A->subRecords[static_cast<size_t>(i)].topLevel == 1) index.membersOfHead.emplace(i, scan_walk(A, i));
    index.usable = true;
}

}  // namespace

bool pairing_index_lookup(PairingIndex& index, SubRecord* s, PairingLookup& out) {
    prepare(index);
    if (!index.usable || !s) return false;
    out = PairingLookup{};
    PairingClass c = class_of(s);
    std::string key;
    if (c.keyField == -1) {
        if (s->size > 0 && !s->data) return false;  // the scan's rule is not defined for it
        key.assign(reinterpret_cast<const char*>(s->data), s->size);
        out.keyReadable = true;
    } else {
        const uint8_t* sk = field_pointer(s, c.keyField);
        out.keyReadable = sk && uint64_t(sk - s->data) + c.keyWidth <= s->size;
        if (!out.keyReadable) return true;
        key.assign(reinterpret_cast<const char*>(sk), c.keyWidth);
    }

    auto acc = index.accTables.find(c);
    if (acc == index.accTables.end())
        acc = index.accTables.emplace(c, build_table(index.A, c, &index.membersOfHead)).first;
    auto in = index.inTables.find(c);
    if (in == index.inTables.end()) in = index.inTables.emplace(c, build_table(index.m, c, nullptr)).first;

    static const std::vector<int> kNone;
    auto heads = acc->second.heads.find(key);
    out.heads = heads == acc->second.heads.end() ? &kNone : &heads->second;
    auto earlier = in->second.heads.find(key);
    if (earlier != in->second.heads.end()) {
        int bound = std::min(s->index, index.m->subCount());
        out.occurrence = static_cast<int>(std::lower_bound(earlier->second.begin(), earlier->second.end(), bound) -
                                          earlier->second.begin());
    }
    return true;
}

void pairing_index_block_changed(PairingIndex& index, int k, int firstAppended) {
    if (!index.usable || k < 0) return;
    Record* A = index.A;
    // What the change may have touched: the block's former members, its
    // members now and everything appended. All of it must still sit in
    // plain chains, or the index no longer describes A.
    std::vector<int> touched;
    auto former = index.membersOfHead.find(k);
    if (former != index.membersOfHead.end()) touched = former->second;
    std::vector<int> walk = scan_walk(A, k);
    touched.insert(touched.end(), walk.begin(), walk.end());
    for (int i = std::max(firstAppended, 0); i < A->subCount(); ++i) touched.push_back(i);
    // Only k may head a block among them: a new head elsewhere would be
    // missing from the tables.
    for (int position : touched)
        if (!plain_at(A, position) || (position != k && A->subRecords[static_cast<size_t>(position)].topLevel == 1)) {
            index.usable = false;
            return;
        }

    bool heads = A->subRecords[static_cast<size_t>(k)].topLevel == 1;
    for (auto& [c, table] : index.accTables) {
        std::vector<std::string> keys;
        if (heads) keys = walk_keys(A, walk, c);
        auto filed = table.keysOfHead.find(k);
        bool same = filed == table.keysOfHead.end() ? keys.empty() : filed->second == keys;
        if (same) continue;  // the usual case: the keys did not change
        unfile_head(table, k);
        file_head(table, k, std::move(keys));
    }
    if (heads)
        index.membersOfHead[k] = std::move(walk);
    else
        index.membersOfHead.erase(k);
}
