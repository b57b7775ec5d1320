#include <iostream>

#include "app/api_holders.h"
#include "app/area_list.h"
#include "app/area_scan.h"
#include "app/config_reader.h"
#include "app/incremental.h"
#include "app/quarantine.h"
#include "app/run_report.h"
#include "app/run_state.h"
#include "app/startup.h"
#include "support/alloc.h"

void skelvane_main(int argc, char** argv) {
    set_out_of_memory_handler(out_of_memory);
    install_break_handler();
    // These two decide what is printed before anything else is.
    if (version_requested(argc, argv)) show_version();
    quiet = quiet_requested(argc, argv);

    if (!quiet) {
        std::cout << "Skelvane " << VERSION_TEXT << '\n'
                  << "Echomail area cleaner, by the Skelvane developers" << '\n'
                  << '\n';
        std::cout.flush();
    }

    if (!start_api(1)) fatal_error("Error initializing pelwix");
    parse_switches(argc, argv);
    // The toss log comes before the configuration file, even with an empty name.
    if (toss_log_path.has_text()) read_toss_log();
    read_config(program_path(argc, argv));
    read_korvel_config();
    open_log();
    if (no_delete) app_log.write("2Running in no-delete mode");
    open_report();
    report_unknown_tags();
    load_scan_state();
    // Without its quarantine a run deletes nothing: its error line is written.
    if (!start_quarantine()) finish(0);
    stop_if_log_lost();
    for (const auto* node = areas.first(); node && !stop_requested; node = node->next) {
        scan_area(*static_cast<const AreaEntry*>(node->element));
        stop_if_log_lost();
    }
    if (!stop_requested) end_quarantine();
    finish(0);
}
