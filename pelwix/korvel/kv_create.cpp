// Korvel driver: preparing a message for write_msg.
//
// Opening with OPEN_CREATE writes no message data yet. A new message first
// makes room (the purge of the oldest unprotected messages when the base has
// a maximum count), then reserves the next number and unique id with an index
// record that has no frame. An existing number is claimed for replacement:
// its frame is marked FRAME_UPDATE and its index record loses the frame
// offset until write_msg links the new copy in its place.
#include <cstdio>

#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"

namespace {

// Frame of message n straight from the index; NULL_FRAME when unknown.
uint32_t indexed_frame(HIDX* hix, uint32_t n) {
    KvIndexRec rec;
    if (!idx_get_record(hix, n, rec)) return NULL_FRAME;
    return rec.foFrame;
}

// After a purge of `count` messages behind the wSkipMsg protected ones: cut
// the run of purged frames out of the message chain in one relinking (its
// neighbours are `before` and `next`) and keep the cursor true. Returns false
// when a step failed; the remaining steps still run.
bool relink_after_purge(AreaHandle* area, uint32_t count, uint32_t before, uint32_t next) {
    Kvd* kvd = kvd_of(area);
    uint32_t skip = kvd->wSkipMsg;
    bool ok = true;

    if (skip == 0) {
        kvd->foFirst = next;
        before = NULL_FRAME;
    } else if (!set_next_link(area, before, next)) {
        ok = false;
    }
    if (next != NULL_FRAME) {
        if (!set_prev_link(area, next, before)) ok = false;
    } else {
        kvd->foLast = before;
    }

    if (area->dwCurMsg == skip + count + 1) {
        kvd->foPrev = skip == 0 ? NULL_FRAME : indexed_frame(kvd->hix, skip);
    } else if (area->dwCurMsg == skip) {
        kvd->foNext = next;
    }

    if (area->dwCurMsg > skip) {
        if (area->dwCurMsg > skip + count) {
            area->dwCurMsg -= count;
        } else {
            // The current message was purged: the cursor moves to the last
            // protected message, or before the first one.
            uint32_t fo = skip == 0 ? NULL_FRAME : indexed_frame(kvd->hix, skip);
            KvFrame p;
            if (fo != NULL_FRAME && read_frame(area, fo, p)) {
                kvd->foCur = fo;
                kvd->foPrev = p.foPrevFrame;
                kvd->foNext = p.foNextFrame;
                area->dwCurMsg = skip;
            } else {
                kvd->foNext = kvd->foFirst;
                kvd->foCur = NULL_FRAME;
                kvd->foPrev = NULL_FRAME;
                area->dwCurMsg = 0;
            }
        }
    }
    return ok;
}

}  // namespace

