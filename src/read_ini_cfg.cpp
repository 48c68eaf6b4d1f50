// The load order of an OpenMW configuration, taken from its openmw.cfg.
#include "read_ini_cfg.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <unordered_set>

#include "esm_readwrite.h"
#include "settings.h"
#include "read_ini.h"
#include "sort.h"

namespace fs = std::filesystem;

const char* const kCfgOrderPath = "cfg_order.txt";

namespace {

// A player's openmw.cfg is a few kilobytes; a larger file is read only this
// far, so that a device or a runaway file cannot take all the memory.
constexpr size_t kCfgReadLimit = 16u << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}


bool ends_with_folded(const std::string& foldedName, std::string_view suffix) {
    return foldedName.size() >= suffix.size() &&
           foldedName.compare(foldedName.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// True for the content files OpenMW reads as TES3 data files.
bool is_tes3_content(const std::string& name) {
    const std::string f = folded_text(name);
    return ends_with_folded(f, ".esm") || ends_with_folded(f, ".esp") || ends_with_folded(f, ".omwgame") ||
           ends_with_folded(f, ".omwaddon");
}

/// An environment variable that names an absolute folder, or "".
std::string absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return "";
    return v;
}

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

/// `folder` joined with `rest` by exactly one "/" (nothing when rest is
/// empty).
std::string join(const std::string& folder, std::string_view rest) {
    // Leading "./" steps name the folder itself; the saved paths read
    // better without them.
    for (;;) {
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        if (rest == ".") rest = {};
        if (rest.substr(0, 2) != "./") break;
        rest.remove_prefix(2);
    }
    if (rest.empty()) return folder;
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += rest;
    return out;
}

/// The configuration file a path names: the path itself, or the openmw.cfg
/// of the folder it names.
std::string cfg_file_of(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return join(path, "openmw.cfg");
    return path;
}

/// The file's resolved path (links followed), so that a folder named two
/// ways is recognised as one.
std::string identity_of(const std::string& file) {
    std::string id = file;
    if (char* real = realpath(file.c_str(), nullptr)) {
        id = real;
        std::free(real);
    }
    return id;
}

/// The absolute folder that holds a file, links resolved: relative paths in
/// the file are taken from where it really is.
std::string folder_of(const std::string& file) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(file), ec);
    if (ec) abs = fs::path(file);
    std::string folder = abs.parent_path().string();
    return identity_of(folder.empty() ? "/" : folder);
}

bool read_cfg_text(const std::string& file, std::string& text) {
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return false;
    const bool ok = read_text_prefix(f, kCfgReadLimit, file.c_str(), text);
    std::fclose(f);
    return ok;
}

/// The regular files of one data folder by folded name, each with the names
/// that fold to it, sorted (a folder may hold a.esp and A.esp).
using FolderIndex = std::map<std::string, std::vector<std::string>>;

FolderIndex index_folder(const std::string& folder) {
    FolderIndex index;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc)) continue;
        std::string name = it->path().filename().string();
        index[folded_text(name)].push_back(std::move(name));
    }
    for (auto& [key, names] : index) std::sort(names.begin(), names.end());
    return index;
}

}  // namespace

CfgTokenFolders cfg_token_folders(const std::string& localFolder) {
    CfgTokenFolders t;
    t.local = localFolder;
    const std::string home = home_folder();
    std::string config = absolute_env("XDG_CONFIG_HOME");
    t.userConfig = join(config.empty() ? join(home, ".config") : config, "openmw");
    std::string data = absolute_env("XDG_DATA_HOME");
    t.userData = join(data.empty() ? join(home, ".local/share") : data, "openmw");
    t.global = "/etc/openmw";
    return t;
}

std::string default_openmw_cfg() { return join(cfg_token_folders("").userConfig, "openmw.cfg"); }

std::string cfg_value_path(std::string_view value, const std::string& cfgFolder,
                           const CfgTokenFolders& tokens) {
    std::string path;
    if (!value.empty() && value.front() == '"') {
        // Up to the closing quote; an unclosed quote takes the rest.
        for (size_t i = 1; i < value.size(); ++i) {
            const char c = value[i];
            if (c == '"') break;
            if (c == '&' && i + 1 < value.size() && (value[i + 1] == '&' || value[i + 1] == '"')) {
                path += value[++i];
                continue;
            }
            path += c;
        }
    } else {
        path = value;
    }
    if (path.empty()) return path;

    const std::pair<std::string_view, const std::string*> kTokens[] = {
        {"?local?", &tokens.local},
        {"?userconfig?", &tokens.userConfig},
        {"?userdata?", &tokens.userData},
        {"?global?", &tokens.global},
    };
    for (const auto& [token, folder] : kTokens)
        if (path.compare(0, token.size(), token) == 0) return join(*folder, std::string_view(path).substr(token.size()));
    if (path.front() == '/') return path;
    return join(cfgFolder, path);
}

