#include "app/area_scan.h"

#include <algorithm>
#include <cstring>

#include "app/run_state.h"
#include "support/scan.h"

namespace {

const char* storage_label(const AreaEntry& area) { return area.is_sdm ? "*.msg" : "korvel"; }

bool needs_body(const RuleList& rules) {
    return (rules.all_fields & (FIELD_BODY | FIELD_ORIGIN | FIELD_UUENCODED)) != 0;
}

}  // namespace

char* split_origin(char* body) {
    static const char ORIGIN_MARK[] = " * Origin: ";
    char* last = nullptr;
    for (char* found = std::strstr(body, ORIGIN_MARK); found; found = std::strstr(found + 1, ORIGIN_MARK)) {
        last = found;
    }
    if (!last) return nullptr;
    *last = '\0';
    return last + 1;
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

bool test_message(const RuleList& rules, MsgHolder& msg, long msgno) {
    const bool want_body = needs_body(rules);
    uint32_t length = 0;
    OwnedText body;
    if (want_body) {
        if (!msg.text_length(length)) {
            app_log.write("1Couldn't read msg #%li: %i", msgno, int(msg.error));
            return false;
        }
        if (length > MAX_SEARCH_BODY) {
            app_log.write("1Msg #%li too long to search", msgno);
            return false;
        }
        body.reset(static_cast<char*>(alloc_or_die(length + 1)));
    }

    MsgHeader header{};
    int32_t delivered = 0;
    // Control information is never read: no control buffer, count 0.
    if (!msg.read(&header, 0, length, delivered, reinterpret_cast<uint8_t*>(body.get()), 0, nullptr)) {
        app_log.write("1Couldn't read msg #%li: %i", msgno, int(msg.error));
        return false;
    }

    // The high-water message is the tosser's bookkeeping: deleting it would
    // make the tosser lose its mark, so no rule ever applies to it.
    if (is_high_water_msg(msg.handle->pArea, uint32_t(msgno), header)) return false;
    ++messages_tested;

    char* origin = nullptr;
    if (body) {
        body.get()[std::clamp<int64_t>(delivered, 0, length)] = '\0';
        origin = split_origin(body.get());
    }
    for (const auto* node = rules.first(); node; node = node->next) {
        const auto* rule = static_cast<const SearchRule*>(node->element);
        if (rule->test(header, body.get(), origin, msgno)) return true;
    }
    return false;
}

void scan_area(const AreaEntry& area) {
    RuleList rules;
    if (!area_blocks.collect_rules(area.tag.c_str(), rules)) return;
    app_log.write("2Scanning %s (%s)", area.path.c_str(), area.tag.c_str());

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

    ++areas_scanned;

    // dwHighMsg is read afresh on each pass: deletions can lower it. A log
    // line that did not reach the log file ends the area: no message is
    // deleted without its line on disk (the run stops after the area).
    for (long n = 1; n <= long(holder.handle->dwHighMsg) && !stop_requested && !app_log.file_failed(); ++n) {
        MsgHolder msg;
        if (!msg.open(holder, OPEN_READ, uint32_t(n))) continue;
        if (test_message(rules, msg, n) && !no_delete && !app_log.file_failed()) {
            // Deleted while still open for reading, then closed. Number n is
            // tried again: a Korvel base has moved the next message into it.
            if (holder.kill(uint32_t(n))) {
                --n;
            } else {
                app_log.write("1Error deleting msg #%li", n);
            }
        }
        msg.close();
    }
    holder.unlock();
    holder.close();
}
