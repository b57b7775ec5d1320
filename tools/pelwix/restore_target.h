// Writing quarantined messages back into the area they came from, durably
// and at most once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pelwix/pelwix.h"
#include "support/quarantine_kludge.h"
#include "tools/pelwix/area_ref.h"

// One message on its way out of the quarantine.
struct Release {
    uint32_t quarantine_msgno = 0;  // its number in the quarantine when it was selected
    MsgUid quarantine_uid = 0;      // its uid there, the release mark's `from`
    QuarantineRecord record;        // where it came from
    MsgHeader hdr{};                // as stored in the quarantine
    std::string ctrl;               // control information to write: the release mark in place of the quarantine line
    std::string body;               // body bytes as stored
    uint64_t seal = 0;              // the release mark's seal

    enum class State { pending, written, present, failed };
    State state = State::pending;
    uint32_t area_msgno = 0;  // written or present: its number in the area
};

// The area that `record` names.
AreaRef recorded_area(const QuarantineRecord& record);

// Brings every message of `batch` (all recorded for the area `ref`, all
// pending) into that area. Each one ends `written` (a new message of the
// area, committed and on the disk), `present` (the area already holds it:
// a message whose release mark has its quarantine uid and seal, left by an
// earlier restore that was cut short) or `failed` (reported on standard
// error; the area does not hold it). Nothing that ends failed can be in the
// area in a form that a later restore would not recognise.
//
// A Korvel base takes the batch in one lock session. In a *.MSG area each
// message is written whole under a temporary name in a private folder inside
// the area's directory, synced, and then given its message file name, which
// cannot already exist; the area's directory is synced once for the batch.
void restore_to_area(const AreaRef& ref, const std::vector<Release*>& batch);
