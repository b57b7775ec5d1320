// Windowed read cache over one file (see read_cache.h).
#include "pelwix/read_cache.h"

#include <algorithm>
#include <cstring>

#include "pelwix/sys_file.h"

FileReadCache::~FileReadCache() { sys_free_large(arena_, WINDOWS * WINDOW); }

bool FileReadCache::allocate() {
    if (!arena_) {
        arena_ = static_cast<uint8_t*>(sys_alloc_large(WINDOWS * WINDOW));
        if (!arena_) return false;
        for (size_t i = 0; i < WINDOWS; i++) win_[i].buf = arena_ + i * WINDOW;
    }
    return true;
}

void FileReadCache::reset(int fd) {
    fd_ = fd;
    drop();
}

void FileReadCache::drop() {
    for (Window& w : win_) w.len = 0;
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
        int64_t n = sys_pread(fd_, w->buf, WINDOW, pos);
        if (n < 0) {
            w->len = 0;
            return -1;
        }
        w->start = pos;
        w->len = size_t(n);
        if (n == 0) break;  // end of file
    }
    return int64_t(done);
}

void FileReadCache::patch(uint64_t at, const void* src, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (Window& w : win_) {
        if (w.len == 0) continue;
        uint64_t from = std::max(at, w.start);
        uint64_t to = std::min(at + n, w.start + w.len);
        if (from < to) std::memcpy(w.buf + (from - w.start), s + (from - at), size_t(to - from));
    }
}
