#include "app/search_rule.h"

void RuleList::add(Object* element, uint16_t mode) {
    ObjList::add(element, mode);
    if (auto* rule = dynamic_cast<SearchRule*>(element)) all_fields |= rule->fields;
}
