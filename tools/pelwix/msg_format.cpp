/*
 * Turns message data into printable text and reads addresses and dates back into the library's
 * structures. Text from messages passes byte by byte through append_visible, which escapes
 * whatever is not printable ASCII; the body version lets line ends and tabs through. The two
 * parsers walk a string with take_number and take_char, which advance a common position, and fill
 * their output only when the whole text fits. Dates are kept as packed DOS stamps, with years from
 * 1980 and seconds in steps of two.
 */
#include "tools/pelwix/msg_format.h"

#include <cstdio>
#include <cstring>

namespace {

const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gives byte 1 as ^A, 27 as ^[ and 0xE4 as \xe4. The parameter must stay unsigned: as a signed
// char, bytes from 128 up would be negative and fall into the first branch.
void append_visible(std::string& out, unsigned char c) {
    if (c < 32) {
        out += '^';
        out += char('@' + c);
    } else if (c == 127) {
        out += "^?";
    } else if (c >= 128) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    } else {
        out += char(c);
    }
}

// A decimal number of 1 to 5 digits up to 65535 at text[pos]; advances pos.
bool take_number(const std::string& text, size_t& pos, uint16_t& out) {
    size_t start = pos;
    unsigned long value = 0;
    // Stops after a sixth digit, which is enough to refuse the number and keeps value far from
    // overflow; "000001" is refused for its length. After a failure pos may have moved, so callers
    // give up.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6) {
        value = value * 10 + unsigned(text[pos] - '0');
        ++pos;
    }
    if (pos == start || pos - start > 5 || value > 65535) return false;
    out = uint16_t(value);
    return true;
}

// Leaves pos alone when the character is not there, so it also serves for optional parts.
bool take_char(const std::string& text, size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

}  // namespace

std::string visible_field(const std::string& text) {
    std::string out;
    for (unsigned char c : text) append_visible(out, c);
    return out;
}

std::string visible_body(const std::string& body) {
    std::string out;
    for (size_t i = 0; i < body.size() && body[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        // CR, LF and CR LF each count as one line end.
        if (c == '\r') {
            out += '\n';
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += '\n';
        } else if (c == '\t') {
            out += '\t';
        } else {
            append_visible(out, c);
        }
    }
    return out;
}

std::string kludge_lines(const std::string& ctrl) {
    std::string out;
    size_t pos = 0;
    while (pos < ctrl.size()) {
        // A \x01 starts each line and is skipped here; two in a row give an empty text, which is
        // not printed. "\x01MSGID: x\x01AREA:T" gives the lines "^AMSGID: x" and "AREA:T".
        if (ctrl[pos] == '\x01') ++pos;
        size_t end = ctrl.find('\x01', pos);
        if (end == std::string::npos) end = ctrl.size();
        std::string text = ctrl.substr(pos, end - pos);
        if (!text.empty()) {
            if (text.compare(0, 5, "AREA:") != 0) out += "^A";
            out += visible_field(text);
            out += '\n';
        }
        pos = end;
    }
    return out;
}

std::string format_addr(const NetAddr& addr) {
    std::string out = std::to_string(addr.wZone) + ":" + std::to_string(addr.wNet) + "/" +
                      std::to_string(addr.wNode);
    if (addr.wPoint) {
        out += '.';
        out += std::to_string(addr.wPoint);
    }
    return out;
}

bool parse_addr(const std::string& text, uint16_t default_zone, NetAddr& out) {
    NetAddr addr{};
    size_t pos = 0;
    uint16_t first = 0;
    if (!take_number(text, pos, first)) return false;
    // Only the next character tells whether the first number was a zone: 2:280/1.5 has zone 2 and
    // net 280, while 280/1 has net 280 and takes the default zone.
    if (take_char(text, pos, ':')) {
        addr.wZone = first;
        if (!take_number(text, pos, addr.wNet)) return false;
    } else {
        addr.wZone = default_zone;
        addr.wNet = first;
    }
    if (!take_char(text, pos, '/') || !take_number(text, pos, addr.wNode)) return false;
    if (take_char(text, pos, '.') && !take_number(text, pos, addr.wPoint)) return false;
    if (pos != text.size()) return false;
    out = addr;
    return true;
}

std::string format_stamp_iso(const DosStamp& ds) {
    // No date: a stamp without a day, or one in 1980, which the library
    // gives a message whose date cannot be read (*.MSG) or was never set.
    unsigned day = ds.wDate & 31u;
    if (day == 0 || (ds.wDate >> 9) == 0) return "-";
    char buf[32];
    // A wDate of 0x506F is 2020-03-15: year field 40, month 3, day 15. A wTime of 0x645C is
    // 12:34:56, with 28 stored for the seconds.
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + ((ds.wDate >> 9) & 127u),
                  (ds.wDate >> 5) & 15u, day, (ds.wTime >> 11) & 31u, (ds.wTime >> 5) & 63u,
                  (ds.wTime & 31u) * 2);
    return buf;
}

