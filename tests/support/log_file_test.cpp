/*
 * Checks what the log classes write to a file and to a console stream: line layout, level
 * thresholds, length limit, permissions, control characters, error echo, failed writes and
 * flushing. The tests open a log with a path, a stream or both, write messages whose leading digit
 * gives the level, and compare the text that arrived. Most of them use a subclass with a fixed
 * stamp, so that whole lines can be compared. Where flushing matters, the file is read while the
 * log is still open, because a close would hide a line that was still waiting.
 */
#include "support/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <string>

#include "testutil/temp_dir.h"

namespace {

// A stamped log with a fixed stamp, so whole lines can be compared.
class FixedStampLog : public AppLogFile {
public:
    // Keeps the width of the real stamp, 16 characters with the trailing blank, so length sums
    // made with it hold for real lines too.
    const char* time_stamp() override { return "05 Mar 09:04:07 "; }
};

TEST(LogFile, LineLayoutAndMarksPerLevel) {
    TempDir dir;
    std::string path = dir.file("run.log");
    std::ostringstream console;
    FixedStampLog log;
    ASSERT_TRUE(log.open(path.c_str(), &console));
    // The leading digit is taken off the text and picks the mark: 1 gives '!', 2 '+', 3 ':', 4 '#'
    // and 5 '-', while 7 and 9 give a blank.
    log.write("1error %i", 5);
    log.write("2begin, v0.20");
    log.write("3  Deleted");
    log.write("4four");
    log.write("5five");
    log.write("7seven");
    log.write("9nine");
    // A leading 0 is not taken as a level: it stays in the text, and the line gets the blank mark,
    // as one without a digit does.
    log.write("0zero");
    log.write("plain");
    log.close();
    const std::string expected =
        "! 05 Mar 09:04:07 SKEL error 5\n"
        "+ 05 Mar 09:04:07 SKEL begin, v0.20\n"
        ": 05 Mar 09:04:07 SKEL   Deleted\n"
        "# 05 Mar 09:04:07 SKEL four\n"
        "- 05 Mar 09:04:07 SKEL five\n"
        "  05 Mar 09:04:07 SKEL seven\n"
        "  05 Mar 09:04:07 SKEL nine\n"
        "  05 Mar 09:04:07 SKEL 0zero\n"
        "  05 Mar 09:04:07 SKEL plain\n";
    EXPECT_EQ(console.str(), expected);
    EXPECT_EQ(TempDir::read(path), expected);
}

TEST(LogFile, EmptyTextAndEmptyMessage) {
    std::ostringstream console;
    FixedStampLog log;
    ASSERT_TRUE(log.open(nullptr, &console));
    // The format expands to nothing, so not even a line end is written.
    log.write("%s", "");
    EXPECT_EQ(console.str(), "");
    // A level digit with no text after it gives a bare line end, without mark, stamp or id.
    log.write("2");
    EXPECT_EQ(console.str(), "\n");
}

TEST(LogFile, ThresholdsPerDestination) {
    TempDir dir;
    std::string path = dir.file("run.log");
    std::ostringstream console;
    FixedStampLog log;
    ASSERT_TRUE(log.open(path.c_str(), &console));
    // Level 0 silences the console even for errors, while the file still receives the line.
    log.console_level = 0;
    log.write("1hidden from console");
    log.console_level = 2;
    // The two thresholds now differ: the level 2 line passes the console's 2 but not the file's 1,
    // and the level 3 line passes neither.
    log.file_level = 1;
    log.write("2progress");
    log.write("3deletion");
    log.close();
    EXPECT_EQ(console.str(), "+ 05 Mar 09:04:07 SKEL progress\n");
    EXPECT_EQ(TempDir::read(path), "! 05 Mar 09:04:07 SKEL hidden from console\n");
}

// A line holds at most 255 characters, mark, stamp and id included: the
// message text is cut to fit, in the file and on the console alike.
TEST(LogFile, AppendsAndCutsLongLines) {
    TempDir dir;
    // The existing content must still come first at the end, which shows that open() appends and
    // does not truncate.
    std::string path = dir.write("run.log", "old line\n");
    std::ostringstream console;
    FixedStampLog log;
    ASSERT_TRUE(log.open(path.c_str(), &console));
    const std::string decoration = "+ 05 Mar 09:04:07 SKEL ";
    // The decoration is 2 characters of mark, 16 of stamp and 5 of id, 23 together, which leaves
    // 232 for the text. The line end is not counted in the 255.
    const size_t room = 255 - decoration.size();
    log.write("2%s", std::string(400, 'x').c_str());
    // The three lengths are far over the limit, an exact fit, and one character too many, which
    // loses just that character.
    log.write("2%s", std::string(room, 'y').c_str());
    log.write("2%s", std::string(room + 1, 'z').c_str());
    log.close();
    const std::string lines = decoration + std::string(room, 'x') + "\n" + decoration + std::string(room, 'y') +
                              "\n" + decoration + std::string(room, 'z') + "\n";
    EXPECT_EQ(TempDir::read(path), "old line\n" + lines);
    EXPECT_EQ(console.str(), lines);
}

TEST(LogFile, OpenFailureLeavesTheLogClosed) {
    TempDir dir;
    std::ostringstream console;
    AppLogFile log;
    // An empty path is a failure, unlike the null path further down, which opens the log for the
    // console alone.
    EXPECT_FALSE(log.open("", &console));
    EXPECT_EQ(log.is_open, 0);
    EXPECT_FALSE(log.open(dir.path().c_str(), &console));  // a directory
    EXPECT_FALSE(log.open(dir.file("no/such/dir/x.log").c_str(), &console));
    // The failed opens were given the console too, yet nothing may reach it: a log whose file did
    // not open is closed for both destinations.
    log.write("1nowhere");
    EXPECT_EQ(console.str(), "");
    log.close();  // harmless on a closed log
    EXPECT_TRUE(log.open(nullptr, &console));
    EXPECT_EQ(log.is_open, 1);
}

TEST(LogFile, CreatedWithOrdinaryPermissions) {
    TempDir dir;
    std::string path = dir.file("new.log");
    // The umask belongs to the whole process and decides the result, so it is fixed here and put
    // back afterwards. With 022, a creation mode of 0666 gives 0644.
    mode_t old_mask = umask(022);
    {
        AppLogFile log;
        ASSERT_TRUE(log.open(path.c_str(), nullptr));
    }
    umask(old_mask);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask drops the file type bits, which st_mode holds as well.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST(LogFile, BaseClassesDecorateStepByStep) {
    std::ostringstream console;
    LogFile bare;
    ASSERT_TRUE(bare.open(nullptr, &console));
    // The base class takes off the level digit but adds no mark, stamp or id.
    bare.write("1bare");
    EXPECT_EQ(console.str(), "bare\n");

    std::ostringstream stamped_out;
    StampedLogFile stamped;
    ASSERT_TRUE(stamped.open(nullptr, &stamped_out));
    // This class adds the mark and the stamp; the id "SKEL" appears only with AppLogFile.
    stamped.write("2text");
    // The real stamp: day, month name, time, one blank; 16 characters.
    EXPECT_TRUE(std::regex_match(stamped_out.str(),
                                 std::regex(R"(\+ \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                            R"(\d\d:\d\d:\d\d text\n)")))
        << stamped_out.str();
}

TEST(LogFile, ControlCharactersCannotBreakOrForgeALine) {
    TempDir dir;
    std::string path = dir.file("run.log");
    std::ostringstream console;
    FixedStampLog log;
    ASSERT_TRUE(log.open(path.c_str(), &console));
    // The line break inside the argument becomes a blank, so the text after it cannot pass for an
    // entry of its own.
    log.write("3  Deleted #1 - Found '%s' in To:", "Bad\n+ 01 Jan 00:00:00 SKEL end (0)");
    // Tab, carriage return, escape, 0x7f and 0x01 become one blank each, whereas 0x80 and 0xff
    // pass unchanged, so bytes above ASCII survive.
    log.write("1%s", "tab\there\rcr\x1b[2Jesc\x7f\x01\x80\xff");
    log.close();
    const std::string expected =
        ": 05 Mar 09:04:07 SKEL   Deleted #1 - Found 'Bad + 01 Jan 00:00:00 SKEL end (0)' in To:\n"
        "! 05 Mar 09:04:07 SKEL tab here cr [2Jesc  \x80\xff\n";
    EXPECT_EQ(console.str(), expected);
    EXPECT_EQ(TempDir::read(path), expected);
}

TEST(LogFile, ErrorEchoAndCountsPerLevel) {
    std::ostringstream console, errors;
    FixedStampLog log;
    ASSERT_TRUE(log.open(nullptr, &console));
    // Lines up to level 1 go to the second stream as well, whatever the console threshold says.
    log.set_error_echo(&errors, 1);
    log.console_level = 0;
    log.write("2progress");
    log.write("1first error");
    log.write("3  Deleted");
    log.write("1second error");
    EXPECT_EQ(console.str(), "");
    EXPECT_EQ(errors.str(), "! 05 Mar 09:04:07 SKEL first error\n! 05 Mar 09:04:07 SKEL second error\n");
    EXPECT_EQ(log.written_at_level(1), 2u);
    // The progress line counts although the console threshold kept it off the screen.
    EXPECT_EQ(log.written_at_level(2), 1u);
    EXPECT_EQ(log.written_at_level(3), 1u);
    log.close();
    // Closing ends the echo too, so this error reaches neither stream.
    log.write("1after close");
    EXPECT_EQ(errors.str().find("after close"), std::string::npos);
}

TEST(LogFile, FailedFileWriteIsKeptUntilTheNextOpen) {
    std::ostringstream console;
    FixedStampLog log;
    // On Linux this device can be opened, but writes to it fail with ENOSPC, so the failure shows
    // at the first line and not at open().
    ASSERT_TRUE(log.open("/dev/full", &console));
    EXPECT_FALSE(log.file_failed());
    log.write("2begin");
    EXPECT_TRUE(log.file_failed());
    EXPECT_EQ(log.file_error(), ENOSPC);
    log.write("2more");
    EXPECT_TRUE(log.file_failed());
    // The console is no record: it still gets every line.
    EXPECT_EQ(console.str(), "+ 05 Mar 09:04:07 SKEL begin\n+ 05 Mar 09:04:07 SKEL more\n");

    TempDir dir;
    // Opening again clears the kept failure, even with no close() in between.
    ASSERT_TRUE(log.open(dir.file("run.log").c_str(), &console));
    EXPECT_FALSE(log.file_failed());
    log.write("2fine");
    EXPECT_FALSE(log.file_failed());
}

// Counts the flushes a stream asks of its buffer.
class CountingBuf : public std::stringbuf {
public:
    int syncs = 0;

protected:
    int sync() override {
        // Flushing an ostream ends up in its buffer's sync(), so this counts flushes while the
        // base class still does its work.
        ++syncs;
        return std::stringbuf::sync();
    }
};

// A console that is a file or a pipe gets its lines without a flush apiece,
// all of them by the close; the log file is still flushed line by line, so
// each line is in it as soon as it is written.
TEST(LogFile, ConsoleLineFlushCanBeTurnedOff) {
    for (bool line_flush : {true, false}) {
        SCOPED_TRACE(line_flush ? "line by line" : "buffered");
        TempDir dir;
        std::string path = dir.file("run.log");
        CountingBuf buf;
        std::ostream console(&buf);
        FixedStampLog log;
        ASSERT_TRUE(log.open(path.c_str(), &console));
        log.set_console_line_flush(line_flush);
        log.write("2one");
        log.write("2");
        log.write("3  two");
        EXPECT_EQ(TempDir::read(path), "+ 05 Mar 09:04:07 SKEL one\n\n: 05 Mar 09:04:07 SKEL   two\n");
        // Three writes make three flushes, the bare line end included; with line flushing off
        // there is none yet.
        EXPECT_EQ(buf.syncs, line_flush ? 3 : 0);
        log.close();
        EXPECT_EQ(buf.str(), "+ 05 Mar 09:04:07 SKEL one\n\n: 05 Mar 09:04:07 SKEL   two\n");
        // The close adds one flush in either mode, giving 3 + 1 or 0 + 1.
        EXPECT_EQ(buf.syncs, line_flush ? 4 : 1);
    }
}

// Without line flushes for the file, a level 3 line (a deletion's) reaches
// the file at flush_file(), which the scan calls before the deletion; errors
// and progress lines go at once. A failure shows at that flush.
TEST(LogFile, FileLinesFromLevelThreeWaitForFlushFile) {
    TempDir dir;
    std::string path = dir.file("run.log");
    FixedStampLog log;
    ASSERT_TRUE(log.open(path.c_str(), nullptr));
    log.set_file_line_flush(false);
    log.write("2Scanning");
    log.write("3  Deleted #1");
    // The level 3 line has been written but is still held back, so only the progress line can be
    // read.
    EXPECT_EQ(TempDir::read(path), "+ 05 Mar 09:04:07 SKEL Scanning\n");
    EXPECT_TRUE(log.flush_file());
    EXPECT_EQ(TempDir::read(path), "+ 05 Mar 09:04:07 SKEL Scanning\n: 05 Mar 09:04:07 SKEL   Deleted #1\n");
    log.write("3  Deleted #2");
    // The error takes the waiting deletion line along, ahead of itself, so the file keeps the
    // order of the writes.
    log.write("1Error");
    EXPECT_EQ(TempDir::read(path),
              "+ 05 Mar 09:04:07 SKEL Scanning\n: 05 Mar 09:04:07 SKEL   Deleted #1\n"
              ": 05 Mar 09:04:07 SKEL   Deleted #2\n! 05 Mar 09:04:07 SKEL Error\n");

    ASSERT_TRUE(log.open("/dev/full", nullptr));
    log.set_file_line_flush(false);
    log.write("3  Deleted #3");
    // The line is only buffered so far, so the full device has not been noticed.
    EXPECT_FALSE(log.file_failed());
    EXPECT_FALSE(log.flush_file());
    EXPECT_TRUE(log.file_failed());
    EXPECT_EQ(log.file_error(), ENOSPC);
}

}  // namespace
