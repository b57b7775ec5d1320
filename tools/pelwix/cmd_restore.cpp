// pelwix restore: writes quarantined messages back into their areas and then
// removes them from the quarantine.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include "pelwix/handles.h"
#include "support/release_seal.h"
#include "tools/pelwix/commands.h"
#include "tools/pelwix/msg_format.h"
#include "tools/pelwix/msg_reader.h"
#include "tools/pelwix/restore_select.h"
#include "tools/pelwix/restore_target.h"
#include "tools/pelwix/tool_error.h"

namespace {

using State = Release::State;

// Every message is read whole: the quarantine holds what its areas held.
constexpr uint32_t WHOLE_BODY = 0xFFFFFFFFu;

bool is_quarantine_itself(const AreaRef& quarantine, const AreaRef& area) {
    if (!area.korvel) return false;
    std::error_code ec;
    return std::filesystem::equivalent(area_file(quarantine), area_file(area), ec) && !ec;
}

// Works in two phases: select copies the wanted messages into releases_ under the quarantine lock
// and gives the lock up, then run writes them area by area and settle removes those that arrived.
// The quarantine is therefore not locked by this object while the areas are written. Trouble with
// one message sets failed_ and the rest go on.
class Restore {
public:
    Restore(const AreaRef& quarantine, const RestoreFilter& filter) : q_(quarantine), filter_(filter) {}

