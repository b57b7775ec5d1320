// The library's one door to the operating system (POSIX). Nothing else in
// pelwix/ calls the OS directly: file handles, directory search, locks, the
// clock and waiting all go through these routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "pelwix/pelwix.h"
#include "pelwix/sys_fault.h"

// ---------------------------------------------------------------------------
// Directory search.

constexpr uint16_t FA_READONLY = 0x01;
constexpr uint16_t FA_HIDDEN = 0x02;
constexpr uint16_t FA_SYSTEM = 0x04;
constexpr uint16_t FA_DIRECTORY = 0x10;
constexpr uint16_t FA_ARCHIVE = 0x20;

constexpr size_t FIND_NAME_MAX = 256;  // host file names, not 8.3

struct FindSearch;  // the search state behind the public fields

struct FindEntry {
    uint16_t attribute;
    DosStamp created;
    DosStamp accessed;
    DosStamp written;
    uint32_t size;
    char name[FIND_NAME_MAX];  // upper-cased, NUL-terminated
    FindSearch* search;
};

// The last path component of `pattern` may hold * and ? and matches names
// without regard to letter case. Mask 0 admits plain files only;
// FA_DIRECTORY admits directories too.
FindEntry* find_first(const char* pattern, uint16_t mask);
int find_next(FindEntry* entry);  // 0 = next entry filled; nonzero at the end (-1 for null)
void find_close(FindEntry* entry);

bool file_exists(const char* path);
bool dir_exists(const char* path);
// `text` must have room for one more character.
char* add_trailing_char(char* text, char c);
char* strip_trailing_char(char* text, char c);
void sort_words(uint16_t* table, size_t count);

// ---------------------------------------------------------------------------
// File handles (plain file descriptors, opened with O_CLOEXEC).

enum : unsigned {
    SYS_READ = 1,      // open for reading
    SYS_WRITE = 2,     // open for writing
    SYS_CREATE = 4,    // create when missing (mode 0666 less the umask)
    SYS_TRUNCATE = 8,  // cut to length 0
    SYS_EXCL = 16,     // fail when the file exists
    SYS_NOFOLLOW = 32, // fail when the last component of the path is a symbolic link
    SYS_PRIVATE = 64,  // a file created is readable and writable by its owner only (0600)
};

int sys_open(const char* path, unsigned flags);  // descriptor, or -1
int sys_close(int fd);  // see the locks below
// Returns the new position, or -1. whence: SEEK_SET, SEEK_CUR, SEEK_END.
int64_t sys_seek(int fd, int64_t offset, int whence);
int64_t sys_tell(int fd);
int64_t sys_file_size(int fd);  // -1 on error
int sys_unlink(const char* path);
// Renames `from` to `to`, replacing `to` in one step when it exists. 0 or -1.
int sys_rename(const char* from, const char* to);
// Gives the file `from` the further name `to`; fails (EEXIST) when `to`
// exists, so of two processes making the same file the first one wins. 0 or -1.
int sys_link(const char* from, const char* to);
int sys_mkdir(const char* path);

// Read or write at the current position; retried on EINTR. Bytes moved, or -1.
int raw_read(int fd, void* buf, uint16_t count);
int raw_write(int fd, const void* buf, uint16_t count);
int set_file_length(int fd, uint32_t length);  // 0, or -1 when the OS refuses

// Positioned transfers that leave the handle's position alone. All `count`
// bytes are moved unless the file ends (read) or the OS refuses; retried on
// EINTR. Bytes moved, or -1 when nothing could be moved.
int64_t sys_pread(int fd, void* buf, size_t count, uint64_t offset);
int64_t sys_pwrite(int fd, const void* buf, size_t count, uint64_t offset);
// Opens the directory `path` for sys_read_file_at: a descriptor, or -1.
int sys_open_dir(const char* path);
// Reads the whole file `name` (a plain name) of the directory `dir_fd` into
// memory from std::malloc, which the caller frees with std::free, in one
// read: 0 with *data and *length set, or -1 with errno set (EFBIG for a file
// of more than `limit` bytes). A read that gives fewer bytes than asked for
// is taken as the end of the file, as for any file here. May run on any
// thread. Not a fault point: callers that read ahead stay off while faults
// are armed (sys_fault_armed).
int sys_read_file_at(int dir_fd, const char* name, size_t limit, uint8_t** data, size_t* length);
// Calls `each` with every name in the directory `path` but "." and "..",
// in the directory's order, until it returns false. 0, or -1 with errno when
// the directory cannot be opened or read (also part way through).
int sys_list_dir(const char* path, bool (*each)(void* ctx, const char* name), void* ctx);
// The size of the file `name` (a plain name) of the directory `dir_fd`,
// symbolic links followed, when it is a regular file; -1 for anything else
// and for a name that cannot be looked at. May run on any thread.
int64_t sys_regular_size_at(int dir_fd, const char* name);
// Cuts or extends the file to `length` (extension reads as zeros). 0 or -1.
int sys_set_length(int fd, uint64_t length);
// Waits until the file's data and length (not its times) have reached the
// disk: 0, or -1. Works on a directory opened for reading too, which makes
// creations, renames and deletions within it durable.
int sys_fsync(int fd);
// Starts writing the file's changed pages to the disk and returns without
// waiting, so that a later sys_fsync has less left to wait for: those of the
// `len` bytes at `from`, or from `from` to the end when `len` is 0. Promises
// no durability; where the system has no such call it does nothing.
void sys_start_writeback(int fd, uint64_t from = 0, uint64_t len = 0);
// Forces the directory holding `path` to the disk, so that a file created in
// or removed from it stays created or removed after a power loss. 0 or -1.
int sys_fsync_dir_of(const char* path);

// Memory for a large buffer that lives long (a read cache's windows): zeroed,
// page aligned, backed by huge pages where the system offers them, so that
// the system hands it over in one step rather than page by page. Null when
// there is no memory. Freed with sys_free_large and the same size.
void* sys_alloc_large(size_t bytes);
void sys_free_large(void* block, size_t bytes);
// Asks the system to hand over now, in one step, the pages of a fresh block
// about to be filled, rather than one at a time as they are first touched.
// Only a hint: does nothing where the system cannot.
void sys_prefault(void* block, size_t bytes);

// Crash and error injection and the operation trace: see sys_fault.h.

// Byte-range locks, never blocking: 0 when taken, -1 when another process,
// or another descriptor (open of the file) of this process, holds the range.
// Open-file-description locks where the kernel has them; elsewhere
// process-owned locks with a table of the locks of each descriptor, by
// device and inode, that keeps the same exclusion between descriptors of
// one process (a descriptor closed while others hold locks on its file is
// kept open until they are released, since closing it would drop them).
int sys_lock(int fd, uint32_t offset, uint32_t length);
// A shared lock: any number of holders, but no sys_lock holder; allowed on a
// descriptor open for reading only.
int sys_lock_shared(int fd, uint32_t offset, uint32_t length);
int sys_unlock(int fd, uint32_t offset, uint32_t length);
// For tests: with `on`, locks are taken as where the kernel lacks
// open-file-description locks (the table above). Switch only while this
// process holds no lock.
void sys_force_process_locks(bool on);

// ---------------------------------------------------------------------------
// System.

int share_loaded();
unsigned sys_process_id();  // this process's id (for names of temporary files)  // nonzero: record locks are available
void delay_ms(uint16_t ms);  // sleeps, no busy wait
time_t sys_time();
void sys_localtime(time_t t, struct tm* out);
