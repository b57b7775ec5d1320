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

// One window read ahead. The owner's thread hands a position to the worker
// (WANTED), the worker reads into `buf` (RUNNING) and hands it back
// (READY); `buf` belongs to the worker only while RUNNING.
struct FileReadCache::Ahead {
    enum State { IDLE, WANTED, RUNNING, READY };
    std::mutex mutex;
    std::condition_variable changed;
    std::thread worker;
    State state = IDLE;
    bool quit = false;
    int fd = -1;
    uint8_t* buf = nullptr;  // a window's worth of the arena
    uint64_t start = 0;
    int64_t got = 0;  // bytes read; -1 when the read failed

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return quit || state == WANTED; });
            if (quit) return;
            state = RUNNING;
            const int file = fd;
            uint8_t* const into = buf;
            const uint64_t at = start;
            lock.unlock();
            int64_t n = sys_pread(file, into, WINDOW, at);
            lock.lock();
            got = n;
            state = READY;
            changed.notify_all();
        }
    }
};

FileReadCache::FileReadCache(int fd) : fd_(fd) {}

FileReadCache::~FileReadCache() {
    stop_ahead();
    sys_free_large(arena_, (WINDOWS + 1) * WINDOW);
}

bool FileReadCache::allocate() {
    if (!arena_) {
        // One window more than the cache holds: the one being read ahead.
        arena_ = static_cast<uint8_t*>(sys_alloc_large((WINDOWS + 1) * WINDOW));
        if (!arena_) return false;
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
    ahead_->state = Ahead::IDLE;
}

void FileReadCache::discard_ahead() {
    if (!ahead_ || !ahead_->worker.joinable()) return;
    std::unique_lock<std::mutex> lock(ahead_->mutex);
    if (ahead_->state == Ahead::WANTED) ahead_->state = Ahead::IDLE;  // not begun: called off
    ahead_->changed.wait(lock, [this] { return ahead_->state != Ahead::RUNNING; });
    ahead_->state = Ahead::IDLE;
}

void FileReadCache::read_ahead_from(uint64_t pos) {
    if (!read_ahead_ || sys_fault_armed() || !allocate()) return;
    try {
        if (!ahead_) {
            ahead_ = std::make_unique<Ahead>();
            ahead_->buf = arena_ + WINDOWS * WINDOW;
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
        ahead_->start = pos;
        ahead_->state = Ahead::WANTED;
    }
    ahead_->changed.notify_all();
}

bool FileReadCache::take_ahead(uint64_t pos, Window* w) {
    if (!ahead_ || !ahead_->worker.joinable()) return false;
    std::unique_lock<std::mutex> lock(ahead_->mutex);
    if (ahead_->state == Ahead::IDLE || pos < ahead_->start || pos - ahead_->start >= WINDOW) return false;
    ahead_->changed.wait(lock, [this] { return ahead_->state != Ahead::WANTED && ahead_->state != Ahead::RUNNING; });
    ahead_->state = Ahead::IDLE;
    // A failed or short read is done again by the caller, which reports
    // what the file holds there.
    if (ahead_->got <= 0 || pos - ahead_->start >= uint64_t(ahead_->got)) return false;
    std::swap(w->buf, ahead_->buf);
    w->start = ahead_->start;
    w->len = size_t(ahead_->got);
    read_ahead_hits_++;
    return true;
}

bool FileReadCache::ahead_pending() {
    if (!ahead_ || !ahead_->worker.joinable()) return false;
    std::lock_guard<std::mutex> lock(ahead_->mutex);
    return ahead_->state != Ahead::IDLE;
}

FileReadCache::Window* FileReadCache::window_at(uint64_t pos) {
    for (Window& w : win_) {
        if (w.len && pos >= w.start && pos < w.start + w.len) return &w;
    }
    return nullptr;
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
        // The window after one read ahead is read ahead in turn; another
        // read in order starts a read-ahead only when none waits to be used.
        if (w->len == WINDOW && (taken || (in_order && !ahead_pending()))) read_ahead_from(w->start + w->len);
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
    // once its read is over it gets them too.
    if (!ahead_ || !ahead_->worker.joinable()) return;
    std::unique_lock<std::mutex> lock(ahead_->mutex);
    ahead_->changed.wait(lock, [this] { return ahead_->state != Ahead::WANTED && ahead_->state != Ahead::RUNNING; });
    if (ahead_->state == Ahead::READY && ahead_->got > 0) apply(ahead_->buf, ahead_->start, size_t(ahead_->got));
}
