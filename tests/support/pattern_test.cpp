#include "support/pattern.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>

namespace {

struct MatchCase {
    const char* pattern;
    const char* text;
    bool expected;
};

TEST(PatternMatch, Table) {
    const MatchCase cases[] = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", "anything", true},
        {"**", "", true},
        {"**", "abc", true},
        {"?", "", false},
        {"?", "x", true},
        {"a?", "a", false},
        {"a?", "ab", true},
        {"area.one", "AREA.ONE", true},
        {"AREA.ONE", "area.one", true},
        {"area.one", "area.on", false},
        {"[a-c]", "B", true},
        {"[c-a]", "B", true},
        {"[c-a]", "d", false},
        {"[!a-c]", "b", false},
        {"[!a-c]", "d", true},
        {"[^a-c]", "D", true},
        {"[!]", "z", true},
        {"[^]", "!", true},
        {"[!]", "", false},
        {"[-a]", "-", true},
        {"[-a]", "A", true},
        {"[-a]", "b", false},
        {"[!]]", "x]", true},
        {"[!]]", "]", false},
        {"[^-]", "-", false},
        {"[^-]", "+", true},
        {"[a\\]]", "a", true},
        {"[a\\]]", "]", true},
        {"[a\\]]", "\\", false},
        {"[a\\]]", "b", false},
        {"[a\\]]x", "]x", true},
        {"[*?[]", "?", true},
        {"[*?[]", "a", false},
        {"abc\\*", "abc*", true},
        {"abc\\*", "abcd", false},
        {"abc\\*", "abc", false},
        {"abc[!x]", "abc", false},
        {"abc?", "abc", false},
        {"FIDO.*", "fido.chat", true},
        {"FIDO.*", "fido.", true},
        {"FIDO.*", "fido", false},
        {"*.TEST", "FIDO.TEST", true},
        {"*.TEST", "FIDO.TESTS", false},
        {"*a*b", "xaxxb", true},
        {"*a*b", "xaxxbx", false},
        {"*ab", "aab", true},
        {"a*", "a", true},
        {"*?", "", false},
        {"*[xy]z", "xxyz", true},
        // Only ASCII letters fold: bytes from 0x80 match only themselves.
        {"\xe4", "\xc4", false},
        {"\xe4", "\xe4", true},
        // Set bounds compare as signed bytes: 0xFF sorts below 'a'.
        {"[a-\xff]", "\x01", true},
        {"[a-\xff]", "b", false},
        // Malformed patterns never match.
        {"[]", "]", false},
        {"[", "[", false},
        {"[abc", "a", false},
        {"[a-]", "a", false},
        {"[a-", "a", false},
        {"abc\\", "abc\\", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pattern_match(c.pattern, c.text), c.expected)
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
    }
}

