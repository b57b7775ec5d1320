/*
 * Lets a test started as root check and run programs as an ordinary user. reader_uid picks the
 * user, shared_copy puts a program where others can execute it, and user_can_reach tries the
 * access in a child that has switched through become_user. The folder is made on the first copy,
 * and later requests for the same program get the known path.
 */
#include "testutil/run_as.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace {

// The folder of the shared copies, removed by the process that made it
// (not by a child that ends through exit()).
class SharedFolder {
public:
    ~SharedFolder() {
        if (path_.empty() || getpid() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() {
        if (path_.empty()) {
            std::string templ = (std::filesystem::temp_directory_path() / "skelvane-bin-XXXXXX").string();
            if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
            // mkdtemp makes the folder with mode 0700, which would keep other users out.
            chmod(templ.c_str(), 0755);
            path_ = templ;
            owner_ = getpid();
        }
        return path_;
    }

private:
    std::string path_;
    pid_t owner_ = 0;
};

SharedFolder shared_folder;
std::map<std::string, std::string> copies;

}  // namespace

uid_t reader_uid() {
    // A uid of 0 means no switch: become_user returns true for it at once.
    if (geteuid() != 0) return 0;
    const passwd* nobody = getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

std::string shared_copy(const std::string& program) {
    auto known = copies.find(program);
    if (known != copies.end()) return known->second;
    namespace fs = std::filesystem;
    const std::string copy = shared_folder.path() + "/" + fs::path(program).filename().string();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    copies[program] = copy;
    return copy;
}

bool become_user(uid_t uid) {
    if (uid == 0 || geteuid() != 0) return true;
    const passwd* user = getpwuid(uid);
    const gid_t gid = user ? user->pw_gid : gid_t(uid);
    // The order matters: once setuid has given up root, the groups could no longer be changed.
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

bool user_can_reach(uid_t uid, const std::vector<std::string>& programs, const std::vector<std::string>& dirs) {
    // Giving up root cannot be undone, so the switch happens in a child and the exit status brings
    // back the answer.
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!become_user(uid)) _exit(2);
        for (const std::string& p : programs)
            if (access(p.c_str(), X_OK) != 0) _exit(1);
        // On a directory, X_OK asks for the right to pass through it, not to list it.
        for (const std::string& d : dirs)
            if (access(d.c_str(), X_OK) != 0) _exit(1);
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
