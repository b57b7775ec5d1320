// pelwix show: the header fields, the kludge lines and the body of one message.
#include <cstdio>

#include "tools/pelwix/commands.h"
#include "tools/pelwix/msg_format.h"
#include "tools/pelwix/msg_reader.h"
#include "tools/pelwix/tool_error.h"

namespace {

// More than any message the library can write; enough for any sane one.
constexpr uint32_t SHOW_LIMIT = 1u << 20;

// Header texts go through visible_field, so a control byte from a message reaches the terminal
// only in escaped form and cannot break a line in two.
void print_message(uint32_t n, MsgUid uid, const MsgContent& m) {
    const MsgHeader& h = m.hdr;
    std::printf("Message:  #%u (uid %u)\n", unsigned(n), unsigned(uid));
    std::printf("From:     %s (%s)\n", visible_field(h.achFrom).c_str(), format_addr(h.naOrig).c_str());
    std::printf("To:       %s (%s)\n", visible_field(h.achTo).c_str(), format_addr(h.naDest).c_str());
    std::printf("Subject:  %s\n", visible_field(h.achSubject).c_str());
    std::printf("Date:     %s\n", visible_field(h.achFtscDate).c_str());
    std::printf("Written:  %s\n", format_stamp_iso(h.dsWritten).c_str());
    std::printf("Arrived:  %s\n", format_stamp_iso(h.dsArrived).c_str());
    // 0x0101 prints as "0x0101 (private, local)"; with no bit named, the brackets are left out
    // too.
    std::string names = attr_names(h.dwAttr);
    std::printf("Attr:     0x%04x%s%s%s\n", unsigned(h.dwAttr), names.empty() ? "" : " (", names.c_str(),
                names.empty() ? "" : ")");
    std::string replies;
    for (MsgUid r : h.auidReplies) {
        // Zero marks an unused reply slot.
        if (!r) continue;
        replies += ' ';
        replies += std::to_string(r);
    }
    // Printed when either link exists, so a message with replies but no parent shows 0 as its
    // parent.
    if (h.uidReplyTo || !replies.empty()) {
        std::printf("Reply to: %u   Replies:%s\n", unsigned(h.uidReplyTo), replies.empty() ? " none" : replies.c_str());
    }
    std::printf("Size:     %u bytes\n", unsigned(m.text_len));
    std::printf("\n%s", kludge_lines(m.ctrl).c_str());
    std::string body = visible_body(m.body);
    // A body without a final line end gets one, so that the cut note or the shell prompt starts on
    // its own line.
    std::printf("%s%s", body.c_str(), !body.empty() && body.back() != '\n' ? "\n" : "");
    // Both counts are raw stored bytes; visible_body may have printed more or fewer characters.
    if (m.body_cut) {
        std::printf("[body cut after %u of %u bytes]\n", unsigned(m.body.size()), unsigned(m.text_len));
    }
}

}  // namespace

int cmd_show(const AreaRef& ref, uint32_t msgno) {
    // Once the area is open, no path returns before unlock_and_close_or_report at the end, so
    // failures only set rc.
    OpenArea area = open_for_reading(ref);
    if (!area) return EXIT_FAILED;
    int rc = EXIT_OK;
    OpenMsg msg = OpenMsg::open(area.get(), OPEN_READ, msgno);
    if (!msg) {
        report_lib(msg_file(ref, msgno), "cannot open message #" + std::to_string(msgno));
        rc = EXIT_FAILED;
    } else {
        MsgContent content;
        if (!read_msg_content(msg.get(), content, SHOW_LIMIT)) {
            report_lib(msg_file(ref, msgno), "cannot read message #" + std::to_string(msgno));
            rc = EXIT_FAILED;
        } else {
            print_message(msgno, area.ops().msgno_to_uid(area.get(), msgno), content);
        }
        // The message is closed while its area is still open, also after a failed read.
        if (msg.close() != 0) {
            report_lib(msg_file(ref, msgno), "cannot close message #" + std::to_string(msgno));
            rc = EXIT_FAILED;
        }
    }
    if (!unlock_and_close_or_report(ref, area)) rc = EXIT_FAILED;
    return rc;
}
