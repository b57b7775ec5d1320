/*
 * Turns an AreaRef into the file names used in messages and into open, locked areas. The opening
 * functions hand back an empty OpenArea on failure, which callers test before going on.
 * open_readable alone stays silent, so that its caller can judge last_error itself. An area that
 * was opened and locked ends in unlock_and_close_or_report.
 */
#include "tools/pelwix/area_ref.h"

#include "tools/pelwix/tool_error.h"

std::string area_file(const AreaRef& ref) { return ref.korvel ? ref.path + ".kvd" : ref.path; }

// Both "a" and "a/" give "a/5.msg"; an empty path gives the bare name, since a slash there would
// point at the root directory.
std::string area_entry(const AreaRef& ref, const std::string& name) {
    std::string dir = ref.path;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + name;
}

std::string msg_file(const AreaRef& ref, uint32_t n) {
    if (ref.korvel) return area_file(ref);
    return area_entry(ref, std::to_string(n) + ".msg");
}

const char* area_kind(const AreaRef& ref) { return ref.korvel ? "Korvel base" : "*.MSG area"; }

AreaType area_type(const AreaRef& ref, bool echo) {
    AreaType type = ref.korvel ? AREA_TYPE_KORVEL : AREA_TYPE_SDM;
    return echo ? type | AREA_TYPE_ECHO : type;
}

OpenArea open_area_or_report(const AreaRef& ref, AreaOpenMode mode, bool echo) {
    OpenArea area = OpenArea::open(ref.path.c_str(), mode, area_type(ref, echo));
    if (!area) report_lib(area_file(ref), std::string("cannot open ") + area_kind(ref));
    return area;
}

bool close_area_or_report(const AreaRef& ref, OpenArea& area) {
    if (area.close() == 0) return true;
    report_lib(area_file(ref), std::string("cannot close ") + area_kind(ref));
    return false;
}

namespace {

bool lock_or_report(const AreaRef& ref, OpenArea& area) {
    if (area.lock() == 0) return true;
    // Reported before the close, which may set the library's error anew.
    report_lib(area_file(ref), "cannot lock");
    close_area_or_report(ref, area);
    return false;
}

}  // namespace

OpenArea open_locked_area_or_report(const AreaRef& ref, AreaOpenMode mode, bool echo) {
    OpenArea area = open_area_or_report(ref, mode, echo);
    if (area && !lock_or_report(ref, area)) return OpenArea();
    return area;
}

OpenArea open_readable(const AreaRef& ref) {
    AreaType type = area_type(ref, false);
    if (!ref.korvel) return OpenArea::open(ref.path.c_str(), AREA_OPEN_READ_ONLY, type);
    OpenArea area = OpenArea::open(ref.path.c_str(), AREA_OPEN_EXISTING, type);
    // Only refused write access earns a second try; after any other failure the first error
    // stands.
    if (!area && last_error == ERR_ACCESS)
        area = OpenArea::open(ref.path.c_str(), AREA_OPEN_READ_ONLY, type);
    return area;
}

OpenArea open_for_reading(const AreaRef& ref) {
    OpenArea area = open_readable(ref);
    if (!area) {
        report_lib(area_file(ref), std::string("cannot open ") + area_kind(ref));
        return area;
    }
    if (!lock_or_report(ref, area)) return OpenArea();
    return area;
}

bool unlock_and_close_or_report(const AreaRef& ref, OpenArea& area) {
    bool unlocked = area.unlock() == 0;
    if (!unlocked) report_lib(area_file(ref), "cannot unlock");
    // The close stands left of && so that it runs even when the unlock failed.
    return close_area_or_report(ref, area) && unlocked;
}
