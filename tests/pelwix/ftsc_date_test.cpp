/*
 * Tests the conversions between packed DOS date stamps, date text in several layouts and struct
 * tm, and the choice between a stored stamp and the text beside it. Table cases send a text or
 * stamp through one function; where a stamp comes out, fields() unpacks it to calendar units that
 * can be compared and printed. parse() serves texts that are not empty. Empty text has its own
 * cases, because the parser then writes the current time into the caller's buffer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "pelwix/ftsc_date.h"

namespace {

// Seconds hold twice the stamp's 5-bit field, so an expected value must be even and can reach 62.
struct Fields {
    unsigned day, month, year, hours, minutes, seconds;  // year as calendar year
    bool operator==(const Fields&) const = default;
};

// Lets gtest print a readable date when a comparison fails; it is found through the namespace it
// shares with Fields.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
    return os << f.day << "." << f.month << "." << f.year << " " << f.hours << ":" << f.minutes << ":"
              << f.seconds;
}

Fields fields(const DosStamp& ds) {
    return {stamp_day(ds),   stamp_month(ds),   stamp_year_field(ds) + 1980,
            stamp_hours(ds), stamp_minutes(ds), stamp_seconds_field(ds) * 2};
}

const Fields DEFAULT = {1, 1, 1980, 0, 0, 0};

// The buffer is larger than FTSC_DATE_SIZE because some cases are longer than a stored date. The
// stamp starts with all bits set, so a field the parser leaves unwritten shows up as, for example,
// day 31 and month 15.
Fields parse(const char* text) {
    char buf[FTSC_DATE_SIZE + 40] = {};
    std::strncpy(buf, text, sizeof buf - 1);
    DosStamp ds = {0xFFFF, 0xFFFF};
    parse_ftsc_date(buf, ds);
    EXPECT_STREQ(buf, text) << "a non-empty text stays as it was";
    return fields(ds);
}

// The stamp halves the seconds, so 21:30:07 stores 7 / 2 = 3 and reads back as 6. The slash form
// puts the month first: 3/5/94 is 5 March. A month word that matches no abbreviation gives January
// and does not reject the text.
TEST(ParseFtscDate, AcceptedForms) {
    struct Case {
        const char* text;
        Fields want;
    } cases[] = {
        {"05 Mar 94  21:30:07", {5, 3, 1994, 21, 30, 6}},  // 2-second steps
        {"Tue  5 Mar 94 21:30", {5, 3, 1994, 21, 30, 0}},
        {"05 Mar 94 21:30", {5, 3, 1994, 21, 30, 0}},
        {"3/5/94 21:30:07", {5, 3, 1994, 21, 30, 6}},
        {"05 mar 94  21:30:07", {5, 3, 1994, 21, 30, 6}},
        {"05 MAR 94  21:30:07", {5, 3, 1994, 21, 30, 6}},
        {"05 March 94  21:30:07", {5, 1, 1994, 21, 30, 6}},  // only abbreviations count
        {"31 Dec 99  23:59:59", {31, 12, 1999, 23, 59, 58}},
        {"01 Jan 80  00:00:00", {1, 1, 1980, 0, 0, 0}},
        {"02 Jan 00  03:04:06", {2, 1, 2000, 3, 4, 6}},  // 00-79 are 2000-2079
        {"16 Dec 26  10:22:29", {16, 12, 2026, 10, 22, 28}},
        {"31 Dec 79  23:59:58", {31, 12, 2079, 23, 59, 58}},
        {"15 Jun 2005 10:11:12", {15, 6, 2005, 10, 11, 12}},  // four digits taken as they stand
        {"15 Jun 1980 10:11:12", {15, 6, 1980, 10, 11, 12}},
        {"  7 Aug 96 1:2:3", {7, 8, 1996, 1, 2, 2}},
        {"7Aug 96 12:00", {7, 8, 1996, 12, 0, 0}},  // a blank also matches no white space
        {"05\tMar\t94\t21:30:07", {5, 3, 1994, 21, 30, 6}},
        {"Tuesday 05 Dec 95 08:09", {5, 12, 1995, 8, 9, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

// The slash form needs its seconds, unlike the forms with a month name. A single blank is not
// empty text: it is rejected and left as it was, and no current time is filled in.
TEST(ParseFtscDate, RejectedFormsGiveTheDefault) {
    for (const char* text : {"garbage", "05 Mar 94", "05 Mar 94 21", "Tue 05 Mar 94", "3/5/94 21:30", "05-Mar-94 21:30",
                             "Mar 05 94 21:30:07", " "})
        EXPECT_EQ(parse(text), DEFAULT) << "[" << text << "]";
}

TEST(ParseFtscDate, NumbersAreCutToTheirWidths) {
    // Day 40 -> 8, month 20 -> 4, hour 33 -> 1, minute 70 -> 6, second -1 -> field 31.
    EXPECT_EQ(parse("40 Jan 94 33:70:-1"), (Fields{8, 1, 1994, 1, 6, 62}));
    // Month first again: 20 & 15 = 4 and day 40 & 31 = 8. The 99 seconds halve to 49, which cut to
    // 5 bits is 17 and reads back as 34.
    EXPECT_EQ(parse("20/40/94 33:70:99"), (Fields{8, 4, 1994, 1, 6, 34}));
    // A number too large for any field still gives a stamp, cut to width.
    Fields huge = parse("05 Mar 99999999999 10:00");
    // Day and month share wDate with the year, so these checks show that an oversized year does
    // not spill into them.
    EXPECT_EQ(huge.day, 5u);
    EXPECT_EQ(huge.month, 3u);
    EXPECT_EQ(huge.hours, 10u);
}

std::string local_text(time_t t) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    // One blank stands between date and time, which makes 18 characters. format_ftsc_date puts two
    // there and gives 19.
    std::snprintf(buf, sizeof buf, "%02d %s %02d %02d:%02d:%02d", tm.tm_mday, months[tm.tm_mon], tm.tm_year % 100,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

TEST(ParseFtscDate, EmptyTextGetsNowAsText) {
    char text[FTSC_DATE_SIZE] = "";
    DosStamp ds = {0xFFFF, 0xFFFF};
    // The clock can pass into the next second during the call, so the text may match the time on
    // either side of it.
    time_t before = time(nullptr);
    parse_ftsc_date(text, ds);
    time_t after = time(nullptr);
    EXPECT_EQ(fields(ds), DEFAULT);  // the stamp does not take the time
    std::string got = text;
    EXPECT_TRUE(got == local_text(before) || got == local_text(after)) << got << " vs " << local_text(before);
    EXPECT_EQ(got.size(), 18u);
}

// A stored stamp wins when its day is not 0, its year field is from 7 to 50 (1987 to 2030), its
// hour is below 24 and its minute below 60. Otherwise the text decides. The cases sit on both
// sides of the year, hour and minute limits.
TEST(PickStamp, PlausibleStoredStampWins) {
    struct Case {
        DosStamp stored;
        bool trusted;
    } cases[] = {
        {make_stamp(5, 3, 14, 21, 30, 3), true},
        {make_stamp(5, 0, 14, 21, 30, 31), true},  // month and seconds are not tested
        {make_stamp(5, 3, 7, 0, 0, 0), true},
        {make_stamp(5, 3, 50, 23, 59, 0), true},
        {make_stamp(0, 3, 14, 21, 30, 0), false},
        {make_stamp(5, 3, 6, 21, 30, 0), false},  // 1986
        {make_stamp(5, 3, 51, 21, 30, 0), false},
        {make_stamp(5, 3, 14, 24, 30, 0), false},
        {make_stamp(5, 3, 14, 21, 60, 0), false},
    };
    for (const Case& c : cases) {
        char text[FTSC_DATE_SIZE] = "05 Mar 94  21:30:07";
        DosStamp out = {};
        pick_stamp(out, c.stored, text);
        if (c.trusted)
            EXPECT_EQ(fields(out), fields(c.stored));
        else
            EXPECT_EQ(fields(out), (Fields{5, 3, 1994, 21, 30, 6})) << fields(c.stored);
    }
}

// Day 0 rules out the stored stamp, so the empty text is parsed: the result is the default stamp,
// and the text receives the current time. A caller of pick_stamp must therefore pass a writable
// buffer of full size.
TEST(PickStamp, EmptyTextAndBadStampFillTheText) {
    char text[FTSC_DATE_SIZE] = "";
    DosStamp out;
    pick_stamp(out, DosStamp{0, 0}, text);
    EXPECT_EQ(fields(out), DEFAULT);
    EXPECT_EQ(std::strlen(text), 18u);
}

// Day 0 is written as 01, and months 0 and 15 as Jan, while hours, minutes and seconds are printed
// unchecked. The year keeps two digits: field 127 is 2107 and gives 07.
TEST(FormatFtscDate, Forms) {
    struct Case {
        DosStamp ds;
        const char* want;
    } cases[] = {
        {make_stamp(2, 1, 20, 3, 4, 3), "02 Jan 00  03:04:06"},
        {make_stamp(0, 3, 14, 21, 30, 3), "01 Mar 94  21:30:06"},
        {make_stamp(31, 12, 127, 23, 59, 29), "31 Dec 07  23:59:58"},
        {make_stamp(5, 0, 0, 0, 0, 0), "05 Jan 80  00:00:00"},
        {make_stamp(5, 15, 0, 31, 63, 31), "05 Jan 80  31:63:62"},
    };
    for (const Case& c : cases) {
        char out[FTSC_DATE_SIZE];
        std::memset(out, 'X', sizeof out);
        format_ftsc_date(c.ds, out);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(std::strlen(out), 19u);
    }
}

// Nothing is lost here because field 15 is 1995, inside the 1980 to 2079 range that two-digit
// years cover, and field 11 becomes 22 seconds and halves back to 11.
TEST(FormatFtscDate, ParsesBackToTheSameStamp) {
    DosStamp ds = make_stamp(17, 9, 15, 8, 45, 11);
    char out[FTSC_DATE_SIZE];
    format_ftsc_date(ds, out);
    DosStamp back;
    parse_ftsc_date(out, back);
    EXPECT_EQ(back.wDate, ds.wDate);
    EXPECT_EQ(back.wTime, ds.wTime);
}

// The day is padded with a blank, and the year is the field plus 80 without a cut to two digits,
// so field 20 prints as 100 and 127 as 207.
TEST(FormatStamp, Forms) {
    struct Case {
        DosStamp ds;
        const char* want;
    } cases[] = {
        {make_stamp(5, 3, 14, 21, 30, 3), " 5 Mar 94 21:30:06"},
        {make_stamp(25, 12, 20, 0, 1, 0), "25 Dec 100 00:01:00"},
        {make_stamp(25, 12, 0, 10, 1, 0), ""},  // any stamp in 1980
        {make_stamp(31, 15, 127, 31, 63, 31), "31 Jan 207 31:63:62"},
    };
    for (const Case& c : cases) {
        char out[FTSC_DATE_SIZE];
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(format_stamp(c.ds, out), out);
        EXPECT_STREQ(out, c.want);
    }
}

TEST(StampConversions, TmRoundTripAndClamps) {
    struct tm tm = {};
    tm.tm_mday = 29;
    tm.tm_mon = 1;
    tm.tm_year = 124;  // 2024
    tm.tm_hour = 23;
    tm.tm_min = 58;
    tm.tm_sec = 59;
    DosStamp ds;
    tm_to_stamp(tm, ds);
    EXPECT_EQ(fields(ds), (Fields{29, 2, 2024, 23, 58, 58}));

    struct tm back;
    // Filling the struct with junk first shows which members stamp_to_tm writes; the weekday and
    // day of the year get known values to prove they stay.
    std::memset(&back, 0x7F, sizeof back);
    back.tm_wday = 3;
    back.tm_yday = 77;
    EXPECT_EQ(stamp_to_tm(ds, &back), &back);
    EXPECT_EQ(back.tm_mday, 29);
    EXPECT_EQ(back.tm_mon, 1);
    EXPECT_EQ(back.tm_year, 124);
    EXPECT_EQ(back.tm_hour, 23);
    EXPECT_EQ(back.tm_min, 58);
    EXPECT_EQ(back.tm_sec, 58);
    EXPECT_TRUE(back.tm_isdst == 0 || back.tm_isdst == 1);
    EXPECT_EQ(back.tm_wday, 3);  // untouched
    EXPECT_EQ(back.tm_yday, 77);

    // A year before 1980 is clamped to field 0; wrapped into 7 bits it would become 127, the year
    // 2107.
    tm.tm_year = 79;  // 1979 becomes 1980
    tm_to_stamp(tm, ds);
    EXPECT_EQ(stamp_year_field(ds), 0u);
}

TEST(StampConversions, DefaultAndNow) {
    DosStamp ds = {0xFFFF, 0xFFFF};
    default_stamp(ds);
    EXPECT_EQ(ds.wDate, 0x21);  // day 1, month 1, 1980
    EXPECT_EQ(ds.wTime, 0);

    time_t t = time(nullptr);
    struct tm now;
    localtime_r(&t, &now);
    // Only year and month are compared, so a second or minute passing since the clock was read
    // above does not matter.
    stamp_now(ds);
    EXPECT_EQ(stamp_year_field(ds), unsigned(now.tm_year - 80));
    EXPECT_EQ(stamp_month(ds), unsigned(now.tm_mon + 1));
}

}  // namespace
