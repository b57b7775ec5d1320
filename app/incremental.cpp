/*
 * Decides at which message an area's scan starts and keeps the outcome for the next run.
 * load_scan_state must fill the shared scan_state before first_to_scan compares an area with its
 * entry; record_finished_scan then updates and saves it. Doubt about an entry leads to a scan from
 * message 1.
 */
#include "app/incremental.h"

#include <string>

#include "app/run_state.h"
#include "app/scan_state.h"

namespace {

ScanState scan_state;
bool write_failure_reported = false;

}  // namespace

bool incremental_scans() { return state_path.has_text(); }

void load_scan_state() {
    if (!incremental_scans()) return;
    std::string reason;
    if (!scan_state.load(state_path.c_str(), reason))
        app_log.write("1Error reading state file %s: %s; every area is scanned in full", state_path.c_str(),
                      reason.c_str());
}

bool highest_id(const AreaEntry& area, AreaHolder& holder, uint32_t& highest) {
    AreaHandle* const handle = holder.handle;
    // Answering for an empty area here leaves 0 from msgno_to_uid with one meaning, failure.
    if (area.is_sdm || handle->dwHighMsg == 0) {
        highest = handle->dwHighMsg;
        return true;
    }
    highest = handle->pOps->msgno_to_uid(handle, handle->dwHighMsg);
    return highest != 0;
}

long first_to_scan(const AreaEntry& area, AreaHolder& holder, uint64_t fingerprint) {
    if (!incremental_scans() || refresh_state) return 1;
    const ScanState::Entry* saved = scan_state.find(area.tag.c_str(), fingerprint);
    uint32_t highest = 0;
    if (!saved || !highest_id(area, holder, highest) || highest < saved->highest) return 1;
    AreaHandle* const handle = holder.handle;
    // With 40 messages and an unchanged highest uid of 120 this gives 41, so nothing is tested.
    if (highest == saved->highest) return long(handle->dwHighMsg) + 1;
    if (area.is_sdm) return long(saved->highest) + 1;
    // The first message whose uid is above the saved one; a lookup that
    // fails leaves nothing to trust but a full scan.
    const uint32_t first = handle->pOps->uid_to_msgno(handle, saved->highest + 1, UID_NEXT);
    return first ? long(first) : 1;
}

void record_finished_scan(const AreaEntry& area, uint32_t highest, uint64_t fingerprint) {
    // Recording a run that deletes nothing would make the next real run start beyond the matches
    // it left.
    if (!incremental_scans() || no_delete) return;
    if (!scan_state.set(area.tag.c_str(), highest, fingerprint)) return;
    std::string reason;
    if (scan_state.save(state_path.c_str(), reason) || write_failure_reported) return;
    write_failure_reported = true;
    app_log.write("1Error writing state file %s: %s", state_path.c_str(), reason.c_str());
}
