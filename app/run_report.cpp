#include "app/run_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/json_text.h"
#include "app/run_state.h"
#include "support/quarantine_kludge.h"

PathName report_path;

namespace {

// A matched message, taken down before its deletion.
struct Pending {
    JsonObject object;  // the message's object, open for its last two fields
    long msgno = 0;
    bool told = false;  // report_deletion came for it
    bool deleted = false;
    bool quarantined = false;
};

// What is known of a configured rule.
struct RuleInfo {
    const char* block = "";  // the tag pattern of its area block
    unsigned long hits = 0;
};

int report_fd = -1;
std::string started;
std::unordered_map<const SearchRule*, RuleInfo> rule_info;
std::vector<Pending> pending;  // of the area being scanned

// Control information read for a MSGID at most; a longer one is cut there.
constexpr uint32_t MAX_CTRL = 65535;

// The local time in the form the quarantine's control line uses too.
std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    struct tm parts {};
    if (!localtime_r(&now, &parts)) return "";
    return format_stamp(parts);
}

// The length of a header text field, which need not hold its NUL.
template <size_t N>
size_t field_length(const char (&field)[N]) {
    return strnlen(field, N);
}

// The value of the first MSGID line in packed control information of
// `length` bytes (a NUL may end it sooner), leading blanks skipped.
bool find_msgid(const char* ctrl, size_t length, std::string& value) {
    static const char KEY[] = "\x01MSGID:";
    const size_t key_length = sizeof KEY - 1;
    length = strnlen(ctrl, length);
    for (size_t at = 0; at + key_length <= length; ++at) {
        if (std::memcmp(ctrl + at, KEY, key_length) != 0) continue;
        size_t start = at + key_length;
        while (start < length && ctrl[start] == ' ') ++start;
        const char* stop = static_cast<const char*>(std::memchr(ctrl + start, '\x01', length - start));
        const size_t end = stop ? size_t(stop - ctrl) : length;
        value.assign(ctrl + start, end - start);
        return true;
    }
    return false;
}

// The system's error in words, lower case, as the log writes it.
const char* error_words(int error) {
    const char* words = error ? os_error_text(error) : nullptr;
    return words ? words : "write failed";
}

const char* field_name(uint16_t field) {
    switch (field) {
        case FIELD_TO: return "to";
        case FIELD_FROM: return "from";
        case FIELD_SUBJECT: return "subject";
        case FIELD_BODY: return "body";
        case FIELD_ORIGIN: return "origin";
        case FIELD_UUENCODED: return "uuencoded";
    }
    return "unknown";
}

// The rule as a JSON object; with `hits` given, its hit count too.
std::string rule_json(const SearchRule& rule, const char* block, const uint64_t* hits = nullptr) {
    JsonObject object;
    object.add("block", block, std::strlen(block));
    object.add("letters", rule.letters());
    object.add("text", rule.search_text.c_str(), std::strlen(rule.search_text.c_str()));
    if (hits) object.add("hits", *hits);
    return object.close();
}

// Appends `lines` to the report in one write. A write that fails part way
// is cut off again where it started, when the file is an ordinary one that
// nobody else appended to meanwhile, so that the report holds whole lines
// only. False, with an error line, when the lines could not be written.
bool write_lines(const std::string& lines) {
    if (lines.empty()) return true;
    struct stat before {};
    const bool regular = fstat(report_fd, &before) == 0 && S_ISREG(before.st_mode);
    size_t done = 0;
    int error = 0;
    while (done < lines.size()) {
        const ssize_t n = ::write(report_fd, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 && errno ? errno : EIO;
            break;
        }
        done += size_t(n);
    }
    if (done == lines.size()) return true;
    struct stat after {};
    if (regular && done > 0 && fstat(report_fd, &after) == 0 && after.st_size == before.st_size + off_t(done)) {
        if (ftruncate(report_fd, before.st_size) != 0) {
            // The partial line stays; the error line below tells of it.
        }
    }
    app_log.write("1Error writing report file %s: %s", report_path.c_str(), error_words(error));
    return false;
}

// The objects of the area's messages, each with its outcome.
std::string pending_lines(bool committed, bool known) {
    std::string lines;
    for (Pending& p : pending) {
        const char* outcome = "not deleted";
        if (!known) {
            outcome = "unknown";
        } else if (no_delete) {
            outcome = "would delete";
        } else if (p.deleted) {
            outcome = committed ? "deleted" : "undone";
        }
        p.object.add_bool("quarantined", p.quarantined).add("outcome", outcome);
        lines += p.object.close();
        lines += '\n';
    }
    pending.clear();
    return lines;
}

}  // namespace

