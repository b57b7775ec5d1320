/*
 * Exercises the system layer against real files in temporary folders: wildcard search, existence
 * checks, path and sorting helpers, descriptor calls, folder listing, armed faults, locks and the
 * clock. HandleTest gives its tests a fresh file of known bytes and an open descriptor, so that
 * results can be compared with the data in memory. Where a call ends the process or a lock must be
 * seen from outside, the test forks a child and judges it by its exit code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pelwix/sys_file.h"
#include "testutil/temp_dir.h"

namespace {

// Gathers what a search finds into a set, so the order in which the folder yields its entries does
// not matter. A null entry from find_first means no match and needs no closing.
std::set<std::string> find_all(const std::string& pattern, uint16_t mask) {
    std::set<std::string> names;
    FindEntry* e = find_first(pattern.c_str(), mask);
    if (!e) return names;
    // find_first already holds the first match, so its name is taken before find_next moves on.
    do names.insert(e->name);
    while (find_next(e) == 0);
    find_close(e);
    return names;
}

TEST(FindFile, WildcardsMatchWithoutCase) {
    TempDir dir;
    dir.write("12.MSG", "x");
    dir.write("3.msg", "yy");
    dir.write("7.Msg.bak", "");
    dir.write("notes.txt", "");
    dir.write("README", "");
    dir.write(".5.msg", "");  // hidden
    mkdir(dir.file("9.msg").c_str(), 0777);  // a directory
    using S = std::set<std::string>;
    // Names come back in upper case. 7.Msg.bak stays out because the pattern must match up to the
    // end of the name.
    EXPECT_EQ(find_all(dir.file("*.msg"), 0), (S{"12.MSG", "3.MSG"}));
    // The mask adds to the ordinary files: FA_DIRECTORY brings in the folder 9.msg, and FA_HIDDEN
    // below brings in the dot file.
    EXPECT_EQ(find_all(dir.file("*.MSG"), FA_DIRECTORY), (S{"12.MSG", "3.MSG", "9.MSG"}));
    EXPECT_EQ(find_all(dir.file("*.msg"), FA_HIDDEN), (S{"12.MSG", "3.MSG", ".5.MSG"}));
    // A question mark stands for one character, so 12.MSG with its two digits does not match.
    EXPECT_EQ(find_all(dir.file("?.m?g"), 0), (S{"3.MSG"}));
    // This pattern also takes README, which has no dot.
    EXPECT_EQ(find_all(dir.file("*.*"), 0), (S{"12.MSG", "3.MSG", "7.MSG.BAK", "NOTES.TXT", "README"}));
    EXPECT_EQ(find_all(dir.file("*a*"), 0), (S{"7.MSG.BAK", "README"}));
    EXPECT_EQ(find_all(dir.file("12.msg"), 0), (S{"12.MSG"}));  // exact name in another case
    EXPECT_TRUE(find_all(dir.file("*.zip"), 0).empty());
    // A missing folder gives the same result as a folder without matches.
    EXPECT_TRUE(find_all(dir.file("nodir/*.msg"), 0).empty());
    EXPECT_EQ(find_first(nullptr, 0), nullptr);
}

TEST(FindFile, EntryFieldsAndEnd) {
    TempDir dir;
    std::string path = dir.write("only.msg", "hello");
    chmod(path.c_str(), 0444);
    FindEntry* e = find_first(dir.file("*").c_str(), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "ONLY.MSG");
    EXPECT_EQ(e->size, 5u);
    EXPECT_EQ(e->attribute & FA_READONLY, FA_READONLY);
    EXPECT_EQ(e->attribute & FA_DIRECTORY, 0);
    // The stamp is the modification time: this year, not the 1980 default.
    EXPECT_GT(e->written.wDate >> 9, 40);
    // The creation stamp carries the same date as the modification stamp.
    EXPECT_EQ(e->created.wDate, e->written.wDate);
    // Running off the end must leave the last entry's fields as they were, and asking again must
    // go on failing.
    FindEntry before = *e;
    EXPECT_NE(find_next(e), 0);
    EXPECT_NE(find_next(e), 0);
    EXPECT_STREQ(e->name, before.name);
    EXPECT_EQ(e->size, before.size);
    find_close(e);
    // Both calls accept null, so a caller may pass on the result of a search that found nothing.
    EXPECT_EQ(find_next(nullptr), -1);
    find_close(nullptr);
}

TEST(FindFile, LongNamesKeptWhole) {
    TempDir dir;
    std::string name(200, 'n');
    dir.write(name + ".msg", "");
    // The upper-case pattern finds the lower-case name, and all 204 characters must come back.
    FindEntry* e = find_first(dir.file("*.MSG").c_str(), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->name), std::string(200, 'N') + ".MSG");
    find_close(e);
}

TEST(FileTests, FileAndDirExists) {
    TempDir dir;
    std::string file = dir.write("a.msg", "");
    std::string sub = dir.file("area");
    mkdir(sub.c_str(), 0777);
    EXPECT_TRUE(file_exists(file.c_str()));
    EXPECT_FALSE(file_exists(sub.c_str()));  // directories are not files
    EXPECT_FALSE(file_exists(dir.file("b.msg").c_str()));
    EXPECT_FALSE(file_exists(nullptr));
    // There is no attribute mask here, so a dot file counts like another file.
    EXPECT_TRUE(file_exists(dir.write(".hidden", "").c_str()));

    // Slashes at the end make no difference to a folder, and a path of nothing but slashes is the
    // root. A file stays a non-folder even with a slash behind it.
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {
        {sub, true},
        {sub + "/", true},
        {sub + "//", true},
        {"/", true},
        {"//", true},
        {file, false},
        {file + "/", false},
        {dir.file("missing"), false},
        {dir.file("missing/"), false},
        {sub + "/.", true},
        {dir.path() + "/area/..", true},
    };
    for (const Case& c : cases) EXPECT_EQ(dir_exists(c.path.c_str()), c.expected) << c.path;
    EXPECT_FALSE(dir_exists(nullptr));
}

// Both helpers edit the buffer in place and return it, so adding needs room for one more
// character. Adding does nothing when the character is already there, and stripping the path "/"
// leaves an empty string.
TEST(PathText, TrailingChar) {
    struct Case {
        const char* in;
        const char* added;
        const char* stripped;
    } cases[] = {
        {"/msg/area", "/msg/area/", "/msg/area"},
        {"/msg/area/", "/msg/area/", "/msg/area"},
        {"", "/", ""},
        {"/", "/", ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        EXPECT_STREQ(add_trailing_char(buf, '/'), c.added) << c.in;
        // The first call may have changed the buffer, so it is filled again.
        std::strcpy(buf, c.in);
        EXPECT_STREQ(strip_trailing_char(buf, '/'), c.stripped) << c.in;
    }
    EXPECT_EQ(add_trailing_char(nullptr, '/'), nullptr);
    EXPECT_EQ(strip_trailing_char(nullptr, '/'), nullptr);
}

TEST(SortWords, AscendingUnsigned) {
    std::vector<uint16_t> t = {7, 2, 5, 1};
    sort_words(t.data(), t.size());
    EXPECT_EQ(t, (std::vector<uint16_t>{1, 2, 5, 7}));
    // The values on both sides of 32768 would come out in the wrong order if they were compared as
    // signed numbers.
    t = {40000, 3, 65535, 32767, 32768, 3, 0};
    sort_words(t.data(), t.size());
    EXPECT_EQ(t, (std::vector<uint16_t>{0, 3, 3, 32767, 32768, 40000, 65535}));
    uint16_t one = 9;
    sort_words(&one, 1);
    EXPECT_EQ(one, 9);
    // A count of zero with a null pointer must be accepted.
    sort_words(nullptr, 0);
}

// ---------------------------------------------------------------------------
// Handles and the read cache.

std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    // The i / 251 term breaks the 256-byte period of i * 131: byte 0 is 0 but byte 256 is 1. A
    // read that lands 256 bytes off therefore shows.
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 251) & 0xFF);
    return s;
}

class HandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = pattern_bytes(200000);
        path = dir.write("data.bin", data);
        fd = sys_open(path.c_str(), SYS_READ | SYS_WRITE);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { sys_close(fd); }

    // Reads through the descriptor's own position and moves it, unlike sys_pread. A failed read is
    // reported and then gives an empty string, so the caller's comparison can still run.
    std::string read_at(int64_t pos, uint16_t n) {
        EXPECT_EQ(sys_seek(fd, pos, SEEK_SET), pos);
        std::string out(n, '\0');
        int got = raw_read(fd, out.data(), n);
        EXPECT_GE(got, 0);
        out.resize(size_t(std::max(got, 0)));
        return out;
    }

    TempDir dir;
    std::string data;
    std::string path;
    int fd = -1;
};

TEST_F(HandleTest, OpenFlags) {
    // Without SYS_CREATE a missing file is an error.
    EXPECT_LT(sys_open(dir.file("none").c_str(), SYS_READ), 0);
    int f = sys_open(dir.file("new").c_str(), SYS_READ | SYS_WRITE | SYS_CREATE);
    ASSERT_GE(f, 0);
    EXPECT_EQ(raw_write(f, "abc", 3), 3);
    EXPECT_EQ(sys_file_size(f), 3);
    sys_close(f);
    // SYS_EXCL turns creation into a failure when the name is already taken.
    EXPECT_LT(sys_open(dir.file("new").c_str(), SYS_WRITE | SYS_CREATE | SYS_EXCL), 0);
    f = sys_open(dir.file("new").c_str(), SYS_WRITE | SYS_TRUNCATE);
    ASSERT_GE(f, 0);
    EXPECT_EQ(sys_file_size(f), 0);
    // The descriptor must not pass into a program started with exec.
    EXPECT_NE(fcntl(f, F_GETFD) & FD_CLOEXEC, 0);
    sys_close(f);
    EXPECT_EQ(sys_unlink(dir.file("new").c_str()), 0);
    EXPECT_FALSE(file_exists(dir.file("new").c_str()));
    EXPECT_EQ(sys_mkdir(dir.file("sub").c_str()), 0);
    EXPECT_TRUE(dir_exists(dir.file("sub").c_str()));
}

TEST_F(HandleTest, SetFileLengthCutsAndExtendsKeepingPosition) {
    EXPECT_EQ(sys_seek(fd, 100, SEEK_SET), 100);
    // The position, 100, now lies beyond the end of the file and must not be pulled back to 50.
    EXPECT_EQ(set_file_length(fd, 50), 0);
    EXPECT_EQ(sys_file_size(fd), 50);
    EXPECT_EQ(sys_tell(fd), 100);
    EXPECT_EQ(set_file_length(fd, 70), 0);
    EXPECT_EQ(sys_file_size(fd), 70);
    // Bytes 40 to 49 are still the old ones. Bytes 50 to 69 were cut off and come back as zeros,
    // so 30 of the 100 bytes asked for arrive.
    EXPECT_EQ(read_at(40, 100), data.substr(40, 10) + std::string(20, '\0'));
}

// Whole files read in one go, relative to an open folder.
TEST(ReadFileAt, WholeFilesUpToTheLimit) {
    TempDir dir;
    dir.write("empty", "");
    dir.write("four", "abcd");
    dir.write("five", "abcde");
    const int dir_fd = sys_open_dir(dir.path().c_str());
    ASSERT_GE(dir_fd, 0);
    const struct {
        const char* name;
        int result;
        int error;  // when it fails
        const char* content;
    } cases[] = {
        {"empty", 0, 0, ""},
        {"four", 0, 0, "abcd"},  // exactly the limit
        {"five", -1, EFBIG, nullptr},
        {"missing", -1, ENOENT, nullptr},
    };
    for (const auto& c : cases) {
        uint8_t* data = nullptr;
        // A value that no case expects, so the empty file passes only if the length is really set
        // to 0.
        size_t length = 99;
        errno = 0;
        EXPECT_EQ(sys_read_file_at(dir_fd, c.name, 4, &data, &length), c.result) << c.name;
        if (c.result == 0) {
            // The empty file must yield a buffer too, not a null pointer.
            ASSERT_NE(data, nullptr) << c.name;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), c.content) << c.name;
        } else {
            EXPECT_EQ(errno, c.error) << c.name;
        }
        // The caller owns the buffer. It starts as null, which free accepts, for a failed call
        // that leaves it alone.
        std::free(data);
    }
    EXPECT_EQ(sys_close(dir_fd), 0);
    EXPECT_LT(sys_open_dir(dir.file("four").c_str()), 0);  // not a folder
}

// A folder's names, and the sizes of its regular files (links followed).
TEST(ListDir, NamesAndRegularSizes) {
    TempDir dir;
    dir.write("a.msg", "abc");
    dir.write("empty", "");
    dir.write(".hidden", "x");
    mkdir(dir.file("sub").c_str(), 0777);
    ASSERT_EQ(symlink("a.msg", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);

    std::set<std::string> names;
    // The lambda captures nothing and reaches the set through ctx; returning true asks for the
    // next name.
    auto each = [](void* ctx, const char* name) {
        static_cast<std::set<std::string>*>(ctx)->insert(name);
        return true;
    };
    ASSERT_EQ(sys_list_dir(dir.path().c_str(), each, &names), 0);
    // The entries "." and ".." are left out, while hidden names, folders and links are listed as
    // they are.
    EXPECT_EQ(names, (std::set<std::string>{"a.msg", "empty", ".hidden", "sub", "link", "dangling", "fifo"}));
    // The listing stops where the callback says so.
    int seen = 0;
    auto first_only = [](void* ctx, const char*) {
        ++*static_cast<int*>(ctx);
        return false;
    };
    // Being stopped by the callback counts as success, hence 0.
    EXPECT_EQ(sys_list_dir(dir.path().c_str(), first_only, &seen), 0);
    EXPECT_EQ(seen, 1);
    errno = 0;
    EXPECT_EQ(sys_list_dir(dir.file("missing").c_str(), each, &names), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sys_list_dir(dir.file("a.msg").c_str(), each, &names), -1);
    EXPECT_EQ(errno, ENOTDIR);

    const int dir_fd = sys_open_dir(dir.path().c_str());
    ASSERT_GE(dir_fd, 0);
    const struct {
        const char* name;
        int64_t size;
    } cases[] = {{"a.msg", 3}, {"empty", 0}, {"link", 3}, {"sub", -1}, {"dangling", -1}, {"fifo", -1}, {"missing", -1}};
    // The link reports the 3 bytes of a.msg, its target. A folder, a fifo, a dangling link and a
    // missing name all give -1.
    for (const auto& c : cases) EXPECT_EQ(sys_regular_size_at(dir_fd, c.name), c.size) << c.name;
    EXPECT_EQ(sys_close(dir_fd), 0);
}

TEST_F(HandleTest, PositionedTransfersLeaveThePositionAlone) {
    EXPECT_EQ(sys_seek(fd, 77, SEEK_SET), 77);
    char buf[10];
    // The file has 200000 bytes, so five are left from 199995 on.
    EXPECT_EQ(sys_pread(fd, buf, 10, 199995), 5);  // short only at the end of the file
    EXPECT_EQ(std::string(buf, 5), data.substr(199995));
    // Writing ten bytes past the end leaves a gap, which reads as zeros.
    EXPECT_EQ(sys_pwrite(fd, "tail", 4, 200010), 4);
    EXPECT_EQ(sys_tell(fd), 77);
    // The text occupies 200010 to 200013, so this length keeps "ta" and cuts "il".
    EXPECT_EQ(sys_set_length(fd, 200012), 0);
    EXPECT_EQ(sys_fsync(fd), 0);
    EXPECT_EQ(sys_fsync_dir_of(path.c_str()), 0);
    EXPECT_EQ(TempDir::read(path), data + std::string(10, '\0') + "ta");
}

// The k-th write, length change or fsync after arming ends the process; a
// write stores its first half first. Each case runs in a child process.
TEST_F(HandleTest, ArmedFaultEndsTheProcessAtTheKthChange) {
    // The child makes four changes: two writes, an fsync and a cut to 8 bytes. With k = 2 the
    // first write is complete, and of "abcd" only "ab" lands at offset 4, giving ABCDab6789.
    struct Case {
        uint64_t k;
        std::string expect;  // the file after the child ended
        int status;          // its exit code
    } cases[] = {
        {1, "AB23" "45" "6789", SYS_FAULT_EXIT},       // half of the first write
        {2, "ABCD" "ab" "6789", SYS_FAULT_EXIT},       // half of the second
        {3, "ABCD" "abcd" "89", SYS_FAULT_EXIT},       // the fsync never happens
        {4, "ABCD" "abcd" "89", SYS_FAULT_EXIT},       // the cut never happens
        {5, "ABCD" "abcd", 0},                         // beyond the last change: runs to the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("k = " + std::to_string(c.k));
        // The file is written anew for each k, so no case sees what the one before left.
        std::string f = dir.write("fault.bin", "0123" "45" "6789");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int cfd = sys_open(f.c_str(), SYS_READ | SYS_WRITE);
            // Armed in the child, so that the exit it causes does not take the test program with
            // it.
            sys_fault_arm(c.k);
            sys_pwrite(cfd, "ABCD", 4, 0);
            sys_pwrite(cfd, "abcd", 4, 4);
            sys_fsync(cfd);
            sys_set_length(cfd, 8);
            // Reached only when the fault did not strike; code 1 then reports a count other than
            // four. _exit leaves without running the exit handlers inherited from the test
            // program.
            _exit(sys_fault_ops() == 4 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(TempDir::read(f), c.expect);
    }
}

// ---------------------------------------------------------------------------
// Locks and system.

// True when another process can take a lock of `type` on byte 0 of `path` now.
bool other_process_can_lock(const std::string& path, short type) {
    // The child opens the file itself, because a descriptor inherited through fork would share the
    // parent's open file description and with it the locks tied to that. Its own lock vanishes
    // when it exits, so asking changes nothing for the parent.
    pid_t pid = fork();
    if (pid == 0) {
        // A write lock needs a descriptor open for writing and a read lock one open for reading,
        // so this serves both types.
        int f = open(path.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        // F_SETLK fails at once instead of waiting when the byte is taken.
        _exit(f >= 0 && fcntl(f, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two descriptors of one file exclude each other as two processes do, with
// open-file-description locks and with the process-owned fallback alike;
// in the fallback a descriptor closed or unlocked never drops the lock
// another descriptor of the process holds.
TEST_F(HandleTest, LocksExcludeOtherDescriptions) {
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "process-owned locks" : "open-file-description locks");
        // Set before the pass takes its first lock, so the whole pass runs with one kind.
        sys_force_process_locks(fallback);
        int other = sys_open(path.c_str(), SYS_READ | SYS_WRITE);
        ASSERT_GE(other, 0);
        EXPECT_EQ(sys_lock(fd, 0, 1), 0);
        EXPECT_EQ(sys_lock(other, 0, 1), -1);
        EXPECT_EQ(sys_lock_shared(other, 0, 1), -1);
        EXPECT_EQ(sys_lock(other, 1, 1), 0);  // a different byte is free
        // Closing a descriptor makes the system drop the process-owned locks the process has on
        // that file. The fallback must hold the lock on fd through this.
        int third = sys_open(path.c_str(), SYS_READ);
        ASSERT_GE(third, 0);
        EXPECT_EQ(sys_close(third), 0);
        // Even a shared lock is refused, which shows that the exclusive one still stands.
        EXPECT_FALSE(other_process_can_lock(path, F_RDLCK));
        EXPECT_EQ(sys_unlock(fd, 0, 1), 0);
        EXPECT_TRUE(other_process_can_lock(path, F_WRLCK));

        // Shared holders: one leaving keeps the other's lock.
        EXPECT_EQ(sys_lock_shared(fd, 0, 1), 0);
        EXPECT_EQ(sys_lock_shared(other, 0, 1), 0);
        // fd cannot turn its shared lock into an exclusive one while other shares the byte.
        EXPECT_EQ(sys_lock(fd, 0, 1), -1);
        EXPECT_EQ(sys_unlock(fd, 0, 1), 0);
        EXPECT_EQ(sys_lock(fd, 0, 1), -1);
        EXPECT_FALSE(other_process_can_lock(path, F_WRLCK));
        EXPECT_TRUE(other_process_can_lock(path, F_RDLCK));
        // The range of two bytes also releases byte 1, which other has held since the start of the
        // pass.
        EXPECT_EQ(sys_unlock(other, 0, 2), 0);
        EXPECT_TRUE(other_process_can_lock(path, F_WRLCK));
        EXPECT_EQ(sys_lock(fd, 0, 1), 0);
        EXPECT_EQ(sys_unlock(fd, 0, 1), 0);
        sys_close(other);
    }
    // The switch takes no descriptor, so it is put back for the tests that follow.
    sys_force_process_locks(false);
}

TEST(System, ShareDelayClock) {
    EXPECT_NE(share_loaded(), 0);
    auto t0 = std::chrono::steady_clock::now();
    delay_ms(0);
    // Only the lower bound is checked, as a busy system may stretch the wait.
    delay_ms(30);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(ms.count(), 30);
    time_t now = sys_time();
    struct tm tm;
    sys_localtime(now, &tm);
    // tm_year counts from 1900, so this asks for 2021 or later.
    EXPECT_GT(tm.tm_year, 120);
}

}  // namespace
