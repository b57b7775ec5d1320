/*
 * Parses JSON text into a tree of JsonValue nodes and looks up object members by key. parse_json
 * runs one Reader over the text; its methods descend recursively and share a single offset, each
 * starting on the first character of its item and leaving the offset just past the last. A failure
 * returns false through the whole chain, and the first reason recorded is the one reported.
 * Lookups walk the members in text order, so the first of two equal keys wins.
 */
#include "testutil/json_value.h"

#include <cstdint>
#include <cstdlib>

namespace {

class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    // White space may surround the value but nothing else may follow: "1 2" fails at offset 2.
    bool document(JsonValue& value) {
        space();
        if (!parse(value, 0)) return false;
        space();
        return at_ == text_.size() || fail("text after the value");
    }
    const std::string& error() const { return error_; }

private:
    // Keeps only the first reason, because callers may add a broader one on the way out: a broken
    // escape inside a key is reported as such and not as "object key expected".
    bool fail(const char* why) {
        if (error_.empty()) error_ = std::string(why) + " at offset " + std::to_string(at_);
        return false;
    }
    // The cast keeps bytes from 0x80 up positive, so -1 can only mean the end; a NUL inside the
    // text is 0 and stays distinct from it.
    int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
    void space() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
    }
    // Does not look at what follows the word: in "truex" the "x" is left for the caller to refuse.
    bool literal(const char* word) {
        for (size_t i = 0; word[i]; ++i, ++at_)
            if (peek() != static_cast<unsigned char>(word[i])) return fail("bad literal");
        return true;
    }

    bool parse(JsonValue& value, int depth) {
        // Bounds the recursion, and with it the stack, for deeply nested input. The outermost
        // value has depth 0, so a value inside 65 brackets is refused.
        if (depth > 64) return fail("nesting too deep");
        switch (peek()) {
            case '{': return object(value, depth);
            case '[': return array(value, depth);
            case '"': value.type = JsonValue::Type::string; return string(value.string);
            case 't': value.type = JsonValue::Type::boolean; value.boolean = true; return literal("true");
            case 'f': value.type = JsonValue::Type::boolean; value.boolean = false; return literal("false");
            case 'n': value.type = JsonValue::Type::null; return literal("null");
            // Also takes the end of the text and stray characters, which number refuses with
            // "value expected".
            default: return number(value);
        }
    }

    bool object(JsonValue& value, int depth) {
        value.type = JsonValue::Type::object;
        ++at_;
        space();
        // An empty object is accepted only here, right after the brace. After a comma the loop
        // insists on a key, so a trailing comma fails.
        if (peek() == '}') return ++at_, true;
        for (;;) {
            std::string key;
            space();
            if (peek() != '"' || !string(key)) return fail("object key expected");
            space();
            if (peek() != ':') return fail("':' expected");
            ++at_;
            space();
            JsonValue member;
            if (!parse(member, depth + 1)) return false;
            // Equal keys are all kept; nothing is replaced.
            value.object.emplace_back(std::move(key), std::move(member));
            space();
            if (peek() == '}') return ++at_, true;
            if (peek() != ',') return fail("',' or '}' expected");
            ++at_;
        }
    }

    bool array(JsonValue& value, int depth) {
        value.type = JsonValue::Type::array;
        ++at_;
        space();
        // As with objects, the empty form is recognized only here: in "[1,]" the bracket reaches
        // parse as a value and fails.
        if (peek() == ']') return ++at_, true;
        for (;;) {
            space();
            JsonValue element;
            if (!parse(element, depth + 1)) return false;
            value.array.push_back(std::move(element));
            space();
            if (peek() == ']') return ++at_, true;
            if (peek() != ',') return fail("',' or ']' expected");
            ++at_;
        }
    }

    // Needs at least one digit and records no reason itself, so that number can name the place
    // where digits are lacking.
    bool digits() {
        if (peek() < '0' || peek() > '9') return false;
        while (peek() >= '0' && peek() <= '9') ++at_;
        return true;
    }

    bool number(JsonValue& value) {
        const size_t start = at_;
        if (peek() == '-') ++at_;
        // A leading zero stands alone: "01" ends after the 0, and the 1 is then refused by the
        // caller.
        if (peek() == '0') {
            ++at_;
        } else if (!digits()) {
            return fail("value expected");
        }
        if (peek() == '.') {
            ++at_;
            if (!digits()) return fail("digits expected after '.'");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!digits()) return fail("digits expected in exponent");
        }
        value.type = JsonValue::Type::number;
        // The checked characters are copied out so that strtod sees only them and cannot read on
        // in its own wider syntax, such as hex. A number too large for a double, such as 1e999,
        // becomes infinity.
        value.number = std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
        return true;
    }

    // Expects a code point whose surrogates are already resolved. U+20AC takes the three-byte
    // branch and gives E2 82 AC.
    static void put_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    // Starts on the first digit and ends just past the fourth: "00e9" gives 233. The end of the
    // text yields -1, fits no range and fails.
    bool hex4(uint32_t& cp) {
        cp = 0;
        for (int i = 0; i < 4; ++i, ++at_) {
            const int c = peek();
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) return fail("four hex digits expected");
            cp = cp * 16 + uint32_t(digit);
        }
        return true;
    }

    // One raw UTF-8 character, decoded and checked: the shortest form, no
    // surrogate, nothing above U+10FFFF.
    bool raw_char(std::string& out) {
        const int lead = peek();
        // count is the number of continuation bytes the lead byte announces; -1 marks 0x80 to
        // 0xBF, which cannot begin a character.
        int count = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : lead >= 0x80 ? -1 : 0;
        if (count < 0 || lead > 0xF7) return fail("invalid UTF-8 lead byte");
        // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for one, two or three
        // continuation bytes. For ASCII it drops a bit, which does not matter: cp serves only the
        // checks below, and the output is copied from the text.
        uint32_t cp = uint32_t(lead) & (0x3F >> count);
        const size_t start = at_++;
        for (int i = 0; i < count; ++i, ++at_) {
            if ((peek() & 0xC0) != 0x80 || peek() < 0) return fail("invalid UTF-8 continuation");
            cp = (cp << 6) | (uint32_t(peek()) & 0x3F);
        }
        static const uint32_t SHORTEST[] = {0, 0x80, 0x800, 0x10000};
        // Indexed by count, the smallest code point that needs that many bytes. C0 80 decodes to
        // 0, below 0x80, and is refused.
        if (cp < SHORTEST[count]) return fail("overlong UTF-8 form");
        if (cp >= 0xD800 && cp <= 0xDFFF) return fail("UTF-8 surrogate");
        if (cp > 0x10FFFF) return fail("UTF-8 above U+10FFFF");
        out.append(text_, start, at_ - start);
        return true;
    }

    // Must be called on the opening quote. It appends to out without clearing it, so callers pass
    // an empty string.
    bool string(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            const int c = peek();
            if (c < 0) return fail("unterminated string");
            if (c == '"') return ++at_, true;
            if (c < 0x20) return fail("raw control character in string");
            if (c != '\\') {
                if (!raw_char(out)) return false;
                continue;
            }
            ++at_;
            const int e = peek();
            ++at_;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    // A low half is valid only behind a high one, where the branch below consumes
                    // it.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low = 0;
                        if (peek() != '\\') return fail("lone high surrogate");
                        ++at_;
                        if (peek() != 'u') return fail("lone high surrogate");
                        ++at_;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail("bad surrogate pair");
                        // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                        // 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    return fail("unknown escape");
            }
        }
    }

    // A reference, so the text must outlive the Reader; parse_json keeps its Reader local for that
    // reason.
    const std::string& text_;
    size_t at_ = 0;
    std::string error_;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& key) const {
    // One shared value answers for missing keys. The returned reference stays valid, and lookups
    // can be chained through a key that is not there.
    static const JsonValue NONE;
    for (const auto& member : object)
        if (member.first == key) return member.second;
    return NONE;
}

// Tells a missing key from a present one, which operator[] alone cannot do when the member equals
// a default value.
bool JsonValue::has(const std::string& key) const {
    for (const auto& member : object)
        if (member.first == key) return true;
    return false;
}

bool parse_json(const std::string& text, JsonValue& value, std::string* error) {
    Reader reader(text);
    // Drops what the caller's value held before. After a failure it may contain the part read up
    // to the fault, so only a true result makes it usable.
    value = JsonValue{};
    const bool ok = reader.document(value);
    if (!ok && error) *error = reader.error();
    return ok;
}
