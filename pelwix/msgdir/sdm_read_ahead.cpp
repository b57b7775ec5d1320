// Reading *.MSG files ahead of a sequential reader (see sdm_read_ahead.h).
#include "pelwix/msgdir/sdm_read_ahead.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

#include "pelwix/msgdir/sdm_driver.h"
#include "pelwix/sys_file.h"

bool SdmReadAhead::start(const char* dir_path, std::vector<uint16_t> numbers, size_t limit) {
    stop();
    if (numbers.empty()) return false;
    dir_fd_ = sys_open_dir(dir_path);
    if (dir_fd_ < 0) return false;
    numbers_ = std::move(numbers);
    next_ = 0;
    limit_ = limit;
    stopping_.store(false, std::memory_order_relaxed);
    try {
        for (size_t w = 0; w < WORKERS; ++w) workers_.emplace_back(&SdmReadAhead::work, this, w);
    } catch (const std::system_error&) {
        stop();
        return false;
    }
    return true;
}

void SdmReadAhead::drain() {
    for (auto& row : slots_) {
        for (Slot& slot : row) {
            if (slot.state.load(std::memory_order_acquire) == FILLED) {
                std::free(slot.data);
                slot.data = nullptr;
                slot.state.store(EMPTY, std::memory_order_release);
                slot.state.notify_all();
            }
        }
    }
}

void SdmReadAhead::stop() {
    if (workers_.empty() && dir_fd_ < 0) return;
    stopping_.store(true, std::memory_order_release);
    // A worker waits only for a slot to empty: emptying them all lets each
    // see the stop. What a worker fills meanwhile is freed after the join.
    drain();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    drain();
    if (dir_fd_ >= 0) sys_close(dir_fd_);
    dir_fd_ = -1;
    numbers_.clear();
    next_ = 0;
}

void SdmReadAhead::work(size_t worker) {
    for (size_t p = worker; p < numbers_.size(); p += WORKERS) {
        Slot& slot = slot_of(p);
        // The slot is free once the caller took position p - WORKERS * WINDOW.
        while (slot.state.load(std::memory_order_acquire) != EMPTY) {
            if (stopping_.load(std::memory_order_acquire)) return;
            slot.state.wait(FILLED, std::memory_order_acquire);
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        uint8_t* data = nullptr;
        size_t length = 0;
        // The names in the order the driver's own open tries them; the first
        // that is there is the file (a refused one is left to the caller).
        for (unsigned v = 0; v < SDM_CASE_VARIANTS; ++v) {
            char name[SDM_NAME_ROOM];
            sdm_base_name(numbers_[p], v, name);
            if (sys_read_file_at(dir_fd_, name, limit_, &data, &length) == 0 || errno != ENOENT) break;
        }
        slot.data = data;
        slot.length = length;
        slot.state.store(FILLED, std::memory_order_release);
        slot.state.notify_all();
    }
}

bool SdmReadAhead::take(uint16_t msgno, uint8_t** data, size_t* length) {
    if (!active()) return false;
    // Numbers the caller passed over are dropped, unless there are many.
    size_t skip = 0;
    while (next_ + skip < numbers_.size() && numbers_[next_ + skip] < msgno) ++skip;
    if (next_ + skip == numbers_.size() || skip > WINDOW) {
        stop();
        return false;
    }
    if (numbers_[next_ + skip] != msgno) return false;
    for (size_t i = 0; i <= skip; ++i) {
        Slot& slot = slot_of(next_);
        while (slot.state.load(std::memory_order_acquire) != FILLED) slot.state.wait(EMPTY, std::memory_order_acquire);
        uint8_t* got = slot.data;
        const size_t got_length = slot.length;
        slot.data = nullptr;
        slot.state.store(EMPTY, std::memory_order_release);
        slot.state.notify_all();
        ++next_;
        if (i < skip) {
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
    if (sd && sd->pReadAhead) sd->pReadAhead->stop();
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
    // A second message in number order starts reading the rest ahead.
    if (last == 0 || msgno != sdm_table_next(area, last) || sys_fault_armed()) return false;
    std::vector<uint16_t> numbers;
    try {
        for (uint16_t n = sdm_table_next(area, msgno); n != 0; n = sdm_table_next(area, n)) numbers.push_back(n);
        if (numbers.size() < MIN_RUN) return false;
        if (!ahead) ahead = sd->pReadAhead = new SdmReadAhead;
    } catch (const std::bad_alloc&) {
        return false;  // no read-ahead: the files are read as they are opened
    }
    // A file is read ahead when one read takes it whole.
    ahead->start(sd->achPath, std::move(numbers), 0xFFFF);
    return false;
}
