// Dialogue response chains: INFO records linked through PNAM and NNAM.
#pragma once

#include "esm_readwrite.h"

/// The INFO of the same topic whose INAM is the link's text, or nullptr.
Record* INFO_find_linked(Record* rec, SubRecord* link);
/// The INFO that rec's PNAM or NNAM names (cached), or nullptr.
Record* INFO_neighbour(Record* rec, const char* tag);
/// Makes a's NNAM name b and b's PNAM name a.
void INFO_connect(Record* a, Record* b, const char* source);
/// Empties a link subrecord.
void INFO_clear_link(SubRecord* link);
/// The first response of rec's chain, or nullptr when the walk fails.
Record* INFO_goto_head(Record* rec);
/// How many of a's two links name b (0, 1 or 2).
int INFO_links_to(Record* a, Record* b);
/// Bit mask: 2 attached on the previous side, 1 on the next side.
int INFO_is_attached(Record* acc, Record* plugin);
/// May exchange the INFO's PNAM and NNAM and mark it settled.
void INFO_fix_link_order(Record* start, Record* info);
/// Runs INFO_fix_link_order over the whole group of rec.
void INFO_relink_group(Record* rec);
/// Links the accumulated INFO into its chain as the plugin's INFO wants it.
void INFO_attach(Record* acc, Record* plugin);
/// Reorders the DIAL's group into chain order and joins its chains.
void INFO_reorder(Record* dial);
/// Prints the link balance report of a DIAL's group (or an INFO's).
void INFO_check_chain(Record* rec, int problemsOnly);

/// Whether the walks of INFO_attach take shortcuts through the stretches
/// of chains that earlier walks of the same incoming topic went through:
/// for large topics (the default), always, or never; and, but for never,
/// whether an attachment answers a repeated lookup from its earlier
/// answer. The results are the same; tests compare the modes.
enum class ChainMemoMode { Automatic, Always, Never };
/// Sets the shortcut mode for the following attachments (process-wide).
void set_chain_memo_mode(ChainMemoMode mode);
