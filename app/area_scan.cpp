#include "app/area_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/incremental.h"
#include "app/log_on_disk.h"
#include "app/quarantine.h"
#include "app/run_report.h"
#include "app/scan_state.h"
#include "app/run_state.h"
#include "app/whole_message.h"
#include "pelwix/sys_file.h"
#include "support/quarantine_kludge.h"
#include "support/release_seal.h"
#include "support/scan.h"

namespace {

const char* storage_label(const AreaEntry& area) { return area.is_sdm ? "*.msg" : "korvel"; }

}  // namespace

char* split_origin(char* body) { return split_origin(body, std::strlen(body)); }

char* split_origin(char* body, size_t length) {
    // The last occurrence is found from the end: the origin line is the
    // body's last line, so only its tail is looked at.
    static const char ORIGIN_MARK[] = " * Origin: ";
    const size_t mark = sizeof ORIGIN_MARK - 1;
    if (length < mark) return nullptr;
    // The mark's '*' stands one byte after the mark's start.
    for (size_t limit = length - mark + 2; limit > 1;) {
        const void* star = memrchr(body + 1, '*', limit - 1);
        if (!star) break;
        char* start = static_cast<char*>(const_cast<void*>(star)) - 1;
        if (std::memcmp(start, ORIGIN_MARK, mark) == 0) {
            *start = '\0';
            return start + 1;
        }
        limit = size_t(start - body) + 1;
    }
    return nullptr;
}

bool is_uuencoded(const char* body) {
    const char* cursor = body;
    unsigned run = 0;
    while (*cursor && run < uu_line_count) {
        bool uu_line = cursor[0] == 'M' && word_length(cursor) >= 61;
        skip_word(cursor);
        skip_space(cursor);
        run = uu_line ? run + 1 : 0;
    }
    return run >= uu_line_count;
}

namespace {

// A body buffer of at least `size` bytes, kept from message to message and
// grown when a body needs more: one allocation serves most of a run.
char* body_buffer(size_t size) {
    static OwnedText buffer;
    static size_t capacity = 0;
    if (size > capacity) {
        capacity = std::max(size, size_t(64) * 1024);
        buffer.reset(static_cast<char*>(alloc_or_die(capacity)));
    }
    return buffer.get();
}

// Whether a matched message was released from the quarantine: it carries a
// release mark whose seal is right under this run's key. Only a message that
// a rule matched pays for reading its control information, and only one
// with a mark for reading its body again whole (the search's copy of it is
// cut at the origin line, or was not read at all).
enum class Release { none, released, unreadable };

Release release_of(MsgHolder& msg, const MsgHeader& header) {
    const SealKey* key = release_key();
    if (!key) return Release::none;
    std::string ctrl;
    if (!read_ctrl(msg, ctrl)) return Release::unreadable;
    ReleaseMark mark;
    KludgeSpan span;
    if (!find_release_kludge(ctrl.data(), ctrl.size(), mark, span)) return Release::none;
    std::string body;
    if (!read_whole_body(msg, body)) return Release::unreadable;
    return message_seal(*key, header, body.data(), body.size()) == mark.seal ? Release::released : Release::none;
}

}  // namespace

MessageTexts body_texts(char* body, size_t delivered) {
    MessageTexts texts;
    body[delivered] = '\0';
    // The rules see the body as text: it ends at its first NUL byte.
    texts.body = body;
    texts.body_length = std::strlen(body);
    if (char* origin = split_origin(body, texts.body_length)) {
        texts.origin = origin;
        texts.origin_length = texts.body_length - size_t(origin - body);
        texts.body_length = size_t(origin - body) - 1;
    }
    return texts;
}

