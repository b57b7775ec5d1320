// How the toolbox names an area: a *.MSG directory, or (with -k) the path of a
// Korvel base without its extension, as the tosser's echoarea lines do.
#pragma once

#include <cstdint>
#include <string>

#include "pelwix/pelwix.h"

struct AreaRef {
    std::string path;
    bool korvel = false;
};

// The file to name in messages about the area as a whole: the directory, or
// the base's data file.
std::string area_file(const AreaRef& ref);
// The file that holds message `n`: N.msg in the directory, or the data file.
std::string msg_file(const AreaRef& ref, uint32_t n);
// A file of a *.MSG area's directory.
std::string area_entry(const AreaRef& ref, const std::string& name);
// "*.MSG area" or "Korvel base".
const char* area_kind(const AreaRef& ref);

uint16_t area_type(const AreaRef& ref, bool echo);

// Opens the area, reporting a failure on standard error; null on failure.
AreaHandle* open_area_or_report(const AreaRef& ref, uint16_t mode, bool echo);
// Closes the area, reporting a failure; false on failure.
bool close_area_or_report(const AreaRef& ref, AreaHandle* area);
// Opens and locks the area, reporting a failure (a refused lock closes the
// area again); null on failure.
AreaHandle* open_locked_area_or_report(const AreaRef& ref, uint16_t mode, bool echo);
// Unlocks and closes the area, reporting each failure; false when either failed.
bool unlock_and_close_or_report(const AreaRef& ref, AreaHandle* area);
