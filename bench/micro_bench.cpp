// Micro-benchmarks of the building blocks whose cost decides how long a
// whole merge takes: reading a file image, the layout lookup every
// subrecord makes, record lookup by type and ID, the pairing of cell
// references, sorting and writing. The data is the generated world of
// tools/generate_world, made in memory at a small scale.
//
//   micro_bench [--benchmark_filter=REGEX] [other Google Benchmark flags]
//
// The program's own progress output goes to /dev/null; the report goes to
// the original standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <iostream>
#include <memory>
#include <vector>

#include "attached.h"
#include "clash_id.h"
#include "esm_readwrite.h"
#include "esm_readwrite_write.h"
#include "merge.h"
#include "merge_refindex.h"
#include "sort.h"
#include "sort_pattern.h"
#include "subrecord.h"
#include "../tests/support/tes3_builder.h"

#include "../tools/generate_world/worldgen.h"

namespace {

/// Scale of the world the benchmarks read (about 4 MB of master).
constexpr double kScale = 0.05;

/// The generated master and first plugin, made once.
const std::vector<worldgen::FileOut>& world() {
    static const std::vector<worldgen::FileOut> files = [] {
        std::vector<worldgen::FileOut> out;
        worldgen::Options o;
        o.scale = kScale;
        o.plugins = 1;
        worldgen::generate(o, [&](worldgen::FileOut& f) { out.push_back(std::move(f)); });
        return out;
    }();
    return files;
}

std::unique_ptr<ESM> read(const worldgen::FileOut& f) {
    return esm_read_buffer(f.bytes.data(), f.bytes.size(), f.name.c_str(), static_cast<int>(f.bytes.size()));
}

/// The reader on the whole master image: records, subrecords, layouts,
/// blocks, IDs, cell chains and the first sort.
void BM_ReadMaster(benchmark::State& state) {
    const worldgen::FileOut& master = world()[0];
    for (auto _ : state) {
        std::unique_ptr<ESM> esm = read(master);
        benchmark::DoNotOptimize(esm.get());
        state.PauseTiming();
        esm_free(esm);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(master.bytes.size()));
}
BENCHMARK(BM_ReadMaster)->Unit(benchmark::kMillisecond);

/// Releasing a read master.
void BM_FreeMaster(benchmark::State& state) {
    const worldgen::FileOut& master = world()[0];
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<ESM> esm = read(master);
        state.ResumeTiming();
        esm_free(esm);
    }
}
BENCHMARK(BM_FreeMaster)->Unit(benchmark::kMillisecond);

/// The layout lookup for the (tag, size, record type, block head) of every
/// subrecord of the master, in file order.
void BM_LayoutFind(benchmark::State& state) {
    std::unique_ptr<ESM> esm = read(world()[0]);
    struct Key {
        Tag tag, type, head;
        uint32_t size;
    };
    std::vector<Key> keys;
    for (int i = 0; i < esm->recordCount; ++i) {
        Record& r = *esm->records[i];
        for (SubRecord& s : r.subRecords) keys.push_back({s.type, r.type, block_head(&s)->type, s.size});
    }
    for (auto _ : state)
        for (const Key& k : keys) benchmark::DoNotOptimize(layout_find(k.tag, k.size, k.type, k.head));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(keys.size()));
    esm_free(esm);
}
BENCHMARK(BM_LayoutFind)->Unit(benchmark::kMillisecond);

/// Lookup by type and ID of every record of the sorted master.
void BM_FindRecord(benchmark::State& state) {
    std::unique_ptr<ESM> esm = read(world()[0]);
    std::vector<std::pair<Tag, std::string>> keys;
    for (int i = 0; i < esm->recordCount; ++i) keys.emplace_back(esm->records[i]->type, esm->records[i]->id);
    find_record_slot(keys[0].first, keys[0].second.c_str(), *esm);  // sorts once
    int64_t found = 0;
    for (auto _ : state)
        for (const auto& k : keys) found += find_record_slot(k.first, k.second.c_str(), *esm) >= 0;
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(keys.size()));
    esm_free(esm);
}
BENCHMARK(BM_FindRecord)->Unit(benchmark::kMillisecond);

