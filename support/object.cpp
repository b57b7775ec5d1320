/*
 * Gives Object inert defaults, and String its printing and case-blind comparison.
 */
#include "support/object.h"

#include "support/text.h"

void Object::for_each(Function function, void* argument) { function(*this, argument); }

void Object::print_on(std::ostream&) const {}

bool Object::is_comparable() const { return false; }

int Object::compare(const Object&) const { return 0; }

String::String(const char* text) { set_text(*this, text); }

void String::print_on(std::ostream& out) const { out << c_str(); }

bool String::is_comparable() const { return true; }

int String::compare(const Object& other) const {
    // An object that is not a String compares as the empty text.
    const auto* other_string = dynamic_cast<const String*>(&other);
    return compare_nocase(c_str(), other_string ? other_string->c_str() : "");
}

int compare_nocase(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    for (;; ++a, ++b) {
        auto fa = static_cast<unsigned char>(fold_case(*a));
        auto fb = static_cast<unsigned char>(fold_case(*b));
        // Testing for a difference first means that a NUL below ends both texts: "a" against "AB"
        // gives 0 - 66.
        if (fa != fb) return int(fa) - int(fb);
        if (fa == 0) return 0;
    }
}
