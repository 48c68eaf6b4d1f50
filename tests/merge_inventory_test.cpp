// Counterpart lookups through the match index, against the plain scan; and
// the inventory merge that uses them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attached.h"
#include "merge_inventory.h"
#include "merge_rules.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

/// The counterpart rule written out as the straight scan: the first block
/// (heads in array order, each walked along its links) holding a member of
/// s's tag with s's key (or s's bytes without key), else for a standalone
/// value without key the first standalone subrecord of its tag and layout.
SubRecord* plain_scan(Record* record, SubRecord* s) {
    if (!record || !s) return nullptr;
    int k = s->layout() ? s->layout()->keyField : -1;
    const uint8_t* key = nullptr;
    uint32_t width = 0;
    if (k >= 0) {
        key = field_pointer(s, k);
        width = field_width(s, k);
        if (!key || uint64_t(key - s->data) + width > s->size) return nullptr;
    }
    int n = record->subCount();
    for (int hi = 0; hi < n; ++hi) {
        SubRecord* h = &record->subRecords[hi];
        if (h->topLevel != 1) continue;
        SubRecord* m = h;
        for (int steps = 0; m && steps <= n; ++steps) {
            if (m->type == s->type) {
                if (k == -1) {
                    if (m->size == s->size && (s->size == 0 || std::memcmp(m->data, s->data, s->size) == 0)) return h;
                } else {
                    const uint8_t* mk = field_pointer(m, k);
                    if (mk && uint64_t(mk - m->data) + width <= m->size && std::memcmp(mk, key, width) == 0) return h;
                }
            }
            if (m->blockNext == -1) break;
            m = subrecord_at(record, m->blockNext);
        }
    }
    if (s->topLevel == 1 && k == -1 && s->blockPrev == -1 && s->blockNext == -1) {
        const char* tag = s->type.text();
        for (SubRecord* c = find_subrecord(record, tag); c; c = find_subrecord(record, tag, c))
            if (c->topLevel == 1 && c->layout() == s->layout() && c->blockPrev == -1 && c->blockNext == -1) return c;
    }
    return nullptr;
}

/// Restores the automatic mode after a test.
struct ModeGuard {
    ~ModeGuard() { set_match_index_mode(MatchIndexMode::Automatic); }
};

Record make_record(const char* type) {
    Record r;
    r.type = Tag(type);
    return r;
}

/// A random actor: inventory entries and spells from small name pools (so
/// that names repeat, within a record too), entries without layout (odd
/// sizes), standalone values, blocks that take entries as members, hidden
/// subrecords and, sometimes, links that lead nowhere or in circles.
Record random_actor(std::mt19937& rng, int entries) {
    static const char* items[] = {"sword", "bread", "torch", "shield", "gold_001"};
    static const char* spells[] = {"fireball", "heal", "shield"};
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    Record r = make_record(pick(2) ? "NPC_" : "CONT");
    add_subrecord(r, "NAME", text("actor"));
    for (int i = 0; i < entries; ++i) {
        switch (pick(8)) {
            case 0:
            case 1:
            case 2:
                add_subrecord(r, "NPCO", u32(uint32_t(pick(4))) + fixed(items[pick(5)], 32));
                break;
            case 3:
                add_subrecord(r, "NPCS", fixed(spells[pick(3)], 32));
                break;
            case 4:
                add_subrecord(r, "NPCO", u32(uint32_t(pick(2))) + fixed(items[pick(2)], 8));  // no layout
                break;
            case 5:
                add_subrecord(r, "DATA", u32(uint32_t(pick(2))) + u32(0) + u32(0));
                break;
            case 6:
                add_subrecord(r, "DATA", u32(uint32_t(pick(2))));
                break;
            default:
                add_subrecord(r, "NPCO", Bytes());  // empty
        }
    }
    int n = r.subCount();
    // Blocks: a head followed by a few later subrecords as members.
    for (int b = pick(3); b > 0 && n > 3; --b) {
        int h = pick(n - 2);
        if (r.subRecords[h].topLevel != 1 || r.subRecords[h].blockNext != -1 || r.subRecords[h].blockPrev != -1)
            continue;
        int prev = h;
        for (int m = h + 1; m < n && m <= h + 3; ++m) {
            SubRecord& sm = r.subRecords[m];
            if (sm.blockPrev != -1 || sm.blockNext != -1 || sm.topLevel != 1 || pick(2)) continue;
            r.subRecords[prev].blockNext = m;
            sm.blockPrev = prev;
            sm.topLevel = 0;
            prev = m;
        }
    }
    if (pick(4) == 0) r.subRecords[pick(n)].topLevel = 0;  // hidden
    if (pick(6) == 0) {
        SubRecord& s = r.subRecords[pick(n)];
        s.blockNext = pick(2) ? n + 5 : s.index;  // nowhere, or onto itself
    }
    return r;
}

TEST(MatchIndex, GivesTheAnswersOfThePlainScanOnRandomRecords) {
    ModeGuard guard;
    std::mt19937 rng(2027);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        int size = round % 3 == 0 ? 40 : 12;
        Record a = random_actor(rng, size), b = random_actor(rng, size);
        for (MatchIndexMode mode : {MatchIndexMode::Indexed, MatchIndexMode::Automatic, MatchIndexMode::Scanned}) {
            set_match_index_mode(mode);
            SubrecordMatchIndex index;
            match_index_init(index, &a);
            // Every subrecord of the other version, and of the record itself.
            for (Record* from : {&b, &a})
                for (SubRecord& s : from->subRecords) {
                    SubRecord* want = plain_scan(&a, &s);
                    EXPECT_EQ(match_index_find(index, &s), want) << s.index << " mode " << int(mode);
                }
        }
    }
}