/// The ID clash check of the first plugin against the read master: with
/// Arg 0 every accumulated record is searched, with Arg 1 through the name
/// index kept across files (filled once, outside the timing).
void BM_DetectIdClashes(benchmark::State& state) {
    std::unique_ptr<ESM> acc = read(world()[0]);
    std::unique_ptr<ESM> in = read(world()[1]);
    build_clash_table(*in);
    ClashNameIndex index;
    ClashNameIndex* kept = state.range(0) ? &index : nullptr;
    if (kept) detect_id_clashes(*acc, *in, kept);
    for (auto _ : state) detect_id_clashes(*acc, *in, kept);
    esm_free(in);
    esm_free(acc);
}
BENCHMARK(BM_DetectIdClashes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

/// Sorting the records of the master from file order.
void BM_SortRecords(benchmark::State& state) {
    std::unique_ptr<ESM> esm = read(world()[0]);
    std::vector<Record*> fileOrder;
    for (int i = 0; i < esm->recordCount; ++i) fileOrder.push_back(esm->records[i].get());
    for (auto _ : state) {
        state.PauseTiming();
        // Put the records back in file order (release and re-own them).
        for (auto& r : esm->records) r.release();
        for (size_t i = 0; i < fileOrder.size(); ++i) esm->records[i].reset(fileOrder[i]);
        state.ResumeTiming();
        sort_records(*esm);
    }
    esm_free(esm);
}
BENCHMARK(BM_SortRecords)->Unit(benchmark::kMillisecond);

/// The big cell of range(0) references and the plugin's changes to it:
/// a quarter of the references moved, as many added.
struct BigCell {
    std::unique_ptr<ESM> master, plugin;
    Record* cell = nullptr;
    std::vector<SubRecord*> refs;  // the plugin's references, in order
};

BigCell big_cell(int references) {
    std::vector<worldgen::FileOut> files;
    worldgen::generate_big_cell(references, 1, [&](worldgen::FileOut& f) { files.push_back(std::move(f)); });
    BigCell b;
    b.master = read(files[0]);
    b.plugin = read(files[1]);
    auto cellOf = [](ESM& esm) {
        for (int i = 0; i < esm.recordCount; ++i)
            if (esm.records[i]->type.is("CELL")) return esm.records[i].get();
        return static_cast<Record*>(nullptr);
    };
    b.cell = cellOf(*b.master);
    Record* changes = cellOf(*b.plugin);
    for (SubRecord* s = find_subrecord(changes, "FRMR"); s; s = find_subrecord(changes, "FRMR", s)) b.refs.push_back(s);
    return b;
}

/// The pairing the merge uses: the index of the accumulated cell, built at
/// the first lookup, then one lookup per incoming reference.
void BM_ReferenceIndexFind(benchmark::State& state) {
    BigCell b = big_cell(static_cast<int>(state.range(0)));
    int64_t matched = 0;
    for (auto _ : state) {
        ReferenceIndex index;
        for (SubRecord* ref : b.refs) matched += reference_index_find(index, b.cell, ref) != nullptr;
    }
    state.counters["matched"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.refs.size()));
    esm_free(b.plugin);
    esm_free(b.master);
}
BENCHMARK(BM_ReferenceIndexFind)->Arg(120)->Arg(1000)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

