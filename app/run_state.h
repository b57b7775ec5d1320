// The run-wide state, and the one way out of a run.
#pragma once

#include <csignal>
#include <cstdint>

#include "app/area_entry.h"
#include "app/search_rule.h"
#include "support/log_file.h"
#include "support/obj_list.h"

// The project's version, given by the build.
constexpr const char* VERSION_TEXT = "v" SKELVANE_VERSION;

extern AppLogFile app_log;
extern PathName config_path;
extern PathName toss_log_path;
extern PathName log_path;
extern PathName korvel_cfg_path;
// The incremental scans' state file ("statefile"); no text: every scan is full.
extern PathName state_path;
extern ObjList areas;  // of AreaEntry
extern SkipPatternList skip_patterns;
extern AreaBlockList area_blocks;
extern ObjList wanted_tags;  // of String: from the command line and the toss log
extern ObjList named_tags;   // of String: those named on the command line
extern volatile std::sig_atomic_t stop_requested;
extern uint16_t no_delete;
// "-A": every area is scanned in full, and its state written afresh.
extern uint16_t refresh_state;
extern uint16_t uu_line_count;
// "-q": nothing on standard output; errors also go to standard error.
extern uint16_t quiet;
// For the summary line: areas opened and scanned, messages tested, and
// messages deleted: gone from their areas at the end of the run (a failed
// deletion, or one undone with its area's session, does not count). In
// no-delete mode, the messages that a real run would have deleted.
extern int areas_scanned;
extern unsigned long messages_tested;
extern unsigned long messages_deleted;

// Reports the formatted message (at most 255 characters) to the log when it
// is open, else on standard output (standard error under "-q"), and ends the
// run with exit code 1.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void out_of_memory();
// Writes the stop, summary and end lines, closes the log, stops the library
// and exits. Exit code 0 becomes 2 when the run wrote an error line (some of
// its work failed: an area not opened or locked, a message not read or not
// deleted, deletions undone, a damaged area, an unknown tag), and 1 when
// the run was stopped. A log file that lost a line is reported on standard
// error and turns exit code 0 or 2 into 1.
[[noreturn]] void finish(int code);
// When a line could not reach the log file, the run has no record: reports
// that on standard error and ends the run with exit code 1. Returns otherwise.
void stop_if_log_lost();
// Signal handler for SIGINT and SIGTERM: asks the run to stop between two messages.
void on_break(int signal_number);
// Installs on_break for SIGINT and SIGTERM, and ignores the signals of a
// write to a closed pipe or past the file-size limit: such writes then fail
// like any other and are handled where they happen.
void install_break_handler();
