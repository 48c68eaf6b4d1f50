// The process-wide run settings, set by the options and read by every
// module, and the run's exit status. A header of the lowest layer: it
// includes only standard headers, so that any module may read the settings
// without depending on the program's entry.
#pragma once

#include <optional>
#include <string>

/// The one block of process-wide settings, set by options and read by every
/// module. Never reset during a run.
struct RunSettings {
    int debugLevel = 0;
    int stopLine = -1;
    int toggleDelete = 0;
    int defaultSide = 0;
    int emptyListsMode = 0;
    int removeRenamed = 0;
    int noScript = 0;
    int objectReassign = 0;
    int fullScan = 0;
    int extractMode = 0;
    int printEsmClash = 0;
    std::optional<std::string> choiceTypes;
    int dupIdCheck = 0;
    int dupIdFix = 0;
    int ammoDamage = 0;
    int disabledFix = 0;
    int excludeUnchanged = 0;
    std::optional<std::string> mergeOnly;
    std::optional<std::string> noMerge;
    std::optional<std::string> csvTypes;
    int npcCount = 0;
    int dialogMerge = 1;
    /// 1 (--keep_renamed): entries deleted by renaming are written with
    /// disguised tags, which Morrowind.exe skips and a later merge of the
    /// output reads back as deleted; OpenMW refuses such a file. 0: they are
    /// left out, as under --remove_renamed, so that every engine loads the
    /// output. --remove_renamed takes precedence.
    int keepRenamed = 0;
    /// --patch: the output is a conflict patch (see merge_patch.h).
    int patch = 0;
};

/// The process-wide settings.
extern RunSettings g_settings;

/// Exit status of the run: 1 once a file could not be opened, was not TES3,
/// or could not be written.
extern int g_exitStatus;
