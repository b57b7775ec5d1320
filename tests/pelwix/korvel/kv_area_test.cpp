// Korvel bases: creating, opening, validating and closing the file pair.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pelwix/drivers.h"
#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"
#include "testutil/kv_fixture.h"

namespace {

class KvAreaTest : public KvTest {};

// The 256 bytes of a new base's header, written out by hand.
std::vector<uint8_t> new_header_bytes(const std::string& path) {
    // Multi-byte fields are little-endian, so a 1 in the second byte of a field means 256.
    // Spelling out the bytes by offset, without going through KvBase, makes a shifted or resized
    // member fail the comparison. A name shorter than 80 bytes is followed by zeros.
    std::vector<uint8_t> want(KV_BASE_SIZE, 0);
    want[1] = 0x01;  // cbBase 256
    want[20] = 0x01;  // uidNext 1
    std::memcpy(want.data() + 24, path.data(), std::min<size_t>(path.size(), 80));
    want[121] = 0x01;  // foEnd 256
    want[130] = 0x1C;  // cbFrameHdr 28
    return want;
}

TEST_F(KvAreaTest, NewBaseIsExactlyTheHeaderAndAnEmptyIndex) {
    // The second path is longer than the 80-byte name field: cut, not terminated.
    for (const std::string& path : {base_path("echo"), base_path(std::string(90, 'n'))}) {
        SCOPED_TRACE(path);
        // The echo bit is split off from the type: it appears in fEcho, and wType keeps only the
        // driver's type.
        AreaHandle* area = kv_open_area(path.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL | AREA_TYPE_ECHO);
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(last_error, ERR_NONE);
        EXPECT_EQ(kv_read_bytes(path + ".kvd"), new_header_bytes(path));
        EXPECT_TRUE(std::filesystem::exists(path + ".kvi"));
        EXPECT_EQ(std::filesystem::file_size(path + ".kvi"), 0u);

        EXPECT_EQ(area->id, AREA_HANDLE_ID);
        EXPECT_EQ(area->cbSize, 36);
        EXPECT_EQ(area->wType, uint16_t(AREA_TYPE_KORVEL));
        EXPECT_EQ(area->fEcho, 1);
        EXPECT_EQ(area->dwNumMsg, 0u);
        EXPECT_EQ(area->dwCurMsg, 0u);
        EXPECT_EQ(area->cbMsgHeader, 238);
        EXPECT_EQ(area->fLocked, 0);
        ASSERT_NE(area->pOps, nullptr);
        // Because the table is copied for each area, one entry can be replaced for a single
        // handle, as the test of closing open messages does, while other areas keep the driver's
        // functions.
        EXPECT_NE(area->pOps, &kv_driver_ops);  // the area's own copy
        EXPECT_EQ(area->pOps->close_area, kv_driver_ops.close_area);
        Kvd* kvd = kvd_of(area);
        EXPECT_EQ(kvd->uidNext, 1u);
        EXPECT_EQ(kvd->foEnd, 256u);
        EXPECT_EQ(kvd->foNext, NULL_FRAME);
        EXPECT_EQ(area->pOps->close_area(area), 0);

        // Opening it again passes the header checks.
        area = kv_open_area(path.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr);
        // The echo flag comes from the caller's type argument and is not kept in the base: the
        // header bytes compared above are the same for a base without it.
        EXPECT_EQ(area->fEcho, 0);
        EXPECT_EQ(kvd_of(area)->foEnd, 256u);
        EXPECT_EQ(kvd_of(area)->uidNext, 1u);
        EXPECT_EQ(area->pOps->close_area(area), 0);
    }
}

// The values are set through the builder's header and must all arrive in the handle or its Kvd.
// The single free frame is both the first and the last of the free list.
TEST_F(KvAreaTest, OpenLoadsHeaderAndStartsBeforeTheFirstMessage) {
    KvBaseBuilder b;
    uint32_t first = b.add_msg("a", "b", "one", "body one");
    b.add_msg("a", "b", "two", "body two");
    b.add_free(100);
    b.base().dwHighWater = 1;
    b.base().dwMaxMsg = 50;
    b.base().wKeepDays = 7;
    b.base().dwSkipMsg = 0x00050003;  // only the low half counts
    b.write(base_path());

    AreaHandle* area = open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr);
    Kvd* kvd = kvd_of(area);
    EXPECT_EQ(area->dwNumMsg, 2u);
    EXPECT_EQ(area->dwHighMsg, 2u);
    EXPECT_EQ(area->dwHighWater, 1u);
    EXPECT_EQ(kvd->uidNext, 3u);
    EXPECT_EQ(kvd->foFirst, first);
    EXPECT_EQ(kvd->foLast, b.msg_frames()[1]);
    EXPECT_EQ(kvd->foFree, b.base().foFree);
    EXPECT_EQ(kvd->foLastFree, b.base().foFree);
    EXPECT_EQ(kvd->foEnd, b.base().foEnd);
    EXPECT_EQ(kvd->dwMaxMsg, 50u);
    EXPECT_EQ(kvd->wKeepDays, 7);
    EXPECT_EQ(kvd->wSkipMsg, 3);
    EXPECT_EQ(kvd->cbFrameHdr, 28);
    // The read position lies before the first message: next points at it, while current and
    // previous are empty.
    EXPECT_EQ(kvd->foNext, first);
    EXPECT_EQ(kvd->foPrev, NULL_FRAME);
    EXPECT_EQ(kvd->foCur, NULL_FRAME);
    EXPECT_EQ(kv_open_areas, area);
}

