// The machine-readable report of a run ("-Rfile"): one JSON object per line,
// appended to the report file. Each message a rule matched gets an object
// once its area's outcome is known; the run's end adds one summary object
// with the run's counts and every configured rule's hit count.
//
// A message object: {"kind":"message", "time", "area" (tag), "path",
// "type" ("korvel" or "msg"), "msgno" (the number of the log's Deleted
// line), "uid" (Korvel uid, *.MSG file number), "msgid" (null when none),
// "from", "to", "subject", "size" (body bytes), "rule" {"block", "letters",
// "text"}, "field" ("to", "from", "subject", "body", "origin",
// "uuencoded"), "quarantined", "outcome"}. The outcome is one of:
//   "deleted"       gone from its area for good;
//   "would delete"  a no-delete run ("-N"): a real run would delete it;
//   "undone"        deleted within a Korvel session that did not commit: the
//                   message is still in its area (or is again once the next
//                   run has settled the base);
//   "not deleted"   its deletion failed, or the area's scan ended before it;
//   "unknown"       the run ended by a fatal error before its area's outcome
//                   was known.
// The summary: {"kind":"summary", "started", "ended", "no_delete",
// "areas_scanned", "messages_tested", "deleted", "errors", "exit_status",
// "rules": [{"block", "letters", "text", "hits"}...]}, every rule of every
// area block in configuration order; "hits" counts the messages the rule
// matched in this run, whatever became of them.
//
// Times are local, "YYYY-MM-DDTHH:MM:SS". Texts are written by
// append_json_string (json_text.h): a byte that is not part of valid UTF-8
// becomes \u00XX, the byte read as Latin-1.
//
// Every function does nothing while no report is open.
#pragma once

#include "app/api_holders.h"
#include "app/area_entry.h"
#include "app/search_rule.h"
#include "support/object.h"

// The report file named with "-R"; no text: the run writes no report.
extern PathName report_path;

// Opens the report file for appending, creating it (mode 0644 less the
// umask) when missing. The configuration must have been read. A file that
// cannot be opened is a fatal error: the run asked for a record it would
// not get.
void open_report();

// Takes down message `msgno` of `area`, open in `msg`, which `hit` matched:
// its header fields, MSGID, uid and size are read here, before the message
// is deleted. Its object waits for report_area_end; until report_deletion
// says otherwise, the message counts as not deleted.
void report_match(const AreaEntry& area, AreaHolder& holder, MsgHolder& msg, long msgno, const RuleHit& hit);
// How the deletion of message `msgno`, taken down before, went: `deleted`
// when the area took it, `quarantined` when a copy went into the quarantine
// first. It applies to the latest message of that number whose deletion was
// not told yet, so deletions may come later than their matches (a batch).
void report_deletion(long msgno, bool deleted, bool quarantined);
// The end of an area's scan: writes the objects of its messages.
// `committed` is false when the area's deletions were undone with its
// Korvel session. A failed write is logged as an error line.
void report_area_end(bool committed);
// Writes the objects still waiting (as "unknown") and the summary with
// `exit_status`, and closes the report. False when a write failed (its
// error line is logged); true otherwise, also when no report is open.
bool close_report(int exit_status);