MsgVerdict test_message(const RuleMatcher& matcher, MsgHolder& msg, long msgno, RuleHit* hit) {
    uint32_t length = 0;
    bool too_long = false;
    char* body = nullptr;
    if (matcher.needs_body()) {
        if (!msg.text_length(length)) return MsgVerdict::unreadable;
        too_long = length > MAX_SEARCH_BODY;
        if (too_long) {
            length = 0;  // the header alone is read and tested
        } else {
            body = body_buffer(size_t(length) + 1);
        }
    }

    // Not cleared: a successful read sets every field, and a failed one
    // leaves the header unused.
    MsgHeader header;
    uint32_t delivered = 0;
    if (!read_message(msg, &header, body, length, delivered)) return MsgVerdict::unreadable;

    // The high-water message is the tosser's bookkeeping: deleting it would
    // make the tosser lose its mark, so no rule ever applies to it.
    if (is_high_water_msg(msg.handle->pArea, uint32_t(msgno), header)) return MsgVerdict::kept;
    ++messages_tested;

    MessageTexts texts = body ? body_texts(body, delivered) : MessageTexts{};
    texts.body_too_long = too_long;
    const RuleHit found = matcher.find(header, texts, msgno);
    if (!found) return MsgVerdict::kept;
    switch (release_of(msg, header)) {
        case Release::none: break;
        case Release::released:
            app_log.write("2  Kept #%ld - released from the quarantine", msgno);
            return MsgVerdict::kept;
        case Release::unreadable: return MsgVerdict::unreadable;
    }
    found.rule->log_match(found.field, header, msgno);
    if (hit) *hit = found;
    return MsgVerdict::matched;
}

MsgVerdict test_message(const RuleList& rules, MsgHolder& msg, long msgno, RuleHit* hit) {
    RuleMatcher matcher(rules);
    return test_message(matcher, msg, msgno, hit);
}

