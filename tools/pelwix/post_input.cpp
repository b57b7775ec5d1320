/*
 * Merges the header lines of the input with the command-line options into one set of text values,
 * then checks and converts them into the stored header, the packed control information and the
 * body. An option replaces the header line of the same field, while kludges from both sources add
 * up. The order of the steps matters: the body starts where the header reading stopped, and the
 * destination falls back on the origin parsed before it. The first wrong value ends the work, and
 * the output is filled along the way, so it is complete only when the result is true.
 */
#include "tools/pelwix/post_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/pelwix/msg_format.h"

namespace {

// Changes A to Z only, whatever the locale; other bytes pass unchanged.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool has_control(const std::string& s) {
    // The loop variable is unsigned on purpose: as a signed char, a byte from 0x80 up would be
    // negative and count as a control character.
    for (unsigned char c : s) {
        if (c < 32 || c == 127) return true;
    }
    return false;
}

// Copies a name or subject into its fixed header field, refusing what would
// not fit or what would break the stored line structure.
bool set_text_field(char* field, size_t size, const std::string& value, const char* what, std::string& error) {
    // The field must keep room for a final NUL, so a field of 36 bytes takes at most 35.
    if (value.size() >= size) {
        error = std::string(what) + " is longer than " + std::to_string(size - 1) + " characters";
        return false;
    }
    if (has_control(value)) {
        error = std::string(what) + " holds a control character";
        return false;
    }
    // Clearing the whole field first supplies the NUL after the value and leaves no old bytes
    // behind it.
    std::memset(field, 0, size);
    std::memcpy(field, value.data(), value.size());
    return true;
}

// The defaults hold until a header line or an option replaces them, even with an empty value. For
// orig, dest, date and attr, empty means not given.
struct Fields {
    std::string from = "Sysop", to = "All", subject, orig, dest, date, attr;
    std::vector<std::string> kludges;
};

// Reads "Name: value" lines up to the first empty line; `pos` ends at the body.
bool read_header_lines(const std::string& input, size_t& pos, Fields& f, std::string& error) {
    int line_no = 0;
    while (pos < input.size()) {
        size_t end = input.find('\n', pos);
        std::string line = input.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? input.size() : end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // `pos` is already past this line, so the body starts right after it. A line of blanks is
        // not empty and fails below for want of a colon.
        if (line.empty()) return true;
        // Only the first colon splits the line, so "Orig: 2:5/6" gives the name "orig" and the
        // value "2:5/6".
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            error = "input line " + std::to_string(line_no) + ": header line without ':'";
            return false;
        }
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        // A repeated header replaces the earlier value; only kludge lines collect, in input order.
        if (name == "from") f.from = value;
        else if (name == "to") f.to = value;
        else if (name == "subject") f.subject = value;
        else if (name == "orig") f.orig = value;
        else if (name == "dest") f.dest = value;
        else if (name == "date") f.date = value;
        else if (name == "attr") f.attr = value;
        else if (name == "kludge") f.kludges.push_back(value);
        else {
            error = "input line " + std::to_string(line_no) + ": unknown header '" + name + "'";
            return false;
        }
    }
    // The input ended without an empty line: the headers count and the body is empty.
    return true;
}

// Each kludge starts with a 0x01 byte and has no end mark of its own, so a control character
// inside the text could start another one or cut the list short.
bool add_kludge(std::string& ctrl, const std::string& text, std::string& error) {
    if (text.empty() || has_control(text)) {
        error = "kludge '" + text + "' is empty or holds a control character";
        return false;
    }
    ctrl += '\x01';
    ctrl += text;
    return true;
}

}  // namespace

namespace {

const char STANDARD_INPUT[] = "standard input";

// Where a field's value came from: its option when given on the command line,
// else the header lines of standard input.
std::string source_of(bool on_command_line, char option) {
    return on_command_line ? std::string("option -") + option : STANDARD_INPUT;
}

}  // namespace

