// pelwix post, list and show on both storage formats: what post writes is what
// list and show read back, and a refused post leaves the area as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tools/pelwix_runner.h"

namespace {

// One storage format to run the tests on; the name becomes the end of the test's name, so it may
// hold only characters that googletest accepts there.
struct Format {
    const char* name;
    bool korvel;
};

// Each test runs once for each format, and googletest builds a new fixture for each run, so each
// starts with an empty directory and no area. Tests reach the tool through run(), which adds what
// the format needs.
class PelwixPost : public ::testing::TestWithParam<Format> {
protected:
    bool korvel() const { return GetParam().korvel; }
    // For Korvel this is the base's path without an extension: the files beside it are base.kvd
    // and base.kvi. For *.MSG it is the directory that holds the messages.
    std::string area() const { return dir_.file(korvel() ? "base" : "area"); }
    // The file the tool names for message n.
    std::string file_of(unsigned n) const {
        // A Korvel base is reported under its .kvd file whatever the message, so n counts only for
        // *.MSG, where message 7 is area/7.msg.
        return korvel() ? area() + ".kvd" : area() + "/" + std::to_string(n) + ".msg";
    }
    // pelwix COMMAND [-k] ARGS... AREA [EXTRA]
    ToolResult run(const std::string& command, std::vector<std::string> args, const std::string& input = "",
                   const std::string& extra = "") const {
        std::vector<std::string> argv{command};
        if (korvel()) argv.push_back("-k");
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(area());
        // The extra argument follows the area, as show expects its message number there; an empty
        // one is left out rather than passed as an empty argument.
        if (!extra.empty()) argv.push_back(extra);
        return run_pelwix(argv, input);
    }
    // Lines of `pelwix list` after its heading.
    std::vector<std::string> listed() const {
        ToolResult r = run("list", {});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> lines;
        // pos stays on the newline before the next line, at first the one that ends the heading.
        // With "h\nab\n" it is 1, the next newline is at 4, and substr(2, 2) gives "ab"; then pos
        // + 1 equals the size, 5, and the loop ends.
        size_t pos = r.out.find('\n');
        while (pos != std::string::npos && pos + 1 < r.out.size()) {
            size_t end = r.out.find('\n', pos + 1);
            lines.push_back(r.out.substr(pos + 1, end - pos - 1));
            pos = end;
        }
        return lines;
    }

    TempDir dir_;
};

// Input for post -H: header lines up to the first blank line, then the body. The body mixes a CR
// LF line end with plain LF ones and holds an escape sequence, two bytes above 0x7f and a tab, to
// show what is stored as it is and what show prints differently.
const char FIRST_MESSAGE[] =
    "From: Harm de Vries\n"
    "To: Marta Kowalczyk\n"
    "Subject: Re: Shop card for spare parts\n"
    "Orig: 2:280/1017.4\n"
    "Dest: 2:480/112\n"
    "Date: 14 Dec 26  10:20:30\n"
    "Kludge: MSGID: 2:280/1017.4 1b2c3d60\n"
    "\n"
    "Hi Marta,\r\n"
    "\n"
    "line two\x1b[31m red \x9b\xe9\tend\n";

TEST_P(PelwixPost, WhatPostWritesListAndShowReadBack) {
    // An echo area: a *.MSG echo area keeps message 1 for its high-water mark.
    unsigned first = korvel() ? 1 : 2;
    ToolResult r = run("post", {"--create", "-H", "-z", "2", "-e", "RETRO.COMPUTING", "-K", "PID: test 1"},
                       FIRST_MESSAGE);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "posted #" + std::to_string(first) + " to " + file_of(first) + "\n");
    EXPECT_EQ(r.err, "");

