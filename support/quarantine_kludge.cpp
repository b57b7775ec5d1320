/*
 * Writes quarantine records and release marks as control lines and reads them back. A line is the
 * byte 0x01, a keyword and then name=value words, with values percent-encoded so that no space or
 * 0x01 inside one can split a word or a line. The find functions look only at the first line of
 * the control data, pass its words through each_pair to a handler that checks each field, and
 * succeed when the required fields were all seen. The span they report is what cut_kludge takes to
 * remove that line.
 */
#include "support/quarantine_kludge.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "support/scan.h"

namespace {

// Only the value is encoded, so `name` must hold no space and no '='.
void add_pair(std::string& line, const char* name, const std::string& raw) {
    line += ' ';
    line += name;
    line += '=';
    line += encode_value(raw);
}

// The first kludge of `ctrl` when it has the keyword `keyword`: its span,
// and the text after the keyword. False otherwise.
bool find_kludge(const char* ctrl, size_t length, const char* keyword, KludgeSpan& span, std::string_view& values) {
    // The data ends at `length` or at an earlier NUL, so it need not be terminated.
    const size_t end_of_ctrl = strnlen(ctrl, length);
    if (end_of_ctrl == 0 || ctrl[0] != '\x01') return false;
    size_t next = 1;
    while (next < end_of_ctrl && ctrl[next] != '\x01') ++next;
    const std::string_view kludge(ctrl + 1, next - 1);
    const size_t keyword_length = std::strlen(keyword);
    if (kludge.substr(0, keyword_length) != keyword) return false;
    // The span includes the leading 0x01 but not the one that starts the next line: "\x01AB\x01C"
    // gives {0, 3}.
    span = {0, next};
    values = kludge.substr(keyword_length);
    return true;
}

// Calls `take(name, decoded value)` for each "name=value" word of `values`;
// false when a word is not of that form or its value does not decode, or
// when `take` refuses.
template <typename Take>
bool each_pair(std::string_view values, Take take) {
    size_t at = 0;
    while (at < values.size()) {
        if (values[at] == ' ') {
            ++at;
            continue;
        }
        size_t end = values.find(' ', at);
        if (end == std::string_view::npos) end = values.size();
        const std::string_view word = values.substr(at, end - at);
        const size_t equals = word.find('=');
        // The first '=' splits the word and an empty name is refused. Further ones belong to the
        // value, which is why encode_value can leave '=' as it is.
        if (equals == std::string_view::npos || equals == 0) return false;
        std::string value;
        if (!decode_value(std::string(word.substr(equals + 1)), value)) return false;
        if (!take(word.substr(0, equals), value)) return false;
        at = end;
    }
    return true;
}

// A decimal number below 2^32 with nothing else in it.
bool parse_id(const std::string& text, uint32_t& id) {
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so the range test
    // can wait until after the loop. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint64_t(c - '0');
    }
    if (value > 0xFFFFFFFFu) return false;
    id = uint32_t(value);
    return true;
}

}  // namespace

std::string encode_value(const std::string& raw) {
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    // The bytes must be unsigned here: a negative char would shift to a negative index into
    // DIGITS.
    for (unsigned char c : raw) {
        // Escaping '%' itself keeps decoding unambiguous: a space becomes "%20" and '%' becomes
        // "%25".
        if (c > ' ' && c < 0x7F && c != '%') {
            out += char(c);
        } else {
            out += '%';
            out += DIGITS[c >> 4];
            out += DIGITS[c & 15];
        }
    }
    return out;
}

bool decode_value(const std::string& encoded, std::string& raw) {
    // Clearing first means `raw` must not be the same string as `encoded`. After a failure it
    // holds the part decoded so far.
    raw.clear();
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            raw += encoded[i];
            continue;
        }
        if (i + 2 >= encoded.size()) return false;  // '%' needs two digits after it
        const int high = hex_digit_value(encoded[i + 1]), low = hex_digit_value(encoded[i + 2]);
        if (high < 0 || low < 0) return false;
        raw += char(high * 16 + low);
        // Skips the two digits; the loop's own step skips the '%'.
        i += 2;
    }
    return true;
}

std::string format_stamp(const struct tm& when) {
    char text[96];  // room for any int in every field
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give "2024-01". A year of five
    // digits makes the text too long for is_stamp.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", when.tm_year + 1900, when.tm_mon + 1,
                  when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    return text;
}

