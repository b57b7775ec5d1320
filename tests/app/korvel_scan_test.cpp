// Whole runs of the program over a Korvel base: deletions renumber the
// messages that follow, and the scan must test every one of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelwix/pelwix.h"
#include "testutil/kv_fixture.h"
#include "tests/app/skelvane_run.h"

namespace {

// The subjects of the base's messages, in message-number order.
std::vector<std::string> subjects(const std::string& base) {
    std::vector<std::string> result;
    ApiInit init{};
    init.wVersion = 1;
    init.wDefZone = 1;
    // The API must be open before an area is, and it is closed again on both ways out of this
    // function.
    open_api(init);
    AreaHandle* area = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    if (!area) {
        close_api();
        return {"<not opened>"};
    }
    // An unreadable message still takes a slot, so position n - 1 in the result stays message n.
    for (uint32_t n = 1; n <= area->dwHighMsg; ++n) {
        MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, n);
        if (!msg) {
            result.push_back("<unreadable>");
            continue;
        }
        MsgHeader header{};
        // Zero lengths and null buffers ask for the header alone, without text or control
        // information.
        area->pOps->read_msg(msg, &header, 0, 0, nullptr, 0, nullptr);
        result.emplace_back(header.achSubject);
        area->pOps->close_msg(msg);
    }
    area->pOps->close_area(area);
    close_api();
    return result;
}

// A fresh six-message base with both configuration files beside it. Messages 2, 3 and 5 are from
// Spammer; 2 and 3 are neighbours, so the second moves into the place of the first when that one
// goes. dir must stay declared before base, whose initializer uses it.
struct KorvelRun {
    TempDir dir;
    std::string base = dir.file("kvbase");
    KorvelRun() {
        KvBaseBuilder builder;
        builder.add_msg("Joe", "All", "keep 1", "hello\r");
        builder.add_msg("Spammer", "All", "spam 1", "buy\r");
        builder.add_msg("Spammer", "All", "spam 2", "buy more\r");
        builder.add_msg("Ann", "Bob", "keep 2", "the cat sat\r * Origin: Spam Central (1:2/3)\r");
        builder.add_msg("Spammer", "All", "spam 3", "last offer\r");
        builder.add_msg("Eve", "Bob", "keep 3", "cat,dog\r");
        builder.write(base);
        // The pattern KV.* selects the tag KV.TEST that korvel.cfg gives the base. The BW dog rule
        // is expected to leave message 6 alone although its text is cat,dog.
        dir.write("skelvane.cfg", "area KV.*\nf spammer\nBW dog\nend\n");
        dir.write("korvel.cfg", "echoarea KV.TEST " + base + " -$\n");
    }
};

TEST(KorvelScan, DeletionsRenumberAndEveryMessageIsTested) {
    KorvelRun run;
    ProgramResult r = run_skelvane(run.dir, {});
    EXPECT_EQ(r.exit_code, 0);
    // Old 2 goes, old 3 becomes 2 and goes as well, and old 5 is by then 5 - 2 = 3. A scan that
    // moved on to the next number after a deletion would step over spam 2. The summary still
    // counts six messages.
    EXPECT_EQ(without_stamps(after_banner(r.output)), "+ SKEL begin, v" SKELVANE_VERSION "\n"
                                                      "+ SKEL Scanning " + run.base + " (KV.TEST)\n"
                                                      ": SKEL   Deleted #2 - Found 'Spammer' in From:\n"
                                                      ": SKEL   Deleted #2 - Found 'Spammer' in From:\n"
                                                      ": SKEL   Deleted #3 - Found 'Spammer' in From:\n" +
                                                      summary_line(1, 6, 3, 0) + "+ SKEL end (0)\n");
    EXPECT_EQ(subjects(run.base), (std::vector<std::string>{"keep 1", "keep 2", "keep 3"}));
}

TEST(KorvelScan, NoDeleteModeKeepsTheNumbers) {
    KorvelRun run;
    ProgramResult r = run_skelvane(run.dir, {"-N"});
    // The log still says Deleted and counts three, but with nothing removed the numbers stay 2, 3
    // and 5.
    EXPECT_EQ(without_stamps(after_banner(r.output)), "+ SKEL begin, v" SKELVANE_VERSION "\n"
                                                      "+ SKEL Running in no-delete mode\n"
                                                      "+ SKEL Scanning " + run.base + " (KV.TEST)\n"
                                                      ": SKEL   Deleted #2 - Found 'Spammer' in From:\n"
                                                      ": SKEL   Deleted #3 - Found 'Spammer' in From:\n"
                                                      ": SKEL   Deleted #5 - Found 'Spammer' in From:\n" +
                                                      summary_line(1, 6, 3, 0) + "+ SKEL end (0)\n");
    EXPECT_EQ(subjects(run.base),
              (std::vector<std::string>{"keep 1", "spam 1", "spam 2", "keep 2", "spam 3", "keep 3"}));
}

TEST(KorvelScan, MessageTextCannotForgeLogLines) {
    TempDir dir;
    const std::string base = dir.file("kvbase");
    KvBaseBuilder builder;
    // Written as it is, the newline in To would start a line that looks like the program's own end
    // message. This message fits both T bad and F eve, yet is logged once, for To.
    builder.add_msg("Eve", "Bad\n+ 01 Jan 00:00:00 SKEL end (0)", "x", "hi\r");
    builder.add_msg("Eve\r\x1b[2J", "All", "y", "hi\r");
    builder.write(base);
    dir.write("skelvane.cfg", "logfile skel.log\narea *\nT bad\nF eve\nend\n");
    dir.write("korvel.cfg", "echoarea KV " + base + " -$\n");
    ProgramResult r = run_skelvane(dir, {"-N"});
    // A space stands for each control byte: CR and ESC after Eve give two, and the printable [2J
    // stays.
    const std::string expected = "+ SKEL begin, v" SKELVANE_VERSION "\n"
                                 "+ SKEL Running in no-delete mode\n"
                                 "+ SKEL Scanning " + base + " (KV)\n"
                                 ": SKEL   Deleted #1 - Found 'Bad + 01 Jan 00:00:00 SKEL end (0)' in To:\n"
                                 ": SKEL   Deleted #2 - Found 'Eve  [2J' in From:\n" +
                                 summary_line(1, 2, 2, 0) + "+ SKEL end (0)\n";
    EXPECT_EQ(without_stamps(after_banner(r.output)), expected);
    // The log file must hold the same lines as the console, after one empty line and without the
    // banner.
    EXPECT_EQ(without_stamps(TempDir::read(dir.file("skel.log"))), "\n" + expected);
}

}  // namespace
