#include "tools/pelwix/restore_target.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "pelwix/handles.h"
#include "pelwix/sys_file.h"
#include "tools/pelwix/msg_format.h"
#include "tools/pelwix/msg_reader.h"
#include "tools/pelwix/tool_error.h"

namespace {

// The private folder inside a *.MSG area's directory where messages are
// written before they get their message file name.
constexpr char SCRATCH_NAME[] = "pelwix-restore.tmp";
constexpr uint32_t SDM_MAX_NUMBER = 65535;

using State = Release::State;

std::string numbers_text(const std::vector<Release*>& batch) {
    std::string text;
    for (const Release* r : batch) {
        if (!text.empty()) text += ", ";
        text += '#';
        text += std::to_string(r->quarantine_msgno);
    }
    return text;
}

// Reports why the messages of `batch` stay in the quarantine.
void fail_all(const std::vector<Release*>& batch, const std::string& file, const std::string& why) {
    if (batch.empty()) return;
    for (Release* r : batch) r->state = State::failed;
    report(file, why + "; left in the quarantine: " + numbers_text(batch));
}

// The same for the messages of `batch` that were written: their writing
// did not last.
void fail_written(const std::vector<Release*>& batch, const std::string& file, const std::string& why) {
    std::vector<Release*> written;
    for (Release* r : batch)
        if (r->state == State::written) written.push_back(r);
    fail_all(written, file, why);
}

void fail_one(Release& r, const std::string& file, const std::string& why) {
    fail_all({&r}, file, why);
}

std::string os_words(int err) {
    const char* text = os_error_text(err);
    return text ? text : "unknown reason";
}

// Writes `r` as a new message of `area` and closes it; its number goes to
// `msgno`. False with last_error (and last_os_error) of the failure.
bool write_new(const OpenArea& area, const Release& r, uint32_t& msgno) {
    OpenMsg msg = OpenMsg::open(area.get(), OPEN_CREATE, 0);
    if (!msg) return false;
    // Right after the creating open, the highest number is the new message's.
    msgno = area->dwHighMsg;
    const auto* body = reinterpret_cast<const uint8_t*>(r.body.data());
    const auto* ctrl = reinterpret_cast<const uint8_t*>(r.ctrl.c_str());
    const uint32_t total = uint32_t(r.body.size());
    if (msg.ops().write_msg(msg.get(), 0, &r.hdr, total ? body : nullptr, total, total, uint32_t(r.ctrl.size() + 1),
                            ctrl) != 0) {
        const uint16_t code = last_error;
        const int os_error = last_os_error;
        msg.close();
        last_error = code;
        last_os_error = os_error;
        return false;
    }
    return msg.close() == 0;
}

// Marks each message of `batch` that the area already holds `present`.
// False when a message of the area cannot be read: it might be one of them.
bool find_present(const AreaRef& ref, const OpenArea& area, const std::vector<Release*>& batch) {
    std::map<MsgUid, Release*> by_uid;
    for (Release* r : batch) by_uid[r->quarantine_uid] = r;
    for (uint32_t n = 1; n <= area->dwHighMsg; ++n) {
        OpenMsg msg = OpenMsg::open(area.get(), OPEN_READ, n);
        MsgContent content;
        if (!msg || !read_msg_content(msg.get(), content, 0)) {
            if (!msg && !ref.korvel && last_error == ERR_NOT_FOUND) continue;  // a gap in the numbering
            fail_all(batch, visible_field(msg_file(ref, n)),
                     "cannot read message #" + std::to_string(n) + ": " + error_words(last_error, last_os_error) +
                         "; so whether the area holds them already is not known");
            return false;
        }
        ReleaseMark mark;
        KludgeSpan span;
        if (!find_release_kludge(content.ctrl.data(), content.ctrl.size(), mark, span)) continue;
        auto it = by_uid.find(mark.from);
        if (it != by_uid.end() && it->second->seal == mark.seal) {
            it->second->state = State::present;
            it->second->area_msgno = n;
        }
    }
    return true;
}

// Waits until the file's bytes are on the disk.
bool sync_file(const std::string& path) {
    const int fd = sys_open(path.c_str(), SYS_READ | SYS_NOFOLLOW);
    if (fd < 0) return false;
    const bool synced = sys_fsync(fd) == 0;
    const int err = errno;
    sys_close(fd);
    errno = err;
    return synced;
}

// True when the area's directory holds a file of message number `n` in any
// letter case, as the library and other readers open them.
bool number_taken(const AreaRef& ref, uint32_t n) {
    const std::string pattern = area_entry(ref, std::to_string(n) + ".msg");
    FindEntry* entry = find_first(pattern.c_str(), 0);
    if (!entry) return false;
    find_close(entry);
    return true;
}

// A file system without hard links (FAT) refuses sys_link so.
bool links_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP; }

// Where hard links are missing: writes the message in place through the
// library, then syncs its file. A crash during the write may leave a torn
// message file there; the quarantine keeps the message.
bool write_in_place(const AreaRef& ref, const OpenArea& area, Release& r) {
    uint32_t n = 0;
    if (!write_new(area, r, n)) {
        const std::string why = "cannot write a new message: " + error_words(last_error, last_os_error);
        if (n != 0 && n <= area->dwHighMsg) area.ops().kill_msg(area.get(), n);
        fail_one(r, visible_field(area_file(ref)), why);
        return false;
    }
    if (!sync_file(msg_file(ref, n))) {
        fail_one(r, visible_field(msg_file(ref, n)), "cannot sync: " + os_words(errno));
        return false;
    }
    r.state = State::written;
    r.area_msgno = n;
    return true;
}

