// Skelvane: deletes unwanted echomail messages, run right after the tosser.
#include <iostream>

#include "app/api_holders.h"
#include "app/config_reader.h"
#include "app/run_state.h"
#include "app/startup.h"
#include "support/alloc.h"

int main(int argc, char** argv) {
    set_out_of_memory_handler(out_of_memory);

    std::cout << "Skelvane " << VERSION_TEXT << '\n'
              << "Echomail area cleaner, by the Skelvane developers" << '\n'
              << '\n';
    std::cout.flush();

    install_break_handler();
    if (!start_api(1)) fatal_error("Error initializing pelwix");
    parse_switches(argc, argv);
    // Not built yet: reading the toss log ("-F") comes with the area list.
    read_config(program_path(argc, argv));
    // Not built yet: reading the tosser configuration into `areas`.
    open_log();
    if (no_delete) app_log.write("2Running in no-delete mode");
    // Not built yet: scanning each area of `areas` (stopping when stop_requested is set).
    finish(0);
}
