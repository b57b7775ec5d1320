// Message matching: rules against header fields, body and origin; reading a
// message through a stand-in driver table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/area_scan.h"
#include "app/config_reader.h"
#include "app/run_state.h"
#include "support/text.h"
#include "tests/app/skelvane_run.h"

namespace {

// Tests matching from the bottom up: comparing text, spotting uuencoded runs, cutting off the
// origin line, testing one rule, collecting an area's rules, and finally test_message() on a
// message served from memory. LogCapture sends the global app_log to a string stream, and logged()
// empties it, so each check sees only the lines written since the last one. TestMessage builds on
// that with a driver table whose two functions serve the global fake and record in it how they
// were called. Rules from make_rule() are allocated with new and handed to a list as OWN_SHARED; a
// null text leaves the search text unset, as for uuencode rules.
SearchRule* make_rule(uint16_t fields, const char* text, uint16_t mode = MATCH_SUBSTRING, uint16_t case_sensitive = 0) {
    auto* rule = new SearchRule;
    rule->fields = fields;
    rule->match_mode = mode;
    rule->case_sensitive = case_sensitive;
    if (text) set_text(rule->search_text, text);
    return rule;
}

// Word mode judges the first occurrence alone: in "concatenate cat" that is the one at index 3,
// inside a word, so the whole word after it is not found. Blanks, tabs, CR, LF and the ends of the
// text bound a word. Field mode compares the entire text, so the trailing blank in "all " is
// enough to fail.
TEST(MatchText, Table) {
    const struct {
        uint16_t mode;
        uint16_t case_sensitive;
        const char* search;
        const char* text;
        bool expected;
    } cases[] = {
        {MATCH_SUBSTRING, 0, "spam", "Get SPAM here", true},
        {MATCH_SUBSTRING, 1, "spam", "Get SPAM here", false},
        {MATCH_SUBSTRING, 1, "SPAM", "Get SPAM here", true},
        {MATCH_SUBSTRING, 0, "spam", "", false},
        {MATCH_SUBSTRING, 0, "longer than text", "short", false},
        {MATCH_WORD, 0, "cat", "the cat sat", true},
        {MATCH_WORD, 0, "cat", "cat", true},
        {MATCH_WORD, 0, "cat", "CAT\tnap", true},
        {MATCH_WORD, 0, "cat", "sat\r\ncat\r", true},
        {MATCH_WORD, 0, "cat", "concatenate cat", false},  // only the first occurrence counts
        {MATCH_WORD, 0, "cat", "cat, dog", false},         // punctuation does not end a word
        {MATCH_WORD, 0, "cat", "(cat)", false},
        {MATCH_WORD, 1, "cat", "CAT cat", true},           // with case the first occurrence is the later one...
        {MATCH_WORD, 1, "Cat", "cat Cat", true},           // ...found and whole
        {MATCH_WORD, 0, "two words", "say two words now", true},
        {MATCH_FIELD, 0, "all", "ALL", true},
        {MATCH_FIELD, 0, "all", "All Users", false},
        {MATCH_FIELD, 1, "all", "ALL", false},
        {MATCH_FIELD, 1, "All", "All", true},
        {MATCH_FIELD, 0, "all", "all ", false},
    };
    for (const auto& c : cases) {
        SearchRule rule;
        rule.match_mode = c.mode;
        rule.case_sensitive = c.case_sensitive;
        set_text(rule.search_text, c.search);
        EXPECT_EQ(rule.match_text(c.text), c.expected)
            << "mode " << c.mode << " case " << c.case_sensitive << " '" << c.search << "' in '" << c.text << "'";
    }
}

// The length includes the first letter, so it must be at least 1; with 0 the subtraction would
// wrap around.
std::string uu_line(char first = 'M', size_t length = 61) { return first + std::string(length - 1, 'x'); }

std::string lines(int count, const std::string& line) {
    std::string text;
    for (int i = 0; i < count; ++i) text += line + "\r";
    return text;
}

// The lines must follow one another without a break. Five full lines, a short one and five more
// make ten in total but fail a count of 10, while a run of three that is broken off does not spoil
// the run of twelve after it. A line of 60 characters is too short, one of 61 counts.
TEST(IsUuencoded, RunsOfFullLines) {
    const struct {
        std::string body;
        uint16_t line_count;
        bool expected;
    } cases[] = {
        {lines(10, uu_line()), 10, true},
        {lines(9, uu_line()), 10, false},
        {lines(5, uu_line()) + "short\r" + lines(5, uu_line()), 10, false},
        {"begin 644 x.zip\r" + lines(10, uu_line()) + "end\r", 10, true},
        {lines(10, uu_line('m')), 10, false},
        {lines(10, uu_line('M', 60)), 10, false},
        {lines(10, uu_line('M', 200)), 10, true},
        {lines(3, uu_line()) + "x\r" + lines(12, uu_line()), 12, true},
        {lines(11, uu_line()), 12, false},
        {"", 10, false},
        // Lines joined by blanks are words all the same.
        {uu_line() + " " + uu_line() + "\t" + uu_line(), 3, true},
    };
    for (const auto& c : cases) {
        // is_uuencoded() takes its threshold from this global, and the value stays set after the
        // test, so a test that depends on it sets its own.
        uu_line_count = c.line_count;
        EXPECT_EQ(is_uuencoded(c.body.c_str()), c.expected) << c.body.substr(0, 80) << " / " << c.line_count;
    }
}

// The cut falls on the blank before the asterisk: that blank is in neither part, and the origin
// begins at the asterisk. The marker need not start a line, as the last case shows, but its
// spelling and spacing must be exact.
TEST(SplitOrigin, LastOriginLineCounts) {
    const struct {
        const char* body;
        const char* kept;
        const char* origin;  // null: none
    } cases[] = {
        {"text\r * Origin: Home (1:2/3)\r", "text\r", "* Origin: Home (1:2/3)\r"},
        {"a\r * Origin: first\rb\r * Origin: second\r", "a\r * Origin: first\rb\r", "* Origin: second\r"},
        {"no origin here\r", "no origin here\r", nullptr},
        {"*  Origin: spaced\r", "*  Origin: spaced\r", nullptr},
        {" * origin: lower case\r", " * origin: lower case\r", nullptr},
        {" * Origin:  * Origin: x", " * Origin: ", "* Origin: x"},
    };
    for (const auto& c : cases) {
        // split_origin() cuts the text in place, so it gets a writable copy; the pointer it
        // returns leads into that buffer, which must outlive the checks.
        std::string buffer = c.body;
        char* origin = split_origin(buffer.data());
        EXPECT_STREQ(buffer.c_str(), c.kept) << c.body;
        if (c.origin) {
            ASSERT_NE(origin, nullptr) << c.body;
            EXPECT_STREQ(origin, c.origin) << c.body;
        } else {
            EXPECT_EQ(origin, nullptr) << c.body;
        }
    }
}

// Captures what the log writes to the console, without time stamps.
class LogCapture : public ::testing::Test {
protected:
    void SetUp() override { app_log.open(nullptr, &console); }
    // app_log is global and holds a pointer to this fixture's stream, so it has to be closed
    // before the stream is destroyed.
    void TearDown() override { app_log.close(); }
    std::string logged() {
        std::string text = without_stamps(console.str());
        console.str("");
        return text;
    }
    std::ostringstream console;
};

MsgHeader header_of(const char* from, const char* to, const char* subject) {
    // The header starts zeroed and each copy stops one byte short of its field, so a name that is
    // too long is cut but still ends in NUL.
    MsgHeader header{};
    std::strncpy(header.achFrom, from, sizeof header.achFrom - 1);
    std::strncpy(header.achTo, to, sizeof header.achTo - 1);
    std::strncpy(header.achSubject, subject, sizeof header.achSubject - 1);
    return header;
}

using SearchRuleTest = LogCapture;

// The order is To, From, Subj, body, origin, however the field bits are combined. In the first
// case all five fields contain "spam", yet only To is reported. A header hit logs the field's
// whole content, while a body or origin hit logs the search text as the rule spells it: 'SPAM',
// although the body has "spam".
TEST_F(SearchRuleTest, FieldsInFixedOrderFirstHitLogged) {
    const MsgHeader header = header_of("Spam King", "All Spam Fans", "Spam offer");
    char body[] = "Buy spam now\r";
    char origin[] = "* Origin: spam node (1:2/3)\r";
    const struct {
        uint16_t fields;
        const char* search;
        uint16_t mode;
        const char* line;  // "" when the rule does not match
    } cases[] = {
        {FIELD_TO | FIELD_FROM | FIELD_SUBJECT | FIELD_BODY | FIELD_ORIGIN, "spam", MATCH_SUBSTRING,
         ": SKEL   Deleted #7 - Found 'All Spam Fans' in To:\n"},
        {FIELD_ORIGIN | FIELD_SUBJECT | FIELD_FROM, "spam", MATCH_SUBSTRING,
         ": SKEL   Deleted #7 - Found 'Spam King' in From:\n"},
        {FIELD_ORIGIN | FIELD_BODY | FIELD_SUBJECT, "spam", MATCH_SUBSTRING,
         ": SKEL   Deleted #7 - Found 'Spam offer' in Subj:\n"},
        {FIELD_ORIGIN | FIELD_BODY, "SPAM", MATCH_SUBSTRING, ": SKEL   Deleted #7 - Found 'SPAM' in body\n"},
        {FIELD_ORIGIN, "spam node", MATCH_SUBSTRING, ": SKEL   Deleted #7 - Found 'spam node' in origin\n"},
        {FIELD_TO | FIELD_FROM, "spam fans", MATCH_FIELD, ""},
        {FIELD_TO | FIELD_FROM, "spam king", MATCH_FIELD, ": SKEL   Deleted #7 - Found 'Spam King' in From:\n"},
        {FIELD_BODY, "origin", MATCH_SUBSTRING, ""},  // the origin is no longer part of the body
        {FIELD_SUBJECT, "%s%n", MATCH_SUBSTRING, ""},
    };
    for (const auto& c : cases) {
        SearchRule rule;
        rule.fields = c.fields;
        rule.match_mode = c.mode;
        set_text(rule.search_text, c.search);
        // An empty expected line also stands for "no match", so the check after this one proves
        // that a rule that fails logs nothing.
        EXPECT_EQ(rule.test(header, body, origin, 7), *c.line != '\0') << c.search;
        EXPECT_EQ(logged(), c.line) << c.search;
    }
}

TEST_F(SearchRuleTest, OriginAndUuencodeNeedTheirText) {
    const MsgHeader header = header_of("a", "b", "c");
    SearchRule origin_rule;
    origin_rule.fields = FIELD_ORIGIN;
    set_text(origin_rule.search_text, "x");
    char body[] = "x x x";
    // The body is full of the search text, but without an origin line the rule must fail and not
    // fall back to the body.
    EXPECT_FALSE(origin_rule.test(header, body, nullptr, 1));

    uu_line_count = 10;
    SearchRule uu_rule;
    uu_rule.fields = FIELD_UUENCODED;
    std::string uu = lines(10, uu_line());
    EXPECT_TRUE(uu_rule.test(header, uu.data(), nullptr, 3));
    EXPECT_EQ(logged(), ": SKEL   Deleted #3 - Found uuencoded message\n");
}

TEST_F(SearchRuleTest, UnterminatedHeaderFieldsStayWithinTheirBounds) {
    MsgHeader header{};
    std::memset(header.achTo, 'A', sizeof header.achTo);  // no NUL
    std::strcpy(header.achSubject, "Bsubject");
    const std::string all_a(36, 'A');

    // The field is 36 letters A with no end mark, so "AB" could only be found by reading on from
    // achTo into the B of the subject.
    SearchRule spill;
    spill.fields = FIELD_TO;
    set_text(spill.search_text, "AB");
    EXPECT_FALSE(spill.test(header, nullptr, nullptr, 1));

    SearchRule whole;
    whole.fields = FIELD_TO;
    whole.match_mode = MATCH_FIELD;
    set_text(whole.search_text, all_a.c_str());
    EXPECT_TRUE(whole.test(header, nullptr, nullptr, 2));
    EXPECT_EQ(logged(), ": SKEL   Deleted #2 - Found '" + all_a + "' in To:\n");
}

TEST(CollectRules, EveryMatchingBlockInOrder) {
    AreaBlockList blocks;
    // Hands the rule back so that the test can compare pointers: the collected list must refer to
    // the very rules of the blocks, not to copies.
    auto add_block = [&](const char* pattern, SearchRule* rule) {
        auto* block = new AreaBlock;
        set_text(block->tag_pattern, pattern);
        block->rules.add(rule, OWN_SHARED);
        blocks.add(block, OWN_SHARED);
        return rule;
    };
    SearchRule* first = add_block("FIDO.*", make_rule(FIELD_TO, "a"));
    add_block("LOCAL", make_rule(FIELD_BODY, "b"));
    SearchRule* third = add_block("*", make_rule(FIELD_ORIGIN, "c"));

    RuleList rules;
    EXPECT_TRUE(blocks.collect_rules("fido.chat", rules));
    ASSERT_EQ(rules.count(), 2);
    EXPECT_EQ(rules.at(0), first);
    EXPECT_EQ(rules.at(1), third);
    // The mask covers the collected rules only; FIELD_BODY is missing because the LOCAL block does
    // not match the tag.
    EXPECT_EQ(rules.all_fields, FIELD_TO | FIELD_ORIGIN);
    // Flushing gives up the list's own references. The rules live on in their blocks, which is why
    // first can still be read on the next line.
    rules.flush();
    EXPECT_EQ(first->ref_count, 1);  // the block still holds it

    AreaBlockList none;
    EXPECT_FALSE(none.collect_rules("fido.chat", rules));
    EXPECT_EQ(rules.count(), 0);
}

// A stand-in driver: one message, served from memory, with every call recorded.
struct FakeMessage {
    MsgHeader header{};
    std::string body;
    std::string buffer_tail;   // written after the delivered bytes, to catch over-reads
    // Kept apart from body.size() so that a test can announce more text than the driver then
    // delivers.
    uint32_t text_len = 0;
    bool len_fails = false;
    bool read_fails = false;
    uint16_t error = 0;
    int len_calls = 0;
    int read_calls = 0;
    uint32_t max_transfer = UINT32_MAX;
    uint32_t wanted = 0;  // the largest count asked for
    bool text_given = false;
    // This and ctrl_given start at values the tests do not expect, so 0 and false afterwards prove
    // that a read took place and asked for no control information.
    uint32_t ctrl_size = 1;
    bool ctrl_given = true;
};
// Global because the functions in the driver table are plain functions and have no other way to
// reach the message they serve.
FakeMessage fake;

uint32_t fake_text_len(MsgHandle*) {
    ++fake.len_calls;
    if (fake.len_fails) {
        last_error = fake.error;
        // All bits set marks a failed length call, with the reason in last_error; 0 would be a
        // valid length.
        return 0xFFFFFFFFu;
    }
    return fake.text_len;
}

int32_t fake_read(MsgHandle*, MsgHeader* hdr, uint32_t offset, uint32_t wanted, uint8_t* text, uint32_t ctrl_size,
                  uint8_t* ctrl) {
    // The arguments are recorded before the failure check, so a failing read is counted too.
    ++fake.read_calls;
    fake.wanted = std::max(fake.wanted, wanted);
    fake.text_given = fake.text_given || text != nullptr;
    fake.ctrl_size = ctrl_size;
    fake.ctrl_given = ctrl != nullptr;
    if (fake.read_fails) {
        last_error = fake.error;
        return -1;
    }
    if (hdr) *hdr = fake.header;
    // Like the *.MSG driver, at most `max_transfer` bytes a call.
    offset = std::min<uint32_t>(offset, uint32_t(fake.body.size()));
    // The offset was limited to the body's size just above, so the subtraction cannot wrap, and a
    // read at the end delivers 0 bytes. For the body "cat" with 10 bytes wanted, n is 3.
    uint32_t n = std::min<uint32_t>({wanted, uint32_t(fake.body.size()) - offset, fake.max_transfer});
    if (text) {
        std::memcpy(text, fake.body.data() + offset, n);
        // The tail fills only what is left of the space asked for, so the fake itself does not
        // write past the caller's request.
        std::memcpy(text + n, fake.buffer_tail.data(), std::min<size_t>(fake.buffer_tail.size(), wanted - n));
    }
    return int32_t(n);
}

class TestMessage : public LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        // The fake outlives each test, so its counters and failure switches are reset before
        // anything else is set.
        fake = FakeMessage{};
        fake.header = header_of("Sender", "All", "Hello");
        ops.get_text_len = fake_text_len;
        ops.read_msg = fake_read;
        area.id = AREA_HANDLE_ID;
        area.pOps = &ops;
        handle.pArea = &area;
        handle.id = MSG_HANDLE_ID;
        holder.handle = &handle;
    }
    void TearDown() override {
        holder.handle = nullptr;  // nothing of the library to close
        rules.flush();
        LogCapture::TearDown();
    }
    void set_body(const std::string& body) {
        fake.body = body;
        fake.text_len = uint32_t(body.size());
    }

    DriverOps ops{};
    AreaHandle area{};
    MsgHandle handle{};
    MsgHolder holder;
    RuleList rules;
};

