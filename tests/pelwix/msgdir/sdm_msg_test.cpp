// The *.MSG driver's message side: reading with control information split
// off, the address kludges, writing, lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pelwix/sys_file.h"
#include "sdm_test_util.h"

namespace {

// Holds at most one open area and one open message, shared by the helpers: open_raw sets both,
// reopen swaps the message, and write_new opens the area if need be but closes the message it
// creates. TearDown closes whatever is left.
class SdmMsg : public SdmFixture {
protected:
    void TearDown() override {
        // The message goes first, because close_area fails with ERR_STILL_OPEN while one is open.
        // The null checks allow for a test that ended before opening either.
        if (msg) area->pOps->close_msg(msg);
        if (area) {
            EXPECT_EQ(area->pOps->close_area(area), 0);
        }
        SdmFixture::TearDown();
    }

    // Writes `raw` as message `n` and opens it in `mode`.
    void open_raw(const RawMsg& raw, MsgOpenMode mode = OPEN_READ, uint32_t n = 2) {
        // The file must exist before open(), whose scan builds the table of message numbers.
        put(std::to_string(n) + ".msg", raw.bytes());
        area = open();
        ASSERT_NE(area, nullptr);
        msg = area->pOps->open_msg(area, mode, n);
        ASSERT_NE(msg, nullptr);
    }

    void reopen(MsgOpenMode mode, uint32_t n) {
        // Only the message handle is replaced. The area stays open, so its number table is not
        // built afresh from the directory.
        if (msg) area->pOps->close_msg(msg);
        msg = area->pOps->open_msg(area, mode, n);
        ASSERT_NE(msg, nullptr);
    }

    int32_t read(MsgHeader* hdr, uint32_t offset, std::string* text, uint32_t wanted,
                 std::string* ctrl = nullptr, uint32_t ctrl_size = 0) {
        // The extra byte gives data() a real buffer even when nothing is wanted, and the 0xEE fill
        // makes bytes the driver did not write stand out.
        std::vector<uint8_t> tbuf(wanted + 1, 0xEE), cbuf(ctrl_size + 1, 0xEE);
        int32_t got = area->pOps->read_msg(msg, hdr, offset, wanted, text ? tbuf.data() : nullptr,
                                           ctrl_size, ctrl ? cbuf.data() : nullptr);
        // The text is cut to the count returned and stays as it was on failure. ctrl gets its
        // whole buffer, filler included, so callers compare it up to its NUL or ask for an exact
        // size.
        if (text && got >= 0) text->assign(reinterpret_cast<char*>(tbuf.data()), size_t(got));
        if (ctrl) ctrl->assign(reinterpret_cast<char*>(cbuf.data()), ctrl_size);
        return got;
    }

    // Writes a new message through the driver and returns its number.
    uint32_t write_new(const MsgHeader& hdr, const std::string& text, const char* ctrl) {
        if (!area) area = open(AREA_TYPE_SDM, AREA_OPEN_CREATE);
        MsgHandle* m = area->pOps->open_msg(area, OPEN_CREATE, 0);
        EXPECT_NE(m, nullptr);
        // Number 0 lets the driver choose, and dwCurMsg then holds its choice.
        uint32_t n = area->dwCurMsg;
        // The control length counts the closing NUL, or is 0 when there is no control information.
        EXPECT_EQ(area->pOps->write_msg(m, 0, &hdr, reinterpret_cast<const uint8_t*>(text.data()),
                                        uint32_t(text.size()), uint32_t(text.size()),
                                        ctrl ? uint32_t(std::strlen(ctrl) + 1) : 0,
                                        reinterpret_cast<const uint8_t*>(ctrl)),
                  0);
        area->pOps->close_msg(m);
        return n;
    }

