// Per-base I/O of a Korvel base: every read and write of the driver to the
// data and index files goes through the base's KvIo, which owns the read
// cache of each file, the writes of the current lock session and the
// session's rollback journal. Nothing here is shared between bases.
//
// Outside a lock session reads go straight to the files and writes are
// refused (ERR_NOT_LOCKED): the driver changes a base only under its lock.
// Inside a session (begin_session() after the record lock was taken,
// end_session() before it is released):
// - reads are served from a read cache (valid because nobody else changes
//   the files while we hold the lock) with the session's writes laid over it;
// - writes and length changes are held in memory; before the first change of
//   any byte range that existed when the session began, its original bytes
//   are queued for the journal;
// - when the held writes grow beyond the spill limit, the journal is synced
//   and the held writes go to the files (they stay journaled);
// - end_session() commits: journal synced, held writes and lengths applied,
//   both files fsync'd, journal deleted. A session that changed nothing
//   touches no file and makes no journal.
// A clean session leaves the files exactly as the same writes made directly
// would have left them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pelwix/korvel/kv_journal.h"
#include "pelwix/read_cache.h"

class KvIo {
public:
    static constexpr size_t DEFAULT_SPILL_LIMIT = 16u << 20;
    // Held extents at most this far apart are joined into one.
    static constexpr uint64_t WRITE_GAP = 64;

    // The two files stay owned by the caller and must outlive this object.
    KvIo(int fd_data, int fd_index, std::string journal_path);
    KvIo(const KvIo&) = delete;
    KvIo& operator=(const KvIo&) = delete;

    // Reads `count` bytes at `at`: bytes placed (short at the end of the
    // file), or -1 when the OS refuses.
    int64_t read(KvjFile file, uint64_t at, void* buf, size_t count);
    // True when all bytes were taken. Outside a session: false, ERR_NOT_LOCKED.
    bool write(KvjFile file, uint64_t at, const void* buf, size_t count);
    // Cuts or extends (with zeros) a file. Outside a session: false, ERR_NOT_LOCKED.
    bool set_length(KvjFile file, uint64_t length);
    // The file's length as this base sees it (with the session's changes), or -1.
    int64_t length(KvjFile file);
    // Writes straight to the file without a session or journal: only for the
    // header of a base being created, whose files nobody else uses yet.
    bool write_unjournaled(KvjFile file, uint64_t at, const void* buf, size_t count);

    // True when the base's journal file exists.
    bool journal_present() const;
    // Settles a journal left by a killed session; the caller holds the lock.
    KvjPlayback recover();
    // Starts a session; the caller holds the lock and has called recover().
    bool begin_session();
    // Commits the session (see above) and ends it. On failure the session's
    // changes are rolled back from the journal where possible, last_error is
    // ERR_NO_DISK and the result false.
    bool end_session();
    bool in_session() const { return session_; }

    // Held bytes beyond which a session spills early.
    void set_spill_limit(size_t bytes) { spill_limit_ = bytes; }

private:
    struct FileState {
        int fd = -1;
        FileReadCache cache;
        // Held writes: disjoint, non-adjacent extents keyed by start offset.
        std::map<uint64_t, std::vector<uint8_t>> held;
        // Ranges [start, end) whose original bytes are journaled.
        std::map<uint64_t, uint64_t> journaled;
        uint64_t orig_len = 0;   // at session start
        uint64_t disk_len = 0;   // of the file on disk now
        uint64_t disk_floor = 0; // lowest length since the last flush: disk bytes above it are gone
        uint64_t len = 0;        // as the session sees it
    };

    bool journal_originals(FileState& fs, KvjFile file, uint64_t from, uint64_t to);
    void hold(FileState& fs, uint64_t at, const uint8_t* src, size_t count);
    bool write_held(FileState& fs);
    bool flush();
    bool changed() const;

    FileState f_[2];
    KvJournalWriter journal_;
    bool session_ = false;
    bool failed_ = false;  // a spill failed: the session can only be rolled back
    size_t held_bytes_ = 0;
    size_t spill_limit_ = DEFAULT_SPILL_LIMIT;
    // Working buffers, kept between calls so that a write allocates nothing
    // beyond what it holds.
    std::vector<uint8_t> scratch_;
    std::vector<std::pair<uint64_t, uint64_t>> gaps_;
};
