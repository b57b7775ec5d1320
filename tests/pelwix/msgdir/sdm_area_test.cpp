// The *.MSG driver's area side: open, directory scan, number table and
// selection, kill, the high-water message, close.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pelwix/msgdir/sdm_driver.h"
#include "pelwix/sys_file.h"
#include "sdm_test_util.h"

namespace {

std::string high_water_file(uint16_t mark) {
    RawMsg raw;
    raw.from = SDM_HIGH_WATER_NAME;
    raw.to = SDM_HIGH_WATER_NAME;
    raw.subject = SDM_HIGH_WATER_SUBJECT;
    raw.reply_to = mark;
    raw.attrib = 0x010D;
    raw.body = std::string(SDM_HIGH_WATER_TEXT, SDM_HIGH_WATER_TEXT_LEN + 1);
    return raw.bytes();
}

// The numbers of the area, walked with MSG_NEXT from the start.
std::vector<uint32_t> walk(AreaHandle* area) {
    std::vector<uint32_t> seen;
    area->dwCurMsg = 0;
    while (MsgHandle* m = area->pOps->open_msg(area, OPEN_READ, MSG_NEXT)) {
        seen.push_back(area->dwCurMsg);
        area->pOps->close_msg(m);
    }
    return seen;
}

class SdmArea : public SdmFixture {
protected:
    // 1 (high water, mark 5), 2, 5, 7 and 12 in upper case, plus files the
    // scan must pass over.
    void make_sample() const {
        put("1.msg", high_water_file(5));
        put("2.msg", RawMsg{}.bytes());
        put("5.msg", RawMsg{}.bytes());
        put("7.msg", RawMsg{}.bytes());
        put("12.MSG", RawMsg{}.bytes());
        put("9.msg", std::string(189, 'x'));  // shorter than a header
        put("readme.msg", RawMsg{}.bytes());  // no number
        put("70000.msg", RawMsg{}.bytes());   // not a 16-bit number
        put("4464.txt", RawMsg{}.bytes());
    }
};

}  // namespace

TEST_F(SdmArea, ScanBuildsTheSortedNumberTable) {
    make_sample();
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(last_error, ERR_NONE);
    EXPECT_EQ(area->dwNumMsg, 5u);
    EXPECT_EQ(area->dwHighMsg, 12u);
    EXPECT_EQ(area->dwCurMsg, 0u);
    EXPECT_EQ(area->wType, uint16_t(AREA_TYPE_SDM));
    EXPECT_EQ(area->cbMsgHeader, 238);
    EXPECT_EQ(walk(area), (std::vector<uint32_t>{1, 2, 5, 7, 12}));
    EXPECT_EQ(area->pOps->close_area(area), 0);
}

TEST_F(SdmArea, TableOfManyMessages) {
    // More than one growth step of the table, created out of order.
    for (int i = 700; i >= 1; i -= 1) put(std::to_string(i * 3) + ".msg", RawMsg{}.bytes());
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->dwNumMsg, 700u);
    EXPECT_EQ(area->dwHighMsg, 2100u);
    std::vector<uint32_t> seen = walk(area);
    ASSERT_EQ(seen.size(), 700u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 3 * (i + 1));
    EXPECT_EQ(area->pOps->close_area(area), 0);
}

