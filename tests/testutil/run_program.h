// Runs a program as a child process and collects what it printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ProgramResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    int term_signal = 0;  // the signal that ended it, if any
    std::string output;   // standard output and standard error, interleaved
};

// Runs `argv[0]` (a path) with the arguments in `argv`, in directory `cwd`
// (empty: the current one), with standard input from /dev/null. A nonzero
// `run_as` runs it as that user when we are root (see run_as.h; argv[0] must
// then be a program that user may execute); exit code 126 when that failed.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& cwd = "", uid_t run_as = 0);

// Reads what the child `pid` writes to `out_fd` until it closes, closes
// `out_fd`, waits for the child and tells how it ended.
ProgramResult collect_child(pid_t pid, int out_fd);

// The built skelvane binary.
std::string skelvane_path();
