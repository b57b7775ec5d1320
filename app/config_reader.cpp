/*
 * Reads the configuration line by line into the run's settings, skip patterns and area blocks.
 * read_config trims each line, passes over blank lines and those starting with ';', and gives the
 * rest to read_rule_line while a block is open, otherwise to read_verb_line. The parsers move one
 * shared cursor along the line, and whatever they leave unread is an error. Failures end in
 * config_error, which does not return, so the code after such a call can count on success.
 */
#include "app/config_reader.h"

#include <cstdarg>
#include <cstdio>

#include "app/quarantine.h"
#include "app/run_state.h"
#include "pelwix/pelwix.h"
#include "support/line_reader.h"
#include "support/pattern.h"
#include "support/scan.h"
#include "support/text.h"

long config_line = 0;

namespace {

constexpr const char* DEFAULT_CONFIG_NAME = "skelvane.cfg";

// The block between its `area` line and its `end` line; held here so that it
// stays reachable when an error ends the run.
AreaBlock* open_block = nullptr;

// The current directory is tried first. When the file is not there, config_path is left naming the
// one in the program's directory without a check, so a failed open reports that path.
void find_default_config(const char* program_path) {
    set_text(config_path, DEFAULT_CONFIG_NAME);
    if (is_regular_file(config_path)) return;
    PathName program(program_path);
    PathName dir = path_parts(program, PATH_DRIVE | PATH_DIR);
    set_text(config_path, dir.c_str());
    append_text(config_path, DEFAULT_CONFIG_NAME);
}

void read_rule_line(const char*& cursor) {
    if (match_keyword(cursor, "end")) {
        // A block joins area_blocks only here, once its rules are complete. Clearing open_block
        // sends the next line back to read_verb_line and lets the check at the end of read_config
        // pass.
        area_blocks.add(open_block, OWN_SHARED);
        open_block = nullptr;
        return;
    }
    auto* rule = new_or_die<SearchRule>();
    String error = parse_rule(*rule, cursor);
    if (error.has_text()) {
        // The error text is a separate String, so the rule can be freed first; nothing after
        // config_error would run.
        delete rule;
        config_error("%s", error.c_str());
    }
    open_block->rules.add(rule, OWN_SHARED);
}

void read_verb_line(const char*& cursor) {
    if (match_keyword(cursor, "logfile")) {
        if (!log_path.has_text()) {
            if (!take_path(log_path, cursor)) config_error("Invalid logfile");
        } else {
            // A log path that is already set is kept. The word is still passed over, or
            // read_config would refuse it as extra characters.
            skip_word(cursor);
            skip_space(cursor);
        }
    } else if (match_keyword(cursor, "korvelcfg")) {
        if (!take_path(korvel_cfg_path, cursor)) config_error("Invalid korvelcfg");
    } else if (match_keyword(cursor, "statefile")) {
        if (!take_path(state_path, cursor)) config_error("Invalid statefile");
    } else if (match_keyword(cursor, "skip")) {
        // One line may carry several patterns; a bare "skip" adds none and is no error.
        while (*cursor) {
            auto* pattern = new_or_die<String>();
            take_word(cursor, *pattern);
            if (!pattern_valid(pattern->c_str())) {
                // The message needs the text after the pattern is deleted, hence the copy.
                String shown;
                assign(shown, *pattern);
                delete pattern;
                config_error("Invalid pattern: '%s'", shown.c_str());
            }
            skip_patterns.add(pattern, OWN_SHARED);
        }
    } else if (match_keyword(cursor, "uulinecount")) {
        if (!parse_uint(cursor, uu_line_count, 10, 65535)) config_error("Invalid uulinecount");
    } else if (match_keyword(cursor, "quarantine")) {
        // This branch is tested before quarantinedays, which is reached only because match_keyword
        // must refuse a keyword that is a mere prefix of the word.
        if (!take_path(quarantine_path, cursor)) config_error("Invalid quarantine");
    } else if (match_keyword(cursor, "quarantinedays")) {
        if (!parse_uint(cursor, quarantine_days, 1, 65535)) config_error("Invalid quarantinedays");
    } else if (match_keyword(cursor, "area")) {
        // From the next line on, everything up to "end" is read as rules. A second "area" line
        // inside the block therefore fails in parse_rule: 'a' is accepted, 'r' is an unknown
        // search parameter.
        open_block = new_or_die<AreaBlock>();
        String error = parse_area_tag(*open_block, cursor);
        if (error.has_text()) config_error("%s", error.c_str());
    } else {
        OwnedText verb = take_word_copy(cursor);
        config_error("Unknown verb: '%s'", verb ? verb.get() : "");
    }
}

}  // namespace

