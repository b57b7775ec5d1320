// skelvane over a *.MSG area of large messages: bodies far over 64 KiB are
// searched whole (the driver delivers them in parts), and a body over the
// search limit still meets the header rules.
#include <gtest/gtest.h>

#include <string>

#include "app/area_scan.h"
#include "pelwix/sys_file.h"
#include "testutil/run_program.h"
#include "testutil/temp_dir.h"

namespace {

// A message file: the 190-byte stored header (names, subject, date) and the body.
std::string msg_file(const std::string& from, const std::string& subject, const std::string& body) {
    std::string h(190, '\0');
    h.replace(0, from.size(), from);
    h.replace(36, 3, "All");
    h.replace(72, subject.size(), subject);
    h.replace(144, 19, "05 Mar 94  21:30:07");
    return h + body;
}

std::string filler(size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "nothing to see in this line of the message\r";
    return text;
}

TEST(LargeMessages, SearchedWholeOrTestedOnTheirHeader) {
    TempDir dir;
    const std::string area = dir.path() + "/echo";
    dir.write("korvel.cfg", "echoarea BIG.TEST " + area + "\n");
    dir.write("skelvane.cfg", "logfile " + dir.file("skelvane.log") + "\nkorvelcfg " + dir.file("korvel.cfg") +
                                  "\narea BIG.*\nB buy now\nF Spammer\nend\n");
    const std::string over_limit = filler(MAX_SEARCH_BODY + 1);
    dir.write("echo/2.msg", msg_file("Spammer", "70 KB", filler(70 * 1024)));
    dir.write("echo/3.msg", msg_file("Friend", "200 KB", filler(200 * 1024) + "buy now\r"));
    dir.write("echo/4.msg", msg_file("Friend", "200 KB", filler(200 * 1024)));
    dir.write("echo/5.msg", msg_file("Spammer", "huge", over_limit));

    ProgramResult r = run_program({skelvane_path(), "-C" + dir.file("skelvane.cfg")}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string log = TempDir::read(dir.file("skelvane.log"));
    for (const char* line : {"  Deleted #2 - Found 'Spammer' in From:\n", "  Deleted #3 - Found 'buy now' in body\n",
                             " Msg #5 too long to search\n", "  Deleted #5 - Found 'Spammer' in From:\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    // The too-long line comes first: the body rule is the first in order.
    EXPECT_LT(log.find("Msg #5 too long"), log.find("Deleted #5"));
    EXPECT_EQ(log.find("Deleted #4"), std::string::npos) << log;
    EXPECT_EQ(log.find("too long"), log.rfind("too long")) << "only message 5 is too long\n" << log;

    for (const char* gone : {"2.msg", "3.msg", "5.msg"}) EXPECT_FALSE(file_exists((area + "/" + gone).c_str())) << gone;
    EXPECT_TRUE(file_exists((area + "/4.msg").c_str()));
}

}  // namespace
