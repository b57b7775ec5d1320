/*
 * Checks a *.MSG area in two stages. check_sdm_files works on the directory alone, before the area
 * is opened, and collects the numbers of well-formed files; the message walk in cmd_check then
 * uses that set to tell a gap in the numbering from a file that fails to open.
 * check_sdm_high_water runs later, for each message read, because it needs the header and the open
 * area's highest number.
 */
#include "tools/pelwix/check_sdm.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

const char HIGH_WATER_SENDER[] = "-=|\xff" "KorvelMail\xff|=-";

namespace {

// The smallest size accepted: a file of 190 bytes passes, one of 189 is reported.
constexpr uintmax_t STORED_HEADER_SIZE = 190;

// Changes only A to Z, whatever the locale; other bytes stay as they are.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

bool has_msg_extension(const std::string& name) {
    // The size test comes first because size() - 4 would wrap around for a shorter name and make
    // substr throw.
    return name.size() >= 4 && ascii_lower(name.substr(name.size() - 4)) == ".msg";
}

// Readers open N.msg in any letter case, so two such files of one number are
// one message of which only one file can be reached.
void report_same_number(const AreaRef& ref, const std::map<uint32_t, std::vector<std::string>>& names,
                        CheckReport& report) {
    for (const auto& [number, files] : names) {
        // Starts at 1 because files[0] is the one the others are compared with: three files of one
        // number give two problems.
        for (size_t i = 1; i < files.size(); ++i) {
            report.problem(area_entry(ref, files[i]), "another file, " + files[0] + ", names the same message #" +
                                                          std::to_string(number) +
                                                          "; readers open only one of them");
        }
    }
}

}  // namespace

// True means only that the directory was read; problems found on the way go to `report` and do not
// change the result.
bool check_sdm_files(const AreaRef& ref, CheckReport& report, std::set<uint32_t>& numbers, std::string& error) {
    // In name order, so that the report reads the same on every run.
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(ref.path, ec);
    // increment(ec) reports a failure through ec instead of throwing, so the test after the loop
    // catches a failed open and a listing broken off halfway alike.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    if (ec) {
        // In the library's words, as every other reason the toolbox prints.
        bool os = ec.category() == std::generic_category() || ec.category() == std::system_category();
        const char* reason = os ? os_error_text(ec.value()) : nullptr;
        error = reason ? reason : ec.message();
        return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });

    std::map<uint32_t, std::vector<std::string>> names_of_number;
    for (const fs::directory_entry& entry : entries) {
        std::string name = entry.path().filename().string();
        std::error_code entry_ec;
        if (!has_msg_extension(name) || !entry.is_regular_file(entry_ec)) continue;
        std::string file = area_entry(ref, name);

        // Readers take the number from the leading digits and then open the
        // file N.msg in any letter case, so any other spelling (012.msg,
        // 12x.msg) is a message they cannot reach.
        size_t digits = 0;
        uint64_t number = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
            // Stops adding digits once the value exceeds 32 bits, so a long run of digits cannot
            // wrap around to a small, valid-looking number; the value stays above 65535 and is
            // reported below.
            if (number <= 0xFFFFFFFFu) number = number * 10 + uint64_t(name[digits] - '0');
            ++digits;
        }
        // Zero is no message number, so 0.msg and 000.msg land here together with names that have
        // no leading digit.
        if (digits == 0 || number == 0) {
            report.problem(file, "name carries no message number; readers ignore the file");
            continue;
        }
        if (number > 65535) {
            report.problem(file, "message number above 65535, the highest a *.MSG area can hold");
            continue;
        }
        std::string canonical = std::to_string(number) + ".msg";
        // 12.MSG passes, while 012.msg and 12x.msg both count as 12 but differ from 12.msg.
        if (ascii_lower(name) != canonical) {
            report.problem(file, "readers count this file as message #" + std::to_string(number) +
                                     " but open " + canonical + " for it");
            continue;
        }
        // Recorded before the size checks, so a file that is too short still counts as a rival for
        // its number, though it never enters `numbers`.
        names_of_number[uint32_t(number)].push_back(name);
        uintmax_t size = entry.file_size(entry_ec);
        if (entry_ec) {
            report.problem(file, "cannot read its size");
            continue;
        }
        if (size < STORED_HEADER_SIZE) {
            report.problem(file, "shorter than a message header (" + std::to_string(size) +
                                     " bytes); readers ignore the file");
            continue;
        }
        numbers.insert(uint32_t(number));
    }
    report_same_number(ref, names_of_number, report);
    return true;
}

void check_sdm_high_water(const AreaRef& ref, const AreaHandle* area, uint32_t msgno, const MsgHeader& hdr,
                          CheckReport& report) {
    // Any other sender means an ordinary message, which has nothing to check here. For a
    // high-water message uidReplyTo holds the mark: with a highest message of 100, a mark of 100
    // passes and 101 is reported.
    if (std::strcmp(hdr.achFrom, HIGH_WATER_SENDER) != 0) return;
    if (msgno != 1) {
        report.problem(msg_file(ref, msgno), "a high-water message, but only message #1 may be one");
    } else if (hdr.uidReplyTo > area->dwHighMsg) {
        report.problem(msg_file(ref, msgno), "high-water mark " + std::to_string(hdr.uidReplyTo) +
                                                 " lies above the highest message #" +
                                                 std::to_string(area->dwHighMsg));
    }
}
