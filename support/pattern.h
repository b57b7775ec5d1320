// Wildcard patterns for area tags: * ? [set] [!set] [^set] and backslash
// escapes; ASCII letters match in either case; anchored at both ends.
#pragma once

bool pattern_valid(const char* pattern);
// True if the whole `text` matches the whole `pattern`; false for a malformed pattern.
bool pattern_match(const char* pattern, const char* text);
