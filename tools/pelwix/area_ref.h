// How the toolbox names an area: a *.MSG directory, or (with -k) the path of a
// Korvel base without its extension, as the tosser's echoarea lines do.
#pragma once

#include <cstdint>
#include <string>

#include "pelwix/handles.h"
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

AreaType area_type(const AreaRef& ref, bool echo);

// Opens the area, reporting a failure on standard error; empty on failure.
OpenArea open_area_or_report(const AreaRef& ref, AreaOpenMode mode, bool echo);
// Closes the area, reporting a failure; false on failure.
bool close_area_or_report(const AreaRef& ref, OpenArea& area);
// Opens and locks the area, reporting a failure (a refused lock closes the
// area again); empty on failure.
OpenArea open_locked_area_or_report(const AreaRef& ref, AreaOpenMode mode, bool echo);
// Opens an area only to read it, without reporting: a Korvel base for
// reading and writing (which a base with a pending recovery may need), or,
// when the system refuses write access (ERR_ACCESS: a read-only file or
// medium), for reading only; a *.MSG area always for reading only. Empty on failure, with
// last_error and last_os_error of the open.
OpenArea open_readable(const AreaRef& ref);
// open_readable, then lock (a shared lock when read-only), reporting a
// failure; empty on failure.
OpenArea open_for_reading(const AreaRef& ref);
// Unlocks and closes the area, reporting each failure; false when either failed.
bool unlock_and_close_or_report(const AreaRef& ref, OpenArea& area);
