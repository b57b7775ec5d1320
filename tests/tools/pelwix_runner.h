// Runs the built pelwix toolbox with a given standard input and collects its
// standard output and standard error apart.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testutil/run_as.h"
#include "testutil/run_program.h"
#include "testutil/temp_dir.h"

struct ToolResult {
    int exit_code = -1;  // -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

// pelwix is built next to skelvane.
inline std::string pelwix_path() {
    std::string skelvane = skelvane_path();
    return skelvane.substr(0, skelvane.rfind('/') + 1) + "pelwix";
}

// Exit status of the child when it could not take the user `run_as`.
constexpr int RUN_AS_FAILED = 126;

// Runs pelwix with `args` and `input` on standard input. A nonzero `run_as`
// runs it as that user (and group) when we are root, for whom file
// permissions would not count; the program is then run from a copy that
// user may execute wherever the build lies (see shared_copy).
inline ToolResult run_pelwix(const std::vector<std::string>& args, const std::string& input = "",
                             uid_t run_as = 0) {
    TempDir io;
    std::string in_path = io.write("stdin", input);
    std::string out_path = io.file("stdout"), err_path = io.file("stderr");
    const bool as_other = run_as != 0 && geteuid() == 0;
    std::vector<std::string> argv{as_other ? shared_copy(pelwix_path()) : pelwix_path()};
    argv.insert(argv.end(), args.begin(), args.end());

    ToolResult result;
    pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (as_other && !become_user(run_as)) _exit(RUN_AS_FAILED);
        std::vector<char*> cargs;
        for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = TempDir::read(out_path);
    result.err = TempDir::read(err_path);
    return result;
}
