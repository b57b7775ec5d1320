// Runs a program as a child process with its standard output and standard
// error kept apart, optionally with standard output sent to a file (such as
// /dev/full) and with a limit on the size of the files it writes.
#pragma once

#include <string>
#include <vector>

struct SplitRun {
    std::string cwd;          // empty: the current directory
    std::string stdout_file;  // empty: standard output is collected
    long file_size_limit = -1;  // bytes; -1: no limit
};

struct SplitResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    int term_signal = 0;
    std::string out;  // standard output (empty when sent to a file)
    std::string err;  // standard error
};

// Runs `argv[0]` (a path) with the arguments in `argv`; standard input is /dev/null.
SplitResult run_program_split(const std::vector<std::string>& argv, const SplitRun& setup);
