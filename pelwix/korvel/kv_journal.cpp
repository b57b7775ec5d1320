// Rollback journal of a Korvel base (see kv_journal.h).
#include "pelwix/korvel/kv_journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "pelwix/korvel/korvel.h"
#include "pelwix/pelwix.h"
#include "pelwix/sys_file.h"
#include "pelwix/sys_new_names.h"

static_assert(KVJ_MAX_INDEX_LENGTH >= uint64_t(KV_MAX_MSGS) * KV_INDEX_REC_SIZE,
              "a journal must be able to hold the index of a full base");
static_assert(KVJ_BASE_HEADER_BYTES == KV_BASE_SIZE);

namespace {

// Tables for the CRC eight bytes at a time: row 0 is the usual byte table,
// row k advances a byte's remainder over k more zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr CrcTables CRC_TABLES = make_crc_tables();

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

// Longest header looked at: room for versions to come, which are refused
// rather than taken for torn ones.
constexpr size_t MAX_HEADER = 512;

// What a journal's header says.
struct JournalHeader {
    uint16_t version = 0;
    size_t size = 0;           // bytes of the header: the first record follows
    uint64_t saved_len[2] = {};  // by KvjFile
    uint64_t index_hash = 0, base_hash = 0;  // version 2
};

enum class HeaderCheck { SOUND, DAMAGED, UNKNOWN };

// DAMAGED: not a header that was written whole (torn, or not a journal);
// UNKNOWN: a sound header of a version this build cannot play back.
HeaderCheck check_header(const uint8_t* h, size_t have, JournalHeader& out) {
    if (have < KVJ_V1_HEADER_SIZE || get_le32(h) != KVJ_MAGIC) return HeaderCheck::DAMAGED;
    out.version = get_le16(h + 4);
    out.size = get_le16(h + 6);
    if (out.size < KVJ_V1_HEADER_SIZE || out.size > have) return HeaderCheck::DAMAGED;
    if (get_le32(h + out.size - 4) != kv_crc32(h, out.size - 4)) return HeaderCheck::DAMAGED;
    bool known = (out.version == 1 && out.size == KVJ_V1_HEADER_SIZE) || (out.version == 2 && out.size == KVJ_HEADER_SIZE);
    if (!known) return HeaderCheck::UNKNOWN;
    out.saved_len[KVJ_DATA] = get_le64(h + 8);
    out.saved_len[KVJ_INDEX] = get_le64(h + 16);
    if (out.version == 2) {
        out.index_hash = get_le64(h + 24);
        out.base_hash = get_le64(h + 32);
    }
    return HeaderCheck::SOUND;
}

bool lengths_possible(uint64_t data_len, uint64_t index_len) {
    return data_len <= KVJ_MAX_DATA_LENGTH && index_len <= KVJ_MAX_INDEX_LENGTH;
}

// Reads the first `len` bytes of the file `fd` into `out` (sized `len`),
// zeros where the file is shorter: the bytes a cut or extension to `len`
// would leave. False when the file cannot be read.
bool read_prefix(int fd, uint8_t* out, size_t len) {
    int64_t size = sys_file_size(fd);
    if (size < 0) return false;
    size_t have = size_t(std::min<uint64_t>(uint64_t(size), len));
    if (have && sys_pread(fd, out, have, 0) != int64_t(have)) return false;
    // An empty prefix may come with no buffer at all.
    if (len > have) std::memset(out + have, 0, len - have);
    return true;
}

// The records of a journal, one at a time, while they check out.
class RecordReader {
public:
    RecordReader(int jfd, uint64_t jsize, const JournalHeader& h, uint8_t* buf)
        : jfd_(jfd), jsize_(jsize), h_(h), buf_(buf), at_(h.size) {}
    // The next sound record (bytes at bytes(), CRC checked), or false at the
    // end of the sound prefix.
    bool next() {
        if (at_ + KVJ_RECORD_HEAD + 4 > jsize_ || !read_exact(jfd_, at_, buf_, KVJ_RECORD_HEAD)) return false;
        file_ = buf_[0];
        len_ = get_le32(buf_ + 4);
        offset_ = get_le64(buf_ + 8);
        if (buf_[1] || buf_[2] || buf_[3] || len_ == 0 || len_ > KVJ_MAX_RECORD ||
            at_ + KVJ_RECORD_HEAD + len_ + 4 > jsize_)
            return false;
        if (file_ == KVJ_HEADER_STATE) {
            if (h_.version < 2 || offset_ != 0 || len_ > KVJ_BASE_HEADER_BYTES) return false;
        } else if (file_ > KVJ_INDEX || offset_ > h_.saved_len[file_] || len_ > h_.saved_len[file_] - offset_) {
            return false;
        }
        if (!read_exact(jfd_, at_ + KVJ_RECORD_HEAD, buf_ + KVJ_RECORD_HEAD, len_ + 4)) return false;
        if (get_le32(buf_ + KVJ_RECORD_HEAD + len_) != kv_crc32(buf_, KVJ_RECORD_HEAD + len_)) return false;
        at_ += KVJ_RECORD_HEAD + len_ + 4;
        return true;
    }
    bool is_state() const { return file_ == KVJ_HEADER_STATE; }
    KvjFile file() const { return KvjFile(file_); }  // of a record that is not a state
    uint64_t offset() const { return offset_; }
    uint32_t length() const { return len_; }
    const uint8_t* bytes() const { return buf_ + KVJ_RECORD_HEAD; }
    uint64_t position() const { return at_; }  // behind the last record read

private:
    int jfd_;
    uint64_t jsize_;
    const JournalHeader& h_;
    uint8_t* buf_;
    uint64_t at_;
    uint8_t file_ = 0;
    uint32_t len_ = 0;
    uint64_t offset_ = 0;
};

// True when the ranges (in any order, overlapping) cover [from, to) whole.
bool covered(std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t from, uint64_t to) {
    std::sort(ranges.begin(), ranges.end());
    for (const auto& [s, e] : ranges) {
        if (from >= to) break;
        if (s > from) return false;
        from = std::max(from, e);
    }
    return from >= to;
}

// True when the first `n` bytes of `now` are those of the first state (the
// session's start), or each those of the first state or of one of two
// consecutive states: a write of the session cut off part way, and then
// perhaps a playback cut off part way.
bool header_reachable(const std::array<uint8_t, KVJ_BASE_HEADER_BYTES>& now,
                      const std::vector<std::array<uint8_t, KVJ_BASE_HEADER_BYTES>>& states, size_t n) {
    if (std::memcmp(now.data(), states[0].data(), n) == 0) return true;
    for (size_t k = 1; k < states.size(); k++) {
        size_t i = 0;
        while (i < n && (now[i] == states[0][i] || now[i] == states[k - 1][i] || now[i] == states[k][i])) i++;
        if (i == n) return true;
    }
    return false;
}

// Checks that playing the sound prefix back gives the files as the session
// found them, without writing: the records are applied in memory to the
// index and the base header as they are now, cut or extended to the saved
// lengths, and the result compared with the header's fingerprint. Beyond
// the fingerprint, a playback must not have to make bytes up: what lies
// between a file's length now and its saved length (bytes the session cut
// off) must be in the records. And the base header now must be one the
// session could have left (see kv_journal.h). Sets
// `prefix_end` to the end of the sound prefix. FOREIGN when the journal does
// not fit, FAILED when the files or the journal cannot be read, NONE when
// the journal fits.
KvjPlayback check_fingerprint(int jfd, uint64_t jsize, const JournalHeader& h, const int fds[2], uint8_t* buf,
                              uint64_t& prefix_end) {
    std::vector<uint8_t> index, head;
    std::vector<std::pair<uint64_t, uint64_t>> cut[2];  // records over cut-off bytes, by file
    uint64_t now_len[2];
    for (int f = 0; f < 2; f++) {
        int64_t n = sys_file_size(fds[f]);
        if (n < 0) return KvjPlayback::FAILED;
        now_len[f] = uint64_t(n);
    }
    try {
        index.resize(size_t(h.saved_len[KVJ_INDEX]));
        head.resize(size_t(std::min<uint64_t>(h.saved_len[KVJ_DATA], KVJ_BASE_HEADER_BYTES)));
    } catch (const std::bad_alloc&) {
        return KvjPlayback::FAILED;
    }
    if (!read_prefix(fds[KVJ_INDEX], index.data(), index.size()) ||
        !read_prefix(fds[KVJ_DATA], head.data(), head.size()))
        return KvjPlayback::FAILED;
    // The header as it is now, and every state the session announced.
    using Header = std::array<uint8_t, KVJ_BASE_HEADER_BYTES>;
    std::vector<Header> states(1);  // the session's start, filled in below
    Header now{};
    std::memcpy(now.data(), head.data(), head.size());

    RecordReader r(jfd, jsize, h, buf);
    while (r.next()) {
        if (r.is_state()) {
            try {
                states.emplace_back();
            } catch (const std::bad_alloc&) {
                return KvjPlayback::FAILED;
            }
            std::memcpy(states.back().data(), r.bytes(), std::min<size_t>(r.length(), head.size()));
            continue;
        }
        // Records lie within the saved lengths (checked by the reader).
        const uint64_t end = r.offset() + r.length();
        if (end > now_len[r.file()]) cut[r.file()].emplace_back(r.offset(), end);
        if (r.file() == KVJ_INDEX) {
            std::memcpy(index.data() + r.offset(), r.bytes(), r.length());
        } else if (r.offset() < head.size()) {
            size_t n = size_t(std::min<uint64_t>(r.length(), head.size() - r.offset()));
            std::memcpy(head.data() + r.offset(), r.bytes(), n);
        }
    }
    prefix_end = r.position();
    if (kv_hash64(index.data(), index.size()) != h.index_hash || kv_hash64(head.data(), head.size()) != h.base_hash)
        return KvjPlayback::FOREIGN;
    for (int f = 0; f < 2; f++)
        if (now_len[f] < h.saved_len[f] && !covered(cut[f], now_len[f], h.saved_len[f])) return KvjPlayback::FOREIGN;
    // The session's start, checked by the hash just now, comes first.
    std::memcpy(states[0].data(), head.data(), head.size());
    if (!header_reachable(now, states, head.size())) return KvjPlayback::FOREIGN;
    return KvjPlayback::NONE;
}

}  // namespace

