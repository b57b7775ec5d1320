// Incremental scans: where an area's scan starts, and the state a finished
// scan leaves for the next run. All of it is off unless `state_path` is set.
#pragma once

#include <cstdint>

#include "app/api_holders.h"
#include "app/area_entry.h"
#include "app/search_rule.h"

// Reads the state file named by state_path, if any. A file that cannot be
// read or is damaged is reported in one error line (the log must be open);
// every area is then scanned in full and the file rewritten as areas finish.
void load_scan_state();

// True when runs keep a state: a state file is named.
bool incremental_scans();

// The highest message id of the open area: the uid of its last message
// (Korvel) or its highest message number (*.MSG); 0 for an empty area.
// False when the library cannot tell.
bool highest_id(const AreaEntry& area, AreaHolder& holder, uint32_t& highest);

// The number of the first message to test in the open, locked area: 1 (a
// full scan) when there is no state, the area has none, its fingerprint
// differs, "-A" was given, or its highest id is below the saved one (the
// area was renumbered or put back from an older copy). Otherwise the first
// message after the saved id, found through the Korvel index without reading
// the older messages; one past the last message when nothing is new.
long first_to_scan(const AreaEntry& area, AreaHolder& holder, uint64_t fingerprint);

// Records that the area's scan finished cleanly up to `highest` under
// `fingerprint`, and rewrites the state file when that changed it. Nothing
// is written in no-delete mode. A failed write is reported in one error line
// per run; the old file then stays as it was.
void record_finished_scan(const AreaEntry& area, uint32_t highest, uint64_t fingerprint);
