// The log file is the record of a run: no message goes without its line in
// it, a console that fails changes nothing, and "-q" keeps standard output
// silent while every error still reaches standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/kv_fixture.h"
#include "testutil/run_split.h"
#include "tests/app/skelvane_run.h"

namespace {

// Three spam messages in a *.MSG area, a rule for them and a log file.
struct SpamArea {
    TempDir dir;
    SpamArea(const std::string& extra_areas = "") {
        dir.write("skelvane.cfg", "logfile skel.log\narea *\nF spam\nend\n");
        dir.write("korvel.cfg", extra_areas + "echoarea SPAM.AREA " + area() + "\n");
        for (const char* n : {"2", "3", "5"}) {
            dir.write(std::string("area/") + n + ".msg", stored_msg(std::string("Spam ") + n, "All", "offer", "buy\r"));
        }
    }
    std::string area() const { return dir.file("area"); }
    std::string log() const { return TempDir::read(dir.file("skel.log")); }
    std::vector<int> remaining() const {
        std::vector<int> numbers;
        for (const auto& entry : std::filesystem::directory_iterator(area())) {
            numbers.push_back(std::stoi(entry.path().stem().string()));
        }
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }
    SplitResult run(const std::vector<std::string>& args, SplitRun setup = {}) const {
        std::vector<std::string> argv = {skelvane_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        setup.cwd = dir.path();
        return run_program_split(argv, setup);
    }
};

// A log line's length in the file: mark, 16-character stamp, id, text, line feed.
size_t line_size(const std::string& text) { return 2 + 16 + 5 + text.size() + 1; }

TEST(RunRecord, LogFileThatFillsUpStopsTheRunBeforeTheNextDeletion) {
    SpamArea spam;
    const std::string first_deletion = "  Deleted #2 - Found 'Spam 2' in From:";
    // Room for the separator, the begin and scanning lines, the first deletion
    // line and ten bytes of the next one.
    const size_t room = 1 + line_size("begin, v" SKELVANE_VERSION) +
                        line_size("Scanning " + spam.area() + " (SPAM.AREA)") + line_size(first_deletion) + 10;
    SplitRun setup;
    setup.file_size_limit = long(room);
    SplitResult r = spam.run({}, setup);

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error writing log file skel.log: File too large"), std::string::npos) << r.err;
    // Message 2 went with its line on disk; 3 matched but its line did not
    // reach the file, so it stays, and 5 is never reached.
    EXPECT_EQ(spam.remaining(), (std::vector<int>{3, 5}));
    const std::string log = spam.log();
    EXPECT_EQ(log.size(), room);
    EXPECT_EQ(without_stamps(log.substr(0, room - 10)),
              "\n+ SKEL begin, v" SKELVANE_VERSION "\n"
              "+ SKEL Scanning " + spam.area() + " (SPAM.AREA)\n"
              ": SKEL " + first_deletion + "\n");
}

// A Korvel area commits its deletions only once all their lines are in the
// log file: when they cannot all get there, every deletion of the area is
// undone, even one whose line did.
TEST(RunRecord, KorvelDeletionsWhoseLinesCannotAllBeLoggedAreUndone) {
    TempDir dir;
    const std::string base = dir.file("kv");
    KvBaseBuilder builder;
    for (const char* n : {"1", "2", "3", "4"}) builder.add_msg(std::string("Spam ") + n, "All", "offer", "buy\r");
    builder.write(base);
    dir.write("skelvane.cfg", "logfile skel.log\narea *\nF spam\nend\n");
    dir.write("korvel.cfg", "echoarea KV.AREA " + base + " -$\n");
    // An old log longer than the base and its journal will be: the file-size
    // limit then stops the log's new lines alone.
    const std::string old_log(64 * 1024, '.');
    dir.write("skel.log", old_log);
    const std::string first_deletion = "  Deleted #1 - Found 'Spam 1' in From:";
    const size_t room = 1 + line_size("begin, v" SKELVANE_VERSION) + line_size("Scanning " + base + " (KV.AREA)") +
                        line_size(first_deletion) + 10;
    const std::vector<uint8_t> data = kv_read_bytes(base + ".kvd"), index = kv_read_bytes(base + ".kvi");

    SplitRun setup;
    setup.cwd = dir.path();
    setup.file_size_limit = long(old_log.size() + room);
    SplitResult r = run_program_split({skelvane_path(), "-q"}, setup);

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error writing korvel area " + base +
                         ": its log lines could not be put on disk (file too large); its deletions of this run were undone"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Error writing log file skel.log: File too large"), std::string::npos) << r.err;
    const std::string log = TempDir::read(dir.file("skel.log"));
    EXPECT_EQ(log.size(), old_log.size() + room);
    EXPECT_NE(log.find(first_deletion), std::string::npos);
    EXPECT_EQ(kv_read_bytes(base + ".kvd"), data);
    EXPECT_EQ(kv_read_bytes(base + ".kvi"), index);
    EXPECT_FALSE(std::filesystem::exists(base + ".kvj"));
}

TEST(RunRecord, LogThatLosesOnlyItsLastLineStillFailsTheRun) {
    SpamArea spam;
    ASSERT_EQ(spam.run({"-N"}).exit_code, 0);
    const size_t full = spam.log().size();
    std::filesystem::remove(spam.dir.file("skel.log"));
    SplitRun setup;
    setup.file_size_limit = long(full - 5);
    SplitResult r = spam.run({"-N"}, setup);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error writing log file skel.log: File too large\n");
    EXPECT_EQ(spam.log().size(), full - 5);
}

TEST(RunRecord, LogOnAFullDiskDeletesNothing) {
    SpamArea spam;
    SplitResult r = spam.run({"-L/dev/full"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error writing log file /dev/full: No space left on device"), std::string::npos) << r.err;
    // The log fails with its first line: no area is even opened.
    EXPECT_EQ(r.out.find("Scanning"), std::string::npos) << r.out;
    EXPECT_EQ(spam.remaining(), (std::vector<int>{2, 3, 5}));
}

TEST(RunRecord, ConsoleThatFailsDoesNotStopTheRun) {
    SpamArea spam;
    SplitRun setup;
    setup.stdout_file = "/dev/full";
    SplitResult r = spam.run({}, setup);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(spam.remaining().empty());
    EXPECT_EQ(without_stamps(spam.log()), "\n+ SKEL begin, v" SKELVANE_VERSION "\n"
                                          "+ SKEL Scanning " + spam.area() + " (SPAM.AREA)\n"
                                          ": SKEL   Deleted #2 - Found 'Spam 2' in From:\n"
                                          ": SKEL   Deleted #3 - Found 'Spam 3' in From:\n"
                                          ": SKEL   Deleted #5 - Found 'Spam 5' in From:\n" +
                                          summary_line(1, 3, 3, 0) + "+ SKEL end (0)\n");
}

TEST(RunRecord, QuietRunsPrintErrorsOnStandardErrorOnly) {
    SpamArea spam("echoarea GONE " + std::string("/nonexistent/gone") + "\n");
    const std::string error_line = "! SKEL Error opening *.msg area /nonexistent/gone: no such file or directory\n";
    const std::string full_log = "+ SKEL begin, v" SKELVANE_VERSION "\n"
                                 "+ SKEL Running in no-delete mode\n"
                                 "+ SKEL Scanning /nonexistent/gone (GONE)\n" +
                                 error_line + "+ SKEL Scanning " + spam.area() + " (SPAM.AREA)\n"
                                 ": SKEL   Deleted #2 - Found 'Spam 2' in From:\n"
                                 ": SKEL   Deleted #3 - Found 'Spam 3' in From:\n"
                                 ": SKEL   Deleted #5 - Found 'Spam 5' in From:\n" +
                                 summary_line(1, 3, 3, 1) + "+ SKEL end (2)\n";
    for (const char* quiet : {"-q", "/Q", "-qanything"}) {
        std::filesystem::remove(spam.dir.file("skel.log"));
        SplitResult r = spam.run({"-N", quiet});
        EXPECT_EQ(r.exit_code, 2) << quiet;
        EXPECT_EQ(r.out, "") << quiet;
        EXPECT_EQ(without_stamps(r.err), error_line) << quiet;
        EXPECT_EQ(without_stamps(spam.log()), "\n" + full_log) << quiet;
    }
    // Without the switch the console is as before and standard error stays empty.
    SplitResult r = spam.run({"-N"});
    EXPECT_EQ(without_stamps(after_banner(r.out)), full_log);
    EXPECT_EQ(r.err, "");
}

TEST(RunRecord, QuietFatalErrorsGoToStandardError) {
    const struct {
        std::string config;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"bad verb\n", {"-q"}, "Error in config file, line 1: Unknown verb: 'bad'\n"},
        {"area *\nF x\nend\n", {"-X", "-q"}, "Unknown switch: '-X'\n"},
        {"area *\nF x\nend\n", {"-q", "-Fmissing.log"}, "Error opening echotoss.log: 'missing.log': no such file or directory\n"},
        {"logfile skel.log\nkorvelcfg k.cfg\n", {"-q"}, "Error opening korvel config file: 'k.cfg': no such file or directory\n"},
    };
    for (const auto& c : cases) {
        SpamArea spam;
        spam.dir.write("skelvane.cfg", c.config);
        SplitResult r = spam.run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.config;
        EXPECT_EQ(r.out, "") << c.config;
        EXPECT_EQ(r.err, c.err) << c.config;
    }
}

}  // namespace
