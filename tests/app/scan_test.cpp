// Whole runs of the program over *.MSG areas: what is logged and what remains.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/area_scan.h"
#include "pelwix/pelwix.h"
#include "tests/app/skelvane_run.h"

namespace {

// A stored *.MSG file: the 190-byte header (From, To, Subject, date text, the
// rest zero) followed by the body and its terminating NUL.
std::string msg_file(const std::string& from, const std::string& to, const std::string& subject,
                     const std::string& body) {
    // The whole header starts as zero bytes, so a field shorter than its slot is ended by the
    // zeros left behind it. Names are cut at 35 characters and the subject at 71, which keeps the
    // last byte before offsets 36, 72 and 144 zero even for overlong input.
    std::string header(190, '\0');
    // The number of bytes replaced equals the number copied: "Joe" replaces 3 with 3, a
    // 40-character name 35 with 35. If the two differed, the header would no longer be 190 bytes
    // long and the body would start at the wrong offset.
    header.replace(0, std::min<size_t>(from.size(), 35), from, 0, 35);
    header.replace(36, std::min<size_t>(to.size(), 35), to, 0, 35);
    header.replace(72, std::min<size_t>(subject.size(), 71), subject, 0, 71);
    const std::string date = "05 Mar 94  21:30:07";
    header.replace(144, date.size(), date);
    return header + body + std::string(1, '\0');
}

// The numbers of the message files left in a directory, in order.
std::vector<int> remaining(const std::string& dir) {
    std::vector<int> numbers;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // The stem of "5.msg" gives 5. std::stoi throws for a stem that does not begin with a
        // number, so the directory passed in must hold numbered files only.
        numbers.push_back(std::stoi(entry.path().stem().string()));
    }
    // A directory iterator promises no order, and the callers compare with exact, ascending lists.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// One test's private setup: the two configuration files and a four-message area in a temporary
// directory it owns. Tests add to it or overwrite parts of it before they start the program.
struct MsgAreaRun {
    TempDir dir;
    // The rules text goes in straight after the logfile line, so it has to bring its own complete
    // "area ... end" blocks, with a newline after each line.
    MsgAreaRun(const std::string& rules) {
        dir.write("skelvane.cfg", "logfile skel.log\n" + rules);
        dir.write("korvel.cfg", "echoarea TEST.AREA " + dir.file("area") + "\n");
        // The search texts sit in different places: "spam" in the origin line of 2 but in the From
        // field of 3. Numbers 1 and 4 are left out, so the third message must be logged as #5, its
        // file number, and not as its position in the area.
        dir.write("area/2.msg", msg_file("Joe", "All", "Hello", "Plain text\r * Origin: a spam node (1:2/3)\r"));
        dir.write("area/3.msg", msg_file("Spam King", "All", "Buy now", "cheap\r"));
        dir.write("area/5.msg", msg_file("Ann", "Bob", "Re: cats", "the cat sat\r * Origin: Home (1:2/4)\r"));
        dir.write("area/6.msg", msg_file("Eve", "Bob", "Concatenate", "concatenate cat\r"));
    }
    std::string area() const { return dir.file("area"); }
    // Cuts off the banner and the time stamps, so that the rest can be compared as one exact
    // string, including the order of the lines.
    std::string log_lines(const ProgramResult& r) const { return without_stamps(after_banner(r.output)); }
};

// The area pattern and the search texts match regardless of case. For a From hit the log quotes
// the whole field ('Spam King'), for a body or origin hit the text as the rule spells it ('SPAM').
// The summary values stand for one area, four messages, three deletions and no errors.
TEST(ScanArea, DeletesWhatMatchesAndLogsEachOnce) {
    MsgAreaRun run("area test.*\nf spam\nbw cat\no SPAM\nend\n");
    ProgramResult r = run_skelvane(run.dir, {});
    EXPECT_EQ(r.exit_code, 0);
    const std::string expected = "+ SKEL begin, v" SKELVANE_VERSION "\n"
                                 "+ SKEL Scanning " + run.area() + " (TEST.AREA)\n"
                                 ": SKEL   Deleted #2 - Found 'SPAM' in origin\n"
                                 ": SKEL   Deleted #3 - Found 'Spam King' in From:\n"
                                 ": SKEL   Deleted #5 - Found 'cat' in body\n"
                                 + summary_line(1, 4, 3, 0) + "+ SKEL end (0)\n";
    EXPECT_EQ(run.log_lines(r), expected);
    EXPECT_EQ(remaining(run.area()), std::vector<int>{6});
    // The log file repeats the console lines after one empty line. It is compared without
    // after_banner, so a banner written to the file would fail here.
    EXPECT_EQ(without_stamps(TempDir::read(run.dir.file("skel.log"))), "\n" + expected);
}

TEST(ScanArea, NoDeleteModeLogsTheSameAndKeepsEverything) {
    // These are the same rules as in the test above, so the notice about the mode is the one line
    // that may differ. The wording "Deleted" and the count of three stay although no file is
    // removed.
    MsgAreaRun run("area test.*\nf spam\nbw cat\no SPAM\nend\n");
    ProgramResult r = run_skelvane(run.dir, {"-N"});
    EXPECT_EQ(run.log_lines(r), "+ SKEL begin, v" SKELVANE_VERSION "\n"
                                "+ SKEL Running in no-delete mode\n"
                                "+ SKEL Scanning " + run.area() + " (TEST.AREA)\n"
                                ": SKEL   Deleted #2 - Found 'SPAM' in origin\n"
                                ": SKEL   Deleted #3 - Found 'Spam King' in From:\n"
                                ": SKEL   Deleted #5 - Found 'cat' in body\n"
                                + summary_line(1, 4, 3, 0) + "+ SKEL end (0)\n");
    EXPECT_EQ(remaining(run.area()), (std::vector<int>{2, 3, 5, 6}));
}

TEST(ScanArea, RulesOfEveryMatchingBlockInFileOrder) {
    // Both patterns fit TEST.AREA. Message 5 has the subject "Re: cats" and is addressed to Bob,
    // so a rule of each block hits it; the log must name the subject rule, because its block comes
    // first in the file.
    MsgAreaRun run("area *.AREA\nS re:\nend\narea TEST.*\nT bob\nTO all\nend\n");
    ProgramResult r = run_skelvane(run.dir, {});
    EXPECT_EQ(run.log_lines(r), "+ SKEL begin, v" SKELVANE_VERSION "\n"
                                "+ SKEL Scanning " + run.area() + " (TEST.AREA)\n"
                                ": SKEL   Deleted #2 - Found 'All' in To:\n"
                                ": SKEL   Deleted #3 - Found 'All' in To:\n"
                                ": SKEL   Deleted #5 - Found 'Re: cats' in Subj:\n"
                                ": SKEL   Deleted #6 - Found 'Bob' in To:\n"
                                + summary_line(1, 4, 4, 0) + "+ SKEL end (0)\n");
    EXPECT_TRUE(remaining(run.area()).empty());
}

TEST(ScanArea, BodiesOverTheLimitMeetOnlyTheHeaderRules) {
    MsgAreaRun run("area *\nB needle\nT all\nend\n");
    // A stored body counts its terminating NUL: one byte over the limit for
    // messages 7 and 9, exactly the limit for 8.
    run.dir.write("area/7.msg", msg_file("X", "All", "big", std::string(MAX_SEARCH_BODY, 'x')));
    // The filler of limit - 7 plus the 6 letters of "needle" and the NUL is exactly the limit. The
    // needle ends the text, so a search that stopped short of the last characters would miss it.
    run.dir.write("area/8.msg", msg_file("X", "Nobody", "limit", std::string(MAX_SEARCH_BODY - 7, 'x') + "needle"));
    // One more filler byte makes limit - 6 + 6 + 1, one over. The body goes unsearched and
    // "Nobody" does not meet the To rule, so this message stays, while 7 is just as long but falls
    // to its To field.
    run.dir.write("area/9.msg", msg_file("X", "Nobody", "big", std::string(MAX_SEARCH_BODY - 6, 'x') + "needle"));
    // The standard messages have to go: 2 and 3 are addressed to All and would add deletions, and
    // all four would change the message count of 3.
    std::filesystem::remove(run.dir.file("area/2.msg"));
    std::filesystem::remove(run.dir.file("area/3.msg"));
    std::filesystem::remove(run.dir.file("area/5.msg"));
    std::filesystem::remove(run.dir.file("area/6.msg"));
    ProgramResult r = run_skelvane(run.dir, {});
    EXPECT_EQ(run.log_lines(r), "+ SKEL begin, v" SKELVANE_VERSION "\n"
                                "+ SKEL Scanning " + run.area() + " (TEST.AREA)\n"
                                "+ SKEL Msg #7 too long to search\n"
                                ": SKEL   Deleted #7 - Found 'All' in To:\n"
                                ": SKEL   Deleted #8 - Found 'needle' in body\n"
                                "+ SKEL Msg #9 too long to search\n"
                                + summary_line(1, 3, 2, 0) + "+ SKEL end (0)\n");
    // A notice: the messages were tested as far as they can be, the run is clean.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(remaining(run.area()), std::vector<int>{9});
}

TEST(ScanArea, HighWaterMessageIsNeverTestedOrDeleted) {
    // Message 1 from the high-water sender is the tosser's bookkeeping; the
    // same text in a message 1 from anybody else is mail like any other.
    const std::string high_water_sender = "-=|\xff" "KorvelMail\xff|=-";
    // The body meets the "ignore" rule and the subject the "wadda" rule, so the message would be
    // deleted if it were tested at all.
    const std::string body = "NOECHO\r\rPlease ignore.  This message only keeps the high water mark.\r";
    struct Case {
        std::string from;
        bool kept;
    } cases[] = {{high_water_sender, true}, {"Joe", false}};
    // The two cases differ in the sender alone. Joe's copy is the control: its deletion proves
    // that the rules do hit this text, and therefore that the other copy stays because of its
    // sender.
    for (const Case& c : cases) {
        // A new directory for each case keeps the first run's deletions out of the second.
        MsgAreaRun run("area *\ns wadda\nb ignore\nend\n");
        run.dir.write("area/1.msg", msg_file(c.from, high_water_sender, "High wadda' mark", body));
        ProgramResult r = run_skelvane(run.dir, {});
        EXPECT_EQ(r.exit_code, 0);
        std::vector<int> left = remaining(run.area());
        EXPECT_EQ(std::count(left.begin(), left.end(), 1), c.kept ? 1 : 0) << c.from;
        const std::string log = run.log_lines(r);
        EXPECT_EQ(log.find("Deleted #1 - Found 'High wadda' mark' in Subj:") != std::string::npos, !c.kept) << log;
    }
}

TEST(ScanArea, UnopenableAreaIsLoggedAndTheRunGoesOn) {
    MsgAreaRun run("area *\nF spam\nend\n");
    // Replaces the configuration written by the constructor. The entry marked -$ is opened as a
    // Korvel base and the others as *.msg areas, as the two error texts show. The good area comes
    // last, so it is reached only if the run survives both failures.
    run.dir.write("korvel.cfg", "echoarea GONE " + run.dir.file("gone") + "\nechoarea KV " + run.dir.file("nokv") +
                                    " -$\nechoarea TEST.AREA " + run.area() + "\n");
    ProgramResult r = run_skelvane(run.dir, {});
    EXPECT_EQ(run.log_lines(r), "+ SKEL begin, v" SKELVANE_VERSION "\n"
                                "+ SKEL Scanning " + run.dir.file("gone") + " (GONE)\n"
                                "! SKEL Error opening *.msg area " + run.dir.file("gone") + ": no such file or directory\n"
                                "+ SKEL Scanning " + run.dir.file("nokv") + " (KV)\n"
                                "! SKEL Error opening korvel area " + run.dir.file("nokv") + ": no such file or directory\n"
                                "+ SKEL Scanning " + run.area() + " (TEST.AREA)\n"
                                ": SKEL   Deleted #3 - Found 'Spam King' in From:\n"
                                + summary_line(1, 4, 1, 2) + "+ SKEL end (2)\n");
    // Both failures are counted as errors, but neither area counts as scanned, hence 1 and 2 in
    // the summary. The run finishes its work and still reports exit code 2.
    EXPECT_EQ(r.exit_code, 2);
}

// Creates an empty Korvel base at `path` through the library.
bool create_korvel_base(const std::string& path) {
    // The library has to be open before open_area and is closed again on both outcomes after that.
    // A null area skips the close call and gives false, and so does a close that fails.
    ApiInit init{};
    init.wVersion = 1;
    init.wDefZone = 1;
    if (open_api(init) != 0) return false;
    AreaHandle* area = open_area(path.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
    bool made = area && area->pOps->close_area(area) == 0;
    close_api();
    return made;
}

TEST(ScanArea, KorvelBaseThatCannotBeLockedIsLeftUnscanned) {
    MsgAreaRun run("area *\nT all\nend\n");
    const std::string base = run.dir.file("kvbase");
    // The base must be finished before the lock is taken: closing any descriptor of a file drops
    // all fcntl locks this process holds on it.
    ASSERT_TRUE(create_korvel_base(base));
    run.dir.write("korvel.cfg", "echoarea KV " + base + " -$\nechoarea TEST.AREA " + run.area() + "\n");

    // Another process holds the base's record lock for the whole run.
    int fd = open((base + ".kvd").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    // F_SETLK fails at once instead of waiting. Such locks belong to a process, so this one blocks
    // the program started below but would not conflict with calls made from the test itself.
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    ProgramResult r = run_skelvane(run.dir, {"-N"});
    // Closing the descriptor releases the lock, so it has to stay open until the program has
    // ended.
    close(fd);

    EXPECT_EQ(run.log_lines(r), "+ SKEL begin, v" SKELVANE_VERSION "\n"
                                "+ SKEL Running in no-delete mode\n"
                                "+ SKEL Scanning " + base + " (KV)\n"
                                "! SKEL Error locking korvel area " + base + ": locked by another process\n"
                                "+ SKEL Scanning " + run.area() + " (TEST.AREA)\n"
                                ": SKEL   Deleted #2 - Found 'All' in To:\n"
                                ": SKEL   Deleted #3 - Found 'All' in To:\n"
                                + summary_line(1, 4, 2, 1) + "+ SKEL end (2)\n");
    EXPECT_EQ(r.exit_code, 2);
}

TEST(ScanArea, StopRequestEndsTheRunBetweenAreas) {
    // The rule would delete messages 2 and 3 if the second area were reached, which gives the
    // check of the remaining files its meaning.
    MsgAreaRun run("logfile skel.log\narea *\nT all\nend\n");
    const std::string base = run.dir.file("kvbase");
    ASSERT_TRUE(create_korvel_base(base));
    // The locked base is listed first, so the program is still waiting there when the signal
    // comes.
    run.dir.write("korvel.cfg", "echoarea KV " + base + " -$\nechoarea TEST.AREA " + run.area() + "\n");
    int fd = open((base + ".kvd").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The braces zero the whole structure. l_start is not set below, so the lock begins at byte 0
    // because of them.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    // SIGTERM arrives while the run waits for the lock of the first area: the
    // log file exists from just before the first area on.
    ProgramResult r = run_program({"/bin/bash", "-c",
                                   "\"$0\" & pid=$!; for i in $(seq 100); do [ -s skel.log ] && break; sleep 0.1; done; "
                                   "sleep 0.5; kill -TERM $pid; wait $pid",
                                   skelvane_path()},
                                  run.dir.path());
    close(fd);

    // The shell's last command is "wait $pid", so this is the program's own exit code. It is 1 for
    // the stop, although the lock error alone would give 2.
    EXPECT_EQ(r.exit_code, 1);
    // The wait for the lock ends in its usual error, which is counted, and the stop is noticed
    // after that. No "Scanning" line for TEST.AREA may follow.
    EXPECT_EQ(run.log_lines(r), "+ SKEL begin, v" SKELVANE_VERSION "\n"
                                "+ SKEL Scanning " + base + " (KV)\n"
                                "! SKEL Error locking korvel area " + base + ": locked by another process\n"
                                "+ SKEL Ctrl-c pressed\n"
                                + summary_line(0, 0, 0, 1) + "+ SKEL end (1)\n");
    EXPECT_EQ(remaining(run.area()), (std::vector<int>{2, 3, 5, 6}));
}

}  // namespace
