// Builds a Korvel base of generated echomail for the scan benchmark, written
// with the storage layer's own record encoders.
//
//   kv_make_base <base path> <messages> [spam interval]
//
// Every tenth message (numbers 3, 13, 23, ...; with an interval k, every k-th
// from number 3 on) is addressed to "Spam Bot" and carries the line "Get your
// FREE CRYPTO OFFER today" in its body; the benchmarks' rules look for exactly
// these. Content is the same on every run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pelwix/korvel/korvel.h"

namespace {

uint32_t rng_state = 12345;
// Advances a linear congruential generator modulo 2^32 and returns a value from 0 to n - 1; n must
// not be 0. The low eight bits are dropped because they repeat with short periods. The starting
// state is fixed, so adding or removing a call shifts the texts generated after it.
uint32_t rnd(uint32_t n) {
    rng_state = rng_state * 1103515245u + 12345u;
    return (rng_state >> 8) % n;
}

const char* const WORDS[] = {"the", "node", "echo", "mail", "point", "modem", "baud", "zone", "net",
                             "sysop", "tosser", "packet", "nodelist", "route", "crash", "hold",
                             "arcmail", "bundle", "poll", "session", "areafix", "message", "reply",
                             "quote", "origin", "tearline", "seen-by", "path", "kludge", "netmail"};
const char* const NAMES[] = {"John Doe", "Mary Smith", "All", "Sysop", "Bob Jones", "Alice Brown",
                             "Tom Green", "Ann White"};

// Draws 8 to 27 lines of 6 to 13 words. The spam flag takes no draw from the generator, so it does
// not alter the words chosen here.
std::string make_body(uint32_t n, bool spam) {
    std::string body;
    size_t lines = 8 + rnd(20);
    for (size_t l = 0; l < lines; ++l) {
        size_t words = 6 + rnd(8);
        for (size_t w = 0; w < words; ++w) {
            if (w) body += ' ';
            body += WORDS[rnd(sizeof WORDS / sizeof *WORDS)];
        }
        body += '\r';
        // With at least 8 lines, lines / 2 is a valid line index, so the marker goes in exactly
        // once: for 9 lines, after the line with index 4.
        if (spam && l == lines / 2) body += "Get your FREE CRYPTO OFFER today\r";
    }
    body += "--- bench 1.0\r * Origin: Bench Point (2:5020/" + std::to_string(n % 997) + ")\r";
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: kv_make_base <base path> <messages> [spam interval]\n");
        return 2;
    }
    std::string path = argv[1];
    uint32_t count = uint32_t(std::strtoul(argv[2], nullptr, 10));
    uint32_t interval = argc == 4 ? uint32_t(std::strtoul(argv[3], nullptr, 10)) : 10;
    // A remainder of 3 needs a divisor of at least 4, and 0 would divide by zero in the loop, so
    // smaller intervals fall back to 10.
    if (interval < 4) interval = 10;
    FILE* data = std::fopen((path + ".kvd").c_str(), "wb");
    FILE* index = std::fopen((path + ".kvi").c_str(), "wb");
    if (!data || !index) {
        std::perror(path.c_str());
        return 1;
    }

    KvBase base;
    new_base_header(path.c_str(), base);
    uint8_t raw_base[KV_BASE_SIZE];
    encode_base(base, raw_base);
    // Takes up the header's space so that the frames can follow in one sequential pass. Offsets
    // are computed, not read back from the file, which needs KV_FIRST_FRAME to equal KV_BASE_SIZE.
    std::fwrite(raw_base, 1, KV_BASE_SIZE, data);  // rewritten at the end

    uint32_t fo = KV_FIRST_FRAME, prev = NULL_FRAME;
    for (uint32_t n = 1; n <= count; ++n) {
        bool spam = n % interval == 3;
        MsgHeader hdr;
        clear_header(hdr);
        std::snprintf(hdr.achFrom, sizeof hdr.achFrom, "%s", NAMES[rnd(8)]);
        std::snprintf(hdr.achTo, sizeof hdr.achTo, "%s", spam ? "Spam Bot" : NAMES[rnd(8)]);
        std::snprintf(hdr.achSubject, sizeof hdr.achSubject, "Re: %s %s", WORDS[rnd(30)], WORDS[rnd(30)]);
        hdr.naOrig = {2, 5020, uint16_t(n % 997), 0};
        hdr.naDest = {2, 5020, 1, 0};
        // Packed DOS date and time: years since 1980 from bit 9, month from bit 5, day below, hour
        // from bit 11. They agree with the text in achFtscDate.
        hdr.dsWritten = {uint16_t((44 << 9) | (3 << 5) | 15), uint16_t(12 << 11)};
        hdr.dsArrived = hdr.dsWritten;
        std::snprintf(hdr.achFtscDate, sizeof hdr.achFtscDate, "15 Mar 24  12:00:00");
        hdr.dwAttr = ATTR_UID;
        hdr.auidReplies[9] = n;  // the message's own uid, as the write path stores it

        std::string ctrl = "\x01MSGID: 2:5020/1 " + std::to_string(n) + "\x01PID: bench";
        // size() now counts the terminating NUL, and cbCtrl below relies on that.
        ctrl += '\0';
        std::string body = make_body(n, spam);

        KvFrame fr{};
        fr.dwFrameId = FRAME_ID;
        fr.cbMsg = uint32_t(MSG_HEADER_SIZE + ctrl.size() + body.size());
        fr.cbFrame = fr.cbMsg;
        fr.cbCtrl = uint32_t(ctrl.size());
        fr.wFrameType = FRAME_MSG;
        fr.foPrevFrame = prev;
        uint32_t next = fo + KV_FRAME_SIZE + fr.cbFrame;
        // The count is known in advance, so the last frame can end the chain without being patched
        // later.
        fr.foNextFrame = n == count ? NULL_FRAME : next;

        uint8_t raw_frame[KV_FRAME_SIZE], raw_hdr[MSG_HEADER_SIZE];
        encode_frame(fr, raw_frame);
        encode_header(hdr, raw_hdr);
        std::fwrite(raw_frame, 1, sizeof raw_frame, data);
        std::fwrite(raw_hdr, 1, sizeof raw_hdr, data);
        std::fwrite(ctrl.data(), 1, ctrl.size(), data);
        std::fwrite(body.data(), 1, body.size(), data);

        KvIndexRec rec{fo, n, kv_hash(hdr.achTo)};
        uint8_t raw_rec[KV_INDEX_REC_SIZE];
        encode_index_rec(rec, raw_rec);
        std::fwrite(raw_rec, 1, sizeof raw_rec, index);

        if (n == 1) base.foFirst = fo;
        base.foLast = fo;
        prev = fo;
        fo = next;
    }
    base.dwNumMsg = base.dwHighMsg = count;
    base.uidNext = count + 1;
    // fo has moved past the last frame here; with a count of 0 it is still KV_FIRST_FRAME.
    base.foEnd = fo;
    encode_base(base, raw_base);
    std::fseek(data, 0, SEEK_SET);
    std::fwrite(raw_base, 1, KV_BASE_SIZE, data);
    bool ok = std::fclose(data) == 0;
    // fclose stands first so that the index is closed even when closing the data file failed.
    ok = std::fclose(index) == 0 && ok;
    return ok ? 0 : 1;
}
