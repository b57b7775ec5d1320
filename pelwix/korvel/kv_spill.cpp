// Background spill of a Korvel lock session (see kv_spill.h).
#include "pelwix/korvel/kv_spill.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "pelwix/drivers.h"
#include "pelwix/pelwix.h"
#include "pelwix/sys_file.h"

void KvWritebackRuns::wrote(uint64_t at, uint64_t end) {
    from_ = count_ == 0 ? at : std::min(from_, at);
    to_ = count_ == 0 ? end : std::max(to_, end);
    count_++;
    if (count_ >= run_) finish();
}

void KvWritebackRuns::finish() {
    if (count_ == 0) return;
    sys_start_writeback(fd_, from_, to_ - from_);
    count_ = 0;
}

KvSpillWorker::~KvSpillWorker() { wait(); }

void KvSpillWorker::start(KvJournalWriter& journal, const int fds[2]) {
    if (running_) wait();
    done_.store(false, std::memory_order_relaxed);
    hurry_.store(false, std::memory_order_relaxed);
    ok_ = true;
    error_code_ = ERR_NONE;
    os_error_ = 0;
    running_ = true;
    try {
        thread_ = std::thread(&KvSpillWorker::run, this, &journal, fds[KVJ_DATA], fds[KVJ_INDEX]);
    } catch (const std::system_error&) {
        run(&journal, fds[KVJ_DATA], fds[KVJ_INDEX]);  // no thread to be had: spill here and now
    }
}

void KvSpillWorker::run(KvJournalWriter* journal, int fd_data, int fd_index) {
    // errno is the worker's own: what made a call fail is kept for the owner.
    bool ok = true;
    errno = 0;
    try {
        // The journal's buffers grow here; a test can make that fail.
        if (sys_alloc_fault()) throw std::bad_alloc();
        // The journal records protect the base bytes: they reach the disk first.
        const int fds[2] = {fd_data, fd_index};
        ok = journal->sync_taken(batch_.journal, batch_.originals, fds);
        // The data file's pages go to the disk while the rest of the batch
        // is being written, unless the owner is waiting for the batch.
        KvWritebackRuns runs(fd_data);
        for (int f = 0; ok && f < 2; f++) {
            for (const auto& [at, bytes] : batch_.writes[f]) {
                if (sys_pwrite(fds[f], bytes.data, bytes.size, at) != int64_t(bytes.size)) {
                    ok = false;
                    break;
                }
                if (f == KVJ_DATA && !hurry_.load(std::memory_order_relaxed)) runs.wrote(at, at + bytes.size);
            }
        }
        if (ok && !hurry_.load(std::memory_order_relaxed)) runs.finish();
        if (!ok) {
            os_error_ = errno;
            error_code_ = error_for_os(errno, ERR_NO_DISK);
        }
    } catch (const std::bad_alloc&) {
        // The journal's buffers could not grow: the session fails, not the process.
        ok = false;
        os_error_ = ENOMEM;
        error_code_ = ERR_NO_MEMORY;
    }
    ok_ = ok;
    done_.store(true, std::memory_order_release);
}

bool KvSpillWorker::wait() {
    if (!running_) return true;
    // The owner waits for the writes alone: what is left to hand to the
    // disk goes with the owner's next sync, behind its journal records.
    hurry_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
    running_ = false;
    return ok_;
}
