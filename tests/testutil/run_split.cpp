/*
 * Runs a program with one pipe for each output stream, reads both in a poll loop until they close,
 * then waits for the child. What the setup asks for is done between fork and exec, so the test's
 * own directory and limits stay as they are. A setup step that fails ends the child with 127, as a
 * failed exec does.
 */
#include "testutil/run_split.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

SplitResult run_program_split(const std::vector<std::string>& argv, const SplitRun& setup) {
    SplitResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0) return result;
    if (pipe(err_pipe) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (setup.stdout_file.empty()) {
            dup2(out_pipe[1], 1);
        } else {
            int fd = open(setup.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) _exit(127);
            dup2(fd, 1);
        }
        dup2(err_pipe[1], 2);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        // 0 is a real limit, so only negative values mean none.
        if (setup.file_size_limit >= 0) {
            struct rlimit limit {};
            // With the hard limit lowered too, an unprivileged program cannot raise the limit
            // again.
            limit.rlim_cur = limit.rlim_max = rlim_t(setup.file_size_limit);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // As long as the parent holds a write end, read() on that pipe cannot report end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    // Both pipes are drained together, so a child that fills one is never stuck.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable: remaining bytes, and then the end of file, still have
            // to be read.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll() skips negative descriptors, so the entry can stay in the array.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}
