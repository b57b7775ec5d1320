// End to end: incremental scans with a state file. Every case runs the same
// steps twice, once with the state file and once without it (a full scan each
// time), and checks which messages the incremental run tested, and that it
// deleted and left exactly what the full scans did.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/kv_fixture.h"
#include "testutil/kv_write_util.h"
#include "tests/app/skelvane_run.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// One area "A" whose messages are told apart by their From names; the rule
// "f drop" deletes those whose name holds "drop".
struct Scene {
    TempDir dir;
    bool korvel;
    bool with_state;
    std::string rules = "f drop\n";
    std::string area_path;
    int next_sdm_number = 1;

    Scene(bool is_korvel, bool state) : korvel(is_korvel), with_state(state) {
        area_path = dir.file(korvel ? "bases/A" : "msg/A");
        fs::create_directories(korvel ? fs::path(area_path).parent_path() : fs::path(area_path));
        write_config();
    }
    std::string state_file() const { return dir.file("state"); }
    void write_config() const {
        dir.write("korvel.cfg", "EchoArea A " + area_path + (korvel ? " -$\n" : "\n"));
        dir.write("skelvane.cfg", "logfile " + dir.file("skel.log") + "\nkorvelcfg " + dir.file("korvel.cfg") + "\n" +
                                      (with_state ? "statefile " + state_file() + "\n" : "") + "area *\n" + rules +
                                      "end\n");
    }
    // Appends messages: the next *.MSG numbers, or new Korvel messages.
    void add(const Names& names) {
        if (!korvel) {
            for (const std::string& name : names)
                dir.write("msg/A/" + std::to_string(next_sdm_number++) + ".msg", stored_msg(name, "All", "s", "text\r"));
            return;
        }
        start_pelwix();
        AreaHandle* area = open_area(area_path.c_str(), AREA_OPEN_CREATE_IF_NEEDED, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr) << last_error;
        for (const std::string& name : names) {
            KvTestMsg m{kv_make_header(name, "All", "s"), "", "text\r"};
            ASSERT_TRUE(create_msg(area, 0, m)) << last_error;
        }
        ASSERT_EQ(area->pOps->close_area(area), 0);
    }
    // Replaces the area with a fresh one holding `names`, numbered (and,
    // in a Korvel base, given uids) from 1 again.
    void rebuild(const Names& names) {
        if (korvel) {
            for (const char* ext : {".kvd", ".kvi", ".kvj"}) fs::remove(area_path + ext);
        } else {
            fs::remove_all(area_path);
            fs::create_directories(area_path);
            next_sdm_number = 1;
        }
        add(names);
    }
    // The From names the area holds, in message order.
    Names held() const {
        start_pelwix();
        Names out;
        AreaHandle* area = open_area(area_path.c_str(), AREA_OPEN_READ_ONLY, korvel ? AREA_TYPE_KORVEL : AREA_TYPE_SDM);
        if (!area) return {"<cannot open>"};
        for (uint32_t n = 1; n <= area->dwHighMsg; ++n) {
            MsgHandle* msg = area->pOps->open_msg(area, OPEN_READ, n);
            if (!msg) continue;
            MsgHeader hdr{};
            if (area->pOps->read_msg(msg, &hdr, 0, 0, nullptr, 0, nullptr) >= 0) out.push_back(hdr.achFrom);
            area->pOps->close_msg(msg);
        }
        area->pOps->close_area(area);
        return out;
    }
};

// What one run did, read from its own log.
struct Outcome {
    int exit_code = -1;
    long tested = -1;       // the summary's count of tested messages
    std::set<std::string> matched;  // From names of the messages a rule matched
    std::string errors;     // its error lines, stamps taken out
    std::string log;
};

Outcome run(Scene& s, const Names& args = {}) {
    fs::remove(s.dir.file("skel.log"));
    Names argv = {"-q", "-C" + s.dir.file("skelvane.cfg")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = run_skelvane(s.dir, argv);
    Outcome o;
    o.exit_code = r.exit_code;
    o.log = without_stamps(TempDir::read(s.dir.file("skel.log")));
    std::smatch m;
    if (std::regex_search(o.log, m, std::regex(R"(Summary: \d+ areas, (\d+) messages)"))) o.tested = std::stol(m[1]);
    static const std::regex found(R"(Found '([^']*)' in From:)");
    for (std::sregex_iterator it(o.log.begin(), o.log.end(), found), end; it != end; ++it) o.matched.insert((*it)[1]);
    std::istringstream lines(o.log);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("! ", 0) == 0) o.errors += line + "\n";
    return o;
}

