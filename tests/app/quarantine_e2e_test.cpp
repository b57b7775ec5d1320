// End to end: the quarantine. Every message a rule deletes is first copied,
// byte for byte plus one control line, into the quarantine base; a run killed
// at any I/O leaves each message in its area or in the quarantine, and the
// next run settles it without a second copy; old copies are purged; a
// message with a right release seal is kept; a dry run copies nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pelwix/sys_fault.h"
#include "support/quarantine_kludge.h"
#include "support/release_seal.h"
#include "testutil/kv_fixture.h"
#include "testutil/kv_write_util.h"
#include "testutil/run_in_child.h"
#include "tests/app/skelvane_run.h"
#include "tests/tools/pelwix_runner.h"

namespace {

namespace fs = std::filesystem;

// Six messages; 2, 4 and 5 match the rule "b drop". Each has kludges, 8-bit
// text in its subject and body, and lines that stay in the body.
constexpr int MESSAGES = 6;
bool drops(int i) { return i == 2 || i == 4 || i == 5; }

std::string from_of(int i) { return "n" + std::to_string(i); }
std::string subject_of(int i) { return "s\xe9 " + std::to_string(i); }
std::string ctrl_of(int i) { return "\x01MSGID: 2:5020/1 0000000" + std::to_string(i) + "\x01PID: T\xf6ss 1"; }
std::string body_of(int i) {
    return std::string("Gr\xfc\xdf dich ") + (drops(i) ? "drop" : "keep") + "\r---\r * Origin: O (2:5020/1)\rSEEN-BY: 5020/1\r";
}

struct Scene {
    TempDir dir;
    bool korvel = true;

    std::string area() const { return dir.file(korvel ? "bases/AREA" : "msg/AREA"); }
    std::string quarantine() const { return dir.file("q/quar"); }
    std::string config() const { return dir.file("skelvane.cfg"); }
    std::string log() const { return TempDir::read(dir.file("skel.log")); }

    // The area with messages 1..MESSAGES (a *.MSG folder keeps the kludges
    // at the start of the body, ended by CR, the file by a NUL).
    explicit Scene(bool korvel_area, const std::string& extra_config = "quarantine q/quar\n") : korvel(korvel_area) {
        fs::create_directories(dir.file("bases"));
        fs::create_directories(dir.file("msg/AREA"));
        fs::create_directories(dir.file("q"));
        if (korvel) {
            KvBaseBuilder b;
            for (int i = 1; i <= MESSAGES; ++i) add_korvel_msg(b, i, ctrl_of(i), body_of(i));
            b.write(area());
        } else {
            for (int i = 1; i <= MESSAGES; ++i) write_msg_file(i, ctrl_of(i), body_of(i));
        }
        dir.write("korvel.cfg", "EchoArea AREA " + area() + (korvel ? " -$\n" : "\n"));
        write_config(extra_config);
    }
    void write_config(const std::string& extra) const {
        dir.write("skelvane.cfg", "logfile " + dir.file("skel.log") + "\nkorvelcfg " + dir.file("korvel.cfg") + "\n" +
                                      extra + "area *\nb drop\nend\n");
    }
    static void add_korvel_msg(KvBaseBuilder& b, int i, const std::string& ctrl, const std::string& body) {
        KvFixtureMsg m;
        m.hdr = kv_make_header(from_of(i), "All", subject_of(i));
        std::strcpy(m.hdr.achFtscDate, "05 Mar 94  21:30:07");
        m.ctrl = ctrl + std::string(1, '\0');
        m.body = body;
        b.add_msg(m);
    }
    void write_msg_file(int i, const std::string& ctrl, const std::string& body) const {
        std::string lines;
        for (size_t at = 0; at < ctrl.size();) {
            size_t next = ctrl.find('\x01', at + 1);
            if (next == std::string::npos) next = ctrl.size();
            lines += ctrl.substr(at, next - at) + "\r";
            at = next;
        }
        dir.write("msg/AREA/" + std::to_string(i) + ".msg", stored_msg(from_of(i), "All", subject_of(i), lines + body));
    }

