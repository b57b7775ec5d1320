// The platform layer on POSIX: every OS call of the library is made here.
#include "pelwix/sys_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "pelwix/ftsc_date.h"
#include "pelwix/sys_fault.h"

// ---------------------------------------------------------------------------
// Directory search.

struct FindSearch {
    DIR* dir = nullptr;     // null once the search has ended
    std::string dir_path;   // directory part of the pattern, with its '/' ("" = current)
    std::string name_pattern;
    uint16_t mask = 0;
};

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool has_wildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// '*' matches any run of characters, '?' any one; letters match regardless of
// case. "*.*" matches every name, dotted or not.
bool wild_match(const char* pat, const char* name) {
    if (std::strcmp(pat, "*.*") == 0) return true;
    const char* star = nullptr;  // last '*' seen in the pattern
    const char* resume = nullptr;  // name position where that '*' retries
    while (*name) {
        if (*pat == '*') {
            star = pat++;
            resume = name;
        } else if (*pat == '?' || (*pat && ascii_lower(*pat) == ascii_lower(*name))) {
            ++pat;
            ++name;
        } else if (star) {
            pat = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == '*') ++pat;
    return *pat == '\0';
}

uint16_t attributes_of(const char* name, const struct stat& st) {
    uint16_t attr = 0;
    if (S_ISDIR(st.st_mode))
        attr |= FA_DIRECTORY;
    else if (!S_ISREG(st.st_mode))
        attr |= FA_SYSTEM;  // devices, pipes, sockets: never plain files
    if (name[0] == '.') attr |= FA_HIDDEN;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attr |= FA_READONLY;
    return attr;
}

// Plain files always pass; hidden, system and directory entries only when the
// mask names their bit.
bool admitted(uint16_t attr, uint16_t mask) {
    return (attr & (FA_HIDDEN | FA_SYSTEM | FA_DIRECTORY) & ~mask) == 0;
}

void fill_entry(FindEntry& e, const char* name, const struct stat& st, uint16_t attr) {
    e.attribute = attr;
    struct tm tm;
    sys_localtime(st.st_mtime, &tm);
    tm_to_stamp(tm, e.written);
    e.created = e.written;
    e.accessed = e.written;
    e.size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size);
    size_t i = 0;
    for (; name[i] && i < FIND_NAME_MAX - 1; ++i) e.name[i] = ascii_upper(name[i]);
    e.name[i] = '\0';
}

// Reads on from the open directory to the next admitted match. False at the end.
bool scan_next(FindEntry& e) {
    FindSearch& s = *e.search;
    while (s.dir) {
        errno = 0;
        struct dirent* d = readdir(s.dir);
        if (!d) {
            closedir(s.dir);
            s.dir = nullptr;
            break;
        }
        const char* name = d->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (!wild_match(s.name_pattern.c_str(), name)) continue;
        struct stat st;
        if (fstatat(dirfd(s.dir), name, &st, 0) != 0) continue;  // gone meanwhile
        uint16_t attr = attributes_of(name, st);
        if (!admitted(attr, s.mask)) continue;
        fill_entry(e, name, st, attr);
        return true;
    }
    return false;
}

}  // namespace

FindEntry* find_first(const char* pattern, uint16_t mask) {
    if (!pattern) return nullptr;
    std::string pat(pattern);
    size_t slash = pat.rfind('/');
    std::string dir_path = slash == std::string::npos ? std::string() : pat.substr(0, slash + 1);
    std::string name_pattern = slash == std::string::npos ? pat : pat.substr(slash + 1);
    if (name_pattern.empty()) return nullptr;

    FindEntry* e = new (std::nothrow) FindEntry{};
    if (!e) return nullptr;
    e->search = new (std::nothrow) FindSearch{};
    if (!e->search) {
        delete e;
        return nullptr;
    }
    e->search->dir_path = dir_path;
    e->search->name_pattern = name_pattern;
    e->search->mask = mask;

    // An exact name is looked up directly; only when it is missing (or not
    // admitted) is the directory searched for the name in another case.
    if (!has_wildcards(name_pattern)) {
        struct stat st;
        if (stat(pattern, &st) == 0) {
            uint16_t attr = attributes_of(name_pattern.c_str(), st);
            if (admitted(attr, mask)) {
                fill_entry(*e, name_pattern.c_str(), st, attr);
                return e;
            }
        }
    }

    e->search->dir = opendir(dir_path.empty() ? "." : dir_path.c_str());
    if (!e->search->dir || !scan_next(*e)) {
        find_close(e);
        return nullptr;
    }
    return e;
}

