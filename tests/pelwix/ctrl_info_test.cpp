#include "pelwix/ctrl_info.h"
#include "pelwix/ctrl_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace std::string_literals;

namespace {

struct MemFree {
    void operator()(char* p) const { mem_free(p); }
};
using Block = std::unique_ptr<char, MemFree>;

std::string packed(const std::string& body, std::string* rest = nullptr, size_t* count = nullptr) {
    const char* end = nullptr;
    size_t need = pack_ctrl(body.data(), body.size(), nullptr, nullptr);
    std::string out(need, '\x7f');
    size_t again = pack_ctrl(body.data(), body.size(), out.data(), &end);
    EXPECT_EQ(need, again);
    if (rest) *rest = std::string(end, body.data() + body.size());
    if (count) *count = need;
    std::string s(out.c_str());
    EXPECT_EQ(need, s.size() + 2) << "count is the packed length plus 2";
    return s;
}

NetAddr addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
    return NetAddr{zone, net, node, point};
}

bool same(const NetAddr& a, const NetAddr& b) {
    return a.wZone == b.wZone && a.wNet == b.wNet && a.wNode == b.wNode && a.wPoint == b.wPoint;
}

}  // namespace

TEST(PackCtrl, EchoTagAndKludgeRoundTrip) {
    std::string rest;
    std::string ctrl = packed("AREA:SKEL.TEST\r\x01MSGID: 2:250/1 12ab\rHello\r", &rest);
    EXPECT_EQ(ctrl, "\x01" "AREA:SKEL.TEST\x01MSGID: 2:250/1 12ab");
    EXPECT_EQ(rest, "Hello\r");

    Block lines(ctrl_to_lines(ctrl.c_str()));
    ASSERT_TRUE(lines);
    EXPECT_STREQ(lines.get(), "AREA:SKEL.TEST\r\x01MSGID: 2:250/1 12ab\r");
}

TEST(PackCtrl, LineEndsAndLimits) {
    struct Case {
        std::string body;
        std::string ctrl;
        std::string rest;
    } cases[] = {
        // No kludges: empty control information, the text starts after the line ends.
        {"\r\nHello", "", "Hello"},
        {"Hello\x01PID: x\r", "", "Hello\x01PID: x\r"},
        // LF and the soft return 0x8D end kludge lines, runs of them belong to the kludges.
        {"\x01" "A 1\n\x01" "B 2\x8d\x8d\r\nText", "\x01" "A 1\x01" "B 2", "Text"},
        // "AREA:" is recognised in exact case only.
        {"area:X\r", "", "area:X\r"},
        // A NUL ends the kludge area.
        {"\x01" "A 1\0\x01" "B 2\r"s, "\x01" "A 1", "\0\x01" "B 2\r"s},
        // An empty kludge is kept as an empty entry.
        {"\x01\r\x01" "B\rT", "\x01\x01" "B", "T"},
        // Kludges only, to the end of the bytes.
        {"\x01" "A 1\r", "\x01" "A 1", ""},
    };
    for (const Case& c : cases) {
        std::string rest;
        EXPECT_EQ(packed(c.body, &rest), c.ctrl) << c.body;
        EXPECT_EQ(rest, c.rest) << c.body;
    }
}

TEST(PackCtrl, NeverReadsPastTheGivenLength) {
    // Heap copies of exactly the given size, so an over-read shows under ASan.
    for (const std::string body : {"\x01PID: abc", "AREA:", "AREA", "\r\r\r", "\x01"}) {
        std::unique_ptr<char[]> exact(new char[body.size()]);
        std::memcpy(exact.get(), body.data(), body.size());
        const char* end = nullptr;
        size_t need = pack_ctrl(exact.get(), body.size(), nullptr, &end);
        EXPECT_LE(end, exact.get() + body.size());
        std::string out(need, '\0');
        pack_ctrl(exact.get(), body.size(), out.data(), nullptr);
    }
    std::string rest;
    EXPECT_EQ(packed("\x01PID: abcdef", &rest), "\x01PID: abcdef");
    std::string cut = "\x01PID: abcdef";
    const char* end = nullptr;
    std::string out(32, '\0');
    pack_ctrl(cut.data(), 4, out.data(), &end);
    EXPECT_STREQ(out.c_str(), "\x01PID");
    EXPECT_EQ(end, cut.data() + 4);
}

