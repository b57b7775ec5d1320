// The multi-text search against a plain search for each text: each of its
// methods (the two-byte filter for a few texts, the sampled pieces for more
// long ones, the automaton for more with a short one among them).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/multi_search.h"

namespace {

std::vector<bool> found_ids(const MultiSearch& search, const std::string& text) {
    FoundSet found;
    search.search(text.data(), text.size(), found);
    std::vector<bool> ids;
    for (size_t id = 0; id < search.size(); ++id) ids.push_back(found.contains(id));
    return ids;
}

TEST(MultiSearch, IdsFoldCaseAndSkipEmptyTexts) {
    MultiSearch search;
    EXPECT_EQ(search.add("Spam"), 0u);
    EXPECT_EQ(search.add("eggs"), 1u);
    EXPECT_EQ(search.add("SPAM"), 0u);
    EXPECT_EQ(search.add(""), MultiSearch::NO_TEXT);
    EXPECT_EQ(search.add("spa"), 2u);
    EXPECT_EQ(search.size(), 3u);
}

TEST(MultiSearch, Cases) {
    const struct {
        std::vector<std::string> texts;
        std::string text;
        std::vector<bool> expected;
    } cases[] = {
        // Case folds only for ASCII letters: 0xE9 and 0xC9 stay apart, and
        // '@' (0x40) is not '`' (0x60).
        {{"caf\xE9", "@x"}, "CAF\xE9 `X", {true, false}},
        {{"caf\xE9"}, "caf\xC9", {false}},
        // At the very end and the very start of a long text (past the
        // sixteen-byte steps), and a text longer than what is searched.
        {{"needle", "hay"}, std::string(40, '.') + "NEEDLE", {true, false}},
        {{"needle"}, "needle" + std::string(40, '.'), {true}},
        {{"needle"}, "needl", {false}},
        // More texts, none short: at the very start and the very end, and
        // one whose sampled pieces are chosen away from its start.
        {{"alpha", "bravo", "charlie", "delta", "echoes"}, "ALPHAxxxxxxxxxxxxEchoes", {true, false, false, false, true}},
        {{"the quiz", "bravo", "charlie", "delta", "echoes"}, "xx The Quiz", {true, false, false, false, false}},
        // NUL bytes are ordinary bytes inside the searched length.
        {{"a b"}, std::string("x\0a b", 5), {true}},
        // Overlapping texts and texts that are prefixes or suffixes of others.
        {{"he", "she", "his", "hers", "ushers", "s"}, "USHERS", {true, true, false, true, true, true}},
        {{"aaa", "aa", "a", "aaaa", "b", "ab"}, "xaaax", {true, true, true, false, false, false}},
        // A long text is walked in two halves (306 bytes: the second from
        // byte 153): the longest text just before the cut, and just after it.
        {{"needle", "w", "x", "y", "z"}, std::string(152, '.') + "needle" + std::string(148, '.'),
         {true, false, false, false, false}},
        {{"needle", "w", "x", "y", "z"}, std::string(153, '.') + "needle" + std::string(147, '.'),
         {true, false, false, false, false}},
        // A longer one is walked in four parts (600 bytes: cuts at 150, 300
        // and 450): across each cut, and at the very end.
        {{"needle", "w", "x", "y", "z"}, std::string(147, '.') + "needle" + std::string(447, '.'),
         {true, false, false, false, false}},
        {{"needle", "w", "x", "y", "z"}, std::string(297, '.') + "needlw" + std::string(297, '.'),
         {false, true, false, false, false}},
        {{"needle", "w", "x", "y", "z"}, std::string(447, '.') + "neezle" + std::string(147, '.'),
         {false, false, false, false, true}},
        {{"needle", "w", "x", "y", "z"}, std::string(594, '.') + "needle", {true, false, false, false, false}},
    };
    for (const auto& c : cases) {
        MultiSearch search;
        for (const auto& t : c.texts) search.add(t);
        search.compile();
        EXPECT_EQ(found_ids(search, c.text), c.expected) << c.text;
    }
}

// The reference's own case folding, kept apart from the code under test.
char fold_letter(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Whether `wanted` occurs in `text`, ASCII letters folded, tried at every position.
bool occurs(const std::string& text, const std::string& wanted) {
    for (size_t at = 0; at + wanted.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < wanted.size() && fold_letter(text[at + i]) == fold_letter(wanted[i])) ++i;
        if (i == wanted.size()) return true;
    }
    return false;
}

// The letters, each in both cases, and the bytes just outside the two letter
// ranges, which differ from a letter or from each other in bit 0x20 alone.
const std::string& symbol_pool() {
    static const std::string pool = [] {
        std::string s = "@[`{";
        for (char c = 'a'; c <= 'z'; ++c) s += c;
        return s;
    }();
    return pool;
}

class MultiSearchRandom : public ::testing::TestWithParam<bool> {};

// Random texts and sets, with the filter taking wide steps or 16-byte ones.
// Each round draws its texts from two symbols of the pool in both cases plus
// a few other bytes, so that texts occur often, and plants some of them in
// the searched text with their letters' cases changed at random. The rounds
// go through the whole pool, every symbol once for each method: a few texts
// (the two-byte filter), more with a short one among them (the automaton),
// more with none shorter than GRAM_MIN_LENGTH (the sampled pieces, sampled
// every 1 to 9 bytes); and again with another partner symbol.
TEST_P(MultiSearchRandom, AgreesWithAPlainSearch) {
    std::mt19937 rng(20261216);
    const std::string& pool = symbol_pool();
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    std::string alphabet;
    auto random_text = [&](size_t length) {
        std::string s;
        for (size_t i = 0; i < length; ++i) s += alphabet[pick(alphabet.size())];
        return s;
    };
    enum { FILTER, AUTOMATON, GRAMS, METHODS };
    size_t found_by[METHODS] = {};
    const int rounds = int(pool.size()) * METHODS * 3;
    for (int round = 0; round < rounds; ++round) {
        const int method = round % METHODS;
        const char symbol = pool[size_t(round / METHODS) % pool.size()];
        const char partner = pool[pick(pool.size())];
        alphabet = std::string(" \r\xE9") + '\0';
        for (char c : {symbol, partner}) {
            alphabet += c;
            if (c >= 'a' && c <= 'z') alphabet += char(c - 'a' + 'A');
        }
        MultiSearch search;
        std::vector<std::string> texts;
        const size_t count = method == FILTER ? 1 + pick(MultiSearch::FILTER_MAX) : MultiSearch::FILTER_MAX + 1 + pick(8);
        const size_t shortest = method == GRAMS ? MultiSearch::GRAM_MIN_LENGTH + pick(6) : 1;
        while (texts.size() < count) {
            std::string t = random_text(texts.empty() ? shortest : shortest + pick(method == GRAMS ? 12 : 5));
            // Texts that begin another one.
            if (texts.size() > 1 && pick(4) == 0) {
                const std::string& other = texts[pick(texts.size())];
                if (other.size() > shortest) t = other.substr(0, shortest + pick(other.size() - shortest));
            }
            if (search.add(t) == texts.size()) texts.push_back(t);
        }
        search.compile(GetParam());
        auto plant = [&](std::string text) {
            for (size_t n = pick(3); n > 0 && !text.empty(); --n) {
                std::string t = texts[pick(texts.size())];
                for (char& c : t)
                    if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && pick(2)) c ^= 0x20;
                text.replace(pick(text.size()), std::min(t.size(), text.size()), t);
            }
            return text;
        };
        for (int m = 0; m < 20; ++m) {
            // Short texts and long ones (a long text is searched in two or four parts).
            std::string text = plant(random_text(m % 4 ? pick(80) : m % 8 ? 256 + pick(400) : 500 + pick(1500)));
            std::vector<bool> expected;
            for (const auto& t : texts) expected.push_back(occurs(text, t));
            ASSERT_EQ(found_ids(search, text), expected)
                << "round " << round << " symbols " << symbol << partner << " text count " << texts.size();
            for (bool hit : expected) found_by[method] += hit;
        }
        // Fields searched together: a text counts for a field only when it
        // lies inside it, never across two fields or into the padding.
        for (int m = 0; m < 10; ++m) {
            const std::string fields[] = {plant(random_text(pick(40))), random_text(pick(40)), plant(random_text(pick(80)))};
            const std::string_view views[] = {fields[0], fields[1], fields[2]};
            FoundSet sets[3];
            FoundSet* const found[] = {&sets[0], &sets[1], &sets[2]};
            search.search_fields(views, found, 3);
            for (size_t f = 0; f < 3; ++f) {
                for (size_t id = 0; id < texts.size(); ++id) {
                    ASSERT_EQ(sets[f].contains(id), occurs(fields[f], texts[id]))
                        << "round " << round << " symbols " << symbol << partner << " field " << f << " text "
                        << id;
                }
            }
        }
    }
    // Every method must have found texts often, or agreeing says little.
    for (size_t found : found_by) EXPECT_GT(found, size_t(rounds) * 5 / METHODS);
}