TEST_F(SdmArea, EveryNumberUpTo65535HasItsPlace) {
    // 40,001 message files, far more than a table of 16-bit entries in one
    // block below 64 KiB could hold: hard links to one file keep it cheap.
    put("2.msg", RawMsg{}.bytes());
    for (int n = 3; n <= 40002; ++n) {
        ASSERT_EQ(link(msg_path("2.msg").c_str(), msg_path(std::to_string(n) + ".msg").c_str()), 0) << n;
    }
    ASSERT_EQ(link(msg_path("2.msg").c_str(), msg_path("65535.MSG").c_str()), 0);
    put("65535.msg", RawMsg{}.bytes());  // the same number in another case counts once
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr) << last_error;
    const DriverOps& ops = *area->pOps;
    EXPECT_EQ(area->dwNumMsg, 40002u);
    EXPECT_EQ(area->dwHighMsg, 65535u);
    std::vector<uint32_t> seen = walk(area);
    ASSERT_EQ(seen.size(), 40002u);
    EXPECT_EQ(seen.front(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], 40002u);
    EXPECT_EQ(seen.back(), 65535u);
    EXPECT_EQ(ops.uid_to_msgno(area, 50000, UID_PREV), 40002u);
    EXPECT_EQ(ops.uid_to_msgno(area, 50000, UID_NEXT), 65535u);
    EXPECT_EQ(ops.uid_to_msgno(area, 1, UID_PREV), 0u);

    // Deleting the highest lowers the top to the next one below it.
    EXPECT_EQ(ops.kill_msg(area, 65535), 0);
    EXPECT_EQ(area->dwHighMsg, 40002u);
    EXPECT_EQ(area->dwNumMsg, 40001u);
    area->dwCurMsg = 65535;
    MsgHandle* m = ops.open_msg(area, OPEN_READ, MSG_PREV);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->dwCurMsg, 40002u);
    ops.close_msg(m);
    EXPECT_EQ(ops.kill_msg(area, 3), 0);
    EXPECT_EQ(ops.open_msg(area, OPEN_READ, 3), nullptr);
    area->dwCurMsg = 2;
    m = ops.open_msg(area, OPEN_READ, MSG_NEXT);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->dwCurMsg, 4u);
    ops.close_msg(m);

    // A new message takes the number above the highest.
    m = ops.open_msg(area, OPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->dwCurMsg, 40003u);
    ops.close_msg(m);
    EXPECT_EQ(area->dwNumMsg, 40001u);
    EXPECT_EQ(ops.close_area(area), 0);
}

TEST_F(SdmArea, LargeScanPassesOverWhatHoldsNoMessage) {
    // Enough files for the scan to share its look at their sizes among
    // threads, with what holds no message spread among them.
    put("2.msg", RawMsg{}.bytes());
    std::set<uint32_t> expected{2};
    for (uint32_t n = 3; n <= 3000; ++n) {
        if (n % 250 == 0) continue;  // the odd ones below
        ASSERT_EQ(link(msg_path("2.msg").c_str(), msg_path(std::to_string(n) + ".msg").c_str()), 0) << n;
        expected.insert(n);
    }
    put("250.msg", std::string(189, 'x'));  // shorter than a header
    put("500.msg", "");
    ASSERT_EQ(mkdir(msg_path("750.msg").c_str(), 0777), 0);
    ASSERT_EQ(mkfifo(msg_path("1000.msg").c_str(), 0666), 0);
    ASSERT_EQ(symlink("nowhere", msg_path("1250.msg").c_str()), 0);
    ASSERT_EQ(symlink("2.msg", msg_path("1500.msg").c_str()), 0);  // a message under a link
    expected.insert(1500);
    put("1750.MSG.bak", RawMsg{}.bytes());
    put("99999.msg", RawMsg{}.bytes());
    put("9000.msg", std::string(100, 'x'));  // the top number, but no message
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr) << last_error;
    EXPECT_EQ(area->dwNumMsg, expected.size());
    EXPECT_EQ(area->dwHighMsg, 2999u);
    const std::vector<uint32_t> seen = walk(area);
    EXPECT_EQ(std::set<uint32_t>(seen.begin(), seen.end()), expected);
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_EQ(area->pOps->close_area(area), 0);
}

TEST_F(SdmArea, OpenModesAndPaths) {
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);

    AreaHandle* area = open(AREA_TYPE_SDM | AREA_TYPE_ECHO, AREA_OPEN_CREATE_IF_NEEDED);
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(dir_exists(area_dir().c_str()));
    EXPECT_EQ(area->dwNumMsg, 0u);
    EXPECT_EQ(area->fEcho, 1);
    EXPECT_EQ(area->wType, uint16_t(AREA_TYPE_SDM));
    EXPECT_EQ(area->pOps->close_area(area), 0);

    // A path with a trailing separator names the same directory.
    put("3.msg", RawMsg{}.bytes());
    area = open_area((area_dir() + "/").c_str(), AREA_OPEN_EXISTING, AREA_TYPE_SDM);
    ASSERT_NE(area, nullptr);
    MsgHandle* m = area->pOps->open_msg(area, OPEN_READ, 3);
    EXPECT_NE(m, nullptr);
    area->pOps->close_msg(m);
    area->pOps->close_area(area);

    // A path too long for a message file name fails cleanly.
    std::string long_path = dir.path() + "/" + std::string(5000, 'd');
    EXPECT_EQ(open_area(long_path.c_str(), AREA_OPEN_CREATE, AREA_TYPE_SDM), nullptr);
    EXPECT_EQ(last_error, ERR_BAD_ARG);
    EXPECT_EQ(open_area("", AREA_OPEN_EXISTING, AREA_TYPE_SDM), nullptr);
    EXPECT_EQ(open_area((dir.path() + "/a/b/c").c_str(), AREA_OPEN_CREATE, AREA_TYPE_SDM), nullptr);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
}

