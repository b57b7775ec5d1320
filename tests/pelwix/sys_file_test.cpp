#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pelwix/sys_file.h"
#include "testutil/temp_dir.h"

namespace {

std::set<std::string> find_all(const std::string& pattern, uint16_t mask) {
    std::set<std::string> names;
    FindEntry* e = find_first(pattern.c_str(), mask);
    if (!e) return names;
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
    EXPECT_EQ(find_all(dir.file("*.msg"), 0), (S{"12.MSG", "3.MSG"}));
    EXPECT_EQ(find_all(dir.file("*.MSG"), FA_DIRECTORY), (S{"12.MSG", "3.MSG", "9.MSG"}));
    EXPECT_EQ(find_all(dir.file("*.msg"), FA_HIDDEN), (S{"12.MSG", "3.MSG", ".5.MSG"}));
    EXPECT_EQ(find_all(dir.file("?.m?g"), 0), (S{"3.MSG"}));
    EXPECT_EQ(find_all(dir.file("*.*"), 0), (S{"12.MSG", "3.MSG", "7.MSG.BAK", "NOTES.TXT", "README"}));
    EXPECT_EQ(find_all(dir.file("*a*"), 0), (S{"7.MSG.BAK", "README"}));
    EXPECT_EQ(find_all(dir.file("12.msg"), 0), (S{"12.MSG"}));  // exact name in another case
    EXPECT_TRUE(find_all(dir.file("*.zip"), 0).empty());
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
    EXPECT_EQ(e->created.wDate, e->written.wDate);
    FindEntry before = *e;
    EXPECT_NE(find_next(e), 0);
    EXPECT_NE(find_next(e), 0);
    EXPECT_STREQ(e->name, before.name);
    EXPECT_EQ(e->size, before.size);
    find_close(e);
    EXPECT_EQ(find_next(nullptr), -1);
    find_close(nullptr);
}

TEST(FindFile, LongNamesKeptWhole) {
    TempDir dir;
    std::string name(200, 'n');
    dir.write(name + ".msg", "");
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
    EXPECT_TRUE(file_exists(dir.write(".hidden", "").c_str()));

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
    t = {40000, 3, 65535, 32767, 32768, 3, 0};
    sort_words(t.data(), t.size());
    EXPECT_EQ(t, (std::vector<uint16_t>{0, 3, 3, 32767, 32768, 40000, 65535}));
    uint16_t one = 9;
    sort_words(&one, 1);
    EXPECT_EQ(one, 9);
    sort_words(nullptr, 0);
}

// ---------------------------------------------------------------------------
// Handles and the read cache.

std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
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
    EXPECT_LT(sys_open(dir.file("none").c_str(), SYS_READ), 0);
    int f = sys_open(dir.file("new").c_str(), SYS_READ | SYS_WRITE | SYS_CREATE);
    ASSERT_GE(f, 0);
    EXPECT_EQ(raw_write(f, "abc", 3), 3);
    EXPECT_EQ(sys_file_size(f), 3);
    sys_close(f);
    EXPECT_LT(sys_open(dir.file("new").c_str(), SYS_WRITE | SYS_CREATE | SYS_EXCL), 0);
    f = sys_open(dir.file("new").c_str(), SYS_WRITE | SYS_TRUNCATE);
    ASSERT_GE(f, 0);
    EXPECT_EQ(sys_file_size(f), 0);
    EXPECT_NE(fcntl(f, F_GETFD) & FD_CLOEXEC, 0);
    sys_close(f);
    EXPECT_EQ(sys_unlink(dir.file("new").c_str()), 0);
    EXPECT_FALSE(file_exists(dir.file("new").c_str()));
    EXPECT_EQ(sys_mkdir(dir.file("sub").c_str()), 0);
    EXPECT_TRUE(dir_exists(dir.file("sub").c_str()));
}

TEST_F(HandleTest, SetFileLengthCutsAndExtendsKeepingPosition) {
    EXPECT_EQ(sys_seek(fd, 100, SEEK_SET), 100);
    EXPECT_EQ(set_file_length(fd, 50), 0);
    EXPECT_EQ(sys_file_size(fd), 50);
    EXPECT_EQ(sys_tell(fd), 100);
    EXPECT_EQ(set_file_length(fd, 70), 0);
    EXPECT_EQ(sys_file_size(fd), 70);
    EXPECT_EQ(read_at(40, 100), data.substr(40, 10) + std::string(20, '\0'));
}

