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
// Building this file with QW_WORLDGEN_NO_MAIN defined leaves out main(), so
// that a test can include it and generate into memory.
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
    // This word is the whole state of the generator. Two Rngs made from the same seed give the
    // same numbers, and a draw added anywhere shifts the values of the draws that follow it on the
    // same Rng.
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        // The state moves by a fixed odd step and the result is a scrambled copy of it, so the
        // state itself never passes through the mixing. The step comes first, so even a seed of 0
        // gives a mixed first number.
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
    // Takes one draw. The sum is made in double and then rounded to float, so a value just below
    // hi can come out as hi itself.
    float frange(double lo, double hi) { return static_cast<float>(lo + (hi - lo) * unit()); }
    // Uses up one draw whatever p is. As unit() stays below 1, a p of 1 is always true and a p of
    // 0 never is.
    bool chance(double p) { return unit() < p; }
    // The list must not be empty: below(0) gives 0, and element 0 would then be read. scaled()
    // keeps the base count of a type at one or more, which is what keeps the world's ID lists
    // usable here. The result refers into the list and is not a copy.
    template <typename T>
    const T& pick(const std::vector<T>& v) { return v[static_cast<size_t>(below(static_cast<int>(v.size())))]; }
};

/// The seed of the stream of one thing: the run's seed, a kind and a number.
uint64_t stream_seed(uint64_t seed, uint32_t kind, uint64_t n) {
    // The shift by 40 leaves room for 24 bits of the kind, so the fourth character of a code falls
    // off the top. A new kind code must therefore differ from the existing ones within its first
    // three characters, or its streams would coincide with theirs for equal numbers. The first
    // draw is thrown away and the second becomes the seed.
    Rng r(seed ^ (static_cast<uint64_t>(kind) << 40) ^ (n * 0x100000001b3ULL));
    r.next();
    return r.next();
}

/// Four-character kind codes for stream_seed.
constexpr uint32_t kind(const char (&t)[5]) {
    // The first character lands in the lowest byte, so "CELL" gives 0x4C4C4543. The parameter is a
    // reference to an array of five, so a literal of another length does not compile.
    return static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 |
           static_cast<uint32_t>(t[2]) << 16 | static_cast<uint32_t>(t[3]) << 24;
}

// ---------------------------------------------------------------------------
// Records as lists of subrecords.

/// Builds the bytes of one subrecord's data, little-endian.
struct Data {
    // The methods only append and return the object, so the order of the calls in a chain is the
    // layout in the file. Data().i32(1).u8(2) gives the bytes 01 00 00 00 02. Code that later
    // patches a field by its offset depends on that order.
    Bytes b;
    // Keeps the low eight bits. A negative number passed in wraps, so -1 is stored as ff.
    Data& u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
    // Only the low 16 bits are stored, low byte first: 1000 becomes e8 03.
    Data& u16(uint32_t v) { u8(v & 0xff); return u8((v >> 8) & 0xff); }
    Data& u32(uint32_t v) { u16(v & 0xffff); return u16(v >> 16); }
    Data& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    // Copies the bit pattern instead of converting the value, then stores it like an integer: 1.0f
    // is 0x3f800000 and is written as 00 00 80 3f.
    Data& f32(float v) { uint32_t u; std::memcpy(&u, &v, 4); return u32(u); }
    /// The text and its terminating zero.
    Data& text(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return u8(0); }
    /// The text cut or zero-padded to exactly `width` bytes.
    Data& fixed(std::string_view s, size_t width) {
        // A text of `width` bytes or more fills the field to its end and leaves no terminating
        // zero, so readers of such a field must go by its width. fixed("ab", 4) gives 61 62 00 00.
        for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
        return *this;
    }
    Data& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
};

/// One subrecord: tag and data.
struct Sub {
    // The four characters have no terminating zero. They are compared with memcmp and turned into
    // strings with an explicit length of 4, and must not be passed on as a C string.
    char tag[4];
    Bytes data;
    // Reads four bytes of t, so t has to be at least that long.
    bool is(const char* t) const { return std::memcmp(tag, t, 4) == 0; }
};

/// One record: tag, flags and subrecords in file order.
struct Rec {
    char tag[4];
    uint32_t flags = 0;
    // Repeated tags are normal here, and position carries meaning: an INTV belongs to the INAM
    // before it, and a FRMR opens a reference that runs up to the next FRMR. Several changes below
    // also address the first few entries by index.
    std::vector<Sub> subs;

    explicit Rec(const char* t, uint32_t f = 0) : flags(f) { std::memcpy(tag, t, 4); }
    // Appends without looking for an existing subrecord of the tag; set_sub is the one that
    // replaces. Returning the record lets calls be chained in file order. The vector may move its
    // elements, so a pointer from find() must not be used after an add.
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

// Overwrites four bytes in place, low byte first. The buffer must already reach to at + 4, as
// nothing is enlarged or checked here.
void put_u32(Bytes& b, size_t at, uint32_t v) {
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
    b[at + 2] = (v >> 16) & 0xff;
    b[at + 3] = v >> 24;
}
uint32_t get_u32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
float get_f32(const Bytes& b, size_t at) {
    uint32_t u = get_u32(b, at);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
void put_f32(Bytes& b, size_t at, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put_u32(b, at, u);
}

/// A file being written: the records' bytes and a count per record type.
struct FileOut {
    std::string name;
    // The complete file is kept in memory until the sink has taken it, and its final size is what
    // plugin headers record for their master.
    Bytes bytes;
    std::map<std::string, int> counts;  // records per type, header included

    // A record is a 16-byte header (tag, size, a zero word, flags) followed by its subrecords,
    // each with an 8-byte header. The size field leaves out the 16 bytes. Example: a DIAL with a
    // 3-byte NAME and a 1-byte DATA has size 8 + 3 + 8 + 1 = 20 and takes 36 bytes of the file.
    void write(const Rec& r) {
        size_t size = 0;
        for (const Sub& s : r.subs) size += 8 + s.data.size();
        const size_t at = bytes.size();
        // Growing once to the full length lets the rest of the method write by offset, which
        // put_u32 needs. The pointer p is taken afterwards because the resize can move the buffer.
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
            // An empty vector may return a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!s.data.empty()) std::memcpy(bytes.data() + o + 8, s.data.data(), s.data.size());
            o += 8 + s.data.size();
        }
        ++counts[std::string(r.tag, 4)];
    }
};

// ---------------------------------------------------------------------------
// Counts.

/// Number of records of a kind at a scale: never below one.
int scaled(int base, double scale) {
    // Rounds to the nearest number with halves going up: 27 at scale 0.5 is 13.5 and gives 14. A
    // result of 0, such as 10 at scale 0.01, becomes 1, so that no ID list is empty and other
    // records can still refer to the type.
    long v = std::lround(base * scale);
    return v < 1 ? 1 : static_cast<int>(v);
}

/// The record mix of the master at scale 1.
struct BaseCount {
    // The position of a row in the table below also matters: make_world puts it into the stream
    // number of a name, so moving rows changes the generated IDs.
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
// The order is relied on twice. make_world joins the ID lists of these types into World::items in
// this order, and write_plugin turns an index into that list back into a type by subtracting the
// counts in the same order.
constexpr const char* kItemTypes[] = {"MISC", "WEAP", "ARMO", "CLOT", "REPA", "APPA",
                                      "LOCK", "PROB", "INGR", "BOOK", "ALCH"};

int base_count(const char* type) {
    for (const BaseCount& b : kBaseCounts)
        if (std::strcmp(b.type, type) == 0) return b.count;
    return 0;
}

// ---------------------------------------------------------------------------
// Names and texts.

const std::vector<std::string> kSyllables = {
    "ar", "bal", "dra", "vel", "mor", "ith", "sa", "nel", "ur", "ga", "los", "ven", "dor", "ra", "thi",
    "el", "ma", "dun", "oth", "ser", "ka", "lin", "tho", "fa", "rel", "an", "gil", "sul", "ta", "vos"};
// The length of a list decides what a draw picks from it, so adding or removing a word changes the
// generated texts for a given seed, and with them the sizes of the files.
const std::vector<std::string> kWords = {
    "the",    "ash",     "storm",   "road",    "house",  "temple", "council", "guard",   "trade",  "coin",
    "night",  "ancestor", "blood",  "stone",   "river",  "ship",   "ghost",   "fence",   "lord",   "lady",
    "sword",  "bow",     "scroll",  "potion",  "price",  "north",  "south",   "east",    "west",   "city",
    "of",     "and",     "to",      "in",      "you",    "we",     "they",    "have",    "seen",   "heard",
    "must",   "will",    "never",   "always",  "old",    "new",    "strange", "quiet",   "dark",   "bright",
    "merchant", "outlander", "friend", "enemy", "debt",  "letter", "book",    "key",     "door",   "mine",
    "egg",    "kwama",   "silt",    "strider", "guild",  "mage",   "fighter", "thief",   "legion", "tower"};
const std::vector<std::string> kCultures = {"hlaalu", "redoran", "telvanni", "imperial", "nord", "dwrv",
                                            "velothi", "ashl", "com", "de"};
const std::vector<std::string> kPieces = {"wall",  "floor", "pillar", "roof", "stair", "arch", "table",
                                          "chair", "crate", "barrel", "rock",  "tree",  "bush", "banner"};
// make_name uses these by number for the first regions and makes up a name for those beyond the
// end of the list, which happens at scales where there are more than ten regions.
const std::vector<std::string> kRegions = {"Ascadian Isles", "Bitter Coast", "West Gash", "Ashlands",
                                           "Grazelands", "Azura's Coast", "Molag Amur", "Sheogorad",
                                           "Red Mountain", "Ald'ruhn Hills"};

/// A made-up word of n syllables.
std::string word(Rng& r, int n) {
    // The same word can come out twice, so the IDs and cell names built from it also carry a
    // number.
    std::string s;
    for (int i = 0; i < n; ++i) s += r.pick(kSyllables);
    return s;
}
std::string capitalised(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}
/// Words making a sentence of about `length` characters.
std::string sentence(Rng& r, int length) {
    // Words are added until the length is reached, so the result overshoots: it is at least one
    // character longer than asked, counting the mark at the end. A length of 0 gives just the
    // mark.
    std::string s;
    while (static_cast<int>(s.size()) < length) {
        if (!s.empty()) s += ' ';
        s += r.pick(kWords);
    }
    s = capitalised(s);
    s += r.chance(0.2) ? "?" : ".";
    return s;
}
std::string num(int v, int width) {
    char buf[16];
    // The width is a minimum, not a limit: num(7, 3) is "007" and num(12345, 4) is "12345". IDs
    // therefore stay distinct when a large scale outgrows the padding.
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    return buf;
}
/// A response ID as the construction set makes them: a long decimal number.
std::string response_id(Rng& r) {
    // The first digit is 1 to 9, so there are no leading zeros, and 9 to 18 more follow, 10 to 19
    // in total. The ID is handled as text throughout, and callers append further digits to it.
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
    // Object indices run on through the whole master: a cell starts where the one before it ended,
    // so no two cells share one. With 50 references in the first cell, the second starts at 51.
    uint32_t firstRef = 1;  // object index of its first reference
    int refCount = 0;
    int land = -1;        // index of its LAND (exterior)
    int pgrd = -1;        // index of its path grid, or -1
};

/// One topic of the master and the response IDs of its chain, in order.
struct Topic {
    std::string name;
    int type = 0;  // 0 topic, 1 voice, 2 greeting, 3 persuasion, 4 journal
    // The number of responses in the topics before this one. firstInfo + k is therefore a number
    // no other master response has, and master_info seeds the response's stream with it.
    int firstInfo = 0;
    std::vector<std::string> infos;
};

// Holds names, positions and chains but no finished records. make_world fills it once and the
// writers take it as const, so a record can be made again from its index at any time with the same
// result. That is how plugins obtain the master's version of what they change.
struct World {
    uint64_t seed = 1;
    double scale = 1;
    std::map<std::string, int> counts;  // master records per type
    // Types whose records are identified in another way, such as by grid position, number or
    // topic, have no entry here, and list() gives an empty list for them.
    std::map<std::string, std::vector<std::string>> names;  // IDs per type
    std::vector<std::string> items;     // every carried item ID, all types
    // The position of a texture in this list is also the number written in its LTEX record, which
    // land records refer to.
    std::vector<std::string> ltex;      // land texture IDs, index order
    std::vector<CellInfo> cells;        // exterior cells first, then interiors
    std::vector<int> landCell;          // LAND index -> cell index
    std::vector<int> pgrdCell;          // PGRD index -> cell index
    std::vector<Topic> topics;
    // Sections of write_plugin read this from fixed offsets (0 for GMSTs, 100 for items, 300 for
    // NPCs and so on) and take the value modulo the number of records. As it belongs to the world
    // and not to a plugin, the plugins land on the same records there and so conflict with one
    // another.
    std::vector<int> hotOrder;          // a shuffled order shared by all plugins

