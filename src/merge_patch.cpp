// The conflict patch (--patch). The engines load every input and then the
// patch; for each record they use the version of the last file that has it.
// So the patch needs exactly the records whose merged form differs from the
// last input's version, each complete, and nothing the engines combine
// across files themselves (cell references, dialogue responses).
//
// The last versions are learnt by reading the inputs again when the patch is
// written: nothing has to be kept while loading, the option works wherever
// it stands, and what is compared is what the files hold (before the merge,
// the clash renames or the reader's name fix-ups touch anything).
#include "merge_patch.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "esm_readwrite_fixup.h"
#include "settings.h"
#include "merge_fixscript.h"
#include "sort.h"
#include "subrecord.h"

namespace {

constexpr Tag kAI_A("AI_A"), kAI_E("AI_E"), kAI_F("AI_F"), kAI_T("AI_T"), kAI_W("AI_W"), kANAM("ANAM"),
    kARMO("ARMO"), kCELL("CELL"), kCLOT("CLOT"), kCNAM("CNAM"), kCNDT("CNDT"), kDATA("DATA"), kDNAM("DNAM"),
    kDODT("DODT"), kFACT("FACT"), kFRMR("FRMR"), kINAM("INAM"), kINDX("INDX"), kINFO("INFO"),
    kINTV("INTV"), kLAND("LAND"), kLEVC("LEVC"), kLEVI("LEVI"), kLTEX("LTEX"), kMAST("MAST"), kMVRF("MVRF"),
    kNAM0("NAM0"), kNPCO("NPCO"), kNPCS("NPCS"), kNPC_("NPC_"), kPGRC("PGRC"), kPGRD("PGRD"), kPGRP("PGRP"),
    kREGN("REGN"), kSCDT("SCDT"), kSNAM("SNAM"), kTES3("TES3"), kVTEX("VTEX"), kWEAP("WEAP");

// Classes of subrecords whose relative order carries meaning together: an
// actor's AI packages (their order is their priority; a CNDT belongs to the
// escort or follow package before it), and its travel destinations (a DNAM
// names the cell of the DODT before it).
const uint32_t kClassAi = Tag("AI__").value();
const uint32_t kClassTravel = Tag("DEST").value();
const uint32_t kClassGrid = Tag("GRID").value();

/// A 64-bit hash fed piece by piece, eight bytes at a step, finished with a
/// mix so that close inputs spread. Only compared within one run.
struct Hasher {
    uint64_t h = 0x9e3779b97f4a7c15ull;
    void step(uint64_t v) {
        h ^= v;
        h *= 0xff51afd7ed558ccdull;
        h = (h << 31) | (h >> 33);
    }
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        step(n);
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t v;
            std::memcpy(&v, b + i, 8);
            step(v);
        }
        if (i < n) {
            uint64_t v = 0;
            std::memcpy(&v, b + i, n - i);
            step(v ^ 0x0100000000000000ull);
        }
    }
    void word(uint64_t v) { step(v); }
    uint64_t done() const {
        uint64_t x = h;
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ull;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebull;
        x ^= x >> 31;
        return x;
    }
};

/// The hash of a text, case folded.
uint64_t folded_hash(std::string_view text) {
    const std::string folded = folded_text(text);
    Hasher h;
    h.bytes(folded.data(), folded.size());
    return h.done();
}

/// One counted top-level block of a record: its order class, its place
/// within the class (its position, or its own hash where the order carries
/// no meaning) and its hash.
struct Entry {
    uint32_t cls;
    uint64_t order;
    uint64_t hash;
    bool operator<(const Entry& o) const { return cls != o.cls ? cls < o.cls : order < o.order; }
};

bool is_ai_package(Tag t) { return t == kAI_A || t == kAI_E || t == kAI_F || t == kAI_T || t == kAI_W; }

/// The order class of a top-level subrecord of a record of type `type`.
uint32_t order_class(Tag type, Tag tag) {
    if (is_ai_package(tag) || (tag == kCNDT && type != kCELL)) return kClassAi;
    if (tag == kDODT || tag == kDNAM) return kClassTravel;
    return tag.value();
}

