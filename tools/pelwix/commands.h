// The commands of the pelwix toolbox. Each returns the process exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pelwix/area_ref.h"
#include "tools/pelwix/restore_select.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // an error, or problems found by check
constexpr int EXIT_USAGE = 2;

// What `post` writes; fields left unset come from the header lines of the
// input (with -H) or from the defaults.
struct PostOptions {
    bool create = false;       // create the area when it does not exist
    bool headers = false;      // standard input starts with header lines
    std::string echo_tag;      // echo area: AREA:TAG line; empty = none
    std::vector<std::string> kludges;
    // Values given on the command line; each has_ flag says whether its value was given.
    bool has_from = false, has_to = false, has_subject = false, has_orig = false, has_dest = false,
         has_date = false, has_attr = false;
    std::string from, to, subject, orig, dest, date, attr;
};

int cmd_list(const AreaRef& ref);
int cmd_show(const AreaRef& ref, uint32_t msgno);
int cmd_check(const AreaRef& ref);
int cmd_post(const AreaRef& ref, const PostOptions& opts, uint16_t default_zone);
// Repairs a Korvel base (`ref.korvel` is set); with `overwrite_backups`, backups
// already there are replaced. 0 only when the repaired base passes the check.
int cmd_repair(const AreaRef& ref, bool overwrite_backups);
// Writes the quarantined messages that `filter` selects from the quarantine
// base `quarantine` back into their areas, each with the release mark in
// place of its quarantine line, then removes them from the quarantine. One
// line per restored message on standard output; 0 only when every selected
// message was restored and something was selected.
int cmd_restore(const AreaRef& quarantine, const RestoreFilter& filter);
