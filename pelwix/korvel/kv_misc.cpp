// Korvel queries: a message's read position and lengths, and the area's
// high-water mark (stored as a MsgUid, spoken as a message number).
#include "pelwix/korvel/korvel.h"

// Handle and open-mode check of the four message queries.
static bool readable(MsgHandle* msg) { return !bad_msg_handle(msg) && can_read(msg); }

int16_t set_cur_pos(MsgHandle* msg, uint32_t pos) {
    if (!readable(msg))
        return -1;
    kv_msg(msg)->dwCurPos = pos;
    last_error = ERR_NONE;
    return 0;
}

uint32_t get_cur_pos(MsgHandle* msg) {
    if (!readable(msg))
        return 0xFFFFFFFFu;
    last_error = ERR_NONE;
    return kv_msg(msg)->dwCurPos;
}

uint32_t get_text_len(MsgHandle* msg) {
    if (!readable(msg))
        return 0xFFFFFFFFu;
    const KvFrame& f = kv_msg(msg)->frRead;
    // A damaged frame whose parts do not add up has no length to tell.
    if (f.cbMsg < MSG_HEADER_SIZE || f.cbMsg - MSG_HEADER_SIZE < f.cbCtrl) {
        last_error = ERR_BAD_FILE;
        return 0xFFFFFFFFu;
    }
    last_error = ERR_NONE;
    return f.cbMsg - uint32_t(MSG_HEADER_SIZE) - f.cbCtrl;
}

uint32_t get_ctrl_len(MsgHandle* msg) {
    if (!readable(msg))
        return 0xFFFFFFFFu;
    last_error = ERR_NONE;
    return kv_msg(msg)->frRead.cbCtrl;
}

// The mark is the last message whose id is at most the stored one: when the
// marked message was deleted, the one before it.
uint32_t get_high_water(AreaHandle* area) {
    if (bad_area_handle(area))
        return 0xFFFFFFFFu;
    last_error = ERR_NONE;
    if (area->dwHighWater == 0 || !area->pOps->uid_to_msgno)
        return 0;
    uint32_t n = area->pOps->uid_to_msgno(area, area->dwHighWater, UID_PREV);
    if (n != 0)
        return n;
    if (last_error != ERR_NOT_FOUND)
        return 0xFFFFFFFFu;  // the index could not be read
    last_error = ERR_NONE;
    return 0;
}

int16_t set_high_water(AreaHandle* area, uint32_t msgno) {
    if (bad_area_handle(area))
        return -1;
    if (msgno > area->dwNumMsg) {
        last_error = ERR_NOT_FOUND;
        return -1;
    }
    if (!exclusive_begin(area))
        return -1;
    MsgUid uid = 0;
    if (msgno != 0) {
        // A message whose id cannot be told (gone meanwhile, index unreadable)
        // must not quietly turn the mark into 0.
        last_error = ERR_NOT_FOUND;
        if (area->pOps->msgno_to_uid)
            uid = area->pOps->msgno_to_uid(area, msgno);
        if (uid == 0) {
            exclusive_end(area, false);
            return -1;
        }
    }
    area->dwHighWater = uid;
    if (!exclusive_end(area))
        return -1;
    last_error = ERR_NONE;
    return 0;
}
