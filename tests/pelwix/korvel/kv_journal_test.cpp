// Crash safety of Korvel lock sessions: a child process runs a session and is
// ended by the platform layer's fault hook at its k-th write, length change
// or fsync, for every k the session has; the base must then reopen as it was
// before the session or as it is after it, and pass the consistency check.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "pelwix/korvel/kv_check.h"
#include "pelwix/korvel/kv_journal.h"
#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"
#include "testutil/kv_write_util.h"
#include "testutil/temp_dir.h"

namespace {

struct BaseBytes {
    std::string data, index;
    bool operator==(const BaseBytes&) const = default;
};

using Session = std::function<bool(AreaHandle*)>;

// A deleting session: five messages of ten, in an order that moves each.
bool kill_some(AreaHandle* a);

// How a child's base spills its session's writes.
struct Tuning {
    size_t spill_limit = KvIo::DEFAULT_SPILL_LIMIT;
    size_t background = 0;  // held extents per background batch; 0: none
    bool wait_each = true;  // each background batch waited for at once
    size_t direct_write = KvIo::DEFAULT_DIRECT_WRITE;
    uint64_t join_page = KvIo::DEFAULT_JOIN_PAGE;
};

Tuning spill_at(size_t limit) {
    Tuning t;
    t.spill_limit = limit;
    return t;
}

class KvJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_pelwix();
        base = dir.file("area");
        AreaHandle* a = open_area(base.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(lock_area(a), 0);
        for (uint32_t i = 1; i <= 12; i++) ASSERT_TRUE(create_msg(a, 0, make_test_msg(i, 12, 150 + 70 * i)));
        ASSERT_EQ(unlock_area(a), 0);
        ASSERT_EQ(close_area(a), 0);
    }

    BaseBytes snapshot() const { return {file_bytes(kvd_path(base)), file_bytes(kvi_path(base))}; }
    void restore(const BaseBytes& b) const {
        std::ofstream(kvd_path(base), std::ios::binary | std::ios::trunc) << b.data;
        std::ofstream(kvi_path(base), std::ios::binary | std::ios::trunc) << b.index;
        std::filesystem::remove(journal());
    }
    std::string journal() const { return kv_journal_path(base.c_str()); }
    // Settles the base's journal as the next lock would.
    KvjPlayback settle() const {
        int d = sys_open(kvd_path(base).c_str(), SYS_READ | SYS_WRITE);
        int i = sys_open(kvi_path(base).c_str(), SYS_READ | SYS_WRITE);
        KvjPlayback r = kv_journal_playback(journal().c_str(), d, i);
        sys_close(d);
        sys_close(i);
        return r;
    }

    // Runs a deleting session to its end to learn its changes (`after`: the
    // base it leaves), puts the base back, and runs it again killed just
    // before the journal's deletion: a whole journal over a fully changed
    // base, which is `after`.
    void leave_whole_journal(BaseBytes& after) {
        const BaseBytes before = snapshot();
        uint64_t ops = 0;
        ASSERT_EQ(run_child(0, kill_some, KvIo::DEFAULT_SPILL_LIMIT, &ops), 0);
        after = snapshot();
        restore(before);
        ASSERT_EQ(run_child(ops - 1, kill_some, KvIo::DEFAULT_SPILL_LIMIT), SYS_FAULT_EXIT);
        ASSERT_EQ(snapshot(), after);
    }

    // Runs the session in a child with the fault armed at k (0: not armed).
    // Returns the child's exit code; `ops` gets the changes it made when it
    // ran to the end.
    int run_child(uint64_t k, const Session& session, size_t spill_limit, uint64_t* ops = nullptr) {
        return run_child(k, session, spill_at(spill_limit), ops);
    }
    int run_child(uint64_t k, const Session& session, const Tuning& tuning, uint64_t* ops = nullptr) {
        return in_child(
            k,
            [&](const std::function<void()>& arm) {
                AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
                if (!a) _exit(2);
                kv_io(a).set_spill_limit(tuning.spill_limit);
                kv_io(a).set_background_spill(tuning.background, tuning.wait_each);
                kv_io(a).set_direct_write(tuning.direct_write);
                kv_io(a).set_join_page(tuning.join_page);
                arm();
                return session(a) && close_area(a) == 0;
            },
            ops);
    }

