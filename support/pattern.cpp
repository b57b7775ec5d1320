#include "support/pattern.h"

#include "support/object.h"

bool pattern_valid(const char* pattern) {
    const char* p = pattern;
    while (*p) {
        if (*p == '[') {
            ++p;
            if (*p == '\0' || *p == ']') return false;
            while (*p != ']') {
                if (*p == '\\') ++p;
                if (*p == '\0') return false;
                ++p;
                if (*p == '-') {
                    ++p;
                    if (*p == '\0' || *p == ']') return false;
                    if (*p == '\\') ++p;
                    if (*p == '\0') return false;
                    ++p;
                }
                if (*p == '\0') return false;
            }
            ++p;  // the closing ']'
        } else if (*p == '\\') {
            ++p;
            if (*p == '\0') return false;
            ++p;
        } else {
            ++p;
        }
    }
    return true;
}

namespace {

// Sets compare bytes as signed 8-bit values.
int signed_byte(char c) { return static_cast<signed char>(c); }

// Tests one text character against the set whose '[' is at `p`; on a match
// returns the position after the set's closing ']', otherwise null.
const char* match_set(const char* p, char c) {
    ++p;
    bool negated = false;
    if (*p == '!' || *p == '^') {
        negated = true;
        ++p;
    }
    const int folded = signed_byte(fold_case(c));
    bool matched = false;
    while (!matched && *p != ']') {
        if (*p == '\\') ++p;
        int low = signed_byte(fold_case(*p++));
        int high = low;
        if (*p == '-') {
            ++p;
            if (*p == '\\') ++p;
            high = signed_byte(fold_case(*p++));
        }
        if (low > high) {
            int swap = low;
            low = high;
            high = swap;
        }
        matched = folded >= low && folded <= high;
    }
    if (negated == matched) return nullptr;
    while (*p != ']') {
        if (*p == '\\') ++p;
        ++p;
    }
    return p + 1;
}

// Matches one non-star element at `p` against `c` (not NUL); returns the
// position after the element on a match, otherwise null.
const char* match_element(const char* p, char c) {
    if (*p == '?') return p + 1;
    if (*p == '[') return match_set(p, c);
    if (*p == '\\') ++p;
    return fold_case(*p) == fold_case(c) ? p + 1 : nullptr;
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
