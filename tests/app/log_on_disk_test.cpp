// The commit gate of Korvel areas: the log's lines are synced in the very
// file the run writes to, and a sync that fails is the log's failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/log_on_disk.h"
#include "app/run_state.h"
#include "pelwix/sys_fault.h"
#include "testutil/temp_dir.h"

namespace {

// The syncs a call made, by the file they reached.
std::vector<std::string> synced_files(const std::vector<SysTraceEvent>& trace) {
    std::vector<std::string> out;
    for (const SysTraceEvent& e : trace)
        if (e.op == SYS_OP_SYNC) out.push_back(e.path);
    return out;
}

TEST(LogOnDisk, SyncsTheFileTheLinesWentToEvenAfterARotation) {
    TempDir dir;
    ASSERT_TRUE(app_log.open(dir.file("skel.log").c_str(), nullptr));
    app_log.set_file_line_flush(false);
    app_log.write("3  Deleted #1");
    // Rotated under the run: the old file renamed, a new one in its place.
    ASSERT_EQ(std::rename(dir.file("skel.log").c_str(), dir.file("skel.log.1").c_str()), 0);
    dir.write("skel.log", "");
    app_log.write("3  Deleted #2");

    sys_trace_start();
    EXPECT_TRUE(log_lines_on_disk(nullptr));
    EXPECT_EQ(synced_files(sys_trace_stop()), std::vector<std::string>{dir.file("skel.log.1")});
    EXPECT_NE(TempDir::read(dir.file("skel.log.1")).find("Deleted #2"), std::string::npos);
    EXPECT_EQ(TempDir::read(dir.file("skel.log")), "");

    // A failed sync fails the log, with the system's reason.
    sys_fault_fail(1, EIO, SYS_OP_SYNC);
    EXPECT_FALSE(log_lines_on_disk(nullptr));
    sys_fault_fail(0, 0);
    EXPECT_TRUE(app_log.file_failed());
    EXPECT_EQ(app_log.file_error(), EIO);
    app_log.close();
}

TEST(LogOnDisk, ALogWithoutAFileOrOnADeviceNeedsNoSync) {
    for (const char* path : {static_cast<const char*>(nullptr), "/dev/null"}) {
        ASSERT_TRUE(app_log.open(path, nullptr));
        app_log.write("3  Deleted #1");
        sys_trace_start();
        EXPECT_TRUE(log_lines_on_disk(nullptr)) << (path ? path : "no file");
        EXPECT_TRUE(synced_files(sys_trace_stop()).empty());
        app_log.close();
    }
}

}  // namespace
