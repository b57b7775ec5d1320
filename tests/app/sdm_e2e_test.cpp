// skelvane over real *.MSG areas: messages written through the driver's own
// write_msg plus hand-made files, the built program run on them, and the
// files, log lines and high-water message checked afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pelwix/pelwix.h"
#include "pelwix/msgdir/sdm_driver.h"
#include "pelwix/sys_file.h"
#include "testutil/run_program.h"
#include "testutil/temp_dir.h"

namespace {

// Low byte first: 0x1C65 becomes the bytes 65 1C.
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// A message file made by hand, byte by byte.
std::string raw_msg(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& body, uint16_t reply_to = 0, uint16_t attrib = 0) {
    // Unlike post(), this cuts nothing: from and to must stay within 35 characters and subject
    // within 71, or they run into the next field. No NUL is added after the body either; a caller
    // that wants one includes it.
    std::string h(190, '\0');
    h.replace(0, from.size(), from);
    h.replace(36, to.size(), to);
    h.replace(72, subject.size(), subject);
    h.replace(144, 19, "05 Mar 94  21:30:07");
    h.replace(166, 2, le16(1));    // dest node
    h.replace(168, 2, le16(7));    // orig node
    h.replace(172, 2, le16(100));  // orig net
    h.replace(174, 2, le16(250));  // dest net
    // Two pairs of the same words, matching the values post() puts into dsWritten and dsArrived.
    h.replace(176, 2, le16(0x1C65));
    h.replace(178, 2, le16(0xABC3));
    h.replace(180, 2, le16(0x1C65));
    h.replace(182, 2, le16(0xABC3));
    // For the high-water message this word at offset 184 holds the mark, and the tests read it
    // back from there.
    h.replace(184, 2, le16(reply_to));
    h.replace(186, 2, le16(attrib));
    return h + body;
}

std::string high_water_msg(uint16_t mark) {
    // The mark travels in the reply_to argument. The length plus one takes in the NUL that ends
    // the text, which the length-based string constructor copies like any other byte.
    return raw_msg(SDM_HIGH_WATER_NAME, SDM_HIGH_WATER_NAME, SDM_HIGH_WATER_SUBJECT,
                   std::string(SDM_HIGH_WATER_TEXT, SDM_HIGH_WATER_TEXT_LEN + 1), mark, 0x010D);
}

// Prepares an area with the library inside the test process, then runs the program on it as a
// separate process. SetUp opens the library, which post() depends on, but does not create the area
// directory; the first put() or post() does that.
class SdmEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ApiInit init{};
        init.wVersion = 1;
        init.wDefZone = 1;
        open_api(init);
        area_path = dir.path() + "/echo";
        // area_path and the "echo/" prefix in put() must name the same directory, or hand-made
        // files would land outside the area that is scanned.
        dir.write("korvel.cfg", "echoarea SKEL.TEST " + area_path + "\n");
        write_config("B buy now\nTA Spam Target\n");
    }
    void TearDown() override { close_api(); }

    // Overwrites the whole file, so a test can call it again to replace the rules from SetUp. The
    // rules are wrapped in a single block for SKEL.*, and each needs its own newline.
    void write_config(const std::string& rules) {
        dir.write("skelvane.cfg", "logfile " + dir.file("skelvane.log") + "\n" +
                                      "korvelcfg " + dir.file("korvel.cfg") + "\n" +
                                      "area SKEL.*\n" + rules + "end\n");
    }

    // Writes a message through the driver, as a tosser using this library would.
    uint32_t post(const std::string& to, const std::string& subject, const std::string& text,
                  const char* ctrl = nullptr, NetAddr orig = {1, 100, 7, 0},
                  NetAddr dest = {1, 250, 1, 0}) {
        AreaHandle* area = open_area(area_path.c_str(), AREA_OPEN_CREATE_IF_NEEDED,
                                     AREA_TYPE_SDM | AREA_TYPE_ECHO);
        // EXPECT_NE records the failure but does not leave the function, so the null case returns
        // by hand. The 0 it returns differs from each number the callers expect.
        EXPECT_NE(area, nullptr);
        if (!area) return 0;
        // Message number 0 together with OPEN_CREATE asks for a new message. Its number is then
        // read from the area handle, which must happen before close_area.
        MsgHandle* msg = area->pOps->open_msg(area, OPEN_CREATE, 0);
        EXPECT_NE(msg, nullptr);
        uint32_t n = area->dwCurMsg;
        MsgHeader hdr;
        clear_header(hdr);
        std::strcpy(hdr.achFrom, "Some Sender");
        // The limits match the field sizes of the stored header. strncpy adds no NUL to a text
        // that fills the limit, so ending such a field rests on what clear_header left behind it.
        std::strncpy(hdr.achTo, to.c_str(), 35);
        std::strncpy(hdr.achSubject, subject.c_str(), 71);
        hdr.naOrig = orig;
        hdr.naDest = dest;
        hdr.dsWritten = DosStamp{0x1C65, 0xABC3};
        hdr.dsArrived = hdr.dsWritten;
        // The terminating NUL is part of the stored body and is counted in both sizes passed to
        // write_msg. The control text counts its NUL as well, or passes length 0 when there is
        // none.
        std::string body = text + '\0';
        EXPECT_EQ(area->pOps->write_msg(msg, 0, &hdr, reinterpret_cast<const uint8_t*>(body.data()),
                                        uint32_t(body.size()), uint32_t(body.size()),
                                        ctrl ? uint32_t(std::strlen(ctrl) + 1) : 0,
                                        reinterpret_cast<const uint8_t*>(ctrl)),
                  0);
        area->pOps->close_msg(msg);
        area->pOps->close_area(area);
        return n;
    }

    void put(const std::string& name, const std::string& content) {
        dir.write("echo/" + name, content);
    }
    // The name has to match in case too: "12.MSG" and "12.msg" are different files on a
    // case-sensitive file system.
    bool present(const std::string& name) const {
        return file_exists((area_path + "/" + name).c_str());
    }
    ProgramResult run(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{skelvane_path(), "-C" + dir.file("skelvane.cfg")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv, dir.path());
    }
    std::string log() const { return TempDir::read(dir.file("skelvane.log")); }

    // The sample area: 1 the high-water message (mark 9), 2-9 written
    // through the driver, 12.MSG by hand, plus files that are not messages.
    void make_area() {
        // The high-water message goes in first, so the posted ones start at 2. The expected
        // numbers are checked on each post because the rules, the mark and the later file checks
        // all refer to them.
        put("1.msg", high_water_msg(9));
        EXPECT_EQ(post("All", "Hello", "AREA:SKEL.TEST\rNothing to see\r"), 2u);
        // "Buy NOW" against the rule "buy now" shows that case is ignored in bodies; the log still
        // quotes the rule's spelling.
        EXPECT_EQ(post("All", "Offer", "Cheap! Buy NOW while it lasts\r"), 3u);
        // The text is only in a kludge line, which the filter never reads.
        EXPECT_EQ(post("All", "Kludge", "Plain text\r", "\x01PID: buy now"), 4u);
        // Another zone and points: INTL, FMPT and TOPT lines before the text.
        EXPECT_EQ(post("All", "Zones", "from afar: buy now\r", nullptr, {2, 100, 7, 3},
                       {3, 250, 1, 4}),
                  5u);
        EXPECT_EQ(post("All", "Points", "Nothing here\r", nullptr, {1, 100, 7, 5}, {1, 250, 1, 6}),
                  6u);
        EXPECT_EQ(post("Spam Target", "Hi", "clean\r"), 7u);
        EXPECT_EQ(post("Spam Target Two", "Hi", "clean\r"), 8u);  // not the whole field
        EXPECT_EQ(post("All", "Last", "buy now\r"), 9u);
        put("12.MSG", raw_msg("Upper", "All", "Case", "please buy now\r"));
        // 150 + 7 = 157 bytes, less than the 190 of a header. This file and the two below contain
        // the search text, so if they were read as messages they would be deleted.
        put("20.msg", std::string(150, 'x') + "buy now");  // shorter than a header
        put("readme.msg", raw_msg("Readme", "All", "No number", "buy now\r"));
        // 70005 is beyond 65535, the largest number the 16-bit mark field can hold.
        put("70005.msg", raw_msg("Big", "All", "Number", "buy now\r"));
    }

    TempDir dir;
    std::string area_path;
};

}  // namespace

