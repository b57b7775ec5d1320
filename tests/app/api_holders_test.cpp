// The area and message holders, against a stand-in driver table.
#include "app/api_holders.h"

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace {

// What the fake driver functions counted, and what they are to return. `error` reaches last_error
// only when a fake reports failure, as a real driver would set it.
struct Calls {
    int close_area = 0;
    int close_msg = 0;
    int16_t close_result = 0;
    int32_t read_result = 0;
    uint16_t error = 0;
};
Calls calls;

int16_t fake_close_area(AreaHandle*) {
    ++calls.close_area;
    if (calls.close_result) last_error = calls.error;
    return calls.close_result;
}

int16_t fake_close_msg(MsgHandle*) {
    ++calls.close_msg;
    if (calls.close_result) last_error = calls.error;
    return calls.close_result;
}

int32_t fake_read(MsgHandle*, MsgHeader*, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t*) {
    if (calls.read_result == -1) last_error = calls.error;
    return calls.read_result;
}

class Holders : public ::testing::Test {
protected:
    // `calls` is global and outlives each test, so it is reset here. The handles are fixture
    // members wired to the fake table: msg leads to area, and area to ops.
    void SetUp() override {
        calls = Calls{};
        ASSERT_TRUE(start_api(1));
        ops.close_area = fake_close_area;
        ops.close_msg = fake_close_msg;
        ops.read_msg = fake_read;
        area.id = AREA_HANDLE_ID;
        area.pOps = &ops;
        msg.pArea = &area;
        msg.id = MSG_HANDLE_ID;
    }
    void TearDown() override { stop_api(); }

    DriverOps ops{};
    AreaHandle area{};
    MsgHandle msg{};
};

// With nothing to close, the holder takes its error from last_error, and no driver function may be
// called.
TEST_F(Holders, CloseWithoutHandleReportsTheCurrentError) {
    AreaHolder area_holder;
    last_error = ERR_SHARING;
    EXPECT_FALSE(area_holder.close());
    EXPECT_EQ(area_holder.error, ERR_SHARING);
    MsgHolder msg_holder;
    EXPECT_FALSE(msg_holder.close());
    EXPECT_EQ(msg_holder.error, ERR_SHARING);
    EXPECT_EQ(calls.close_area + calls.close_msg, 0);
}

TEST_F(Holders, OpenClosesTheHeldHandleFirst) {
    TempDir dir;
    AreaHolder holder;
    holder.handle = &area;
    // The held area closes well, then the open fails on a path that does not exist, so the holder
    // ends up empty.
    EXPECT_FALSE(holder.open(dir.file("missing").c_str(), AREA_OPEN_EXISTING, AREA_TYPE_SDM));
    EXPECT_EQ(calls.close_area, 1);
    EXPECT_EQ(holder.handle, nullptr);
    EXPECT_NE(holder.error, 0);
    EXPECT_EQ(holder.error, last_error);

    // A close that fails keeps the old handle and does not open anything.
    holder.handle = &area;
    calls.close_result = -1;
    calls.error = ERR_BAD_FILE;
    EXPECT_FALSE(holder.open(dir.path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_SDM));
    EXPECT_EQ(holder.handle, &area);
    EXPECT_EQ(holder.error, ERR_BAD_FILE);
    // The refused close left the handle in place; it is dropped by hand so that the holder goes
    // out of scope empty.
    holder.handle = nullptr;
}

TEST_F(Holders, ReadAndCloseKeepTheLibraryCode) {
    MsgHolder holder;
    holder.handle = &msg;
    int32_t result = 0;
    // -1 is the one result that means failure; the 12 further down must come through unchanged as
    // a success.
    calls.read_result = -1;
    calls.error = ERR_DELETED;
    EXPECT_FALSE(holder.read(nullptr, 0, 0, result, nullptr, 0, nullptr));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(holder.error, ERR_DELETED);

    calls.read_result = 12;
    EXPECT_TRUE(holder.read(nullptr, 0, 0, result, nullptr, 0, nullptr));
    EXPECT_EQ(result, 12);

    // close_result is still 0, so this close succeeds and must also clear the ERR_DELETED left by
    // the failed read.
    EXPECT_TRUE(holder.close());
    EXPECT_EQ(holder.error, 0);
    EXPECT_EQ(holder.handle, nullptr);
    EXPECT_EQ(calls.close_msg, 1);
}

}  // namespace
