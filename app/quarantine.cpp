#include "app/quarantine.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "app/log_on_disk.h"
#include "app/run_state.h"
#include "app/whole_message.h"
#include "support/fnv_hasher.h"
#include "support/quarantine_kludge.h"

PathName quarantine_path;
uint16_t quarantine_days = 30;

namespace {

// The base, open for the whole of a real run; its key, in either kind of run.
// Never destroyed: a run that ends early leaves the handle to the library's
// own stop, and no destructor may close it again after that.
AreaHolder& quarantine_base = *new AreaHolder;
bool active = false;
SealKey seal_key;
bool have_key = false;

// What the quarantine holds: a fingerprint of each copy by its area path and
// id, read from the base once, when the first copy is to be made, and kept
// up to date by the copies of this run.
std::unordered_map<std::string, uint64_t> held;
bool held_read = false;

std::string held_key(const std::string& area_path, uint32_t id) {
    return area_path + '\n' + std::to_string(id);
}

// FNV-1a over the names, subject and date text and the body's length: tells a
// copy of this very message from one of another message that came to carry
// the same *.MSG number later.
uint64_t fingerprint(const MsgHeader& header, size_t body_length) {
    FnvHasher hash;
    auto add_text = [&hash](const char* field, size_t size) {
        hash.bytes(field, strnlen(field, size));
        hash.bytes("", 1);
    };
    add_text(header.achFrom, sizeof header.achFrom);
    add_text(header.achTo, sizeof header.achTo);
    add_text(header.achSubject, sizeof header.achSubject);
    add_text(header.achFtscDate, sizeof header.achFtscDate);
    hash.number(body_length);
    return hash.value();
}

std::string stamp_at(time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    return format_stamp(local);
}

// Reads the quarantine line and fingerprint of every copy the base holds.
bool read_held(uint16_t& error, int& os_error) {
    for (uint32_t n = 1; n <= quarantine_base.handle->dwNumMsg; ++n) {
        MsgHolder msg;
        std::string ctrl;
        MsgHeader header{};
        uint32_t length = 0;
        int32_t got = 0;
        if (!msg.open(quarantine_base, OPEN_READ, n) || !read_ctrl(msg, ctrl) ||
            !msg.read(&header, 0, 0, got, nullptr, 0, nullptr) || !msg.text_length(length)) {
            error = msg.error;
            os_error = msg.os_error;
            return false;
        }
        QuarantineRecord record;
        KludgeSpan span;
        if (find_quarantine_kludge(ctrl.data(), ctrl.size(), record, span))
            held[held_key(record.area_path, record.id)] = fingerprint(header, length);
    }
    held_read = true;
    return true;
}

// Deletes the copies older than quarantine_days days in one session; writes
// the count's line, or an error line. A message without a quarantine line is
// not a copy, and stays.
void purge() {
    const char* const path = quarantine_path.c_str();
    const std::string cutoff = stamp_at(time(nullptr) - time_t(quarantine_days) * 86400);
    if (!quarantine_base.lock()) {
        app_log.write("1Error purging the quarantine %s: %s", path,
                      failure_reason(quarantine_base.error, quarantine_base.os_error));
        return;
    }
    unsigned long purged = 0;
    uint16_t error = 0;
    int os_error = 0;
    // A deletion moves the next copy down to number n, which is looked at next.
    for (uint32_t n = 1; n <= quarantine_base.handle->dwNumMsg;) {
        MsgHolder msg;
        std::string ctrl;
        if (!msg.open(quarantine_base, OPEN_READ, n) || !read_ctrl(msg, ctrl)) {
            error = msg.error;
            os_error = msg.os_error;
            break;
        }
        QuarantineRecord record;
        KludgeSpan span;
        const bool copy = find_quarantine_kludge(ctrl.data(), ctrl.size(), record, span);
        msg.close();
        // Copies are added at the end as they are made, so the first one
        // young enough to stay ends the purge: a run reads the old copies
        // only, not the whole quarantine.
        if (copy && record.date >= cutoff) break;
        if (!copy) {
            ++n;
            continue;
        }
        if (!quarantine_base.kill(n)) {
            error = quarantine_base.error;
            os_error = quarantine_base.os_error;
            break;
        }
        ++purged;
    }
    if (!quarantine_base.unlock()) {
        if (error == 0) {
            error = quarantine_base.error;
            os_error = quarantine_base.os_error;
        }
        purged = 0;  // the session was undone
    }
    // Every purge says what it did, also when no copy was old enough.
    if (error != 0) app_log.write("1Error purging the quarantine %s: %s", path, failure_reason(error, os_error));
    if (error == 0 || purged > 0)
        app_log.write("2Purged %lu messages older than %u days from the quarantine", purged,
                      unsigned(quarantine_days));
}

}  // namespace

