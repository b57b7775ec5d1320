// The entry points of the two storage drivers that the API core dispatches to.
#pragma once

#include <cstdint>

#include "pelwix/pelwix.h"

// Korvel bases: `path` is the base path without extension.
AreaHandle* kv_open_area(const char* path, uint16_t mode, uint16_t type);
bool kv_area_exists(const char* path);
// Closes every Korvel area still open (results ignored) and empties the list.
void kv_close_all();

// *.MSG areas: `path` is the area's directory.
AreaHandle* sdm_open_area(const char* path, uint16_t mode, uint16_t type);
