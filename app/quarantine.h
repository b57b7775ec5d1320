// The quarantine: a Korvel base into which every message that a rule deletes
// is copied first, with one control line saying where it came from and why
// (see support/quarantine_kludge.h), so that a bad rule's victims can be
// given back. The copies are durable before the deletions are final, and a
// message the quarantine already holds is not copied again. At the end of a
// run, copies older than `quarantinedays` days are purged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/api_holders.h"
#include "app/area_entry.h"
#include "app/search_rule.h"
#include "support/object.h"
#include "support/release_seal.h"

// "quarantine PATH": the base's path without extension; no text: none.
extern PathName quarantine_path;
// "quarantinedays N": how many days a copy is kept (1 or more).
extern uint16_t quarantine_days;

// Called once before the areas are scanned. Without a configured quarantine
// it does nothing and gives true. In a real run it opens the base (creating
// it when missing) and reads its key (making it when missing); when either
// fails it writes one error line and gives false: no message may then be
// deleted in this run. In no-delete mode it only reads the key, when there is
// one, so that released messages are recognised; an unreadable key is an
// error line, and the run goes on without it.
bool start_quarantine();
// Called once after the areas were scanned, in a real run that was not
// stopped: purges the copies older than quarantine_days days (one line with
// the count, or an error line) and closes the base.
void end_quarantine();
// True in a real run whose quarantine is open: every deletion is copied.
bool quarantine_active();
// The key that seals release marks, or null when this run has none (no
// quarantine configured, or no key made yet).
const SealKey* release_key();

// The copies made during one area's scan, held in one lock session of the
// quarantine until commit() makes them durable. The session is begun by the
// first copy. Destroying a batch with copies not committed takes them back.
class QuarantineBatch {
public:
    explicit QuarantineBatch(const AreaEntry& area) : area_(area) {}
    QuarantineBatch(const QuarantineBatch&) = delete;
    QuarantineBatch& operator=(const QuarantineBatch&) = delete;
    ~QuarantineBatch() { abandon(); }

    // Copies message `msgno` of the area, whose id there is `id` (its uid, or
    // its *.MSG number), read whole through a handle of its own, with the
    // quarantine line for rule `hit`. A message the quarantine already holds
    // (the same area path and id, and the same names, subject, date and body
    // length) is not copied again. False when the copy could not be made:
    // reason() says why; the batch's other copies stay pending.
    bool copy(AreaHolder& area, uint32_t msgno, uint32_t id, const RuleHit& hit);
    // Ends the quarantine's session: true when every copy of the batch is on
    // disk (or there was none); false with reason() when the session failed
    // and its copies were rolled back (or left for the next open to undo).
    bool commit();
    // Takes back the copies not committed (deleted in the same session, which
    // then ends); does nothing when there are none.
    void abandon();
    // Why the last copy or commit failed, in a few words.
    const char* reason() const { return reason_.c_str(); }
    // True once a commit failed: a Korvel area's gate then refused.
    bool refused() const { return refused_; }

private:
    bool begin();
    void fail(const char* what, uint16_t error, int os_error);

    const AreaEntry& area_;
    bool locked_ = false;
    // The quarantine's uids of this session's copies, and their keys.
    std::vector<MsgUid> made_;
    std::vector<std::string> made_keys_;
    std::string reason_;
    bool refused_ = false;
};

// The commit gate of a Korvel area scanned in a quarantining run, with the
// area's QuarantineBatch as `batch`: first the log lines on disk (as
// log_lines_on_disk), then the batch committed. False when either failed: the
// area's deletions are then undone.
bool log_and_quarantine_on_disk(void* batch);
