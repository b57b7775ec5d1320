#include "app/log_on_disk.h"

#include <cerrno>

#include "app/run_state.h"
#include "pelwix/sys_file.h"
#include "support/text.h"

bool log_lines_on_disk(void*) {
    if (!app_log.flush_file()) return false;
    if (!log_path.has_text() || !is_regular_file(log_path)) return true;
    // The log stream offers no descriptor to sync: one of our own, kept for
    // the run, serves (a sync covers the file, whoever wrote it).
    static int fd = -1;
    static int open_error = 0;
    if (fd < 0 && open_error == 0) {
        fd = sys_open(log_path.text(), SYS_WRITE);
        if (fd < 0) open_error = errno ? errno : EIO;
    }
    if (fd < 0) {
        app_log.note_file_failure(open_error);
        return false;
    }
    if (sys_fsync(fd) == 0) return true;
    app_log.note_file_failure(errno);
    return false;
}
