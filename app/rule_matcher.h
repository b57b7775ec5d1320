// The rules that apply to one area, compiled once so that a message is tested
// against all of them with one search over each of its texts.
#pragma once

#include <cstddef>
#include <vector>

#include "app/search_rule.h"
#include "support/multi_search.h"

// The texts of one message as the rules see them. `body` is the body up to
// its origin line (NUL-terminated, `body_length` bytes), `origin` the origin
// text ("* Origin: ...", NUL-terminated, `origin_length` bytes); either is
// null when it was not read or does not exist. `body_too_long` tells that the
// body was not read because of its size.
struct MessageTexts {
    const char* body = nullptr;
    size_t body_length = 0;
    const char* origin = nullptr;
    size_t origin_length = 0;
    bool body_too_long = false;
};

class RuleMatcher {
public:
    // Compiles the search texts of `rules`, which must stay unchanged and
    // alive for the life of the matcher.
    explicit RuleMatcher(const RuleList& rules);
    RuleMatcher(const RuleMatcher&) = delete;
    RuleMatcher& operator=(const RuleMatcher&) = delete;

    // True if some rule looks at the body, the origin line or uuencoding.
    bool needs_body() const { return needs_body_; }

    // Decides exactly as testing the rules one by one with SearchRule::test
    // would: the first rule in order that matches is logged (by its own
    // test) and the result is true. A rule is tested only when its search
    // text occurs, letters compared without case, in a field it looks at, or
    // when it cannot be ruled out that way (a uuencode rule, an empty text);
    // the search over each text runs once, when a rule first needs it.
    // When the body was too long to read, a rule that looks at the body,
    // origin or uuencoding is tested on its header fields only, and the first
    // such rule reached without a match logs "Msg #%li too long to search".
    bool test(const MsgHeader& header, const MessageTexts& texts, long msgno) const;
    // The same decision without the deletion line: the first rule that
    // matches and its field, or an empty hit. The caller logs the line
    // (SearchRule::log_match) once it deletes. The "too long" notice is
    // written as by test.
    RuleHit find(const MsgHeader& header, const MessageTexts& texts, long msgno) const;

private:
    struct Entry {
        const SearchRule* rule;
        size_t header_id;  // in header_search_, or MultiSearch::NO_TEXT
        size_t body_id;    // in body_search_
        size_t origin_id;  // in origin_search_
        bool always;       // cannot be ruled out by the searches
        size_t text_length;  // of the search text
    };
    bool header_candidate(const MsgHeader& header, const Entry& entry) const;

    std::vector<Entry> entries_;
    MultiSearch header_search_, body_search_, origin_search_;
    bool needs_body_ = false;
    bool body_rules_only_ = true;  // every rule looks at the body and nothing else
    uint16_t searched_header_fields_ = 0;  // header fields that header_search_ looks in

    // Per message: which searches were run and what they found. Each search
    // runs only when the first rule that needs its result is reached.
    // Reset at the start of each test.
    mutable FoundSet to_found_, from_found_, subject_found_, body_found_, origin_found_;
    mutable bool header_searched_ = false, body_searched_ = false, origin_searched_ = false;
};
