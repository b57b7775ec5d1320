// Control information: the kludge lines of a message (lines that begin with
// SOH, plus the echomail "AREA:" line) packed into one NUL-terminated string
// in which each kludge is introduced by SOH and line ends are dropped, e.g.
// "\x01MSGID: 2:5020/1 12345678\x01PID: Tosser 1.0". Its length, wherever the
// API passes or reports one (write_msg's ctrl_len, get_ctrl_len), counts the
// terminating NUL: strlen(ctrl) + 1. This header is installed with pelwix.h.
//
// Strings returned by extract_ctrl, ctrl_to_lines and get_kludge come from
// mem_alloc and are released by the caller with mem_free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelwix/pelwix.h"

constexpr char SOH = '\x01';

// Packs the kludge lines at the start of `body` (at most `len` bytes are
// looked at; a NUL also ends the scan) into `out` when it is not null.
// Returns the size `out` must have: the packed string's length plus 2 (one
// byte more than the control length of the result, strlen(out) + 1). `end`,
// when given, receives the first byte of the text proper.
size_t pack_ctrl(const char* body, size_t len, char* out, const char** end);

// New packed control information for the kludge lines at the start of
// `body`, or null when it cannot be allocated. `end` as for pack_ctrl; when
// `length` is given it is lowered by the bytes of kludge lines.
char* extract_ctrl(const char* body, size_t len, const char** end, uint32_t* length);

// New text of kludge lines (each ended by CR; the "AREA:" kludge without its
// SOH) for packed control information, or null.
char* ctrl_to_lines(const char* ctrl);

// Number of SOH characters in `ctrl`.
size_t count_kludges(const char* ctrl);

// New copy of the kludge `name` (keyword included, SOH excluded), or null.
// Only the first occurrence of the name is considered; it counts only when
// it begins a kludge.
char* get_kludge(const char* ctrl, const char* name);

// Removes, in place, every kludge that begins with `name`.
void remove_kludge(char* ctrl, const char* name);

// Takes zones and points from the INTL, FMPT and TOPT kludges into the two
// addresses and removes the kludges it used.
void apply_addr_kludges(char* ctrl, NetAddr& orig, NetAddr& dest);

// Stores the parts of a zone:net/node.point address present in `text`;
// null outputs are skipped.
void parse_netaddr(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node,
                   uint16_t* point);
