/*
 * Turns the command line into the run's global settings and tag lists. The arguments are walked
 * more than once: version_requested and quiet_requested look for one switch each, so that
 * skelvane_main can ask them before it prints its banner, and parse_switches then handles every
 * argument in order. Usage and version output end the run through finish.
 */
#include <cstring>
#include <iostream>

#include "app/run_report.h"
#include "app/run_state.h"
#include "app/startup.h"
#include "support/object.h"
#include "support/scan.h"
#include "support/text.h"

namespace {

// Copies word_length(argument) characters into one String object, which both lists then share
// under OWN_SHARED.
void add_wanted_tag(const char* argument) {
    auto* tag = new_or_die<String>();
    tag->adopt(copy_text(argument, word_length(argument)));
    // Listed in both lists, so that an unknown one can be reported.
    if (named_tags.add_unique(tag, OWN_SHARED)) {
        wanted_tags.add_unique(tag, OWN_SHARED);
    } else {
        // named_tags refused the tag, so no list holds it and this is the last pointer to it.
        delete tag;
    }
}

}  // namespace

void show_usage() {
    static const char* const LINES[] = {
        "Usage:",
        "",
        "   Skelvane [Switches] Areatag(s)",
        "",
        "Switches:",
        "   -A          Scan every area in full and write its state afresh. (statefile)",
        "   -Cfile      Use alternate config file.",
        "   -Ffile      Process only areas listed in file. (echotoss.log)",
        "   -Lfile      Use alternate logfile.",
        "   -N          Process, but don't delete any messages. (for debugging)",
        "   -Rfile      Append a JSON line per deletion and a run summary to file.",
        "   -R file     The same.",
        "   -q          Quiet: nothing on standard output, errors on standard error.",
        "   -?, -H      Display help screen.",
        "   --version   Display the version.",
        "",
        "Areatag(s):",
        "   Process only listed areas.",
        "",
    };
    for (const char* line : LINES) std::cout << line << '\n';
    finish(1);
}

bool version_requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) return true;
    }
    return false;
}

void show_version() {
    std::cout << "skelvane " << SKELVANE_VERSION << '\n';
    finish(0);
}

bool quiet_requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // The first character is tested before the second is read, so an empty argument stops at
        // its NUL.
        if ((argument[0] == '-' || argument[0] == '/') && fold_case(argument[1]) == 'Q') return true;
    }
    return false;
}

void parse_switches(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] != '/' && argument[0] != '-') {
            add_wanted_tag(argument);
            continue;
        }
        // Must come before the switch statement: the second character of "--help" is '-', which
        // would end up as an unknown switch. "--version" needs no such line, as skelvane_main
        // deals with it before parsing.
        if (std::strcmp(argument, "--help") == 0) show_usage();
        const char letter = fold_case(argument[1]);
        // For "-Cmy.cfg" the letter is C and the value "my.cfg". For a lone "-" the letter is NUL,
        // and the value stays on that NUL instead of pointing past the end of the argument.
        const char* value = letter ? argument + 2 : argument + 1;
        switch (letter) {
            case '?':
            case 'H':
                // Does not return, so control never falls into the next case.
                show_usage();
            case 'A':
                refresh_state = 1;
                break;
            case 'C':
                set_text(config_path, value);
                break;
            case 'F':
                set_text(toss_log_path, value);
                break;
            case 'L':
                set_text(log_path, value);
                break;
            case 'N':
                no_delete = 1;
                break;
            case 'R':
                // "-Rfile", or "-R file" as a report file is often given.
                if (*value == '\0' && i + 1 < argc) value = argv[++i];
                // Reached with an empty value when -R is the last argument or the one after it is
                // empty.
                if (*value == '\0') fatal_error("Switch -R needs a file name");
                set_text(report_path, value);
                break;
            case 'Q':
                quiet = 1;  // already in force since start-up
                break;
            default:
                fatal_error("Unknown switch: '%s'", argument);
        }
    }
}
