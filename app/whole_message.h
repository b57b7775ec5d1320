// Reading one message whole: its header, its control information and every
// byte of its body, for a copy that must equal the original.
#pragma once

#include <string>

#include "app/api_holders.h"

struct WholeMessage {
    MsgHeader header{};
    std::string ctrl;  // packed control information without its NUL; empty when none
    std::string body;  // every stored body byte
};

// Reads the message open for reading in `msg`, from its start, whatever its
// length. False when the library fails (msg.error says why) or the message
// delivers fewer body bytes than its length announced.
bool read_whole_message(MsgHolder& msg, WholeMessage& out);

// Reads the header (when `header` is given) and, when `body` is given, up to
// `length` body bytes from the body's start, which a driver may deliver in
// several parts; `delivered` counts them. No control information is read.
bool read_message(MsgHolder& msg, MsgHeader* header, char* body, uint32_t length, uint32_t& delivered);

// Reads only the control information (without its NUL) of the open message.
bool read_ctrl(MsgHolder& msg, std::string& ctrl);

// Reads only the whole body of the open message, from its start.
bool read_whole_body(MsgHolder& msg, std::string& body);
