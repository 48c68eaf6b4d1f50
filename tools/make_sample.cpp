// Writes three small sample plugins into a folder (default "sample"), for the
// demo and for trying the program without any game data at hand:
//   sample_a.esp  a global, an item, an NPC and an exterior cell with one
//                 reference;
//   sample_b.esp  changes the item's value and the NPC's name and adds a
//                 second global, as a later plugin in a load order would;
//   sample_c.esp  changes the item's value once more (a clash that the merge
//                 reports) and places a second cup in the cell.
// All list Morrowind.esm as their master, as real plugins do.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

Bytes u32(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
Bytes i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
Bytes f32(float v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
Bytes u64(uint64_t v) {
    Bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}
/// Text with its terminating zero byte.
Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
/// Text cut or zero-padded to a fixed width.
Bytes fixed(const std::string& s, size_t width) {
    Bytes b(width, 0);
    std::memcpy(b.data(), s.data(), s.size() < width ? s.size() : width);
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

/// One subrecord: tag and data.
struct Sub {
    const char* tag;
    Bytes data;
};

/// A whole record: 16-byte header, then its subrecords.
Bytes record(const char* tag, const std::vector<Sub>& subs) {
    Bytes data;
    for (const Sub& s : subs) {
        data.insert(data.end(), s.tag, s.tag + 4);
        append(data, u32(static_cast<uint32_t>(s.data.size())));
        append(data, s.data);
    }
    Bytes out(tag, tag + 4);
    append(out, u32(static_cast<uint32_t>(data.size())));
    append(out, u32(0));
    append(out, u32(0));
    append(out, data);
    return out;
}

/// A plugin file: a TES3 header naming Morrowind.esm, then the records.
Bytes plugin(const std::string& description, const std::vector<Bytes>& records) {
    Bytes hedr = cat({f32(1.3f), u32(0), fixed("Quiltwarden sample", 32), fixed(description, 256),
                      u32(static_cast<uint32_t>(records.size()))});
    Bytes out = record("TES3", {{"HEDR", hedr}, {"MAST", text("Morrowind.esm")}, {"DATA", u64(79837557)}});
    for (const Bytes& r : records) append(out, r);
    return out;
}

Bytes npc(const std::string& name) {
    return record("NPC_", {{"NAME", text("qw_sample_trader")},
                           {"FNAM", text(name)},
                           {"RNAM", text("Dark Elf")},
                           {"CNAM", text("Trader")},
                           {"ANAM", text("")},
                           {"BNAM", text("b_n_dark elf_m_head_01")},
                           {"KNAM", text("b_n_dark elf_m_hair_01")}});
}

Bytes misc_named(const char* id, const char* name, int32_t value) {
    return record("MISC", {{"NAME", text(id)},
                           {"MODL", text("m\\misc_com_metal_goblet_01.nif")},
                           {"FNAM", text(name)},
                           {"MCDT", cat({f32(1.0f), i32(value), u32(0)})}});
}

Bytes misc(int32_t value) { return misc_named("qw_sample_cup", "Sample Cup", value); }

Bytes global(const std::string& id, float value) {
    return record("GLOB", {{"NAME", text(id)}, {"FNAM", Bytes{'f'}}, {"FLTV", f32(value)}});
}

Bytes cell(bool secondCup) {
    std::vector<Sub> subs = {{"NAME", text("")},
                             {"DATA", cat({u32(2), i32(-2), i32(-9)})},
                             {"RGNN", text("Bitter Coast Region")},
                             {"NAM0", u32(secondCup ? 2 : 1)},
                             {"FRMR", u32(1)},
                             {"NAME", text("qw_sample_cup")},
                             {"DATA", cat({f32(-12000.0f), f32(-70000.0f), f32(150.0f), f32(0), f32(0),
                                           f32(1.5f)})}};
    if (secondCup) {
        // Object index 1 again, for another object: the merge gives the
        // new reference a free index.
        subs.push_back({"FRMR", u32(1)});
        subs.push_back({"NAME", text("qw_sample_counter_plate")});
        subs.push_back({"DATA", cat({f32(-11800.0f), f32(-70100.0f), f32(150.0f), f32(0), f32(0), f32(0)})});
    }
    return record("CELL", subs);
}

bool write_file(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "Cannot create %s\n", path.c_str());
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "Failed to write %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "sample";
    mkdir(folder.c_str(), 0777);  // an existing folder is fine

    const Bytes a = plugin("The sample base plugin", {global("qw_sample_counter", 1.0f), npc("Sample Trader"),
                                                      misc(5), cell(false)});
    const Bytes b = plugin("A sample plugin that changes the base",
                           {global("qw_sample_extra", 2.0f), npc("Sample Merchant"), misc(25)});
    const Bytes c = plugin("A sample plugin that clashes with the second",
                           {misc(40), misc_named("qw_sample_counter_plate", "Sample Plate", 3), cell(true)});
    bool ok = write_file(folder + "/sample_a.esp", a);
    ok = write_file(folder + "/sample_b.esp", b) && ok;
    ok = write_file(folder + "/sample_c.esp", c) && ok;
    if (ok) std::printf("Wrote sample_a.esp, sample_b.esp and sample_c.esp in %s\n", folder.c_str());
    return ok ? 0 : 1;
}
