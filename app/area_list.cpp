/*
 * Turns the toss log and the tosser configuration into the run's shared lists. Tags from the log
 * join wanted_tags, which then filters the echoarea lines into `areas`, so the log has to be read
 * first. The configuration pass also strikes each tag it meets from unknown_tags, and what remains
 * is reported at the end.
 */
#include "app/area_list.h"

#include "app/run_state.h"
#include "pelwix/pelwix.h"
#include "support/line_reader.h"
#include "support/scan.h"

namespace {

// The tags named on the command line that no echoarea line has, so far.
ObjList unknown_tags;

}  // namespace

void read_toss_log() {
    LineReader reader;
    // The message names the usual file, whatever this one is called.
    if (!reader.open(toss_log_path.c_str()))
        fatal_error("Error opening echotoss.log: '%s': %s", toss_log_path.c_str(), os_error_text(reader.open_error()));
    while (char* line = reader.next()) {
        const char* cursor = trim_right(line);
        skip_space(cursor);
        while (*cursor) {
            auto* tag = new_or_die<String>();
            take_word(cursor, *tag);
            // A tag that is already listed is not taken over by the list, so it is freed here.
            if (!wanted_tags.add_unique(tag, OWN_SHARED)) delete tag;
        }
    }
}

namespace {

bool is_selected(const AreaEntry& entry) {
    // An empty wanted_tags sets no limit: every area is selected.
    return wanted_tags.count() == 0 || wanted_tags.find(entry.tag) >= 0;
}

}  // namespace

void read_korvel_config() {
    LineReader reader;
    if (!reader.open(korvel_cfg_path.c_str())) {
        fatal_error("Error opening korvel config file: '%s': %s", korvel_cfg_path.c_str(), os_error_text(reader.open_error()));
    }
    unknown_tags.flush();
    unknown_tags.append_all(named_tags);
    while (char* line = reader.next()) {
        const char* cursor = trim_right(line);
        skip_space(cursor);
        if (!match_keyword(cursor, "echoarea")) continue;

        auto* entry = new_or_die<AreaEntry>();
        const bool has_tag = take_word(cursor, entry->tag);
        if (has_tag) {
            // Struck before the skip and "-0" tests, so a tag whose area is left out still counts
            // as known.
            const int known = unknown_tags.find(entry->tag);
            if (known >= 0) unknown_tags.remove_at(known);
        }
        // The order matters: take_path leaves the cursor at the options that the loop below reads.
        bool wanted = has_tag && take_path(entry->path, cursor) && !skip_patterns.matches(entry->tag.c_str()) &&
                      is_selected(*entry);
        // A line ending in "-$ -0" first becomes a Korvel area, then is dropped; without "-$" the
        // entry stays a *.MSG directory.
        while (wanted && *cursor) {
            if (match_keyword(cursor, "-0")) {
                wanted = false;
            } else {
                if (match_prefix(cursor, "-$")) entry->is_sdm = 0;
                skip_word(cursor);
                skip_space(cursor);
            }
        }
        if (wanted) {
            areas.add(entry, OWN_SHARED);
        } else {
            delete entry;
        }
    }
}

void report_unknown_tags() {
    for (const auto* node = unknown_tags.first(); node; node = node->next)
        app_log.write("1No area has the tag %s", static_cast<const String*>(node->element)->c_str());
}
