// The *.MSG file header: explicit little-endian layout and conversions.
#include "pelwix/msgdir/sdm_driver.h"

#include <cstring>

#include "pelwix/ftsc_date.h"

namespace {

// Converts a message header between three forms: the 190 raw bytes of the file, a MsgFileHeader
// with the same fields, and the MsgHeader that is not tied to this layout. Reading runs
// decode_stored, then stored_to_header; writing runs header_to_stored, then encode_stored. The
// byte step moves values unchanged, while the other step terminates texts, narrows numbers and
// packs or unpacks the point number. No state is kept between calls.
constexpr size_t OFS_FROM = 0;
constexpr size_t OFS_TO = 36;
constexpr size_t OFS_SUBJ = 72;
constexpr size_t OFS_DATE = 144;
constexpr size_t OFS_TIMES_READ = 164;
constexpr size_t OFS_DEST_NODE = 166;
constexpr size_t OFS_ORIG_NODE = 168;
constexpr size_t OFS_COST = 170;
constexpr size_t OFS_ORIG_NET = 172;
constexpr size_t OFS_DEST_NET = 174;
constexpr size_t OFS_WRITTEN = 176;
constexpr size_t OFS_ARRIVED = 180;
constexpr size_t OFS_REPLY_TO = 184;
constexpr size_t OFS_ATTRIB = 186;
constexpr size_t OFS_NEXT_REPLY = 188;

// The byte step copies each text by the size of its struct member, so a member of another size
// would run into the next field or leave a gap.
static_assert(OFS_TO - OFS_FROM == sizeof(MsgFileHeader::achFromUser));
static_assert(OFS_SUBJ - OFS_TO == sizeof(MsgFileHeader::achToUser));
static_assert(OFS_DATE - OFS_SUBJ == sizeof(MsgFileHeader::achSubj));
static_assert(OFS_TIMES_READ - OFS_DATE == sizeof(MsgFileHeader::achDateTime));
// The last field is two bytes wide, so the header ends at 188 + 2 = 190.
static_assert(OFS_NEXT_REPLY + 2 == MSG_FILE_HEADER_SIZE);

// Copies at most `n` bytes of a NUL-terminated text, padding with NULs.
void copy_field(char* to, const char* from, size_t n) {
    // A text that fills all `n` bytes gets no terminator: with n = 4, "abcdef" gives "abcd".
    // Callers that need one set the last byte themselves.
    size_t i = 0;
    for (; i < n && from[i] != '\0'; ++i) to[i] = from[i];
    for (; i < n; ++i) to[i] = '\0';
}

}  // namespace

// Texts are copied whole, including whatever follows their NUL, so `s` should come zeroed and
// padded, as header_to_stored leaves it.
void encode_stored(const MsgFileHeader& s, uint8_t out[MSG_FILE_HEADER_SIZE]) {
    std::memcpy(out + OFS_FROM, s.achFromUser, sizeof s.achFromUser);
    std::memcpy(out + OFS_TO, s.achToUser, sizeof s.achToUser);
    std::memcpy(out + OFS_SUBJ, s.achSubj, sizeof s.achSubj);
    std::memcpy(out + OFS_DATE, s.achDateTime, sizeof s.achDateTime);
    put_le16(out + OFS_TIMES_READ, s.wTimesRead);
    put_le16(out + OFS_DEST_NODE, s.wDestNode);
    put_le16(out + OFS_ORIG_NODE, s.wOrigNode);
    put_le16(out + OFS_COST, s.wCost);
    put_le16(out + OFS_ORIG_NET, s.wOrigNet);
    put_le16(out + OFS_DEST_NET, s.wDestNet);
    // Each stamp takes four bytes, the date word first: date at 176, time at 178.
    put_le16(out + OFS_WRITTEN, s.dsFileWritten.wDate);
    put_le16(out + OFS_WRITTEN + 2, s.dsFileWritten.wTime);
    put_le16(out + OFS_ARRIVED, s.dsFileArrived.wDate);
    put_le16(out + OFS_ARRIVED + 2, s.dsFileArrived.wTime);
    put_le16(out + OFS_REPLY_TO, s.wReplyTo);
    put_le16(out + OFS_ATTRIB, s.wAttrib);
    put_le16(out + OFS_NEXT_REPLY, s.wNextReply);
}

