// The option parser: a table of option words, each with the number of
// argument items it takes and the handler that applies it.
#include "flags.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clash_id.h"
#include "esm_readwrite_file.h"
#include "flags_csv.h"
#include "flags_limits.h"
#include "flags_masters.h"
#include "landmass.h"
#include "main.h"
#include "merge_delete.h"
#include "query.h"
#include "read_ini.h"
#include "read_ini_cfg.h"
#include "sort_pattern.h"
#include "subrecord.h"

const char* const allTypesList =
    "GMST,GLOB,CLAS,FACT,RACE,SKIL,MGEF,SCPT,REGN,GSGN,STAT,DOOR,MISC,WEAP,CONT,SPEL,CREA,BODY,"
    "LIGH,ENCH,NPC_,ARMO,CLOT,REPA,ACTI,APPA,LOCK,PROB,INGR,BOOK,ALCH,LEVI,LEVC,CELL,LAND,PGRD,"
    "SNDG,DIAL,INFO";
const char* const itemTypesList = "MISC,WEAP,CONT,ARMO,CLOT,REPA,APPA,LOCK,PROB,INGR,ALCH";
const char* const csvAllTypesList =
    "GMST,GLOB,CLAS,FACT,RACE,SKIL,MGEF,REGN,GSGN,STAT,DOOR,MISC,WEAP,CONT,SPEL,CREA,BODY,LIGH,"
    "ENCH,NPC_,ARMO,CLOT,REPA,ACTI,APPA,LOCK,PROB,INGR,ALCH,LEVI,LEVC,SNDG";

namespace {

// Field numbers of the header's HEDR layout.
constexpr int kHedrFileType = 1;
constexpr int kHedrAuthor = 2;
constexpr int kHedrDescription = 3;
constexpr size_t kAuthorWidth = 32;
constexpr size_t kDescriptionWidth = 256;

// An input list is a few lines of names and options; a larger file is read
// only this far, so that a device or a runaway file cannot take all the
// memory.
constexpr size_t kInputListReadLimit = 16u << 20;

// Input lists may name further lists; each level holds a load loop on the
// stack, so a chain of lists deeper than this is refused rather than let
// run the stack out.
constexpr size_t kMaxInputListDepth = 100;

// The longest --query line taken: the most a pattern's name part may hold
// (10,239 characters) and its terminator. A longer line is refused whole,
// as a cut one would query something else, and is not kept in memory.
constexpr size_t kMaxQueryLine = 10240;

/// What a handler gets: its own word, its argument items (all present) and
/// the accumulated data, which it may replace.
struct OptionCall {
    const char* word;
    char** args;
    std::unique_ptr<ESM>& esm;
};

using OptionHandler = void (*)(OptionCall&);

/// One option word of the table.
struct OptionEntry {
    const char* word;
    int argCount;  // argument items after the word
    OptionHandler handler;
};

// --- header fields ---------------------------------------------------------

/// The first HEDR of the accumulated header, or nullptr.
SubRecord* header_hedr(ESM* esm) {
    if (!esm || !esm->header) return nullptr;
    return find_subrecord(esm->header, "HEDR");
}

/// Address of field i of the HEDR when it lies wholly inside the data and is
/// at least `minWidth` bytes wide; `width` receives its usable width.
uint8_t* hedr_field(SubRecord* hedr, int i, size_t minWidth, size_t& width) {
    if (!hedr || !hedr->data) return nullptr;
    uint8_t* p = field_pointer(hedr, i);
    if (!p || p < hedr->data || p >= hedr->data + hedr->size) return nullptr;
    size_t room = static_cast<size_t>(hedr->data + hedr->size - p);
    size_t w = hedr->layout() ? field_width(hedr, i) : room;
    if (w > room) w = room;
    if (w < minWidth) return nullptr;
    width = w;
    return p;
}

void set_file_type(ESM* esm, uint32_t type) {
    size_t width = 0;
    if (uint8_t* p = hedr_field(header_hedr(esm), kHedrFileType, 4, width)) std::memcpy(p, &type, 4);
}

// --- settings options ------------------------------------------------------

void opt_debug(OptionCall&) { g_settings.debugLevel += 1; }

void opt_stopline(OptionCall& c) {
    const char* text = c.args[0];
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end != text) {
        if (errno == ERANGE || v > INT_MAX) v = INT_MAX;
        if (v < INT_MIN) v = INT_MIN;
        g_settings.stopLine = static_cast<int>(v);
    }
    g_settings.debugLevel += 2;
}