    ProgramResult run(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"-C" + config()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_skelvane(dir, args);
    }
};

// Every message of an area or base as the library reads it, by From; an
// area that does not exist gives none.
std::map<std::string, std::vector<KvTestMsg>> read_all(const std::string& path, bool korvel) {
    std::map<std::string, std::vector<KvTestMsg>> out;
    if (!area_exists(korvel ? AREA_TYPE_KORVEL : AREA_TYPE_SDM, path.c_str())) return out;
    AreaHandle* a = open_area(path.c_str(), AREA_OPEN_READ_ONLY, korvel ? AREA_TYPE_KORVEL : AREA_TYPE_SDM);
    if (!a) {
        ADD_FAILURE() << path << ": " << error_text(last_error);
        return out;
    }
    for (uint32_t n = 1; n <= a->dwHighMsg; ++n) {
        KvTestMsg m;
        if (read_back(a, n, m)) {
            if (!m.ctrl.empty() && m.ctrl.back() == '\0') m.ctrl.pop_back();
            out[m.hdr.achFrom].push_back(m);
        } else if (korvel) {
            ADD_FAILURE() << path << " #" << n << ": " << error_text(last_error);
        }
    }
    a->pOps->close_area(a);
    return out;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string stamp_days_ago(int days) {
    const time_t when = time(nullptr) - time_t(days) * 86400 - 60;
    struct tm local {};
    localtime_r(&when, &local);
    return format_stamp(local);
}

class QuarantineTest : public KvTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Formats, QuarantineTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Korvel" : "Msg"; });

// A copy is its original plus the quarantine line: header, control
// information and body byte for byte; the line says where it came from.
TEST_P(QuarantineTest, CopiesEqualTheOriginalsPlusTheirLine) {
    Scene s(GetParam());
    const auto before = read_all(s.area(), s.korvel);
    ASSERT_EQ(before.size(), size_t(MESSAGES));
    const ProgramResult r = s.run();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (int i : {2, 4, 5})
        EXPECT_NE(s.log().find("Deleted #" + std::to_string(s.korvel ? 2 : i) + " - Found 'drop' in body"),
                  std::string::npos)
            << s.log();

    const auto area = read_all(s.area(), s.korvel);
    const auto quarantined = read_all(s.quarantine(), true);
    EXPECT_EQ(quarantined.size(), 3u);
    for (int i = 1; i <= MESSAGES; ++i) {
        const std::string from = from_of(i);
        SCOPED_TRACE(from);
        const KvTestMsg& original = before.at(from)[0];
        if (!drops(i)) {
            EXPECT_EQ(area.count(from), 1u);
            EXPECT_EQ(quarantined.count(from), 0u);
            continue;
        }
        EXPECT_EQ(area.count(from), 0u);
        ASSERT_EQ(quarantined.count(from), 1u);
        ASSERT_EQ(quarantined.at(from).size(), 1u);
        KvTestMsg copy = quarantined.at(from)[0];
        QuarantineRecord record;
        KludgeSpan span;
        ASSERT_TRUE(find_quarantine_kludge(copy.ctrl.data(), copy.ctrl.size(), record, span)) << describe(copy);
        EXPECT_EQ(span.begin, 0u) << "the line is added first";
        EXPECT_EQ(record.area_tag, "AREA");
        EXPECT_EQ(record.area_type, s.korvel ? "korvel" : "msg");
        EXPECT_EQ(record.area_path, s.area());
        // The builder gives uids 1, 2, ...; a *.MSG id is the file's number.
        EXPECT_EQ(record.id, uint32_t(i));
        EXPECT_EQ(record.rule_letters, "b");
        EXPECT_EQ(record.rule_text, "drop");
        EXPECT_TRUE(is_stamp(record.date)) << record.date;
        copy.ctrl = cut_kludge(copy.ctrl, span);
        EXPECT_TRUE(copy == original) << describe(copy) << "\nvs\n" << describe(original);
        // The original as written, not only as the library read it.
        EXPECT_EQ(copy.ctrl, ctrl_of(i));
        EXPECT_EQ(copy.body, s.korvel ? body_of(i) : body_of(i) + std::string(1, '\0'));
        EXPECT_EQ(std::string(copy.hdr.achSubject), subject_of(i));
    }
}

// The way back: what a run quarantined, `pelwix restore` writes into its
// area again, equal to the original but for the release mark that opens its
// kludge lines; the next run's rule matches it again and keeps it.
TEST_P(QuarantineTest, RestoredMessagesEqualTheirOriginalsAndSurviveTheNextRun) {
    Scene s(GetParam());
    const auto before = read_all(s.area(), s.korvel);
    ProgramResult r = s.run();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_EQ(read_all(s.quarantine(), true).size(), 3u);

    const ToolResult restored = run_pelwix({"restore", "-k", s.quarantine()});
    ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    EXPECT_TRUE(read_all(s.quarantine(), true).empty());

    SealKey key;
    int os_error = 0;
    ASSERT_TRUE(read_seal_key(s.quarantine(), key, os_error)) << os_error;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "after the restore" : "after the next run");
        const auto area = read_all(s.area(), s.korvel);
        ASSERT_EQ(area.size(), size_t(MESSAGES));
        for (int i = 1; i <= MESSAGES; ++i) {
            const std::string from = from_of(i);
            SCOPED_TRACE(from);
            ASSERT_EQ(area.at(from).size(), 1u);
            KvTestMsg got = area.at(from)[0];
            if (drops(i)) {
                ReleaseMark mark;
                KludgeSpan span;
                ASSERT_TRUE(find_release_kludge(got.ctrl.data(), got.ctrl.size(), mark, span)) << describe(got);
                EXPECT_EQ(mark.seal, message_seal(key, got.hdr, got.body.data(), got.body.size()));
                got.ctrl = cut_kludge(got.ctrl, span);
            }
            EXPECT_TRUE(got == before.at(from)[0]) << describe(got) << "\nvs\n" << describe(before.at(from)[0]);
        }
        if (round == 1) break;
        r = s.run();
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(count_of(s.log(), "released from the quarantine"), 3u) << s.log();
        EXPECT_TRUE(read_all(s.quarantine(), true).empty());
    }
}