    int count(const char* t) const {
        auto it = counts.find(t);
        return it == counts.end() ? 0 : it->second;
    }
    const std::vector<std::string>& list(const char* t) const {
        // The caller gets a reference, so the empty list for an unknown type has to outlive the
        // call.
        static const std::vector<std::string> none;
        auto it = names.find(t);
        return it == names.end() ? none : it->second;
    }
};

/// The ID of record i of a type, made so that no two IDs of the world clash
/// across types.
std::string make_name(const char* type, int i, Rng& r) {
    // The number i at the end separates the IDs within a type. The names are drawn from a stream
    // of their own, so the records made from them do not depend on how many draws a name took.
    const std::string t(type);
    if (t == "STAT") return (r.chance(0.5) ? "in_" : "ex_") + r.pick(kCultures) + "_" + r.pick(kPieces) + "_" + num(i, 4);
    if (t == "DOOR") return "door_" + r.pick(kCultures) + "_" + num(i, 3);
    if (t == "ACTI") return "active_" + word(r, 2) + "_" + num(i, 3);
    if (t == "CONT") return "contain_" + r.pick(kPieces) + "_" + num(i, 3);
    if (t == "LIGH") return "light_" + r.pick(kCultures) + "_" + num(i, 3);
    if (t == "NPC_") return word(r, 2) + "_" + word(r, 2) + num(i, 4);
    if (t == "CREA") return "cr_" + word(r, 2) + "_" + num(i, 4);
    if (t == "SPEL") return "sp_" + word(r, 2) + "_" + num(i, 3);
    if (t == "ENCH") return "en_" + word(r, 2) + "_" + num(i, 3);
    if (t == "BODY") return "b_n_" + word(r, 1) + "_" + num(i, 4);
    if (t == "SCPT") return "script" + capitalised(word(r, 2)) + num(i, 3);
    if (t == "SOUN") return "snd " + word(r, 2) + " " + num(i, 3);
    if (t == "LEVI") return "l_it_" + word(r, 2) + "_" + num(i, 3);
    if (t == "LEVC") return "l_cr_" + word(r, 2) + "_" + num(i, 3);
    if (t == "GLOB") return "glob_" + word(r, 2) + num(i, 2);
    if (t == "CLAS") return capitalised(word(r, 2)) + " class" + num(i, 2);
    if (t == "FACT") return capitalised(word(r, 2)) + " Order" + num(i, 2);
    if (t == "RACE") return capitalised(word(r, 2)) + " Folk" + num(i, 2);
    if (t == "REGN") return (i < static_cast<int>(kRegions.size()) ? kRegions[i] : capitalised(word(r, 2))) + " Region" + (i < static_cast<int>(kRegions.size()) ? "" : num(i, 2));
    if (t == "BSGN") return "The " + capitalised(word(r, 2)) + num(i, 2);
    if (t == "LTEX") return "tx_" + word(r, 2) + "_" + num(i, 3);
    // The first letter is more than decoration: make_simple reads it back to decide between a
    // string, integer or float value. Number 3 gets "s", number 4 "i" and number 5 "f".
    if (t == "GMST") return std::string(i % 3 == 0 ? "s" : i % 3 == 1 ? "i" : "f") + capitalised(word(r, 3)) + num(i, 4);
    if (t == "DIAL") return word(r, 1) + " " + word(r, 2) + " " + num(i, 4);
    // Items.
    std::string low = t;
    // Works because the item tags consist of capital letters only. MISC number 7 may become
    // "misc_nord_vel_0007".
    for (char& c : low) c = static_cast<char>(c - 'A' + 'a');
    return low + "_" + r.pick(kCultures) + "_" + word(r, 1) + "_" + num(i, 4);
}

/// Distributes `total` among `n` slots: at least one each, heavy-tailed.
std::vector<int> distribute(Rng& r, int total, int n) {
    // Each slot starts with one, and what is left of the total is shared by weight. Example with a
    // total of 10, three slots and shares of 50, 30 and 20 percent: 7 are left, truncation gives
    // 3, 2 and 1, the last one goes to the first slot, and the result is 5, 3, 2.
    std::vector<int> out(static_cast<size_t>(n), 1);
    if (n <= 0) return out;
    std::vector<double> w(static_cast<size_t>(n));
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        double u = r.unit();
        // The weight runs from 12.5 at u = 0 down to about 0.93 near u = 1, so the luckiest slots
        // get some 13 times the share of the others.
        w[i] = 1.0 / (0.08 + u * u);  // a few topics get many responses
        sum += w[i];
    }
    int left = total - n;
    int given = 0;
    for (int i = 0; i < n && left > 0; ++i) {
        int k = static_cast<int>(left * w[i] / sum);
        out[i] += k;
        given += k;
    }
    // Truncation above can only give out too little, so the remainder is dealt one by one from the
    // front. This makes the sum equal the total. When the total is not above n, nothing is left
    // and the slots keep their single one.
    for (int i = 0; given < left; i = (i + 1) % n, ++given) ++out[i];
    return out;
}

// The order of the steps matters. Counts come first, then names, then cells that pick region
// names, then path grids that need the finished cells, then topics. The cells, the sharing out of
// responses and the shuffle draw from the one stream r, so an extra draw for a cell changes
// everything after it.
World make_world(uint64_t seed, double scale) {
    World w;
    w.seed = seed;
    w.scale = scale;
    for (const BaseCount& b : kBaseCounts) w.counts[b.type] = scaled(b.count, scale);
    // Exterior cells are those with land; the rest of the cells are interiors.
    const int land = w.count("LAND");
    // Cells with an index below the LAND count are exteriors, so there must be more cells than
    // that to leave at least one interior. At a tiny scale both counts are 1, and the cells are
    // raised to 2.
    if (w.counts["CELL"] <= land) w.counts["CELL"] = land + 1;
    // A cell has room for one path grid index, so there can be no more grids than cells.
    if (w.counts["PGRD"] > w.counts["CELL"]) w.counts["PGRD"] = w.counts["CELL"];

    for (const BaseCount& b : kBaseCounts) {
        const std::string t = b.type;
        // These have no ID of their own to make up: cells are named further down, land and path
        // grids follow their cell, responses get theirs with the topics, and the other three are
        // numbered or named after a creature.
        if (t == "CELL" || t == "LAND" || t == "PGRD" || t == "INFO" || t == "SKIL" || t == "MGEF" ||
            t == "SNDG")
            continue;
        std::vector<std::string>& v = w.names[t];
        for (int i = 0; i < w.count(b.type); ++i) {
            // i * 64 plus the row of the type gives each name its own stream number. This holds as
            // long as the table has at most 64 rows; it has 41.
            Rng r(stream_seed(seed, kind("NAME"), static_cast<uint64_t>(i) * 64 + (&b - kBaseCounts)));
            v.push_back(make_name(b.type, i, r));
        }
    }
    for (const char* t : kItemTypes)
        for (const std::string& n : w.list(t)) w.items.push_back(n);
    w.ltex = w.list("LTEX");

    // Exterior cells on a spiral around the origin, then interiors.
    Rng r(stream_seed(seed, kind("CELL"), 0));
    uint32_t nextRef = 1;
    // The walk goes run steps, turns left, and lengthens run by one after each second turn. The
    // first positions are (0,0), (1,0), (1,1), (0,1), (-1,1), (-1,0), (-1,-1), so the exterior
    // cells fill a compact square without gaps or repeats.
    int x = 0, y = 0, dx = 1, dy = 0, run = 1, step = 0, turns = 0;
    for (int i = 0; i < w.count("CELL"); ++i) {
        CellInfo c;
        c.interior = i >= land;
        if (!c.interior) {
            c.x = x;
            c.y = y;
            c.region = r.pick(w.list("REGN"));
            // The origin is named whatever the draw says, so there is at least one named exterior
            // cell. The chance stands first in the condition so that the draw is also used up at
            // the origin.
            if (r.chance(0.06) || (x == 0 && y == 0)) c.name = capitalised(word(r, 2)) + " " + num(i, 4);
            // Exteriors come first in the list, so the index of a land record and of its cell are
            // the same. Lookups still go through landCell.
            c.land = i;
            w.landCell.push_back(i);
            c.refCount = r.range(40, 120);
            // Next grid position on the spiral.
            x += dx;
            y += dy;
            if (++step == run) {
                step = 0;
                std::swap(dx, dy);
                dx = -dx;
                if (++turns % 2 == 0) ++run;
            }
        } else {
            // The cell number makes the name unique, which matters because doors and path grids
            // refer to an interior by its name alone.
            c.name = capitalised(word(r, 2)) + ", " + capitalised(r.pick(kPieces)) + " " + num(i, 4);
            c.refCount = r.range(60, 180);
        }
        // Set before nextRef moves on: the cell owns the indices from firstRef to firstRef +
        // refCount - 1.
        c.firstRef = nextRef;
        nextRef += static_cast<uint32_t>(c.refCount);
        w.cells.push_back(std::move(c));
    }
    // Path grids: every interior and the first exteriors, up to the count.
    const int pgrds = w.count("PGRD");
    // Runs from the back, where the interiors are, and goes on to exteriors with an even index
    // only if places remain. At scale 1 there are 2,500 cells, 1,100 of them interiors, and 1,000
    // grids, so cells 1500 to 2499 get one and no exterior does.
    for (int i = static_cast<int>(w.cells.size()) - 1; i >= 0 && static_cast<int>(w.pgrdCell.size()) < pgrds; --i) {
        if (w.cells[i].interior || i % 2 == 0) w.pgrdCell.push_back(i);
    }
    // Takes the exteriors with an odd index if there are still grids to place. The loop above
    // handled the even ones, so no cell is entered twice.
    for (int i = 0; i < static_cast<int>(w.cells.size()) && static_cast<int>(w.pgrdCell.size()) < pgrds; ++i)
        if (w.cells[i].pgrd < 0 && !w.cells[i].interior && i % 2 == 1) w.pgrdCell.push_back(i);
    // Grids are numbered in cell order. The back references in the next line have to be set after
    // sorting, since they store the position in the sorted list.
    std::sort(w.pgrdCell.begin(), w.pgrdCell.end());
    for (size_t k = 0; k < w.pgrdCell.size(); ++k) w.cells[w.pgrdCell[k]].pgrd = static_cast<int>(k);

    // Topics: journals, a few greetings, persuasion and voice, the rest
    // ordinary topics; responses shared out heavy-tailed.
    const std::vector<std::string>& dials = w.list("DIAL");
    const int nd = static_cast<int>(dials.size());
    // There must be at least one response per topic, as plugins pick a response from a topic
    // without checking for an empty chain. A smaller INFO count is raised to the number of topics.
    std::vector<int> per = distribute(r, w.count("INFO") < nd ? nd : w.count("INFO"), nd);
    // Starts again from zero and serves as the running total while topics are made, so it gives
    // each topic its firstInfo and ends as the number of responses really present.
    w.counts["INFO"] = 0;
    for (int i = 0; i < nd; ++i) {
        Topic t;
        t.name = dials[i];
        // The first fifth are journals, and the rest are told apart by remainders tested in this
        // order. With 3,000 topics, number 599 is a journal, and number 680 a greeting because 680
        // = 7 * 97 + 1.
        t.type = i < nd / 5 ? 4 : (i % 97 == 1 ? 2 : i % 89 == 2 ? 3 : i % 83 == 3 ? 1 : 0);
        t.firstInfo = w.counts["INFO"];
        // A stream per topic, so the IDs of one chain do not depend on how long the other chains
        // are.
        Rng ri(stream_seed(seed, kind("INAM"), static_cast<uint64_t>(i)));
        for (int k = 0; k < per[i]; ++k) t.infos.push_back(response_id(ri) + num(k % 100, 2));
        w.counts["INFO"] += per[i];
        w.topics.push_back(std::move(t));
    }
    for (int i = 0; i < 4096; ++i) w.hotOrder.push_back(i);
    // A Fisher-Yates shuffle: each entry from the back is swapped with one at or before it, so the
    // numbers 0 to 4095 each stay present once.
    for (int i = 4095; i > 0; --i) std::swap(w.hotOrder[i], w.hotOrder[r.below(i + 1)]);
    return w;
}

// ---------------------------------------------------------------------------
// Master records, each made from its own random stream.

Data model_path(Rng& r, const char* dir) {
    return Data().text(std::string(dir) + "\\" + word(r, 2) + "_" + num(r.below(100), 2) + ".nif");
}
Data icon_path(Rng& r) { return Data().text("m\\tx_" + word(r, 2) + ".tga"); }
// An empty string means no script, and callers then leave out the SCRI subrecord. The script is
// only drawn when the chance succeeds, so the two cases use a different number of draws.
std::string maybe_script(const World& w, Rng& r, double p) {
    return r.chance(p) ? r.pick(w.list("SCPT")) : std::string();
}

/// A 24-byte magic effect entry.
Data effect(Rng& r) {
    return Data().i32(r.below(137)).i32(r.chance(0.2) ? r.below(27) : -1).i32(r.chance(0.2) ? r.below(8) : -1)
        .i32(r.below(3)).i32(r.chance(0.3) ? r.range(1, 20) : 0).i32(r.range(0, 60));
}

// The record depends on the world, the type and the number only, so a plugin gets the master's
// exact record by calling this again. NAME must stay the first subrecord, because write_plugin
// turns a copy into a new item by replacing subs[0].
Rec make_item(const World& w, const char* type, int i) {
    const std::string& id = w.list(type)[i];
    Rng r(stream_seed(w.seed, kind("ITEM"), static_cast<uint64_t>(i) * 16 + (type[0] + type[1] * 3) % 16));
    Rec rec(type);
    rec.text("NAME", id).add("MODL", model_path(r, "m"));
    rec.text("FNAM", capitalised(word(r, 2)) + " " + capitalised(r.pick(kWords)));
    const std::string t(type);
    // Weight and value are drawn before the type is looked at and go into the data subrecord of
    // whichever type it is. Their offsets in those layouts are repeated in change_item, and a
    // layout changed here has to be changed there too.
    const float weight = r.frange(0.1, 30);
    const int value = r.range(1, 2000);
    if (t == "MISC") rec.add("MCDT", Data().f32(weight).i32(value).u32(0));
    if (t == "WEAP") {
        rec.add("WPDT", Data().f32(weight).i32(value).u16(r.below(14)).u16(r.range(50, 3000))
                            .f32(r.frange(0.8, 1.5)).f32(r.frange(0.5, 2.5)).u16(r.range(0, 300))
                            .u8(r.range(1, 10)).u8(r.range(10, 40)).u8(r.range(1, 10)).u8(r.range(10, 40))
                            .u8(r.range(1, 10)).u8(r.range(10, 40)).u32(r.below(4)));
    }
    if (t == "ARMO") {
        // Weight is the second word and value the third, at offsets 4 and 8, unlike most item
        // types.
        rec.add("AODT", Data().i32(r.below(11)).f32(weight).i32(value).i32(r.range(50, 900))
                            .i32(r.range(0, 200)).i32(r.range(1, 80)));
        for (int k = r.range(1, 3); k > 0; --k) {
            rec.add("INDX", Data().u8(r.below(27)));
            rec.text("BNAM", r.pick(w.list("BODY")));
        }
    }
    if (t == "CLOT") {
        // The value is a 16-bit field at offset 8, so change_item must write two bytes here and
        // not four, or it would run into the field after it.
        rec.add("CTDT", Data().i32(r.below(10)).f32(weight).u16(value).u16(r.range(0, 200)));
        for (int k = r.range(1, 2); k > 0; --k) {
            rec.add("INDX", Data().u8(r.below(27)));
            rec.text("BNAM", r.pick(w.list("BODY")));
            rec.text("CNAM", r.pick(w.list("BODY")));
        }
    }
    if (t == "REPA") rec.add("RIDT", Data().f32(weight).i32(value).i32(r.range(5, 50)).f32(r.frange(0.5, 2)));
    if (t == "APPA") rec.add("AADT", Data().i32(r.below(4)).f32(r.frange(0.5, 2)).f32(weight).i32(value));
    if (t == "LOCK") rec.add("LKDT", Data().f32(weight).i32(value).f32(r.frange(0.5, 2)).i32(r.range(5, 50)));
    if (t == "PROB") rec.add("PBDT", Data().f32(weight).i32(value).f32(r.frange(0.5, 2)).i32(r.range(5, 50)));
    if (t == "INGR") {
        Data d;
        d.f32(weight).i32(value);
        // The first two of the four slots are filled, the others by a coin toss, and -1 marks an
        // empty one. The eight words after them are written as -1 throughout.
        for (int k = 0; k < 4; ++k) d.i32(k < 2 || r.chance(0.5) ? r.below(137) : -1);
        for (int k = 0; k < 8; ++k) d.i32(-1);
        rec.add("IRDT", d);
    }
    if (t == "BOOK") {
        rec.add("BKDT", Data().f32(weight).i32(value).i32(r.chance(0.3) ? 1 : 0).i32(r.chance(0.1) ? r.below(27) : -1)
                            .i32(r.range(0, 100)));
        std::string body;
        // Two to twelve paragraphs of 80 to 600 characters each, which makes books by far the
        // largest item records.
        for (int k = r.range(2, 12); k > 0; --k) body += "<DIV ALIGN=\"LEFT\">" + sentence(r, r.range(80, 600)) + "<BR>\n";
        rec.text("TEXT", body);
    }
    if (t == "ALCH") {
        rec.add("ALDT", Data().f32(weight).i32(value).i32(r.chance(0.2) ? 1 : 0));
        for (int k = r.range(1, 3); k > 0; --k) rec.add("ENAM", effect(r));
    }
    if (t != "ALCH") rec.add("ITEX", icon_path(r));
    else rec.add("TEXT", icon_path(r));
    std::string s = maybe_script(w, r, 0.04);
    if (!s.empty()) rec.text("SCRI", s);
    return rec;
}

// One branch per type, and a type without one would come out as a record with no subrecords. As in
// make_item, NAME comes first in each branch, and the removal of duplicates and the renaming in
// write_plugin depend on it.
Rec make_simple(const World& w, const char* type, int i) {
    const std::string t(type);
    const std::string& id = w.list(type)[i];
    Rng r(stream_seed(w.seed, kind("SIMP"), static_cast<uint64_t>(i) * 32 + (type[0] * 7 + type[1]) % 32));
    Rec rec(type);
    if (t == "GMST") {
        rec.text("NAME", id);
        // The kind of value follows the first letter of the ID that make_name chose. The value is
        // the second subrecord in all three cases, and write_plugin changes it as subs[1].
        if (id[0] == 's') rec.text("STRV", sentence(r, r.range(5, 60)));
        else if (id[0] == 'i') rec.add("INTV", Data().i32(r.range(0, 500)));
        else rec.add("FLTV", Data().f32(r.frange(0, 10)));
    } else if (t == "GLOB") {
        const char kinds[] = {'s', 'l', 'f'};
        // The value is stored as a float under FLTV whichever of the three kinds was drawn.
        rec.text("NAME", id).add("FNAM", Data().u8(kinds[r.below(3)])).add("FLTV", Data().f32(static_cast<float>(r.below(100))));
    } else if (t == "CLAS") {
        Data d;
        d.i32(r.below(8)).i32(r.below(8)).i32(r.below(3));
        for (int k = 0; k < 10; ++k) d.i32(r.below(27));
        d.i32(r.chance(0.3) ? 1 : 0).u32(static_cast<uint32_t>(r.below(1 << 18)));
        rec.text("NAME", id).text("FNAM", id).add("CLDT", d).text("DESC", sentence(r, r.range(40, 200)));
    } else if (t == "FACT") {
        rec.text("NAME", id).text("FNAM", id);
        for (int k = 0; k < 10; ++k) rec.add("RNAM", Data().fixed(capitalised(word(r, 2)), 32));
        Data d;
        d.i32(r.below(8)).i32(r.below(8));
        // Ten rows of five words whose values grow with k. Row 3 holds 35, 25, 15, 9 and 30.
        for (int k = 0; k < 10; ++k) d.i32(20 + 5 * k).i32(10 + 5 * k).i32(5 * k).i32(3 * k).i32(k * 10);
        for (int k = 0; k < 6; ++k) d.i32(r.below(27));
        d.i32(-1).i32(0);
        rec.add("FADT", d);
        // Up to four pairs of ANAM and INTV, fewer when the world has fewer factions. The picks
        // are independent, so a faction may occur twice or be the record's own.
        for (int k = 0; k < 4 && k < static_cast<int>(w.list("FACT").size()); ++k) {
            rec.text("ANAM", w.list("FACT")[static_cast<size_t>(r.below(static_cast<int>(w.list("FACT").size())))]);
            rec.add("INTV", Data().i32(r.range(-5, 5)));
        }
    } else if (t == "RACE") {
        Data d;
        for (int k = 0; k < 7; ++k) d.i32(r.below(27)).i32(r.range(5, 15));
        for (int k = 0; k < 16; ++k) d.i32(r.range(30, 50));
        for (int k = 0; k < 4; ++k) d.f32(r.frange(0.9, 1.1));
        d.u32(r.chance(0.8) ? 1 : 3);
        rec.text("NAME", id).text("FNAM", id).add("RADT", d);
        for (int k = r.range(1, 4); k > 0; --k) rec.add("NPCS", Data().fixed(r.pick(w.list("SPEL")), 32));
        rec.text("DESC", sentence(r, r.range(80, 300)));
    } else if (t == "SOUN") {
        rec.text("NAME", id).text("FNAM", "fx\\" + word(r, 2) + ".wav")
            .add("DATA", Data().u8(r.range(100, 255)).u8(r.below(50)).u8(r.range(50, 255)));
    } else if (t == "REGN") {
        rec.text("NAME", id).text("FNAM", id);
        Data weat;
        for (int k = 0; k < 8; ++k) weat.u8(r.below(40));
        rec.add("WEAT", weat).text("BNAM", r.pick(w.list("LEVC")))
            .add("CNAM", Data().u32(static_cast<uint32_t>(r.next() & 0xffffff)));
        for (int k = r.range(2, 8); k > 0; --k)
            rec.add("SNAM", Data().fixed(r.pick(w.list("SOUN")), 32).u8(r.range(1, 30)));
    } else if (t == "BSGN") {
        rec.text("NAME", id).text("FNAM", id).text("TNAM", "birthsigns\\" + word(r, 2) + ".dds")
            .text("DESC", sentence(r, r.range(20, 80)));
        for (int k = r.range(1, 3); k > 0; --k) rec.add("NPCS", Data().fixed(r.pick(w.list("SPEL")), 32));
    } else if (t == "LTEX") {
        // The number equals the position in World::ltex. Land records store this number plus one.
        rec.text("NAME", id).add("INTV", Data().i32(i)).text("DATA", id + ".tga");
    } else if (t == "STAT") {
        rec.text("NAME", id).add("MODL", model_path(r, "x"));
    } else if (t == "DOOR") {
        rec.text("NAME", id).add("MODL", model_path(r, "d")).text("FNAM", capitalised(word(r, 2)) + " Door");
        std::string s = maybe_script(w, r, 0.1);
        if (!s.empty()) rec.text("SCRI", s);
        rec.text("SNAM", r.pick(w.list("SOUN"))).text("ANAM", r.pick(w.list("SOUN")));
    } else if (t == "ACTI") {
        rec.text("NAME", id).add("MODL", model_path(r, "x")).text("FNAM", capitalised(word(r, 2)));
        std::string s = maybe_script(w, r, 0.5);
        if (!s.empty()) rec.text("SCRI", s);
    } else if (t == "CONT") {
        rec.text("NAME", id).add("MODL", model_path(r, "o")).text("FNAM", capitalised(r.pick(kPieces)))
            .add("CNDT", Data().f32(r.frange(50, 500))).add("FLAG", Data().u32(r.chance(0.3) ? 0x9 : 0x8));
        for (int k = r.range(0, 6); k > 0; --k)
            rec.add("NPCO", Data().i32(r.range(1, 5)).fixed(r.pick(w.items), 32));
    } else if (t == "LIGH") {
        rec.text("NAME", id).add("MODL", model_path(r, "l"));
        if (r.chance(0.5)) rec.text("FNAM", capitalised(word(r, 2)) + " Lamp").add("ITEX", icon_path(r));
        rec.add("LHDT", Data().f32(r.frange(0.5, 3)).i32(r.range(1, 50)).i32(r.range(-1, 600)).i32(r.range(64, 512))
                            .u32(static_cast<uint32_t>(r.next() & 0xffffff)).u32(r.chance(0.5) ? 0x2 : 0x1));
        if (r.chance(0.4)) rec.text("SNAM", r.pick(w.list("SOUN")));
    } else if (t == "SPEL") {
        rec.text("NAME", id).text("FNAM", capitalised(word(r, 2)))
            .add("SPDT", Data().i32(r.below(6)).i32(r.range(1, 200)).u32(r.below(8)));
        for (int k = r.range(1, 4); k > 0; --k) rec.add("ENAM", effect(r));
    } else if (t == "ENCH") {
        rec.text("NAME", id).add("ENDT", Data().i32(r.below(4)).i32(r.range(1, 300)).i32(r.range(10, 900)).i32(r.below(2)));
        for (int k = r.range(1, 4); k > 0; --k) rec.add("ENAM", effect(r));
    } else if (t == "BODY") {
        rec.text("NAME", id).add("MODL", model_path(r, "b")).text("FNAM", r.pick(w.list("RACE")))
            .add("BYDT", Data().u8(r.below(15)).u8(0).u8(r.below(2)).u8(r.below(3)));
    } else if (t == "LEVI" || t == "LEVC") {
        const bool items = t == "LEVI";
        rec.text("NAME", id).add("DATA", Data().u32(r.range(1, 3))).add("NNAM", Data().u8(r.range(0, 50)));
        const int n = r.range(2, 12);
        // The count has to equal the number of pairs that follow. change_leveled drops this
        // subrecord and writes a new one after editing.
        rec.add("INDX", Data().i32(n));
        for (int k = 0; k < n; ++k) {
            rec.text(items ? "INAM" : "CNAM", items ? r.pick(w.items) : r.pick(w.list("CREA")));
            // Levels do not fall along the list: entry k lies between 1 + 2k and 3 + 2k, and the
            // next one starts at 3 + 2k. Entry 3 gets 7, 8 or 9.
            rec.add("INTV", Data().u16(static_cast<uint32_t>(1 + k * 2 + r.below(3))));
        }
    }
    return rec;
}

/// A skill (fixed set in a game; here as many as the scale asks for).
Rec make_skill(const World& w, int i) {
    Rng r(stream_seed(w.seed, kind("SKIL"), static_cast<uint64_t>(i)));
    Rec rec("SKIL");
    rec.add("INDX", Data().i32(i)).add("SKDT", Data().i32(r.below(8)).i32(r.below(3)).f32(r.frange(0.5, 2))
                                              .f32(r.frange(0.5, 2)).f32(r.frange(0.5, 2)).f32(r.frange(0.5, 2)));
    rec.text("DESC", sentence(r, r.range(60, 250)));
    return rec;
}

Rec make_effect(const World& w, int i) {
    Rng r(stream_seed(w.seed, kind("MGEF"), static_cast<uint64_t>(i)));
    Rec rec("MGEF");
    rec.add("INDX", Data().i32(i))
        .add("MEDT", Data().i32(r.below(6)).f32(r.frange(0.1, 30)).u32(static_cast<uint32_t>(r.below(8)) << 9)
                         .i32(r.below(255)).i32(r.below(255)).i32(r.below(255)).f32(1).f32(1).f32(r.frange(1, 50)));
    rec.text("ITEX", "s\\tx_s_" + word(r, 2) + ".tga").text("PTEX", "vfx_" + word(r, 1) + ".tga");
    rec.text("CVFX", "VFX_" + word(r, 2)).text("BVFX", "VFX_" + word(r, 2)).text("HVFX", "VFX_" + word(r, 2));
    rec.text("DESC", sentence(r, r.range(40, 160)));
    return rec;
}

Rec make_sound_gen(const World& w, int i) {
    Rng r(stream_seed(w.seed, kind("SNDG"), static_cast<uint64_t>(i)));
    const std::vector<std::string>& crea = w.list("CREA");
    // Goes once through the creatures with type 0, then again with type 1, and so on up to 7. With
    // 10 creatures, number 25 belongs to creature 5 and has type 2. At scale 1 there are fewer of
    // these records than creatures, so the type stays 0.
    const std::string& c = crea[static_cast<size_t>(i) % crea.size()];
    const int type = i / static_cast<int>(crea.size()) % 8;
    Rec rec("SNDG");
    // The creature's ID is cut to 24 characters before the number is added, so the number that
    // tells these records apart is not lost and the name stays short.
    rec.text("NAME", c.substr(0, 24) + num(i, 4)).add("DATA", Data().u32(type)).text("CNAM", c)
        .text("SNAM", r.pick(w.list("SOUN")));
    return rec;
}

/// AI data shared by NPCs and creatures.
void add_ai(Rec& rec, Rng& r) {
    // Twelve bytes, eight single ones and a word. change_npc overwrites the third byte, so the
    // order of the first fields has to stay.
    rec.add("AIDT", Data().u8(r.range(0, 100)).u8(0).u8(r.range(0, 100)).u8(r.range(0, 100)).u8(r.range(0, 100))
                        .u8(0).u8(0).u8(0).u32(static_cast<uint32_t>(r.below(1 << 18))));
    Data wander;
    wander.u16(r.range(0, 512)).u16(r.range(0, 24)).u8(0);
    for (int k = 0; k < 8; ++k) wander.u8(r.below(60));
    wander.u8(1);
    rec.add("AI_W", wander);
}

Rec make_npc(const World& w, int i) {
    const std::string& id = w.list("NPC_")[i];
    Rng r(stream_seed(w.seed, kind("NPC_"), static_cast<uint64_t>(i)));
    Rec rec("NPC_");
    rec.text("NAME", id).text("FNAM", capitalised(word(r, 2)) + " " + capitalised(word(r, 2)));
    rec.text("RNAM", r.pick(w.list("RACE"))).text("CNAM", r.pick(w.list("CLAS")));
    // Written for each NPC, with an empty text for the ones without a faction, so the subrecord is
    // present either way.
    rec.text("ANAM", r.chance(0.6) ? r.pick(w.list("FACT")) : "");
    rec.text("BNAM", r.pick(w.list("BODY"))).text("KNAM", r.pick(w.list("BODY")));
    std::string s = maybe_script(w, r, 0.08);
    if (!s.empty()) rec.text("SCRI", s);
    const bool autoCalc = r.chance(0.15);
    // The flag selects one of two forms of NPDT, 12 bytes or 52, and FLAG below must carry 0x10
    // for exactly the short form. Both forms begin with the 16-bit level and end with a 4-byte
    // amount of gold, which lets change_npc edit either without knowing which it has.
    if (autoCalc) {
        rec.add("NPDT", Data().u16(r.range(1, 50)).u8(r.range(30, 80)).u8(r.below(20)).u8(r.below(10)).zeros(3)
                            .i32(r.range(0, 500)));
    } else {
        Data d;
        d.u16(r.range(1, 50));
        for (int k = 0; k < 8; ++k) d.u8(r.range(20, 90));
        for (int k = 0; k < 27; ++k) d.u8(r.range(5, 80));
        d.u8(r.below(20)).u16(r.range(30, 400)).u16(r.range(10, 300)).u16(r.range(100, 500)).u8(r.range(30, 80))
            .u8(r.below(10)).u8(r.below(10)).u8(0).i32(r.range(0, 500));
        rec.add("NPDT", d);
    }
    rec.add("FLAG", Data().u32((r.chance(0.4) ? 1 : 0) | (autoCalc ? 0x10 : 0) | 0x18));
    // The inventory entries are written one after another, at least two of them. change_npc looks
    // for such an unbroken run and edits within it.
    for (int k = r.range(2, 9); k > 0; --k) rec.add("NPCO", Data().i32(r.range(1, 5)).fixed(r.pick(w.items), 32));
    for (int k = r.range(0, 6); k > 0; --k) rec.add("NPCS", Data().fixed(r.pick(w.list("SPEL")), 32));
    add_ai(rec, r);
    return rec;
}

Rec make_creature(const World& w, int i) {
    const std::string& id = w.list("CREA")[i];
    Rng r(stream_seed(w.seed, kind("CREA"), static_cast<uint64_t>(i)));
    Rec rec("CREA");
    rec.text("NAME", id).add("MODL", model_path(r, "r")).text("FNAM", capitalised(word(r, 2)));
    std::string s = maybe_script(w, r, 0.1);
    if (!s.empty()) rec.text("SCRI", s);
    Data d;
    // The block is 24 words, 96 bytes. write_plugin overwrites offset 40, which is word 10: two
    // words here and the eight of the first loop come before it.
    d.i32(r.below(4)).i32(r.range(1, 40));
    for (int k = 0; k < 8; ++k) d.i32(r.range(10, 100));
    d.i32(r.range(10, 800)).i32(r.range(0, 300)).i32(r.range(50, 600)).i32(r.range(0, 400));
    for (int k = 0; k < 3; ++k) d.i32(r.range(10, 100));
    for (int k = 0; k < 3; ++k) {
        // The second number of a pair is the first plus at least 1, so the upper bound is above
        // the lower one.
        int lo = r.range(1, 20);
        d.i32(lo).i32(lo + r.range(1, 30));
    }
    d.i32(r.range(0, 200));
    rec.add("NPDT", d).add("FLAG", Data().u32(0x48 | (r.chance(0.3) ? 1 : 0)));
    if (r.chance(0.2)) rec.add("XSCL", Data().f32(r.frange(0.6, 1.6)));
    for (int k = r.range(0, 3); k > 0; --k) rec.add("NPCO", Data().i32(r.range(1, 3)).fixed(r.pick(w.items), 32));
    for (int k = r.range(0, 3); k > 0; --k) rec.add("NPCS", Data().fixed(r.pick(w.list("SPEL")), 32));
    add_ai(rec, r);
    return rec;
}

// The source is built first, because the sizes in the header depend on it. The header, the
// variable names and the source have to agree on the number of variables of each kind.
Rec make_script(const World& w, int i) {
    const std::string& id = w.list("SCPT")[i];
    Rng r(stream_seed(w.seed, kind("SCPT"), static_cast<uint64_t>(i)));
    const int shorts = r.range(0, 6), longs = r.range(0, 3), floats = r.range(0, 4);
    std::vector<std::string> vars;
    std::string source = "Begin " + id + "\n\n";
    // Shorts come first, then longs, then floats, in the same order as the three counts in SCHD.
    // The names also go into vars, from which both the statements below and SCVR are made.
    for (int k = 0; k < shorts; ++k) vars.push_back("state" + std::to_string(k)), source += "short " + vars.back() + "\n";
    for (int k = 0; k < longs; ++k) vars.push_back("count" + std::to_string(k)), source += "long " + vars.back() + "\n";
    for (int k = 0; k < floats; ++k) vars.push_back("timer" + std::to_string(k)), source += "float " + vars.back() + "\n";
    source += "\nif ( MenuMode == 1 )\n\treturn\nendif\n\n";
    for (int k = r.range(3, 40); k > 0; --k) {
        switch (r.below(5)) {
        case 0:
            source += "if ( GetJournalIndex \"" + r.pick(w.list("DIAL")) + "\" >= " + std::to_string(r.range(1, 100)) + " )\n";
            source += "\tMessageBox \"" + sentence(r, r.range(20, 90)) + "\"\nendif\n";
            break;
        case 1:
            // Without variables this case adds nothing, so such a script may have fewer statements
            // than were drawn.
            if (!vars.empty()) source += "set " + r.pick(vars) + " to ( " + r.pick(vars) + " + " + std::to_string(r.range(1, 9)) + " )\n";
            break;
        case 2:
            source += "if ( GetDistance Player < " + std::to_string(r.range(100, 2000)) + " )\n\t\"" +
                      r.pick(w.list("NPC_")) + "\"->StartCombat Player\nendif\n";
            break;
        case 3:
            source += "Player->AddItem \"" + r.pick(w.items) + "\" " + std::to_string(r.range(1, 5)) + "\n";
            break;
        default:
            source += "; " + sentence(r, r.range(20, 70)) + "\n";
        }
    }
    source += "\nEnd " + id + "\n";
    Data vardata;
    for (const std::string& v : vars) vardata.text(v);
    Data compiled;
    // The compiled part gets two fifths of the source length plus 8: 408 bytes for 1,000
    // characters. Its content is random bytes, so it has a plausible size but cannot be run.
    const int n = static_cast<int>(source.size()) * 2 / 5 + 8;
    for (int k = 0; k < n; ++k) compiled.u8(static_cast<uint32_t>(r.next() & 0xff));
    Rec rec("SCPT");
    // A 32-byte name and five words. The length of the compiled part is at offset 44, where
    // write_plugin updates it after making SCDT longer.
    rec.add("SCHD", Data().fixed(id, 32).i32(shorts).i32(longs).i32(floats).i32(n).i32(static_cast<int32_t>(vardata.b.size())));
    if (!vars.empty()) rec.add("SCVR", vardata);
    // The source is stored without a terminating zero. write_plugin turns these bytes directly
    // into a string and back, which relies on that.
    rec.add("SCDT", compiled).add("SCTX", Data().fixed(source, source.size()));
    return rec;
}

/// One cell reference: its subrecords in the canonical block order.
struct Ref {
    // A reference written by the file itself has 0 in the high byte. Plugins set that byte to 1 to
    // mean the reference of that index in their master, so index 5 becomes 0x01000005.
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