void opt_object_reassign(OptionCall&) { g_settings.objectReassign = 1; }
void opt_right_default(OptionCall&) { g_settings.defaultSide = 0; }
void opt_left_default(OptionCall&) { g_settings.defaultSide = 1; }
void opt_print_esm_clash(OptionCall&) { g_settings.printEsmClash ^= 1; }
void opt_full_scan(OptionCall&) { g_settings.fullScan = 1; }
void opt_no_script(OptionCall&) { g_settings.noScript = 1; }
void opt_ammo_damage(OptionCall&) { g_settings.ammoDamage = 1; }
void opt_disabled_fix(OptionCall&) { g_settings.disabledFix = 1; }
void opt_disabled_fix_on_script(OptionCall&) { g_settings.disabledFix = 2; }
void opt_dup_id_check(OptionCall&) {
    g_settings.dupIdCheck = 1;
    g_settings.dupIdFix = 1;
}
void opt_no_dialog_merge(OptionCall&) { g_settings.dialogMerge = 0; }
void opt_dialog_merge(OptionCall&) { g_settings.dialogMerge = 1; }
void opt_toggle_delete(OptionCall&) { g_settings.toggleDelete ^= 1; }
void opt_exclude_unchanged(OptionCall&) { g_settings.excludeUnchanged = 1; }
void opt_empty_lists_remove(OptionCall&) { g_settings.emptyListsMode = 1; }
void opt_empty_lists_unpopulate(OptionCall&) { g_settings.emptyListsMode = 2; }
void opt_remove_renamed(OptionCall&) { g_settings.removeRenamed = 1; }
void opt_keep_renamed(OptionCall&) { g_settings.keepRenamed = 1; }
void opt_patch(OptionCall&) { g_settings.patch = 1; }

void opt_choice(OptionCall& c) {
    const char* types = c.args[0];
    if (std::strncmp(types, "All", 3) == 0) {
        g_settings.choiceTypes = allTypesList;
        g_settings.defaultSide = 0;
    } else if (std::strncmp(types, "Non", 3) == 0) {
        g_settings.choiceTypes.reset();
    } else {
        g_settings.choiceTypes = types;
        g_settings.defaultSide = 0;
    }
}

void opt_merge_only(OptionCall& c) {
    if (std::strcmp(c.args[0], "All") == 0)
        g_settings.mergeOnly.reset();
    else
        g_settings.mergeOnly = c.args[0];
}

void opt_no_merge(OptionCall& c) {
    if (std::strncmp(c.args[0], "None", 4) == 0)
        g_settings.noMerge.reset();
    else
        g_settings.noMerge = c.args[0];
}

// --- immediate options -----------------------------------------------------

void opt_reference(OptionCall& c) {
    if (c.esm) make_reference_only(*c.esm);
    g_settings.npcCount = 0;
}

void opt_reference2(OptionCall& c) {
    if (c.esm) {
        make_reference_only(*c.esm);
        make_reference_only(*c.esm);
    }
    g_settings.npcCount = 0;
}

void opt_master(OptionCall& c) { set_file_type(c.esm.get(), 1); }
void opt_plugin(OptionCall& c) { set_file_type(c.esm.get(), 0); }

void opt_author(OptionCall& c) {
    size_t width = 0;
    uint8_t* p = hedr_field(header_hedr(c.esm.get()), kHedrAuthor, 1, width);
    if (!p) return;
    if (width > kAuthorWidth) width = kAuthorWidth;
    std::memset(p, 0, width);
    size_t n = strnlen(c.args[0], width - 1);
    std::memcpy(p, c.args[0], n);
}

