#include "support/pattern.h"

#include <utility>

#include "support/object.h"

namespace {

// Sets compare bytes as signed 8-bit values.
int signed_byte(char c) { return static_cast<signed char>(c); }

// One member of a set at `p`: an optional backslash and a character, and,
// when a '-' follows, the upper end of a range (not an unescaped ']'): again
// an optional backslash and a character. Fills the two ends, case-folded and
// in order; returns the position after the member, or null when the pattern
// ends inside it.
const char* read_member(const char* p, int& low, int& high) {
    if (*p == '\\') ++p;
    if (*p == '\0') return nullptr;
    low = high = signed_byte(fold_case(*p++));
    if (*p == '-') {
        ++p;
        if (*p == '\0' || *p == ']') return nullptr;
        if (*p == '\\') ++p;
        if (*p == '\0') return nullptr;
        high = signed_byte(fold_case(*p++));
    }
    if (low > high) std::swap(low, high);
    return p;
}

// Reads the set whose '[' is at `p`: an optional negation mark ('!' or '^'),
// then members up to the closing ']'. Only a negated set may name no member.
// Tells whether `c` is in the set (with negation applied) and returns the
// position after the ']', or null when the set is malformed. The validator
// and the matcher both read sets here, so they cannot disagree on where a
// set ends.
const char* read_set(const char* p, char c, bool& matched) {
    ++p;
    bool negated = false;
    if (*p == '!' || *p == '^') {
        negated = true;
        ++p;
    } else if (*p == ']') {
        return nullptr;
    }
    const int folded = signed_byte(fold_case(c));
    bool in_set = false;
    while (*p != ']') {
        int low = 0, high = 0;
        p = read_member(p, low, high);
        if (!p) return nullptr;
        if (folded >= low && folded <= high) in_set = true;
    }
    matched = in_set != negated;
    return p + 1;
}

// The position after the pattern element at `p` (not '*' and not the end),
// or null when the element is malformed. `c` is tested against it and
// `matched` tells the result; for a NUL `c` the result is meaningless.
const char* read_element(const char* p, char c, bool& matched) {
    if (*p == '?') {
        matched = true;
        return p + 1;
    }
    if (*p == '[') return read_set(p, c, matched);
    if (*p == '\\') {
        ++p;
        if (*p == '\0') return nullptr;
    }
    matched = fold_case(*p) == fold_case(c);
    return p + 1;
}

}  // namespace

bool pattern_valid(const char* pattern) {
    const char* p = pattern;
    bool unused = false;
    while (*p) {
        p = *p == '*' ? p + 1 : read_element(p, 'x', unused);
        if (!p) return false;
    }
    return true;
}

namespace {

// Matches one non-star element of a valid pattern at `p` against `c` (not
// NUL); returns the position after the element on a match, otherwise null.
const char* match_element(const char* p, char c) {
    bool matched = false;
    const char* next = read_element(p, c, matched);
    return matched ? next : nullptr;
}

}  // namespace

bool pattern_match(const char* pattern, const char* text) {
    if (!pattern_valid(pattern)) return false;
    // Every element other than '*' consumes exactly one character, so the
    // latest '*' is the only one worth backtracking to: on a mismatch it takes
    // one more character. This gives the result of trying every split, in
    // linear passes.
    const char* p = pattern;
    const char* t = text;
    const char* star_rest = nullptr;  // pattern after the latest run of '*'
    const char* star_text = nullptr;  // where that run's next attempt starts
    for (;;) {
        if (*p == '*') {
            while (*p == '*') ++p;
            if (*p == '\0') return true;
            star_rest = p;
            star_text = t;
            continue;
        }
        if (*p == '\0' && *t == '\0') return true;
        const char* next = (*p != '\0' && *t != '\0') ? match_element(p, *t) : nullptr;
        if (next) {
            p = next;
            ++t;
            continue;
        }
        if (!star_rest || *star_text == '\0') return false;
        p = star_rest;
        t = ++star_text;
    }
}