// One way to spoil a valid header. The function changes the builder's copy just before it is
// written to disk.
struct HeaderDamage {
    const char* name;
    void (*damage)(KvBase&);
};

TEST_F(KvAreaTest, DamagedHeaderIsRefused) {
    // Each entry is meant to break one rule, so related fields are adjusted to keep other checks
    // quiet. With 1000001 messages, uidNext is raised to 2000000 so that the count stays below it.
    // With foEnd at 200, foFirst and foLast move to 100 so that they do not lie beyond it.
    const HeaderDamage cases[] = {
        {"too many messages", [](KvBase& b) { b.dwNumMsg = b.dwHighMsg = 1000001; b.uidNext = 2000000; }},
        {"high differs from count", [](KvBase& b) { b.dwHighMsg = b.dwNumMsg + 1; }},
        {"count beyond next uid", [](KvBase& b) { b.uidNext = 0; }},
        {"foEnd 0", [](KvBase& b) { b.foEnd = 0; }},
        {"foEnd inside the header", [](KvBase& b) { b.foEnd = 200; b.foFirst = b.foLast = 100; }},
        {"cbBase 255", [](KvBase& b) { b.cbBase = 255; }},
        {"cbBase 1024", [](KvBase& b) { b.cbBase = 1024; }},
        {"foFirst beyond foEnd", [](KvBase& b) { b.foFirst = b.foEnd + 1; }},
        {"foLastFree beyond foEnd", [](KvBase& b) { b.foLastFree = b.foEnd + 28; }},
        {"foEnd negative", [](KvBase& b) { b.foEnd = 0x80000100u; }},
        {"frame header size below 28", [](KvBase& b) { b.cbFrameHdr = 20; }},
    };
    for (const HeaderDamage& c : cases) {
        SCOPED_TRACE(c.name);
        KvBaseBuilder b;
        b.add_msg("a", "b", "s", "text");
        b.add_msg("a", "b", "s", "text");
        c.damage(b.base());
        b.write(base_path());
        // Taken before either open, so the comparison below covers both the plain open and the
        // create-if-needed one.
        auto before = kv_read_bytes(base_path() + ".kvd");

        last_error = ERR_NONE;
        EXPECT_EQ(kv_open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL), nullptr);
        EXPECT_EQ(last_error, ERR_BAD_FILE);
        // Create-if-needed never replaces a base that is there but damaged.
        EXPECT_EQ(kv_open_area(base_path().c_str(), AREA_OPEN_CREATE_IF_NEEDED, AREA_TYPE_KORVEL), nullptr);
        EXPECT_EQ(last_error, ERR_BAD_FILE);
        EXPECT_EQ(kv_read_bytes(base_path() + ".kvd"), before);
        // Two messages have two index entries of 12 bytes each; a smaller size would mean that the
        // index was cut.
        EXPECT_EQ(std::filesystem::file_size(base_path() + ".kvi"), 24u);
    }
    // A refused open must not leave its half-built area in the list of open areas.
    EXPECT_EQ(kv_open_areas, nullptr);
}

