// Areas opened with AREA_OPEN_READ_ONLY: everything reads as usual, every
// change is refused with ERR_ACCESS, the files stay byte for byte as they
// were, and a Korvel base is held with a shared lock on a descriptor that
// is open for reading only (so this holds whoever runs the test).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <string>

#include "pelwix/handles.h"
#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"
#include "testutil/kv_write_util.h"
#include "testutil/temp_dir.h"

namespace {

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().string()] = file_bytes(e.path().string());
    return files;
}

class ReadOnlyArea : public ::testing::TestWithParam<AreaType> {
protected:
    void SetUp() override {
        start_pelwix();
        path = dir.file("area");
        OpenArea area = OpenArea::open(path.c_str(), AREA_OPEN_CREATE, GetParam());
        ASSERT_TRUE(area);
        for (uint32_t seed : {1u, 2u}) {
            msgs.push_back(make_test_msg(seed, 0, 30));
            ASSERT_TRUE(create_msg(area.get(), 0, msgs.back())) << last_error;
        }
        ASSERT_EQ(area.close(), 0);
    }

    TempDir dir;
    std::string path;
    std::vector<KvTestMsg> msgs;
};

TEST_P(ReadOnlyArea, ReadsAndRefusesEveryChange) {
    auto before = snapshot(dir.path());
    OpenArea area = OpenArea::open(path.c_str(), AREA_OPEN_READ_ONLY, GetParam());
    ASSERT_TRUE(area) << last_error;
    ASSERT_EQ(area.lock(), 0) << last_error;
    const DriverOps& ops = area.ops();

    KvTestMsg got;
    ASSERT_TRUE(read_back(area.get(), 1, got)) << last_error;
    EXPECT_EQ(got.body, msgs[0].body);
    EXPECT_STREQ(got.hdr.achTo, msgs[0].hdr.achTo);

    for (MsgOpenMode mode : {OPEN_CREATE, OPEN_WRITE, OPEN_RW}) {
        EXPECT_EQ(ops.open_msg(area.get(), mode, mode == OPEN_CREATE ? 0 : 1), nullptr);
        EXPECT_EQ(last_error, ERR_ACCESS);
    }
    EXPECT_EQ(ops.kill_msg(area.get(), 1), -1);
    EXPECT_EQ(last_error, ERR_ACCESS);
    EXPECT_EQ(ops.set_high_water(area.get(), 1), -1);
    EXPECT_EQ(last_error, ERR_ACCESS);
    EXPECT_EQ(area->dwNumMsg, 2u);

    EXPECT_EQ(area.close(), 0);
    EXPECT_EQ(snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, ReadOnlyArea, ::testing::Values(AREA_TYPE_SDM, AREA_TYPE_KORVEL),
                         [](const auto& info) { return info.param == AREA_TYPE_SDM ? "Msg" : "Korvel"; });

// The base is held with a shared lock: other readers may lock it too, a
// writer may not, and the descriptor itself cannot write.
TEST(ReadOnlyKorvel, SharedLockOnAReadOnlyDescriptor) {
    start_pelwix();
    TempDir dir;
    std::string path = dir.file("base");
    {
        OpenArea area = OpenArea::open(path.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
        ASSERT_TRUE(area);
        ASSERT_TRUE(create_msg(area.get(), 0, make_test_msg(1, 0, 10)));
    }
    OpenArea area = OpenArea::open(path.c_str(), AREA_OPEN_READ_ONLY, AREA_TYPE_KORVEL);
    ASSERT_TRUE(area);
    ASSERT_EQ(area.lock(), 0);
    int fd = kvd_of(area.get())->fdData;
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(fcntl(kvd_of(area.get())->fdIndex, F_GETFL) & O_ACCMODE, O_RDONLY);

    int other = sys_open(kvd_path(path).c_str(), SYS_READ | SYS_WRITE);
    ASSERT_GE(other, 0);
    EXPECT_EQ(sys_lock(other, 0, 1), -1);        // a writer is kept out
    EXPECT_EQ(sys_lock_shared(other, 0, 1), 0);  // another reader is not
    sys_unlock(other, 0, 1);
    ASSERT_EQ(area.unlock(), 0);
    EXPECT_EQ(sys_lock(other, 0, 1), 0);  // released
    sys_unlock(other, 0, 1);
    sys_close(other);
}

}  // namespace
