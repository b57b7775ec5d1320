// Reading *.MSG files ahead of a sequential reader (see sdm_read_ahead.h).
#include "pelwix/msgdir/sdm_read_ahead.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

#include "pelwix/msgdir/sdm_driver.h"
#include "pelwix/sys_file.h"

namespace {

// Reads the file of message `msgno` in the directory `dir_fd` whole; false
// when it cannot be had that way.
bool read_message_file(int dir_fd, uint16_t msgno, size_t limit, uint8_t** data, size_t* length) {
    // The names in the order the driver's own open tries them; the first
    // that is there is the file (a refused one is left to the caller).
    for (unsigned v = 0; v < SDM_CASE_VARIANTS; ++v) {
        char name[SDM_NAME_ROOM];
        sdm_base_name(msgno, v, name);
        if (sys_read_file_at(dir_fd, name, limit, data, length) == 0) return true;
        if (errno != ENOENT) return false;
    }
    return false;
}

}  // namespace

bool SdmReadAhead::start(const char* dir_path, std::vector<uint16_t> numbers, size_t limit) {
    stop();
    if (numbers.empty()) return false;
    state_.reset(new (std::nothrow) std::atomic<uint8_t>[numbers.size()]);
    if (!state_) return false;
    for (size_t p = 0; p < numbers.size(); ++p) state_[p].store(UNTOUCHED, std::memory_order_relaxed);
    dir_fd_ = sys_open_dir(dir_path);
    if (dir_fd_ < 0) {
        state_.reset();
        return false;
    }
    numbers_ = std::move(numbers);
    next_.store(0, std::memory_order_relaxed);
    limit_ = limit;
    stopping_.store(false, std::memory_order_relaxed);
    wake_at_.store(NO_REST, std::memory_order_relaxed);
    const unsigned processors = std::thread::hardware_concurrency();
    const size_t count = processors > MAX_WORKERS ? MAX_WORKERS : processors > 1 ? processors : 1;
    try {
        for (size_t w = 0; w < count; ++w) workers_.emplace_back(&SdmReadAhead::work, this, w, count);
    } catch (const std::system_error&) {
        stop();
        return false;
    }
    return true;
}

void SdmReadAhead::stop() {
    if (workers_.empty() && dir_fd_ < 0) return;
    stopping_.store(true, std::memory_order_seq_cst);
    // A resting worker sleeps until next_ changes: a value it cannot be
    // waiting for wakes it (a notification alone would not).
    next_.store(STOPPED, std::memory_order_seq_cst);
    next_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    for (Slot& slot : slots_) {
        std::free(slot.data);
        slot = Slot{};
    }
    if (dir_fd_ >= 0) sys_close(dir_fd_);
    dir_fd_ = -1;
    numbers_.clear();
    state_.reset();
    next_.store(0, std::memory_order_relaxed);
}

void SdmReadAhead::work(size_t worker, size_t count) {
    for (size_t p = worker; p < numbers_.size(); p += count) {
        // Slot p % WINDOW is free once the caller has passed p - WINDOW.
        for (;;) {
            if (stopping_.load(std::memory_order_acquire)) return;
            uint32_t next = next_.load(std::memory_order_seq_cst);
            if (p < size_t(next) + WINDOW) break;
            // Rest until half the window is free again, so that one wake-up
            // serves many files.
            const uint32_t resume = uint32_t(p - WINDOW / 2 + 1);
            for (;;) {
                // The earliest wake-up any resting worker asked for.
                uint32_t asked = wake_at_.load(std::memory_order_seq_cst);
                while (resume < asked && !wake_at_.compare_exchange_weak(asked, resume, std::memory_order_seq_cst)) {
                }
                next = next_.load(std::memory_order_seq_cst);
                if (next >= resume || stopping_.load(std::memory_order_acquire)) break;
                next_.wait(next, std::memory_order_seq_cst);
            }
        }
        // Positions the caller has passed meanwhile are not worth a look.
        const size_t next = next_.load(std::memory_order_acquire);
        if (p < next) p += (next - p + count - 1) / count * count;
        if (p >= numbers_.size()) return;
        uint8_t untouched = UNTOUCHED;
        // The caller reads a file itself when it gets there first.
        if (!state_[p].compare_exchange_strong(untouched, READING, std::memory_order_acq_rel)) continue;
        Slot& slot = slots_[p % WINDOW];
        if (!read_message_file(dir_fd_, numbers_[p], limit_, &slot.data, &slot.length)) slot = Slot{};
        state_[p].store(READ, std::memory_order_release);
        state_[p].notify_all();
    }
}

