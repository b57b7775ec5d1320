#include "app/rule_matcher.h"

#include <cstring>
#include <string_view>

#include "app/run_state.h"

namespace {

constexpr uint16_t HEADER_FIELDS = FIELD_TO | FIELD_FROM | FIELD_SUBJECT;
constexpr uint16_t BODY_FIELDS = FIELD_BODY | FIELD_ORIGIN | FIELD_UUENCODED;

// A header field up to its NUL, or all of it when the record holds none.
template <size_t N>
size_t field_length(const char (&field)[N]) {
    return strnlen(field, N);
}

}  // namespace

RuleMatcher::RuleMatcher(const RuleList& rules) {
    for (const auto* node = rules.first(); node; node = node->next) {
        const auto* rule = static_cast<const SearchRule*>(node->element);
        const char* text = rule->search_text.c_str();
        Entry entry{rule, MultiSearch::NO_TEXT, MultiSearch::NO_TEXT, MultiSearch::NO_TEXT, *text == '\0',
                    std::strlen(text)};
        // Every match mode needs the search text to occur in the field (a
        // whole field equal to it contains it), with case or without; so a
        // text that does not occur rules the field out. A whole-field rule
        // needs more, and cheaper to tell: a header field of the text's
        // length (equal without case means equal byte for byte but for the
        // case of letters), so its text is not searched for in the header.
        if ((rule->fields & HEADER_FIELDS) && rule->match_mode != MATCH_FIELD) {
            entry.header_id = header_search_.add(text);
            searched_header_fields_ |= rule->fields & HEADER_FIELDS;
        }
        if (rule->fields & FIELD_BODY) entry.body_id = body_search_.add(text);
        if (rule->fields & FIELD_ORIGIN) entry.origin_id = origin_search_.add(text);
        if (rule->fields & BODY_FIELDS) needs_body_ = true;
        if (entry.always || rule->fields != FIELD_BODY) body_rules_only_ = false;
        entries_.push_back(entry);
    }
    header_search_.compile();
    body_search_.compile();
    origin_search_.compile();
}

bool RuleMatcher::header_candidate(const MsgHeader& header, const Entry& entry) const {
    const uint16_t fields = entry.rule->fields;
    if (entry.rule->match_mode == MATCH_FIELD) {
        return ((fields & FIELD_TO) && field_length(header.achTo) == entry.text_length) ||
               ((fields & FIELD_FROM) && field_length(header.achFrom) == entry.text_length) ||
               ((fields & FIELD_SUBJECT) && field_length(header.achSubject) == entry.text_length);
    }
    if (!header_searched_) {
        // Only the fields that some searched text is wanted in.
        std::string_view views[3];
        FoundSet* found[3];
        size_t count = 0;
        auto take = [&](uint16_t field, std::string_view view, FoundSet& set) {
            if (!(searched_header_fields_ & field)) return;
            views[count] = view;
            found[count++] = &set;
        };
        take(FIELD_TO, {header.achTo, field_length(header.achTo)}, to_found_);
        take(FIELD_FROM, {header.achFrom, field_length(header.achFrom)}, from_found_);
        take(FIELD_SUBJECT, {header.achSubject, field_length(header.achSubject)}, subject_found_);
        header_search_.search_fields(views, found, count);
        header_searched_ = true;
    }
    return ((fields & FIELD_TO) && to_found_.contains(entry.header_id)) ||
           ((fields & FIELD_FROM) && from_found_.contains(entry.header_id)) ||
           ((fields & FIELD_SUBJECT) && subject_found_.contains(entry.header_id));
}

bool RuleMatcher::test(const MsgHeader& header, const MessageTexts& texts, long msgno) const {
    const RuleHit hit = find(header, texts, msgno);
    if (hit) hit.rule->log_match(hit.field, header, msgno);
    return bool(hit);
}

RuleHit RuleMatcher::find(const MsgHeader& header, const MessageTexts& texts, long msgno) const {
    header_searched_ = body_searched_ = origin_searched_ = false;
    if (body_rules_only_ && texts.body && !texts.body_too_long) {
        // Rules that look at the body alone: a body holding none of their
        // texts rules them all out at once.
        body_search_.search(texts.body, texts.body_length, body_found_);
        body_searched_ = true;
        if (body_found_.count() == 0) return {};
    }
    bool too_long_logged = false;
    for (const Entry& entry : entries_) {
        const uint16_t fields = entry.rule->fields;
        bool candidate = entry.always || ((fields & HEADER_FIELDS) && header_candidate(header, entry));
        if (texts.body_too_long && (fields & BODY_FIELDS)) {
            // Only the header fields can be tested; the body was needed.
            if (candidate) {
                if (const uint16_t field = entry.rule->find(header, nullptr, nullptr)) return {entry.rule, field};
            }
            // A notice, not an error: the message was tested as far as it can be.
            if (!too_long_logged) app_log.write("2Msg #%li too long to search", msgno);
            too_long_logged = true;
            continue;
        }
        if (!candidate && (fields & FIELD_BODY) && texts.body) {
            if (!body_searched_) body_search_.search(texts.body, texts.body_length, body_found_);
            body_searched_ = true;
            candidate = body_found_.contains(entry.body_id);
        }
        if (!candidate && (fields & FIELD_ORIGIN) && texts.origin) {
            if (!origin_searched_) origin_search_.search(texts.origin, texts.origin_length, origin_found_);
            origin_searched_ = true;
            candidate = origin_found_.contains(entry.origin_id);
        }
        if (!candidate && (fields & FIELD_UUENCODED) && texts.body) candidate = true;
        if (candidate) {
            if (const uint16_t field = entry.rule->find(header, texts.body, texts.origin)) return {entry.rule, field};
        }
    }
    return {};
}
