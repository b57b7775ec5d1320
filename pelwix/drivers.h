// The entry points of the two storage drivers that the API core dispatches to.
#pragma once

#include <cstdint>

#include "pelwix/pelwix.h"

// Sets last_error to `code` and last_os_error to the current errno: for a
// failure whose cause is the OS call that just failed.
void set_os_error(uint16_t code);

// Korvel bases: `path` is the base path without extension.
AreaHandle* kv_open_area(const char* path, AreaOpenMode mode, AreaType type);
bool kv_area_exists(const char* path);
// Closes every Korvel area still open (results ignored) and empties the list.
void kv_close_all();
// set_commit_gate for a Korvel area whose handle was checked.
int16_t kv_set_commit_gate(AreaHandle* area, CommitGate gate, void* context);

// *.MSG areas: `path` is the area's directory.
AreaHandle* sdm_open_area(const char* path, AreaOpenMode mode, AreaType type);