TEST(PatternValid, Table) {
    const struct {
        const char* pattern;
        bool valid;
    } cases[] = {
        {"", true},        {"*", true},       {"[!]", true},     {"[^]", true},   {"[-a]", true},
        {"[a\\]]", true},  {"abc\\*", true},  {"[a-\\]]", true}, {"[]", false},   {"[", false},
        {"[abc", false},   {"[a-]", false},   {"[a-", false},    {"\\", false},   {"ab\\", false},
        {"[a\\", false},   {"[\\]", false},   {"x[a-c]y", true},
        // A negation mark is read as such by both functions: a range after
        // it needs its upper end like any other.
        {"[!--]", false},  {"[^a-]", false},  {"[!-]", true},   {"[^-a]", true}, {"[!]]", true},
        {"[!", false},     {"[!\\", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pattern_valid(c.pattern), c.valid) << c.pattern;
}

TEST(PatternMatch, ManyStarsStayFast) {
    // A pattern full of stars against a long text that almost matches: trying
    // every split would take ages; the match must still be immediate.
    std::string text(200, 'a');
    EXPECT_FALSE(pattern_match("*a*a*a*a*a*a*a*a*a*a*a*a*b", text.c_str()));
    text += 'b';
    EXPECT_TRUE(pattern_match("*a*a*a*a*a*a*a*a*a*a*a*a*b", text.c_str()));
}

// Holds texts so that their terminating NUL is the last readable byte: the
// next page is inaccessible, so any read past a text crashes the test, in
// every build and not only under the address sanitizer.
class GuardedTexts {
public:
    GuardedTexts() {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        void* base = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<char*>(base);
        mprotect(base_ + page_, page_, PROT_NONE);
        mprotect(base_ + 3 * page_, page_, PROT_NONE);
    }
    ~GuardedTexts() {
        if (base_) munmap(base_, 4 * page_);
    }
    bool ok() const { return base_ != nullptr; }
    // Slot 0 or 1: each ends right before its own guard page.
    const char* put(int slot, const std::string& text) {
        char* end = base_ + (slot == 0 ? page_ : 3 * page_);
        char* at = end - (text.size() + 1);
        std::memcpy(at, text.c_str(), text.size() + 1);
        return at;
    }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
};

// An independent reading of the pattern language: plain recursion over
// pattern elements, trying every split at a star. Null pattern position means
// malformed.
int fold(char c) { return static_cast<signed char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

bool reference_set(const char*& p, char c, bool& ok) {
    ++p;
    bool negated = *p == '!' || *p == '^';
    if (negated) ++p;
    else if (*p == ']') return ok = false;
    bool in = false;
    while (*p != ']') {
        if (*p == '\\') ++p;
        if (!*p) return ok = false;
        int low = fold(*p++), high = low;
        if (*p == '-') {
            ++p;
            if (!*p || *p == ']') return ok = false;
            if (*p == '\\') ++p;
            if (!*p) return ok = false;
            high = fold(*p++);
        }
        if (low > high) std::swap(low, high);
        in = in || (fold(c) >= low && fold(c) <= high);
    }
    ++p;
    return in != negated;
}

bool reference_match(const char* p, const char* t, bool& ok) {
    while (*p) {
        if (*p == '*') {
            while (*p == '*') ++p;
            if (!*p) return true;
            for (; *t; ++t) {
                if (reference_match(p, t, ok)) return true;
            }
            return false;
        }
        if (!*t) return false;
        if (*p == '?') {
            ++p;
        } else if (*p == '[') {
            if (!reference_set(p, *t, ok)) return false;
        } else {
            if (*p == '\\' && !*++p) return ok = false;
            if (fold(*p++) != fold(*t)) return false;
        }
        ++t;
    }
    return !*t;
}

TEST(PatternFuzz, ValidPatternsMatchWithinBoundsAndAgreeWithAPlainReading) {
    GuardedTexts guarded;
    ASSERT_TRUE(guarded.ok());
    const std::string pattern_chars = "ab[]!^-\\*?A";
    const std::string text_chars = "abAB-]!^\\*?[";
    std::mt19937 random(20261216);
    auto random_text = [&](const std::string& chars, int max_len) {
        std::string s(random() % (max_len + 1), ' ');
        for (char& c : s) c = chars[random() % chars.size()];
        return s;
    };
    int valid_seen = 0;
    for (int i = 0; i < 60000; ++i) {
        const std::string pattern_text = random_text(pattern_chars, 10);
        const char* pattern = guarded.put(0, pattern_text);
        const bool valid = pattern_valid(pattern);
        valid_seen += valid;
        for (int k = 0; k < 4; ++k) {
            const std::string text_text = random_text(text_chars, 6);
            const char* text = guarded.put(1, text_text);
            const bool matched = pattern_match(pattern, text);
            if (!valid) {
                ASSERT_FALSE(matched) << "malformed pattern '" << pattern_text << "' matched '" << text_text << "'";
                continue;
            }
            bool ok = true;
            const bool expected = reference_match(pattern_text.c_str(), text_text.c_str(), ok);
            ASSERT_TRUE(ok) << "'" << pattern_text << "' passed validation but is malformed";
            ASSERT_EQ(matched, expected) << "pattern '" << pattern_text << "' text '" << text_text << "'";
        }
    }
    // The generator must reach the interesting cases, not only malformed sets.
    EXPECT_GT(valid_seen, 10000);
}

}  // namespace
