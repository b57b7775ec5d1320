// Error injection at every failure point of Korvel lock sessions: whichever
// write, sync, unlink, creating open, read or allocation fails, with an I/O
// error, a full disk or no memory, what unlock_area (or close_area) reports
// is what the files hold afterwards:
// - committed: the state a clean run of the operations that succeeded leaves;
// - rolled back: byte for byte the state before the session, no journal;
// - unsettled: the next open settles it to one of those two.
// An operation that fails before it changed anything leaves the session as
// it was; one that fails later puts it in error, so that it cannot commit.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pelwix/korvel/korvel.h"
#include "pelwix/korvel/kv_check.h"
#include "pelwix/pelwix.h"
#include "pelwix/sys_fault.h"
#include "pelwix/sys_file.h"
#include "pelwix/sys_new_names.h"
#include "testutil/kv_write_util.h"
#include "testutil/temp_dir.h"

namespace {

using Op = std::function<bool(AreaHandle*)>;

struct Files {
    std::string data, index;
    bool operator==(const Files&) const = default;
};

Files read_files(const std::string& base) { return {file_bytes(kvd_path(base)), file_bytes(kvi_path(base))}; }

void write_files(const std::string& base, const Files& f) {
    std::ofstream(kvd_path(base), std::ios::binary | std::ios::trunc) << f.data;
    std::ofstream(kvi_path(base), std::ios::binary | std::ios::trunc) << f.index;
    std::filesystem::remove(base + ".kvj");
}

Op new_msg(uint32_t seed, size_t body) {
    return [=](AreaHandle* a) { return create_msg(a, 0, make_test_msg(seed, 12, body)); };
}
Op replace_msg(uint32_t n, uint32_t seed, size_t body) {
    return [=](AreaHandle* a) { return create_msg(a, n, make_test_msg(seed, 12, body)); };
}
Op kill(uint32_t n) {
    return [=](AreaHandle* a) { return a->pOps->kill_msg(a, n) == 0; };
}
Op high_water(uint32_t n) {
    return [=](AreaHandle* a) { return a->pOps->set_high_water(a, n) == 0; };
}
// A deleting scan: every third message from the first, walking the numbers
// as a filter does (a deletion moves the later messages down one).
Op kill_every_third() {
    return [](AreaHandle* a) {
        uint32_t n = 1;
        for (uint32_t seen = 0; n <= a->dwNumMsg; seen++) {
            if (seen % 3 == 0) {
                if (a->pOps->kill_msg(a, n) != 0) return false;
            } else {
                n++;
            }
        }
        return true;
    };
}

struct Scenario {
    const char* name;
    size_t msgs;                  // messages of the base
    std::vector<uint32_t> freed;  // killed while the base is made, to leave free frames
    uint32_t max_msg;             // purge limit (0: none)
    std::vector<Op> ops;          // run in one lock_area session, until one fails
    bool close_instead;           // end with close_area instead of unlock_area
    size_t spill_extents;         // background spill from this many held extents (0: none)
};

enum class Outcome { COMMITTED, ROLLED_BACK, UNSETTLED, NO_SESSION };

struct Fault {
    const char* name;
    int err;
    unsigned kinds;
    bool sticky;
    uint16_t code;  // what last_error must say when the session is not committed
};

class KvSessionErrorTest : public ::testing::Test {
protected:
    void SetUp() override { start_pelwix(); }
    void TearDown() override {
        sys_fault_fail(0, 0);
        close_api();
    }

