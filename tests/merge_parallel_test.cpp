// Merges side by side: a batch gives out what its jobs and its caller print
// in the order of the work, keeps two merges of one record apart, and a
// whole load order merged on threads gives the bytes and messages of a
// merge on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tools/generate_world/worldgen.h"
#include "flags.h"
#include "merge.h"
#include "merge_parallel.h"
#include "support/test_util.h"

namespace {

using namespace qwtest;

/// Sets the merge threads for one test and puts the default back.
struct ThreadsGuard {
    explicit ThreadsGuard(int n) { merge_threads_set(n); }
    ~ThreadsGuard() { merge_threads_set(0); }
};

/// Records to name as the ones a job changes.
std::vector<std::unique_ptr<Record>> some_records(int n) {
    std::vector<std::unique_ptr<Record>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<Record>());
    return v;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(MergeBatch, OutputOfJobsAndCallerComesInTheOrderOfTheWork) {
    ThreadsGuard threads(4);
    ESM acc;
    auto records = some_records(6);
    // The first jobs sleep longest, so they end last.
    const std::string all = capture_fds({1, 2}, [&] {
        MergeBatch batch(acc);
        for (int k = 0; k < 6; ++k) {
            progress_char(static_cast<char>('a' + k));
            Record* r = records[static_cast<size_t>(k)].get();
            batch.add({&r, 1}, [k] {
                sleep_ms(3 * (6 - k));
                std::fprintf(out_stream(), "<out%d ", k);
                error_printf("err%d ", k);
                std::fputs("out>", out_stream());
            });
        }
        error_printf("[caller]");
        batch.finish();
        std::fputs("after", stdout);
        std::fflush(stdout);
    });
    EXPECT_EQ(all,
              "a<out0 err0 out>b<out1 err1 out>c<out2 err2 out>d<out3 err3 out>e<out4 err4 out>f<out5 err5 "
              "out>[caller]after");
}

TEST(MergeBatch, TwoMergesOfOneRecordRunOneAfterTheOther) {
    ThreadsGuard threads(4);
    ESM acc;
    auto records = some_records(3);
    Record* shared = records[0].get();
    std::atomic<int> firstDone{0};
    int seenBySecond = -1;
    capture([&] {
        MergeBatch batch(acc);
        Record* both[] = {records[1].get(), shared};
        batch.add(both, [&] {
            sleep_ms(20);
            firstDone = 1;
        });
        Record* other = records[2].get();
        batch.add({&other, 1}, [] {});
        batch.add({&shared, 1}, [&] { seenBySecond = firstDone; });
        batch.finish();
    });
    EXPECT_EQ(seenBySecond, 1);
}

TEST(MergeBatch, AFailureComesAfterTheOutputBeforeIt) {
    ThreadsGuard threads(3);
    ESM acc;
    auto records = some_records(3);
    bool thrown = false;
    const std::string all = capture_fds({1, 2}, [&] {
        MergeBatch batch(acc);
        for (int k = 0; k < 3; ++k) {
            Record* r = records[static_cast<size_t>(k)].get();
            batch.add({&r, 1}, [k] {
                error_printf("job%d ", k);
                if (k == 1) throw std::runtime_error("no memory");
            });
        }
        try {
            batch.finish();
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        // The batch is empty again and can take new work.
        Record* r = records[0].get();
        batch.add({&r, 1}, [] { error_printf("again"); });
        batch.finish();
    });
    EXPECT_TRUE(thrown);
    EXPECT_EQ(all, "job0 job1 again");
}

/// An accumulated ESM with masters m1.esm and m2.esm, a header without
/// MAST, and one cell per master holding a left-out reference of it.
struct TwoMasterCells {
    ESM esm;
    Record* header = nullptr;
    Record* cells[2] = {nullptr, nullptr};

    static SubRecord& add(Record& r, const char* tag, const Bytes& data) {
        Bytes raw = tes3::subrecord(tes3::Sub(tag, data));
        SubRecord& slot = record_new_subrecord(r);
        subrecord_from_raw(r, slot, raw.data(), raw.size());
        return r.subRecords.back();
    }

    TwoMasterCells() {
        esm.fileName = "out.esp";
        master_list_add(esm.masters, "out.esp", 10);
        master_list_add(esm.masters, "m1.esm", 111);
        master_list_add(esm.masters, "m2.esm", 222);
        auto h = std::make_unique<Record>();
        h->type = Tag("TES3");
        add(*h, "HEDR", Bytes(300, 0));
        header = esm.header = esm_adopt_record(esm, std::move(h));
        for (int m = 1; m <= 2; ++m) {
            auto c = std::make_unique<Record>();
            c->type = Tag("CELL");
            add(*c, "FRMR", {5, 0, 0, uint8_t(m)}).setMasterIndex(m);
            SubRecord& name = add(*c, "NAME", {'r', 0});
            name.topLevel = 0;
            name.blockPrev = 0;
            c->subRecords[0].blockNext = 1;
            for (SubRecord& s : c->subRecords) {
                s.source = source_intern(m == 1 ? "m1.esm" : "m2.esm");
                s.writeState = 1;
            }
            cells[m - 1] = esm_adopt_record(esm, std::move(c));
        }
    }

    /// The master names of the header's MAST subrecords, in order.
    std::vector<std::string> masts() const {
        std::vector<std::string> v;
        for (const SubRecord& s : header->subRecords)
            if (s.type.is("MAST")) v.push_back(s.text());
        return v;
    }
};

TEST(MergeBatch, MastersAddedBackAreAddedAtTheEndInTheOrderOfTheWork) {
    ThreadsGuard threads(4);
    TwoMasterCells f;
    capture([&] {
        MergeBatch batch(f.esm);
        Record* second = f.cells[1];
        batch.add({&second, 1}, [&] { keep_subrecord(&second->subRecords[1]); });
        // The job has run by now; the caller keeps the other master's
        // reference after it.
        sleep_ms(30);
        keep_subrecord(&f.cells[0]->subRecords[1]);
        EXPECT_EQ(f.header->subCount(), 1);
        batch.finish();
    });
    EXPECT_EQ(f.masts(), (std::vector<std::string>{"m2.esm", "m1.esm"}));
    // Outside a batch a master is added back at once.
    f.header->subRecords.resize(1);
    f.cells[0]->subRecords[1].writeState = 1;
    keep_subrecord(&f.cells[0]->subRecords[1]);
    EXPECT_EQ(f.masts(), (std::vector<std::string>{"m1.esm"}));
}

TEST(MergeThreads, OneOrFewerMeansNone) {
    struct Case {
        int wanted;
        int used;
    };
    for (Case c : {Case{1, 0}, Case{-1, 0}, Case{2, 2}, Case{6, 6}}) {
        ThreadsGuard threads(c.wanted);
        EXPECT_EQ(merge_threads(), c.used) << c.wanted;
    }
}

/// What merging a generated load order printed and wrote.
struct LoadOrderResult {
    std::string printed;  // standard output and error, in order
    Bytes written;
};

/// File images with their names, in load order.
using Images = std::vector<std::pair<std::string, Bytes>>;

/// Merges the images in order as the load loop does, on `threads` merge
/// threads (the first one made reference only when `reference`), and writes
/// the result.
LoadOrderResult merge_images(const Images& files, int threads, bool reference = false) {
    ThreadsGuard guard(threads);
    LoadOrderResult r;
    std::unique_ptr<ESM> acc;
    r.printed = capture_fds({1, 2}, [&] {
        for (const auto& [name, bytes] : files) {
            std::unique_ptr<ESM> in =
                esm_read_buffer(bytes.data(), bytes.size(), name.c_str(), static_cast<int>(bytes.size()));
            if (!in) continue;
            if (!acc) {
                acc = std::move(in);
                if (reference) make_reference_only(*acc);
                continue;
            }
            merge_esm(acc.get(), in.get());
            esm_free(in);
        }
    });
    if (acc) r.written = write_checked(*acc);
    return r;
}

TEST(MergeThreads, ALoadOrderMergesToTheSameBytesAndMessagesOnThreads) {
    SettingsGuard settings;
    Images files;
    worldgen::Options o;
    o.scale = 0.1;
    o.plugins = 4;
    o.seed = 17;
    worldgen::generate(o, [&](worldgen::FileOut& f) { files.emplace_back(f.name, std::move(f.bytes)); });
    struct Case {
        const char* name;
        bool reference;  // the master read as reference only: kept references add masters back
        int printEsmClash;
    };
    for (Case c : {Case{"plain", false, 0}, Case{"reference", true, 0}, Case{"clash reports", false, 1}}) {
        g_settings.printEsmClash = c.printEsmClash;
        LoadOrderResult serial = merge_images(files, 1, c.reference);
        LoadOrderResult threaded = merge_images(files, 4, c.reference);
        ASSERT_FALSE(serial.written.empty()) << c.name;
        // The merges report conflicts, so the order of messages is tested.
        EXPECT_NE(serial.printed.find(" -> "), std::string::npos) << c.name;
        EXPECT_EQ(threaded.printed, serial.printed) << c.name;
        EXPECT_TRUE(threaded.written == serial.written) << c.name;
    }
}

TEST(MergeThreads, RecordsTwiceInOneFileMergeAsOnOneThread) {
    SettingsGuard settings;
    using namespace tes3;
    const Bytes exterior = u32(0) + i32(3) + i32(4);
    const Bytes land = i32(3) + i32(4);
    Bytes master = File()
                       .header(1)
                       .record("MISC", {{"NAME", "cup"}, {"MODL", "a.nif"}, {"VALU", u32(1)}})
                       .record("CELL", {{"NAME", ""}, {"DATA", exterior}})
                       .bytes();
    // A plugin with a record twice, a new cell with two lands and two path
    // grids of one name, a new item twice, and a land for a cell of the
    // master: the second ones meet what the first ones made or changed.
    Bytes plugin = File()
                       .header(0, {{"master.esm"}})
                       .record("MISC", {{"NAME", "cup"}, {"MODL", "b.nif"}, {"VALU", u32(2)}})
                       .record("MISC", {{"NAME", "cup"}, {"MODL", "c.nif"}, {"VALU", u32(3)}})
                       .record("CELL", {{"NAME", ""}, {"DATA", u32(0) + i32(7) + i32(8)}})
                       .record("LAND", {{"INTV", i32(7) + i32(8)}, {"DATA", u32(1)}})
                       .record("LAND", {{"INTV", i32(7) + i32(8)}, {"DATA", u32(2)}})
                       .record("PGRD", {{"DATA", i32(7) + i32(8) + zeros(4)}, {"NAME", ""}})
                       .record("PGRD", {{"DATA", i32(7) + i32(8) + zeros(4)}, {"NAME", "x"}})
                       .record("MISC", {{"NAME", "jug"}, {"MODL", "d.nif"}})
                       .record("MISC", {{"NAME", "jug"}, {"MODL", "e.nif"}})
                       .record("CELL", {{"NAME", ""}, {"DATA", exterior}})
                       .record("LAND", {{"INTV", land}, {"DATA", u32(3)}})
                       .bytes();
    const Images files = {{"master.esm", master}, {"p.esp", plugin}};
    LoadOrderResult serial = merge_images(files, 1);
    LoadOrderResult threaded = merge_images(files, 4);
    ASSERT_FALSE(serial.written.empty());
    EXPECT_EQ(threaded.printed, serial.printed);
    EXPECT_TRUE(threaded.written == serial.written);
    // The master's cup took the plugin's last value.
    bool lastCup = false;
    for (const OutRecord& r : parse_strict(serial.written))
        for (const OutSub& sub : r.subs) lastCup |= r.tag == "MISC" && sub.tag == "MODL" && sub.str() == "c.nif";
    EXPECT_TRUE(lastCup);
}

}  // namespace