namespace {

// A message that cannot be opened for reading: in a *.MSG area a number
// without a file is an ordinary gap; anything else is a failure.
bool is_gap(const AreaEntry& area, const MsgHolder& msg) {
    return area.is_sdm && msg.error == ERR_NOT_FOUND && (msg.os_error == 0 || msg.os_error == ENOENT);
}

// A failure to read a Korvel message that says nothing about the base's
// own state: the system failed, or memory ran out.
bool is_passing_failure(uint16_t error) { return error == ERR_IO || error == ERR_NO_MEMORY; }

// A failed *.MSG deletion that every further one would repeat: the folder
// may not be changed (a read-only folder or medium), or the disk fails.
bool stops_msg_deletions(const AreaHolder& holder) {
    return holder.os_error != 0 && holder.os_error != ENOENT;
}

void report_damage(const AreaEntry& area, long msgno, const char* reason) {
    app_log.write("1Area %s is damaged, no more deletions there: run 'pelwix repair -k %s' (msg #%li: %s)",
                  area.tag.c_str(), area.path.c_str(), msgno, reason);
}

// Writes the line of a rollback of an interrupted run's session, once per
// area: the log then shows why that run's deletions are made again.
void report_rollback(const AreaEntry& area, const AreaHolder& holder, bool& reported) {
    if (reported || rolled_back_sessions(holder.handle) == 0) return;
    reported = true;
    app_log.write("2Area %s: the changes of an interrupted run were rolled back", area.tag.c_str());
}

// A real run's deletions in one area, and their copies in the quarantine.
struct Removals {
    Removals(const AreaEntry& a, AreaHolder& h) : area(a), holder(h) {}
    const AreaEntry& area;
    AreaHolder& holder;
    // Present when the run quarantines: holds the copies not yet committed.
    std::optional<QuarantineBatch> batch;
    // *.MSG numbers copied into the batch, unlinked once it is committed.
    std::vector<long> queued;
    // Deletions made: a *.MSG deletion is final at once, a Korvel one only
    // when the unlock commits the session. A Korvel deletion that failed is
    // remembered for the unlock's report.
    unsigned long deleted = 0;
    long failed_kill = 0;
    uint16_t kill_error = 0;
    int kill_os_error = 0;
};

// Ends a Korvel area's deleting session: the unlock commits the deletions,
// or undoes them all. Writes one line when something failed, and returns the
// number of deletions that stand.
unsigned long end_korvel_session(Removals& r) {
    AreaHolder& holder = r.holder;
    const char* const path = r.area.path.c_str();
    if (holder.unlock()) {
        // Committed after all: only the one deletion failed.
        if (r.failed_kill)
            app_log.write("1Error deleting msg #%li: %s", r.failed_kill, failure_reason(r.kill_error, r.kill_os_error));
        return r.deleted;
    }
    // The first failure says why, the one that stopped the deletions
    // rather than the unlock's echo of it.
    uint16_t error = holder.error;
    int os_error = holder.os_error;
    if (r.failed_kill && os_error == 0) {
        error = r.kill_error;
        os_error = r.kill_os_error;
    }
    char reason[160];
    if (app_log.file_failed()) {
        // The commit gate refused: the deletions' lines could not be put on disk.
        const int log_error = app_log.file_error();
        std::snprintf(reason, sizeof reason, "its log lines could not be put on disk (%s)",
                      log_error ? os_error_text(log_error) : "write failed");
    } else if (r.batch && r.batch->refused()) {
        // The commit gate refused: the copies did not reach the quarantine.
        std::snprintf(reason, sizeof reason, "%s", r.batch->reason());
    } else {
        std::snprintf(reason, sizeof reason, "%s", failure_reason(error, os_error));
    }
    if (holder.error == ERR_UNSETTLED) {
        // Neither committed nor rolled back: the journal stays beside the
        // base, and the next open of the base rolls the deletions back.
        app_log.write("1Error writing korvel area %s: %s; its deletions of this run are left for the next run to undo",
                      path, reason);
    } else {
        app_log.write("1Error writing korvel area %s: %s; its deletions of this run were undone", path, reason);
    }
    return 0;
}

// What the scan does after a removal.
enum class Next {
    go_on,  // on to the next number
    again,  // a Korvel base moved the next message into this number: test it
    stop,   // no more deletions in this area
};

// *.MSG copies are committed to the quarantine this many at a time: one sync
// of the quarantine per batch, not per message.
constexpr size_t MSG_BATCH = 256;

// Deletes message `n` from its area now. A *.MSG deletion is final at once:
// its log line goes to the log file first.
Next delete_now(Removals& r, long n) {
    const bool korvel = !r.area.is_sdm;
    if (!korvel && !app_log.flush_file()) return Next::stop;
    // Deleted while still open for reading (a *.MSG batch's messages are
    // closed by then), then closed. Number n is tried again: a Korvel base
    // has moved the next message into it.
    const bool killed = r.holder.kill(uint32_t(n));
    // Whether a copy of the message was kept before its deletion.
    report_deletion(n, killed, r.batch.has_value());
    if (killed) {
        ++r.deleted;
        return korvel ? Next::again : Next::go_on;
    }
    const char* reason = failure_reason(r.holder.error, r.holder.os_error);
    if (korvel && (r.holder.error == ERR_BAD_FILE || r.holder.error == ERR_DELETED)) {
        // The base's links or index do not hold together: every further
        // deletion would fail the same way, or worse.
        report_damage(r.area, n, reason);
        return Next::stop;
    }
    if (korvel) {
        // The session is lost (a full disk, an I/O error, a refused
        // write): no further deletion can be kept, and the unlock says
        // in one line what became of them.
        r.failed_kill = n;
        r.kill_error = r.holder.error;
        r.kill_os_error = r.holder.os_error;
        return Next::stop;
    }
    if (stops_msg_deletions(r.holder)) {
        app_log.write("1Error deleting msg #%li: %s; no more deletions in this area", n, reason);
        return Next::stop;
    }
    app_log.write("1Error deleting msg #%li: %s", n, reason);
    return Next::go_on;
}

// Makes the queued *.MSG copies durable in the quarantine, then deletes
// their originals. False when no more deletions may be made in the area.
bool delete_queued(Removals& r) {
    if (r.queued.empty()) return true;
    std::vector<long> numbers;
    numbers.swap(r.queued);
    if (!r.batch->commit()) {
        app_log.write("1Error writing the quarantine %s: %s; no more deletions in this area",
                      quarantine_path.c_str(), r.batch->reason());
        return false;
    }
    for (long n : numbers)
        if (delete_now(r, n) == Next::stop) return false;
    return true;
}

// Takes a message that a rule matched (`hit`) out of its area: copied into
// the quarantine first when the run has one, then deleted. A Korvel copy is
// committed with the area's session (by its commit gate); *.MSG copies are
// committed in batches, and their originals deleted after each commit.
Next quarantine_and_delete(Removals& r, long n, const RuleHit& hit) {
    if (!r.batch) return delete_now(r, n);
    AreaHandle* const handle = r.holder.handle;
    const uint32_t id = r.area.is_sdm ? uint32_t(n) : handle->pOps->msgno_to_uid(handle, uint32_t(n));
    if (id == 0) {
        app_log.write("1Error copying msg #%li into the quarantine: %s; no more deletions in this area", n,
                      failure_reason(last_error, last_os_error));
        return Next::stop;
    }
    if (!r.batch->copy(r.holder, uint32_t(n), id, hit)) {
        app_log.write("1Error copying msg #%li into the quarantine: %s; no more deletions in this area", n,
                      r.batch->reason());
        return Next::stop;
    }
    if (!r.area.is_sdm) return delete_now(r, n);
    r.queued.push_back(n);
    if (r.queued.size() >= MSG_BATCH && !delete_queued(r)) return Next::stop;
    return Next::go_on;
}

// Opens the area for its scan. A dry run changes nothing, so it needs no
// more than read access: it works on a backup copy or a read-only medium,
// and its shared lock lets other readers in. A Korvel base that an
// interrupted run left with its journal cannot be read as it was until the
// journal is played back, which a read-only open cannot do: a dry run then
// opens it as a real run would, when the user may, and the playback puts
// the base back as it was before that run.
bool open_for_scan(const AreaEntry& area, AreaHolder& holder) {
    const AreaType type = area.is_sdm ? AREA_TYPE_SDM : AREA_TYPE_KORVEL;
    const char* const path = area.path.c_str();
    if (!no_delete) return holder.open(path, AREA_OPEN_EXISTING, type);
    if (holder.open(path, AREA_OPEN_READ_ONLY, type)) return true;
    if (area.is_sdm || !file_exists((area.path.c_str() + std::string(".kvj")).c_str())) return false;
    const uint16_t error = holder.error;
    const int os_error = holder.os_error;
    if (holder.open(path, AREA_OPEN_EXISTING, type)) return true;
    // The first failure is the one to report.
    holder.error = error;
    holder.os_error = os_error;
    return false;
}

}  // namespace

