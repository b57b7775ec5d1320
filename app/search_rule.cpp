/*
 * Turns the operator's rules into a verdict on one message. collect_rules gathers the rules of the
 * blocks that fit an area's tag; for each rule, test then calls find, which passes the selected
 * fields to match_text, and hands the field found to log_match. Nothing is deleted here, and
 * matching leaves the rule unchanged. all_fields on a list is the union of its rules' fields.
 */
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
    // The array has one byte more than the field, so a field filled to its last byte still ends in
    // a NUL. The callers use a temporary, whose text is gone after the full expression.
    explicit FieldText(const char (&field)[N]) {
        std::memcpy(text, field, N);
        text[N] = '\0';
    }
    char text[N + 1];
};

}  // namespace

void RuleList::add(Object* element, uint16_t mode) {
    ObjList::add(element, mode);
    // The list takes any Object, so only an element that really is a SearchRule adds its bits.
    // Bits are never taken out again.
    if (auto* rule = dynamic_cast<SearchRule*>(element)) all_fields |= rule->fields;
}

bool AreaBlockList::collect_rules(const char* tag, RuleList& rules) const {
    bool any = false;
    for (const Node* node = first(); node; node = node->next) {
        const auto* block = static_cast<const AreaBlock*>(node->element);
        if (!pattern_match(block->tag_pattern.c_str(), tag)) continue;
        rules.append_all(block->rules);
        // Merged here as well, so the union does not depend on how append_all inserts the
        // elements.
        rules.all_fields |= block->rules.all_fields;
        any = true;
    }
    // True means that a pattern matched, even if the matching blocks held no rules.
    return any;
}

bool SearchRule::match_text(const char* text) const {
    const char* wanted = search_text.c_str();
    // Handled before the check for empty search text, so in this mode an empty search text matches
    // an empty field.
    if (match_mode == MATCH_FIELD) {
        return case_sensitive ? std::strcmp(text, wanted) == 0 : compare_nocase(text, wanted) == 0;
    }
    // strstr finds an empty string at the start of any text, so without this line an empty search
    // text would match every message.
    if (*wanted == '\0') return false;
    const char* found = case_sensitive ? std::strstr(text, wanted) : find_nocase(text, wanted);
    if (!found) return false;
    if (match_mode != MATCH_WORD) return true;
    // Only the first occurrence counts, and only white space separates words.
    char after = found[std::strlen(wanted)];
    // The start of the text is tested first, so found[-1] is never read in front of it. Searching
    // "cat" matches "a cat" but not "cat, dog", since a comma is not white space.
    return (found == text || is_white(found[-1])) && (after == '\0' || is_white(after));
}

// The first hit ends the search, so the result is a single bit even if several fields match. With
// fields 10 (To 2 + body 8), the body is searched only if To fails. The uuencode test ignores the
// search text.
uint16_t SearchRule::find(const MsgHeader& header, const char* body, const char* origin) const {
    if ((fields & FIELD_TO) && match_text(FieldText(header.achTo).text)) return FIELD_TO;
    if ((fields & FIELD_FROM) && match_text(FieldText(header.achFrom).text)) return FIELD_FROM;
    if ((fields & FIELD_SUBJECT) && match_text(FieldText(header.achSubject).text)) return FIELD_SUBJECT;
    if ((fields & FIELD_BODY) && body && match_text(body)) return FIELD_BODY;
    if ((fields & FIELD_ORIGIN) && origin && match_text(origin)) return FIELD_ORIGIN;
    if ((fields & FIELD_UUENCODED) && body && is_uuencoded(body)) return FIELD_UUENCODED;
    return 0;
}

// Header fields are logged with the message's own text, body and origin with the rule's search
// text. A field of 0 writes nothing.
void SearchRule::log_match(uint16_t field, const MsgHeader& header, long msgno) const {
    switch (field) {
        case FIELD_TO:
            app_log.write("3  Deleted #%ld - Found '%s' in To:", msgno, FieldText(header.achTo).text);
            break;
        case FIELD_FROM:
            app_log.write("3  Deleted #%ld - Found '%s' in From:", msgno, FieldText(header.achFrom).text);
            break;
        case FIELD_SUBJECT:
            app_log.write("3  Deleted #%ld - Found '%s' in Subj:", msgno, FieldText(header.achSubject).text);
            break;
        case FIELD_BODY:
            app_log.write("3  Deleted #%ld - Found '%s' in body", msgno, search_text.c_str());
            break;
        case FIELD_ORIGIN:
            app_log.write("3  Deleted #%ld - Found '%s' in origin", msgno, search_text.c_str());
            break;
        case FIELD_UUENCODED:
            app_log.write("3  Deleted #%ld - Found uuencoded message", msgno);
            break;
    }
}

bool SearchRule::test(const MsgHeader& header, const char* body, const char* origin, long msgno) const {
    const uint16_t field = find(header, body, origin);
    if (field) log_match(field, header, msgno);
    return field != 0;
}

std::string SearchRule::letters() const {
    // The table's order, not the bit values, sets the order of the letters: fields 6 (To 2 +
    // Subject 4) with MATCH_WORD and the case flag gives "tswc".
    static const struct {
        uint16_t field;
        char letter;
    } FIELD_LETTERS[] = {{FIELD_TO, 't'},   {FIELD_FROM, 'f'},   {FIELD_SUBJECT, 's'},
                         {FIELD_BODY, 'b'}, {FIELD_ORIGIN, 'o'}, {FIELD_UUENCODED, 'u'}};
    std::string out;
    for (const auto& entry : FIELD_LETTERS)
        if (fields & entry.field) out += entry.letter;
    if (match_mode == MATCH_WORD) out += 'w';
    if (match_mode == MATCH_FIELD) out += 'a';
    if (case_sensitive) out += 'c';
    return out;
}
