// The entry points of the two storage drivers that the API core dispatches to.
#pragma once

#include <cstdint>

#include "pelwix/pelwix.h"

// Sets last_error to `code` and last_os_error to the current errno: for a
// failure whose cause is the OS call that just failed, where `code` must be
// reported whatever the OS said. Where the OS's reason should choose the
// code, use set_os_failure(errno, fallback).
void set_os_error(uint16_t code);
// The library code for an OS call (open, read, write, sync, unlink...) that
// failed with OS error `err`, the one mapping of the library:
// ERR_NOT_FOUND for a missing file or directory (ENOENT, ENOTDIR),
// ERR_ACCESS for a refusal of the system (EACCES, EPERM, EROFS),
// ERR_BAD_ARG for a path too long (ENAMETOOLONG),
// ERR_NO_DISK for a lack of room (ENOSPC, EDQUOT, EFBIG), ERR_IO for EIO,
// ERR_NO_MEMORY for ENOMEM, `fallback` for anything else (and for 0).
uint16_t error_for_os(int err, uint16_t fallback);
// Sets last_os_error to `err` and last_error to error_for_os(err, fallback).
void set_os_failure(int err, uint16_t fallback);

// Korvel bases: `path` is the base path without extension.
AreaHandle* kv_open_area(const char* path, AreaOpenMode mode, AreaType type);
bool kv_area_exists(const char* path);
// Closes every Korvel area still open (results ignored) and empties the list.
void kv_close_all();
// set_commit_gate for a Korvel area whose handle was checked.
int16_t kv_set_commit_gate(AreaHandle* area, CommitGate gate, void* context);
// rolled_back_sessions for a Korvel area whose handle was checked.
uint32_t kv_rolled_back_sessions(const AreaHandle* area);

// *.MSG areas: `path` is the area's directory.
AreaHandle* sdm_open_area(const char* path, AreaOpenMode mode, AreaType type);
