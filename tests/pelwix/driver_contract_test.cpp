// The DriverOps contract: both drivers give the same result and the same
// last_error for the same condition, slot by slot; and the open modes, area
// types and lookups are types of their own that do not mix.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include "pelwix/pelwix.h"
#include "testutil/kv_write_util.h"
#include "testutil/temp_dir.h"

// Mixing up the constant families does not compile.
static_assert(std::is_invocable_v<decltype(&open_area), const char*, AreaOpenMode, AreaType>);
// A mode for opening messages is refused where a mode for opening areas belongs.
static_assert(!std::is_invocable_v<decltype(&open_area), const char*, MsgOpenMode, AreaType>);
static_assert(!std::is_invocable_v<decltype(&open_area), const char*, AreaType, AreaOpenMode>);
// Plain numbers do not convert either, so a raw value needs a visible cast such as AreaType(raw).
static_assert(!std::is_invocable_v<decltype(&open_area), const char*, uint16_t, uint16_t>);
static_assert(!std::is_invocable_v<decltype(&area_exists), AreaOpenMode, const char*>);
// Naming the slot inside decltype needs no DriverOps object and gives its function pointer type,
// so the table's slots are held to the same rule as the free functions.
static_assert(std::is_invocable_v<decltype(DriverOps::open_msg), AreaHandle*, MsgOpenMode, uint32_t>);
static_assert(!std::is_invocable_v<decltype(DriverOps::open_msg), AreaHandle*, AreaOpenMode, uint32_t>);
static_assert(!std::is_invocable_v<decltype(DriverOps::open_msg), AreaHandle*, int, uint32_t>);
static_assert(!std::is_invocable_v<decltype(DriverOps::uid_to_msgno), AreaHandle*, MsgUid, MsgOpenMode>);
static_assert(!std::is_invocable_v<decltype(DriverOps::uid_to_msgno), AreaHandle*, MsgUid, uint16_t>);
// The modes convert neither to each other nor back to a plain number, so they cannot slip through
// an integer parameter.
static_assert(!std::is_convertible_v<MsgOpenMode, AreaOpenMode> && !std::is_convertible_v<AreaOpenMode, uint16_t>);

namespace {

// The failure result of slots that return an unsigned 32-bit number. Widened to 64 bits it is
// 4294967295, so a row that expects it does not accept -1.
constexpr uint32_t FAIL32 = 0xFFFFFFFFu;

// One area of either kind holding messages 1 (body "first" with a kludge
// line), 2 and 3 (header only: no body, no control information).
class DriverContract : public ::testing::TestWithParam<AreaType> {
public:
    // The parameter picks the driver; everything after that goes through the area's own table. The
    // final check on dwHighMsg matters because the rows below address messages 1 to 3 by number.
    void SetUp() override {
        start_pelwix();
        path = dir.file("area");
        area = open_area(path.c_str(), AREA_OPEN_CREATE, GetParam());
        ASSERT_NE(area, nullptr);
        ASSERT_TRUE(write_new("first\r", "\x01MSGID: 1:2/3 1"));
        ASSERT_TRUE(write_new("second\r", nullptr));
        ASSERT_TRUE(write_new("", nullptr));
        ASSERT_EQ(area->dwHighMsg, 3u);
    }
    // TearDown also runs when SetUp failed, and then area may still be null.
    void TearDown() override {
        if (area) {
            EXPECT_EQ(area->pOps->close_area(area), 0);
        }
    }

