// The high-water message of a *.MSG area: message 1, written by the tosser
// (and by this library's close_area) to keep the area's high-water mark. It is
// bookkeeping, not mail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelwix/pelwix.h"

// Sender and addressee of the high-water message (two bytes are character 255).
extern const char SDM_HIGH_WATER_NAME[];
extern const char SDM_HIGH_WATER_SUBJECT[];
// Its fixed text, 176 characters; the file holds it with its NUL.
extern const char SDM_HIGH_WATER_TEXT[];
constexpr size_t SDM_HIGH_WATER_TEXT_LEN = 176;
constexpr uint32_t SDM_HIGH_WATER_ATTR = 0x010D;  // private, received, sent, local

// True when message `msgno` of `area`, whose header is `hdr` (as read_msg
// returned it), is the high-water message of a *.MSG area: message 1 sent by
// the high-water sender. A filter must neither test nor delete it. Always
// false for Korvel bases.
bool is_high_water_msg(const AreaHandle* area, uint32_t msgno, const MsgHeader& hdr);