    // FRMR opens the block and DATA closes it, and the optional parts appear only when their field
    // differs from its default. A deleted reference keeps its base object and position next to the
    // DELE mark.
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

/// Where a door of a cell leads: a position in another cell.
void door_to(const World& w, Rng& r, Ref& ref) {
    ref.door = true;
    // The target can be any cell of the master, the door's own included.
    const CellInfo& to = w.cells[static_cast<size_t>(r.below(static_cast<int>(w.cells.size())))];
    if (to.interior) {
        ref.destCell = to.name;
        for (int k = 0; k < 3; ++k) ref.dest[k] = r.frange(-2000, 2000);
    } else {
        // An exterior cell is 8,192 units wide, so cell x = -2 covers -16384 to -8192. No DNAM is
        // written for such a target, and the coordinates alone tell which cell is meant.
        ref.dest[0] = to.x * 8192.0f + r.frange(0, 8192);
        ref.dest[1] = to.y * 8192.0f + r.frange(0, 8192);
        ref.dest[2] = r.frange(0, 2000);
    }
    ref.dest[5] = r.frange(0, 6.28);
}

/// The references of master cell c, in order.
std::vector<Ref> cell_refs(const World& w, int c) {
    // Plugins call this again for the master's list and change copies of its entries, so position,
    // base object and index have to come out the same each time. Drawing from a stream of the
    // cell's own makes that so.
    const CellInfo& cell = w.cells[static_cast<size_t>(c)];
    Rng r(stream_seed(w.seed, kind("REFS"), static_cast<uint64_t>(c)));
    std::vector<Ref> refs(static_cast<size_t>(cell.refCount));
    for (int k = 0; k < cell.refCount; ++k) {
        Ref& f = refs[static_cast<size_t>(k)];
        f.word = cell.firstRef + static_cast<uint32_t>(k);
        // Drawn for each reference, even one that becomes a door and does not use it.
        const int what = r.below(100);
        if (cell.interior) {
            // The first three references of an interior are doors. The rest are split by percent:
            // 55 statics, 15 items, 8 lights, 8 containers, 8 NPCs and 6 activators.
            if (k < 3) {
                f.base = r.pick(w.list("DOOR"));
                door_to(w, r, f);
                if (r.chance(0.3)) f.lock = static_cast<float>(r.range(10, 100));
            } else if (what < 55) f.base = r.pick(w.list("STAT"));
            else if (what < 70) f.base = r.pick(w.items);
            else if (what < 78) f.base = r.pick(w.list("LIGH"));
            else if (what < 86) {
                f.base = r.pick(w.list("CONT"));
                if (r.chance(0.5)) f.owner = r.pick(w.list("NPC_"));
            } else if (what < 94) f.base = r.pick(w.list("NPC_"));
            else f.base = r.pick(w.list("ACTI"));
            for (int q = 0; q < 3; ++q) f.pos[q] = r.frange(-3000, 3000);
        } else {
            if (k == 0 && r.chance(0.4)) {
                f.base = r.pick(w.list("DOOR"));
                door_to(w, r, f);
            } else if (what < 80) f.base = r.pick(w.list("STAT"));
            else if (what < 90) f.base = r.pick(w.list("CREA"));
            else f.base = r.pick(w.list("CONT"));
            // Keeps the reference within its own cell: for x = 3 the position lies from 24576 to
            // 32768.
            f.pos[0] = cell.x * 8192.0f + r.frange(0, 8192);
            f.pos[1] = cell.y * 8192.0f + r.frange(0, 8192);
            f.pos[2] = r.frange(-200, 3000);
        }
        f.pos[5] = r.frange(0, 6.28);
        if (r.chance(0.15)) f.scale = r.frange(0.5, 2.0);
    }
    return refs;
}

/// The subrecords of a cell before its references.
Rec cell_head(const World& w, int c) {
    const CellInfo& cell = w.cells[static_cast<size_t>(c)];
    // The head has a stream apart from that of the references, so a plugin can repeat the master's
    // head unchanged and follow it with a different list of references.
    Rng r(stream_seed(w.seed, kind("CHED"), static_cast<uint64_t>(c)));
    Rec rec("CELL");
    // Present with an empty text for unnamed exterior cells too.
    rec.text("NAME", cell.name);
    if (cell.interior) {
        const bool water = r.chance(0.3);
        // Water sets the second bit of the flags, and the WHGT subrecord goes with it. The two
        // zeros stand where exterior cells have their grid position.
        rec.add("DATA", Data().u32(water ? 3 : 1).i32(0).i32(0));
        if (water) rec.add("WHGT", Data().f32(r.frange(-500, 500)));
        rec.add("AMBI", Data().u32(static_cast<uint32_t>(r.next())).u32(static_cast<uint32_t>(r.next()))
                            .u32(static_cast<uint32_t>(r.next())).f32(r.frange(0, 1)));
    } else {
        rec.add("DATA", Data().u32(0).i32(cell.x).i32(cell.y)).text("RGNN", cell.region);
        rec.add("NAM5", Data().u32(static_cast<uint32_t>(r.next() & 0xffffff)));
    }
    return rec;
}

Rec make_cell(const World& w, int c) {
    Rec rec = cell_head(w, c);
    std::vector<Ref> refs = cell_refs(w, c);
    rec.add("NAM0", Data().u32(static_cast<uint32_t>(refs.size())));
    for (const Ref& f : refs) f.append_to(rec);
    return rec;
}

/// Land of one exterior cell: heights from a smooth function of the world
/// position, normals from the heights, colours and textures by height.
Rec make_land(int x, int y, uint64_t stream, const std::vector<int>& textures) {
    Rng r(stream);
    // Depends only on the vertex position in the world. Column 64 of cell x and column 0 of cell x
    // + 1 are both vertex 64x + 64, so neighbouring cells computed separately meet without a step,
    // including those of plugins.
    auto height = [&](int gx, int gy) {  // in units of 8 game units
        const double u = gx / 64.0, v = gy / 64.0;
        double h = 120 * std::sin(u * 0.7) * std::cos(v * 0.6) + 60 * std::sin(u * 2.3 + v * 1.7) +
                   25 * std::cos(u * 5.1 - v * 4.3) - 20;
        return static_cast<int>(h);
    };
    int hs[65][65];
    for (int j = 0; j < 65; ++j)
        for (int i = 0; i < 65; ++i) hs[j][i] = height(x * 64 + i, y * 64 + j);
    Data vhgt;
    vhgt.f32(static_cast<float>(hs[0][0] * 8));
    int rowStart = hs[0][0];
    // Heights are stored as differences that fit a signed byte. The first vertex of a row is
    // relative to the first vertex of the row before, the others to their left neighbour. The
    // first difference is 0, because the start height is already in front.
    for (int j = 0; j < 65; ++j) {
        int prev = j == 0 ? rowStart : hs[j - 1][0];
        for (int i = 0; i < 65; ++i) {
            int d = hs[j][i] - prev;
            d = std::clamp(d, -127, 127);
            vhgt.u8(static_cast<uint32_t>(static_cast<int8_t>(d)) & 0xff);
            // Follows the height as a reader will reconstruct it, not the wanted one. If a
            // difference was clamped, the next one makes up for the rest instead of carrying the
            // error along the row.
            prev += d;
            // The next row starts from this value, so it must be the height really stored, after
            // clamping.
            if (i == 0) hs[j][0] = prev;
        }
    }
    vhgt.zeros(3);
    Data vnml, vclr, wnam, vtex;
    for (int j = 0; j < 65; ++j)
        for (int i = 0; i < 65; ++i) {
            // The slope is taken across both neighbours. At the border the index is held within 0
            // to 64, so the vertex itself stands in for the missing neighbour. Heights of 10 on
            // the left and 14 on the right give 4, stored as -16.
            const int dx = hs[j][std::min(i + 1, 64)] - hs[j][std::max(i - 1, 0)];
            const int dy = hs[std::min(j + 1, 64)][i] - hs[std::max(j - 1, 0)][i];
            vnml.u8(static_cast<uint32_t>(std::clamp(-dx * 4, -127, 127)) & 0xff)
                .u8(static_cast<uint32_t>(std::clamp(-dy * 4, -127, 127)) & 0xff).u8(120);
            const int h = hs[j][i];
            // For h = 90 the colour is 180, 162 and between 128 and 135; the small random part is
            // in the third channel only.
            vclr.u8(static_cast<uint32_t>(std::clamp(150 + h / 3, 0, 255)))
                .u8(static_cast<uint32_t>(std::clamp(140 + h / 4, 0, 255)))
                .u8(static_cast<uint32_t>(std::clamp(110 + h / 5 + r.below(8), 0, 255)));
        }
    for (int j = 0; j < 9; ++j)
        for (int i = 0; i < 9; ++i) wnam.u8(static_cast<uint32_t>(static_cast<int8_t>(std::clamp(hs[j * 8][i * 8] / 16, -128, 127))) & 0xff);
    const int nt = static_cast<int>(textures.size());
    for (int k = 0; k < 256; ++k) {
        // The 16 by 16 textures are chosen by the height at each fourth vertex: entry 37 is row 2,
        // column 5, and looks at hs[8][20].
        const int h = hs[(k / 16) * 4][(k % 16) * 4];
        // The plus one keeps 0 free for no texture, which is also the result when the list is
        // empty. With h = 50, a random 10 and six textures, 260 / 25 is 10, and 10 % 6 picks entry
        // 4. The random part blurs the borders between height bands.
        int t = nt == 0 ? 0 : textures[static_cast<size_t>((h + 200 + r.below(40)) / 25 % nt)] + 1;
        vtex.u16(static_cast<uint32_t>(t));
    }
    Rec rec("LAND");
    rec.add("INTV", Data().i32(x).i32(y)).add("DATA", Data().u32(9)).add("VNML", vnml).add("VHGT", vhgt)
        .add("WNAM", wnam).add("VCLR", vclr).add("VTEX", vtex);
    return rec;
}

/// The textures a master land record draws from (indices into the LTEX list).
std::vector<int> land_textures(const World& w, int land) {
    Rng r(stream_seed(w.seed, kind("LTXS"), static_cast<uint64_t>(land)));
    std::vector<int> t;
    const int n = static_cast<int>(w.ltex.size());
    // Six independent picks, so a texture can occur more than once and then covers more height
    // bands.
    for (int k = 0; k < 6; ++k) t.push_back(r.below(n));
    return t;
}

Rec master_land(const World& w, int land) {
    const CellInfo& c = w.cells[static_cast<size_t>(w.landCell[static_cast<size_t>(land)])];
    return make_land(c.x, c.y, stream_seed(w.seed, kind("LAND"), static_cast<uint64_t>(land)), land_textures(w, land));
}

/// A path grid: points and symmetric connections.
struct Grid {
    std::vector<std::array<int32_t, 3>> points;
    // Runs parallel to points. New points must go through add(), which extends both lists, and
    // links through connect(), which enters them on both sides.
    std::vector<std::vector<int>> links;  // per point, connected points

