// Windowed read cache over one file (see read_cache.h).
#include "pelwix/read_cache.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "pelwix/sys_fault.h"
#include "pelwix/sys_file.h"

// The read-ahead: a stream of windows read in order into a ring of buffers.
// The owner's thread starts a stream at a position; the worker then reads
// window after window while a buffer is free, and the owner takes the
// filled ones in order. A slot's buffer belongs to the worker only while it
// is being read into. Calling a stream off bumps `stream`, so that a read
// still in flight when it ends is thrown away.
struct FileReadCache::Ahead {
    struct Slot {
        enum State { FREE, READING, FILLED } state = FREE;
        uint8_t* buf = nullptr;  // a window's worth of the arena
        uint64_t start = 0;
        int64_t got = 0;  // bytes read; -1 when the read failed
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::thread worker;
    bool quit = false;
    bool streaming = false;  // the worker goes on reading while a slot is free
    uint64_t stream = 0;     // bumped when a stream is called off
    int fd = -1;
    uint64_t next = 0;  // where the stream reads next
    Slot slots[AHEAD_WINDOWS];

    Slot* free_slot() {
        for (Slot& s : slots)
            if (s.state == Slot::FREE) return &s;
        return nullptr;
    }
    bool reading() const {
        for (const Slot& s : slots)
            if (s.state == Slot::READING) return true;
        return false;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return quit || (streaming && free_slot()); });
            if (quit) return;
            Slot* slot = free_slot();
            slot->state = Slot::READING;
            slot->start = next;
            const uint64_t mine = stream;
            const int file = fd;
            uint8_t* const into = slot->buf;
            const uint64_t at = next;
            next += WINDOW;
            lock.unlock();
            int64_t n = sys_pread(file, into, WINDOW, at);
            lock.lock();
            if (mine != stream) {
                slot->state = Slot::FREE;  // the stream was called off meanwhile
            } else {
                slot->state = Slot::FILLED;
                slot->got = n;
                // A short read ends the stream: the end of the file, or a failure.
                if (n < int64_t(WINDOW)) streaming = false;
            }
            changed.notify_all();
        }
    }
};

FileReadCache::FileReadCache(int fd) : fd_(fd) {}

FileReadCache::~FileReadCache() {
    stop_ahead();
    sys_free_large(arena_, arena_windows_ * WINDOW);
}

bool FileReadCache::allocate() {
    if (!arena_) {
        // With the read-ahead on, windows more than the cache holds: those
        // being read ahead.
        const size_t windows = WINDOWS + (read_ahead_ ? AHEAD_WINDOWS : 0);
        arena_ = static_cast<uint8_t*>(sys_alloc_large(windows * WINDOW));
        if (!arena_) return false;
        arena_windows_ = windows;
        for (size_t i = 0; i < WINDOWS; i++) win_[i].buf = arena_ + i * WINDOW;
    }
    return true;
}

void FileReadCache::reset(int fd) {
    drop();
    fd_ = fd;
}

void FileReadCache::drop() {
    stop_ahead();
    for (Window& w : win_) w.len = 0;
}

void FileReadCache::set_read_ahead(bool on) {
    if (!on) stop_ahead();
    read_ahead_ = on;
}

void FileReadCache::stop_ahead() {
    if (!ahead_) return;
    {
        std::lock_guard<std::mutex> lock(ahead_->mutex);
        ahead_->quit = true;
    }
    ahead_->changed.notify_all();
    if (ahead_->worker.joinable()) ahead_->worker.join();
    ahead_->quit = false;
    ahead_->streaming = false;
    ahead_->stream++;
    for (Ahead::Slot& slot : ahead_->slots) slot.state = Ahead::Slot::FREE;
}

void FileReadCache::discard_ahead() {
    if (!ahead_ || !ahead_->worker.joinable()) return;
    std::unique_lock<std::mutex> lock(ahead_->mutex);
    ahead_->streaming = false;
    ahead_->stream++;
    ahead_->changed.wait(lock, [this] { return !ahead_->reading(); });
    for (Ahead::Slot& slot : ahead_->slots) slot.state = Ahead::Slot::FREE;
}

void FileReadCache::read_ahead_from(uint64_t pos) {
    // (A cache whose memory was had before the read-ahead was turned on has no room for it.)
    if (!read_ahead_ || sys_fault_armed() || !allocate() || arena_windows_ == WINDOWS) return;
    try {
        if (!ahead_) {
            ahead_ = std::make_unique<Ahead>();
            for (size_t i = 0; i < AHEAD_WINDOWS; i++) ahead_->slots[i].buf = arena_ + (WINDOWS + i) * WINDOW;
        }
        if (!ahead_->worker.joinable()) ahead_->worker = std::thread(&Ahead::run, ahead_.get());
    } catch (const std::bad_alloc&) {
        read_ahead_ = false;
        return;
    } catch (const std::system_error&) {
        read_ahead_ = false;
        return;
    }
    discard_ahead();
    {
        std::lock_guard<std::mutex> lock(ahead_->mutex);
        ahead_->fd = fd_;
        ahead_->next = pos;
        ahead_->streaming = true;
    }
    ahead_->changed.notify_all();
}

