// Crash and error injection and the operation trace of the platform layer
// (see sys_fault.h).
#include "pelwix/sys_fault.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

namespace {

// Atomic: a Korvel session's background spill works from a thread of its own.
std::atomic<uint64_t> crash_at{0};
std::atomic<uint64_t> crash_ops{0};

// Off while sys_fault_fail changes the settings below, and read first in fail_due, so a disarmed
// hook looks no further.
std::atomic<bool> fail_armed{false};
std::atomic<uint64_t> fail_at{0};
std::atomic<uint64_t> fail_ops{0};
std::atomic<int> fail_errno{0};
std::atomic<unsigned> fail_kinds{0};
std::atomic<bool> fail_sticky{false};

std::atomic<bool> tracing{false};
std::mutex trace_mutex;
std::vector<SysTraceEvent> trace_events;

// The callers of these kinds handle a result of 1 by ending the process; unlink, rename and open
// test only for a negative result.
constexpr unsigned CRASH_KINDS = SYS_OP_WRITE | SYS_OP_LENGTH | SYS_OP_SYNC;

std::string path_of_fd(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    // readlink adds no terminator, so the string is built from the returned length.
    if (n < 0) return "fd:" + std::to_string(fd);
    return std::string(target, size_t(n));
}

// True when the armed error is due for this operation (counted here).
bool fail_due(unsigned op) {
    // An operation of a kind not asked for is not counted.
    if (!fail_armed.load(std::memory_order_relaxed) || !(fail_kinds.load() & op)) return false;
    // Counting starts at 1: with fail_at 3 the third operation fails, and with sticky the fourth
    // and later ones too.
    uint64_t n = ++fail_ops;
    uint64_t at = fail_at.load();
    return n == at || (fail_sticky.load() && n > at);
}

}  // namespace

void sys_fault_arm(uint64_t k) {
    crash_at = k;
    crash_ops = 0;
}

uint64_t sys_fault_ops() { return crash_ops; }

void sys_fault_fail(uint64_t k, int err, unsigned kinds, bool sticky) {
    fail_armed = false;
    fail_at = k;
    fail_ops = 0;
    fail_errno = err;
    fail_kinds = kinds;
    fail_sticky = sticky;
    fail_armed = k != 0;
}

uint64_t sys_fault_fail_ops() { return fail_ops; }

// Asks fail_due directly, so an allocation is neither traced nor counted as a crash point.
bool sys_alloc_fault() { return fail_due(SYS_OP_ALLOC); }

bool sys_fault_armed() {
    return fail_armed.load(std::memory_order_relaxed) || crash_at.load(std::memory_order_relaxed) != 0 ||
           tracing.load(std::memory_order_relaxed);
}

void sys_trace_start() {
    std::lock_guard<std::mutex> hold(trace_mutex);
    trace_events.clear();
    tracing = true;
}

std::vector<SysTraceEvent> sys_trace_stop() {
    std::lock_guard<std::mutex> hold(trace_mutex);
    tracing = false;
    std::vector<SysTraceEvent> out;
    out.swap(trace_events);
    return out;
}

int sys_fault_before(unsigned op, int fd, const char* path, uint64_t offset, uint64_t length) {
    // Comes first: an operation failed here does not use up a crash point.
    if (fail_due(op)) {
        errno = fail_errno.load();
        return -1;
    }
    if (tracing.load(std::memory_order_relaxed) && op != SYS_OP_READ) {
        SysTraceEvent ev{op, fd >= 0 ? path_of_fd(fd) : std::string(path ? path : ""), offset, length};
        std::lock_guard<std::mutex> hold(trace_mutex);
        // Looked at again under the mutex, since sys_trace_stop may have taken the list meanwhile.
        if (tracing) trace_events.push_back(std::move(ev));
    }
    if (op & CRASH_KINDS) {
        // Armed with 2, a write, an unlink and a sync end at the sync.
        uint64_t n = ++crash_ops;
        uint64_t at = crash_at.load();
        if (at != 0 && n == at) return 1;
    }
    return 0;
}

// _exit runs no exit handlers and flushes no stdio buffers, much as in a real crash.
void sys_fault_exit() { _exit(SYS_FAULT_EXIT); }