    // Stores one new message in a single write, so the piece's length and the total are the same.
    // Returns false if opening, writing or closing fails.
    bool write_new(const std::string& body, const char* ctrl) {
        MsgHeader hdr;
        clear_header(hdr);
        std::strcpy(hdr.achFrom, "Sender");
        std::strcpy(hdr.achTo, "Reader");
        hdr.naOrig.wZone = hdr.naDest.wZone = api_init.wDefZone;
        MsgHandle* m = area->pOps->open_msg(area, OPEN_CREATE, 0);
        if (!m) return false;
        // The control length counts the NUL, hence the 1 added to strlen; a null ctrl gives length
        // 0.
        uint32_t clen = ctrl ? uint32_t(std::strlen(ctrl) + 1) : 0;
        bool ok = area->pOps->write_msg(m, 0, &hdr, reinterpret_cast<const uint8_t*>(body.data()),
                                        uint32_t(body.size()), uint32_t(body.size()), clen,
                                        reinterpret_cast<const uint8_t*>(ctrl)) == 0;
        // close_msg stands first in the condition so that the handle is released even when the
        // write failed.
        return area->pOps->close_msg(m) == 0 && ok;
    }

    // A message of the area opened for the duration of one check.
    MsgHandle* open(MsgOpenMode mode, uint32_t n) {
        // A failed open is reported here but does not stop the test, as the function must return a
        // value. The null is recorded too, so whoever closes the list has to skip nulls.
        MsgHandle* m = area->pOps->open_msg(area, mode, n);
        EXPECT_NE(m, nullptr) << "open " << n;
        opened.push_back(m);
        return m;
    }