// Even a header-only test calls the read function, but with no text buffer and a count of 0. To
// holds "All", so the hit comes from the subject, the second field of the same rule.
TEST_F(TestMessage, HeaderOnlyRulesNeverReadTheBody) {
    rules.add(make_rule(FIELD_TO | FIELD_SUBJECT, "hello"), OWN_SHARED);
    set_body("hello");
    EXPECT_EQ(test_message(rules, holder, 4), MsgVerdict::matched);
    EXPECT_EQ(fake.len_calls, 0);
    EXPECT_EQ(fake.wanted, 0u);
    EXPECT_FALSE(fake.text_given);
    EXPECT_EQ(fake.ctrl_size, 0u);
    EXPECT_FALSE(fake.ctrl_given);
    EXPECT_EQ(logged(), ": SKEL   Deleted #4 - Found 'Hello' in Subj:\n");
}

TEST_F(TestMessage, BodyRulesReadTheWholeBodyButNoControlInformation) {
    rules.add(make_rule(FIELD_TO, "nobody"), OWN_SHARED);
    rules.add(make_rule(FIELD_BODY, "needle"), OWN_SHARED);
    set_body("hay hay needle\r * Origin: x\r");
    RuleHit hit;
    EXPECT_EQ(test_message(rules, holder, 9, &hit), MsgVerdict::matched);
    // The hit must name the second rule in the list, since the To rule before it finds nothing.
    EXPECT_EQ(hit.rule, static_cast<const SearchRule*>(rules.first()->next->element));
    EXPECT_EQ(hit.field, FIELD_BODY);
    EXPECT_EQ(fake.wanted, fake.text_len);
    EXPECT_TRUE(fake.text_given);
    EXPECT_EQ(fake.ctrl_size, 0u);
    EXPECT_FALSE(fake.ctrl_given);
    EXPECT_EQ(logged(), ": SKEL   Deleted #9 - Found 'needle' in body\n");
}

