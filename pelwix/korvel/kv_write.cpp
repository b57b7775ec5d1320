// Korvel driver: writing a message through a handle from open_msg.
//
// The first write_msg of a handle sets up the frame inside one exclusive
// section: a handle opened with OPEN_CREATE gets the first free frame that is
// large enough (used whole) or a new frame cut from the end of the data file,
// linked at the end of the message chain or in the place of the message it
// replaces; a handle opened for writing rewrites the message in its own
// frame. Then, outside the section, the stored header, the control
// information and the body go into the frame, and a call that carries a
// header brings the message's index record up to date.
//
// Nothing that comes from the files is trusted: chain links are checked
// before anything is written through them, and a frame's stored lengths must
// describe room that lies inside the frame and below the end of the file.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"

namespace {

// Frames lie below 2^31: file offsets are signed 32-bit on disk.
constexpr uint64_t KV_OFFSET_LIMIT = 0x7FFFFFFFu;

// Writes `count` bytes at offset `at` of the data file through the base's
// I/O object (inside the base's lock session).
bool write_at(const KvMsg* msg, int64_t at, const uint8_t* data, uint32_t count) {
    return kv_io(msg->pArea).write(KVJ_DATA, uint64_t(at), data, count);  // the I/O object says why not
}

int64_t data_start(const KvMsg* msg) {
    return int64_t(msg->foWrite) + kvd_of(msg->pArea)->cbFrameHdr;
}

// The stored lengths of a frame at fo describe room that lies inside it:
// header and control information fit the message, the message fits the
// frame, and the frame ends at or before foEnd.
bool frame_room_sound(const Kvd* kvd, uint32_t fo, const KvFrame& fr) {
    return uint64_t(fr.cbMsg) >= uint64_t(MSG_HEADER_SIZE) + fr.cbCtrl && fr.cbMsg <= fr.cbFrame &&
           uint64_t(fo) + kvd->cbFrameHdr + fr.cbFrame <= kvd->foEnd;
}

// Re-reads the frame the handle opened, under the lock, so that the links
// and lengths used from here on are the ones on disk now (neighbours may have
// been deleted since the open). `want` is the type the frame must have.
bool refresh_read_frame(KvMsg* msg, uint16_t want) {
    KvFrame fr;
    if (!read_frame(msg->pArea, msg->foRead, fr)) return false;
    if (fr.wFrameType != want) {
        if (fr.wFrameType == FRAME_FREE) {
            last_error = ERR_DELETED;
        } else if (fr.wFrameType == FRAME_UPDATE || fr.wFrameType == FRAME_MSG) {
            last_error = ERR_SHARING;
        } else {
            last_error = ERR_BAD_FILE;
        }
        return false;
    }
    msg->frRead = fr;
    return true;
}

// Does `rec` belong to the handle's message? Its unique id must match (when
// known) and it must name one of the two frames given.
bool record_is_own(const KvMsg* msg, const KvIndexRec& rec, uint32_t frame1, uint32_t frame2) {
    return (msg->uidMsg == 0 || rec.uidMsg == msg->uidMsg) &&
           (rec.foFrame == frame1 || rec.foFrame == frame2);
}

// Reads a neighbour of a message-chain position and checks that it is a
// message frame whose link towards the position is `expect`.
bool read_neighbour(AreaHandle* area, uint32_t fo, bool next_link, uint32_t expect, KvFrame& fr) {
    if (!read_frame(area, fo, fr)) {
        if (last_error == ERR_BAD_ARG) last_error = ERR_BAD_FILE;  // a link below the header
        return false;
    }
    uint32_t link = next_link ? fr.foNextFrame : fr.foPrevFrame;
    if ((fr.wFrameType != FRAME_MSG && fr.wFrameType != FRAME_UPDATE) || link != expect) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    return true;
}

// Where link_frame will put the message, with the neighbours it will change:
// prev and next frames, and the link each of them must hold now.
struct ChainPlace {
    uint32_t prev, next;
    uint32_t prev_expect, next_expect;
};

ChainPlace chain_place(const KvMsg* msg) {
    const Kvd* kvd = kvd_of(msg->pArea);
    if (msg->foRead != NULL_FRAME) {
        return {msg->frRead.foPrevFrame, msg->frRead.foNextFrame, msg->foRead, msg->foRead};
    }
    return {kvd->foLast, NULL_FRAME, NULL_FRAME, NULL_FRAME};
}

// The chain invariants link_frame relies on: a position without predecessor
// is the first (or the chain is empty), one without successor is the last,
// and each neighbour links back to the position. Reads the neighbours into
// `prev_fr` and `next_fr`. ERR_BAD_FILE when the base does not hold them.
bool check_chain_place(KvMsg* msg, const ChainPlace& at, KvFrame& prev_fr, KvFrame& next_fr) {
    AreaHandle* area = msg->pArea;
    const Kvd* kvd = kvd_of(area);
    bool replace = msg->foRead != NULL_FRAME;
    bool anchors_ok;
    if (replace) {
        anchors_ok = (at.prev != NULL_FRAME || msg->foRead == kvd->foFirst) &&
                     (at.next != NULL_FRAME || msg->foRead == kvd->foLast) &&
                     at.prev != msg->foRead && at.next != msg->foRead &&
                     (at.prev == NULL_FRAME || at.prev != at.next);
    } else {
        anchors_ok = (kvd->foFirst == NULL_FRAME) == (kvd->foLast == NULL_FRAME);
    }
    if (!anchors_ok) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    if (at.prev != NULL_FRAME && !read_neighbour(area, at.prev, true, at.prev_expect, prev_fr)) {
        return false;
    }
    if (at.next != NULL_FRAME && !read_neighbour(area, at.next, false, at.next_expect, next_fr)) {
        return false;
    }
    return true;
}

// A new message goes to the end of the chain, so the message in front of it
// must be the chain's last frame. When that message is itself a reservation
// of another writer that has no frame yet, linking now would put the two out
// of number order: the write is refused with ERR_SHARING.
bool check_new_msg_order(KvMsg* msg, const KvFrame& last_fr) {
    AreaHandle* area = msg->pArea;
    const Kvd* kvd = kvd_of(area);
    if (msg->dwMsgNum == 1) {
        if (kvd->foLast == NULL_FRAME) return true;
        last_error = ERR_BAD_FILE;
        return false;
    }
    KvIndexRec rec;
    if (!idx_get_record(kvd->hix, msg->dwMsgNum - 1, rec)) {
        if (last_error == ERR_NONE) last_error = ERR_BAD_FILE;
        return false;
    }
    if (kvd->foLast != NULL_FRAME && rec.foFrame == kvd->foLast) return true;
    if (rec.foFrame == NULL_FRAME) {
        // The predecessor may be claimed for replacement: its frame is then
        // still the last one of the chain, marked FRAME_UPDATE.
        if (kvd->foLast != NULL_FRAME && last_fr.wFrameType == FRAME_UPDATE) return true;
        last_error = ERR_SHARING;
        return false;
    }
    last_error = ERR_BAD_FILE;
    return false;
}

}  // namespace