    // Makes the scenario's base: messages of several sizes, some killed again.
    Files make_base(const Scenario& s) {
        AreaHandle* a = open_area(base.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
        EXPECT_NE(a, nullptr) << last_error;
        EXPECT_EQ(a->pOps->lock_area(a), 0);  // one session for all of it
        for (size_t i = 0; i < s.msgs; i++) EXPECT_TRUE(create_msg(a, 0, make_test_msg(uint32_t(i), 8, 100 + 97 * (i % 5))));
        for (uint32_t n : s.freed) EXPECT_EQ(a->pOps->kill_msg(a, n), 0);
        EXPECT_EQ(a->pOps->unlock_area(a), 0);
        EXPECT_EQ(a->pOps->close_area(a), 0);
        if (s.max_msg) {
            KvBase b = read_base_file(base);
            b.dwMaxMsg = s.max_msg;
            b.dwSkipMsg = 1;
            write_base_file(base, b);
        }
        return read_files(base);
    }

    // Runs the scenario on the files as they are; `done` receives how many
    // operations succeeded before the first failure.
    Outcome run(const Scenario& s, size_t& done) {
        done = 0;
        AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        if (!a) return Outcome::NO_SESSION;
        if (s.spill_extents) {
            kv_io(a).set_background_spill(s.spill_extents, true);
            kv_io(a).set_spill_limit(2048);
        }
        if (a->pOps->lock_area(a) != 0) {
            a->pOps->close_area(a);
            return Outcome::NO_SESSION;
        }
        while (done < s.ops.size() && s.ops[done](a)) done++;
        int16_t rc;
        if (s.close_instead) {
            rc = a->pOps->close_area(a);
        } else {
            rc = a->pOps->unlock_area(a);
            uint16_t err = last_error;
            int os = last_os_error;
            a->pOps->close_area(a);
            last_error = err;
            last_os_error = os;
        }
        if (rc == 0) return Outcome::COMMITTED;
        return last_error == ERR_UNSETTLED ? Outcome::UNSETTLED : Outcome::ROLLED_BACK;
    }

    // The files after a clean run of the first `n` operations.
    Files after(const Scenario& s, const Files& before, size_t n) {
        auto it = prefix_states.find(n);
        if (it != prefix_states.end()) return it->second;
        write_files(base, before);
        Scenario prefix = s;
        prefix.ops.resize(n);
        size_t done = 0;
        EXPECT_EQ(run(prefix, done), Outcome::COMMITTED);
        EXPECT_EQ(done, n);
        return prefix_states[n] = read_files(base);
    }

    void expect_sound() {
        std::vector<std::string> problems = kv_check_base(base.c_str());
        EXPECT_TRUE(problems.empty()) << problems.front();
    }

    void sweep(const Scenario& s, const Fault& f) {
        prefix_states.clear();
        const Files before = make_base(s);
        // How many operations of the armed kinds the clean session makes.
        write_files(base, before);
        sys_fault_fail(UINT64_MAX, f.err, f.kinds);
        size_t done = 0;
        ASSERT_EQ(run(s, done), Outcome::COMMITTED);
        const uint64_t points = sys_fault_fail_ops();
        sys_fault_fail(0, 0);
        ASSERT_GT(points, 0u);

        for (uint64_t k = 1; k <= points; k++) {
            SCOPED_TRACE(std::string(s.name) + ", " + f.name + " at operation " + std::to_string(k) + " of " +
                         std::to_string(points));
            write_files(base, before);
            sys_fault_fail(k, f.err, f.kinds, f.sticky);
            Outcome got = run(s, done);
            uint16_t code = last_error;
            int os = last_os_error;
            sys_fault_fail(0, 0);
            const bool journal_left = std::filesystem::exists(base + ".kvj");
            switch (got) {
            case Outcome::COMMITTED:
                EXPECT_EQ(read_files(base), after(s, before, done)) << "committed, after " << done << " operations";
                EXPECT_FALSE(journal_left);
                break;
            case Outcome::NO_SESSION:
            case Outcome::ROLLED_BACK:
                EXPECT_EQ(read_files(base), before) << "reported as rolled back";
                if (journal_left) {
                    // Only a journal that protected nothing yet may be left
                    // (its deletion failed too); the next open drops it.
                    AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
                    ASSERT_NE(a, nullptr) << last_error;
                    EXPECT_EQ(a->pOps->close_area(a), 0);
                    EXPECT_EQ(read_files(base), before);
                    EXPECT_FALSE(std::filesystem::exists(base + ".kvj"));
                }
                if (got == Outcome::ROLLED_BACK) {
                    EXPECT_EQ(os, f.err);
                    EXPECT_EQ(code, f.code) << error_text(code);
                }
                break;
            case Outcome::UNSETTLED: {
                EXPECT_EQ(os, f.err);
                // The next open settles it: rolled back, or (the journal's
                // deletion done but not synced) committed.
                AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
                ASSERT_NE(a, nullptr) << last_error;
                EXPECT_EQ(a->pOps->close_area(a), 0);
                Files now = read_files(base);
                EXPECT_TRUE(now == before || (!journal_left && now == after(s, before, done)))
                    << "unsettled, then neither state";
                break;
            }
            }
            expect_sound();
        }
    }

    TempDir dir;
    std::string base = dir.file("base");
    std::map<size_t, Files> prefix_states;
};

const Scenario WRITER{"new messages into freed frames and at the end, a replacement, a kill, the high-water mark",
                      8, {2, 5}, 0,
                      {new_msg(100, 150), new_msg(101, 900), replace_msg(3, 102, 120), kill(1), high_water(2)},
                      false, 0};
const Scenario PURGE{"new messages that purge the oldest", 6, {}, 5, {new_msg(200, 100), new_msg(201, 300)}, false, 0};
const Scenario DELETER{"a deleting scan", 30, {}, 0, {kill_every_third()}, false, 0};
const Scenario SPILLING{"a deleting scan spilling in the background, ended by close_area", 30, {}, 0,
                        {kill_every_third()}, true, 4};

// The index is read a part (2,730 records) at a time when first needed: the
// deletions read the first part and the last, and the write-back the two
// between before the file changes under them.
const Scenario LARGE_INDEX{"deletions early in a base whose index is read in four parts", 8200, {}, 0,
                           {kill(5), kill(6)}, false, 0};

const Fault FAULTS[] = {
    {"EIO", EIO, SYS_OP_ALL & ~SYS_OP_ALLOC, false, ERR_IO},
    {"EIO for good", EIO, SYS_OP_WRITE | SYS_OP_SYNC | SYS_OP_UNLINK | SYS_OP_LENGTH, true, ERR_IO},
    {"a full disk", ENOSPC, SYS_OP_WRITE | SYS_OP_LENGTH, true, ERR_NO_DISK},
    {"no memory", ENOMEM, SYS_OP_ALLOC, false, ERR_NO_MEMORY},
};

TEST_F(KvSessionErrorTest, WriterSessions) {
    for (const Fault& f : FAULTS) sweep(WRITER, f);
}

TEST_F(KvSessionErrorTest, PurgingSessions) {
    for (const Fault& f : FAULTS) sweep(PURGE, f);
}

TEST_F(KvSessionErrorTest, DeletingSessions) {
    for (const Fault& f : FAULTS) {
        sweep(DELETER, f);
        sweep(SPILLING, f);
    }
}

TEST_F(KvSessionErrorTest, DeletingInALargeIndex) {
    for (const Fault& f : FAULTS) sweep(LARGE_INDEX, f);
}

// A failed operation that changed nothing (here: a message that is not
// there) leaves the session sound; one broken off after its first change
// cannot be committed even though later operations succeed.
TEST_F(KvSessionErrorTest, OnlyAnOperationBrokenOffHalfWayFailsTheSession) {
    Scenario s{"", 6, {}, 0, {}, false, 0};
    const Files before = make_base(s);
    AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->pOps->lock_area(a), 0);
    EXPECT_EQ(a->pOps->kill_msg(a, 99), -1);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_EQ(a->pOps->kill_msg(a, 1), 0);
    // The next kill runs out of memory after its first write.
    sys_fault_fail(3, ENOMEM, SYS_OP_ALLOC);
    EXPECT_EQ(a->pOps->kill_msg(a, 2), -1);
    sys_fault_fail(0, 0);
    EXPECT_EQ(a->pOps->kill_msg(a, 1), -1) << "a session in error refuses every later change";
    EXPECT_EQ(last_error, ERR_NO_MEMORY);
    EXPECT_EQ(a->pOps->unlock_area(a), -1);
    EXPECT_EQ(last_error, ERR_NO_MEMORY);
    EXPECT_EQ(last_os_error, ENOMEM);
    EXPECT_EQ(a->dwNumMsg, 6u) << "the handle follows the files after a rollback";
    EXPECT_EQ(a->pOps->close_area(a), 0);
    EXPECT_EQ(read_files(base), before);
}

}  // namespace