TEST_F(KvAreaTest, ShortDataFileIsRefused) {
    KvBaseBuilder b;
    b.write(base_path());
    // One byte less than the 256-byte header.
    std::filesystem::resize_file(base_path() + ".kvd", 255);
    EXPECT_EQ(kv_open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL), nullptr);
    EXPECT_EQ(last_error, ERR_BAD_FILE);
}

// A header size of 512 is accepted, although 255 and 1024 are refused above. The size must survive
// a rewrite, since the file keeps its longer header, while the stored name is replaced by zeros.
TEST_F(KvAreaTest, LongerHeaderIsKeptAndRewrittenWithoutTheName) {
    KvBaseBuilder b;
    b.add_msg("a", "b", "s", "text");
    b.base().cbBase = 512;
    std::memcpy(b.base().achBaseName, "old name", 8);
    b.write(base_path());

    AreaHandle* area = kv_open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr);
    // set_high_water(0) runs a full exclusive section: re-read and rewrite.
    ASSERT_EQ(area->pOps->set_high_water(area, 0), 0);
    KvBase after = kv_read_base(base_path());
    EXPECT_EQ(after.cbBase, 512);
    EXPECT_EQ(after.dwNumMsg, 1u);
    EXPECT_EQ(after.foFirst, b.base().foFirst);
    const char zeros[KV_BASE_NAME_SIZE] = {};
    // Compares the whole field, because a string comparison would stop at the first zero and miss
    // leftovers of the old name behind it.
    EXPECT_EQ(std::memcmp(after.achBaseName, zeros, sizeof zeros), 0);
}

TEST_F(KvAreaTest, MissingFilesAndBadArguments) {
    const std::string path = base_path();
    last_error = ERR_NONE;
    EXPECT_EQ(kv_open_area(nullptr, AREA_OPEN_CREATE, AREA_TYPE_KORVEL), nullptr);
    EXPECT_EQ(last_error, ERR_BAD_ARG);

    EXPECT_EQ(kv_open_area(path.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL), nullptr);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    // A mode value outside the known ones does not create anything: with no base there it ends
    // like a plain open.
    EXPECT_EQ(kv_open_area(path.c_str(), AreaOpenMode(7), AREA_TYPE_KORVEL), nullptr);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(path + ".kvd"));

    // A path that leaves no room for its extension in a host path is refused
    // outright; one that just fits gets as far as the file system, which
    // refuses a name that long: the same code, with the system's reason.
    std::string too_long(KV_PATH_MAX - 4, 'p');
    EXPECT_EQ(kv_open_area(too_long.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL), nullptr);
    EXPECT_EQ(last_error, ERR_BAD_ARG);
    EXPECT_FALSE(kv_area_exists(too_long.c_str()));
    std::string fits(KV_PATH_MAX - 5, 'p');
    EXPECT_EQ(kv_open_area(fits.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL), nullptr);
    EXPECT_EQ(last_error, ERR_BAD_ARG);
    EXPECT_EQ(last_os_error, ENAMETOOLONG);
}

// A plain create does not keep what is there: the old frames are cut off behind the new header,
// and the index is emptied.
TEST_F(KvAreaTest, CreateReplacesAnExistingBase) {
    KvBaseBuilder b;
    b.add_msg("a", "b", "s", "text");
    b.write(base_path());
    AreaHandle* area = kv_open_area(base_path().c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->dwNumMsg, 0u);
    EXPECT_EQ(kv_read_bytes(base_path() + ".kvd"), new_header_bytes(base_path()));
    EXPECT_EQ(std::filesystem::file_size(base_path() + ".kvi"), 0u);
}

