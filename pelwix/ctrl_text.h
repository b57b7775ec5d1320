// Text routines of the control-information code that the *.MSG driver
// uses too; internal to the library (not installed).
#pragma once

#include <cstdint>

// The first character of the n-th word (counted from 1) of `text`, words
// being runs of characters not in `delims`; null when there is none.
const char* nth_word(const char* text, const char* delims, unsigned n);

// First occurrence of `pattern` in `text`, ASCII letters compared without
// case; characters of a double-byte pair never match. Null when none or when
// `text` is null; an empty pattern matches at the start.
const char* find_text_nocase(const char* text, const char* pattern);

// Decimal value as a C decimal conversion reads it (leading white space,
// optional sign, digits), cut to 16 bits.
uint16_t dec_value16(const char* text);
