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

// Forks. In the child (result 0) standard input comes from /dev/null and
// standard output and error go to the parent; in the parent the result is
// the child's id and `out_fd` the end to read them from; -1 when no child
// could be started.
pid_t fork_with_output(int& out_fd);

// Reads what the child `pid` writes to `out_fd` until it closes, closes
// `out_fd`, waits for the child and tells how it ended.
ProgramResult collect_child(pid_t pid, int out_fd);

// The built skelvane binary.
std::string skelvane_path();
