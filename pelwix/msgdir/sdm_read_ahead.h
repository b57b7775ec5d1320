// Reading the message files of a *.MSG area ahead of a caller that opens
// them one after the other (a scan): worker threads open, measure, read and
// close the next files while the caller works on the current one, so that
// the system calls of many small files run beside the caller's own work
// instead of before it.
//
// The worker threads only read files; the caller keeps the area's number
// table and every decision. A file the workers could not read whole (gone,
// refused, longer than a single read takes, not a plain file, no memory) is
// not reported here: the caller opens it itself, as it would without read
// ahead, and so meets the same error in the same way.
//
// What a worker read may be a little older than the moment the caller asks
// for it: at most WINDOW files ahead of the caller. The driver reads ahead
// only in sequential reading and stops it (stop()) whenever the area's
// files or table change through it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

class SdmReadAhead {
public:
    // Files read ahead per worker at most.
    static constexpr size_t WINDOW = 32;
    static constexpr size_t WORKERS = 2;

    SdmReadAhead() = default;
    SdmReadAhead(const SdmReadAhead&) = delete;
    SdmReadAhead& operator=(const SdmReadAhead&) = delete;
    ~SdmReadAhead() { stop(); }

    // Starts reading the files of `numbers` (ascending message numbers) in
    // the directory `dir_path` ahead; files longer than `limit` bytes are
    // left to the caller. Stops a read-ahead still running first. False
    // (nothing running) when the directory or a thread cannot be had.
    bool start(const char* dir_path, std::vector<uint16_t> numbers, size_t limit);
    // Stops the workers and frees whatever they read that was not taken.
    void stop();
    bool active() const { return !workers_.empty(); }

    // The file of message `msgno`, when it is the next one the read-ahead
    // holds or one shortly after it (the files before it are dropped): true
    // with *data (std::malloc memory, the caller's to std::free) and
    // *length, waiting for the worker when needed. False when the caller
    // must read the file itself: a number out of line, or a file the
    // workers could not read. A number far past the line stops the
    // read-ahead.
    bool take(uint16_t msgno, uint8_t** data, size_t* length);

private:
    enum : int { EMPTY = 0, FILLED = 1 };
    struct Slot {
        std::atomic<int> state{EMPTY};
        uint8_t* data = nullptr;  // null: the worker could not read the file
        size_t length = 0;
    };
    void work(size_t worker);
    Slot& slot_of(size_t position) { return slots_[position % WORKERS][(position / WORKERS) % WINDOW]; }
    // Frees what the slots hold and marks them empty, waking waiting workers.
    void drain();

    std::vector<uint16_t> numbers_;
    size_t next_ = 0;  // the position in numbers_ the caller takes next
    size_t limit_ = 0;
    int dir_fd_ = -1;
    std::atomic<bool> stopping_{false};
    Slot slots_[WORKERS][WINDOW];
    std::vector<std::thread> workers_;
};