std::string format_ftsc(const DosStamp& ds) {
    unsigned month = (ds.wDate >> 5) & 15u;
    char buf[40];
    // An impossible month is shown as Jan, which keeps the index inside MONTHS.
    std::snprintf(buf, sizeof buf, "%02u %s %02u  %02u:%02u:%02u", ds.wDate & 31u,
                  MONTHS[month >= 1 && month <= 12 ? month - 1 : 0], (80u + ((ds.wDate >> 9) & 127u)) % 100,
                  (ds.wTime >> 11) & 31u, (ds.wTime >> 5) & 63u, (ds.wTime & 31u) * 2);
    return buf;
}

DosStamp stamp_from_tm(const struct tm& tm) {
    // tm_year counts from 1900, so 120 becomes 40 for 2020; a year before 1980 becomes 0.
    unsigned year_field = tm.tm_year >= 80 ? unsigned(tm.tm_year - 80) & 127u : 0;
    DosStamp ds;
    ds.wDate = uint16_t((unsigned(tm.tm_mday) & 31u) | ((unsigned(tm.tm_mon + 1) & 15u) << 5) | (year_field << 9));
    ds.wTime = uint16_t(((unsigned(tm.tm_sec) / 2) & 31u) | ((unsigned(tm.tm_min) & 63u) << 5) |
                        ((unsigned(tm.tm_hour) & 31u) << 11));
    return ds;
}

bool parse_ftsc(const std::string& text, DosStamp& out) {
    size_t pos = 0;
    uint16_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!take_number(text, pos, day) || !take_char(text, pos, ' ')) return false;
    int month = -1;
    for (int i = 0; i < 12; ++i) {
        if (text.compare(pos, 3, MONTHS[i]) == 0) month = i;
    }
    if (month < 0) return false;
    pos += 3;
    if (!take_char(text, pos, ' ') || !take_number(text, pos, year) || !take_char(text, pos, ' ')) return false;
    // format_ftsc writes two spaces here; one or more are taken.
    while (take_char(text, pos, ' ')) {
    }
    if (!take_number(text, pos, hour) || !take_char(text, pos, ':') || !take_number(text, pos, minute) ||
        !take_char(text, pos, ':') || !take_number(text, pos, second) || pos != text.size()) {
        return false;
    }
    if (day < 1 || day > 31 || year > 99 || hour > 23 || minute > 59 || second > 59) return false;
    struct tm tm{};
    tm.tm_mday = day;
    tm.tm_mon = month;
    // Two-digit years from 80 up are 1980 to 1999, the others 2000 to 2079: 05 becomes tm_year
    // 105.
    tm.tm_year = year >= 80 ? year : year + 100;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    out = stamp_from_tm(tm);
    return true;
}

std::string attr_names(uint32_t attr) {
    static const char* const names[16] = {
        "private",        "crash",          "received",     "sent",
        "file attached",  "in transit",     "orphan",       "kill/sent",
        "local",          "hold",           "bit 10",       "file request",
        "receipt wanted", "is receipt",     "audit wanted", "file update request",
    };
    std::string out;
    // Bits above 15 add no name, and 0 gives an empty string, which print_message tests.
    for (int bit = 0; bit < 16; ++bit) {
        if (attr & (1u << bit)) {
            if (!out.empty()) out += ", ";
            out += names[bit];
        }
    }
    return out;
}
