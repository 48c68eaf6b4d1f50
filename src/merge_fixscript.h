// The disabled-NPC fix (--disabled_fix, --disabled_fix_on_script): a small
// game script that disables and re-enables an NPC the first time it runs, for
// NPCs that are present but cannot be talked to without crashing the game.
// Everything here runs while the output is written, never during merging.
#pragma once

#include <cstddef>
#include <cstdint>

#include "esm_readwrite.h"

/// Name of the script record the fix injects and NPCs without a script get.
inline constexpr const char* kFixScriptName = "QW_disabled_fix";

/// Number of bytes of the compiled fix put in front of a script's code.
inline constexpr size_t kFixFragmentSize = 27;
/// Positions in the compiled fix of the 16-bit index of its local variable.
inline constexpr size_t kFixIndexAt1 = 6;
inline constexpr size_t kFixIndexAt2 = 20;

/// The built-in SCPT record QW_disabled_fix, in file form (16-byte record
/// header, then SCHD, SCVR, SCDT and SCTX).
const uint8_t* fix_script_template(size_t* size);
/// The compiled fix as put in front of a script's code, using local variable
/// `index` (1 in the template).
void fix_fragment(uint8_t out[kFixFragmentSize], uint16_t index);
/// The source lines inserted after a script's "begin" line (230 characters).
const char* fix_source_text();

/// Appends the fix script record to the ESM unless the fix is off, no NPC
/// was read, or the ESM already has a script QW_disabled_fix. The record is
/// placed after the sorted records, so it is written last.
void inject_fix_script(ESM& esm);

/// The fix for one NPC_ record about to be written: an NPC with a script
/// gets the fix added to that script; with --disabled_fix an NPC without
/// one gets a SCRI naming QW_disabled_fix. The player is never changed.
/// Safe to call once per writer pass: a fix already present is recognised.
void apply_fix_to_npc(Record& npc, ESM& esm);

/// Adds the fix to an SCPT record (compiled code in front, a new local
/// variable, source lines after the "begin" line) unless its compiled code
/// already begins with the fix.
void apply_fix_to_script(Record& script);