int find_next(FindEntry* entry) {
    if (!entry || !entry->search) return -1;
    // Fill a copy so that the record keeps its last entry at the end.
    FindEntry next = *entry;
    if (!scan_next(next)) return 1;
    *entry = next;
    return 0;
}

void find_close(FindEntry* entry) {
    if (!entry) return;
    if (entry->search) {
        if (entry->search->dir) closedir(entry->search->dir);
        delete entry->search;
    }
    delete entry;
}

// Existence tests take the path exactly as given: a true answer means that
// the same path opens.
bool file_exists(const char* path) {
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool dir_exists(const char* path) {
    if (!path) return false;
    std::string copy(path);
    while (!copy.empty() && copy.back() == '/') copy.pop_back();
    if (copy.empty()) return true;  // the root, or the current directory for ""
    struct stat st;
    return stat(copy.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

char* add_trailing_char(char* text, char c) {
    if (!text) return text;
    size_t len = std::strlen(text);
    if (len == 0 || text[len - 1] != c) {
        text[len] = c;
        text[len + 1] = '\0';
    }
    return text;
}

char* strip_trailing_char(char* text, char c) {
    if (!text) return text;
    size_t len = std::strlen(text);
    if (len > 0 && text[len - 1] == c) text[len - 1] = '\0';
    return text;
}

void sort_words(uint16_t* table, size_t count) {
    if (table && count >= 2) std::sort(table, table + count);
}

// ---------------------------------------------------------------------------
// Large buffers.

namespace {

constexpr size_t HUGE_PAGE = size_t(2) << 20;

size_t large_size(size_t bytes) { return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }

}  // namespace

void* sys_alloc_large(size_t bytes) {
    if (bytes == 0) return nullptr;
    const size_t size = large_size(bytes);
    // Mapped one huge page too large, then trimmed to an aligned start.
    void* raw = mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    uintptr_t start = (reinterpret_cast<uintptr_t>(raw) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    size_t head = start - reinterpret_cast<uintptr_t>(raw);
    if (head) munmap(raw, head);
    if (HUGE_PAGE - head) munmap(reinterpret_cast<void*>(start + size), HUGE_PAGE - head);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(start);
}

void sys_free_large(void* block, size_t bytes) {
    if (block) munmap(block, large_size(bytes));
}

void sys_prefault(void* block, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    // Whole pages inside the block only: the pages at its edges may hold
    // other blocks, which must not be touched.
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t from = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)bytes;
#endif
}

// ---------------------------------------------------------------------------
// File handles.

namespace {

// Reads until `count` bytes or the end of the file. Bytes read, or -1.
ssize_t read_full(int fd, uint8_t* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, buf + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

// Writes all `count` bytes unless the OS refuses. Bytes written (short when
// the disk is full), or -1 when nothing could be written.
ssize_t write_full(int fd, const uint8_t* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, buf + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done ? ssize_t(done) : -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

ssize_t pwrite_full(int fd, const uint8_t* buf, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = pwrite(fd, buf + done, count - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done ? ssize_t(done) : -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

}  // namespace

int sys_open(const char* path, unsigned flags) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int oflags = O_CLOEXEC;
    if ((flags & SYS_READ) && (flags & SYS_WRITE))
        oflags |= O_RDWR;
    else if (flags & SYS_WRITE)
        oflags |= O_WRONLY;
    else
        oflags |= O_RDONLY;
    if (flags & SYS_CREATE) oflags |= O_CREAT;
    if (flags & SYS_TRUNCATE) oflags |= O_TRUNC;
    if (flags & SYS_EXCL) oflags |= O_EXCL | O_CREAT;
    if (flags & SYS_NOFOLLOW) oflags |= O_NOFOLLOW;
    if ((flags & (SYS_CREATE | SYS_TRUNCATE | SYS_EXCL)) && sys_fault_before(SYS_OP_OPEN, -1, path) < 0) return -1;
    int fd;
    do {
        fd = open(path, oflags, (flags & SYS_PRIVATE) ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int sys_open_dir(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int sys_read_file_at(int dir_fd, const char* name, size_t limit, uint8_t** data, size_t* length) {
    int fd;
    do {
        // Not blocking: a pipe put in a file's place must not stall the reader.
        fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // One read of one byte more than the limit: fewer bytes than asked for
    // means the file ended, so most files cost no more than open, read, close.
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(limit + 1));
    ssize_t got = -1;
    int err = ENOMEM;
    if (buf) {
        do {
            got = read(fd, buf, limit + 1);
        } while (got < 0 && errno == EINTR);
        err = got < 0 ? errno : size_t(got) > limit ? EFBIG : 0;
    }
    sys_close(fd);
    if (err != 0) {
        std::free(buf);
        errno = err;
        return -1;
    }
    // Shrunk to what it holds; where shrinking fails the block stays whole.
    if (void* fitted = std::realloc(buf, got ? size_t(got) : 1)) buf = static_cast<uint8_t*>(fitted);
    *data = buf;
    *length = size_t(got);
    return 0;
}

int sys_list_dir(const char* path, bool (*each)(void* ctx, const char* name), void* ctx) {
    DIR* dir = opendir(path);
    if (!dir) return -1;
    for (;;) {
        errno = 0;
        const struct dirent* d = readdir(dir);
        if (!d) break;
        const char* name = d->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (!each(ctx, name)) {
            errno = 0;
            break;
        }
    }
    const int err = errno;
    closedir(dir);
    errno = err;
    return err ? -1 : 0;
}

int64_t sys_regular_size_at(int dir_fd, const char* name) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return -1;
    return int64_t(st.st_size);
}

int64_t sys_seek(int fd, int64_t offset, int whence) { return lseek(fd, off_t(offset), whence); }

int64_t sys_tell(int fd) { return lseek(fd, 0, SEEK_CUR); }

int64_t sys_file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

int sys_unlink(const char* path) {
    if (!path) return -1;
    if (sys_fault_before(SYS_OP_UNLINK, -1, path) < 0) return -1;
    return unlink(path);
}

int sys_rename(const char* from, const char* to) {
    if (!from || !to) return -1;
    if (sys_fault_before(SYS_OP_RENAME, -1, to) < 0) return -1;
    return rename(from, to);
}
int sys_link(const char* from, const char* to) {
    if (!from || !to) return -1;
    if (sys_fault_before(SYS_OP_RENAME, -1, to) < 0) return -1;
    return link(from, to);
}
int sys_mkdir(const char* path) { return path ? mkdir(path, 0777) : -1; }

int raw_read(int fd, void* buf, uint16_t count) {
    if (count == 0) return 0;
    if (!buf) {
        errno = EFAULT;
        return -1;
    }
    if (sys_fault_before(SYS_OP_READ, fd, nullptr) < 0) return -1;
    return int(read_full(fd, static_cast<uint8_t*>(buf), count));
}

int raw_write(int fd, const void* buf, uint16_t count) {
    if (count && !buf) {
        errno = EFAULT;
        return -1;
    }
    const uint8_t* src = static_cast<const uint8_t*>(buf);
    if (count) {
        int act = sys_fault_before(SYS_OP_WRITE, fd, nullptr, 0, count);
        if (act < 0) return -1;
        if (act > 0) {
            write_full(fd, src, count / 2u);
            sys_fault_exit();
        }
    }
    return int(count ? write_full(fd, src, count) : 0);
}

int set_file_length(int fd, uint32_t length) { return sys_set_length(fd, length); }

int64_t sys_pread(int fd, void* buf, size_t count, uint64_t offset) {
    if (count == 0) return 0;
    if (!buf) {
        errno = EFAULT;
        return -1;
    }
    if (sys_fault_before(SYS_OP_READ, fd, nullptr, offset, count) < 0) return -1;
    uint8_t* dst = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, dst + done, count - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return int64_t(done);
}

int64_t sys_pwrite(int fd, const void* buf, size_t count, uint64_t offset) {
    if (count == 0) return 0;
    if (!buf) {
        errno = EFAULT;
        return -1;
    }
    const uint8_t* src = static_cast<const uint8_t*>(buf);
    int act = sys_fault_before(SYS_OP_WRITE, fd, nullptr, offset, count);
    if (act < 0) return -1;
    if (act > 0) {
        pwrite_full(fd, src, count / 2, offset);
        sys_fault_exit();
    }
    return pwrite_full(fd, src, count, offset);
}

int sys_set_length(int fd, uint64_t length) {
    int act = sys_fault_before(SYS_OP_LENGTH, fd, nullptr, length);
    if (act < 0) return -1;
    if (act > 0) sys_fault_exit();
    int rc;
    do {
        rc = ftruncate(fd, off_t(length));
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}

int sys_fsync(int fd) {
    int act = sys_fault_before(SYS_OP_SYNC, fd, nullptr);
    if (act < 0) return -1;
    if (act > 0) sys_fault_exit();
    int rc;
    do {
        rc = fdatasync(fd);  // data and length; the times need not be durable
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}

void sys_start_writeback(int fd, uint64_t from, uint64_t len) {
#ifdef SYNC_FILE_RANGE_WRITE
    sync_file_range(fd, off_t(from), off_t(len), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)from;
    (void)len;
#endif
}

int sys_fsync_dir_of(const char* path) {
    if (!path) return -1;
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
    int fd = sys_open(dir.c_str(), SYS_READ);
    if (fd < 0) return -1;
    int rc = sys_fsync(fd);
    close(fd);
    return rc;
}

// ---------------------------------------------------------------------------
// Byte-range locks.

namespace {

// Open-file-description locks belong to one open of a file, so two handles
// of one process exclude each other as two processes do. Where the kernel
// lacks them (F_OFD_SETLK turned down), the fallback, process-owned fcntl
// locks, gives no exclusion inside a process at all, and closing any
// descriptor of a file drops every lock the process holds on it. The
// fallback therefore keeps a table of the locks each descriptor holds,
// by device and inode: a lock that another descriptor of this process
// holds in a conflicting way is refused here; the process's lock with the
// system is released only when no descriptor still holds the range; and a
// descriptor closed while others of the same file hold locks is parked,
// open, until the last of those locks goes.
std::atomic<bool> ofd_locks_missing{false};

struct HeldLock {
    dev_t dev;
    ino_t ino;
    int fd;
    short type;  // F_RDLCK or F_WRLCK
    uint64_t from, to;  // [from, to)
};
struct ParkedFd {
    dev_t dev;
    ino_t ino;
    int fd;
};
std::mutex lock_table_mutex;
std::vector<HeldLock> held_locks;
std::vector<ParkedFd> parked_fds;

uint64_t range_end(uint32_t offset, uint32_t length) { return length ? uint64_t(offset) + length : UINT64_MAX; }

int system_lock(int fd, short type, uint32_t offset, uint32_t length, int cmd) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(length);
    int rc;
    do {
        rc = fcntl(fd, cmd, &fl);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}

bool same_file(const HeldLock& h, const struct stat& st) { return h.dev == st.st_dev && h.ino == st.st_ino; }

// Closes the parked descriptors of a file on which no lock is held any more.
// Called with the table's mutex held.
void close_parked(const struct stat& st) {
    for (const HeldLock& h : held_locks)
        if (same_file(h, st)) return;
    for (size_t i = 0; i < parked_fds.size();) {
        if (parked_fds[i].dev == st.st_dev && parked_fds[i].ino == st.st_ino) {
            close(parked_fds[i].fd);
            parked_fds[i] = parked_fds.back();
            parked_fds.pop_back();
        } else {
            i++;
        }
    }
}

// The fallback: process-owned locks and the table.
int process_lock(int fd, short type, uint32_t offset, uint32_t length) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    const uint64_t from = offset, to = range_end(offset, length);
    auto overlaps = [&](const HeldLock& h) { return same_file(h, st) && h.from < to && from < h.to; };
    std::lock_guard<std::mutex> hold(lock_table_mutex);
    if (type == F_UNLCK) {
        bool others = false;
        for (size_t i = 0; i < held_locks.size();) {
            if (overlaps(held_locks[i]) && held_locks[i].fd == fd) {
                held_locks[i] = held_locks.back();
                held_locks.pop_back();
                continue;
            }
            others = others || overlaps(held_locks[i]);
            i++;
        }
        // Another descriptor's lock on the range is the process's lock too.
        int rc = others ? 0 : system_lock(fd, F_UNLCK, offset, length, F_SETLK);
        close_parked(st);
        return rc;
    }
    for (const HeldLock& h : held_locks) {
        if (overlaps(h) && h.fd != fd && (type == F_WRLCK || h.type == F_WRLCK)) {
            errno = EAGAIN;
            return -1;
        }
    }
    if (system_lock(fd, type, offset, length, F_SETLK) != 0) return -1;
    for (HeldLock& h : held_locks) {
        if (h.fd == fd && same_file(h, st) && h.from == from && h.to == to) {
            h.type = type;
            return 0;
        }
    }
    try {
        held_locks.push_back(HeldLock{st.st_dev, st.st_ino, fd, type, from, to});
    } catch (const std::bad_alloc&) {
        // Untracked, the lock could be dropped under another handle: not taken.
        system_lock(fd, F_UNLCK, offset, length, F_SETLK);
        errno = ENOLCK;
        return -1;
    }
    return 0;
}

int set_lock(int fd, short type, uint32_t offset, uint32_t length) {
#ifdef F_OFD_SETLK
    if (!ofd_locks_missing.load()) {
        if (system_lock(fd, type, offset, length, F_OFD_SETLK) == 0) return 0;
        if (errno != EINVAL) return -1;
        ofd_locks_missing = true;
    }
#endif
    return process_lock(fd, type, offset, length);
}

}  // namespace

int sys_lock(int fd, uint32_t offset, uint32_t length) { return set_lock(fd, F_WRLCK, offset, length); }
int sys_lock_shared(int fd, uint32_t offset, uint32_t length) { return set_lock(fd, F_RDLCK, offset, length); }
int sys_unlock(int fd, uint32_t offset, uint32_t length) { return set_lock(fd, F_UNLCK, offset, length); }

void sys_force_process_locks(bool on) { ofd_locks_missing = on; }

int sys_close(int fd) {
    if (ofd_locks_missing.load()) {
        struct stat st;
        if (fstat(fd, &st) == 0) {
            std::lock_guard<std::mutex> hold(lock_table_mutex);
            bool others = false;
            for (size_t i = 0; i < held_locks.size();) {
                if (held_locks[i].fd == fd) {  // its own locks go with it
                    held_locks[i] = held_locks.back();
                    held_locks.pop_back();
                    continue;
                }
                others = others || same_file(held_locks[i], st);
                i++;
            }
            if (others) {
                // Closing it would drop the other handles' locks.
                try {
                    parked_fds.push_back(ParkedFd{st.st_dev, st.st_ino, fd});
                    return 0;
                } catch (const std::bad_alloc&) {
                }
            }
        }
    }
    return close(fd);
}

// ---------------------------------------------------------------------------
// System.

int share_loaded() { return 1; }

unsigned sys_process_id() { return unsigned(getpid()); }

void delay_ms(uint16_t ms) {
    struct timespec left = {ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

time_t sys_time() { return time(nullptr); }

void sys_localtime(time_t t, struct tm* out) {
    if (!out) return;
    if (!localtime_r(&t, out)) std::memset(out, 0, sizeof *out);
}