    void connect(int a, int b) {
        // Joining a point to itself or repeating a link does nothing, so callers can pick pairs at
        // random. Looking in the list of a is enough, as links are entered on both sides.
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

Grid pgrd_grid(const World& w, int p) {
    const CellInfo& c = w.cells[static_cast<size_t>(w.pgrdCell[static_cast<size_t>(p)])];
    Rng r(stream_seed(w.seed, kind("PGRD"), static_cast<uint64_t>(p)));
    Grid g;
    const int n = r.range(10, 90);
    const int ox = c.interior ? -2000 : c.x * 8192, oy = c.interior ? -2000 : c.y * 8192;
    const int span = c.interior ? 4000 : 8192;
    for (int k = 0; k < n; ++k) g.add(ox + r.below(span), oy + r.below(span), r.range(0, 1500));
    // Each point is joined to one made before it, so the grid is in one piece. The next line adds
    // up to n / 3 random links, fewer when a pair is equal or already joined.
    for (int k = 1; k < n; ++k) g.connect(k, r.below(k));
    for (int k = n / 3; k > 0; --k) g.connect(r.below(n), r.below(n));
    return g;
}

Rec grid_record(const std::string& name, int x, int y, const Grid& g) {
    Data pgrp, pgrc;
    for (size_t k = 0; k < g.points.size(); ++k) {
        // Each point takes 16 bytes and states how many links it has. PGRC is one flat list, split
        // up by those numbers. With point 0 joined to 1 and 2, the numbers are 2, 1, 1 and PGRC
        // holds 1, 2, 0, 0.
        pgrp.i32(g.points[k][0]).i32(g.points[k][1]).i32(g.points[k][2]).u8(1)
            .u8(static_cast<uint32_t>(g.links[k].size())).u16(0);
        for (int l : g.links[k]) pgrc.i32(l);
    }
    Rec rec("PGRD");
    rec.add("DATA", Data().i32(x).i32(y).u16(1024).u16(static_cast<uint32_t>(g.points.size()))).text("NAME", name)
        .add("PGRP", pgrp).add("PGRC", pgrc);
    return rec;
}

Rec master_pgrd(const World& w, int p) {
    const CellInfo& c = w.cells[static_cast<size_t>(w.pgrdCell[static_cast<size_t>(p)])];
    // Interiors have no grid position and use 0, 0, so their name is what ties the grid to the
    // cell.
    return grid_record(c.name, c.interior ? 0 : c.x, c.interior ? 0 : c.y, pgrd_grid(w, p));
}

Rec make_dial(const Topic& t) {
    Rec rec("DIAL");
    rec.text("NAME", t.name).add("DATA", Data().u8(static_cast<uint32_t>(t.type)));
    return rec;
}

/// One response of a topic with its links.
Rec make_info(const World& w, const Topic& t, const std::string& id, const std::string& prev,
              const std::string& next, uint64_t stream) {
    Rng r(stream);
    Rec rec("INFO");
    // These three must stay the first subrecords in this order. write_plugin compares subs[0] and
    // subs[1] and replaces subs[2] by index. An empty text marks the start or end of the chain.
    rec.text("INAM", id).text("PNAM", prev).text("NNAM", next);
    rec.add("DATA", Data().u32(0).i32(r.chance(0.3) ? r.range(0, 80) : 0).u8(r.chance(0.2) ? r.below(10) : 0xff)
                        .u8(r.chance(0.3) ? r.below(2) : 0xff).u8(0xff).u8(0));
    // Journal entries get none of the conditions on the speaker.
    if (t.type != 4) {
        if (r.chance(0.3)) rec.text("ONAM", r.pick(w.list("NPC_")));
        if (r.chance(0.15)) rec.text("RNAM", r.pick(w.list("RACE")));
        if (r.chance(0.15)) rec.text("CNAM", r.pick(w.list("CLAS")));
        if (r.chance(0.25)) rec.text("FNAM", r.pick(w.list("FACT")));
        if (r.chance(0.1)) rec.text("ANAM", w.cells[static_cast<size_t>(r.below(static_cast<int>(w.cells.size())))].name);
        if (t.type == 1 && r.chance(0.5)) rec.text("SNAM", "vo\\" + word(r, 2) + ".mp3");
    }
    rec.text("NAME", sentence(r, r.range(40, 420)));
    if (t.type == 4 && r.chance(0.2)) rec.add("QSTN", Data().u8(1));
    // Conditions are numbered downwards to 0, and each SCVR is followed by the INTV it is compared
    // with.
    for (int k = r.chance(0.4) ? r.range(1, 3) : 0; k > 0; --k) {
        rec.text("SCVR", std::to_string(k - 1) + "2X0" + r.pick(w.list("GLOB")));
        rec.add("INTV", Data().i32(r.range(0, 10)));
    }
    if (r.chance(0.15)) rec.text("BNAM", "Journal \"" + r.pick(w.list("DIAL")) + "\" " + std::to_string(r.range(1, 100)));
    return rec;
}

Rec master_info(const World& w, int topic, int k) {
    const Topic& t = w.topics[static_cast<size_t>(topic)];
    const size_t n = t.infos.size();
    const std::string prev = k > 0 ? t.infos[static_cast<size_t>(k) - 1] : std::string();
    const std::string next = static_cast<size_t>(k) + 1 < n ? t.infos[static_cast<size_t>(k) + 1] : std::string();
    // The stream number depends on the place in the whole master, so a plugin that asks for the
    // same topic and k gets the same text and conditions back.
    return make_info(w, t, t.infos[static_cast<size_t>(k)], prev, next,
                     stream_seed(w.seed, kind("INFO"), static_cast<uint64_t>(t.firstInfo + k)));
}

Rec header(bool master, const std::string& description, int records, const std::vector<std::pair<std::string, uint64_t>>& masters) {
    Rec rec("TES3");
    rec.add("HEDR", Data().f32(1.3f).u32(master ? 1 : 0).fixed("Quiltwarden world generator", 32)
                        .fixed(description, 256).u32(static_cast<uint32_t>(records)));
    for (const auto& m : masters) {
        rec.text("MAST", m.first);
        // The size of the master is a 64-bit number, stored as two words with the low one first.
        rec.add("DATA", Data().u32(static_cast<uint32_t>(m.second)).u32(static_cast<uint32_t>(m.second >> 32)));
    }
    return rec;
}

/// Every record of a file in the construction set's type order: the header
/// first, then the types in this order.
constexpr const char* kFileOrder[] = {
    "GMST", "GLOB", "CLAS", "FACT", "RACE", "SOUN", "SKIL", "MGEF", "SCPT", "REGN", "BSGN", "LTEX",
    "STAT", "DOOR", "MISC", "WEAP", "CONT", "SPEL", "CREA", "BODY", "LIGH", "ENCH", "NPC_", "ARMO",
    "CLOT", "REPA", "ACTI", "APPA", "LOCK", "PROB", "INGR", "BOOK", "ALCH", "LEVI", "LEVC", "CELL",
    "LAND", "PGRD", "SNDG", "DIAL"};

bool is_item(const std::string& t) {
    for (const char* i : kItemTypes)
        if (t == i) return true;
    return false;
}

/// Writes the master.
FileOut write_master(const World& w, const std::string& name) {
    FileOut f;
    f.name = name;
    int total = 0;
    // Adds up the records of each type, responses included. The header record is not among the
    // counts, so it is not part of the total either.
    for (const auto& c : w.counts) total += c.second;
    // An estimate that spares repeated copying while the file grows. A wrong value costs time or
    // memory but does not change the output.
    f.bytes.reserve(static_cast<size_t>(82e6 * w.scale) + (1 << 20));
    f.write(header(true, "A generated world: the record mix of a full game master", total, {}));
    for (const char* type : kFileOrder) {
        const std::string t(type);
        const int n = w.count(type);
        for (int i = 0; i < n; ++i) {
            if (t == "SKIL") f.write(make_skill(w, i));
            else if (t == "MGEF") f.write(make_effect(w, i));
            else if (t == "SNDG") f.write(make_sound_gen(w, i));
            else if (t == "SCPT") f.write(make_script(w, i));
            else if (t == "NPC_") f.write(make_npc(w, i));
            else if (t == "CREA") f.write(make_creature(w, i));
            else if (t == "CELL") f.write(make_cell(w, i));
            else if (t == "LAND") f.write(master_land(w, i));
            else if (t == "PGRD") f.write(master_pgrd(w, i));
            else if (t == "DIAL") {
                // The responses follow their topic directly, in chain order. That is why INFO does
                // not appear in the type order: it has no block of its own.
                const Topic& tp = w.topics[static_cast<size_t>(i)];
                f.write(make_dial(tp));
                for (int k = 0; k < static_cast<int>(tp.infos.size()); ++k) f.write(master_info(w, i, k));
            } else if (is_item(t)) f.write(make_item(w, type, i));
            else f.write(make_simple(w, type, i));
        }
    }
    return f;
}

// ---------------------------------------------------------------------------
// Plugins.

/// Replaces the data of the first subrecord with the tag (adds it if absent).
void set_sub(Rec& rec, const char* tag, Bytes data) {
    if (Sub* s = rec.find(tag)) s->data = std::move(data);
    else rec.add(tag, std::move(data));
}
/// Index of the first subrecord with the tag, or -1.
int sub_index(const Rec& rec, const char* tag) {
    // Gives a position, which can be used for inserting and erasing, where a pointer from find()
    // would not survive the change.
    for (size_t k = 0; k < rec.subs.size(); ++k)
        if (rec.subs[k].is(tag)) return static_cast<int>(k);
    return -1;
}

/// Records of one plugin, grouped by type so that they are written in the
/// construction set's order whatever order they are made in.
struct PluginRecords {
    std::map<std::string, std::vector<Rec>> byType;
    std::map<std::string, std::vector<Rec>> dialogue;  // topic name -> DIAL then INFOs
    // The topics in the order they were first used. The map alone would return them sorted by
    // name.
    std::vector<std::string> dialogueOrder;
    void add(Rec r) { byType[std::string(r.tag, 4)].push_back(std::move(r)); }
    std::vector<Rec>& topic(const Topic& t) {
        // The first request for a topic puts its DIAL record at the front, so responses pushed
        // afterwards follow it. The reference stays valid when other topics are added, as a map
        // does not move its values.
        auto it = dialogue.find(t.name);
        if (it != dialogue.end()) return it->second;
        dialogueOrder.push_back(t.name);
        std::vector<Rec>& v = dialogue[t.name];
        v.push_back(make_dial(t));
        return v;
    }
};

/// A plugin's change to an item: one of its fields picked by `field`.
void change_item(Rec& rec, int field, Rng& r) {
    const std::string t(rec.tag, 4);
    // The remainder selects the value (0), the weight (1) or the name (2). Since write_plugin
    // passes p + i, item 7 has its name changed by plugin 1, its value by plugin 2, its weight by
    // plugin 3 and its name again by plugin 4.
    if (field % 3 == 2) {
        set_sub(rec, "FNAM", Data().text(capitalised(word(r, 2)) + " of " + capitalised(word(r, 2))).b);
        return;
    }
    // The data subrecord: value is the second word in most layouts and the
    // weight the first; apparatus keeps them at 12 and 8, clothing a 16-bit
    // value at 8.
    for (Sub& s : rec.subs) {
        const char* data[] = {"MCDT", "WPDT", "AODT", "CTDT", "AADT", "LKDT", "PBDT", "IRDT", "BKDT", "ALDT", "RIDT"};
        bool isData = false;
        for (const char* d : data) isData = isData || s.is(d);
        if (!isData) continue;
        // The offsets must match the layouts in make_item. Data of a type not named here has the
        // weight at 0 and the value at 4.
        size_t weightAt = 0, valueAt = 4;
        if (s.is("AODT")) weightAt = 4, valueAt = 8;
        if (s.is("CTDT")) weightAt = 4, valueAt = 8;
        if (s.is("AADT")) weightAt = 8, valueAt = 12;
        if (field % 3 == 0) {
            // The clothing value has two bytes. The low one is set and the high one cleared, so
            // the new value is 1 to 250.
            if (s.is("CTDT")) s.data[valueAt] = static_cast<uint8_t>(r.range(1, 250)), s.data[valueAt + 1] = 0;
            else put_u32(s.data, valueAt, static_cast<uint32_t>(r.range(1, 5000)));
        } else {
            put_f32(s.data, weightAt, r.frange(0.1, 40));
        }
        return;
    }
}

/// A plugin's change to an NPC: one field picked by `field`, and at times its
/// inventory (an item added, one removed, a count changed).
void change_npc(const World& w, Rec& rec, int field, Rng& r, bool inventory) {
    Sub* npdt = rec.find("NPDT");
    switch (field % 5) {
    case 0:  // gold, the last word of both NPDT forms
        // Counting from the end reaches the gold in both forms: offset 8 of the 12-byte one and
        // offset 48 of the 52-byte one.
        if (npdt) put_u32(npdt->data, npdt->data.size() - 4, static_cast<uint32_t>(r.range(0, 3000)));
        break;
    case 1:  // level
        if (npdt) npdt->data[0] = static_cast<uint8_t>(r.range(1, 60)), npdt->data[1] = 0;
        break;
    case 2:
        set_sub(rec, "FNAM", Data().text(capitalised(word(r, 2)) + " " + capitalised(word(r, 3))).b);
        break;
    case 3:
        set_sub(rec, "CNAM", Data().text(r.pick(w.list("CLAS"))).b);
        break;
    default:
        if (Sub* ai = rec.find("AIDT")) ai->data[2] = static_cast<uint8_t>(r.range(0, 100));
    }
    if (!inventory) return;
    const int first = sub_index(rec, "NPCO");
    if (first < 0) return;
    int last = first;
    while (last + 1 < static_cast<int>(rec.subs.size()) && rec.subs[static_cast<size_t>(last) + 1].is("NPCO")) ++last;
    // The first entry keeps its item and gets another count. With entries A, B and C the steps
    // here lead to A with a new count, B, and a new D.
    put_u32(rec.subs[static_cast<size_t>(first)].data, 0, static_cast<uint32_t>(r.range(1, 20)));
    Sub added;
    std::memcpy(added.tag, "NPCO", 4);
    added.data = Data().i32(r.range(1, 3)).fixed(r.pick(w.items), 32).b;
    rec.subs.insert(rec.subs.begin() + last + 1, std::move(added));
    // The new entry went in behind the last one, so last still points at the master's entry. With
    // a single entry nothing is dropped, as that would remove the one whose count was just
    // changed.
    if (last > first) rec.subs.erase(rec.subs.begin() + last);  // drop one of the master's items
}

/// Edits a leveled list: an entry's level changed, two entries added and,
/// in longer lists, one removed.
void change_leveled(const World& w, Rec& rec, Rng& r) {
    const bool items = rec.tag[3] == 'I';
    const char* entry = items ? "INAM" : "CNAM";
    std::vector<std::pair<Bytes, Bytes>> entries;
    std::vector<Sub> head;
    // Takes the list apart into pairs of an entry and its level, plus everything else. INDX is
    // left out because the number of entries changes and is written again below.
    for (size_t k = 0; k < rec.subs.size(); ++k) {
        if (rec.subs[k].is(entry) && k + 1 < rec.subs.size()) {
            entries.emplace_back(rec.subs[k].data, rec.subs[k + 1].data);
            ++k;
        } else if (!rec.subs[k].is("INDX")) {
            head.push_back(rec.subs[k]);
        }
    }
    if (!entries.empty()) entries[0].second = Data().u16(static_cast<uint32_t>(r.range(1, 40))).b;
    // The position is at least 1, so the entry whose level was just changed stays. A list of 5
    // ends with 6 entries after the two additions, a list of 3 with 5.
    if (entries.size() > 3) entries.erase(entries.begin() + r.range(1, static_cast<int>(entries.size()) - 1));
    for (int k = 0; k < 2; ++k)
        entries.emplace_back(Data().text(items ? r.pick(w.items) : r.pick(w.list("CREA"))).b,
                             Data().u16(static_cast<uint32_t>(r.range(1, 30))).b);
    rec.subs = head;
    rec.add("INDX", Data().i32(static_cast<int32_t>(entries.size())));
    for (auto& e : entries) {
        rec.add(entry, e.first);
        rec.add("INTV", e.second);
    }
}

/// Makes plugin p (1-based).
FileOut write_plugin(const World& w, int p, int plugins, const std::string& name, const std::string& masterName,
                     uint64_t masterSize) {
    (void)plugins;
    // One stream per plugin feeds the sections below in turn. A draw added in one section changes
    // the later sections of that plugin, while the master and the other plugins stay as they are.
    Rng r(stream_seed(w.seed, kind("PLUG"), static_cast<uint64_t>(p)));
    const double s = w.scale;
    // Part of the IDs a plugin makes up, so that new records of different plugins do not collide
    // by accident: plugin 3 uses "p03_".
    const std::string tag = "p" + num(p, 2) + "_";
    PluginRecords out;

    // GMSTs: a shared set that every plugin sets, and some of its own.
    const int gmsts = w.count("GMST");
    for (int k = 0; k < scaled(20, s); ++k) {
        // The first few picks come from the shared order and are the same in each plugin. At scale
        // 1 these are 5 of the 20, and the other 15 are random.
        const int i = k < scaled(5, s) ? w.hotOrder[static_cast<size_t>(k)] % gmsts : r.below(gmsts);
        Rec rec = make_simple(w, "GMST", i);
        Sub& v = rec.subs[1];
        if (v.is("STRV")) v.data = Data().text(sentence(r, r.range(5, 40))).b;
        else if (v.is("INTV")) put_u32(v.data, 0, static_cast<uint32_t>(r.range(0, 900)));
        else put_f32(v.data, 0, r.frange(0, 20));
        out.add(std::move(rec));
    }

    // Items: a shared set whose fields the plugins change in turn (plugins p
    // and p + 3 change the same field), some of its own, and new ones.
    const int nItems = static_cast<int>(w.items.size());
    std::vector<int> itemPicks;
    for (int k = 0; k < scaled(40, s); ++k) itemPicks.push_back(w.hotOrder[static_cast<size_t>(100 + k)] % nItems);
    for (int k = 0; k < scaled(150, s); ++k) itemPicks.push_back(r.below(nItems));
    // Sorting brings equal picks together, which std::unique needs to remove them. Without this an
    // item picked twice would be made twice.
    std::sort(itemPicks.begin(), itemPicks.end());
    itemPicks.erase(std::unique(itemPicks.begin(), itemPicks.end()), itemPicks.end());
    std::vector<std::string> newItems;
    for (int i : itemPicks) {
        // Turns an index into the joined item list into a type and a number within it. At scale 1,
        // index 1950 passes 1,000 MISC and 900 WEAP and ends as ARMO number 50.
        int base = i;
        const char* type = nullptr;
        for (const char* t : kItemTypes) {
            const int n = w.count(t);
            if (base < n) {
                type = t;
                break;
            }
            base -= n;
        }
        Rec rec = make_item(w, type, base);
        change_item(rec, p + i, r);
        out.add(std::move(rec));
    }
    for (int k = 0; k < scaled(60, s); ++k) {
        const char* type = kItemTypes[r.below(11)];
        Rec rec = make_item(w, type, r.below(w.count(type)));
        const std::string id = tag + "new_" + std::string(type, 4) + "_" + num(k, 3);
        // A new item is a copy of a master item under another ID, so its other fields are
        // consistent with its type. The change in the next line keeps it from being an exact
        // double.
        rec.subs[0].data = Data().text(id).b;
        change_item(rec, k, r);
        newItems.push_back(id);
        out.add(std::move(rec));
    }
    // Returns a reference into one of the two lists, so newItems must not grow while a result is
    // in use. When there are no new items, no draw is spent on the chance.
    auto anyItem = [&]() -> const std::string& { return !newItems.empty() && r.chance(0.3) ? r.pick(newItems) : r.pick(w.items); };

    // NPCs: a shared set, each plugin changing one field of five (plugins p
    // and p + 5 change the same one), their own picks with inventory edits,
    // and new NPCs.
    const int nNpc = w.count("NPC_");
    std::vector<int> npcPicks;
    for (int k = 0; k < scaled(40, s); ++k) npcPicks.push_back(w.hotOrder[static_cast<size_t>(300 + k)] % nNpc);
    for (int k = 0; k < scaled(60, s); ++k) npcPicks.push_back(r.below(nNpc));
    std::sort(npcPicks.begin(), npcPicks.end());
    npcPicks.erase(std::unique(npcPicks.begin(), npcPicks.end()), npcPicks.end());
    for (int i : npcPicks) {
        Rec rec = make_npc(w, i);
        // The field depends on p alone, so one plugin makes the same kind of change to all its
        // NPCs. About half of them get an inventory edit as well.
        change_npc(w, rec, p, r, r.chance(0.5));
        out.add(std::move(rec));
    }
    std::vector<std::string> newNpcs;
    for (int k = 0; k < scaled(20, s); ++k) {
        Rec rec = make_npc(w, r.below(nNpc));
        const std::string id = tag + "npc_" + word(r, 2) + num(k, 3);
        rec.subs[0].data = Data().text(id).b;
        for (Sub& sub : rec.subs)
            if (sub.is("NPCO")) sub.data = Data().i32(r.range(1, 4)).fixed(anyItem(), 32).b;
        newNpcs.push_back(id);
        out.add(std::move(rec));
    }
    // Creatures and containers with changed inventories.
    for (int k = 0; k < scaled(15, s); ++k) {
        Rec rec = make_creature(w, r.below(w.count("CREA")));
        if (Sub* npdt = rec.find("NPDT")) put_u32(npdt->data, 40, static_cast<uint32_t>(r.range(20, 900)));
        rec.add("NPCO", Data().i32(1).fixed(anyItem(), 32));
        out.add(std::move(rec));
    }
    for (int k = 0; k < scaled(15, s); ++k) {
        Rec rec = make_simple(w, "CONT", r.below(w.count("CONT")));
        rec.add("NPCO", Data().i32(r.range(1, 5)).fixed(anyItem(), 32));
        out.add(std::move(rec));
    }

    // Leveled lists: shared ones and their own.
    const int nLevi = w.count("LEVI"), nLevc = w.count("LEVC");
    for (int k = 0; k < scaled(30, s); ++k) {
        // Each third list is a creature list, the others are item lists. The shared order is taken
        // modulo the count of the type concerned.
        const bool items = k % 3 != 2;
        const int i = k < scaled(6, s) ? w.hotOrder[static_cast<size_t>(500 + k)] % (items ? nLevi : nLevc)
                                       : r.below(items ? nLevi : nLevc);
        Rec rec = make_simple(w, items ? "LEVI" : "LEVC", i);
        change_leveled(w, rec, r);
        out.add(std::move(rec));
    }
    // Records of the same ID would appear twice when two picks coincide;
    // keep the first of each.
    for (auto& [type, recs] : out.byType) {
        std::vector<Rec> unique;
        std::vector<std::string> seen;
        for (Rec& rec : recs) {
            const int ni = sub_index(rec, type == "SCPT" ? "SCHD" : "NAME");
            // Reads the ID up to its terminating zero.
            std::string id = ni < 0 ? std::string() : std::string(reinterpret_cast<const char*>(rec.subs[static_cast<size_t>(ni)].data.data()));
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
            seen.push_back(id);
            unique.push_back(std::move(rec));
        }
        recs = std::move(unique);
    }

    // Scripts: a few changed, one new.
    for (int k = 0; k < scaled(8, s); ++k) {
        const int i = k < scaled(2, s) ? w.hotOrder[static_cast<size_t>(600 + k)] % w.count("SCPT") : r.below(w.count("SCPT"));
        Rec rec = make_script(w, i);
        Sub* tx = rec.find("SCTX");
        Sub* dt = rec.find("SCDT");
        if (tx && dt) {
            // The new line goes after the first line break, directly below the Begin line. The
            // compiled part grows by 16 bytes, and its length in the header is set to match.
            std::string src(tx->data.begin(), tx->data.end());
            const std::string line = "MessageBox \"" + sentence(r, 40) + "\"\n";
            src.insert(src.find('\n') + 1, line);
            tx->data.assign(src.begin(), src.end());
            for (int q = 0; q < 16; ++q) dt->data.push_back(static_cast<uint8_t>(r.next()));
            put_u32(rec.subs[0].data, 44, static_cast<uint32_t>(dt->data.size()));
        }
        bool dup = false;
        // Compares the whole SCHD. Two changes of the same script have the same name, variables
        // and compiled length, so their headers are equal and the second is dropped.
        for (const Rec& o : out.byType["SCPT"]) dup = dup || o.subs[0].data == rec.subs[0].data;
        if (!dup) out.add(std::move(rec));
    }

    // Land textures: some of the master's (same ID and index), two new ones
    // whose indices collide with those of the other plugins.
    std::vector<int> pluginTextures;  // plugin-local indices used by new land
    for (int k = 0; k < 3; ++k) {
        const int i = r.below(static_cast<int>(w.ltex.size()));
        bool dup = false;
        for (const Rec& o : out.byType["LTEX"]) dup = dup || o.subs[0].data == Data().text(w.ltex[static_cast<size_t>(i)]).b;
        if (dup) continue;
        out.add(make_simple(w, "LTEX", i));
        // Remembers the number under which this plugin's own land will use the texture.
        pluginTextures.push_back(i);
    }
    for (int k = 0; k < 2; ++k) {
        // Continues after the master's textures. With 100 of them the new ones are 100 and 101 in
        // each plugin, under different IDs, so a merge has to renumber them along with the land
        // that uses them.
        const int index = static_cast<int>(w.ltex.size()) + k;
        const std::string id = tag + "tx_" + word(r, 2);
        Rec rec("LTEX");
        rec.text("NAME", id).add("INTV", Data().i32(index)).text("DATA", id + ".dds");
        out.add(std::move(rec));
        pluginTextures.push_back(index);
    }

    // Cells changed: references moved, changed, deleted, and new ones, some
    // with object indices that collide with the cell's own. A few cells are
    // shared by every plugin.
    const int nCells = static_cast<int>(w.cells.size());
    std::vector<int> cellPicks;
    for (int k = 0; k < scaled(5, s); ++k) cellPicks.push_back(w.hotOrder[static_cast<size_t>(700 + k)] % nCells);
    for (int k = 0; k < scaled(35, s); ++k) cellPicks.push_back(r.below(nCells));
    std::sort(cellPicks.begin(), cellPicks.end());
    cellPicks.erase(std::unique(cellPicks.begin(), cellPicks.end()), cellPicks.end());
    // Runs on through all cells of the plugin, changed and new, so an index taken from it is not
    // handed out twice.
    uint32_t ownIndex = 1;
    const uint32_t fromMaster = 1u << 24;
    for (int c : cellPicks) {
        // The head is the master's own, unchanged, so the difference lies in the references.
        Rec rec = cell_head(w, c);
        std::vector<Ref> refs = cell_refs(w, c);
        const int n = static_cast<int>(refs.size());
        std::vector<Ref> changed;
        std::vector<int> used;
        // Gives a reference not yet used in this cell, so none is moved and deleted at once. After
        // eight hits on used ones it returns -1, and the caller skips that change.
        auto pickRef = [&]() {
            for (int tries = 0; tries < 8; ++tries) {
                int k = r.below(n);
                if (std::find(used.begin(), used.end(), k) == used.end()) {
                    used.push_back(k);
                    return k;
                }
            }
            return -1;
        };
        for (int q = r.range(5, 15); q > 0; --q) {  // moved
            const int k = pickRef();
            if (k < 0) continue;
            // A copy of the master's reference. The base object stays the same, and the high byte
            // set in the next line says that it is the master's reference and not a new one.
            Ref f = refs[static_cast<size_t>(k)];
            f.word |= fromMaster;
            f.pos[0] += r.frange(-400, 400);
            f.pos[1] += r.frange(-400, 400);
            f.pos[5] = r.frange(0, 6.28);
            changed.push_back(f);
        }
        for (int q = r.range(1, 5); q > 0; --q) {  // scaled or given an owner
            const int k = pickRef();
            if (k < 0) continue;
            Ref f = refs[static_cast<size_t>(k)];
            f.word |= fromMaster;
            if (r.chance(0.5)) f.scale = r.frange(0.5, 2);
            else f.owner = r.pick(w.list("NPC_"));
            changed.push_back(f);
        }
        if (r.chance(0.4)) {  // deleted
            const int k = pickRef();
            if (k >= 0) {
                Ref f = refs[static_cast<size_t>(k)];
                f.word |= fromMaster;
                f.deleted = true;
                changed.push_back(f);
            }
        }
        const CellInfo& ci = w.cells[static_cast<size_t>(c)];
        int added = 0;
        std::vector<uint32_t> taken;  // object indices of this cell's new references
        for (int q = r.range(5, 20); q > 0; --q, ++added) {  // new
            Ref f;
            // Every fourth new reference reuses an object index of the cell.
            f.word = q % 4 == 0 ? refs[static_cast<size_t>(r.below(n))].word : ownIndex++;
            while (std::find(taken.begin(), taken.end(), f.word) != taken.end()) f.word = ownIndex++;
            // Remembered so that later new references of this cell avoid it. An index reused from
            // the master may be shared with the master's reference, but two new references in one
            // cell must differ.
            taken.push_back(f.word);
            f.base = q % 5 == 0 && !newItems.empty() ? r.pick(newItems) : r.pick(w.list("STAT"));
            if (ci.interior) {
                for (int a = 0; a < 3; ++a) f.pos[a] = r.frange(-3000, 3000);
            } else {
                f.pos[0] = ci.x * 8192.0f + r.frange(0, 8192);
                f.pos[1] = ci.y * 8192.0f + r.frange(0, 8192);
                f.pos[2] = r.frange(0, 2000);
            }
            changed.push_back(f);
        }
        // Counts the new references and not the changed ones, and stands before both groups. The
        // changed ones are appended first, then the new ones.
        if (added > 0) rec.add("NAM0", Data().u32(static_cast<uint32_t>(added)));
        for (const Ref& f : changed) f.append_to(rec);
        out.add(std::move(rec));
    }

    // New cells: exterior cells with land and path grids in an area of the
    // plugin's own beyond the master's, and interiors reached by doors.
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(w.count("LAND"))))) / 2 + 4;
    for (int k = 0; k < scaled(6, s); ++k) {
        // Each plugin has a strip four cells wide, and plugins are arranged eight to a band. At
        // scale 1, cell 5 of plugin 10 is at x = 23 + 8 + 1 = 32 and y = 8 + 1 - 40 = -31.
        const int x = side + (p % 8) * 4 + k % 4, y = (p / 8) * 8 + k / 4 - 40;
        Rec cell("CELL");
        cell.text("NAME", k == 0 ? capitalised(word(r, 2)) + " " + tag : std::string());
        cell.add("DATA", Data().u32(0).i32(x).i32(y)).text("RGNN", r.pick(w.list("REGN")))
            .add("NAM5", Data().u32(static_cast<uint32_t>(r.next() & 0xffffff)));
        const int nrefs = r.range(20, 60);
        cell.add("NAM0", Data().u32(static_cast<uint32_t>(nrefs)));
        for (int q = 0; q < nrefs; ++q) {
            Ref f;
            f.word = ownIndex++;
            f.base = r.pick(w.list("STAT"));
            f.pos[0] = x * 8192.0f + r.frange(0, 8192);
            f.pos[1] = y * 8192.0f + r.frange(0, 8192);
            f.pos[2] = r.frange(0, 2000);
            f.append_to(cell);
        }
        // Has to be read before the cell is moved into the output in the next line. The path grid
        // below needs it.
        const std::string cellName(reinterpret_cast<const char*>(cell.subs[0].data.data()));
        out.add(std::move(cell));
        // Uses the plugin's texture numbers, which include the two that other plugins use for
        // textures of their own.
        out.add(make_land(x, y, stream_seed(w.seed, kind("PLND"), static_cast<uint64_t>(p) * 1000 + k), pluginTextures));
        if (k % 2 == 0) {
            Rng gr(stream_seed(w.seed, kind("PPGR"), static_cast<uint64_t>(p) * 1000 + k));
            Grid g;
            for (int q = 0; q < 20; ++q) g.add(x * 8192 + gr.below(8192), y * 8192 + gr.below(8192), gr.range(0, 900));
            for (int q = 1; q < 20; ++q) g.connect(q, gr.below(q));
            out.add(grid_record(cellName, x, y, g));
        }
    }
    for (int k = 0; k < scaled(3, s); ++k) {
        Rec cell("CELL");
        cell.text("NAME", capitalised(word(r, 2)) + ", " + tag + "room " + num(k, 2));
        cell.add("DATA", Data().u32(1).i32(0).i32(0))
            .add("AMBI", Data().u32(0x202020).u32(0x404040).u32(0x101010).f32(0.5f));
        const int nrefs = r.range(30, 80);
        cell.add("NAM0", Data().u32(static_cast<uint32_t>(nrefs)));
        for (int q = 0; q < nrefs; ++q) {
            Ref f;
            f.word = ownIndex++;
            // The first reference is a door, then multiples of seven are NPCs and multiples of
            // three items. The tests run in this order, so reference 21 is an NPC.
            f.base = q == 0 ? r.pick(w.list("DOOR")) : q % 7 == 0 && !newNpcs.empty() ? r.pick(newNpcs) : q % 3 == 0 ? anyItem() : r.pick(w.list("STAT"));
            if (q == 0) door_to(w, r, f);
            for (int a = 0; a < 3; ++a) f.pos[a] = r.frange(-2000, 2000);
            f.append_to(cell);
        }
        out.add(std::move(cell));
    }

