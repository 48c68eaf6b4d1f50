// Master reference removal and conversion.
#include "flags_masters.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "sort_pattern.h"
#include "subrecord.h"

const char* const kConvertSourceLabel = "--convert_TES3_ref";

namespace {

bool mast_names(const SubRecord& m, const char* name) {
    return m.type.is("MAST") && m.data && std::strcmp(m.text(), name) == 0;
}

/// The size of the new master: its known size when it is a master already,
/// else what the file system reports (0 when the file cannot be examined).
int32_t new_master_size(const ESM& esm, const std::string& name) {
    if (master_list_index(esm.masters, name) != -1) return master_list_value(esm.masters, name);
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return 0;
    // Master sizes are kept as the low 32 bits, as the header's DATA holds
    // them.
    return static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
}

/// Turns the MAST `m` (and its DATA) into the MAST of `name` in place.
void rewrite_mast(SubRecord& m, const std::string& name, int32_t size) {
    const SourceId label = source_intern(kConvertSourceLabel);
    uint8_t* d = subrecord_alloc_data(m, static_cast<uint32_t>(name.size() + 1));
    std::memcpy(d, name.data(), name.size());
    m.source = label;
    m.writeState = 0;
    if (SubRecord* data = find_in_block(&m, "DATA")) {
        data->source = label;
        if (data->size >= 4 && data->data) {
            uint32_t v = static_cast<uint32_t>(size);
            std::memcpy(data->data, &v, 4);
            // The DATA holds a 64-bit size: a high word left from the old
            // master would make the new one's size wrong.
            if (data->size >= 8) std::memset(data->data + 4, 0, 4);
        }
    }
}

/// Moves the references of master `o` to `t` (of size s).
void convert_one(ESM& esm, const std::string& o, const std::string& t, int32_t s) {
    if (master_list_index(esm.masters, o) == -1) return;
    // Every entry of that name: a list that names a master twice would
    // otherwise leave the references of the second entry behind.
    for (MasterEntry& entry : esm.masters) {
        if (entry.name != o) continue;
        entry.name = t;
        entry.value = s;
    }
    ++esm.markDelete;
    if (!esm.header) return;

    int firstOld = -1;
    bool haveNew = false;
    for (SubRecord& m : esm.header->subRecords) {
        if (mast_names(m, o.c_str())) {
            m.writeState = 1;
            if (firstOld == -1) firstOld = m.index;
        } else if (mast_names(m, t.c_str())) {
            haveNew = true;
        }
    }
    if (!haveNew && firstOld >= 0 && firstOld < esm.header->subCount())
        rewrite_mast(esm.header->subRecords[firstOld], t, s);
}

}  // namespace

void remove_master(ESM& esm, const char* file, bool withObjects) {
    if (!file || !esm.header) return;
    for (SubRecord& m : esm.header->subRecords) {
        if (!mast_names(m, file)) continue;
        m.writeState = 1;
        m.auxWord = withObjects ? 1 : 0;
    }
}

void convert_masters(ESM& esm, const char* data) {
    if (!data) return;
    // The pattern parser would read a text without ";" as X;*:*;X, that is
    // a conversion of X into a file named "*" and back: such a text names no
    // new file.
    if (!std::strchr(data, ';')) {
        error_printf("Convert: no new master in %s (write old;new): ignored\n", data);
        return;
    }
    std::unique_ptr<PatternList> list = parse_pattern_list(data);
    for (const PatternGroup& group : list->groups) {
        if (group.recordPatterns.empty() || group.subrecordPatterns.empty()) continue;
        const std::string& t = group.subrecordPatterns.front();
        // A master cannot be renamed to nothing.
        if (t.empty()) continue;
        const int32_t s = new_master_size(esm, t);
        for (const std::string& o : group.recordPatterns) {
            // A master converted into itself keeps its place and references.
            if (o == t) continue;
            convert_one(esm, o, t, s);
        }
    }
    free_pattern_list(list);
}

void option_remove_master(ESM* esm, const char* file, bool withObjects) {
    if (esm) remove_master(*esm, file, withObjects);
}

void option_convert_master(ESM* esm, const char* data) {
    if (!esm) {
        error_printf("ERROR: Can't convert files from blank. Use at the end of the list before your output.");
        return;
    }
    convert_masters(*esm, data);
}

void drop_loaded_master(ESM& esm, const char* name) {
    if (!esm.header || !name) return;
    for (SubRecord& s : esm.header->subRecords) {
        if (s.size >= 300 || s.topLevel != 1 || !s.data) continue;
        if (strcasecmp(s.text(), name) == 0) s.writeState = 1;
    }
}
