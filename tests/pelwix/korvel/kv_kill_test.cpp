// Deleting Korvel messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelwix/korvel/korvel.h"
#include "pelwix/korvel/kv_check.h"
#include "testutil/kv_fixture.h"

namespace {

// Deletes messages through kill_msg and checks the result both in the open area handle and in the
// files. A typical test calls build(), which writes a base with the builder and opens it, then
// deletes, compares bodies() with the expected texts and ends with close_and_check(); after that
// the header, frames and index can be read from disk. Builder, frame offsets and handle are shared
// through the fixture. The test for damaged links makes its own builder and handle for each case.
class KvKillTest : public KvTest {
protected:
    // Messages with bodies "m1" .. "mN" and uids 1 .. N.
    void build(int count) {
        // add_msg() returns the new frame's offset, so frames[i - 1] belongs to the message with
        // body "m<i>" and keeps naming it after deletions renumber the rest: frames[2] is m3
        // throughout.
        for (int i = 1; i <= count; ++i) frames.push_back(builder.add_msg("f", "t", "s", "m" + std::to_string(i)));
        builder.write(base_path());
        area = open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr);
    }
    void TearDown() override {
        // Closes an area that a test left open. After close_and_check() the pointer is null, so no
        // area is closed twice.
        if (area) area->pOps->close_area(area);
        KvTest::TearDown();
    }

    // Bodies of the messages 1 .. dwNumMsg as the library reads them.
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (uint32_t n = 1; n <= area->dwNumMsg; ++n) {
            MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, n);
            if (!msg) {
                out.push_back("<error " + std::to_string(last_error) + ">");
                continue;
            }
            char buf[32];
            int32_t got = area->pOps->read_msg(msg, nullptr, 0, sizeof buf, reinterpret_cast<uint8_t*>(buf), 0, nullptr);
            out.push_back(std::string(buf, size_t(got > 0 ? got : 0)));
            area->pOps->close_msg(msg);
        }
        return out;
    }
    // Closes the area and checks the files.
    std::vector<std::string> close_and_check() {
        EXPECT_EQ(area->pOps->close_area(area), 0);
        area = nullptr;
        return kv_check_base(base_path().c_str());
    }

    KvBaseBuilder builder;
    std::vector<uint32_t> frames;
    AreaHandle* area = nullptr;
};

using Bodies = std::vector<std::string>;

TEST_F(KvKillTest, DeletingRenumbersTheFollowingMessagesAndFreesTheFrame) {
    build(5);
    // Message 3 of five has a neighbour on each side, so neither end of the message chain moves:
    // m2 and m4 have to be linked to each other, and m4 and m5 become numbers 3 and 4.
    ASSERT_EQ(area->pOps->kill_msg(area, 3), 0);
    EXPECT_EQ(last_error, ERR_NONE);
    EXPECT_EQ(area->dwNumMsg, 4u);
    EXPECT_EQ(area->dwHighMsg, 4u);
    EXPECT_EQ(bodies(), (Bodies{"m1", "m2", "m4", "m5"}));
    EXPECT_EQ(area->pOps->msgno_to_uid(area, 3), 4u) << "uids stay with their messages";

    EXPECT_EQ(close_and_check(), std::vector<std::string>{});
    KvBase base = kv_read_base(base_path());
    EXPECT_EQ(base.dwNumMsg, 4u);
    EXPECT_EQ(base.dwHighMsg, 4u);
    EXPECT_EQ(base.foFree, frames[2]);
    EXPECT_EQ(base.foLastFree, frames[2]);
    KvFrame freed = kv_read_frame(base_path(), frames[2]);
    EXPECT_EQ(freed.wFrameType, FRAME_FREE);
    EXPECT_EQ(freed.cbMsg, 0u);
    EXPECT_EQ(freed.cbCtrl, 0u);
    EXPECT_EQ(freed.cbFrame, builder.frame(frames[2]).cbFrame);
    EXPECT_EQ(kv_read_frame(base_path(), frames[1]).foNextFrame, frames[3]);
    EXPECT_EQ(kv_read_frame(base_path(), frames[3]).foPrevFrame, frames[1]);
    // Unlocked deletion removes the record in the file at once; the file keeps its length.
    std::vector<KvIndexRec> idx = kv_read_index(base_path());
    // Five records remain for four messages: m4's moved from idx[3] to idx[2], m5's to idx[3], and
    // the last slot is blanked.
    ASSERT_EQ(idx.size(), 5u);
    EXPECT_EQ(idx[2].foFrame, frames[3]);
    EXPECT_EQ(idx[4].foFrame, NULL_FRAME);
}