void opt_description(OptionCall& c) {
    size_t width = 0;
    uint8_t* p = hedr_field(header_hedr(c.esm.get()), kHedrDescription, 1, width);
    if (!p) return;
    if (width > kDescriptionWidth) width = kDescriptionWidth;
    std::memset(p, 0, width);
    unescape_text(reinterpret_cast<char*>(p), c.args[0], width - 1);
}

void opt_query(OptionCall& c) {
    if (!c.esm) return;
    std::fputs("\nQuery mode:", stdout);
    for (;;) {
        std::string line;
        size_t length = 0;  // characters of the line, also those not kept
        int ch;
        while ((ch = std::getchar()) != EOF && ch != '\n') {
            if (++length < kMaxQueryLine) line.push_back(static_cast<char>(ch));
        }
        if (length == 0) return;
        if (length >= kMaxQueryLine) {
            error_printf("Query line of %zu characters longer than %zu: ignored\n", length, kMaxQueryLine - 1);
            g_exitStatus = 1;
        } else {
            query_records(*c.esm, line.c_str());
        }
        if (ch == EOF) return;
    }
}

void opt_query_single(OptionCall& c) {
    if (c.esm) query_records(*c.esm, c.args[0]);
}

void opt_extract(OptionCall& c) {
    if (!c.esm) return;
    g_settings.extractMode = 1;
    query_records(*c.esm, c.args[0]);
    g_settings.extractMode = 0;
}

void opt_query_extract(OptionCall& c) {
    if (!c.esm) return;
    g_settings.extractMode = 2;
    query_records(*c.esm, c.args[0]);
    g_settings.extractMode = 0;
}

void opt_csv(OptionCall& c) {
    // Sets the type list, and exports when data has been loaded.
    if (option_csv(c.esm.get(), c.args[0], c.args[1]) == 0) g_exitStatus = 1;
}

void opt_hard_limit(OptionCall& c) {
    // The limits are applied to the final data just before it is written.
    if (option_hard_limit(c.args[0]) == 0) g_exitStatus = 1;
}

void opt_remove_tes3_ref(OptionCall& c) { option_remove_master(c.esm.get(), c.args[0], false); }
void opt_remove_tes3_all(OptionCall& c) { option_remove_master(c.esm.get(), c.args[0], true); }

void opt_convert_tes3_ref(OptionCall& c) {
    // The one option that says so when no file has been loaded yet.
    option_convert_master(c.esm.get(), c.args[0]);
}

void opt_move_land(OptionCall& c) {
    if (c.esm) option_move_land(*c.esm, c.args[0]);
}

void opt_height_map(OptionCall& c) {
    if (c.esm && !option_height_map(*c.esm, c.args[0])) g_exitStatus = 1;
}

void opt_mark_delete(OptionCall& c) {
    // Marks what the pattern list selects (for_each_matching_record with
    // mark_deleted), then flags the data as holding deletion marks.
    if (c.esm) mark_delete_records(*c.esm, c.args[0]);
}

void opt_rename(OptionCall& c) {
    if (!c.esm) return;
    const char* data = c.args[0];
    // The pattern parser would read a text without ";" as X;*:*;X, that is
    // a rename of X to "*": such a text names no new name and is refused.
    if (!std::strchr(data, ';')) {
        error_printf("Rename: no new name in %s (write old;new): ignored\n", data);
        return;
    }
    std::unique_ptr<PatternList> list = parse_pattern_list(data);
    for (const PatternGroup& group : list->groups) {
        if (group.recordPatterns.empty()) {
            // A pair without ";" among others: said, not renamed to itself.
            if (!group.subrecordPatterns.empty() && !group.subrecordPatterns[0].empty())
                error_printf("Rename: no new name in %s (write old;new): ignored\n",
                             group.subrecordPatterns[0].c_str());
            continue;
        }
        const char* newId = group.subrecordPatterns.empty() ? "" : group.subrecordPatterns[0].c_str();
        rename_id(*c.esm, group.recordPatterns[0].c_str(), newId);
    }
    free_pattern_list(list);
}

