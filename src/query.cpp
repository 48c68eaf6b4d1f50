// Record listing and query, and the value printers.
#include "query.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attached.h"
#include "settings.h"
#include "sort.h"
#include "sort_pattern.h"
#include "subrecord.h"

const char* source_label(SourceId id) {
    const char* name = source_name(id);
    return name ? name : "(null)";
}

uint32_t little_endian_value(const uint8_t* bytes, uint32_t count) {
    uint32_t v = 0;
    for (uint32_t i = count < 4 ? count : 4; i > 0; --i) v = (v << 8) | bytes[i - 1];
    return v;
}

namespace {

/// Group marker: after the ID of a record that follows its group head.
constexpr const char* kGroupMarker = "\t-Extended";
/// Member marker: on the line of a block member after the head.
constexpr const char* kMemberMarker = "-Extended";

/// Jenkins' one-at-a-time hash of the bytes up to the first zero, never
/// reading past `size` (the same value as string_hash on terminated data).
uint32_t bounded_hash(const uint8_t* bytes, uint32_t size) { return string_hash_bounded(bytes, size); }

/// A field's value as the listing tests it: the signed 32-bit number of its
/// first 4 bytes, or the unsigned number of a narrower field.
int32_t field_value(const uint8_t* field, uint32_t width) {
    return static_cast<int32_t>(little_endian_value(field, width));
}

/// Prints the value of one laid-out field after its name.
void print_field_value(const char* fieldName, const uint8_t* field, uint32_t width, int32_t v) {
    char code = fieldName[0];
    switch (code) {
        case 'B': {
            std::fputs("0x", stdout);
            print_hex(stdout, field, width);
            std::vector<const ValueName*> names = value_names(fieldName, v);
            if (names.size() == 1) {
                std::printf(" - %s", names[0]->name);
            } else if (names.size() > 1) {
                for (const ValueName* n : names)
                    std::printf("\n                0x%08x - %s", static_cast<uint32_t>(n->code >> 1), n->name);
            }
            break;
        }
        case 'I': {
            std::vector<const ValueName*> names = value_names(fieldName, v);
            if (!names.empty())
                std::printf("%i - %s", v, names[0]->name);
            else
                std::printf("%i", v);
            break;
        }
        case 'i':
            if (width == 8) {
                uint64_t wide;
                std::memcpy(&wide, field, 8);
                std::printf("%llu", static_cast<unsigned long long>(wide));
            } else {
                std::printf("%i", v);
            }
            break;
        case 'f': {
            uint8_t raw[4] = {0, 0, 0, 0};
            std::memcpy(raw, field, width < 4 ? width : 4);
            float f;
            std::memcpy(&f, raw, 4);
            std::printf("%f", static_cast<double>(f));
            break;
        }
        case 's': {
            const char* text = reinterpret_cast<const char*>(field);
            size_t n = bounded_length(text, width);
            if (n < 64) {
                std::fwrite(text, 1, n, stdout);
            } else {
                std::fwrite(text, 1, 60, stdout);
                std::fputs(" ...", stdout);
            }
            break;
        }
        case 'w':
            std::printf("%i", static_cast<int>(little_endian_value(field, width < 2 ? width : 2)));
            break;
        default:
            std::fputs("0x", stdout);
            print_hex(stdout, field, width);
            break;
    }
}

/// Prints the fields of a subrecord with a layout, one line each.
void print_fields(SubRecord& m) {
    const SubRecordLayout& layout = *m.layout();
    const ESM* esm = m.rootRecord ? m.rootRecord->esm : nullptr;
    SourceId previous = 0;
    for (int i = 0; i < kMaxLayoutFields && layout.widths[i] != 0; ++i) {
        const char* name = layout.fieldNames[i];
        uint32_t width = layout.widths[i];
        uint32_t offset = layout.offsets[i];
        // A layout that no longer fits the data has nothing more to show.
        if (!name || !name[0] || !m.data || uint64_t(offset) + width > m.size) break;
        const uint8_t* field = m.data + offset;
        int32_t v = field_value(field, width);
        uint8_t flag = layout.flags[i];
        if (g_settings.debugLevel == 0 && ((flag & 0x80) || ((v == 0 || v == -1) && (flag & 0x40))))
            continue;
        std::printf("            %s: ", name + 1);
        print_field_value(name, field, width, v);
        SourceId p = (m.hasParts() && i < m.partCount) ? m.partAt(i).source : 0;
        if (p && p == previous) {
            std::fputs("\t(^)\n", stdout);
        } else if (p) {
            std::printf("\t(From: %s)\n", source_label(p));
        } else if (m.masterIndex() != -1 && i == 1 && esm && m.masterIndex() >= 0 &&
                   m.masterIndex() < static_cast<int>(esm->masters.size())) {
            std::printf("\t(%s)\n", esm->masters[m.masterIndex()].name.c_str());
        } else {
            std::fputs("\n", stdout);
        }
        std::fflush(stdout);
        previous = p;
    }
}

/// Size a land texture view claims to have, whatever its text's length.
constexpr uint32_t kLandTextureViewSize = 8448;

/// match_subrecord_list on c with the group's subrecord patterns, or on the
/// land texture view of c when c is a 512-byte VTEX.
int match_for_query(const ESM& esm, SubRecord& c, const PatternGroup& group) {
    if (c.type.is("VTEX") && c.size == 512 && c.data) {
        std::string names = land_texture_view(esm, c);
        // A stand-in that differs from c only in its data.
        std::vector<uint8_t> buffer(std::max<size_t>(names.size(), kLandTextureViewSize) + 1, 0);
        std::memcpy(buffer.data(), names.data(), names.size());
        SubRecord view;
        view.type = c.type;
        view.size = static_cast<uint32_t>(buffer.size() - 1);
        view.data = buffer.data();
        subrecord_set_layout(view, c.layout());
        view.rootRecord = c.rootRecord;
        view.blockPrev = c.blockPrev;
        view.blockNext = c.blockNext;
        view.index = c.index;
        return match_subrecord_group(&view, group);
    }
    return match_subrecord_group(&c, group);
}

/// Prints the line that names the record before one of its blocks.
void print_record_line(const Record& head, const Record& r, const char* g) {
    if (*g) {
        std::printf("%s%s\n", head.id, write_state_marker(head.writeState));
        std::fflush(stdout);
        std::printf("    %s%s%s\n", r.id, g, write_state_marker(r.writeState));
    } else {
        std::printf("%s%s\n", r.id, write_state_marker(r.writeState));
    }
    std::fflush(stdout);
}

/// The query text after the leading "!" of "!*" is dropped.
struct QueryText {
    bool activeOnly = false;
    bool given = false;
    std::string text;
};

QueryText prepare_query(const char* pattern) {
    QueryText q;
    if (!pattern) return q;
    q.text = pattern;
    if (q.text.compare(0, 2, "!*") == 0) {
        q.activeOnly = true;
        q.text.erase(0, 1);
    }
    q.given = q.text != "*";
    return q;
}

/// Walks the block heads of r for a query with text (see query_records);
/// `s` is the group's selection state.
void query_record(ESM& esm, const Record& head, Record& r, const char* g, int k,
                  const PatternList& list, bool activeOnly, int& s) {
    const PatternGroup& group = list.groups[k < 0 ? 0 : k];
    bool linePrinted = false;
    for (int pos = 0; pos < r.subCount(); ++pos) {
        SubRecord* h = &r.subRecords[pos];
        if (h->blockPrev != -1) continue;
        if (activeOnly && h->writeState != 0 && h->topLevel == 1) continue;
        if (s >= 0) s = 0;
        int headIndex = pos;
        int cIndex = pos;
        for (int steps = 0; cIndex >= 0 && cIndex < r.subCount() && steps <= r.subCount(); ++steps) {
            SubRecord* c = &r.subRecords[cIndex];
            if (s == 0 && k != -1 && match_for_query(esm, *c, group) != -1) {
                bool wholeRecord = c->blockPrev == -1 &&
                                   ((c->type.is("NAME") && !r.type.is("INFO")) || c->type.is("FNAM"));
                if (wholeRecord) {
                    // The whole record: start again from its first subrecord
                    // and show every block from there on.
                    s = -1;
                    cIndex = 0;
                    pos = 0;
                } else {
                    s = 1;
                    cIndex = headIndex;
                }
            }
            if (s != 0) {
                c = &r.subRecords[cIndex];
                if (g_settings.extractMode != 0) {
                    c = keep_subrecord(c);
                    if (g_settings.extractMode == 1) break;
                }
                // A whole-record selection names the record once, before its
                // first block shown (normally the one at position 0).
                if (s == 1 || (s < 0 && (c->index == 0 || !linePrinted))) {
                    print_record_line(head, r, g);
                    linePrinted = true;
                }
                print_block(c);
                break;
            }
            cIndex = c->blockNext;
        }
    }
}

}  // namespace

