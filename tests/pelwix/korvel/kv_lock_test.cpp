// Korvel locking: the record lock on byte 0, exclusive sections, area locks,
// and the per-message and per-area queries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pelwix/drivers.h"
#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"
#include "testutil/kv_fixture.h"

namespace {

// Checks who holds the record lock on byte 0 of the data file, and which counts and cached data go
// with it. Tests open a built base, take area locks or exclusive sections and read the counts in
// the Kvd; byte0_locked() asks from a forked child, and LockHolder plays a competing process.
// Writing a changed builder under an open handle stands in for another process's update, which the
// handle takes in when it next locks. The last tests cover length and position queries on a
// hand-made message handle, and the high-water mark.
bool try_lock_byte0(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

// True when another process cannot lock byte 0 of `file` right now.
bool byte0_locked(const std::string& file) {
    // The attempt is made in a child because POSIX record locks never conflict within one process,
    // and because closing a descriptor of the file here would drop this process's own lock on it.
    // The child inherits no such locks, and its own open gives it a separate file description,
    // which also conflicts with an open-file-description lock.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(file.c_str(), O_RDWR);
        _exit(fd >= 0 && try_lock_byte0(fd) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// A second process that holds byte 0 of a file until destroyed.
class LockHolder {
public:
    explicit LockHolder(const std::string& file) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(file.c_str(), O_RDWR);
            char ok = fd >= 0 && try_lock_byte0(fd) ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            // Keeps the process, and with it the lock, alive until the destructor kills it.
            pause();
            _exit(0);
        }
        // The parent gives up its write end so that the read below ends with 0 bytes, not a hang,
        // if the child dies before reporting. That read also makes the constructor wait until the
        // child has tried the lock.
        close(ready[1]);
        char ok = 0;
        held_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Waiting for the child means that it has ended, and the kernel has dropped its lock,
            // before the test goes on.
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

class KvLockTest : public KvTest {
protected:
    AreaHandle* open_with(int count) {
        for (int i = 1; i <= count; i++) builder.add_msg("from", "to", "subject", "body " + std::to_string(i));
        builder.write(base_path());
        AreaHandle* area = open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        EXPECT_NE(area, nullptr);
        return area;
    }
    std::string data_file() const { return base_path() + ".kvd"; }

    KvBaseBuilder builder;
};

TEST_F(KvLockTest, NestedAreaLocksTakeAndReleaseTheRecordLockOnce) {
    AreaHandle* area = open_with(3);
    Kvd* kvd = kvd_of(area);
    EXPECT_FALSE(byte0_locked(data_file()));

    ASSERT_EQ(area->pOps->lock_area(area), 0);
    ASSERT_EQ(area->pOps->lock_area(area), 0);
    EXPECT_TRUE(byte0_locked(data_file()));
    // Two area locks share one base lock and one index load: only the outermost lock takes the
    // byte, and only the matching last unlock gives it back. fLocked stays 0, since the nesting is
    // counted in the Kvd.
    EXPECT_EQ(kvd->cAreaLock, 2);
    EXPECT_EQ(kvd->cBaseLock, 1);
    EXPECT_EQ(kvd->hix->cBuffer, 1);  // the index is loaded once
    EXPECT_EQ(area->fLocked, 0);

    ASSERT_EQ(area->pOps->unlock_area(area), 0);
    EXPECT_TRUE(byte0_locked(data_file()));
    EXPECT_EQ(kvd->hix->cBuffer, 1);
    ASSERT_EQ(area->pOps->unlock_area(area), 0);
    EXPECT_FALSE(byte0_locked(data_file()));
    EXPECT_EQ(kvd->cBaseLock, 0);
    EXPECT_EQ(kvd->hix->cBuffer, 0);

    EXPECT_EQ(area->pOps->unlock_area(area), -1);
    EXPECT_EQ(last_error, ERR_NOT_LOCKED);
    EXPECT_EQ(kvd->cAreaLock, 0);
}

TEST_F(KvLockTest, WithoutRecordLocksOnlyTheCountsMove) {
    AreaHandle* area = open_with(1);
    api_init.fHaveShare = 0;
    ASSERT_EQ(area->pOps->lock_area(area), 0);
    EXPECT_FALSE(byte0_locked(data_file()));
    EXPECT_EQ(kvd_of(area)->cBaseLock, 1);
    EXPECT_EQ(area->pOps->unlock_area(area), 0);
}

TEST_F(KvLockTest, LockHeldElsewhereIsRefusedAfterFiveAttempts) {
    AreaHandle* area = open_with(2);
    Kvd* kvd = kvd_of(area);
    {
        LockHolder other(data_file());
        ASSERT_TRUE(other.held());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(area->pOps->lock_area(area), -1);
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(last_error, ERR_SHARING);
        // The bound of 4.5 tells five one-second waits (about 5 s) from four (about 4 s), with
        // half a second to spare.
        EXPECT_GE(waited, 4.5);  // five attempts, a second apart
        EXPECT_EQ(kvd->cAreaLock, 0);
        EXPECT_EQ(kvd->cBaseLock, 0);
        EXPECT_EQ(kvd->hix->cBuffer, 0);
    }
    // Counts were reset, so the next attempt starts afresh and succeeds.
    EXPECT_EQ(area->pOps->lock_area(area), 0);
    EXPECT_TRUE(byte0_locked(data_file()));
}

// Creating over a base takes its lock first: while another process holds
// it (filtering the base, say) the create is refused and nothing is cut.
TEST_F(KvLockTest, CreateOverABaseAnotherProcessHoldsIsRefused) {
    AreaHandle* area = open_with(3);
    ASSERT_EQ(area->pOps->close_area(area), 0);
    const auto data = kv_read_bytes(data_file()), index = kv_read_bytes(base_path() + ".kvi");
    {
        LockHolder other(data_file());
        ASSERT_TRUE(other.held());
        EXPECT_EQ(kv_open_area(base_path().c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL), nullptr);
        EXPECT_EQ(last_error, ERR_SHARING);
        EXPECT_EQ(kv_read_bytes(data_file()), data);
        EXPECT_EQ(kv_read_bytes(base_path() + ".kvi"), index);
    }
    area = kv_open_area(base_path().c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->dwNumMsg, 0u);
    EXPECT_FALSE(byte0_locked(data_file()));  // released once created
}

// Where the kernel has no open-file-description locks, two handles of one
// process still exclude each other: a second handle opened (and closed)
// while the first one's session has its journal on disk neither plays that
// live journal back nor drops the first handle's lock, and the session
// commits.
TEST_F(KvLockTest, WithoutOfdLocksHandlesOfOneProcessExcludeEachOther) {
    // Set before either handle is opened and turned off again once both are closed, so that both
    // use the same kind of lock for their whole life.
    sys_force_process_locks(true);
    AreaHandle* first = open_with(4);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->pOps->lock_area(first), 0);
    kv_io(first).set_spill_limit(1);  // every change reaches the files, journaled
    ASSERT_EQ(first->pOps->kill_msg(first, 2), 0);
    const std::string journal = base_path() + ".kvj";
    ASSERT_TRUE(std::filesystem::exists(journal));
    // (The data file is not read here: closing any descriptor of it would
    // drop this process's lock.)
    AreaHandle* second = kv_open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(std::filesystem::exists(journal));  // not played back
    EXPECT_EQ(second->pOps->close_area(second), 0);
    // With process-owned locks, closing any descriptor of a file drops the locks the process has
    // on it, so closing the second handle must not have cost the first one its lock.
    EXPECT_TRUE(byte0_locked(data_file()));

    EXPECT_EQ(first->pOps->unlock_area(first), 0);
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_FALSE(byte0_locked(data_file()));
    EXPECT_EQ(first->pOps->close_area(first), 0);
    sys_force_process_locks(false);
    // Read only after both handles are closed, since this opens the data file itself. Four
    // messages less the deleted one leave three.
    EXPECT_EQ(kv_read_base(base_path()).dwNumMsg, 3u);
}

TEST_F(KvLockTest, LockingReadsTheHeaderAsItIsNow) {
    AreaHandle* area = open_with(2);
    // Another process adds a message between open and lock.
    builder.add_msg("x", "y", "z", "added elsewhere");
    builder.write(base_path());
    EXPECT_EQ(area->dwNumMsg, 2u);
    ASSERT_EQ(area->pOps->lock_area(area), 0);
    EXPECT_EQ(area->dwNumMsg, 3u);
    EXPECT_EQ(area->dwHighMsg, 3u);
    EXPECT_EQ(kvd_of(area)->foLast, builder.msg_frames()[2]);
    KvIndexRec rec{};
    ASSERT_TRUE(idx_get_record(kvd_of(area)->hix, 3, rec));
    EXPECT_EQ(rec.foFrame, builder.msg_frames()[2]);
}

TEST_F(KvLockTest, DamagedHeaderOrShortIndexUnderTheLockFailsAndReleasesIt) {
    struct {
        const char* name;
        // Edits the builder's copy, which is then written over the open base. In the first case
        // uidNext is raised along with the count, so it still lies above it; in the last, three
        // messages are counted but only two index records exist.
        void (*damage)(KvBaseBuilder&);
    } cases[] = {
        {"count beyond the limit", [](KvBaseBuilder& b) { b.base().dwNumMsg = b.base().dwHighMsg = 3000000; b.base().uidNext = 4000000; }},
        {"foEnd inside the header", [](KvBaseBuilder& b) { b.base().foEnd = 10; b.base().foFirst = b.base().foLast = 0; }},
        {"index short of the count", [](KvBaseBuilder& b) { b.index().pop_back(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens an undamaged base first and damages the files afterwards, so the failure
        // comes from the checks made under the lock, not from the open.
        builder = KvBaseBuilder();
        AreaHandle* area = open_with(3);
        c.damage(builder);
        builder.write(base_path());
        EXPECT_EQ(area->pOps->lock_area(area), -1);
        EXPECT_EQ(last_error, ERR_BAD_FILE);
        EXPECT_EQ(kvd_of(area)->cAreaLock, 0);
        EXPECT_EQ(kvd_of(area)->cBaseLock, 0);
        EXPECT_FALSE(byte0_locked(data_file()));
        EXPECT_EQ(close_area(area), 0);
    }
}

TEST_F(KvLockTest, ExclusiveSectionsDoNotNest) {
    AreaHandle* area = open_with(1);
    Kvd* kvd = kvd_of(area);
    EXPECT_FALSE(exclusive_end(area));
    EXPECT_EQ(last_error, ERR_NOT_LOCKED);

    ASSERT_TRUE(exclusive_begin(area));
    EXPECT_TRUE(byte0_locked(data_file()));
    // This handle already holds the byte, yet a second begin is refused: an open section is a
    // flag, not a count as with area locks.
    EXPECT_FALSE(exclusive_begin(area));
    EXPECT_EQ(last_error, ERR_SHARING);
    EXPECT_EQ(kvd->fHaveExclusive, 1);  // the open section is undisturbed
    EXPECT_EQ(kvd->cBaseLock, 1);

    kvd->uidNext = 77;  // changes made in the section reach the file at its end
    ASSERT_TRUE(exclusive_end(area));
    EXPECT_FALSE(byte0_locked(data_file()));
    EXPECT_EQ(kvd->fHaveExclusive, 0);
    // Only the Kvd was changed, so finding 77 in the file shows that exclusive_end() wrote the
    // header.
    EXPECT_EQ(kv_read_base(base_path()).uidNext, 77u);
}

TEST_F(KvLockTest, ExclusiveSectionReReadsTheHeader) {
    AreaHandle* area = open_with(1);
    builder.base().uidNext = 40;
    builder.write(base_path());
    ASSERT_TRUE(exclusive_begin(area));
    EXPECT_EQ(kvd_of(area)->uidNext, 40u);
    ASSERT_TRUE(exclusive_end(area));

    // A header damaged meanwhile is not taken in, and the lock is let go.
    builder.base().cbBase = 100;
    builder.write(base_path());
    EXPECT_FALSE(exclusive_begin(area));
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    EXPECT_EQ(kvd_of(area)->fHaveExclusive, 0);
    EXPECT_EQ(kvd_of(area)->cBaseLock, 0);
    EXPECT_FALSE(byte0_locked(data_file()));
}

TEST_F(KvLockTest, ExclusiveSectionInsideAnAreaLockOnlyCounts) {
    AreaHandle* area = open_with(1);
    ASSERT_EQ(lock_area(area), 0);
    ASSERT_TRUE(exclusive_begin(area));
    // The area lock put the count at 1. The section raises it to 2 and its end lowers it to 1
    // again, so the byte stays locked until unlock_area().
    EXPECT_EQ(kvd_of(area)->cBaseLock, 2);
    ASSERT_TRUE(exclusive_end(area));
    EXPECT_EQ(kvd_of(area)->cBaseLock, 1);
    EXPECT_TRUE(byte0_locked(data_file()));
    EXPECT_EQ(unlock_area(area), 0);
    EXPECT_FALSE(byte0_locked(data_file()));
}

TEST_F(KvLockTest, CloseUndoesNestedLocksAndWritesTheIndexBack) {
    AreaHandle* area = open_with(3);
    Kvd* kvd = kvd_of(area);
    for (int i = 0; i < 3; i++) ASSERT_EQ(lock_area(area), 0);
    ASSERT_TRUE(exclusive_begin(area));
    KvIndexRec rec{};
    ASSERT_TRUE(idx_get_record(kvd->hix, 2, rec));
    rec.dwHash = 0x12345678;
    // Index records are numbered from 1 here, while the vector from kv_read_index() starts at 0,
    // so record 2 is [1]. Under the area lock the change stays in the loaded index until the close
    // writes it.
    ASSERT_TRUE(idx_put_record(kvd->hix, 2, rec));
    EXPECT_EQ(kv_read_index(base_path())[1].dwHash, builder.index()[1].dwHash);  // still in memory

    EXPECT_EQ(close_area(area), 0);
    EXPECT_EQ(kv_read_index(base_path())[1].dwHash, 0x12345678u);
    EXPECT_FALSE(byte0_locked(data_file()));
    EXPECT_EQ(kv_open_areas, nullptr);
}

TEST_F(KvLockTest, MessageQueriesNeedAReadableHandle) {
    AreaHandle* area = open_with(1);
    KvMsg msg{};
    msg.pArea = area;
    msg.id = MSG_HANDLE_ID;
    msg.wMode = OPEN_READ;
    msg.frRead = builder.frame(builder.msg_frames()[0]);
    // The three parts add up to 368; taking off 238 and the 30 control bytes leaves the 100 of
    // text expected below.
    msg.frRead.cbMsg = 238 + 30 + 100;
    msg.frRead.cbCtrl = 30;

    EXPECT_EQ(area->pOps->get_text_len(&msg), 100u);
    EXPECT_EQ(area->pOps->get_ctrl_len(&msg), 30u);
    EXPECT_EQ(area->pOps->set_cur_pos(&msg, 500), 0);  // no check against the length
    EXPECT_EQ(area->pOps->get_cur_pos(&msg), 500u);

    // Parts that do not add up (damaged frame): no length rather than a wrapped one.
    msg.frRead.cbMsg = 238 + 29;
    EXPECT_EQ(area->pOps->get_text_len(&msg), 0xFFFFFFFFu);
    // 267 - 238 - 30 is -1, which would wrap to the same 0xFFFFFFFF as the error value. last_error
    // is what shows that the mismatch was noticed.
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    msg.frRead.cbMsg = 238 + 30;
    // An exact fit is a valid empty text, so 0 is a length and not an error.
    EXPECT_EQ(area->pOps->get_text_len(&msg), 0u);

    msg.wMode = OPEN_WRITE;
    last_error = ERR_NONE;
    EXPECT_EQ(area->pOps->get_text_len(&msg), 0xFFFFFFFFu);
    EXPECT_EQ(last_error, ERR_ACCESS);
    EXPECT_EQ(area->pOps->get_ctrl_len(&msg), 0xFFFFFFFFu);
    EXPECT_EQ(area->pOps->get_cur_pos(&msg), 0xFFFFFFFFu);
    EXPECT_EQ(area->pOps->set_cur_pos(&msg, 1), -1);
    EXPECT_EQ(msg.dwCurPos, 500u);

    msg.wMode = OPEN_RW;
    msg.id = 0;
    EXPECT_EQ(area->pOps->get_text_len(&msg), 0xFFFFFFFFu);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    EXPECT_EQ(area->pOps->get_text_len(nullptr), 0xFFFFFFFFu);
}

// Stand-ins for the unique-id slots, to see what the high-water calls ask.
MsgUid fake_uid = 0;
// Gives fake_uid + msgno, or fails with 0 and ERR_BAD_FILE when fake_uid is 0, so one variable
// switches between both outcomes.
MsgUid fake_msgno_to_uid(AreaHandle*, uint32_t msgno) {
    if (fake_uid == 0) last_error = ERR_BAD_FILE;
    return fake_uid ? fake_uid + msgno : 0;
}
MsgUid asked_uid = 0;
UidLookup asked_lookup = UidLookup(99);
uint32_t fake_uid_to_msgno(AreaHandle*, MsgUid uid, UidLookup lookup) {
    asked_uid = uid;
    asked_lookup = lookup;
    return 2;
}

TEST_F(KvLockTest, HighWaterMarkIsStoredAsAUid) {
    AreaHandle* area = open_with(3);
    area->pOps->msgno_to_uid = fake_msgno_to_uid;
    area->pOps->uid_to_msgno = fake_uid_to_msgno;
    fake_uid = 40;
    ASSERT_EQ(area->pOps->set_high_water(area, 2), 0);
    // Message 2 becomes uid 40 + 2 = 42, and the lookup later gets that 42 with UID_PREV. A stored
    // uid keeps the mark on its message when deletions renumber the area.
    EXPECT_EQ(kv_read_base(base_path()).dwHighWater, 42u);
    EXPECT_EQ(area->pOps->get_high_water(area), 2u);
    EXPECT_EQ(asked_uid, 42u);
    EXPECT_EQ(asked_lookup, UID_PREV);

    // The id cannot be told: the old mark stays, and the call fails.
    fake_uid = 0;
    EXPECT_EQ(area->pOps->set_high_water(area, 3), -1);
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    EXPECT_EQ(area->dwHighWater, 42u);
    EXPECT_EQ(kv_read_base(base_path()).dwHighWater, 42u);
    EXPECT_FALSE(byte0_locked(data_file()));
}

TEST_F(KvLockTest, HighWaterMarkLimitsAndZero) {
    builder.base().dwHighWater = 2;
    AreaHandle* area = open_with(2);
    EXPECT_EQ(area->dwHighWater, 2u);
    // 3 is past the two messages and is refused; 0 below is accepted without naming a message, and
    // clears the mark.
    EXPECT_EQ(area->pOps->set_high_water(area, 3), -1);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_EQ(kv_read_base(base_path()).dwHighWater, 2u);

    ASSERT_EQ(area->pOps->set_high_water(area, 0), 0);
    EXPECT_EQ(area->dwHighWater, 0u);
    EXPECT_EQ(kv_read_base(base_path()).dwHighWater, 0u);
    EXPECT_FALSE(byte0_locked(data_file()));

    // All ones signals the error, since 0 is a valid mark.
    EXPECT_EQ(area->pOps->get_high_water(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(area->pOps->set_high_water(nullptr, 0), -1);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
}

}  // namespace
