// A strict JSON reader for tests: tells whether a text is one valid JSON
// value (RFC 8259: UTF-8 throughout, no raw control characters in strings,
// no trailing commas or text) and gives the value to look at.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
    enum class Type { null, boolean, number, string, array, object };

    Type type = Type::null;
    bool boolean = false;
    double number = 0;
    std::string string;  // UTF-8, escapes decoded
    std::vector<JsonValue> array;
    std::vector<std::pair<std::string, JsonValue>> object;  // in the text's order

    // The member `key` of an object; a null value when there is none.
    const JsonValue& operator[](const std::string& key) const;
    bool has(const std::string& key) const;
    bool is_null() const { return type == Type::null; }
};

// Parses `text` as one JSON value, white space around it allowed. False
// (with `error` saying where and why, when given) when it is not valid JSON.
bool parse_json(const std::string& text, JsonValue& value, std::string* error = nullptr);
