// Per-base I/O of a Korvel base: read cache, held session writes and the
// rollback journal (see kv_io.h).
#include "pelwix/korvel/kv_io.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include <cerrno>
#include <new>

#include "pelwix/drivers.h"
#include "pelwix/pelwix.h"
#include "pelwix/sys_file.h"

KvIo::KvIo(int fd_data, int fd_index, std::string journal_path) : journal_(std::move(journal_path)) {
    f_[KVJ_DATA].fd = fd_data;
    f_[KVJ_DATA].cache.reset(fd_data);
    // A scan reads the data file in order: the next window is read while
    // the caller works on this one.
    f_[KVJ_DATA].cache.set_read_ahead(true);
    f_[KVJ_INDEX].fd = fd_index;
    f_[KVJ_INDEX].cache.reset(fd_index);
    // The index is read into memory a segment at a time, each when first
    // needed: those reads go straight into the segment's memory.
    f_[KVJ_INDEX].cache.set_direct(4096);
}

namespace {

// Copies into dst (the bytes [at, at + n) of a file) every held byte there.
void overlay(const KvExtents& held, uint64_t at, size_t n, uint8_t* dst) {
    if (held.empty()) return;
    // Most reads of a scan lie behind every held write: no search for those.
    auto last = std::prev(held.end());
    if (at >= last->first + last->second.size || at + n <= held.begin()->first) return;
    auto it = held.upper_bound(at);
    if (it != held.begin()) --it;
    for (; it != held.end() && it->first < at + n; ++it) {
        uint64_t s = std::max<uint64_t>(it->first, at);
        uint64_t e = std::min<uint64_t>(it->first + it->second.size, at + n);
        if (s < e) std::memcpy(dst + (s - at), it->second.data + (s - it->first), size_t(e - s));
    }
}

}  // namespace

int64_t KvIo::read(KvjFile file, uint64_t at, void* buf, size_t count) {
    FileState& fs = f_[file];
    if (!session_) return sys_pread(fs.fd, buf, count, at);
    if (count == 0 || at >= fs.len) return 0;
    uint8_t* dst = static_cast<uint8_t*>(buf);
    size_t n = size_t(std::min<uint64_t>(count, fs.len - at));

    // What the disk holds below the lowest length of the session, then zeros
    // (bytes cut off and grown again read as zeros), then the held writes.
    uint64_t disk_valid = std::min(fs.disk_floor, fs.disk_len);
    size_t from_disk = at < disk_valid ? size_t(std::min<uint64_t>(n, disk_valid - at)) : 0;
    size_t got = 0;
    if (from_disk > 0) {
        int64_t r = fs.cache.read(at, dst, from_disk);
        if (r < 0) return -1;
        got = size_t(r);
    }
    if (got < n) std::memset(dst + got, 0, n - got);

    // A batch being spilled lies under the writes held since.
    if (spill_.in_flight()) overlay(spill_.batch().writes[file], at, n, dst);
    overlay(fs.held, at, n, dst);
    return int64_t(n);
}

void KvIo::unjournaled(FileState& fs, uint64_t from, uint64_t to) {
    gaps_.clear();
    to = std::min(to, fs.orig_len);
    if (from >= to) return;
    uint64_t pos = from;
    auto it = fs.journaled.upper_bound(from);
    if (it != fs.journaled.begin()) --it;
    for (; it != fs.journaled.end() && it->first < to && pos < to; ++it) {
        if (it->second <= pos) continue;
        if (it->first > pos) gaps_.emplace_back(pos, it->first);
        pos = std::max(pos, it->second);
    }
    if (pos < to) gaps_.emplace_back(pos, to);
}

void KvIo::mark_journaled(FileState& fs, uint64_t from, uint64_t to) {
    // Merged with the ranges it touches.
    uint64_t s = from, e = to;
    auto first = fs.journaled.upper_bound(s);
    if (first != fs.journaled.begin() && std::prev(first)->second >= s) --first;
    auto last = first;
    while (last != fs.journaled.end() && last->first <= e) {
        s = std::min(s, last->first);
        e = std::max(e, last->second);
        ++last;
    }
    fs.journaled.erase(first, last);
    fs.journaled.emplace(s, e);
}

bool KvIo::all_journaled(const FileState& fs, uint64_t from, uint64_t to) const {
    if (to > fs.orig_len) return false;
    auto it = fs.journaled.upper_bound(from);
    if (it == fs.journaled.begin()) return false;
    --it;
    return it->first <= from && it->second >= to;  // ranges are merged: one must hold it all
}

