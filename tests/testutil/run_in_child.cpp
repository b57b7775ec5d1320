/*
 * Forks the test process and calls skelvane_main directly in the child instead of executing a
 * program, so whatever the caller's hook has set in memory still holds when it runs. The parent
 * gathers the output.
 */
#include "testutil/run_in_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "app/startup.h"

ProgramResult run_skelvane_in_child(const std::vector<std::string>& args, const std::string& cwd,
                                    const std::function<void()>& prepare) {
    // What the test printed so far must not be printed by the child again.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    int out_fd = -1;
    pid_t pid = fork_with_output(out_fd);
    if (pid < 0) return ProgramResult{};
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<std::string> argv_text{skelvane_path()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers reach into the strings of argv_text, which must not change from here on.
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (prepare) prepare();
        skelvane_main(int(argv_text.size()), argv.data());
    }
    return collect_child(pid, out_fd);
}
