/*
 * Takes words, keywords and numbers off a NUL-terminated line, moving the caller's cursor as it
 * goes. The take routines copy through take_bytes, while match_keyword and parse_uint work on a
 * cursor of their own and store it back only on success. A caller can thus try one form after
 * another at the same place.
 */
#include "support/scan.h"

#include <cstring>

#include "support/text.h"

const char* skip_space(const char*& cursor) {
    while (is_white(*cursor)) ++cursor;
    return cursor;
}

const char* skip_word(const char*& cursor) {
    while (*cursor && !is_white(*cursor)) ++cursor;
    return cursor;
}

size_t word_length(const char* text) {
    size_t n = 0;
    while (text[n] && !is_white(text[n])) ++n;
    return n;
}

namespace {

// Takes `n` bytes at the cursor, if there are any and they fit under `maximum`.
OwnedText take_bytes(const char*& cursor, size_t n, size_t maximum) {
    // The maximum leaves room for a NUL: with 8, a word of 7 bytes is taken and one of 8 refused,
    // the cursor unmoved.
    if (n == 0 || (maximum != 0 && n >= maximum)) return nullptr;
    OwnedText copy = copy_text(cursor, n);
    cursor += n;
    return copy;
}

}  // namespace

OwnedText take_word_copy(const char*& cursor, size_t maximum) {
    OwnedText word = take_bytes(cursor, word_length(cursor), maximum);
    // Leaves the cursor on the next word, because a take that starts on white space finds no word
    // and fails.
    if (word) skip_space(cursor);
    return word;
}

bool take_word(const char*& cursor, String& word, size_t maximum) {
    word.clear();
    word.adopt(take_word_copy(cursor, maximum));
    return word.has_text();
}

bool take_rest(const char*& cursor, String& rest, size_t maximum) {
    rest.clear();
    rest.adopt(take_bytes(cursor, std::strlen(cursor), maximum));
    return rest.has_text();
}

bool take_path(PathName& path, const char*& cursor) { return take_word(cursor, path); }

bool match_prefix(const char*& cursor, const char* prefix) {
    size_t n = std::strlen(prefix);
    for (size_t i = 0; i < n; ++i) {
        // A text that ends early fails here too: its NUL never equals a prefix byte.
        if (fold_case(cursor[i]) != fold_case(prefix[i])) return false;
    }
    cursor += n;
    return true;
}

bool match_keyword(const char*& cursor, const char* keyword) {
    const char* at = cursor;
    if (!match_prefix(at, keyword)) return false;
    // Without this, "echoareas" would match the keyword "echoarea".
    if (*at && !is_white(*at)) return false;
    cursor = at;
    skip_space(cursor);
    return true;
}

bool parse_uint(const char*& cursor, uint16_t& result, uint16_t minimum, uint16_t maximum) {
    result = 0;
    const char* at = cursor;
    if (*at < '0' || *at > '9') return false;
    uint32_t value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        value = value * 10 + uint32_t(*at - '0');
        // Checked after each digit, so the 32-bit value cannot overflow. On failure `result` keeps
        // the digits so far: "70000" leaves 7000.
        if (value > 65535) return false;
        result = uint16_t(value);
    }
    if (value < minimum || value > maximum) return false;
    cursor = at;
    return true;
}

char* trim_right(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && is_white(text[n - 1])) --n;
    text[n] = '\0';
    return text;
}
