// Korvel driver: translation between message numbers and unique ids.
//
// Unique ids are handed out in rising order and new messages always go to the
// end of the index, so the ids in the index rise with the message number and a
// binary search over the index finds any id.
#include "pelwix/korvel/korvel.h"

bool uid_usable(MsgUid uid) { return uid != 0 && uid != KV_UID_END; }

// Messages take distinct ids from 1 up, all below uidNext, so a base of n
// messages needs uidNext - 1 >= n. Written so that nothing wraps.
bool uid_next_sound(MsgUid uid_next, uint32_t num_msg) { return uid_next != 0 && num_msg <= uid_next - 1; }

bool uid_available(const AreaHandle* area) {
    MsgUid next = kvd_of(area)->uidNext;
    return next != 0 && next < KV_UID_END;
}

bool take_uid(AreaHandle* area, MsgUid& uid) {
    KV_ASSERT(kvd_of(area)->fHaveExclusive);
    if (!uid_available(area)) {
        last_error = ERR_BASE_FULL;
        return false;
    }
    uid = kvd_of(area)->uidNext++;
    return true;
}

MsgUid msgno_to_uid(AreaHandle* area, uint32_t msgno) {
    if (bad_area_handle(area)) return 0;
    if (msgno == 0 || msgno > area->dwNumMsg) {
        last_error = ERR_NOT_FOUND;
        return 0;
    }
    KvIndexRec rec;
    if (!idx_get_record(kvd_of(area)->hix, msgno, rec)) return 0;
    last_error = ERR_NONE;
    return rec.uidMsg;
}

uint32_t uid_to_msgno(AreaHandle* area, MsgUid uid, UidLookup lookup) {
    if (bad_area_handle(area)) return 0;
    if (uid == 0) {
        last_error = ERR_NOT_FOUND;
        return 0;
    }
    HIDX* hix = kvd_of(area)->hix;
    if (!idx_begin_buffer(hix)) return 0;

    uint32_t result = 0;
    bool exact = false;
    uint32_t lo = 1, hi = area->dwNumMsg;
    uint32_t last_no = 0;  // number and id of the last record compared
    MsgUid last_uid = 0;
    bool read_failed = false;
    while (lo <= hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        KvIndexRec rec;
        if (!idx_get_record(hix, mid, rec)) {
            read_failed = true;
            break;
        }
        last_no = mid;
        last_uid = rec.uidMsg;
        if (rec.uidMsg == uid) {
            result = mid;
            exact = true;
            break;
        }
        if (uid > rec.uidMsg) {
            lo = mid + 1;
        } else {
            hi = mid - 1;  // mid >= 1, so this never wraps below lo's range
        }
    }

    if (!exact && !read_failed && last_no != 0) {
        // The search ended between two neighbours of `uid`; past the last
        // message there is no next one, before the first no previous one.
        if (lookup == UID_PREV) {
            result = last_uid < uid ? last_no : last_no - 1;
        } else if (lookup == UID_NEXT) {
            result = last_uid > uid ? last_no : (last_no < area->dwNumMsg ? last_no + 1 : 0);
        }
    }
    if (read_failed) result = 0;

    if (!idx_end_buffer(hix)) return 0;
    if (read_failed) return 0;
    last_error = result ? ERR_NONE : ERR_NOT_FOUND;
    return result;
}

// Answers from the header as last read; reserves nothing. A null or foreign
// handle answers 0 ("cannot be told") rather than being followed.
MsgUid get_next_uid(AreaHandle* area) {
    if (bad_area_handle(area)) return 0;
    last_error = ERR_NONE;
    return kvd_of(area)->uidNext;
}