// A message the quarantine holds already (a run killed between the two
// commits leaves it in both places) is deleted without a second copy; a
// different message that came to carry the same *.MSG number is copied.
TEST_P(QuarantineTest, AMessageHeldAlreadyIsNotCopiedTwice) {
    Scene s(GetParam());
    const fs::path saved = s.dir.file("saved");
    fs::copy(fs::path(s.area()).parent_path(), saved, fs::copy_options::recursive);
    ASSERT_EQ(s.run().exit_code, 0);
    // The area as it was before the run, but message 5 replaced (in a *.MSG
    // folder by another message under the same number).
    fs::remove_all(fs::path(s.area()).parent_path());
    fs::copy(saved, fs::path(s.area()).parent_path(), fs::copy_options::recursive);
    if (!s.korvel) s.write_msg_file(5, ctrl_of(5), body_of(5) + "other\r");
    const ProgramResult r = s.run();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const auto quarantined = read_all(s.quarantine(), true);
    EXPECT_EQ(quarantined.at(from_of(2)).size(), 1u);
    EXPECT_EQ(quarantined.at(from_of(4)).size(), 1u);
    EXPECT_EQ(quarantined.at(from_of(5)).size(), s.korvel ? 1u : 2u);
    EXPECT_EQ(read_all(s.area(), s.korvel).size(), 3u);
}

