// The change report printed when a merge overwrites a value that an earlier
// file had already changed.
#include "query_report.h"

#include <cstdio>
#include <cstring>

#include "attached.h"
#include "settings.h"
#include "query.h"
#include "sort.h"
#include "subrecord.h"

namespace {

constexpr const char* kModule = "query";

/// An integer field as the report shows it: the signed 32-bit word for a
/// width of 4 or more, else only the field's own bytes (so a byte holding
/// 255 reads 255, not -1).
int32_t integer_value(const uint8_t* field, uint32_t width) {
    if (width >= 4) {
        int32_t v;
        std::memcpy(&v, field, 4);
        return v;
    }
    return static_cast<int32_t>(little_endian_value(field, width));
}

float float_value(const uint8_t* field, uint32_t width) {
    uint8_t raw[4] = {0, 0, 0, 0};
    std::memcpy(raw, field, width < 4 ? width : 4);
    float f;
    std::memcpy(&f, raw, 4);
    return f;
}

/// A fixed-width text field, never read past its width.
void put_text(const uint8_t* field, uint32_t width) {
    const char* text = reinterpret_cast<const char*>(field);
    std::fwrite(text, 1, bounded_length(text, width), out_stream());
}

/// True for the subrecords whose changes are never reported: NAM0 (a
/// count the writer recomputes) and everything of the file header.
bool never_reported(const SubRecord* current) {
    if (current->type.is("NAM0")) return true;
    const Record* r = current->rootRecord;
    if (!r) return false;
    return r->type.is("TES3") || (r->esm && r->esm->header == r);
}

/// "\n\t\tTAG==" then the value of one side as head bytes, the field's
/// bytes in parentheses and the tail bytes.
void print_split(const SubRecord* sub, uint32_t offset, uint32_t width, uint32_t tail) {
    print_hex(out_stream(), sub->data, offset);
    std::fputs(" (", out_stream());
    print_hex(out_stream(), sub->data + offset, width);
    std::fputs(") ", out_stream());
    print_hex(out_stream(), sub->data + offset + width, tail);
}

/// Prints one field of two subrecords of the same layout.
void print_field_report(SubRecord* current, SubRecord* incoming, int field, const uint8_t* a,
                        const uint8_t* b) {
    const SubRecordLayout& layout = *current->layout();
    const char* name = layout.fieldNames[field];
    uint32_t width = layout.widths[field];
    if (name && name[0]) {
        std::fprintf(out_stream(), "\t\t%s: ", name + 1);
        switch (name[0]) {
            case 'I':
            case 'i':
                std::fprintf(out_stream(), "%i -> %i\n", integer_value(a, width), integer_value(b, width));
                break;
            case 'f':
                std::fprintf(out_stream(), "%f -> %f\n", static_cast<double>(float_value(a, width)),
                            static_cast<double>(float_value(b, width)));
                break;
            case 's':
                put_text(a, width);
                std::fputs(" -> ", out_stream());
                put_text(b, width);
                std::fputs("\n", out_stream());
                break;
            case 'w':
                std::fprintf(out_stream(), "%i -> %i\n", static_cast<int>(little_endian_value(a, width < 2 ? width : 2)),
                            static_cast<int>(little_endian_value(b, width < 2 ? width : 2)));
                break;
            default:
                std::fputs("0x", out_stream());
                print_hex(out_stream(), a, width);
                std::fputs(" -> 0x", out_stream());
                print_hex(out_stream(), b, width);
                std::fputs("\n", out_stream());
                break;
        }
        std::fflush(out_stream());
        return;
    }
    // A field without a type code: the whole value with the field set apart.
    uint32_t offset = layout.offsets[field];
    uint32_t tail = current->size - offset - width;
    std::fprintf(out_stream(), "\n\t\t%s==", current->type.text());
    print_split(current, offset, width, tail);
    std::fputs("\n\t\t    ->", out_stream());
    // The tail is measured on the current side; never past the incoming data.
    uint32_t incomingTail = incoming->size - offset - width;
    print_split(incoming, offset, width, tail < incomingTail ? tail : incomingTail);
    std::fputs("\n", out_stream());
    std::fflush(out_stream());
}

}  // namespace

int report_change(SubRecord* current, SubRecord* incoming, int field) {
    if (!current || !incoming) return 0;
    if (never_reported(current)) return 0;
    const SubRecordLayout* layout = current->layout();
    bool fieldInLayout = layout && field >= 0 && field < kMaxLayoutFields;
    if (g_settings.debugLevel == 0 && fieldInLayout && (layout->flags[field] & (0x80 | 0x20))) return 0;

    // Which report this is decides which file set the current value.
    bool sameLayout = layout && layout == incoming->layout() && field != -1;
    bool badField = sameLayout && (!fieldInLayout || layout->widths[field] == 0);
    const uint8_t* a = nullptr;
    const uint8_t* b = nullptr;
    if (sameLayout && !badField) {
        a = field_pointer(current, field);
        b = field_pointer(incoming, field);
    }
    bool fieldReport = a && b;

    SourceId left = current->source;
    if (fieldReport) {
        if (current->hasParts() && field < current->partCount && current->partAt(field).source)
            left = current->partAt(field).source;
    } else if (!layout && current->wholeState().source) {
        left = current->wholeState().source;
    }

    Record* record = current->rootRecord;
    if (record) {
        std::fprintf(out_stream(), "\n%s\t%s -> %s\n", record->id, source_label(left), source_label(incoming->source));
        std::fflush(out_stream());
    } else {
        error_printf("\n_UNKNOWN RECORD!!_\n");
    }

    // A change inside a block names the block first (for a cell reference,
    // FRMR and its object index).
    if (record && current->blockPrev != -1) {
        SubRecord* head = block_head(current);
        const char* t = head->type.c;
        std::fprintf(out_stream(), "\n\t%c%c%c%c ", t[0], t[1], t[2], t[3]);
        print_value(out_stream(), head->data, head->size);
        std::fputs("\n", out_stream());
        std::fflush(out_stream());
    }

    if (badField) {
        error_printf("Clash to report, but given bad data. Contact author with details.\n");
        fatal_error(kModule, __LINE__, "report_change: field index or width out of range");
    }
    if (fieldReport) {
        print_field_report(current, incoming, field, a, b);
        return 1;
    }

    std::fprintf(out_stream(), "\n\t\t%s==", current->type.text());
    print_value(out_stream(), current->data, current->size);
    std::fputs("\n\t\t    ->", out_stream());
    print_value(out_stream(), incoming->data, incoming->size);
    std::fputs("\n", out_stream());
    std::fflush(out_stream());
    return 1;
}
