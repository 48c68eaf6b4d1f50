// Master reference removal and conversion, seen in the written file: the
// header's master list and the master number of every cell reference.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "esm_readwrite_write.h"
#include "flags_masters.h"
#include "main.h"
#include "subrecord.h"
#include "tes3_builder.h"
#include "test_util.h"

using namespace tes3;
using namespace qwtest;

namespace {


/// A plugin with the masters Morrowind.esm and Tribunal.esm and one cell
/// holding a reference of each master and one of its own.
Bytes plugin() {
    // frmr takes the object index, then the master number: 1 is Morrowind.esm, 2 is Tribunal.esm,
    // 0 the plugin itself. The indices differ too, so frmr(2, 2) reads back as 2 | 2 << 24, and
    // after a removal has zeroed the high byte the low bits still tell which reference it was.
    return File()
        .header(0, {{"Morrowind.esm", 79837557}, {"Tribunal.esm", 4565686}})
        .record("CELL", {{"NAME", "Test Cell"},
                         {"DATA", u32(1) + i32(0) + i32(0)},
                         {"FRMR", frmr(1, 1)},
                         {"NAME", "from_morrowind"},
                         {"DATA", zeros(24)},
                         {"FRMR", frmr(2, 2)},
                         {"NAME", "from_tribunal"},
                         {"DATA", zeros(24)},
                         {"FRMR", frmr(3, 0)},
                         {"NAME", "own"},
                         {"DATA", zeros(24)}})
        .bytes();
}

/// One master of a written header: name and size.
struct WrittenMaster {
    std::string name;
    uint64_t size;
    // EXPECT_EQ on two vectors of masters compares element by element through this operator.
    bool operator==(const WrittenMaster& o) const { return name == o.name && size == o.size; }
};

// Lets a failed comparison print readable entries. It has to stay in the namespace of
// WrittenMaster, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const WrittenMaster& m) { return os << m.name << "(" << m.size << ")"; }

/// What a written file says about masters: the header's list and, per
/// reference name, its first FRMR word.
struct Written {
    // Kept in file order, because a master's place in the list, counted from 1, is the number its
    // references carry. Comparing the vectors therefore checks the order as well.
    std::vector<WrittenMaster> masters;
    // Keyed by name, so the order of the references in the cell plays no part in a comparison. Two
    // references of one name would share an entry, the later one winning.
    std::map<std::string, uint32_t> refs;
};

// Parses the written bytes afresh, so the tests judge the file and not the state in memory. A file
// that can't be read is recorded as a failure and gives an empty result; ASSERT_TRUE can't be used
// here because it needs a function returning void.
Written read_back(const Bytes& bytes) {
    Written w;
    auto esm = read_quiet(bytes, "out.esp");
    EXPECT_TRUE(esm);
    if (!esm) return w;
    for (SubRecord& s : esm->header->subRecords) {
        if (!s.type.is("MAST")) continue;
        WrittenMaster m{s.text(), 0};
        // The size stays 0 when the master has no DATA or one that isn't 8 bytes long, so a
        // missing size and a written 0 look the same to the caller.
        if (SubRecord* d = find_in_block(&s, "DATA"); d && d->size == 8) std::memcpy(&m.size, d->data, 8);
        w.masters.push_back(m);
    }
    for (int i = 0; i < esm->recordCount; ++i) {
        Record* r = esm->records[i].get();
        if (!r || !r->type.is("CELL")) continue;
        for (SubRecord& s : r->subRecords) {
            if (!s.type.is("FRMR")) continue;
            // Searches the block that starts at this FRMR, which keeps the cell's own NAME at the
            // top of the record from being taken for the reference's name.
            SubRecord* name = find_in_block(&s, "NAME");
            uint32_t word;
            std::memcpy(&word, s.data, 4);
            w.refs[name ? name->text() : "?"] = word;
        }
    }
    return w;
}

// The options work with the global g_settings. Resetting it on both sides of a test keeps one
// test's settings out of the next.
class MastersTest : public ::testing::Test {
protected:
    void SetUp() override { g_settings = RunSettings{}; }
    void TearDown() override { g_settings = RunSettings{}; }
};

}  // namespace

