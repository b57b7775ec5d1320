// The toolbox's command line: usage errors end with 2 and say why on standard
// error; areas that cannot be opened end with 1 and name the file and the
// library's error code in words.
#include <gtest/gtest.h>

#include "tools/pelwix_runner.h"

namespace {

// `says` is looked up as a substring of standard error, so a row gives only the reason and leaves
// out whatever surrounds it.
struct UsageCase {
    std::vector<std::string> args;
    std::string says;
};

// The rows also fix which complaint wins where several could fit. In "show a -3" the leading dash
// makes -3 an unknown option instead of a bad message number. 70000 does not fit the uint16_t zone
// that cmd_post takes. 2026-02-29 has the right shape, but 2026 is no leap year, while 26-02-01
// has a year of only two digits.
TEST(PelwixUsage, WrongUsageEndsWithTwoAndExplains) {
    const UsageCase cases[] = {
        {{}, "no command given"},
        {{"frobnicate", "x"}, "unknown command 'frobnicate'"},
        {{"list"}, "list needs one area"},
        {{"list", "a", "b"}, "list needs one area"},
        {{"show", "a"}, "show needs an area and a message number"},
        {{"show", "a", "0"}, "bad message number '0'"},
        {{"show", "a", "12x"}, "bad message number '12x'"},
        {{"show", "a", "-3"}, "unknown option '-3'"},
        {{"-x", "list", "a"}, "unknown option '-x'"},
        {{"list", "--bogus", "a"}, "unknown option '--bogus'"},
        {{"post", "a", "-s"}, "option '-s' needs a value"},
        {{"list", "-f", "Joe", "a"}, "option -f belongs to post only"},
        {{"-z", "70000", "list", "a"}, "bad zone '70000'"},
        {{"post", "-e", "", "a"}, "empty echo tag"},
        {{"restore", "q"}, "the quarantine is a Korvel base; give -k"},
        {{"restore", "-k"}, "restore needs the quarantine base"},
        {{"restore", "-k", "q", "3", "0"}, "bad message number '0'"},
        {{"restore", "-k", "--since", "2026-02-29", "q"}, "bad date '2026-02-29' for --since"},
        {{"restore", "-k", "--since", "26-02-01", "q"}, "bad date '26-02-01' for --since"},
        {{"restore", "-k", "--rule", "", "q"}, "option --rule needs a value"},
        {{"list", "--area", "FIDO", "a"}, "option --area belongs to restore only"},
    };
    for (const auto& c : cases) {
        ToolResult r = run_pelwix(c.args);
        // The joined arguments label the expectations, so that a failing row can be told from the
        // others.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.exit_code, 2) << joined;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << joined << "\n" << r.err;
        EXPECT_NE(r.err.find("pelwix --help"), std::string::npos) << joined;
        EXPECT_EQ(r.out, "") << joined;
    }
}

TEST(PelwixUsage, HelpGoesToStandardOutputWithZero) {
    for (const char* flag : {"-h", "--help"}) {
        ToolResult r = run_pelwix({flag});
        EXPECT_EQ(r.exit_code, 0);
        // rfind with position 0 can match only at the very start, so it yields 0 for a leading
        // usage line and npos otherwise.
        EXPECT_EQ(r.out.rfind("Usage: pelwix COMMAND", 0), 0u) << r.out;
        for (const char* word : {"list AREA", "show AREA N", "check AREA", "post AREA", "--korvel", "Exit codes"}) {
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        }
        EXPECT_EQ(r.err, "");
    }
}

TEST(PelwixUsage, VersionGoesToStandardOutputWithZero) {
    ToolResult r = run_pelwix({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string("pelwix ") + SKELVANE_VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(PelwixUsage, MissingAreaNamesTheFileAndTheErrorInWords) {
    TempDir dir;
    std::string msg_area = dir.file("nothing-here");
    std::string base = dir.file("no-base");
    // `expected` is the whole of standard error, compared for equality, so a second message or a
    // lost newline fails the row. The Korvel rows pass the path without an extension and expect
    // .kvd added, as area_file does.
    struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"list", msg_area}, "pelwix: " + msg_area + ": cannot open *.MSG area: not found (ERR_NOT_FOUND)\n"},
        {{"show", msg_area, "1"}, "pelwix: " + msg_area + ": cannot open *.MSG area: not found (ERR_NOT_FOUND)\n"},
        {{"list", "-k", base}, "pelwix: " + base + ".kvd: cannot open Korvel base: not found (ERR_NOT_FOUND)\n"},
        {{"-$", "show", base, "2"},
         "pelwix: " + base + ".kvd: cannot open Korvel base: not found (ERR_NOT_FOUND)\n"},
        // Without --create, post never makes an area.
        {{"post", msg_area}, "pelwix: " + msg_area + ": cannot open *.MSG area: not found (ERR_NOT_FOUND)\n"},
        {{"post", "--korvel", base},
         "pelwix: " + base + ".kvd: cannot open Korvel base: not found (ERR_NOT_FOUND)\n"},
    };
    for (const auto& c : cases) {
        // The body goes to standard input because cmd_post reads and builds its message before it
        // opens the area; a run must get past that step to reach the open error.
        ToolResult r = run_pelwix(c.args, "body\n");
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        EXPECT_EQ(r.err, c.expected);
        EXPECT_EQ(r.out, "");
    }
    // The refused post must leave no data behind, so reading the base's data file has to give
    // nothing.
    EXPECT_EQ(TempDir::read(base + ".kvd"), "");
    EXPECT_NE(access(msg_area.c_str(), F_OK), 0) << "post without --create made the directory";
}

}  // namespace