void opt_load_ini(OptionCall& c) { load_game_files(c.esm); }

void opt_input(OptionCall& c) { read_input_list(c.args[0], c.esm); }

void opt_load_cfg(OptionCall& c) { load_config_files(c.args[0], c.esm); }

void opt_no_output(OptionCall&) {
    error_printf("Warning: --no_output flag in wrong location. Ignored\n");
}

const OptionEntry kOptions[] = {
    {"--debug", 0, opt_debug},
    {"--stopline", 1, opt_stopline},
    {"--object_reassign", 0, opt_object_reassign},
    {"--right_default", 0, opt_right_default},
    {"--left_default", 0, opt_left_default},
    {"--print_esm_clash", 0, opt_print_esm_clash},
    {"--full_scan", 0, opt_full_scan},
    {"--no_script", 0, opt_no_script},
    {"--ammo_damage", 0, opt_ammo_damage},
    {"--disabled_fix", 0, opt_disabled_fix},
    {"--disabled_fix_on_script", 0, opt_disabled_fix_on_script},
    {"--dup_id_check", 0, opt_dup_id_check},
    {"--no_dialog_merge", 0, opt_no_dialog_merge},
    {"--dialog_merge", 0, opt_dialog_merge},
    {"--toggle_delete", 0, opt_toggle_delete},
    {"--exclude_unchanged", 0, opt_exclude_unchanged},
    {"--empty_lists_remove", 0, opt_empty_lists_remove},
    {"--empty_lists_unpopulate", 0, opt_empty_lists_unpopulate},
    {"--remove_renamed", 0, opt_remove_renamed},
    {"--choice", 1, opt_choice},
    {"--merge_only", 1, opt_merge_only},
    {"--no_merge", 1, opt_no_merge},
    {"--csv", 2, opt_csv},
    {"--hard_limit", 1, opt_hard_limit},
    {"--reference", 0, opt_reference},
    {"--reference2", 0, opt_reference2},
    {"--master", 0, opt_master},
    {"--plugin", 0, opt_plugin},
    {"--author", 1, opt_author},
    {"--description", 1, opt_description},
    {"--load_ini", 0, opt_load_ini},
    {"--input", 1, opt_input},
    {"--load_cfg", 1, opt_load_cfg},
    {"--query", 0, opt_query},
    {"--query_single", 1, opt_query_single},
    {"--extract", 1, opt_extract},
    {"--query_extract", 1, opt_query_extract},
    {"--mark_delete", 1, opt_mark_delete},
    {"--move_land", 1, opt_move_land},
    {"--height_map", 1, opt_height_map},
    {"--rename", 1, opt_rename},
    {"--remove_TES3_ref", 1, opt_remove_tes3_ref},
    {"--remove_TES3_all", 1, opt_remove_tes3_all},
    {"--convert_TES3_ref", 1, opt_convert_tes3_ref},
    {"--no_output", 0, opt_no_output},
    {"--keep_renamed", 0, opt_keep_renamed},
    {"--patch", 0, opt_patch},
};

