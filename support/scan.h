// Cursor routines for scanning a line in place. A cursor points into a
// NUL-terminated line; on success a routine moves it past what it consumed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/object.h"

const char* skip_space(const char*& cursor);
const char* skip_word(const char*& cursor);
// Number of leading bytes of `text` that are neither white space nor NUL.
size_t word_length(const char* text);

// A maximum of 0 means none; otherwise a word must be shorter than it.
bool take_word(const char*& cursor, String& word, size_t maximum = 0);
bool take_rest(const char*& cursor, String& rest, size_t maximum = 0);
OwnedText take_word_copy(const char*& cursor, size_t maximum = 0);
bool take_path(PathName& path, const char*& cursor);

// The keyword, in any ASCII case, followed by white space or the end of the
// text; the cursor then moves past it and the white space after it.
bool match_keyword(const char*& cursor, const char* keyword);
// The prefix, in any ASCII case; the cursor moves past the prefix only.
bool match_prefix(const char*& cursor, const char* prefix);

// Decimal digits only, value within [minimum, maximum]; on failure the cursor stays.
bool parse_uint(const char*& cursor, uint16_t& result, uint16_t minimum, uint16_t maximum);

// The value of a hex digit (either case), or -1 for any other byte.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Cuts trailing white space off `text` in place; returns it.
char* trim_right(char* text);