// Ten bytes are announced but three arrive, and the buffer then reads "cat dog". A search that
// trusted the announced length would find "dog", so the text has to end after the bytes delivered.
TEST_F(TestMessage, OnlyDeliveredBytesAreSearched) {
    rules.add(make_rule(FIELD_BODY, "dog"), OWN_SHARED);
    fake.body = "cat";
    fake.buffer_tail = " dog";
    fake.text_len = 10;
    EXPECT_EQ(test_message(rules, holder, 1), MsgVerdict::kept);
    EXPECT_EQ(logged(), "");
}

TEST_F(TestMessage, BodyDeliveredInPartsIsSearchedWhole) {
    rules.add(make_rule(FIELD_BODY, "needle"), OWN_SHARED);
    rules.add(make_rule(FIELD_ORIGIN, "far node"), OWN_SHARED);
    fake.max_transfer = 0xFFFF;
    set_body(std::string(200000, 'x') + "needle");
    EXPECT_EQ(test_message(rules, holder, 2), MsgVerdict::matched);
    // 200,006 bytes at no more than 65,535 a call take three full parts and one of 3,401. The
    // header has to come along with one of these reads, as a call of its own would make five.
    EXPECT_EQ(fake.read_calls, 4);
    EXPECT_EQ(logged(), ": SKEL   Deleted #2 - Found 'needle' in body\n");

    // Here the origin line lies beyond the first 65,535 bytes, so it can be split off only once
    // the parts are joined.
    set_body(std::string(70000, 'x') + "\r * Origin: far node (1:2/3)\r");
    EXPECT_EQ(test_message(rules, holder, 3), MsgVerdict::matched);
    EXPECT_EQ(logged(), ": SKEL   Deleted #3 - Found 'far node' in origin\n");
}

