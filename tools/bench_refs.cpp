// Times the merge of one large cell: a master whose cell holds 20,000
// references, and a plugin that moves 4,000 of them (found by object index),
// turns 1,000 more (found by base object and position, under new object
// indices) and adds 5,000 references whose object indices the cell already
// uses. Both files are built in memory; only the merge itself is timed.
//
//   bench_refs [references [changed [added]]]
//
// Prints the time and a few counts that show the merge did what it should.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "esm_readwrite.h"
#include "merge.h"
#include "subrecord.h"
#include "../tests/support/tes3_builder.h"

using namespace tes3;

namespace {

constexpr int kMasterNames = 300;
constexpr int kPluginNames = 50;

/// Six floats: position, then rotation.
Bytes placement(float x, float y, float z, float rx, float ry, float rz) {
    return f32(x) + f32(y) + f32(z) + f32(rx) + f32(ry) + f32(rz);
}

std::string master_name(int i) { return "bench_object_" + std::to_string(i); }
std::string plugin_name(int i) { return "bench_new_object_" + std::to_string(i); }

/// Where the master puts reference i: a grid 50 units apart, so that no two
/// references are within reach of the position match.
float grid_x(int i) { return float(i % 200) * 50.0f; }
float grid_y(int i) { return float(i / 200) * 50.0f; }

/// The master's cell and the plugin's cell as file images.
struct Images {
    Bytes master;
    Bytes plugin;
};

Images build(int references, int changed, int added) {
    std::mt19937 rng(20240601);
    std::vector<int> nameOf(size_t(references) + 1);
    std::vector<Sub> cell{{"NAME", "Bench Hall"}, {"DATA", u32(1) + i32(0) + i32(0)}};
    for (int i = 1; i <= references; ++i) {
        nameOf[size_t(i)] = int(rng() % kMasterNames);
        cell.emplace_back("FRMR", u32(uint32_t(i)));
        cell.emplace_back("NAME", master_name(nameOf[size_t(i)]));
        cell.emplace_back("DATA", placement(grid_x(i), grid_y(i), 0, 0, 0, 0));
    }
    Images images;
    images.master = File().header(1).record("CELL", cell).bytes();

    std::vector<Sub> plug{{"NAME", "Bench Hall"}, {"DATA", u32(1) + i32(0) + i32(0)}};
    int step = changed > 0 ? std::max(1, references / changed) : 1;
    for (int j = 0; j < changed; ++j) {
        int i = 1 + (j * step) % references;
        float x = grid_x(i), y = grid_y(i);
        if (j % 5 != 4) {
            // Same object index of the master: moved 20 units.
            plug.emplace_back("FRMR", u32(uint32_t(i) | 1u << 24));
            plug.emplace_back("NAME", master_name(nameOf[size_t(i)]));
            plug.emplace_back("DATA", placement(x + 20, y, 0, 0, 0, 0));
        } else {
            // Renumbered by the plugin: only the base object and the place
            // tell which reference it is; turned a little.
            plug.emplace_back("FRMR", u32(uint32_t(references + 100000 + j) | 1u << 24));
            plug.emplace_back("NAME", master_name(nameOf[size_t(i)]));
            plug.emplace_back("DATA", placement(x + 1, y - 1, 0.5f, 0, 0, 1.5f));
        }
    }
    for (int j = 0; j < added; ++j) {
        // The plugin's own numbering from 1, as real plugins have it.
        plug.emplace_back("FRMR", u32(uint32_t(j + 1)));
        plug.emplace_back("NAME", plugin_name(j % kPluginNames));
        plug.emplace_back("DATA", placement(float(j % 100) * 50.0f, float(j / 100) * 50.0f, 5000, 0, 0, 0));
    }
    images.plugin = File().header(0, {{"Bench.esm"}}).record("CELL", plug).bytes();
    return images;
}

/// Reads an image with the reader's progress dots kept off the terminal.
std::unique_ptr<ESM> read_quietly(const Bytes& image, const char* name) {
    std::fflush(stdout);
    std::FILE* saved = stdout;
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink) stdout = sink;
    auto esm = read_esm(image, name);
    std::fflush(stdout);
    stdout = saved;
    if (sink) std::fclose(sink);
    return esm;
}

float data_float(SubRecord* data, int i) {
    float v = 0;
    if (data && data->data && data->size >= uint32_t(4 * i + 4)) std::memcpy(&v, data->data + 4 * i, 4);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    int references = argc > 1 ? std::atoi(argv[1]) : 20000;
    int changed = argc > 2 ? std::atoi(argv[2]) : 5000;
    int added = argc > 3 ? std::atoi(argv[3]) : 5000;
    if (references < 1 || changed < 0 || added < 0 || changed > references) {
        std::fprintf(stderr, "usage: bench_refs [references [changed [added]]]\n");
        return 2;
    }

    Images images = build(references, changed, added);
    auto acc = read_quietly(images.master, "Bench.esm");
    auto in = read_quietly(images.plugin, "BenchPlugin.esp");
    if (!acc || !in) {
        std::fprintf(stderr, "bench_refs: the generated files could not be read\n");
        return 1;
    }

    auto start = std::chrono::steady_clock::now();
    merge_esm(acc.get(), in.get());
    auto end = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(end - start).count();

    Record* cell = nullptr;
    for (int i = 0; i < acc->recordCount && !cell; ++i) {
        Record* r = acc->records[size_t(i)].get();
        if (r && r->type.is("CELL")) cell = r;
    }
    int total = 0, moved = 0, turned = 0;
    for (SubRecord* f = find_subrecord(cell, "FRMR"); f; f = find_subrecord(cell, "FRMR", f)) {
        ++total;
        SubRecord* data = find_in_block(f, "DATA");
        float x = data_float(data, 0);
        if (data_float(data, 2) == 0 && x != std::floor(x / 50) * 50) ++moved;
        if (data_float(data, 5) == 1.5f) ++turned;
    }
    std::printf("\nmerge of %d references with %d changed and %d added: %.3f s\n", references, changed,
                added, seconds);
    std::printf("references after the merge: %d (expected %d), moved %d, turned %d\n", total,
                references + added, moved, turned);
    esm_free(in);
    esm_free(acc);
    return total == references + added ? 0 : 1;
}
