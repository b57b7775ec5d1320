// pelwix list: one line per message.
#include <cstdio>

#include "tools/pelwix/commands.h"
#include "tools/pelwix/msg_format.h"
#include "tools/pelwix/msg_reader.h"
#include "tools/pelwix/tool_error.h"

namespace {

// Cuts a visible text to `width` columns, marking the cut with '~'.
std::string column(const std::string& text, size_t width) {
    std::string v = visible_field(text);
    if (v.size() > width) v = v.substr(0, width - 1) + "~";
    return v;
}

}  // namespace

int cmd_list(const AreaRef& ref) {
    OpenArea area = open_for_reading(ref);
    if (!area) return EXIT_FAILED;
    const DriverOps& ops = area.ops();
    int rc = EXIT_OK;

    // Ids and sizes are 32-bit: their columns hold any such number.
    std::printf("%6s %10s  %-16s  %-20s  %-20s  %-30s  %10s\n", "#", "uid", "date", "from", "to", "subject",
                "size");
    // A *.MSG area may have gaps in its numbering: a number the area does not
    // hold fails with ERR_NOT_FOUND and is passed over.
    for (uint32_t n = 1; n <= area->dwHighMsg; ++n) {
        OpenMsg msg = OpenMsg::open(area.get(), OPEN_READ, n);
        if (!msg) {
            if (!ref.korvel && last_error == ERR_NOT_FOUND) continue;
            report_lib(msg_file(ref, n), "cannot open message #" + std::to_string(n));
            rc = EXIT_FAILED;
            continue;
        }
        MsgHeader hdr;
        uint32_t size = ops.get_text_len(msg.get());
        if (size == 0xFFFFFFFFu || !read_msg_header(msg.get(), hdr)) {
            report_lib(msg_file(ref, n), "cannot read message #" + std::to_string(n));
            rc = EXIT_FAILED;
        } else {
            MsgUid uid = ops.msgno_to_uid(area.get(), n);
            std::string date = format_stamp_iso(hdr.dsWritten).substr(0, 16);
            std::printf("%6u %10u  %-16s  %-20s  %-20s  %-30s  %10u\n", unsigned(n), unsigned(uid), date.c_str(),
                        column(hdr.achFrom, 20).c_str(), column(hdr.achTo, 20).c_str(),
                        column(hdr.achSubject, 30).c_str(), unsigned(size));
        }
        if (msg.close() != 0) {
            report_lib(msg_file(ref, n), "cannot close message #" + std::to_string(n));
            rc = EXIT_FAILED;
        }
    }

    if (!unlock_and_close_or_report(ref, area)) rc = EXIT_FAILED;
    return rc;
}