// Queues for the journal the original bytes of [from, to) that existed when
// the session began and are not journaled yet.
bool KvIo::journal_originals(FileState& fs, KvjFile file, uint64_t from, uint64_t to) {
    to = std::min(to, fs.orig_len);
    if (from >= to) return true;
    // The common cases with one search: a range journaled already, or one
    // that touches no journaled range (a frame header far from the others).
    auto after = fs.journaled.upper_bound(from);
    const bool has_before = after != fs.journaled.begin();
    const uint64_t before_end = has_before ? std::prev(after)->second : 0;
    if (has_before && before_end >= to) return true;
    if ((!has_before || before_end < from) && (after == fs.journaled.end() || after->first > to)) {
        if (!queue_from_file(fs, file, from, to)) return false;
        fs.journaled.emplace_hint(after, from, to);
        return true;
    }
    unjournaled(fs, from, to);
    if (gaps_.empty()) return true;
    for (auto [g0, g1] : gaps_)
        if (!queue_from_file(fs, file, g0, g1)) return false;
    mark_journaled(fs, from, std::min(to, fs.orig_len));
    return true;
}

bool KvIo::queue_from_file(FileState& fs, KvjFile file, uint64_t from, uint64_t to) {
    // Bytes not journaled yet were never changed on disk: read them there.
    std::vector<uint8_t>& orig = scratch_;
    if (sys_alloc_fault()) return fail(ERR_NO_MEMORY, ENOMEM);
    orig.resize(size_t(to - from));
    errno = 0;
    if (fs.cache.read(from, orig.data(), orig.size()) != int64_t(orig.size()))
        return fail_errno(ERR_BAD_FILE);  // a short read: the file is shorter than the session began with
    journal_.add(file, from, orig.data(), orig.size());
    return true;
}

bool KvIo::fail(uint16_t code, int os) {
    if (session_ && error_ == ERR_NONE) {
        error_ = code == ERR_NONE ? uint16_t(ERR_IO) : code;
        os_error_ = os;
    }
    if (!session_) {
        last_error = code;
        last_os_error = os;
        return false;
    }
    return refuse();
}

bool KvIo::fail_errno(uint16_t fallback) {
    int err = errno;
    return fail(error_for_os(err, fallback), err);
}

bool KvIo::refuse() const {
    last_error = error_;
    last_os_error = os_error_;
    return false;
}

void KvIo::will_rewrite(KvjFile file, uint64_t from, uint64_t to) {
    if (!session_ || error_ != ERR_NONE) return;
    FileState& fs = f_[file];
    unjournaled(fs, from, to);
    if (gaps_.empty()) return;
    // Unjournaled bytes are unchanged in the file, and stay so until the
    // spill that journals them from there.
    for (auto [g0, g1] : gaps_) pending_.push_back(KvjRange{file, g0, g1});
    mark_journaled(fs, from, std::min(to, fs.orig_len));
}

void KvIo::queue_header_state() {
    const FileState& fs = f_[KVJ_DATA];
    if (fs.held.empty() || fs.held.begin()->first >= KVJ_BASE_HEADER_BYTES) return;
    uint8_t header[KVJ_BASE_HEADER_BYTES];
    int64_t n = read(KVJ_DATA, 0, header, sizeof header);
    if (n > 0) journal_.add_header_state(header, size_t(n));
}

bool KvIo::sync_journal() {
    queue_header_state();
    const int fds[2] = {f_[KVJ_DATA].fd, f_[KVJ_INDEX].fd};
    if (!journal_.sync(pending_, fds)) return false;
    pending_.clear();
    return true;
}

void KvIo::hold(FileState& fs, uint64_t at, const uint8_t* src, size_t count) {
    const uint64_t a = at, b = at + count;
    auto it = fs.held.upper_bound(a);
    if (it != fs.held.begin()) {
        auto p = std::prev(it);
        uint64_t p_end = p->first + p->second.size;
        if (p_end >= b) {  // inside one extent: the common case of a rewrite
            std::memcpy(p->second.data + (a - p->first), src, count);
            return;
        }
        if (p_end >= a && (it == fs.held.end() || it->first > b)) {  // grows one extent at its end
            KvHeldBytes& bytes = p->second;
            held_bytes_arena_.grow(bytes, size_t(b - p->first));
            std::memcpy(bytes.data + (a - p->first), src, count);
            held_bytes_ += size_t(b - p_end);
            return;
        }
        if (p_end >= a) it = p;
    }
    // General case: merge every extent that overlaps or touches [a, b); they
    // and [a, b) cover the merged range without a gap.
    uint64_t na = a, nb = b;
    auto last = it;
    while (last != fs.held.end() && last->first <= b) {
        na = std::min(na, last->first);
        nb = std::max<uint64_t>(nb, last->first + last->second.size);
        ++last;
    }
    KvHeldBytes merged = held_bytes_arena_.take(size_t(nb - na));
    for (auto e = it; e != last; ++e) {
        std::memcpy(merged.data + (e->first - na), e->second.data, e->second.size);
        held_bytes_ -= e->second.size;
    }
    std::memcpy(merged.data + (a - na), src, count);
    fs.held.erase(it, last);
    held_bytes_ += merged.size;
    fs.held.emplace(na, merged);
}

