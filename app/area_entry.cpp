/*
 * Decides whether a tag is skipped by trying the listed patterns in order until one matches.
 */
#include "app/area_entry.h"

#include "support/pattern.h"

bool SkipPatternList::matches(const char* tag) const {
    for (const Node* node = first(); node; node = node->next) {
        const auto* pattern = dynamic_cast<const String*>(node->element);
        if (pattern && pattern_match(pattern->c_str(), tag)) return true;
    }
    return false;
}