// Finds the handle's index record: at dwMsgNum, or, when earlier messages
// were deleted since the open and the numbers moved, by its unique id (ids
// rise with the message number). Corrects dwMsgNum; ERR_NOT_FOUND when the
// message is no longer in the index.
bool find_own_record(KvMsg* msg, KvIndexRec& rec, uint32_t frame1, uint32_t frame2) {
    AreaHandle* area = msg->pArea;
    HIDX* hix = kvd_of(area)->hix;
    uint32_t n = msg->dwMsgNum;
    if (n >= 1 && n <= area->dwNumMsg) {
        if (!idx_get_record(hix, n, rec)) return false;
        if (record_is_own(msg, rec, frame1, frame2)) return true;
    }
    if (msg->uidMsg != 0) {
        uint32_t lo = 1;
        uint32_t hi = area->dwNumMsg;
        while (lo <= hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (!idx_get_record(hix, mid, rec)) return false;
            if (rec.uidMsg == msg->uidMsg) {
                if (!record_is_own(msg, rec, frame1, frame2)) break;
                msg->dwMsgNum = mid;
                return true;
            }
            if (rec.uidMsg < msg->uidMsg) {
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
    }
    last_error = ERR_NOT_FOUND;
    return false;
}

// First fit over the free chain; the frame found is used whole.
bool find_free_frame(AreaHandle* area, uint32_t dwTotal, uint32_t& fo, KvFrame& frame) {
    const Kvd* kvd = kvd_of(area);
    uint32_t prev = NULL_FRAME;
    fo = kvd->foFree;
    while (fo != NULL_FRAME) {
        if (!read_frame(area, fo, frame)) {
            if (last_error == ERR_BAD_ARG) last_error = ERR_BAD_FILE;  // a link below the header
            return false;
        }
        if (frame.wFrameType != FRAME_FREE || frame.foPrevFrame != prev || frame.foNextFrame == fo ||
            uint64_t(fo) + kvd->cbFrameHdr + frame.cbFrame > kvd->foEnd) {
            last_error = ERR_BAD_FILE;
            return false;
        }
        if (frame.cbFrame >= dwTotal) return true;
        prev = fo;
        fo = frame.foNextFrame;
    }
    return true;
}

// Takes the free frame fo (header `frame`) out of the free chain. Its own
// header is rewritten by link_frame.
bool take_free_frame(AreaHandle* area, uint32_t fo, const KvFrame& frame) {
    Kvd* kvd = kvd_of(area);
    KV_ASSERT(kvd->fHaveExclusive);
    if ((frame.foPrevFrame == NULL_FRAME && fo != kvd->foFree) ||
        (frame.foNextFrame == NULL_FRAME && fo != kvd->foLastFree)) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    if (frame.foPrevFrame != NULL_FRAME && !set_next_link(area, frame.foPrevFrame, frame.foNextFrame)) {
        return false;
    }
    if (frame.foNextFrame != NULL_FRAME && !set_prev_link(area, frame.foNextFrame, frame.foPrevFrame)) {
        return false;
    }
    if (kvd->foFree == fo) kvd->foFree = frame.foNextFrame;
    if (kvd->foLastFree == fo) kvd->foLastFree = frame.foPrevFrame;
    return true;
}

// Cuts a new frame for dwTotal bytes of message data from the end of the
// data file. The whole frame is written with zeros, so that the file never
// holds a hole. The writes are held by the lock session: a disk that turns
// out full when the session commits rolls the whole session back. When the
// write cannot be held, the file is cut back to its former length and
// nothing has changed.
bool append_frame(KvMsg* msg, uint32_t dwTotal) {
    Kvd* kvd = kvd_of(msg->pArea);
    KV_ASSERT(kvd->fHaveExclusive);
    uint64_t end = uint64_t(kvd->foEnd) + kvd->cbFrameHdr + dwTotal;
    if (end > KV_OFFSET_LIMIT) {
        last_error = ERR_NO_DISK;  // the file cannot grow beyond what offsets reach
        return false;
    }
    static const uint8_t zeros[0x8000] = {};
    KvIo& io = kv_io(msg->pArea);
    int64_t old_size = io.length(KVJ_DATA);
    bool ok = old_size >= 0;
    for (uint64_t at = kvd->foEnd; ok && at < end;) {
        size_t piece = end - at > sizeof zeros ? sizeof zeros : size_t(end - at);
        ok = io.write(KVJ_DATA, at, zeros, piece);
        at += piece;
    }
    if (!ok) {
        // A failed write has put the session in error, so nothing of this
        // reaches the files; the length is only put back for the session's view.
        uint16_t err = last_error;
        int os = last_os_error;
        if (old_size >= 0 && old_size <= int64_t(KV_OFFSET_LIMIT)) io.set_length(KVJ_DATA, uint64_t(old_size));
        if (old_size < 0) err = ERR_BAD_FILE;
        last_error = err;
        last_os_error = os;
        return false;
    }
    msg->foWrite = kvd->foEnd;
    kvd->foEnd = uint32_t(end);
    return true;
}

bool find_space(KvMsg* msg, uint32_t dwTotal, uint32_t& dwFrameLen) {
    AreaHandle* area = msg->pArea;
    uint32_t fo;
    KvFrame frame;
    if (!find_free_frame(area, dwTotal, fo, frame)) return false;
    if (fo != NULL_FRAME) {
        if (!take_free_frame(area, fo, frame)) return false;
        msg->foWrite = fo;
        dwFrameLen = frame.cbFrame;
        return true;
    }
    dwFrameLen = 0;
    return append_frame(msg, dwTotal);
}

// Links the frame at foWrite into the message chain, at the end for a new
// message or in the place of the replaced one, keeps the cursor true and
// writes the new frame header. Both neighbours are read and checked before
// either is written, so a chain that does not hold its invariants (a damaged
// base, or one changed without the lock) fails with ERR_BAD_FILE and no link
// is written through.
bool link_frame(KvMsg* msg, uint32_t ctrl_len, uint32_t dwTotal, uint32_t dwFrameLen) {
    AreaHandle* area = msg->pArea;
    Kvd* kvd = kvd_of(area);
    KV_ASSERT(kvd->fHaveExclusive);

    ChainPlace at = chain_place(msg);
    KvFrame prev_fr{};
    KvFrame next_fr{};
    if (!check_chain_place(msg, at, prev_fr, next_fr)) return false;
    if (at.prev == msg->foWrite || at.next == msg->foWrite) {
        last_error = ERR_BAD_FILE;  // the frame just taken is still in the message chain
        return false;
    }

    KvFrame& fw = msg->frWrite;
    fw.dwFrameId = FRAME_ID;
    fw.foPrevFrame = at.prev;
    fw.foNextFrame = at.next;
    fw.cbFrame = dwFrameLen != 0 ? dwFrameLen : dwTotal;
    fw.cbMsg = dwTotal;
    fw.cbCtrl = ctrl_len;
    fw.wFrameType = FRAME_MSG;
    fw.wFrameReserved = 0;

    if (at.next != NULL_FRAME) {
        next_fr.foPrevFrame = msg->foWrite;
        if (!write_frame(area, at.next, next_fr)) return false;
    }
    if (at.prev != NULL_FRAME) {
        prev_fr.foNextFrame = msg->foWrite;
        if (!write_frame(area, at.prev, prev_fr)) return false;
    } else {
        kvd->foFirst = msg->foWrite;
    }
    if (at.next == NULL_FRAME) kvd->foLast = msg->foWrite;

    if (msg->dwMsgNum == area->dwCurMsg) {
        kvd->foCur = msg->foWrite;
    } else if (msg->dwMsgNum == area->dwCurMsg + 1) {
        kvd->foNext = msg->foWrite;
    } else if (msg->dwMsgNum == area->dwCurMsg - 1) {
        kvd->foPrev = msg->foWrite;
    }
    return write_frame(area, msg->foWrite, fw);
}

// Sets up the frame the handle writes into; inside the exclusive section.
bool setup_frame(KvMsg* msg, uint32_t total_len, uint32_t ctrl_len) {
    AreaHandle* area = msg->pArea;
    Kvd* kvd = kvd_of(area);
    KV_ASSERT(kvd->fHaveExclusive);

    if (!frame_header_size_sound(kvd->cbFrameHdr)) {
        last_error = ERR_BAD_FILE;  // message data would overlap the frame header
        return false;
    }
    uint64_t total = uint64_t(total_len) + ctrl_len + MSG_HEADER_SIZE;
    if (total > KV_OFFSET_LIMIT) {
        last_error = ERR_TOO_BIG;
        return false;
    }
    uint32_t dwTotal = uint32_t(total);

    if (msg->wMode != OPEN_CREATE) {
        // Rewrite in place: the frame keeps its header, type and lengths.
        if (!refresh_read_frame(msg, FRAME_MSG)) return false;
        if (msg->frRead.cbMsg < dwTotal) {
            last_error = ERR_TOO_BIG;
            return false;
        }
        if (!frame_room_sound(kvd, msg->foRead, msg->frRead)) {
            last_error = ERR_BAD_FILE;
            return false;
        }
        msg->foWrite = msg->foRead;
        msg->frWrite = msg->frRead;
        msg->cbWritten = 0;
        return true;
    }

    bool replace = msg->foRead != NULL_FRAME;
    if (replace && !refresh_read_frame(msg, FRAME_UPDATE)) return false;

    // Nothing is changed before the message's place in the index and in the
    // chain has been checked.
    KvIndexRec own;
    if (!find_own_record(msg, own, NULL_FRAME, NULL_FRAME)) return false;
    ChainPlace at = chain_place(msg);
    KvFrame prev_fr{};
    KvFrame next_fr{};
    if (!check_chain_place(msg, at, prev_fr, next_fr)) return false;
    if (!replace && !check_new_msg_order(msg, prev_fr)) return false;

    if (replace && !free_frame(area, msg->foRead, msg->frRead)) return false;

    uint32_t dwFrameLen = 0;
    if (find_space(msg, dwTotal, dwFrameLen)) {
        if (!link_frame(msg, ctrl_len, dwTotal, dwFrameLen)) {
            msg->foWrite = NULL_FRAME;
            return false;
        }
        msg->cbWritten = 0;
        return true;
    }

    uint16_t err = last_error;
    if (replace) {
        // No room: the old message, already on the free chain, goes away
        // entirely, so that the chain and the index stay consistent.
        const KvFrame& old = msg->frRead;
        if (old.foPrevFrame != NULL_FRAME) set_next_link(area, old.foPrevFrame, old.foNextFrame);
        if (old.foNextFrame != NULL_FRAME) set_prev_link(area, old.foNextFrame, old.foPrevFrame);
        idx_remove_record(kvd->hix, msg->dwMsgNum, old, true);
    }
    msg->foWrite = NULL_FRAME;
    last_error = err;
    return false;
}

// Stores the header with its text fields ended within their fields: a
// caller's field filled to the last byte (a name copied from a packet with
// strncpy) is cut, so that every reader finds its NUL.
bool write_msg_header(KvMsg* msg, const MsgHeader& hdr) {
    if (msg->uidMsg == 0) {
        KvIndexRec rec;
        if (idx_get_record(kvd_of(msg->pArea)->hix, msg->dwMsgNum, rec) && rec.foFrame == msg->foWrite) {
            msg->uidMsg = rec.uidMsg;
        }
    }
    MsgHeader stored = hdr;
    terminate_text_fields(stored);
    if (msg->uidMsg != 0) {
        stored.dwAttr |= ATTR_UID;
        stored.auidReplies[9] = msg->uidMsg;
    } else {
        stored.dwAttr &= ~ATTR_UID;
        stored.auidReplies[9] = 0;
    }
    uint8_t raw[MSG_HEADER_SIZE];
    encode_header(stored, raw);
    return write_at(msg, data_start(msg), raw, MSG_HEADER_SIZE);
}

// Only the first successful write_msg of a handle stores control information
// (`ctrl_len` bytes, its NUL included). A rewrite in place whose control
// information is longer than the frame's room stores what fits, ended by a NUL.
bool write_msg_ctrl(KvMsg* msg, const uint8_t* ctrl, uint32_t ctrl_len) {
    if (msg->fWritten) return true;
    uint32_t n = ctrl_len < msg->frWrite.cbCtrl ? ctrl_len : msg->frWrite.cbCtrl;
    if (n == 0) return true;
    int64_t at = data_start(msg) + MSG_HEADER_SIZE;
    if (!write_at(msg, at, ctrl, n)) return false;
    static const uint8_t nul = 0;
    return n == ctrl_len || write_at(msg, at + n - 1, &nul, 1);
}

// Writes body text from the start of the body room, or with `append` behind
// what this handle wrote before. Text beyond the room is dropped; an
// appending write never goes beyond the room, whatever cbWritten says.
bool write_msg_body(KvMsg* msg, uint16_t append, const uint8_t* text, uint32_t text_len) {
    const KvFrame& fw = msg->frWrite;
    int64_t start = data_start(msg) + MSG_HEADER_SIZE + fw.cbCtrl;
    uint32_t room = fw.cbMsg - uint32_t(MSG_HEADER_SIZE) - fw.cbCtrl;
    if (append) {
        uint32_t used = msg->cbWritten < room ? msg->cbWritten : room;
        start += used;
        room -= used;
    }
    uint32_t n = text_len < room ? text_len : room;
    if (n > 0 && !write_at(msg, start, text, n)) return false;
    msg->cbWritten = n > 0xFFFFFFFFu - msg->cbWritten ? 0xFFFFFFFFu : msg->cbWritten + n;
    return true;
}

// Stores the frame offset and the name hash in the message's index record.
bool update_index_record(KvMsg* msg, const MsgHeader& hdr) {
    KvIndexRec rec;
    if (!find_own_record(msg, rec, NULL_FRAME, msg->foWrite)) return false;
    rec.foFrame = msg->foWrite;
    rec.dwHash = kv_index_hash(hdr);
    return idx_put_record(kvd_of(msg->pArea)->hix, msg->dwMsgNum, rec);
}

// True when `text_len` bytes of body fit what the handle's message announced:
// on the first write the total length given with it, later the body room of
// the frame behind what an appending write follows.
static bool text_fits(const KvMsg* msg, uint16_t append, uint32_t text_len, uint32_t total_len) {
    if (msg->foWrite == NULL_FRAME) return text_len <= total_len;
    const KvFrame& fw = msg->frWrite;
    uint32_t room = fw.cbMsg - uint32_t(MSG_HEADER_SIZE) - fw.cbCtrl;
    uint32_t used = append ? (msg->cbWritten < room ? msg->cbWritten : room) : 0;
    return text_len <= room - used;
}

namespace {

// The steps of write_msg, run while the base is locked.
int16_t write_locked(KvMsg* hmsg, uint16_t append, const MsgHeader* hdr, const uint8_t* text, uint32_t text_len,
                     uint32_t total_len, uint32_t ctrl_len, const uint8_t* ctrl) {
    AreaHandle* area = hmsg->pArea;
    if (hmsg->foWrite == NULL_FRAME) {
        if (hdr == nullptr) {
            last_error = ERR_BAD_ARG;  // the first write must carry the header
            return -1;
        }
        if (!exclusive_begin(area)) return -1;
        bool ok = setup_frame(hmsg, total_len, ctrl_len);
        bool ended = exclusive_end(area, ok);
        if (!ok) return -1;
        if (!ended) return -1;  // the frame stays set up; a later call goes on with it
    }
    KV_ASSERT(hmsg->foWrite);

    if (hdr != nullptr && !write_msg_header(hmsg, *hdr)) return -1;
    if (ctrl != nullptr && !write_msg_ctrl(hmsg, ctrl, ctrl_len)) return -1;
    if (text != nullptr && !write_msg_body(hmsg, append, text, text_len)) return -1;
    hmsg->fWritten = 1;
    if (hdr != nullptr && !update_index_record(hmsg, *hdr)) return -1;
    last_error = ERR_NONE;
    return 0;
}

}  // namespace

int16_t write_msg(MsgHandle* handle, uint16_t append, const MsgHeader* hdr, const uint8_t* text,
                  uint32_t text_len, uint32_t total_len, uint32_t ctrl_len, const uint8_t* ctrl) {
    if (bad_msg_handle(handle)) return -1;
    if (!can_write(handle)) return -1;
    KvMsg* hmsg = kv_msg(handle);
    AreaHandle* area = hmsg->pArea;

    if (text_len == 0) text = nullptr;
    if (ctrl_len == 0) ctrl = nullptr;
    if (text != nullptr && !text_fits(hmsg, append, text_len, total_len)) {
        last_error = ERR_BAD_ARG;  // more text than announced: nothing is written
        return -1;
    }
    // Control information is stored as a string with its NUL: up to the first
    // NUL within ctrl_len, or all ctrl_len bytes and a NUL added behind them.
    std::unique_ptr<uint8_t[]> terminated;
    if (ctrl != nullptr && !hmsg->fWritten) {
        if (const void* nul = std::memchr(ctrl, 0, ctrl_len)) {
            ctrl_len = uint32_t(static_cast<const uint8_t*>(nul) - ctrl) + 1;
        } else if (ctrl_len == 0xFFFFFFFFu) {
            last_error = ERR_BAD_ARG;
            return -1;
        } else {
            terminated.reset(new (std::nothrow) uint8_t[size_t(ctrl_len) + 1]);
            if (!terminated) {
                last_error = ERR_NO_MEMORY;
                return -1;
            }
            std::memcpy(terminated.get(), ctrl, ctrl_len);
            terminated[ctrl_len++] = 0;
            ctrl = terminated.get();
        }
    }

    // The whole call is one lock session (or part of the caller's): the
    // frame set-up, the header, control information, body and index record
    // reach the base together or not at all.
    if (!session_sound(area)) return -1;
    if (!base_lock(area)) return -1;
    const KvMsg before = *hmsg;
    const uint64_t mark = kv_change_mark(area);
    int16_t rc = write_locked(hmsg, append, hdr, text, text_len, total_len, ctrl_len, ctrl);
    uint16_t err = last_error;
    int os = last_os_error;
    // A write that broke off after its first change must not be committed
    // in part: the session goes into error and is rolled back at its end.
    if (rc != 0 && kv_change_mark(area) != mark) kv_io(area).fail(err, os);
    if (!base_unlock(area)) {
        // The commit failed and the session was rolled back: the handle goes
        // back to where the base now is, so a retry or a close starts afresh.
        *hmsg = before;
        return -1;
    }
    last_error = err;
    last_os_error = os;
    return rc;
}
