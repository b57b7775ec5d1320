#include "tools/pelwix/area_ref.h"

#include "tools/pelwix/tool_error.h"

std::string area_file(const AreaRef& ref) { return ref.korvel ? ref.path + ".kvd" : ref.path; }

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

uint16_t area_type(const AreaRef& ref, bool echo) {
    uint16_t type = ref.korvel ? AREA_TYPE_KORVEL : AREA_TYPE_SDM;
    if (echo) type |= AREA_TYPE_ECHO;
    return type;
}

AreaHandle* open_area_or_report(const AreaRef& ref, uint16_t mode, bool echo) {
    AreaHandle* area = open_area(ref.path.c_str(), mode, area_type(ref, echo));
    if (!area) report_lib(area_file(ref), std::string("cannot open ") + area_kind(ref));
    return area;
}

bool close_area_or_report(const AreaRef& ref, AreaHandle* area) {
    if (area->pOps->close_area(area) == 0) return true;
    report_lib(area_file(ref), std::string("cannot close ") + area_kind(ref));
    return false;
}

AreaHandle* open_locked_area_or_report(const AreaRef& ref, uint16_t mode, bool echo) {
    AreaHandle* area = open_area_or_report(ref, mode, echo);
    if (area && area->pOps->lock_area(area) != 0) {
        report_lib(area_file(ref), "cannot lock");
        close_area_or_report(ref, area);
        return nullptr;
    }
    return area;
}

bool unlock_and_close_or_report(const AreaRef& ref, AreaHandle* area) {
    bool unlocked = area->pOps->unlock_area(area) == 0;
    if (!unlocked) report_lib(area_file(ref), "cannot unlock");
    return close_area_or_report(ref, area) && unlocked;
}
