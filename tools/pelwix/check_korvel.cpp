/*
 * Tests that both files of a Korvel base exist and, in a separate call, passes the findings of
 * kv_check_base to the report.
 */
#include "tools/pelwix/check_korvel.h"

#include <filesystem>

#include "pelwix/korvel/kv_check.h"
#include "tools/pelwix/tool_error.h"

bool korvel_files_present(const AreaRef& ref) {
    for (const char* ext : {".kvd", ".kvi"}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(ref.path + ext, ec)) {
            report(ref.path + ext, "missing: a Korvel base needs both files");
            return false;
        }
    }
    return true;
}

void check_korvel_structure(const AreaRef& ref, CheckReport& report) {
    for (const std::string& line : kv_check_base(ref.path.c_str())) {
        // A line starting with "index:" is filed under .kvi, any other under .kvd.
        bool in_index = line.compare(0, 6, "index:") == 0;
        report.problem(ref.path + (in_index ? ".kvi" : ".kvd"), line);
    }
}
