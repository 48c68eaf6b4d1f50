// Writes a synthetic TES3 world for benchmarks and scale tests: one master
// with the record mix of a full game master (at scale 1 about 80 MB: 2,500
// cells with some 100 references each, 1,400 exterior land records with full
// height, normal, colour and texture data, 1,000 path grids, 3,000 topics
// with 25,000 responses, 2,700 NPCs, 1,000 creatures, 5,000 items, 1,000
// leveled lists, 600 scripts and the smaller types), and plugins that change
// it the way real plugins do: several plugins changing different fields of
// the same record and some the same field, inventories and leveled lists
// edited, references moved, changed, deleted and added with object indices
// that collide, responses inserted into existing chains, new topics, path
// grids extended, new cells with land and new land textures.
//
//   generate_world OUTPUT_FOLDER [SCALE [PLUGINS [SEED]]]
//
// SCALE multiplies every record count (not the size of one record, so the
// bytes grow linearly with it). The output is the same for the same
// arguments: every record is made from a random stream seeded by the seed,
// its type and its number, so a plugin can rebuild the master's version of a
// record and change it.
//
// The parts: worldgen.h (shared types), world.cpp (names, counts, entry
// points), world_records.cpp, world_cells.cpp, world_master.cpp and
// world_plugins.cpp. Tests link everything but this file and generate into
// memory.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "worldgen.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "Usage: %s OUTPUT_FOLDER [SCALE [PLUGINS [SEED]]]\n"
                     "       %s --big-cell REFERENCES OUTPUT_FOLDER [SEED]\n",
                     argv[0], argv[0]);
        return 2;
    }
    const bool bigCell = std::strcmp(argv[1], "--big-cell") == 0;
    if (bigCell && argc < 4) {
        std::fprintf(stderr, "--big-cell needs the number of references and the output folder\n");
        return 2;
    }
    worldgen::Options o;
    const std::string folder = argv[bigCell ? 3 : 1];
    const int references = bigCell ? std::atoi(argv[2]) : 0;
    if (!bigCell && argc > 2) o.scale = std::strtod(argv[2], nullptr);
    if (!bigCell && argc > 3) o.plugins = std::atoi(argv[3]);
    if (argc > (bigCell ? 4 : 4)) o.seed = std::strtoull(argv[4], nullptr, 10);
    if (!(o.scale > 0) || o.scale > 100 || o.plugins < 0 || o.plugins > 999 ||
        (bigCell && (references < 4 || references > 1000000))) {
        std::fprintf(stderr, "Scale must be above 0 and at most 100, plugins from 0 to 999, references from 4 to 1000000\n");
        return 2;
    }
    mkdir(folder.c_str(), 0777);
    bool ok = true;
    const std::function<void(worldgen::FileOut&)> sink = [&](worldgen::FileOut& f) {
        const std::string path = folder + "/" + f.name;
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out || std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) != f.bytes.size() || std::fclose(out) != 0) {
            std::fprintf(stderr, "Cannot write %s\n", path.c_str());
            ok = false;
            return;
        }
        std::printf("%s: %zu bytes, %d records\n", path.c_str(), f.bytes.size(), [&] {
            int n = 0;
            for (const auto& c : f.counts) n += c.second;
            return n;
        }());
    };
    if (bigCell)
        worldgen::generate_big_cell(references, o.seed, sink);
    else
        worldgen::generate(o, sink);
    return ok ? 0 : 1;
}
