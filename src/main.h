// Program entry and the load loop. The process-wide run settings are in
// settings.h.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "esm_readwrite.h"
#include "settings.h"

/// The program entry: banner, usage, single-file or multi-file mode. With
/// `leaveDataAtExit` the loaded data is not taken apart at the end (unless
/// debug output wants to trace it): the process is about to end and the
/// system takes the memory back at once, while freeing a large load order
/// record by record takes a noticeable part of the run.
int run_program(int argc, char** argv, bool leaveDataAtExit = false);

/// Walks items 1 .. count-2: options through parse_option, everything else
/// as an input file to read and merge into `acc`.
std::unique_ptr<ESM> load_files(int count, char** list, std::unique_ptr<ESM> acc);
