#include "app/search_rule.h"

#include <cstring>

#include "app/area_scan.h"
#include "app/run_state.h"
#include "support/pattern.h"
#include "support/text.h"

namespace {

// A header text field with a NUL within its bounds, whatever the record held.
template <size_t N>
struct FieldText {
    explicit FieldText(const char (&field)[N]) {
        std::memcpy(text, field, N);
        text[N] = '\0';
    }
    char text[N + 1];
};

}  // namespace

void RuleList::add(Object* element, uint16_t mode) {
    ObjList::add(element, mode);
    if (auto* rule = dynamic_cast<SearchRule*>(element)) all_fields |= rule->fields;
}

bool AreaBlockList::collect_rules(const char* tag, RuleList& rules) const {
    bool any = false;
    for (const Node* node = first(); node; node = node->next) {
        const auto* block = static_cast<const AreaBlock*>(node->element);
        if (!pattern_match(block->tag_pattern.c_str(), tag)) continue;
        rules.append_all(block->rules);
        rules.all_fields |= block->rules.all_fields;
        any = true;
    }
    return any;
}

bool SearchRule::match_text(const char* text) const {
    const char* wanted = search_text.c_str();
    if (match_mode == MATCH_FIELD) {
        return case_sensitive ? std::strcmp(text, wanted) == 0 : compare_nocase(text, wanted) == 0;
    }
    if (*wanted == '\0') return false;
    const char* found = case_sensitive ? std::strstr(text, wanted) : find_nocase(text, wanted);
    if (!found) return false;
    if (match_mode != MATCH_WORD) return true;
    // Only the first occurrence counts, and only white space separates words.
    char after = found[std::strlen(wanted)];
    return (found == text || is_white(found[-1])) && (after == '\0' || is_white(after));
}

bool SearchRule::test(const MsgHeader& header, const char* body, const char* origin, long msgno) const {
    if (fields & FIELD_TO) {
        FieldText to(header.achTo);
        if (match_text(to.text)) {
            app_log.write("3  Deleted #%ld - Found '%s' in To:", msgno, to.text);
            return true;
        }
    }
    if (fields & FIELD_FROM) {
        FieldText from(header.achFrom);
        if (match_text(from.text)) {
            app_log.write("3  Deleted #%ld - Found '%s' in From:", msgno, from.text);
            return true;
        }
    }
    if (fields & FIELD_SUBJECT) {
        FieldText subject(header.achSubject);
        if (match_text(subject.text)) {
            app_log.write("3  Deleted #%ld - Found '%s' in Subj:", msgno, subject.text);
            return true;
        }
    }
    if ((fields & FIELD_BODY) && body && match_text(body)) {
        app_log.write("3  Deleted #%ld - Found '%s' in body", msgno, search_text.c_str());
        return true;
    }
    if ((fields & FIELD_ORIGIN) && origin && match_text(origin)) {
        app_log.write("3  Deleted #%ld - Found '%s' in origin", msgno, search_text.c_str());
        return true;
    }
    if ((fields & FIELD_UUENCODED) && body && is_uuencoded(body)) {
        app_log.write("3  Deleted #%ld - Found uuencoded message", msgno);
        return true;
    }
    return false;
}
