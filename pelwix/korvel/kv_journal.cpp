// Rollback journal of a Korvel base (see kv_journal.h).
#include "pelwix/korvel/kv_journal.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "pelwix/pelwix.h"
#include "pelwix/sys_file.h"

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> CRC_TABLE = make_crc_table();

void put_le64(uint8_t* p, uint64_t v) {
    put_le32(p, uint32_t(v));
    put_le32(p + 4, uint32_t(v >> 32));
}

// A record's head: the file, three zero bytes, the length and the offset of
// the original bytes that follow it.
void put_record_head(uint8_t* head, KvjFile file, uint32_t length, uint64_t offset) {
    head[0] = uint8_t(file);
    head[1] = head[2] = head[3] = 0;
    put_le32(head + 4, length);
    put_le64(head + 8, offset);
}

uint64_t get_le64(const uint8_t* p) { return uint64_t(get_le32(p)) | (uint64_t(get_le32(p + 4)) << 32); }

// Reads exactly `len` bytes at `at`; false on a short read.
bool read_exact(int fd, uint64_t at, uint8_t* buf, size_t len) {
    return sys_pread(fd, buf, len, at) == int64_t(len);
}

bool header_sound(const uint8_t* h, uint64_t& data_len, uint64_t& index_len) {
    if (get_le32(h) != KVJ_MAGIC || get_le16(h + 4) != KVJ_VERSION || get_le16(h + 6) != KVJ_HEADER_SIZE)
        return false;
    if (get_le32(h + 28) != kv_crc32(h, 28)) return false;
    data_len = get_le64(h + 8);
    index_len = get_le64(h + 16);
    return true;
}

}  // namespace

uint32_t kv_crc32(const uint8_t* data, size_t len, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < len; i++) crc = CRC_TABLE[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string kv_journal_path(const char* base_path) { return std::string(base_path ? base_path : "") + ".kvj"; }

KvjPlayback kv_journal_playback(const char* journal_path, int fd_data, int fd_index) {
    int jfd = sys_open(journal_path, SYS_READ);
    if (jfd < 0) return file_exists(journal_path) ? KvjPlayback::FAILED : KvjPlayback::NONE;
    int64_t jsize = sys_file_size(jfd);
    uint8_t head[KVJ_HEADER_SIZE];
    uint64_t saved_len[2];
    if (jsize < int64_t(KVJ_HEADER_SIZE) || !read_exact(jfd, 0, head, KVJ_HEADER_SIZE) ||
        !header_sound(head, saved_len[KVJ_DATA], saved_len[KVJ_INDEX])) {
        sys_close(jfd);
        if (jsize < 0) return KvjPlayback::FAILED;
        // Torn while its header was written: no base byte was changed yet.
        bool gone = sys_unlink(journal_path) == 0 && sys_fsync_dir_of(journal_path) == 0;
        return gone ? KvjPlayback::TORN : KvjPlayback::FAILED;
    }

    const int fds[2] = {fd_data, fd_index};
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[KVJ_RECORD_HEAD + KVJ_MAX_RECORD + 4]);
    if (!buf) {
        sys_close(jfd);
        return KvjPlayback::FAILED;
    }
    bool ok = true;
    uint64_t at = KVJ_HEADER_SIZE;
    // Every record that checks out goes back; the first one that does not
    // ends the sound prefix.
    while (ok && at + KVJ_RECORD_HEAD + 4 <= uint64_t(jsize)) {
        uint8_t* rec = buf.get();
        if (!read_exact(jfd, at, rec, KVJ_RECORD_HEAD)) break;
        uint8_t file = rec[0];
        uint32_t len = get_le32(rec + 4);
        uint64_t offset = get_le64(rec + 8);
        if (file > KVJ_INDEX || rec[1] || rec[2] || rec[3] || len == 0 || len > KVJ_MAX_RECORD ||
            at + KVJ_RECORD_HEAD + len + 4 > uint64_t(jsize) || offset > saved_len[file] ||
            len > saved_len[file] - offset)
            break;
        if (!read_exact(jfd, at + KVJ_RECORD_HEAD, rec + KVJ_RECORD_HEAD, len + 4)) break;
        if (get_le32(rec + KVJ_RECORD_HEAD + len) != kv_crc32(rec, KVJ_RECORD_HEAD + len)) break;
        ok = sys_pwrite(fds[file], rec + KVJ_RECORD_HEAD, len, offset) == int64_t(len);
        at += KVJ_RECORD_HEAD + len + 4;
    }
    sys_close(jfd);
    for (int f = 0; ok && f < 2; f++) ok = sys_set_length(fds[f], saved_len[f]) == 0 && sys_fsync(fds[f]) == 0;
    // Only a fully played journal may go: otherwise the next lock tries again.
    if (!ok || sys_unlink(journal_path) != 0 || sys_fsync_dir_of(journal_path) != 0) return KvjPlayback::FAILED;
    return KvjPlayback::ROLLED_BACK;
}

KvJournalWriter::~KvJournalWriter() {
    if (fd_ >= 0) sys_close(fd_);
}

