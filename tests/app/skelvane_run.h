// Running the built skelvane in a scratch directory and reading what it said.
#pragma once

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "testutil/run_program.h"
#include "testutil/temp_dir.h"

constexpr const char* BANNER_FIRST_LINE = "Skelvane v" SKELVANE_VERSION "\n";

// The summary line a run writes right before its end line, without its stamp.
inline std::string summary_line(int areas, int messages, int deleted, int errors) {
    return "+ SKEL Summary: " + std::to_string(areas) + " areas, " + std::to_string(messages) + " messages, " +
           std::to_string(deleted) + " deleted, " + std::to_string(errors) + " errors\n";
}

// A stored *.MSG file: the 190-byte header (From, To, Subject, date text, the
// rest zero) followed by the body and its terminating NUL.
inline std::string stored_msg(const std::string& from, const std::string& to, const std::string& subject,
                              const std::string& body) {
    std::string header(190, '\0');
    header.replace(0, std::min<size_t>(from.size(), 35), from, 0, 35);
    header.replace(36, std::min<size_t>(to.size(), 35), to, 0, 35);
    header.replace(72, std::min<size_t>(subject.size(), 71), subject, 0, 71);
    const std::string date = "05 Mar 94  21:30:07";
    header.replace(144, date.size(), date);
    return header + body + std::string(1, '\0');
}

// Runs skelvane with `args` in `dir`.
inline ProgramResult run_skelvane(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {skelvane_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir.path());
}

// The output after the three banner lines; "<no banner>" when they are missing.
inline std::string after_banner(const std::string& output) {
    if (output.rfind(BANNER_FIRST_LINE, 0) != 0) return "<no banner>" + output;
    size_t second = output.find('\n', std::char_traits<char>::length(BANNER_FIRST_LINE));
    if (second == std::string::npos || output.compare(second, 2, "\n\n") != 0) return "<no banner>" + output;
    return output.substr(second + 2);
}

// Log lines with their date-and-time stamps taken out, so they compare exactly.
inline std::string without_stamps(const std::string& text) {
    static const std::regex stamp(R"(^(. )\d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d:\d\d:\d\d )");
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        result += std::regex_replace(text.substr(start, end - start), stamp, "$1",
                                     std::regex_constants::format_first_only);
        start = end;
    }
    return result;
}
