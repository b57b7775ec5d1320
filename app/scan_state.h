// The state of incremental scans: per area, the highest message id (a Korvel
// uid, or a *.MSG number) that a finished scan reached, and a fingerprint of
// what decided that scan's verdicts. Kept in one small text file:
//
//   skelvane state 1
//   TAG HIGHEST FINGERPRINT      (one line per area; FINGERPRINT: 16 hex digits)
//
// The file is only ever replaced whole (temporary file, fsync, rename,
// directory sync), so a killed run leaves the previous state behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/area_entry.h"
#include "app/search_rule.h"

// A fingerprint of everything that decides what the rules do to the area's
// messages: the program's version, the area's type and path, the rules in
// order with their fields, mode, case flag and text, and the uuencode line
// count when a rule looks for uuencoded messages. Equal fingerprints mean a
// message tested once would get the same verdict again.
uint64_t rules_fingerprint(const AreaEntry& area, const RuleList& rules);

class ScanState {
public:
    struct Entry {
        std::string tag;
        uint32_t highest = 0;
        uint64_t fingerprint = 0;
    };

    // Reads the state file at `path`. A missing file is an empty state (true).
    // Anything else that keeps the whole file from being read as valid
    // (a system error, a directory, a bad or duplicate line, a file too
    // large) leaves the state empty and returns false with `reason` set.
    bool load(const char* path, std::string& reason);

    // The saved highest id of the area `tag` (tags compare without regard to
    // case) when its fingerprint is `fingerprint`; null otherwise.
    const Entry* find(const char* tag, uint64_t fingerprint) const;

    // Sets the area's entry. True when that changed the state.
    bool set(const char* tag, uint32_t highest, uint64_t fingerprint);

    // Replaces the file at `path` with the whole state, durably: a new file
    // created beside it (never through a link), synced, renamed over it and
    // the directory synced. False with `reason` set when any step failed; the
    // old file is then left as it was.
    bool save(const char* path, std::string& reason) const;

    // The file's text for the current entries.
    std::string text() const;

private:
    Entry* lookup(const char* tag);
    const Entry* lookup(const char* tag) const;

    std::vector<Entry> entries_;
};
