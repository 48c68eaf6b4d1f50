// The shared part of the synthetic world generator (see main.cpp for what it
// makes): random streams, records as lists of subrecords, the world's names,
// and the functions each part of the generator offers the others.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace worldgen {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Random numbers.

/// SplitMix64: small, fast and good enough to make data look varied.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    /// Uniform in [0, n); 0 for n <= 0.
    int below(int n) { return n <= 0 ? 0 : static_cast<int>(next() % static_cast<uint64_t>(n)); }
    /// Uniform in [lo, hi].
    int range(int lo, int hi) { return lo + below(hi - lo + 1); }
    /// Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    float frange(double lo, double hi) { return static_cast<float>(lo + (hi - lo) * unit()); }
    bool chance(double p) { return unit() < p; }
    template <typename T>
    const T& pick(const std::vector<T>& v) { return v[static_cast<size_t>(below(static_cast<int>(v.size())))]; }
};

/// The seed of the stream of one thing: the run's seed, a kind and a number.
inline uint64_t stream_seed(uint64_t seed, uint32_t kind, uint64_t n) {
    Rng r(seed ^ (static_cast<uint64_t>(kind) << 40) ^ (n * 0x100000001b3ULL));
    r.next();
    return r.next();
}

/// Four-character kind codes for stream_seed.
constexpr uint32_t kind(const char (&t)[5]) {
    return static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 |
           static_cast<uint32_t>(t[2]) << 16 | static_cast<uint32_t>(t[3]) << 24;
}

// ---------------------------------------------------------------------------
// Records as lists of subrecords.

/// Builds the bytes of one subrecord's data, little-endian.
struct Data {
    Bytes b;
    Data& u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
    Data& u16(uint32_t v) { u8(v & 0xff); return u8((v >> 8) & 0xff); }
    Data& u32(uint32_t v) { u16(v & 0xffff); return u16(v >> 16); }
    Data& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Data& f32(float v) { uint32_t u; std::memcpy(&u, &v, 4); return u32(u); }
    /// The text and its terminating zero.
    Data& text(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return u8(0); }
    /// The text cut or zero-padded to exactly `width` bytes.
    Data& fixed(std::string_view s, size_t width) {
        for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
        return *this;
    }
    Data& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
};

/// One subrecord: tag and data.
struct Sub {
    char tag[4];
    Bytes data;
    bool is(const char* t) const { return std::memcmp(tag, t, 4) == 0; }
};

/// One record: tag, flags and subrecords in file order.
struct Rec {
    char tag[4];
    uint32_t flags = 0;
    std::vector<Sub> subs;

    explicit Rec(const char* t, uint32_t f = 0) : flags(f) { std::memcpy(tag, t, 4); }
    Rec& add(const char* t, Bytes d) {
        Sub s;
        std::memcpy(s.tag, t, 4);
        s.data = std::move(d);
        subs.push_back(std::move(s));
        return *this;
    }
    Rec& add(const char* t, const Data& d) { return add(t, d.b); }
    Rec& text(const char* t, std::string_view s) { return add(t, Data().text(s)); }
    /// First subrecord with the tag, or nullptr.
    Sub* find(const char* t) {
        for (Sub& s : subs)
            if (s.is(t)) return &s;
        return nullptr;
    }
};

