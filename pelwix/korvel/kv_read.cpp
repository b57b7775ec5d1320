// Korvel driver: reading a message's header, control information and body.
//
// The three parts lie one behind the other in the message's frame, so a
// read_msg that wants all three seeks once. Lengths come from the frame header
// as it was read when the message was opened.
#include <cstdio>

#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"

namespace {

// Reads `count` bytes at offset `at` of the message's data file through the
// base's I/O object; a short read means a damaged frame.
bool read_at(const KvMsg* msg, int64_t at, uint8_t* buf, uint32_t count) {
    if (kv_io(msg->pArea).read(KVJ_DATA, uint64_t(at), buf, count) != int64_t(count)) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    return true;
}

int64_t data_start(const KvMsg* msg) {
    return int64_t(msg->foRead) + kvd_of(msg->pArea)->cbFrameHdr;
}

}  // namespace

bool read_msg_header(KvMsg* msg, MsgHeader* hdr) {
    uint8_t raw[MSG_HEADER_SIZE];
    if (!read_at(msg, data_start(msg), raw, MSG_HEADER_SIZE)) return false;
    decode_header(raw, *hdr);
    // The stored header may carry the message's own uid in the last reply
    // slot; callers never see that slot used or the bit set.
    if (hdr->dwAttr & ATTR_UID) {
        msg->uidMsg = hdr->auidReplies[9];
        hdr->dwAttr &= ~ATTR_UID;
        hdr->auidReplies[9] = 0;
    }
    return true;
}

// Always from the start of the control information. The stored form ends in
// its NUL; one written without it (by another program) gets a NUL added when
// `ctrl_size` has room, and a message without any gets the empty string.
bool read_msg_ctrl(KvMsg* msg, uint32_t ctrl_size, uint8_t* ctrl) {
    uint32_t n = ctrl_size < msg->frRead.cbCtrl ? ctrl_size : msg->frRead.cbCtrl;
    if (n > 0 && !read_at(msg, data_start(msg) + MSG_HEADER_SIZE, ctrl, n)) return false;
    if (n < ctrl_size && (n == 0 || ctrl[n - 1] != 0)) ctrl[n] = 0;
    return true;
}

// Reads from the body at the handle's position, which it advances; returns
// the bytes placed in `text`, or -1. Adds no terminator.
int32_t read_msg_body(KvMsg* msg, uint32_t wanted, uint8_t* text) {
    const KvFrame& fr = msg->frRead;
    if (fr.cbMsg < MSG_HEADER_SIZE || fr.cbMsg - MSG_HEADER_SIZE < fr.cbCtrl) {
        last_error = ERR_BAD_FILE;  // these lengths cannot describe a message
        return -1;
    }
    uint32_t len = fr.cbMsg - MSG_HEADER_SIZE - fr.cbCtrl;
    if (msg->dwCurPos > len) msg->dwCurPos = len;
    uint32_t n = len - msg->dwCurPos;
    if (n > wanted) n = wanted;
    if (n > 0x7FFFFFFFu) n = 0x7FFFFFFFu;  // the result is a signed count
    // A scan that reads this body reads the next one soon: its first
    // kilobyte is asked for now (see KvIo::prefetch).
    if (msg->dwCurPos == 0 && fr.foNextFrame != NULL_FRAME)
        kv_io(msg->pArea).prefetch(KVJ_DATA, uint64_t(fr.foNextFrame) + KV_FRAME_SIZE + MSG_HEADER_SIZE, 1024);
    if (n > 0) {
        int64_t at = data_start(msg) + MSG_HEADER_SIZE + fr.cbCtrl + msg->dwCurPos;
        if (!read_at(msg, at, text, n)) return -1;
    }
    msg->dwCurPos += n;
    return int32_t(n);
}

int32_t read_msg(MsgHandle* handle, MsgHeader* hdr, uint32_t offset, uint32_t wanted,
                 uint8_t* text, uint32_t ctrl_size, uint8_t* ctrl) {
    if (bad_msg_handle(handle)) return -1;
    KvMsg* msg = kv_msg(handle);
    if (!can_read(msg)) return -1;

    if (wanted == 0) text = nullptr;
    if (ctrl_size == 0) ctrl = nullptr;

    if (hdr != nullptr && !read_msg_header(msg, hdr)) return -1;
    if (ctrl != nullptr && !read_msg_ctrl(msg, ctrl_size, ctrl)) return -1;
    int32_t got = 0;
    if (text != nullptr) {
        msg->dwCurPos = offset;
        got = read_msg_body(msg, wanted, text);
        if (got < 0) return -1;
    }
    last_error = ERR_NONE;
    return got;
}
