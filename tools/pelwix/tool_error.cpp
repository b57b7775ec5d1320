#include "tools/pelwix/tool_error.h"

#include <cerrno>
#include <cstdio>

#include "pelwix/pelwix.h"

std::string error_words(uint16_t code, int os_error) {
    // "No such file" says no more than "not found".
    if (const char* reason = os_error != ENOENT ? os_error_text(os_error) : nullptr) {
        // The system's reason says what went wrong; the code says what the
        // library made of it.
        std::string text = error_text(code);
        size_t paren = text.rfind(" (");
        return std::string(reason) + (paren == std::string::npos ? "" : text.substr(paren));
    }
    if (code <= ERR_TOO_BIG) return error_text(code);
    return "unknown error " + std::to_string(code);
}

void report(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "pelwix: %s: %s\n", file.c_str(), what.c_str());
}

void report_lib(const std::string& file, const std::string& what) {
    report(file, what + ": " + error_words(last_error, last_os_error));
}