const char kHelpText[] =
    "    --ammo_damage     - Adds/Updates damage in display name for arrows/bolts\n"
    "                        Recommended add before any plugins.\n"
    "    --choice types    - When activated all types mentioned will request manual\n"
    "                        confirmation of what changes to make when they clash\n"
    "    --csv type filename - exports the current snapshot to the output file\n"
    "    --debug           - Turns on/up the level of debugging information.\n"
    "    --dialog_merge    - Turns back on Dialog Merging. (see --no_dialog_merge)\n"
    "   --exclude_unchanged- Unchanged items from plugins are not included\n"
    "    --input filename  - Acceps input from a text file specifying files/options\n"
    "    --load_ini        - Loads the ../Morrowind.ini file, using it's 'gamefiles'\n"
    "                        as a filelist for the input.\n"
    "    --toggle_delete   - Toggles deleting of marked records and subrecords.\n"
    "    --mark_delete data- Specifies which subrecords in bulk that's marked deleted\n"
    "    --merge_only data - Specific records/subrecord types you want to merged\n"
    "    --no_merge data   - same as above, but guarantees to ignore records/subrecords\n"
    "    --move_land data  - Move all land(s) in the current state\n"
    "    --height_map data - Gives detailed height maps from specific cells\n"
    "    --dup_id_check    - ID Clash detection of unrelated types. Notifies & fixes\n"
    "    --no_dialog_merge - Doesn't try to add/order/reorder dialogs\n"
    "    --object_reassign - during write, gives all objects new ID's\n"
    "    --reference       - Turns all the current merged data into reference only\n"
    "    --print_esm_clash - toggles printing of all changes, What record(s) is it's\n"
    "                        processing, subrecords. Query also details more won't\n"
    "                        output unless the record changes. For better default\n"
    "                        detection between master files. Also affects --choice\n"
    "    --query           - Enters a debugging entry mode, anything entered will be\n"
    "                        searched in everything. * lists all record header ID's\n"
    "    --query_single data - Same as --query_extract except doesn't extract the data\n"
    "                        searched in everything. * lists all record header ID's\n"
    "    --query_extract data - Finds records/subrecords in the pattern and marks\n"
    "                        them unreferenced/Active. Needs --reference or\n"
    "                         --exclude_unchanged\n"
    "    --extract data    - Same as --query_extract, but doesn't print out matches\n"
    "    --rename data     - Finds all references of a item/name and replaces it.\n"
    "                  NOTE: The following take effect when writing the output\n"
    "    --disabled_fix_on_script - The disabled fix applies to NPC's with scripts\n"
    "    --disabled_fix    - Turns on disabled fix script\n"
    " --empty_lists_remove - Scans and marks deleted on empty level lists\n"
    " --empty_lists_unpopulate - Removes all references (rather than mark delete)\n"
    "    --remove_renamed  - Removes tracked (deleted by renaming) entries\n"
    "                  NOTE: Use right before the outputfile\n"
    "    --remove_TES3_ref txt - Removes filename from header, and adjusts objects\n"
    "    --remove_TES3_all txt - Same as above, but removes objects/references\n"
    "    --convert_TES3_ref data - Convert file references to new file (conversion)\n"
    "    --author txt      - Replaces author String.\n"
    "    --description txt - Replaces Description string.\n"
    "    --hard_limit file - The file will have the limits/caps for weapons, all\n"
    "                        aspects. See example file for usage\n"
    "    --master          - Modifies the header to say it's a master file\n"
    "    --plugin          - Modifies the header to say it's a plugin\n"
    "    --no_output       - Skips the writing step. Must be last argument\n"
    "\n"
    "    When only using 1 input, the program will load that file and output all\n"
    "    records it finds with approrpiate ID's. More features to follow.\n"
    "    --keep_renamed    - Writes tracked (deleted by renaming) entries disguised,\n"
    "                        for Morrowind.exe and for outputs merged again later.\n"
    "                        OpenMW refuses such files: without this option the\n"
    "                        entries are left out, as --remove_renamed does.\n"
    "    --load_cfg path   - Loads the content files of an OpenMW openmw.cfg (or\n"
    "                        of its folder; - for your own) in its load order\n"
    "    --patch           - Writes a conflict patch to load after all the inputs:\n"
    "                        only the records whose merge differs from the last file\n";

}  // namespace

const char* option_help_text() { return kHelpText; }

bool is_option_word(const char* item) {
    if (!item) return false;
    for (const OptionEntry& e : kOptions)
        if (std::strcmp(item, e.word) == 0) return true;
    return false;
}

int parse_option(int position, int count, char** items, std::unique_ptr<ESM>& esm) {
    if (!items || position < 0 || position >= count || !items[position]) return 0;
    const char* word = items[position];
    for (const OptionEntry& e : kOptions) {
        if (std::strcmp(word, e.word) != 0) continue;
        // The arguments are the items that follow, whatever they look like;
        // an option cut short by the end of the list only takes what is there.
        int present = 0;
        while (present < e.argCount && position + 1 + present < count && items[position + 1 + present])
            ++present;
        if (present == e.argCount) {
            OptionCall call{e.word, items + position + 1, esm};
            e.handler(call);
        }
        return 1 + present;
    }
    return 0;
}

