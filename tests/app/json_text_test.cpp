// JSON strings from message text of any encoding: valid UTF-8 kept, every
// other byte escaped as its Latin-1 reading, never dropped.
#include <gtest/gtest.h>

#include <string>

#include "app/json_text.h"
#include "testutil/json_value.h"

namespace {

// One row of the table: input bytes and the complete JSON literal expected for them, surrounding
// quotes included. The name becomes part of the generated test's name, so it must be unique and
// hold only letters, digits and underscores. The input is a std::string because one case has a NUL
// in the middle.
struct EscapeCase {
    const char* name;
    std::string input;
    std::string json;
};

const EscapeCase CASES[] = {
    {"Empty", "", R"("")"},
    {"QuoteAndBackslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
    {"NamedControls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
    {"OtherControls", "\x01x\x1f\x7f", "\"\\u0001x\\u001f\x7f\""},
    {"NulInside", std::string("a\0b", 3), R"("a\u0000b")"},
    {"SlashStays", "1:2/3", R"("1:2/3")"},
    {"TwoByte", "Caf\xC3\xA9 \xC2\x80", "\"Caf\xC3\xA9 \xC2\x80\""},
    {"ThreeByte", "\xE2\x82\xAC \xEE\x80\x80 \xEF\xBF\xBF", "\"\xE2\x82\xAC \xEE\x80\x80 \xEF\xBF\xBF\""},
    {"FourByte", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
    {"Latin1Bytes", "Gr\xFC\xDF" "e", R"("Gr\u00fc\u00dfe")"},
    {"StrayContinuation", "\x80z\xBF", R"("\u0080z\u00bf")"},
    {"TruncatedAtEnd", "a\xC3", R"("a\u00c3")"},
    {"TruncatedThreeByte", "\xE2\x82" "A", R"("\u00e2\u0082A")"},
    {"TruncatedFourByteThenValid", "\xF0\x9F\x98\xC3\xA9", "\"\\u00f0\\u009f\\u0098\xC3\xA9\""},
    {"LeadBeforeValidSequence", "\xC3\xC3\xA9", "\"\\u00c3\xC3\xA9\""},
    {"OverlongTwoByte", "\xC0\xAF\xC1\xBF", R"("\u00c0\u00af\u00c1\u00bf")"},
    {"OverlongThreeByte", "\xE0\x80\xAF", R"("\u00e0\u0080\u00af")"},
    {"OverlongFourByte", "\xF0\x80\x80\xAF", R"("\u00f0\u0080\u0080\u00af")"},
    {"Surrogate", "\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},
    {"AboveMaximum", "\xF4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},
    {"NeverInUtf8", "\xF5\x80\xFE\xFF", R"("\u00f5\u0080\u00fe\u00ff")"},
};

class JsonString : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonString, EscapesExactlyAndParses) {
    const EscapeCase& c = GetParam();
    std::string out = "x";  // appended to, not replaced
    append_json_string(out, c.input.data(), c.input.size());
    EXPECT_EQ(out, "x" + c.json);

    // Valid JSON whose text holds one character per input byte that was not
    // valid UTF-8: the byte's Latin-1 reading.
    JsonValue value;
    std::string error;
    // substr(1) drops the seeded x, which is not part of the JSON.
    ASSERT_TRUE(parse_json(out.substr(1), value, &error)) << error;
    EXPECT_EQ(value.type, JsonValue::Type::string);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonString, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(JsonString, Latin1ReadingOfAStrayByteComesBackAsThatCharacter) {
    std::string out;
    const std::string input = "\xE9t\xE9 \xC3\xA9";
    append_json_string(out, input.data(), input.size());
    JsonValue value;
    ASSERT_TRUE(parse_json(out, value));
    EXPECT_EQ(value.string, "\xC3\xA9t\xC3\xA9 \xC3\xA9");
}

TEST(JsonObjectText, FieldsInOrderOnOneLine) {
    JsonObject object;
    // 4294967295 is the largest unsigned 32-bit value; passing through a signed 32-bit type would
    // show up as -1.
    object.add("s", std::string("a\"b")).add("n", uint64_t(4294967295u)).add_bool("t", true).add_null("z");
    object.add_raw("r", "{\"x\":[1]}");
    EXPECT_EQ(object.close(), R"({"s":"a\"b","n":4294967295,"t":true,"z":null,"r":{"x":[1]}})");
    // A second close must give the same text, with no extra brace.
    EXPECT_EQ(object.close(), R"({"s":"a\"b","n":4294967295,"t":true,"z":null,"r":{"x":[1]}})");
    EXPECT_EQ(JsonObject().close(), "{}");
}

// The checker the other tests rely on must be able to say no.
TEST(JsonChecker, RejectsWhatIsNotJson) {
    // Among these are a lone surrogate, an overlong form, text after the value and empty input.
    for (const std::string bad : {"\"\xE9\"", "\"a\x01\"", "{\"a\":1,}", "[1 2]", "{\"a\":1} x", "\"\\ud800\"",
                                  "\"\xC0\xAF\"", "01", "\"\\x41\"", "{a:1}", ""}) {
        JsonValue value;
        EXPECT_FALSE(parse_json(bad, value)) << bad;
    }
}

}  // namespace