inline void put_u32(Bytes& b, size_t at, uint32_t v) {
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
    b[at + 2] = (v >> 16) & 0xff;
    b[at + 3] = v >> 24;
}
inline uint32_t get_u32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline float get_f32(const Bytes& b, size_t at) {
    uint32_t u = get_u32(b, at);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline void put_f32(Bytes& b, size_t at, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put_u32(b, at, u);
}

/// A file being written: the records' bytes and a count per record type.
struct FileOut {
    std::string name;
    Bytes bytes;
    std::map<std::string, int> counts;  // records per type, header included

    void write(const Rec& r) {
        size_t size = 0;
        for (const Sub& s : r.subs) size += 8 + s.data.size();
        const size_t at = bytes.size();
        bytes.resize(at + 16 + size);
        uint8_t* p = bytes.data() + at;
        std::memcpy(p, r.tag, 4);
        put_u32(bytes, at + 4, static_cast<uint32_t>(size));
        put_u32(bytes, at + 8, 0);
        put_u32(bytes, at + 12, r.flags);
        size_t o = at + 16;
        for (const Sub& s : r.subs) {
            std::memcpy(bytes.data() + o, s.tag, 4);
            put_u32(bytes, o + 4, static_cast<uint32_t>(s.data.size()));
            if (!s.data.empty()) std::memcpy(bytes.data() + o + 8, s.data.data(), s.data.size());
            o += 8 + s.data.size();
        }
        ++counts[std::string(r.tag, 4)];
    }
};

// ---------------------------------------------------------------------------
// Counts.

/// Number of records of a kind at a scale: never below one.
inline int scaled(int base, double scale) {
    long v = std::lround(base * scale);
    return v < 1 ? 1 : static_cast<int>(v);
}

/// The record mix of the master at scale 1.
struct BaseCount {
    const char* type;
    int count;
};
// Items are split over their eleven types by these shares (they add up to
// 5,000); cells are split into exterior cells (one per LAND) and interiors.
constexpr BaseCount kBaseCounts[] = {
    {"GMST", 1450}, {"GLOB", 70},   {"CLAS", 75},   {"FACT", 22},   {"RACE", 10},   {"SOUN", 430},
    {"SKIL", 27},   {"MGEF", 137},  {"SCPT", 600},  {"REGN", 10},   {"BSGN", 13},   {"LTEX", 100},
    {"STAT", 2800}, {"DOOR", 140},  {"MISC", 1000},  {"WEAP", 900},  {"CONT", 900},  {"SPEL", 980},
    {"CREA", 1000}, {"BODY", 1100}, {"LIGH", 500},  {"ENCH", 700},  {"NPC_", 2700}, {"ARMO", 700},
    {"CLOT", 700},  {"REPA", 80},   {"ACTI", 700},  {"APPA", 90},   {"LOCK", 60},   {"PROB", 60},
    {"INGR", 400},  {"BOOK", 560},  {"ALCH", 450}, {"LEVI", 700},  {"LEVC", 300},  {"CELL", 2500},
    {"LAND", 1400}, {"PGRD", 1000}, {"SNDG", 160},  {"DIAL", 3000}, {"INFO", 25000},
};
constexpr const char* kItemTypes[] = {"MISC", "WEAP", "ARMO", "CLOT", "REPA", "APPA",
                                      "LOCK", "PROB", "INGR", "BOOK", "ALCH"};

inline int base_count(const char* type) {
    for (const BaseCount& b : kBaseCounts)
        if (std::strcmp(b.type, type) == 0) return b.count;
    return 0;
}

// ---------------------------------------------------------------------------
// Names and texts.

inline const std::vector<std::string> kSyllables = {
    "ar", "bal", "dra", "vel", "mor", "ith", "sa", "nel", "ur", "ga", "los", "ven", "dor", "ra", "thi",
    "el", "ma", "dun", "oth", "ser", "ka", "lin", "tho", "fa", "rel", "an", "gil", "sul", "ta", "vos"};
inline const std::vector<std::string> kWords = {
    "the",    "ash",     "storm",   "road",    "house",  "temple", "council", "guard",   "trade",  "coin",
    "night",  "ancestor", "blood",  "stone",   "river",  "ship",   "ghost",   "fence",   "lord",   "lady",
    "sword",  "bow",     "scroll",  "potion",  "price",  "north",  "south",   "east",    "west",   "city",
    "of",     "and",     "to",      "in",      "you",    "we",     "they",    "have",    "seen",   "heard",
    "must",   "will",    "never",   "always",  "old",    "new",    "strange", "quiet",   "dark",   "bright",
    "merchant", "outlander", "friend", "enemy", "debt",  "letter", "book",    "key",     "door",   "mine",
    "egg",    "kwama",   "silt",    "strider", "guild",  "mage",   "fighter", "thief",   "legion", "tower"};
inline const std::vector<std::string> kCultures = {"hlaalu", "redoran", "telvanni", "imperial", "nord", "dwrv",
                                            "velothi", "ashl", "com", "de"};
inline const std::vector<std::string> kPieces = {"wall",  "floor", "pillar", "roof", "stair", "arch", "table",
                                          "chair", "crate", "barrel", "rock",  "tree",  "bush", "banner"};
inline const std::vector<std::string> kRegions = {"Ascadian Isles", "Bitter Coast", "West Gash", "Ashlands",
                                           "Grazelands", "Azura's Coast", "Molag Amur", "Sheogorad",
                                           "Red Mountain", "Ald'ruhn Hills"};

/// A made-up word of n syllables.
inline std::string word(Rng& r, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += r.pick(kSyllables);
    return s;
}
inline std::string capitalised(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}
/// Words making a sentence of about `length` characters.
inline std::string sentence(Rng& r, int length) {
    std::string s;
    while (static_cast<int>(s.size()) < length) {
        if (!s.empty()) s += ' ';
        s += r.pick(kWords);
    }
    s = capitalised(s);
    s += r.chance(0.2) ? "?" : ".";
    return s;
}
inline std::string num(int v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    return buf;
}
/// A response ID as the construction set makes them: a long decimal number.
inline std::string response_id(Rng& r) {
    std::string s = std::to_string(1 + r.below(9));
    const int n = r.range(9, 18);
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + r.below(10));
    return s;
}