TEST_F(KvKillTest, EndsOfTheChainMoveTheAnchors) {
    struct Case {
        int count;
        // Each number applies to the area as it stands at that moment. For {1, 1, 2} on m1 to m4,
        // the first kill removes m1, the second m2, and then number 2 is m4, which leaves m3.
        std::vector<uint32_t> kills;
        Bodies left;
    } cases[] = {
        {3, {1}, {"m2", "m3"}},
        {3, {3}, {"m1", "m2"}},
        {1, {1}, {}},
        {4, {1, 1, 2}, {"m3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.kills));
        // Builder and offsets are fixture members, so what the previous case added must be dropped
        // before build() adds new messages; otherwise frames[0] would still belong to the old
        // base.
        builder = KvBaseBuilder();
        frames.clear();
        build(c.count);
        for (uint32_t n : c.kills) ASSERT_EQ(area->pOps->kill_msg(area, n), 0) << last_error;
        EXPECT_EQ(bodies(), c.left);
        Kvd* kvd = kvd_of(area);
        if (c.left.empty()) {
            EXPECT_EQ(kvd->foFirst, NULL_FRAME);
            EXPECT_EQ(kvd->foLast, NULL_FRAME);
        }
        EXPECT_EQ(close_and_check(), std::vector<std::string>{});
    }
}

TEST_F(KvKillTest, DeletingTheOpenMessageKeepsTheCursorTrue) {
    build(4);
    MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, 2);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(area->pOps->kill_msg(area, 2), 0);
    EXPECT_EQ(area->dwCurMsg, 1u) << "the previous message becomes current";
    EXPECT_EQ(kvd_of(area)->foCur, frames[0]);
    // The cursor steps back onto m1 while foNext already points to m3, so that going forward
    // neither repeats m1 nor skips m3.
    EXPECT_EQ(kvd_of(area)->foNext, frames[2]);
    EXPECT_EQ(area->pOps->close_msg(msg), 0) << "the handle of a deleted message still closes";

    // Message 1 current and deleted: the cursor goes before the first message.
    msg = area->pOps->open_msg(area, OPEN_READ, 1);
    ASSERT_EQ(area->pOps->kill_msg(area, 1), 0);
    EXPECT_EQ(area->dwCurMsg, 0u);
    EXPECT_EQ(kvd_of(area)->foNext, frames[2]);
    area->pOps->close_msg(msg);
    msg = area->pOps->open_msg(area, OPEN_READ, 1);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(kv_msg(msg)->foRead, frames[2]);
    area->pOps->close_msg(msg);
    EXPECT_EQ(close_and_check(), std::vector<std::string>{});
}

// The front end's loop: under the area lock, delete what matches and test the
// same number again.
TEST_F(KvKillTest, ScanUnderTheAreaLockDeletesRunsAndWritesTheIndexOnce) {
    build(10);
    ASSERT_EQ(area->pOps->lock_area(area), 0);
    auto doomed = [](const std::string& b) { return b == "m2" || b == "m3" || b == "m4" || b == "m7" || b == "m10"; };
    // dwHighMsg is read afresh on each pass because the deletions lower it, here from 10 to 5.
    for (uint32_t n = 1; n <= area->dwHighMsg; ++n) {
        MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, n);
        ASSERT_NE(msg, nullptr) << n;
        char buf[8];
        int32_t got = area->pOps->read_msg(msg, nullptr, 0, sizeof buf, reinterpret_cast<uint8_t*>(buf), 0, nullptr);
        if (doomed(std::string(buf, size_t(got)))) {
            ASSERT_EQ(area->pOps->kill_msg(area, n), 0) << n;
            // The deletion moves the next message down to this number, and the loop's ++n brings
            // the number back for testing. At n = 2 this takes out m2, m3 and m4 in turn; without
            // the step back, m3 would be passed over.
            --n;
        }
        area->pOps->close_msg(msg);
    }
    // Until the unlock the index file is untouched.
    EXPECT_EQ(kv_read_index(base_path()).size(), 10u);
    EXPECT_EQ(kv_read_index(base_path())[1].foFrame, frames[1]);
    ASSERT_EQ(area->pOps->unlock_area(area), 0);
    EXPECT_EQ(bodies(), (Bodies{"m1", "m5", "m6", "m8", "m9"}));
    EXPECT_EQ(close_and_check(), std::vector<std::string>{});
    // Each removal left a blank record behind the index, written back too.
    std::vector<KvIndexRec> idx = kv_read_index(base_path());
    ASSERT_EQ(idx.size(), 10u);
    // Five live records come first, then five blank ones. Slot 1 holds m5 with its uid 5, slot 4
    // holds m9, and the blanks start at slot 5.
    EXPECT_EQ(idx[1].foFrame, frames[4]);
    EXPECT_EQ(idx[1].uidMsg, 5u);
    EXPECT_EQ(idx[4].foFrame, frames[8]);
    EXPECT_EQ(idx[5].foFrame, NULL_FRAME);
    EXPECT_EQ(idx[9].uidMsg, 0xFFFFFFFFu);
    // Freed in deletion order.
    EXPECT_EQ(kv_read_base(base_path()).foFree, frames[1]);
    EXPECT_EQ(kv_read_base(base_path()).foLastFree, frames[9]);
}

