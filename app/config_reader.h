// The program's configuration file: settings, skip patterns and area blocks.
#pragma once

#include "app/search_rule.h"
#include "support/object.h"

// Reads the configuration file (default search next to `program_path`);
// returns only when the whole file was valid.
void read_config(const char* program_path);

// Fills `rule` from the rule text at the cursor; the error text has no text when all is well.
String parse_rule(SearchRule& rule, const char*& cursor);
// Fills the block's tag pattern from the cursor; returns an error text likewise.
String parse_area_tag(AreaBlock& block, const char*& cursor);

// Reports "Error in config file, line %li: %s" for the line being read and ends the run.
[[noreturn]] void config_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The physical line being read, counted from 1.
extern long config_line;