// Purges the oldest messages behind the wSkipMsg protected ones until a new
// message fits under dwMaxMsg. Inside the exclusive section.
bool make_room(AreaHandle* area, bool& full) {
    full = false;
    Kvd* kvd = kvd_of(area);
    KV_ASSERT(kvd->fHaveExclusive);
    uint32_t skip = kvd->wSkipMsg;
    if (kvd->dwMaxMsg == 0 || area->dwNumMsg < kvd->dwMaxMsg || skip >= area->dwNumMsg) return true;

    if (!idx_begin_buffer(kvd->hix)) return false;

    bool ok = true;
    uint32_t count = 0;
    uint32_t next = NULL_FRAME;
    uint32_t before = NULL_FRAME;
    // The purged frames must form one run of the chain starting right behind
    // the last protected message; a base whose index and chain disagree here
    // stops the purge before a frame outside the run is freed.
    uint32_t expect_prev = skip == 0 ? NULL_FRAME : indexed_frame(kvd->hix, skip);
    while (area->dwNumMsg >= kvd->dwMaxMsg) {
        if (skip + 1 > area->dwNumMsg) {
            // Only protected messages are left: the purge ends here, whole,
            // and the caller refuses the new message.
            full = true;
            break;
        }
        KvIndexRec rec;
        if (!idx_get_record(kvd->hix, skip + 1, rec)) {
            ok = false;
            break;
        }
        if (rec.foFrame == NULL_FRAME) {
            // Claimed for replacement or reserved by another writer.
            last_error = ERR_SHARING;
            ok = false;
            break;
        }
        KvFrame h;
        if (!read_frame(area, rec.foFrame, h)) {
            ok = false;
            break;
        }
        bool in_run = count == 0 ? h.foPrevFrame == expect_prev : rec.foFrame == next;
        if (!in_run || h.wFrameType != FRAME_MSG || h.foNextFrame == rec.foFrame) {
            last_error = ERR_BAD_FILE;
            ok = false;
            break;
        }
        if (!free_frame(area, rec.foFrame, h)) {
            ok = false;
            break;
        }
        next = h.foNextFrame;
        if (count == 0) before = h.foPrevFrame;
        if (!idx_remove_record(kvd->hix, skip + 1, h, false)) {
            ok = false;
            break;
        }
        count++;
        area->dwNumMsg--;
        area->dwHighMsg--;
    }

    // Nothing was cut out when the first step failed: the anchors stay.
    if (count > 0 && !relink_after_purge(area, count, before, next)) ok = false;

    uint16_t err = last_error;
    if (!idx_end_buffer(kvd->hix)) {
        ok = false;
    } else if (!ok) {
        last_error = err;
    }
    return ok;
}

// Takes the next unique id and adds an index record without a frame behind
// the last message. Inside the exclusive section.
bool reserve_new_msg(KvMsg* msg) {
    Kvd* kvd = kvd_of(msg->pArea);
    KV_ASSERT(kvd->fHaveExclusive);
    MsgUid uid;
    if (!take_uid(msg->pArea, uid)) return false;
    msg->uidMsg = uid;
    KvIndexRec rec{NULL_FRAME, uid, KV_NO_HASH};
    return idx_put_record(kvd->hix, msg->dwMsgNum, rec);
}

// Marks message n as being replaced: its index record loses the frame
// offset and its frame becomes FRAME_UPDATE. Inside the exclusive section.
bool claim_for_replace(KvMsg* msg, uint32_t n) {
    AreaHandle* area = msg->pArea;
    Kvd* kvd = kvd_of(area);
    KV_ASSERT(kvd->fHaveExclusive);

    KvIndexRec rec;
    if (!idx_get_record(kvd->hix, n, rec)) {
        if (last_error == ERR_NONE) last_error = ERR_NOT_FOUND;
        return false;
    }
    if (rec.foFrame == NULL_FRAME) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    msg->foRead = rec.foFrame;
    if (!read_frame(area, msg->foRead, msg->frRead)) return false;
    switch (msg->frRead.wFrameType) {
        case FRAME_MSG:
            break;
        case FRAME_UPDATE:
            last_error = ERR_SHARING;  // someone else is replacing it
            return false;
        case FRAME_FREE:
            // The index names a deleted frame; marking it would damage the
            // free chain.
            last_error = ERR_DELETED;
            return false;
        default:
            last_error = ERR_BAD_FILE;
            return false;
    }

    KvIndexRec claimed = rec;
    claimed.foFrame = NULL_FRAME;
    claimed.dwHash = KV_NO_HASH;
    msg->uidMsg = rec.uidMsg;
    if (!idx_put_record(kvd->hix, n, claimed)) return false;

    msg->frRead.wFrameType = FRAME_UPDATE;
    if (write_frame(area, msg->foRead, msg->frRead)) return true;
    // The frame could not be marked: give the message its index record back,
    // so that it does not drop out of reach half claimed.
    uint16_t err = last_error;
    idx_put_record(kvd->hix, n, rec);
    last_error = err;
    return false;
}

