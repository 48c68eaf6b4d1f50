// Pairing blocks through the index gives exactly what the scan gives:
// random leveled lists and inventories, merged from several plugins (names
// repeated, entries dropped, moved, changed and added), compared between the
// two pairing modes by everything the merge prints and the written file;
// and records with damaged links, which the index leaves to the scan.
#include "merge_pairing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "esm_readwrite.h"
#include "main.h"
#include "merge.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

/// Restores the default pairing mode.
struct ModeGuard {
    ~ModeGuard() { set_pairing_mode(PairingMode::Automatic); }
};

struct Entry {
    std::string name;
    uint16_t level;
};

std::vector<Sub> leveled(const char* tag, const std::vector<Entry>& entries) {
    std::vector<Sub> subs{{"NAME", "list"}, {"DATA", u32(1)}, {"NNAM", u8(0)},
                          {"INDX", u32(static_cast<uint32_t>(entries.size()))}};
    for (const Entry& e : entries) {
        subs.emplace_back(tag, e.name.c_str());
        subs.emplace_back("INTV", u16(e.level));
    }
    return subs;
}

std::vector<Sub> actor(const std::vector<Entry>& items) {
    std::vector<Sub> subs{{"NAME", "guard"}, {"FNAM", "Guard"}};
    for (const Entry& e : items) subs.emplace_back("NPCO", i32(e.level) + fixed(e.name, 32));
    return subs;
}

/// A version of the entries as a plugin changes them: some dropped, some
/// levels changed, some moved, some added (from the same small pool of
/// names, so that names repeat).
std::vector<Entry> changed(std::vector<Entry> entries, std::mt19937& rng, int pool) {
    std::vector<Entry> out;
    for (Entry e : entries) {
        unsigned roll = rng() % 20;
        if (roll == 0) continue;
        if (roll < 4) e.level = static_cast<uint16_t>(rng() % 30);
        out.push_back(e);
        if (roll == 19) out.push_back({"item" + std::to_string(rng() % pool), static_cast<uint16_t>(rng() % 30)});
    }
    for (int moves = static_cast<int>(rng() % 3); moves > 0 && out.size() > 1; --moves)
        std::swap(out[rng() % out.size()], out[rng() % out.size()]);
    return out;
}

std::vector<Entry> random_entries(std::mt19937& rng, int count, int pool) {
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back({"item" + std::to_string(rng() % pool), static_cast<uint16_t>(rng() % 30)});
    return entries;
}

/// Everything one merge run leaves: what each merge and the write printed,
/// and the written file.
struct RunResult {
    std::string printed;
    Bytes written;
};

/// Reads the master, merges the plugins in order and writes the result,
/// with the given pairing mode; `damage` may change the accumulated data
/// before the plugins are merged.
RunResult run(PairingMode mode, const Bytes& master, const std::vector<Bytes>& plugins,
              const std::function<void(ESM&)>& damage = {}) {
    ModeGuard guard;
    set_pairing_mode(mode);
    RunResult result;
    std::unique_ptr<ESM> acc = read_quiet(master, "master.esm");
    if (!acc) return result;
    if (damage) damage(*acc);
    for (size_t p = 0; p < plugins.size(); ++p) {
        std::string name = "plugin" + std::to_string(p) + ".esp";
        Output o = merge_file(*acc, plugins[p], name.c_str());
        result.printed += o.out + "|" + o.err + "|";
    }
    WrittenFile w = write_captured(*acc);
    result.printed += w.output.out + "|" + w.output.err;
    result.written = w.bytes;
    return result;
}

