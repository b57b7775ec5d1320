// pelwix post: writes one new message, as a tosser would.
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "tools/pelwix/commands.h"
#include "tools/pelwix/post_input.h"
#include "tools/pelwix/tool_error.h"

namespace {

// Far more than any acceptable message; stops a runaway pipe early.
constexpr size_t MAX_INPUT = 1u << 20;

bool read_all_input(std::string& out) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
        out.append(buf, n);
        if (out.size() > MAX_INPUT) return false;
    }
    return !std::ferror(stdin);
}

// Creating a Korvel base over one surviving file of a pair would throw that
// file away; only a base with neither file is created.
bool half_base_exists(const AreaRef& ref) {
    std::error_code ec;
    bool data = std::filesystem::exists(ref.path + ".kvd", ec);
    bool index = std::filesystem::exists(ref.path + ".kvi", ec);
    return data != index;
}

// After a failed write: removes what the failed attempt left behind, and says
// whether anything may remain.
void clean_up_failed_post(const AreaRef& ref, const OpenArea& area, uint32_t msgno) {
    if (area->dwHighMsg < msgno) {
        report(area_file(ref), "nothing was written");
        return;
    }
    if (area.ops().kill_msg(area.get(), msgno) == 0) {
        report(msg_file(ref, msgno), "the partly written message #" + std::to_string(msgno) + " was removed");
    } else {
        report_lib(msg_file(ref, msgno), "a partly written message #" + std::to_string(msgno) +
                                             " may remain (run 'pelwix check'); removing it failed");
    }
}

}  // namespace

int cmd_post(const AreaRef& ref, const PostOptions& opts, uint16_t default_zone) {
    std::string input;
    if (!read_all_input(input)) {
        report("standard input", "cannot read the message, or it is longer than 1 MiB");
        return EXIT_FAILED;
    }
    time_t t = std::time(nullptr);
    struct tm now{};
    localtime_r(&t, &now);
    PostMessage m;
    PostError error;
    if (!build_post_message(opts, input, default_zone, now, m, error)) {
        report(error.source, error.reason);
        return EXIT_FAILED;
    }

    AreaOpenMode mode = AREA_OPEN_EXISTING;
    if (opts.create) {
        if (ref.korvel && half_base_exists(ref)) {
            report(area_file(ref), "only one file of the base exists; not creating a new base over it");
            return EXIT_FAILED;
        }
        mode = AREA_OPEN_CREATE_IF_NEEDED;
    }
    bool echo = !opts.echo_tag.empty();
    OpenArea area = open_locked_area_or_report(ref, mode, echo);
    if (!area) return EXIT_FAILED;

    int rc = EXIT_FAILED;
    OpenMsg msg = OpenMsg::open(area.get(), OPEN_CREATE, 0);
    if (!msg) {
        report_lib(area_file(ref), "cannot create a new message");
    } else {
        // Right after the creating open, the highest number is the new message's.
        uint32_t msgno = area->dwHighMsg;
        const uint8_t* text = reinterpret_cast<const uint8_t*>(m.text.data());
        const uint8_t* ctrl = m.ctrl.empty() ? nullptr : reinterpret_cast<const uint8_t*>(m.ctrl.data());
        uint32_t text_len = uint32_t(m.text.size());
        bool written =
            msg.ops().write_msg(msg.get(), 0, &m.hdr, text, text_len, text_len, uint32_t(m.ctrl.size()), ctrl) == 0;
        if (!written) report_lib(msg_file(ref, msgno), "cannot write message #" + std::to_string(msgno));
        bool closed = msg.close() == 0;
        if (!closed) report_lib(msg_file(ref, msgno), "cannot close message #" + std::to_string(msgno));
        if (!written) {
            clean_up_failed_post(ref, area, msgno);
        } else if (closed) {
            std::printf("posted #%u to %s\n", unsigned(msgno), msg_file(ref, msgno).c_str());
            rc = EXIT_OK;
        }
    }

    if (!unlock_and_close_or_report(ref, area)) rc = EXIT_FAILED;
    return rc;
}
