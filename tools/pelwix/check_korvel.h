// The structural check of a Korvel base: both chains, links both ways, the
// free chain, index order and hashes, counts and the base header.
#pragma once

#include "tools/pelwix/area_ref.h"
#include "tools/pelwix/check_report.h"

// False, after an error on standard error, when a file of the pair is missing.
bool korvel_files_present(const AreaRef& ref);

// Reports every structural problem of the base, each under the file it lies
// in. The caller holds the base's lock, so that no one changes it meanwhile.
void check_korvel_structure(const AreaRef& ref, CheckReport& report);
