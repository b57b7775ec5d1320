#include "app/run_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/api_holders.h"
#include "app/run_report.h"

// Built in this order before main runs, destroyed in reverse after it ends.
AppLogFile app_log;
PathName config_path;
PathName toss_log_path;
PathName log_path;
PathName korvel_cfg_path("korvel.cfg");
PathName state_path;
ObjList areas;
SkipPatternList skip_patterns;
AreaBlockList area_blocks;
ObjList wanted_tags;
ObjList named_tags;
volatile std::sig_atomic_t stop_requested = 0;
uint16_t no_delete = 0;
uint16_t refresh_state = 0;
uint16_t uu_line_count = 10;
uint16_t quiet = 0;
int areas_scanned = 0;
unsigned long messages_tested = 0;
unsigned long messages_deleted = 0;

namespace {

bool log_loss_reported = false;

// Tells standard error, once, that a line did not reach the log file.
void report_log_loss() {
    if (log_loss_reported) return;
    log_loss_reported = true;
    const int error = app_log.file_error();
    std::cerr << "Error writing log file " << log_path.c_str() << ": "
              << (error ? std::strerror(error) : "write failed") << std::endl;
}

}  // namespace

void fatal_error(const char* format, ...) {
    char text[LogFile::MAX_MESSAGE + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (app_log.is_open) {
        app_log.write("1%s", text);
    } else {
        std::ostream& out = quiet ? std::cerr : std::cout;
        out << text << '\n';
        out.flush();
    }
    finish(1);
}

void out_of_memory() { fatal_error("Out of memory"); }

void finish(int code) {
    if (stop_requested) {
        app_log.write("2Ctrl-c pressed");
        if (code == 0) code = 1;
    }
    // Every error line of a run that got to its end stands for work that
    // was not done: a script must be able to tell that from a clean run.
    if (code == 0 && app_log.written_at_level(1) > 0) code = 2;
    // The report's last object; a report that could not take it is an error.
    if (!close_report(code) && code == 0) code = 2;
    app_log.write("2Summary: %d areas, %lu messages, %lu deleted, %lu errors", areas_scanned, messages_tested,
                  messages_deleted, app_log.written_at_level(1));
    app_log.write("2end (%i)", code);
    app_log.close();
    // A run whose record is incomplete did not end well, even when only its
    // last lines were lost.
    if (app_log.file_failed()) {
        report_log_loss();
        code = 1;
    }
    stop_api();
    std::cout.flush();
    std::exit(code);
}

void stop_if_log_lost() {
    if (!app_log.file_failed()) return;
    report_log_loss();
    finish(1);
}

void on_break(int) { stop_requested = 1; }

void install_break_handler() {
    struct sigaction action {};
    action.sa_handler = on_break;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}
