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
    ProgramResult result;
    // What the test printed so far must not be printed by the child again.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    int pipefd[2];
    if (pipe(pipefd) != 0) return result;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return result;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<std::string> argv_text{skelvane_path()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (prepare) prepare();
        skelvane_main(int(argv_text.size()), argv.data());
    }
    close(pipefd[1]);
    return collect_child(pid, pipefd[0]);
}