    // Path grids extended: new points joined to the master's.
    std::vector<int> gridsDone;
    for (int k = 0; k < scaled(15, s); ++k) {
        const int i = k < scaled(3, s) ? w.hotOrder[static_cast<size_t>(800 + k)] % w.count("PGRD") : r.below(w.count("PGRD"));
        if (std::find(gridsDone.begin(), gridsDone.end(), i) != gridsDone.end()) continue;
        gridsDone.push_back(i);
        const CellInfo& c = w.cells[static_cast<size_t>(w.pgrdCell[static_cast<size_t>(i)])];
        // Starts from the master's grid with its points in the same order. New points are added at
        // the end, so the numbers in existing links stay right.
        Grid g = pgrd_grid(w, i);
        const int n = static_cast<int>(g.points.size());
        for (int q = r.range(3, 12); q > 0; --q) {
            // Refers into the list that add() extends. Its values are read for the arguments
            // before the list grows, and it must not be used after the call.
            const auto& near = g.points[static_cast<size_t>(r.below(n))];
            const int a = g.add(near[0] + r.range(-600, 600), near[1] + r.range(-600, 600), near[2] + r.range(-50, 50));
            // Joins the new point to one of the master's, so it can be reached. The second link
            // may also lead to a point added earlier in this loop.
            g.connect(a, r.below(n));
            if (r.chance(0.5)) g.connect(a, r.below(a));
        }
        out.add(grid_record(c.name, c.interior ? 0 : c.x, c.interior ? 0 : c.y, g));
    }