TEST(ExtractCtrl, LowersTheLengthByTheKludgeBytes) {
    std::string body = "\r\x01" "FMPT 3\r\x01" "PID: x\rText";
    const char* end = nullptr;
    uint32_t length = uint32_t(body.size());
    Block ctrl(extract_ctrl(body.data(), body.size(), &end, &length));
    ASSERT_TRUE(ctrl);
    EXPECT_STREQ(ctrl.get(), "\x01" "FMPT 3\x01" "PID: x");
    EXPECT_EQ(end, body.data() + body.size() - 4);
    EXPECT_EQ(length, 4u);
}

TEST(CtrlToLines, OnlyStringsThatBeginWithSoh) {
    Block a(ctrl_to_lines(""));
    Block b(ctrl_to_lines("PID: x\x01" "A"));
    Block c(ctrl_to_lines("\x01" "A\x01"));
    ASSERT_TRUE(a && b && c);
    EXPECT_STREQ(a.get(), "");
    EXPECT_STREQ(b.get(), "");
    EXPECT_STREQ(c.get(), "\x01" "A\r");
    EXPECT_EQ(count_kludges("\x01" "A\x01" "B\x01"), 3u);
}

TEST(GetKludge, FirstOccurrenceMustBeginAKludge) {
    Block found(get_kludge("\x01" "PID: x\x01INTL 2:3/4 1:5/6\x01" "FMPT 1", "INTL"));
    ASSERT_TRUE(found);
    EXPECT_STREQ(found.get(), "INTL 2:3/4 1:5/6");

    // The first INTL is inside another kludge's text: the real one after it is not looked at.
    EXPECT_EQ(get_kludge("\x01" "PID: INTL\x01INTL 2:3/4 1:5/6", "INTL"), nullptr);
    EXPECT_EQ(get_kludge(nullptr, "INTL"), nullptr);
    EXPECT_EQ(get_kludge("INTL 2:3/4 1:5/6", "INTL"), nullptr);
    EXPECT_EQ(get_kludge("\x01" "intl 2:3/4 1:5/6", "INTL"), nullptr);
}

TEST(RemoveKludge, RemovesEveryKludgeBeginningWithTheName) {
    char ctrl[] = "\x01INTL 2:3/4 1:5/6\x01PID: x\x01INTLX y\x01" "FMPT 3";
    remove_kludge(ctrl, "INTL");
    EXPECT_STREQ(ctrl, "\x01PID: x\x01" "FMPT 3");
    remove_kludge(ctrl, "FMPT");
    EXPECT_STREQ(ctrl, "\x01PID: x");
    remove_kludge(ctrl, "TOPT");
    EXPECT_STREQ(ctrl, "\x01PID: x");
}

TEST(ApplyAddrKludges, ZonesAndPoints) {
    struct Case {
        const char* ctrl;
        NetAddr orig, dest;            // as read from the stored header
        NetAddr want_orig, want_dest;  // after the kludges
        const char* want_ctrl;
    } cases[] = {
        // INTL agreeing with the header: zones taken, INTL removed.
        {"\x01INTL 2:250/1 3:100/7\x01PID: x", addr(1, 100, 7, 0), addr(1, 250, 1, 0),
         addr(3, 100, 7, 0), addr(2, 250, 1, 0), "\x01PID: x"},
        // INTL whose net/node disagree: nothing taken, INTL stays.
        {"\x01INTL 2:250/9 3:100/7", addr(1, 100, 7, 0), addr(1, 250, 1, 0), addr(1, 100, 7, 0),
         addr(1, 250, 1, 0), "\x01INTL 2:250/9 3:100/7"},
        // FMPT alone sets the origin point and goes; TOPT the destination point.
        {"\x01" "FMPT 5\x01PID: x", addr(1, 100, 7, 0), addr(1, 250, 1, 0), addr(1, 100, 7, 5),
         addr(1, 250, 1, 0), "\x01PID: x"},
        {"\x01" "FMPT 5\x01TOPT 12\x01INTL 2:250/1 2:100/7", addr(1, 100, 7, 0),
         addr(1, 250, 1, 0), addr(2, 100, 7, 5), addr(2, 250, 1, 12), ""},
        // Kludges cut short read as 0 and never past their end.
        {"\x01INTL", addr(1, 0, 0, 0), addr(1, 0, 0, 0), addr(1, 0, 0, 0), addr(1, 0, 0, 0), ""},
        {"\x01" "FMPT", addr(1, 100, 7, 4), addr(1, 250, 1, 0), addr(1, 100, 7, 0),
         addr(1, 250, 1, 0), ""},
    };
    for (const Case& c : cases) {
        std::string heap(c.ctrl);
        std::unique_ptr<char[]> ctrl(new char[heap.size() + 1]);
        std::memcpy(ctrl.get(), heap.c_str(), heap.size() + 1);
        NetAddr orig = c.orig, dest = c.dest;
        apply_addr_kludges(ctrl.get(), orig, dest);
        EXPECT_TRUE(same(orig, c.want_orig)) << c.ctrl;
        EXPECT_TRUE(same(dest, c.want_dest)) << c.ctrl;
        EXPECT_STREQ(ctrl.get(), c.want_ctrl);
    }
}

