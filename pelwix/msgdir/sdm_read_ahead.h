// Reading the message files of a *.MSG area ahead of a caller that opens
// them one after the other (a scan): worker threads open, read and close
// the next files while the caller works on the current one, so that the
// system calls of many small files run beside the caller's own work.
//
// The caller never waits for a worker that has not started on the file it
// wants: it reads that file itself, and the worker skips it. So on a busy
// machine, where the workers get little processor time, the caller is not
// held up by them; it pays only for handing files over between threads.
//
// The worker threads only read files; the caller keeps the area's number
// table and every decision. A file the workers could not read whole (gone,
// refused, longer than a single read takes, no memory) is not reported
// here: the caller opens it itself, as it would without read-ahead, and so
// meets the same error in the same way.
//
// What a worker read may be a little older than the moment the caller asks
// for it: at most WINDOW files ahead of the caller. The driver reads ahead
// only in sequential reading and stops it (stop()) whenever the area's
// files or table change through it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

class SdmReadAhead {
public:
    // Files read ahead of the caller at most. A worker that reached the end
    // of the window rests until the caller has taken half of it.
    static constexpr size_t WINDOW = 64;
    // Worker threads at most, and no more than there are processors. The
    // caller reads the files no worker has started on, so a worker that
    // gets no processor time costs little.
    static constexpr size_t MAX_WORKERS = 2;

    SdmReadAhead() = default;
    SdmReadAhead(const SdmReadAhead&) = delete;
    SdmReadAhead& operator=(const SdmReadAhead&) = delete;
    ~SdmReadAhead() { stop(); }

    // Starts reading the files of `numbers` (ascending message numbers) in
    // the directory `dir_path` ahead; files longer than `limit` bytes are
    // left to the caller. Stops a read-ahead still running first. False
    // (nothing running) when the directory, memory or a thread cannot be had.
    bool start(const char* dir_path, std::vector<uint16_t> numbers, size_t limit);
    // Stops the workers and frees whatever they read that was not taken.
    void stop();
    bool active() const { return !workers_.empty(); }
    // Set when a start failed: the area's files are then read as they are
    // opened, and no new start is tried until the read-ahead is stopped.
    bool given_up = false;

    // The file of message `msgno` when it is the next one in line or one
    // shortly after it (the files before it are passed over): true with
    // *data (std::malloc memory, the caller's to std::free) and *length.
    // False when the caller must read the file itself: a number out of line,
    // a file no worker had started on (the workers then skip it), or one
    // the workers could not read. A number far past the line stops the
    // read-ahead.
    bool take(uint16_t msgno, uint8_t** data, size_t* length);

private:
    // The state of each position in numbers_.
    enum : uint8_t { UNTOUCHED = 0, READING = 1, READ = 2, PASSED = 3 };
    struct Slot {  // what a worker read for position p, in slots_[p % WINDOW]
        uint8_t* data = nullptr;  // null: the worker could not read the file
        size_t length = 0;
    };
    void work(size_t worker, size_t count);
    // Marks position `p` passed by the caller and frees what was read for it.
    void pass(size_t p);
    // Waits until the worker reading position `p` is done.
    void wait_read(size_t p);

    std::vector<uint16_t> numbers_;
    std::unique_ptr<std::atomic<uint8_t>[]> state_;  // by position
    Slot slots_[WINDOW];
    std::atomic<uint32_t> next_{0};  // the position the caller takes next (written by the caller only)
    size_t limit_ = 0;
    int dir_fd_ = -1;
    // The value of next_ at which a resting worker wants to be woken
    // (NO_REST while none rests).
    static constexpr uint32_t NO_REST = UINT32_MAX;
    // The value of next_ while the workers are being stopped.
    static constexpr uint32_t STOPPED = UINT32_MAX;
    std::atomic<uint32_t> wake_at_{NO_REST};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> workers_;
};
