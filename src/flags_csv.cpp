// CSV export.
#include "flags_csv.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "attached.h"
#include "esm_readwrite_file.h"
#include "flags.h"
#include "settings.h"
#include "sort.h"
#include "subrecord.h"

namespace {

/// Appends formatted text to the line, however long it comes out.
void appendf(std::string& line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& line, const char* fmt, ...) {
    char small[128];
    va_list args;
    va_start(args, fmt);
    // vsnprintf uses up the argument list it is given, so the second pass needs its own copy. The
    // copy has to be taken before the first call, and each way out must end both lists.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // The returned length leaves out the terminator: 127 characters still fit the small buffer,
    // 128 take the second pass.
    if (static_cast<size_t>(n) < sizeof small) {
        line.append(small, static_cast<size_t>(n));
    } else {
        size_t at = line.size();
        // The extra byte holds the terminator that vsnprintf writes. The second resize cuts it off
        // again, so no zero byte stays inside the line.
        line.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(line.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        line.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

/// The field's value as an integer: its first 4 bytes, little-endian; for a
/// width of 1 to 3 only that many bytes.
int32_t field_int(const uint8_t* p, uint32_t width) {
    // Starting from zero widens narrow fields without a sign: the single byte ff gives 255, while
    // four bytes ff give -1.
    uint32_t v = 0;
    std::memcpy(&v, p, width < 4 ? width : 4);
    return static_cast<int32_t>(v);
}

float field_float(const uint8_t* p, uint32_t width) {
    float f = 0;
    // A field narrower than 4 bytes cannot hold a float and yields 0, which is exported as 0.00.
    if (width >= 4) std::memcpy(&f, p, 4);
    return f;
}

/// The items of one field of a subrecord with a layout.
void append_field(std::string& line, SubRecord& sub, int i) {
    const SubRecordLayout& layout = *sub.layout();
    const uint32_t width = layout.widths[i];
    const uint8_t* p = field_pointer(&sub, i);
    if (!p) return;
    const char* fieldName = layout.fieldNames[i] ? layout.fieldNames[i] : "";
    // The first character of the layout's field name selects the format and the rest is the
    // printed name: "fWeight" holding 1.5 gives "Weight:1.50" in quotes. An empty name has code 0,
    // ends in the default case and must not be stepped past its terminator.
    const char code = fieldName[0];
    const char* name = code ? fieldName + 1 : fieldName;
    const bool named = *name != 0;
    const int32_t v = field_int(p, width);
    switch (code) {
    case 'I':
    case 'i':
    case 'w':
        if (named)
            appendf(line, "\"%s:%d\",", name, v);
        else
            appendf(line, "%d,", v);
        break;
    case 'f':
        if (named)
            appendf(line, "\"%s:%.2f\",", name, static_cast<double>(field_float(p, width)));
        else
            appendf(line, "%.2f,", static_cast<double>(field_float(p, width)));
        break;
    case 's': {
        size_t n = bounded_length(reinterpret_cast<const char*>(p), width);
        line += '"';
        line += name;
        line += ':';
        line.append(reinterpret_cast<const char*>(p), n);
        line += "\",";
        break;
    }
    case 'B':
    case 'b':
        appendf(line, "\"%s:0x%x\",", name, static_cast<unsigned>(v));
        break;
    default:
        // A field with an unknown code and another width adds no item at all, not even an empty
        // column.
        if (width == 4) appendf(line, "\"%08x\",", static_cast<unsigned>(v));
        break;
    }
}

}  // namespace

std::string csv_record_line(Record& record) {
    std::string line;
    // Every item brings its own trailing comma, so the steps below can append without knowing
    // whether more follows.
    appendf(line, "\"%s\",", record.type.text());
    for (SubRecord& sub : record.subRecords) {
        appendf(line, "\"%s\",", sub.type.text());
        if (sub.layout()) {
            for (int i = 0; i < kMaxLayoutFields && i < sub.layout()->fieldCount && sub.layout()->widths[i] != 0; ++i)
                append_field(line, sub, i);
        } else if (sub.size == 4 && sub.data) {
            // Without a layout nothing tells a number from text, so any 4 bytes are shown as hex,
            // even four letters.
            uint32_t v;
            std::memcpy(&v, sub.data, 4);
            appendf(line, "\"0x%08x\",", v);
        } else {
            size_t n = sub.data ? bounded_length(sub.text(), sub.size) : 0;
            // An empty value keeps its column as a bare comma, without quotes.
            if (n == 0) {
                line += ',';
            } else {
                line += '"';
                line.append(sub.text(), n);
                line += "\",";
            }
        }
    }
    // Only one comma goes, so an empty last value still shows as an empty column after its tag.
    if (!line.empty() && line.back() == ',') line.pop_back();
    return line;
}

bool export_csv(const char* path, ESM& esm) {
    if (!path) {
        error_printf("\n--csv Failed to open %s for writing\n", "");
        return false;
    }
    const auto produce = [&](std::FILE* f) {
        error_printf("Writing csv output:\n");
        if (esm.sortedCount < esm.sortedEnd) {
            error_printf("Sorting:");
            sort_records(esm);
        }
        // Without a type list the loop does not run, and the producer still succeeds with no lines
        // written.
        const char* types = g_settings.csvTypes ? g_settings.csvTypes->c_str() : nullptr;
        for (int i = 0; types && i < esm.recordCount && i < esm.recordCapacity(); ++i) {
            Record* record = esm.records[i].get();
            if (!record) continue;
            // A type cut short by a zero byte would be found in any list.
            if (record->type.c[0] == 0) continue;
            // The type is searched for as text within the whole list, so the list needs no fixed
            // separator.
            if (find_text(types, record->type.text()) == -1) continue;
            std::string line = csv_record_line(*record);
            std::fputs(line.c_str(), f);
            std::fputc('\n', f);
            // The rest would fail the same way.
            if (std::ferror(f)) return false;
        }
        return true;
    };
    WriteOptions options;
    options.mode = "w";
    const WriteResult r = file_replace(path, options, produce);
    WriteMessages messages;
    messages.isInput = "--csv %s is an input file of this run: not written\n";
    messages.cannotOpen = "\n--csv Failed to open %s for writing\n";
    // The producer gives up only on a failed write.
    messages.cannotWrite = "--csv Failed to write %s: %s\n";
    messages.unknownError = EIO;
    return report_write(path, r, messages);
}

int option_csv(ESM* esm, const char* types, const char* file) {
    if (!types) return 1;
    // The list is stored before the data check, so it stays selected even when nothing is loaded
    // yet. "All" must match exactly, whereas four characters are enough for "Item".
    if (std::strcmp(types, "All") == 0)
        g_settings.csvTypes = csvAllTypesList;
    else if (std::strncmp(types, "Item", 4) == 0)
        g_settings.csvTypes = itemTypesList;
    else
        g_settings.csvTypes = types;
    if (!esm) return 1;
    // A missing file name is passed on as null; export_csv reports it and the result is 0.
    return export_csv(file, *esm) ? 1 : 0;
}
