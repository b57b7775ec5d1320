// Opening, reading and closing Korvel messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pelwix/korvel/korvel.h"
#include "testutil/kv_fixture.h"

namespace {

// Tests the driver's read side against bases whose exact layout is known. A builder assembles
// messages in memory and writes them out, open_area opens the result, and each test then works
// through the area's pOps table. What comes back is compared with the messages put in and with the
// frame offsets the builder returned, and the cursor fields of the area are checked along the way.
// Files must be written before open() is called, and damage is made in the builder before writing.
// header_bytes encodes a header first, so two headers are compared by their encoded form and not
// by struct memory.
std::string header_bytes(const MsgHeader& hdr) {
    uint8_t raw[MSG_HEADER_SIZE];
    encode_header(hdr, raw);
    // The explicit length keeps zero bytes, at which a constructor taking only the pointer would
    // stop.
    return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

// msgs and frames grow together in build(), so message number n, counted from 1, is at index n - 1
// in both. Tests that need other contents leave build() out and fill a builder themselves.
class KvReadTest : public KvTest {
protected:
    // Three messages, uids 10, 20, 30; the second has control information.
    void build() {
        for (int i = 0; i < 3; ++i) {
            KvFixtureMsg m;
            m.hdr = kv_make_header("From " + std::to_string(i), "To " + std::to_string(i), "Subj");
            m.hdr.dwAttr = 0x0104;
            m.hdr.uidReplyTo = 7;
            m.hdr.auidReplies[0] = 99;
            m.hdr.naOrig = {2, 5020, uint16_t(i), 1};
            // The length 18 counts the leading \x01 and the trailing zero byte; without it the
            // string would end before that zero and hold only 17 bytes.
            m.ctrl = i == 1 ? std::string("\x01MSGID: 1:2/3 abc\0", 18) : "";
            m.body = "Body of message " + std::to_string(i) + "\r";
            m.uid = MsgUid(10 * (i + 1));
            msgs.push_back(m);
            frames.push_back(builder.add_msg(m));
        }
        builder.write(base_path());
    }
    // A failed open is only recorded here, because the ASSERT macros cannot be used in a function
    // that returns a value. The caller still receives the null pointer.
    AreaHandle* open() {
        AreaHandle* area = open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        EXPECT_NE(area, nullptr) << last_error;
        return area;
    }

    KvBaseBuilder builder;
    std::vector<KvFixtureMsg> msgs;
    std::vector<uint32_t> frames;
};

TEST_F(KvReadTest, ReadsHeaderControlAndBodyAsStoredWithTheUidMovedToTheHandle) {
    build();
    AreaHandle* area = open();
    for (uint32_t n = 1; n <= 3; ++n) {
        MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, n);
        ASSERT_NE(msg, nullptr) << n;
        const KvFixtureMsg& want = msgs[n - 1];
        EXPECT_EQ(area->dwCurMsg, n);
        EXPECT_EQ(area->pOps->get_text_len(msg), want.body.size());
        EXPECT_EQ(area->pOps->get_ctrl_len(msg), want.ctrl.size());

        MsgHeader hdr;
        // The fill pattern makes a header field that read_msg leaves unset show up as a difference
        // below.
        std::memset(&hdr, 0xAA, sizeof hdr);
        uint8_t body[100] = {}, ctrl[100] = {};
        int32_t got = area->pOps->read_msg(msg, &hdr, 0, sizeof body, body, sizeof ctrl, ctrl);
        ASSERT_EQ(got, int32_t(want.body.size()));
        EXPECT_EQ(header_bytes(hdr), header_bytes(want.hdr)) << "the caller's header, uid slot and bit clear";
        // The uid is kept beside the expected header, not in it, so it is checked on the handle.
        EXPECT_EQ(kv_msg(msg)->uidMsg, want.uid);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(body), size_t(got)), want.body);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ctrl), want.ctrl.size()), want.ctrl);
        // A read from offset 0 leaves the position just behind the last byte delivered, here the
        // body's length.
        EXPECT_EQ(area->pOps->get_cur_pos(msg), want.body.size());
        EXPECT_EQ(area->pOps->close_msg(msg), 0);
    }
    EXPECT_EQ(area->pOps->close_area(area), 0);
}

