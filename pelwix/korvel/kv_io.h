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
// - when many writes are held within the files' lengths, they are spilled
//   the same way by a background thread (KvSpillWorker) while the session
//   goes on, so that the disk writes them while the caller works; reads see
//   such a batch's bytes until it is done;
// - end_session() commits: journal synced, held writes and lengths applied,
//   both files fsync'd, the owner's commit gate asked, journal deleted and
//   its directory synced. A session that changed nothing touches no file and
//   makes no journal.
// A clean session leaves the files exactly as the same writes made directly
// would have left them.
//
// Failure model. A session is open, then (once something failed) in error;
// the error is sticky. Any failure inside the session (a write, read of
// original bytes, sync, allocation, the background spill, or fail() called
// by the driver when one of its operations broke off after changing
// something) puts it in error: every later write() and set_length() fails at
// once with the session's error, nothing more reaches the files, and
// end_session() rolls the session back from the journal instead of
// committing. The first failure's code and OS error are kept and reported.
// end_session() tells which of three outcomes happened (KvCommit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pelwix/korvel/kv_journal.h"
#include "pelwix/korvel/kv_spill.h"
#include "pelwix/pelwix.h"
#include "pelwix/read_cache.h"

// What end_session() did.
enum class KvCommit {
    COMMITTED,    // every change is in the files and durable (or there was none)
    ROLLED_BACK,  // the files are as when the session began (durably so)
    UNSETTLED,    // neither could be done: the journal stays for the next lock
};

class KvIo {
public:
    static constexpr size_t DEFAULT_SPILL_LIMIT = 16u << 20;
    // Held extents at most this far apart are joined into one.
    static constexpr uint64_t WRITE_GAP = 64;
    // So are extents in the same or neighbouring pages of this size (0:
    // only those within WRITE_GAP), which the disk writes back whole anyway.
    static constexpr uint64_t DEFAULT_JOIN_PAGE = 4096;

    // The two files stay owned by the caller and must outlive this object.
    KvIo(int fd_data, int fd_index, std::string journal_path);
    KvIo(const KvIo&) = delete;
    KvIo& operator=(const KvIo&) = delete;

    // Reads `count` bytes at `at`: bytes placed (short at the end of the
    // file), or -1 when the OS refuses.
    int64_t read(KvjFile file, uint64_t at, void* buf, size_t count);
    // A hint that `count` bytes at `at` will be read soon (see
    // FileReadCache::prefetch); nothing outside a session, where reads go
    // straight to the file.
    void prefetch(KvjFile file, uint64_t at, size_t count) const {
        if (session_) f_[file].cache.prefetch(at, count);
    }
    // True when all bytes were taken. Outside a session: false, ERR_NOT_LOCKED.
    bool write(KvjFile file, uint64_t at, const void* buf, size_t count);
    // Tells that the session is going to rewrite the bytes [from, to) of the
    // file (the index tail that a deletion moves): those not journaled yet
    // are journaled by the next spill straight from the file, instead of
    // being copied into the journal queue when they are written. A later
    // write of at least DEFAULT_DIRECT_WRITE bytes that lie wholly within
    // journaled bytes goes to the file at once after a spill, without being
    // held. No effect outside a session.
    void will_rewrite(KvjFile file, uint64_t from, uint64_t to);
    static constexpr size_t DEFAULT_DIRECT_WRITE = 16 * 1024;
    // Cuts or extends (with zeros) a file. Outside a session: false, ERR_NOT_LOCKED.
    bool set_length(KvjFile file, uint64_t length);
    // The file's length as this base sees it (with the session's changes), or -1.
    int64_t length(KvjFile file);

    // True when the base's journal file exists.
    bool journal_present() const;
    const std::string& journal_path() const { return journal_.path(); }
    // Settles a journal left by a killed session; the caller holds the lock.
    KvjPlayback recover();
    // Starts a session; the caller holds the lock and has called recover().
    bool begin_session();
    // Commits the session (see above) and ends it. When the session is in
    // error or the commit fails, its changes are rolled back from the journal
    // (ROLLED_BACK: last_error and last_os_error give the first failure), or,
    // when even that fails, left to the next lock's playback (UNSETTLED:
    // last_error ERR_UNSETTLED, last_os_error the OS error behind it).
    KvCommit end_session();
    bool in_session() const { return session_; }
    // Puts the session in error with `code` and OS error `os` (the first
    // failure is kept); sets last_error and last_os_error to the session's
    // error. Always false, so that a caller can return its result. No effect
    // on the kept error outside a session.
    bool fail(uint16_t code, int os = 0);
    // The session's error, ERR_NONE while it is sound.
    uint16_t session_error() const { return error_; }
    // Sets last_error and last_os_error to the session's error; false.
    bool refuse() const;
    // Counts the write() and set_length() calls of this object, so that a
    // caller can tell whether an operation of its own changed anything.
    uint64_t change_count() const { return changes_; }
    // Called by end_session() once a changing session's writes and syncs
    // are done and before the journal goes; false rolls the session back.
    void set_commit_gate(CommitGate gate, void* context) {
        gate_ = gate;
        gate_context_ = context;
    }

