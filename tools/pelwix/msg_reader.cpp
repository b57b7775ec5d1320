#include "tools/pelwix/msg_reader.h"

#include <algorithm>
#include <vector>

namespace {

// One read call moves at most this many bytes (the library's counts are 16-bit).
constexpr uint32_t CHUNK = 32768;
constexpr uint32_t LENGTH_FAILED = 0xFFFFFFFFu;

}  // namespace

bool read_msg_content(MsgHandle* msg, MsgContent& out, uint32_t max_body) {
    const DriverOps* ops = msg->pArea->pOps;
    clear_header(out.hdr);
    out.ctrl.clear();
    out.body.clear();
    out.body_cut = false;

    out.text_len = ops->get_text_len(msg);
    if (out.text_len == LENGTH_FAILED) return false;
    // The length is only the size of the buffer offered; a *.MSG body too
    // short to hold any control information has none to tell (an empty body
    // after the header). A message that cannot be read fails in read_msg.
    uint32_t ctrl_len = ops->get_ctrl_len(msg);
    if (ctrl_len == LENGTH_FAILED) ctrl_len = 0;
    ctrl_len = std::min<uint32_t>(ctrl_len, 0xFFFF);

    uint32_t wanted_total = std::min(out.text_len, max_body);
    out.body_cut = wanted_total < out.text_len;
    std::vector<uint8_t> ctrl(ctrl_len + 1, 0);
    std::vector<uint8_t> body(wanted_total + 1, 0);

    // The first call brings header and control information; later calls only
    // continue the body from where the previous one stopped.
    uint32_t got = 0;
    bool first = true;
    while (first || got < wanted_total) {
        uint32_t want = std::min(CHUNK, wanted_total - got);
        int32_t n = ops->read_msg(msg, first ? &out.hdr : nullptr, got, want, want ? body.data() + got : nullptr,
                                  first ? ctrl_len : 0, first && ctrl_len ? ctrl.data() : nullptr);
        if (n < 0) return false;
        first = false;
        if (n == 0) break;
        got += std::min<uint32_t>(uint32_t(n), want);
    }
    out.body.assign(reinterpret_cast<const char*>(body.data()), got);
    out.ctrl.assign(reinterpret_cast<const char*>(ctrl.data()));
    return true;
}
