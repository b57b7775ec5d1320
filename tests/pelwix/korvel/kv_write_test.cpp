// Writing Korvel messages: frame placement (end of file, first fit, reuse of
// the replaced frame), the stored header and index record, the limits of the
// body room, pieces above 64 KiB, rewriting in place, damaged chains that
// must be refused before anything is written through them, and writes that
// fail part way because the data file cannot grow.
#include <gtest/gtest.h>

#include <cstring>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "pelwix/korvel/kv_check.h"
#include "pelwix/korvel/korvel.h"
#include "testutil/kv_model_fixture.h"
#include "testutil/kv_write_util.h"
#include "testutil/temp_dir.h"

namespace {

const uint32_t HDR = MSG_HEADER_SIZE;

class KvWriteTest : public KvModelTest {
protected:
    // Messages whose frames have exactly the given room (cbFrame = dwTotal).
    void add_frames(std::initializer_list<uint32_t> totals) {
        for (uint32_t total : totals) {
            KvTestMsg m = make_test_msg(uint32_t(model.size()) + 1, 10, total - HDR - 10);
            ASSERT_TRUE(create_msg(area, 0, m)) << last_error;
            model.push_back(m);
        }
    }
    // Deletes message n through the driver table, as the filter does.
    void kill(uint32_t n) {
        ASSERT_EQ(area->pOps->kill_msg(area, n), 0) << last_error;
        model.erase(model.begin() + (n - 1));
    }
};

TEST_F(KvWriteTest, NewMessageInEmptyBaseIsCutFromTheEnd) {
    for (bool received : {false, true}) {
        SCOPED_TRACE(received ? "received" : "not received");
        KvBase before = read_base_file(base);
        KvTestMsg m = make_test_msg(received ? 7 : 8, 21, 300);
        ASSERT_TRUE(create_msg(area, 0, m)) << last_error;
        model.push_back(m);
        uint32_t total = HDR + 21 + 300;

        KvBase b = read_base_file(base);
        uint32_t fo = before.foEnd;
        EXPECT_EQ(b.foLast, fo);
        EXPECT_EQ(b.foFirst, 256u);
        EXPECT_EQ(b.foEnd, fo + 28 + total);
        EXPECT_EQ(file_bytes(kvd_path(base)).size(), b.foEnd);
        KvFrame f = read_frame_file(base, fo);
        EXPECT_EQ(f.cbFrame, total);
        EXPECT_EQ(f.cbMsg, total);
        EXPECT_EQ(f.cbCtrl, 21u);
        EXPECT_EQ(f.wFrameType, FRAME_MSG);
        EXPECT_EQ(f.foNextFrame, NULL_FRAME);

        // The stored header carries the uid in the last reply slot.
        std::string stored = file_bytes(kvd_path(base), fo + 28).substr(0, HDR);
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(stored.data());
        MsgUid uid = uint32_t(model.size());
        EXPECT_EQ(get_le32(raw) & ATTR_UID, ATTR_UID);
        EXPECT_EQ(get_le32(raw + 214), uid);

        KvIndexRec rec = read_index_file(base).at(model.size() - 1);
        EXPECT_EQ(rec.foFrame, fo);
        EXPECT_EQ(rec.uidMsg, uid);
        EXPECT_EQ(rec.dwHash, kv_hash(m.hdr.achTo) | (received ? KV_HASH_RECEIVED : 0));
    }
    expect_contents();
    expect_consistent();
}

TEST_F(KvWriteTest, FirstFitTakesTheWholeFrame) {
    add_frames({300, 800, 600, 400});
    KvBase b = read_base_file(base);
    uint32_t f300 = b.foFirst;
    uint32_t f800 = read_frame_file(base, f300).foNextFrame;
    uint32_t f600 = read_frame_file(base, f800).foNextFrame;
    for (int i = 0; i < 3; i++) kill(1);

    KvTestMsg m = make_test_msg(50, 12, 500 - HDR - 12);
    ASSERT_TRUE(create_msg(area, 0, m)) << last_error;
    model.push_back(m);

    b = read_base_file(base);
    EXPECT_EQ(b.foLast, f800);
    KvFrame f = read_frame_file(base, f800);
    EXPECT_EQ(f.cbFrame, 800u);
    EXPECT_EQ(f.cbMsg, 500u);
    EXPECT_EQ(f.wFrameType, FRAME_MSG);
    EXPECT_EQ(b.foFree, f300);
    EXPECT_EQ(b.foLastFree, f600);
    EXPECT_EQ(read_frame_file(base, f300).foNextFrame, f600);
    EXPECT_EQ(read_frame_file(base, f600).foPrevFrame, f300);
    expect_contents();
    expect_consistent();
}

TEST_F(KvWriteTest, ReplacementTakesThePlaceOfTheOldMessage) {
    struct Case {
        uint32_t n;
        uint32_t new_total;  // bytes of message data of the new copy
        bool same_frame;     // fits the old frame, which is the only free one
    };
    for (Case c : {Case{1, 500, true}, Case{2, 600, true}, Case{3, 400, true}, Case{1, 900, false},
                   Case{3, 2000, false}}) {
        SCOPED_TRACE("message " + std::to_string(c.n) + " new total " + std::to_string(c.new_total));
        TempDir d;
        std::string path = d.file("area");
        AreaHandle* a = open_area(path.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
        ASSERT_NE(a, nullptr);
        std::vector<KvTestMsg> msgs;
        for (uint32_t i = 0; i < 3; i++) {
            msgs.push_back(make_test_msg(i + 1, 30, 600 - HDR - 30));
            ASSERT_TRUE(create_msg(a, 0, msgs.back()));
        }
        uint32_t old_fo = read_index_file(path).at(c.n - 1).foFrame;
        uint32_t old_end = read_base_file(path).foEnd;

        KvTestMsg m = make_test_msg(90 + c.n, 40, c.new_total - HDR - 40);
        ASSERT_TRUE(create_msg(a, c.n, m)) << last_error;
        msgs[c.n - 1] = m;

        KvBase b = read_base_file(path);
        uint32_t new_fo = read_index_file(path).at(c.n - 1).foFrame;
        EXPECT_EQ(new_fo == old_fo, c.same_frame);
        EXPECT_EQ(b.foEnd == old_end, c.same_frame);
        EXPECT_EQ(b.foFree, c.same_frame ? NULL_FRAME : old_fo);
        if (c.n == 1) {
            EXPECT_EQ(b.foFirst, new_fo);
        }
        if (c.n == 3) {
            EXPECT_EQ(b.foLast, new_fo);
        }
        EXPECT_EQ(read_frame_file(path, new_fo).cbFrame, c.same_frame ? 600u : c.new_total);
        EXPECT_EQ(a->pOps->msgno_to_uid(a, c.n), c.n);  // the uid stays with the message
        for (uint32_t n = 1; n <= 3; n++) {
            KvTestMsg got;
            ASSERT_TRUE(read_back(a, n, got)) << n;
            EXPECT_TRUE(got == msgs[n - 1]) << n;
        }
        EXPECT_EQ(a->pOps->close_area(a), 0);
        auto problems = kv_check_base(path.c_str());
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
}

// Body writes stay inside the body room: text beyond the announced total is
// refused with ERR_BAD_ARG before anything is written (a failure, never a
// silent cut), and so is an append past the room's end, also after
// non-appending writes whose sum exceeds the room.
TEST_F(KvWriteTest, BodyWritesBeyondTheRoomAreRefused) {
    KvTestMsg m = make_test_msg(3, 5, 40);
    const uint8_t* text = reinterpret_cast<const uint8_t*>(m.body.data());
    std::string tail(100, 'Z');
    const uint8_t* z = reinterpret_cast<const uint8_t*>(tail.data());

    MsgHandle* h = area->pOps->open_msg(area, OPEN_CREATE, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(area->pOps->write_msg(h, 0, &m.hdr, text, 10, 40, 5,
                                    reinterpret_cast<const uint8_t*>(m.ctrl.data())), 0);
    for (int i = 1; i < 4; i++) ASSERT_EQ(area->pOps->write_msg(h, 1, nullptr, text + 10 * i, 10, 0, 0, nullptr), 0);
    EXPECT_EQ(kv_msg(h)->cbWritten, 40u);
    EXPECT_EQ(area->pOps->write_msg(h, 1, nullptr, z, 10, 0, 0, nullptr), -1);  // room is full
    EXPECT_EQ(last_error, ERR_BAD_ARG);
    EXPECT_EQ(kv_msg(h)->cbWritten, 40u);
    // Control information on a later call is ignored.
    EXPECT_EQ(area->pOps->write_msg(h, 1, nullptr, nullptr, 0, 0, 5, z), 0);
    ASSERT_EQ(area->pOps->close_msg(h), 0);
    model.push_back(m);

    // A second message, then a third written with more text than announced:
    // refused, nothing written, its number given back on close.
    add_frames({HDR + 10 + 50});
    // The frames behind the base header (whose uidNext the reservation moved).
    std::string data_before = file_bytes(kvd_path(base), KV_BASE_SIZE);
    KvTestMsg big = make_test_msg(4, 0, 30);
    h = area->pOps->open_msg(area, OPEN_CREATE, 0);
    ASSERT_NE(h, nullptr);
    std::string longer = big.body + std::string(70, 'Y');
    EXPECT_EQ(area->pOps->write_msg(h, 0, &big.hdr, reinterpret_cast<const uint8_t*>(longer.data()),
                                    uint32_t(longer.size()), 30, 0, nullptr), -1);
    EXPECT_EQ(last_error, ERR_BAD_ARG);
    ASSERT_EQ(area->pOps->close_msg(h), 0);
    EXPECT_EQ(file_bytes(kvd_path(base), KV_BASE_SIZE), data_before);
    expect_contents();

    // Rewrite the middle message in place with two non-appending writes whose
    // sum exceeds its room, then an append: refused, nothing lands behind the room.
    KvTestMsg mid = model[1];
    h = area->pOps->open_msg(area, OPEN_RW, 2);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(area->pOps->write_msg(h, 0, &mid.hdr, z, 40, 50, 0, nullptr), 0);
    ASSERT_EQ(area->pOps->write_msg(h, 0, nullptr, z, 40, 0, 0, nullptr), 0);
    EXPECT_EQ(kv_msg(h)->cbWritten, 80u);
    EXPECT_EQ(area->pOps->write_msg(h, 1, nullptr, z, 40, 0, 0, nullptr), -1);
    EXPECT_EQ(last_error, ERR_BAD_ARG);
    ASSERT_EQ(area->pOps->close_msg(h), 0);
    model[1].body.replace(0, 40, tail.substr(0, 40));
    expect_contents();
    expect_consistent();
}

// A caller that fills a text field to its last byte (strncpy from a packet)
// gets it stored cut and terminated, and the index hash is that of the name
// as stored, so the check finds nothing wrong.
TEST_F(KvWriteTest, FullWidthTextFieldsAreStoredTerminated) {
    KvTestMsg m = make_test_msg(5, 0, 20);
    std::memset(m.hdr.achFrom, 'F', sizeof m.hdr.achFrom);
    std::memset(m.hdr.achTo, 'T', sizeof m.hdr.achTo);
    std::memset(m.hdr.achSubject, 'S', sizeof m.hdr.achSubject);
    std::memset(m.hdr.achFtscDate, 'D', sizeof m.hdr.achFtscDate);
    ASSERT_TRUE(create_msg(area, 0, m)) << last_error;

    uint32_t fo = read_index_file(base)[0].foFrame;
    std::string stored = file_bytes(kvd_path(base), fo + KV_FRAME_SIZE).substr(0, MSG_HEADER_SIZE);
    EXPECT_EQ(stored.substr(4, 36), std::string(35, 'F') + '\0');
    EXPECT_EQ(stored.substr(40, 36), std::string(35, 'T') + '\0');
    EXPECT_EQ(stored.substr(76, 72), std::string(71, 'S') + '\0');
    EXPECT_EQ(stored.substr(218, 20), std::string(19, 'D') + '\0');
    uint32_t hash = kv_hash(std::string(35, 'T').c_str()) | ((m.hdr.dwAttr & ATTR_RECEIVED) ? KV_HASH_RECEIVED : 0);
    EXPECT_EQ(read_index_file(base)[0].dwHash, hash);

    terminate_text_fields(m.hdr);
    model.push_back(m);
    expect_contents();
    expect_consistent();
}

// Control information and bodies above 65,535 bytes are stored whole.
TEST_F(KvWriteTest, PiecesAbove64KiBAreWrittenInFull) {
    KvTestMsg m = make_test_msg(11, 70000, 200000);
    ASSERT_TRUE(create_msg(area, 0, m)) << last_error;
    model.push_back(m);
    KvTestMsg appended = make_test_msg(12, 10, 140000);
    MsgHandle* h = area->pOps->open_msg(area, OPEN_CREATE, 0);
    ASSERT_NE(h, nullptr);
    const uint8_t* body = reinterpret_cast<const uint8_t*>(appended.body.data());
    ASSERT_EQ(area->pOps->write_msg(h, 0, &appended.hdr, body, 70000, 140000, 10,
                                    reinterpret_cast<const uint8_t*>(appended.ctrl.data())), 0);
    ASSERT_EQ(area->pOps->write_msg(h, 1, nullptr, body + 70000, 70000, 0, 0, nullptr), 0);
    ASSERT_EQ(area->pOps->close_msg(h), 0);
    model.push_back(appended);
    expect_contents();
    expect_consistent();
}

// A frame cut from the end of the file owns its space on disk from the
// start (no hole), so the message data written after the frame is linked
// cannot run out of room.
TEST_F(KvWriteTest, NewFrameSpaceIsAllocatedWhenTheFrameIsCut) {
    KvTestMsg m = make_test_msg(13, 0, 0);
    MsgHandle* h = area->pOps->open_msg(area, OPEN_CREATE, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(area->pOps->write_msg(h, 0, &m.hdr, nullptr, 0, 4u << 20, 0, nullptr), 0);
    ASSERT_EQ(area->pOps->close_msg(h), 0);
    struct stat st {};
    ASSERT_EQ(stat(kvd_path(base).c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), read_base_file(base).foEnd);
    EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size) - 4096);
}

TEST_F(KvWriteTest, RewriteInPlaceMustFitTheStoredMessage) {
    add_frames({600});
    KvTestMsg m = model[0];
    std::string before = file_bytes(kvd_path(base), 256);

    MsgHandle* h = area->pOps->open_msg(area, OPEN_RW, 1);
    ASSERT_NE(h, nullptr);
    std::string text(600 - HDR - 10 + 1, 'x');
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text.data());
    EXPECT_EQ(area->pOps->write_msg(h, 0, &m.hdr, t, uint32_t(text.size()), uint32_t(text.size()), 10,
                                    reinterpret_cast<const uint8_t*>(m.ctrl.data())), -1);
    EXPECT_EQ(last_error, ERR_TOO_BIG);
    EXPECT_EQ(file_bytes(kvd_path(base), 256), before);

    // One byte less fits; the frame keeps its lengths and control room.
    m.hdr.dwAttr ^= ATTR_RECEIVED;
    std::string ctrl(4, 'c');
    EXPECT_EQ(area->pOps->write_msg(h, 0, &m.hdr, t, uint32_t(text.size() - 1), uint32_t(text.size() - 1), 4,
                                    reinterpret_cast<const uint8_t*>(ctrl.data())), 0);
    ASSERT_EQ(area->pOps->close_msg(h), 0);
    KvFrame f = read_frame_file(base, read_base_file(base).foFirst);
    EXPECT_EQ(f.cbMsg, 600u);
    EXPECT_EQ(f.cbCtrl, 10u);
    model[0].hdr = m.hdr;
    // A control length that leaves out the NUL gets the NUL stored behind it.
    model[0].ctrl.replace(0, 5, ctrl + '\0');
    model[0].body = text.substr(0, text.size() - 1);
    expect_contents();
    expect_consistent();
}

// Damage to the chains is found before anything is written through them:
// the write fails with ERR_BAD_FILE and frames and index keep their bytes.
TEST_F(KvWriteTest, DamagedChainsAreRefusedBeforeAnyLinkIsWritten) {
    struct Case {
        const char* what;
        uint32_t n;  // 0: new message, else the message replaced
        std::function<void(const std::string&, const std::vector<uint32_t>&)> damage;
    };
    auto set_next = [](const std::string& p, uint32_t fo, uint32_t link) {
        KvFrame f = read_frame_file(p, fo);
        f.foNextFrame = link;
        write_frame_file(p, fo, f);
    };
    auto set_prev = [](const std::string& p, uint32_t fo, uint32_t link) {
        KvFrame f = read_frame_file(p, fo);
        f.foPrevFrame = link;
        write_frame_file(p, fo, f);
    };
    // Frames: fr[0..3] messages 1-4, fr[4] and fr[5] free (in chain order).
    std::vector<Case> cases = {
        {"last frame has a successor", 0, [&](auto& p, auto& fr) { set_next(p, fr[3], fr[0]); }},
        {"first anchor set, last anchor empty", 0,
         [](auto& p, auto&) {
             KvBase b = read_base_file(p);
             b.foLast = NULL_FRAME;
             write_base_file(p, b);
         }},
        {"predecessor does not link to the replaced frame", 3,
         [&](auto& p, auto& fr) { set_next(p, fr[1], fr[3]); }},
        {"successor does not link back", 2, [&](auto& p, auto& fr) { set_prev(p, fr[2], fr[0]); }},
        {"replaced frame without predecessor is not the first", 2,
         [&](auto& p, auto& fr) { set_prev(p, fr[1], NULL_FRAME); }},
        {"replaced frame without successor is not the last", 2,
         [&](auto& p, auto& fr) { set_next(p, fr[1], NULL_FRAME); }},
        {"predecessor link below the base header", 2, [&](auto& p, auto& fr) { set_prev(p, fr[1], 100); }},
        {"neighbour is a free frame", 4, [&](auto& p, auto& fr) { set_prev(p, fr[3], fr[4]); }},
        {"free frame with a wrong back link", 0, [&](auto& p, auto& fr) { set_prev(p, fr[5], fr[0]); }},
        {"free frame linking to itself", 0, [&](auto& p, auto& fr) { set_next(p, fr[4], fr[4]); }},
        {"free frame reaching beyond the end of the file", 0,
         [&](auto& p, auto& fr) {
             KvFrame f = read_frame_file(p, fr[4]);
             f.cbFrame = 1u << 20;
             write_frame_file(p, fr[4], f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        std::string path = d.file("area");
        AreaHandle* a = open_area(path.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
        ASSERT_NE(a, nullptr);
        for (uint32_t i = 0; i < 6; i++) ASSERT_TRUE(create_msg(a, 0, make_test_msg(i, 8, 100 + 10 * i)));
        std::vector<uint32_t> fr;
        for (const KvIndexRec& r : read_index_file(path)) fr.push_back(r.foFrame);
        ASSERT_EQ(a->pOps->kill_msg(a, 5), 0);
        ASSERT_EQ(a->pOps->kill_msg(a, 5), 0);

        MsgHandle* h = a->pOps->open_msg(a, OPEN_CREATE, c.n);
        ASSERT_NE(h, nullptr) << last_error;
        c.damage(path, fr);
        std::string frames = file_bytes(kvd_path(path), 256);
        std::string index = file_bytes(kvi_path(path));

        // Larger than every free frame, so the search walks the whole free chain.
        KvTestMsg m = make_test_msg(77, 8, 400);
        EXPECT_EQ(a->pOps->write_msg(h, 0, &m.hdr, reinterpret_cast<const uint8_t*>(m.body.data()), 400,
                                     400, 8, reinterpret_cast<const uint8_t*>(m.ctrl.data())), -1);
        EXPECT_EQ(last_error, ERR_BAD_FILE);
        EXPECT_EQ(file_bytes(kvd_path(path), 256), frames);
        EXPECT_EQ(file_bytes(kvi_path(path)), index);
        EXPECT_EQ(a->pOps->close_msg(h), 0);
        EXPECT_EQ(a->pOps->close_area(a), 0);
    }
}

// ---------------------------------------------------------------------------
// Writes that fail because the data file cannot grow. The write runs in a
// child process under a file-size limit; the parent then checks the base.

// Runs `op` in a child whose files cannot grow beyond `limit` bytes; returns
// the child's exit code (the op's own result), or -1 when it died.
int run_limited(rlim_t limit, const std::function<int()>& op) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails with EFBIG
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        _exit(op());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's exit codes.
constexpr int CHILD_OK = 0;
constexpr int CHILD_NO_DISK = 10;
constexpr int CHILD_OTHER = 20;

// A session that could be neither committed nor rolled back (the host
// refuses even the playback's writes beyond the limit): its journal stays.
constexpr int CHILD_UNSETTLED = 11;

int child_result(int rc) {
    if (rc == 0) return CHILD_OK;
    if (last_error == ERR_UNSETTLED) return CHILD_UNSETTLED;
    return last_error == ERR_NO_DISK ? CHILD_NO_DISK : CHILD_OTHER + last_error;
}

class KvWriteNoDiskTest : public KvWriteTest {
protected:
    void SetUp() override {
        KvWriteTest::SetUp();
        add_frames({500, 600, 700});
        ASSERT_EQ(area->pOps->close_area(area), 0);
        area = nullptr;
    }
    void reopen() {
        area = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr) << last_error;
    }
    rlim_t data_size() { return rlim_t(file_bytes(kvd_path(base)).size()); }
};

TEST_F(KvWriteNoDiskTest, NewMessageThatCannotGrowTheFileLeavesTheBaseAsItWas) {
    MsgUid next_uid = read_base_file(base).uidNext;
    std::string frames = file_bytes(kvd_path(base), KV_BASE_SIZE);
    KvTestMsg m = make_test_msg(40, 10, 400);
    int rc = run_limited(data_size() + 100, [&]() -> int {
        AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        if (!a) return CHILD_OTHER;
        MsgHandle* h = a->pOps->open_msg(a, OPEN_CREATE, 0);
        if (!h) return CHILD_OTHER;
        int r = child_result(a->pOps->write_msg(h, 0, &m.hdr, reinterpret_cast<const uint8_t*>(m.body.data()),
                                                400, 400, 10, reinterpret_cast<const uint8_t*>(m.ctrl.data())));
        if (a->pOps->close_msg(h) != 0 || a->pOps->close_area(a) != 0) return CHILD_OTHER;
        return r;
    });
    EXPECT_EQ(rc, CHILD_NO_DISK);
    EXPECT_EQ(file_bytes(kvd_path(base), KV_BASE_SIZE), frames);  // not even grown in part
    expect_consistent();
    reopen();
    expect_contents();
    // The reservation was withdrawn; its uid is not given back.
    EXPECT_EQ(area->pOps->get_next_uid(area), next_uid + 1);
    ASSERT_TRUE(create_msg(area, 0, m));
    model.push_back(m);
    expect_contents();
    expect_consistent();
}

// The replacement is written in one lock session: when the disk turns out
// full at its commit, the session is rolled back and the old message stays.
TEST_F(KvWriteNoDiskTest, ReplacementWithoutRoomKeepsTheOldMessage) {
    KvTestMsg m = make_test_msg(41, 10, 900);
    std::string before = file_bytes(kvd_path(base));
    int rc = run_limited(data_size() + 100, [&]() -> int {
        AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        if (!a) return CHILD_OTHER;
        MsgHandle* h = a->pOps->open_msg(a, OPEN_CREATE, 2);
        if (!h) return CHILD_OTHER;
        int r = child_result(a->pOps->write_msg(h, 0, &m.hdr, reinterpret_cast<const uint8_t*>(m.body.data()),
                                                900, 900, 10, reinterpret_cast<const uint8_t*>(m.ctrl.data())));
        // A later try on the same handle starts afresh and fails the same way.
        if (a->pOps->write_msg(h, 0, &m.hdr, nullptr, 0, 900, 10, nullptr) != -1 || last_error != ERR_NO_DISK)
            return CHILD_OTHER + 50;
        // Closing the unwritten handle gives the claimed message back.
        if (a->pOps->close_msg(h) != 0 || a->pOps->close_area(a) != 0) return CHILD_OTHER;
        return r;
    });
    EXPECT_EQ(rc, CHILD_NO_DISK);
    EXPECT_EQ(file_bytes(kvd_path(base)), before);
    expect_consistent();
    reopen();
    expect_contents();
}

TEST_F(KvWriteNoDiskTest, IndexThatCannotGrowRefusesTheNewMessage) {
    reopen();
    add_frames({300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300,
                300, 300, 300, 300});
    ASSERT_EQ(area->pOps->close_area(area), 0);
    area = nullptr;
    rlim_t index_size = file_bytes(kvi_path(base)).size();
    ASSERT_GT(index_size, KV_BASE_SIZE);
    int rc = run_limited(index_size, [&]() -> int {
        AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        if (!a) return CHILD_OTHER;
        MsgHandle* h = a->pOps->open_msg(a, OPEN_CREATE, 0);
        int r = child_result(h ? 0 : -1);
        if (h) a->pOps->close_msg(h);
        a->pOps->close_area(a);
        return r;
    });
    EXPECT_EQ(rc, CHILD_NO_DISK);
    expect_consistent();
    reopen();
    expect_contents();
}

// Every write of a creation can be made to fail by a limit placed below its
// offset (the host refuses writes at or beyond the limit). Whatever the
// failure point, the base must open afterwards, and every message the
// operation did not touch must still be found by its unique id and read back
// byte for byte.
TEST_F(KvWriteNoDiskTest, EveryFailurePointLeavesABaseThatOpensAndReads) {
    struct Op {
        const char* what;
        uint32_t n;          // message replaced, 0 for a new one
        uint32_t total;      // message data of the new copy
        uint32_t max_msg;    // purge limit set before (0: none)
    };
    const Op ops_list[] = {
        {"new message in a reused free frame", 0, 700, 0},
        {"new message cut from the end", 0, 1200, 0},
        {"replacement in a reused free frame", 3, 450, 0},
        {"replacement cut from the end", 1, 1500, 0},
        {"purge, then a new message", 0, 400, 3},
    };
    // Messages of 500, 700, 300, 300 and 300 bytes; the free chain holds
    // frames of 600 and 800 bytes.
    reopen();
    add_frames({300, 800, 300, 300});
    kill(2);
    kill(4);
    std::vector<MsgUid> uids;
    for (uint32_t n = 1; n <= model.size(); n++) uids.push_back(area->pOps->msgno_to_uid(area, n));
    ASSERT_EQ(area->pOps->close_area(area), 0);
    area = nullptr;
    std::string pristine_data = file_bytes(kvd_path(base));
    std::string pristine_index = file_bytes(kvi_path(base));

    // Limits below the header and index, inside each frame header (its links
    // and lengths), at the start of each message's data, and around the end.
    uint32_t end = uint32_t(pristine_data.size());
    std::vector<uint32_t> limits = {0, 100, 256, end - 1, end, end + 300, end + 1000};
    for (uint32_t fo = KV_BASE_SIZE; fo < end; fo += KV_FRAME_SIZE + read_frame_file(base, fo).cbFrame) {
        for (uint32_t at : {0u, 4u, 8u, 12u, 28u, 28u + HDR}) limits.push_back(fo + at);
    }

    for (const Op& op : ops_list) {
        for (uint32_t limit : limits) {
            SCOPED_TRACE(std::string(op.what) + ", limit " + std::to_string(limit));
            std::ofstream(kvd_path(base), std::ios::binary) << pristine_data;
            std::ofstream(kvi_path(base), std::ios::binary) << pristine_index;
            if (op.max_msg) {
                KvBase b = read_base_file(base);
                b.dwMaxMsg = op.max_msg;
                b.dwSkipMsg = 1;
                write_base_file(base, b);
            }
            KvTestMsg m = make_test_msg(500 + limit, 10, op.total - HDR - 10);
            int rc = run_limited(limit, [&]() -> int {
                AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
                if (!a) return CHILD_OTHER + last_error;
                MsgHandle* h = a->pOps->open_msg(a, OPEN_CREATE, op.n);
                int r = h ? child_result(a->pOps->write_msg(
                                h, 0, &m.hdr, reinterpret_cast<const uint8_t*>(m.body.data()),
                                uint32_t(m.body.size()), uint32_t(m.body.size()), 10,
                                reinterpret_cast<const uint8_t*>(m.ctrl.data())))
                          : child_result(-1);
                if (h) a->pOps->close_msg(h);
                a->pOps->close_area(a);
                return r;
            });
            ASSERT_GE(rc, 0) << "the writer died";
            ASSERT_TRUE(rc == CHILD_OK || rc == CHILD_NO_DISK || rc == CHILD_UNSETTLED) << "child result " << rc;
            // Only an unsettled session leaves its journal (a later lock of the
            // same child may have settled it); the next open rolls it back.
            if (std::filesystem::exists(base + ".kvj")) {
                EXPECT_EQ(rc, CHILD_UNSETTLED);
            }

            AreaHandle* a = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
            ASSERT_NE(a, nullptr) << last_error;
            for (size_t i = 0; i < uids.size(); i++) {
                bool touched = op.n == i + 1 || (op.max_msg && i > 0);
                uint32_t n = a->pOps->uid_to_msgno(a, uids[i], UID_EXACT);
                if (n == 0) {
                    EXPECT_TRUE(touched) << "message with uid " << uids[i] << " lost";
                    continue;
                }
                if (touched) continue;
                // Step the cursor away, so that the message is found through the index.
                MsgHandle* rewind = a->pOps->open_msg(a, OPEN_READ, 0);
                EXPECT_EQ(rewind, nullptr);
                KvTestMsg got;
                EXPECT_TRUE(read_back(a, n, got)) << "message with uid " << uids[i] << " error " << last_error;
                EXPECT_TRUE(got == model[i]) << "message with uid " << uids[i];
            }
            if (rc == CHILD_OK) {
                EXPECT_EQ(a->pOps->close_area(a), 0);
                auto problems = kv_check_base(base.c_str());
                EXPECT_TRUE(problems.empty()) << problems.front();
            } else {
                EXPECT_EQ(a->pOps->close_area(a), 0);
            }
        }
    }
}

}  // namespace
