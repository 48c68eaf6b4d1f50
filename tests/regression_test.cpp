// Replays the inputs that once broke the program (tests/data/regress, most
// found by the fuzzers and minimised) through the same path as the fuzzer
// that found them: none may crash or break an invariant again.
//
// The prefix of a file's name picks the path: "esm-" a file read, listed,
// queried, written and read back; "merge-" two files laid end to end, the
// second merged into the first, written and read back; "pattern-" a pattern
// list tried with every matcher; "list-" a text read as the game's INI file
// and run as an input list; "limits-" a text read as a hard limits file and
// applied. A file X may come with X.expect: each of
// its lines must be a whole line of what the program wrote on standard
// error (the one-line message that answers the bad input).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path kRegressDir = fs::path(QW_SOURCE_DIR) / "tests" / "data" / "regress";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// The regression inputs, in name order (the .expect files left out).
std::vector<fs::path> inputs() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kRegressDir))
        if (e.is_regular_file() && e.path().extension() != ".expect") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

/// What replaying one input gave.
struct Replay {
    bool known = true;  // the name's prefix names a path
    fuzz::FuzzOutcome outcome = fuzz::FuzzOutcome::Refused;
    std::string err;
};

Replay replay(const fs::path& file) {
    const std::string bytes = slurp(file);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const std::string name = file.filename().string();
    Replay r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (name.rfind("esm-", 0) == 0) {
        r.outcome = fuzz::read_list_query_write(data, bytes.size());
    } else if (name.rfind("merge-", 0) == 0) {
        r.outcome = fuzz::merge_two(data, bytes.size());
    } else if (name.rfind("list-", 0) == 0) {
        r.outcome = fuzz::scan_ini_text(data, bytes.size()) ? fuzz::run_input_list(data, bytes.size())
                                                             : fuzz::FuzzOutcome::Broken;
    } else if (name.rfind("limits-", 0) == 0) {
        r.outcome = fuzz::apply_limits_text(data, bytes.size());
    } else if (name.rfind("pattern-", 0) == 0) {
        static std::unique_ptr<ESM> esm = fuzz::pattern_test_esm();
        std::string text(bytes.c_str());
        fuzz::match_everything(*esm, text);
        r.outcome = fuzz::FuzzOutcome::Read;
    } else {
        r.known = false;
    }
    testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

TEST(Regression, EveryInputReplaysCleanly) {
    const std::vector<fs::path> files = inputs();
    ASSERT_FALSE(files.empty()) << kRegressDir;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        Replay r = replay(file);
        ASSERT_TRUE(r.known) << "no path for this name's prefix";
        EXPECT_NE(r.outcome, fuzz::FuzzOutcome::Broken) << r.err;

        fs::path expect = file;
        expect += ".expect";
        if (!fs::exists(expect)) continue;
        const std::vector<std::string> got = lines_of(r.err);
        for (const std::string& line : lines_of(slurp(expect)))
            EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << "missing message: " << line
                                                                          << "\nstandard error:\n"
                                                                          << r.err;
    }
}

// The writer puts the header first whatever sorts with it, and writes it
// even when a merge left it out: the output of each of these starts with
// the header that counts the records after it.
TEST(Regression, OutputStartsWithItsOwnHeader) {
    for (const char* name : {"esm-type-with-zero-byte-sorted-before-header.esp",
                             "esm-second-tes3-record-sorted-before-header.esp"}) {
        SCOPED_TRACE(name);
        const std::string bytes = slurp(kRegressDir / name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::unique_ptr<ESM> esm = esm_read_buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                                   name, static_cast<int>(bytes.size()));
        ASSERT_TRUE(esm);
        const int records = esm->recordCount;
        bool written = false;
        std::vector<uint8_t> out = fuzz::write_to_memory(*esm, written);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(written);
        ASSERT_GE(out.size(), 16u + 8u + 300u);
        EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "TES3");
        EXPECT_EQ(std::string(out.begin() + 16, out.begin() + 20), "HEDR");
        uint32_t count = 0;
        std::memcpy(&count, out.data() + 16 + 8 + 296, 4);
        EXPECT_EQ(count, static_cast<uint32_t>(records - 1));
        esm_free(esm);
    }
}

}  // namespace
