// Background spill of a Korvel lock session (see kv_spill.h).
#include "pelwix/korvel/kv_spill.h"

#include <system_error>

#include "pelwix/sys_file.h"

KvSpillWorker::~KvSpillWorker() { wait(); }

void KvSpillWorker::start(KvJournalWriter& journal, const int fds[2]) {
    if (running_) wait();
    done_.store(false, std::memory_order_relaxed);
    ok_ = true;
    running_ = true;
    try {
        thread_ = std::thread(&KvSpillWorker::run, this, &journal, fds[KVJ_DATA], fds[KVJ_INDEX]);
    } catch (const std::system_error&) {
        run(&journal, fds[KVJ_DATA], fds[KVJ_INDEX]);  // no thread to be had: spill here and now
    }
}

void KvSpillWorker::run(KvJournalWriter* journal, int fd_data, int fd_index) {
    // The journal records protect the base bytes: they reach the disk first.
    const int fds[2] = {fd_data, fd_index};
    bool ok = journal->sync_taken(batch_.journal, batch_.originals, fds);
    for (int f = 0; ok && f < 2; f++) {
        for (const auto& [at, bytes] : batch_.writes[f]) {
            if (sys_pwrite(fds[f], bytes.data(), bytes.size(), at) != int64_t(bytes.size())) {
                ok = false;
                break;
            }
        }
    }
    // The commit's fsync then finds most of these pages written already.
    if (ok) sys_start_writeback(fd_data);
    ok_ = ok;
    done_.store(true, std::memory_order_release);
}

bool KvSpillWorker::wait() {
    if (!running_) return true;
    if (thread_.joinable()) thread_.join();
    running_ = false;
    return ok_;
}