    // Options alone, and options that win over header lines.
    r = run("post", {"-z", "2", "-e", "RETRO.COMPUTING", "-f", "Ann Spambottom", "-s", "Second", "-o", "280/1021",
                     "-D", "02 Jan 27  23:59:58", "-a", "0x0100"},
            "x\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run("post", {"-z", "2", "-H", "-s", "Subject from the option"}, "Subject: from the header\n\nthird\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // The numbers checked below rest on the order of the three posts: first, first + 1 and the one
    // after.
    std::vector<std::string> lines = listed();
    ASSERT_EQ(lines.size(), 3u);
    char expected[256];
    // The body as stored: each line end, LF or CR LF, has become a single CR. That makes 36 bytes
    // here, and the size column shows one more, 37.
    const std::string body_one = "Hi Marta,\r\rline two\x1b[31m red \x9b\xe9\tend\r";
    std::snprintf(expected, sizeof expected, "%6u %10u  %-16s  %-20s  %-20s  %-30s  %10zu", first, first,
                  "2026-12-14 10:20", "Harm de Vries", "Marta Kowalczyk", "Re: Shop card for spare parts",
                  body_one.size() + 1);
    EXPECT_EQ(lines[0], expected);
    // The list cuts the seconds off without rounding, so 23:59:58 stays 23:59 of the same day. No
    // recipient was given, which shows as "All". The body "x\n" counts 3: the x, its CR and the
    // extra one.
    std::snprintf(expected, sizeof expected, "%6u %10u  %-16s  %-20s  %-20s  %-30s  %10u", first + 1, first + 1,
                  "2027-01-02 23:59", "Ann Spambottom", "All", "Second", 3u);
    EXPECT_EQ(lines[1], expected);
    // Neither an option nor a header line named a sender for this post, so the default name must
    // appear.
    EXPECT_NE(lines[2].find("Sysop"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("Subject from the option"), std::string::npos) << lines[2];

    r = run("show", {"-z", "2"}, "", std::to_string(first));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The Arrived line is copied from the output itself, so this comparison accepts whatever time
    // it holds. All else must match exactly: the kludge from the header block comes before the one
    // from -K, control bytes appear as ^A and ^[, high bytes as \x9b and \xe9, and the tab is left
    // alone.
    EXPECT_EQ(r.out,
              "Message:  #" + std::to_string(first) + " (uid " + std::to_string(first) +
                  ")\n"
                  "From:     Harm de Vries (2:280/1017.4)\n"
                  "To:       Marta Kowalczyk (2:480/112)\n"
                  "Subject:  Re: Shop card for spare parts\n"
                  "Date:     14 Dec 26  10:20:30\n"
                  "Written:  2026-12-14 10:20:30\n" +
                  r.out.substr(r.out.find("Arrived:"), r.out.find("Attr:") - r.out.find("Arrived:")) +
                  "Attr:     0x0000\n"
                  "Size:     " +
                  std::to_string(body_one.size() + 1) +
                  " bytes\n"
                  "\n"
                  "AREA:RETRO.COMPUTING\n"
                  "^AMSGID: 2:280/1017.4 1b2c3d60\n"
                  "^APID: test 1\n"
                  "Hi Marta,\n"
                  "\n"
                  "line two^[[31m red \\x9b\\xe9\tend\n");

    r = run("show", {"-z", "2"}, "", std::to_string(first + 1));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The origin was given as 280/1021, without a zone; the 2 is the one set by -z.
    EXPECT_NE(r.out.find("From:     Ann Spambottom (2:280/1021)\n"), std::string::npos) << r.out;
    // Without a destination address, the message is expected to carry its origin address there
    // too.
    EXPECT_NE(r.out.find("To:       All (2:280/1021)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Attr:     0x0100 (local)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nAREA:RETRO.COMPUTING\nx\n"), std::string::npos) << r.out;
}

TEST_P(PelwixPost, ShowOfAMissingMessageNamesItsFile) {
    ASSERT_EQ(run("post", {"--create"}, "only\n").exit_code, 0);
    ToolResult r = run("show", {}, "", "7");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "pelwix: " + file_of(7) + ": cannot open message #7: not found (ERR_NOT_FOUND)\n");
    EXPECT_EQ(r.out, "");
}

// Each refusal names where the wrong value came from: the option that gave
// it, or standard input for the header lines and the body.
TEST_P(PelwixPost, RefusedPostsLeaveTheAreaAsItWas) {
    // This message is the state that each refused post below must leave untouched.
    ASSERT_EQ(run("post", {"--create", "-s", "kept"}, "first\n").exit_code, 0);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string says;  // after "pelwix: "
    };
    const std::string stdin_ = "standard input: ";
    // Most values lie just past a limit: 36 characters where 35 fit, 72 where 71 fit, and 0x10000,
    // one more than 16 bits hold. Some mistakes appear both as an option and as a header line, to
    // check that the source named changes with them; --from is reported under its short form, -f.
    // The body with a NUL is built with an explicit length, as the string would otherwise end at
    // that byte.
    const Case cases[] = {
        {{}, std::string(65000, 'x'),
         stdin_ + "body of 65000 bytes is too long: the filter searches at most 65000 bytes"},
        {{"-f", std::string(36, 'F')}, "b\n", "option -f: from name is longer than 35 characters"},
        {{"--from", std::string(36, 'F')}, "b\n", "option -f: from name is longer than 35 characters"},
        {{"-H"}, "From: " + std::string(36, 'F') + "\n\nb\n", stdin_ + "from name is longer than 35 characters"},
        {{"-t", "To\tWhom"}, "b\n", "option -t: to name holds a control character"},
        {{"-s", std::string(72, 'S')}, "b\n", "option -s: subject is longer than 71 characters"},
        {{"-o", "2:280"}, "b\n", "option -o: bad origin address '2:280'"},
        {{"-H"}, "Dest: 2:280/1/2\n\nb\n", stdin_ + "bad destination address '2:280/1/2'"},
        {{"-d", "2:280/1/2"}, "b\n", "option -d: bad destination address '2:280/1/2'"},
        {{"-D", "32 Dec 26  10:00:00"}, "b\n", "option -D: bad date '32 Dec 26  10:00:00'"},
        {{"-a", "0x10000"}, "b\n", "option -a: bad attribute word '0x10000'"},
        {{"-e", "TWO WORDS"}, "b\n", "option -e: bad echo tag 'TWO WORDS'"},
        {{"-H"}, "Colour: red\n\nbody\n", stdin_ + "input line 1: unknown header 'colour'"},
        {{"-H"}, "From Joe\n\nbody\n", stdin_ + "input line 1: header line without ':'"},
        {{"-K", "MSGID: 1\r2"}, "b\n", "option -K: kludge 'MSGID: 1\r2' is empty or holds a control character"},
        {{"-H", "-K", "PID: x"}, "Kludge:\n\nb\n", stdin_ + "kludge '' is empty or holds a control character"},
        {{}, std::string("a\0b", 3), stdin_ + "body holds a NUL byte"},
    };
    for (const auto& c : cases) {
        ToolResult r = run("post", c.args, c.input);
        EXPECT_EQ(r.exit_code, 1) << c.says;
        // rfind with position 0 matches only at the start, so the message may go on after the
        // expected text.
        EXPECT_EQ(r.err.rfind("pelwix: " + c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // All the refusals ran against one area, so a single listing at the end shows whether any of
    // them stored something.
    std::vector<std::string> lines = listed();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept"), std::string::npos);

    // The longest body the filter still searches is accepted.
    ToolResult r = run("post", {}, std::string(64999, 'y'));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    lines = listed();
    ASSERT_EQ(lines.size(), 2u);
    // 64999 bytes are listed as 65000, again one more than the text. The leading space makes sure
    // that the number has no further digits in front.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 6), " 65000");
}

TEST_P(PelwixPost, CreatesOnlyWhenAskedAndNeverOverHalfABase) {
    // The two formats fail in different ways, so each has its own half of this test; the *.MSG
    // half returns early.
    if (!korvel()) {
        // One directory level is made; a missing parent is reported.
        std::string deep = dir_.file("no/such/area");
        ToolResult r = run_pelwix({"post", "--create", deep}, "b\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "pelwix: " + deep + ": cannot open *.MSG area: not found (ERR_NOT_FOUND)\n");
        return;
    }
    // An index without its .kvd file is half a base; --create must refuse it rather than start a
    // new one.
    std::string index = dir_.write("base.kvi", "");
    ToolResult r = run("post", {"--create"}, "b\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "pelwix: " + area() + ".kvd: only one file of the base exists; not creating a new base over it\n");
    struct stat st;
    // stat has to fail here: the refused post must not have left a .kvd file behind.
    EXPECT_NE(stat((area() + ".kvd").c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, PelwixPost, ::testing::Values(Format{"Msg", false}, Format{"Korvel", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
