// Ordering and lookup of records, and the case-insensitive text search used
// for type lists, options and patterns.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "esm_readwrite_model.h"

/// Position of the first case-insensitive occurrence of pattern in text
/// ("^" first: the whole text must equal the rest), or -1.
int find_text(const char* text, const char* pattern);
/// find_text for the first pattern of the list that matches, or -1.
int find_any_text(const char* text, const std::vector<std::string>& patterns);
/// Occurrences of c in text (0 for none or the zero character).
int count_char(const char* text, char c);
/// The pieces of text between separators (empty pieces kept).
std::vector<std::string> split_text(const char* text, char separator);
/// ASCII case folding (letters to lower case, every other byte unchanged),
/// as strncasecmp does it in the C locale. Locale independent on purpose, so
/// that punctuation such as "_" sorts the same way everywhere.
constexpr unsigned char fold_char(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
/// A copy of the text with fold_char applied to every byte.
std::string folded_text(std::string_view text);
/// Case-insensitive comparison of at most n characters, stopping at the
/// first zero byte (strncasecmp semantics, locale independent).
int compare_folded(const char* a, const char* b, size_t n);
/// Characters before the first zero byte, at most `maximum`.
size_t bounded_length(const char* text, size_t maximum);

/// Rank of a record type in the fixed type order, or -1.
int record_type_rank(Tag type);
/// Compares a (type, id) key with a record in the one record order.
int compare_record_key(Tag typeA, const char* idA, const Record& b);
/// The program's one record order.
int compare_records(const Record* a, const Record* b);
/// Slot of `records` holding the record equal to the key, or -1. The
/// ESM's lookup index answers most lookups from hash tables kept by the
/// sorts; the answer is always the one the binary searches and the scan of
/// the tail give.
int find_record_slot(Tag type, const char* id, ESM& esm);
/// Makes every later lookup in the ESM answer from the binary searches and
/// the scan of the tail alone, without hash tables or kept keys: the
/// reference that checks of the fast lookups compare against.
void lookup_by_search_only(ESM& esm);
/// The record whose id is type + "_" + name + suffix, or nullptr.
Record* find_record(const char* name, const char* type, const char* suffix, ESM& esm);
/// Sorts the whole array; sortedCount = sortedEnd = recordCount.
void sort_records(ESM& esm);
/// Sorts the records from sortedCount on as the second run.
void sort_new_records(ESM& esm);
/// Orders the entries of a LEVI or LEVC record by level.
void sort_leveled_list(Record& record);
/// The game data file order: masters first, then by modification time.
int compare_game_files(const char* a, const char* b);

/// How many stretches work over n items is split into to run side by side:
/// one below a size where starting threads costs more than it saves, at
/// most eight.
size_t stretch_count(size_t n);
/// The items in each of the `parts` stretches of [0, n) (the last may hold
/// fewer).
size_t stretch_length(size_t n, size_t parts);
/// Runs work(part, from, to) over the `parts` stretches of [0, n) side by
/// side on threads; the first stretch, and any that no thread could be
/// started for, run on the calling thread.
void run_in_stretches(size_t n, size_t parts, const std::function<void(size_t, size_t, size_t)>& work);