/// True where the entries of a tag form a set whose order carries no
/// meaning: carried items, spells, leveled list entries, region sounds,
/// faction reactions, the body parts of armour and clothing.
bool unordered(Tag type, Tag tag) {
    if (tag == kNPCO || tag == kNPCS) return true;
    if ((type == kLEVI && tag == kINAM) || (type == kLEVC && tag == kCNAM)) return true;
    if (type == kREGN && tag == kSNAM) return true;
    if (type == kFACT && tag == kANAM) return true;
    return (type == kARMO || type == kCLOT) && tag == kINDX;
}

/// True for a cell's subrecords that are no part of the cell itself: the
/// references (with their moved-reference marks) and the reference count.
bool cell_reference_part(Tag tag) { return tag == kFRMR || tag == kMVRF || tag == kCNDT || tag == kNAM0; }

/// True for top-level subrecords that a record's content leaves out: counts
/// that the writer makes, file-local numbers, and what --no_script drops.
bool left_out_of_content(Tag type, Tag tag, bool withoutScriptData) {
    if (type == kCELL && cell_reference_part(tag)) return true;
    if ((type == kLEVI || type == kLEVC) && tag == kINDX) return true;
    if (type == kLTEX && tag == kINTV) return true;
    return withoutScriptData && tag == kSCDT;
}

/// Hashes a VTEX by the IDs of the textures its numbers name.
void hash_land_textures(Hasher& h, const SubRecord& s, const PatchTextureNames& textures) {
    for (uint32_t i = 0; i + 1 < s.size; i += 2) {
        int16_t v;
        std::memcpy(&v, s.data + i, 2);
        if (v == 0) {
            h.word(0);
            continue;
        }
        auto it = textures.byNumber.find(int32_t(v) - 1);
        if (it != textures.byNumber.end()) {
            h.word(it->second);
        } else {
            h.word(0x23);  // a number no texture of the file has: kept as it is
            h.word(static_cast<uint16_t>(v));
        }
    }
}

/// The hash of one point of a path grid: its place and its flag byte (the
/// connection count and the padding are no part of it).
uint64_t grid_point_hash(const uint8_t* p) {
    Hasher h;
    h.bytes(p, 13);
    return h.done();
}