TEST(PairingIndex, AgreesWithTheScanOnRandomMerges) {
    SettingsGuard settings;
    std::mt19937 rng(9);
    for (int round = 0; round < 60; ++round) {
        // Small pools make repeated names common; sizes around the
        // automatic threshold and well above it.
        int pool = 3 + static_cast<int>(rng() % 40);
        int count = static_cast<int>(rng() % 120);
        std::vector<Entry> items = random_entries(rng, count, pool);
        std::vector<Entry> creatures = random_entries(rng, static_cast<int>(rng() % 50), pool);
        std::vector<Entry> carried = random_entries(rng, static_cast<int>(rng() % 40), pool);
        g_settings.printEsmClash = static_cast<int>(rng() % 2);
        Bytes master = File()
                           .header(1)
                           .record("LEVI", leveled("INAM", items))
                           .record("LEVC", leveled("CNAM", creatures))
                           .record("NPC_", actor(carried))
                           .bytes();
        std::vector<Bytes> plugins;
        for (int p = 1 + static_cast<int>(rng() % 3); p > 0; --p) {
            plugins.push_back(File()
                                  .header(0, {{"master.esm"}})
                                  .record("LEVI", leveled("INAM", changed(items, rng, pool)))
                                  .record("LEVC", leveled("CNAM", changed(creatures, rng, pool)))
                                  .record("NPC_", actor(changed(carried, rng, pool)))
                                  .bytes());
        }
        RunResult scanned = run(PairingMode::Scanned, master, plugins);
        RunResult indexed = run(PairingMode::Indexed, master, plugins);
        ASSERT_FALSE(scanned.written.empty()) << "round " << round;
        EXPECT_EQ(indexed.printed, scanned.printed) << "round " << round;
        ASSERT_EQ(indexed.written, scanned.written) << "round " << round;
    }
}

TEST(PairingIndex, DamagedLinksArePairedByTheScan) {
    // Links that point the wrong way, out of the array or into another
    // block: the index must not describe such a record, and the merge must
    // come out as the scan makes it.
    SettingsGuard settings;
    std::mt19937 rng(4);
    for (int round = 0; round < 40; ++round) {
        int pool = 4 + static_cast<int>(rng() % 10);
        std::vector<Entry> items = random_entries(rng, 30 + static_cast<int>(rng() % 30), pool);
        Bytes master = File().header(1).record("LEVI", leveled("INAM", items)).bytes();
        std::vector<Bytes> plugins{
            File().header(0, {{"master.esm"}}).record("LEVI", leveled("INAM", changed(items, rng, pool))).bytes()};
        uint32_t seed = static_cast<uint32_t>(rng());
        auto damage = [seed](ESM& acc) {
            std::mt19937 r(seed);
            for (int i = 0; i < acc.recordCount; ++i) {
                Record* rec = acc.records[i].get();
                if (!rec || !rec->type.is("LEVI")) continue;
                int n = rec->subCount();
                for (int d = 1 + static_cast<int>(r() % 3); d > 0; --d) {
                    SubRecord& s = rec->subRecords[r() % n];
                    int32_t value = static_cast<int32_t>(r() % (n + 2)) - 1;
                    if (r() % 2)
                        s.blockNext = value;
                    else
                        s.blockPrev = value;
                }
            }
        };
        RunResult scanned = run(PairingMode::Scanned, master, plugins, damage);
        RunResult indexed = run(PairingMode::Indexed, master, plugins, damage);
        EXPECT_EQ(indexed.printed, scanned.printed) << "round " << round;
        ASSERT_EQ(indexed.written, scanned.written) << "round " << round;
    }
}

TEST(PairingIndex, RepeatedNamesPairOccurrenceByOccurrence) {
    // The list names "a" twice in both versions: the first incoming "a"
    // pairs with the first accumulated one and the second with the second,
    // and a third incoming "a" is new; through the index as by the scan.
    SettingsGuard settings;
    Bytes master = File().header(1).record("LEVI", leveled("INAM", {{"a", 1}, {"b", 2}, {"a", 3}})).bytes();
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("LEVI", leveled("INAM", {{"a", 4}, {"a", 5}, {"b", 2}, {"a", 6}}))
                       .bytes();
    for (PairingMode mode : {PairingMode::Scanned, PairingMode::Indexed}) {
        ModeGuard guard;
        set_pairing_mode(mode);
        std::unique_ptr<ESM> acc = read_quiet(master, "master.esm");
        ASSERT_TRUE(acc);
        merge_file(*acc, plugin, "plugin.esp");
        Record* list = nullptr;
        for (int i = 0; i < acc->recordCount; ++i)
            if (acc->records[i] && acc->records[i]->type.is("LEVI")) list = acc->records[i].get();
        ASSERT_TRUE(list);
        std::string entries;
        for (SubRecord& s : list->subRecords) {
            if (!s.type.is("INAM")) continue;
            SubRecord* level = find_in_block(&s, "INTV");
            entries += std::string(s.text()) + "@" + std::to_string(level && level->data ? level->data[0] : -1) + " ";
        }
        EXPECT_EQ(entries, "a@4 b@2 a@5 a@6 ") << (mode == PairingMode::Indexed ? "indexed" : "scanned");
    }
}

