// Opening Korvel messages for creation: the purge by maximum count with
// protected leading messages, the reservation of a new number and unique id
// and its withdrawal, claiming a message for replacement, and handles whose
// message number moved because earlier messages were deleted meanwhile.
#include <gtest/gtest.h>

#include "pelwix/korvel/kv_check.h"
#include "pelwix/korvel/korvel.h"
#include "testutil/kv_model_fixture.h"
#include "testutil/kv_write_util.h"
#include "testutil/temp_dir.h"

namespace {

class KvCreateTest : public KvModelTest {
protected:
    void add_msgs(uint32_t count) {
        for (uint32_t i = 0; i < count; i++) {
            KvTestMsg m = make_test_msg(uint32_t(model.size()) + 1, 6, 50 + 7 * model.size());
            ASSERT_TRUE(create_msg(area, 0, m)) << last_error;
            model.push_back(m);
        }
    }
    void set_limits(uint32_t max_msg, uint16_t skip) {
        KvBase b = read_base_file(base);
        b.dwMaxMsg = max_msg;
        b.dwSkipMsg = skip;
        write_base_file(base, b);
    }
    // Frames on the free chain, read from the file.
    uint32_t free_frames() {
        uint32_t count = 0;
        for (uint32_t fo = read_base_file(base).foFree; fo != NULL_FRAME && count < 1000; count++) {
            fo = read_frame_file(base, fo).foNextFrame;
        }
        return count;
    }
};

TEST_F(KvCreateTest, PurgeByMaximumCountKeepsProtectedMessages) {
    struct Case {
        uint32_t msgs, max_msg;
        uint16_t skip;
        uint32_t current;          // message made current before the purge (0: none)
        std::vector<int> kept;     // original numbers left, in order
        bool accepted;             // the new message is accepted
        uint32_t current_after;    // dwCurMsg after the purge
    };
    std::vector<Case> cases = {
        {3, 3, 0, 3, {2, 3}, true, 2},
        {3, 1, 0, 2, {}, true, 0},
        {7, 2, 5, 7, {1, 2, 3, 4, 5}, false, 5},
        {5, 4, 1, 2, {1, 4, 5}, true, 1},
        {5, 4, 1, 4, {1, 4, 5}, true, 2},
        {5, 4, 1, 1, {1, 4, 5}, true, 1},
        {4, 0, 0, 2, {1, 2, 3, 4}, true, 2},
        {3, 2, 3, 3, {1, 2, 3}, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("msgs " + std::to_string(c.msgs) + " max " + std::to_string(c.max_msg) + " skip " +
                     std::to_string(c.skip) + " current " + std::to_string(c.current));
        TearDown();
        model.clear();
        SetUp();
        add_msgs(c.msgs);
        std::vector<KvTestMsg> originals = model;
        set_limits(c.max_msg, c.skip);
        if (c.current) {
            MsgHandle* r = area->pOps->open_msg(area, OPEN_READ, c.current);
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(area->pOps->close_msg(r), 0);
        }

        MsgHandle* h = area->pOps->open_msg(area, OPEN_CREATE, 0);
        ASSERT_EQ(h != nullptr, c.accepted) << last_error;
        model.clear();
        for (int n : c.kept) model.push_back(originals[n - 1]);
        EXPECT_EQ(free_frames(), c.msgs - c.kept.size());
        EXPECT_EQ(area->dwCurMsg, c.current_after);
        if (c.kept.empty()) {
            KvBase b = read_base_file(base);
            EXPECT_EQ(b.foFirst, NULL_FRAME);
            EXPECT_EQ(b.foLast, NULL_FRAME);
        }
        if (h) {
            EXPECT_EQ(kv_msg(h)->dwMsgNum, c.kept.size() + 1);
            KvTestMsg m = make_test_msg(100, 3, 33);
            ASSERT_EQ(area->pOps->write_msg(h, 0, &m.hdr, reinterpret_cast<const uint8_t*>(m.body.data()), 33,
                                            33, 3, reinterpret_cast<const uint8_t*>(m.ctrl.data())), 0);
            ASSERT_EQ(area->pOps->close_msg(h), 0);
            model.push_back(m);
        } else {
            EXPECT_EQ(last_error, ERR_NOT_FOUND);
        }
        // The cursor still names the right messages.
        if (area->dwCurMsg > 0) {
            KvTestMsg got;
            ASSERT_TRUE(read_back(area, MSG_CURRENT, got));
            EXPECT_TRUE(got == model[c.current_after - 1]);
        }
        if (c.current_after < model.size()) {
            KvTestMsg got;
            ASSERT_TRUE(read_back(area, MSG_NEXT, got));
            EXPECT_TRUE(got == model[c.current_after]);
        }
        expect_contents();
        for (size_t i = 0; i < c.kept.size(); i++) {
            EXPECT_EQ(area->pOps->msgno_to_uid(area, uint32_t(i + 1)), MsgUid(c.kept[i]));
        }
        expect_consistent();
    }
}

// A purge that cannot take its first message (claimed by another writer)
// refuses the new message and leaves the chain as it was.
TEST_F(KvCreateTest, PurgeStopsAtAClaimedMessage) {
    add_msgs(3);
    MsgHandle* claim = area->pOps->open_msg(area, OPEN_CREATE, 1);
    ASSERT_NE(claim, nullptr);
    set_limits(2, 0);
    EXPECT_EQ(area->pOps->open_msg(area, OPEN_CREATE, 0), nullptr);
    EXPECT_EQ(last_error, ERR_SHARING);
    KvTestMsg m = make_test_msg(60, 1, 10);
    ASSERT_EQ(area->pOps->write_msg(claim, 0, &m.hdr, reinterpret_cast<const uint8_t*>(m.body.data()), 10, 10, 1,
                                    reinterpret_cast<const uint8_t*>(m.ctrl.data())), 0);
    ASSERT_EQ(area->pOps->close_msg(claim), 0);
    model[0] = m;
    expect_contents();
    expect_consistent();
}

TEST_F(KvCreateTest, ReservationCountsFromTheOpenAndIsWithdrawnUnwritten) {
    add_msgs(2);
    for (uint32_t n : {0u, 3u, 99u}) {
        SCOPED_TRACE(n);
        KvBase before = read_base_file(base);
        MsgHandle* h = area->pOps->open_msg(area, OPEN_CREATE, n);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(kv_msg(h)->dwMsgNum, 3u);
        KvBase during = read_base_file(base);
        EXPECT_EQ(during.dwNumMsg, 3u);
        EXPECT_EQ(during.dwHighMsg, 3u);
        EXPECT_EQ(during.uidNext, before.uidNext + 1);
        KvIndexRec rec = read_index_file(base).at(2);
        EXPECT_EQ(rec.foFrame, NULL_FRAME);
        EXPECT_EQ(rec.uidMsg, before.uidNext);
        EXPECT_EQ(rec.dwHash, KV_NO_HASH);

        ASSERT_EQ(area->pOps->close_msg(h), 0);
        KvBase after = read_base_file(base);
        EXPECT_EQ(after.dwNumMsg, 2u);
        EXPECT_EQ(after.uidNext, before.uidNext + 1);
        expect_consistent();
    }
    // The next message takes the number, and the next unique id.
    KvTestMsg m = make_test_msg(9, 0, 10);
    ASSERT_TRUE(create_msg(area, 0, m));
    model.push_back(m);
    EXPECT_EQ(area->pOps->msgno_to_uid(area, 3), 6u);
    expect_contents();
    expect_consistent();
}

TEST_F(KvCreateTest, ClaimedMessageIsOutOfReachUntilReplaced) {
    add_msgs(3);
    MsgHandle* h = area->pOps->open_msg(area, OPEN_CREATE, 2);
    ASSERT_NE(h, nullptr);
    uint32_t fo = kv_msg(h)->foRead;
    EXPECT_EQ(read_frame_file(base, fo).wFrameType, FRAME_UPDATE);
    EXPECT_EQ(read_index_file(base).at(1).foFrame, NULL_FRAME);
    EXPECT_EQ(read_index_file(base).at(1).uidMsg, 2u);
    EXPECT_EQ(area->dwNumMsg, 3u);

    EXPECT_EQ(area->pOps->open_msg(area, OPEN_READ, 2), nullptr);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_EQ(area->pOps->open_msg(area, OPEN_CREATE, 2), nullptr);
    EXPECT_EQ(last_error, ERR_BAD_FILE);  // its index record has no frame

    // A second area handle on the same base, whose cursor still knows the frame.
    AreaHandle* other = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(other, nullptr);
    MsgHandle* r = other->pOps->open_msg(other, OPEN_READ, 1);
    ASSERT_NE(r, nullptr);
    other->pOps->close_msg(r);
    EXPECT_EQ(other->pOps->open_msg(other, OPEN_READ, MSG_NEXT), nullptr);
    EXPECT_EQ(last_error, ERR_SHARING);
    EXPECT_EQ(other->pOps->close_area(other), 0);

    KvTestMsg m = make_test_msg(20, 4, 44);
    ASSERT_EQ(area->pOps->write_msg(h, 0, &m.hdr, reinterpret_cast<const uint8_t*>(m.body.data()), 44, 44, 4,
                                    reinterpret_cast<const uint8_t*>(m.ctrl.data())), 0);
    ASSERT_EQ(area->pOps->close_msg(h), 0);
    model[1] = m;
    expect_contents();
    expect_consistent();
}

// A claim closed before anything was written gives the message back: it can
// be read, found through the index and claimed again.
TEST_F(KvCreateTest, ClaimClosedUnwrittenIsReleased) {
    add_msgs(4);
    std::vector<KvIndexRec> index = read_index_file(base);
    MsgHandle* h = area->pOps->open_msg(area, OPEN_CREATE, 3);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(area->pOps->kill_msg(area, 1), 0);  // the claimed message moves to number 2
    model.erase(model.begin());
    ASSERT_EQ(area->pOps->close_msg(h), 0);
    EXPECT_EQ(area->dwNumMsg, 3u);
    EXPECT_EQ(read_frame_file(base, index[2].foFrame).wFrameType, FRAME_MSG);
    KvIndexRec rec = read_index_file(base).at(1);
    EXPECT_EQ(rec.foFrame, index[2].foFrame);
    EXPECT_EQ(rec.uidMsg, index[2].uidMsg);
    EXPECT_EQ(rec.dwHash, index[2].dwHash);
    expect_contents();
    expect_consistent();
    h = area->pOps->open_msg(area, OPEN_CREATE, 2);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(area->pOps->close_msg(h), 0);
    expect_contents();
    expect_consistent();
}

// Deleting earlier messages between the open and the first write moves the
// handle's message to a lower number; the write still goes to its own
// message and keeps the chain in number order.
TEST_F(KvCreateTest, WriteFollowsItsMessageWhenEarlierOnesAreDeleted) {
    add_msgs(6);
    MsgHandle* repl = area->pOps->open_msg(area, OPEN_CREATE, 4);
    ASSERT_NE(repl, nullptr);
    MsgHandle* fresh = area->pOps->open_msg(area, OPEN_CREATE, 0);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(area->pOps->kill_msg(area, 1), 0);
    ASSERT_EQ(area->pOps->kill_msg(area, 1), 0);
    model.erase(model.begin(), model.begin() + 2);

    KvTestMsg a = make_test_msg(31, 2, 20);
    KvTestMsg b = make_test_msg(32, 2, 25);
    ASSERT_EQ(area->pOps->write_msg(repl, 0, &a.hdr, reinterpret_cast<const uint8_t*>(a.body.data()), 20, 20, 2,
                                    reinterpret_cast<const uint8_t*>(a.ctrl.data())), 0)
        << last_error;
    ASSERT_EQ(area->pOps->write_msg(fresh, 0, &b.hdr, reinterpret_cast<const uint8_t*>(b.body.data()), 25, 25, 2,
                                    reinterpret_cast<const uint8_t*>(b.ctrl.data())), 0)
        << last_error;
    EXPECT_EQ(kv_msg(repl)->dwMsgNum, 2u);
    EXPECT_EQ(kv_msg(fresh)->dwMsgNum, 5u);
    ASSERT_EQ(area->pOps->close_msg(repl), 0);
    ASSERT_EQ(area->pOps->close_msg(fresh), 0);
    model[1] = a;
    model.push_back(b);
    expect_contents();
    expect_consistent();
}

// Two new messages reserved one after the other must be written in number
// order; the later one is refused while the earlier one has no frame.
TEST_F(KvCreateTest, NewMessagesAreLinkedInNumberOrder) {
    add_msgs(1);
    MsgHandle* first = area->pOps->open_msg(area, OPEN_CREATE, 0);
    MsgHandle* second = area->pOps->open_msg(area, OPEN_CREATE, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    KvTestMsg a = make_test_msg(41, 0, 20);
    KvTestMsg b = make_test_msg(42, 0, 30);
    auto write = [&](MsgHandle* h, const KvTestMsg& m) {
        return area->pOps->write_msg(h, 0, &m.hdr, reinterpret_cast<const uint8_t*>(m.body.data()),
                                     uint32_t(m.body.size()), uint32_t(m.body.size()), 0, nullptr);
    };
    EXPECT_EQ(write(second, b), -1);
    EXPECT_EQ(last_error, ERR_SHARING);
    ASSERT_EQ(write(first, a), 0);
    ASSERT_EQ(write(second, b), 0);
    ASSERT_EQ(area->pOps->close_msg(first), 0);
    ASSERT_EQ(area->pOps->close_msg(second), 0);
    model.push_back(a);
    model.push_back(b);
    expect_contents();
    expect_consistent();
}

}  // namespace