// A create is durable: the header is written and the files cut before
// both files and their directory are synced; a sync that fails fails the
// create (with the system's reason), and files it made are removed.
TEST_F(KvAreaTest, CreateSyncsFilesAndDirectoryAndReportsAFailedSync) {
    // The base is written first because canonical() throws for a file that does not exist, and the
    // resolved paths are needed to match those in the trace.
    KvBaseBuilder b;
    b.add_msg("a", "b", "s", "text");
    b.write(base_path());
    const std::string data = std::filesystem::canonical(base_path() + ".kvd").string();
    const std::string index = std::filesystem::canonical(base_path() + ".kvi").string();
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    sys_trace_start();
    AreaHandle* area = kv_open_area(base_path().c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
    std::vector<SysTraceEvent> trace = sys_trace_stop();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->pOps->close_area(area), 0);
    std::vector<std::string> seen;
    // Turns each event into a short word pair, so that the whole sequence can be compared at once.
    // An unexpected operation or path still gets an entry and makes the comparison fail.
    for (const SysTraceEvent& e : trace) {
        const char* what = e.op == SYS_OP_WRITE    ? "write "
                           : e.op == SYS_OP_LENGTH ? "length "
                           : e.op == SYS_OP_SYNC   ? "sync "
                           : e.op == SYS_OP_OPEN   ? "open "
                                                   : "other ";
        seen.push_back(what + std::string(e.path == data ? "data" : e.path == index ? "index" : e.path == folder ? "folder" : e.path));
    }
    // Opened without truncation (a creating open of each file is traced).
    const std::vector<std::string> want = {"open data",  "open index", "write data",  "length data",
                                           "length index", "sync data", "sync index", "sync folder"};
    // The order matters. Contents and lengths must be final before the files are synced, and the
    // directory comes last, because syncing a file does not by itself make its new name durable.
    EXPECT_EQ(seen, want);

    for (unsigned kind : {unsigned(SYS_OP_SYNC), unsigned(SYS_OP_WRITE)}) {
        SCOPED_TRACE(kind == SYS_OP_SYNC ? "sync fails" : "write fails");
        // A base that was not there before, so both files are made by this create and must be gone
        // after it fails.
        const std::string fresh = base_path("fresh");
        // The number picks which call fails. Syncs run data, index, folder, so the third is the
        // directory's. The first write is the header's.
        sys_fault_fail(kind == SYS_OP_SYNC ? 3 : 1, EIO, kind);  // the directory's sync; the header
        EXPECT_EQ(kv_open_area(fresh.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL), nullptr);
        sys_fault_fail(0, 0);
        EXPECT_EQ(last_error, ERR_IO);
        EXPECT_EQ(last_os_error, EIO);
        EXPECT_FALSE(std::filesystem::exists(fresh + ".kvd"));
        EXPECT_FALSE(std::filesystem::exists(fresh + ".kvi"));
    }
}

// The pair is treated as one unit. Half a base with content is refused, since creating the other
// half would pass off damage as a new, empty base.
TEST_F(KvAreaTest, CreateIfNeededOpensCreatesOrRefusesAHalfBase) {
    // Neither file: created.
    AreaHandle* area = kv_open_area(base_path().c_str(), AREA_OPEN_CREATE_IF_NEEDED, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->pOps->close_area(area), 0);

    // Both files: opened as they are.
    KvBaseBuilder b;
    b.add_msg("a", "b", "s", "text");
    b.write(base_path());
    area = kv_open_area(base_path().c_str(), AREA_OPEN_CREATE_IF_NEEDED, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->dwNumMsg, 1u);
    EXPECT_EQ(area->pOps->close_area(area), 0);

    // Only one of the pair: the survivor is left alone.
    for (const char* missing : {".kvi", ".kvd"}) {
        SCOPED_TRACE(missing);
        // Writes both files anew, so that each round starts from a whole base before one half is
        // removed.
        b.write(base_path());
        std::filesystem::remove(base_path() + missing);
        const std::string kept = base_path() + (std::string(missing) == ".kvi" ? ".kvd" : ".kvi");
        auto before = kv_read_bytes(kept);
        EXPECT_FALSE(kv_area_exists(base_path().c_str()));
        EXPECT_EQ(kv_open_area(base_path().c_str(), AREA_OPEN_CREATE_IF_NEEDED, AREA_TYPE_KORVEL), nullptr);
        EXPECT_EQ(last_error, ERR_BAD_FILE);
        EXPECT_EQ(kv_read_bytes(kept), before);
        EXPECT_FALSE(std::filesystem::exists(base_path() + missing));
    }
}

