/*
 * Builds JSON by appending to a string. append_json_string walks the bytes, copying valid
 * multi-byte sequences whole and escaping what JSON or broken encoding requires. JsonObject writes
 * each field as key() followed by its value, so its text lacks only the closing brace until
 * close().
 */
#include "app/json_text.h"

namespace {

const char HEX[] = "0123456789abcdef";

void append_u00(std::string& out, unsigned char byte) {
    out += "\\u00";
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence of two or more bytes that starts at
// `at` (`left` bytes remain), or 0 when none starts there. The second byte's
// range rules out overlong forms, surrogates and code points above U+10FFFF.
size_t multibyte_length(const unsigned char* at, size_t left) {
    const unsigned char lead = at[0];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 9F BF would be U+07FF, which fits in two bytes.
        if (lead == 0xE0) low = 0xA0;
        // ED A0 80 would be U+D800, the first surrogate.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        // F4 90 80 80 would be U+110000, just past the last code point.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text is refused without
    // reading beyond it.
    if (left < length || at[1] < low || at[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!is_continuation(at[i])) return 0;
    return length;
}

}  // namespace

void append_json_string(std::string& out, const char* text, size_t length) {
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    const auto* const end = at + length;
    out += '"';
    while (at < end) {
        const unsigned char byte = *at;
        if (byte >= 0x80) {
            const size_t sequence = multibyte_length(at, size_t(end - at));
            if (sequence == 0) {
                append_u00(out, byte);
                ++at;
            } else {
                out.append(reinterpret_cast<const char*>(at), sequence);
                at += sequence;
            }
            continue;
        }
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (byte < 0x20) {
                    append_u00(out, byte);
                } else {
                    out += char(byte);
                }
        }
        ++at;
    }
    out += '"';
}

void JsonObject::key(const char* name) {
    if (!first_) text_ += ',';
    first_ = false;
    text_ += '"';
    text_ += name;
    text_ += "\":";
}

JsonObject& JsonObject::add(const char* name, const char* text, size_t length) {
    key(name);
    append_json_string(text_, text, length);
    return *this;
}

JsonObject& JsonObject::add(const char* name, uint64_t number) {
    key(name);
    text_ += std::to_string(number);
    return *this;
}

JsonObject& JsonObject::add_bool(const char* name, bool value) {
    key(name);
    text_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::add_null(const char* name) {
    key(name);
    text_ += "null";
    return *this;
}

JsonObject& JsonObject::add_raw(const char* name, const std::string& json) {
    key(name);
    text_ += json;
    return *this;
}

const std::string& JsonObject::close() {
    // The flag lets close() be called again without adding a second brace.
    if (!closed_) text_ += '}';
    closed_ = true;
    return text_;
}
