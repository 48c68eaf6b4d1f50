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

using namespace tes3;

namespace {

Bytes load(const std::string& path) {
    Bytes b;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        long n = std::ftell(f);
        std::rewind(f);
        b.resize(n > 0 ? size_t(n) : 0);
        if (!b.empty() && std::fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
        std::fclose(f);
    }
    return b;
}

/// Walks a file record by record and subrecord by subrecord; every size must
/// add up exactly. Returns the number of records of each type, or fails.
std::map<std::string, int> strict_record_types(const Bytes& b, uint32_t* hedrCount) {
    std::map<std::string, int> types;
    size_t at = 0;
    bool first = true;
    while (at < b.size()) {
        if (b.size() - at < 16) {
            ADD_FAILURE() << "record header cut short at " << at;
            return types;
        }
        std::string tag(reinterpret_cast<const char*>(&b[at]), 4);
        uint32_t size;
        std::memcpy(&size, &b[at + 4], 4);
        at += 16;
        if (size > b.size() - at) {
            ADD_FAILURE() << tag << " at " << at - 16 << " claims " << size << " bytes past the file end";
            return types;
        }
        if (first) {
            EXPECT_EQ(tag, "TES3");
        }
        size_t end = at + size;
        while (at < end) {
            if (end - at < 8) {
                ADD_FAILURE() << "subrecord header cut short in " << tag << " at " << at;
                return types;
            }
            std::string sub(reinterpret_cast<const char*>(&b[at]), 4);
            uint32_t n;
            std::memcpy(&n, &b[at + 4], 4);
            if (n > end - at - 8) {
                ADD_FAILURE() << sub << " in " << tag << " at " << at << " runs past its record";
                return types;
            }
            if (first && sub == "HEDR" && n >= 300 && hedrCount) std::memcpy(hedrCount, &b[at + 8 + 296], 4);
            at += 8 + n;
        }
        if (!first) ++types[tag];
        first = false;
    }
    return types;
}

/// Writes the ESM to `path`; false when the writer refused.
bool write_file(ESM& esm, const std::string& path) {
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
        Bytes input = load(path);
        ASSERT_FALSE(input.empty());
        uint32_t inputCount = 0;
        auto inputTypes = strict_record_types(input, &inputCount);

        auto esm = read_file(path);
        ASSERT_TRUE(esm);
        TempFile first(Bytes{}, "first.esp");
        ASSERT_TRUE(write_file(*esm, first.path()));
        esm_free(esm);

        Bytes once = load(first.path());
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
        ASSERT_TRUE(write_file(*again, second.path()));
        esm_free(again);
        Bytes twice = load(second.path());
        EXPECT_TRUE(once == twice) << "second write differs (" << once.size() << " vs " << twice.size()
                                   << " bytes)";
    }
}