TEST_F(KvReadTest, SequentialOpensFollowTheCursorWithoutTheIndex) {
    build();
    AreaHandle* area = open();
    // With the index file wiped, only the cursor can find the frames.
    std::vector<uint8_t> junk(36, 0xEE);
    {
        // The area is already open, so open_area still saw a good index. Mode "r+b" overwrites in
        // place, where "wb" would first cut the file to nothing.
        FILE* f = std::fopen((base_path() + ".kvi").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    // Going up from 1 keeps each wanted message the direct successor of the cursor, which starts
    // at 0 before the first message. Another order would need the index.
    for (uint32_t n = 1; n <= 3; ++n) {
        MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, n);
        ASSERT_NE(msg, nullptr) << n << " error " << last_error;
        EXPECT_EQ(kv_msg(msg)->foRead, frames[n - 1]);
        area->pOps->close_msg(msg);
    }
    area->pOps->close_area(area);
}

TEST_F(KvReadTest, SelectorsAndRewindMoveTheCursorOnlyOnSuccess) {
    build();
    AreaHandle* area = open();
    Kvd* kvd = kvd_of(area);
    // The steps share one area, so each starts from the cur_after of the step before and their
    // order matters. After {3, 3, 3}, MSG_NEXT asks for message 4, fails and leaves the cursor on
    // 3. Number 0 also yields no message, but it does move the cursor, back to before the first
    // one, so the last MSG_NEXT opens message 1.
    struct Step {
        uint32_t number;
        uint32_t opened;  // 0: the open fails with ERR_NOT_FOUND
        uint32_t cur_after;
    } steps[] = {
        {MSG_PREV, 0, 0},     // 0 - 1 wraps to 0xFFFFFFFF
        {MSG_NEXT, 1, 1},     {MSG_NEXT, 2, 2}, {MSG_CURRENT, 2, 2}, {MSG_PREV, 1, 1},
        {3, 3, 3},            {MSG_NEXT, 0, 3}, {4, 0, 3},          {0, 0, 0},
        {MSG_NEXT, 1, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.number);
        MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, s.number);
        if (s.opened == 0) {
            EXPECT_EQ(msg, nullptr);
            EXPECT_EQ(last_error, ERR_NOT_FOUND);
        } else {
            ASSERT_NE(msg, nullptr);
            EXPECT_EQ(kv_msg(msg)->dwMsgNum, s.opened);
            EXPECT_EQ(kv_msg(msg)->foRead, frames[s.opened - 1]);
            area->pOps->close_msg(msg);
        }
        EXPECT_EQ(area->dwCurMsg, s.cur_after);
        // Before the first message there is no current frame, but foNext already names the first
        // one, which is how MSG_NEXT gets from 0 to 1.
        if (s.cur_after == 0) {
            EXPECT_EQ(kvd->foCur, NULL_FRAME);
            EXPECT_EQ(kvd->foNext, frames[0]);
        } else {
            EXPECT_EQ(kvd->foCur, frames[s.cur_after - 1]);
        }
    }
    area->pOps->close_area(area);
}