    AreaHandle* area = nullptr;
    MsgHandle* msg = nullptr;
};

MsgHeader header(NetAddr orig, NetAddr dest) {
    MsgHeader hdr;
    clear_header(hdr);
    std::strcpy(hdr.achFrom, "Anna Sender");
    std::strcpy(hdr.achTo, "Bert Reader");
    std::strcpy(hdr.achSubject, "Greetings");
    std::strcpy(hdr.achFtscDate, "05 Mar 94  21:30:07");
    hdr.dsWritten = DosStamp{0x1C65, 0xABC3};
    hdr.dsArrived = hdr.dsWritten;
    hdr.naOrig = orig;
    hdr.naDest = dest;
    return hdr;
}

const std::string KLUDGES = "\x01MSGID: 2:250/1 1234abcd\r\x01PID: Skel\r";
const std::string TEXT = "First line\rSecond line\r";

}  // namespace

TEST_F(SdmMsg, KludgeLinesBecomeControlInformation) {
    RawMsg raw;
    raw.body = KLUDGES + TEXT;
    open_raw(raw);
    std::string text, ctrl;
    EXPECT_EQ(read(nullptr, 0, &text, 512, &ctrl, 100), int32_t(TEXT.size()));
    EXPECT_EQ(text, TEXT);
    // Each kludge line loses its \r and the next follows directly: 24 + 10 characters, so the
    // length checked below is 35 with the NUL.
    EXPECT_STREQ(ctrl.c_str(), "\x01MSGID: 2:250/1 1234abcd\x01PID: Skel");
    EXPECT_EQ(area->pOps->get_ctrl_len(msg), std::strlen(ctrl.c_str()) + 1);
    EXPECT_EQ(area->pOps->get_text_len(msg), TEXT.size());

    // Later reads are offsets into the text after the kludges.
    EXPECT_EQ(read(nullptr, 6, &text, 4), 4);
    EXPECT_EQ(text, "line");
    EXPECT_EQ(area->pOps->get_cur_pos(msg), 10u);
    // A control buffer too small gets a cut copy without NUL.
    EXPECT_EQ(read(nullptr, 0, nullptr, 0, &ctrl, 4), 0);
    EXPECT_EQ(ctrl, "\x01MSG");
}

TEST_F(SdmMsg, LengthsBeforeAnyRead) {
    RawMsg raw;
    raw.body = KLUDGES + TEXT + '\0';
    open_raw(raw);
    // A NUL stored at the end of the body counts as text: 23 + 1 = 24.
    EXPECT_EQ(area->pOps->get_text_len(msg), TEXT.size() + 1);
    EXPECT_EQ(area->pOps->get_ctrl_len(msg),
              std::string("\x01MSGID: 2:250/1 1234abcd\x01PID: Skel").size() + 1);
    // The front end's order: length first, then a read of exactly that much.
    std::string text;
    MsgHeader hdr;
    // The length calls above have already looked at the body, so this read gets its text although
    // it asks for only 24 bytes. Compare the next test, where a small read comes first.
    EXPECT_EQ(read(&hdr, 0, &text, uint32_t(TEXT.size() + 1)), int32_t(TEXT.size() + 1));
    EXPECT_EQ(text, TEXT + '\0');
    EXPECT_STREQ(hdr.achFrom, "Sender");
}

TEST_F(SdmMsg, FirstReadsSmallerThanTheProbePlaceNoText) {
    RawMsg raw;
    raw.body = KLUDGES + TEXT;
    open_raw(raw);
    std::string text;
    MsgHeader hdr;
    // The result is 0, not an error, and the position stays at 0, so the caller can ask for the
    // same text again.
    EXPECT_EQ(read(&hdr, 0, &text, 10), 0);
    EXPECT_EQ(area->pOps->get_cur_pos(msg), 0u);
    EXPECT_EQ(read(nullptr, 0, &text, 10), 10);
    EXPECT_EQ(text, TEXT.substr(0, 10));
}