    // Dialogue: responses inserted into existing chains (some topics shared
    // by every plugin), responses with new text, and new topics.
    const int nTopics = static_cast<int>(w.topics.size());
    for (int k = 0; k < scaled(60, s); ++k) {
        // The shared picks fall on few topics: at scale 1, the first 20 insertions go to 5 topics,
        // four tries each. Several plugins therefore insert into the same chains.
        const int ti = k < scaled(20, s) ? w.hotOrder[static_cast<size_t>(900 + k % scaled(5, s))] % nTopics : r.below(nTopics);
        const Topic& t = w.topics[static_cast<size_t>(ti)];
        const int n = static_cast<int>(t.infos.size());
        const int at = r.below(n);  // insert after response `at`
        const std::string prev = t.infos[static_cast<size_t>(at)];
        const std::string next = at + 1 < n ? t.infos[static_cast<size_t>(at) + 1] : std::string();
        const std::string id = response_id(r) + tag.substr(1, 2);
        std::vector<Rec>& v = out.topic(t);
        bool taken = false;  // another insertion of this plugin after the same response
        // Looks for a response already written with the same predecessor. A second one would claim
        // the same place in the chain, so it is skipped. The topic record is compared too, but its
        // second subrecord is the one-byte type and does not match.
        for (const Rec& o : v) taken = taken || (o.subs.size() > 1 && o.subs[1].data == Data().text(prev).b);
        if (taken) continue;
        v.push_back(make_info(w, t, id, prev, next, stream_seed(w.seed, kind("PINF"), static_cast<uint64_t>(p) * 100000 + k)));
        if (r.chance(0.5)) {  // the neighbours as the editor saves them, relinked
            Rec before = master_info(w, ti, at);
            // NNAM is the third subrecord. The response before the insertion now names the new one
            // as its successor, which closes the link from that side.
            before.subs[2].data = Data().text(id).b;
            v.push_back(std::move(before));
        }
    }
    for (int k = 0; k < scaled(30, s); ++k) {
        const int ti = r.below(nTopics);
        const Topic& t = w.topics[static_cast<size_t>(ti)];
        const int at = r.below(static_cast<int>(t.infos.size()));
        std::vector<Rec>& v = out.topic(t);
        bool taken = false;
        // Skips a response this plugin has already written, for instance as the relinked neighbour
        // above, as it would otherwise appear twice under one ID.
        for (const Rec& o : v) taken = taken || o.subs[0].data == Data().text(t.infos[static_cast<size_t>(at)]).b;
        if (taken) continue;
        Rec rec = master_info(w, ti, at);
        set_sub(rec, "NAME", Data().text(sentence(r, r.range(40, 300))).b);
        v.push_back(std::move(rec));
    }
    for (int k = 0; k < scaled(5, s); ++k) {
        Topic t;
        t.name = tag + word(r, 2) + " " + word(r, 1);
        t.type = k == 0 ? 4 : 0;
        std::vector<Rec>& v = out.topic(t);
        const int n = r.range(3, 10);
        std::vector<std::string> ids;
        // The IDs are made before the records, because each record names the one after it.
        for (int q = 0; q < n; ++q) ids.push_back(response_id(r) + tag.substr(1, 2));
        for (int q = 0; q < n; ++q)
            v.push_back(make_info(w, t, ids[static_cast<size_t>(q)], q > 0 ? ids[static_cast<size_t>(q) - 1] : "",
                                  q + 1 < n ? ids[static_cast<size_t>(q) + 1] : "",
                                  stream_seed(w.seed, kind("PNTI"), static_cast<uint64_t>(p) * 100000 + k * 100 + q)));
    }