bool KvIo::write(KvjFile file, uint64_t at, const void* buf, size_t count) {
    if (!session_) {
        last_error = ERR_NOT_LOCKED;
        return false;
    }
    changes_++;
    if (spill_.in_flight() && spill_.finished()) retire_spill();
    if (error_ != ERR_NONE) return refuse();
    if (count == 0) return true;
    // Memory for held bytes that cannot be had ends the session rather than
    // the process (or a half-held write).
    try {
        return write_held_or_direct(file, at, buf, count);
    } catch (const std::bad_alloc&) {
        return fail(ERR_NO_MEMORY, ENOMEM);
    }
}

bool KvIo::joinable(uint64_t end, uint64_t start) const {
    if (start - end <= WRITE_GAP) return true;
    return join_page_ != 0 && start / join_page_ <= (end - 1) / join_page_ + 1;
}

bool KvIo::write_held_or_direct(KvjFile file, uint64_t at, const void* buf, size_t count) {
    FileState& fs = f_[file];
    const uint8_t* src = static_cast<const uint8_t*>(buf);
    // (Never the base header: its states go to the journal with the held writes.)
    if (count >= direct_write_ && at + count <= fs.len && all_journaled(fs, at, at + count) &&
        (file != KVJ_DATA || at >= KVJ_BASE_HEADER_BYTES)) {
        // A long rewrite of journaled bytes (the index tail at the end of a
        // session): once journal and held writes are out, it goes straight
        // to the file rather than being copied and held.
        if (!flush()) return false;
        errno = 0;
        if (sys_pwrite(fs.fd, src, count, at) != int64_t(count)) return fail_errno(ERR_NO_DISK);
        fs.cache.patch(at, src, count);
        return true;
    }
    if (sys_alloc_fault()) return fail(ERR_NO_MEMORY, ENOMEM);
    if (!journal_originals(fs, file, at, at + count)) return false;
    // A write near a held extent is held together with the bytes between
    // as the session sees them, read now while they are cached, so that one
    // system call writes both: a write a few bytes away (neighbouring
    // fields and records), or one whose gap dirties no page that the two
    // would not dirty anyway (the frame headers around a deleted message,
    // which change together). A longer gap stays unjoined: copying a whole
    // message body costs more than the system call it saves.
    uint64_t lo = at, hi = at + count;
    auto next = fs.held.lower_bound(at);
    if (next != fs.held.begin()) {
        uint64_t prev_end = std::prev(next)->first + std::prev(next)->second.size;
        // (Only gaps within the file: a write beyond its end leaves a hole.)
        if (prev_end < lo && lo <= fs.len && joinable(prev_end, lo)) lo = prev_end;
    }
    while (next != fs.held.end() && next->first < hi) ++next;
    if (next != fs.held.end() && next->first > hi && joinable(hi, next->first)) hi = next->first;
    if (lo == at && hi == at + count && (next == fs.held.end() || next->first > hi) &&
        (next == fs.held.begin() || std::prev(next)->first + std::prev(next)->second.size < at)) {
        // Touching no held extent: held as one of its own, without a second search.
        KvHeldBytes bytes = held_bytes_arena_.take(count);
        std::memcpy(bytes.data, src, count);
        fs.held.emplace_hint(next, at, bytes);
        held_bytes_ += count;
    } else if (lo != at || hi != at + count) {
        std::vector<uint8_t>& joined = scratch_;
        joined.resize(size_t(hi - lo));
        errno = 0;
        if (at > lo && read(file, lo, joined.data(), size_t(at - lo)) != int64_t(at - lo))
            return fail_errno(ERR_BAD_FILE);
        std::memcpy(joined.data() + (at - lo), src, count);
        size_t tail = size_t(hi - (at + count));
        if (tail && read(file, at + count, joined.data() + (at - lo) + count, tail) != int64_t(tail))
            return fail_errno(ERR_BAD_FILE);
        hold(fs, lo, joined.data(), joined.size());
    } else {
        hold(fs, at, src, count);
    }
    fs.len = std::max<uint64_t>(fs.len, at + count);
    if (held_bytes_ > spill_limit_) {
        if (!flush()) return false;
    } else {
        maybe_spill_in_background();
    }
    return true;
}