TEST_F(SdmMsg, HeaderOnlyFilesAndShortFiles) {
    RawMsg raw;
    raw.body.clear();
    open_raw(raw);
    EXPECT_EQ(area->pOps->get_text_len(msg), 0u);
    std::string text;
    EXPECT_EQ(read(nullptr, 0, &text, 512), 0);

    // Cut short by another process after the scan.
    put("2.msg", raw.bytes().substr(0, 120));
    // The scan saw a whole header of 190 bytes, so number 2 still opens. The 120 bytes left are
    // noticed only when the header is read.
    reopen(OPEN_READ, 2);
    MsgHeader hdr;
    EXPECT_EQ(read(&hdr, 0, nullptr, 0), -1);
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    EXPECT_EQ(area->pOps->get_text_len(msg), 0u);
}

TEST_F(SdmMsg, BodiesLargerThanOneRead) {
    RawMsg raw;
    std::string big;
    // Stops at the first size of 70000 or more, which is above the 65535 bytes asked for at a time
    // below, so the text takes two reads.
    for (int i = 0; big.size() < 70000; ++i) big += "line " + std::to_string(i) + "\r";
    raw.body = KLUDGES + big;
    open_raw(raw);
    ASSERT_EQ(area->pOps->get_text_len(msg), big.size());
    std::string part1, part2;
    EXPECT_EQ(read(nullptr, 0, &part1, 65535), 65535);
    // Asks for more than is left and gets just the rest.
    EXPECT_EQ(read(nullptr, 65535, &part2, 65535), int32_t(big.size() - 65535));
    EXPECT_EQ(part1 + part2, big);
    // Reads near the start and in the middle, in any order.
    EXPECT_EQ(read(nullptr, 40000, &part2, 100), 100);
    EXPECT_EQ(part2, big.substr(40000, 100));
    EXPECT_EQ(read(nullptr, 3, &part2, 5000), 5000);
    EXPECT_EQ(part2, big.substr(3, 5000));
}

TEST_F(SdmMsg, NamesAreBlankedAndAddressesComeFromKludges) {
    RawMsg raw;
    raw.from = "Bad\x07Name\tX";
    // The literal is split before FMPT because F is a hex digit: "\x01F" would be read as the
    // single character 0x1F.
    raw.body = "\x01INTL 3:250/1 2:100/7\r\x01" "FMPT 4\r\x01TOPT 9\r\x01PID: x\r" + TEXT;
    open_raw(raw);
    MsgHeader hdr;
    std::string ctrl;
    // With no text wanted the result is 0, yet the header and control information are still filled
    // in.
    EXPECT_EQ(read(&hdr, 0, nullptr, 0, &ctrl, 64), 0);
    EXPECT_STREQ(hdr.achFrom, "Bad Name X");
    // INTL names the destination first and the origin second, so 2:100/7 is the sender. FMPT gives
    // the origin's point and TOPT the destination's.
    EXPECT_EQ(hdr.naOrig.wZone, 2);
    EXPECT_EQ(hdr.naOrig.wPoint, 4);
    EXPECT_EQ(hdr.naDest.wZone, 3);
    EXPECT_EQ(hdr.naDest.wPoint, 9);
    // The three address lines have gone into the header and no longer appear as control
    // information.
    EXPECT_STREQ(ctrl.c_str(), "\x01PID: x");
}

