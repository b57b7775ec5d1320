#include "tools/pelwix/tool_error.h"

#include <cerrno>
#include <cstdio>

#include "pelwix/pelwix.h"

std::string error_words(uint16_t code, int os_error) {
    std::string text = error_text(code);
    size_t paren = text.rfind(" (");
    if (paren == std::string::npos) return "unknown error (" + std::to_string(code) + ")";
    // The system's reason says what went wrong; the code what the library
    // made of it. "No such file" says no more than "not found".
    if (os_error != 0 && os_error != ENOENT) return os_error_text(os_error) + text.substr(paren);
    return text;
}

void report(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "pelwix: %s: %s\n", file.c_str(), what.c_str());
}

void report_lib(const std::string& file, const std::string& what) {
    report(file, what + ": " + error_words(last_error, last_os_error));
}
