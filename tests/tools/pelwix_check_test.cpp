// pelwix check: sound areas of both formats pass; each kind of damage is
// reported on a line naming the file, and makes the check end with 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tools/pelwix_runner.h"

namespace {

const char HIGH_WATER_SENDER[] = "-=|\xff" "KorvelMail\xff|=-";

// A *.MSG message file: the 190-byte stored header (names, subject, date
// text, reply-to number) and a NUL-terminated body.
std::string msg_file(const std::string& from, const std::string& body, uint16_t reply_to = 0) {
    std::string f(190, '\0');
    std::memcpy(&f[0], from.data(), std::min<size_t>(from.size(), 35));
    std::memcpy(&f[36], "All", 3);
    std::memcpy(&f[72], "Subject", 7);
    std::memcpy(&f[144], "14 Dec 26  10:20:30", 19);
    f[184] = char(reply_to & 0xFF);
    f[185] = char(reply_to >> 8);
    return f + body + '\0';
}

// Posts `count` plain messages into a new area.
void post_messages(const std::vector<std::string>& area_args, int count) {
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> args{"post", "--create", "-s", "message " + std::to_string(i + 1)};
        args.insert(args.end(), area_args.begin(), area_args.end());
        ToolResult r = run_pelwix(args, "body of message " + std::to_string(i + 1) + "\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
}

TEST(PelwixCheck, SoundAreasPass) {
    TempDir dir;
    std::string msg_area = dir.file("area"), base = dir.file("base");
    post_messages({msg_area}, 3);
    post_messages({"-k", base}, 3);
    // An empty *.MSG directory holds no problem either.
    std::string empty = dir.file("empty");
    dir.write("empty/.keep", "");

    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"check", msg_area}, msg_area + ": ok, 3 messages\n"},
        {{"check", "-k", base}, base + ".kvd: ok, 3 messages\n"},
        {{"check", empty}, empty + ": ok, 0 messages\n"},
    };
    for (const auto& c : cases) {
        ToolResult r = run_pelwix(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(PelwixCheck, MsgAreaDamageIsReportedPerFile) {
    struct Case {
        std::string name;     // file added to an area holding 1.msg and 2.msg
        std::string content;  // its content
        std::string problem;  // the line check prints for it, after the file name
    };
    const std::string plain = msg_file("Joe", "text");
    const Case cases[] = {
        {"012.msg", plain, "readers count this file as message #12 but open 12.msg for it"},
        {"12x.MSG", plain, "readers count this file as message #12 but open 12.msg for it"},
        {"5.msg", std::string(100, 'x'), "shorter than a message header (100 bytes); readers ignore the file"},
        {"0.msg", plain, "name carries no message number; readers ignore the file"},
        {"notes.msg", plain, "name carries no message number; readers ignore the file"},
        {"70000.msg", plain, "message number above 65535, the highest a *.MSG area can hold"},
        {"3.msg", msg_file(HIGH_WATER_SENDER, "Please ignore."),
         "a high-water message, but only message #1 may be one"},
        {"1.msg", msg_file(HIGH_WATER_SENDER, "Please ignore.", 9),
         "high-water mark 9 lies above the highest message #2"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string area = dir.file("area");
        dir.write("area/1.msg", plain);
        dir.write("area/2.msg", plain);
        dir.write("area/" + c.name, c.content);
        ToolResult r = run_pelwix({"check", area});
        EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out, area + "/" + c.name + ": " + c.problem + "\n" + area + ": 1 problem found\n") << c.name;
        EXPECT_EQ(r.err, "");
    }
}

TEST(PelwixCheck, MsgAreaWithASoundHighWaterMessagePasses) {
    TempDir dir;
    std::string area = dir.file("area");
    dir.write("area/1.msg", msg_file(HIGH_WATER_SENDER, "Please ignore.", 2));
    dir.write("area/2.msg", msg_file("Joe", "text"));
    ToolResult r = run_pelwix({"check", area});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, area + ": ok, 2 messages\n");
}

// Readers open N.msg in any letter case: such names are sound, and a problem
// only when two of them name one number.
TEST(PelwixCheck, MsgNamesInAnyLetterCaseAreOneMessageEach) {
    TempDir dir;
    std::string area = dir.file("area");
    dir.write("area/2.MSG", msg_file("Joe", "two"));
    dir.write("area/3.Msg", msg_file("Joe", "three"));
    ToolResult r = run_pelwix({"check", area});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, area + ": ok, 2 messages\n");

    dir.write("area/3.msg", msg_file("Joe", "three again"));
    r = run_pelwix({"check", area});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, area + "/3.msg: another file, 3.Msg, names the same message #3; readers open only one of them\n" +
                         area + ": 1 problem found\n");
}

// A file of exactly the stored header's size is a message with an empty body,
// for check and show alike.
TEST(PelwixCheck, HeaderOnlyMsgFileIsAMessageWithAnEmptyBody) {
    TempDir dir;
    std::string area = dir.file("area");
    std::string header_only = msg_file("Joe", "").substr(0, 190);
    ASSERT_EQ(header_only.size(), 190u);
    dir.write("area/2.msg", header_only);

    ToolResult r = run_pelwix({"check", area});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, area + ": ok, 1 message\n");
    r = run_pelwix({"show", area, "2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("From:     Joe "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Size:     0 bytes\n"), std::string::npos) << r.out;
}

// Overwrites bytes of a file at `offset`.
void patch(const std::string& path, long offset, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string le32(uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

TEST(PelwixCheck, KorvelDamageIsReportedUnderTheFileItLiesIn) {
    struct Case {
        const char* what;
        void (*damage)(const std::string& base);
        std::vector<std::string> lines;  // each printed as a line of its own
    };
    const Case cases[] = {
        {"index one record short",
         [](const std::string& base) { ASSERT_EQ(truncate((base + ".kvi").c_str(), 24), 0); },
         {".kvi: index: 2 records for 3 messages"}},
        {"unique ids out of order",
         [](const std::string& base) { patch(base + ".kvi", 12 + 4, le32(1)); },
         {".kvi: index: record 2 has uid 1 after 1"}},
        // A header the library refuses still gets its structural report.
        {"counts disagree in the base header",
         [](const std::string& base) { patch(base + ".kvd", 8, le32(4)); },
         {".kvd: the library refuses the base: cannot open Korvel base: damaged or unreadable file (ERR_BAD_FILE)",
          ".kvd: base header: dwNumMsg 3, dwHighMsg 4"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string base = dir.file("base");
        post_messages({"-k", base}, 3);
        c.damage(base);
        ToolResult r = run_pelwix({"check", "-k", base});
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.out << r.err;
        for (const auto& line : c.lines) {
            EXPECT_NE(r.out.find(base + line + "\n"), std::string::npos) << c.what << "\n" << r.out;
        }
        EXPECT_NE(r.out.find(base + ".kvd: "), std::string::npos);
        EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1).find(base + ".kvd: "), 0u) << r.out;
        EXPECT_NE(r.out.find(" found\n"), std::string::npos) << r.out;
    }
}

}  // namespace