TEST_F(KvReadTest, BodyReadsClampToTheBodyAndKeepAPositionPerHandle) {
    KvFixtureMsg m;
    m.hdr = kv_make_header("a", "b", "c");
    m.ctrl = std::string("\x01PID: x\0", 8);
    for (int i = 0; i < 100; ++i) m.body += char('0' + i % 10);
    builder.add_msg(m);
    builder.write(base_path());
    AreaHandle* area = open();
    MsgHandle* one = area->pOps->open_msg(area, OPEN_READ, 1);
    // A second handle on the same message shows below that reading through one does not move the
    // other.
    MsgHandle* two = area->pOps->open_msg(area, OPEN_READ, 1);
    ASSERT_TRUE(one && two);

    // The body has 100 bytes. Offset 40 leaves 60 of the 1000 wanted and ends at 100; offset 500
    // is past the end and gives 0 bytes with position 100; 3 bytes from offset 95 end at 98. The
    // third case also shows that an offset may go back behind the current position.
    struct Case {
        uint32_t offset, wanted;
        int32_t result;
        uint32_t pos_after;
    } cases[] = {{40, 1000, 60, 100}, {500, 10, 0, 100}, {0, 10, 10, 10}, {95, 3, 3, 98}};
    uint8_t buf[1000];
    for (const Case& c : cases) {
        EXPECT_EQ(area->pOps->read_msg(one, nullptr, c.offset, c.wanted, buf, 0, nullptr), c.result) << c.offset;
        EXPECT_EQ(area->pOps->get_cur_pos(one), c.pos_after);
        // The guard is needed for offset 500: substr throws when its start lies beyond the
        // string's end.
        if (c.result > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(c.result)), m.body.substr(c.offset, size_t(c.result)));
        }
    }
    EXPECT_EQ(area->pOps->get_cur_pos(two), 0u);

    // Without a body buffer, or wanting nothing, only the header is read.
    MsgHeader hdr;
    EXPECT_EQ(area->pOps->read_msg(two, &hdr, 50, 0, buf, 0, nullptr), 0);
    EXPECT_EQ(area->pOps->read_msg(two, &hdr, 50, 10, nullptr, 0, nullptr), 0);
    EXPECT_STREQ(hdr.achTo, "b");
    // Offset 50 was passed in both calls, yet the position stays at 0 because no body was read.
    EXPECT_EQ(area->pOps->get_cur_pos(two), 0u);
    area->pOps->close_area(area);  // closes both handles
}

TEST_F(KvReadTest, BodiesAbove64KiBAreReadWhole) {
    KvFixtureMsg m;
    m.hdr = kv_make_header("a", "b", "c");
    // 70000 does not fit in 16 bits; cut down to them it would be 4464. The 26-letter pattern does
    // not divide 65536 evenly (remainder 16), so data repeated or shifted by 64 KiB would not
    // match.
    for (int i = 0; i < 70000; ++i) m.body += char('a' + i % 26);
    builder.add_msg(m);
    builder.write(base_path());
    AreaHandle* area = open();
    MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, 1);
    ASSERT_NE(msg, nullptr);
    std::string body(70000, '\0');
    EXPECT_EQ(area->pOps->read_msg(msg, nullptr, 0, 70000, reinterpret_cast<uint8_t*>(body.data()), 0, nullptr), 70000);
    EXPECT_EQ(body, m.body);
    area->pOps->close_area(area);
}