void make_reference_only(ESM& esm) {
    for (int i = 0; i < esm.recordCount && i < esm.recordCapacity(); ++i) {
        Record* r = esm.records[i].get();
        if (!r) continue;
        // A record already left out by an earlier pass loses its top-level
        // subrecords too (NAME stays, the lookups need it).
        if (r->writeState == 1) {
            for (SubRecord& s : r->subRecords)
                if (s.topLevel == 1 && !s.type.is("NAME")) s.writeState = 1;
        }
        r->writeState = 1;
        if (r->type.is("CELL")) {
            for (SubRecord& s : r->subRecords)
                if (s.type.is("FRMR")) s.writeState = 1;
        }
    }

    esm.objectIndexCounter = 1;
    esm.fileName.clear();
    esm.fileSize = 0;
    esm.markDelete = 1;

    Record* header = esm.header;
    if (!header) return;
    header->writeState = 0;

    if (!g_settings.excludeUnchanged) {
        if (SubRecord* hedr = find_subrecord(header, "HEDR")) set_part_states(*hedr, 0);
    }

    for (SubRecord& s : header->subRecords) {
        if (!s.data) continue;
        if (s.type.is("HEDR")) {
            std::memset(s.data, 0, s.size);
            const float version = 1.2f;
            if (s.size >= 4) std::memcpy(s.data, &version, 4);  // field 0
        } else if (s.type.is("MAST")) {
            s.data[0] = 0;
            s.writeState = 1;
        } else if (s.type.is("DATA")) {
            if (s.size >= 4) std::memset(s.data, 0, 4);
        }
    }

    // Only the first subrecord, the HEDR, remains.
    if (header->subRecords.size() > 1)
        header->subRecords.erase(header->subRecords.begin() + 1, header->subRecords.end());
}

namespace {

/// The input lists being read at the moment, by their resolved paths: a list
/// that names itself, directly or through other lists, would never end.
std::vector<std::string>& active_input_lists() {
    static std::vector<std::string> active;
    return active;
}

/// True while "--load_ini" loads the game files: a game file name that is
/// itself "--load_ini" would start the same load again.
bool g_loadingGameFiles = false;

/// Removes the last entry of the active lists when the list is done.
struct ActiveListGuard {
    ~ActiveListGuard() { active_input_lists().pop_back(); }
};

/// The resolved path of a file, or the name as given when it cannot be
/// resolved.
std::string resolved_path(const char* name) {
    std::string path = name;
    if (char* real = realpath(name, nullptr)) {
        path = real;
        std::free(real);
    }
    return path;
}

}  // namespace