// Thousands of long texts over a few letters: many entries share a piece,
// many buckets hold several hashes, and the searched texts (other texts of
// the set run together, in changed case) hit them again and again.
TEST(MultiSearch, ManyTextsSharingTheirPieces) {
    std::mt19937 rng(11);
    const std::string letters = "abcdefABCDEF";
    auto random_text = [&](size_t length) {
        std::string s;
        for (size_t i = 0; i < length; ++i) s += letters[rng() % letters.size()];
        return s;
    };
    MultiSearch search;
    std::vector<std::string> texts;
    while (texts.size() < 3000) {
        std::string t = random_text(MultiSearch::GRAM_MIN_LENGTH + 1 + rng() % 10);
        if (search.add(t) == texts.size()) texts.push_back(t);
    }
    search.compile();
    size_t hits = 0;
    for (int m = 0; m < 4; ++m) {
        std::string text;
        while (text.size() < 3000) {
            std::string t = texts[rng() % texts.size()];
            for (char& c : t)
                if (rng() % 2) c ^= 0x20;
            text += t.substr(rng() % 3) + random_text(rng() % 4);
        }
        std::vector<bool> got = found_ids(search, text);
        for (size_t id = 0; id < texts.size(); ++id) {
            ASSERT_EQ(got[id], occurs(text, texts[id])) << "text " << m << " id " << id;
            hits += got[id];
        }
    }
    EXPECT_GT(hits, size_t(500));
}

TEST(MultiSearch, SetsTooLargeForAnAutomatonAreStillSearched) {
    std::mt19937 rng(7);
    MultiSearch search;
    std::vector<std::string> texts;
    size_t bytes = 0;
    while ((bytes + 1) * 229 <= MultiSearch::MAX_TABLE) {  // 229 classes at least: bytes 1-255, letters folded
        std::string t;
        for (int i = 0; i < 255; ++i) t += char(1 + rng() % 255);
        bytes += t.size();
        texts.push_back(t);
        search.add(t);
    }
    // A text too short for the sampled pieces, which would serve the rest.
    texts.push_back("x");
    search.add(texts.back());
    search.compile();
    const std::string text = "xx" + texts[3] + "yy" + texts[texts.size() - 2].substr(1);
    std::vector<bool> got = found_ids(search, text);
    for (size_t id = 0; id < texts.size(); ++id) EXPECT_EQ(got[id], occurs(text, texts[id])) << id;
    EXPECT_TRUE(got[3]);
}

INSTANTIATE_TEST_SUITE_P(StepWidths, MultiSearchRandom, ::testing::Bool());

}  // namespace
