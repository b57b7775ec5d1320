// The one-pass rule matcher against the rules tested one by one: random rule
// sets over random messages must give the same decision and the same log.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/area_scan.h"
#include "app/rule_matcher.h"
#include "app/run_state.h"
#include "support/text.h"
#include "tests/app/skelvane_run.h"

namespace {

// The reference: the body cut at its last origin line by a forward search
// for every occurrence, then each rule's own test, in order.
bool rule_by_rule(const RuleList& rules, const MsgHeader& header, std::string body_bytes, long msgno) {
    char* body = body_bytes.data();
    char* origin = nullptr;
    for (char* found = std::strstr(body, " * Origin: "); found; found = std::strstr(found + 1, " * Origin: ")) {
        origin = found;
    }
    if (origin) *origin++ = '\0';
    for (const auto* node = rules.first(); node; node = node->next) {
        if (static_cast<const SearchRule*>(node->element)->test(header, body, origin, msgno)) return true;
    }
    return false;
}

bool one_pass(const RuleList& rules, const MsgHeader& header, const std::string& body_bytes, long msgno) {
    RuleMatcher matcher(rules);
    std::vector<char> buffer(body_bytes.begin(), body_bytes.end());
    buffer.push_back('x');  // overwritten by the terminating NUL
    return matcher.test(header, body_texts(buffer.data(), body_bytes.size()), msgno);
}

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    size_t pick(size_t n) { return size_t(rng_() % n); }

    // Draws the symbols of the next rule set: `symbol` and one more from the
    // pool of every letter and the bytes just outside the letter ranges
    // (@ [ ` {), letters in both cases, beside blanks, line ends and 8-bit
    // bytes. Few symbols per set make texts overlap and repeat.
    void choose_symbols(char symbol) {
        alphabet_ = "  \r\xE9\xC9M-";
        for (char c : {symbol, POOL[pick(sizeof POOL - 1)]}) {
            alphabet_ += c;
            if (c >= 'a' && c <= 'z') alphabet_ += char(c - 'a' + 'A');
        }
    }
    static constexpr char POOL[] = "@[`{abcdefghijklmnopqrstuvwxyz";

    std::string text(size_t length) {
        std::string s;
        for (size_t i = 0; i < length; ++i) s += alphabet_[pick(alphabet_.size())];
        return s;
    }

    std::string body() {
        std::string s;
        size_t parts = pick(8);
        for (size_t i = 0; i < parts; ++i) {
            switch (pick(6)) {
                case 0: s += " * Origin: " + text(pick(6)); break;
                case 1: s += std::string(1 + pick(3), '\r') + std::string("M") + std::string(60 + pick(3), 'x'); break;
                case 2: s += std::string(1, '\0'); break;  // the text ends here
                default: s += text(pick(12)); break;
            }
        }
        return s;
    }

    // A header field: short text, or the whole field without a NUL.
    template <size_t N>
    void field(char (&f)[N]) {
        std::memset(f, 0, N);
        std::string s = pick(8) == 0 ? std::string(N, 'a') : text(pick(10));
        std::memcpy(f, s.data(), std::min(s.size(), N));
    }

    // A search text: new, a case variant or prefix of an earlier one, or a
    // whole message text (so that whole-field rules can hit).
    std::string search_text(const std::vector<std::string>& earlier, const MsgHeader& sample,
                            const std::string& sample_body) {
        switch (pick(8)) {
            case 0:
                if (!earlier.empty()) {
                    std::string s = earlier[pick(earlier.size())];
                    for (char& c : s) c = pick(2) ? char(std::toupper(uint8_t(c))) : c;
                    return s;
                }
                break;
            case 1:
                if (!earlier.empty()) {
                    const std::string& s = earlier[pick(earlier.size())];
                    return s.substr(0, 1 + pick(s.size()));
                }
                break;
            case 2: return std::string(sample.achFrom, strnlen(sample.achFrom, sizeof sample.achFrom));
            case 3: return sample_body.substr(0, sample_body.find('\0'));
            default: break;
        }
        return text(1 + pick(4));
    }

private:
    std::mt19937 rng_;
    std::string alphabet_;
};

uint16_t random_fields(Generator& gen) {
    if (gen.pick(10) == 0) return FIELD_UUENCODED;
    uint16_t fields = 0;
    while (fields == 0) fields = uint16_t(gen.pick(32));  // any mix of To, From, Subject, body, origin
    return fields;
}

class RuleMatcherEquivalence : public ::testing::Test {
protected:
    void SetUp() override { app_log.open(nullptr, &console); }
    void TearDown() override { app_log.close(); }
    std::string logged() {
        std::string text = console.str();
        console.str("");
        return without_stamps(text);
    }
    std::ostringstream console;
};

TEST_F(RuleMatcherEquivalence, RandomRuleSetsDecideAsRuleByRule) {
    Generator gen(16);
    int matched = 0, total = 0;
    // Each symbol of the pool leads the sets in turn, many times over.
    for (int set = 0; set < 600; ++set) {
        gen.choose_symbols(Generator::POOL[size_t(set) % (sizeof Generator::POOL - 1)]);
        uu_line_count = uint16_t(10 + gen.pick(2));
        std::vector<MsgHeader> headers(40);
        std::vector<std::string> bodies(40);
        for (size_t m = 0; m < headers.size(); ++m) {
            gen.field(headers[m].achTo);
            gen.field(headers[m].achFrom);
            gen.field(headers[m].achSubject);
            bodies[m] = gen.body();
        }

        RuleList rules;
        std::vector<std::string> texts;
        size_t count = 1 + gen.pick(12);
        // Every fourth set looks at the body alone (a body without any of
        // the texts then rules the whole set out at once).
        const bool body_only = set % 4 == 3;
        for (size_t r = 0; r < count; ++r) {
            auto* rule = new SearchRule;
            rule->fields = body_only ? uint16_t(FIELD_BODY) : random_fields(gen);
            rule->match_mode = uint16_t(gen.pick(3));
            rule->case_sensitive = uint16_t(gen.pick(2));
            if (rule->fields != FIELD_UUENCODED) {
                size_t m = gen.pick(headers.size());
                texts.push_back(gen.search_text(texts, headers[m], bodies[m]));
                if (texts.back().find('\0') != std::string::npos || texts.back().empty()) texts.back() = "a";
                set_text(rule->search_text, texts.back().c_str());
            }
            rules.add(rule, OWN_SHARED);
        }

        for (size_t m = 0; m < headers.size(); ++m) {
            long msgno = long(m + 1);
            bool expected = rule_by_rule(rules, headers[m], bodies[m], msgno);
            std::string expected_log = logged();
            bool got = one_pass(rules, headers[m], bodies[m], msgno);
            ASSERT_EQ(got, expected) << "set " << set << " message " << m;
            ASSERT_EQ(logged(), expected_log) << "set " << set << " message " << m;
            matched += expected;
            ++total;
        }
        rules.flush();
    }
    // The generator must give both outcomes often, or the comparison says little.
    EXPECT_GT(matched, total / 10);
    EXPECT_LT(matched, total - total / 10);
}

}  // namespace
