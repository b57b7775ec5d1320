// Runs skelvane's own code, as the shipped program runs it, in a child
// process of the test: the child can arm the library's fault hooks first
// (an injected full disk, a crash at the k-th write), which only work
// inside the process that does the I/O.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "testutil/run_program.h"

// Forks; the child takes standard input from /dev/null and sends standard
// output and error to the parent, enters `cwd`, calls `prepare` and then
// skelvane_main with the built program's path and `args`. Returns what it
// printed and how it ended.
ProgramResult run_skelvane_in_child(const std::vector<std::string>& args, const std::string& cwd,
                                    const std::function<void()>& prepare);