bool start_quarantine() {
    if (!quarantine_path.has_text()) return true;
    const char* const path = quarantine_path.c_str();
    int os_error = 0;
    if (no_delete) {
        // A dry run changes nothing: it makes no key, and without one no
        // message can carry a right seal.
        have_key = read_seal_key(path, seal_key, os_error);
        if (!have_key && os_error != ENOENT)
            app_log.write("1Error reading the quarantine's key %s: %s; released messages are not recognised",
                          seal_key_path(path).c_str(), os_error ? os_error_text(os_error) : "malformed key file");
        return true;
    }
    // A creation that a killed run cut off is made afresh by the library.
    if (!quarantine_base.open(path, AREA_OPEN_CREATE_IF_NEEDED, AREA_TYPE_KORVEL)) {
        app_log.write("1Error opening the quarantine %s: %s; no message is deleted in this run", path,
                      failure_reason(quarantine_base.error, quarantine_base.os_error));
        return false;
    }
    if (!load_or_make_seal_key(path, seal_key, os_error)) {
        app_log.write("1Error reading the quarantine's key %s: %s; no message is deleted in this run",
                      seal_key_path(path).c_str(), os_error ? os_error_text(os_error) : "malformed key file");
        quarantine_base.close();
        return false;
    }
    have_key = true;
    active = true;
    return true;
}

void end_quarantine() {
    if (!active) return;
    purge();
    active = false;
    if (!quarantine_base.close())
        app_log.write("1Error closing the quarantine %s: %s", quarantine_path.c_str(),
                      failure_reason(quarantine_base.error, quarantine_base.os_error));
}

bool quarantine_active() { return active; }

const SealKey* release_key() { return have_key ? &seal_key : nullptr; }

void QuarantineBatch::fail(const char* what, uint16_t error, int os_error) {
    reason_ = std::string(what) + ": " + failure_reason(error, os_error);
}

bool QuarantineBatch::begin() {
    if (locked_) return true;
    if (!quarantine_base.lock()) {
        fail("the quarantine could not be locked", quarantine_base.error, quarantine_base.os_error);
        return false;
    }
    locked_ = true;
    uint16_t error = 0;
    int os_error = 0;
    if (!held_read && !read_held(error, os_error)) {
        fail("the quarantine could not be read", error, os_error);
        return false;
    }
    return true;
}

bool QuarantineBatch::copy(AreaHolder& area, uint32_t msgno, uint32_t id, const RuleHit& hit) {
    if (!begin()) return false;
    MsgHolder source;
    WholeMessage whole;
    if (!source.open(area, OPEN_READ, msgno) || !read_whole_message(source, whole)) {
        fail("the message could not be read", source.error, source.os_error);
        return false;
    }
    source.close();

    const std::string key = held_key(area_.path.c_str(), id);
    const uint64_t print = fingerprint(whole.header, whole.body.size());
    const auto found = held.find(key);
    if (found != held.end() && found->second == print) return true;

    QuarantineRecord record;
    record.area_tag = area_.tag.c_str();
    record.area_type = area_.is_sdm ? "msg" : "korvel";
    record.area_path = area_.path.c_str();
    record.id = id;
    record.date = stamp_at(time(nullptr));
    record.rule_letters = hit.rule->letters();
    record.rule_text = hit.rule->search_text.c_str();
    // The line goes first: only there does it count, so that a line of the
    // same name that came inside the message is never taken for it.
    const std::string ctrl = format_quarantine_kludge(record) + whole.ctrl;

    AreaHandle* const base = quarantine_base.handle;
    const MsgUid uid = base->pOps->get_next_uid(base);
    MsgHolder copy;
    if (uid == 0 || !copy.open(quarantine_base, OPEN_CREATE, 0)) {
        fail("the quarantine took no new message", uid == 0 ? last_error : copy.error,
             uid == 0 ? last_os_error : copy.os_error);
        return false;
    }
    const auto* body = reinterpret_cast<const uint8_t*>(whole.body.data());
    const auto length = uint32_t(whole.body.size());
    if (base->pOps->write_msg(copy.handle, 0, &whole.header, body, length, length, uint32_t(ctrl.size() + 1),
                              reinterpret_cast<const uint8_t*>(ctrl.c_str())) != 0) {
        fail("the copy could not be written", last_error, last_os_error);
        return false;
    }
    if (!copy.close()) {
        fail("the copy could not be written", copy.error, copy.os_error);
        return false;
    }
    made_.push_back(uid);
    made_keys_.push_back(key);
    held[key] = print;
    return true;
}

bool QuarantineBatch::commit() {
    if (!locked_) return true;
    locked_ = false;
    if (quarantine_base.unlock()) {
        made_.clear();
        made_keys_.clear();
        return true;
    }
    fail("the quarantine could not be written", quarantine_base.error, quarantine_base.os_error);
    refused_ = true;
    for (const std::string& key : made_keys_) held.erase(key);
    made_.clear();
    made_keys_.clear();
    return false;
}

void QuarantineBatch::abandon() {
    if (!locked_) return;
    AreaHandle* const base = quarantine_base.handle;
    for (auto uid = made_.rbegin(); uid != made_.rend(); ++uid) {
        const uint32_t n = base->pOps->uid_to_msgno(base, *uid, UID_EXACT);
        if (n != 0) quarantine_base.kill(n);
    }
    for (const std::string& key : made_keys_) held.erase(key);
    made_.clear();
    made_keys_.clear();
    // A session that failed is rolled back by the unlock; one that did not
    // holds the copies and their deletions, which cancel out.
    quarantine_base.unlock();
    locked_ = false;
}

bool log_and_quarantine_on_disk(void* batch) {
    return log_lines_on_disk(nullptr) && static_cast<QuarantineBatch*>(batch)->commit();
}
