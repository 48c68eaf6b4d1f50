// Reading and writing real plugins: the output parses strictly, keeps every
// record, and a second read and write reproduces it byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "esm_readwrite.h"
#include "esm_readwrite_write.h"
#include "main.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {

/// Walks a file record by record and subrecord by subrecord; every size must
/// add up exactly. Returns the number of records of each type after the
/// header, or fails.
std::map<std::string, int> strict_record_types(const Bytes& b, uint32_t* hedrCount) {
    std::map<std::string, int> types;
    std::vector<OutRecord> records = parse_strict(b);
    if (records.empty()) return types;
    EXPECT_EQ(records[0].tag, "TES3");
    const OutSub* hedr = records[0].find("HEDR");
    if (hedr && hedr->data.size() >= 300 && hedrCount) *hedrCount = hedr->word(296);
    for (size_t i = 1; i < records.size(); ++i) ++types[records[i].tag];
    return types;
}

/// Writes the ESM to `path`; false when the writer refused.
bool write_esm_file(ESM& esm, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (!f) return false;
    auto wb = esm_write(f, esm);
    EXPECT_EQ(std::fclose(f), 0);
    return wb != nullptr;
}

std::vector<std::string> corpus_files() {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(QW_CORPUS_DIR)) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (e.is_regular_file() && (ext == ".esp" || ext == ".esm")) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(RoundTripTest, EveryCorpusPluginWritesStrictlyAndStably) {
    g_settings = RunSettings{};
    auto files = corpus_files();
    ASSERT_FALSE(files.empty()) << "no plugins in " << QW_CORPUS_DIR;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        Bytes input = file_bytes(path);
        ASSERT_FALSE(input.empty());
        uint32_t inputCount = 0;
        auto inputTypes = strict_record_types(input, &inputCount);

        auto esm = read_file(path);
        ASSERT_TRUE(esm);
        TempFile first(Bytes{}, "first.esp");
        ASSERT_TRUE(write_esm_file(*esm, first.path()));
        esm_free(esm);

        Bytes once = file_bytes(first.path());
        uint32_t onceCount = 0;
        auto onceTypes = strict_record_types(once, &onceCount);
        // Nothing is lost: every record comes out once, and the header
        // counts them.
        EXPECT_EQ(onceTypes, inputTypes);
        int records = 0;
        for (const auto& [tag, n] : onceTypes) records += n;
        EXPECT_EQ(onceCount, uint32_t(records));

        auto again = read_file(first.path());
        ASSERT_TRUE(again);
        TempFile second(Bytes{}, "second.esp");
        ASSERT_TRUE(write_esm_file(*again, second.path()));
        esm_free(again);
        Bytes twice = file_bytes(second.path());
        EXPECT_TRUE(once == twice) << "second write differs (" << once.size() << " vs " << twice.size()
                                   << " bytes)";
    }
}
