// End to end: what a run reports when things go wrong, in the lines, the
// summary and the exit status, each checked against what the files hold.
// One table of runs: damaged and read-only areas, a full disk, a missing or
// locked base, an unknown tag, a run after a killed one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pelwix/sys_fault.h"
#include "testutil/kv_fixture.h"
#include "testutil/lock_holder.h"
#include "testutil/run_as.h"
#include "testutil/run_in_child.h"
#include "testutil/run_program.h"
#include "tests/app/skelvane_run.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Ten messages in every area; 2, 4 and 9 match the rule "b drop".
constexpr int MESSAGES = 10;
bool drops(int i) { return i == 2 || i == 4 || i == 9; }

struct Area {
    std::string tag, path;
    bool korvel;
};

// How the run is made.
enum class How {
    as_we_are,
    as_reader,  // as a user for whom file permissions count (nobody, when we are root)
    full_disk,  // skelvane's code in a child whose writes fail with ENOSPC, as on a full disk
};

// The scratch folder of one case: areas, configuration, log.
struct Scene {
    TempDir dir;
    std::vector<Area> areas;
    std::unique_ptr<LockHolder> lock;
    std::map<std::string, std::string> before;  // every area file's bytes before the run
    long messages_before = -1;

    Scene() {
        chmod(dir.path().c_str(), 0755);
        fs::create_directory(dir.file("log"));
        chmod(dir.file("log").c_str(), 0777);
    }
    std::string log() const { return TempDir::read(dir.file("log/skel.log")); }

    Area& add(const std::string& tag, bool korvel) {
        areas.push_back({tag, dir.file(korvel ? "bases/" + tag : "msg/" + tag), korvel});
        fs::create_directories(fs::path(areas.back().path).parent_path());
        return areas.back();
    }
    // A Korvel base of ten messages; `damage` may change it before it is written.
    void add_korvel(const std::string& tag, const std::function<void(KvBaseBuilder&)>& damage = nullptr) {
        const Area& a = add(tag, true);
        KvBaseBuilder b;
        for (int i = 1; i <= MESSAGES; ++i) b.add_msg("n" + std::to_string(i), "All", "s", drops(i) ? "drop\r" : "keep\r");
        if (damage) damage(b);
        b.write(a.path);
    }
    // A *.MSG folder of ten messages, without the numbers in `gaps`.
    void add_msg_folder(const std::string& tag, const std::vector<int>& gaps = {}) {
        const Area& a = add(tag, false);
        fs::create_directories(a.path);
        for (int i = 1; i <= MESSAGES; ++i) {
            if (std::find(gaps.begin(), gaps.end(), i) != gaps.end()) continue;
            dir.write("msg/" + tag + "/" + std::to_string(i) + ".msg",
                      stored_msg("n" + std::to_string(i), "All", "s", drops(i) ? "drop\r" : "keep\r"));
        }
    }
    void write_config(const std::string& extra_korvel_lines = "") const {
        std::string korvel;
        for (const Area& a : areas) korvel += "EchoArea " + a.tag + " " + a.path + (a.korvel ? " -$\n" : "\n");
        dir.write("korvel.cfg", korvel + extra_korvel_lines);
        dir.write("skelvane.cfg", "logfile " + dir.file("log/skel.log") + "\nkorvelcfg " + dir.file("korvel.cfg") +
                                      "\narea *\nb drop\nend\n");
    }

    // The files of every area, by name.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const Area& a : areas) {
            if (a.korvel) {
                for (const char* ext : {".kvd", ".kvi", ".kvj"})
                    if (fs::exists(a.path + ext)) out[a.path + ext] = TempDir::read(a.path + ext);
            } else if (fs::is_directory(a.path)) {
                for (const auto& e : fs::directory_iterator(a.path)) out[e.path()] = TempDir::read(e.path());
            }
        }
        return out;
    }
    // The messages the areas hold: the base header's count, or the files.
    long messages() const {
        long n = 0;
        for (const Area& a : areas) {
            if (a.korvel && fs::exists(a.path + ".kvd")) {
                n += long(kv_read_base(a.path).dwNumMsg);
            } else if (!a.korvel && fs::is_directory(a.path)) {
                for (const auto& e : fs::directory_iterator(a.path)) n += e.path().extension() == ".msg";
            }
        }
        return n;
    }
    // The state a run is measured against.
    void take_snapshot() {
        before = files();
        messages_before = messages();
    }
    void make_read_only() const {
        for (const Area& a : areas) {
            const std::string folder = a.korvel ? fs::path(a.path).parent_path().string() : a.path;
            for (const auto& e : fs::directory_iterator(folder)) chmod(e.path().c_str(), 0444);
            chmod(folder.c_str(), 0555);
        }
    }
    // Undoes make_read_only, so that the folder can be removed.
    ~Scene() {
        for (const Area& a : areas) chmod((a.korvel ? fs::path(a.path).parent_path().string() : a.path).c_str(), 0755);
    }
};

