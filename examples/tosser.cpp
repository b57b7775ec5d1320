// A small tosser on the installed Pelwix library: it creates the area when
// needed, takes its lock for the whole batch, writes a few messages with
// control information, lets the lock go (which commits the batch), then reads
// every message back. Each failure is reported with the library's code and
// the system's reason, and ends the program with exit code 1.
//
//     tosser [-k] AREA [COUNT]
//
// AREA is a *.MSG directory, or with -k a Korvel base path without extension.
// Build it against an installed Pelwix with CMake (examples/CMakeLists.txt)
// or with pkg-config:
//
//     g++ -std=c++20 tosser.cpp $(pkg-config --cflags --libs pelwix) -o tosser
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pelwix/ctrl_info.h"
#include "pelwix/ftsc_date.h"
#include "pelwix/handles.h"
#include "pelwix/pelwix.h"

namespace {

// "tosser: WHAT: REASON (CODE)" on standard error, from last_error and
// last_os_error, which every library call sets.
void fail(const std::string& what) {
    const char* reason = os_error_text(last_os_error);  // null without an OS cause
    const char* code = error_text(last_error);          // "words (ERR_NAME)"
    if (reason) {
        const char* name = std::strrchr(code, '(');
        std::fprintf(stderr, "tosser: %s: %s %s\n", what.c_str(), reason, name ? name : code);
    } else {
        std::fprintf(stderr, "tosser: %s: %s\n", what.c_str(), code);
    }
}

// What the unlock that ends a writing session reported.
void report_unlock_failure(const char* path) {
    if (last_error == ERR_UNSETTLED)
        fail(std::string(path) + ": the batch is neither committed nor rolled back; the next open settles it");
    else
        fail(std::string(path) + ": the batch was not committed and every message of it was rolled back");
}

// Writes one new message: header, control information and body in one call.
bool write_message(AreaHandle* area, unsigned seq) {
    MsgHeader hdr;
    clear_header(hdr);
    std::snprintf(hdr.achFrom, sizeof hdr.achFrom, "Example Tosser");
    std::snprintf(hdr.achTo, sizeof hdr.achTo, "All");
    std::snprintf(hdr.achSubject, sizeof hdr.achSubject, "Example message %u", seq);
    hdr.naOrig = NetAddr{2, 5020, 1, 0};
    hdr.naDest = NetAddr{2, 5020, 0, 0};
    stamp_now(hdr.dsWritten);
    hdr.dsArrived = hdr.dsWritten;
    format_ftsc_date(hdr.dsWritten, hdr.achFtscDate);

    // Packed control information: each kludge introduced by SOH, no line
    // ends; its length counts the terminating NUL.
    char ctrl[96];
    std::snprintf(ctrl, sizeof ctrl, "\x01MSGID: 2:5020/1 %08x\x01PID: tosser 1.0", 0x1000u + seq);
    uint32_t ctrl_len = uint32_t(std::strlen(ctrl) + 1);

    char body[128];
    int body_len = std::snprintf(body, sizeof body, "Hello from message %u.\r--- tosser\r", seq);

    OpenMsg msg = OpenMsg::open(area, OPEN_CREATE, 0);
    if (!msg) {
        fail("cannot create a message");
        return false;
    }
    const uint8_t* text = reinterpret_cast<const uint8_t*>(body);
    if (msg.ops().write_msg(msg.get(), 0, &hdr, text, uint32_t(body_len), uint32_t(body_len), ctrl_len,
                            reinterpret_cast<const uint8_t*>(ctrl)) != 0) {
        fail("cannot write message " + std::to_string(seq));
        return false;
    }
    if (msg.close() != 0) {
        fail("cannot close message " + std::to_string(seq));
        return false;
    }
    return true;
}

// Prints every message: number, unique id, subject, MSGID kludge and body.
bool read_back(AreaHandle* area) {
    const DriverOps& ops = *area->pOps;
    for (uint32_t n = 1; n <= area->dwHighMsg; ++n) {
        OpenMsg msg = OpenMsg::open(area, OPEN_READ, n);
        if (!msg) {
            if (last_error == ERR_NOT_FOUND) continue;  // a gap in a *.MSG area
            fail("cannot open message " + std::to_string(n));
            return false;
        }
        uint32_t text_len = ops.get_text_len(msg.get());
        uint32_t ctrl_len = ops.get_ctrl_len(msg.get());
        if (text_len == 0xFFFFFFFFu || ctrl_len == 0xFFFFFFFFu) {
            fail("cannot read message " + std::to_string(n));
            return false;
        }
        // A buffer of at least 512 bytes: a *.MSG message's first read that
        // asks for less only splits off the control information.
        std::string text(text_len < 512 ? 512 : text_len, '\0');
        std::string ctrl(ctrl_len + 1, '\0');
        MsgHeader hdr;
        int32_t got = ops.read_msg(msg.get(), &hdr, 0, uint32_t(text.size()), reinterpret_cast<uint8_t*>(text.data()),
                                   uint32_t(ctrl.size()), reinterpret_cast<uint8_t*>(ctrl.data()));
        if (got < 0) {
            fail("cannot read message " + std::to_string(n));
            return false;
        }
        text.resize(size_t(got));
        for (char& c : text)
            if (c == '\r') c = '|';
        char* msgid = get_kludge(ctrl.c_str(), "MSGID");
        std::printf("#%u uid %u  %s  [%s]  %s\n", unsigned(n), unsigned(ops.msgno_to_uid(area, n)),
                    blank_controls(hdr.achSubject), msgid ? msgid : "no MSGID", text.c_str());
        mem_free(msgid);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool korvel = argc > 1 && std::strcmp(argv[1], "-k") == 0;
    if (argc < 2 + int(korvel) || argc > 3 + int(korvel)) {
        std::fprintf(stderr, "usage: tosser [-k] AREA [COUNT]\n");
        return 2;
    }
    const char* path = argv[1 + int(korvel)];
    unsigned count = argc > 2 + int(korvel) ? unsigned(std::atoi(argv[2 + int(korvel)])) : 3;

    ApiInit init{};
    init.wVersion = 1;
    init.wDefZone = 2;  // the zone of *.MSG addresses that carry none
    open_api(init);

    int rc = 1;
    {
        // Creates the area when it does not exist at all, else opens it.
        OpenArea area = OpenArea::open(path, AREA_OPEN_CREATE_IF_NEEDED, korvel ? AREA_TYPE_KORVEL : AREA_TYPE_SDM);
        if (!area) {
            fail(std::string("cannot open ") + path);
        } else if (area.lock() != 0) {
            fail(std::string("cannot lock ") + path);  // ERR_SHARING: another program holds it
        } else {
            // The whole batch is one lock session: committed by the unlock.
            bool written = true;
            for (unsigned seq = 1; seq <= count && written; ++seq) written = write_message(area.get(), seq);
            if (area.unlock() != 0) {
                report_unlock_failure(path);
            } else if (written && area.lock() == 0) {
                // Read under the lock too, so that no writer changes the area meanwhile.
                bool read = read_back(area.get());
                if (area.unlock() != 0)
                    fail(std::string("cannot unlock ") + path);
                else if (read)
                    rc = 0;
            } else if (written) {
                fail(std::string("cannot lock ") + path);
            }
            if (area.close() != 0) {
                fail(std::string("cannot close ") + path);
                rc = 1;
            }
        }
    }
    close_api();
    return rc;
}