// Reads at many places, across the window's edges, must give the file's bytes
// with the cache on, exactly as with it off.
TEST_F(HandleTest, CachedReadsMatchTheFile) {
    sys_cache_enable(fd);
    struct Read {
        int64_t pos;
        uint16_t n;
    } reads[] = {
        {0, 28},         {28, 238},        {65530, 12},     {65536 - 1, 2},   {10, 65535},
        {131000, 1000},  {100, 40000},     {199990, 100},   {200000, 10},     {250000, 10},
        {65535, 1},      {0, 1},           {1000, 64000},   {131072, 65535},  {5, 5},
    };
    for (const Read& r : reads) {
        std::string want = r.pos < int64_t(data.size()) ? data.substr(size_t(r.pos), r.n) : std::string();
        EXPECT_EQ(read_at(r.pos, r.n), want) << r.pos << "+" << r.n;
        EXPECT_EQ(sys_tell(fd), r.pos + int64_t(want.size()));
    }
    sys_cache_disable(fd);
}

TEST_F(HandleTest, CachedSequentialReadsAndRelativeSeeks) {
    sys_cache_enable(fd);
    std::string got;
    char buf[300];
    int n = -1;
    for (int guard = 0; guard < 1000 && (n = raw_read(fd, buf, 300)) > 0; ++guard) {
        got.append(buf, size_t(n));
        if (got.size() % 900 == 0) {
            EXPECT_EQ(sys_seek(fd, 0, SEEK_CUR), int64_t(got.size()));
        }
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(sys_seek(fd, -10, SEEK_END), 199990);
    EXPECT_EQ(raw_read(fd, buf, 300), 10);
    EXPECT_EQ(sys_seek(fd, -100, SEEK_CUR), 199900);
    EXPECT_EQ(sys_seek(fd, -300000, SEEK_CUR), -1);
    EXPECT_EQ(sys_tell(fd), 199900);
    sys_cache_disable(fd);
}

TEST_F(HandleTest, WritesDropTheWindow) {
    sys_cache_enable(fd);
    EXPECT_EQ(read_at(1000, 100), data.substr(1000, 100));  // fills the window
    EXPECT_EQ(sys_seek(fd, 1050, SEEK_SET), 1050);
    EXPECT_EQ(raw_write(fd, "WXYZ", 4), 4);
    EXPECT_EQ(sys_tell(fd), 1054);
    data.replace(1050, 4, "WXYZ");
    char c;
    EXPECT_EQ(raw_read(fd, &c, 1), 1);  // the write moved the position on
    EXPECT_EQ(c, data[1054]);
    EXPECT_EQ(read_at(1000, 100), data.substr(1000, 100));

    EXPECT_EQ(sys_seek(fd, 5000, SEEK_SET), 5000);
    EXPECT_EQ(set_file_length(fd, 3000), 0);
    EXPECT_EQ(sys_tell(fd), 5000);
    EXPECT_EQ(read_at(2990, 100), data.substr(2990, 10));
    EXPECT_EQ(read_at(5000, 10), "");
    // Writing past the end extends the file with zeros between.
    EXPECT_EQ(sys_seek(fd, 3010, SEEK_SET), 3010);
    EXPECT_EQ(raw_write(fd, "end", 3), 3);
    EXPECT_EQ(read_at(2999, 20), data.substr(2999, 1) + std::string(10, '\0') + "end");
    sys_cache_disable(fd);
    EXPECT_EQ(TempDir::read(path), data.substr(0, 3000) + std::string(10, '\0') + "end");
}

TEST_F(HandleTest, DisableRestoresTheRealPosition) {
    sys_cache_enable(fd);
    EXPECT_EQ(read_at(70000, 10), data.substr(70000, 10));
    EXPECT_EQ(sys_seek(fd, 12345, SEEK_SET), 12345);
    sys_cache_disable(fd);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 12345);
    char buf[4];
    EXPECT_EQ(raw_read(fd, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), data.substr(12345, 4));
    // Enabling picks up the real position; enabling twice is harmless.
    sys_cache_enable(fd);
    sys_cache_enable(fd);
    EXPECT_EQ(sys_tell(fd), 12349);
    sys_cache_disable(fd);
    sys_cache_disable(fd);
    EXPECT_EQ(sys_tell(fd), 12349);
}