    TempDir dir;
    std::string path;
    AreaHandle* area = nullptr;
    // Handles a row has opened and cannot close itself, because it returns the result of the slot
    // under test straight away.
    std::vector<MsgHandle*> opened;
};

// One condition with its expected outcome. The call gets the fixture and the driver's table, and
// the same row runs against both drivers; where their answers differ, the expected values are
// chosen by the korvel flag.
struct Row {
    const char* what;
    std::function<int64_t(DriverContract&, const DriverOps&)> call;
    int64_t result;
    uint16_t error;
};

// Results as signed 64-bit numbers, so that -1, 0xFFFFFFFF and null differ.
int64_t ptr(const void* p) { return p ? 1 : 0; }

// The rows run in order on one area and build on each other. The high water mark is read as 0
// before set_high_water stores 2, and as 2 afterwards; message 3 is killed in the last row because
// earlier ones read it. A new row has to be placed with this in mind.
TEST_P(DriverContract, EverySlotAnswersEachConditionAlike) {
    const bool korvel = GetParam() == AREA_TYPE_KORVEL;
    // Zero-filled handles carry an id of 0, which is neither an area's nor a message's, so they
    // stand for handles the library did not hand out.
    AreaHandle foreign_area{};
    MsgHandle foreign_msg{};
    const uint8_t text[] = "0123456789";
    const Row rows[] = {
        {"close_area null", [](auto&, auto& o) { return o.close_area(nullptr); }, -1, ERR_BAD_HANDLE},
        // Korvel answers from its header; *.MSG ids are numbers taken at creation
        // (before any row below opens a new message).
        {"get_next_uid", [](auto& t, auto& o) { return o.get_next_uid(t.area); }, korvel ? 4 : 0,
         korvel ? ERR_NONE : ERR_NOT_LOCKED},
        {"get_next_uid after a failed lookup",
         [](auto& t, auto& o) { return o.msgno_to_uid(t.area, 999) == 0 ? o.get_next_uid(t.area) : -9; },
         korvel ? 4 : 0, korvel ? ERR_NONE : ERR_NOT_LOCKED},
        {"open_msg foreign", [&](auto&, auto& o) { return ptr(o.open_msg(&foreign_area, OPEN_READ, 1)); }, 0,
         ERR_BAD_HANDLE},
        {"open_msg missing", [](auto& t, auto& o) { return ptr(o.open_msg(t.area, OPEN_READ, 99)); }, 0,
         ERR_NOT_FOUND},
        {"open_msg 0", [](auto& t, auto& o) { return ptr(o.open_msg(t.area, OPEN_READ, 0)); }, 0, ERR_NOT_FOUND},
        {"close_msg foreign", [&](auto&, auto& o) { return o.close_msg(&foreign_msg); }, -1, ERR_BAD_HANDLE},
        {"read_msg null", [](auto&, auto& o) { return o.read_msg(nullptr, nullptr, 0, 0, nullptr, 0, nullptr); }, -1,
         ERR_BAD_HANDLE},
        {"read_msg write-only",
         [](auto& t, auto& o) {
             // The buffer is real and has room, so the refusal can only come from the mode the
             // message was opened with.
             uint8_t buf[16];
             return o.read_msg(t.open(OPEN_WRITE, 2), nullptr, 0, sizeof buf, buf, 0, nullptr);
         },
         -1, ERR_ACCESS},
        {"write_msg null", [&](auto&, auto& o) { return o.write_msg(nullptr, 0, nullptr, text, 10, 10, 0, nullptr); },
         -1, ERR_BAD_HANDLE},
        {"write_msg read-only handle",
         [&](auto& t, auto& o) { return o.write_msg(t.open(OPEN_READ, 2), 0, nullptr, text, 10, 10, 0, nullptr); }, -1,
         ERR_ACCESS},
        {"write_msg beyond total",
         [&](auto& t, auto& o) {
             // A proper header and a handle open for writing leave the lengths as the only thing
             // wrong: 10 bytes are offered against a total of 5.
             MsgHeader hdr;
             clear_header(hdr);
             return o.write_msg(t.open(OPEN_CREATE, 0), 0, &hdr, text, 10, 5, 0, nullptr);
         },
         -1, ERR_BAD_ARG},
        {"kill_msg null", [](auto&, auto& o) { return o.kill_msg(nullptr, 1); }, -1, ERR_BAD_HANDLE},
        {"kill_msg missing", [](auto& t, auto& o) { return o.kill_msg(t.area, 99); }, -1, ERR_NOT_FOUND},
        {"lock_area foreign", [&](auto&, auto& o) { return o.lock_area(&foreign_area); }, -1, ERR_BAD_HANDLE},
        {"unlock_area unlocked", [](auto& t, auto& o) { return o.unlock_area(t.area); }, -1, ERR_NOT_LOCKED},
        {"lock then unlock",
         [](auto& t, auto& o) { return o.lock_area(t.area) == 0 ? o.unlock_area(t.area) : -9; }, 0, ERR_NONE},
        {"set_cur_pos foreign", [&](auto&, auto& o) { return o.set_cur_pos(&foreign_msg, 4); }, -1, ERR_BAD_HANDLE},
        {"set_cur_pos", [](auto& t, auto& o) { return o.set_cur_pos(t.open(OPEN_READ, 1), 4); }, 0, ERR_NONE},
        {"get_cur_pos null", [](auto&, auto& o) { return o.get_cur_pos(nullptr); }, FAIL32, ERR_BAD_HANDLE},
        {"msgno_to_uid foreign", [&](auto&, auto& o) { return o.msgno_to_uid(&foreign_area, 1); }, 0,
         ERR_BAD_HANDLE},
        {"msgno_to_uid missing", [](auto& t, auto& o) { return o.msgno_to_uid(t.area, 999); }, 0, ERR_NOT_FOUND},
        {"uid_to_msgno null", [](auto&, auto& o) { return o.uid_to_msgno(nullptr, 1, UID_EXACT); }, 0,
         ERR_BAD_HANDLE},
        {"uid_to_msgno next past the end", [](auto& t, auto& o) { return o.uid_to_msgno(t.area, 5000, UID_NEXT); }, 0,
         ERR_NOT_FOUND},
        {"uid_to_msgno own id",
         [](auto& t, auto& o) { return o.uid_to_msgno(t.area, o.msgno_to_uid(t.area, 2), UID_EXACT); }, 2, ERR_NONE},
        {"get_high_water null", [](auto&, auto& o) { return o.get_high_water(nullptr); }, FAIL32, ERR_BAD_HANDLE},
        {"get_high_water none", [](auto& t, auto& o) { return o.get_high_water(t.area); }, 0, ERR_NONE},
        {"set_high_water foreign", [&](auto&, auto& o) { return o.set_high_water(&foreign_area, 1); }, -1,
         ERR_BAD_HANDLE},
        {"set_high_water", [](auto& t, auto& o) { return o.set_high_water(t.area, 2); }, 0, ERR_NONE},
        {"get_text_len foreign", [&](auto&, auto& o) { return o.get_text_len(&foreign_msg); }, FAIL32,
         ERR_BAD_HANDLE},
        {"get_text_len empty body", [](auto& t, auto& o) { return o.get_text_len(t.open(OPEN_READ, 3)); }, 0,
         ERR_NONE},
        {"get_text_len", [](auto& t, auto& o) { return o.get_text_len(t.open(OPEN_READ, 2)); }, 7, ERR_NONE},
        {"get_text_len write-only", [](auto& t, auto& o) { return o.get_text_len(t.open(OPEN_WRITE, 2)); }, FAIL32,
         ERR_ACCESS},
        {"get_ctrl_len null", [](auto&, auto& o) { return o.get_ctrl_len(nullptr); }, FAIL32, ERR_BAD_HANDLE},
        {"get_ctrl_len none, empty body", [](auto& t, auto& o) { return o.get_ctrl_len(t.open(OPEN_READ, 3)); }, 0,
         ERR_NONE},
        {"get_ctrl_len none", [](auto& t, auto& o) { return o.get_ctrl_len(t.open(OPEN_READ, 2)); }, 0, ERR_NONE},
        {"get_ctrl_len", [](auto& t, auto& o) { return o.get_ctrl_len(t.open(OPEN_READ, 1)); }, 16, ERR_NONE},
        {"get_next_uid foreign", [&](auto&, auto& o) { return o.get_next_uid(&foreign_area); }, 0, ERR_BAD_HANDLE},
        // Every success leaves ERR_NONE, whatever last_error held before.
        {"open_msg", [](auto& t, auto&) { return ptr(t.open(OPEN_READ, 1)); }, 1, ERR_NONE},
        {"close_msg",
         [](auto& t, auto& o) {
             // Opened directly and not through t.open, since the row closes the handle itself and
             // the loop below would close it a second time.
             MsgHandle* m = o.open_msg(t.area, OPEN_READ, 2);
             // The successful open has just set ERR_NONE; overwriting it shows that close_msg sets
             // the value itself.
             last_error = 0xEEEE;
             return m ? o.close_msg(m) : -9;
         },
         0, ERR_NONE},
        {"read_msg",
         [](auto& t, auto& o) {
             // The result of 7 is the length of "second\r", not the size of the buffer.
             uint8_t buf[1024];
             return o.read_msg(t.open(OPEN_READ, 2), nullptr, 0, sizeof buf, buf, 0, nullptr);
         },
         7, ERR_NONE},
        {"get_cur_pos", [](auto& t, auto& o) { return o.get_cur_pos(t.open(OPEN_READ, 1)); }, 0, ERR_NONE},
        {"msgno_to_uid", [](auto& t, auto& o) { return o.msgno_to_uid(t.area, 2); }, 2, ERR_NONE},
        {"get_high_water", [](auto& t, auto& o) { return o.get_high_water(t.area); }, 2, ERR_NONE},
        {"write_msg",
         [&](auto& t, auto& o) {
             // The same call as in the row that goes beyond the total, but with a total of 10, so
             // the one piece is the whole text and is accepted.
             MsgHeader hdr;
             clear_header(hdr);
             return o.write_msg(t.open(OPEN_CREATE, 0), 0, &hdr, text, 10, 10, 0, nullptr);
         },
         0, ERR_NONE},
        {"kill_msg", [](auto& t, auto& o) { return o.kill_msg(t.area, 3); }, 0, ERR_NONE},
    };
    const DriverOps ops = *area->pOps;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A value that no row expects: a slot that forgets to set last_error fails its row even
        // where ERR_NONE is wanted.
        last_error = 0xEEEE;
        EXPECT_EQ(row.call(*this, ops), row.result);
        // Compared before the handles are closed, because close_msg sets last_error as well.
        EXPECT_EQ(last_error, row.error);
        // Closing after each row keeps a message left open by one row from affecting the next,
        // such as the kill at the end.
        for (MsgHandle* m : opened) {
            if (m) ops.close_msg(m);
        }
        opened.clear();
    }
}

