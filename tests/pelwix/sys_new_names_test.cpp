#include "pelwix/sys_new_names.h"

#include <gtest/gtest.h>

namespace {

const char* const MOUNTINFO =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "40 28 8:17 / /srv/mail rw,noatime master:2 shared:9 - xfs /dev/sdb1 rw,attr2\n"
    "41 28 8:18 / /srv/old rw - ext2 /dev/sdb2 rw\n"
    "42 28 0:45 / /mnt/nfs rw - nfs4 server:/export rw\n"
    "43 28 8:19 / /broken rw no-separator-here\n"
    "44 28 8:33 /sub /srv/bind rw - btrfs /dev/sdc1 rw\n";

TEST(NewNamesDurable, MountinfoGivesTheTypeOfTheDevice) {
    struct Case {
        unsigned major, minor;
        const char* type;
        bool durable;
    } const cases[] = {
        {254, 0, "ext4", true},   // optional fields before the separator
        {8, 17, "xfs", true},     // several optional fields
        {8, 18, "ext2", false},   // no journal, no parent sync
        {0, 45, "nfs4", false},
        {8, 33, "btrfs", false},  // not on the list: the folder keeps its sync
        {8, 19, "", false},       // a line without the separator
        {8, 1, "", false},        // a device no line names
        {25, 40, "", false},      // "254:0" must not match "25:40" or "254:00"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
        std::string type = mountinfo_fs_type(MOUNTINFO, c.major, c.minor);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(fs_type_syncs_new_names(type), c.durable);
    }
    EXPECT_EQ(mountinfo_fs_type("", 254, 0), "");
    EXPECT_EQ(mountinfo_fs_type("28 1 254:0", 254, 0), "") << "cut off before the separator";
    EXPECT_EQ(mountinfo_fs_type("28 1 254:0 / / rw - ", 254, 0), "") << "no type after the separator";
}

TEST(NewNamesDurable, AnUnusableHandleIsNotTrusted) {
    EXPECT_FALSE(sys_new_names_durable_with_file(-1));
}

}  // namespace
