// Korvel frames: the 28-byte frame header, the raw transfers of the base
// header, link changes, the free chain, finding a message's frame and the
// bookkeeping after a message left the chain.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pelwix/drivers.h"
#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"

// The name runs from behind the last slash, or from the start when there is none, up to the first
// dot. The call ends in abort(), so it never returns to the failed check.
void kv_assert_failed(const char* condition, const char* file, int line) {
    // Name the module, not the build path: "kv_help" for ".../pelwix/kv_help.cpp".
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    size_t len = std::strcspn(base, ".");
    std::fprintf(stderr, "Assertion failed: %s, file %.*s, line %d\n", condition, int(len), base, line);
    std::fflush(stderr);
    std::abort();
}

// Fields are stored one by one, little-endian at fixed offsets, so struct padding and host byte
// order never reach the disk. Six 4-byte and two 2-byte fields make the 28 bytes; decode_frame
// must mirror any change.
void encode_frame(const KvFrame& f, uint8_t out[KV_FRAME_SIZE]) {
    put_le32(out + 0, f.dwFrameId);
    put_le32(out + 4, f.foNextFrame);
    put_le32(out + 8, f.foPrevFrame);
    put_le32(out + 12, f.cbFrame);
    put_le32(out + 16, f.cbMsg);
    put_le32(out + 20, f.cbCtrl);
    put_le16(out + 24, f.wFrameType);
    put_le16(out + 26, f.wFrameReserved);
}

void decode_frame(const uint8_t in[KV_FRAME_SIZE], KvFrame& f) {
    f.dwFrameId = get_le32(in + 0);
    f.foNextFrame = get_le32(in + 4);
    f.foPrevFrame = get_le32(in + 8);
    f.cbFrame = get_le32(in + 12);
    f.cbMsg = get_le32(in + 16);
    f.cbCtrl = get_le32(in + 20);
    f.wFrameType = get_le16(in + 24);
    f.wFrameReserved = get_le16(in + 26);
}

// Offsets are signed 32-bit on disk: one with the top bit set counts as below 256.
static bool below_first_frame(uint32_t fo) { return int32_t(fo) < int32_t(KV_FIRST_FRAME); }

bool read_base_header(AreaHandle* area, uint8_t buf[KV_BASE_SIZE]) {
    // A short read sets no errno, so a value left by an earlier call would pass for its cause.
    errno = 0;
    if (kv_io(area).read(KVJ_DATA, 0, buf, KV_BASE_SIZE) == int64_t(KV_BASE_SIZE))
        return true;
    // A region locked by another process shows as access denied or "try again";
    // a read the system failed (EIO) keeps its reason; a short one is damage.
    int err = errno;
    last_error = (err == EACCES || err == EAGAIN) ? uint16_t(ERR_SHARING) : error_for_os(err, ERR_BAD_FILE);
    last_os_error = err;
    return false;
}

bool write_base_header(AreaHandle* area, const uint8_t buf[KV_BASE_SIZE]) {
    return kv_io(area).write(KVJ_DATA, 0, buf, KV_BASE_SIZE);  // the I/O object says why not
}

// `frame` is assigned only after every check has passed, so on failure the caller's copy keeps its
// old content.
bool read_frame(AreaHandle* area, uint32_t fo, KvFrame& frame) {
    Kvd* HKvd = kvd_of(area);
    if (below_first_frame(fo)) {
        last_error = ERR_BAD_ARG;
        return false;
    }
    uint8_t raw[KV_FRAME_SIZE];
    // foEnd is the first offset behind the used part: a frame starting exactly there is refused as
    // damage, while an offset below the first frame counts as a bad argument.
    if (int32_t(fo) >= int32_t(HKvd->foEnd)) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    errno = 0;
    if (kv_io(area).read(KVJ_DATA, fo, raw, KV_FRAME_SIZE) != int64_t(KV_FRAME_SIZE)) {
        set_os_failure(errno, ERR_BAD_FILE);  // a short read is damage; EIO keeps its reason
        return false;
    }
    KvFrame f;
    decode_frame(raw, f);
    if (f.dwFrameId != FRAME_ID) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    frame = f;
    return true;
}

bool write_frame(AreaHandle* area, uint32_t fo, const KvFrame& frame) {
    if (below_first_frame(fo)) {
        last_error = ERR_BAD_ARG;
        return false;
    }
    uint8_t raw[KV_FRAME_SIZE];
    encode_frame(frame, raw);
    return kv_io(area).write(KVJ_DATA, fo, raw, KV_FRAME_SIZE);  // the I/O object says why not
}

// Reads the whole header and writes it back with one link changed, so type and sizes survive. The
// neighbour's opposite link is left to the caller.
bool set_next_link(AreaHandle* area, uint32_t fo, uint32_t link) {
    KvFrame f;
    if (!read_frame(area, fo, f))
        return false;
    f.foNextFrame = link;
    return write_frame(area, fo, f);
}

bool set_prev_link(AreaHandle* area, uint32_t fo, uint32_t link) {
    KvFrame f;
    if (!read_frame(area, fo, f))
        return false;
    f.foPrevFrame = link;
    return write_frame(area, fo, f);
}