/// The pairing by the plain scan: every reference of the big-cell plugin
/// looked up in the master's cell of range(0) references.
void BM_FrmrFindMatch(benchmark::State& state) {
    std::vector<worldgen::FileOut> files;
    worldgen::generate_big_cell(static_cast<int>(state.range(0)), 1,
                                [&](worldgen::FileOut& f) { files.push_back(std::move(f)); });
    std::unique_ptr<ESM> master = read(files[0]);
    std::unique_ptr<ESM> plugin = read(files[1]);
    auto cellOf = [](ESM& esm) {
        for (int i = 0; i < esm.recordCount; ++i)
            if (esm.records[i]->type.is("CELL")) return esm.records[i].get();
        return static_cast<Record*>(nullptr);
    };
    Record* cell = cellOf(*master);
    Record* changes = cellOf(*plugin);
    std::vector<SubRecord*> refs;
    for (SubRecord* s = find_subrecord(changes, "FRMR"); s; s = find_subrecord(changes, "FRMR", s))
        refs.push_back(s);
    int64_t matched = 0;
    for (auto _ : state)
        for (SubRecord* ref : refs) matched += FRMR_find_match(cell, ref) != nullptr;
    state.counters["matched"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(refs.size()));
    esm_free(plugin);
    esm_free(master);
}
// The scan is linear in the cell per call, so the whole pairing is
// quadratic: 20,000 references take about half a minute.
BENCHMARK(BM_FrmrFindMatch)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(1);

/// The pairing of a crowded cell: range(0) references that all carry object
/// index 1 of one base object, looked up by a plugin's copy of the cell (its
/// own references, so that the first pass, by master file, finds nothing
/// and the second takes the first reference). The first pass looks the
/// master file up instead of going through every reference of that base
/// object and index.
void BM_ReferenceIndexFindOneIndex(benchmark::State& state) {
    using tes3::operator+;
    const int references = static_cast<int>(state.range(0));
    std::vector<tes3::Sub> cell{{"NAME", "Hall"}, {"DATA", tes3::u32(1) + tes3::i32(0) + tes3::i32(0)}};
    for (int i = 0; i < references; ++i) {
        cell.emplace_back("FRMR", tes3::u32(1));
        cell.emplace_back("NAME", "chair");
        cell.emplace_back("DATA", tes3::f32(float(i) * 50.0f) + tes3::zeros(20));
    }
    tes3::Bytes masterImage = tes3::File().header(1).record("CELL", cell).bytes();
    tes3::Bytes copyImage = tes3::File().header(0, {{"Big.esm"}}).record("CELL", cell).bytes();
    std::unique_ptr<ESM> master = esm_read_buffer(masterImage.data(), masterImage.size(), "Big.esm", 0);
    std::unique_ptr<ESM> copy = esm_read_buffer(copyImage.data(), copyImage.size(), "Copy.esp", 0);
    auto cellOf = [](ESM& esm) {
        for (int i = 0; i < esm.recordCount; ++i)
            if (esm.records[i]->type.is("CELL")) return esm.records[i].get();
        return static_cast<Record*>(nullptr);
    };
    Record* accCell = cellOf(*master);
    std::vector<SubRecord*> refs;
    for (SubRecord* s = find_subrecord(cellOf(*copy), "FRMR"); s; s = find_subrecord(cellOf(*copy), "FRMR", s))
        refs.push_back(s);
    int64_t matched = 0;
    for (auto _ : state) {
        ReferenceIndex index;
        for (SubRecord* ref : refs) matched += reference_index_find(index, accCell, ref) != nullptr;
    }
    state.counters["matched"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(refs.size()));
    esm_free(copy);
    esm_free(master);
}
BENCHMARK(BM_ReferenceIndexFindOneIndex)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

/// The writer (counting and writing pass) on the read master, into /dev/null.
void BM_WriteMaster(benchmark::State& state) {
    std::unique_ptr<ESM> esm = read(world()[0]);
    std::FILE* sink = std::fopen("/dev/null", "wb");
    for (auto _ : state) {
        std::unique_ptr<WriteBuffer> written = esm_write(sink, *esm);
        benchmark::DoNotOptimize(written.get());
    }
    std::fclose(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(world()[0].bytes.size()));
    esm_free(esm);
}
BENCHMARK(BM_WriteMaster)->Unit(benchmark::kMillisecond);

