// Repair of a damaged Korvel base: keeps every message whose frame is intact
// and rebuilds the chains, the index and the base header around them.
//
// The repair is for bases that the library refuses or that the consistency
// check (kv_check.h) finds fault with; it is only ever run on request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class KvRepairOutcome {
    Repaired,   // rebuilt, and the result passes the consistency check
    Unsound,    // rebuilt, but the check still finds problems (listed in `problems`)
    Refused,    // nothing was changed: see `error`
    Failed,     // an error while rebuilding; the backups hold the base as it was
};

struct KvRepairReport {
    KvRepairOutcome outcome = KvRepairOutcome::Refused;
    std::string error;        // why it was refused or failed: "<file>: <what>"
    bool backed_up = false;   // both backups were written, synced and their directory synced before any change
    uint32_t kept = 0;        // messages in the repaired base
    uint32_t first_uid = 0;   // lowest and highest unique id kept (0 when none)
    uint32_t last_uid = 0;
    uint32_t dropped = 0;     // frames and unreadable stretches given up
    uint32_t free_frames = 0; // frames of the rebuilt free chain
    std::vector<std::string> notes;     // what was noticed, kept or dropped, and why; one line each
    std::vector<std::string> problems;  // the consistency check of the result
};

// Repairs the base at `path` (without extension; "<path>.kvd" and
// "<path>.kvi"). In order:
//  1. refuses when a rollback journal "<path>.kvj" is there (an interrupted
//     session that must be played back first), or a file of the pair is missing;
//  2. takes the base's record lock, as every writer does (refused when
//     another process keeps it);
//  3. refuses when "<path>.kvd.bak" or "<path>.kvi.bak" exists, unless
//     `overwrite_backups`; then copies both files there, each written under
//     a temporary name (created exclusively, never through a symbolic link),
//     synced and renamed into place, and syncs the directory, so that a
//     complete backup of both files is on disk before the base is touched.
//     When any of that fails (a sync included) the repair is refused and the
//     base is left as it is;
//  4. finds the intact message frames: the message chain walked both ways,
//     and, where it breaks, every frame header found by walking the data
//     file frame by frame (resynchronising on the frame id after a torn
//     frame). When the chain is whole, a message frame outside it is a
//     deletion cut short and is freed, unless the index proper (its first
//     dwNumMsg records) still names it under the uid its stored header
//     carries: then the message was never taken out and is linked back in.
//     The frame header size is judged as the driver judges it (any size from
//     28 up; a size the frames do not fit is replaced). Overlapping frames and second copies
//     of a unique id are given up; the rest is ordered by unique id (from
//     the stored header, else the old index, else a new one; a stored id at
//     or above the old header's uidNext that the old index does not confirm
//     was never handed out and is not used);
//  5. rewrites in place the frame headers of the kept messages (new links),
//     free frames over all the space between them, the index (one record
//     per message from its stored header: frame, unique id, name hash) and
//     the base header (counts, anchors, uidNext above every kept id and never
//     below the old one, which may leave the base full; the base's settings
//     and name are kept when its old header is recognisable), and
//     syncs both files;
//  6. runs the consistency check on the result, still under the lock.
// Message bytes (stored header, control information, body) are not changed,
// save one: a stored header that is marked as carrying its own uid but holds
// a damaged one gets the uid it keeps written into that field (the driver
// reads the uid from it; callers never see it). Interrupting a repair leaves the backups complete; copying them
// back over the base restores it as it was.
KvRepairReport kv_repair_base(const char* path, bool overwrite_backups);
