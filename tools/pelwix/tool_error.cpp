#include "tools/pelwix/tool_error.h"

#include <cstdio>

#include "pelwix/pelwix.h"

std::string error_words(uint16_t code) {
    static const char* const words[] = {
        "no error (ERR_NONE)",
        "invalid handle (ERR_BAD_HANDLE)",
        "damaged or unreadable file (ERR_BAD_FILE)",
        "out of memory (ERR_NO_MEMORY)",
        "write failed, disk full? (ERR_NO_DISK)",
        "not found (ERR_NOT_FOUND)",
        "invalid argument (ERR_BAD_ARG)",
        "messages still open (ERR_STILL_OPEN)",
        "not locked (ERR_NOT_LOCKED)",
        "locked by another process (ERR_SHARING)",
        "not allowed in this open mode (ERR_ACCESS)",
        "message frame marked free (ERR_DELETED)",
        "message too big for its frame (ERR_TOO_BIG)",
    };
    if (code < sizeof words / sizeof words[0]) return words[code];
    return "unknown error " + std::to_string(code);
}

void report(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "pelwix: %s: %s\n", file.c_str(), what.c_str());
}

void report_lib(const std::string& file, const std::string& what) {
    report(file, what + ": " + error_words(last_error));
}
