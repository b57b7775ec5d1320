// The move-only owners of areas and messages: they close what they own when
// they go, undo their locks first, hand ownership over on a move, and keep an
// area whose close the library refused.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "pelwix/handles.h"
#include "pelwix/sys_file.h"
#include "testutil/kv_write_util.h"
#include "testutil/temp_dir.h"

namespace {

class Handles : public ::testing::Test {
protected:
    void SetUp() override { start_pelwix(); }

    // True when another process could take the base's write lock now.
    static bool base_free(const std::string& base) {
        int fd = sys_open(kvd_path(base).c_str(), SYS_READ | SYS_WRITE);
        bool free = fd >= 0 && sys_lock(fd, 0, 1) == 0;
        if (fd >= 0) sys_close(fd);
        return free;
    }

    TempDir dir;
};

TEST_F(Handles, AMovedAreaIsUnlockedAndClosedOnceByItsLastOwner) {
    std::string base = dir.file("base");
    {
        OpenArea first = OpenArea::open(base.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
        ASSERT_TRUE(first);
        ASSERT_EQ(first.lock(), 0);
        ASSERT_EQ(first.lock(), 0);  // nested
        EXPECT_FALSE(base_free(base));
        OpenArea second = std::move(first);
        EXPECT_FALSE(first);
        ASSERT_TRUE(second);
        EXPECT_FALSE(base_free(base));
        OpenMsg msg = OpenMsg::open(second.get(), OPEN_CREATE, 0);
        ASSERT_TRUE(msg);
    }
    EXPECT_TRUE(base_free(base));
    // Reopened: the message that was never written gave its number back.
    OpenArea again = OpenArea::open(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dwNumMsg, 0u);

    // Assigning over an owner closes what it held.
    ASSERT_EQ(again.lock(), 0);
    again = OpenArea::open(dir.file("other").c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
    ASSERT_TRUE(again);
    EXPECT_TRUE(base_free(base));
}

TEST_F(Handles, ARefusedCloseKeepsTheAreaOwned) {
    std::string path = dir.file("msgs");
    OpenArea area = OpenArea::open(path.c_str(), AREA_OPEN_CREATE, AREA_TYPE_SDM);
    ASSERT_TRUE(area);
    ASSERT_TRUE(create_msg(area.get(), 0, make_test_msg(1, 0, 10)));
    OpenMsg msg = OpenMsg::open(area.get(), OPEN_READ, 1);
    ASSERT_TRUE(msg);
    // A *.MSG area does not close under an open message.
    EXPECT_EQ(area.close(), -1);
    EXPECT_EQ(last_error, ERR_STILL_OPEN);
    ASSERT_TRUE(area);
    EXPECT_EQ(msg.close(), 0);
    EXPECT_FALSE(msg);
    EXPECT_EQ(area.close(), 0);
    EXPECT_FALSE(area);

    // Failed opens give empty owners with the library's reason.
    EXPECT_FALSE(OpenArea::open(dir.file("none").c_str(), AREA_OPEN_EXISTING, AREA_TYPE_SDM));
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_FALSE(OpenMsg::open(nullptr, OPEN_READ, 1));
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
}

}  // namespace
