/*
 * Finds the program's path: argv[0] if it contains a slash, otherwise the target of
 * /proc/self/exe, with argv[0] as fallback.
 */
#include <unistd.h>

#include <climits>
#include <cstring>

#include "app/startup.h"

const char* program_path(int argc, char** argv) {
    const char* given = argc > 0 && argv[0] ? argv[0] : "";
    if (std::strchr(given, '/')) return given;
    static char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return given;
    self[n] = '\0';
    return self;
}
