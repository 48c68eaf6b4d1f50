// The change report: printed when a merge is about to overwrite a value that
// an earlier file had already changed, naming the record, the two files and
// the old and new value. The choice prompt shows it before it asks.
#pragma once

#include "esm_readwrite.h"

/// Prints the report of `incoming` replacing `current` (field `field` of
/// their common layout, or -1 for the whole value) on standard output.
/// Returns 1 when a report was printed, 0 when it was suppressed (NAM0, the
/// file header, and at debug level 0 hidden or not-worth-reporting fields).
/// The left file named is the one that set the current value: the field's
/// part source when it has one, else the subrecord's source; so callers
/// report before they record the incoming file in the part state.
int report_change(SubRecord* current, SubRecord* incoming, int field);
