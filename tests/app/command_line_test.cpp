// Switches, usage text, the log's opening and the way a run ends.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "app/run_state.h"
#include "app/startup.h"
#include "tests/app/skelvane_run.h"

namespace {

// Compared as a whole with what follows the banner, so a changed word or space in the help text
// fails the tests.
const std::string USAGE =
    "Usage:\n"
    "\n"
    "   Skelvane [Switches] Areatag(s)\n"
    "\n"
    "Switches:\n"
    "   -A          Scan every area in full and write its state afresh. (statefile)\n"
    "   -Cfile      Use alternate config file.\n"
    "   -Ffile      Process only areas listed in file. (echotoss.log)\n"
    "   -Lfile      Use alternate logfile.\n"
    "   -N          Process, but don't delete any messages. (for debugging)\n"
    "   -Rfile      Append a JSON line per deletion and a run summary to file.\n"
    "   -R file     The same.\n"
    "   -q          Quiet: nothing on standard output, errors on standard error.\n"
    "   -?, -H      Display help screen.\n"
    "   --version   Display the version.\n"
    "\n"
    "Areatag(s):\n"
    "   Process only listed areas.\n"
    "\n";

// What a run without areas logs, without stamps.
const std::string BEGIN = "+ SKEL begin, v" SKELVANE_VERSION "\n";
// Has no leading blank line, because only the log file gets one; tests that read the file put "\n"
// in front.
const std::string EMPTY_RUN = BEGIN + summary_line(0, 0, 0, 0) + "+ SKEL end (0)\n";
const std::string EMPTY_NO_DELETE_RUN =
    BEGIN + "+ SKEL Running in no-delete mode\n" + summary_line(0, 0, 0, 0) + "+ SKEL end (0)\n";

// A scratch directory with a valid configuration that names a log file.
struct RunDir {
    TempDir dir;
    // The empty korvel.cfg defines no areas, which is why the summaries in these tests count zero
    // areas and messages. Tests pass their own config to change or drop the log file.
    RunDir(const std::string& config = "logfile skel.log\n") {
        dir.write("skelvane.cfg", config);
        dir.write("korvel.cfg", "");
    }
    std::string log() const { return TempDir::read(dir.file("skel.log")); }
    bool log_exists() const { return std::filesystem::exists(dir.file("skel.log")); }
};

// Switches are judged from left to right and the first one that ends the run decides: "TAG -? -X"
// shows the usage, while "-X -?" complains about -X. A leading slash makes a word a switch, so
// "/tmp/area" is not taken as an area tag. The "-%s%n" row checks that user text is never used as
// a format string. In the last row the message is cut at 255 characters: 19 go to the text up to
// "-Z", 236 to the z's, and the closing quote is lost.
TEST(CommandLine, UsageAndUnknownSwitches) {
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"-?"}, USAGE},
        {{"-h"}, USAGE},
        {{"/H"}, USAGE},
        {{"-Hanything"}, USAGE},
        {{"TAG", "-?", "-X"}, USAGE},
        {{"-X"}, "Unknown switch: '-X'\n"},
        {{"-"}, "Unknown switch: '-'\n"},
        {{"/"}, "Unknown switch: '/'\n"},
        {{"-X", "-?"}, "Unknown switch: '-X'\n"},
        {{"/tmp/area"}, "Unknown switch: '/tmp/area'\n"},
        {{"-%s%n"}, "Unknown switch: '-%s%n'\n"},
        {{"-Z" + std::string(300, 'z')}, ("Unknown switch: '-Z" + std::string(300, 'z')).substr(0, 255) + "\n"},
    };
    for (const auto& c : cases) {
        // A new directory for each row, so a log left by one case cannot hide or cause a failure
        // in another.
        RunDir run;
        ProgramResult r = run_skelvane(run.dir, c.args);
        EXPECT_EQ(after_banner(r.output), c.output) << c.args[0];
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        // Both help and a bad switch end the run before the log is opened, even though the config
        // names one.
        EXPECT_FALSE(run.log_exists()) << c.args[0];
    }
}