namespace {

/// Loads the names of an item list laid out as the game's load order is
/// (slot 0 and a closing slot empty): without accumulated data, the first
/// of them that can be read becomes it; every other one goes through the
/// load loop, so that names loaded before are skipped.
void load_ordered_files(std::vector<char*>& slots, std::unique_ptr<ESM>& esm) {
    int c = slots.empty() ? 0 : static_cast<int>(slots.size()) - 1;
    int current = 1;

    // The first file that can be read is the base of the merge: it is read
    // directly, not merged.
    while (c > 2 && !esm) {
        const char* name = slots[current];
        if (std::FILE* f = input_file_open(name)) {
            std::printf("\n    %s: ", name);
            esm = esm_read(f, name);
            std::fclose(f);
            if (esm) {
                // Logged like every other loaded file, so that the same name
                // given again later is not loaded a second time.
                esm->loadLog += name;
                esm->loadLog += '\n';
            } else {
                g_exitStatus = 1;
            }
        } else {
            error_printf("Error opening %s\n", name);
            g_exitStatus = 1;
        }
        ++current;
        --c;
    }

    // The list handed on starts one slot before the first name left, which
    // stands where a command line has the program name; the closing empty
    // slot is the load loop's output position.
    if (c > 1) esm = load_files(c + 1, slots.data() + current - 1, std::move(esm));
}

/// True when `log` holds a line that is exactly `item`, ignoring case.
bool log_has_line(const std::string& log, const std::string& item) {
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        if (end - pos == item.size() && strncasecmp(log.data() + pos, item.data(), item.size()) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

/// The load loop drops from the header the masters that were loaded as
/// inputs, comparing the names as given; a configuration's files are given
/// by full path, while headers name masters by file name alone.
void exclude_loaded_masters_by_file_name(ESM& esm, const std::vector<std::string>& paths) {
    if (!esm.header || esm.fileName.empty()) return;
    for (const std::string& path : paths) {
        if (!log_has_line(esm.loadLog, path)) continue;
        drop_loaded_master(esm, base_name(path.c_str()));
    }
}

}  // namespace

void load_game_files(std::unique_ptr<ESM>& esm) {
    if (g_loadingGameFiles) {
        error_printf("--load_ini within the game's load order: ignored\n");
        return;
    }
    g_loadingGameFiles = true;
    GameLoadOrder order = read_game_load_order();
    load_ordered_files(order.slots, esm);
    g_loadingGameFiles = false;
}

void load_config_files(const char* path, std::unique_ptr<ESM>& esm) {
    const std::vector<std::string> paths = read_cfg_load_order(path);
    // The paths stay for the rest of the run: loaded files keep referring to
    // the texts they were loaded under.
    std::vector<char*> slots;
    slots.reserve(paths.size() + 2);
    slots.push_back(nullptr);
    for (const std::string& p : paths) slots.push_back(keep_for_run(p));
    slots.push_back(nullptr);
    load_ordered_files(slots, esm);
    if (esm) exclude_loaded_masters_by_file_name(*esm, paths);
}

void read_input_list(const char* fileName, std::unique_ptr<ESM>& esm) {
    if (!fileName) return;
    std::FILE* f = std::fopen(fileName, "r");
    if (!f) {
        error_printf("Failed to open %s as a input file.\n", fileName);
        g_exitStatus = 1;
        return;
    }
    std::string path = resolved_path(fileName);
    for (const std::string& active : active_input_lists()) {
        if (active == path) {
            std::fclose(f);
            error_printf("Input file %s is already being read: ignored\n", fileName);
            return;
        }
    }
    if (active_input_lists().size() >= kMaxInputListDepth) {
        std::fclose(f);
        error_printf("Input file %s nested more than %zu lists deep: ignored\n", fileName, kMaxInputListDepth);
        g_exitStatus = 1;
        return;
    }

    std::string text;
    if (!read_text_prefix(f, kInputListReadLimit, fileName, text)) {
        // A folder, or a file that fails while it is read: nothing of it is
        // taken, as for a list that cannot be opened.
        std::fclose(f);
        error_printf("Failed to open %s as a input file.\n", fileName);
        g_exitStatus = 1;
        return;
    }
    std::fclose(f);

    // The items stay for the rest of the run: loaded files and settings may
    // refer to the texts they were given.
    const size_t size = text.size();
    char* kept = keep_for_run(std::move(text));
    static char placeholder[] = "DUD";

    // Item 0 stands where a command line has the program name; then one item
    // per line, the last line too when no line break ends it; a closing
    // empty slot is the load loop's output position.
    std::vector<char*> items;
    items.push_back(placeholder);
    size_t lineStart = 0;
    for (size_t i = 0; i < size; ++i) {
        if (kept[i] == '\r') {
            kept[i] = 0;
        } else if (kept[i] == '\n') {
            kept[i] = 0;
            items.push_back(kept + lineStart);
            lineStart = i + 1;
        }
    }
    if (lineStart < size) items.push_back(kept + lineStart);
    items.push_back(nullptr);

    active_input_lists().push_back(path);
    ActiveListGuard guard;
    esm = load_files(static_cast<int>(items.size()), items.data(), std::move(esm));
}