/// Appends a subrecord of the tag holding one byte.
SubRecord& add_sub(Record& r, const char* tag, uint8_t value, int topLevel) {
    SubRecord& s = record_new_subrecord(r);
    s.type = Tag(tag);
    subrecord_alloc_data(s, 1)[0] = value;
    s.topLevel = topLevel;
    s.blockPrev = s.blockNext = -1;
    return s;
}

/// Links the subrecord at `member` behind the last member of the block
/// headed at `head`.
void join(Record& r, int head, int member) {
    int tail = head;
    while (r.subRecords[tail].blockNext != -1) tail = r.subRecords[tail].blockNext;
    r.subRecords[tail].blockNext = member;
    r.subRecords[member].blockPrev = tail;
}

/// The rule by scanning: the heads of r (ascending) whose block holds a
/// member of s's tag with s's bytes, among those before position `before`.
std::vector<int> pairing_heads(Record& r, const SubRecord& s, int before) {
    std::vector<int> heads;
    for (int h = 0; h < r.subCount() && h < before; ++h) {
        if (r.subRecords[h].topLevel != 1) continue;
        for (int x = h; x != -1; x = r.subRecords[x].blockNext) {
            const SubRecord& m = r.subRecords[x];
            if (m.type == s.type && m.size == s.size && std::memcmp(m.data, s.data, s.size) == 0) {
                heads.push_back(h);
                break;
            }
        }
    }
    return heads;
}

TEST(PairingIndex, FollowsChangesBlockByBlock) {
    // Values of a block changing (so that it pairs differently), members
    // joining a block and new blocks appended: after each change the tables
    // must answer what a scan of the records answers now. Two tags that
    // both head blocks and stand inside other blocks, few distinct values.
    std::mt19937 rng(77);
    const char* tags[] = {"AAAA", "BBBB"};
    for (int round = 0; round < 200; ++round) {
        auto A = std::make_unique<Record>();
        auto m = std::make_unique<Record>();
        for (Record* r : {A.get(), m.get()}) {
            for (int b = static_cast<int>(rng() % 12); b > 0; --b) {
                int head = add_sub(*r, tags[rng() % 2], static_cast<uint8_t>(rng() % 4), 1).index;
                for (int k = static_cast<int>(rng() % 3); k > 0; --k)
                    join(*r, head, add_sub(*r, tags[rng() % 2], static_cast<uint8_t>(rng() % 4), 0).index);
            }
        }
        ModeGuard guard;
        set_pairing_mode(PairingMode::Indexed);
        PairingIndex index;
        pairing_index_init(index, A.get(), m.get());
        ASSERT_TRUE(index.wanted);
        for (int step = 0; step < 12; ++step) {
            for (int i = 0; i < m->subCount(); ++i) {
                SubRecord& s = m->subRecords[i];
                if (s.topLevel != 1) continue;
                PairingLookup look;
                ASSERT_TRUE(pairing_index_lookup(index, &s, look));
                EXPECT_EQ(*look.heads, pairing_heads(*A, s, A->subCount())) << "round " << round << " step " << step;
                EXPECT_EQ(look.occurrence, static_cast<int>(pairing_heads(*m, s, i).size()));
            }
            // One change to one block, as one step of a merge makes it.
            int before = A->subCount();
            int k = -1;
            std::vector<int> heads;
            for (int h = 0; h < A->subCount(); ++h)
                if (A->subRecords[h].topLevel == 1) heads.push_back(h);
            unsigned kind = rng() % 3;
            if (kind == 0 || heads.empty()) {
                k = add_sub(*A, tags[rng() % 2], static_cast<uint8_t>(rng() % 4), 1).index;
                if (rng() % 2) join(*A, k, add_sub(*A, tags[rng() % 2], static_cast<uint8_t>(rng() % 4), 0).index);
            } else {
                k = heads[rng() % heads.size()];
                if (kind == 1) {
                    join(*A, k, add_sub(*A, tags[rng() % 2], static_cast<uint8_t>(rng() % 4), 0).index);
                } else {
                    int x = k;
                    for (int hops = static_cast<int>(rng() % 3); hops > 0 && A->subRecords[x].blockNext != -1; --hops)
                        x = A->subRecords[x].blockNext;
                    A->subRecords[x].data[0] = static_cast<uint8_t>(rng() % 4);
                }
            }
            pairing_index_block_changed(index, k, before);
            ASSERT_TRUE(index.usable || !index.built);  // the tables stay plain
        }
    }
}

}  // namespace
