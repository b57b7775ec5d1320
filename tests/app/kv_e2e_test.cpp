// End to end: the built skelvane filtering Korvel bases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pelwix/korvel/korvel.h"
#include "pelwix/korvel/kv_check.h"
#include "pelwix/sys_file.h"
#include "testutil/kv_fixture.h"
#include "testutil/lock_holder.h"
#include "testutil/run_program.h"
#include "testutil/run_split.h"

namespace {

using Lines = std::vector<std::string>;

struct Msg {
    std::string to, from, subject, body;
};

// The lines of `text` that contain `part`, each from the position of `part` on.
Lines lines_with(const std::string& text, const std::string& part) {
    Lines out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        size_t p = line.find(part);
        if (p != std::string::npos) out.push_back(line.substr(p));
        at = end + 1;
    }
    return out;
}

// The base header alone, without reading the whole data file.
KvBase base_on_disk(const std::string& path) {
    KvBase base{};
    uint8_t raw[KV_BASE_SIZE];
    FILE* f = std::fopen((path + ".kvd").c_str(), "rb");
    if (f && std::fread(raw, 1, sizeof raw, f) == sizeof raw) {
        decode_base(raw, base);
    } else {
        ADD_FAILURE() << "no base header in " << path;
    }
    if (f) std::fclose(f);
    return base;
}

// The stored bytes of a message (header, control information, body), which a
// deletion of other messages must leave alone.
std::string stored_message(const std::vector<uint8_t>& data, uint32_t fo) {
    KvFrame f{};
    decode_frame(data.data() + fo, f);
    return std::string(data.begin() + fo + KV_FRAME_SIZE, data.begin() + fo + KV_FRAME_SIZE + f.cbMsg);
}

class KvEndToEnd : public KvTest {
protected:
    // Writes the base "<dir>/<name>" with `msgs`, remembering frames and, for
    // `survivors`, the stored bytes.
    void make_base(const std::string& name, const std::vector<Msg>& msgs, bool remember = true) {
        KvBaseBuilder b;
        for (size_t i = 0; i < msgs.size(); ++i) {
            KvFixtureMsg m;
            m.hdr = kv_make_header(msgs[i].from, msgs[i].to, msgs[i].subject);
            m.hdr.dsWritten = {0x5A6F, 0x6000};
            m.hdr.dwAttr = (i % 3 == 0) ? ATTR_RECEIVED : 0;
            std::snprintf(m.hdr.achFtscDate, sizeof m.hdr.achFtscDate, "15 Mar 24  12:00:00");
            m.ctrl = std::string("\x01MSGID: 1:2/3 ") + std::to_string(i) + std::string("\0", 1);
            m.body = msgs[i].body;
            m.spare = uint32_t(i % 4) * 8;
            b.add_msg(m);
        }
        b.write(base_path(name));
        frames = b.msg_frames();
        if (!remember) return;
        std::vector<uint8_t> data = kv_read_bytes(base_path(name) + ".kvd");
        stored.clear();
        for (uint32_t fo : frames) stored.push_back(stored_message(data, fo));
    }

    // Configuration with one area block for every tag and the given rules;
    // `areas` are "TAG path" pairs of Korvel bases.
    void write_config(const std::string& rules, const Lines& areas) {
        std::string korvel;
        for (const std::string& a : areas) korvel += "EchoArea " + a + " -$\n";
        dir.write("korvel.cfg", korvel);
        dir.write("skelvane.cfg", "logfile " + dir.file("skel.log") + "\nkorvelcfg " + dir.file("korvel.cfg") +
                                      "\narea *\n" + rules + "end\n");
    }

    ProgramResult run(const Lines& extra = {}) {
        Lines argv{skelvane_path(), "-C" + dir.file("skelvane.cfg")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv, dir.path());
    }
    std::string log() { return TempDir::read(dir.file("skel.log")); }

    // Message numbers (1-based, as built) of the messages the base still holds,
    // after checking that each reads back exactly as stored.
    std::vector<int> survivors(const std::string& name) {
        std::vector<uint8_t> data = kv_read_bytes(base_path(name) + ".kvd");
        std::vector<int> out;
        AreaHandle* area = open_area(base_path(name).c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        if (area == nullptr) {
            ADD_FAILURE() << "base does not open: " << last_error;
            return out;
        }
        for (uint32_t n = 1; n <= area->dwNumMsg; ++n) {
            MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, n);
            if (msg == nullptr) {
                ADD_FAILURE() << "message " << n << " does not open: " << last_error;
                continue;
            }
            uint32_t fo = kv_msg(msg)->foRead;
            size_t built = std::find(frames.begin(), frames.end(), fo) - frames.begin();
            if (built == frames.size()) {
                ADD_FAILURE() << "message " << n << " in an unknown frame";
            } else {
                EXPECT_EQ(stored_message(data, fo), stored[built]) << "message " << built + 1;
                out.push_back(int(built + 1));
            }
            area->pOps->close_msg(msg);
        }
        area->pOps->close_area(area);
        return out;
    }