/// A path grid as a graph: its points and its connections as sets, so that
/// the same graph with the points or connections in another order (as a
/// merge of grids writes it) compares equal.
uint64_t grid_hash(const SubRecord* points, const SubRecord* connections) {
    std::vector<uint64_t> keys;
    if (points && points->data)
        for (uint32_t at = 0; at + 16 <= points->size; at += 16) keys.push_back(grid_point_hash(points->data + at));
    std::vector<std::pair<uint64_t, uint64_t>> edges;
    if (points && points->data && connections && connections->data) {
        uint32_t next = 0;  // the next PGRC entry
        const uint32_t entries = connections->size / 4;
        for (size_t j = 0; j < keys.size(); ++j) {
            const uint8_t count = points->data[j * 16 + 13];
            for (uint8_t k = 0; k < count && next < entries; ++k, ++next) {
                int32_t c;
                std::memcpy(&c, connections->data + size_t(next) * 4, 4);
                if (c < 0 || static_cast<size_t>(c) >= keys.size() || static_cast<size_t>(c) == j) continue;
                edges.emplace_back(std::min(keys[j], keys[size_t(c)]), std::max(keys[j], keys[size_t(c)]));
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    Hasher h;
    h.word(keys.size());
    for (uint64_t k : keys) h.word(k);
    h.word(edges.size());
    for (const auto& e : edges) {
        h.word(e.first);
        h.word(e.second);
    }
    return h.done();
}

/// The first top-level subrecord with the tag that counts (written).
const SubRecord* counted(const Record& r, Tag tag) {
    for (const SubRecord& s : r.subRecords)
        if (s.type == tag && s.topLevel && s.writeState == 0) return &s;
    return nullptr;
}

/// The first HEDR's fields the patch header settles: file type, author,
/// description.
struct HeaderFields {
    bool known = false;
    uint8_t fileType[4] = {0};
    uint8_t author[32] = {0};
    uint8_t description[256] = {0};
};

/// Field i of a HEDR when it lies wholly inside its data with `width` bytes.
uint8_t* hedr_field(SubRecord* hedr, int i, size_t width) {
    if (!hedr || !hedr->data) return nullptr;
    uint8_t* p = field_pointer(hedr, i);
    if (!p || p < hedr->data || p + width > hedr->data + hedr->size) return nullptr;
    return p;
}

/// The fields of the record's first HEDR (known only when all three lie
/// inside its data).
HeaderFields header_fields(Record* header) {
    HeaderFields f;
    SubRecord* hedr = header ? find_subrecord(header, "HEDR") : nullptr;
    uint8_t* type = hedr_field(hedr, 1, 4);
    uint8_t* author = hedr_field(hedr, 2, 32);
    uint8_t* description = hedr_field(hedr, 3, 256);
    if (!type || !author || !description) return f;
    f.known = true;
    std::memcpy(f.fileType, type, 4);
    std::memcpy(f.author, author, 32);
    std::memcpy(f.description, description, 256);
    return f;
}

/// Runs work(from, to) over [0, count) in stretches on up to eight threads
/// (one when `large` is false); the stretches are disjoint, so results
/// stored by position come out as one thread would make them.
template <typename Work>
void in_ranges(size_t count, bool large, const Work& work) {
    const size_t machine = std::thread::hardware_concurrency();
    const size_t parts = large ? std::min<size_t>(8, machine ? machine : 1) : 1;
    run_in_stretches(count, parts, [&](size_t, size_t from, size_t to) { work(from, to); });
}

/// One input of the run as the patch header lists it.
struct InputFile {
    std::string name;  // base name
    uint64_t size = 0;
};

/// The bytes of a regular file, mapped.
struct FileImage {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    void* map = nullptr;

    FileImage() = default;
    FileImage(const FileImage&) = delete;
    FileImage& operator=(const FileImage&) = delete;
    ~FileImage() {
        if (map) munmap(map, size);
    }
    /// False when the file cannot be opened or mapped; an empty file maps
    /// to no bytes.
    bool load(const char* path) {
        std::FILE* f = std::fopen(path, "rb");
        if (!f) return false;
        struct stat st {};
        bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
        if (ok && st.st_size > 0) {
            void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fileno(f), 0);
            ok = m != MAP_FAILED;
            if (ok) {
                map = m;
                bytes = static_cast<const uint8_t*>(m);
                size = static_cast<size_t>(st.st_size);
            }
        }
        std::fclose(f);
        return ok;
    }
};

uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/// Parses the record at `off` of the image on its own, as the reader does.
std::unique_ptr<Record> parse_at(const FileImage& image, size_t off) {
    const size_t avail = std::min<size_t>(size_t(load_u32(image.bytes + off + 4)) + 16, image.size - off);
    int32_t largest = 0;
    return record_parse(image.bytes + off, avail, largest, 0);
}

/// What the patch learns from one input: the content of each of its records
/// (but dialogue responses) in file order, its name and size, and its
/// header's fields.
struct InputVersions {
    bool isData = false;  // a TES3 file
    InputFile file;
    HeaderFields header;
    std::vector<std::pair<std::string, uint64_t>> records;
};

/// Reads an input again, record by record: each record is parsed as the
/// reader parses it, reduced to its content and let go, so that no second
/// copy of a large master is built beside the merged data. The records are
/// parsed on several threads for a large file; their order is kept. What
/// reading prints (it was shown when the file was loaded) is held back and
/// thrown away, and the NPCs are not counted again.
InputVersions learn_input(const char* path, const FileImage& image) {
    InputVersions in;
    if (image.size < 16 || std::memcmp(image.bytes, "TES3", 4) != 0) return in;
    in.isData = true;
    in.file.name = std::string(base_name(path)).substr(0, 79);
    in.file.size = image.size;

    // The pages of the file are handed back as they are done with, so that
    // a large master does not stay resident beside the merged data (a page
    // read again is only mapped again).
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    constexpr size_t kReleaseStep = size_t(1) << 20;
    const auto release = [&](size_t& from, size_t to) {
        to = to / page * page;
        if (!image.map || to < from + kReleaseStep) return;
        madvise(const_cast<uint8_t*>(image.bytes) + from, to - from, MADV_DONTNEED);
        from = to;
    };

    std::vector<size_t> offsets, textureOffsets;
    size_t walked = 0;
    for (size_t off = 0; off + 16 <= image.size;) {
        offsets.push_back(off);
        if (std::memcmp(image.bytes + off, "LTEX", 4) == 0) textureOffsets.push_back(off);
        off += std::min<size_t>(size_t(load_u32(image.bytes + off + 4)) + 16, image.size - off);
        release(walked, off);
    }

    // The reader's settings that change what it reads are not wanted: the
    // patch compares what the files hold.
    struct PlainReading {
        int ammoDamage = g_settings.ammoDamage, excludeUnchanged = g_settings.excludeUnchanged,
            printEsmClash = g_settings.printEsmClash;
        PlainReading() { g_settings.ammoDamage = g_settings.excludeUnchanged = g_settings.printEsmClash = 0; }
        ~PlainReading() {
            g_settings.ammoDamage = ammoDamage;
            g_settings.excludeUnchanged = excludeUnchanged;
            g_settings.printEsmClash = printEsmClash;
        }
    } plain;

    HeldOutput held;
    output_hold(&held);
    {
        std::unique_ptr<Record> header = parse_at(image, 0);
        in.header = header_fields(header.get());
    }
    // Land texture numbers first: land may come before the textures it uses.
    PatchTextureNames textures;
    for (size_t off : textureOffsets) {
        std::unique_ptr<Record> r = parse_at(image, off);
        const SubRecord* intv = counted(*r, kINTV);
        // Named as the land texture lists name them (79 characters at most).
        if (intv && intv->size == 4)
            textures.byNumber.emplace(int32_t(load_u32(intv->data)), folded_hash(std::string_view(r->id, strnlen(r->id, 79))));
    }
    output_hold(nullptr);

    const size_t count = offsets.size();
    in.records.resize(count);
    const auto work = [&](size_t from, size_t to) {
        HeldOutput mine;
        output_hold(&mine);
        size_t released = from < count ? (offsets[from] + page - 1) / page * page : 0;
        for (size_t k = from; k < to; ++k) {
            const uint8_t* tag = image.bytes + offsets[k];
            if (k > 0 && std::memcmp(tag, "INFO", 4) != 0) {
                std::unique_ptr<Record> r = parse_at(image, offsets[k]);
                in.records[k] = {patch_record_key(*r), patch_content_hash(*r, textures, false)};
            }
            release(released, k + 1 < count ? offsets[k + 1] : image.size);
        }
        output_hold(nullptr);
    };
    in_ranges(count, image.size >= (size_t(4) << 20), work);
    return in;
}

/// Settles the patch header: a plugin, with no author and the patch
/// description unless options changed those fields from what the first
/// input had (--master, --author, --description keep their word), and every
/// input as a master, in load order.
void make_patch_header(ESM& esm, const HeaderFields& first, const std::vector<InputFile>& inputs) {
    Record* header = esm.header;
    if (!header) return;
    SubRecord* hedr = find_subrecord(header, "HEDR");
    uint8_t* type = hedr_field(hedr, 1, 4);
    uint8_t* author = hedr_field(hedr, 2, 32);
    uint8_t* description = hedr_field(hedr, 3, 256);
    if (type && author && description) {
        static const uint8_t kZero[256] = {0};
        if (!first.known || std::memcmp(type, first.fileType, 4) == 0) std::memset(type, 0, 4);
        if (!first.known || std::memcmp(author, first.author, 32) == 0) std::memset(author, 0, 32);
        if (!first.known || std::memcmp(description, first.description, 256) == 0 ||
            std::memcmp(description, kZero, 256) == 0) {
            std::memset(description, 0, 256);
            const std::string text = patch_description(static_cast<int>(inputs.size()));
            std::memcpy(description, text.data(), std::min<size_t>(text.size(), 255));
        }
    }

    // The header's subrecords without its master list, then the new list.
    std::vector<SubRecord> kept;
    for (SubRecord& s : header->subRecords) {
        if (s.type == kMAST || (s.type == kDATA && s.rootRecord == header)) continue;
        kept.push_back(std::move(s));
    }
    header->subRecords = std::move(kept);
    for (int i = 0; i < header->subCount(); ++i) {
        SubRecord& s = header->subRecords[static_cast<size_t>(i)];
        s.index = i;
        s.blockPrev = s.blockNext = -1;
        s.topLevel = 1;
        s.rootRecord = header;
    }
    for (const InputFile& in : inputs) {
        std::vector<uint8_t> raw(8 + in.name.size() + 1, 0);
        std::memcpy(raw.data(), "MAST", 4);
        const uint32_t nameSize = static_cast<uint32_t>(in.name.size() + 1);
        std::memcpy(raw.data() + 4, &nameSize, 4);
        std::memcpy(raw.data() + 8, in.name.data(), in.name.size());
        SubRecord& mast = record_new_subrecord(*header);
        subrecord_from_raw(*header, mast, raw.data(), raw.size());
        const int mastAt = mast.index;

        uint8_t data[16] = {'D', 'A', 'T', 'A', 8, 0, 0, 0};
        std::memcpy(data + 8, &in.size, 8);
        SubRecord& size = record_new_subrecord(*header);
        subrecord_from_raw(*header, size, data, sizeof data);
        size.topLevel = 0;
        size.blockPrev = mastAt;
        header->subRecords[static_cast<size_t>(mastAt)].blockNext = size.index;
    }
}

/// The record a chain member is written with: the first of its chain.
Record* chain_head(Record* r, int bound) {
    for (int steps = 0; r->prev && steps <= bound; ++steps) r = r->prev;
    return r;
}

}  // namespace

PatchTextureNames patch_texture_names(const ESM& esm) {
    PatchTextureNames t;
    // The first entry with a number names it, as master_list_by_value finds.
    for (const MasterEntry& e : esm.landTextures) t.byNumber.emplace(e.value, folded_hash(e.name));
    return t;
}

std::string patch_record_key(const Record& record) {
    std::string key(record.type.c, 4);
    for (const char* p = record.id; p < record.id + sizeof record.id && *p; ++p)
        key.push_back(static_cast<char>(fold_char(static_cast<unsigned char>(*p))));
    return key;
}

bool patch_skips_type(const Record& record) { return record.type == kINFO || record.type == kTES3; }

std::string patch_description(int inputs) {
    return "Merge patch of " + std::to_string(inputs) + " input files; load it after all of them.";
}

uint64_t patch_content_hash(const Record& record, const PatchTextureNames& textures, bool withoutScriptData) {
    const Tag type = record.type;
    const int n = record.subCount();
    std::vector<Entry> entries;
    uint64_t position = 0;
    for (int i = 0; i < n; ++i) {
        const SubRecord& s = record.subRecords[static_cast<size_t>(i)];
        if (!s.topLevel || s.writeState != 0) continue;
        if (left_out_of_content(type, s.type, withoutScriptData)) continue;
        if (type == kPGRD && (s.type == kPGRP || s.type == kPGRC)) continue;  // as a graph, below

        Hasher h;
        const SubRecord* m = &s;
        for (int steps = 0; m && steps < n; ++steps) {
            const bool member = m != &s;
            if (m->writeState == 0 && !(member && type == kCELL && cell_reference_part(m->type))) {
                h.bytes(m->type.c, 4);
                if (type == kLAND && m->type == kVTEX) {
                    hash_land_textures(h, *m, textures);
                } else if (type == kPGRD && m->type == kDATA && m->size >= 12) {
                    h.bytes(m->data, 10);  // the point count follows from the points
                } else {
                    h.word(m->size);
                    if (m->size) h.bytes(m->data, m->size);
                }
            }
            const int next = m->blockNext;
            m = next >= 0 && next < n ? &record.subRecords[static_cast<size_t>(next)] : nullptr;
        }
        const uint64_t hash = h.done();
        entries.push_back({order_class(type, s.type), unordered(type, s.type) ? hash : position++, hash});
    }
    if (type == kPGRD) {
        const SubRecord* points = counted(record, kPGRP);
        const SubRecord* connections = counted(record, kPGRC);
        if (points || connections) entries.push_back({kClassGrid, 0, grid_hash(points, connections)});
    }
    std::sort(entries.begin(), entries.end());

    Hasher h;
    h.bytes(type.c, 4);
    h.word(record.flags);
    for (const Entry& e : entries) {
        h.word(e.cls);
        h.word(e.hash);
    }
    return h.done();
}

int patch_prepare(ESM& esm) {
    // The last version of every record among the inputs, in load order.
    std::unordered_map<std::string, uint64_t> last;
    std::vector<InputFile> inputs;
    HeaderFields first;
    size_t lineStart = 0;
    const std::string& log = esm.loadLog;
    while (lineStart < log.size()) {
        size_t end = log.find('\n', lineStart);
        if (end == std::string::npos) end = log.size();
        const std::string path = log.substr(lineStart, end - lineStart);
        lineStart = end + 1;
        if (path.empty()) continue;
        // Only a regular file can be read a second time: a pipe or a device
        // gave its bytes at loading. (A folder was refused then.)
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        FileImage image;
        if (!image.load(path.c_str())) {
            error_printf("Patch: %s cannot be read again, its records count as missing\n", path.c_str());
            g_exitStatus = 1;
            continue;
        }
        InputVersions in = learn_input(path.c_str(), image);
        if (!in.isData) continue;  // not a data file: it took no part in the merge either
        for (auto& [key, hash] : in.records)
            if (!key.empty()) last[std::move(key)] = hash;
        if (inputs.empty()) first = in.header;
        bool listed = false;
        for (const InputFile& f : inputs)
            listed = listed || compare_folded(f.name.c_str(), in.file.name.c_str(), 80) == 0;
        if (!listed) inputs.push_back(in.file);
    }

    // The merged form is the written form: the fix-ups that change what a
    // record holds while it is written are made first (both are made once:
    // the writer finds them done).
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[static_cast<size_t>(i)].get();
        if (!r || r->writeState != 0) continue;
        if (g_settings.ammoDamage && r->type == kWEAP) ammo_damage_fixup(*r);
        if (g_settings.disabledFix != 0 && r->type == kNPC_) apply_fix_to_npc(*r, esm);
    }

    const PatchTextureNames textures = patch_texture_names(esm);
    std::vector<Record*> candidates;
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[static_cast<size_t>(i)].get();
        if (!r || r == esm.header || r->writeState != 0) continue;
        if (patch_skips_type(*r))
            r->writeState = 1;
        else
            candidates.push_back(r);
    }
    std::vector<uint64_t> merged(candidates.size());
    in_ranges(candidates.size(), candidates.size() >= 4096, [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k)
            merged[k] = patch_content_hash(*candidates[k], textures, g_settings.noScript != 0);
    });
    std::vector<Record*> patched;
    for (size_t k = 0; k < candidates.size(); ++k) {
        Record* r = candidates[k];
        auto it = last.find(patch_record_key(*r));
        if (it != last.end() && it->second == merged[k]) {
            r->writeState = 1;
            continue;
        }
        patched.push_back(r);
    }

    for (Record* r : patched) {
        for (SubRecord& s : r->subRecords) {
            // An entry deleted by renaming is no part of a patch: an engine
            // that does not know the disguise would read it as data.
            if (s.writeState == 2) s.writeState = 1;
            if (r->type == kCELL && s.topLevel && cell_reference_part(s.type)) s.writeState = 1;
        }
    }
    // Land texture numbers are resolved within each file: patched land
    // brings the textures it uses.
    for (Record* r : patched)
        if (r->type == kLAND) land_keep_textures(*r);

    // A land or path grid in the patch whose cell is not is written on its
    // own.
    int count = 0;
    for (int i = 0; i < esm.recordCount; ++i) {
        Record* r = esm.records[static_cast<size_t>(i)].get();
        if (!r || r == esm.header || r->writeState != 0) continue;
        ++count;
        if (r->prev && chain_head(r, esm.recordCount)->writeState != 0) r->prev = nullptr;
    }

    make_patch_header(esm, first, inputs);
    std::printf("\nPatch: %d records", count);
    return count;
}
