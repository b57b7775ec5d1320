/*
 * Keeps, for each area tag, the highest number reached and a fingerprint of the rules in force, as
 * a small text file between runs. load fills the entries from that file and save writes them back
 * through text, so the line format of the two must stay in step. find and set work on the entries
 * in memory, and both go through lookup, which ignores the case of tags. An entry counts only
 * while its fingerprint equals the one rules_fingerprint gives for the area now.
 */
#include "app/scan_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "app/area_scan.h"
#include "app/run_state.h"
#include "pelwix/sys_file.h"
#include "support/fnv_hasher.h"
#include "support/line_reader.h"

namespace {

// load compares the whole first line with this text, so a change here makes it reject every file
// written before.
constexpr const char* STATE_HEADER = "skelvane state 1";
// A state file holds one short line per area; anything far larger is not one.
constexpr off_t MAX_STATE_FILE = 16 * 1024 * 1024;

// Parses a decimal number of at most `max`; advances the cursor.
bool parse_decimal(const char*& cursor, uint64_t max, uint64_t& out) {
    if (*cursor < '0' || *cursor > '9') return false;
    uint64_t n = 0;
    while (*cursor >= '0' && *cursor <= '9') {
        // n is at most `max` before each step, so with the UINT32_MAX that load passes the 64-bit
        // product cannot overflow; "4294967296" is refused at its last digit.
        n = n * 10 + uint64_t(*cursor - '0');
        if (n > max) return false;
        ++cursor;
    }
    out = n;
    return true;
}

// Exactly 16 hex digits.
bool parse_fingerprint(const char*& cursor, uint64_t& out) {
    uint64_t n = 0;
    for (int i = 0; i < 16; ++i, ++cursor) {
        const char c = *cursor;
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = unsigned(c - 'a' + 10);
        } else {
            // Capitals are refused, as text writes lower case only. The closing NUL of a short
            // line ends up here too, so the cursor never passes it.
            return false;
        }
        n = (n << 4) | digit;
    }
    out = n;
    return true;
}

// A line without its line feed (and a carriage return before it).
void cut_line_end(char* line) {
    size_t length = std::strlen(line);
    if (length && line[length - 1] == '\n') line[--length] = '\0';
    if (length && line[length - 1] == '\r') line[--length] = '\0';
}

}  // namespace

// Hashes what decides which messages match: a changed, added or reordered rule alters the value,
// and find then no longer returns the old entry.
uint64_t rules_fingerprint(const AreaEntry& area, const RuleList& rules) {
    FnvHasher h;
    h.text(VERSION_TEXT);
    h.number(area.is_sdm);
    h.text(area.path.c_str());
    h.number(MAX_SEARCH_BODY);
    for (const ObjList::Node* node = rules.first(); node; node = node->next) {
        const auto* rule = static_cast<const SearchRule*>(node->element);
        h.number(rule->fields);
        h.number(rule->match_mode);
        h.number(rule->case_sensitive);
        h.text(rule->search_text.c_str());
        // Hashed only for rules that use it, so a new line count leaves the fingerprints of other
        // areas alone.
        if (rule->fields & FIELD_UUENCODED) h.number(uu_line_count);
    }
    return h.value();
}