struct Case {
    const char* name;
    bool korvel;
    Names first;                          // the area before the first run
    std::function<void(Scene&)> change;   // made between the first run and the checked one
    Names args;                           // of the checked run
    long tested;                          // messages the checked run tests with the state file
    std::set<std::string> matched;        // what a rule matched in the checked run (both scenes)
    Names held;                           // the area after the checked run (both scenes)
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case CASES[] = {
    // Only the new messages are read; the old drop2 went in the first run.
    {"NewMessagesMsgFolder", false, {"k1", "drop2", "k3"}, [](Scene& s) { s.add({"k4", "drop5", "k6"}); }, {}, 3,
     {"drop5"}, {"k1", "k3", "k4", "k6"}},
    {"NewMessagesKorvel", true, {"k1", "drop2", "k3"}, [](Scene& s) { s.add({"k4", "drop5", "k6"}); }, {}, 3,
     {"drop5"}, {"k1", "k3", "k4", "k6"}},
    // Nothing new at all: nothing is read.
    {"NothingNewKorvel", true, {"k1", "drop2", "k3"}, [](Scene&) {}, {}, 0, {}, {"k1", "k3"}},
    // The deleted top number is given to the next message of a *.MSG folder.
    {"TopNumberReusedMsgFolder", false, {"k1", "drop2"},
     [](Scene& s) {
         s.next_sdm_number = 2;
         s.add({"drop3"});
     },
     {}, 1, {"drop3"}, {"k1"}},
    // A new rule reaches back into the old messages.
    {"ChangedRuleKorvel", true, {"k1", "spam2", "drop3"},
     [](Scene& s) {
         s.rules = "f drop\nf spam\n";
         s.write_config();
         s.add({"k4"});
     },
     {}, 3, {"spam2"}, {"k1", "k4"}},
    {"ChangedRuleMsgFolder", false, {"k1", "spam2", "drop3"},
     [](Scene& s) {
         s.rules = "f drop\nfc spam\n";
         s.write_config();
     },
     {}, 2, {"spam2"}, {"k1"}},
    // Renumbered: the highest number is now below the saved one.
    {"RenumberedMsgFolder", false, {"k1", "k2", "k3", "k4", "k5", "k6"},
     [](Scene& s) { s.rebuild({"k1", "drop2", "k3"}); }, {}, 3, {"drop2"}, {"k1", "k3"}},
    // An older copy put back: its uids end below the saved one, and drop2,
    // deleted since, is back.
    {"RestoredKorvelBase", true, {"k1", "drop2", "k3", "k4", "k5"},
     [](Scene& s) { s.rebuild({"k1", "drop2", "k3"}); }, {}, 3, {"drop2"}, {"k1", "k3"}},
    // -A scans everything and writes the state afresh.
    {"RefreshKorvel", true, {"k1", "drop2", "k3"}, [](Scene& s) { s.add({"drop4"}); }, {"-A"}, 3, {"drop4"},
     {"k1", "k3"}},
    {"RefreshMsgFolder", false, {"k1", "drop2", "k3"}, [](Scene& s) { s.add({"k4"}); }, {"-A"}, 3, {},
     {"k1", "k3", "k4"}},
    // -N uses the state: only the new messages are tested, and nothing deleted.
    {"NoDeleteKorvel", true, {"k1", "drop2"}, [](Scene& s) { s.add({"drop3", "k4"}); }, {"-N"}, 2, {"drop3"},
     {"k1", "drop3", "k4"}},
    {"NoDeleteMsgFolder", false, {"k1", "drop2"}, [](Scene& s) { s.add({"drop3", "k4"}); }, {"-N"}, 2, {"drop3"},
     {"k1", "drop3", "k4"}},
};

class IncrementalScan : public ::testing::TestWithParam<Case> {};

TEST_P(IncrementalScan, TestsOnlyWhatAFullScanWouldJudgeDifferently) {
    const Case& c = GetParam();
    Scene incremental(c.korvel, true), full(c.korvel, false);
    for (Scene* s : {&incremental, &full}) {
        s->add(c.first);
        ASSERT_EQ(run(*s).exit_code, 0);
        c.change(*s);
    }
    ASSERT_TRUE(fs::exists(incremental.state_file()));
    const std::string state_before = TempDir::read(incremental.state_file());

    const Outcome inc = run(incremental, c.args);
    const Outcome ref = run(full, c.args);
    EXPECT_EQ(inc.exit_code, 0) << inc.log;
    EXPECT_EQ(inc.errors, "");
    EXPECT_EQ(inc.tested, c.tested) << inc.log;
    EXPECT_EQ(inc.matched, c.matched) << inc.log;
    EXPECT_EQ(ref.matched, c.matched) << ref.log;
    EXPECT_EQ(incremental.held(), c.held);
    EXPECT_EQ(full.held(), c.held);

    const bool no_delete = std::find(c.args.begin(), c.args.end(), "-N") != c.args.end();
    if (no_delete) {
        EXPECT_EQ(TempDir::read(incremental.state_file()), state_before) << "-N wrote the state";
        // The messages -N looked at are still new to a real run.
        const Outcome real = run(incremental);
        EXPECT_EQ(real.tested, c.tested) << real.log;
        EXPECT_EQ(real.matched, c.matched);
    } else {
        // The state now covers everything: a run without news tests nothing.
        const Outcome again = run(incremental);
        EXPECT_EQ(again.exit_code, 0) << again.log;
        EXPECT_EQ(again.tested, 0) << again.log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IncrementalScan, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A state file that cannot be used: one error line, a full scan, and a sound
// state written for the next run.
TEST(IncrementalScanState, DamagedStateFileMeansFullScans) {
    struct Damage {
        const char* content;
        const char* reason;
    };
    const Damage damages[] = {
        {"garbage\n", "not a state file"},
        {"", "the file is empty"},
        {"skelvane state 1\nA 5\n", "line 2 is damaged"},
        {"skelvane state 1\nA 99999999999 0123456789abcdef\n", "line 2 is damaged"},
        {"skelvane state 1\nA 1 0123456789ABCDEF\n", "line 2 is damaged"},
        {"skelvane state 1\nA 1 0123456789abcdef\na 1 0123456789abcdef\n", "line 3 is damaged"},
        {"skelvane state 1\nA 1 0123456789abcdef extra\n", "line 2 is damaged"},
        {"skelvane state 1\n\xff\x01\n", "line 2 is damaged"},
    };
    for (bool korvel : {false, true}) {
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(korvel ? "korvel: " : "*.msg: ") + d.reason);
            Scene s(korvel, true);
            s.add({"k1", "drop2"});
            ASSERT_EQ(run(s).exit_code, 0);
            s.dir.write("state", d.content);
            s.add({"drop3", "k4"});
            const Outcome o = run(s);
            EXPECT_EQ(o.exit_code, 2) << o.log;
            EXPECT_EQ(o.errors, "! SKEL Error reading state file " + s.state_file() + ": " + d.reason +
                                    "; every area is scanned in full\n");
            EXPECT_EQ(o.tested, 3) << o.log;
            EXPECT_EQ(o.matched, std::set<std::string>{"drop3"});
            EXPECT_EQ(s.held(), (Names{"k1", "k4"}));
            const Outcome again = run(s);
            EXPECT_EQ(again.exit_code, 0) << again.log;
            EXPECT_EQ(again.tested, 0) << again.log;
        }
    }
}

// A scan that wrote an error line does not move its area's mark: the next
// run reads those messages again.
TEST(IncrementalScanState, FailedScanKeepsTheOldState) {
    Scene s(true, true);
    // The base built anew each time, with uids from 1; `broken` (a message
    // number, 0 for none) gets a wrong frame id: the chain breaks there.
    auto build = [&s](const Names& names, size_t broken) {
        for (const char* ext : {".kvd", ".kvi", ".kvj"}) fs::remove(s.area_path + ext);
        KvBaseBuilder b;
        for (const std::string& name : names) b.add_msg(name, "All", "s", "text\r");
        if (broken) {
            KvFrame f = b.frame(b.msg_frames()[broken - 1]);
            f.dwFrameId = 0x12345678;
            b.set_frame(b.msg_frames()[broken - 1], f);
        }
        b.write(s.area_path);
    };
    build({"k1"}, 0);
    ASSERT_EQ(run(s).exit_code, 0);
    const std::string state_before = TempDir::read(s.state_file());
    build({"k1", "k2", "drop3", "k4", "k5"}, 4);
    const Outcome failed = run(s);
    EXPECT_EQ(failed.exit_code, 2) << failed.log;
    EXPECT_NE(failed.errors.find("is damaged"), std::string::npos) << failed.log;
    EXPECT_EQ(TempDir::read(s.state_file()), state_before);

    // Mended (drop3 went in the failed run): everything after k1 is read again.
    build({"k1", "k2", "k4", "k5"}, 0);
    const Outcome next = run(s);
    EXPECT_EQ(next.exit_code, 0) << next.log;
    EXPECT_EQ(next.tested, 3) << next.log;
    EXPECT_EQ(run(s).tested, 0);
}

// The state file is replaced, never written through: a link in its place
// stays pointing where it did, and what it points to is untouched.
TEST(IncrementalScanState, StateFileIsReplacedNotWrittenThrough) {
    Scene s(false, true);
    const std::string target = s.dir.write("elsewhere", "do not touch\n");
    fs::create_symlink(target, s.state_file());
    s.add({"k1"});
    const Outcome o = run(s);
    EXPECT_EQ(TempDir::read(target), "do not touch\n");
    EXPECT_FALSE(fs::is_symlink(s.state_file()));
    EXPECT_EQ(TempDir::read(s.state_file()).rfind("skelvane state 1\nA 1 ", 0), 0u);
    // The link pointed at a file that is not a state file: reported once.
    EXPECT_EQ(o.exit_code, 2);
}

}  // namespace