TEST(CommandLine, LongHelpAndVersion) {
    RunDir run;
    ProgramResult usage = run_skelvane(run.dir, {"-?"});
    ProgramResult help = run_skelvane(run.dir, {"--help"});
    EXPECT_EQ(help.exit_code, 1);
    EXPECT_EQ(after_banner(help.output), USAGE);
    // Compares the raw outputs, so the banner must be the same too, not only the text after it.
    EXPECT_EQ(help.output, usage.output);

    // The version alone, whatever else is named, and no file is read.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"TAG", "--version", "-X"}, {"-Cmissing.cfg", "--version"}}) {
        // The three rows put --version alone, before an unknown switch, and after a config file
        // that does not exist; none of these may turn into an error. The output is compared
        // without after_banner, so a banner here would fail the test.
        ProgramResult r = run_skelvane(run.dir, args);
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_EQ(r.output, "skelvane " SKELVANE_VERSION "\n") << args[0];
    }
    EXPECT_FALSE(run.log_exists());
    // Only the whole word is the long switch.
    EXPECT_EQ(after_banner(run_skelvane(run.dir, {"--versions"}).output), "Unknown switch: '--versions'\n");
}

// Uses one directory for two runs, since the second part depends on the log the first run left
// behind.
TEST(CommandLine, NormalRunWritesSeparatorBeginAndEnd) {
    RunDir run;
    ProgramResult r = run_skelvane(run.dir, {});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_stamps(after_banner(r.output)), EMPTY_RUN);
    EXPECT_EQ(without_stamps(run.log()), "\n" + EMPTY_RUN);

    // A second run appends after a blank line.
    r = run_skelvane(run.dir, {"-nxyz"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_stamps(after_banner(r.output)), EMPTY_NO_DELETE_RUN);
    EXPECT_EQ(without_stamps(run.log()), "\n" + EMPTY_RUN + "\n" + EMPTY_NO_DELETE_RUN);
    // Every log line carries the 16-character stamp.
    EXPECT_EQ(run.log().size(), without_stamps(run.log()).size() + 7 * 16);
}