TEST_F(SdmArea, SelectingNumbers) {
    make_sample();
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    const DriverOps& ops = *area->pOps;

    MsgHandle* m = ops.open_msg(area, OPEN_READ, 5);
    ASSERT_NE(m, nullptr);
    ops.close_msg(m);
    EXPECT_EQ(area->dwCurMsg, 5u);
    m = ops.open_msg(area, OPEN_READ, MSG_PREV);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->dwCurMsg, 2u);
    ops.close_msg(m);
    area->dwCurMsg = 5;
    m = ops.open_msg(area, OPEN_READ, MSG_NEXT);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->dwCurMsg, 7u);
    ops.close_msg(m);
    m = ops.open_msg(area, OPEN_READ, MSG_CURRENT);
    ASSERT_NE(m, nullptr);
    ops.close_msg(m);

    area->dwCurMsg = 1;
    EXPECT_EQ(ops.open_msg(area, OPEN_READ, MSG_PREV), nullptr);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    area->dwCurMsg = 12;
    EXPECT_EQ(ops.open_msg(area, OPEN_READ, MSG_NEXT), nullptr);

    // Numbers outside the table, also ones whose low 16 bits are in it.
    for (uint32_t n : {3u, 0u, 65536u + 5u, 70000u, 9u}) {
        EXPECT_EQ(ops.open_msg(area, OPEN_READ, n), nullptr) << n;
        EXPECT_EQ(last_error, ERR_NOT_FOUND);
    }
    // 12 exists only as 12.MSG: it opens and deletes all the same.
    m = ops.open_msg(area, OPEN_READ, 12);
    ASSERT_NE(m, nullptr);
    ops.close_msg(m);
    EXPECT_EQ(ops.kill_msg(area, 12), 0);
    EXPECT_FALSE(file_exists(msg_path("12.MSG").c_str()));
    EXPECT_EQ(area->dwHighMsg, 7u);

    EXPECT_EQ(ops.uid_to_msgno(area, 5, UID_EXACT), 5u);
    EXPECT_EQ(ops.uid_to_msgno(area, 6, UID_EXACT), 0u);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_EQ(ops.uid_to_msgno(area, 3, UID_NEXT), 5u);
    EXPECT_EQ(ops.uid_to_msgno(area, 3, UID_PREV), 2u);
    EXPECT_EQ(ops.uid_to_msgno(area, 8, UID_NEXT), 0u);
    EXPECT_EQ(ops.uid_to_msgno(area, 100, UID_PREV), 7u);
    // Ids are the 16-bit numbers: one above them names no message.
    EXPECT_EQ(ops.uid_to_msgno(area, 0x10005, UID_EXACT), 0u);
    EXPECT_EQ(ops.msgno_to_uid(area, 5), 5u);
    EXPECT_EQ(ops.msgno_to_uid(area, 1234), 0u);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_EQ(ops.get_next_uid(area), 0u);
    EXPECT_EQ(last_error, ERR_NOT_LOCKED);
    EXPECT_EQ(ops.lock_area(area), 0);
    EXPECT_EQ(ops.unlock_area(area), 0);
    ops.close_area(area);
}