// Texts may come out unterminated here; stored_to_header closes them before they are used as
// strings.
void decode_stored(const uint8_t in[MSG_FILE_HEADER_SIZE], MsgFileHeader& s) {
    std::memcpy(s.achFromUser, in + OFS_FROM, sizeof s.achFromUser);
    std::memcpy(s.achToUser, in + OFS_TO, sizeof s.achToUser);
    std::memcpy(s.achSubj, in + OFS_SUBJ, sizeof s.achSubj);
    std::memcpy(s.achDateTime, in + OFS_DATE, sizeof s.achDateTime);
    s.wTimesRead = get_le16(in + OFS_TIMES_READ);
    s.wDestNode = get_le16(in + OFS_DEST_NODE);
    s.wOrigNode = get_le16(in + OFS_ORIG_NODE);
    s.wCost = get_le16(in + OFS_COST);
    s.wOrigNet = get_le16(in + OFS_ORIG_NET);
    s.wDestNet = get_le16(in + OFS_DEST_NET);
    s.dsFileWritten = DosStamp{get_le16(in + OFS_WRITTEN), get_le16(in + OFS_WRITTEN + 2)};
    s.dsFileArrived = DosStamp{get_le16(in + OFS_ARRIVED), get_le16(in + OFS_ARRIVED + 2)};
    s.wReplyTo = get_le16(in + OFS_REPLY_TO);
    s.wAttrib = get_le16(in + OFS_ATTRIB);
    s.wNextReply = get_le16(in + OFS_NEXT_REPLY);
}

// Changes `s` too, cutting its texts in place. The file layout has no zone, so both addresses get
// the caller's.
void stored_to_header(MsgFileHeader& s, MsgHeader& hdr, uint16_t zone) {
    clear_header(hdr);
    s.achFromUser[35] = '\0';
    s.achToUser[35] = '\0';
    s.achSubj[71] = '\0';
    s.achDateTime[19] = '\0';
    // The length is that of the destination, which must not be larger than the stored field.
    std::memcpy(hdr.achFrom, s.achFromUser, sizeof hdr.achFrom);
    std::memcpy(hdr.achTo, s.achToUser, sizeof hdr.achTo);
    std::memcpy(hdr.achSubject, s.achSubj, sizeof hdr.achSubject);
    hdr.naOrig = NetAddr{zone, s.wOrigNet, s.wOrigNode, 0};
    hdr.naDest = NetAddr{zone, s.wDestNet, s.wDestNode, 0};
    pick_stamp(hdr.dsWritten, s.dsFileWritten, s.achDateTime);
    pick_stamp(hdr.dsArrived, s.dsFileArrived, s.achDateTime);
    std::memcpy(hdr.achFtscDate, s.achDateTime, sizeof hdr.achFtscDate);
    hdr.wReserved = 0;
    hdr.uidReplyTo = s.wReplyTo;
    hdr.auidReplies[0] = s.wNextReply;
    hdr.dwAttr = s.wAttrib;
    // A point is recognised by two fields that are complements: times read 5 with cost 0xFFFA
    // means point 5. Zero is excluded, so 0 with 0xFFFF sets no point.
    if (s.wTimesRead != 0 && s.wTimesRead == uint16_t(~s.wCost)) hdr.naOrig.wPoint = s.wTimesRead;
}

void header_to_stored(const MsgHeader& hdr, MsgFileHeader& s) {
    // Times read and cost stay zero unless a point is stored below.
    std::memset(&s, 0, sizeof s);
    copy_field(s.achFromUser, hdr.achFrom, sizeof s.achFromUser);
    copy_field(s.achToUser, hdr.achTo, sizeof s.achToUser);
    copy_field(s.achSubj, hdr.achSubject, sizeof s.achSubj);
    s.achFromUser[35] = '\0';
    s.achToUser[35] = '\0';
    s.achSubj[71] = '\0';
    s.wOrigNet = hdr.naOrig.wNet;
    s.wOrigNode = hdr.naOrig.wNode;
    s.wDestNet = hdr.naDest.wNet;
    s.wDestNode = hdr.naDest.wNode;
    // An existing date text is kept as it stands; only an empty one is built from the written
    // stamp.
    if (hdr.achFtscDate[0] != '\0') {
        copy_field(s.achDateTime, hdr.achFtscDate, sizeof s.achDateTime);
        s.achDateTime[19] = '\0';
    } else {
        format_ftsc_date(hdr.dsWritten, s.achDateTime);
    }
    s.dsFileWritten = hdr.dsWritten;
    s.dsFileArrived = hdr.dsArrived;
    // Only the low 16 bits fit: 65537 would be stored as 1. Of the replies, just the first is
    // kept.
    s.wReplyTo = uint16_t(hdr.uidReplyTo);
    s.wNextReply = uint16_t(hdr.auidReplies[0]);
    s.wAttrib = uint16_t(hdr.dwAttr);
    if (hdr.naOrig.wPoint != 0) {
        // Writes the complement pair that stored_to_header looks for; changing either field alone
        // loses the point.
        s.wTimesRead = hdr.naOrig.wPoint;
        s.wCost = uint16_t(~hdr.naOrig.wPoint);
    }
}
