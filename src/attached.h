// The built-in tables that describe subrecord layouts, which subrecords and
// records belong together (attach rules), and the names of enumerated and
// flag values, with their lookups.
#pragma once

#include <cstdint>
#include <vector>

#include "esm_readwrite_model.h"

constexpr int kMaxLayoutFields = 40;

/// The inner structure of one kind of subrecord of one exact size.
struct SubRecordLayout {
    char key[9];                        // tag, then 4 zero bytes or a qualifier
    uint32_t size;                      // exact data size
    const char* fieldNames[kMaxLayoutFields];  // type code, then display name
    int keyField;                       // field compared between records, or -1
    uint32_t widths[kMaxLayoutFields];  // 0 ends the field list
    uint8_t flags[kMaxLayoutFields];    // bit 0 locked, 5/6/7 display rules
    // Derived once at start-up from the widths.
    int fieldCount;
    uint32_t offsets[kMaxLayoutFields];
    uint16_t id = 0;  // index in g_layoutById; set for the built-in table


    Tag tag() const { return Tag::from_bytes(key); }
    /// The qualifier (4 characters), or an empty tag.
    Tag qualifier() const { return Tag::from_bytes(key + 4); }
};

/// Which subrecords (or, at record level, records) follow a leader.
struct AttachRule {
    const char* leader;
    const char* followers;
    const char* recordType;  // nullptr: every record type and record level
};

/// One named value (code = value << 1, low bit 1 for a flag-not-set entry).
struct ValueName {
    int32_t code;
    const char* name;
};

/// The names of the values of one enumerated or flag field.
struct ValueNameTable {
    const char* name;              // equals the field name it serves
    std::vector<ValueName> entries;
};

/// The id of a layout not in the built-in table, given on its first use
/// (several uses of one layout get one id).
uint16_t layout_register(const SubRecordLayout* layout);

/// Sets the layout of a subrecord (nullptr for none); the part states are not
/// touched.
inline void subrecord_set_layout(SubRecord& sub, const SubRecordLayout* layout) {
    sub.layoutId = !layout ? 0 : layout->id ? layout->id : layout_register(layout);
}

/// The whole layout table, in table order (62 entries).
const std::vector<SubRecordLayout>& layout_table();
/// The attach rules, in table order (14 entries).
const std::vector<AttachRule>& attach_rule_table();
/// The value-name tables, in table order (31 entries).
const std::vector<ValueNameTable>& value_table_list();

/// The layout for a subrecord that belongs to a record (rootRecord set; the
/// program stops otherwise): first match by size, tag and an empty qualifier
/// or one equal to the record type or the block head's tag.
const SubRecordLayout* layout_find(const SubRecord& sub);
/// Same lookup with explicit inputs (used by layout_find and the tests).
const SubRecordLayout* layout_find(Tag tag, uint32_t size, Tag recordType, Tag headTag);
/// True when `tag` follows `leader` in records of `recordType` (nullptr: record
/// level, only rules without a record type).
bool attach_rule_matches(const char* recordType, const char* leader, const char* tag);
/// The table whose name equals the field name exactly, or nullptr.
const ValueNameTable* value_table_find(const char* fieldName);
/// The entries naming `value` for the field (empty when none).
std::vector<const ValueName*> value_names(const char* fieldName, int32_t value);
