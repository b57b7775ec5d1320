/*
 * Tells whether syncing a new file also secures its name, judging by the type of file system that
 * holds it. The device number from fstat is first looked up in a map shared by all threads. On a
 * miss the mount table is read and searched for that device, and the verdict is remembered.
 */
#include "pelwix/sys_new_names.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <map>
#include <mutex>

bool fs_type_syncs_new_names(std::string_view fs_type) {
    return fs_type == "ext4" || fs_type == "xfs";
}

namespace {

// The next space-separated field of `line` from `pos`; empty at the end.
std::string_view next_field(std::string_view line, size_t& pos) {
    while (pos < line.size() && line[pos] == ' ') pos++;
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') pos++;
    return line.substr(start, pos - start);
}

}  // namespace

std::string mountinfo_fs_type(std::string_view mountinfo, unsigned major, unsigned minor) {
    const std::string device = std::to_string(major) + ":" + std::to_string(minor);
    size_t at = 0;
    while (at < mountinfo.size()) {
        size_t end = mountinfo.find('\n', at);
        if (end == std::string_view::npos) end = mountinfo.size();
        std::string_view line = mountinfo.substr(at, end - at);
        // A last line without a newline puts this one past the end, which stops the loop.
        at = end + 1;
        // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER"
        size_t pos = 0;
        next_field(line, pos);
        next_field(line, pos);
        // For major 8 and minor 1, a line starting "36 25 8:1" matches on its third field.
        if (next_field(line, pos) != device) continue;
        // The number of optional fields varies, so the type is found by the separator, not by
        // counting.
        size_t dash = line.find(" - ", pos);
        if (dash == std::string_view::npos) return std::string();
        pos = dash + 3;
        return std::string(next_field(line, pos));
    }
    return std::string();
}

bool sys_new_names_durable_with_file(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    static std::mutex mutex;
    static std::map<dev_t, bool> known;
    std::lock_guard<std::mutex> hold(mutex);
    auto found = known.find(st.st_dev);
    if (found != known.end()) return found->second;

    std::string text;
    // When the table cannot be opened the text stays empty, giving false, and that answer is kept
    // too.
    if (FILE* f = std::fopen("/proc/self/mountinfo", "re")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    bool durable = fs_type_syncs_new_names(mountinfo_fs_type(text, major(st.st_dev), minor(st.st_dev)));
    known.emplace(st.st_dev, durable);
    return durable;
}
