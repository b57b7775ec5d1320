// Korvel driver: opening and closing messages.
//
// Opening for reading finds the message's frame through the area's cursor
// (free for a sequential walk) or the index, checks the frame header and makes
// the message the area's current one. Opening with OPEN_CREATE goes to the
// creation steps, which prepare the message for write_msg.
#include <cstring>

#include "pelwix/korvel/korvel.h"

// Finds and verifies the frame of an existing message n; on success the
// message becomes the area's current one. Takes no lock.
bool open_existing(KvMsg* msg, uint32_t n) {
    AreaHandle* area = msg->pArea;
    Kvd* kvd = kvd_of(area);

    if (n == 0) {
        // Rewind: the cursor goes before the first message, so that a
        // following MSG_NEXT opens message 1.
        kvd->foPrev = NULL_FRAME;
        kvd->foCur = NULL_FRAME;
        kvd->foNext = kvd->foFirst;
        area->dwCurMsg = 0;
        last_error = ERR_NOT_FOUND;
        return false;
    }
    if (n > area->dwNumMsg) {
        last_error = ERR_NOT_FOUND;
        return false;
    }

    msg->dwMsgNum = n;
    const uint32_t cur = area->dwCurMsg;
    const uint32_t cur_frame = kvd->foCur;
    uint32_t fo = frame_of_msg(area, n);
    if (fo == NULL_FRAME) return false;

    KvFrame fr;
    if (!read_frame(area, fo, fr)) return false;
    // A scan opens the next message next: its frame and message headers are
    // asked for while this message is worked on.
    if (fr.foNextFrame != NULL_FRAME) kv_io(area).prefetch(KVJ_DATA, fr.foNextFrame, KV_FRAME_SIZE + MSG_HEADER_SIZE);
    // Links beyond the frames, or a message longer than its frame's room.
    if (int32_t(fr.foNextFrame) > int32_t(kvd->foEnd) || int32_t(fr.foPrevFrame) > int32_t(kvd->foEnd) ||
        (fr.wFrameType == FRAME_MSG && fr.cbMsg > fr.cbFrame)) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    // A neighbour reached through the current message's link must link back
    // to it: a chain that loops or jumps would otherwise show another
    // message under this number.
    if (cur_frame != NULL_FRAME && ((n == cur + 1 && fr.foPrevFrame != cur_frame) ||
                                    (n == cur - 1 && fr.foNextFrame != cur_frame))) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    switch (fr.wFrameType) {
        case FRAME_MSG:
            break;
        case FRAME_FREE:
            last_error = ERR_DELETED;
            return false;
        case FRAME_UPDATE:
            last_error = ERR_SHARING;  // another writer is replacing it
            return false;
        default:
            last_error = ERR_BAD_FILE;
            return false;
    }

    area->dwCurMsg = n;
    kvd->foCur = fo;
    kvd->foPrev = fr.foPrevFrame;
    kvd->foNext = fr.foNextFrame;
    msg->foRead = fo;
    msg->frRead = fr;
    return true;
}

MsgHandle* open_msg(AreaHandle* area, MsgOpenMode mode, uint32_t msgno) {
    if (bad_area_handle(area)) return nullptr;
    if (kvd_of(area)->fReadOnly && mode != OPEN_READ) {
        last_error = ERR_ACCESS;
        return nullptr;
    }

    // A scan opens and closes one message after another: the memory of the
    // last one closed serves the next.
    Kvd* kvd = kvd_of(area);
    KvMsg* msg = static_cast<KvMsg*>(kvd->pSpareMsg);
    kvd->pSpareMsg = nullptr;
    if (msg == nullptr) msg = static_cast<KvMsg*>(mem_alloc(sizeof(KvMsg)));
    if (msg == nullptr) {
        last_error = ERR_NO_MEMORY;
        return nullptr;
    }
    std::memset(static_cast<void*>(msg), 0, sizeof(KvMsg));
    msg->pArea = area;
    msg->id = MSG_HANDLE_ID;
    msg->wMode = mode;
    msg->foRead = NULL_FRAME;
    msg->foWrite = NULL_FRAME;

    // Selectors count from the current message, with 32-bit wrap-around.
    if (msgno == MSG_CURRENT) {
        msgno = area->dwCurMsg;
    } else if (msgno == MSG_PREV) {
        msgno = area->dwCurMsg - 1;
    } else if (msgno == MSG_NEXT) {
        msgno = area->dwCurMsg + 1;
    }

    bool ok = mode == OPEN_CREATE ? open_for_create(msg, msgno) : open_existing(msg, msgno);
    if (!ok) {
        msg->id = 0;
        kvd->pSpareMsg = msg;
        return nullptr;
    }

    msg->pNextMsg = kvd->pFirstMsg;
    kvd->pFirstMsg = msg;
    last_error = ERR_NONE;
    return msg;
}

int16_t close_msg(MsgHandle* handle) {
    if (bad_msg_handle(handle)) return -1;
    KvMsg* msg = kv_msg(handle);

    // A new message on which nothing was written gives its number back.
    if (!withdraw_reservation(msg)) return -1;

    last_error = ERR_NONE;
    Kvd* kvd = kvd_of(msg->pArea);
    MsgHandle** link = &kvd->pFirstMsg;
    while (*link != nullptr && *link != msg) link = &kv_msg(*link)->pNextMsg;
    if (*link == msg) {
        *link = msg->pNextMsg;
    } else {
        last_error = ERR_BAD_ARG;
    }

    msg->id = 0;
    if (kvd->pSpareMsg == nullptr) {
        kvd->pSpareMsg = msg;
    } else {
        mem_free(msg);
    }
    return 0;
}
