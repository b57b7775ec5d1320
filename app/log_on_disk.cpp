#include "app/log_on_disk.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/run_state.h"
#include "pelwix/sys_file.h"

bool log_lines_on_disk(void*) {
    if (!app_log.flush_file()) return false;
    // The descriptor the lines were written to: a log renamed or replaced
    // since the run opened it (rotated, say) is still the file synced.
    const int fd = app_log.file_descriptor();
    if (fd < 0) return true;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        app_log.note_file_failure(errno ? errno : EIO);
        return false;
    }
    if (!S_ISREG(st.st_mode)) return true;
    if (sys_fsync(fd) == 0) return true;
    app_log.note_file_failure(errno ? errno : EIO);
    return false;
}