namespace {

// Crashes keep every byte written, so they cannot show where a sync stands:
// the order of writes, syncs and the unlink is asserted on the platform
// layer's trace instead.
class KvCommitOrderTest : public KvSessionErrorTest {};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool gate_syncs_marker(void* context) {
    int fd = sys_open(static_cast<std::string*>(context)->c_str(), SYS_READ | SYS_WRITE | SYS_CREATE);
    bool ok = fd >= 0 && sys_fsync(fd) == 0;
    if (fd >= 0) sys_close(fd);
    return ok;
}

TEST_F(KvCommitOrderTest, JournalBeforeBaseBeforeGateBeforeCommitPoint) {
    for (size_t spill : {size_t(0), size_t(4)}) {
        SCOPED_TRACE(spill ? "spilling in the background" : "held to the end");
        Scenario s{"", 30, {}, 0, {}, false, 0};
        make_base(s);
        std::string marker = dir.file("gate-marker");
        AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(a, nullptr);
        if (spill) {
            kv_io(a).set_background_spill(spill, true);
            kv_io(a).set_spill_limit(2048);
        }
        ASSERT_EQ(set_commit_gate(a, gate_syncs_marker, &marker), 0);
        sys_trace_start();
        ASSERT_EQ(a->pOps->lock_area(a), 0);
        ASSERT_TRUE(kill_every_third()(a));
        ASSERT_EQ(a->pOps->unlock_area(a), 0);
        std::vector<SysTraceEvent> trace = sys_trace_stop();
        ASSERT_EQ(a->pOps->close_area(a), 0);

        auto is_base = [](const SysTraceEvent& e) { return ends_with(e.path, ".kvd") || ends_with(e.path, ".kvi"); };
        auto is_journal = [](const SysTraceEvent& e) { return ends_with(e.path, ".kvj"); };
        bool journal_unsynced = false;
        size_t last_base_change = 0, gate = 0, unlink = 0, dir_sync = 0;
        bool base_synced[2] = {false, false};
        for (size_t i = 0; i < trace.size(); i++) {
            const SysTraceEvent& e = trace[i];
            if (is_journal(e) && e.op == SYS_OP_WRITE) journal_unsynced = true;
            if (is_journal(e) && e.op == SYS_OP_SYNC) journal_unsynced = false;
            if (is_base(e) && (e.op == SYS_OP_WRITE || e.op == SYS_OP_LENGTH)) {
                EXPECT_FALSE(journal_unsynced) << "a base change at event " << i << " before its journal was synced";
                last_base_change = i;
                base_synced[0] = base_synced[1] = false;
            }
            if (is_base(e) && e.op == SYS_OP_SYNC) base_synced[ends_with(e.path, ".kvi")] = true;
            if (ends_with(e.path, "gate-marker") && e.op == SYS_OP_SYNC) {
                gate = i;
                EXPECT_TRUE(base_synced[0] && base_synced[1]) << "the gate ran before both files were synced";
            }
            if (is_journal(e) && e.op == SYS_OP_UNLINK) unlink = i;
            if (unlink && i > unlink && e.op == SYS_OP_SYNC && !is_base(e) && !is_journal(e)) dir_sync = i;
        }
        EXPECT_GT(last_base_change, 0u);
        EXPECT_GT(gate, last_base_change);
        EXPECT_GT(unlink, gate) << "the journal went before the gate said yes";
        EXPECT_GT(dir_sync, unlink) << "the journal's deletion was not made durable";

        if (spill) continue;
        // Held to the end, the session syncs each file once: the journal, both
        // base files, the gate's file, and the folder after the journal's
        // deletion; the folder once more after the journal's creation only
        // where a synced new file does not carry its name with it.
        int fd = sys_open(kvd_path(base).c_str(), SYS_READ);
        ASSERT_GE(fd, 0);
        const bool names_ride_along = sys_new_names_durable_with_file(fd);
        sys_close(fd);
        std::map<std::string, int> syncs;
        for (const SysTraceEvent& e : trace) {
            if (e.op != SYS_OP_SYNC) continue;
            const char* what = is_journal(e)                     ? "journal"
                               : ends_with(e.path, ".kvd")        ? "data"
                               : ends_with(e.path, ".kvi")        ? "index"
                               : ends_with(e.path, "gate-marker") ? "gate"
                                                                  : "folder";
            syncs[what]++;
        }
        const std::map<std::string, int> expected{
            {"journal", 1}, {"data", 1}, {"index", 1}, {"gate", 1}, {"folder", names_ride_along ? 1 : 2}};
        EXPECT_EQ(syncs, expected);
    }
}

}  // namespace