    std::vector<uint32_t> frames;
    std::vector<std::string> stored;
};

const std::vector<Msg> MIXED = {
    {"John", "Ann", "hello", "Just a note.\r"},                                   // 1 stays
    {"Spammer Joe", "X", "deal", "Nothing here.\r"},                              // 2 To
    {"Bob", "Y", "cheap", "Please BUY NOW while it lasts.\r"},                    // 3 body
    {"Bob", "Ann", "re: origin", "Text\r * Origin: Evil BBS (1:2/3)\rmore\r * Origin: Good BBS (1:2/4)\r"},  // 4 stays
    {"Ann", "Bob", "hi", "Text\r * Origin: Evil BBS (1:2/5)\r"},                  // 5 origin
    {"Ann", "Bob", "buy", "buy later, not now\r"},                                // 6 stays
    {"SPAMMER", "Z", "again", "x\r"},                                             // 7 To
    {"All", "Ann", "last but one", "fine\r"},                                     // 8 stays
    {"the spammer", "Q", "bye", "y\r"},                                           // 9 To, the last message
};
const char* const MIXED_RULES = "t spammer\nb buy now\no Evil BBS\n";

TEST_F(KvEndToEnd, DeletesWhatMatchesLogsItAndLeavesAConsistentBase) {
    make_base("mixed", MIXED);
    write_config(MIXED_RULES, {"KV.MIXED " + base_path("mixed")});
    ProgramResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.output;

    // Two matches in a row are logged with the same number: the second moved
    // into the place of the first.
    EXPECT_EQ(lines_with(log(), "Deleted"), (Lines{
        "Deleted #2 - Found 'Spammer Joe' in To:",
        "Deleted #2 - Found 'buy now' in body",
        "Deleted #3 - Found 'Evil BBS' in origin",
        "Deleted #4 - Found 'SPAMMER' in To:",
        "Deleted #5 - Found 'the spammer' in To:",
    }));
    EXPECT_EQ(lines_with(log(), "Scanning"), Lines{"Scanning " + base_path("mixed") + " (KV.MIXED)"});
    EXPECT_EQ(lines_with(log(), "end ("), Lines{"end (0)"});
    EXPECT_EQ(lines_with(r.output, "Deleted").size(), 5u) << "the console shows the same lines";

    EXPECT_EQ(survivors("mixed"), (std::vector<int>{1, 4, 6, 8}));
    EXPECT_EQ(kv_check_base(base_path("mixed").c_str()), Lines{});
    KvBase base = kv_read_base(base_path("mixed"));
    EXPECT_EQ(base.dwNumMsg, 4u);
    EXPECT_EQ(base.foLast, frames[7]);
    EXPECT_EQ(kv_read_index(base_path("mixed"))[3].foFrame, frames[7]);

    // A second run finds nothing more and changes nothing.
    std::vector<uint8_t> data = kv_read_bytes(base_path("mixed") + ".kvd");
    r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_with(log(), "Deleted").size(), 5u);
    EXPECT_EQ(kv_read_bytes(base_path("mixed") + ".kvd"), data);
}