    // Held bytes beyond which a session spills early.
    void set_spill_limit(size_t bytes) { spill_limit_ = bytes; }
    // Held extents from which a session spills in the background (0: never),
    // or as many pages (BACKGROUND_PAGE bytes each) of held bytes: extents
    // joined across neighbouring pages count by their size, so that a run
    // of close deletions, held as one long extent, is spilled too. With
    // `wait_each` every such spill is waited for at once, which fixes the
    // order of all writes (for crash tests).
    void set_background_spill(size_t extents, bool wait_each = false) {
        background_extents_ = extents;
        wait_each_ = wait_each;
    }
    static constexpr size_t DEFAULT_BACKGROUND_EXTENTS = 1024;
    static constexpr size_t BACKGROUND_PAGE = 4096;
    // Page size for joining held extents (see DEFAULT_JOIN_PAGE; 0: off).
    // The files come out the same either way; only the system calls differ.
    void set_join_page(uint64_t bytes) { join_page_ = bytes; }
    // Least length of a write that may go straight to the file (see will_rewrite).
    void set_direct_write(size_t bytes) { direct_write_ = bytes; }

private:
    struct FileState {
        int fd = -1;
        FileReadCache cache;
        // Held writes: disjoint, non-adjacent extents keyed by start offset.
        KvExtents held;
        // Ranges [start, end) whose original bytes are journaled.
        std::map<uint64_t, uint64_t> journaled;
        uint64_t orig_len = 0;   // at session start
        uint64_t disk_len = 0;   // of the file on disk now
        uint64_t disk_floor = 0; // lowest length since the last flush: disk bytes above it are gone
        uint64_t len = 0;        // as the session sees it
    };

    // write() once the session is known sound: may throw std::bad_alloc.
    bool write_held_or_direct(KvjFile file, uint64_t at, const void* buf, size_t count);
    // True when a held extent ending at `end` and one starting at `start`
    // (end < start) are to be joined, with the bytes between.
    bool joinable(uint64_t end, uint64_t start) const;
    bool journal_originals(FileState& fs, KvjFile file, uint64_t from, uint64_t to);
    // Queues for the journal the bytes [from, to) as the file holds them.
    bool queue_from_file(FileState& fs, KvjFile file, uint64_t from, uint64_t to);
    // Fills gaps_ with the parts of [from, to) (within the file as the
    // session began) whose originals are not journaled yet.
    void unjournaled(FileState& fs, uint64_t from, uint64_t to);
    void mark_journaled(FileState& fs, uint64_t from, uint64_t to);
    bool all_journaled(const FileState& fs, uint64_t from, uint64_t to) const;
    // Queues for the journal the base header as the held writes leave it,
    // when they change it (see kv_journal.h): before every sync that
    // precedes their writing.
    void queue_header_state();
    // Journals the queue and the pending ranges (see will_rewrite), synced.
    bool sync_journal();
    // Forgets the held writes, the journaled ranges, the cache and a failure.
    void clear_session_state();
    // fail() with the library code for the current errno (`fallback` when
    // errno names no better one).
    bool fail_errno(uint16_t fallback);
    // Plays the session's journal back after a failed session or commit.
    KvCommit roll_back();
    void hold(FileState& fs, uint64_t at, const uint8_t* src, size_t count);
    bool write_held(FileState& fs);
    bool flush();
    // Hands the held writes to the background worker when that is allowed.
    void maybe_spill_in_background();
    // Waits for a background batch and folds it into the cache; false (and
    // the session failed) when it did not reach the files.
    bool retire_spill();
    bool changed() const;

    FileState f_[2];
    KvJournalWriter journal_;
    bool session_ = false;
    CommitGate gate_ = nullptr;
    void* gate_context_ = nullptr;
    uint16_t error_ = ERR_NONE;  // the session's sticky error (ERR_NONE: sound)
    int os_error_ = 0;           // the OS error behind it
    uint64_t changes_ = 0;
    bool base_written_ = false;  // some write or length change of the session reached a base file
    size_t held_bytes_ = 0;
    size_t spill_limit_ = DEFAULT_SPILL_LIMIT;
    size_t background_extents_ = DEFAULT_BACKGROUND_EXTENTS;
    bool wait_each_ = false;
    size_t direct_write_ = DEFAULT_DIRECT_WRITE;
    uint64_t join_page_ = DEFAULT_JOIN_PAGE;
    KvSpillWorker spill_;
    // Where the held writes' bytes of both files lie (see kv_held_bytes.h);
    // handed to a background batch together with them.
    KvByteArena held_bytes_arena_;
    // Working buffers, kept between calls so that a write allocates nothing
    // beyond what it holds.
    std::vector<uint8_t> scratch_;
    std::vector<std::pair<uint64_t, uint64_t>> gaps_;
    // Ranges to journal from the files at the next spill (see will_rewrite).
    std::vector<KvjRange> pending_;
};