bool is_stamp(const std::string& text) {
    if (text.size() != 19) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Nonzero at the five separator positions; everywhere else a digit is required, so the
        // std::stoi calls below cannot throw.
        const char sep = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : 0;
        if (sep ? c != sep : (c < '0' || c > '9')) return false;
    }
    const int month = std::stoi(text.substr(5, 2)), day = std::stoi(text.substr(8, 2));
    const int hour = std::stoi(text.substr(11, 2)), minute = std::stoi(text.substr(14, 2));
    const int second = std::stoi(text.substr(17, 2));
    // The day is not checked against the month's length, and second 60 leaves room for a leap
    // second.
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

std::string format_quarantine_kludge(const QuarantineRecord& record) {
    std::string line = std::string("\x01") + QUARANTINE_KEYWORD;
    add_pair(line, "area", record.area_tag);
    add_pair(line, "type", record.area_type);
    add_pair(line, "id", std::to_string(record.id));
    add_pair(line, "date", record.date);
    add_pair(line, "rule", record.rule_letters);
    add_pair(line, "text", record.rule_text);
    add_pair(line, "path", record.area_path);
    return line;
}

std::string format_release_kludge(const ReleaseMark& mark) {
    char seal[17];
    // Zero padding matters because find_release_kludge accepts a seal of exactly 16 digits; the
    // array adds one byte for the NUL.
    std::snprintf(seal, sizeof seal, "%016llx", static_cast<unsigned long long>(mark.seal));
    std::string line = std::string("\x01") + RELEASED_KEYWORD;
    add_pair(line, "date", mark.date);
    add_pair(line, "from", std::to_string(mark.from));
    add_pair(line, "seal", seal);
    return line;
}

bool find_quarantine_kludge(const char* ctrl, size_t length, QuarantineRecord& record, KludgeSpan& span) {
    std::string_view values;
    if (!ctrl || !find_kludge(ctrl, length, QUARANTINE_KEYWORD, span, values)) return false;
    // Starts from a blank record so that optional fields absent from this line do not keep old
    // values. The caller's record and span may thus be changed even when the result is false.
    record = QuarantineRecord{};
    bool have_area = false, have_type = false, have_id = false, have_date = false;
    const bool well_formed = each_pair(values, [&](std::string_view name, const std::string& value) {
        if (name == "area") {
            // The flag records presence, not content: an empty area value is accepted. A name
            // given twice keeps its last value.
            record.area_tag = value;
            have_area = true;
        } else if (name == "type") {
            record.area_type = value;
            have_type = value == "korvel" || value == "msg";
            // Returning false ends each_pair at once, so one bad value rejects the whole line.
            return have_type;
        } else if (name == "id") {
            have_id = parse_id(value, record.id);
            return have_id;
        } else if (name == "date") {
            record.date = value;
            have_date = is_stamp(value);
            return have_date;
        } else if (name == "rule") {
            record.rule_letters = value;
        } else if (name == "text") {
            record.rule_text = value;
        } else if (name == "path") {
            record.area_path = value;
        }
        // Names a later version may add are passed over.
        return true;
    });
    // The rule letters and rule text may be missing; the path may be neither missing nor empty.
    return well_formed && have_area && have_type && have_id && have_date && !record.area_path.empty();
}

bool find_release_kludge(const char* ctrl, size_t length, ReleaseMark& mark, KludgeSpan& span) {
    std::string_view values;
    if (!ctrl || !find_kludge(ctrl, length, RELEASED_KEYWORD, span, values)) return false;
    mark = ReleaseMark{};
    bool have_date = false, have_from = false, have_seal = false;
    const bool well_formed = each_pair(values, [&](std::string_view name, const std::string& value) {
        if (name == "date") {
            mark.date = value;
            have_date = is_stamp(value);
            return have_date;
        }
        if (name == "from") {
            have_from = parse_id(value, mark.from);
            return have_from;
        }
        if (name == "seal") {
            if (value.size() != 16) return false;
            uint64_t seal = 0;
            for (char c : value) {
                const int digit = hex_digit_value(c);
                if (digit < 0) return false;
                // Each digit pushes the earlier ones up by four bits, so the first ends up highest
                // and 16 digits fill the 64 bits exactly.
                seal = seal << 4 | uint64_t(digit);
            }
            mark.seal = seal;
            have_seal = true;
        }
        return true;
    });
    return well_formed && have_date && have_from && have_seal;
}

std::string cut_kludge(const std::string& ctrl, const KludgeSpan& span) {
    // An empty span, or one reaching past the end, leaves the text unchanged.
    if (span.begin >= span.end || span.end > ctrl.size()) return ctrl;
    return ctrl.substr(0, span.begin) + ctrl.substr(span.end);
}