TEST_F(TestMessage, BodyOverTheLimitLeavesHeaderRulesInOrder) {
    // "end" fills the last three bytes, so this body is exactly MAX_SEARCH_BODY long and still
    // searched; the next one is a single byte longer.
    const std::string at_limit = std::string(MAX_SEARCH_BODY - 3, 'x') + "end";
    const std::string over_limit = std::string(MAX_SEARCH_BODY - 2, 'x') + "end";
    const struct {
        std::vector<SearchRule*> rules;
        const std::string* body;
        bool expected;
        const char* log;
    } cases[] = {
        {{make_rule(FIELD_BODY, "end"), make_rule(FIELD_TO, "all")}, &at_limit, true,
         ": SKEL   Deleted #5 - Found 'end' in body\n"},
        // The body rule comes first and needs the body: the too-long line,
        // then the header rule after it still deletes.
        {{make_rule(FIELD_BODY, "end"), make_rule(FIELD_TO, "all")}, &over_limit, true,
         "+ SKEL Msg #5 too long to search\n: SKEL   Deleted #5 - Found 'All' in To:\n"},
        // A header rule that matches first: the body is never needed.
        {{make_rule(FIELD_TO, "all"), make_rule(FIELD_BODY, "end")}, &over_limit, true,
         ": SKEL   Deleted #5 - Found 'All' in To:\n"},
        // The header fields of a body rule are still tested.
        {{make_rule(FIELD_BODY | FIELD_SUBJECT, "hello")}, &over_limit, true,
         ": SKEL   Deleted #5 - Found 'Hello' in Subj:\n"},
        {{make_rule(FIELD_ORIGIN, "x"), make_rule(FIELD_UUENCODED, nullptr), make_rule(FIELD_FROM, "nobody")},
         &over_limit, false, "+ SKEL Msg #5 too long to search\n"},
    };
    for (const auto& c : cases) {
        rules.flush();
        // The table's rules are all allocated before the first case runs; each passes to the list
        // here, and the next flush lets it go.
        for (SearchRule* rule : c.rules) rules.add(rule, OWN_SHARED);
        set_body(*c.body);
        // The fake keeps the largest count and remembers any text buffer across calls, so both are
        // cleared for each case.
        fake.wanted = 0;
        fake.text_given = false;
        EXPECT_EQ(test_message(rules, holder, 5), c.expected ? MsgVerdict::matched : MsgVerdict::kept) << c.log;
        // The last case has two rules that need the body, yet the too-long line may appear only
        // once for the message.
        EXPECT_EQ(logged(), c.log);
        // An over-long body is never read.
        EXPECT_EQ(fake.text_given, c.body == &at_limit) << c.log;
    }
}

