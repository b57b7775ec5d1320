#include <gtest/gtest.h>

#include <string>

#include "pelwix/read_cache.h"
#include "pelwix/sys_fault.h"
#include "pelwix/sys_file.h"
#include "testutil/temp_dir.h"

namespace {

std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 251) & 0xFF);
    return s;
}

class ReadCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = pattern_bytes(700000);  // several windows
        path = dir.write("data.bin", data);
        fd = sys_open(path.c_str(), SYS_READ | SYS_WRITE);
        ASSERT_GE(fd, 0);
        cache.reset(fd);
    }
    void TearDown() override { sys_close(fd); }

    std::string read(uint64_t at, size_t n) {
        std::string out(n, '\0');
        int64_t got = cache.read(at, out.data(), n);
        EXPECT_GE(got, 0);
        out.resize(size_t(std::max<int64_t>(got, 0)));
        return out;
    }

    TempDir dir;
    std::string data;
    std::string path;
    int fd = -1;
    FileReadCache cache;
};

// Reads at many places, across window edges, past the end and larger than a
// window, give the file's bytes.
TEST_F(ReadCacheTest, ReadsMatchTheFile) {
    struct Read {
        uint64_t pos;
        size_t n;
    } reads[] = {
        {0, 28},          {28, 238},       {262140, 12},    {262143, 2},      {10, 65535},
        {524000, 1000},   {100, 400000},   {699990, 100},   {700000, 10},     {800000, 10},
        {262144, 1},      {0, 1},          {1000, 64000},   {131072, 300000}, {5, 5},
    };
    for (const Read& r : reads) {
        std::string want = r.pos < data.size() ? data.substr(size_t(r.pos), r.n) : std::string();
        EXPECT_EQ(read(r.pos, r.n), want) << r.pos << "+" << r.n;
    }
}

// A long run of reads, owner writes (patched in), foreign writes and cuts
// (dropped), checked against a model of the file; with the read-ahead on,
// most reads move on through the file as a scan does (skipping bytes now and
// then), so that windows are read ahead while the owner writes and cuts.
class ReadCacheRunTest : public ReadCacheTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadCacheRunTest, RandomRunMatchesModel) {
    const bool ahead = GetParam();
    cache.set_read_ahead(ahead);
    if (ahead) {  // a file larger than the windows together, so that a walk keeps missing
        data = pattern_bytes(3000000);
        ASSERT_EQ(sys_pwrite(fd, data.data(), data.size(), 0), int64_t(data.size()));
    }
    std::string model = data;
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    uint64_t cursor = 0;
    for (int step = 0; step < (ahead ? 20000 : 3000); ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        uint64_t pos = rnd(uint32_t(model.size()) + 100);
        const bool walking = ahead && rnd(32) != 0;
        if (walking) {
            cursor = cursor >= model.size() ? 0 : cursor + rnd(3000);
            pos = cursor;
        }
        switch (rnd(ahead ? 40 : 8)) {
            case 0: {  // our own write, patched into the held windows
                // (walking, often into the window being read ahead)
                if (walking && rnd(2)) pos = std::min<uint64_t>(cursor + rnd(600000), model.size());
                std::string bytes(1 + rnd(300), char('a' + rnd(26)));
                ASSERT_EQ(sys_pwrite(fd, bytes.data(), bytes.size(), pos), int64_t(bytes.size()));
                cache.patch(pos, bytes.data(), bytes.size());
                if (pos > model.size()) model.resize(size_t(pos), '\0');
                model.replace(size_t(pos), std::min(bytes.size(), model.size() - size_t(pos)), bytes);
                break;
            }
            case 1:  // a change the cache cannot see: the owner drops it
                if (rnd(ahead ? 40 : 4) == 0) {
                    uint32_t len = rnd(ahead ? 3200000 : 800000);
                    ASSERT_EQ(sys_set_length(fd, len), 0);
                    model.resize(len, '\0');
                    cache.drop();
                }
                break;
            default: {
                size_t n = rnd(8) == 0 && !walking ? rnd(300000) : rnd(600);
                std::string want = pos < model.size() ? model.substr(size_t(pos), n) : std::string();
                ASSERT_EQ(read(pos, n), want);
            }
        }
    }
    if (ahead) {
        EXPECT_GT(cache.windows_read_ahead(), 20u) << "the run never read a window ahead";
    }
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, ReadCacheRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

// Fault hooks see every operation in order: nothing is read ahead while they are armed.
TEST_F(ReadCacheTest, NoReadAheadWhileFaultHooksAreArmed) {
    cache.set_read_ahead(true);
    sys_trace_start();
    for (uint64_t pos = 0; pos < data.size(); pos += 1000) ASSERT_EQ(read(pos, 100), data.substr(size_t(pos), 100));
    sys_trace_stop();
    EXPECT_EQ(cache.windows_read_ahead(), 0u);
    cache.drop();
    for (uint64_t pos = 0; pos < data.size(); pos += 1000) ASSERT_EQ(read(pos, 100), data.substr(size_t(pos), 100));
    EXPECT_GT(cache.windows_read_ahead(), 0u);
}

}  // namespace