// The run killed at each of its I/O operations, then a normal run: every
// message is in exactly one place, the matched ones in the quarantine.
TEST_P(QuarantineTest, KilledAtEveryIoThenRunAgainLosesAndDoublesNothing) {
    bool completed = false;
    for (uint64_t k = 1; k < 2000 && !completed; ++k) {
        SCOPED_TRACE("killed at I/O " + std::to_string(k));
        Scene s(GetParam());
        const ProgramResult killed =
            run_skelvane_in_child({"-C" + s.config()}, s.dir.path(), [k] { sys_fault_arm(k); });
        if (killed.exit_code != SYS_FAULT_EXIT) {
            ASSERT_EQ(killed.exit_code, 0) << killed.output;
            ASSERT_GT(k, 5u) << "the run had too few I/O operations to be a quarantining run";
            completed = true;
        }
        const ProgramResult again = s.run();
        ASSERT_EQ(again.exit_code, 0) << again.output << s.log();
        const auto area = read_all(s.area(), s.korvel);
        const auto quarantined = read_all(s.quarantine(), true);
        for (int i = 1; i <= MESSAGES; ++i) {
            const std::string from = from_of(i);
            const size_t in_area = area.count(from) ? area.at(from).size() : 0;
            const size_t held = quarantined.count(from) ? quarantined.at(from).size() : 0;
            ASSERT_EQ(in_area, drops(i) ? 0u : 1u) << from;
            ASSERT_EQ(held, drops(i) ? 1u : 0u) << from;
        }
    }
    EXPECT_TRUE(completed);
}

// Where each message is: counts in the area and in the quarantine, by From.
std::map<std::string, std::pair<size_t, size_t>> places(const Scene& s) {
    std::map<std::string, std::pair<size_t, size_t>> out;
    for (const auto& [from, copies] : read_all(s.area(), s.korvel)) out[from].first = copies.size();
    for (const auto& [from, copies] : read_all(s.quarantine(), true)) out[from].second = copies.size();
    return out;
}

// An I/O error at each write, length change and sync of the run: no message
// is lost, the error line tells what failed, and the next run settles all.
TEST_P(QuarantineTest, AnIoErrorAnywhereLosesNothing) {
    bool completed = false, refused = false;
    for (uint64_t k = 1; k < 2000 && !completed; ++k) {
        SCOPED_TRACE("failed at I/O " + std::to_string(k));
        Scene s(GetParam());
        const ProgramResult failed = run_skelvane_in_child({"-C" + s.config()}, s.dir.path(), [k] {
            sys_fault_fail(k, EIO, SYS_OP_WRITE | SYS_OP_LENGTH | SYS_OP_SYNC);
        });
        completed = failed.exit_code == 0;
        // 1 when the log file itself failed.
        if (!completed) {
            ASSERT_TRUE(failed.exit_code == 2 || failed.exit_code == 1) << failed.output;
        }
        refused = refused || failed.output.find("Error writing korvel area " + s.area() +
                                                ": the quarantine could not be written: input/output error; "
                                                "its deletions of this run were undone") != std::string::npos;
        for (const auto& [from, where] : places(s))
            ASSERT_GE(where.first + where.second, 1u) << from << " lost\n" << failed.output;
        const ProgramResult again = s.run();
        ASSERT_EQ(again.exit_code, 0) << again.output;
        for (int i = 1; i <= MESSAGES; ++i) {
            const auto where = places(s)[from_of(i)];
            ASSERT_EQ(where, std::make_pair(drops(i) ? 0ul : 1ul, drops(i) ? 1ul : 0ul)) << from_of(i);
        }
    }
    EXPECT_TRUE(completed);
    // A Korvel area's deletions are undone when its copies fail to commit.
    EXPECT_EQ(refused, GetParam());
}