TEST_F(SdmMsg, WritingAndReadingBack) {
    MsgHeader hdr = header(NetAddr{2, 100, 7, 3}, NetAddr{3, 250, 1, 4});
    uint32_t n = write_new(hdr, TEXT + '\0', "\x01MSGID: 1\x01PID: y");
    std::string stored = file(std::to_string(n) + ".msg");
    // The body after the 190 header bytes runs in this order: address lines built from hdr, the
    // caller's kludges with a \r added to each, then the text with its NUL.
    EXPECT_EQ(stored.substr(190),
              "\x01INTL 3:250/1 2:100/7\r\x01" "FMPT 3\r\x01TOPT 4\r\x01MSGID: 1\r\x01PID: y\r" +
                  TEXT + '\0');
    EXPECT_EQ(le16_at(stored, 164), 3);
    // The bitwise complement of the word at 164: ~0x0003 is 0xFFFC in 16 bits.
    EXPECT_EQ(le16_at(stored, 170), 0xFFFC);

    reopen(OPEN_READ, n);
    MsgHeader back;
    std::string text, ctrl;
    uint32_t len = area->pOps->get_text_len(msg);
    EXPECT_EQ(len, TEXT.size() + 1);
    EXPECT_EQ(read(&back, 0, &text, len, &ctrl, 64), int32_t(len));
    EXPECT_EQ(text, TEXT + '\0');
    EXPECT_STREQ(ctrl.c_str(), "\x01MSGID: 1\x01PID: y");
    EXPECT_STREQ(back.achTo, "Bert Reader");
    EXPECT_EQ(back.naOrig.wZone, 2);
    EXPECT_EQ(back.naOrig.wPoint, 3);
    EXPECT_EQ(back.naDest.wZone, 3);
    EXPECT_EQ(back.naDest.wPoint, 4);
    // Compares all 20 bytes, the 19 characters of the date and its NUL.
    EXPECT_EQ(std::memcmp(back.achFtscDate, hdr.achFtscDate, 20), 0);

    // Default zone and no points: no address kludges at all.
    n = write_new(header(NetAddr{1, 100, 7, 0}, NetAddr{1, 250, 1, 0}), TEXT, nullptr);
    EXPECT_EQ(file(std::to_string(n) + ".msg").substr(190), TEXT);
}

TEST_F(SdmMsg, AppendingAndRewriting) {
    // Both zones are 1 and only the origin has a point, so creating the message writes a FMPT line
    // and neither INTL nor TOPT.
    MsgHeader hdr = header(NetAddr{1, 100, 7, 5}, NetAddr{1, 250, 1, 0});
    uint32_t n = write_new(hdr, "Part one\r", nullptr);
    std::string name = std::to_string(n) + ".msg";

    reopen(OPEN_RW, n);
    // Appending never writes address kludges and adds at the end.
    ASSERT_EQ(area->pOps->write_msg(msg, 1, &hdr, reinterpret_cast<const uint8_t*>("Part two\r"), 9,
                                    9, 0, nullptr),
              0);
    // One FMPT line only: the header passed with the append did not add a second.
    EXPECT_EQ(file(name).substr(190), "\x01" "FMPT 5\rPart one\rPart two\r");

    // A shorter rewrite leaves the old bytes after the new ones. Without a
    // header it starts after the address lines this handle wrote: none here.
    reopen(OPEN_RW, n);
    ASSERT_EQ(area->pOps->write_msg(msg, 0, nullptr, reinterpret_cast<const uint8_t*>("PART"), 4, 4,
                                    0, nullptr),
              0);
    // The address line is 8 bytes long. "PART" covers its first four, 0x01 and "FMP", and leaves
    // "T 5\r" standing.
    EXPECT_EQ(file(name).substr(190), "PARTT 5\rPart one\rPart two\r");

    // Control information without a NUL inside its length is taken as far as it goes.
    reopen(OPEN_WRITE, n);
    const char ctrl[] = "\x01ZZ: 1\x01YY";
    // The length 6 ends right after "\x01ZZ: 1", so the second kludge in the array is not part of
    // the control information.
    ASSERT_EQ(area->pOps->write_msg(msg, 0, nullptr, nullptr, 0, 0, 6,
                                    reinterpret_cast<const uint8_t*>(ctrl)),
              0);
    EXPECT_EQ(file(name).substr(190, 6), "\x01ZZ: 1");
    std::string text;
    EXPECT_EQ(read(nullptr, 0, &text, 512), -1);  // opened for writing only
}