// Control information is a string whose length counts its NUL. A length
// without the NUL (strlen) or one running past it is read as the string it
// holds: both drivers store it NUL-terminated, get_ctrl_len counts the NUL
// and read_msg hands it back terminated wherever the buffer has room.
TEST_P(DriverContract, ControlLengthCountsTheNul) {
    const char kludge[] = "\x01MSGID: 1:2/3 9";  // 15 characters
    // The three lengths describe the same string of 15 characters: exact with its NUL, one short,
    // and 24 bytes past the NUL.
    struct Case {
        const char* what;
        uint32_t given;
    } cases[] = {{"strlen + 1", 16}, {"strlen", 15}, {"past the NUL", 40}};
    // Filled with zeros to the full 40 bytes, so the longest length stays inside the array and
    // finds only NULs after the string.
    char padded[40] = {};
    std::memcpy(padded, kludge, sizeof kludge);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MsgHeader hdr;
        clear_header(hdr);
        hdr.naOrig.wZone = hdr.naDest.wZone = api_init.wDefZone;
        MsgHandle* m = area->pOps->open_msg(area, OPEN_CREATE, 0);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(area->pOps->write_msg(m, 0, &hdr, reinterpret_cast<const uint8_t*>("x\r"), 2, 2, c.given,
                                        reinterpret_cast<const uint8_t*>(padded)),
                  0);
        ASSERT_EQ(area->pOps->close_msg(m), 0);
        // The highest number is the message just written: starting from three messages, the cases
        // read back 4, 5 and 6.
        MsgHandle* r = open(OPEN_READ, area->dwHighMsg);
        ASSERT_NE(r, nullptr);
        char text[1024];  // a first *.MSG read of fewer than 512 bytes places no text
        char ctrl[64];
        // The filler makes a missing NUL visible: the string taken from the buffer would then run
        // on into the Z characters.
        std::memset(ctrl, 'Z', sizeof ctrl);
        // The result counts text only, the 2 bytes of "x\r"; the control information is not part
        // of it.
        EXPECT_EQ(area->pOps->read_msg(r, nullptr, 0, sizeof text, reinterpret_cast<uint8_t*>(text), sizeof ctrl,
                                       reinterpret_cast<uint8_t*>(ctrl)),
                  2);
        // strnlen stops at the end of the buffer, so an unterminated result fails the comparison
        // instead of being read past its end.
        EXPECT_EQ(std::string(ctrl, strnlen(ctrl, sizeof ctrl)), kludge);
        // The stored length is 16 for all three cases, whatever length the writer gave.
        EXPECT_EQ(area->pOps->get_ctrl_len(r), 16u);
        area->pOps->close_msg(r);
        // The handle was closed by hand just above, so it must not stay in the list.
        opened.clear();
    }
    // A message without control information reads as the empty string.
    char ctrl[8] = "ZZZZZZZ";
    // With no text buffer and a text size of 0 the call reads control information alone and
    // returns 0. The buffer starts out full of Z characters, so the check for an empty string
    // passes only if the driver wrote a NUL there.
    EXPECT_EQ(area->pOps->read_msg(open(OPEN_READ, 2), nullptr, 0, 0, nullptr, sizeof ctrl,
                                   reinterpret_cast<uint8_t*>(ctrl)),
              0);
    EXPECT_STREQ(ctrl, "");
    // The handle was opened inside the argument list, so the list is the only place that still
    // holds it; it is closed before TearDown closes the area.
    area->pOps->close_msg(opened.back());
    opened.clear();
}

// Every TEST_P runs once for each of the two types, and the lambda gives the runs readable names,
// so a failure shows which driver broke the contract.
INSTANTIATE_TEST_SUITE_P(BothDrivers, DriverContract, ::testing::Values(AREA_TYPE_SDM, AREA_TYPE_KORVEL),
                         [](const auto& info) { return info.param == AREA_TYPE_SDM ? "Msg" : "Korvel"; });

}  // namespace