bool FileReadCache::take_ahead(uint64_t pos, Window* w) {
    if (!ahead_ || !ahead_->worker.joinable()) return false;
    std::unique_lock<std::mutex> lock(ahead_->mutex);
    Ahead& a = *ahead_;
    // The window holding `pos` is filled, being read, or (the stream going
    // on) the one the worker reads next.
    auto holds = [pos](const Ahead::Slot& s) {
        return s.state != Ahead::Slot::FREE && pos >= s.start && pos - s.start < WINDOW;
    };
    for (;;) {
        // Windows of the stream wholly before `pos` were skipped: their
        // buffers go back to the worker.
        for (Ahead::Slot& s : a.slots) {
            if (s.state == Ahead::Slot::FILLED && s.start < pos && pos - s.start >= WINDOW) {
                s.state = Ahead::Slot::FREE;
                a.changed.notify_all();
            }
        }
        Ahead::Slot* found = nullptr;
        bool coming = a.streaming && pos >= a.next && pos - a.next < WINDOW;
        for (Ahead::Slot& s : a.slots) {
            if (s.state == Ahead::Slot::READING && holds(s)) coming = true;
            if (s.state == Ahead::Slot::FILLED && holds(s)) found = &s;
        }
        if (found) {
            found->state = Ahead::Slot::FREE;
            a.changed.notify_all();
            // A failed or short read is done again by the caller, which
            // reports what the file holds there.
            if (found->got <= 0 || pos - found->start >= uint64_t(found->got)) return false;
            std::swap(w->buf, found->buf);
            w->start = found->start;
            w->len = size_t(found->got);
            read_ahead_hits_++;
            return true;
        }
        if (!coming) return false;
        a.changed.wait(lock);
    }
}

bool FileReadCache::ahead_pending() {
    if (!ahead_ || !ahead_->worker.joinable()) return false;
    std::lock_guard<std::mutex> lock(ahead_->mutex);
    if (ahead_->streaming) return true;
    for (const Ahead::Slot& s : ahead_->slots)
        if (s.state != Ahead::Slot::FREE) return true;
    return false;
}

FileReadCache::Window* FileReadCache::window_at(uint64_t pos) {
    for (Window& w : win_) {
        if (w.len && pos >= w.start && pos < w.start + w.len) return &w;
    }
    return nullptr;
}

void FileReadCache::prefetch(uint64_t at, size_t n) const {
    for (const Window& w : win_) {
        if (w.len == 0 || at < w.start || at >= w.start + w.len) continue;
        const uint8_t* p = w.buf + (at - w.start);
        const uint8_t* end = p + std::min<uint64_t>(n, w.start + w.len - at);
        for (; p < end; p += 64) __builtin_prefetch(p);
        return;
    }
}

// An empty window, else the one read least recently.
FileReadCache::Window* FileReadCache::window_to_refill() {
    Window* pick = &win_[0];
    for (Window& w : win_) {
        if (w.len == 0) return &w;
        if (w.used < pick->used) pick = &w;
    }
    return pick;
}

int64_t FileReadCache::read(uint64_t at, void* buf, size_t count) {
    uint8_t* dst = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < count) {
        uint64_t pos = at + done;
        if (Window* w = window_at(pos)) {
            size_t n = std::min(count - done, size_t(w->start + w->len - pos));
            std::memcpy(dst + done, w->buf + (pos - w->start), n);
            w->used = ++clock_;
            done += n;
            continue;
        }
        size_t rest = count - done;
        Window* w = rest >= direct_ ? nullptr : window_to_refill();
        if (w && !allocate()) w = nullptr;
        if (!w) {
            int64_t n = sys_pread(fd_, dst + done, rest, pos);
            if (n < 0) return -1;
            done += size_t(n);
            break;
        }
        // A read in order goes on less than a window behind where a held
        // window ends (a scan of headers skips the bodies between).
        bool in_order = false;
        for (const Window& h : win_)
            if (h.len && pos >= h.start + h.len && pos - (h.start + h.len) < WINDOW) in_order = true;
        const bool taken = take_ahead(pos, w);
        if (!taken) {
            int64_t n = sys_pread(fd_, w->buf, WINDOW, pos);
            if (n < 0) {
                w->len = 0;
                return -1;
            }
            w->start = pos;
            w->len = size_t(n);
        }
        w->used = ++clock_;
        if (w->len == 0) break;  // end of file
        // A read in order that the stream did not serve starts one behind
        // this window, unless a stream is on (it goes on by itself).
        if (!taken && in_order && w->len == WINDOW && !ahead_pending()) read_ahead_from(w->start + w->len);
    }
    return int64_t(done);
}

void FileReadCache::patch(uint64_t at, const void* src, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    auto apply = [&](uint8_t* buf, uint64_t start, size_t len) {
        uint64_t from = std::max(at, start);
        uint64_t to = std::min(at + n, start + len);
        if (from < to) std::memcpy(buf + (from - start), s + (from - at), size_t(to - from));
    };
    for (Window& w : win_)
        if (w.len) apply(w.buf, w.start, w.len);
    // A window read ahead may hold the bytes as they were before the write:
    // once the reads in flight are over, the filled ones get them too.
    if (!ahead_ || !ahead_->worker.joinable()) return;
    std::unique_lock<std::mutex> lock(ahead_->mutex);
    ahead_->changed.wait(lock, [this] { return !ahead_->reading(); });
    for (Ahead::Slot& slot : ahead_->slots)
        if (slot.state == Ahead::Slot::FILLED && slot.got > 0) apply(slot.buf, slot.start, size_t(slot.got));
}