bool build_post_message(const PostOptions& opts, const std::string& input, uint16_t default_zone,
                        const struct tm& now, PostMessage& out, PostError& error) {
    auto fail = [&error](std::string source, std::string reason) {
        error.source = std::move(source);
        error.reason = std::move(reason);
        return false;
    };
    Fields f;
    size_t body_start = 0;
    std::string reason;
    if (opts.headers && !read_header_lines(input, body_start, f, reason)) return fail(STANDARD_INPUT, reason);
    // Kludges of the options are appended after those of the input, so an index from this count up
    // came from -K. With two from the input, index 2 is the first option.
    const size_t input_kludges = f.kludges.size();
    // The flags decide, not the texts, so an option given as empty text still overrides the header
    // line.
    if (opts.has_from) f.from = opts.from;
    if (opts.has_to) f.to = opts.to;
    if (opts.has_subject) f.subject = opts.subject;
    if (opts.has_orig) f.orig = opts.orig;
    if (opts.has_dest) f.dest = opts.dest;
    if (opts.has_date) f.date = opts.date;
    if (opts.has_attr) f.attr = opts.attr;
    f.kludges.insert(f.kludges.end(), opts.kludges.begin(), opts.kludges.end());

    MsgHeader& h = out.hdr;
    clear_header(h);
    if (!set_text_field(h.achFrom, sizeof h.achFrom, f.from, "from name", reason)) {
        return fail(source_of(opts.has_from, 'f'), reason);
    }
    if (!set_text_field(h.achTo, sizeof h.achTo, f.to, "to name", reason)) {
        return fail(source_of(opts.has_to, 't'), reason);
    }
    if (!set_text_field(h.achSubject, sizeof h.achSubject, f.subject, "subject", reason)) {
        return fail(source_of(opts.has_subject, 's'), reason);
    }

    NetAddr orig{default_zone, 0, 0, 0};
    if (!f.orig.empty() && !parse_addr(f.orig, default_zone, orig)) {
        return fail(source_of(opts.has_orig, 'o'), "bad origin address '" + f.orig + "' (zone:net/node.point)");
    }
    // Without a destination the message goes to the origin's node with the point dropped: from
    // 2:5/6.7 to 2:5/6.
    NetAddr dest{orig.wZone, orig.wNet, orig.wNode, 0};
    if (!f.dest.empty() && !parse_addr(f.dest, default_zone, dest)) {
        return fail(source_of(opts.has_dest, 'd'),
                    "bad destination address '" + f.dest + "' (zone:net/node.point)");
    }
    h.naOrig = orig;
    h.naDest = dest;

    h.dsArrived = stamp_from_tm(now);
    h.dsWritten = h.dsArrived;
    if (!f.date.empty() && !parse_ftsc(f.date, h.dsWritten)) {
        return fail(source_of(opts.has_date, 'D'), "bad date '" + f.date + "' (dd Mon yy  hh:mm:ss)");
    }
    // Built from the stamp and not copied from the input, so text and stamp agree. The text has 19
    // characters, and the copy takes its NUL along.
    std::string date_text = format_ftsc(h.dsWritten);
    std::memcpy(h.achFtscDate, date_text.c_str(), date_text.size() + 1);

    if (!f.attr.empty()) {
        // strtoul reports overflow through errno but never clears it. Base 0 lets "257", "0x101"
        // and "0401" all mean the same word.
        errno = 0;
        char* end = nullptr;
        unsigned long attr = std::strtoul(f.attr.c_str(), &end, 0);
        // strtoul accepts a minus sign and wraps the value around, hence the look at the first
        // character; `*end` catches text after the number.
        if (errno || *end || attr > 0xFFFF || f.attr[0] == '-') {
            return fail(source_of(opts.has_attr, 'a'), "bad attribute word '" + f.attr + "' (0 to 0xffff)");
        }
        h.dwAttr = uint32_t(attr);
    }

    out.ctrl.clear();
    if (!opts.echo_tag.empty()) {
        if (opts.echo_tag.find_first_of(" \t") != std::string::npos ||
            !add_kludge(out.ctrl, "AREA:" + opts.echo_tag, reason)) {
            return fail("option -e", "bad echo tag '" + opts.echo_tag + "'");
        }
    }
    for (size_t i = 0; i < f.kludges.size(); ++i) {
        if (!add_kludge(out.ctrl, f.kludges[i], reason)) return fail(source_of(i >= input_kludges, 'K'), reason);
    }
    // This NUL counts in the string's size and so in the limit below. Without any kludge the
    // control information stays entirely empty.
    if (!out.ctrl.empty()) out.ctrl += '\0';
    if (out.ctrl.size() > MAX_BODY) {
        // The limit applies to the sum, so every source that contributed is named, as in "standard
        // input and option -K".
        std::string source = input_kludges ? STANDARD_INPUT : "";
        if (!opts.kludges.empty()) source += std::string(source.empty() ? "" : " and ") + "option -K";
        if (!opts.echo_tag.empty()) source += std::string(source.empty() ? "" : " and ") + "option -e";
        return fail(source, "kludge lines too long");
    }

    // FidoNet bodies end their lines with CR alone.
    out.text.clear();
    // A CR is dropped only when LF follows, and the LF then becomes the CR: "a\r\nb\nc" turns into
    // "a\rb\rc". A lone CR stays.
    for (size_t i = body_start; i < input.size(); ++i) {
        char c = input[i];
        if (c == '\0') return fail(STANDARD_INPUT, "body holds a NUL byte");
        if (c == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
        out.text += c == '\n' ? '\r' : c;
    }
    out.text += '\0';
    // The NUL is already included: 64999 bytes of body pass, 65000 do not.
    if (out.text.size() > MAX_BODY) {
        return fail(STANDARD_INPUT, "body of " + std::to_string(out.text.size() - 1) +
                                        " bytes is too long: the filter searches at most " +
                                        std::to_string(MAX_BODY) + " bytes, final NUL included");
    }
    return true;
}