void scan_area(const AreaEntry& area) {
    RuleList rules;
    if (!area_blocks.collect_rules(area.tag.c_str(), rules)) return;
    app_log.write("2Scanning %s (%s)", area.path.c_str(), area.tag.c_str());

    const RuleMatcher matcher(rules);
    const bool korvel = !area.is_sdm;
    const char* const label = storage_label(area);
    const char* const path = area.path.c_str();
    AreaHolder holder;
    if (!open_for_scan(area, holder)) {
        app_log.write("1Error opening %s area %s: %s", label, path, failure_reason(holder.error, holder.os_error));
        return;
    }
    bool rollback_reported = false;
    report_rollback(area, holder, rollback_reported);
    // Deleting by number is only safe while no other process can renumber
    // the base, so an area that cannot be locked is left alone.
    if (!holder.lock()) {
        app_log.write("1Error locking %s area %s: %s", label, path, failure_reason(holder.error, holder.os_error));
        holder.close();
        return;
    }
    report_rollback(area, holder, rollback_reported);

    Removals removals(area, holder);
    if (!no_delete && quarantine_active()) removals.batch.emplace(area);
    QuarantineBatch* const batch = removals.batch ? &*removals.batch : nullptr;

    // A Korvel base commits the area's deletions at the unlock, and only once
    // their log lines are on disk and their copies in the quarantine; until
    // then the lines may wait in the log's buffer. A *.MSG deletion is made
    // at once: its line goes first, its copy before that.
    if (korvel && !no_delete &&
        set_commit_gate(holder.handle, batch ? log_and_quarantine_on_disk : log_lines_on_disk, batch) != 0) {
        app_log.write("1Error locking %s area %s: %s", label, path, failure_reason(last_error, last_os_error));
        holder.unlock();
        holder.close();
        return;
    }

    ++areas_scanned;

    // An incremental scan starts after the messages a finished scan with the
    // same rules has tested. Any error line of this area keeps its state
    // from advancing: the state then still covers only what was scanned well.
    const unsigned long errors_before = app_log.written_at_level(1);
    const uint64_t fingerprint = incremental_scans() ? rules_fingerprint(area, rules) : 0;
    const long first = first_to_scan(area, holder, fingerprint);
    if (first > 1)
        app_log.write("2Area %s: messages up to #%li were scanned before", area.tag.c_str(), first - 1);

    // Matches counted in a dry run.
    unsigned long matched = 0;
    // dwHighMsg is read afresh on each pass: deletions can lower it. A log
    // line that did not reach the log file ends the area: no message is
    // deleted without its line on disk (the run stops after the area).
    for (long n = first; n <= long(holder.handle->dwHighMsg) && !stop_requested && !app_log.file_failed(); ++n) {
        MsgHolder msg;
        MsgVerdict verdict = MsgVerdict::unreadable;
        RuleHit hit;
        if (msg.open(holder, OPEN_READ, uint32_t(n))) {
            verdict = test_message(matcher, msg, n, &hit);
        } else if (is_gap(area, msg)) {
            continue;
        }
        if (verdict == MsgVerdict::unreadable) {
            const char* reason = failure_reason(msg.error, msg.os_error);
            // In a Korvel base every number up to the high message names a
            // message: one that does not read means broken links or index,
            // and deletions (or what a dry run reports) cannot be trusted
            // past it.
            if (korvel && !is_passing_failure(msg.error)) {
                report_damage(area, n, reason);
                break;
            }
            app_log.write("1Couldn't read msg #%li: %i (%s)", n, int(msg.error), reason);
            // The system failing under a Korvel base: its session may be
            // lost, so nothing more is done there.
            if (korvel) break;
            continue;
        }
        if (verdict != MsgVerdict::matched) continue;
        report_match(area, holder, msg, n, hit);
        if (no_delete) {
            ++matched;
            continue;
        }
        const Next next = quarantine_and_delete(removals, n, hit);
        if (next == Next::stop) break;
        if (next == Next::again) --n;
    }
    // The copies waiting for their batch: deleted when their lines can still
    // reach the log, else taken back out of the quarantine.
    if (batch && area.is_sdm) {
        if (!app_log.file_failed()) {
            delete_queued(removals);
        } else {
            removals.queued.clear();
        }
        batch->abandon();
    }

    // The area's highest id once its deletions are made, taken inside the
    // session: a *.MSG folder gives a deleted top number to its next message.
    const bool finished = !stop_requested && !app_log.file_failed() && !rollback_reported;
    uint32_t highest = 0;
    const bool know_highest = finished && incremental_scans() && highest_id(area, holder, highest);

    if (korvel && !no_delete) {
        // The session's deletions stand all together or not at all.
        const unsigned long stood = end_korvel_session(removals);
        messages_deleted += stood;
        report_area_end(stood == removals.deleted);
        // Copies that the gate did not commit: their deletions were undone.
        if (batch) batch->abandon();
    } else {
        // A *.MSG deletion is final when made; a dry run's lock is only let go.
        if (!holder.unlock())
            app_log.write("1Error unlocking %s area %s: %s", label, path,
                          failure_reason(holder.error, holder.os_error));
        messages_deleted += no_delete ? matched : removals.deleted;
        report_area_end(true);
    }
    holder.close();
    if (know_highest && app_log.written_at_level(1) == errors_before)
        record_finished_scan(area, highest, fingerprint);
}
