// pelwix repair: the command line, the report, the backups and the exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "pelwix/korvel/korvel.h"
#include "pelwix/korvel/kv_check.h"
#include "testutil/kv_fixture.h"
#include "tools/pelwix_runner.h"

namespace {

// Overwrites bytes of a file at `offset`.
void patch(const std::string& path, long offset, const std::string& bytes) {
    // Opening for both reading and writing keeps the existing content, where writing alone would
    // truncate the file. This mode doesn't create a missing file either, so a wrong path changes
    // nothing and raises no error here.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Gives each test a freshly written base that already needs repair; a test that wants other damage
// patches or rewrites it afterwards.
class PelwixRepair : public KvTest {
protected:
    // Four messages; the third one's frame header is torn.
    void SetUp() override {
        KvTest::SetUp();
        base = base_path();
        KvBaseBuilder b;
        for (int i = 1; i <= 4; i++) b.add_msg("Joe", "All", "message " + std::to_string(i), "body " + std::to_string(i));
        // The index counts from zero, so 2 is the third message, "message 3".
        torn = b.msg_frames()[2];
        b.write(base);
        // Has to follow the write, which lays down the file being patched. The frame's first 12
        // bytes survive and the next 16, at offsets 12 to 27, become zero.
        patch(base + ".kvd", torn + 12, std::string(16, '\0'));
    }

    std::string base;
    // Offset of the damaged frame in the .kvd file, kept so that a test can predict the byte range
    // the repair reports.
    uint32_t torn = 0;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(PelwixRepair, ReportsWhatItKeptAndDroppedAndEndsWithZeroWhenTheCheckPasses) {
    // Taken before the repair, since the backup must equal the damaged file byte for byte.
    std::string kvd = TempDir::read(base + ".kvd");
    ToolResult r = run_pelwix({"repair", "-k", base});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // These are fragments, each searched for on its own, so their order is not checked. The second
    // stops before the end offset, leaving that unpinned. The uid range names the lowest and
    // highest survivors: with uid 3 dropped, 1, 2 and 4 remain and it still reads 1 to 4.
    for (const std::string& line : {
             base + ".kvd: backed up to " + base + ".kvd.bak and " + base + ".kvi.bak\n",
             base + ".kvd: bytes " + std::to_string(torn) + " to ",
             base + ".kvd: kept 3 messages (uids 1 to 4), dropped 1, 1 free frame\n",
             base + ".kvi: index: rebuilt from the stored headers, 3 records",
             base + ".kvd: repaired: ok, 3 messages\n",
         }) {
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    }
    EXPECT_EQ(TempDir::read(base + ".kvd.bak"), kvd);
    EXPECT_EQ(kv_check_base(base.c_str()), std::vector<std::string>{});

    // `pelwix check` agrees, and lists the survivors.
    ToolResult check = run_pelwix({"check", "-k", base});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    ToolResult list = run_pelwix({"list", "-k", base});
    EXPECT_TRUE(contains(list.out, "message 4") && !contains(list.out, "message 3")) << list.out;
}

TEST_F(PelwixRepair, ABackupLeftBehindIsOnlyOverwrittenWithForce) {
    ASSERT_EQ(run_pelwix({"repair", "-k", base}).exit_code, 0);
    std::string first_backup = TempDir::read(base + ".kvd.bak");
    // Zeroing the base header makes the file differ from the first backup, which has an intact
    // header but a torn frame. The comparisons below can then tell which of the two a .bak holds.
    patch(base + ".kvd", 0, std::string(KV_BASE_SIZE, '\0'));
    std::string damaged = TempDir::read(base + ".kvd");

    ToolResult refused = run_pelwix({"repair", "-k", base});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(contains(refused.err, "pelwix: " + base + ".kvd.bak: a backup is already there")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "-F")) << refused.err;
    EXPECT_EQ(TempDir::read(base + ".kvd"), damaged);
    EXPECT_EQ(TempDir::read(base + ".kvd.bak"), first_backup);

    ToolResult forced = run_pelwix({"repair", "--force", "-k", base});
    EXPECT_EQ(forced.exit_code, 0) << forced.out << forced.err;
    EXPECT_EQ(TempDir::read(base + ".kvd.bak"), damaged);
    // The three messages are found again although the header was wiped.
    EXPECT_TRUE(contains(forced.out, "repaired: ok, 3 messages")) << forced.out;
}

TEST_F(PelwixRepair, ARollbackJournalIsRefusedBeforeAnythingIsTouched) {
    std::string kvd = TempDir::read(base + ".kvd");
    dir.write("base.kvj", "journal");
    // Force is given on purpose: it permits overwriting a backup but must not override the refusal
    // over a journal.
    ToolResult r = run_pelwix({"repair", "-F", "-k", base});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "pelwix: " + base + ".kvj: a rollback journal is present")) << r.err;
    EXPECT_EQ(TempDir::read(base + ".kvd"), kvd);
    EXPECT_NE(access((base + ".kvd.bak").c_str(), F_OK), 0);
}