TEST(MatchIndex, RepeatedKeysFindTheFirstBlockAndUnreadableKeysNothing) {
    ModeGuard guard;
    set_match_index_mode(MatchIndexMode::Indexed);
    Record a = make_record("NPC_");
    add_subrecord(a, "NAME", text("fargoth"));
    int first = add_subrecord(a, "NPCO", u32(1) + fixed("bread", 32));
    add_subrecord(a, "NPCO", u32(7) + fixed("bread", 32));
    int spell = add_subrecord(a, "NPCS", fixed("bread", 32));
    int data = add_subrecord(a, "DATA", u32(1) + u32(2) + u32(3));
    Record b = make_record("NPC_");
    int asked = add_subrecord(b, "NPCO", u32(9) + fixed("bread", 32));
    int askedSpell = add_subrecord(b, "NPCS", fixed("bread", 32));
    int otherData = add_subrecord(b, "DATA", u32(4) + u32(5) + u32(6));
    int missing = add_subrecord(b, "NPCO", u32(9) + fixed("cheese", 32));
    SubrecordMatchIndex index;
    match_index_init(index, &a);
    EXPECT_EQ(match_index_find(index, &b.subRecords[asked]), &a.subRecords[first]);
    EXPECT_EQ(match_index_find(index, &b.subRecords[askedSpell]), &a.subRecords[spell]);  // tags kept apart
    EXPECT_EQ(match_index_find(index, &b.subRecords[otherData]), &a.subRecords[data]);  // the standalone fallback
    EXPECT_EQ(match_index_find(index, &b.subRecords[missing]), nullptr);
    EXPECT_EQ(match_index_find(index, nullptr), nullptr);
    // A key that lies past the data's end pairs with nothing.
    b.subRecords[asked].size = 10;
    EXPECT_EQ(plain_scan(&a, &b.subRecords[asked]), nullptr);
    EXPECT_EQ(match_index_find(index, &b.subRecords[asked]), nullptr);
    SubrecordMatchIndex none;
    match_index_init(none, nullptr);
    EXPECT_EQ(match_index_find(none, &b.subRecords[asked]), nullptr);
}

// ---------------------------------------------------------------------------
// merge_inventory through the index and through the scan.

/// An accumulated actor and its incoming version built from one seed: the
/// incoming one keeps, drops, repeats and renames (deleted) entries of the
/// accumulated one and brings new ones; some accumulated entries come from
/// a master, some have a master's older version, some were changed.
struct ActorPair {
    Record A = make_record("NPC_");
    Record m = make_record("NPC_");
    explicit ActorPair(unsigned seed, int entries) {
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        add_subrecord(A, "NAME", text("guard"));
        add_subrecord(m, "NAME", text("guard"));
        for (int i = 0; i < entries; ++i) {
            std::string item = "item_" + std::to_string(pick(entries));
            bool isSpell = pick(4) == 0;
            Bytes value = isSpell ? fixed(item.c_str(), 32) : u32(uint32_t(pick(5))) + fixed(item.c_str(), 32);
            const char* tag = isSpell ? "NPCS" : "NPCO";
            SubRecord& s = A.subRecords[add_subrecord(A, tag, value)];
            switch (pick(4)) {
                case 0:
                    s.fromMaster = 1;
                    break;
                case 1: {
                    auto older = std::make_unique<SubRecord>();
                    older->fromMaster = 1;
                    s.setOlderVersion(std::move(older));
                    break;
                }
                case 2:
                    s.partForWrite(0).state = PS_CHANGED;
                    break;
                default:
                    break;
            }
            int copies = pick(3);  // dropped, kept, or repeated
            if (pick(5) == 0) copies = 1;
            for (int c = 0; c < copies; ++c) {
                SubRecord& t = m.subRecords[add_subrecord(m, tag, value)];
                if (pick(5) == 0) t.writeState = 2;  // deleted by renaming
            }
            if (pick(3) == 0) add_subrecord(m, "NPCO", u32(1) + fixed(("new_" + std::to_string(i)).c_str(), 32));
        }
    }
};

std::vector<int> write_states(const Record& r) {
    std::vector<int> w;
    for (const SubRecord& s : r.subRecords) w.push_back(s.writeState);
    return w;
}

TEST(MatchIndex, InventoryMergeMarksTheSameEntriesThroughTheIndexAndTheScan) {
    ModeGuard guard;
    int marked = 0, kept = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        int entries = seed % 2 ? 40 : 6;
        ActorPair scanned(seed, entries), indexed(seed, entries), automatic(seed, entries);
        for (SubRecord& s : scanned.A.subRecords) s.writeState = 1;
        for (SubRecord& s : indexed.A.subRecords) s.writeState = 1;
        for (SubRecord& s : automatic.A.subRecords) s.writeState = 1;
        set_match_index_mode(MatchIndexMode::Scanned);
        merge_inventory(&scanned.A, &scanned.m);
        set_match_index_mode(MatchIndexMode::Indexed);
        merge_inventory(&indexed.A, &indexed.m);
        set_match_index_mode(MatchIndexMode::Automatic);
        merge_inventory(&automatic.A, &automatic.m);
        EXPECT_EQ(write_states(indexed.A), write_states(scanned.A));
        EXPECT_EQ(write_states(automatic.A), write_states(scanned.A));
        for (int w : write_states(scanned.A)) {
            marked += w == 2;
            kept += w == 0;
        }
    }
    // The cases cover both outcomes.
    EXPECT_GT(marked, 20);
    EXPECT_GT(kept, 20);
}

}  // namespace