struct Case {
    const char* name;
    std::function<void(Scene&)> setup;
    Lines args;
    How how;
    // The error lines and the rollback lines of the run, without stamps;
    // "{0}" stands for the first area's path.
    Lines lines;
    int exit_code;
    int areas_scanned;
    int deleted;  // the summary's count; a real run's must be what left the areas
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Wrong frame id in message 6: the message chain is broken there.
void break_chain(KvBaseBuilder& b) {
    KvFrame f = b.frame(b.msg_frames()[5]);
    f.dwFrameId = 0x12345678;
    b.set_frame(b.msg_frames()[5], f);
}

// A run of skelvane killed while writing the area's deletions: its journal stays.
void killed_run(Scene& s) {
    s.take_snapshot();
    ProgramResult r = run_skelvane_in_child({"-C" + s.dir.file("skelvane.cfg")}, s.dir.path(), [] { sys_fault_arm(3); });
    ASSERT_EQ(r.exit_code, SYS_FAULT_EXIT) << r.output;
    ASSERT_TRUE(fs::exists(s.areas[0].path + ".kvj")) << "the killed run left no journal";
    std::remove(s.dir.file("log/skel.log").c_str());
}

const std::string DAMAGED =
    "! SKEL Area KV.A is damaged, no more deletions there: run 'pelwix repair -k {0}' (msg #";

const Case CASES[] = {
    {"BrokenChainDryRun", [](Scene& s) { s.add_korvel("KV.A", break_chain); }, {"-N"}, How::as_we_are,
     {DAMAGED + "6: damaged or unreadable file)"}, 2, 1, 2},
    // Messages 2 and 4 are deleted first, so message 6 is number 4 by then.
    {"BrokenChainRealRun", [](Scene& s) { s.add_korvel("KV.A", break_chain); }, {}, How::as_we_are,
     {DAMAGED + "4: damaged or unreadable file)"}, 2, 1, 2},
    {"GapInMsgFolderIsNoDamage", [](Scene& s) { s.add_msg_folder("MSG.A", {3, 7}); }, {}, How::as_we_are, {}, 0, 1, 3},
    {"ReadOnlyMsgFolder", [](Scene& s) { s.add_msg_folder("MSG.A"); s.make_read_only(); }, {}, How::as_reader,
     {"! SKEL Error deleting msg #2: permission denied; no more deletions in this area"}, 2, 1, 0},
    {"ReadOnlyMsgFolderDryRun", [](Scene& s) { s.add_msg_folder("MSG.A"); s.make_read_only(); }, {"-N"},
     How::as_reader, {}, 0, 1, 3},
    // A message the user may not read is a failure, not a gap; the scan goes on.
    {"UnreadableMessageDryRun",
     [](Scene& s) {
         s.add_msg_folder("MSG.A");
         chmod(s.dir.file("msg/MSG.A/4.msg").c_str(), 0);
     },
     {"-N"}, How::as_reader, {"! SKEL Couldn't read msg #4: 10 (permission denied)"}, 2, 1, 2},
    {"ReadOnlyBaseDryRun", [](Scene& s) { s.add_korvel("KV.A"); s.make_read_only(); }, {"-N"}, How::as_reader, {},
     0, 1, 3},
    {"ReadOnlyBaseRealRun", [](Scene& s) { s.add_korvel("KV.A"); s.make_read_only(); }, {}, How::as_reader,
     {"! SKEL Error opening korvel area {0}: permission denied"}, 2, 0, 0},
    {"FullDiskUnderABase", [](Scene& s) { s.add_korvel("KV.A"); }, {}, How::full_disk,
     {"! SKEL Error writing korvel area {0}: no space left on device; its deletions of this run were undone"}, 2, 1, 0},
    // A tag of the toss log that no area has is the tosser's business.
    {"UnknownTag",
     [](Scene& s) {
         s.add_korvel("KV.A");
         s.dir.write("echotoss.log", "KV.A NOT.FILTERED\n");
     },
     {"NO.SUCH.AREA", "-Fechotoss.log", "kv.a"}, How::as_we_are, {"! SKEL No area has the tag NO.SUCH.AREA"}, 2, 1, 3},
    {"RunAfterAKilledOne",
     [](Scene& s) {
         s.add_korvel("KV.A");
         s.write_config();
         killed_run(s);
     },
     {}, How::as_we_are, {"+ SKEL Area KV.A: the changes of an interrupted run were rolled back"}, 0, 1, 3},
    // A dry run can read the base only once the killed run's journal is
    // played back: it opens the base as a real run would, to settle it.
    {"DryRunAfterAKilledOne",
     [](Scene& s) {
         s.add_korvel("KV.A");
         s.write_config();
         killed_run(s);
     },
     {"-N"}, How::as_we_are, {"+ SKEL Area KV.A: the changes of an interrupted run were rolled back"}, 0, 1, 3},
    {"MissingBase", [](Scene& s) { s.add("KV.A", true); }, {}, How::as_we_are,
     {"! SKEL Error opening korvel area {0}: no such file or directory"}, 2, 0, 0},
    {"MissingMsgFolder", [](Scene& s) { s.add("MSG.A", false); }, {}, How::as_we_are,
     {"! SKEL Error opening *.msg area {0}: no such file or directory"}, 2, 0, 0},
    {"LockedBase",
     [](Scene& s) {
         s.add_korvel("KV.A");
         s.lock = std::make_unique<LockHolder>(s.areas[0].path + ".kvd");
         ASSERT_TRUE(s.lock->locked());
     },
     {}, How::as_we_are, {"! SKEL Error locking korvel area {0}: locked by another process"}, 2, 0, 0},
};

// The lines of `log` that report errors or rollbacks, without stamps.
Lines reported_lines(const std::string& log) {
    Lines out;
    std::string text = without_stamps(log);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.rfind("! ", 0) == 0 || line.find(": the changes of an interrupted run") != std::string::npos)
            out.push_back(line);
        at = end + 1;
    }
    return out;
}

