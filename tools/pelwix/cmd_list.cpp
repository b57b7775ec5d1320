// pelwix list: one line per message.
#include <cstdio>
#include <string>
#include <vector>

#include "support/quarantine_kludge.h"
#include "tools/pelwix/commands.h"
#include "tools/pelwix/msg_format.h"
#include "tools/pelwix/msg_reader.h"
#include "tools/pelwix/restore_select.h"
#include "tools/pelwix/tool_error.h"

namespace {

// Cuts a visible text to `width` columns, marking the cut with '~'.
std::string column(const std::string& text, size_t width) {
    std::string v = visible_field(text);
    if (v.size() > width) v = v.substr(0, width - 1) + "~";
    return v;
}

// The columns a quarantined message adds: the area it came from, when it was
// quarantined and the rule that took it; dashes for a message without the
// quarantine line.
std::string quarantine_columns(const std::string& ctrl, bool& quarantined) {
    QuarantineRecord record;
    KludgeSpan span;
    quarantined = find_quarantine_kludge(ctrl.data(), ctrl.size(), record, span);
    char line[80];
    if (!quarantined) {
        std::snprintf(line, sizeof line, "  %-20s  %-16s  %s", "-", "-", "-");
        return line;
    }
    std::string when = record.date.substr(0, 10) + " " + record.date.substr(11, 5);
    std::snprintf(line, sizeof line, "  %-20s  %-16s  ", column(record.area_tag, 20).c_str(), when.c_str());
    return line + visible_field(rule_label(record));
}

}  // namespace

int cmd_list(const AreaRef& ref) {
    OpenArea area = open_for_reading(ref);
    if (!area) return EXIT_FAILED;
    const DriverOps& ops = area.ops();
    int rc = EXIT_OK;

    // The lines wait until the walk is over: only then is it known whether
    // any message carries a quarantine line, which adds three columns.
    std::vector<std::string> lines;
    std::vector<std::string> extra;
    bool any_quarantined = false;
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
        MsgContent content;
        if (!read_msg_content(msg.get(), content, 0)) {
            report_lib(msg_file(ref, n), "cannot read message #" + std::to_string(n));
            rc = EXIT_FAILED;
        } else {
            const MsgHeader& hdr = content.hdr;
            MsgUid uid = ops.msgno_to_uid(area.get(), n);
            std::string date = format_stamp_iso(hdr.dsWritten).substr(0, 16);
            // Ids and sizes are 32-bit: their columns hold any such number.
            char line[256];
            std::snprintf(line, sizeof line, "%6u %10u  %-16s  %-20s  %-20s  %-30s  %10u", unsigned(n),
                          unsigned(uid), date.c_str(), column(hdr.achFrom, 20).c_str(), column(hdr.achTo, 20).c_str(),
                          column(hdr.achSubject, 30).c_str(), unsigned(content.text_len));
            bool quarantined = false;
            lines.push_back(line);
            extra.push_back(quarantine_columns(content.ctrl, quarantined));
            any_quarantined = any_quarantined || quarantined;
        }
        if (msg.close() != 0) {
            report_lib(msg_file(ref, n), "cannot close message #" + std::to_string(n));
            rc = EXIT_FAILED;
        }
    }

    std::printf("%6s %10s  %-16s  %-20s  %-20s  %-30s  %10s", "#", "uid", "date", "from", "to", "subject", "size");
    if (any_quarantined) std::printf("  %-20s  %-16s  %s", "area", "quarantined", "rule");
    std::fputc('\n', stdout);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::fputs(lines[i].c_str(), stdout);
        if (any_quarantined) std::fputs(extra[i].c_str(), stdout);
        std::fputc('\n', stdout);
    }

    if (!unlock_and_close_or_report(ref, area)) rc = EXIT_FAILED;
    return rc;
}