// The config is empty and no -L is given, so no log file is named at all; the run must still
// succeed and show its log lines.
TEST(CommandLine, WithoutLogFileEverythingGoesToTheConsole) {
    RunDir run("");
    ProgramResult r = run_skelvane(run.dir, {"-N"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_stamps(after_banner(r.output)),
              EMPTY_NO_DELETE_RUN);
}

TEST(CommandLine, LogSwitchAndItsFailures) {
    RunDir run;
    ProgramResult r = run_skelvane(run.dir, {"/lother.log"});
    EXPECT_EQ(r.exit_code, 0);
    // The switch replaces the name from the config file; the two logs are not both written.
    EXPECT_FALSE(run.log_exists());
    EXPECT_EQ(without_stamps(TempDir::read(run.dir.file("other.log"))), "\n" + EMPTY_RUN);

    // A bare -L counts as given with an empty name. It does not fall back to the config's
    // skel.log, so opening it fails.
    r = run_skelvane(run.dir, {"-L"});
    EXPECT_EQ(after_banner(r.output), "Error opening log file: : no such file or directory\n");
    EXPECT_EQ(r.exit_code, 1);

    r = run_skelvane(run.dir, {"-Lno/such/dir/x.log"});
    EXPECT_EQ(after_banner(r.output), "Error opening log file: no/such/dir/x.log: no such file or directory\n");
    EXPECT_EQ(r.exit_code, 1);

    // The last of several switches wins.
    r = run_skelvane(run.dir, {"-Lno/such/dir/x.log", "-Lthird.log"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::filesystem::exists(run.dir.file("third.log")));
}

// The default skelvane.cfg in the directory is valid, so the complaint about 'bad' can only come
// from alt.cfg and proves that the switch was understood.
TEST(CommandLine, ConfigSwitchInEitherCaseAfterSlashOrDash) {
    RunDir run;
    run.dir.write("alt.cfg", "bad\n");
    for (const char* arg : {"-Calt.cfg", "-calt.cfg", "/calt.cfg", "/Calt.cfg"}) {
        ProgramResult r = run_skelvane(run.dir, {arg});
        EXPECT_EQ(after_banner(r.output), "Error in config file, line 1: Unknown verb: 'bad'\n") << arg;
    }
}

// Calls the parser directly and checks the globals it fills. FIDO.CHAT is dropped as a repeat of
// Fido.Chat because case is ignored, "two words" is cut to "two", and the second empty argument
// repeats the first. That leaves three tags, in order of first appearance and with the first
// spelling kept.
TEST(ParseSwitches, TagsAreFirstWordsListedOnce) {
    char prog[] = "skelvane";
    char a[] = "Fido.Chat";
    char b[] = "FIDO.CHAT";
    char c[] = "two words";
    char d[] = "";
    char e[] = "-N";
    char f[] = "";
    // The arguments are writable arrays because argv holds char*, which a string literal does not
    // convert to. The count passed below is 7 and leaves out the closing nullptr.
    char* argv[] = {prog, a, b, c, d, e, f, nullptr};
    parse_switches(7, argv);
    EXPECT_EQ(no_delete, 1);
    ASSERT_EQ(wanted_tags.count(), 3);
    EXPECT_STREQ(static_cast<String*>(wanted_tags.at(0))->c_str(), "Fido.Chat");
    EXPECT_STREQ(static_cast<String*>(wanted_tags.at(1))->c_str(), "two");
    EXPECT_STREQ(static_cast<String*>(wanted_tags.at(2))->c_str(), "");
    // The tag list and the flag are globals shared by the tests in this process, so they are put
    // back for whichever test runs next.
    wanted_tags.flush();
    no_delete = 0;
}

// The later -C replaces the earlier one, and a lower-case letter works like the upper-case one.
TEST(ParseSwitches, ValuesFollowTheLetterDirectly) {
    char prog[] = "skelvane";
    char c1[] = "-Cfirst";
    char c2[] = "-Csecond";
    char f[] = "-F";
    char l[] = "-lx.log";
    char* argv[] = {prog, c1, c2, f, l, nullptr};
    parse_switches(5, argv);
    EXPECT_STREQ(config_path.text(), "second");
    // A bare -F must differ from no -F at all, so the test looks at has_text() and not only at the
    // empty string.
    ASSERT_TRUE(toss_log_path.has_text());  // named, with an empty name
    EXPECT_STREQ(toss_log_path.text(), "");
    EXPECT_STREQ(log_path.text(), "x.log");
    // Back to "not given", as an empty name would still count as a choice.
    config_path.clear();
    toss_log_path.clear();
    log_path.clear();
}

TEST(Finish, StopRequestTurnsASuccessfulEndIntoCodeOne) {
    TempDir dir;
    std::string path = dir.file("run.log");
    // EXPECT_EXIT runs the block in a child process, so the raised signal, the open log and the
    // exit do not touch the test program itself. Code 3 marks a handler that did not set the flag,
    // which keeps that failure apart from the expected code 1.
    EXPECT_EXIT(
        {
            install_break_handler();
            std::raise(SIGINT);  // handled: only the flag is set
            if (!stop_requested) std::_Exit(3);
            app_log.open(path.c_str(), nullptr);
            finish(0);
        },
        ::testing::ExitedWithCode(1), "");
    // The stop request changes finish(0) into code 1 but is not counted as an error: the last
    // number of the summary stays 0.
    EXPECT_EQ(without_stamps(TempDir::read(path)),
              "+ SKEL Ctrl-c pressed\n" + summary_line(0, 0, 0, 0) + "+ SKEL end (1)\n");
}

// The block never calls finish() itself, so the summary and end lines show that fatal_error() gets
// there on its own. SIGTERM is logged with the same words as SIGINT.
TEST(Finish, FatalErrorGoesToTheOpenLogThenEnds) {
    TempDir dir;
    std::string path = dir.file("run.log");
    EXPECT_EXIT(
        {
            install_break_handler();
            std::raise(SIGTERM);
            app_log.open(path.c_str(), nullptr);
            fatal_error("Error opening %s: '%s'", "x", "%s");
        },
        ::testing::ExitedWithCode(1), "");
    // The error line comes before the stop line and raises the error count to 1. The "%s" passed
    // as an argument must come out unchanged, so the finished message may not be formatted a
    // second time.
    EXPECT_EQ(without_stamps(TempDir::read(path)),
              "! SKEL Error opening x: '%s'\n+ SKEL Ctrl-c pressed\n" + summary_line(0, 0, 0, 1) + "+ SKEL end (1)\n");
}

}  // namespace