void KvJournalWriter::begin(uint64_t data_len, uint64_t index_len) {
    forget();
    queued_.reserve(256 * 1024);
    queued_.assign(KVJ_HEADER_SIZE, 0);
    uint8_t* h = queued_.data();
    put_le32(h, KVJ_MAGIC);
    put_le16(h + 4, KVJ_VERSION);
    put_le16(h + 6, uint16_t(KVJ_HEADER_SIZE));
    put_le64(h + 8, data_len);
    put_le64(h + 16, index_len);
    put_le32(h + 24, 0);
    put_le32(h + 28, kv_crc32(h, 28));
}

void KvJournalWriter::add(KvjFile file, uint64_t offset, const uint8_t* bytes, size_t len) {
    while (len > 0) {
        uint32_t n = len > KVJ_MAX_RECORD ? KVJ_MAX_RECORD : uint32_t(len);
        uint8_t head[KVJ_RECORD_HEAD];
        put_record_head(head, file, n, offset);
        uint8_t crc[4];
        put_le32(crc, kv_crc32(bytes, n, kv_crc32(head, KVJ_RECORD_HEAD)));
        queued_.insert(queued_.end(), head, head + KVJ_RECORD_HEAD);
        queued_.insert(queued_.end(), bytes, bytes + n);
        queued_.insert(queued_.end(), crc, crc + 4);
        bytes += n;
        offset += n;
        len -= n;
    }
}

bool KvJournalWriter::sync(const std::vector<KvjRange>& originals, const int fds[2]) {
    return sync_taken(queued_, originals, fds);
}

bool KvJournalWriter::sync_taken(std::vector<uint8_t>& bytes, const std::vector<KvjRange>& originals,
                                 const int fds[2]) {
    // The bytes first: a new journal's header is in them.
    if (!append(bytes)) return false;
    for (const KvjRange& r : originals)
        if (!append_originals(r.file, fds[r.file], r.from, r.to)) return false;
    return sync_appended();
}

void KvJournalWriter::take(std::vector<uint8_t>& out) {
    out.clear();
    out.swap(queued_);
}

bool KvJournalWriter::append(std::vector<uint8_t>& bytes) {
    size_t done = 0;
    if (fd_ < 0) {
        if (bytes.size() < KVJ_HEADER_SIZE) return false;  // no header to start the file with
        // A journal left by a finished session of ours cannot exist (it was
        // played back under the lock); a stale one is replaced.
        fd_ = sys_open(path_.c_str(), SYS_READ | SYS_WRITE | SYS_CREATE | SYS_TRUNCATE);
        if (fd_ < 0) return false;
        // The directory entry must outlive a power loss before any base byte changes.
        if (sys_pwrite(fd_, bytes.data(), KVJ_HEADER_SIZE, 0) != int64_t(KVJ_HEADER_SIZE) ||
            sys_fsync_dir_of(path_.c_str()) != 0)
            return false;
        size_ = KVJ_HEADER_SIZE;
        done = KVJ_HEADER_SIZE;
        unsynced_ = true;
    }
    if (done < bytes.size()) {
        size_t n = bytes.size() - done;
        if (sys_pwrite(fd_, bytes.data() + done, n, size_) != int64_t(n)) return false;
        size_ += n;
        unsynced_ = true;
    }
    bytes.clear();
    return true;
}

bool KvJournalWriter::append_originals(KvjFile file, int fd, uint64_t from, uint64_t to) {
    if (fd_ < 0) return false;
    constexpr size_t PIECE = 256 * 1024;
    while (from < to) {
        size_t n = size_t(std::min<uint64_t>(to - from, PIECE));
        piece_.resize(KVJ_RECORD_HEAD + n + 4);
        uint8_t* r = piece_.data();
        if (sys_pread(fd, r + KVJ_RECORD_HEAD, n, from) != int64_t(n)) return false;
        put_record_head(r, file, uint32_t(n), from);
        put_le32(r + KVJ_RECORD_HEAD + n, kv_crc32(r, KVJ_RECORD_HEAD + n));
        if (sys_pwrite(fd_, r, piece_.size(), size_) != int64_t(piece_.size())) return false;
        size_ += piece_.size();
        unsynced_ = true;
        from += n;
    }
    return true;
}

bool KvJournalWriter::sync_appended() {
    if (!unsynced_) return true;
    if (sys_fsync(fd_) != 0) return false;
    unsynced_ = false;
    return true;
}

KvjRemove KvJournalWriter::remove() {
    if (fd_ < 0) {
        queued_.clear();
        return KvjRemove::DONE;
    }
    if (sys_unlink(path_.c_str()) != 0) return KvjRemove::NOT_REMOVED;  // still ours to play back
    sys_close(fd_);
    fd_ = -1;
    unsynced_ = false;
    queued_.clear();
    // Committed once the deletion is durable; until then a power loss could
    // bring the journal back, which would roll the session back.
    if (sys_fsync_dir_of(path_.c_str()) != 0) return KvjRemove::NOT_DURABLE;
    return KvjRemove::DONE;
}

void KvJournalWriter::forget() {
    if (fd_ >= 0) sys_close(fd_);
    fd_ = -1;
    size_ = 0;
    unsynced_ = false;
    queued_.clear();
}
