// How an OS error becomes a library code: the one mapping table, and the
// opens of both drivers that report through it (an EACCES is an access
// error, not "not found"), with the system's reason kept in last_os_error.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "pelwix/drivers.h"
#include "pelwix/pelwix.h"
#include "pelwix/sys_fault.h"
#include "testutil/kv_write_util.h"
#include "testutil/temp_dir.h"

namespace {

TEST(ErrorMapping, EachOsErrorGivesTheCodeThatFitsIt) {
    const struct {
        int err;
        uint16_t code;
    } rows[] = {
        {ENOENT, ERR_NOT_FOUND}, {ENOTDIR, ERR_NOT_FOUND},    {EACCES, ERR_ACCESS},  {EPERM, ERR_ACCESS},
        {EROFS, ERR_ACCESS},     {ENAMETOOLONG, ERR_BAD_ARG}, {ENOSPC, ERR_NO_DISK}, {EDQUOT, ERR_NO_DISK},
        {EFBIG, ERR_NO_DISK},    {EIO, ERR_IO},               {ENOMEM, ERR_NO_MEMORY},
        // Anything else, and no OS error at all, gives the caller's fallback.
        {EMFILE, ERR_BAD_FILE},  {EBADF, ERR_BAD_FILE},       {0, ERR_BAD_FILE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.err);
        EXPECT_EQ(error_for_os(row.err, ERR_BAD_FILE), row.code);
        last_error = ERR_NONE;
        set_os_failure(row.err, ERR_BAD_FILE);
        EXPECT_EQ(last_error, row.code);
        EXPECT_EQ(last_os_error, row.err);
    }
}

// The opens go through the table: the creating open of a Korvel base and of a
// *.MSG message, failed by the platform layer's error injection.
class OpenErrors : public ::testing::TestWithParam<AreaType> {
protected:
    void SetUp() override { start_pelwix(); }
    void TearDown() override { sys_fault_fail(0, 0); }
    // Fails the first creating open with `err`; the code the open reported.
    uint16_t open_failing_with(int err) {
        bool korvel = GetParam() == AREA_TYPE_KORVEL;
        std::string path = dir.file("area" + std::to_string(++count));
        AreaHandle* area = nullptr;
        if (!korvel) {
            area = open_area(path.c_str(), AREA_OPEN_CREATE, GetParam());
            EXPECT_NE(area, nullptr);
            if (!area) return 0xEEEE;
        }
        sys_fault_fail(1, err, SYS_OP_OPEN);
        uint16_t code = 0xEEEE;
        if (korvel) {
            EXPECT_EQ(open_area(path.c_str(), AREA_OPEN_CREATE, GetParam()), nullptr);
            code = last_error;
        } else {
            EXPECT_EQ(area->pOps->open_msg(area, OPEN_CREATE, 0), nullptr);
            code = last_error;
        }
        EXPECT_EQ(last_os_error, err);
        sys_fault_fail(0, 0);
        if (area) {
            EXPECT_EQ(area->pOps->close_area(area), 0);
        }
        return code;
    }

    TempDir dir;
    int count = 0;
};

TEST_P(OpenErrors, ReportTheCodeOfTheSystemsReason) {
    bool korvel = GetParam() == AREA_TYPE_KORVEL;
    const struct {
        int err;
        uint16_t code;
    } rows[] = {
        {EACCES, ERR_ACCESS}, {EROFS, ERR_ACCESS}, {EPERM, ERR_ACCESS},
        {ENOSPC, ERR_NO_DISK}, {EIO, ERR_IO},
        // Not in the table: each driver's own fallback.
        {EMFILE, korvel ? ERR_NOT_FOUND : ERR_BAD_FILE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.err);
        EXPECT_EQ(open_failing_with(row.err), row.code);
    }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, OpenErrors, ::testing::Values(AREA_TYPE_SDM, AREA_TYPE_KORVEL),
                         [](const auto& info) { return info.param == AREA_TYPE_SDM ? "Msg" : "Korvel"; });

}  // namespace
