// The subrecord toolbox: finding subrecords, walking blocks, addressing
// fields, matching counterparts, replacing values, matching and numbering cell
// references, ordering blocks and toggling renamed tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "esm_readwrite_model.h"

/// First subrecord with the tag after `after` (nullptr: from the start), or
/// nullptr. `after` must be an element of the record to find anything.
SubRecord* find_subrecord(Record* record, const char* tag, const SubRecord* after = nullptr);
/// First member of the block of `member`, counted from its head, with the tag.
SubRecord* find_in_block(SubRecord* member, const char* tag);
/// The head of the block of `member` (itself when it has no previous member).
SubRecord* block_head(SubRecord* member);
/// The last member of the block of `member`.
SubRecord* block_tail(SubRecord* member);
/// Address of field i in the subrecord's data, or nullptr when the layout
/// lacks it (field 0 is always the data start).
uint8_t* field_pointer(SubRecord* sub, int i);
/// Width in bytes of field i (the whole size for field 0 without a layout; 0
/// when the field does not exist).
uint32_t field_width(const SubRecord* sub, int i);
/// Copies field i (or the whole value) of src into dest, as a merge does.
void replace_part(SubRecord* dest, const SubRecord* src, int i);
/// The block head or standalone subrecord of `record` that is the
/// counterpart of s (a subrecord of another record), or nullptr.
SubRecord* find_matching_subrecord(Record* record, SubRecord* s);
/// The FRMR head of `cell` that is the same reference as `ref`, or nullptr.
SubRecord* FRMR_find_match(Record* cell, SubRecord* ref);
/// The first data word (little-endian, missing bytes read as zero).
uint32_t reference_first_word(const SubRecord* sub);
/// Writes the first data word as far as the data reaches.
void reference_set_first_word(SubRecord* sub, uint32_t v);
/// The file name of the master entry a reference belongs to, or nullptr
/// when its record, ESM or entry is missing.
const std::string* reference_master_name(const SubRecord* ref);
/// True when the six position and rotation floats of two reference DATA
/// subrecords differ by at most 5.0 each.
bool reference_positions_close(const SubRecord* a, const SubRecord* b);
/// `wanted` when no reference of the cell uses it, else the largest first
/// word of the cell plus one.
uint32_t FRMR_next_index(Record* cell, uint32_t wanted);
/// True when the two subrecords hold the same number of bytes and equal
/// bytes (two empty values are equal; a missing buffer equals nothing).
bool same_bytes(const SubRecord* a, const SubRecord* b);
/// Puts the block of `head` into the order of the list (or the built-in order
/// for the head's tag); members not in the list leave the block.
void reorder_block(SubRecord* head, const char* order = nullptr);
/// Puts a reference block into its canonical order after a member joined
/// it. When every member's tag is in the canonical order list this is the
/// general block order (reorder_block); otherwise members the list does not name (an
/// owner faction CNAM, a rank INDX) stay behind the member they followed
/// (but ahead of the closing DATA) instead of leaving the block, so that no
/// data of the reference is lost. A moved-reference marker (MVRF) is no data
/// of the reference: it only joined the block because it follows it in the
/// file, and it leaves the block, as every member outside the order list
/// does in the general order.
void reorder_reference_block(SubRecord* head);
/// The order list of the built-in block-order table for a key, or nullptr.
const char* block_order_list(const char* key);
/// Exchanges digits 1-9 and letters A-I in the first three tag characters;
/// returns the number of characters changed.
int toggle_renamed_tag(Tag& tag, bool convert);
int toggle_renamed_tag(SubRecord* sub, bool convert);
/// Copies text with \n, \t, \r escapes into dest, writing at most `maximum`
/// bytes.
void unescape_text(char* dest, const char* src, size_t maximum);
