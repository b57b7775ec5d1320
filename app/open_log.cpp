#include <unistd.h>

#include <iostream>

#include "app/run_state.h"
#include "pelwix/pelwix.h"
#include "app/startup.h"

void open_log() {
    if (!app_log.open(log_path.text(), quiet ? nullptr : &std::cout)) {
        const int error = app_log.file_error();
        fatal_error("Error opening log file: %s: %s", log_path.c_str(), error ? os_error_text(error) : "cannot open");
    }
    // Under cron nothing on standard output is read: errors go where the
    // mail to the sysop comes from.
    if (quiet) app_log.set_error_echo(&std::cerr, 1);
    // Line by line only for a person at a terminal: a line flushed apiece to
    // a file or a pipe costs a system call for nobody.
    app_log.set_console_line_flush(isatty(STDOUT_FILENO) != 0);
    // A deletion's line reaches the log file before the deletion is made or
    // committed (see scan_area); other lines need not cost a system call each.
    app_log.set_file_line_flush(false);
    // One blank line in the file only, between this run and the previous one.
    app_log.console_level = 0;
    app_log.write("2");
    app_log.console_level = 9;
    app_log.write("2begin, %s", VERSION_TEXT);
}
