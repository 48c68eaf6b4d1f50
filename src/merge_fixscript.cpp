// The disabled-NPC fix script and its application to NPCs and their scripts.
//
// The writer serialises everything twice (a counting pass, then the writing
// pass) and hands every written NPC to apply_fix_to_npc in both. The fix is
// therefore written so that a second application finds it already there: an
// NPC given the fix script's SCRI in the first pass is, in the second, an NPC
// with a script whose code begins with the fix, and a script is recognised by
// the compiled fix at the front of its SCDT.
#include "merge_fixscript.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"
#include "sort.h"
#include "subrecord.h"

namespace {

constexpr const char* kModule = "merge";

/// Name of the local variable the fix uses.
constexpr char kVariableName[] = "QW_firstRun";  // 11 characters + zero = 12 bytes
constexpr uint32_t kVariableSize = sizeof kVariableName;

/// Labels of the subrecords the fix creates, in place of a file name.
constexpr const char* kNpcScriptSource = "Quiltwarden";
constexpr const char* kVariableSource = "Quiltwarde";

/// The compiled fix script: the fragment (with local variable 1) followed by
/// the script's end.
constexpr uint8_t kCompiledScript[] = {
    0x06, 0x01, 0x03, 0x09, 0x20, 0x73, 0x01, 0x00, 0x20, 0x3D, 0x3D, 0x20, 0x30, 0xDB, 0x10,
    0xDA, 0x10, 0x05, 0x01, 0x73, 0x01, 0x00, 0x02, 0x20, 0x31, 0x09, 0x01, 0x01, 0x01,
};
static_assert(sizeof kCompiledScript == 29);

constexpr char kScriptSource[] =
    "Begin QW_disabled_fix\r\n"
    "  short QW_firstRun\r\n"
    "  if ( QW_firstRun == 0 )\r\n"
    "\tdisable\r\n"
    "\tenable\r\n"
    "\tset QW_firstRun to 1\r\n"
    "  endif\r\n"
    "End";
static_assert(sizeof kScriptSource == 126);  // with its zero byte

constexpr char kFixSourceText[] =
    "\r\n;Should fix the situations where the NPC's are present but\r\n"
    ";you can't seem to talk to them without crashing the game.\r\n"
    "  short QW_firstRun\r\n"
    "  if ( QW_firstRun == 0 )\r\n"
    "    disable\r\n"
    "    enable\r\n"
    "    set QW_firstRun to 1\r\n"
    "  endif\r\n";
constexpr uint32_t kFixSourceLength = sizeof kFixSourceText - 1;
static_assert(kFixSourceLength == 230);

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_tag(std::vector<uint8_t>& b, const char* tag) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(tag[i]));
}

void put_bytes(std::vector<uint8_t>& b, const void* p, size_t n) {
    const uint8_t* u = static_cast<const uint8_t*>(p);
    b.insert(b.end(), u, u + n);
}

/// Builds the fix script record in file form.
std::vector<uint8_t> build_template() {
    std::vector<uint8_t> data;
    put_tag(data, "SCHD");
    put_u32(data, 52);
    char name[32] = {0};
    std::memcpy(name, kFixScriptName, std::strlen(kFixScriptName));
    put_bytes(data, name, sizeof name);
    put_u32(data, 1);                        // shorts
    put_u32(data, 0);                        // longs
    put_u32(data, 0);                        // floats
    put_u32(data, sizeof kCompiledScript);   // script data size
    put_u32(data, kVariableSize);            // local variable size
    put_tag(data, "SCVR");
    put_u32(data, kVariableSize);
    put_bytes(data, kVariableName, kVariableSize);
    put_tag(data, "SCDT");
    put_u32(data, sizeof kCompiledScript);
    put_bytes(data, kCompiledScript, sizeof kCompiledScript);
    put_tag(data, "SCTX");
    put_u32(data, sizeof kScriptSource);
    put_bytes(data, kScriptSource, sizeof kScriptSource);
    QW_ASSERT(data.size() == 251, kModule);

    std::vector<uint8_t> record;
    put_tag(record, "SCPT");
    put_u32(record, static_cast<uint32_t>(data.size()));
    put_u32(record, 0);  // header word 3
    put_u32(record, 0);  // flags
    record.insert(record.end(), data.begin(), data.end());
    return record;
}

/// Reads a 32-bit little-endian field.
int32_t get_i32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