    // Runs `body` in a child, which calls the `arm` it is given once set up
    // to arm the fault at k (0: not armed), and exits 0 when `body` gives
    // true, 3 when false. Returns the child's exit code; `ops` gets the
    // changes counted since arming.
    int in_child(uint64_t k, const std::function<bool(const std::function<void()>& arm)>& body,
                 uint64_t* ops = nullptr) {
        std::string count_file = dir.file("ops");
        pid_t pid = fork();
        if (pid == 0) {
            bool ok = body([k] { sys_fault_arm(k); });
            std::ofstream(count_file) << sys_fault_ops();
            _exit(ok ? 0 : 3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (ops) std::ifstream(count_file) >> *ops;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A session straight on the base's two files.
    bool on_kv_io(const std::function<void(KvIo&)>& tune, const std::function<void()>& arm,
                  const std::function<bool(KvIo&)>& session) {
        int d = sys_open(kvd_path(base).c_str(), SYS_READ | SYS_WRITE);
        int i = sys_open(kvi_path(base).c_str(), SYS_READ | SYS_WRITE);
        KvIo io(d, i, journal());
        tune(io);
        arm();
        return session(io);
    }

    // Opening settles what the killed session left.
    BaseBytes reopen_and_snapshot() {
        AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        EXPECT_NE(a, nullptr) << last_error;
        if (a) {
            EXPECT_EQ(close_area(a), 0);
        }
        return snapshot();
    }

    // Drives the session over every crash point.
    void crash_everywhere(const Session& session, size_t spill_limit = KvIo::DEFAULT_SPILL_LIMIT) {
        crash_everywhere(session, spill_at(spill_limit));
    }
    void crash_everywhere(const Session& session, const Tuning& spill_limit) {
        const BaseBytes before = snapshot();
        uint64_t ops = 0;
        ASSERT_EQ(run_child(0, session, spill_limit, &ops), 0);
        const BaseBytes after = snapshot();
        ASSERT_NE(after, before);
        EXPECT_FALSE(std::filesystem::exists(journal()));
        // Some of the session's changes can be the journal's alone.
        ASSERT_GT(ops, 4u);

        int rolled_back = 0, committed = 0;
        for (uint64_t k = 1; k <= ops; k++) {
            SCOPED_TRACE("crash at change " + std::to_string(k) + " of " + std::to_string(ops));
            restore(before);
            ASSERT_EQ(run_child(k, session, spill_limit), SYS_FAULT_EXIT);
            BaseBytes got = reopen_and_snapshot();
            EXPECT_FALSE(std::filesystem::exists(journal()));
            if (got == before) {
                rolled_back++;
            } else {
                EXPECT_TRUE(got == after) << "neither before nor after the session";
                committed++;
            }
            auto problems = kv_check_base(base.c_str());
            EXPECT_TRUE(problems.empty()) << problems.front();
        }
        // The commit point is the journal's deletion: only the directory's
        // sync comes after it.
        EXPECT_EQ(rolled_back, int(ops) - 1);
        EXPECT_EQ(committed, 1);
        restore(after);
    }

    TempDir dir;
    std::string base;
};

bool kill_some(AreaHandle* a) {
    if (lock_area(a) != 0) return false;
    for (uint32_t n : {1u, 5u, 10u, 4u, 8u}) {  // the first, the last (10 of 10 by then) and inner ones
        if (a->pOps->kill_msg(a, n) != 0) return false;
    }
    return unlock_area(a) == 0;
}

TEST_F(KvJournalTest, DeletionSessionIsAllOrNothing) { crash_everywhere(kill_some); }

TEST_F(KvJournalTest, WritingSessionIsAllOrNothing) {
    crash_everywhere([](AreaHandle* a) {
        if (lock_area(a) != 0) return false;
        bool ok = a->pOps->kill_msg(a, 2) == 0 &&              // a free frame for the next message
                  create_msg(a, 0, make_test_msg(50, 5, 120)) &&  // reuses it
                  create_msg(a, 0, make_test_msg(51, 5, 4000)) &&  // cut from the end of the file
                  create_msg(a, 3, make_test_msg(52, 5, 60)) &&   // a replacement
                  a->pOps->set_high_water(a, 4) == 0;
        return unlock_area(a) == 0 && ok;
    });
}

TEST_F(KvJournalTest, PurgeSessionIsAllOrNothing) {
    KvBase h = read_base_file(base);
    h.dwMaxMsg = 9;
    h.dwSkipMsg = 2;
    write_base_file(base, h);
    crash_everywhere([](AreaHandle* a) {
        if (lock_area(a) != 0) return false;
        bool ok = create_msg(a, 0, make_test_msg(60, 5, 300)) && a->dwNumMsg == 9;
        return unlock_area(a) == 0 && ok;
    });
}

// With a tiny spill limit the session's writes reach the files long before
// the commit, journal synced first, many times over: a crash anywhere must
// still roll the whole session back, and a clean run must give the same
// bytes as one that holds everything until the commit.
TEST_F(KvJournalTest, SpillingSessionIsAllOrNothingAndWritesTheSameBytes) {
    const BaseBytes before = snapshot();
    ASSERT_EQ(run_child(0, kill_some, KvIo::DEFAULT_SPILL_LIMIT), 0);
    const BaseBytes held = snapshot();
    restore(before);
    crash_everywhere(kill_some, 64);
    EXPECT_TRUE(snapshot() == held);
}

// The index tail written straight to the file, its originals journaled from
// the file beforehand, with and without the background thread's spills (a
// batch for every two held writes): a crash anywhere, in either thread, still leaves the
// base as it was or as it is after the session, and a clean run writes the
// same bytes as one that holds everything until the commit.
TEST_F(KvJournalTest, BackgroundSpillsAndDirectIndexWriteAreAllOrNothing) {
    const BaseBytes before = snapshot();
    ASSERT_EQ(run_child(0, kill_some, KvIo::DEFAULT_SPILL_LIMIT), 0);
    const BaseBytes held = snapshot();
    for (size_t background : {0, 2}) {
        SCOPED_TRACE("background batches of " + std::to_string(background));
        restore(before);
        Tuning t;
        t.background = background;
        t.direct_write = 24;
        crash_everywhere(kill_some, t);
        EXPECT_TRUE(snapshot() == held);
    }
}

// Background batches that are not waited for: the session goes on reading
// and changing frames that a batch in flight is writing. The result must not
// depend on how the two threads meet.
TEST_F(KvJournalTest, BackgroundSpillsWhileTheSessionGoesOnGiveTheSameBytes) {
    AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(lock_area(a), 0);
    for (uint32_t i = 13; i <= 400; i++) ASSERT_TRUE(create_msg(a, 0, make_test_msg(i, 3, 40 + 7 * (i % 50))));
    ASSERT_EQ(unlock_area(a), 0);
    ASSERT_EQ(close_area(a), 0);
    const BaseBytes before = snapshot();

    // Every third message goes, and so do runs of neighbours, which rewrite
    // frames of the batch before.
    Session session = [](AreaHandle* a) {
        if (lock_area(a) != 0) return false;
        for (uint32_t n = 2; n <= a->dwNumMsg; n += 2)
            if (a->pOps->kill_msg(a, n) != 0) return false;
        for (uint32_t n = 50; n < 60; n++)
            if (a->pOps->kill_msg(a, n) != 0) return false;
        return unlock_area(a) == 0;
    };
    ASSERT_EQ(run_child(0, session, KvIo::DEFAULT_SPILL_LIMIT), 0);
    const BaseBytes held = snapshot();
    ASSERT_NE(held, before);
    for (size_t batch : {1, 3, 16}) {
        SCOPED_TRACE("background batches of " + std::to_string(batch));
        restore(before);
        Tuning t;
        t.background = batch;
        t.wait_each = false;
        t.direct_write = 512;
        ASSERT_EQ(run_child(0, session, t), 0);
        EXPECT_TRUE(snapshot() == held);
        EXPECT_FALSE(std::filesystem::exists(journal()));
        auto problems = kv_check_base(base.c_str());
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
}

// Journal records carry the standard CRC-32 (journals of older builds must
// still check out): the known check value, and every length and alignment
// against a bit-at-a-time reference, also when computed in two pieces.
TEST(KvCrc32Test, IsTheStandardCrcAtAnyLengthAlignmentAndSplit) {
    EXPECT_EQ(kv_crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
    auto reference = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; i++) {
            c ^= p[i];
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    uint8_t buf[96];
    for (size_t i = 0; i < sizeof buf; i++) buf[i] = uint8_t(i * 131 + 7);
    for (size_t off = 0; off < 8; off++) {
        for (size_t len = 0; off + len <= sizeof buf; len++) {
            const uint32_t want = reference(buf + off, len);
            ASSERT_EQ(kv_crc32(buf + off, len), want) << off << "+" << len;
            const size_t cut = len / 3;
            ASSERT_EQ(kv_crc32(buf + off + cut, len - cut, kv_crc32(buf + off, cut)), want) << off << "+" << len;
        }
    }
}

// A journal left behind is also found by a process that had the base open
// already: its next lock plays the journal back before reading anything.
TEST_F(KvJournalTest, LockPlaysBackAJournalLeftSinceTheOpen) {
    const BaseBytes before = snapshot();
    AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(a, nullptr);
    // Ended at the fsync of the data file: the journal is complete, the base
    // changed.
    uint64_t ops = 0;
    ASSERT_EQ(run_child(0, kill_some, KvIo::DEFAULT_SPILL_LIMIT, &ops), 0);
    restore(before);
    ASSERT_EQ(run_child(ops - 2, kill_some, KvIo::DEFAULT_SPILL_LIMIT), SYS_FAULT_EXIT);
    ASSERT_TRUE(std::filesystem::exists(journal()));
    ASSERT_NE(snapshot(), before);

    ASSERT_EQ(lock_area(a), 0);
    EXPECT_FALSE(std::filesystem::exists(journal()));
    EXPECT_EQ(a->dwNumMsg, 12u);
    KvTestMsg m;
    EXPECT_TRUE(read_back(a, 12, m));
    EXPECT_TRUE(m == make_test_msg(12, 12, 150 + 70 * 12));
    ASSERT_EQ(unlock_area(a), 0);
    ASSERT_EQ(close_area(a), 0);
    EXPECT_TRUE(snapshot() == before);
}

// A read-only open cannot play a journal back: it refuses the half-changed
// base instead of reading it; a writing open then settles it.
TEST_F(KvJournalTest, ReadOnlyOpenRefusesABaseWithAJournal) {
    const BaseBytes before = snapshot();
    uint64_t ops = 0;
    ASSERT_EQ(run_child(0, kill_some, KvIo::DEFAULT_SPILL_LIMIT, &ops), 0);
    restore(before);
    ASSERT_EQ(run_child(ops - 1, kill_some, KvIo::DEFAULT_SPILL_LIMIT), SYS_FAULT_EXIT);
    ASSERT_TRUE(std::filesystem::exists(journal()));
    EXPECT_EQ(open_area(base.c_str(), AREA_OPEN_READ_ONLY, AREA_TYPE_KORVEL), nullptr);
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    EXPECT_TRUE(std::filesystem::exists(journal()));
    EXPECT_TRUE(reopen_and_snapshot() == before);
    AreaHandle* a = open_area(base.c_str(), AREA_OPEN_READ_ONLY, AREA_TYPE_KORVEL);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(lock_area(a), 0);
    EXPECT_EQ(unlock_area(a), 0);
    EXPECT_EQ(close_area(a), 0);
}

// A little-endian u64 / u32 written into a journal held as a string.
void put64(std::string& j, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) j.at(at + i) = char(v >> (8 * i));
}
void put32(std::string& j, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) j.at(at + i) = char(v >> (8 * i));
}
// The header's CRC made true again after a change.
std::string reseal(std::string j) {
    put32(j, KVJ_HEADER_SIZE - 4, kv_crc32(reinterpret_cast<const uint8_t*>(j.data()), KVJ_HEADER_SIZE - 4));
    return j;
}
// The same journal as an older build wrote it: a 32-byte header with the
// two lengths and no fingerprint, then the same records but for the header
// states, which that version did not have.
std::string as_version1(const std::string& j) {
    std::string v1 = j.substr(0, KVJ_V1_HEADER_SIZE);
    put32(v1, 4, 1 | (uint32_t(KVJ_V1_HEADER_SIZE) << 16));
    put32(v1, 24, 0);
    put32(v1, 28, kv_crc32(reinterpret_cast<const uint8_t*>(v1.data()), 28));
    for (size_t at = KVJ_HEADER_SIZE; at + KVJ_RECORD_HEAD <= j.size();) {
        uint32_t len = 0;
        for (int i = 0; i < 4; i++) len |= uint32_t(uint8_t(j[at + 4 + i])) << (8 * i);
        size_t whole = KVJ_RECORD_HEAD + len + 4;
        if (j[at] != char(KVJ_HEADER_STATE)) v1 += j.substr(at, whole);
        at += whole;
    }
    return v1;
}

// Journals that do not check out are deleted without touching the base;
// records behind the first damaged one are not played back; a journal that
// does not fit the files as they are (damaged after its base was changed,
// a forged length, a version unknown here) is refused with nothing changed.
TEST_F(KvJournalTest, DamagedJournalsAreSettledSafely) {
    const BaseBytes before = snapshot();
    BaseBytes after;
    ASSERT_NO_FATAL_FAILURE(leave_whole_journal(after));
    const std::string whole = file_bytes(journal());
    ASSERT_GT(whole.size(), KVJ_HEADER_SIZE + KVJ_RECORD_HEAD);

    enum Expect { UNTOUCHED, ROLLED_BACK, REFUSED };
    auto flip = [](std::string j, size_t at, char bits) {
        j.at(at) = char(j.at(at) ^ bits);
        return j;
    };
    struct Case {
        const char* what;
        const BaseBytes& files;  // the base the journal is found with
        std::function<std::string(std::string)> damage;
        Expect expect;
    } cases[] = {
        {"empty file", after, [](std::string) { return std::string(); }, UNTOUCHED},
        {"header cut short", after, [](std::string j) { return j.substr(0, 40); }, UNTOUCHED},
        {"header checksum", after, [&](std::string j) { return flip(j, 9, 1); }, UNTOUCHED},
        {"wrong magic", after, [&](std::string j) { return flip(j, 0, 0x20); }, UNTOUCHED},
        // A sound header whose first record fails protected nothing: fine
        // over the files as the session found them, impossible over files
        // the session changed.
        {"first record's checksum, base unchanged", before,
         [&](std::string j) { return flip(j, KVJ_HEADER_SIZE + KVJ_RECORD_HEAD, 0x40); }, ROLLED_BACK},
        {"first record's checksum, base changed", after,
         [&](std::string j) { return flip(j, KVJ_HEADER_SIZE + KVJ_RECORD_HEAD, 0x40); }, REFUSED},
        {"first record's length, base changed", after, [&](std::string j) { return flip(j, KVJ_HEADER_SIZE + 7, 0x70); },
         REFUSED},
        // Lengths no base can have are never extended to.
        {"data length beyond 2 GiB", after, [&](std::string j) { put64(j, 8, uint64_t(1) << 31); return reseal(j); },
         REFUSED},
        {"index length of a forged record count", after,
         [&](std::string j) { put64(j, 16, uint64_t(807) << 30); return reseal(j); }, REFUSED},
        {"fingerprint", after, [&](std::string j) { return reseal(flip(j, 30, 4)); }, REFUSED},
        {"a version to come", after, [&](std::string j) { put32(j, 4, 3 | (64u << 16)); return reseal(j); }, REFUSED},
        {"intact", after, [](std::string j) { return j; }, ROLLED_BACK},
        {"written by an older build", after, [](std::string j) { return as_version1(j); }, ROLLED_BACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restore(c.files);
        const std::string journal_bytes = c.damage(whole);
        std::ofstream(journal(), std::ios::binary) << journal_bytes;
        if (c.expect == REFUSED) {
            EXPECT_EQ(open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL), nullptr);
            EXPECT_EQ(last_error, ERR_FOREIGN_JOURNAL);
            EXPECT_TRUE(snapshot() == c.files);
            EXPECT_EQ(file_bytes(journal()), journal_bytes);
            continue;
        }
        BaseBytes got = reopen_and_snapshot();
        EXPECT_FALSE(std::filesystem::exists(journal()));
        EXPECT_TRUE(got == (c.expect == UNTOUCHED ? c.files : before));
    }
}

// A journal is played back only onto the files it was written for, as its
// session could have left them. A deleting run is killed with its journal
// left; then the sysop puts a backup in place (taken right before the run,
// or older, or newer) or creates the base anew. Every such case is either
// played back harmlessly or refused, by open and by lock alike, with
// nothing changed; a create settles the old base's journal before it cuts.
TEST_F(KvJournalTest, StaleJournalsAreRefusedOrHarmless) {
    const BaseBytes older = snapshot();
    AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(lock_area(a), 0);
    for (uint32_t i = 13; i <= 15; i++) ASSERT_TRUE(create_msg(a, 0, make_test_msg(i, 12, 90 + 13 * i)));
    ASSERT_EQ(unlock_area(a), 0);
    ASSERT_EQ(close_area(a), 0);
    const BaseBytes same = snapshot();  // the backup taken right before the run

    uint64_t ops = 0;
    ASSERT_EQ(run_child(0, kill_some, KvIo::DEFAULT_SPILL_LIMIT, &ops), 0);
    const BaseBytes ended = snapshot();  // as the run left it had it not been killed
    // A backup taken after a later run that took in new mail.
    ASSERT_EQ(run_child(0,
                        [](AreaHandle* h) {
                            if (lock_area(h) != 0) return false;
                            bool ok = create_msg(h, 0, make_test_msg(70, 4, 3000)) &&
                                      create_msg(h, 0, make_test_msg(71, 4, 90));
                            return unlock_area(h) == 0 && ok;
                        },
                        KvIo::DEFAULT_SPILL_LIMIT),
              0);
    const BaseBytes newer = snapshot();
    restore(same);
    ASSERT_EQ(run_child(ops - 1, kill_some, KvIo::DEFAULT_SPILL_LIMIT), SYS_FAULT_EXIT);
    const BaseBytes crashed = snapshot();
    const std::string left = file_bytes(journal());
    ASSERT_FALSE(left.empty());

    // A freshly created base, as the old create left it beside an old journal.
    restore(same);
    a = open_area(base.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(close_area(a), 0);
    const BaseBytes created = snapshot();

    enum Via { OPEN, LOCK, CREATE, READ_ONLY, READ_ONLY_LOCK };
    struct Case {
        const char* what;
        const BaseBytes& files;
        Via via;
        bool refused;
    } cases[] = {
        {"the state the run started from", same, OPEN, false},
        {"the state the run started from, found by a lock", same, LOCK, false},
        {"the crash itself", crashed, OPEN, false},
        {"the state the run would have ended in", ended, OPEN, false},
        {"a newer backup", newer, OPEN, true},
        {"a newer backup, found by a lock", newer, LOCK, true},
        {"an older backup", older, OPEN, true},
        {"an older backup, found by a lock", older, LOCK, true},
        {"a new empty base", created, OPEN, true},
        {"a create over the crashed base", crashed, CREATE, false},
        {"a create over a newer backup", newer, CREATE, true},
        // A reader cannot play a journal back; it tells a foreign one from
        // one that would be played back (the base is then half-changed).
        {"an older backup, opened read-only", older, READ_ONLY, true},
        {"an older backup, found by a read-only lock", older, READ_ONLY_LOCK, true},
        {"the crash itself, opened read-only", crashed, READ_ONLY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restore(c.files);
        AreaHandle* h = nullptr;
        if (c.via == LOCK) {
            h = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
            ASSERT_NE(h, nullptr);
        }
        std::ofstream(journal(), std::ios::binary) << left;
        int16_t rc = 0;
        if (c.via == READ_ONLY_LOCK) {
            std::filesystem::remove(journal());
            h = open_area(base.c_str(), AREA_OPEN_READ_ONLY, AREA_TYPE_KORVEL);
            ASSERT_NE(h, nullptr);
            std::ofstream(journal(), std::ios::binary) << left;
            rc = lock_area(h);
        } else if (c.via == READ_ONLY) {
            h = open_area(base.c_str(), AREA_OPEN_READ_ONLY, AREA_TYPE_KORVEL);
            rc = h ? 0 : -1;
        } else if (c.via == LOCK) {
            rc = lock_area(h);
        } else {
            h = open_area(base.c_str(), c.via == CREATE ? AREA_OPEN_CREATE : AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
            rc = h ? 0 : -1;
        }
        const bool reader = c.via == READ_ONLY || c.via == READ_ONLY_LOCK;
        if (c.refused || reader) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(last_error, c.refused ? ERR_FOREIGN_JOURNAL : ERR_BAD_FILE);
            EXPECT_TRUE(snapshot() == c.files);
            EXPECT_EQ(file_bytes(journal()), left);
        } else {
            EXPECT_EQ(rc, 0) << last_error;
            EXPECT_FALSE(std::filesystem::exists(journal()));
            EXPECT_EQ(rolled_back_sessions(h), 1u);
            if (c.via == LOCK) {
                EXPECT_EQ(unlock_area(h), 0);
            }
            EXPECT_TRUE(snapshot() == (c.via == CREATE ? created : same));
            auto problems = kv_check_base(base.c_str());
            EXPECT_TRUE(problems.empty()) << problems.front();
        }
        if (h) {
            EXPECT_EQ(close_area(h), 0);
        }
        std::filesystem::remove(journal());
    }
}

// A playback ended at any of its writes, cuts or syncs (a second crash,
// or the power failing during recovery) leaves files and a journal that the
// next open still accepts as its own and plays back. The session spills
// often, so that its journal holds several states of the header.
TEST_F(KvJournalTest, PlaybackCutOffAnywhereIsPlayedBackAgain) {
    const BaseBytes before = snapshot();
    uint64_t ops = 0;
    ASSERT_EQ(run_child(0, kill_some, 64, &ops), 0);
    restore(before);
    ASSERT_EQ(run_child(ops - 1, kill_some, 64), SYS_FAULT_EXIT);
    const BaseBytes crashed = snapshot();
    const std::string left = file_bytes(journal());
    for (uint64_t k = 1;; k++) {
        SCOPED_TRACE("playback ended at change " + std::to_string(k));
        ASSERT_LT(k, 200u);
        restore(crashed);
        std::ofstream(journal(), std::ios::binary) << left;
        int rc = in_child(k, [&](const std::function<void()>& arm) {
            arm();
            return open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL) != nullptr;
        });
        if (rc == 0) break;  // past the playback's last change
        ASSERT_EQ(rc, SYS_FAULT_EXIT);
        EXPECT_TRUE(reopen_and_snapshot() == before);
        EXPECT_FALSE(std::filesystem::exists(journal()));
    }
}

// Playback's order of operations: every record written (and the lengths
// set) before the files are synced, both files synced before the journal
// is deleted, the directory synced after that. A refused journal causes no
// change at all.
TEST_F(KvJournalTest, PlaybackSyncsTheFilesBeforeItDeletesTheJournal) {
    const BaseBytes before = snapshot();
    BaseBytes after;
    ASSERT_NO_FATAL_FAILURE(leave_whole_journal(after));
    const std::string left = file_bytes(journal());

    const std::string data = std::filesystem::canonical(kvd_path(base)).string();
    const std::string index = std::filesystem::canonical(kvi_path(base)).string();
    const std::string jpath = journal();
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    sys_trace_start();
    AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    std::vector<SysTraceEvent> trace = sys_trace_stop();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(close_area(a), 0);
    ASSERT_TRUE(snapshot() == before);

    auto is = [](const SysTraceEvent& e, unsigned op, const std::string& path) {
        return e.op == op && e.path == path;
    };
    int writes = 0;
    size_t last_change[2] = {0, 0}, synced[2] = {SIZE_MAX, SIZE_MAX}, unlinked = SIZE_MAX, dir_synced = SIZE_MAX;
    for (size_t i = 0; i < trace.size(); i++) {
        const SysTraceEvent& e = trace[i];
        for (int f = 0; f < 2; f++) {
            const std::string& file = f == 0 ? data : index;
            if (e.path != file) continue;
            if (e.op == SYS_OP_WRITE || e.op == SYS_OP_LENGTH) {
                writes += e.op == SYS_OP_WRITE;
                last_change[f] = i;
                EXPECT_EQ(synced[f], SIZE_MAX) << "a change after the file's sync";
            } else if (e.op == SYS_OP_SYNC) {
                synced[f] = i;
            }
        }
        if (is(e, SYS_OP_UNLINK, jpath)) unlinked = i;
        if (is(e, SYS_OP_SYNC, folder) && unlinked != SIZE_MAX) dir_synced = i;
    }
    EXPECT_GT(writes, 0);
    for (int f = 0; f < 2; f++) {
        ASSERT_NE(synced[f], SIZE_MAX);
        EXPECT_GT(synced[f], last_change[f]);
        EXPECT_LT(synced[f], unlinked);
    }
    ASSERT_NE(unlinked, SIZE_MAX);
    EXPECT_NE(dir_synced, SIZE_MAX);

    // Over files it does not fit, the journal causes no operation at all.
    // (A later run moved the high-water mark: only the header differs.)
    BaseBytes other = after;
    other.data[16] = char(other.data[16] ^ 1);
    restore(other);
    std::ofstream(journal(), std::ios::binary) << left;
    sys_trace_start();
    EXPECT_EQ(open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL), nullptr);
    trace = sys_trace_stop();
    EXPECT_EQ(last_error, ERR_FOREIGN_JOURNAL);
    EXPECT_TRUE(trace.empty()) << trace.size() << " operations, the first on " << trace.front().path;
}

// The journal is created exclusively and never through a link: a file or
// a link found at its name when the session first syncs fails the session
// instead of being overwritten; the link's target, the file and the base
// stay as they were.
TEST_F(KvJournalTest, JournalIsNeverCreatedOverAFileOrThroughALink) {
    const BaseBytes before = snapshot();
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "keep me";
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(lock_area(a), 0);
        if (link) {
            std::filesystem::create_symlink(victim, journal());
        } else {
            std::ofstream(journal()) << "planted";
        }
        EXPECT_EQ(a->pOps->kill_msg(a, 3), 0);
        EXPECT_EQ(unlock_area(a), -1);
        EXPECT_EQ(close_area(a), 0);
        EXPECT_EQ(file_bytes(victim), "keep me");
        if (link) {
            EXPECT_TRUE(std::filesystem::is_symlink(journal()));
        } else {
            EXPECT_EQ(file_bytes(journal()), "planted");
        }
        EXPECT_TRUE(snapshot() == before);
        std::filesystem::remove(journal());
    }
}

// The I/O object alone, over two plain files: cuts, growth, rewrites of cut
// bytes and writes across the old end, crashed at every change, and a
// clean run checked against the same changes made directly to a model.
TEST_F(KvJournalTest, IoSessionWithCutsAndGrowthIsAllOrNothing) {
    std::string data0(5000, '\0'), index0(700, '\0');
    for (size_t i = 0; i < data0.size(); i++) data0[i] = char('a' + i % 26);
    for (size_t i = 0; i < index0.size(); i++) index0[i] = char('A' + i % 26);
    const BaseBytes before{data0, index0};

    auto session = [](KvIo& io) {
        bool ok = io.begin_session();
        ok = ok && io.write(KVJ_DATA, 100, "0123456789", 10);
        ok = ok && io.set_length(KVJ_DATA, 3000);               // cut...
        ok = ok && io.write(KVJ_DATA, 2990, "xyzxyzxyzxyzxyzxyzxy", 20);  // ...write across the new end
        ok = ok && io.set_length(KVJ_DATA, 3500);               // grow: zeros from 3010
        ok = ok && io.set_length(KVJ_INDEX, 100);
        ok = ok && io.write(KVJ_INDEX, 650, "tail", 4);          // beyond the cut: zeros between
        return ok && io.end_session() == KvCommit::COMMITTED;
    };
    std::string data1 = data0.substr(0, 3000);
    data1.replace(100, 10, "0123456789");
    data1.replace(2990, 10, "xyzxyzxyzx");
    data1 += "yzxyzxyzxy" + std::string(490, '\0');
    std::string index1 = index0.substr(0, 100) + std::string(550, '\0') + "tail";
    const BaseBytes after{data1, index1};

    auto run = [&](uint64_t k, size_t spill) {
        return in_child(k, [&](const std::function<void()>& arm) {
            return on_kv_io([&](KvIo& io) { io.set_spill_limit(spill); }, arm, session);
        });
    };
    for (size_t spill : {size_t(1) << 20, size_t(8)}) {
        SCOPED_TRACE("spill limit " + std::to_string(spill));
        restore(before);
        ASSERT_EQ(run(0, spill), 0);
        ASSERT_TRUE(snapshot() == after);
        for (uint64_t k = 1;; k++) {
            SCOPED_TRACE("crash at change " + std::to_string(k));
            restore(before);
            int rc = run(k, spill);
            if (rc == 0) break;  // past the last change
            ASSERT_EQ(rc, SYS_FAULT_EXIT);
            KvjPlayback r = settle();
            EXPECT_NE(r, KvjPlayback::FAILED);
            BaseBytes got = snapshot();
            EXPECT_TRUE(got == before || got == after);
            ASSERT_LT(k, 100u);
        }
    }
}

// Held writes in the same or neighbouring pages are written as one extent
// with the unchanged bytes between them: the files must come out as from
// separate writes (also where a later write lands in such a gap, or past the
// end of the file), with fewer writes, and a crash at any of them, with and
// without background batches, must leave the files before or after.
TEST_F(KvJournalTest, JoinedWritesGiveTheSameBytesAndAreAllOrNothing) {
    std::string data0(20000, '\0'), index0(700, '\0');
    for (size_t i = 0; i < data0.size(); i++) data0[i] = char('a' + i % 26);
    for (size_t i = 0; i < index0.size(); i++) index0[i] = char('A' + i % 26);
    const BaseBytes before{data0, index0};

    struct Change {
        KvjFile file;
        uint64_t at;
        std::string bytes;
    };
    const Change changes[] = {
        {KVJ_DATA, 100, "AAAA"},
        {KVJ_DATA, 3000, "BBBB"},       // same page as the one before: joined
        {KVJ_DATA, 4200, "CC"},         // the next page: joined
        {KVJ_DATA, 12300, "DDD"},       // two pages on: an extent of its own
        {KVJ_DATA, 12200, "EE"},        // just before it: joined with the later one
        {KVJ_DATA, 3500, "ZZ"},         // inside a joined gap: its originals still journaled
        {KVJ_DATA, 16380, "FFFFFFFF"},  // across a page boundary
        {KVJ_DATA, 20030, "G"},         // past the end, same page as the last: a hole of zeros
        {KVJ_INDEX, 10, "ii"},
        {KVJ_INDEX, 600, "jj"},
    };
    BaseBytes after = before;
    for (const Change& c : changes) {
        std::string& f = c.file == KVJ_DATA ? after.data : after.index;
        if (f.size() < c.at + c.bytes.size()) f.resize(c.at + c.bytes.size(), '\0');
        f.replace(c.at, c.bytes.size(), c.bytes);
    }

    struct Setting {
        uint64_t join_page;
        size_t background;
    };
    // Runs the session in a child, killed at its k-th change (0: not at all);
    // `ops` gets the changes of a run to the end.
    auto run = [&](uint64_t k, Setting s, uint64_t* ops = nullptr) {
        auto tune = [&](KvIo& io) {
            io.set_join_page(s.join_page);
            io.set_background_spill(s.background, true);
        };
        auto session = [&](KvIo& io) {
            bool ok = io.begin_session();
            for (const Change& c : changes) ok = ok && io.write(c.file, c.at, c.bytes.data(), c.bytes.size());
            return ok && io.end_session() == KvCommit::COMMITTED;
        };
        return in_child(k, [&](const std::function<void()>& arm) { return on_kv_io(tune, arm, session); }, ops);
    };

    for (size_t background : {0, 2}) {
        uint64_t separate_ops = 0, joined_ops = 0;
        restore(before);
        ASSERT_EQ(run(0, {0, background}, &separate_ops), 0);
        ASSERT_TRUE(snapshot() == after);
        restore(before);
        ASSERT_EQ(run(0, {KvIo::DEFAULT_JOIN_PAGE, background}, &joined_ops), 0);
        ASSERT_TRUE(snapshot() == after);
        EXPECT_LT(joined_ops, separate_ops) << "background batches of " << background;
    }
    for (size_t background : {0, 2}) {
        const Setting s{KvIo::DEFAULT_JOIN_PAGE, background};
        for (uint64_t k = 1;; k++) {
            SCOPED_TRACE("background batches of " + std::to_string(background) + ", crash at change " +
                         std::to_string(k));
            restore(before);
            int rc = run(k, s);
            if (rc == 0) break;  // past the last change
            ASSERT_EQ(rc, SYS_FAULT_EXIT);
            EXPECT_NE(settle(), KvjPlayback::FAILED);
            BaseBytes got = snapshot();
            EXPECT_TRUE(got == before || got == after);
            EXPECT_FALSE(std::filesystem::exists(journal()));
            ASSERT_LT(k, 100u);
        }
    }
}

// Close writes held as one long extent (a run of deletions of small
// messages) are spilled in the background by their size, not only by a
// count of extents: before the commit, the journal is there and the first
// writes are in the file.
TEST_F(KvJournalTest, OneLongHeldExtentIsSpilledInTheBackground) {
    std::string data0(40000, 'd'), index0(700, 'i');
    restore(BaseBytes{data0, index0});
    int d = sys_open(kvd_path(base).c_str(), SYS_READ | SYS_WRITE);
    int i = sys_open(kvi_path(base).c_str(), SYS_READ | SYS_WRITE);
    {
        KvIo io(d, i, journal());
        io.set_background_spill(4, true);  // 4 extents, or 4 pages of held bytes
        ASSERT_TRUE(io.begin_session());
        const std::string piece(100, 'w');
        for (uint64_t at = 1000; at < 21000; at += 120) ASSERT_TRUE(io.write(KVJ_DATA, at, piece.data(), piece.size()));
        EXPECT_TRUE(io.journal_present());
        EXPECT_EQ(file_bytes(kvd_path(base)).substr(1000, 100), piece);
        EXPECT_EQ(io.end_session(), KvCommit::COMMITTED);
    }
    sys_close(d);
    sys_close(i);
    std::string want = data0;
    for (uint64_t at = 1000; at < 21000; at += 120) want.replace(at, 100, std::string(100, 'w'));
    EXPECT_TRUE(snapshot() == (BaseBytes{want, index0}));
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

// A session that changes nothing (the scan of a no-delete run) makes no
// journal and does not touch the files.
// The commit gate runs once per changing session, when every change is in
// the files and the journal still stands; a gate that refuses rolls the
// session back whole.
TEST_F(KvJournalTest, CommitGateSeesTheSessionOnDiskAndCanUndoIt) {
    struct Seen {
        std::string base, journal;
        bool pass = false;
        int calls = 0;
        bool journal_there = false;
        BaseBytes files;
    };
    const CommitGate gate = [](void* context) {
        auto* seen = static_cast<Seen*>(context);
        seen->calls++;
        seen->journal_there = std::filesystem::exists(seen->journal);
        seen->files = {file_bytes(kvd_path(seen->base)), file_bytes(kvi_path(seen->base))};
        return seen->pass;
    };
    for (bool pass : {false, true}) {
        SCOPED_TRACE(pass ? "gate passes" : "gate refuses");
        const BaseBytes before = snapshot();
        Seen seen;
        seen.base = base;
        seen.journal = journal();
        seen.pass = pass;
        AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(set_commit_gate(a, gate, &seen), 0);
        // A session that changes nothing has nothing to commit.
        ASSERT_EQ(lock_area(a), 0);
        ASSERT_EQ(unlock_area(a), 0);
        EXPECT_EQ(seen.calls, 0);

        EXPECT_EQ(kill_some(a), pass);
        if (!pass) {
            EXPECT_EQ(last_error, ERR_NO_DISK);
        }
        ASSERT_EQ(close_area(a), 0);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_TRUE(seen.journal_there);
        EXPECT_FALSE(std::filesystem::exists(journal()));
        EXPECT_FALSE(seen.files == before) << "the changes were not in the files yet";
        EXPECT_TRUE(snapshot() == (pass ? seen.files : before));
        auto problems = kv_check_base(base.c_str());
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
    // A *.MSG area changes at once: there is nothing to gate.
    std::filesystem::create_directory(dir.file("msgs"));
    AreaHandle* sdm = open_area(dir.file("msgs").c_str(), AREA_OPEN_EXISTING, AREA_TYPE_SDM);
    ASSERT_NE(sdm, nullptr);
    EXPECT_EQ(set_commit_gate(sdm, gate, nullptr), -1);
    EXPECT_EQ(last_error, ERR_BAD_ARG);
    EXPECT_EQ(sdm->pOps->close_area(sdm), 0);
}

TEST_F(KvJournalTest, ReadOnlySessionTouchesNothing) {
    const BaseBytes before = snapshot();
    uint64_t ops = 1;
    ASSERT_EQ(run_child(0,
                        [](AreaHandle* a) {
                            if (lock_area(a) != 0) return false;
                            KvTestMsg m;
                            for (uint32_t n = 1; n <= a->dwNumMsg; n++)
                                if (!read_back(a, n, m)) return false;
                            return unlock_area(a) == 0;
                        },
                        KvIo::DEFAULT_SPILL_LIMIT, &ops),
              0);
    EXPECT_EQ(ops, 0u);
    EXPECT_TRUE(snapshot() == before);
}

}  // namespace