std::string land_texture_view(const ESM& esm, const SubRecord& vtex) {
    std::string names;
    if (!vtex.data) return names;
    for (uint32_t e = 0; e < 256 && 2 * e + 2 <= vtex.size; ++e) {
        int16_t v;
        std::memcpy(&v, vtex.data + 2 * e, 2);
        if (v == 0) continue;
        const MasterEntry* entry = master_list_by_value(esm.landTextures, v - 1);
        if (entry && find_text(names.c_str(), entry->name.c_str()) == -1) {
            names += entry->name;
            names += ',';
        }
    }
    return names;
}

const char* write_state_marker(int writeState) {
    if (writeState == 0) return "";
    if (writeState == 2) return " ~P DR~";
    return " ~P~";
}

void print_hex(std::FILE* stream, const uint8_t* bytes, uint32_t count) {
    if (!stream || !bytes) return;
    if (count <= 4) {
        for (uint32_t i = count; i > 0; --i) std::fprintf(stream, "%02x", bytes[i - 1]);
    } else {
        for (uint32_t i = 0; i < count; ++i) std::fprintf(stream, "%02x ", bytes[i]);
    }
}

void print_value(std::FILE* stream, const uint8_t* bytes, uint32_t size) {
    if (!stream || (!bytes && size > 0)) return;
    uint32_t printable = 0;
    uint32_t innerZeros = 0;
    for (uint32_t i = 0; i < size; ++i) {
        uint8_t b = bytes[i];
        bool last = i + 1 == size;
        if ((b >= 32 && b <= 126) || (b == 0 && last)) ++printable;
        if (b == 0 && !last) ++innerZeros;
    }
    uint32_t h = bytes ? bounded_hash(bytes, size) : 0;

    if (size == 4 && printable != 4) {
        int32_t x;
        std::memcpy(&x, bytes, 4);
        float f;
        std::memcpy(&f, bytes, 4);
        // Small integers are integers; a word far outside that range that
        // reads as a float of a plausible magnitude is shown both ways.
        bool smallInteger = x >= -0x7FFFF && x <= 0x80000;
        double magnitude = std::fabs(static_cast<double>(f));
        if (!smallInteger && std::isfinite(f) && magnitude >= 0.0001 && magnitude < 1e9)
            std::fprintf(stream, "%i / %.4f", x, static_cast<double>(f));
        else
            std::fprintf(stream, "%i", x);
        return;
    }
    if (printable == size && size >= 2 && innerZeros == 0) {
        const char* text = reinterpret_cast<const char*>(bytes);
        size_t n = bounded_length(text, size);
        if (n <= 64) {
            std::fwrite(text, 1, n, stream);
        } else {
            std::fwrite(text, 1, 48, stream);
            std::fprintf(stream, " ... {#0x%08x}", h);
        }
        return;
    }
    if (size == 2 || size == 3) {
        std::fprintf(stream, "%i", static_cast<int>(little_endian_value(bytes, size)));
        return;
    }
    if (size <= 64) {
        print_hex(stream, bytes, size);
        return;
    }
    std::fprintf(stream, "{Big Binary Block - %d bytes; {#0x%08x} }", static_cast<int>(size), h);
}