void KvIo::maybe_spill_in_background() {
    if (background_extents_ == 0 || error_ != ERR_NONE) return;
    if (f_[KVJ_DATA].held.size() + f_[KVJ_INDEX].held.size() < background_extents_ &&
        held_bytes_ / BACKGROUND_PAGE < background_extents_)
        return;
    if (spill_.in_flight() && (!spill_.finished() || !retire_spill())) return;
    // Only writes within the files as they are on disk: a change of length
    // waits for a spill of the caller's own.
    for (const FileState& fs : f_)
        if (fs.len != fs.disk_len || fs.disk_floor < fs.disk_len) return;
    queue_header_state();
    KvSpillBatch& batch = spill_.batch();
    journal_.take(batch.journal);
    batch.originals.swap(pending_);
    for (int f = 0; f < 2; f++) batch.writes[f].swap(f_[f].held);
    // The batch's arena was emptied when it was retired: the session goes on
    // cutting from its blocks.
    batch.bytes.swap(held_bytes_arena_);
    held_bytes_ = 0;
    const int fds[2] = {f_[KVJ_DATA].fd, f_[KVJ_INDEX].fd};
    base_written_ = true;
    spill_.start(journal_, fds);
    if (wait_each_) retire_spill();
}

bool KvIo::retire_spill() {
    if (!spill_.in_flight()) return true;
    bool ok = spill_.wait();
    KvSpillBatch& batch = spill_.batch();
    for (int f = 0; f < 2; f++) {
        for (const auto& [at, bytes] : batch.writes[f]) f_[f].cache.patch(at, bytes.data, bytes.size);
        batch.writes[f].clear();
    }
    batch.bytes.clear();
    batch.journal.clear();
    batch.originals.clear();
    if (!ok) fail(spill_.error_code(), spill_.os_error());
    return ok;
}

bool KvIo::set_length(KvjFile file, uint64_t length) {
    if (!session_) {
        last_error = ERR_NOT_LOCKED;
        return false;
    }
    changes_++;
    if (error_ != ERR_NONE) return refuse();
    // A cut must not meet a batch still being written.
    if (!retire_spill()) return refuse();
    FileState& fs = f_[file];
    if (length < fs.len) {
        if (!journal_originals(fs, file, length, fs.len)) return false;
        // Held writes beyond the new end are gone.
        auto it = fs.held.lower_bound(length);
        if (it != fs.held.begin()) {
            auto p = std::prev(it);
            if (p->first + p->second.size > length) {
                held_bytes_ -= size_t(p->first + p->second.size - length);
                p->second.size = size_t(length - p->first);
            }
        }
        for (auto e = it; e != fs.held.end(); ++e) held_bytes_ -= e->second.size;
        fs.held.erase(it, fs.held.end());
        fs.disk_floor = std::min(fs.disk_floor, length);
    }
    fs.len = length;
    return true;
}

int64_t KvIo::length(KvjFile file) {
    const FileState& fs = f_[file];
    return session_ ? int64_t(fs.len) : sys_file_size(fs.fd);
}

bool KvIo::journal_present() const { return file_exists(journal_.path().c_str()); }

KvjPlayback KvIo::recover() {
    return kv_journal_playback(journal_.path().c_str(), f_[KVJ_DATA].fd, f_[KVJ_INDEX].fd);
}

bool KvIo::begin_session() {
    int64_t len[2];
    for (int f = 0; f < 2; f++) {
        len[f] = sys_file_size(f_[f].fd);
        if (len[f] < 0) {
            set_os_failure(errno, ERR_BAD_FILE);
            return false;
        }
    }
    clear_session_state();
    for (int f = 0; f < 2; f++) f_[f].orig_len = f_[f].disk_len = f_[f].disk_floor = f_[f].len = uint64_t(len[f]);
    journal_.begin(uint64_t(len[KVJ_DATA]), uint64_t(len[KVJ_INDEX]));
    session_ = true;
    return true;
}

