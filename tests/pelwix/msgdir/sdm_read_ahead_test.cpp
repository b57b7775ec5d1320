// Reading a *.MSG area in number order, where the driver reads the files
// ahead on threads of its own: every message must come out as the file
// holds it, changes made through the driver must be seen, and armed fault
// hooks must meet every read in the caller's order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pelwix/sys_fault.h"
#include "pelwix/sys_file.h"
#include "sdm_test_util.h"

namespace {

constexpr uint32_t COUNT = 60;

class SdmReadAhead : public SdmFixture {
protected:
    void TearDown() override {
        sys_fault_fail(0, 0);
        if (area) {
            EXPECT_EQ(area->pOps->close_area(area), 0);
        }
        SdmFixture::TearDown();
    }

    // Message n: its subject names it, its body is n-dependent in length
    // (one body longer than a single read takes, one empty).
    static RawMsg message(uint32_t n, const std::string& tag = "") {
        RawMsg raw;
        raw.subject = "Message " + std::to_string(n) + tag;
        if (n == 20) {
            raw.body = std::string(70000, 'L') + "end";
        } else if (n == 30) {
            raw.body.clear();
        } else {
            raw.body = std::string("\x01MSGID: 1:2/3 ") + std::to_string(n) + "\r" + std::string(n * 37, 'a' + n % 26) +
                       tag + '\0';
        }
        return raw;
    }
    // The text a reader gets: the body without its kludge line.
    static std::string text_of(const RawMsg& raw) {
        const size_t cut = raw.body.find('\r');
        return raw.body[0] == '\x01' ? raw.body.substr(cut + 1) : raw.body;
    }

    void make_area() {
        for (uint32_t n = 1; n <= COUNT; ++n) {
            if (n % 9 == 0) continue;  // gaps
            put(std::to_string(n) + (n == 7 ? ".MSG" : ".msg"), message(n).bytes());
        }
        area = open();
        ASSERT_NE(area, nullptr);
        ASSERT_EQ(area->pOps->lock_area(area), 0);
    }

    // Opens and reads message n whole; false (with the error) when it does not open or read.
    bool read_whole(uint32_t n, std::string& subject, std::string& text, uint16_t& error) {
        MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, n);
        if (!msg) {
            error = last_error;
            return false;
        }
        const uint32_t length = area->pOps->get_text_len(msg);
        if (length == 0xFFFFFFFFu) {
            error = last_error;
            area->pOps->close_msg(msg);
            return false;
        }
        text.assign(length, '\0');
        MsgHeader hdr{};
        uint32_t done = 0;
        bool ok = true;
        do {
            const uint32_t want = std::min<uint32_t>(length - done, 60000);
            const int32_t got = area->pOps->read_msg(msg, done == 0 ? &hdr : nullptr, done, want,
                                                     reinterpret_cast<uint8_t*>(text.data() + done), 0, nullptr);
            if (got < 0) {
                ok = false;
                error = last_error;
                break;
            }
            done += uint32_t(got);
            if (got == 0) break;
        } while (done < length);
        text.resize(done);
        subject = hdr.achSubject;
        area->pOps->close_msg(msg);
        return ok;
    }

    // Reads messages 1 to 3 in order three times, stopping the read-ahead
    // in between (an unlock) while its workers rest, then closes the area;
    // ends the process with 0 when all that returned.
    void read_stop_and_close() {
        alarm(10);
        if (area->pOps->lock_area(area) != 0) _exit(2);
        for (int round = 0; round < 3; ++round) {
            std::string subject, text;
            uint16_t error = 0;
            for (uint32_t n = 1; n <= 3; ++n) {
                if (!read_whole(n, subject, text, error)) _exit(3);
            }
            // Time for the workers to fill their window and rest.
            usleep(50 * 1000);
            if (round < 2 && (area->pOps->unlock_area(area) != 0 || area->pOps->lock_area(area) != 0)) _exit(4);
        }
        _exit(area->pOps->close_area(area) == 0 ? 0 : 5);
    }

    AreaHandle* area = nullptr;
};

