#include "app/area_scan.h"

#include <algorithm>
#include <cstring>

#include "app/log_on_disk.h"
#include "app/run_state.h"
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

// Reads the header and, when `body` is given, up to `length` body bytes,
// which a driver may deliver in several parts; `delivered` counts them.
bool read_message(MsgHolder& msg, MsgHeader& header, char* body, uint32_t length, uint32_t& delivered) {
    int32_t got = 0;
    delivered = 0;
    // Control information is never read: no control buffer, count 0.
    if (!msg.read(&header, 0, length, got, reinterpret_cast<uint8_t*>(body), 0, nullptr)) return false;
    while (body && got > 0 && delivered < length) {
        delivered += std::min(uint32_t(got), length - delivered);
        if (delivered == length) break;
        if (!msg.read(nullptr, delivered, length - delivered, got, reinterpret_cast<uint8_t*>(body + delivered), 0,
                      nullptr)) {
            return false;
        }
    }
    return true;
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

bool test_message(const RuleMatcher& matcher, MsgHolder& msg, long msgno) {
    uint32_t length = 0;
    bool too_long = false;
    char* body = nullptr;
    if (matcher.needs_body()) {
        if (!msg.text_length(length)) {
            app_log.write("1Couldn't read msg #%li: %i", msgno, int(msg.error));
            return false;
        }
        too_long = length > MAX_SEARCH_BODY;
        if (too_long) {
            length = 0;  // the header alone is read and tested
        } else {
            body = body_buffer(size_t(length) + 1);
        }
    }

    MsgHeader header{};
    uint32_t delivered = 0;
    if (!read_message(msg, header, body, length, delivered)) {
        app_log.write("1Couldn't read msg #%li: %i", msgno, int(msg.error));
        return false;
    }

    // The high-water message is the tosser's bookkeeping: deleting it would
    // make the tosser lose its mark, so no rule ever applies to it.
    if (is_high_water_msg(msg.handle->pArea, uint32_t(msgno), header)) return false;
    ++messages_tested;

    MessageTexts texts = body ? body_texts(body, delivered) : MessageTexts{};
    texts.body_too_long = too_long;
    return matcher.test(header, texts, msgno);
}

bool test_message(const RuleList& rules, MsgHolder& msg, long msgno) {
    RuleMatcher matcher(rules);
    return test_message(matcher, msg, msgno);
}

void scan_area(const AreaEntry& area) {
    RuleList rules;
    if (!area_blocks.collect_rules(area.tag.c_str(), rules)) return;
    app_log.write("2Scanning %s (%s)", area.path.c_str(), area.tag.c_str());

    const RuleMatcher matcher(rules);
    AreaHolder holder;
    if (!holder.open(area.path.c_str(), AREA_OPEN_EXISTING, area.is_sdm ? AREA_TYPE_SDM : AREA_TYPE_KORVEL)) {
        app_log.write("1Error opening %s area %s", storage_label(area), area.path.c_str());
        return;
    }
    // Deleting by number is only safe while no other process can renumber
    // the base, so an area that cannot be locked is left alone.
    if (!holder.lock()) {
        app_log.write("1Error locking %s area %s", storage_label(area), area.path.c_str());
        holder.close();
        return;
    }

    // A Korvel base commits the area's deletions at the unlock, and only once
    // their log lines are on disk; until then the lines may wait in the log's
    // buffer. A *.MSG deletion is made at once: its line goes first.
    if (!area.is_sdm && set_commit_gate(holder.handle, log_lines_on_disk, nullptr) != 0) {
        app_log.write("1Error locking %s area %s", storage_label(area), area.path.c_str());
        holder.unlock();
        holder.close();
        return;
    }

    ++areas_scanned;

    // dwHighMsg is read afresh on each pass: deletions can lower it. A log
    // line that did not reach the log file ends the area: no message is
    // deleted without its line on disk (the run stops after the area).
    for (long n = 1; n <= long(holder.handle->dwHighMsg) && !stop_requested && !app_log.file_failed(); ++n) {
        MsgHolder msg;
        if (!msg.open(holder, OPEN_READ, uint32_t(n))) continue;
        if (test_message(matcher, msg, n) && !no_delete && (!area.is_sdm || app_log.flush_file())) {
            // Deleted while still open for reading, then closed. Number n is
            // tried again: a Korvel base has moved the next message into it.
            if (holder.kill(uint32_t(n))) {
                --n;
            } else if (holder.error == ERR_BAD_FILE && !area.is_sdm) {
                // The base's links or index do not hold together: every
                // further deletion would fail the same way, or worse.
                app_log.write("1Area %s is damaged, no more deletions there: run 'pelwix repair -k %s'",
                              area.tag.c_str(), area.path.c_str());
                msg.close();
                break;
            } else {
                app_log.write("1Error deleting msg #%li", n);
            }
        }
        msg.close();
    }
    // A Korvel base commits the area's deletions here; when that fails (or
    // their log lines cannot be put on disk) they are rolled back, and the
    // log must not leave them standing as done.
    if (!holder.unlock())
        app_log.write("1Error writing %s area %s: its deletions of this run were undone", storage_label(area),
                      area.path.c_str());
    holder.close();
}