void SdmReadAhead::wait_read(size_t p) {
    // A worker is in the middle of one small file: a short spin mostly
    // suffices; a worker that lost its processor is waited for asleep.
    for (int spin = 0; spin < 256; ++spin) {
        if (state_[p].load(std::memory_order_acquire) == READ) return;
    }
    while (state_[p].load(std::memory_order_acquire) != READ) state_[p].wait(READING, std::memory_order_acquire);
}

void SdmReadAhead::pass(size_t p) {
    state_[p].store(PASSED, std::memory_order_relaxed);
    next_.store(uint32_t(p + 1), std::memory_order_seq_cst);
    // Only the value a resting worker waits for wakes it.
    if (wake_at_.load(std::memory_order_seq_cst) <= uint32_t(p + 1)) {
        wake_at_.store(NO_REST, std::memory_order_relaxed);
        next_.notify_all();
    }
}

bool SdmReadAhead::take(uint16_t msgno, uint8_t** data, size_t* length) {
    if (!active()) return false;
    // Numbers the caller passed over are dropped, unless there are many.
    const size_t first = next_.load(std::memory_order_relaxed);
    size_t at = first;
    while (at < numbers_.size() && numbers_[at] < msgno) ++at;
    if (at == numbers_.size() || at - first > WINDOW) {
        stop();
        return false;
    }
    if (numbers_[at] != msgno) return false;
    for (size_t p = first; p <= at; ++p) {
        uint8_t state = UNTOUCHED;
        if (state_[p].compare_exchange_strong(state, PASSED, std::memory_order_acq_rel)) {
            // No worker started on it: read here, now.
            pass(p);
            if (p == at) return read_message_file(dir_fd_, msgno, limit_, data, length);
            continue;
        }
        if (state == READING) wait_read(p);
        Slot& slot = slots_[p % WINDOW];
        uint8_t* got = slot.data;
        const size_t got_length = slot.length;
        slot = Slot{};
        pass(p);
        if (p < at) {
            std::free(got);
            continue;
        }
        if (!got) return false;
        *data = got;
        *length = got_length;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The driver's side.

namespace {

// Files read ahead are worth a thread only for a run of this many at least.
constexpr size_t MIN_RUN = 8;

}  // namespace

void sdm_stop_read_ahead(SdmData* sd) {
    if (sd && sd->pReadAhead) {
        sd->pReadAhead->stop();
        sd->pReadAhead->given_up = false;
    }
}

bool sdm_read_ahead_take(AreaHandle* area, uint16_t msgno, uint8_t** data, size_t* length) {
    SdmData* sd = sdm_data(area);
    const uint16_t last = sd->wLastRead;
    sd->wLastRead = msgno;
    SdmReadAhead* ahead = sd->pReadAhead;
    if (ahead && ahead->active()) {
        // Armed test hooks must see every file operation on this thread.
        if (sys_fault_armed()) {
            ahead->stop();
            return false;
        }
        return ahead->take(msgno, data, length);
    }
    // A second message in number order starts reading the rest ahead; after
    // a failed start the rest is not walked again for every message.
    if (last == 0 || msgno != sdm_table_next(area, last) || sys_fault_armed()) return false;
    if (ahead && ahead->given_up) return false;
    std::vector<uint16_t> numbers;
    try {
        for (uint16_t n = sdm_table_next(area, msgno); n != 0; n = sdm_table_next(area, n)) numbers.push_back(n);
        if (numbers.size() < MIN_RUN) return false;
        if (!ahead) ahead = sd->pReadAhead = new SdmReadAhead;
    } catch (const std::bad_alloc&) {
        return false;  // no read-ahead: the files are read as they are opened
    }
    // A file is read ahead when one read takes it whole.
    ahead->given_up = !ahead->start(sd->achPath, std::move(numbers), 0xFFFF);
    return false;
}