TEST_F(SdmArea, EmptyAreas) {
    AreaHandle* area = open(AREA_TYPE_SDM, AREA_OPEN_CREATE);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->pOps->open_msg(area, OPEN_READ, MSG_PREV), nullptr);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_EQ(area->pOps->get_high_water(area), 0u);
    EXPECT_EQ(area->dwHighWater, 0xFFFFFFFFu);  // tried again next time

    // Outside echo areas the first new message is 1.
    MsgHandle* m = area->pOps->open_msg(area, OPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->dwCurMsg, 1u);
    area->pOps->close_msg(m);
    area->pOps->close_area(area);

    std::string echo = dir.path() + "/echo";
    area = open_area(echo.c_str(), AREA_OPEN_CREATE, AREA_TYPE_SDM | AREA_TYPE_ECHO);
    ASSERT_NE(area, nullptr);
    m = area->pOps->open_msg(area, OPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->dwCurMsg, 2u);  // 1 is kept for the high-water message
    EXPECT_EQ(area->dwHighMsg, 2u);
    EXPECT_EQ(area->dwNumMsg, 1u);
    area->pOps->close_msg(m);
    EXPECT_TRUE(file_exists((echo + "/2.msg").c_str()));
    area->pOps->close_area(area);
}

TEST_F(SdmArea, CreatingNumbers) {
    make_sample();
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    const DriverOps& ops = *area->pOps;

    // A number deleted earlier comes back at its sorted place.
    ASSERT_EQ(ops.kill_msg(area, 5), 0);
    MsgHandle* m = ops.open_msg(area, OPEN_CREATE, 5);
    ASSERT_NE(m, nullptr);
    ops.close_msg(m);
    EXPECT_EQ(area->dwNumMsg, 5u);
    EXPECT_EQ(walk(area), (std::vector<uint32_t>{1, 2, 5, 7, 12}));

    // Replacing 12 writes over 12.MSG instead of adding a second file.
    m = ops.open_msg(area, OPEN_CREATE, 12);
    ASSERT_NE(m, nullptr);
    ops.close_msg(m);
    EXPECT_FALSE(file_exists(msg_path("12.msg").c_str()));
    EXPECT_EQ(file("12.MSG").size(), 0u);
    EXPECT_EQ(area->dwNumMsg, 5u);

    // Another process has written 13 and 14 meanwhile: the new message is 15.
    put("13.msg", RawMsg{}.bytes());
    put("14.MSG", RawMsg{}.bytes());
    m = ops.open_msg(area, OPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->dwCurMsg, 15u);
    ops.close_msg(m);
    EXPECT_TRUE(file_exists(msg_path("15.msg").c_str()));
    // The rescan also drops 5 and 12, left empty by the creates above: files
    // shorter than a header hold no message.
    EXPECT_EQ(walk(area), (std::vector<uint32_t>{1, 2, 7, 13, 14, 15}));

    // A file that holds no message is never overwritten by a new number.
    put("16.msg", "partial");
    m = ops.open_msg(area, OPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->dwCurMsg, 17u);
    ops.close_msg(m);
    EXPECT_EQ(file("16.msg"), "partial");

    EXPECT_EQ(ops.open_msg(area, OPEN_CREATE, 70000), nullptr);
    EXPECT_EQ(last_error, ERR_BAD_ARG);
    ops.close_area(area);
}

TEST_F(SdmArea, KillKeepsTheTableWhenTheFileCannotGo) {
    make_sample();
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    const DriverOps& ops = *area->pOps;
    // Gone behind the driver's back: the delete fails and nothing changes.
    ASSERT_EQ(unlink(msg_path("7.msg").c_str()), 0);
    EXPECT_EQ(ops.kill_msg(area, 7), -1);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_EQ(area->dwNumMsg, 5u);
    EXPECT_EQ(area->dwHighMsg, 12u);
    EXPECT_EQ(ops.uid_to_msgno(area, 7, UID_EXACT), 7u);

    EXPECT_EQ(ops.kill_msg(area, 3), -1);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_EQ(ops.kill_msg(area, 65536 + 2), -1);  // never the file of number 2
    EXPECT_TRUE(file_exists(msg_path("2.msg").c_str()));
    ops.close_area(area);
}

