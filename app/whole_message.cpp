#include "app/whole_message.h"

#include <algorithm>
#include <cstring>

namespace {

// The body from offset 0, after the control information has been taken (the
// *.MSG driver places no text on a first small read that splits it off).
// `header`, when given, is filled by the first read.
bool read_body(MsgHolder& msg, MsgHeader* header, std::string& body) {
    uint32_t length = 0;
    if (!msg.text_length(length)) return false;
    body.assign(length, '\0');
    uint32_t delivered = 0;
    if (!read_message(msg, header, body.data(), length, delivered)) return false;
    if (delivered == length) return true;
    // The file or frame holds less than its length said: no copy of a part.
    msg.error = ERR_BAD_FILE;
    msg.os_error = 0;
    return false;
}

}  // namespace

bool read_message(MsgHolder& msg, MsgHeader* header, char* body, uint32_t length, uint32_t& delivered) {
    int32_t got = 0;
    delivered = 0;
    // No control buffer, count 0.
    if (!msg.read(header, 0, length, got, reinterpret_cast<uint8_t*>(body), 0, nullptr)) return false;
    while (body && got > 0 && delivered < length) {
        delivered += std::min(uint32_t(got), length - delivered);
        if (delivered == length) break;
        if (!msg.read(nullptr, delivered, length - delivered, got, reinterpret_cast<uint8_t*>(body + delivered), 0,
                      nullptr)) {
            return false;
        }
    }
    return true;
}

bool read_ctrl(MsgHolder& msg, std::string& ctrl) {
    const uint32_t length = msg.handle->pArea->pOps->get_ctrl_len(msg.handle);
    if (length == 0xFFFFFFFFu) {
        msg.error = last_error;
        msg.os_error = last_os_error;
        return false;
    }
    ctrl.clear();
    if (length == 0) return true;
    std::string buffer(size_t(length) + 1, '\0');
    int32_t got = 0;
    if (!msg.read(nullptr, 0, 0, got, nullptr, length + 1, reinterpret_cast<uint8_t*>(buffer.data())))
        return false;
    buffer.back() = '\0';
    ctrl.assign(buffer.c_str());
    return true;
}

bool read_whole_body(MsgHolder& msg, std::string& body) { return read_body(msg, nullptr, body); }

bool read_whole_message(MsgHolder& msg, WholeMessage& out) {
    // The control information first: the header read after it carries the
    // addresses its kludges give, as every reader of the message sees them.
    if (!read_ctrl(msg, out.ctrl)) return false;
    if (!read_body(msg, &out.header, out.body)) return false;
    // A *.MSG header read takes INTL, FMPT and TOPT into the addresses; the
    // control information is read again so that it matches that header.
    return read_ctrl(msg, out.ctrl);
}
