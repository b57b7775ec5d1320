#include <iostream>

#include "app/run_state.h"
#include "app/startup.h"

void open_log() {
    if (!app_log.open(log_path.text(), quiet ? nullptr : &std::cout)) {
        fatal_error("Error opening log file: %s", log_path.c_str());
    }
    // Under cron nothing on standard output is read: errors go where the
    // mail to the sysop comes from.
    if (quiet) app_log.set_error_echo(&std::cerr, 1);
    // One blank line in the file only, between this run and the previous one.
    app_log.console_level = 0;
    app_log.write("2");
    app_log.console_level = 9;
    app_log.write("2begin, %s", VERSION_TEXT);
}