bool KvIo::write_held(FileState& fs) {
    // The data file's pages go to the disk while the rest is being written:
    // the commit's sync then finds less left to write.
    KvWritebackRuns runs(fs.fd);
    const bool start_runs = &fs == &f_[KVJ_DATA];
    for (auto& [at, bytes] : fs.held) {
        errno = 0;
        if (sys_pwrite(fs.fd, bytes.data, bytes.size, at) != int64_t(bytes.size)) return fail_errno(ERR_NO_DISK);
        fs.cache.patch(at, bytes.data, bytes.size);
        fs.disk_len = std::max<uint64_t>(fs.disk_len, at + bytes.size);
        if (start_runs) runs.wrote(at, at + bytes.size);
    }
    if (start_runs) runs.finish();
    fs.held.clear();
    return true;
}

// Journal first, then the held changes to the files (not yet synced).
bool KvIo::flush() {
    if (!retire_spill()) return refuse();
    errno = 0;
    if (!sync_journal()) return fail_errno(ERR_NO_DISK);
    base_written_ = true;
    for (FileState& fs : f_) {
        if (fs.disk_floor < fs.disk_len) {
            if (sys_set_length(fs.fd, fs.disk_floor) != 0) return fail_errno(ERR_NO_DISK);
            fs.disk_len = fs.disk_floor;
            fs.cache.drop();
        }
        if (!write_held(fs)) return false;
        if (fs.disk_len != fs.len) {
            if (sys_set_length(fs.fd, fs.len) != 0) return fail_errno(ERR_NO_DISK);
            fs.disk_len = fs.len;
            fs.cache.drop();
        }
        fs.disk_floor = fs.len;
    }
    held_bytes_ = 0;
    held_bytes_arena_.clear();  // both files' held writes are gone
    return true;
}

bool KvIo::changed() const {
    if (journal_.on_disk()) return true;
    for (const FileState& fs : f_)
        if (!fs.held.empty() || fs.len != fs.orig_len || fs.disk_len != fs.orig_len) return true;
    return false;
}

KvCommit KvIo::end_session() {
    if (!session_) return KvCommit::COMMITTED;
    retire_spill();
    bool ok = error_ == ERR_NONE;
    KvCommit outcome = KvCommit::COMMITTED;
    if (ok && changed()) {
        ok = flush();
        for (int f = 0; ok && f < 2; f++) {
            errno = 0;
            if (sys_fsync(f_[f].fd) != 0) ok = fail_errno(ERR_IO);
        }
        // The owner's last word, while the session can still be undone.
        if (ok && gate_ && !gate_(gate_context_)) ok = fail(ERR_NO_DISK, 0);
        if (ok) {
            // Deleting the journal is the commit point; syncing its directory
            // makes the deletion outlive a power loss.
            errno = 0;
            switch (journal_.remove()) {
            case KvjRemove::DONE:
                break;
            case KvjRemove::NOT_REMOVED:
                ok = fail_errno(ERR_IO);  // still there: the session can be rolled back
                break;
            case KvjRemove::NOT_DURABLE:
                // The files hold the session's changes and the journal is
                // gone, but a power loss could bring the journal back and
                // roll the session back: which of the two stands is not
                // known until the next open.
                fail_errno(ERR_IO);
                outcome = KvCommit::UNSETTLED;
                break;
            }
        }
    }
    if (!ok && outcome != KvCommit::UNSETTLED) outcome = roll_back();
    if (outcome == KvCommit::UNSETTLED) {
        int os = os_error_;
        last_error = ERR_UNSETTLED;
        last_os_error = os;
    } else if (outcome == KvCommit::ROLLED_BACK) {
        refuse();
    }
    clear_session_state();
    session_ = false;
    return outcome;
}

KvCommit KvIo::roll_back() {
    // No journal file means that no base byte was written yet: every write
    // reaches the files only after the journal that protects it is synced.
    bool had_journal = journal_.on_disk();
    journal_.forget();
    if (!had_journal) return KvCommit::ROLLED_BACK;
    if (!base_written_) {
        // The journal protected nothing yet. Should it outlive this unlink,
        // playing it back later writes only the bytes the files hold anyway.
        sys_unlink(journal_.path().c_str());
        return KvCommit::ROLLED_BACK;
    }
    errno = 0;
    KvjPlayback played = recover();
    if (played == KvjPlayback::ROLLED_BACK || played == KvjPlayback::TORN) return KvCommit::ROLLED_BACK;
    if (os_error_ == 0) os_error_ = errno;
    return KvCommit::UNSETTLED;
}

void KvIo::clear_session_state() {
    for (FileState& fs : f_) {
        fs.held.clear();
        fs.journaled.clear();
        fs.cache.drop();
    }
    held_bytes_ = 0;
    // The memory goes back to the system between sessions.
    held_bytes_arena_.release();
    spill_.batch().bytes.release();
    pending_.clear();
    error_ = ERR_NONE;
    os_error_ = 0;
    base_written_ = false;
}