// A dry run copies nothing and makes no quarantine.
TEST_P(QuarantineTest, DryRunCopiesNothing) {
    Scene s(GetParam());
    const ProgramResult r = s.run({"-N"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(without_stamps(r.output).find(summary_line(1, MESSAGES, 3, 0)), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(s.quarantine() + ".kvd"));
    EXPECT_FALSE(fs::exists(seal_key_path(s.quarantine())));
    EXPECT_EQ(read_all(s.area(), s.korvel).size(), size_t(MESSAGES));
}

// Messages that carry a release mark: with the right seal (kept), with the
// seal of another message copied into it, and with a made-up seal.
struct ReleaseCase {
    const char* name;
    const char* config;  // the quarantine lines
    std::vector<std::string> args;
    bool honoured;       // the right seal keeps its message
    int deleted;         // the summary's count
};

class ReleaseTest : public KvTest, public ::testing::WithParamInterface<std::tuple<bool, ReleaseCase>> {};

const ReleaseCase RELEASE_CASES[] = {
    {"RealRun", "quarantine q/quar\n", {}, true, 2},
    {"DryRun", "quarantine q/quar\n", {"-N"}, true, 2},
    {"NoQuarantineNoKey", "", {}, false, 3},
};

TEST_P(ReleaseTest, OnlyARightSealKeepsAMatchedMessage) {
    const bool korvel = std::get<0>(GetParam());
    const ReleaseCase& c = std::get<1>(GetParam());
    Scene s(korvel, c.config);
    SealKey key;
    int os_error = 0;
    ASSERT_TRUE(load_or_make_seal_key(s.quarantine(), key, os_error)) << os_error;

    // Messages 7, 8 and 9 match the rule; 7 was released.
    auto seal_of = [&](int i, const std::string& body) {
        MsgHeader h = kv_make_header(from_of(i), "All", subject_of(i));
        return message_seal(key, h, body.data(), body.size());
    };
    const std::string body7 = "released drop\r", body8 = "spam drop\r", body9 = "more spam drop\r";
    auto mark = [](uint64_t seal) { return format_release_kludge(ReleaseMark{"2026-01-02T03:04:05", 17, seal}); };
    // 8 carries 7's mark, 9 a mark one bit off.
    const std::string ctrl7 = mark(seal_of(7, body7)) + "\x01MSGID: 1:2/3 7";
    const std::string ctrl8 = mark(seal_of(7, body7)) + "\x01MSGID: 1:2/3 8";
    const std::string ctrl9 = mark(seal_of(9, body9) ^ 1) + "\x01MSGID: 1:2/3 9";
    if (korvel) {
        fs::remove(s.area() + ".kvd");
        fs::remove(s.area() + ".kvi");
        KvBaseBuilder b;
        Scene::add_korvel_msg(b, 1, ctrl_of(1), body_of(1));
        Scene::add_korvel_msg(b, 7, ctrl7, body7);
        Scene::add_korvel_msg(b, 8, ctrl8, body8);
        Scene::add_korvel_msg(b, 9, ctrl9, body9);
        b.write(s.area());
    } else {
        for (int i = 2; i <= MESSAGES; ++i) fs::remove(s.dir.file("msg/AREA/" + std::to_string(i) + ".msg"));
        s.write_msg_file(7, ctrl7, body7);
        s.write_msg_file(8, ctrl8, body8);
        s.write_msg_file(9, ctrl9, body9);
    }
    // A *.MSG message is found by its file number, a Korvel one by its place.
    const std::string kept_line = std::string("Kept #") + (korvel ? "2" : "7") + " - released from the quarantine";

    const ProgramResult r = s.run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(s.log().find(kept_line) != std::string::npos, c.honoured) << s.log();
    EXPECT_NE(without_stamps(r.output).find(summary_line(1, 4, c.deleted, 0)), std::string::npos) << r.output;
    const auto area = read_all(s.area(), korvel);
    const bool dry = !c.args.empty();
    EXPECT_EQ(area.count(from_of(7)), dry || c.honoured ? 1u : 0u);
    EXPECT_EQ(area.count(from_of(8)), dry ? 1u : 0u);
    EXPECT_EQ(area.count(from_of(9)), dry ? 1u : 0u);
    EXPECT_EQ(area.count(from_of(1)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseTest,
                         ::testing::Combine(::testing::Values(true, false), ::testing::ValuesIn(RELEASE_CASES)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Korvel" : "Msg") +
                                    std::get<1>(info.param).name;
                         });

// The purge: copies older than quarantinedays days go at the end of a real
// run, with one line giving their count; a copy without a quarantine line
// is not the purge's to delete.
struct PurgeCase {
    const char* name;
    const char* days_line;
    std::vector<std::string> args;
    std::vector<std::string> left;  // From of the copies left
    const char* line;               // the purge's line, or "" for none
};

class PurgeTest : public KvTest, public ::testing::WithParamInterface<PurgeCase> {};

const PurgeCase PURGE_CASES[] = {
    {"DefaultThirtyDays", "", {}, {"d10", "d1", "none"}, "Purged 1 messages older than 30 days from the quarantine"},
    {"SevenDays", "quarantinedays 7\n", {}, {"d1", "none"}, "Purged 2 messages older than 7 days from the quarantine"},
    {"NothingOldEnough", "quarantinedays 60\n", {}, {"d40", "d10", "d1", "none"},
     "Purged 0 messages older than 60 days from the quarantine"},
    {"DryRunPurgesNothing", "quarantinedays 7\n", {"-N"}, {"d40", "d10", "d1", "none"}, ""},
};

TEST_P(PurgeTest, PurgesCopiesOlderThanTheDays) {
    const PurgeCase& c = GetParam();
    Scene s(true, std::string("quarantine q/quar\n") + c.days_line);
    AreaHandle* q = open_area(s.quarantine().c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
    ASSERT_NE(q, nullptr);
    for (const auto& [from, days] : std::vector<std::pair<std::string, int>>{{"d40", 40}, {"none", 50}, {"d10", 10}, {"d1", 1}}) {
        KvTestMsg m{kv_make_header(from, "All", "s"), "\x01MSGID: 1:2/3 1", "body\r"};
        if (from != "none")
            m.ctrl = format_quarantine_kludge({"AREA", "korvel", s.area(), 99, stamp_days_ago(days), "b", "x"}) + m.ctrl;
        m.ctrl += std::string(1, '\0');
        ASSERT_TRUE(create_msg(q, 0, m));
    }
    ASSERT_EQ(q->pOps->close_area(q), 0);

    const ProgramResult r = s.run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const auto held = read_all(s.quarantine(), true);
    std::vector<std::string> left;
    for (const auto& [from, copies] : held)
        if (from[0] == 'd' || from == "none") left.push_back(from);
    std::vector<std::string> expected = c.left;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    const std::string log = s.log();
    if (*c.line) {
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    } else {
        EXPECT_EQ(log.find("Purged"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PurgeTest, ::testing::ValuesIn(PURGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A quarantine that cannot be opened, or bad settings: nothing is deleted.
TEST_F(KvTest, WithoutItsQuarantineARunDeletesNothing) {
    struct Bad {
        const char* lines;
        int exit_code;
        const char* error;
    };
    const Bad cases[] = {
        {"quarantine nodir/quar\n", 2, "Error opening the quarantine nodir/quar: no such file or directory; no message is deleted in this run"},
        {"quarantine q/quar\nquarantinedays 0\n", 1, "Invalid quarantinedays"},
        {"quarantine q/quar\nquarantinedays many\n", 1, "Invalid quarantinedays"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.lines);
        Scene s(true, c.lines);
        const std::string before = TempDir::read(s.area() + ".kvd");
        const ProgramResult r = s.run();
        EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
        EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Deleted"), std::string::npos) << r.output;
        EXPECT_EQ(TempDir::read(s.area() + ".kvd"), before);
    }
}

}  // namespace