TEST_F(SdmReadAhead, EveryMessageReadsAsItsFileHoldsIt) {
    make_area();
    for (int pass = 0; pass < 2; ++pass) {  // the second pass starts a new read-ahead from message 1
        for (uint32_t n = 1; n <= COUNT; ++n) {
            std::string subject, text;
            uint16_t error = 0;
            const bool read = read_whole(n, subject, text, error);
            if (n % 9 == 0) {
                EXPECT_FALSE(read) << n;
                EXPECT_EQ(error, ERR_NOT_FOUND) << n;
                continue;
            }
            ASSERT_TRUE(read) << n;
            EXPECT_EQ(subject, "Message " + std::to_string(n));
            EXPECT_EQ(text, text_of(message(n))) << n;
        }
    }
}

TEST_F(SdmReadAhead, ChangesThroughTheDriverAreSeen) {
    make_area();
    std::string subject, text;
    uint16_t error = 0;
    for (uint32_t n = 1; n <= 5; ++n) ASSERT_TRUE(read_whole(n, subject, text, error)) << n;

    // Message 12 rewritten and message 14 deleted while messages after 5 are read ahead.
    MsgHandle* msg = area->pOps->open_msg(area, OPEN_CREATE, 12);
    ASSERT_NE(msg, nullptr);
    MsgHeader hdr{};
    std::strcpy(hdr.achSubject, "Rewritten");
    const char body[] = "new text";
    ASSERT_EQ(area->pOps->write_msg(msg, 0, &hdr, reinterpret_cast<const uint8_t*>(body), sizeof body, sizeof body,
                                    0, nullptr),
              0);
    area->pOps->close_msg(msg);
    ASSERT_EQ(area->pOps->kill_msg(area, 14), 0);

    for (uint32_t n = 6; n <= COUNT; ++n) {
        const bool read = read_whole(n, subject, text, error);
        if (n % 9 == 0 || n == 14) {
            EXPECT_FALSE(read) << n;
            continue;
        }
        ASSERT_TRUE(read) << n;
        if (n == 12) {
            EXPECT_EQ(subject, "Rewritten");
            EXPECT_EQ(text, std::string(body, sizeof body));
        } else {
            EXPECT_EQ(text, text_of(message(n))) << n;
        }
    }
}

TEST_F(SdmReadAhead, DeletingWhatWasReadKeepsTheRestIntact) {
    make_area();
    std::string subject, text;
    uint16_t error = 0;
    for (uint32_t n = 1; n <= COUNT; ++n) {
        if (n % 9 == 0) continue;
        ASSERT_TRUE(read_whole(n, subject, text, error)) << n;
        EXPECT_EQ(text, text_of(message(n))) << n;
        if (n % 2 == 0) {
            ASSERT_EQ(area->pOps->kill_msg(area, n), 0) << n;
        }
    }
    EXPECT_FALSE(file_exists(msg_path("10.msg").c_str()));
    EXPECT_TRUE(file_exists(msg_path("11.msg").c_str()));
}

// Workers a whole window ahead of the reader rest until it catches up;
// stopping the read-ahead then (a change through the driver, the close)
// must wake them rather than wait for them forever. Run in a child that
// ends on a timer, so that a hang fails the test.
TEST_F(SdmReadAhead, StoppingWakesRestingWorkers) {
    for (uint32_t n = 1; n <= 300; ++n) put(std::to_string(n) + ".msg", message(n).bytes());
    area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EXIT(read_stop_and_close(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SdmReadAhead, ArmedFaultHooksMeetTheReadsInOrder) {
    make_area();
    std::string subject, text;
    uint16_t error = 0;
    for (uint32_t n = 1; n <= 5; ++n) ASSERT_TRUE(read_whole(n, subject, text, error)) << n;
    // The next read of a file fails: message 6's, though the files after
    // message 5 were being read ahead.
    sys_fault_fail(1, EIO, SYS_OP_READ);
    for (uint32_t n = 6; n <= 12; ++n) {
        const bool read = read_whole(n, subject, text, error);
        EXPECT_EQ(read, n != 6 && n != 9) << n;
    }
    // Every message after it was read on this thread, through the hooks.
    EXPECT_GE(sys_fault_fail_ops(), 6u);
}

}  // namespace