class RunOutcome : public ::testing::TestWithParam<Case> {};

TEST_P(RunOutcome, LinesSummaryAndExitStatusTellWhatHappened) {
    const Case& c = GetParam();
    Scene s;
    c.setup(s);
    if (HasFatalFailure()) return;
    if (s.messages_before < 0) {
        s.write_config();
        s.take_snapshot();
    }

    Lines args{"-C" + s.dir.file("skelvane.cfg")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r;
    if (c.how == How::full_disk) {
        r = run_skelvane_in_child(args, s.dir.path(),
                                  [] { sys_fault_fail(1, ENOSPC, SYS_OP_WRITE | SYS_OP_LENGTH, true); });
    } else if (c.how == How::as_reader) {
        const uid_t reader = reader_uid();
        std::string program = reader ? shared_copy(skelvane_path()) : skelvane_path();
        if (!user_can_reach(reader, {program}, {s.dir.path(), s.dir.file("log")}))
            GTEST_SKIP() << "user " << reader << " cannot reach " << s.dir.path();
        Lines argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        r = run_program(argv, s.dir.path(), reader);
        if (r.exit_code == 126) GTEST_SKIP() << "cannot run the program as user " << reader;
    } else {
        Lines argv{skelvane_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        r = run_program(argv, s.dir.path());
    }
    const std::string log = s.log();

    Lines expected;
    for (std::string line : c.lines) {
        size_t at = line.find("{0}");
        if (at != std::string::npos) line.replace(at, 3, s.areas[0].path);
        expected.push_back(line);
    }
    EXPECT_EQ(reported_lines(log), expected) << log << r.output;

    std::smatch m;
    static const std::regex summary(R"(Summary: (\d+) areas, (\d+) messages, (\d+) deleted, (\d+) errors\n)");
    ASSERT_TRUE(std::regex_search(log, m, summary)) << log;
    EXPECT_EQ(std::stoi(m[1]), c.areas_scanned) << log;
    EXPECT_EQ(std::stoi(m[3]), c.deleted) << log;
    EXPECT_EQ(std::stoul(m[4]), size_t(std::count_if(expected.begin(), expected.end(),
                                                     [](const std::string& l) { return l[0] == '!'; })));
    EXPECT_NE(log.find("end (" + std::to_string(c.exit_code) + ")\n"), std::string::npos) << log;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;

    // The summary against the files: a dry run or a run that deleted
    // nothing leaves every byte; a real run took away what it counted.
    const bool dry = std::find(c.args.begin(), c.args.end(), "-N") != c.args.end();
    if (dry || c.deleted == 0) {
        EXPECT_TRUE(s.files() == s.before) << "the areas' files changed";
    } else {
        EXPECT_EQ(s.messages_before - s.messages(), c.deleted);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunOutcome, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