void set_i32(uint8_t* p, int64_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

/// True when the compiled code begins with the fix, whatever local variable
/// the fix was given. The index is a 16-bit number: a fix written for a
/// script with more than 255 variables is recognised as well.
bool begins_with_fix(const SubRecord& scdt) {
    if (!scdt.data || scdt.size < kFixFragmentSize) return false;
    const uint8_t* d = scdt.data;
    uint16_t index = static_cast<uint16_t>(d[kFixIndexAt1] | d[kFixIndexAt1 + 1] << 8);
    if (index == 0) return false;
    if (d[kFixIndexAt2] != d[kFixIndexAt1] || d[kFixIndexAt2 + 1] != d[kFixIndexAt1 + 1]) return false;
    uint8_t fragment[kFixFragmentSize];
    fix_fragment(fragment, index);
    return std::memcmp(d, fragment, kFixFragmentSize) == 0;
}

/// Appends a new top-level subrecord built from tag and data, with the given
/// source label and fromMaster 1. Every reference into the record's
/// subrecords is invalid afterwards.
void append_created_subrecord(Record& record, const char* tag, const void* bytes, uint32_t size,
                              const char* source) {
    std::vector<uint8_t> raw;
    put_tag(raw, tag);
    put_u32(raw, size);
    put_bytes(raw, bytes, size);
    SubRecord& slot = record_new_subrecord(record);
    subrecord_from_raw(record, slot, raw.data(), raw.size());
    slot.fromMaster = 1;
    slot.source = source_intern(source);
    slot.topLevel = 1;
    slot.blockPrev = slot.blockNext = -1;
}

/// Replaces the subrecord's data by `size` + `extra` bytes: the old bytes
/// before `at`, room for `extra` bytes, then the old bytes from `at` on.
/// Returns the start of the room.
uint8_t* open_gap(SubRecord& sub, uint32_t at, uint32_t extra) {
    QW_ASSERT(at <= sub.size && sub.size <= 0xfffffffeu - extra, kModule);
    const uint8_t* old = sub.data;
    uint32_t oldSize = sub.size;
    uint8_t* d = subrecord_alloc_data(sub, oldSize + extra);
    QW_ASSERT(d != nullptr, kModule);
    if (old && at) std::memcpy(d, old, at);
    if (old && oldSize > at) std::memcpy(d + at + extra, old + at, oldSize - at);
    return d + at;
}

/// The script record with that name. Beside the sorted lookup, the records
/// appended after the last sort are searched too: the injected fix script
/// lies there until the next sort, and must be found by a second injection
/// and by NPCs given it.
Record* find_script(const char* name, ESM& esm) {
    if (Record* r = find_record(name, "SCPT", nullptr, esm)) return r;
    size_t length = strnlen(name, 81);
    if (length > 75) return nullptr;  // an ID holds at most 80 characters
    std::string id = "SCPT_";
    id.append(name, length);
    for (int i = esm.sortedEnd; i < esm.recordCount; ++i) {
        Record* r = esm.records[i].get();
        if (r && compare_record_key(Tag("SCPT"), id.c_str(), *r) == 0) return r;
    }
    return nullptr;
}

/// True when the NAME text is the player's (in any letter case).
bool is_player(const SubRecord* name) { return name && find_text(name->text(), "^player") == 0; }

}  // namespace

const uint8_t* fix_script_template(size_t* size) {
    static const std::vector<uint8_t> bytes = build_template();
    if (size) *size = bytes.size();
    return bytes.data();
}

void fix_fragment(uint8_t out[kFixFragmentSize], uint16_t index) {
    std::memcpy(out, kCompiledScript, kFixFragmentSize);
    out[kFixIndexAt1] = out[kFixIndexAt2] = static_cast<uint8_t>(index & 0xff);
    out[kFixIndexAt1 + 1] = out[kFixIndexAt2 + 1] = static_cast<uint8_t>(index >> 8);
}

const char* fix_source_text() { return kFixSourceText; }

void inject_fix_script(ESM& esm) {
    if (g_settings.disabledFix == 0 || g_settings.npcCount == 0) return;
    if (find_script(kFixScriptName, esm)) return;

    size_t size = 0;
    const uint8_t* raw = fix_script_template(&size);
    int32_t largestFirstWord = 0;
    std::unique_ptr<Record> script = record_parse(raw, size, largestFirstWord, 1);
    QW_ASSERT(script != nullptr, kModule);
    // The NPCs given the fix refer to this script, so it is written even
    // while --exclude_unchanged leaves out what was read unchanged.
    script->writeState = 0;
    esm_adopt_record(esm, std::move(script));
    std::fputs("Injecting SCPT_disabled_fix:", stdout);
}

