#include "tools/pelwix/check_korvel.h"

#include <filesystem>

#include "pelwix/kv_check.h"
#include "tools/pelwix/tool_error.h"

bool check_korvel_structure(const AreaRef& ref, CheckReport& problems) {
    // Both files must be there before anything else can be looked at.
    for (const char* ext : {".kvd", ".kvi"}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(ref.path + ext, ec)) {
            report(ref.path + ext, "missing");
            return false;
        }
    }
    for (const std::string& problem : kv_check_base(ref.path.c_str())) problems.problem(area_file(ref), problem);
    return true;
}