TEST_F(HandleTest, ClosingForgetsTheCache) {
    sys_cache_enable(fd);
    EXPECT_EQ(read_at(0, 10), data.substr(0, 10));
    sys_close(fd);
    // The next descriptor may get the same number: it must read its own file.
    std::string other = dir.write("other.bin", "other file");
    fd = sys_open(other.c_str(), SYS_READ);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_at(0, 100), "other file");
}

// A long mixed run of seeks, reads, writes and length changes, checked step by
// step against a model of the file, with the cache switched on and off now and then.
TEST_F(HandleTest, CachedRunMatchesModel) {
    std::string model = data;
    int64_t pos = 0;
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    bool cached = false;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        switch (rnd(10)) {
            case 0:
            case 1:
                pos = rnd(uint32_t(model.size()) + 100);
                ASSERT_EQ(sys_seek(fd, pos, SEEK_SET), pos);
                break;
            case 2: {
                int64_t delta = int64_t(rnd(4000)) - 2000;
                if (pos + delta < 0) delta = -pos;
                pos += delta;
                ASSERT_EQ(sys_seek(fd, delta, SEEK_CUR), pos);
                break;
            }
            case 3:
            case 4:
            case 5:
            case 6: {
                uint16_t n = uint16_t(rnd(8) == 0 ? rnd(65536) : rnd(600));
                std::string buf(n, '\0');
                int got = raw_read(fd, buf.data(), n);
                std::string want = pos < int64_t(model.size()) ? model.substr(size_t(pos), n) : std::string();
                ASSERT_EQ(got, int(want.size()));
                ASSERT_EQ(buf.substr(0, want.size()), want);
                pos += got;
                break;
            }
            case 7: {
                std::string bytes(1 + rnd(300), char('a' + rnd(26)));
                ASSERT_EQ(raw_write(fd, bytes.data(), uint16_t(bytes.size())), int(bytes.size()));
                if (pos > int64_t(model.size())) model.resize(size_t(pos), '\0');
                model.replace(size_t(pos), std::min(bytes.size(), model.size() - size_t(pos)), bytes);
                pos += int64_t(bytes.size());
                break;
            }
            case 8:
                if (rnd(4) == 0) {
                    uint32_t len = rnd(260000);
                    ASSERT_EQ(set_file_length(fd, len), 0);
                    model.resize(len, '\0');
                }
                break;
            case 9:
                if (cached)
                    sys_cache_disable(fd);
                else
                    sys_cache_enable(fd);
                cached = !cached;
                break;
        }
        ASSERT_EQ(sys_tell(fd), pos);
    }
    sys_cache_disable(fd);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), pos);
    EXPECT_EQ(TempDir::read(path), model);
}

// ---------------------------------------------------------------------------
// Locks and system.

TEST_F(HandleTest, LocksExcludeOtherDescriptions) {
    int other = sys_open(path.c_str(), SYS_READ | SYS_WRITE);
    ASSERT_GE(other, 0);
    EXPECT_EQ(sys_lock(fd, 0, 1), 0);
    EXPECT_EQ(sys_lock(other, 0, 1), -1);
    EXPECT_EQ(sys_lock(other, 1, 1), 0);  // a different byte is free
    EXPECT_EQ(sys_unlock(fd, 0, 1), 0);
    EXPECT_EQ(sys_lock(other, 0, 1), 0);
    EXPECT_EQ(sys_unlock(other, 0, 2), 0);
    sys_close(other);
}

TEST(System, ShareDelayClock) {
    EXPECT_NE(share_loaded(), 0);
    auto t0 = std::chrono::steady_clock::now();
    delay_ms(0);
    delay_ms(30);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(ms.count(), 30);
    time_t now = sys_time();
    struct tm tm;
    sys_localtime(now, &tm);
    EXPECT_GT(tm.tm_year, 120);
}

}  // namespace