void open_report() {
    if (!report_path.has_text()) return;
    report_fd = ::open(report_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (report_fd < 0)
        fatal_error("Error opening report file: %s: %s", report_path.c_str(), error_words(errno));
    started = local_time_now();
    for (const ObjList::Node* node = area_blocks.first(); node; node = node->next) {
        const auto* block = static_cast<const AreaBlock*>(node->element);
        for (const ObjList::Node* r = block->rules.first(); r; r = r->next)
            rule_info[static_cast<const SearchRule*>(r->element)].block = block->tag_pattern.c_str();
    }
}

void report_match(const AreaEntry& area, AreaHolder& holder, MsgHolder& msg, long msgno, const RuleHit& hit) {
    if (report_fd < 0 || !hit) return;
    RuleInfo& info = rule_info[hit.rule];
    ++info.hits;

    JsonObject object;
    object.add("kind", "message")
        .add("time", local_time_now())
        .add("area", area.tag.c_str(), std::strlen(area.tag.c_str()))
        .add("path", area.path.c_str(), std::strlen(area.path.c_str()))
        .add("type", area.is_sdm ? "msg" : "korvel")
        .add("msgno", uint64_t(msgno));
    const MsgUid uid = holder.handle->pOps->msgno_to_uid(holder.handle, uint32_t(msgno));
    if (uid) {
        object.add("uid", uint64_t(uid));
    } else {
        object.add_null("uid");
    }

    // The header again, now with the control information.
    MsgHeader header{};
    uint32_t ctrl_length = msg.handle->pArea->pOps->get_ctrl_len(msg.handle);
    if (ctrl_length == 0xFFFFFFFFu) ctrl_length = 0;
    std::vector<char> ctrl(std::min(ctrl_length, MAX_CTRL) + 1, '\0');
    int32_t got = 0;
    const bool have_header =
        msg.read(&header, 0, 0, got, nullptr, uint32_t(ctrl.size()), reinterpret_cast<uint8_t*>(ctrl.data()));
    std::string msgid;
    if (have_header && find_msgid(ctrl.data(), ctrl.size(), msgid)) {
        object.add("msgid", msgid);
    } else {
        object.add_null("msgid");
    }
    if (have_header) {
        object.add("from", header.achFrom, field_length(header.achFrom))
            .add("to", header.achTo, field_length(header.achTo))
            .add("subject", header.achSubject, field_length(header.achSubject));
    } else {
        object.add_null("from").add_null("to").add_null("subject");
    }
    uint32_t size = 0;
    if (msg.text_length(size)) {
        object.add("size", uint64_t(size));
    } else {
        object.add_null("size");
    }
    object.add_raw("rule", rule_json(*hit.rule, info.block)).add("field", field_name(hit.field));

    // The object is closed once its outcome is known.
    pending.push_back({std::move(object), msgno, false, false, false});
}

void report_deletion(long msgno, bool deleted, bool quarantined) {
    if (report_fd < 0) return;
    for (auto p = pending.rbegin(); p != pending.rend(); ++p) {
        if (p->msgno != msgno || p->told) continue;
        p->told = true;
        p->deleted = deleted;
        p->quarantined = quarantined;
        return;
    }
}

void report_area_end(bool committed) {
    if (report_fd < 0) return;
    write_lines(pending_lines(committed, true));
}

bool close_report(int exit_status) {
    if (report_fd < 0) return true;
    bool written = write_lines(pending_lines(false, false));

    std::string rules = "[";
    for (const ObjList::Node* node = area_blocks.first(); node; node = node->next) {
        const auto* block = static_cast<const AreaBlock*>(node->element);
        for (const ObjList::Node* r = block->rules.first(); r; r = r->next) {
            const auto* rule = static_cast<const SearchRule*>(r->element);
            const uint64_t hits = rule_info[rule].hits;
            if (rules.size() > 1) rules += ',';
            rules += rule_json(*rule, block->tag_pattern.c_str(), &hits);
        }
    }
    rules += ']';

    JsonObject summary;
    summary.add("kind", "summary")
        .add("started", started)
        .add("ended", local_time_now())
        .add_bool("no_delete", no_delete != 0)
        .add("areas_scanned", uint64_t(areas_scanned))
        .add("messages_tested", uint64_t(messages_tested))
        .add("deleted", uint64_t(messages_deleted))
        .add("errors", uint64_t(app_log.written_at_level(1)))
        // A log file that has lost a line makes the run end with 1.
        .add("exit_status", uint64_t(app_log.file_failed() ? 1 : exit_status))
        .add_raw("rules", rules);
    written = write_lines(summary.close() + "\n") && written;
    // A file system may report a failed write only at the close.
    if (::close(report_fd) != 0 && written) {
        app_log.write("1Error writing report file %s: %s", report_path.c_str(), error_words(errno));
        written = false;
    }
    report_fd = -1;
    return written;
}
