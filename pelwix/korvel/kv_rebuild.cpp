// Writing a repaired Korvel base in place: only frame headers, the index and
// the base header are written; message bytes stay where and as they are.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pelwix/korvel/kv_salvage.h"
#include "pelwix/sys_file.h"

namespace {

constexpr uint32_t WRITE_CHUNK_RECS = 2730;  // index records per write (32,760 bytes)

// Moves the descriptor's file position. A partial write counts as failure, and errno may then
// still be 0.
bool write_at(int fd, uint64_t at, const void* buf, uint16_t count) {
    return sys_seek(fd, int64_t(at), SEEK_SET) == int64_t(at) && raw_write(fd, buf, count) == count;
}

// Callers set errno to 0 before writing, so a 0 here means that no system error was reported. The
// result is false in every case, which lets callers return it directly.
bool fail(std::string& error, const std::string& what) {
    error = what + ": " + (errno ? std::strerror(errno) : "short write");
    return false;
}

bool write_frame_header(int fd, uint32_t fo, const KvFrame& fr) {
    uint8_t raw[KV_FRAME_SIZE];
    encode_frame(fr, raw);
    return write_at(fd, fo, raw, KV_FRAME_SIZE);
}

// Links follow the order of plan.msgs, which is by unique id and not by offset: for messages at
// 256, 900 and 600, the frame at 900 gets 256 as previous and 600 as next. The free chain runs in
// file order.
bool write_chains(int fd, const SalvagePlan& plan, std::string& error) {
    const auto& msgs = plan.msgs;
    for (size_t i = 0; i < msgs.size(); ++i) {
        KvFrame fr = msgs[i].frame;
        fr.dwFrameId = FRAME_ID;
        fr.foPrevFrame = i > 0 ? msgs[i - 1].fo : NULL_FRAME;
        fr.foNextFrame = i + 1 < msgs.size() ? msgs[i + 1].fo : NULL_FRAME;
        // A kept frame may still be marked FRAME_UPDATE or carry a damaged type, and open_existing
        // would refuse it.
        fr.wFrameType = FRAME_MSG;
        errno = 0;
        if (!write_frame_header(fd, msgs[i].fo, fr)) return fail(error, "cannot write the frame header at " + std::to_string(msgs[i].fo));
        if (msgs[i].rewrite_uid) {
            uint8_t raw[4];
            put_le32(raw, msgs[i].uid);
            // The frame header may be longer than KV_FRAME_SIZE, so the stored header is located
            // with the plan's cbFrameHdr.
            if (!write_at(fd, uint64_t(msgs[i].fo) + plan.base.cbFrameHdr + STORED_UID_OFFSET, raw, sizeof raw)) {
                return fail(error, "cannot write the uid of the message at " + std::to_string(msgs[i].fo));
            }
        }
    }
    const auto& free = plan.free;
    for (size_t i = 0; i < free.size(); ++i) {
        KvFrame fr{};
        fr.dwFrameId = FRAME_ID;
        fr.foPrevFrame = i > 0 ? free[i - 1].fo : NULL_FRAME;
        fr.foNextFrame = i + 1 < free.size() ? free[i + 1].fo : NULL_FRAME;
        fr.cbFrame = free[i].cbFrame;
        fr.wFrameType = FRAME_FREE;
        errno = 0;
        if (!write_frame_header(fd, free[i].fo, fr)) return fail(error, "cannot write the free frame at " + std::to_string(free[i].fo));
    }
    return true;
}

bool write_index(int fd, const SalvagePlan& plan, std::string& error) {
    const auto& msgs = plan.msgs;
    errno = 0;
    // Cutting first removes old records past the new count, which the writes below would not
    // reach.
    if (set_file_length(fd, uint32_t(msgs.size() * KV_INDEX_REC_SIZE)) != 0) return fail(error, "cannot cut the index file");
    std::vector<uint8_t> chunk(WRITE_CHUNK_RECS * KV_INDEX_REC_SIZE);
    for (size_t n = 0; n < msgs.size();) {
        size_t count = std::min<size_t>(msgs.size() - n, WRITE_CHUNK_RECS);
        for (size_t i = 0; i < count; ++i) {
            const SalvagedMsg& m = msgs[n + i];
            encode_index_rec(KvIndexRec{m.fo, m.uid, m.dwHash}, chunk.data() + i * KV_INDEX_REC_SIZE);
        }
        errno = 0;
        // A full chunk is 2730 * 12 = 32,760 bytes, so the 16-bit count cannot overflow.
        if (!write_at(fd, n * KV_INDEX_REC_SIZE, chunk.data(), uint16_t(count * KV_INDEX_REC_SIZE))) {
            return fail(error, "cannot write the index");
        }
        n += count;
    }
    return true;
}

}  // namespace

// The base header goes last, after the chains and index it describes. On false the files may be
// partly rewritten, and kv_repair_base then reports Failed.
bool write_salvaged_base(int fd_data, int fd_index, const SalvagePlan& plan, std::string& error) {
    if (!write_chains(fd_data, plan, error) || !write_index(fd_index, plan, error)) return false;
    uint8_t raw[KV_BASE_SIZE];
    encode_base(plan.base, raw);
    errno = 0;
    if (!write_at(fd_data, 0, raw, KV_BASE_SIZE)) return fail(error, "cannot write the base header");
    errno = 0;
    if (sys_fsync(fd_data) != 0 || sys_fsync(fd_index) != 0) return fail(error, "cannot sync the base files");
    return true;
}
