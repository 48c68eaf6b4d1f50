// End to end: what runs with default options write loads in OpenMW. Its
// reader, esmtool, refuses a whole file over one subrecord it does not know,
// so every kind of output is handed to it: the sample world's merge, the
// merge of the full generated world, each real plugin written back alone,
// and merges of the real plugins with and without a generated master. The
// disguised form of entries deleted by renaming, which it refuses, stays
// available under --keep_renamed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

#include "../tools/generate_world/worldgen.h"

using namespace qwtest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEsmtool = "/usr/games/esmtool";

/// esmtool's verdict on a file: its exit status (0: the file loads) and
/// what it printed, which names the record and subrecord it stopped at.
RunResult esmtool_check(const fs::path& file) {
    return run_program(kEsmtool, {"dump", "-q", "-C", file.string()});
}

/// The file exists, is not empty and loads.
void expect_loads(const fs::path& file) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_GT(fs::file_size(file), 0u);
    RunResult r = esmtool_check(file);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

/// Runs the program in `cwd`; the run must end with status 0.
void run_quiltwarden(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    RunResult r = run_program(QW_BINARY, args, cwd);
    std::string line;
    for (const std::string& a : args) line += " " + a;
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
}

/// Writes the generated world (a master World.esm and plugins
/// Plugin_001.esp ...) into `dir`.
void generate_world(const fs::path& dir, double scale, int plugins, uint64_t seed) {
    worldgen::Options o;
    o.scale = scale;
    o.plugins = plugins;
    o.seed = seed;
    worldgen::generate(o, [&](worldgen::FileOut& f) { write_file(dir / f.name, f.bytes); });
}

/// The world's file names in load order: the master, then the plugins.
std::vector<std::string> world_files(int plugins) {
    std::vector<std::string> files{"World.esm"};
    for (int p = 1; p <= plugins; ++p) {
        char name[32];
        std::snprintf(name, sizeof name, "Plugin_%03d.esp", p);
        files.push_back(name);
    }
    return files;
}

/// The real plugins of the corpus, sorted by path.
std::vector<std::string> corpus_plugins() {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(QW_CORPUS_DIR)) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (e.is_regular_file() && (ext == ".esp" || ext == ".esm")) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

/// True for a tag in the disguised form of an entry deleted by renaming.
bool is_disguised_tag(const std::string& tag) {
    if (tag.size() != 4 || tag == "ND3D") return false;
    for (int i = 0; i < 3; ++i)
        if (tag[i] >= '1' && tag[i] <= '9') return true;
    return false;
}

/// The number of disguised subrecords in a written file.
int disguised_count(const fs::path& file) {
    int n = 0;
    for (const OutRecord& r : parse_strict(file_bytes(file)))
        for (const OutSub& s : r.subs) n += is_disguised_tag(s.tag);
    return n;
}

class EsmtoolTest : public testing::Test {
protected:
    void SetUp() override {
        if (access(kEsmtool, X_OK) != 0)
            GTEST_SKIP() << "OpenMW's esmtool is not installed at " << kEsmtool << " (Debian package openmw-cs)";
        ASSERT_TRUE(dir.ok());
    }
    TempDir dir{"qwesmtool"};
};

}  // namespace

TEST_F(EsmtoolTest, SampleWorldMergeLoadsAndKeepRenamedKeepsTheDisguisedForm) {
    // The world and the merge of scripts/demo.sh.
    generate_world(dir.dir(), 0.02, 3, 1);
    std::vector<std::string> args = world_files(3);
    for (const std::string& f : args) expect_loads(dir.path(f));

    std::vector<std::string> merge = args;
    merge.push_back("merged.esp");
    run_quiltwarden(merge, dir.dir());
    expect_loads(dir.path("merged.esp"));
    EXPECT_EQ(disguised_count(dir.path("merged.esp")), 0);

    // The same merge with the disguised entries, for Morrowind.exe and for
    // merging the output again: OpenMW refuses it.
    std::vector<std::string> keep = args;
    keep.insert(keep.begin(), "--keep_renamed");
    keep.push_back("kept.esp");
    run_quiltwarden(keep, dir.dir());
    EXPECT_GT(disguised_count(dir.path("kept.esp")), 0);
    RunResult refused = esmtool_check(dir.path("kept.esp"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE((refused.out + refused.err).find("Unknown subrecord"), std::string::npos) << refused.out << refused.err;

    // Merged again with default options, the disguised entries read back as
    // deleted by renaming are left out.
    run_quiltwarden({"World.esm", "kept.esp", "Plugin_003.esp", "again.esp"}, dir.dir());
    expect_loads(dir.path("again.esp"));
    EXPECT_EQ(disguised_count(dir.path("again.esp")), 0);
}

TEST_F(EsmtoolTest, FullWorldMergeLoads) {
    // tools/generate_world with its default scale, plugins and seed.
    const worldgen::Options defaults;
    generate_world(dir.dir(), defaults.scale, defaults.plugins, defaults.seed);
    std::vector<std::string> args = world_files(defaults.plugins);
    args.push_back("merged.esp");
    run_quiltwarden(args, dir.dir());
    expect_loads(dir.path("merged.esp"));
}

TEST_F(EsmtoolTest, CorpusPluginsWrittenBackAloneLoad) {
    const std::vector<std::string> plugins = corpus_plugins();
    ASSERT_FALSE(plugins.empty()) << "no plugins in " << QW_CORPUS_DIR;
    int n = 0;
    for (const std::string& p : plugins) {
        SCOPED_TRACE(p);
        expect_loads(p);
        // Given twice, the file is loaded once: it is written back alone.
        const fs::path out = dir.path("alone_" + std::to_string(++n) + ".esp");
        run_quiltwarden({p, p, out.string()});
        expect_loads(out);
    }
}

TEST_F(EsmtoolTest, MergesOfCorpusPluginsLoad) {
    const std::vector<std::string> plugins = corpus_plugins();
    ASSERT_GE(plugins.size(), 2u) << "too few plugins in " << QW_CORPUS_DIR;
    generate_world(dir.dir(), 0.02, 0, 1);
    const std::string master = dir.path("World.esm").string();

    std::vector<std::vector<std::string>> runs;
    runs.push_back(plugins);
    std::vector<std::string> withMaster{master};
    withMaster.insert(withMaster.end(), plugins.begin(), plugins.end());
    runs.push_back(withMaster);
    withMaster.insert(withMaster.begin() + 1, "--reference");
    runs.push_back(withMaster);
    for (const std::string& a : plugins)
        for (const std::string& b : plugins)
            if (a != b) runs.push_back({a, b});

    int n = 0;
    for (std::vector<std::string>& args : runs) {
        const fs::path out = dir.path("merge_" + std::to_string(++n) + ".esp");
        std::string line;
        for (const std::string& a : args) line += " " + a;
        SCOPED_TRACE(line);
        args.push_back(out.string());
        run_quiltwarden(args);
        expect_loads(out);
    }
}