// A frame 10 bytes behind the header leaves a stretch too short for a free
// frame: the repair cannot make that sound and must not say it did.
TEST_F(PelwixRepair, EndsWithOneWhenTheRepairedBaseStillFailsTheCheck) {
    KvBaseBuilder b;
    // The filler and the moved end offset must be in place before the message is added, so that
    // its frame starts behind them. With a 256-byte header the frame begins at 266, leaving bytes
    // 256 to 265 unowned, as the report below says.
    b.data().resize(KV_BASE_SIZE + 10, 'x');
    b.base().foEnd = KV_BASE_SIZE + 10;
    b.add_msg("Joe", "All", "only", "body");
    b.write(base);
    patch(base + ".kvd", 0, std::string(KV_BASE_SIZE, '\0'));
    ToolResult r = run_pelwix({"repair", "-k", base});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(contains(r.out, base + ".kvd: check: bytes 256 to 265 belong to no frame")) << r.out;
    // The failed result still goes to standard output as part of the report, together with the way
    // back through the backup.
    EXPECT_TRUE(contains(r.out, "repaired, but the check still finds 1 problem; to restore the base as it was, copy " +
                                    base + ".kvd.bak over " + base + ".kvd"))
        << r.out;
}

TEST_F(PelwixRepair, WaitsForTheLockAndGivesUpWhileAnotherProcessHoldsIt) {
    // The lock is held by the test process while the toolbox runs as a child. run_pelwix waits for
    // that child to end, so the test finishes only because the tool stops waiting by itself.
    AreaHandle* area = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->pOps->lock_area(area), 0);
    ToolResult r = run_pelwix({"repair", "-k", base});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "locked by another process")) << r.err;
    // No backup may appear, which shows the lock is needed before the first file is written.
    EXPECT_NE(access((base + ".kvd.bak").c_str(), F_OK), 0);
    EXPECT_EQ(area->pOps->unlock_area(area), 0);
    EXPECT_EQ(area->pOps->close_area(area), 0);
}

TEST(PelwixRepairUsage, WrongUsageEndsWithTwo) {
    // Status 2 sets a wrong command line apart from the 1 that a refused or failed repair gives.
    // No base is created here, so the complaint must come from the arguments themselves.
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"repair", "base"}, "repair works on Korvel bases only; give -k"},
        {{"check", "-F", "-k", "base"}, "option -F belongs to repair only"},
        {{"repair", "-k"}, "repair needs one area"},
        {{"repair", "-k", "-s", "x", "base"}, "option -s belongs to post only"},
    };
    for (const auto& c : cases) {
        ToolResult r = run_pelwix(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.says;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
    ToolResult help = run_pelwix({"--help"});
    EXPECT_TRUE(contains(help.out, "repair -k BASE") && contains(help.out, "--force")) << help.out;
}

}  // namespace
