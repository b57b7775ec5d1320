// Background spill of a Korvel lock session: while the scan goes on, a
// thread of its own writes a batch of the session's held changes the way a
// spill does — the batch's journal records (queued ones, and ranges still
// unchanged in the files read there) appended and synced first, then the
// base writes, the data file's write-back started a run of extents at a time
// as they are written (see KvWritebackRuns) — so that the disk works while
// the caller keeps deciding. At most one batch is in flight.
//
// The owner (KvIo) hands a batch over with start(), keeps reading the
// batch's writes (they lie over the files' bytes until the batch is retired),
// and calls wait() before it touches the journal file, the base files' lengths
// or the batch again. Between start() and wait() the worker alone writes to
// the files and to the journal writer's file state; the owner may only queue
// journal records (KvJournalWriter::add/take).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "pelwix/korvel/kv_held_bytes.h"
#include "pelwix/korvel/kv_journal.h"

// Hands the pages of a file's extents to the disk a run of extents at a
// time, while they are being written: call wrote() after each extent is
// written, finish() after the last. So the disk starts
// on the first pages at once rather than after the last write. Promises no
// durability (see sys_start_writeback).
class KvWritebackRuns {
public:
    static constexpr size_t DEFAULT_RUN = 64;  // extents
    explicit KvWritebackRuns(int fd, size_t run = DEFAULT_RUN) : fd_(fd), run_(run) {}
    void wrote(uint64_t at, uint64_t end);
    void finish();

private:
    int fd_;
    size_t run_;
    size_t count_ = 0;  // extents written since the last start
    uint64_t from_ = 0, to_ = 0;  // the bytes they span
};

struct KvSpillBatch {
    std::vector<uint8_t> journal;    // journal bytes taken from the writer
    std::vector<KvjRange> originals; // ranges to journal as the files hold them
    KvExtents writes[2];             // by KvjFile
    KvByteArena bytes;               // where the writes' bytes lie
};

class KvSpillWorker {
public:
    KvSpillWorker() = default;
    KvSpillWorker(const KvSpillWorker&) = delete;
    KvSpillWorker& operator=(const KvSpillWorker&) = delete;
    // Waits for a batch still in flight.
    ~KvSpillWorker();

    // The batch to fill before start(), and to read while it is in flight.
    KvSpillBatch& batch() { return batch_; }
    const KvSpillBatch& batch() const { return batch_; }
    // Starts writing batch() to the journal of `journal` and to the files
    // `fds` (indexed by KvjFile). When no thread can be started the batch is
    // written before start() returns; either way wait() gives the result.
    void start(KvJournalWriter& journal, const int fds[2]);
    // True while a started batch has not been waited for.
    bool in_flight() const { return running_; }
    // True when the batch in flight has finished (wait() will not block).
    bool finished() const { return done_.load(std::memory_order_acquire); }
    // Waits for the batch in flight: true when all of it reached the files
    // (and the journal, synced, before them). True when none was in flight.
    // The batch stays as it was for the caller to retire. Once the owner
    // waits, the worker starts no more write-back: it finishes its writes,
    // and the owner's next sync of the data file writes back the rest.
    bool wait();
    // Why the last waited-for batch failed: a library error code and the OS
    // error behind it (errno of the worker's failed call).
    uint16_t error_code() const { return error_code_; }
    int os_error() const { return os_error_; }

private:
    void run(KvJournalWriter* journal, int fd_data, int fd_index);

    KvSpillBatch batch_;
    std::thread thread_;
    bool running_ = false;
    std::atomic<bool> done_{false};
    std::atomic<bool> hurry_{false};  // set by wait(): no more write-back starts
    bool ok_ = true;  // written by the worker, read after join
    uint16_t error_code_ = 0;  // likewise
    int os_error_ = 0;
};