CfgFileEntries parse_openmw_cfg(std::string_view text, const std::string& cfgFolder,
                                const CfgTokenFolders& tokens) {
    CfgFileEntries e;
    // A byte order mark left by a Windows editor is no part of the first key.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (value.empty()) continue;

        if (key == "content") {
            e.content.emplace_back(value);
        } else if (key == "data" || key == "data-local" || key == "config") {
            std::string path = cfg_value_path(value, cfgFolder, tokens);
            if (path.empty()) continue;
            if (key == "data") e.data.push_back(std::move(path));
            else if (key == "config") e.config.push_back(std::move(path));
            else e.dataLocal = std::move(path);
        } else if (key == "replace") {
            // One name a line, or several joined by commas.
            std::string_view rest = value;
            while (!rest.empty()) {
                const size_t comma = rest.find(',');
                const std::string_view what = trim(rest.substr(0, comma));
                if (what == "content") e.replaceContent = true;
                if (what == "data") e.replaceData = true;
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
    }
    return e;
}

OpenMwConfig read_openmw_config(const std::string& path) {
    OpenMwConfig cfg;
    std::unordered_set<std::string> contentSeen;

    /// One configuration file read or to be read: its identity and the
    /// entry whose config= line named it (-1 for the first).
    struct Node {
        std::string identity;
        int parent;
    };
    std::vector<Node> read;
    struct Pending {
        std::string file;
        int parent;
    };
    std::vector<Pending> pending{{cfg_file_of(path == "-" ? default_openmw_cfg() : path), -1}};
    CfgTokenFolders tokens;

    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        const std::string identity = identity_of(next.file);

        bool loop = false;
        for (int at = next.parent; at >= 0 && !loop; at = read[at].parent)
            loop = read[at].identity == identity;
        if (loop) {
            error_printf("Configuration %s is already being read: ignored\n", next.file.c_str());
            g_exitStatus = 1;
            continue;
        }
        // Named a second time from another branch: what it holds is in
        // already, and reading it again would move its data folders.
        bool seen = false;
        for (const Node& n : read) seen = seen || n.identity == identity;
        if (seen) continue;

        std::string text;
        if (!read_cfg_text(next.file, text)) {
            error_printf("Failed to open %s as an OpenMW configuration file.\n", next.file.c_str());
            g_exitStatus = 1;
            continue;
        }
        const std::string folder = folder_of(next.file);
        if (read.empty()) tokens = cfg_token_folders(folder);
        read.push_back({identity, next.parent});
        cfg.filesRead.push_back(next.file);

        CfgFileEntries e = parse_openmw_cfg(text, folder, tokens);
        if (e.replaceContent) {
            cfg.content.clear();
            contentSeen.clear();
        }
        if (e.replaceData) cfg.dataFolders.clear();
        for (std::string& name : e.content)
            if (contentSeen.insert(folded_text(name)).second) cfg.content.push_back(std::move(name));
        for (std::string& folderPath : e.data) cfg.dataFolders.push_back(std::move(folderPath));
        if (e.dataLocal) cfg.dataLocal = std::move(e.dataLocal);

        // Read after this file, in the order written: the stack takes them
        // last first.
        const int self = static_cast<int>(read.size()) - 1;
        for (auto it = e.config.rbegin(); it != e.config.rend(); ++it) pending.push_back({cfg_file_of(*it), self});
    }
    return cfg;
}

std::vector<std::string> find_content_files(const OpenMwConfig& config) {
    std::vector<const std::string*> folders;
    if (config.dataLocal) folders.push_back(&*config.dataLocal);
    for (auto it = config.dataFolders.rbegin(); it != config.dataFolders.rend(); ++it) folders.push_back(&*it);

    std::map<std::string, FolderIndex> indexes;
    std::vector<std::string> paths;
    for (const std::string& name : config.content) {
        if (!is_tes3_content(name)) {
            error_printf("Content file %s is not a TES3 data file: skipped\n", name.c_str());
            continue;
        }
        const std::string key = folded_text(name);
        bool found = false;
        for (const std::string* folder : folders) {
            auto at = indexes.find(*folder);
            if (at == indexes.end()) at = indexes.emplace(*folder, index_folder(*folder)).first;
            auto hit = at->second.find(key);
            if (hit == at->second.end()) continue;
            // The name as written when the folder has it so, else the first
            // of its spellings.
            const std::vector<std::string>& names = hit->second;
            const std::string& chosen =
                std::find(names.begin(), names.end(), name) != names.end() ? name : names.front();
            paths.push_back(join(*folder, chosen));
            found = true;
            break;
        }
        if (!found) {
            error_printf("Content file %s not found in any data folder\n", name.c_str());
            g_exitStatus = 1;
        }
    }
    return paths;
}

bool write_cfg_order(const std::vector<std::string>& paths) {
    std::vector<const char*> lines;
    lines.reserve(paths.size());
    for (const std::string& p : paths) lines.push_back(p.c_str());
    return save_order_list(kCfgOrderPath, lines);
}

std::vector<std::string> read_cfg_load_order(const char* path) {
    std::vector<std::string> paths;
    if (!path) return paths;
    paths = find_content_files(read_openmw_config(path));
    write_cfg_order(paths);
    return paths;
}
