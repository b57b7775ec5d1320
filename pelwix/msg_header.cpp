// The 238-byte message header record and its little-endian file form.
#include <cstring>

#include "pelwix/pelwix.h"

namespace {

// Offsets of the file form.
constexpr size_t OFS_ATTR = 0;
constexpr size_t OFS_FROM = 4;
constexpr size_t OFS_TO = 40;
constexpr size_t OFS_SUBJECT = 76;
constexpr size_t OFS_ORIG = 148;
constexpr size_t OFS_DEST = 156;
constexpr size_t OFS_WRITTEN = 164;
constexpr size_t OFS_ARRIVED = 168;
constexpr size_t OFS_RESERVED = 172;
// 174 is not a multiple of four, so this and the reply ids after it sit unaligned in the file
// form. They go through the le32 helpers, not through a struct laid over the buffer.
constexpr size_t OFS_REPLY_TO = 174;
constexpr size_t OFS_REPLIES = 178;
constexpr size_t OFS_FTSC_DATE = 218;

// Ties the offsets to the record: 218 plus the 20 bytes of achFtscDate gives 238. Resizing a text
// array or the reply list stops the build here instead of shifting the stored fields.
static_assert(OFS_FTSC_DATE + sizeof(MsgHeader::achFtscDate) == MSG_HEADER_SIZE);
static_assert(OFS_TO - OFS_FROM == sizeof(MsgHeader::achFrom));
static_assert(OFS_SUBJECT - OFS_TO == sizeof(MsgHeader::achTo));
static_assert(OFS_ORIG - OFS_SUBJECT == sizeof(MsgHeader::achSubject));
static_assert(OFS_FTSC_DATE - OFS_REPLIES == sizeof(MsgHeader::auidReplies));

void put_addr(uint8_t* p, const NetAddr& na) {
    put_le16(p, na.wZone);
    put_le16(p + 2, na.wNet);
    put_le16(p + 4, na.wNode);
    put_le16(p + 6, na.wPoint);
}

// The values are passed by position, so they must keep the order put_addr writes: zone, net, node,
// point.
NetAddr get_addr(const uint8_t* p) { return NetAddr{get_le16(p), get_le16(p + 2), get_le16(p + 4), get_le16(p + 6)}; }

void put_stamp(uint8_t* p, const DosStamp& ds) {
    put_le16(p, ds.wDate);
    put_le16(p + 2, ds.wTime);
}

DosStamp get_stamp(const uint8_t* p) { return DosStamp{get_le16(p), get_le16(p + 2)}; }

// Stored text may lack its NUL: the field's last byte always ends it.
template <size_t N>
void get_text(char (&field)[N], const uint8_t* p) {
    // N comes from the destination array, so p must have that many readable bytes, whatever the
    // length of the text.
    std::memcpy(field, p, N);
    // A 36-byte name with no NUL keeps its first 35 characters.
    field[N - 1] = '\0';
}

}  // namespace

void clear_header(MsgHeader& hdr) { std::memset(&hdr, 0, sizeof hdr); }

// Fills all 238 bytes of out without gaps. Text arrays are copied whole, including whatever
// follows the NUL, so stale bytes in hdr reach the file unless it was cleared first.
void encode_header(const MsgHeader& hdr, uint8_t out[MSG_HEADER_SIZE]) {
    put_le32(out + OFS_ATTR, hdr.dwAttr);
    std::memcpy(out + OFS_FROM, hdr.achFrom, sizeof hdr.achFrom);
    std::memcpy(out + OFS_TO, hdr.achTo, sizeof hdr.achTo);
    std::memcpy(out + OFS_SUBJECT, hdr.achSubject, sizeof hdr.achSubject);
    put_addr(out + OFS_ORIG, hdr.naOrig);
    put_addr(out + OFS_DEST, hdr.naDest);
    put_stamp(out + OFS_WRITTEN, hdr.dsWritten);
    put_stamp(out + OFS_ARRIVED, hdr.dsArrived);
    put_le16(out + OFS_RESERVED, hdr.wReserved);
    put_le32(out + OFS_REPLY_TO, hdr.uidReplyTo);
    // The last of the ten ids starts at 178 + 36 = 214 and ends where the date text begins.
    for (size_t i = 0; i < 10; ++i) put_le32(out + OFS_REPLIES + 4 * i, hdr.auidReplies[i]);
    std::memcpy(out + OFS_FTSC_DATE, hdr.achFtscDate, sizeof hdr.achFtscDate);
}

void decode_header(const uint8_t in[MSG_HEADER_SIZE], MsgHeader& hdr) {
    // Every field is set below, so the record is not cleared first: a scan
    // decodes one header per message, and clearing it cost as much as the
    // rest of the decoding.
    hdr.dwAttr = get_le32(in + OFS_ATTR);
    get_text(hdr.achFrom, in + OFS_FROM);
    get_text(hdr.achTo, in + OFS_TO);
    get_text(hdr.achSubject, in + OFS_SUBJECT);
    hdr.naOrig = get_addr(in + OFS_ORIG);
    hdr.naDest = get_addr(in + OFS_DEST);
    hdr.dsWritten = get_stamp(in + OFS_WRITTEN);
    hdr.dsArrived = get_stamp(in + OFS_ARRIVED);
    hdr.wReserved = get_le16(in + OFS_RESERVED);
    hdr.uidReplyTo = get_le32(in + OFS_REPLY_TO);
    for (size_t i = 0; i < 10; ++i) hdr.auidReplies[i] = get_le32(in + OFS_REPLIES + 4 * i);
    get_text(hdr.achFtscDate, in + OFS_FTSC_DATE);
}

// Cuts the text in place; a string that already ends earlier reads the same afterwards.
void terminate_text_fields(MsgHeader& hdr) {
    hdr.achFrom[sizeof hdr.achFrom - 1] = '\0';
    hdr.achTo[sizeof hdr.achTo - 1] = '\0';
    hdr.achSubject[sizeof hdr.achSubject - 1] = '\0';
    hdr.achFtscDate[sizeof hdr.achFtscDate - 1] = '\0';
}