// ---------------------------------------------------------------------------
// The world: names of everything, so that records can refer to each other
// and plugins can rebuild and change the master's records.

/// One cell of the master.
struct CellInfo {
    bool interior = false;
    std::string name;     // empty for most exterior cells
    std::string region;   // exterior cells
    int x = 0, y = 0;     // grid (exterior)
    uint32_t firstRef = 1;  // object index of its first reference
    int refCount = 0;
    int land = -1;        // index of its LAND (exterior)
    int pgrd = -1;        // index of its path grid, or -1
};

/// One topic of the master and the response IDs of its chain, in order.
struct Topic {
    std::string name;
    int type = 0;  // 0 topic, 1 voice, 2 greeting, 3 persuasion, 4 journal
    int firstInfo = 0;
    std::vector<std::string> infos;
};

struct World {
    uint64_t seed = 1;
    double scale = 1;
    std::map<std::string, int> counts;  // master records per type
    std::map<std::string, std::vector<std::string>> names;  // IDs per type
    std::vector<std::string> items;     // every carried item ID, all types
    std::vector<std::string> ltex;      // land texture IDs, index order
    std::vector<CellInfo> cells;        // exterior cells first, then interiors
    std::vector<int> landCell;          // LAND index -> cell index
    std::vector<int> pgrdCell;          // PGRD index -> cell index
    std::vector<Topic> topics;
    std::vector<int> hotOrder;          // a shuffled order shared by all plugins

    int count(const char* t) const {
        auto it = counts.find(t);
        return it == counts.end() ? 0 : it->second;
    }
    const std::vector<std::string>& list(const char* t) const {
        static const std::vector<std::string> none;
        auto it = names.find(t);
        return it == names.end() ? none : it->second;
    }
};

/// One cell reference: its subrecords in the canonical block order.
struct Ref {
    uint32_t word = 0;  // object index, master byte in the high 8 bits
    std::string base;
    float pos[6] = {0, 0, 0, 0, 0, 0};
    float scale = 0;        // 0: no XSCL
    bool door = false;
    std::string destCell;   // DNAM (interior destination)
    float dest[6] = {0, 0, 0, 0, 0, 0};
    float lock = 0;         // FLTV lock level, 0 none
    std::string owner;      // ANAM
    bool deleted = false;

