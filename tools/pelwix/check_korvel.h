// The structural check of a Korvel base: both chains, links both ways, the
// free chain, index order and hashes, counts and the base header.
#pragma once

#include "tools/pelwix/area_ref.h"
#include "tools/pelwix/check_report.h"

// Reports every problem found; false (after an error on standard error) when
// the base cannot be checked at all.
bool check_korvel_structure(const AreaRef& ref, CheckReport& report);
