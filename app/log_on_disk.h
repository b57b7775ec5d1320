// A Korvel area's deletions are committed only once their log lines are on
// disk, so that no deletion outlives its line, not even through a power loss.
#pragma once

// The commit gate of every Korvel area scanned (see set_commit_gate): flushes
// the log file and waits until its lines are on disk. True when they are, or
// when the log has no file or a file the system does not keep on a disk (a
// device, a pipe); false, with the log marked failed, when they could not be
// put there: the area's deletions are then undone.
bool log_lines_on_disk(void* unused);
