#include "support/pattern.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
