// Consistency checks of a *.MSG area: the message file names and sizes in its
// directory, and the high-water message.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "pelwix/pelwix.h"
#include "tools/pelwix/area_ref.h"
#include "tools/pelwix/check_report.h"

// Looks at every *.msg file of the directory. Fills `numbers` with the numbers
// of the well-formed message files (N.msg in any letter case, at least a
// header long); two files of one number are a problem. False when the
// directory cannot be read, with the reason in `error`.
bool check_sdm_files(const AreaRef& ref, CheckReport& report, std::set<uint32_t>& numbers, std::string& error);

// Checks message `msgno` with header `hdr` as a possible high-water message:
// only message 1 may be one, and its mark may not lie above the highest message.
void check_sdm_high_water(const AreaRef& ref, const AreaHandle* area, uint32_t msgno, const MsgHeader& hdr,
                          CheckReport& report);

// The sender name that marks a high-water message.
extern const char HIGH_WATER_SENDER[];
