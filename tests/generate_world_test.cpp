// The synthetic world of the benchmarks: every file it writes reads back
// cleanly, its record mix follows the scale, and its plugins change the
// master the way real plugins do.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "attached.h"
#include "esm_readwrite.h"
#include "subrecord.h"

#include "../tools/generate_world/worldgen.h"

namespace {

uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Generated {
    std::vector<worldgen::FileOut> files;
};

Generated generate(double scale, int plugins, uint64_t seed) {
    Generated g;
    worldgen::Options o;
    o.scale = scale;
    o.plugins = plugins;
    o.seed = seed;
    worldgen::generate(o, [&](worldgen::FileOut& f) { g.files.push_back(std::move(f)); });
    return g;
}

/// Reads a file image; fails the test on any message to standard error.
std::unique_ptr<ESM> read_clean(const worldgen::FileOut& f) {
    testing::internal::CaptureStderr();
    std::unique_ptr<ESM> esm =
        esm_read_buffer(f.bytes.data(), f.bytes.size(), f.name.c_str(), static_cast<int>(f.bytes.size()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << f.name;
    EXPECT_NE(esm, nullptr) << f.name;
    return esm;
}

std::map<std::string, int> count_types(const ESM& esm) {
    std::map<std::string, int> c;
    for (int i = 0; i < esm.recordCount; ++i) ++c[std::string(esm.records[i]->type.text())];
    return c;
}

/// The record mix of a full game master at scale 1, as the generator is
/// meant to reproduce it.
const std::map<std::string, int> kFullScale = {
    {"CELL", 2500}, {"LAND", 1400}, {"PGRD", 1000}, {"DIAL", 3000}, {"INFO", 25000}, {"NPC_", 2700},
    {"CREA", 1000}, {"SCPT", 600},  {"LTEX", 100},  {"GMST", 1450}, {"SPEL", 980},  {"STAT", 2800},
};
const char* const kItems[] = {"MISC", "WEAP", "ARMO", "CLOT", "REPA", "APPA",
                              "LOCK", "PROB", "INGR", "BOOK", "ALCH"};

long expected(int full, double scale) { return std::max(1L, std::lround(full * scale)); }

TEST(GenerateWorld, MasterReadsCleanlyWithTheScaledRecordMix) {
    const double scale = 0.02;
    Generated g = generate(scale, 0, 7);
    ASSERT_EQ(g.files.size(), 1u);
    std::unique_ptr<ESM> esm = read_clean(g.files[0]);
    ASSERT_TRUE(esm);
    EXPECT_EQ(esm->isMaster, 1);
    std::map<std::string, int> c = count_types(*esm);
    for (const auto& [type, full] : kFullScale) EXPECT_EQ(c[type], expected(full, scale)) << type;
    int items = 0;
    for (const char* t : kItems) {
        EXPECT_GT(c[t], 0) << t;  // every item type is there
        items += c[t];
    }
    EXPECT_NEAR(items, 5000 * scale, 11 * 0.5 + 1);
    EXPECT_NEAR(c["LEVI"] + c["LEVC"], 1000 * scale, 1);
    for (const char* t : {"GLOB", "CLAS", "FACT", "RACE", "SKIL", "MGEF", "REGN", "BSGN", "SOUN", "SPEL", "ENCH",
                          "BODY", "SNDG", "DOOR", "CONT", "ACTI", "LIGH"})
        EXPECT_GT(c[t], 0) << t;
    EXPECT_EQ(c["TES3"], 1);

    // The header's record count is the number of records after it.
    int total = 0;
    for (const auto& [type, n] : c) total += type == "TES3" ? 0 : n;
    SubRecord* hedr = find_subrecord(esm->header, "HEDR");
    ASSERT_TRUE(hedr);
    EXPECT_EQ(static_cast<int>(le32(hedr->data + 296)), total);
}

TEST(GenerateWorld, CountsAndBytesGrowWithTheScale) {
    Generated small = generate(0.05, 0, 3);
    Generated large = generate(0.1, 0, 3);
    std::map<std::string, int> a = small.files[0].counts, b = large.files[0].counts;
    for (const auto& [type, full] : kFullScale) {
        EXPECT_EQ(a[type], expected(full, 0.05)) << type;
        EXPECT_EQ(b[type], expected(full, 0.1)) << type;
    }
    // The bytes grow in proportion: about 80 MB at scale 1.
    const double mb = large.files[0].bytes.size() / 1e6;
    EXPECT_GT(mb, 8.0 * 0.85);
    EXPECT_LT(mb, 8.0 * 1.15);
    EXPECT_NEAR(static_cast<double>(large.files[0].bytes.size()) / small.files[0].bytes.size(), 2.0, 0.15);
}

TEST(GenerateWorld, SameSeedSameBytesOtherSeedOtherBytes) {
    Generated a = generate(0.01, 2, 5), b = generate(0.01, 2, 5), c = generate(0.01, 2, 6);
    ASSERT_EQ(a.files.size(), 3u);
    for (size_t i = 0; i < a.files.size(); ++i) {
        EXPECT_EQ(a.files[i].name, b.files[i].name);
        EXPECT_TRUE(a.files[i].bytes == b.files[i].bytes) << a.files[i].name;
        EXPECT_FALSE(a.files[i].bytes == c.files[i].bytes) << a.files[i].name;
    }
}

/// Every data subrecord that has a built-in layout by tag gets one at read:
/// the generator writes them with the exact sizes.
TEST(GenerateWorld, DataSubrecordsHaveTheirLayouts) {
    Generated g = generate(0.02, 2, 11);
    const std::set<std::string> withLayout = {
        "MCDT", "WPDT", "AODT", "CTDT", "RIDT", "AADT", "LKDT", "PBDT", "IRDT", "BKDT", "LHDT", "NPDT",
        "AIDT", "AI_W", "CLDT", "FADT", "RADT", "SKDT", "MEDT", "SPDT", "ENDT", "DODT", "SCHD", "WEAT",
        "BYDT", "AMBI", "NPCO", "NPCS", "FRMR", "NAM0", "XSCL", "WHGT", "CNDT"};
    for (const worldgen::FileOut& f : g.files) {
        std::unique_ptr<ESM> esm = read_clean(f);
        ASSERT_TRUE(esm);
        int checked = 0;
        for (int i = 0; i < esm->recordCount; ++i) {
            Record& r = *esm->records[i];
            for (SubRecord& s : r.subRecords) {
                const std::string tag = s.type.text();
                const bool effect = tag == "ENAM" && (r.type.is("SPEL") || r.type.is("ENCH") || r.type.is("ALCH"));
                const bool data = tag == "DATA" && !r.type.is("LTEX") && !r.type.is("LAND") && !r.type.is("TES3");
                if (!withLayout.count(tag) && !effect && !data && !(tag == "SNAM" && r.type.is("REGN"))) continue;
                EXPECT_NE(s.layout(), nullptr) << f.name << " " << r.id << " " << tag << " size " << s.size;
                ++checked;
            }
        }
        EXPECT_GT(checked, 100) << f.name;
    }
}

/// Plugins: they name the master with its size, and change it as real
/// plugins do. Checked on the structures the reader builds.
TEST(GenerateWorld, PluginsChangeTheMasterAsRealPluginsDo) {
    Generated g = generate(0.05, 4, 13);
    ASSERT_EQ(g.files.size(), 5u);
    std::unique_ptr<ESM> master = read_clean(g.files[0]);
    ASSERT_TRUE(master);
    std::set<std::string> masterIds;
    std::set<std::string> masterInams;
    std::map<std::string, std::set<uint32_t>> masterRefs;  // cell id -> object indices
    for (int i = 0; i < master->recordCount; ++i) {
        Record& r = *master->records[i];
        masterIds.insert(r.id);
        if (r.type.is("INFO")) masterInams.insert(find_subrecord(&r, "INAM")->text());
        if (r.type.is("CELL"))
            for (SubRecord* s = find_subrecord(&r, "FRMR"); s; s = find_subrecord(&r, "FRMR", s))
                masterRefs[r.id].insert(le32(s->data));
    }

    std::map<std::string, int> fieldChanges;  // record id -> plugins changing it
    for (size_t p = 1; p < g.files.size(); ++p) {
        std::unique_ptr<ESM> esm = read_clean(g.files[p]);
        ASSERT_TRUE(esm);
        ASSERT_EQ(esm->masters.size(), 2u);
        EXPECT_EQ(esm->masters[1].name, "World.esm");
        EXPECT_EQ(esm->masters[1].value, static_cast<int32_t>(g.files[0].bytes.size()));
        EXPECT_EQ(esm->isMaster, 0);

        int changed = 0, added = 0, inserted = 0, movedRefs = 0, newRefs = 0, collidingRefs = 0, newLand = 0;
        std::set<std::string> ownInams;
        for (int i = 0; i < esm->recordCount; ++i) {
            Record& r = *esm->records[i];
            if (r.type.is("INFO")) ownInams.insert(find_subrecord(&r, "INAM")->text());
        }
        for (int i = 0; i < esm->recordCount; ++i) {
            Record& r = *esm->records[i];
            if (r.type.is("TES3")) continue;
            const bool known = masterIds.count(r.id) > 0;
            known ? ++changed : ++added;
            if (known && (r.type.is("NPC_") || r.type.is("WEAP") || r.type.is("MISC"))) ++fieldChanges[r.id];
            if (r.type.is("LAND") && !known) ++newLand;
            if (r.type.is("INFO") && !known) {
                // A new response links to responses of the master or of the
                // plugin itself; one linked to a master response is inserted
                // into an existing chain.
                const std::string prev = find_subrecord(&r, "PNAM")->text();
                const std::string next = find_subrecord(&r, "NNAM")->text();
                for (const std::string& link : {prev, next}) {
                    if (link.empty()) continue;
                    EXPECT_TRUE(masterInams.count(link) || ownInams.count(link)) << link;
                }
                if (masterInams.count(prev)) ++inserted;
            }
            if (r.type.is("CELL") && known) {
                for (SubRecord* s = find_subrecord(&r, "FRMR"); s; s = find_subrecord(&r, "FRMR", s)) {
                    const uint32_t w = le32(s->data);
                    if (w >> 24 == 1) {
                        EXPECT_TRUE(masterRefs[r.id].count(w & 0xffffff)) << r.id;  // the master's reference
                        ++movedRefs;
                    } else {
                        ++newRefs;
                        if (masterRefs[r.id].count(w)) ++collidingRefs;
                    }
                }
            }
        }
        EXPECT_GT(changed, 25) << g.files[p].name;
        EXPECT_GT(added, 10) << g.files[p].name;
        EXPECT_GT(inserted, 0) << g.files[p].name;
        EXPECT_GT(movedRefs, 10) << g.files[p].name;
        EXPECT_GT(newRefs, 10) << g.files[p].name;
        EXPECT_GT(collidingRefs, 0) << g.files[p].name;
        EXPECT_GT(newLand, 0) << g.files[p].name;
    }
    // The shared records are changed by every plugin.
    int byAll = 0;
    for (const auto& [id, n] : fieldChanges) byAll += n == 4;
    EXPECT_GT(byAll, 2);
}

}  // namespace
