/*
 * Starts a child whose standard output and error share one pipe, then gathers its bytes and how it
 * ended. The fork step returns in both processes: the child goes on to become the program, while
 * the parent passes the pipe's read end to the collecting step.
 */
#include "testutil/run_program.h"

#include "testutil/run_as.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

pid_t fork_with_output(int& out_fd) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        return 0;
    }
    // The parent's copy of the write end must go, or read() would never report end of file once
    // the child has ended.
    close(pipefd[1]);
    out_fd = pipefd[0];
    return pid;
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& cwd, uid_t run_as) {
    int out_fd = -1;
    pid_t pid = fork_with_output(out_fd);
    if (pid < 0) return ProgramResult{};
    if (pid == 0) {
        // The user changes first, so that chdir and execv are checked against that user's rights.
        if (!become_user(run_as)) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return collect_child(pid, out_fd);
}

ProgramResult collect_child(pid_t pid, int out_fd) {
    ProgramResult result;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_fd, buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(out_fd);
    int status = 0;
    // An interrupted wait is repeated; without that, status would stay 0 and read as a normal exit
    // with code 0.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

std::string skelvane_path() { return SKELVANE_BIN; }