/// A file image of the given records behind a TES3 header of the file
/// type, each record given as its tag and subrecords.
using Subs = std::vector<std::pair<const char*, std::string>>;
std::vector<uint8_t> file_image(uint32_t fileType, const std::vector<std::pair<const char*, Subs>>& records) {
    std::vector<uint8_t> out;
    auto put = [&out](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    auto record = [&](const char* tag, const Subs& subs) {
        std::string data;
        for (const auto& [t, d] : subs) {
            uint32_t size = static_cast<uint32_t>(d.size());
            data.append(t, 4);
            data.append(reinterpret_cast<const char*>(&size), 4);
            data += d;
        }
        uint32_t header[3] = {static_cast<uint32_t>(data.size()), 0, 0};
        put(tag, 4);
        put(header, sizeof header);
        put(data.data(), data.size());
    };
    std::string hedr(300, '\0');
    float version = 1.3f;
    uint32_t count = static_cast<uint32_t>(records.size());
    std::memcpy(&hedr[0], &version, 4);
    std::memcpy(&hedr[4], &fileType, 4);
    std::memcpy(&hedr[296], &count, 4);
    record("TES3", {{"HEDR", hedr}});
    for (const auto& [tag, subs] : records) record(tag, subs);
    return out;
}

/// Times the merge of the plugin image into the master image, and `after`
/// on the result; reading both and freeing them stay out of the timing.
template <typename After>
void time_merges(benchmark::State& state, const std::vector<uint8_t>& master, const std::vector<uint8_t>& plugin,
                 After after) {
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<ESM> acc = esm_read_buffer(master.data(), master.size(), "master.esm", static_cast<int>(master.size()));
        std::unique_ptr<ESM> in = esm_read_buffer(plugin.data(), plugin.size(), "plugin.esp", static_cast<int>(plugin.size()));
        state.ResumeTiming();
        merge_esm(acc.get(), in.get());
        after(*acc);
        state.PauseTiming();
        esm_free(in);
        esm_free(acc);
        state.ResumeTiming();
    }
}

