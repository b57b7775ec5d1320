// Error reporting of the pelwix toolbox: every error goes to standard error as
// "pelwix: FILE: what", and library failures add the error code in words.
#pragma once

#include <cstdint>
#include <string>

// A library failure as "REASON (CODE)": the system's reason when there is
// one, e.g. "permission denied (ERR_ACCESS)", else the code in words, e.g.
// "damaged or unreadable file (ERR_BAD_FILE)"; "unknown error (N)" for a code
// the library does not define.
std::string error_words(uint16_t code, int os_error = 0);

// "pelwix: FILE: WHAT" on standard error.
void report(const std::string& file, const std::string& what);

// "pelwix: FILE: WHAT: <last_error and last_os_error in words>" on standard error.
void report_lib(const std::string& file, const std::string& what);
