/*
 * Pins down how encode_header and decode_header map a MsgHeader to its stored form of 238 bytes,
 * and that clear_header leaves nothing behind. One test looks for each field of a sample record at
 * its byte offset, another sends raw bytes through decode and encode and wants them back
 * unchanged. The rest cover decoding over old contents, texts without a NUL and a cleared record.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "pelwix/pelwix.h"

namespace {

// Clearing first defines the bytes after each text's NUL, which strcpy does not set. The values
// differ from field to field, so swapped fields show up.
MsgHeader sample_header() {
    MsgHeader h;
    clear_header(h);
    h.dwAttr = 0x12345678;
    std::strcpy(h.achFrom, "Anna From");
    std::strcpy(h.achTo, "Bert To");
    std::strcpy(h.achSubject, "The subject");
    h.naOrig = {0x0102, 0x0304, 0x0506, 0x0708};
    h.naDest = {0x1112, 0x1314, 0x1516, 0x1718};
    h.dsWritten = {0x2122, 0x2324};
    h.dsArrived = {0x3132, 0x3334};
    h.wReserved = 0x4142;
    h.uidReplyTo = 0x51525354;
    for (uint32_t i = 0; i < 10; ++i) h.auidReplies[i] = 0x60000000u + i * 0x01010101u;
    std::strcpy(h.achFtscDate, "05 Mar 94  21:30:07");
    return h;
}

TEST(MsgHeader, EveryFieldAtItsOffset) {
    uint8_t b[MSG_HEADER_SIZE];
    std::memset(b, 0xEE, sizeof b);
    encode_header(sample_header(), b);
    EXPECT_EQ(get_le32(b + 0), 0x12345678u);
    EXPECT_EQ(b[0], 0x78);  // little-endian
    EXPECT_STREQ(reinterpret_cast<char*>(b + 4), "Anna From");
    EXPECT_STREQ(reinterpret_cast<char*>(b + 40), "Bert To");
    EXPECT_STREQ(reinterpret_cast<char*>(b + 76), "The subject");
    // Four words for each address, two for each stamp, then wReserved. The last sits at 148 + 2 *
    // 12 = 172, so uidReplyTo follows at 174.
    const uint16_t words[] = {0x0102, 0x0304, 0x0506, 0x0708, 0x1112, 0x1314, 0x1516, 0x1718,
                              0x2122, 0x2324, 0x3132, 0x3334, 0x4142};
    for (size_t i = 0; i < 13; ++i) EXPECT_EQ(get_le16(b + 148 + 2 * i), words[i]) << "word " << i;
    EXPECT_EQ(b[148], 0x02);
    EXPECT_EQ(get_le32(b + 174), 0x51525354u);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(get_le32(b + 178 + 4 * i), 0x60000000u + i * 0x01010101u);
    EXPECT_STREQ(reinterpret_cast<char*>(b + 218), "05 Mar 94  21:30:07");
}

TEST(MsgHeader, RoundTripKeepsAll238Bytes) {
    uint8_t raw[MSG_HEADER_SIZE];
    // As 7 is odd, the pattern repeats no value within 238 bytes. Byte 73 comes out as 0 (7 * 73 +
    // 1 = 512), so byte 74 lies behind a NUL and must still survive.
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = uint8_t(i * 7 + 1);
    // Texts terminated at their last byte, with arbitrary bytes before.
    raw[39] = raw[75] = raw[147] = raw[237] = 0;
    MsgHeader h;
    decode_header(raw, h);
    uint8_t again[MSG_HEADER_SIZE];
    encode_header(h, again);
    EXPECT_EQ(std::memcmp(raw, again, sizeof raw), 0);
}

// Decoding sets the whole record, whatever it held before (a scan decodes
// into a record it does not clear): decoded over zeros and over 0xFF bytes,
// the two records differ at most in the padding before uidReplyTo.
TEST(MsgHeader, DecodeSetsEveryField) {
    uint8_t raw[MSG_HEADER_SIZE];
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = uint8_t(i * 13 + 5);
    alignas(MsgHeader) unsigned char zeros[sizeof(MsgHeader)], ones[sizeof(MsgHeader)];
    std::memset(zeros, 0, sizeof zeros);
    // A field that decoding skipped would keep 0x00 in one record and 0xFF in the other.
    std::memset(ones, 0xFF, sizeof ones);
    decode_header(raw, *reinterpret_cast<MsgHeader*>(zeros));
    decode_header(raw, *reinterpret_cast<MsgHeader*>(ones));
    const size_t pad_from = offsetof(MsgHeader, wReserved) + sizeof(uint16_t);
    const size_t pad_to = offsetof(MsgHeader, uidReplyTo);
    for (size_t i = 0; i < sizeof(MsgHeader); ++i) {
        if (i >= pad_from && i < pad_to) continue;
        EXPECT_EQ(zeros[i], ones[i]) << "byte " << i << " of the record not set";
    }
}

TEST(MsgHeader, DecodedTextsEndWithinTheirFields) {
    uint8_t raw[MSG_HEADER_SIZE];
    std::memset(raw, 'X', sizeof raw);  // no NUL anywhere
    MsgHeader h;
    decode_header(raw, h);
    // One less than the field sizes 36, 36, 72 and 20, as the last byte of each must become the
    // NUL.
    EXPECT_EQ(std::strlen(h.achFrom), 35u);
    EXPECT_EQ(std::strlen(h.achTo), 35u);
    EXPECT_EQ(std::strlen(h.achSubject), 71u);
    EXPECT_EQ(std::strlen(h.achFtscDate), 19u);
}

TEST(MsgHeader, ClearZeroesEverything) {
    // Starts from a filled record, so the zeros can only come from clear_header.
    MsgHeader h = sample_header();
    clear_header(h);
    uint8_t b[MSG_HEADER_SIZE];
    encode_header(h, b);
    for (size_t i = 0; i < sizeof b; ++i) ASSERT_EQ(b[i], 0) << i;
}

}  // namespace