TEST_F(KvReadTest, ModesAndHandlesAreChecked) {
    build();
    AreaHandle* area = open();
    // Opening for writing succeeds; it is the later read through this handle that is refused with
    // ERR_ACCESS.
    MsgHandle* w = area->pOps->open_msg(area, OPEN_WRITE, 1);
    ASSERT_NE(w, nullptr);
    MsgHeader hdr;
    EXPECT_EQ(area->pOps->read_msg(w, &hdr, 0, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(last_error, ERR_ACCESS);
    EXPECT_EQ(area->pOps->close_msg(w), 0);

    // The table is reached through the valid area, since a null area has none to call through.
    // last_error is checked right after each call, before another call can replace it.
    EXPECT_EQ(area->pOps->open_msg(nullptr, OPEN_READ, 1), nullptr);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    EXPECT_EQ(area->pOps->close_msg(nullptr), -1);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    EXPECT_EQ(area->pOps->read_msg(nullptr, &hdr, 0, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    area->pOps->close_area(area);
}

// Damage to the frame of message 2, reached through the index (the cursor
// stands before message 1, so number 2 is not one of its neighbours).
TEST_F(KvReadTest, DamagedFramesGiveTheirErrors) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas capture nothing and get what they change as
        // arguments. The index cases ignore fo and edit record 1, which belongs to message 2.
        void (*damage)(KvBaseBuilder&, uint32_t fo);
        uint16_t error;
    } cases[] = {
        {"wrong frame id", [](KvBaseBuilder& b, uint32_t fo) { KvFrame f = b.frame(fo); f.dwFrameId ^= 1; b.set_frame(fo, f); }, ERR_BAD_FILE},
        {"next link past foEnd", [](KvBaseBuilder& b, uint32_t fo) { KvFrame f = b.frame(fo); f.foNextFrame = b.base().foEnd + 1; b.set_frame(fo, f); }, ERR_BAD_FILE},
        {"free frame in the chain", [](KvBaseBuilder& b, uint32_t fo) { KvFrame f = b.frame(fo); f.wFrameType = FRAME_FREE; b.set_frame(fo, f); }, ERR_DELETED},
        {"frame being replaced", [](KvBaseBuilder& b, uint32_t fo) { KvFrame f = b.frame(fo); f.wFrameType = FRAME_UPDATE; b.set_frame(fo, f); }, ERR_SHARING},
        {"unknown frame type", [](KvBaseBuilder& b, uint32_t fo) { KvFrame f = b.frame(fo); f.wFrameType = 2; b.set_frame(fo, f); }, ERR_BAD_FILE},
        {"index names offset 100", [](KvBaseBuilder& b, uint32_t) { b.index()[1].foFrame = 100; }, ERR_BAD_ARG},
        {"index names foEnd", [](KvBaseBuilder& b, uint32_t) { b.index()[1].foFrame = b.base().foEnd; }, ERR_BAD_FILE},
        {"index holds no frame", [](KvBaseBuilder& b, uint32_t) { b.index()[1].foFrame = NULL_FRAME; }, ERR_NOT_FOUND},
        {"data file cut inside the frame", [](KvBaseBuilder& b, uint32_t fo) { b.data().resize(fo + 10); }, ERR_BAD_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new builder for each case keeps the damage of one from carrying over into the next;
        // its files take the place of the previous ones at the same path.
        KvBaseBuilder b;
        for (int i = 0; i < 3; ++i) b.add_msg("a", "b", "c", "body");
        c.damage(b, b.msg_frames()[1]);
        b.write(base_path());
        AreaHandle* area = open();
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->pOps->open_msg(area, OPEN_READ, 2), nullptr);
        EXPECT_EQ(last_error, c.error);
        // The failed open must leave the cursor where it stood, before the first message.
        EXPECT_EQ(area->dwCurMsg, 0u);
        area->pOps->close_area(area);
    }
}

// A frame whose lengths overrun its own room still reads without touching
// memory beyond the caller's buffer; impossible lengths are refused.
TEST_F(KvReadTest, ImpossibleLengthsAreRefused) {
    KvBaseBuilder b;
    uint32_t fo = b.add_msg("a", "b", "c", "body");
    KvFrame f = b.frame(fo);
    // cbMsg also covers the stored header, so control information of that same size cannot fit
    // beside it.
    f.cbCtrl = f.cbMsg;  // more control information than the message holds
    b.set_frame(fo, f);
    b.write(base_path());
    AreaHandle* area = open();
    MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, 1);
    // The open itself still succeeds; the lengths are refused only when the message is read.
    ASSERT_NE(msg, nullptr);
    uint8_t buf[16];
    EXPECT_EQ(area->pOps->read_msg(msg, nullptr, 0, sizeof buf, buf, 0, nullptr), -1);
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    area->pOps->close_area(area);
}

}  // namespace
