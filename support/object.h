// The root of the front end's container elements, and its text classes.
#pragma once

#include <cstdint>
#include <ostream>

#include "support/alloc.h"

class Object {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    using Function = void (*)(Object& object, void* argument);
    virtual void for_each(Function function, void* argument);
    virtual void print_on(std::ostream& out) const;
    virtual bool is_comparable() const;
    // Negative, 0 or positive; only meaningful between comparable objects.
    virtual int compare(const Object& other) const;

    // Number of lists that hold this object in shared mode.
    uint16_t ref_count = 0;
};

// An owned text, or no text at all. No text compares and prints as the empty text.
class String : public Object {
public:
    String() = default;
    explicit String(const char* text);
    String(String&& other) noexcept : text_(std::move(other.text_)) {}
    ~String() override = default;

    void print_on(std::ostream& out) const override;
    bool is_comparable() const override;
    int compare(const Object& other) const override;

    bool has_text() const { return text_ != nullptr; }
    // The text, or null when there is none.
    const char* text() const { return text_.get(); }
    // The text, or "" when there is none.
    const char* c_str() const { return text_ ? text_.get() : ""; }

    // Replaces the text by an already owned one (may be null: no text).
    void adopt(OwnedText text) { text_ = std::move(text); }
    void clear() { text_.reset(); }

private:
    OwnedText text_;
};

// A String that names a file.
class PathName : public String {
public:
    PathName() = default;
    explicit PathName(const char* text) : String(text) {}
    PathName(PathName&& other) noexcept : String(std::move(other)) {}
};

// Case-folded byte comparison: the difference of the first differing pair of
// folded bytes (as unsigned bytes), or 0. Null is the empty text.
int compare_nocase(const char* a, const char* b);

inline char fold_case(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