// OPEN_CREATE: a new message for n = 0 or beyond the last message, else a
// replacement of message n. The cursor does not move.
bool open_for_create(KvMsg* msg, uint32_t n) {
    AreaHandle* area = msg->pArea;
    if (!exclusive_begin(area)) return false;

    bool is_new = n == 0 || n > area->dwNumMsg;
    bool ok = true;
    // Refused after a whole purge: the purge stands, the new message does not.
    uint16_t refused = ERR_NONE;
    if (is_new) {
        n = 0;
        // A full base refuses before the purge makes room for nothing.
        if (!uid_available(area)) {
            last_error = ERR_BASE_FULL;
            ok = false;
        }
        bool full = false;
        ok = ok && make_room(area, full);
        if (ok && full)
            refused = ERR_NOT_FOUND;  // only protected messages are left
        // A base holding more messages than a reader accepts could no
        // longer be opened.
        if (ok && area->dwNumMsg >= KV_MAX_MSGS)
            refused = ERR_TOO_BIG;
    }
    msg->dwMsgNum = is_new ? area->dwNumMsg + 1 : n;
    if (ok && refused == ERR_NONE) ok = is_new ? reserve_new_msg(msg) : claim_for_replace(msg, n);
    if (ok && refused == ERR_NONE && is_new) {
        area->dwNumMsg++;
        area->dwHighMsg++;
    }

    // A purge or reservation that broke off after its first change puts the
    // session in error; one that changed nothing leaves it as it was.
    if (!exclusive_end(area, ok) || !ok) return false;
    if (refused != ERR_NONE) {
        last_error = refused;
        return false;
    }
    return true;
}

// A claimed message whose handle is closed before its frame was set up gets
// its frame type and index record back; otherwise it would stay out of reach
// for good, since a claimed message can be neither opened, claimed again nor
// deleted. Inside the exclusive section. A claim whose frame is no longer
// marked (freed by a failed setup) is left alone.
static bool release_claim(KvMsg* msg) {
    AreaHandle* area = msg->pArea;
    Kvd* kvd = kvd_of(area);
    KV_ASSERT(kvd->fHaveExclusive);

    KvFrame fr;
    if (!read_frame(area, msg->foRead, fr) || fr.wFrameType != FRAME_UPDATE) return false;
    KvIndexRec rec;
    if (!find_own_record(msg, rec, NULL_FRAME, NULL_FRAME)) return false;

    // The name hash comes from the stored header.
    uint8_t raw[MSG_HEADER_SIZE];
    int64_t at = int64_t(msg->foRead) + kvd->cbFrameHdr;
    if (kv_io(area).read(KVJ_DATA, uint64_t(at), raw, MSG_HEADER_SIZE) != int64_t(MSG_HEADER_SIZE)) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    MsgHeader hdr;
    decode_header(raw, hdr);

    fr.wFrameType = FRAME_MSG;
    if (!write_frame(area, msg->foRead, fr)) return false;
    rec.foFrame = msg->foRead;
    rec.dwHash = kv_index_hash(hdr);
    return idx_put_record(kvd->hix, msg->dwMsgNum, rec);
}

// Called by close_msg: a new message on which nothing was written gives its
// number back while it is still the last one. Its index record stays behind
// the last message and its unique id is not reused. A message whose frame is
// already linked into the chain keeps its number, so the count never drops
// below the length of the chain.
bool withdraw_reservation(KvMsg* msg) {
    AreaHandle* area = msg->pArea;
    if (msg->wMode != OPEN_CREATE || msg->fWritten != 0 || msg->foWrite != NULL_FRAME) return true;
    bool claim = msg->foRead != NULL_FRAME;
    if (!claim && msg->dwMsgNum != area->dwNumMsg) return true;

    if (!exclusive_begin(area)) return false;
    bool ok = true;
    if (claim) {
        // When it fails before changing anything, the message stays claimed;
        // a release broken off half way puts the session in error.
        ok = release_claim(msg);
        if (!ok && kv_change_mark(area) == kvd_of(area)->opMark) ok = true;
    } else if (msg->dwMsgNum == area->dwNumMsg) {
        area->dwNumMsg--;
        area->dwHighMsg--;
    }
    return exclusive_end(area, ok) && ok;
}