    // The file: header, then the records in type order, then dialogue.
    int total = 0;
    for (const auto& [type, recs] : out.byType) total += static_cast<int>(recs.size());
    for (const auto& [topic, recs] : out.dialogue) total += static_cast<int>(recs.size());
    FileOut f;
    f.name = name;
    f.write(header(false, "Generated plugin " + std::to_string(p), total, {{masterName, masterSize}}));
    for (const char* type : kFileOrder) {
        // Looked up in the fixed type order, since the map itself is sorted by name. Types the
        // plugin did not touch are skipped, and dialogue follows at the end.
        auto it = out.byType.find(type);
        if (it != out.byType.end())
            for (const Rec& rec : it->second) f.write(rec);
    }
    for (const std::string& topic : out.dialogueOrder)
        for (const Rec& rec : out.dialogue[topic]) f.write(rec);
    return f;
}

// ---------------------------------------------------------------------------
// Entry points.

/// What to generate.
struct Options {
    double scale = 1;
    int plugins = 10;
    uint64_t seed = 1;
    std::string masterName = "World.esm";
};

/// The name of plugin p (1-based).
std::string plugin_name(int p) { return "Plugin_" + num(p, 3) + ".esp"; }

/// Makes the master and the plugins, handing each file to `sink` as soon as
/// it is complete (the master first).
void generate(const Options& o, const std::function<void(FileOut&)>& sink) {
    // The plugins are made from the same world as the master, so the names and indices they refer
    // to exist in it.
    World w = make_world(o.seed, o.scale);
    uint64_t masterSize = 0;
    {
        // The inner block frees the master before the first plugin is made. Only its size is kept,
        // for the plugin headers. The sink has to finish with a file during the call, as the file
        // is gone afterwards.
        FileOut m = write_master(w, o.masterName);
        masterSize = m.bytes.size();
        sink(m);
    }
    for (int p = 1; p <= o.plugins; ++p) {
        FileOut f = write_plugin(w, p, o.plugins, plugin_name(p), o.masterName, masterSize);
        sink(f);
    }
}

/// The one-cell test: a master "BigCell.esm" whose one interior cell holds n
/// references, and a plugin "BigCell.esp" that moves a quarter of them (same
/// object index, master byte 1) and adds another quarter of new references
/// of its own base objects, whose object indices collide with the master's.
void generate_big_cell(int n, uint64_t seed, const std::function<void(FileOut&)>& sink) {
    Rng r(stream_seed(seed, kind("BIGC"), static_cast<uint64_t>(n)));
    const int statics = 200;
    auto base = [](const char* prefix, int i) { return std::string(prefix) + num(i, 4); };
    std::vector<Ref> refs(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        Ref& f = refs[static_cast<size_t>(k)];
        f.word = static_cast<uint32_t>(k + 1);
        f.base = base("in_big_piece_", r.below(statics));
        for (int a = 0; a < 3; ++a) f.pos[a] = r.frange(-20000, 20000);
        f.pos[5] = r.frange(0, 6.28);
        if (r.chance(0.15)) f.scale = r.frange(0.5, 2);
    }
    auto cell = [](const std::vector<Ref>& list, uint32_t nam0) {
        Rec c("CELL");
        c.text("NAME", "Big Hall, Everything In It");
        c.add("DATA", Data().u32(1).i32(0).i32(0)).add("AMBI", Data().u32(0x303030).u32(0x606060).u32(0x101010).f32(0.5f));
        // With a count of 0 the subrecord is left out.
        if (nam0) c.add("NAM0", Data().u32(nam0));
        for (const Ref& f : list) f.append_to(c);
        return c;
    };
    FileOut m;
    m.name = "BigCell.esm";
    m.write(header(true, "One cell with many references", statics + 1, {}));
    for (int i = 0; i < statics; ++i) m.write(Rec("STAT").text("NAME", base("in_big_piece_", i)).text("MODL", "x\\big.nif"));
    m.write(cell(refs, static_cast<uint32_t>(n)));
    // Taken after the last record is written, since the plugin's header records the finished size.
    const uint64_t masterSize = m.bytes.size();
    sink(m);

    std::vector<Ref> changes;
    std::vector<int> order(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) order[static_cast<size_t>(k)] = k;
    // Shuffles the indices so that the first quarter is a random choice without repeats, and no
    // reference is moved twice.
    for (int k = n - 1; k > 0; --k) std::swap(order[static_cast<size_t>(k)], order[static_cast<size_t>(r.below(k + 1))]);
    for (int k = 0; k < n / 4; ++k) {
        Ref f = refs[static_cast<size_t>(order[static_cast<size_t>(k)])];
        f.word |= 1u << 24;
        f.pos[0] += r.frange(-300, 300);
        f.pos[1] += r.frange(-300, 300);
        changes.push_back(f);
    }
    const int newStatics = 50;
    for (int k = 0; k < n / 4; ++k) {
        Ref f;
        // Numbers from 1 with a high byte of 0: the same indices as the master's first references,
        // but meant as the plugin's own. With 1,000 references, 250 are moved and 250 are added
        // with the indices 1 to 250.
        f.word = static_cast<uint32_t>(k + 1);
        f.base = base("in_added_piece_", r.below(newStatics));
        for (int a = 0; a < 3; ++a) f.pos[a] = r.frange(-20000, 20000);
        changes.push_back(f);
    }
    FileOut p;
    p.name = "BigCell.esp";
    p.write(header(false, "Moves and adds references of the big cell", newStatics + 1, {{m.name, masterSize}}));
    for (int i = 0; i < newStatics; ++i) p.write(Rec("STAT").text("NAME", base("in_added_piece_", i)).text("MODL", "x\\added.nif"));
    p.write(cell(changes, static_cast<uint32_t>(n / 4)));
    sink(p);
}

/// The number of master records of each type the generator makes at a scale.
std::map<std::string, int> master_counts(double scale, uint64_t seed = 1) {
    // Builds the world instead of scaling the table, because make_world raises some counts. The
    // header is entered as well, as FileOut::counts includes it.
    World w = make_world(seed, scale);
    std::map<std::string, int> c = w.counts;
    c["TES3"] = 1;
    return c;
}

}  // namespace worldgen

