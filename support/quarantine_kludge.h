// The control line that records where a quarantined message came from and
// why, and the mark that a message released from the quarantine carries.
//
// A message that a rule deletes is first copied into the quarantine base with
// one control line added:
//
//   "\x01QUARANTINE: area=TAG type=korvel|msg id=N date=YYYY-MM-DDTHH:MM:SS rule=LETTERS text=TEXT path=PATH"
//
// `id` is the message's uid in a Korvel base, or its file number in a *.MSG
// folder; `date` the local time of the copy; `rule` the rule's letters as the
// configuration writes them (e.g. "ta", "bwc"), `text` its search text. Each
// value is percent-encoded: a byte outside '!'..'~', and '%' itself, is
// written as '%' and two upper-case hex digits, so no value holds a blank,
// a control character or a non-ASCII byte, and the line reads back exactly.
//
// The line is put first, before the message's own control lines, and only a
// line that opens the control information counts: a line of the same name
// that came inside a message from outside is never taken for the
// quarantine's own (it could name any path, or claim another message's id).
//
// A message written back into its area by `pelwix restore` carries, in place
// of that line (so again first), the release mark:
//
//   "\x01RELEASED: date=YYYY-MM-DDTHH:MM:SS from=QID seal=HEX16"
//
// `from` is its uid in the quarantine base, `seal` a keyed hash (see
// release_seal.h) of the message's header fields and body under the
// quarantine's secret key. A rule never deletes a message whose seal is
// right: anyone may write such a line into a message, but only the holder of
// the key can make its seal agree with the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Keywords of the two control lines, with the colon and without the SOH.
inline constexpr const char QUARANTINE_KEYWORD[] = "QUARANTINE:";
inline constexpr const char RELEASED_KEYWORD[] = "RELEASED:";

// Where a quarantined message came from, and which rule took it.
struct QuarantineRecord {
    std::string area_tag;
    std::string area_type;  // "korvel" or "msg"
    std::string area_path;
    uint32_t id = 0;           // uid (Korvel) or file number (*.MSG) in the area
    std::string date;          // "YYYY-MM-DDTHH:MM:SS", local time
    std::string rule_letters;  // e.g. "ta"
    std::string rule_text;
};

// The release mark's values.
struct ReleaseMark {
    std::string date;  // "YYYY-MM-DDTHH:MM:SS", local time of the release
    uint32_t from = 0;  // the message's uid in the quarantine base
    uint64_t seal = 0;
};

// The control line for `record`, SOH first, no terminator.
std::string format_quarantine_kludge(const QuarantineRecord& record);
// The control line for `mark`, SOH first, no terminator.
std::string format_release_kludge(const ReleaseMark& mark);

// The position of a kludge in packed control information: `begin` is its
// SOH, `end` the next SOH or the terminating NUL (or `length`).
struct KludgeSpan {
    size_t begin = 0;
    size_t end = 0;
};

// Looks at the first control line of the packed control information `ctrl`
// (at most `length` bytes; a NUL ends it sooner). True when it is a
// quarantine line
// and every value in it is well formed (area, type, id and date present,
// id a decimal number below 2^32, date in the form above): `record` and
// `span` are filled. False otherwise, `record` then unspecified.
bool find_quarantine_kludge(const char* ctrl, size_t length, QuarantineRecord& record, KludgeSpan& span);
// The same for the release mark (date, from and a 16-digit seal present),
// which likewise counts only as the first control line.
bool find_release_kludge(const char* ctrl, size_t length, ReleaseMark& mark, KludgeSpan& span);

// `ctrl` (packed control information) with the bytes of `span` removed.
std::string cut_kludge(const std::string& ctrl, const KludgeSpan& span);

// Percent-encoding as above, and its inverse; decode_value gives false on a
// '%' not followed by two hex digits.
std::string encode_value(const std::string& raw);
bool decode_value(const std::string& encoded, std::string& raw);

// "YYYY-MM-DDTHH:MM:SS" for a broken-down local time.
std::string format_stamp(const struct tm& when);
// True when `text` has the form "YYYY-MM-DDTHH:MM:SS" with plausible fields.
bool is_stamp(const std::string& text);
