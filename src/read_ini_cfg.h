// The load order of an OpenMW configuration: the content files that an
// "openmw.cfg" (and the further configuration folders it names) lists, found
// in its data folders and saved to "cfg_order.txt".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Name of the file the load order of a configuration is saved to, in the
/// current folder.
extern const char* const kCfgOrderPath;

/// The folders that the path tokens of a configuration stand for.
struct CfgTokenFolders {
    std::string local;       ///< ?local?: the folder of the first configuration file read
    std::string userConfig;  ///< ?userconfig?
    std::string userData;    ///< ?userdata?
    std::string global;      ///< ?global?
};

/// What one configuration file says, its paths already made absolute.
struct CfgFileEntries {
    std::vector<std::string> content;  ///< content= names as written, in order
    std::vector<std::string> data;     ///< data= folders, in order
    std::optional<std::string> dataLocal;
    std::vector<std::string> config;   ///< config= folders, in order
    bool replaceContent = false;       ///< replace=content
    bool replaceData = false;          ///< replace=data
};

/// Everything gathered from a chain of configuration files.
struct OpenMwConfig {
    /// The load order: names as written, each name (ignoring case) once.
    std::vector<std::string> content;
    /// data= folders in the order read; the last one that holds a file wins.
    std::vector<std::string> dataFolders;
    /// data-local=: searched before every data= folder.
    std::optional<std::string> dataLocal;
    /// The configuration files read, in order.
    std::vector<std::string> filesRead;
};

/// The token folders as the environment gives them: ?userconfig? is
/// $XDG_CONFIG_HOME/openmw, else ~/.config/openmw; ?userdata? is
/// $XDG_DATA_HOME/openmw, else ~/.local/share/openmw; ?global? is
/// /etc/openmw; ?local? is `localFolder`.
CfgTokenFolders cfg_token_folders(const std::string& localFolder);

/// The player's own configuration file: $XDG_CONFIG_HOME/openmw/openmw.cfg,
/// else ~/.config/openmw/openmw.cfg.
std::string default_openmw_cfg();

/// The path a data=, data-local= or config= value names: a value in double
/// quotes is taken up to the closing quote, with && standing for & and &"
/// for "; a leading ?local?, ?userconfig?, ?userdata? or ?global? stands for
/// its folder; a relative path is taken from `cfgFolder`.
std::string cfg_value_path(std::string_view value, const std::string& cfgFolder,
                           const CfgTokenFolders& tokens);

/// Parses the text of one configuration file held in `cfgFolder`: one
/// key=value a line (key and value trimmed), blank lines and lines starting
/// with # ignored, keys other than content, data, data-local, config and
/// replace skipped.
CfgFileEntries parse_openmw_cfg(std::string_view text, const std::string& cfgFolder,
                                const CfgTokenFolders& tokens);

/// Reads the configuration at `path` (an openmw.cfg file or the folder that
/// holds one; "-" for the player's own) and, after it, the configuration
/// folders its config= lines name, depth first in the order written. A file
/// that cannot be read and a folder read before (a config= loop) are
/// reported, one line each, and left out.
OpenMwConfig read_openmw_config(const std::string& path);

/// Finds each TES3 content file of the load order in the data folders
/// (data-local first, then the data= folders from the last to the first;
/// names compared ignoring case) and returns their full paths in load
/// order. Other content is skipped with a note; a file found in no folder
/// is reported.
std::vector<std::string> find_content_files(const OpenMwConfig& config);

/// Writes "cfg_order.txt" (one path a line) through a temporary file that
/// replaces it only when complete. Returns false, after reporting it, when
/// it could not be written.
bool write_cfg_order(const std::vector<std::string>& paths);

/// The whole of "--load_cfg path" but the loading: reads the configuration,
/// finds its content files, saves their order and returns their full paths.
std::vector<std::string> read_cfg_load_order(const char* path);