TEST_F(KvEndToEnd, NoDeleteModeLogsTheSameMatchesAndChangesNothing) {
    make_base("mixed", MIXED);
    write_config(MIXED_RULES, {"KV.MIXED " + base_path("mixed")});
    std::vector<uint8_t> data = kv_read_bytes(base_path("mixed") + ".kvd");
    std::vector<uint8_t> index = kv_read_bytes(base_path("mixed") + ".kvi");
    ProgramResult r = run({"-N"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(lines_with(log(), "Running in no-delete mode").size(), 1u);
    EXPECT_EQ(lines_with(log(), "Deleted"), (Lines{
        "Deleted #2 - Found 'Spammer Joe' in To:",
        "Deleted #3 - Found 'buy now' in body",
        "Deleted #5 - Found 'Evil BBS' in origin",
        "Deleted #7 - Found 'SPAMMER' in To:",
        "Deleted #9 - Found 'the spammer' in To:",
    }));
    EXPECT_EQ(kv_read_bytes(base_path("mixed") + ".kvd"), data);
    EXPECT_EQ(kv_read_bytes(base_path("mixed") + ".kvi"), index);
}

TEST_F(KvEndToEnd, ABaseLockedByAnotherProcessIsReportedAndSkipped) {
    make_base("other", MIXED);  // scanned second, normally
    std::vector<uint32_t> other_frames = frames;
    make_base("locked", MIXED);
    write_config(MIXED_RULES, {"KV.LOCKED " + base_path("locked"), "KV.OTHER " + base_path("other")});
    std::vector<uint8_t> data = kv_read_bytes(base_path("locked") + ".kvd");
    std::vector<uint8_t> index = kv_read_bytes(base_path("locked") + ".kvi");

    LockHolder holder(base_path("locked") + ".kvd");
    ASSERT_TRUE(holder.locked());
    auto start = std::chrono::steady_clock::now();
    ProgramResult r = run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_GE(seconds, 4.0) << "five attempts, a second apart";

    EXPECT_EQ(lines_with(log(), "Error locking").size(), 1u) << log();
    EXPECT_NE(lines_with(log(), "Error locking")[0].find(base_path("locked")), std::string::npos);
    EXPECT_EQ(kv_read_bytes(base_path("locked") + ".kvd"), data);
    EXPECT_EQ(kv_read_bytes(base_path("locked") + ".kvi"), index);
    // The scan went on with the next area.
    EXPECT_EQ(lines_with(log(), "Deleted").size(), 5u);
    frames = other_frames;
    EXPECT_EQ(kv_check_base(base_path("other").c_str()), Lines{});
    EXPECT_EQ(kv_read_base(base_path("other")).dwNumMsg, 4u);
}

// Starts skelvane without waiting for it; its output goes to /dev/null.
pid_t spawn(const Lines& argv, const std::string& cwd) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

TEST_F(KvEndToEnd, AStopSignalEndsTheScanBetweenTwoMessages) {
    const int count = 60000;
    std::vector<Msg> msgs;
    for (int i = 0; i < count; ++i) {
        msgs.push_back({"n" + std::to_string(i), "f", "s", i % 2 ? "keep me\r" : "drop me\r"});
    }
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        make_base("big", msgs, false);
        write_config("b drop\n", {"KV.BIG " + base_path("big")});
        std::remove(dir.file("skel.log").c_str());

        pid_t pid = spawn({skelvane_path(), "-C" + dir.file("skelvane.cfg")}, dir.path());
        ASSERT_GT(pid, 0);
        // Signal once the first deletion is logged: the scan is under way.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lines_with(log(), "Deleted").empty() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::string text = log();
        EXPECT_EQ(lines_with(text, "Ctrl-c pressed").size(), 1u);
        EXPECT_EQ(lines_with(text, "end ("), Lines{"end (1)"});

        // Deleted are exactly the first k messages that match, each logged.
        size_t k = lines_with(text, "Deleted").size();
        EXPECT_GT(k, 0u);
        EXPECT_LT(k, size_t(count / 2)) << "the scan stopped early";
        EXPECT_EQ(kv_check_base(base_path("big").c_str()), Lines{});
        EXPECT_EQ(base_on_disk(base_path("big")).dwNumMsg, uint32_t(count - k));
        std::vector<KvIndexRec> index = kv_read_index(base_path("big"));
        ASSERT_GE(index.size(), count - k);
        // Message i (0-based) has uid i + 1; the first k even ones are gone.
        for (size_t n = 0; n < count - k; ++n) {
            size_t i = n < k ? 2 * n + 1 : n + k;
            if (index[n].uidMsg != i + 1) {
                ADD_FAILURE() << "record " << n + 1 << " has uid " << index[n].uidMsg << ", expected " << i + 1;
                break;
            }
        }
    }
}

// A run killed with SIGKILL at a random moment of its deletions: the next
// open rolls the area's lock session back whole, and a second run then makes
// every deletion without a single error.
TEST_F(KvEndToEnd, AKilledRunIsRolledBackAndTheNextRunFinishesTheJob) {
    const int count = 60000;
    std::vector<Msg> msgs;
    for (int i = 0; i < count; ++i) msgs.push_back({"n" + std::to_string(i), "f", "s", i % 3 ? "keep me\r" : "drop me\r"});
    make_base("big", msgs, false);
    write_config("b drop\n", {"KV.BIG " + base_path("big")});

    pid_t pid = spawn({skelvane_path(), "-C" + dir.file("skelvane.cfg")}, dir.path());
    ASSERT_GT(pid, 0);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Well into the run, with background spills of its session already made:
    // its journal is there, and a thousand deletions later the batch that
    // made it has reached the base.
    const std::string journal = base_path("big") + ".kvj";
    auto deleted = [&]() { return lines_with(log(), "Deleted").size(); };
    while ((deleted() < 4000 || !file_exists(journal.c_str())) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const size_t later = deleted() + 1000;
    while (deleted() < later && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::remove(dir.file("skel.log").c_str());
    ProgramResult r = run();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::string text = log();
    EXPECT_EQ(lines_with(text, "Error").size(), 0u) << text;
    // The killed run's deletions were undone, so this run makes all of them,
    // and the log says why they appear twice.
    EXPECT_EQ(lines_with(text, "Area KV.BIG: the changes of an interrupted run were rolled back").size(), 1u) << text;
    EXPECT_EQ(lines_with(text, "Deleted").size(), size_t((count + 2) / 3));
    EXPECT_EQ(kv_check_base(base_path("big").c_str()), Lines{});
    EXPECT_FALSE(file_exists((base_path("big") + ".kvj").c_str()));
    AreaHandle* area = open_area(base_path("big").c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->dwNumMsg, uint32_t(count - (count + 2) / 3));
    char body[16];
    for (uint32_t n = 1; n <= area->dwNumMsg; n += 997) {
        MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, n);
        ASSERT_NE(msg, nullptr);
        int32_t got = area->pOps->read_msg(msg, nullptr, 0, sizeof body, reinterpret_cast<uint8_t*>(body), 0, nullptr);
        EXPECT_EQ(std::string(body, size_t(std::max(got, 0))), "keep me\r");
        area->pOps->close_msg(msg);
    }
    area->pOps->close_area(area);
}

// An area whose deletions cannot be committed (here: writes beyond a file
// size limit fail) says so in the log; the deletions are rolled back, and the
// next run makes them again on a sound base.
TEST_F(KvEndToEnd, DeletionsThatCannotBeCommittedAreReportedAndRolledBack) {
    const int count = 40;
    std::vector<Msg> msgs;
    for (int i = 0; i < count; ++i) msgs.push_back({"n" + std::to_string(i), "f", "s", (i % 4 ? "keep " : "drop ") + std::string(4000, 'x') + "\r"});
    make_base("full", msgs);
    write_config("b drop\n", {"KV.FULL " + base_path("full")});
    const std::vector<uint8_t> before = kv_read_bytes(base_path("full") + ".kvd");
    ASSERT_GT(before.size(), 120000u);

    SplitRun setup;
    setup.cwd = dir.path();
    setup.file_size_limit = 64 * 1024;  // room for the log, not for the base's far frames
    SplitResult r = run_program_split({skelvane_path(), "-C" + dir.file("skelvane.cfg")}, setup);
    EXPECT_EQ(r.term_signal, 0) << r.err;
    std::string text = log();
    EXPECT_EQ(lines_with(text, "Deleted").size(), size_t(count / 4)) << text;
    // One line with the reason; nothing counts as deleted.
    Lines failed = lines_with(text, "Error writing korvel area " + base_path("full") + ": ");
    ASSERT_EQ(failed.size(), 1u) << text;
    const std::string undone = "; its deletions of this run were undone";
    EXPECT_EQ(failed[0].substr(failed[0].size() - undone.size()), undone) << text;
    EXPECT_NE(text.find(" 0 deleted, 1 errors"), std::string::npos) << text;
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(kv_read_bytes(base_path("full") + ".kvd"), before);

    std::remove(dir.file("skel.log").c_str());
    ProgramResult again = run();
    EXPECT_EQ(again.exit_code, 0) << again.output;
    text = log();
    EXPECT_EQ(lines_with(text, "Error").size(), 0u) << text;
    EXPECT_EQ(lines_with(text, "Deleted").size(), size_t(count / 4)) << text;
    EXPECT_EQ(kv_check_base(base_path("full").c_str()), Lines{});
    EXPECT_FALSE(file_exists((base_path("full") + ".kvj").c_str()));
    std::vector<int> kept;
    for (int i = 1; i <= count; ++i)
        if ((i - 1) % 4) kept.push_back(i);
    EXPECT_EQ(survivors("full"), kept);
}

// A deletion the base refuses as damaged ends the deletions in that area
// with one line that says what to do, not one error line per match.
TEST_F(KvEndToEnd, ADamagedBaseGetsOneLineNamingRepair) {
    KvBaseBuilder b;
    for (int i = 0; i < 9; ++i) b.add_msg("x", "y", "z", "drop\r");
    KvFrame f = b.frame(b.msg_frames()[3]);
    f.dwFrameId = 0x12345678;  // message 4: the deletion of 3 cannot relink it
    b.set_frame(b.msg_frames()[3], f);
    b.write(base_path("bad"));
    write_config("b drop\n", {"KV.BAD " + base_path("bad")});
    ProgramResult r = run();
    EXPECT_EQ(r.exit_code, 2) << r.output;
    std::string text = log();
    Lines repair = lines_with(text, "pelwix repair");
    ASSERT_EQ(repair.size(), 1u) << text;
    // Messages 1 and 2 went, so 3 was number 1 when it was refused.
    EXPECT_EQ(repair[0], "pelwix repair -k " + base_path("bad") + "' (msg #1: damaged or unreadable file)");
    EXPECT_NE(text.find("KV.BAD is damaged"), std::string::npos) << text;
    EXPECT_EQ(lines_with(text, "Error deleting").size(), 0u) << text;
    EXPECT_EQ(lines_with(text, "Deleted").size(), 3u) << text;  // messages 1 and 2, and the refused 3
    EXPECT_EQ(lines_with(text, "Summary:"), Lines{"Summary: 1 areas, 3 messages, 2 deleted, 1 errors"});
}

// Damaged bases: the damage is found and named in one line (the run ends
// with 2), what lies before it is filtered, and nothing crashes (the tests
// also run under the sanitizers).
TEST_F(KvEndToEnd, DamagedBasesNeverCrashTheScan) {
    struct Case {
        const char* what;
        void (*damage)(KvBaseBuilder&);
        bool found = true;  // the damage shows while the area is scanned
    } cases[] = {
        {"wrong frame id", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[2]); f.dwFrameId = 0x12345678; b.set_frame(b.msg_frames()[2], f); }},
        {"next link past foEnd", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[2]); f.foNextFrame = 0x7FFFFFF0; b.set_frame(b.msg_frames()[2], f); }},
        {"prev link with the top bit set", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[3]); f.foPrevFrame = 0x80000100; b.set_frame(b.msg_frames()[3], f); }},
        {"free frame in the message chain", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[1]); f.wFrameType = FRAME_FREE; b.set_frame(b.msg_frames()[1], f); }},
        {"index shorter than the count", [](KvBaseBuilder& b) { b.index().resize(3); }},
        {"index names the base header", [](KvBaseBuilder& b) { b.index()[4].foFrame = 20; }},
        {"truncated data file", [](KvBaseBuilder& b) { b.data().resize(b.msg_frames()[5] + 100); }},
        {"lengths beyond the frame", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[6]); f.cbMsg = 0xFFFFFF00; f.cbCtrl = 0x10; b.set_frame(b.msg_frames()[6], f); }},
        {"control longer than the message", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[6]); f.cbCtrl = f.cbMsg + 5; b.set_frame(b.msg_frames()[6], f); }},
        // The frame the link leads to does not link back to the message before.
        {"chain loops back", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[7]); f.foNextFrame = b.msg_frames()[1]; b.set_frame(b.msg_frames()[7], f); }},
        {"count above the chain", [](KvBaseBuilder& b) { b.base().dwNumMsg = b.base().dwHighMsg = 12; b.base().uidNext = 20; b.index().resize(12, b.index()[8]); }},
    };
    std::vector<Msg> msgs;
    for (int i = 0; i < 9; ++i) msgs.push_back({"x", "y", "z", i % 2 ? "keep\r" : "drop\r"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvBaseBuilder b;
        for (const Msg& m : msgs) b.add_msg(m.from, m.to, m.subject, m.body);
        c.damage(b);
        b.write(base_path("bad"));
        write_config("b drop\n", {"KV.BAD " + base_path("bad")});
        ProgramResult r = run();
        EXPECT_EQ(r.term_signal, 0) << r.output;
        EXPECT_EQ(r.exit_code, c.found ? 2 : 0) << r.output;
        Lines errors = lines_with(r.output, "! ");
        ASSERT_EQ(errors.size(), c.found ? 1u : 0u) << r.output;
        if (!c.found) continue;
        EXPECT_TRUE(errors[0].find("is damaged, no more deletions there: run 'pelwix repair -k") != std::string::npos ||
                    errors[0].find("Error locking korvel area") != std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Assertion failed"), std::string::npos) << r.output;
        EXPECT_EQ(lines_with(r.output, "end (").size(), 1u) << r.output;
    }
}

}  // namespace
