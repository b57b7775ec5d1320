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

// Reading this much of a body shows that it can be read; a *.MSG file may be
// far longer than any message the library writes.
constexpr uint32_t READ_LIMIT = 1u << 20;

// Every message must open and read in full: header, control information, body.
// Returns the number of messages read.
uint32_t check_messages(const AreaRef& ref, AreaHandle* area, const std::set<uint32_t>& sdm_files,
                        CheckReport& report) {
    uint32_t count = 0;
    for (uint32_t n = 1; n <= area->dwHighMsg; ++n) {
        std::string file = msg_file(ref, n);
        std::string name = "message #" + std::to_string(n);
        OpenMsg msg = OpenMsg::open(area, OPEN_READ, n);
        if (!msg) {
            // A gap in a *.MSG area is normal; a message file that is there is not.
            if (!ref.korvel && last_error == ERR_NOT_FOUND && !sdm_files.count(n)) continue;
            report.problem(file, name + " cannot be opened: " + error_words(last_error, last_os_error));
            continue;
        }
        ++count;
        MsgContent content;
        if (!read_msg_content(msg.get(), content, READ_LIMIT)) {
            report.problem(file, name + " cannot be read: " + error_words(last_error, last_os_error));
        } else if (!ref.korvel) {
            check_sdm_high_water(ref, area, n, content.hdr, report);
        }
        if (msg.close() != 0) {
            report.problem(file, name + " cannot be closed: " + error_words(last_error, last_os_error));
        }
    }
    return count;
}

int summary(const AreaRef& ref, const CheckReport& report, uint32_t count) {
    std::string name = visible_field(area_file(ref));
    if (report.count()) {
        std::printf("%s: %zu problem%s found\n", name.c_str(), report.count(), report.count() == 1 ? "" : "s");
        return EXIT_FAILED;
    }
    std::printf("%s: ok, %u message%s\n", name.c_str(), unsigned(count), count == 1 ? "" : "s");
    return EXIT_OK;
}

}  // namespace

int cmd_check(const AreaRef& ref) {
    CheckReport report;
    std::set<uint32_t> sdm_files;
    if (ref.korvel) {
        if (!korvel_files_present(ref)) return EXIT_FAILED;
    } else {
        std::string error;
        if (!check_sdm_files(ref, report, sdm_files, error)) {
            ::report(area_file(ref), "cannot read the directory: " + error);
            return EXIT_FAILED;
        }
    }

    // A base that the library refuses to open or lock is what the structural
    // check is for: say why it is refused and what is wrong with it. A base
    // that is missing, may not be read or is held by another process is an
    // error, not a finding.
    auto refused = [&](const std::string& what) {
        if (!ref.korvel || last_error == ERR_NOT_FOUND || last_error == ERR_ACCESS || last_error == ERR_SHARING) {
            report_lib(area_file(ref), what);
            return EXIT_FAILED;
        }
        report.problem(area_file(ref),
                       "the library refuses the base: " + what + ": " + error_words(last_error, last_os_error));
        check_korvel_structure(ref, report);
        return summary(ref, report, 0);
    };
    OpenArea area = open_readable(ref);
    if (!area) return refused(std::string("cannot open ") + area_kind(ref));
    if (area.lock() != 0) {
        uint16_t code = last_error;
        int os = last_os_error;
        area.close();
        last_error = code;
        last_os_error = os;
        return refused("cannot lock");
    }
    if (ref.korvel) check_korvel_structure(ref, report);
    uint32_t count = check_messages(ref, area.get(), sdm_files, report);
    bool closed = unlock_and_close_or_report(ref, area);
    int rc = summary(ref, report, count);
    return closed ? rc : EXIT_FAILED;
}