// Appends the frame to the tail of the free chain. The message chain is not touched, and `h` stays
// as it was, so make_room can still follow its links afterwards.
bool free_frame(AreaHandle* area, uint32_t fo, const KvFrame& h) {
    Kvd* HKvd = kvd_of(area);
    KV_ASSERT(HKvd->fHaveExclusive);

    KvFrame f{};
    f.dwFrameId = FRAME_ID;
    // The frame's full length is kept, though it now holds no message.
    f.cbFrame = h.cbFrame;
    f.wFrameReserved = h.wFrameReserved;
    f.wFrameType = FRAME_FREE;
    f.cbMsg = 0;
    f.cbCtrl = 0;
    f.foNextFrame = NULL_FRAME;

    // With A as the tail, freeing B sets A's next link to B, then writes B with A as its previous
    // frame. foLastFree moves only once both writes succeeded; if B's write fails, A's link is
    // reset.
    if (HKvd->foLastFree != NULL_FRAME) {
        f.foPrevFrame = HKvd->foLastFree;
        if (!set_next_link(area, HKvd->foLastFree, fo))
            return false;
        if (!write_frame(area, fo, f)) {
            uint16_t err = last_error;  // the undo must not hide why we failed
            set_next_link(area, HKvd->foLastFree, NULL_FRAME);
            last_error = err;
            return false;
        }
        HKvd->foLastFree = fo;
    } else {
        f.foPrevFrame = NULL_FRAME;
        if (!write_frame(area, fo, f))
            return false;
        HKvd->foLastFree = HKvd->foFree = fo;
    }
    return true;
}

// The cursor at message 5 answers for 4, 5 and 6 without reading the index. last_error is preset
// because a cached NULL_FRAME sets none; it stays set on success too, so only the returned offset
// tells the outcome.
uint32_t frame_of_msg(AreaHandle* area, uint32_t n) {
    Kvd* HKvd = kvd_of(area);
    last_error = ERR_NOT_FOUND;
    uint32_t cur = area->dwCurMsg;
    if (n == cur)
        return HKvd->foCur;
    if (n == cur - 1)
        return HKvd->foPrev;
    if (n == cur + 1)
        return HKvd->foNext;
    KvIndexRec rec;
    if (!idx_get_record(HKvd->hix, n, rec))
        return NULL_FRAME;
    return rec.foFrame;
}

// `h` must hold the links the frame had before it was freed. Only the session's anchors, cursor
// and counts change here; a purge skips this call and adjusts them itself for the whole run.
bool note_msg_removed(AreaHandle* area, uint32_t n, const KvFrame& h) {
    Kvd* HKvd = kvd_of(area);
    KV_ASSERT(HKvd->fHaveExclusive);

    const uint32_t num = area->dwNumMsg;
    const uint32_t cur = area->dwCurMsg;
    // When the only message is removed, this test and the next both apply and empty both anchors.
    if (n == 1)
        HKvd->foFirst = h.foNextFrame;
    if (n == num)
        HKvd->foLast = h.foPrevFrame;
    if (n == cur + 1)
        HKvd->foNext = h.foNextFrame;
    // With the cursor at 5, removing 4 makes message 3's frame the previous one; further down the
    // cursor's number drops to 4 while foCur stays.
    if (n == cur - 1)
        HKvd->foPrev = h.foPrevFrame;
    if (n == cur) {
        KvFrame p;
        // The cursor steps back to the preceding message. Its links are taken as stored now, so
        // that frame must already point past the removed one, or foNext would name a freed frame.
        if (read_frame(area, h.foPrevFrame, p)) {
            HKvd->foCur = h.foPrevFrame;
            HKvd->foPrev = p.foPrevFrame;
            HKvd->foNext = p.foNextFrame;
            area->dwCurMsg = cur - 1;
        } else {
            HKvd->foPrev = HKvd->foCur = NULL_FRAME;
            // foFirst was already updated above if message 1 went, so the cursor now stands before
            // the new first message.
            HKvd->foNext = HKvd->foFirst;
            area->dwCurMsg = 0;
        }
    } else if (cur > n) {
        area->dwCurMsg = cur - 1;
    }
    // idx_remove_record works with the old count while it moves the records, so the count drops
    // only after that.
    area->dwNumMsg--;
    area->dwHighMsg--;
    return true;
}

// Decides by the open mode alone: a message opened with OPEN_CREATE or OPEN_WRITE is refused.
// last_error changes only on refusal.
bool can_read(const MsgHandle* msg) {
    MsgOpenMode mode = kv_msg(msg)->wMode;
    if (mode == OPEN_READ || mode == OPEN_RW)
        return true;
    last_error = ERR_ACCESS;
    return false;
}

bool can_write(const MsgHandle* msg) {
    MsgOpenMode mode = kv_msg(msg)->wMode;
    if (mode == OPEN_CREATE || mode == OPEN_WRITE || mode == OPEN_RW)
        return true;
    last_error = ERR_ACCESS;
    return false;
}
