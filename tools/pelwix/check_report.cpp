/*
 * Prints each problem at once and keeps the count for the caller's verdict.
 */
#include "tools/pelwix/check_report.h"

#include <cstdio>

#include "tools/pelwix/msg_format.h"

void CheckReport::problem(const std::string& file, const std::string& text) {
    std::printf("%s: %s\n", visible_field(file).c_str(), text.c_str());
    ++count_;
}
