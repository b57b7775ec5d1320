// Turning header fields, control information and bodies into text for the
// terminal, and reading addresses and dates given by the user.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "pelwix/pelwix.h"

// One line of text: control characters become ^X (DEL ^?), bytes from 0x80
// up become \xNN, so that nothing in a message can drive the terminal.
std::string visible_field(const std::string& text);

// A body: CR, LF and CR LF end lines, tabs stay, every other byte as in
// visible_field. The text stops at its first NUL.
std::string visible_body(const std::string& body);

// Packed control information as the kludge lines of a message, one per line:
// "^AKEYWORD value"; the echo line shows as "AREA:TAG", as it is stored.
std::string kludge_lines(const std::string& ctrl);

// zone:net/node, with .point when the point is not 0.
std::string format_addr(const NetAddr& addr);
// Accepts zone:net/node[.point] or net/node[.point] (zone = default_zone);
// every part a decimal number up to 65535.
bool parse_addr(const std::string& text, uint16_t default_zone, NetAddr& out);

// "2026-12-03 21:14:06"; "-" for no date: a stamp without a day or in 1980
// (the library's default stamp, 1980-01-01, stands for a missing date).
std::string format_stamp_iso(const DosStamp& ds);
// The FTS-0001 text "dd Mon yy  hh:mm:ss" of a stamp.
std::string format_ftsc(const DosStamp& ds);
DosStamp stamp_from_tm(const struct tm& tm);
// Reads "dd Mon yy  hh:mm:ss" (one or more blanks before the time; years 80-99
// are 1980-1999, 00-79 are 2000-2079) into a stamp; false when malformed.
bool parse_ftsc(const std::string& text, DosStamp& out);

// Names of the FTS-0001 attribute bits set in the low 16 bits, e.g. "private, local".
std::string attr_names(uint32_t attr);