std::string u16_text(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

/// A leveled item list of the entries (name, level).
Subs leveled_list(const std::vector<std::pair<std::string, uint16_t>>& entries) {
    uint32_t n = static_cast<uint32_t>(entries.size());
    Subs subs{{"NAME", std::string("big_list", 9)},
              {"DATA", std::string("\1\0\0\0", 4)},
              {"NNAM", std::string(1, '\0')},
              {"INDX", std::string(reinterpret_cast<const char*>(&n), 4)}};
    for (const auto& [name, level] : entries) {
        subs.emplace_back("INAM", name + std::string(1, '\0'));
        subs.emplace_back("INTV", u16_text(level));
    }
    return subs;
}

/// The merge of a leveled list of range(0) entries with a plugin's copy
/// that changes every tenth level and adds an entry every twentieth: the
/// pairing of entries and the level sort of the writer.
void BM_MergeLeveledList(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::pair<std::string, uint16_t>> entries, changed;
    worldgen::Rng rng(7);
    for (int i = 0; i < n; ++i) entries.emplace_back("item_" + std::to_string(rng.below(n / 2 + 1)), rng.range(1, 50));
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (int i = 0; i < n; ++i) {
        changed.push_back(entries[static_cast<size_t>(i)]);
        if (i % 10 == 0) changed.back().second = static_cast<uint16_t>(rng.range(1, 50));
        if (i % 20 == 0) changed.emplace_back("new_" + std::to_string(i), rng.range(1, 50));
    }
    std::vector<uint8_t> master = file_image(1, {{"LEVI", leveled_list(entries)}});
    std::vector<uint8_t> plugin = file_image(0, {{"LEVI", leveled_list(changed)}});
    std::FILE* sink = std::fopen("/dev/null", "wb");
    time_merges(state, master, plugin, [&](ESM& acc) {
        std::unique_ptr<WriteBuffer> written = esm_write(sink, acc);
        benchmark::DoNotOptimize(written.get());
    });
    std::fclose(sink);
}
BENCHMARK(BM_MergeLeveledList)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

/// Every record of the master against a pattern list of range(0) groups,
/// each naming one record exactly ("^name;*"), as a long selection is
/// written out.
void BM_MatchLongPatternList(benchmark::State& state) {
    std::unique_ptr<ESM> esm = read(world()[0]);
    std::string text;
    worldgen::Rng rng(3);
    for (int g = 0; g < state.range(0); ++g) {
        Record* r = esm->records[static_cast<size_t>(rng.below(esm->recordCount))].get();
        if (!text.empty()) text += ":";
        // The ID without its type prefix ("NPC__").
        text += '^';
        text.append(r->id + 5);
        text += ";*";
    }
    std::unique_ptr<PatternList> list = parse_pattern_list(text.c_str());
    for (auto _ : state) {
        int64_t selected = 0;
        for (int i = 0; i < esm->recordCount; ++i)
            if (match_record(esm->records[static_cast<size_t>(i)].get(), list.get()) != -1) ++selected;
        benchmark::DoNotOptimize(selected);
    }
    esm_free(esm);
}
BENCHMARK(BM_MatchLongPatternList)->Arg(10)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

/// A topic's response: INAM, PNAM, NNAM, DATA and the text.
Subs response(const std::string& inam, const std::string& pnam, const std::string& nnam) {
    return {{"INAM", inam + std::string(1, '\0')},
            {"PNAM", pnam + std::string(1, '\0')},
            {"NNAM", nnam + std::string(1, '\0')},
            {"DATA", std::string(12, '\0')},
            {"NAME", "Line " + inam}};
}

/// A plugin adding a chain of range(0) responses behind the last of the
/// three responses a master's topic has: each new response is linked into
/// the accumulated chain, whose walks grow with it.
void BM_MergeTopicResponses(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Subs dial{{"NAME", std::string("greeting 0", 11)}, {"DATA", std::string(1, '\0')}};
    std::vector<std::pair<const char*, Subs>> masterRecords{{"DIAL", dial}};
    const char* first[] = {"1001", "1002", "1003"};
    for (int i = 0; i < 3; ++i) masterRecords.emplace_back("INFO", response(first[i], i ? first[i - 1] : "", i < 2 ? first[i + 1] : ""));
    std::vector<std::pair<const char*, Subs>> pluginRecords{{"DIAL", dial}};
    auto id = [](int i) { return std::to_string(500000000 + i); };
    for (int i = 0; i < n; ++i)
        pluginRecords.emplace_back("INFO", response(id(i), i ? id(i - 1) : "1003", i + 1 < n ? id(i + 1) : ""));
    std::vector<uint8_t> master = file_image(1, masterRecords);
    std::vector<uint8_t> plugin = file_image(0, pluginRecords);
    time_merges(state, master, plugin, [](ESM&) {});
}
BENCHMARK(BM_MergeTopicResponses)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

/// An output stream buffer over a stdio file, so that the report shares
/// the file position of the original standard output (a file reopened by
/// name would start again at its beginning).
struct FileBuffer : std::streambuf {
    std::FILE* file;
    explicit FileBuffer(std::FILE* f) : file(f) {}
    int overflow(int c) override { return c == EOF ? 0 : std::fputc(c, file); }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), file));
    }
    int sync() override { return std::fflush(file); }
};

}  // namespace

int main(int argc, char** argv) {
    // The report goes to the original standard output; the program's
    // progress dots to /dev/null.
    std::fflush(stdout);
    std::FILE* report = fdopen(dup(1), "w");
    if (!report || !std::freopen("/dev/null", "w", stdout)) return 1;
    FileBuffer buffer(report);
    std::ostream out(&buffer);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);  // no colour codes
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    out.flush();
    std::fclose(report);
    return 0;
}