#ifndef QW_WORLDGEN_NO_MAIN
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
    // The seed is the fourth argument in both forms: after folder, scale and plugins, or after the
    // option, the number of references and the folder.
    if (argc > (bigCell ? 4 : 4)) o.seed = std::strtoull(argv[4], nullptr, 10);
    // Written as a negated comparison so that a NaN from strtod is refused too. Text that is not a
    // number gives 0 and is refused as well. At least 4 references are needed for a quarter of
    // them to be one.
    if (!(o.scale > 0) || o.scale > 100 || o.plugins < 0 || o.plugins > 999 ||
        (bigCell && (references < 4 || references > 1000000))) {
        std::fprintf(stderr, "Scale must be above 0 and at most 100, plugins from 0 to 999, references from 4 to 1000000\n");
        return 2;
    }
    // The result is ignored because the folder may exist already. If it could not be made, opening
    // the first file fails and is reported there.
    mkdir(folder.c_str(), 0777);
    bool ok = true;
    const std::function<void(worldgen::FileOut&)> sink = [&](worldgen::FileOut& f) {
        const std::string path = folder + "/" + f.name;
        std::FILE* out = std::fopen(path.c_str(), "wb");
        // The result of fclose counts as well, since buffered data may reach the disk only then
        // and a full disk would show up there.
        if (!out || std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) != f.bytes.size() || std::fclose(out) != 0) {
            std::fprintf(stderr, "Cannot write %s\n", path.c_str());
            // Only this file is given up. The generator goes on with the next one, and the program
            // ends with 1.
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
#endif
