// Writing JSON text: string values from bytes of any encoding, and one
// object at a time, built up field by field on a single line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends `length` bytes of `text` to `out` as a JSON string, quotes
// included. Valid UTF-8 passes through as it is, except for the escapes JSON
// requires: '"' and '\' get a backslash; the control characters below 0x20
// are written as \b, \t, \n, \f, \r or \u00XX (lower-case hex). Every byte
// that is not part of a valid UTF-8 sequence (a stray continuation byte, a
// lead byte without its continuations, an overlong form, a surrogate, a
// code point above U+10FFFF, the bytes F5-FF) is written as \u00XX with XX
// its value: the byte read as Latin-1. Nothing is dropped, and the result is
// always valid UTF-8. NUL bytes are written as \u0000.
void append_json_string(std::string& out, const char* text, size_t length);

// One JSON object, written as its fields are added: `{"a":1,"b":"x"}`. Keys
// are the caller's own ASCII names and are written without escaping.
class JsonObject {
public:
    JsonObject() : text_("{") {}

    JsonObject& add(const char* key, const char* text, size_t length);
    JsonObject& add(const char* key, const std::string& text) { return add(key, text.data(), text.size()); }
    JsonObject& add(const char* key, uint64_t number);
    JsonObject& add_bool(const char* key, bool value);
    JsonObject& add_null(const char* key);
    // `json` must be a complete JSON value (an object or array built here).
    JsonObject& add_raw(const char* key, const std::string& json);

    // The object with its closing brace; no field may be added afterwards.
    const std::string& close();

private:
    void key(const char* name);

    std::string text_;
    bool first_ = true;
    bool closed_ = false;
};
