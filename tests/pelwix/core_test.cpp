/*
 * Checks the library's process-wide layer: the allocation hooks, last_error, the handle checks,
 * and the choice of driver by area type. The fixture opens the API with a plain record before each
 * test and again after it, so that counting hooks installed by one test do not stay in place for
 * the next. Tests that watch last_error put a known value in it first, because some calls must set
 * it and others must leave it alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pelwix/pelwix.h"
#include "pelwix/sys_file.h"
#include "testutil/temp_dir.h"

namespace {

// Counts calls to counting_alloc and only goes up between resets; live_blocks is the balance of
// allocations and frees.
int alloc_calls = 0;
int live_blocks = 0;
// malloc(0) may return null, which a caller would take for a failed allocation, so a request for
// zero bytes asks for one.
void* counting_alloc(uint16_t size) {
    ++alloc_calls;
    ++live_blocks;
    return std::malloc(size ? size : 1);
}
void counting_free(void* block) {
    --live_blocks;
    std::free(block);
}

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        alloc_calls = 0;
        live_blocks = 0;
        ApiInit init{};
        init.wVersion = 1;
        init.wDefZone = 1;
        open_api(init);
        // open_api leaves last_error as it was, so an error from an earlier test has to be cleared
        // by hand.
        last_error = ERR_NONE;
    }
    void TearDown() override {
        ApiInit init{};
        init.wVersion = 1;
        open_api(init);
    }
};

TEST_F(CoreTest, OpenApiCopiesRecordAndReportsShare) {
    ApiInit init{};
    init.wVersion = 1;
    init.wDefZone = 2;
    last_error = ERR_BAD_FILE;
    EXPECT_EQ(open_api(init), 0);
    // The record works in both directions: the share flag is written back into the caller's copy
    // as well as into api_init.
    EXPECT_NE(init.fHaveShare, 0);
    EXPECT_NE(api_init.fHaveShare, 0);
    EXPECT_EQ(api_init.wDefZone, 2);
    EXPECT_EQ(last_error, ERR_BAD_FILE);  // not touched
}

TEST_F(CoreTest, HooksIgnoredBelowVersionOne) {
    ApiInit init{};
    init.wVersion = 0;
    init.pfnAlloc = counting_alloc;
    open_api(init);
    mem_free(mem_alloc(16));
    EXPECT_EQ(alloc_calls, 0);
}

TEST_F(CoreTest, VersionOneReplacesOnlyTheGivenHook) {
    ApiInit init{};
    init.wVersion = 1;
    init.pfnAlloc = counting_alloc;
    open_api(init);
    void* p = mem_alloc(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(alloc_calls, 1);
    // The block came from the replaced hook but goes back through the default one, so
    // counting_alloc has to hand out ordinary malloc blocks.
    mem_free(p);  // default free still serves
    // Big blocks have hooks of their own, so the count stays at 1 although pfnAlloc is replaced.
    mem_big_free(mem_big_alloc(16));
    EXPECT_EQ(alloc_calls, 1);
}

TEST_F(CoreTest, DefaultHooksNeverFailOnZeroSize) {
    void* p = mem_alloc(0);
    EXPECT_NE(p, nullptr);
    // Shrinking to zero must still give a block, not release it; the result replaces p and is
    // freed once.
    p = mem_realloc(p, 0);
    EXPECT_NE(p, nullptr);
    mem_free(p);
    mem_free(nullptr);
}

TEST_F(CoreTest, HandleChecks) {
    AreaHandle area{};
    MsgHandle msg{};
    EXPECT_TRUE(bad_area_handle(nullptr));
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);

    last_error = ERR_NONE;
    area.id = MSG_HANDLE_ID;  // the other kind
    EXPECT_TRUE(bad_area_handle(&area));
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);

    last_error = ERR_NOT_FOUND;
    area.id = AREA_HANDLE_ID;
    EXPECT_FALSE(bad_area_handle(&area));
    EXPECT_EQ(last_error, ERR_NOT_FOUND);  // left alone

    msg.id = MSG_HANDLE_ID;
    msg.pArea = &area;
    EXPECT_FALSE(bad_msg_handle(&msg));
    EXPECT_TRUE(bad_msg_handle(nullptr));
    msg.id = AREA_HANDLE_ID;
    EXPECT_TRUE(bad_msg_handle(&msg));
    msg.id = MSG_HANDLE_ID;
    // A message handle is only as good as its area: its own id is right here, yet the check
    // follows pArea and refuses it.
    area.id = 0;  // released area
    last_error = ERR_NONE;
    EXPECT_TRUE(bad_msg_handle(&msg));
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    msg.pArea = nullptr;
    EXPECT_TRUE(bad_msg_handle(&msg));
}

TEST_F(CoreTest, BlankControlsKeepsHighCharacters) {
    // The literal is split because a hex escape takes in every hex digit after it: "\x01c" would
    // be one character. Tab, 0x01 and 0x1f become blanks, while 0x7f and 0xe4 stay.
    char text[] = "a\tb\x01" "c\x1f\x7f\xe4";
    EXPECT_STREQ(blank_controls(text), "a b c \x7f\xe4");
    EXPECT_EQ(blank_controls(nullptr), nullptr);
}

TEST_F(CoreTest, AreaExistsForDirectoryAreas) {
    TempDir dir;
    last_error = ERR_BAD_FILE;
    EXPECT_TRUE(area_exists(AREA_TYPE_SDM, dir.path().c_str()));
    EXPECT_EQ(last_error, ERR_NONE);
    EXPECT_FALSE(area_exists(AREA_TYPE_SDM | AREA_TYPE_ECHO, dir.file("missing").c_str()));
    // Bit 2 selects the Korvel test: a directory is no base.
    EXPECT_FALSE(area_exists(AREA_TYPE_KORVEL, dir.path().c_str()));
}

TEST_F(CoreTest, OpenAreaOfMissingPathFailsWithNotFound) {
    TempDir dir;
    std::string missing = dir.file("nothing");
    // The types cover both drivers, and 0x81 adds the echo bit; the error must not depend on which
    // driver answers.
    for (uint16_t raw : {0, 1, 2, 3, 0x81}) {
        AreaType type = AreaType(raw);
        last_error = ERR_NONE;
        EXPECT_EQ(open_area(missing.c_str(), AREA_OPEN_EXISTING, type), nullptr) << raw;
        EXPECT_EQ(last_error, ERR_NOT_FOUND) << raw;
    }
}

TEST_F(CoreTest, OpenAreaDispatchesOnBitTwo) {
    TempDir dir;
    for (uint16_t raw : {2, 3, 0x82}) {
        AreaType type = AreaType(raw);
        std::string base = dir.file("base" + std::to_string(raw));
        AreaHandle* area = open_area(base.c_str(), AREA_OPEN_CREATE, type);
        ASSERT_NE(area, nullptr) << raw << " error " << last_error;
        EXPECT_TRUE(file_exists((base + ".kvd").c_str())) << raw;
        EXPECT_TRUE(area_exists(type, base.c_str()));
        // The echo bit is split off into fEcho and the other bits are kept: 0x82 gives type 2 with
        // fEcho 1, and 3 stays 3 with fEcho 0.
        EXPECT_EQ(area->wType, raw & ~0x80);
        EXPECT_EQ(area->fEcho, (raw & 0x80) ? 1 : 0);
        EXPECT_EQ(area->pOps->close_area(area), 0);
    }
    // Without bit 2 the path is a directory area: no base files appear.
    for (uint16_t raw : {0, 1, 0x81}) {
        AreaType type = AreaType(raw);
        std::string path = dir.file("sdm" + std::to_string(raw));
        AreaHandle* area = open_area(path.c_str(), AREA_OPEN_EXISTING, type);
        EXPECT_EQ(area, nullptr) << raw;
        EXPECT_FALSE(file_exists((path + ".kvd").c_str())) << raw;
    }
}

TEST_F(CoreTest, CloseApiClosesOpenKorvelAreas) {
    ApiInit init{};
    init.wVersion = 1;
    init.pfnAlloc = counting_alloc;
    init.pfnFree = counting_free;
    init.pfnBigAlloc = counting_alloc;
    init.pfnBigFree = counting_free;
    open_api(init);
    TempDir dir;
    // The handles are dropped on purpose: close_api has to find both open areas by itself.
    ASSERT_NE(open_area(dir.file("one").c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL), nullptr);
    ASSERT_NE(open_area(dir.file("two").c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL), nullptr);
    // Without this check the final count of 0 would also pass if the hooks had not been used at
    // all.
    EXPECT_GT(live_blocks, 0);
    EXPECT_EQ(close_api(), 0);
    EXPECT_EQ(live_blocks, 0);  // every block of both areas went back
    EXPECT_EQ(close_api(), 0);  // nothing left to close
}

}  // namespace