    int run() {
        const std::string shown = visible_field(area_file(q_));
        OpenArea q = OpenArea::open(q_.path.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        if (!q) {
            if (last_error == ERR_NOT_FOUND) report(shown, "no such quarantine base");
            else report_lib(shown, "cannot open the quarantine base");
            return EXIT_FAILED;
        }
        int os_error = 0;
        if (!load_or_make_seal_key(q_.path, key_, os_error)) {
            const char* why = os_error_text(os_error);
            report(visible_field(seal_key_path(q_.path)),
                   std::string("cannot read or make the quarantine's key: ") + (why ? why : "malformed key file"));
            return EXIT_FAILED;
        }
        // False means that the lock could not be taken or given up; a message that could not be
        // read only sets failed_, and the others are still restored.
        if (!select(q)) return EXIT_FAILED;
        if (releases_.empty()) {
            report(shown, "no quarantined message is selected");
            return EXIT_FAILED;
        }

        // One batch per area, in the order of the quarantine.
        std::vector<std::pair<AreaRef, std::vector<Release*>>> batches;
        for (Release& r : releases_) {
            AreaRef area = recorded_area(r.record);
            if (is_quarantine_itself(q_, area)) {
                report(shown, "message #" + std::to_string(r.quarantine_msgno) +
                                  " names the quarantine itself as its area; it stays");
                failed_ = true;
                continue;
            }
            // Areas are the same only when both path and kind agree. Messages for areas A, B, A
            // give two batches: A with the first and third message, then B with the second.
            auto it = std::find_if(batches.begin(), batches.end(), [&](const auto& b) {
                return b.first.path == area.path && b.first.korvel == area.korvel;
            });
            if (it == batches.end()) it = batches.insert(batches.end(), {area, {}});
            // The batches point into releases_, so nothing may be added to that vector from here
            // on: growth would move the elements.
            it->second.push_back(&r);
        }
        // Each area is settled before the next is written, so the messages of finished areas are
        // already dealt with if a later one fails. settle goes by the state of each Release, so it
        // must follow restore_to_area.
        for (auto& [area, batch] : batches) {
            restore_to_area(area, batch);
            settle(q, area, batch);
        }
        if (q.close() != 0) {
            report_lib(shown, "cannot close the quarantine base");
            failed_ = true;
        }
        return failed_ ? EXIT_FAILED : EXIT_OK;
    }

private:
    // Reads the quarantine under its lock and keeps every message selected.
    bool select(OpenArea& q) {
        const std::string shown = visible_field(area_file(q_));
        if (q.lock() != 0) {
            report_lib(shown, "cannot lock the quarantine base");
            return false;
        }
        // The set drops repeated numbers. A number past the end is reported, and the others are
        // still looked up.
        std::set<uint32_t> named(filter_.numbers.begin(), filter_.numbers.end());
        for (uint32_t n : named) {
            if (n > q->dwHighMsg) {
                report(shown, "the quarantine has no message #" + std::to_string(n));
                failed_ = true;
            }
        }
        time_t now = std::time(nullptr);
        struct tm local{};
        localtime_r(&now, &local);
        const std::string date = format_stamp(local);

        for (uint32_t n = 1; n <= q->dwHighMsg; ++n) {
            const bool is_named = named.count(n) != 0;
            if (!named.empty() && !is_named) continue;
            OpenMsg msg = OpenMsg::open(q.get(), OPEN_READ, n);
            Release r;
            MsgContent content;
            // A body limit of 0 serves to look at the control data first; the body is read only
            // once the message has passed the filter.
            if (!msg || !read_msg_content(msg.get(), content, 0)) {
                report_lib(shown, "cannot read message #" + std::to_string(n) + "; it stays");
                failed_ = true;
                continue;
            }
            KludgeSpan span;
            if (!find_quarantine_kludge(content.ctrl.data(), content.ctrl.size(), r.record, span)) {
                // Only what was asked for, or everything, is worth a word.
                if (is_named || !filter_.any()) {
                    report(shown, "message #" + std::to_string(n) + " has no well-formed quarantine line; it stays");
                    failed_ = true;
                }
                continue;
            }
            // A message that fails the filter is passed over silently, even one named by number.
            if (!record_matches(filter_, r.record)) continue;
            // Code that takes the path as a C string would stop at the NUL and so open another
            // path than the one recorded.
            if (r.record.area_path.find('\0') != std::string::npos) {
                report(shown, "message #" + std::to_string(n) + " names an area path with a NUL in it; it stays");
                failed_ = true;
                continue;
            }
            if (!read_msg_content(msg.get(), content, WHOLE_BODY)) {
                report_lib(shown, "cannot read message #" + std::to_string(n) + "; it stays");
                failed_ = true;
                continue;
            }
            r.quarantine_msgno = n;
            // Numbers shift when messages are removed, so the uid is noted now for settle to find
            // the message by.
            r.quarantine_uid = q.ops().msgno_to_uid(q.get(), n);
            r.hdr = content.hdr;
            r.body = std::move(content.body);
            // Needs the header and body already stored in r, since content.body was moved from
            // just above. The control data, which is about to change, is not passed in.
            r.seal = message_seal(key_, r.hdr, r.body.data(), r.body.size());
            ReleaseMark mark;
            mark.date = date;
            mark.from = r.quarantine_uid;
            mark.seal = r.seal;
            // The release mark takes the place of the quarantine line, first;
            // the message's own control lines follow as they were.
            r.ctrl = content.ctrl.substr(0, span.begin) + format_release_kludge(mark) + content.ctrl.substr(span.end);
            releases_.push_back(std::move(r));
        }
        if (q.unlock() != 0) {
            report_lib(shown, "cannot unlock the quarantine base");
            return false;
        }
        return true;
    }

    // Prints what reached the area, then removes it from the quarantine.
    void settle(OpenArea& q, const AreaRef& area, const std::vector<Release*>& batch) {
        const std::string shown = visible_field(area_file(q_));
        std::vector<Release*> done;
        for (Release* r : batch) {
            // What neither was written nor was there already stays in the quarantine.
            if (r->state != State::written && r->state != State::present) {
                failed_ = true;
                continue;
            }
            done.push_back(r);
            std::printf("restored #%u to %s (%s) as #%u%s\n", unsigned(r->quarantine_msgno),
                        visible_field(r->record.area_tag).c_str(), visible_field(area.path).c_str(),
                        unsigned(r->area_msgno), r->state == State::present ? ", which it held already" : "");
        }
        if (done.empty()) return;
        std::fflush(stdout);
        if (q.lock() != 0) {
            report_lib(shown, "cannot lock the quarantine base to remove the restored messages; "
                              "another restore will only remove them");
            failed_ = true;
            return;
        }
        // By uid: the numbers have moved since the selection when messages
        // were removed before these, or added by another program.
        for (Release* r : done) {
            uint32_t n = q.ops().uid_to_msgno(q.get(), r->quarantine_uid, UID_EXACT);
            if (n == 0) continue;  // removed meanwhile
            if (q.ops().kill_msg(q.get(), n) != 0) {
                report_lib(shown, "cannot remove restored message #" + std::to_string(r->quarantine_msgno));
                failed_ = true;
            }
        }
        if (q.unlock() != 0) {
            report_lib(shown, "the restored messages could not be removed from the quarantine; "
                              "another restore will only remove them");
            failed_ = true;
        }
    }

    AreaRef q_;
    // Held by reference: the filter passed in must outlive this object, as it does in cmd_restore.
    const RestoreFilter& filter_;
    SealKey key_;
    std::vector<Release> releases_;
    // Once set it stays set, and it alone turns a completed run into EXIT_FAILED.
    bool failed_ = false;
};

}  // namespace

int cmd_restore(const AreaRef& quarantine, const RestoreFilter& filter) { return Restore(quarantine, filter).run(); }