TEST_F(SdmArea, KillingTheMarkedMessageLowersTheMark) {
    make_sample();
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    const DriverOps& ops = *area->pOps;
    std::string before = file("1.msg");
    EXPECT_EQ(ops.get_high_water(area), 5u);

    ASSERT_EQ(ops.kill_msg(area, 2), 0);  // not the mark: no rewrite
    EXPECT_EQ(ops.get_high_water(area), 5u);
    area->dwCurMsg = 7;
    ASSERT_EQ(ops.kill_msg(area, 5), 0);
    EXPECT_EQ(area->dwCurMsg, 7u);  // reading message 1 leaves the caller's place alone
    EXPECT_EQ(ops.get_high_water(area), 4u);
    EXPECT_EQ(file("1.msg"), before);  // written at close only
    EXPECT_EQ(ops.close_area(area), 0);

    std::string after = file("1.msg");
    ASSERT_EQ(after.size(), 190u + 177u);
    EXPECT_EQ(le16_at(after, 184), 4);
    EXPECT_EQ(after.substr(0, 36), std::string(SDM_HIGH_WATER_NAME) + std::string(36 - std::strlen(SDM_HIGH_WATER_NAME), '\0'));
    EXPECT_EQ(after.substr(36, 36), after.substr(0, 36));
    EXPECT_EQ(after.substr(72, 17), std::string("High wadda' mark") + '\0');
    EXPECT_EQ(le16_at(after, 186), 0x010D);
    EXPECT_EQ(after.substr(190), std::string(SDM_HIGH_WATER_TEXT, 177));
    EXPECT_EQ(after[144 + 2], ' ');  // an FTS-0001 date text "dd Mon yy  hh:mm:ss"
    EXPECT_EQ(after[144 + 19], '\0');

    // Unchanged mark: close leaves message 1 alone.
    std::string marked = high_water_file(4);
    put("1.msg", marked);
    area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->pOps->get_high_water(area), 4u);
    EXPECT_EQ(area->pOps->set_high_water(area, 4), 0);
    EXPECT_EQ(area->pOps->close_area(area), 0);
    EXPECT_EQ(file("1.msg"), marked);
}

TEST_F(SdmArea, HighWaterOnlyFromTheHighWaterSender) {
    RawMsg ordinary;
    ordinary.reply_to = 9;
    put("1.msg", ordinary.bytes());
    put("9.msg", RawMsg{}.bytes());
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->pOps->get_high_water(area), 0u);
    ASSERT_EQ(area->pOps->kill_msg(area, 9), 0);
    std::string before = file("1.msg");
    EXPECT_EQ(area->pOps->close_area(area), 0);
    EXPECT_EQ(file("1.msg"), before);  // an ordinary message 1 is never rewritten
}

TEST_F(SdmArea, TellsTheHighWaterMessageApart) {
    make_sample();
    RawMsg ordinary;
    ordinary.from = SDM_HIGH_WATER_NAME;
    put("3.msg", ordinary.bytes());
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    auto header_of = [&](uint32_t n) {
        MsgHeader hdr;
        MsgHandle* m = area->pOps->open_msg(area, OPEN_READ, n);
        EXPECT_NE(m, nullptr);
        EXPECT_EQ(area->pOps->read_msg(m, &hdr, 0, 0, nullptr, 0, nullptr), 0);
        area->pOps->close_msg(m);
        return hdr;
    };
    EXPECT_TRUE(is_high_water_msg(area, 1, header_of(1)));
    EXPECT_FALSE(is_high_water_msg(area, 3, header_of(3)));  // same sender, not message 1
    EXPECT_FALSE(is_high_water_msg(area, 2, header_of(2)));
    EXPECT_FALSE(is_high_water_msg(nullptr, 1, header_of(1)));
    area->pOps->close_area(area);
}

TEST_F(SdmArea, CloseWithAMessageOpen) {
    make_sample();
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    MsgHandle* m = area->pOps->open_msg(area, OPEN_READ, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->pOps->close_area(area), -1);
    EXPECT_EQ(last_error, ERR_STILL_OPEN);
    EXPECT_EQ(area->pOps->close_msg(m), 0);
    EXPECT_EQ(area->pOps->close_area(area), 0);
    EXPECT_EQ(last_error, ERR_NONE);
}