TEST_F(SdmEndToEnd, DeletesMatchesAndKeepsTheRest) {
    make_area();
    ProgramResult r = run();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::string text = log();
    EXPECT_NE(text.find("Scanning " + area_path + " (SKEL.TEST)"), std::string::npos) << text;
    EXPECT_NE(text.find("  Deleted #3 - Found 'buy now' in body"), std::string::npos) << text;
    EXPECT_NE(text.find("  Deleted #5 - Found 'buy now' in body"), std::string::npos) << text;
    EXPECT_NE(text.find("  Deleted #7 - Found 'Spam Target' in To:"), std::string::npos) << text;
    EXPECT_NE(text.find("  Deleted #9 - Found 'buy now' in body"), std::string::npos) << text;
    EXPECT_NE(text.find("  Deleted #12 - Found 'buy now' in body"), std::string::npos) << text;
    // The space after the number matters: without it the search would also find "Deleted #12".
    EXPECT_EQ(text.find("Deleted #1 "), std::string::npos) << text;
    EXPECT_EQ(text.find("Deleted #4 "), std::string::npos) << text;
    size_t deletions = 0;
    // Counting all deletions catches any message deleted beyond the five named above, such as 8,
    // whose To field merely begins with the rule's text.
    for (size_t at = text.find("Deleted #"); at != std::string::npos; at = text.find("Deleted #", at + 1))
        ++deletions;
    EXPECT_EQ(deletions, 5u) << text;

    for (const char* gone : {"3.msg", "5.msg", "7.msg", "9.msg", "12.MSG"})
        EXPECT_FALSE(present(gone)) << gone;
    for (const char* kept : {"1.msg", "2.msg", "4.msg", "6.msg", "8.msg", "20.msg", "readme.msg",
                             "70005.msg"})
        EXPECT_TRUE(present(kept)) << kept;

    // Message 9 was the mark: the high-water message now names 8, and is
    // still the high-water message.
    std::string hw = TempDir::read(area_path + "/1.msg");
    // An assertion rather than an expectation, because substr throws if the file is shorter than
    // the offset.
    ASSERT_EQ(hw.size(), 190u + 177u);
    // Messages 3, 5, 7 and 9 are gone, so 8 is the highest number left that does not exceed the
    // old mark of 9.
    EXPECT_EQ(hw.substr(184, 2), le16(8));
    EXPECT_EQ(hw.compare(0, std::strlen(SDM_HIGH_WATER_NAME), SDM_HIGH_WATER_NAME), 0);
    EXPECT_EQ(hw.substr(190), std::string(SDM_HIGH_WATER_TEXT, 177));
}