TEST_F(KvKillTest, NumbersOutsideTheAreaAreRefused) {
    build(2);
    // 0 and 3 lie just outside an area of two messages. MSG_CURRENT and MSG_NEXT are refused as
    // well: a deletion takes a real message number.
    for (uint32_t n : {0u, 3u, MSG_CURRENT, MSG_NEXT}) {
        EXPECT_EQ(area->pOps->kill_msg(area, n), -1) << n;
        EXPECT_EQ(last_error, ERR_NOT_FOUND);
    }
    EXPECT_EQ(area->pOps->kill_msg(nullptr, 1), -1);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    EXPECT_EQ(area->dwNumMsg, 2u);
}

// Links read from a damaged base are checked before anything is written
// through them: the deletion fails and the files stay as they were.
TEST_F(KvKillTest, DamagedLinksStopTheDeletionBeforeAnyWrite) {
    struct Case {
        const char* what;
        // Changes the built base before it is written. Each case is aimed at deleting message 2 of
        // three, so msg_frames() gives [0] for the frame before it, [1] for its own and [2] for
        // the one after it.
        void (*damage)(KvBaseBuilder&);
        uint16_t error;
    } cases[] = {
        {"previous frame links elsewhere", [](KvBaseBuilder& b) { uint32_t fo = b.msg_frames()[0]; KvFrame f = b.frame(fo); f.foNextFrame = b.msg_frames()[2]; b.set_frame(fo, f); }, ERR_BAD_FILE},
        {"next frame links back elsewhere", [](KvBaseBuilder& b) { uint32_t fo = b.msg_frames()[2]; KvFrame f = b.frame(fo); f.foPrevFrame = b.msg_frames()[0]; b.set_frame(fo, f); }, ERR_BAD_FILE},
        {"index names the next frame", [](KvBaseBuilder& b) { b.index()[1].foFrame = b.msg_frames()[2]; }, ERR_BAD_FILE},
        {"index names the previous frame", [](KvBaseBuilder& b) { b.index()[1].foFrame = b.msg_frames()[0]; }, ERR_BAD_FILE},
        {"free chain ends in a message", [](KvBaseBuilder& b) { b.base().foFree = b.base().foLastFree = b.msg_frames()[0]; }, ERR_BAD_FILE},
        {"frame already free", [](KvBaseBuilder& b) { uint32_t fo = b.msg_frames()[1]; KvFrame f = b.frame(fo); f.wFrameType = FRAME_FREE; b.set_frame(fo, f); }, ERR_DELETED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvBaseBuilder b;
        for (int i = 0; i < 3; ++i) b.add_msg("a", "b", "c", "body");
        c.damage(b);
        b.write(base_path());
        // Taken before the open, so the comparison after the close covers whatever open, kill or
        // close might write.
        std::vector<uint8_t> data = kv_read_bytes(base_path() + ".kvd");
        std::vector<uint8_t> index = kv_read_bytes(base_path() + ".kvi");
        AreaHandle* a = open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        // The damage must not stop the open, or the checks in kill_msg would go untried.
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->pOps->kill_msg(a, 2), -1);
        EXPECT_EQ(last_error, c.error);
        EXPECT_EQ(a->pOps->close_area(a), 0);
        EXPECT_EQ(kv_read_bytes(base_path() + ".kvd"), data);
        EXPECT_EQ(kv_read_bytes(base_path() + ".kvi"), index);
    }
}

}  // namespace
