/*
 * Checks the two conversion steps between a stored message header and the driver's MsgHeader. Raw
 * bytes become a MsgFileHeader through decode_stored, which stored_to_header turns into a
 * MsgHeader; header_to_stored and encode_stored go the other way. The reading tests start from a
 * RawMsg, change a few fields and compare the decoded result, while the writing test fills a
 * MsgHeader by hand. The cases centre on what the two forms cannot share: text without a
 * terminator, 32-bit numbers, zones, points and missing dates.
 */
#include "pelwix/msgdir/sdm_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pelwix/ftsc_date.h"
#include "sdm_test_util.h"

namespace {

MsgFileHeader decoded(const RawMsg& raw) {
    // No length is passed on, so the buffer must hold a full header; bytes() gives at least 190
    // bytes even when the body is empty.
    std::string b = raw.bytes();
    MsgFileHeader s;
    decode_stored(reinterpret_cast<const uint8_t*>(b.data()), s);
    return s;
}

}  // namespace

TEST(SdmStored, EncodePinsEveryOffset) {
    RawMsg raw;
    raw.from = "From Name";
    raw.to = "To Name";
    raw.subject = "A subject";
    raw.date = "01 Jan 99  00:00:00";
    // The thirteen words use the bytes 0x01 to 0x1A once each, so a field taken from a neighbour's
    // offset or with its bytes swapped gives a different number.
    raw.times_read = 0x0102, raw.dest_node = 0x0304, raw.orig_node = 0x0506, raw.cost = 0x0708;
    raw.orig_net = 0x090A, raw.dest_net = 0x0B0C;
    raw.written_date = 0x0D0E, raw.written_time = 0x0F10;
    raw.arrived_date = 0x1112, raw.arrived_time = 0x1314;
    raw.reply_to = 0x1516, raw.attrib = 0x1718, raw.next_reply = 0x191A;
    // Without a body, bytes() is the bare header and can be compared whole with the encoder's
    // output.
    raw.body.clear();
    std::string want = raw.bytes();

    MsgFileHeader s = decoded(raw);
    EXPECT_EQ(s.wTimesRead, 0x0102);
    EXPECT_EQ(s.wDestNode, 0x0304);
    EXPECT_EQ(s.wOrigNode, 0x0506);
    EXPECT_EQ(s.wCost, 0x0708);
    EXPECT_EQ(s.wOrigNet, 0x090A);
    EXPECT_EQ(s.wDestNet, 0x0B0C);
    EXPECT_EQ(s.dsFileWritten.wDate, 0x0D0E);
    EXPECT_EQ(s.dsFileWritten.wTime, 0x0F10);
    EXPECT_EQ(s.dsFileArrived.wDate, 0x1112);
    EXPECT_EQ(s.dsFileArrived.wTime, 0x1314);
    EXPECT_EQ(s.wReplyTo, 0x1516);
    EXPECT_EQ(s.wAttrib, 0x1718);
    EXPECT_EQ(s.wNextReply, 0x191A);
    EXPECT_STREQ(s.achSubj, "A subject");

    uint8_t out[MSG_FILE_HEADER_SIZE];
    // The buffer starts uninitialised, so the comparison also proves that the encoder writes the
    // zero padding behind the texts.
    encode_stored(s, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), want);
}

TEST(SdmStored, ReadingEndsTextFieldsAndTakesThePoint) {
    RawMsg raw;
    raw.from = std::string(36, 'F');  // no NUL anywhere in the field
    raw.to = std::string(36, 'T');
    raw.subject = std::string(72, 'S');
    raw.date = std::string(20, '9');
    // 0xFFFC is the ones' complement of 3, which marks times_read as point 3.
    raw.times_read = 3, raw.cost = 0xFFFC;
    raw.reply_to = 40000, raw.next_reply = 7, raw.attrib = 0x8181;
    MsgFileHeader s = decoded(raw);
    MsgHeader hdr;
    // The filler exposes a field that the conversion leaves unset, such as wReserved or the reply
    // slots after the first.
    std::memset(&hdr, 0x55, sizeof hdr);
    stored_to_header(s, hdr, 2);
    // The last byte of a full field gives way to the NUL: 36 bytes yield 35 characters, 72 yield
    // 71 and 20 yield 19.
    EXPECT_EQ(std::string(hdr.achFrom), std::string(35, 'F'));
    EXPECT_EQ(std::string(hdr.achTo), std::string(35, 'T'));
    EXPECT_EQ(std::string(hdr.achSubject), std::string(71, 'S'));
    EXPECT_EQ(std::string(hdr.achFtscDate), std::string(19, '9'));
    // The stored header has no zone, so both addresses take the one passed in.
    EXPECT_EQ(hdr.naOrig.wZone, 2);
    EXPECT_EQ(hdr.naDest.wZone, 2);
    EXPECT_EQ(hdr.naOrig.wNet, 100);
    EXPECT_EQ(hdr.naOrig.wNode, 7);
    EXPECT_EQ(hdr.naDest.wNet, 250);
    EXPECT_EQ(hdr.naDest.wNode, 1);
    EXPECT_EQ(hdr.naOrig.wPoint, 3);
    EXPECT_EQ(hdr.naDest.wPoint, 0);
    EXPECT_EQ(hdr.wReserved, 0);
    // 40000 is above 32767, so a detour through a signed 16-bit number would show here.
    EXPECT_EQ(hdr.uidReplyTo, 40000u);
    EXPECT_EQ(hdr.auidReplies[0], 7u);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(hdr.auidReplies[i], 0u);
    EXPECT_EQ(hdr.dwAttr, 0x8181u);

    // wTimesRead is a point only with its ones' complement in wCost.
    raw.cost = 0xFFFB;
    s = decoded(raw);
    stored_to_header(s, hdr, 1);
    // 0xFFFB is the complement of 4, not of the stored 3.
    EXPECT_EQ(hdr.naOrig.wPoint, 0);
}