void config_error(const char* format, ...) {
    char detail[LogFile::MAX_MESSAGE + 1];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to MAX_MESSAGE characters and still terminated.
    std::vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    fatal_error("Error in config file, line %li: %s", config_line, detail);
}

// Takes letters in any order and case up to the first white space, then the rest as the search
// string: "sbw free offer" gives subject and body, MATCH_WORD and "free offer". 'w' and 'a' set
// the same member, so the later one wins.
String parse_rule(SearchRule& rule, const char*& cursor) {
    String error;
    rule.match_mode = MATCH_SUBSTRING;
    rule.fields = 0;
    rule.case_sensitive = 0;
    for (; *cursor && !is_white(*cursor); ++cursor) {
        switch (fold_case(*cursor)) {
            case 'T': rule.fields |= FIELD_TO; break;
            case 'F': rule.fields |= FIELD_FROM; break;
            case 'S': rule.fields |= FIELD_SUBJECT; break;
            case 'B': rule.fields |= FIELD_BODY; break;
            case 'O': rule.fields |= FIELD_ORIGIN; break;
            case 'U': rule.fields |= FIELD_UUENCODED; break;
            case 'W': rule.match_mode = MATCH_WORD; break;
            case 'A': rule.match_mode = MATCH_FIELD; break;
            case 'C': rule.case_sensitive = 1; break;
            default:
                format_string(error, "Unknown search parameter: '%c'", *cursor);
                return error;
        }
    }
    if (rule.fields == 0) {
        format_string(error, "Missing search parameter");
        return error;
    }
    // Only field letters clash with 'u'; 'w', 'a' and 'c' leave the fields alone and pass.
    if ((rule.fields & FIELD_UUENCODED) && rule.fields != FIELD_UUENCODED) {
        format_string(error, "'u' parameter may not be combined");
        return error;
    }
    skip_space(cursor);
    // A 'u' rule has no search string. Text after it stays at the cursor, and read_config reports
    // it.
    if (rule.fields == FIELD_UUENCODED) return error;
    if (!take_rest(cursor, rule.search_text)) format_string(error, "Missing search string");
    return error;
}

String parse_area_tag(AreaBlock& block, const char*& cursor) {
    String error;
    if (!take_word(cursor, block.tag_pattern)) {
        format_string(error, "Missing area tag");
    } else if (!pattern_valid(block.tag_pattern.c_str())) {
        format_string(error, "Invalid pattern: '%s'", block.tag_pattern.c_str());
    }
    return error;
}

void read_config(const char* program_path) {
    if (!config_path.has_text()) find_default_config(program_path);

    LineReader reader;
    if (!reader.open(config_path.c_str()))
        fatal_error("Error opening config file: %s: %s", config_path.c_str(), os_error_text(reader.open_error()));

    config_line = 1;
    while (char* line = reader.next()) {
        // Trailing white space goes first, so that anything left at the cursor after parsing is
        // real text.
        const char* cursor = trim_right(line);
        skip_space(cursor);
        if (*cursor != '\0' && *cursor != ';') {
            if (open_block) {
                read_rule_line(cursor);
            } else {
                read_verb_line(cursor);
            }
            if (*cursor) config_error("Extra characters on line: '%s'", cursor);
        }
        // Skipped lines count too, which keeps the reported number that of the physical line.
        ++config_line;
    }
    reader.close();
    if (open_block) config_error("'end' expected");
}