// A message that cannot be read is the caller's to report (in a Korvel base
// it means damage): the verdict says so and the holder keeps the code.
TEST_F(TestMessage, ReadFailuresAreLeftToTheCallerWithTheLibraryCode) {
    rules.add(make_rule(FIELD_FROM, "sender"), OWN_SHARED);
    fake.read_fails = true;
    fake.error = ERR_BAD_FILE;
    EXPECT_EQ(test_message(rules, holder, 5), MsgVerdict::unreadable);
    EXPECT_EQ(holder.error, ERR_BAD_FILE);
    EXPECT_EQ(logged(), "");

    // The From rule ahead of this one would match the header, yet the verdict must be unreadable:
    // once some rule needs the body, a failed length call outweighs a header match. The new error
    // code shows that holder.error is not left over from the first half.
    rules.add(make_rule(FIELD_BODY, "x"), OWN_SHARED);
    fake.read_fails = false;
    fake.len_fails = true;
    fake.error = ERR_TOO_BIG;
    EXPECT_EQ(test_message(rules, holder, 6), MsgVerdict::unreadable);
    EXPECT_EQ(holder.error, ERR_TOO_BIG);
    EXPECT_EQ(logged(), "");
}

// Both rules match, and From comes before the body within a single rule, but across rules the
// order of the list decides.
TEST_F(TestMessage, FirstRuleInOrderIsLoggedOnce) {
    rules.add(make_rule(FIELD_BODY, "second"), OWN_SHARED);
    rules.add(make_rule(FIELD_FROM, "sender"), OWN_SHARED);
    set_body("first second");
    EXPECT_EQ(test_message(rules, holder, 8), MsgVerdict::matched);
    EXPECT_EQ(logged(), ": SKEL   Deleted #8 - Found 'second' in body\n");
}

}  // namespace