uint32_t kv_crc32(const uint8_t* data, size_t len, uint32_t crc) {
    const CrcTables& t = CRC_TABLES;
    crc = ~crc;
    // Eight bytes a step (the journal's records are up to 1 MB long), read
    // as little-endian words whatever the machine's order.
    for (; len >= 8; data += 8, len -= 8) {
        uint32_t lo = crc ^ get_le32(data);
        uint32_t hi = get_le32(data + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; len > 0; data++, len--) crc = t[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string kv_journal_path(const char* base_path) { return std::string(base_path ? base_path : "") + ".kvj"; }

namespace {

// kv_journal_playback, or with `apply` false only its checks: then nothing
// is written or deleted, and ROLLED_BACK means that the journal fits.
KvjPlayback settle(const char* journal_path, int fd_data, int fd_index, bool apply) {
    int jfd = sys_open(journal_path, SYS_READ | SYS_NOFOLLOW);
    if (jfd < 0) {
        if (errno == ELOOP) return KvjPlayback::FOREIGN;  // a link planted in our place
        return file_exists(journal_path) ? KvjPlayback::FAILED : KvjPlayback::NONE;
    }
    int64_t jsize = sys_file_size(jfd);
    uint8_t head[MAX_HEADER];
    size_t have = jsize < 0 ? 0 : size_t(std::min<int64_t>(jsize, int64_t(MAX_HEADER)));
    JournalHeader h;
    HeaderCheck check = HeaderCheck::DAMAGED;
    if (jsize >= 0 && (have == 0 || read_exact(jfd, 0, head, have))) check = check_header(head, have, h);
    if (check != HeaderCheck::SOUND) {
        sys_close(jfd);
        if (jsize < 0) return KvjPlayback::FAILED;
        if (check == HeaderCheck::UNKNOWN) return KvjPlayback::FOREIGN;
        if (!apply) return KvjPlayback::TORN;
        // Torn while its header was written: no base byte was changed yet.
        bool gone = sys_unlink(journal_path) == 0 && sys_fsync_dir_of(journal_path) == 0;
        return gone ? KvjPlayback::TORN : KvjPlayback::FAILED;
    }
    // No base can be longer: such a journal was not written by a session.
    if (!lengths_possible(h.saved_len[KVJ_DATA], h.saved_len[KVJ_INDEX])) {
        sys_close(jfd);
        return KvjPlayback::FOREIGN;
    }

    const int fds[2] = {fd_data, fd_index};
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[KVJ_RECORD_HEAD + KVJ_MAX_RECORD + 4]);
    if (!buf) {
        sys_close(jfd);
        return KvjPlayback::FAILED;
    }
    // Nothing is written unless the journal is known to fit the files.
    uint64_t prefix_end = UINT64_MAX;
    if (h.version >= 2) {
        KvjPlayback fits = check_fingerprint(jfd, uint64_t(jsize), h, fds, buf.get(), prefix_end);
        if (fits != KvjPlayback::NONE) {
            sys_close(jfd);
            return fits;
        }
    }
    if (!apply) {
        sys_close(jfd);
        return KvjPlayback::ROLLED_BACK;
    }
    // Every record of the sound prefix goes back. Bytes the file holds
    // already are not written again: a session that failed for want of room
    // (or at a file size limit) journaled ranges it never got to change, and
    // rewriting them could fail for the same reason.
    std::unique_ptr<uint8_t[]> now(new (std::nothrow) uint8_t[KVJ_MAX_RECORD]);
    bool ok = now != nullptr;
    RecordReader r(jfd, uint64_t(jsize), h, buf.get());
    while (ok && r.next()) {
        if (r.is_state()) continue;
        int fd = fds[r.file()];
        if (sys_pread(fd, now.get(), r.length(), r.offset()) == int64_t(r.length()) &&
            std::memcmp(now.get(), r.bytes(), r.length()) == 0)
            continue;
        ok = sys_pwrite(fd, r.bytes(), r.length(), r.offset()) == int64_t(r.length());
    }
    // The journal changed under us since it was checked: try again later.
    if (ok && prefix_end != UINT64_MAX && r.position() != prefix_end) ok = false;
    sys_close(jfd);
    for (int f = 0; ok && f < 2; f++) {
        if (sys_file_size(fds[f]) != int64_t(h.saved_len[f])) ok = sys_set_length(fds[f], h.saved_len[f]) == 0;
        ok = ok && sys_fsync(fds[f]) == 0;
    }
    // Only a fully played journal may go: otherwise the next lock tries again.
    if (!ok || sys_unlink(journal_path) != 0 || sys_fsync_dir_of(journal_path) != 0) return KvjPlayback::FAILED;
    return KvjPlayback::ROLLED_BACK;
}

}  // namespace

KvjPlayback kv_journal_playback(const char* journal_path, int fd_data, int fd_index) {
    return settle(journal_path, fd_data, fd_index, true);
}

bool kv_journal_foreign(const char* journal_path, int fd_data, int fd_index) {
    return settle(journal_path, fd_data, fd_index, false) == KvjPlayback::FOREIGN;
}

// ---------------------------------------------------------------------------
// kv_hash64: four lanes of 64-bit words, each mixed by a multiply and a
// rotation; the lanes, the length and the last bytes are folded together.

namespace {

constexpr uint64_t H1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t H2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t H3 = 0x165667B19E3779F9ull;
constexpr uint64_t H4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t H5 = 0x27D4EB2F165667C5ull;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline uint64_t lane_round(uint64_t acc, uint64_t word) { return rotl(acc + word * H2, 31) * H1; }

inline uint64_t lane_merge(uint64_t h, uint64_t lane) { return (h ^ lane_round(0, lane)) * H1 + H4; }

}  // namespace

void KvHash64::update(const uint8_t* data, size_t len) {
    total_ += len;
    size_t whole = len - len % STRIPE;
    uint64_t a = v_[0], b = v_[1], c = v_[2], d = v_[3];
    for (size_t i = 0; i < whole; i += STRIPE) {
        a = lane_round(a, load_le64(data + i));
        b = lane_round(b, load_le64(data + i + 8));
        c = lane_round(c, load_le64(data + i + 16));
        d = lane_round(d, load_le64(data + i + 24));
    }
    v_[0] = a, v_[1] = b, v_[2] = c, v_[3] = d;
    tail_len_ = len - whole;
    if (tail_len_) std::memcpy(tail_, data + whole, tail_len_);
}

uint64_t KvHash64::digest() const {
    uint64_t h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
    for (uint64_t lane : v_) h = lane_merge(h, lane);
    h += total_;
    size_t i = 0;
    for (; i + 8 <= tail_len_; i += 8) h = rotl(h ^ lane_round(0, load_le64(tail_ + i)), 27) * H1 + H4;
    for (; i < tail_len_; i++) h = rotl(h ^ (tail_[i] * H5), 11) * H1;
    h ^= h >> 33;
    h *= H2;
    h ^= h >> 29;
    h *= H3;
    h ^= h >> 32;
    return h;
}

uint64_t kv_hash64(const uint8_t* data, size_t len) {
    KvHash64 hash;
    hash.update(data, len);
    return hash.digest();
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
    // The fingerprint (bytes 24 to 39) and the CRC are filled in when the
    // file is created.
}

bool KvJournalWriter::take_fingerprint(uint8_t* h, const int fds[2]) {
    const uint64_t data_len = get_le64(h + 8), index_len = get_le64(h + 16);
    if (!lengths_possible(data_len, index_len)) {
        errno = EFBIG;
        return false;
    }
    // The index in pieces, through the buffer of append_originals.
    constexpr size_t PIECE = 256 * 1024;
    static_assert(PIECE % KvHash64::STRIPE == 0);
    KvHash64 index_hash;
    try {
        piece_.resize(PIECE);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    for (uint64_t at = 0; at < index_len;) {
        size_t n = size_t(std::min<uint64_t>(index_len - at, PIECE));
        if (sys_pread(fds[KVJ_INDEX], piece_.data(), n, at) != int64_t(n)) {
            if (errno == 0) errno = EIO;
            return false;
        }
        index_hash.update(piece_.data(), n);
        at += n;
    }
    uint8_t head[KVJ_BASE_HEADER_BYTES];
    size_t n = size_t(std::min<uint64_t>(data_len, KVJ_BASE_HEADER_BYTES));
    if (n && sys_pread(fds[KVJ_DATA], head, n, 0) != int64_t(n)) {
        if (errno == 0) errno = EIO;
        return false;
    }
    put_le64(h + 24, index_hash.digest());
    put_le64(h + 32, kv_hash64(head, n));
    std::memset(h + 40, 0, 20);
    put_le32(h + 60, kv_crc32(h, 60));
    return true;
}

void KvJournalWriter::queue_record(KvjFile file, uint64_t offset, const uint8_t* bytes, uint32_t n) {
    uint8_t head[KVJ_RECORD_HEAD];
    put_record_head(head, file, n, offset);
    uint8_t crc[4];
    put_le32(crc, kv_crc32(bytes, n, kv_crc32(head, KVJ_RECORD_HEAD)));
    queued_.insert(queued_.end(), head, head + KVJ_RECORD_HEAD);
    queued_.insert(queued_.end(), bytes, bytes + n);
    queued_.insert(queued_.end(), crc, crc + 4);
}

void KvJournalWriter::add(KvjFile file, uint64_t offset, const uint8_t* bytes, size_t len) {
    while (len > 0) {
        uint32_t n = len > KVJ_MAX_RECORD ? KVJ_MAX_RECORD : uint32_t(len);
        queue_record(file, offset, bytes, n);
        bytes += n;
        offset += n;
        len -= n;
    }
}

void KvJournalWriter::add_header_state(const uint8_t* bytes, size_t len) {
    len = std::min(len, KVJ_BASE_HEADER_BYTES);
    if (len > 0) queue_record(KvjFile(KVJ_HEADER_STATE), 0, bytes, uint32_t(len));
}

bool KvJournalWriter::sync(const std::vector<KvjRange>& originals, const int fds[2]) {
    return sync_taken(queued_, originals, fds);
}

bool KvJournalWriter::sync_taken(std::vector<uint8_t>& bytes, const std::vector<KvjRange>& originals,
                                 const int fds[2]) {
    // The bytes first: a new journal's header is in them, to be completed
    // from the files while they are still as the session found them.
    if (fd_ < 0 && (bytes.size() < KVJ_HEADER_SIZE || !take_fingerprint(bytes.data(), fds))) return false;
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
        // A journal left by an earlier session was settled under the lock
        // before this session began: one found now is not ours to replace.
        fd_ = sys_open(path_.c_str(), SYS_READ | SYS_WRITE | SYS_CREATE | SYS_EXCL | SYS_NOFOLLOW);
        if (fd_ < 0) return false;
        // The directory entry must outlive a power loss before any base byte
        // changes. The journal's own sync comes before that too, and where it
        // carries the new name with it the directory needs no sync of its own.
        if (sys_pwrite(fd_, bytes.data(), KVJ_HEADER_SIZE, 0) != int64_t(KVJ_HEADER_SIZE) ||
            (!sys_new_names_durable_with_file(fd_) && sys_fsync_dir_of(path_.c_str()) != 0))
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
