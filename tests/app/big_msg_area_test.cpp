// A *.MSG area with message numbers up to 65,535 and more than 32,767 files
// is scanned like any other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/app/skelvane_run.h"

namespace {

// Message numbers pass both 32,767 and the file count, so a counter or number kept in a signed
// 16-bit value would show up here as a wrong log line or a wrong total.
TEST(BigMsgArea, NumbersUpTo65535AreScannedAndDeleted) {
    TempDir dir;
    dir.write("skelvane.cfg", "logfile skel.log\narea *\nF spammer\nend\n");
    dir.write("korvel.cfg", "echoarea BIG " + dir.file("area") + "\n");
    // 40,000 files of one mail and three of one spam, as hard links.
    const std::string ham = dir.write("ham.msg", stored_msg("Joe", "All", "hello", "hi\r"));
    const std::string spam = dir.write("spam.msg", stored_msg("Spammer", "All", "offer", "buy\r"));
    std::filesystem::create_directory(dir.file("area"));
    // link() fails if the name is already taken, so a true result also proves that no number is
    // used twice.
    auto add = [&](const std::string& source, int n) {
        return link(source.c_str(), dir.file("area/" + std::to_string(n) + ".msg").c_str()) == 0;
    };
    // Ham leaves 3 and 33000 free by moving those two links to 40001 and 40002, so the count of
    // ham stays 40,000.
    for (int n = 1; n <= 40000; ++n) ASSERT_TRUE(add(ham, n == 3 ? 40001 : n == 33000 ? 40002 : n)) << n;
    for (int n : {3, 33000, 65535}) ASSERT_TRUE(add(spam, n));

    ProgramResult r = run_skelvane(dir, {});
    EXPECT_EQ(r.exit_code, 0);
    // The scanned total is 40,000 + 3 = 40,003, and deletions are logged in ascending number
    // order.
    EXPECT_EQ(without_stamps(TempDir::read(dir.file("skel.log"))),
              "\n+ SKEL begin, v" SKELVANE_VERSION "\n"
              "+ SKEL Scanning " + dir.file("area") + " (BIG)\n"
              ": SKEL   Deleted #3 - Found 'Spammer' in From:\n"
              ": SKEL   Deleted #33000 - Found 'Spammer' in From:\n"
              ": SKEL   Deleted #65535 - Found 'Spammer' in From:\n" +
              summary_line(1, 40003, 3, 0) + "+ SKEL end (0)\n");
    size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("area"))) {
        (void)entry;
        ++left;
    }
    EXPECT_EQ(left, 40000u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("area/33000.msg")));
}

}  // namespace
