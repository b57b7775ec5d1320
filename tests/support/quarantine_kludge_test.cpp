// The quarantine's control line and the release mark: written and read back
// exactly, whatever bytes the values hold; malformed lines are not taken.
#include <gtest/gtest.h>

#include <string>

#include "support/quarantine_kludge.h"

namespace {

TEST(QuarantineValue, EveryByteRoundTripsAndNoEncodedByteEndsAKludge) {
    std::string all;
    // Starts at 0, so the value holds a NUL in front; encoding must go by length, not stop at a
    // terminator.
    for (int c = 0; c < 256; ++c) all += char(c);
    const std::string encoded = encode_value(all);
    // Only visible ASCII may come out. That keeps the 0x01 that starts a kludge, the NUL that ends
    // the block and the blank that separates fields out of a value.
    for (unsigned char c : encoded) EXPECT_TRUE(c > ' ' && c < 0x7F) << int(c);
    std::string back;
    ASSERT_TRUE(decode_value(encoded, back));
    EXPECT_EQ(back, all);
    // The percent sign has to be escaped as well, or a literal "%20" in a value would come back as
    // a blank.
    EXPECT_EQ(encode_value("a b%"), "a%20b%25");
    // In order: no digits, one digit, a digit that is not hex, and a second percent sign where a
    // digit belongs.
    for (const char* bad : {"%", "%4", "x%G1", "%%41"}) EXPECT_FALSE(decode_value(bad, back)) << bad;
}

TEST(QuarantineKludge, RoundTripsAheadOfOtherKludgesAndCutsOut) {
    QuarantineRecord record;
    record.area_tag = "FIDO.TEST";
    record.area_type = "msg";
    record.area_path = "/var/spool/fido/a b/100%";
    // The largest 32-bit id; the next one up is among the refused lines below.
    record.id = 4294967295u;
    record.date = "2026-12-17T03:25:09";
    record.rule_letters = "bwc";
    // The text imitates the start of a kludge and the fields id and path; none of that may be
    // taken for structure when the line is read back. The length 19 covers the whole literal.
    record.rule_text = std::string("Caf\xE9 \x01 id=7 path=/x", 19);
    const std::string own = "\x01MSGID: 2:5020/1 1234abcd\x01PID: Tosser 1.0";
    const std::string ctrl = format_quarantine_kludge(record) + own;

    QuarantineRecord read;
    KludgeSpan span;
    // Here the length takes in the closing NUL, while the next test passes it without; the reader
    // accepts both.
    ASSERT_TRUE(find_quarantine_kludge(ctrl.c_str(), ctrl.size() + 1, read, span));
    EXPECT_EQ(read.area_tag, record.area_tag);
    EXPECT_EQ(read.area_type, record.area_type);
    EXPECT_EQ(read.area_path, record.area_path);
    EXPECT_EQ(read.id, record.id);
    EXPECT_EQ(read.date, record.date);
    EXPECT_EQ(read.rule_letters, record.rule_letters);
    EXPECT_EQ(read.rule_text, record.rule_text);
    // The span covers the quarantine line exactly, so cutting it restores the message's own
    // kludges byte for byte.
    EXPECT_EQ(cut_kludge(ctrl, span), own);
    // A line of the same name inside the message's own kludges is not the
    // quarantine's: it came from outside.
    const std::string carried = own + format_quarantine_kludge(record);
    EXPECT_FALSE(find_quarantine_kludge(carried.c_str(), carried.size() + 1, read, span));
}

TEST(QuarantineKludge, MalformedLinesAreNotTaken) {
    const std::string good = "area=A type=korvel id=5 date=2026-01-02T03:04:05 rule=ta text=x path=/b";
    QuarantineRecord record;
    KludgeSpan span;
    const std::string line = std::string("\x01QUARANTINE: ") + good;
    // The well-formed line has to be accepted first, or the refusals below would show nothing
    // about their particular faults.
    ASSERT_TRUE(find_quarantine_kludge(line.c_str(), line.size(), record, span));
    // The rows without a note fail on an id one above 4294967295, a letter after the number, a
    // type that is not known, month 13, a date without its time, a broken escape, and a stray word
    // after the path.
    const char* const bad[] = {
        "area=A type=korvel date=2026-01-02T03:04:05 path=/b",           // no id
        "area=A type=korvel id=4294967296 date=2026-01-02T03:04:05 path=/b",
        "area=A type=korvel id=5x date=2026-01-02T03:04:05 path=/b",
        "area=A type=jam id=5 date=2026-01-02T03:04:05 path=/b",
        "area=A type=korvel id=5 date=2026-13-02T03:04:05 path=/b",
        "area=A type=korvel id=5 date=2026-01-02 path=/b",
        "area=A type=korvel id=5 date=2026-01-02T03:04:05 path=%Z1",
        "area=A type=korvel id=5 date=2026-01-02T03:04:05",               // no path
        "area=A type=korvel id=5 date=2026-01-02T03:04:05 path=/b junk",
    };
    for (const char* values : bad) {
        const std::string ctrl = std::string("\x01QUARANTINE: ") + values;
        EXPECT_FALSE(find_quarantine_kludge(ctrl.c_str(), ctrl.size(), record, span)) << values;
    }
    // Another keyword that only begins the same way, or the line past the
    // length given, is not the quarantine line.
    const std::string other = std::string("\x01QUARANTINED: ") + good;
    EXPECT_FALSE(find_quarantine_kludge(other.c_str(), other.size(), record, span));
    // Five bytes reach only as far as 0x01 and "QUAR", although the rest of the line is there in
    // memory.
    EXPECT_FALSE(find_quarantine_kludge(line.c_str(), 5, record, span));
}

TEST(ReleaseKludge, RoundTripsAndNeedsAFullSeal) {
    // The seal begins with a zero digit, so it survives the trip only if it is written at its full
    // width of 16 digits.
    ReleaseMark mark{"2026-12-17T04:00:00", 77, 0x0123456789abcdefULL};
    const std::string ctrl = format_release_kludge(mark) + "\x01MSGID: 1:2/3 4";
    ReleaseMark read;
    KludgeSpan span;
    ASSERT_TRUE(find_release_kludge(ctrl.c_str(), ctrl.size(), read, span));
    EXPECT_EQ(read.date, mark.date);
    EXPECT_EQ(read.from, mark.from);
    EXPECT_EQ(read.seal, mark.seal);
    EXPECT_EQ(cut_kludge(ctrl, span), "\x01MSGID: 1:2/3 4");
    const std::string carried = "\x01MSGID: 1:2/3 4" + format_release_kludge(mark);
    EXPECT_FALSE(find_release_kludge(carried.c_str(), carried.size(), read, span));
    // The first seal has 15 digits, the second ends in "g", and the third line lacks the from
    // field.
    for (const char* values : {"date=2026-12-17T04:00:00 from=77 seal=0123456789abcde",
                               "date=2026-12-17T04:00:00 from=77 seal=0123456789abcdeg",
                               "date=2026-12-17T04:00:00 seal=0123456789abcdef"}) {
        const std::string bad = std::string("\x01RELEASED: ") + values;
        EXPECT_FALSE(find_release_kludge(bad.c_str(), bad.size(), read, span)) << values;
    }
}

}  // namespace