TEST_F(SdmArea, BadHandles) {
    make_sample();
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    const DriverOps ops = *area->pOps;
    AreaHandle fake{};
    EXPECT_EQ(ops.close_area(nullptr), -1);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    EXPECT_EQ(ops.open_msg(&fake, OPEN_READ, 2), nullptr);
    EXPECT_EQ(ops.kill_msg(&fake, 2), -1);
    EXPECT_EQ(ops.get_high_water(&fake), 0xFFFFFFFFu);
    EXPECT_EQ(ops.uid_to_msgno(&fake, 2, UID_EXACT), 0u);
    EXPECT_EQ(ops.get_next_uid(&fake), 0u);
    EXPECT_EQ(ops.set_cur_pos(nullptr, 4), -1);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    EXPECT_EQ(ops.get_cur_pos(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(ops.get_text_len(nullptr), 0xFFFFFFFFu);
    EXPECT_TRUE(file_exists(msg_path("2.msg").c_str()));
    ops.close_area(area);
}

namespace {

// A memory hook that fails the n-th allocation from now.
int allocs_left = -1;
void* failing_alloc(uint16_t size) {
    if (allocs_left == 0) return nullptr;
    if (allocs_left > 0) --allocs_left;
    return std::malloc(size ? size : 1);
}
void* failing_realloc(void* block, uint16_t size) {
    if (allocs_left == 0) return nullptr;
    if (allocs_left > 0) --allocs_left;
    return std::realloc(block, size ? size : 1);
}

}  // namespace

TEST_F(SdmArea, AllocationFailuresReleaseEverything) {
    make_sample();
    for (int i = 0; i < 300; ++i) put(std::to_string(100 + i) + ".msg", RawMsg{}.bytes());
    ApiInit init{};
    init.wVersion = 1;
    init.wDefZone = 1;
    init.pfnAlloc = failing_alloc;
    init.pfnRealloc = failing_realloc;
    open_api(init);
    // Fail each allocation of an open, then of a create, in turn; under
    // the leak checker nothing may be left behind.
    bool opened = false, created = false;
    for (int fail_at = 0; !(opened && created) && fail_at < 50; ++fail_at) {
        allocs_left = fail_at;
        AreaHandle* area = open();
        if (!area) {
            EXPECT_EQ(last_error, ERR_NO_MEMORY) << fail_at;
            continue;
        }
        opened = true;
        EXPECT_EQ(area->dwNumMsg, 305u);
        MsgHandle* m = area->pOps->open_msg(area, OPEN_CREATE, 50);
        if (m) {
            created = true;
            area->pOps->close_msg(m);
        } else {
            EXPECT_EQ(last_error, ERR_NO_MEMORY) << fail_at;
        }
        allocs_left = -1;
        EXPECT_EQ(area->pOps->close_area(area), 0);
    }
    allocs_left = -1;
    EXPECT_TRUE(opened && created);
}

// The high-water message is replaced in one step: a process ended at any
// write, cut or fsync of its close leaves the old message 1 or the whole new
// one, in the letter case the file had.
TEST_F(SdmArea, HighWaterRewriteIsAllOrNothing) {
    put("1.MSG", high_water_file(5));
    put("2.msg", RawMsg{}.bytes());
    put("3.msg", RawMsg{}.bytes());
    const std::string before = file("1.MSG");
    int new_seen = 0;
    for (uint64_t k = 1;; k++) {
        SCOPED_TRACE("crash at change " + std::to_string(k));
        put("1.MSG", before);
        pid_t pid = fork();
        if (pid == 0) {
            AreaHandle* area = open();
            if (!area || area->pOps->set_high_water(area, 3) != 0) _exit(2);
            sys_fault_arm(k);
            _exit(area->pOps->close_area(area) == 0 ? 0 : 3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        std::string got = file("1.MSG");
        EXPECT_FALSE(file_exists(msg_path("1.msg").c_str()));
        if (got != before) {
            ASSERT_EQ(got.size(), 190u + SDM_HIGH_WATER_TEXT_LEN + 1);
            EXPECT_EQ(le16_at(got, 184), 3);
            EXPECT_EQ(got.substr(190), std::string(SDM_HIGH_WATER_TEXT, SDM_HIGH_WATER_TEXT_LEN + 1));
            new_seen++;
        }
        if (WEXITSTATUS(status) == 0) break;  // past the last change
        ASSERT_EQ(WEXITSTATUS(status), SYS_FAULT_EXIT);
        ASSERT_LT(k, 50u);
    }
    EXPECT_GE(new_seen, 1);
}