// Each case reads a new copy of the plugin, applies its options in order, writes the result and
// compares what the written file says.
TEST_F(MastersTest, RemovalAndConversionAsWritten) {
    using Op = std::function<void(ESM*)>;
    // The last argument decides the fate of the references: false keeps them and turns them into
    // the plugin's own, true drops them with the master. The lambdas hold the bare pointer, so the
    // names passed in must outlive the Op, as string literals do.
    auto removeRef = [](const char* f) { return Op([f](ESM* e) { option_remove_master(e, f, false); }); };
    auto removeAll = [](const char* f) { return Op([f](ESM* e) { option_remove_master(e, f, true); }); };
    // The text is "old;new". Several old names may come before the new one, as in "a;b;new", and a
    // colon separates independent groups.
    auto convert = [](const char* d) { return Op([d](ESM* e) { option_convert_master(e, d); }); };
    const WrittenMaster mw{"Morrowind.esm", 79837557};
    const WrittenMaster tr{"Tribunal.esm", 4565686};
    // Object indices in the low 24 bits, master number in the high 8.
    const uint32_t m1 = 1u << 24, m2 = 2u << 24;

    struct Case {
        const char* what;
        // Applied from left to right to the same ESM, so a later option sees the master list as
        // the earlier ones left it. An empty list checks the plain round trip.
        std::vector<Op> ops;
        // A size of 0 belongs to a new master such as Fresh.esm, for which the test creates no
        // file to take a size from.
        std::vector<WrittenMaster> masters;
        std::map<std::string, uint32_t> refs;
    };
    // Master numbers must follow the list. Removing Morrowind.esm moves Tribunal.esm from place 2
    // to 1, so from_tribunal changes from 2 | m2 to 2 | m1. Joining both masters into Joined.esm
    // gives both references number 1. The plugin's own reference stays at 3 throughout.
    const std::vector<Case> cases = {
        {"nothing", {}, {mw, tr}, {{"from_morrowind", 1 | m1}, {"from_tribunal", 2 | m2}, {"own", 3}}},
        {"--remove_TES3_ref Tribunal.esm",
         {removeRef("Tribunal.esm")},
         {mw},
         {{"from_morrowind", 1 | m1}, {"from_tribunal", 2}, {"own", 3}}},
        {"--remove_TES3_all Tribunal.esm",
         {removeAll("Tribunal.esm")},
         {mw},
         {{"from_morrowind", 1 | m1}, {"own", 3}}},
        {"--remove_TES3_ref Morrowind.esm",
         {removeRef("Morrowind.esm")},
         {tr},
         {{"from_morrowind", 1}, {"from_tribunal", 2 | m1}, {"own", 3}}},
        {"--remove_TES3_all Morrowind.esm",
         {removeAll("Morrowind.esm")},
         {tr},
         {{"from_tribunal", 2 | m1}, {"own", 3}}},
        {"names are compared exactly",
         {removeRef("tribunal.esm"), removeAll("Tribunal"), convert("tribunal.esm;x.esm")},
         {mw, tr},
         {{"from_morrowind", 1 | m1}, {"from_tribunal", 2 | m2}, {"own", 3}}},
        {"both removed",
         {removeAll("Tribunal.esm"), removeRef("Morrowind.esm")},
         {},
         {{"from_morrowind", 1}, {"own", 3}}},
        {"--convert_TES3_ref to a new master keeps the place",
         {convert("Morrowind.esm;Fresh.esm")},
         {{"Fresh.esm", 0}, tr},
         {{"from_morrowind", 1 | m1}, {"from_tribunal", 2 | m2}, {"own", 3}}},
        {"--convert_TES3_ref to a master already there",
         {convert("Tribunal.esm;Morrowind.esm")},
         {mw},
         {{"from_morrowind", 1 | m1}, {"from_tribunal", 2 | m1}, {"own", 3}}},
        {"--convert_TES3_ref with two old masters",
         {convert("Morrowind.esm;Tribunal.esm;Joined.esm")},
         {{"Joined.esm", 0}},
         {{"from_morrowind", 1 | m1}, {"from_tribunal", 2 | m1}, {"own", 3}}},
        {"--convert_TES3_ref with two groups",
         {convert("Morrowind.esm;A.esm:Tribunal.esm;B.esm")},
         {{"A.esm", 0}, {"B.esm", 0}},
         {{"from_morrowind", 1 | m1}, {"from_tribunal", 2 | m2}, {"own", 3}}},
        {"a master converted into itself stays",
         {convert("Tribunal.esm;Tribunal.esm")},
         {mw, tr},
         {{"from_morrowind", 1 | m1}, {"from_tribunal", 2 | m2}, {"own", 3}}},
        {"unknown old name",
         {convert("Bloodmoon.esm;Tribunal.esm")},
         {mw, tr},
         {{"from_morrowind", 1 | m1}, {"from_tribunal", 2 | m2}, {"own", 3}}},
        {"conversion after a removal",
         {removeRef("Morrowind.esm"), convert("Tribunal.esm;Other.esm")},
         {{"Other.esm", 0}},
         {{"from_morrowind", 1}, {"from_tribunal", 2 | m1}, {"own", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto esm = read_quiet(plugin(), "plug.esp");
        ASSERT_TRUE(esm);
        Output o = capture([&] {
            for (const Op& op : c.ops) op(esm.get());
        });
        // This holds for the names that match nothing as well: an option that finds no such master
        // stays silent on the error stream.
        EXPECT_EQ(o.err, "");
        Written w = read_back(write_captured(*esm).bytes);
        EXPECT_EQ(w.masters, c.masters);
        EXPECT_EQ(w.refs, c.refs);
    }
}

TEST_F(MastersTest, ConversionTakesTheNewFilesSizeAndLabelsWhatItRewrote) {
    // The file must exist while the option runs, since its length is the size expected in the
    // header.
    TempFile newMaster(Bytes(1234, 'x'), "New.esm");
    auto esm = read_quiet(plugin(), "plug.esp");
    ASSERT_TRUE(esm);
    const std::string data = "Tribunal.esm;" + newMaster.path();
    option_convert_master(esm.get(), data.c_str());

    // In memory: the master entry renamed and resized, the MAST and DATA
    // rewritten in place with the option as their source.
    EXPECT_EQ(esm->masters[2].name, newMaster.path());
    // The master number is the index into masters, so entry 2 is the former Tribunal.esm.
    EXPECT_EQ(esm->masters[2].value, 1234);
    EXPECT_GT(esm->markDelete, 0);
    SubRecord* first = find_subrecord(esm->header, "MAST");
    // Passing the previous hit continues the search behind it, which gives the second MAST.
    SubRecord* second = find_subrecord(esm->header, "MAST", first);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->text(), newMaster.path().c_str());
    // The stored text includes its terminating null, hence the extra byte.
    EXPECT_EQ(second->size, newMaster.path().size() + 1);
    EXPECT_STREQ(source_name(second->source), "--convert_TES3_ref");
    EXPECT_EQ(second->writeState, 0);
    SubRecord* data2 = find_in_block(second, "DATA");
    ASSERT_NE(data2, nullptr);
    EXPECT_STREQ(source_name(data2->source), "--convert_TES3_ref");
    // Only the rewritten entry carries the option as its source; Morrowind.esm keeps the one it
    // was read with.
    EXPECT_STRNE(source_name(first->source), "--convert_TES3_ref");

    Written w = read_back(write_captured(*esm).bytes);
    const std::vector<WrittenMaster> want = {{"Morrowind.esm", 79837557}, {newMaster.path(), 1234}};
    EXPECT_EQ(w.masters, want);
    // The shift binds tighter than the bitwise or, so this is 2 | (2 << 24): the renamed master
    // keeps number 2 and the reference needs no change.
    EXPECT_EQ(w.refs["from_tribunal"], 2u | 2u << 24);
}

TEST_F(MastersTest, ConvertedMasterDropsTheOldSizesHighWord) {
    // A master of more than 4 GiB claimed in the header: the new master's
    // size is all that is left in its DATA.
    Bytes b = File()
                  .header(0, {{"Huge.esm", (uint64_t(1) << 32) + 5}})
                  .record("CELL", {{"NAME", "c"}, {"DATA", u32(1) + i32(0) + i32(0)}, {"FRMR", frmr(1, 1)},
                                   {"NAME", "r"}, {"DATA", zeros(24)}})
                  .bytes();
    auto esm = read_quiet(b, "plug.esp");
    ASSERT_TRUE(esm);
    option_convert_master(esm.get(), "Huge.esm;Small.esm");
    Written w = read_back(write_captured(*esm).bytes);
    // The old size has 1 in its high 32 bits and 5 in its low ones. If just the low half were
    // replaced, the DATA would read back as 4294967296 instead of 0.
    const std::vector<WrittenMaster> want = {{"Small.esm", 0}};
    EXPECT_EQ(w.masters, want);
    EXPECT_EQ(w.refs["r"], 1u | 1u << 24);
}

TEST_F(MastersTest, ConvertWithoutDataOrWithoutNewName) {
    Output o = capture([] { option_convert_master(nullptr, "a.esm;b.esm"); });
    // The expected text has no newline at its end, unlike the message for a missing new name
    // below.
    EXPECT_EQ(o.err, "ERROR: Can't convert files from blank. Use at the end of the list before your output.");

    // Nothing loaded: the removals do nothing and say nothing.
    o = capture([] {
        option_remove_master(nullptr, "a.esm", false);
        option_remove_master(nullptr, "a.esm", true);
    });
    EXPECT_EQ(o.err, "");

    auto esm = read_quiet(plugin(), "plug.esp");
    ASSERT_TRUE(esm);
    o = capture([&] { option_convert_master(esm.get(), "Tribunal.esm"); });
    EXPECT_EQ(o.err, "Convert: no new master in Tribunal.esm (write old;new): ignored\n");
    // An empty new name is no file either.
    option_convert_master(esm.get(), "Tribunal.esm;");
    // Still 0, where a conversion that takes place leaves it above 0: neither of the two calls
    // touched the plugin.
    EXPECT_EQ(esm->markDelete, 0);
    Written w = read_back(write_captured(*esm).bytes);
    // Stops the test before masters[1] is read from a list that is too short.
    ASSERT_EQ(w.masters.size(), 2u);
    EXPECT_EQ(w.masters[1].name, "Tribunal.esm");
    EXPECT_EQ(w.refs["from_tribunal"], 2u | 2u << 24);
}

TEST_F(MastersTest, RemovalMarksEveryMastOfThatName) {
    // A header that names a master twice: both entries go.
    Bytes b = File()
                  .header(0, {{"Morrowind.esm", 10}, {"Twice.esm", 20}, {"Twice.esm", 20}})
                  .record("CELL", {{"NAME", "c"}, {"DATA", u32(1) + i32(0) + i32(0)}, {"FRMR", frmr(1, 3)},
                                   {"NAME", "r"}, {"DATA", zeros(24)}})
                  .bytes();
    auto esm = read_quiet(b, "plug.esp");
    ASSERT_TRUE(esm);
    option_remove_master(esm.get(), "Twice.esm", true);
    int marked = 0;
    for (SubRecord& s : esm->header->subRecords)
        if (s.type.is("MAST") && std::strcmp(s.text(), "Twice.esm") == 0) {
            // State 1 keeps an entry in memory but out of the written file, which is why this loop
            // can still find it after the removal.
            EXPECT_EQ(s.writeState, 1);
            EXPECT_EQ(s.auxWord, 1u);
            ++marked;
        }
    // Without the count the loop would also pass if it had met no such MAST at all.
    EXPECT_EQ(marked, 2);
    Written w = read_back(write_captured(*esm).bytes);
    const std::vector<WrittenMaster> want = {{"Morrowind.esm", 10}};
    EXPECT_EQ(w.masters, want);
    // The reference carries number 3, that of the second Twice.esm. It must go too, so the removal
    // can't stop at the number of the first match.
    EXPECT_TRUE(w.refs.empty());
}