void apply_fix_to_npc(Record& npc, ESM& esm) {
    if (g_settings.disabledFix == 0 || !npc.type.is("NPC_")) return;
    SubRecord* scri = find_subrecord(&npc, "SCRI");
    SubRecord* name = find_subrecord(&npc, "NAME");
    if (is_player(name)) return;

    if (scri) {
        if (Record* script = find_script(scri->text(), esm)) apply_fix_to_script(*script);
        return;
    }
    if (!name || g_settings.disabledFix != 1) return;

    std::string_view scriptName(kFixScriptName);
    std::vector<uint8_t> data(scriptName.begin(), scriptName.end());
    data.push_back(0);
    append_created_subrecord(npc, "SCRI", data.data(), static_cast<uint32_t>(data.size()), kNpcScriptSource);
    keep_subrecord(&npc.subRecords[0]);
}

void apply_fix_to_script(Record& script) {
    if (!script.type.is("SCPT") || g_settings.disabledFix == 0) return;
    SubRecord* schd = find_subrecord(&script, "SCHD");
    SubRecord* scdt = find_subrecord(&script, "SCDT");
    if (!schd || !scdt) return;
    if (begins_with_fix(*scdt)) return;

    // A header whose counts cannot be addressed, or whose variables cannot
    // be numbered by the fix's 16-bit index, is left as it is.
    for (int field = 1; field <= 5; ++field)
        if (!field_pointer(schd, field)) return;
    int64_t shorts = get_i32(field_pointer(schd, 1));
    int64_t longs = get_i32(field_pointer(schd, 2));
    int64_t floats = get_i32(field_pointer(schd, 3)) + 1;
    int64_t variable = shorts + longs + floats;
    if (variable < 1 || variable > 0xffff) return;
    if (scdt->size > 0xffffffffu - 1 - kFixFragmentSize) return;

    int schdIndex = schd->index;
    int scdtIndex = scdt->index;
    schd = keep_subrecord(schd);
    QW_ASSERT(schd != nullptr, kModule);
    schdIndex = schd->index;
    // With --exclude_unchanged a record read unchanged stays left out even
    // though its subrecords are kept; the changed script must be written.
    script.writeState = 0;

    set_i32(field_pointer(schd, 3), floats);
    uint8_t fragment[kFixFragmentSize];
    fix_fragment(fragment, static_cast<uint16_t>(variable));

    // Compiled code: the fix first, then the script's own code.
    scdt = &script.subRecords[scdtIndex];
    std::memcpy(open_gap(*scdt, 0, kFixFragmentSize), fragment, kFixFragmentSize);
    uint8_t* dataSize = field_pointer(schd, 4);
    set_i32(dataSize, int64_t(get_i32(dataSize)) + int64_t(kFixFragmentSize));

    // The new local variable's name.
    uint32_t variablesSize = 0;
    if (SubRecord* scvr = find_subrecord(&script, "SCVR")) {
        QW_ASSERT(scvr->size <= 0xfffffffeu - kVariableSize, kModule);
        std::memcpy(open_gap(*scvr, scvr->size, kVariableSize), kVariableName, kVariableSize);
        variablesSize = scvr->size;
    } else {
        append_created_subrecord(script, "SCVR", kVariableName, kVariableSize, kVariableSource);
        variablesSize = kVariableSize;
    }
    schd = &script.subRecords[schdIndex];
    set_i32(field_pointer(schd, 5), variablesSize);

    // Source text: the fix lines right after the "begin" line.
    SubRecord* sctx = find_subrecord(&script, "SCTX");
    if (!sctx || !sctx->data) return;
    const char* text = sctx->text();
    size_t length = strnlen(text, sctx->size);
    size_t at;
    int found = find_text(text, "\nbegin ");
    if (found >= 0) {
        at = static_cast<size_t>(found) + 1;
    } else {
        found = find_text(text, "begin ");
        if (found < 0) return;
        at = static_cast<size_t>(found);
    }
    while (at < length && text[at] != '\r' && text[at] != '\n') ++at;
    if (at >= length) return;
    QW_ASSERT(sctx->size <= 0xfffffffeu - kFixSourceLength, kModule);
    std::memcpy(open_gap(*sctx, static_cast<uint32_t>(at), kFixSourceLength), kFixSourceText,
                kFixSourceLength);
}