bool ScanState::load(const char* path, std::string& reason) {
    entries_.clear();
    struct stat info {};
    if (::stat(path, &info) != 0) {
        // A missing file is a valid, empty state, as on a first run.
        if (errno == ENOENT) return true;
        reason = os_error_text(errno);
        return false;
    }
    if (S_ISREG(info.st_mode) && info.st_size > MAX_STATE_FILE) {
        reason = "the file is too large";
        return false;
    }
    LineReader reader;
    if (!reader.open(path)) {
        reason = os_error_text(reader.open_error());
        return false;
    }
    long line_number = 0;
    bool valid = true;
    while (char* line = reader.next()) {
        ++line_number;
        cut_line_end(line);
        if (line_number == 1) {
            if (std::strcmp(line, STATE_HEADER) != 0) {
                reason = "not a state file";
                valid = false;
                break;
            }
            continue;
        }
        const char* cursor = line;
        const char* tag_end = std::strchr(cursor, ' ');
        Entry entry;
        uint64_t highest = 0;
        bool ok = tag_end && tag_end != cursor;
        if (ok) {
            entry.tag.assign(cursor, size_t(tag_end - cursor));
            cursor = tag_end + 1;
            // The steps run left to right, each from where the last one stopped: "NEWS 120
            // 00000000000000ff" gives highest 120 and fingerprint 255. Anything after the 16
            // digits damages the line.
            ok = parse_decimal(cursor, UINT32_MAX, highest) && *cursor++ == ' ' &&
                 parse_fingerprint(cursor, entry.fingerprint) && *cursor == '\0';
        }
        // A tag may occur once, whatever its case: "News" after "NEWS" is damage.
        if (ok && lookup(entry.tag.c_str())) ok = false;
        if (!ok) {
            char text[64];
            std::snprintf(text, sizeof text, "line %ld is damaged", line_number);
            reason = text;
            valid = false;
            break;
        }
        entry.highest = uint32_t(highest);
        entries_.push_back(std::move(entry));
    }
    reader.close();
    if (valid && line_number == 0) {
        reason = "the file is empty";
        valid = false;
    }
    // The entries read before the bad line go too, so a failed load leaves no partial state.
    if (!valid) entries_.clear();
    return valid;
}

const ScanState::Entry* ScanState::find(const char* tag, uint64_t fingerprint) const {
    const Entry* entry = lookup(tag);
    return entry && entry->fingerprint == fingerprint ? entry : nullptr;
}

// True when something changed, so a caller can tell whether the state differs from before. A known
// tag keeps its first spelling and its place.
bool ScanState::set(const char* tag, uint32_t highest, uint64_t fingerprint) {
    if (Entry* entry = lookup(tag)) {
        if (entry->highest == highest && entry->fingerprint == fingerprint) return false;
        entry->highest = highest;
        entry->fingerprint = fingerprint;
        return true;
    }
    entries_.push_back(Entry{tag, highest, fingerprint});
    return true;
}

std::string ScanState::text() const {
    std::string out = STATE_HEADER;
    out += '\n';
    for (const Entry& entry : entries_) {
        // The longest text takes 30 bytes: two spaces, 10 and 16 digits, the line feed and the
        // NUL.
        char numbers[48];
        std::snprintf(numbers, sizeof numbers, " %" PRIu32 " %016" PRIx64 "\n", entry.highest, entry.fingerprint);
        out += entry.tag;
        out += numbers;
    }
    return out;
}

// Writes a temporary file beside `path` and renames it over the old one once its bytes are synced,
// so a failure before that leaves the old state in place.
bool ScanState::save(const char* path, std::string& reason) const {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%u", sys_process_id());
    const std::string temp = std::string(path) + suffix;
    // A leftover of a killed run of this process id is removed first; the
    // name itself (a link too) goes, never what it points to.
    sys_unlink(temp.c_str());
    const int fd = sys_open(temp.c_str(), SYS_WRITE | SYS_CREATE | SYS_EXCL | SYS_NOFOLLOW);
    if (fd < 0) {
        reason = os_error_text(errno);
        return false;
    }
    const std::string bytes = text();
    bool ok = sys_pwrite(fd, bytes.data(), bytes.size(), 0) == int64_t(bytes.size()) && sys_fsync(fd) == 0;
    // Taken before the close, which may set errno itself.
    int error = ok ? 0 : errno;
    if (sys_close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && sys_rename(temp.c_str(), path) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        sys_unlink(temp.c_str());
        reason = os_error_text(error);
        return false;
    }
    // The rename itself lasts only once the directory is synced. On failure here the new file
    // already stands under `path`, though the result is false.
    if (sys_fsync_dir_of(path) != 0) {
        reason = os_error_text(errno);
        return false;
    }
    return true;
}

ScanState::Entry* ScanState::lookup(const char* tag) {
    for (Entry& entry : entries_)
        if (compare_nocase(entry.tag.c_str(), tag) == 0) return &entry;
    return nullptr;
}

const ScanState::Entry* ScanState::lookup(const char* tag) const {
    return const_cast<ScanState*>(this)->lookup(tag);
}
