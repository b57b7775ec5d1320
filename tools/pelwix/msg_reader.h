// Reading a whole message (header, control information, body) through the
// public API, in pieces that fit the library's 16-bit transfers.
#pragma once

#include <cstdint>
#include <string>

#include "pelwix/pelwix.h"

struct MsgContent {
    MsgHeader hdr;
    uint32_t text_len = 0;  // body length as the library reports it
    std::string ctrl;       // packed control information, up to its first NUL
    std::string body;       // the body bytes read (at most the limit asked for)
    bool body_cut = false;  // the body is longer than what was read
};

// Reads header, control information and at most `max_body` body bytes of an
// open message; false with last_error set on failure.
bool read_msg_content(MsgHandle* msg, MsgContent& out, uint32_t max_body);
