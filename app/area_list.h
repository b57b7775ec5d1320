// The area list: tags from the toss log, areas from the tosser configuration.
#pragma once

// Adds the tags of the toss log (toss_log_path) to wanted_tags.
void read_toss_log();
// Fills `areas` from the tosser configuration (korvel_cfg_path): every
// `echoarea` that is not marked "-0", not skipped and, when tags were named,
// named.
void read_korvel_config();
// Logs an error line for each tag named on the command line that no
// `echoarea` line of the tosser configuration has (a mistyped tag would
// otherwise select nothing, silently). Tags of the toss log are not
// reported: the tosser may name areas that are not filtered. Call after
// read_korvel_config, with the log open.
void report_unknown_tags();
