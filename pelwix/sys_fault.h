// Test hooks of the platform layer: crash and error injection at any I/O
// operation, and a trace of the order of operations. Never armed in normal
// use; when disarmed each hook costs one atomic load per operation.
//
// Every write, length change, sync (of a file or a directory), unlink,
// rename and creating or truncating open of the library goes through
// sys_file.cpp, which asks sys_fault_before() first. Allocations of working
// memory whose failure the library handles ask sys_alloc_fault().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Kinds of operation, for sys_fault_fail and the trace.
enum : unsigned {
    SYS_OP_WRITE = 1,    // a write of bytes to a file
    SYS_OP_LENGTH = 2,   // a file cut or extended
    SYS_OP_SYNC = 4,     // fsync of a file, or of a directory (sys_fsync_dir_of)
    SYS_OP_UNLINK = 8,
    SYS_OP_RENAME = 16,  // a rename, or a further name given to a file (sys_link)
    SYS_OP_OPEN = 32,    // an open that creates or truncates a file
    SYS_OP_ALLOC = 64,   // an allocation checked with sys_alloc_fault()
    SYS_OP_READ = 128,   // a read of a file (sys_pread)
    SYS_OP_ALL = 255,
};

// Crash injection. Once armed with k > 0, the k-th write, length change or
// sync after arming ends the process with _exit(SYS_FAULT_EXIT) instead of
// completing: a write of more than one byte stores its first half before the
// process ends, so torn writes are exercised too. Arming with 0 disarms.
// sys_fault_ops() counts the writes, length changes and syncs since the last
// arming (also when disarmed), so a test can learn how many crash points a
// session has.
constexpr int SYS_FAULT_EXIT = 86;
void sys_fault_arm(uint64_t k);
uint64_t sys_fault_ops();

// Error injection. After sys_fault_fail(k, err, kinds), the k-th operation
// of one of `kinds` fails with errno `err` and does nothing (no byte is
// written, no file removed); with `sticky`, every later operation of those
// kinds fails too, as on a disk that stays full. k = 0 disarms.
// sys_fault_fail_ops() counts the operations of the armed kinds since the
// last sys_fault_fail call, so a test can learn how many failure points an
// operation has. Independent of the crash injection above.
void sys_fault_fail(uint64_t k, int err, unsigned kinds = SYS_OP_ALL, bool sticky = false);
uint64_t sys_fault_fail_ops();
// True when an injected allocation failure is due now (SYS_OP_ALLOC): the
// caller then behaves as if its allocation had failed.
bool sys_alloc_fault();

// True while crash or error injection or the trace is armed: work that
// would run file operations on a thread of its own (reading ahead) is not
// started then, so that the armed hooks count and see every operation in
// the order the caller makes them.
bool sys_fault_armed();

// Trace of operations, for tests that assert their order. While tracing,
// every operation of the kinds above except reads and allocations is
// recorded as it is about to be carried out (a failed injected one is not).
struct SysTraceEvent {
    unsigned op;        // one SYS_OP_ value
    std::string path;   // the file (for a directory sync: the directory); rename: the target
    uint64_t offset;    // writes: where; length changes: the new length; else 0
    uint64_t length;    // writes: how many bytes; else 0
};
void sys_trace_start();
// Stops tracing and returns what was recorded, oldest first.
std::vector<SysTraceEvent> sys_trace_stop();

// For the platform layer itself: called right before an operation of kind
// `op` on the file `fd` (or, with fd < 0, the file `path`). Returns 0 to go
// on, 1 when the process must end now (sys_file.cpp completes half a write
// first), -1 when the operation must fail (errno is set).
int sys_fault_before(unsigned op, int fd, const char* path, uint64_t offset = 0, uint64_t length = 0);
[[noreturn]] void sys_fault_exit();
