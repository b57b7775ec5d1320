// A read cache over one open file: a few large windows of the file kept in
// memory, so that many small positioned reads cost few system calls.
//
// The cache belongs to whoever owns the file handle (a Korvel base's I/O
// object, the consistency checker); nothing in it is shared. It is only valid
// while the file cannot change behind its back (a Korvel base under its lock,
// or a file only this owner writes): the owner calls drop() whenever that may
// no longer hold, and patch() after writing bytes to the file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class FileReadCache {
public:
    explicit FileReadCache(int fd = -1);
    ~FileReadCache();
    FileReadCache(const FileReadCache&) = delete;
    FileReadCache& operator=(const FileReadCache&) = delete;

    // Serves later reads from `fd`, forgetting everything held.
    void reset(int fd);
    // Forgets the windows (the memory is kept for reuse).
    void drop();
    // Reads `count` bytes at `at`: the bytes placed (short only at the end of
    // the file), or -1 when the OS refuses. Windows are allocated when first
    // needed; without memory the read goes straight to the file.
    int64_t read(uint64_t at, void* buf, size_t count);
    // Reads of at least `bytes` that no window serves go straight into the
    // caller's buffer (by default half a window): for a file read mostly in
    // large pieces, whose windows would only cost memory and a copy.
    void set_direct(size_t bytes) { direct_ = bytes; }
    // A hint that bytes [at, at + n) will be read soon: when a held window
    // has them, their cache lines are asked for now, so that the read does
    // not wait for memory (a window read ahead was filled on another core).
    // Reads nothing from the file, changes nothing, never blocks.
    void prefetch(uint64_t at, size_t n) const;
    // Brings the held copy of bytes [at, at + n) up to date after the owner
    // wrote them to the file.
    void patch(uint64_t at, const void* src, size_t n);
    // While on, a file read in order is read ahead on a thread of the
    // cache's own: when a read misses less than a window behind the end of
    // a held window, a stream starts there that reads the following windows,
    // up to AHEAD_WINDOWS of them ahead of the owner, so that the system's
    // copy of the file overlaps the owner's work on the bytes. The thread
    // only reads into buffers of the cache; patch() and drop() wait for a
    // read in flight, so a byte the owner wrote is never lost under one.
    // drop() and reset() end the thread (it is started again when needed).
    // Nothing is read ahead while fault hooks are armed (sys_fault_armed),
    // so that they see every operation in order, nor when no thread can be
    // had. Off by default; turned on after the cache's first read it finds
    // no memory for it (the windows' memory is had then, for both).
    void set_read_ahead(bool on);
    // Windows filled from a read ahead so far (for tests and benchmarks).
    uint64_t windows_read_ahead() const { return read_ahead_hits_; }

private:
    static constexpr size_t WINDOW = 256 * 1024;
    // A few windows, so that the bytes a change touches again and again (the
    // base header, the frames around the scan, the free chain's tail) stay
    // held while a scan streams on through the file.
    static constexpr size_t WINDOWS = 4;
    // Windows a stream of reads in order may be read ahead.
    static constexpr size_t AHEAD_WINDOWS = 3;
    // A read no window serves that would fill at least half a window goes
    // straight into the caller's buffer: copying it would cost more than it saves.
    static constexpr size_t DIRECT = WINDOW / 2;

    struct Window {
        uint8_t* buf = nullptr;  // in arena_
        uint64_t start = 0;
        size_t len = 0;     // valid bytes in buf
        uint64_t used = 0;  // when last read from
    };

    Window* window_at(uint64_t pos);
    // Gives the windows their memory, one block for all; false without memory.
    bool allocate();
    Window* window_to_refill();

    struct Ahead;  // the read-ahead's thread and buffer
    // Asks for the window at `pos` to be read ahead (when allowed).
    void read_ahead_from(uint64_t pos);
    // Calls off a read ahead not begun, waits for one in flight, and
    // forgets what was read ahead.
    void discard_ahead();
    // Stops the read-ahead's thread.
    void stop_ahead();
    // True when a window is being read ahead or waits to be used.
    bool ahead_pending();
    // Fills `w` from the window read ahead when that holds `pos`.
    bool take_ahead(uint64_t pos, Window* w);

    int fd_;
    size_t direct_ = DIRECT;
    bool read_ahead_ = false;
    std::unique_ptr<Ahead> ahead_;
    uint64_t read_ahead_hits_ = 0;
    uint8_t* arena_ = nullptr;
    size_t arena_windows_ = 0;  // windows' worth of memory in arena_
    Window win_[WINDOWS];
    uint64_t clock_ = 0;
};