TEST_F(SdmEndToEnd, NoDeleteModeLogsButChangesNothing) {
    make_area();
    std::string hw = TempDir::read(area_path + "/1.msg");
    ProgramResult r = run({"-N"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::string text = log();
    EXPECT_NE(text.find("Running in no-delete mode"), std::string::npos) << text;
    EXPECT_NE(text.find("  Deleted #3 - Found 'buy now' in body"), std::string::npos) << text;
    EXPECT_NE(text.find("  Deleted #12 - Found 'buy now' in body"), std::string::npos) << text;
    for (const char* kept : {"3.msg", "5.msg", "7.msg", "9.msg", "12.MSG"})
        EXPECT_TRUE(present(kept)) << kept;
    // Message 9 still exists, so the mark must stay at 9 and the file must be the same byte for
    // byte.
    EXPECT_EQ(TempDir::read(area_path + "/1.msg"), hw);
}

TEST_F(SdmEndToEnd, HighWaterMessageUntouchedWhenTheMarkStays) {
    // No message 30 exists and the deleted one is 2, so the deletion does not touch the mark. The
    // posts still get 2 and 3: numbering follows the files present and not the mark.
    put("1.msg", high_water_msg(30));
    EXPECT_EQ(post("All", "Offer", "buy now\r"), 2u);
    EXPECT_EQ(post("All", "Fine", "fine\r"), 3u);
    std::string hw = TempDir::read(area_path + "/1.msg");
    ProgramResult r = run();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(present("2.msg"));
    EXPECT_TRUE(present("3.msg"));
    EXPECT_EQ(TempDir::read(area_path + "/1.msg"), hw);
}

TEST_F(SdmEndToEnd, AMissingAreaIsLoggedAndTheRunGoesOn) {
    // With no put() or post() before the run, the configured directory does not exist.
    ProgramResult r = run();
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(log().find("Error opening *.msg area " + area_path + ": no such file or directory"), std::string::npos)
        << log();
}

TEST_F(SdmEndToEnd, HighWaterMessageIsNeverTestedOrDeleted) {
    // Every one of these rules would hit the high-water message.
    write_config("B ignore\nS mark\nF KorvelMail\nB buy now\n");
    // The mark names message 3, which survives, so there is no reason to rewrite 1.msg and the
    // comparison at the end can demand identical bytes.
    put("1.msg", high_water_msg(3));
    EXPECT_EQ(post("All", "Offer", "buy now\r"), 2u);
    EXPECT_EQ(post("All", "Fine", "fine\r"), 3u);
    std::string hw = TempDir::read(area_path + "/1.msg");

    // The no-delete run comes first because it leaves the area as it was, so the real run meets
    // the same messages.
    ProgramResult r = run({"-N"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(log().find("Deleted #1 "), std::string::npos) << log();

    r = run();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(log().find("Deleted #1 "), std::string::npos) << log();
    EXPECT_NE(log().find("  Deleted #2 - Found 'buy now' in body"), std::string::npos) << log();
    EXPECT_FALSE(present("2.msg"));
    EXPECT_EQ(TempDir::read(area_path + "/1.msg"), hw);
}