namespace {

// A rule's letters, parsed back, give the same rule: the quarantine and the
// report write them for a sysop to find the configuration line.
TEST(SearchRuleLetters, ParseBackToTheSameRule) {
    for (const char* line : {"ta Spam Bot", "fsc x", "bw word", "o origin", "u", "tfsboa all", "swc Hi"}) {
        SearchRule rule;
        const char* cursor = line;
        ASSERT_STREQ(parse_rule(rule, cursor).c_str(), "") << line;
        SearchRule again;
        // Named because recursor points into it and the string must last through the second parse.
        const std::string relined = rule.letters() + " " + rule.search_text.c_str();
        const char* recursor = relined.c_str();
        ASSERT_STREQ(parse_rule(again, recursor).c_str(), "") << relined;
        EXPECT_EQ(again.fields, rule.fields) << line;
        EXPECT_EQ(again.match_mode, rule.match_mode) << line;
        EXPECT_EQ(again.case_sensitive, rule.case_sensitive) << line;
        // The letters must also come back in the order the line has them. strcspn() gives the
        // length up to the first blank, so "ta Spam Bot" is compared as "ta" and "u", with no
        // blank, as a whole.
        EXPECT_EQ(rule.letters(), std::string(line, std::strcspn(line, " "))) << line;
    }
}

}  // namespace