TEST(ParseNetaddr, StoresOnlyThePartsPresent) {
    struct Case {
        const char* text;
        NetAddr want;  // starting from 9:9/9.9
    } cases[] = {
        {"2:250/1.5", addr(2, 250, 1, 5)},
        {"250/1", addr(9, 250, 1, 9)},
        {"7", addr(9, 9, 7, 9)},
        {".3", addr(9, 9, 9, 3)},
        {"2:5", addr(2, 9, 5, 9)},  // zone and a number without a slash: the node
        {"1:2/3.", addr(1, 2, 3, 0)},
        {"2:", addr(2, 9, 9, 9)},
        {"", addr(9, 9, 9, 9)},
        {"70000:1/2", addr(4464, 1, 2, 9)},  // 16-bit values
    };
    for (const Case& c : cases) {
        NetAddr a = addr(9, 9, 9, 9);
        parse_netaddr(c.text, &a.wZone, &a.wNet, &a.wNode, &a.wPoint);
        EXPECT_TRUE(same(a, c.want)) << c.text << " -> " << a.wZone << ":" << a.wNet << "/"
                                     << a.wNode << "." << a.wPoint;
    }
    parse_netaddr("2:250/1.5", nullptr, nullptr, nullptr, nullptr);  // null outputs are skipped
}

TEST(NthWord, WordsBetweenDelimiters) {
    const char* text = "::ab::cd:e:";
    EXPECT_EQ(nth_word(text, ":", 1), text + 2);
    EXPECT_EQ(nth_word(text, ":", 2), text + 6);
    EXPECT_EQ(nth_word(text, ":", 3), text + 9);
    EXPECT_EQ(nth_word(text, ":", 4), nullptr);
    EXPECT_EQ(nth_word(text, ":", 0), nullptr);
    EXPECT_EQ(nth_word("", ":", 1), nullptr);
    EXPECT_EQ(nth_word(":::", ":", 1), nullptr);
    const char* two = "a b/c";
    EXPECT_EQ(nth_word(two, " /", 3), two + 4);
}

TEST(FindTextNocase, CaseDoubleBytesAndRestarts) {
    const char* text = "Re: \x01intl and more";
    EXPECT_EQ(find_text_nocase(text, "\x01INTL"), text + 4);
    const char* rep = "aaab";
    EXPECT_EQ(find_text_nocase(rep, "AAB"), rep + 1);  // restart after a partial match
    EXPECT_EQ(find_text_nocase("abc", "abcd"), nullptr);
    EXPECT_EQ(find_text_nocase(nullptr, "x"), nullptr);
    // 0x82 0x61 is one double-byte character: its second byte is not an 'a'.
    EXPECT_EQ(find_text_nocase("\x82" "a", "a"), nullptr);
    const char* single = "\x82 a";  // 0x82 before a blank is a single byte
    EXPECT_EQ(find_text_nocase(single, "A"), single + 2);
    const char* tail = "x\x82";  // a lead byte at the very end
    EXPECT_EQ(find_text_nocase(tail, "\x82"), tail + 1);
}

TEST(DecValue16, AsADecimalConversion) {
    EXPECT_EQ(dec_value16("  42x"), 42);
    EXPECT_EQ(dec_value16("-1"), 0xFFFF);
    EXPECT_EQ(dec_value16("+7"), 7);
    EXPECT_EQ(dec_value16("x7"), 0);
    EXPECT_EQ(dec_value16("65537"), 1);
}