TEST(SdmStored, ReadingDates) {
    RawMsg raw;
    MsgFileHeader s = decoded(raw);
    MsgHeader hdr;
    stored_to_header(s, hdr, 1);
    EXPECT_EQ(hdr.dsWritten.wDate, 0x1C65);  // plausible stamps are kept
    EXPECT_EQ(hdr.dsWritten.wTime, 0xABC3);

    // An implausible stamp with an empty date text: the text gets the current time.
    raw.date.clear();
    // Zero means month 0 and day 0, which no calendar date has.
    raw.written_date = 0;
    s = decoded(raw);
    stored_to_header(s, hdr, 1);
    EXPECT_NE(hdr.achFtscDate[0], '\0');
    EXPECT_EQ(hdr.dsWritten.wDate, (1 << 5) | 1);  // 1 Jan 1980: the default stamp
    // The arrival stamp is judged separately and keeps its value.
    EXPECT_EQ(hdr.dsArrived.wDate, 0x1C65);
}

TEST(SdmStored, WritingCutsNamesAndFormatsAMissingDate) {
    MsgHeader hdr;
    clear_header(hdr);
    std::memset(hdr.achFrom, 'F', sizeof hdr.achFrom);  // 36 bytes, no NUL
    std::strcpy(hdr.achTo, "To");
    std::memset(hdr.achSubject, 'S', 71);
    hdr.naOrig = NetAddr{2, 100, 7, 3};
    hdr.naDest = NetAddr{3, 250, 1, 9};
    // Years count from 1980 and seconds in twos, so this is 2 January 2000, 03:04:06, the text
    // expected below.
    hdr.dsWritten = DosStamp{uint16_t((20 << 9) | (1 << 5) | 2), uint16_t((3 << 11) | (4 << 5) | 3)};
    // The stored fields have 16 bits and keep the low half: 0x12345 becomes 0x2345, 0x10002
    // becomes 2, and the attributes lose 0x00020000.
    hdr.uidReplyTo = 0x12345;
    hdr.auidReplies[0] = 0x10002;
    hdr.dwAttr = 0x00020101;
    MsgFileHeader s;
    header_to_stored(hdr, s);
    EXPECT_EQ(std::string(s.achFromUser), std::string(35, 'F'));
    EXPECT_EQ(std::string(s.achSubj), std::string(71, 'S'));
    EXPECT_STREQ(s.achDateTime, "02 Jan 00  03:04:06");
    EXPECT_EQ(s.wOrigNet, 100);
    EXPECT_EQ(s.wOrigNode, 7);
    EXPECT_EQ(s.wDestNet, 250);
    EXPECT_EQ(s.wDestNode, 1);
    // The sender's point 3 travels here with its complement in wCost; the 190 bytes have no place
    // for the receiver's point 9.
    EXPECT_EQ(s.wTimesRead, 3);
    EXPECT_EQ(s.wCost, 0xFFFC);
    EXPECT_EQ(s.wReplyTo, 0x2345);
    EXPECT_EQ(s.wNextReply, 2);
    EXPECT_EQ(s.wAttrib, 0x0101);

    // A date text that is present wins over the stamp, which still says 2 January 2000.
    std::strcpy(hdr.achFtscDate, "05 Mar 94  21:30:07");
    hdr.naOrig.wPoint = 0;
    header_to_stored(hdr, s);
    EXPECT_STREQ(s.achDateTime, "05 Mar 94  21:30:07");
    // Point 0 leaves both words zero instead of storing 0 with its complement 0xFFFF.
    EXPECT_EQ(s.wTimesRead, 0);
    EXPECT_EQ(s.wCost, 0);
}
