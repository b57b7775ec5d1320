// The work loop: scanning one area and testing its messages against the rules.
#pragma once

#include "app/api_holders.h"
#include "app/area_entry.h"
#include "app/rule_matcher.h"
#include "app/search_rule.h"

// Bodies longer than this are not read; only header fields are tested.
constexpr uint32_t MAX_SEARCH_BODY = 16u * 1024 * 1024;

// Scans one area with the rules of every block that selects it, deleting (or
// in no-delete mode only logging) each matching message. Everything that
// goes wrong is logged as one error line with its reason, and the summary's
// counts are kept; in no-delete mode the area is opened for reading only.
void scan_area(const AreaEntry& area);

// What test_message found.
enum class MsgVerdict {
    kept,        // no rule matched, the message was released, or it is the tosser's high-water mark
    matched,     // a rule matched; its line is logged
    unreadable,  // the message could not be read: the holder's error says why (nothing logged)
};
// Reads the open message and tests it with the area's compiled rules. On a
// match the deletion line is logged, and `hit`, when given, receives the rule
// and the field. A matched message released from the quarantine (a release
// mark whose seal is right under release_key()) is kept instead, with the
// line "Kept #N - released from the quarantine".
MsgVerdict test_message(const RuleMatcher& matcher, MsgHolder& msg, long msgno, RuleHit* hit = nullptr);
// The same with the rules compiled for this one message.
MsgVerdict test_message(const RuleList& rules, MsgHolder& msg, long msgno, RuleHit* hit = nullptr);
// The texts the rules see in a body buffer holding `delivered` bytes and room
// for one more: a NUL is stored after them, the body ends at its first NUL,
// and its last origin line is split off.
MessageTexts body_texts(char* body, size_t delivered);
// True if the body holds uu_line_count uuencoded lines in a row.
bool is_uuencoded(const char* body);
// Cuts the body before its last " * Origin: " line; returns the origin text
// ("* Origin: ..."), or null when there is none.
char* split_origin(char* body);
// The same for a body of `length` bytes with a NUL after them and none inside.
char* split_origin(char* body, size_t length);
