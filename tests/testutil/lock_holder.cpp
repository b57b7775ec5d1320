/*
 * Forks a child that locks byte 0, reports y or n through one pipe, then blocks on a second pipe
 * until the destructor closes its write end.
 */
#include "testutil/lock_holder.h"

#include <sys/wait.h>
#include <unistd.h>

#include "pelwix/sys_file.h"

LockHolder::LockHolder(const std::string& data_file) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        // With its own write end open, the child would never see end of file and waitpid would
        // hang.
        close(release_[1]);
        int fd = sys_open(data_file.c_str(), SYS_READ | SYS_WRITE);
        char ok = (fd >= 0 && sys_lock(fd, 0, 1) == 0) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        while (read(release_[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char ok = 'n';
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
}

LockHolder::~LockHolder() {
    close(release_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}