void restore_to_msg_area(const AreaRef& ref, const OpenArea& area, const std::vector<Release*>& batch) {
    const std::string scratch = area_entry(ref, SCRATCH_NAME);
    const std::string shown_scratch = visible_field(scratch);
    // What an interrupted restore left there was either never given a
    // message file name, or was and is recognised by its release mark.
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    if (ec) return fail_all(batch, shown_scratch, "cannot remove what an earlier restore left: " + ec.message());
    if (sys_mkdir(scratch.c_str()) != 0) {
        return fail_all(batch, shown_scratch, "cannot make a folder for writing: " + os_words(errno));
    }
    OpenArea temp = OpenArea::open(scratch.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_SDM);
    if (!temp) return fail_all(batch, shown_scratch, "cannot open: " + error_words(last_error, last_os_error));

    // Number 1 of an echo area belongs to the high-water message.
    uint32_t next = std::max<uint32_t>(area->dwHighMsg + 1, 2);
    std::string last_linked;
    bool in_place = false;
    for (Release* r : batch) {
        if (in_place) {
            if (write_in_place(ref, area, *r)) last_linked = msg_file(ref, r->area_msgno);
            continue;
        }
        uint32_t t = 0;
        if (!write_new(temp, *r, t)) {
            fail_one(*r, shown_scratch, "cannot write a message: " + error_words(last_error, last_os_error));
            continue;
        }
        const std::string temp_file = msg_file(AreaRef{scratch, false}, t);
        if (!sync_file(temp_file)) {
            fail_one(*r, visible_field(temp_file), "cannot sync: " + os_words(errno));
            continue;
        }
        // The link fails when the name exists, so a message another program
        // created meanwhile is never replaced: the next number is tried.
        int err = 0;
        for (; next <= SDM_MAX_NUMBER; ++next) {
            if (number_taken(ref, next)) continue;
            if (sys_link(temp_file.c_str(), msg_file(ref, next).c_str()) == 0) break;
            if (errno != EEXIST) {
                err = errno;
                break;
            }
        }
        if (err != 0 && links_unsupported(err)) {
            in_place = true;
            if (write_in_place(ref, area, *r)) last_linked = msg_file(ref, r->area_msgno);
            continue;
        }
        if (err != 0) {
            fail_one(*r, visible_field(msg_file(ref, next)), "cannot give the message its name: " + os_words(err));
            continue;
        }
        if (next > SDM_MAX_NUMBER) {
            fail_one(*r, visible_field(area_file(ref)), "no free message number is left");
            continue;
        }
        r->state = State::written;
        r->area_msgno = next;
        last_linked = msg_file(ref, next);
        ++next;
        sys_unlink(temp_file.c_str());
    }
    temp.close();
    std::filesystem::remove_all(scratch, ec);

    // One sync of the directory makes every new name of the batch durable.
    if (!last_linked.empty() && sys_fsync_dir_of(last_linked.c_str()) != 0) {
        const int err = errno;
        fail_written(batch, visible_field(area_file(ref)), "cannot sync the directory: " + os_words(err));
    }
}

void restore_to_korvel(const OpenArea& area, const std::vector<Release*>& batch, const AreaRef& ref) {
    for (Release* r : batch) {
        uint32_t n = 0;
        if (!write_new(area, *r, n)) {
            fail_one(*r, visible_field(area_file(ref)),
                     "cannot write a new message: " + error_words(last_error, last_os_error));
            continue;
        }
        r->state = State::written;
        r->area_msgno = n;
    }
}

}  // namespace

AreaRef recorded_area(const QuarantineRecord& record) {
    return AreaRef{record.area_path, record.area_type == "korvel"};
}

void restore_to_area(const AreaRef& ref, const std::vector<Release*>& batch) {
    const std::string shown = visible_field(area_file(ref));
    // An echo area: a new *.MSG message never takes number 1.
    OpenArea area = OpenArea::open(ref.path.c_str(), AREA_OPEN_EXISTING, area_type(ref, true));
    if (!area) {
        return fail_all(batch, shown,
                        std::string("cannot open ") + area_kind(ref) + ": " + error_words(last_error, last_os_error));
    }
    if (area.lock() != 0) return fail_all(batch, shown, "cannot lock: " + error_words(last_error, last_os_error));
    if (!find_present(ref, area, batch)) return;

    std::vector<Release*> pending;
    for (Release* r : batch)
        if (r->state == State::pending) pending.push_back(r);
    if (ref.korvel) {
        restore_to_korvel(area, pending, ref);
    } else {
        restore_to_msg_area(ref, area, pending);
    }

    // A Korvel base commits the session here; when it cannot, nothing of it stays.
    if (area.unlock() != 0) {
        fail_written(pending, shown, "the new messages were not kept: " + error_words(last_error, last_os_error));
    }
    if (area.close() != 0) report(shown, "cannot close: " + error_words(last_error, last_os_error));
}