    void append_to(Rec& cell) const {
        cell.add("FRMR", Data().u32(word));
        cell.text("NAME", base);
        if (scale != 0) cell.add("XSCL", Data().f32(scale));
        if (deleted) cell.add("DELE", Data().u32(0));
        if (door) {
            Data d;
            for (float f : dest) d.f32(f);
            cell.add("DODT", d);
            if (!destCell.empty()) cell.text("DNAM", destCell);
        }
        if (lock != 0) cell.add("FLTV", Data().f32(lock));
        if (!owner.empty()) cell.text("ANAM", owner);
        Data d;
        for (float f : pos) d.f32(f);
        cell.add("DATA", d);
    }
};

/// A path grid: points and symmetric connections.
struct Grid {
    std::vector<std::array<int32_t, 3>> points;
    std::vector<std::vector<int>> links;  // per point, connected points

    void connect(int a, int b) {
        if (a == b) return;
        for (int k : links[static_cast<size_t>(a)])
            if (k == b) return;
        links[static_cast<size_t>(a)].push_back(b);
        links[static_cast<size_t>(b)].push_back(a);
    }
    int add(int32_t x, int32_t y, int32_t z) {
        points.push_back({x, y, z});
        links.emplace_back();
        return static_cast<int>(points.size()) - 1;
    }
};

/// Every record of a file in the construction set's type order: the header
/// first, then the types in this order.
constexpr const char* kFileOrder[] = {
    "GMST", "GLOB", "CLAS", "FACT", "RACE", "SOUN", "SKIL", "MGEF", "SCPT", "REGN", "BSGN", "LTEX",
    "STAT", "DOOR", "MISC", "WEAP", "CONT", "SPEL", "CREA", "BODY", "LIGH", "ENCH", "NPC_", "ARMO",
    "CLOT", "REPA", "ACTI", "APPA", "LOCK", "PROB", "INGR", "BOOK", "ALCH", "LEVI", "LEVC", "CELL",
    "LAND", "PGRD", "SNDG", "DIAL"};

/// What to generate.
struct Options {
    double scale = 1;
    int plugins = 10;
    uint64_t seed = 1;
    std::string masterName = "World.esm";
};

// world.cpp
World make_world(uint64_t seed, double scale);
std::string plugin_name(int p);
void generate(const Options& o, const std::function<void(FileOut&)>& sink);
void generate_big_cell(int n, uint64_t seed, const std::function<void(FileOut&)>& sink);
std::map<std::string, int> master_counts(double scale, uint64_t seed = 1);

// world_records.cpp
Rec make_item(const World& w, const char* type, int i);
Rec make_simple(const World& w, const char* type, int i);
Rec make_skill(const World& w, int i);
Rec make_effect(const World& w, int i);
Rec make_sound_gen(const World& w, int i);
Rec make_npc(const World& w, int i);
Rec make_creature(const World& w, int i);
Rec make_script(const World& w, int i);

// world_cells.cpp
void door_to(const World& w, Rng& r, Ref& ref);
std::vector<Ref> cell_refs(const World& w, int c);
Rec cell_head(const World& w, int c);
Rec make_cell(const World& w, int c);
Rec make_land(int x, int y, uint64_t stream, const std::vector<int>& textures);
Rec master_land(const World& w, int land);
Grid pgrd_grid(const World& w, int p);
Rec grid_record(const std::string& name, int x, int y, const Grid& g);
Rec master_pgrd(const World& w, int p);

// world_master.cpp
Rec make_dial(const Topic& t);
Rec make_info(const World& w, const Topic& t, const std::string& id, const std::string& prev,
              const std::string& next, uint64_t stream);
Rec master_info(const World& w, int topic, int k);
Rec header(bool master, const std::string& description, int records, const std::vector<std::pair<std::string, uint64_t>>& masters);
FileOut write_master(const World& w, const std::string& name);

// world_plugins.cpp
FileOut write_plugin(const World& w, int p, int plugins, const std::string& name, const std::string& masterName,
                     uint64_t masterSize);

}  // namespace worldgen
