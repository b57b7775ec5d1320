// Korvel driver: deleting a message.
//
// The message's frame leaves the message chain and joins the tail of the free
// chain, its index record goes, and every later message moves down one
// number. The changes are made inside one exclusive section, in this order on
// disk: the neighbours' links, the index record, the free chain, and at the
// end of the section the base header.
#include "pelwix/korvel/korvel.h"

namespace {

bool bad_file() {
    last_error = ERR_BAD_FILE;
    return false;
}

// True when the frame at `fo` is a message frame and stands where its
// neighbours, the chain anchors and the index say message n is, and the free
// chain ends where the anchors say.
bool links_agree(AreaHandle* area, uint32_t n, const KvFrame& fr, uint32_t fo) {
    Kvd* kvd = kvd_of(area);
    // The same verdicts as opening the message would give.
    if (fr.wFrameType != FRAME_MSG) {
        last_error = fr.wFrameType == FRAME_FREE     ? ERR_DELETED
                     : fr.wFrameType == FRAME_UPDATE ? ERR_SHARING
                                                     : ERR_BAD_FILE;
        return false;
    }
    KvFrame other;
    if (fr.foPrevFrame == NULL_FRAME) {
        if (kvd->foFirst != fo) return bad_file();
    } else {
        if (!read_frame(area, fr.foPrevFrame, other)) return false;
        if (other.foNextFrame != fo) return bad_file();
    }
    if (fr.foNextFrame == NULL_FRAME) {
        if (kvd->foLast != fo) return bad_file();
    } else {
        if (!read_frame(area, fr.foNextFrame, other)) return false;
        if (other.foPrevFrame != fo) return bad_file();
    }
    // The index must agree on message n and on both its neighbours.
    KvIndexRec rec;
    if (!idx_get_record(kvd->hix, n, rec) || rec.foFrame != fo) return bad_file();
    if ((n == 1) != (fr.foPrevFrame == NULL_FRAME)) return bad_file();
    if (n > 1 && (!idx_get_record(kvd->hix, n - 1, rec) || rec.foFrame != fr.foPrevFrame)) return bad_file();
    if ((n == area->dwNumMsg) != (fr.foNextFrame == NULL_FRAME)) return bad_file();
    if (n < area->dwNumMsg && (!idx_get_record(kvd->hix, n + 1, rec) || rec.foFrame != fr.foNextFrame)) {
        return bad_file();
    }
    // The frame will be hung behind the free chain's last frame.
    if (kvd->foLastFree != NULL_FRAME) {
        if (!read_frame(area, kvd->foLastFree, other)) return false;
        if (other.wFrameType != FRAME_FREE || other.foNextFrame != NULL_FRAME) return bad_file();
    }
    return true;
}

}  // namespace

// The steps of a deletion inside the exclusive section. `fr` is the frame
// header of message n as read before the section began, `fo` its offset.
bool kill_frame(AreaHandle* area, uint32_t n, const KvFrame& fr, uint32_t fo) {
    Kvd* HKvd = kvd_of(area);
    KV_ASSERT(HKvd->fHaveExclusive);

    // Links and index come from the files; nothing is changed until they
    // agree with each other, so a damaged base never gets a write through a
    // wrong link.
    if (!links_agree(area, n, fr, fo)) return false;

    if (fr.foPrevFrame != NULL_FRAME && !set_next_link(area, fr.foPrevFrame, fr.foNextFrame)) {
        return false;
    }
    if (fr.foNextFrame != NULL_FRAME && !set_prev_link(area, fr.foNextFrame, fr.foPrevFrame)) {
        return false;
    }
    if (!idx_remove_record(HKvd->hix, n, fr, true)) return false;
    return free_frame(area, fo, fr);
}

int16_t kill_msg(AreaHandle* area, uint32_t msgno) {
    if (bad_area_handle(area)) return -1;
    if (msgno == 0 || msgno > area->dwNumMsg) {
        last_error = ERR_NOT_FOUND;
        return -1;
    }

    // Found and read on the state known from the last header read; the area
    // lock that a scan holds keeps other processes out in between.
    uint32_t fo = frame_of_msg(area, msgno);
    if (fo == NULL_FRAME) return -1;
    KvFrame fr;
    if (!read_frame(area, fo, fr)) return -1;

    if (!exclusive_begin(area)) return -1;
    bool ok = kill_frame(area, msgno, fr, fo);
    // A kill that broke off after its first change puts the session in error.
    if (!exclusive_end(area, ok) || !ok) return -1;
    last_error = ERR_NONE;
    return 0;
}