// What a creation killed before its header left (a data file too short for
// the header, an empty index, or one of them missing) is made afresh; with
// more in either file it is left as it is.
TEST_F(KvAreaTest, CreateIfNeededRemakesACutOffCreation) {
    // A data size of 100 is below the 256 bytes of a header and counts as a cut-off creation. With
    // 256 bytes the file is kept, even though its content is no valid header.
    const struct {
        const char* name;
        int data, index;  // file sizes; -1: no file
        bool journal;
        bool made;
    } cases[] = {
        {"both empty", 0, 0, false, true},
        {"header cut short", 100, 0, false, true},
        {"empty data file alone", 0, -1, false, true},
        {"empty index alone", -1, 0, false, true},
        // A torn journal (not even its header) protects nothing and goes.
        {"torn journal beside", 0, 0, true, true},
        {"index not empty", 0, 24, false, false},
        {"a whole header's bytes", 256, 0, false, false},
    };
    const std::string path = base_path();
    // The fill characters differ from anything a new header would hold throughout, so a file that
    // was rewritten cannot pass for one left alone.
    auto put = [](const std::string& file, int size, char fill) {
        std::ofstream(file, std::ios::binary) << std::string(size_t(size), fill);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files from the previous case would change the outcome of this one; removing a file that
        // is not there is no error.
        for (const char* ext : {".kvd", ".kvi", ".kvj"}) std::filesystem::remove(path + ext);
        if (c.data >= 0) put(path + ".kvd", c.data, 'x');
        if (c.index >= 0) put(path + ".kvi", c.index, 'y');
        if (c.journal) put(path + ".kvj", 10, 'z');
        AreaHandle* area = kv_open_area(path.c_str(), AREA_OPEN_CREATE_IF_NEEDED, AREA_TYPE_KORVEL);
        ASSERT_EQ(area != nullptr, c.made) << error_text(last_error);
        if (area) {
            EXPECT_EQ(area->pOps->close_area(area), 0);
            // Nothing of the old filling may remain: the result must equal a base created from
            // scratch.
            EXPECT_EQ(kv_read_bytes(path + ".kvd"), new_header_bytes(path));
            EXPECT_EQ(std::filesystem::file_size(path + ".kvi"), 0u);
            continue;
        }
        // After a refusal, a file that was missing must still be missing, and one that was there
        // must keep its bytes.
        EXPECT_EQ(std::filesystem::exists(path + ".kvd"), c.data >= 0);
        if (c.data >= 0) {
            EXPECT_EQ(kv_read_bytes(path + ".kvd"), std::vector<uint8_t>(size_t(c.data), 'x'));
        }
        if (c.index >= 0) {
            EXPECT_EQ(std::filesystem::file_size(path + ".kvi"), size_t(c.index));
        }
        if (c.journal) {
            EXPECT_EQ(std::filesystem::file_size(path + ".kvj"), 10u);
        }
    }
}

// The driver's own function and the library's call by area type must agree. A null path counts as
// no base.
TEST_F(KvAreaTest, AreaExistsNeedsBothFiles) {
    EXPECT_FALSE(kv_area_exists(base_path().c_str()));
    EXPECT_FALSE(kv_area_exists(nullptr));
    KvBaseBuilder().write(base_path());
    EXPECT_TRUE(kv_area_exists(base_path().c_str()));
    EXPECT_TRUE(area_exists(AREA_TYPE_KORVEL, base_path().c_str()));
    std::filesystem::remove(base_path() + ".kvi");
    EXPECT_FALSE(kv_area_exists(base_path().c_str()));
}

// Allocation hook that fails from the n-th call on.
int allocs_left = 0;
// With allocs_left at 2, the first two calls get memory and the third gets null. The count then
// goes negative, so later calls fail too until it is set again.
void* failing_alloc(uint16_t size) { return allocs_left-- > 0 ? std::malloc(size) : nullptr; }

