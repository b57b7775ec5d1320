// The problems `pelwix check` finds, printed as they are found.
#pragma once

#include <cstddef>
#include <string>

class CheckReport {
public:
    // Prints "FILE: TEXT" on standard output and counts it.
    void problem(const std::string& file, const std::string& text);
    size_t count() const { return count_; }

private:
    size_t count_ = 0;
};
