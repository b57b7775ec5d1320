// Message numbers and unique ids of Korvel bases.
#include <gtest/gtest.h>

#include "pelwix/korvel/korvel.h"
#include "testutil/kv_fixture.h"

namespace {

class KvUidTest : public KvTest {
protected:
    // Writes the base through the builder instead of the driver, so a test can pick its own ids,
    // gaps included; message n gets the n-th id in the list. The handle is checked with EXPECT
    // because gtest's ASSERT macros can't be used in a function that returns a value. The caller
    // closes the area.
    AreaHandle* build(std::initializer_list<MsgUid> uids) {
        KvBaseBuilder b;
        for (MsgUid uid : uids) {
            KvFixtureMsg m;
            m.hdr = kv_make_header("a", "b", "c");
            m.uid = uid;
            b.add_msg(m);
        }
        b.write(base_path());
        AreaHandle* area = open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        EXPECT_NE(area, nullptr);
        return area;
    }
};

TEST_F(KvUidTest, LookupsInEveryModeAndAtBothEnds) {
    AreaHandle* area = build({10, 20, 30});
    struct Case {
        MsgUid uid;
        // Expected message numbers, 0 for no match. Id 25 lies between 20 (message 2) and 30
        // (message 3), so exact gives 0, next 3 and prev 2.
        uint32_t exact, next, prev;
    } cases[] = {
        // Past the last id there is no next message.
        {20, 2, 2, 2}, {10, 1, 1, 1}, {30, 3, 3, 3}, {25, 0, 3, 2},
        {15, 0, 2, 1}, {5, 0, 1, 0},  {35, 0, 0, 3}, {0xFFFFFFFF, 0, 0, 3},
    };
    // The second pass repeats the lookups under the area lock, which stays held until the unlock
    // after the loop.
    for (bool locked : {false, true}) {
        if (locked) {
            ASSERT_EQ(area->pOps->lock_area(area), 0);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.uid);
            // Reset once per case, not per lookup: for id 25 the exact miss sets ERR_NOT_FOUND,
            // and the successful UID_NEXT after it must clear that again.
            last_error = ERR_NONE;
            EXPECT_EQ(area->pOps->uid_to_msgno(area, c.uid, UID_EXACT), c.exact);
            EXPECT_EQ(last_error, c.exact ? ERR_NONE : ERR_NOT_FOUND);
            EXPECT_EQ(area->pOps->uid_to_msgno(area, c.uid, UID_NEXT), c.next);
            EXPECT_EQ(last_error, c.next ? ERR_NONE : ERR_NOT_FOUND);
            EXPECT_EQ(area->pOps->uid_to_msgno(area, c.uid, UID_PREV), c.prev);
            EXPECT_EQ(last_error, c.prev ? ERR_NONE : ERR_NOT_FOUND);
        }
        // Inside the lock the search only nests the buffering.
        if (locked) {
            EXPECT_EQ(kvd_of(area)->hix->cBuffer, 1u);
        }
    }
    // Id 0 matches nothing even in this mode, although 10 is the next higher id.
    EXPECT_EQ(area->pOps->uid_to_msgno(area, 0, UID_NEXT), 0u);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_EQ(area->pOps->unlock_area(area), 0);

    EXPECT_EQ(area->pOps->msgno_to_uid(area, 2), 20u);
    for (uint32_t n : {0u, 4u}) {
        EXPECT_EQ(area->pOps->msgno_to_uid(area, n), 0u);
        EXPECT_EQ(last_error, ERR_NOT_FOUND);
    }
    // One above the highest id, 30.
    EXPECT_EQ(area->pOps->get_next_uid(area), 31u);

    // Deleting message 1 moves the later ones down a number, while their ids stay: id 20 goes from
    // message 2 to 1.
    ASSERT_EQ(area->pOps->kill_msg(area, 1), 0);
    EXPECT_EQ(area->pOps->uid_to_msgno(area, 20, UID_EXACT), 1u);
    EXPECT_EQ(area->pOps->msgno_to_uid(area, 1), 20u);
    area->pOps->close_area(area);
}

TEST_F(KvUidTest, LongerAreasAreSearchedToTheRightNumber) {
    KvBaseBuilder b;
    for (uint32_t n = 1; n <= 6000; ++n) {  // three index segments when buffered
        KvFixtureMsg m;
        m.hdr = kv_make_header("a", "b", "c");
        // Multiples of three leave gaps, so 3 * n + 1 is never stored and falls between messages n
        // and n + 1, or past the end for n = 6000.
        m.uid = 3 * n;
        b.add_msg(m);
    }
    b.write(base_path());
    AreaHandle* area = open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr);
    for (uint32_t n : {1u, 2u, 2730u, 2731u, 4000u, 5999u, 6000u}) {
        EXPECT_EQ(area->pOps->uid_to_msgno(area, 3 * n, UID_EXACT), n);
        EXPECT_EQ(area->pOps->uid_to_msgno(area, 3 * n + 1, UID_NEXT), n < 6000 ? n + 1 : 0);
        EXPECT_EQ(area->pOps->uid_to_msgno(area, 3 * n + 1, UID_PREV), n);
        EXPECT_EQ(area->pOps->msgno_to_uid(area, n), 3 * n);
    }
    area->pOps->close_area(area);
}

TEST_F(KvUidTest, EmptyAreasAndBadHandles) {
    AreaHandle* area = build({});
    for (UidLookup mode : {UID_EXACT, UID_NEXT, UID_PREV}) {
        EXPECT_EQ(area->pOps->uid_to_msgno(area, 7, mode), 0u);
    }
    EXPECT_EQ(area->pOps->get_next_uid(area), 1u);
    // Kept apart from the handle, since the call with a null handle below has none to take the
    // table from.
    const DriverOps* ops = area->pOps;
    uint32_t id = area->id;
    area->id = 0;  // a handle that is no longer valid
    EXPECT_EQ(ops->msgno_to_uid(area, 1), 0u);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    EXPECT_EQ(ops->uid_to_msgno(area, 1, UID_EXACT), 0u);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    EXPECT_EQ(ops->get_next_uid(nullptr), 0u);
    // Restored so that the area is closed with the id it was opened with.
    area->id = id;
    area->pOps->close_area(area);
}

}  // namespace
