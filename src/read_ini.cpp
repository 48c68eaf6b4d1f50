// The game's load order, taken from the game's INI file.
#include "read_ini.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "esm_readwrite.h"
#include "esm_readwrite_file.h"
#include "settings.h"
#include "sort.h"

const char* const kGameIniPath = "../Morrowind.ini";
const char* const kLoadOrderPath = "ini_order.txt";

namespace {

// The game's INI is a few dozen kilobytes; a larger file is read only this
// far, so that a device or a runaway file cannot take all the memory.
constexpr size_t kIniReadLimit = 1048576;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

char* keep_for_run(std::string text) {
    // A deque never moves its elements, so the addresses handed out stay
    // valid while more texts are kept.
    static std::deque<std::string> kept;
    kept.push_back(std::move(text));
    return kept.back().data();
}

bool read_text_prefix(std::FILE* f, size_t limit, const char* name, std::string& text) {
    text.clear();
    char block[65536];
    size_t got = 0;
    while (text.size() < limit && (got = std::fread(block, 1, std::min(sizeof block, limit - text.size()), f)) > 0)
        text.append(block, got);
    if (std::ferror(f)) {
        text.clear();
        return false;
    }
    if (text.size() >= limit && std::fgetc(f) != EOF)
        error_printf("%s is larger than %zu bytes: only its first %zu bytes are read\n", name, limit, limit);
    return true;
}

std::vector<char*> scan_game_files(char* text, size_t size) {
    std::vector<char*> names;
    if (!text) return names;
    for (size_t i = 0; i < size; ++i)
        if (text[i] == '\r' || text[i] == '\n') text[i] = 0;

    size_t lineStart = 0;
    while (lineStart < size) {
        size_t lineEnd = lineStart;
        while (lineEnd < size && text[lineEnd]) ++lineEnd;

        size_t first = lineStart;
        while (first < lineEnd && is_blank(text[first])) ++first;
        // A commented-out entry names a plugin the game does not load.
        const bool comment = first < lineEnd && text[first] == ';';

        size_t pos = lineStart;
        while (!comment && pos + 8 <= lineEnd) {
            if (std::memcmp(text + pos, "GameFile", 8) != 0) {
                ++pos;
                continue;
            }
            // The value belongs to this line: a "GameFile" without "=" must
            // not take the value of a later line.
            const void* eq = std::memchr(text + pos + 8, '=', lineEnd - (pos + 8));
            if (!eq) break;
            const size_t valueStart = static_cast<size_t>(static_cast<const char*>(eq) - text) + 1;
            if (valueStart < lineEnd) names.push_back(text + valueStart);
            pos = valueStart;
        }
        lineStart = lineEnd + 1;
    }
    return names;
}

bool save_order_list(const char* path, const std::vector<const char*>& lines) {
    const WriteResult r = file_replace(path, WriteOptions{"w", false}, [&](std::FILE* f) {
        for (const char* line : lines)
            if (std::fprintf(f, "%s\n", line) < 0) return false;
        return true;
    });
    if (r.outcome == WriteOutcome::written) return true;
    error_printf("Failed to open %s, unable to save current load order\n", path);
    g_exitStatus = 1;
    return false;
}

bool write_load_order(int count, char* const* list) {
    std::vector<const char*> lines;
    for (int i = 0; list && i < count; ++i)
        if (list[i]) lines.push_back(list[i]);
    return save_order_list(kLoadOrderPath, lines);
}

GameLoadOrder read_game_load_order() {
    std::vector<char*> names;
    std::FILE* f = std::fopen(kGameIniPath, "r");
    if (!f) {
        error_printf("Failed to open the Morrowind.ini file.\n");
        g_exitStatus = 1;
    } else {
        std::string text;
        if (!read_text_prefix(f, kIniReadLimit, kGameIniPath, text)) {
            // Unreadable (a folder, a failing disk): no game files.
            error_printf("Failed to open the Morrowind.ini file.\n");
            g_exitStatus = 1;
        }
        std::fclose(f);
        const size_t size = text.size();
        // The names point into the text, which loaded files keep referring to.
        char* kept = keep_for_run(std::move(text));
        names = scan_game_files(kept, size);
    }

    // compare_game_files looks at the files' times, which may change or be
    // missing; a stable merge sort stays within the array whatever it says.
    std::stable_sort(names.begin(), names.end(),
                     [](const char* a, const char* b) { return compare_game_files(a, b) < 0; });

    GameLoadOrder order;
    order.slots.reserve(names.size() + 2);
    order.slots.push_back(nullptr);
    order.slots.insert(order.slots.end(), names.begin(), names.end());
    order.slots.push_back(nullptr);
    write_load_order(order.count(), order.slots.data());
    return order;
}