void print_block(SubRecord* sub) {
    if (!sub || !sub->rootRecord) return;
    Record& record = *sub->rootRecord;
    SubRecord* head = block_head(sub);
    if (!head) return;
    SourceId headSource = head->source;
    int index = head->index;
    for (int steps = 0; index >= 0 && index < record.subCount() && steps <= record.subCount(); ++steps) {
        SubRecord& m = record.subRecords[index];
        const char* x = m.blockPrev != -1 ? kMemberMarker : "";
        const char* marker = write_state_marker(m.writeState);
        if (m.topLevel != 0 || m.source != headSource)
            std::printf("        %s - size:%d\t(From: %s)%s%s\n", m.type.text(), static_cast<int>(m.size),
                        source_label(m.source), x, marker);
        else
            std::printf("        %s - size:%d\t\t\t%s%s\n", m.type.text(), static_cast<int>(m.size), x, marker);
        std::fflush(stdout);

        if (m.layout() && m.layout()->fieldNames[0] && m.layout()->fieldNames[0][0]) {
            print_fields(m);
        } else {
            std::fputs("            ", stdout);
            print_value(stdout, m.data, m.size);
            if (m.wholeState().source) {
                std::printf("\t(From: %s)\n", source_label(m.wholeState().source));
                std::fflush(stdout);
            }
        }
        std::fputs("\n", stdout);
        std::fflush(stdout);
        index = m.blockNext;
    }
}