// An open takes four allocations, so failing after 0, 1, 2 and 3 of them covers each step. If the
// open gains or loses an allocation, both the loop's limit and the count below it must change.
TEST_F(KvAreaTest, AllocationFailureLeavesNothingBehind) {
    KvBaseBuilder().write(base_path());
    for (int ok_allocs = 0; ok_allocs < 4; ok_allocs++) {
        ApiInit init{};
        init.wVersion = 1;
        init.pfnAlloc = failing_alloc;
        open_api(init);
        allocs_left = ok_allocs;
        EXPECT_EQ(kv_open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL), nullptr);
        EXPECT_EQ(last_error, ERR_NO_MEMORY);
    }
    // The hook is still installed, now with just enough calls for one open. Success here shows
    // that the failed attempts left nothing that blocks the base.
    allocs_left = 4;
    AreaHandle* area = kv_open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->pOps->close_area(area), 0);
}

TEST_F(KvAreaTest, CloseRemovesTheAreaFromTheOpenList) {
    for (const char* name : {"a", "b", "c"}) KvBaseBuilder().write(base_path(name));
    AreaHandle* a = kv_open_area(base_path("a").c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    AreaHandle* b = kv_open_area(base_path("b").c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    AreaHandle* c = kv_open_area(base_path("c").c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_TRUE(a && b && c);
    // Each open puts its area at the head, so the list now runs c, b, a.
    EXPECT_EQ(kv_open_areas, c);  // newest first
    EXPECT_EQ(kvd_of(c)->pNextArea, b);

    // Removing b must join c to a. Removing the head c must then move kv_open_areas itself, which
    // is a different path through the unlinking.
    EXPECT_EQ(close_area(b), 0);  // from the middle
    EXPECT_EQ(kvd_of(c)->pNextArea, a);
    EXPECT_EQ(close_area(c), 0);  // the head
    EXPECT_EQ(kv_open_areas, a);

    EXPECT_EQ(close_area(nullptr), -1);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    // Area a is still open at this point, so this closes a real entry.
    kv_close_all();
    EXPECT_EQ(kv_open_areas, nullptr);
}

// Stand-in for the message driver's close: unlinks the handle as the real
// one does and fails for handles marked with a zero id word's high half.
int closes = 0;
int16_t fake_close_msg(MsgHandle* msg) {
    Kvd* kvd = kvd_of(msg->pArea);
    if (msg->id != MSG_HANDLE_ID)
        return -1;
    closes++;
    msg->id = 0;
    // The handle must leave the list here, or the next look at the list's head would find the same
    // message again.
    kvd->pFirstMsg = kv_msg(msg)->pNextMsg;  // always the head in these tests
    kv_msg(msg)->pNextMsg = nullptr;
    return 0;
}

// A Korvel area closes its open messages itself and is refused only when one of them will not
// close, unlike a *.MSG area, which does not close under an open message.
TEST_F(KvAreaTest, CloseClosesOpenMessagesFirst) {
    KvBaseBuilder().write(base_path());
    AreaHandle* area = kv_open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr);
    // Changes only this area's copy of the table.
    area->pOps->close_msg = fake_close_msg;

    KvMsg m1{}, m2{};
    for (KvMsg* m : {&m1, &m2}) {
        m->pArea = area;
        m->id = MSG_HANDLE_ID;
        // Each message is put at the head, so m2 comes before m1 and is closed first.
        m->pNextMsg = kvd_of(area)->pFirstMsg;
        kvd_of(area)->pFirstMsg = m;
    }
    m1.id = 1;  // the older one cannot be closed
    closes = 0;
    EXPECT_EQ(close_area(area), -1);
    EXPECT_EQ(last_error, ERR_STILL_OPEN);
    // m2 was closed before m1 failed and stays closed. A refused close can therefore leave the
    // area open with fewer messages than before.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(area->id, AREA_HANDLE_ID);  // still open
    EXPECT_EQ(kv_open_areas, area);

    m1.id = MSG_HANDLE_ID;
    EXPECT_EQ(close_area(area), 0);
    // The second attempt closes only m1, which brings the total to two; m2 is not closed again.
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(kv_open_areas, nullptr);
}

}  // namespace
