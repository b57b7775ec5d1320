// pelwix check: the consistency check of an area; prints each problem.
#include <cstdio>
#include <set>

#include "tools/pelwix/check_korvel.h"
#include "tools/pelwix/check_sdm.h"
#include "tools/pelwix/commands.h"
#include "tools/pelwix/msg_format.h"
#include "tools/pelwix/msg_reader.h"
#include "tools/pelwix/tool_error.h"

namespace {

// Every message must open and read in full: header, control information, body.
// Returns the number of messages read.
uint32_t check_messages(const AreaRef& ref, AreaHandle* area, const std::set<uint32_t>& sdm_files,
                        CheckReport& report) {
    const DriverOps* ops = area->pOps;
    uint32_t count = 0;
    for (uint32_t n = 1; n <= area->dwHighMsg; ++n) {
        std::string file = msg_file(ref, n);
        std::string name = "message #" + std::to_string(n);
        MsgHandle* msg = ops->open_msg(area, OPEN_READ, n);
        if (!msg) {
            // A gap in a *.MSG area is normal; a message file that is there is not.
            if (!ref.korvel && last_error == ERR_NOT_FOUND && !sdm_files.count(n)) continue;
            report.problem(file, name + " cannot be opened: " + error_words(last_error));
            continue;
        }
        ++count;
        MsgContent content;
        if (!read_msg_content(msg, content, 0xFFFFFFFFu)) {
            report.problem(file, name + " cannot be read: " + error_words(last_error));
        } else if (!ref.korvel) {
            check_sdm_high_water(ref, area, n, content.hdr, report);
        }
        if (ops->close_msg(msg) != 0) report.problem(file, name + " cannot be closed: " + error_words(last_error));
    }
    if (count != area->dwNumMsg) {
        report.problem(area_file(ref), std::to_string(count) + " messages could be opened, but the area counts " +
                                           std::to_string(area->dwNumMsg));
    }
    return count;
}

}  // namespace

int cmd_check(const AreaRef& ref) {
    CheckReport report;
    std::set<uint32_t> sdm_files;
    if (!ref.korvel && !check_sdm_files(ref, report, sdm_files)) {
        report_lib(area_file(ref), "cannot read the directory");
        return EXIT_FAILED;
    }
    if (ref.korvel && !check_korvel_structure(ref, report)) return EXIT_FAILED;

    AreaHandle* area = open_area_or_report(ref, AREA_OPEN_EXISTING, false);
    if (!area) return EXIT_FAILED;
    if (area->pOps->lock_area(area) != 0) {
        report_lib(area_file(ref), "cannot lock");
        close_area_or_report(ref, area);
        return EXIT_FAILED;
    }
    uint32_t count = check_messages(ref, area, sdm_files, report);
    bool closed = area->pOps->unlock_area(area) == 0;
    if (!closed) report_lib(area_file(ref), "cannot unlock");
    closed = close_area_or_report(ref, area) && closed;

    if (report.count()) {
        std::printf("%s: %zu problem%s found\n", visible_field(area_file(ref)).c_str(), report.count(),
                    report.count() == 1 ? "" : "s");
        return EXIT_FAILED;
    }
    std::printf("%s: ok, %u message%s\n", visible_field(area_file(ref)).c_str(), unsigned(count),
                count == 1 ? "" : "s");
    return closed ? EXIT_OK : EXIT_FAILED;
}
