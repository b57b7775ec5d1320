// Text routines: owned copies, String operations, case-free search, file names.
#pragma once

#include <cstddef>

#include "support/object.h"

// White space: tab, line feed, vertical tab, form feed, carriage return, blank.
inline bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A new owned text holding the first `n` bytes of `text` and a NUL.
OwnedText copy_text(const char* text, size_t n);
// A new owned text `a` followed by `b`; either may be null; null when both are.
OwnedText concat_text(const char* a, const char* b);
// The first occurrence of `pattern` (not empty) in `text`, ignoring ASCII case; null if none.
const char* find_nocase(const char* text, const char* pattern);

// Gives `target` a copy of the text of `source` (no text if it has none).
void assign(String& target, const String& source);
// Gives `target` a copy of `text` (no text for null).
void set_text(String& target, const char* text);
// Appends `text` (null appends nothing) to the text of `target`.
void append_text(String& target, const char* text);
// A new String: the text of `source` followed by `text`.
String concat_string(const String& source, const char* text);
// `result` receives the printf-style formatting of `format` (at most 4095 characters).
void format_string(String& result, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Parts of a path for path_parts; the drive is always empty on this platform.
enum : unsigned {
    PATH_DRIVE = 1,
    PATH_DIR = 2,
    PATH_NAME = 4,
    PATH_EXT = 8,
};
// The selected parts of `path` joined again. The directory is everything up to
// and including the last '/'; the extension is the file name's last dot and
// what follows it.
PathName path_parts(const PathName& path, unsigned mask);
// True if `path` holds a text naming an existing regular file.
bool is_regular_file(const PathName& path);