void query_records(ESM& esm, const char* pattern) {
    std::fputs("\n\n", stdout);
    std::fflush(stdout);

    QueryText q = prepare_query(pattern);
    std::unique_ptr<PatternList> list = q.given ? parse_pattern_list(q.text.c_str()) : nullptr;
    bool everything = q.given && q.text == "*;*";

    // A listing is one line per record, gathered here and written in large
    // pieces: nothing else prints while it is made.
    std::string listing;
    const auto put_listing = [&listing] {
        std::fwrite(listing.data(), 1, listing.size(), stdout);
        listing.clear();
    };
    int count = esm.recordCount < esm.recordCapacity() ? esm.recordCount : esm.recordCapacity();
    for (int i = 0; i < count; ++i) {
        // Records lie scattered over the heap: the one a few steps ahead is
        // asked for while this one is printed.
        if (i + 8 < count)
            if (const Record* ahead = esm.records[i + 8].get()) {
                __builtin_prefetch(ahead->id);
                __builtin_prefetch(&ahead->prev);
            }
        Record* head = esm.records[i].get();
        if (!head || head->prev) continue;
        int s = 0;
        Record* r = head;
        for (int steps = 0; r && steps <= count; ++steps, r = r->next) {
            const char* g = r->prev ? kGroupMarker : "";
            int k = match_record(r, list.get());
            if (everything) s = -2;
            if (q.given && s != -2) {
                s = 0;
                if (k != -1) {
                    const PatternGroup& group = list->groups[k];
                    if (!group.recordPatterns.empty() && group.recordPatterns[0] != "*" &&
                        !group.subrecordPatterns.empty() && group.subrecordPatterns[0] == "*")
                        s = r == head ? -2 : -1;
                }
            }
            if (q.activeOnly && r->writeState != 0) continue;
            if (!q.given) {
                listing.append(r->id);
                listing.append(g);
                listing.push_back('\n');
                if (listing.size() >= (size_t(1) << 16)) put_listing();
                continue;
            }
            query_record(esm, *head, *r, g, k, *list, q.activeOnly, s);
        }
    }
    put_listing();
    free_pattern_list(list);
    // Once for the whole listing, not per line: every message to standard
    // error flushes first anyway, and a query typed in query mode is
    // answered in full before the next one is read.
    std::fflush(stdout);
}
