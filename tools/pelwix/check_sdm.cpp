#include "tools/pelwix/check_sdm.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>


namespace fs = std::filesystem;

const char HIGH_WATER_SENDER[] = "-=|\xff" "KorvelMail\xff|=-";

namespace {

constexpr uintmax_t STORED_HEADER_SIZE = 190;

bool has_msg_extension(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return ext == ".msg";
}

}  // namespace

bool check_sdm_files(const AreaRef& ref, CheckReport& report, std::set<uint32_t>& numbers, std::string& error) {
    // In name order, so that the report reads the same on every run.
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(ref.path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    if (ec) {
        error = ec.message();
        return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });

    for (const fs::directory_entry& entry : entries) {
        std::string name = entry.path().filename().string();
        std::error_code entry_ec;
        if (!has_msg_extension(name) || !entry.is_regular_file(entry_ec)) continue;
        std::string file = area_entry(ref, name);

        // Readers take the number from the leading digits and then open the
        // file N.msg, so any other spelling is a message they cannot reach.
        size_t digits = 0;
        uint64_t number = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
            if (number <= 0xFFFFFFFFu) number = number * 10 + uint64_t(name[digits] - '0');
            ++digits;
        }
        if (digits == 0 || number == 0) {
            report.problem(file, "name carries no message number; readers ignore the file");
            continue;
        }
        if (number > 65535) {
            report.problem(file, "message number above 65535, the highest a *.MSG area can hold");
            continue;
        }
        std::string canonical = std::to_string(number) + ".msg";
        if (name != canonical) {
            report.problem(file, "readers count this file as message #" + std::to_string(number) +
                                     " but open " + canonical + " for it");
            continue;
        }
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
    return true;
}

void check_sdm_high_water(const AreaRef& ref, const AreaHandle* area, uint32_t msgno, const MsgHeader& hdr,
                          CheckReport& report) {
    if (std::strcmp(hdr.achFrom, HIGH_WATER_SENDER) != 0) return;
    if (msgno != 1) {
        report.problem(msg_file(ref, msgno), "a high-water message, but only message #1 may be one");
    } else if (hdr.uidReplyTo > area->dwHighMsg) {
        report.problem(msg_file(ref, msgno), "high-water mark " + std::to_string(hdr.uidReplyTo) +
                                                 " lies above the highest message #" +
                                                 std::to_string(area->dwHighMsg));
    }
}
