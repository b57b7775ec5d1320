// Backup copies of the base files, made before a repair changes anything.
#include <cerrno>
#include <cstring>
#include <vector>

#include "pelwix/korvel/kv_salvage.h"
#include "pelwix/sys_file.h"

namespace {

constexpr uint16_t COPY_CHUNK = 32768;

bool copy_contents(int from, int to) {
    if (sys_seek(from, 0, SEEK_SET) != 0) return false;
    std::vector<uint8_t> buf(COPY_CHUNK);
    for (;;) {
        int n = raw_read(from, buf.data(), COPY_CHUNK);
        if (n < 0) return false;
        if (n == 0) return true;
        if (raw_write(to, buf.data(), uint16_t(n)) != n) return false;
    }
}

}  // namespace

bool write_backup(int fd, const std::string& to, std::string& error) {
    std::string temp = to + ".tmp";
    // A temporary copy left by an interrupted repair goes first. The copy is
    // then created afresh and exclusively, never through a symbolic link: a
    // link planted under the temporary name was removed above (the link, not
    // its target), and one planted again meanwhile makes the open fail.
    sys_unlink(temp.c_str());
    errno = 0;
    int out = sys_open(temp.c_str(), SYS_WRITE | SYS_CREATE | SYS_EXCL | SYS_NOFOLLOW);
    bool ok = out >= 0 && copy_contents(fd, out) && sys_fsync(out) == 0;
    int saved = errno;
    if (out >= 0 && sys_close(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && sys_rename(temp.c_str(), to.c_str()) == 0) return true;
    if (!saved) saved = errno;
    // Only a file this call created is removed.
    if (out >= 0) sys_unlink(temp.c_str());
    error = to + ": cannot write the backup: " + (saved ? std::strerror(saved) : "short write");
    return false;
}
