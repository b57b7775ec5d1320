// pelwix restore and the quarantine's list: which messages a restore selects,
// that a restored message is the quarantined one less its quarantine line
// plus a release mark whose seal holds, what happens to messages that cannot
// be restored, and that a restore killed at any write leaves every message in
// exactly one place once it is run again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "pelwix/ftsc_date.h"
#include "pelwix/handles.h"
#include "pelwix/sys_fault.h"
#include "support/quarantine_kludge.h"
#include "support/release_seal.h"
#include "testutil/kv_write_util.h"
#include "tools/pelwix/commands.h"
#include "tools/pelwix/msg_reader.h"
#include "tools/pelwix_runner.h"

namespace {

// A message to put into the quarantine, and where it came from.
struct Entry {
    std::string subject;  // also identifies the message in the tests
    std::string tag;
    bool korvel = true;  // the area it came from: the Korvel area or the *.MSG one
    std::string date;
    std::string letters;
    std::string text;
};

// A message as read back from an area, with its number and uid there.
struct Stored {
    uint32_t msgno = 0;
    MsgUid uid = 0;
    MsgContent content;
};

std::string subject_of(const Stored& s) { return s.content.hdr.achSubject; }

class Restore : public ::testing::Test {
protected:
    void SetUp() override {
        start_pelwix();
        for (const std::string& base : {q, korvel_area}) {
            OpenArea a = OpenArea::open(base.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
            ASSERT_TRUE(a) << last_error;
            ASSERT_EQ(a.close(), 0);
        }
        OpenArea m = OpenArea::open(msg_area.c_str(), AREA_OPEN_CREATE_IF_NEEDED, AREA_TYPE_SDM);
        ASSERT_TRUE(m) << last_error;
        ASSERT_EQ(m.close(), 0);
    }

    // Starts again with empty areas and an empty quarantine.
    void reset() {
        originals.clear();
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        SetUp();
    }

    std::string area_of(bool korvel) const { return korvel ? korvel_area : msg_area; }

    QuarantineRecord record_for(const Entry& e, uint32_t id) const {
        QuarantineRecord r;
        r.area_tag = e.tag;
        r.area_type = e.korvel ? "korvel" : "msg";
        r.area_path = area_of(e.korvel);
        r.id = id;
        r.date = e.date;
        r.rule_letters = e.letters;
        r.rule_text = e.text;
        return r;
    }

    // A message as the areas hold them: 8-bit text in header and body, two
    // kludges around the place where the quarantine line goes.
    static MsgContent message(const std::string& subject, size_t body_len = 0) {
        MsgContent m;
        clear_header(m.hdr);
        std::strcpy(m.hdr.achFrom, "J\xf6rg M\xfcller");
        std::strcpy(m.hdr.achTo, "All");
        std::snprintf(m.hdr.achSubject, sizeof m.hdr.achSubject, "%s", subject.c_str());
        std::strcpy(m.hdr.achFtscDate, "03 Dec 26  21:14:06");
        m.hdr.dsWritten = m.hdr.dsArrived = make_stamp(3, 12, 46, 21, 14, 6);
        m.hdr.naOrig = NetAddr{2, 280, 1017, 4};
        m.hdr.naDest = NetAddr{2, 280, 1, 0};
        m.hdr.dwAttr = 0x0100;
        m.body = "Gr\xfc\xdf" "e an alle \xe9\xe8\r" + subject + "\r";
        while (m.body.size() < body_len) m.body += "Ein Satz mit \xe4\xf6\xfc, der sich wiederholt.\r";
        m.ctrl = "\x01MSGID: 2:280/1017.4 1a2b3c4d\x01PID: Tester 1.0";
        return m;
    }

    // Writes `m` as a new message of the open area; its number.
    static uint32_t write(const OpenArea& area, const MsgContent& m) {
        OpenMsg msg = OpenMsg::open(area.get(), OPEN_CREATE, 0);
        EXPECT_TRUE(msg) << last_error;
        if (!msg) return 0;
        uint32_t n = area->dwHighMsg;
        const auto* body = reinterpret_cast<const uint8_t*>(m.body.data());
        uint32_t done = 0, total = uint32_t(m.body.size());
        do {
            uint32_t part = std::min<uint32_t>(60000, total - done);
            EXPECT_EQ(msg.ops().write_msg(msg.get(), done != 0, done ? nullptr : &m.hdr, body + done, part, total,
                                          done ? 0 : uint32_t(m.ctrl.size() + 1),
                                          reinterpret_cast<const uint8_t*>(m.ctrl.c_str())),
                      0)
                << last_error;
            done += part;
        } while (done < total);
        EXPECT_EQ(msg.close(), 0);
        return n;
    }

    // Puts a quarantined copy of a message into the quarantine: the
    // quarantine's line first, then the message's own kludges, with `inner`
    // (lines that came inside the message) between its two.
    void add(const Entry& e, const std::string& inner = "", size_t body_len = 0) {
        MsgContent m = message(e.subject, body_len);
        m.ctrl.insert(m.ctrl.find("\x01PID"), inner);
        const std::string line = format_quarantine_kludge(record_for(e, 100 + uint32_t(originals.size())));
        originals[e.subject] = m;
        m.ctrl = line + m.ctrl;
        OpenArea area = OpenArea::open(q.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_TRUE(area) << last_error;
        write(area, m);
        ASSERT_EQ(area.close(), 0);
    }

    // Every message of an area (a *.MSG one may have gaps), read whole.
    static std::vector<Stored> read_all(const std::string& path, bool korvel) {
        std::vector<Stored> out;
        OpenArea area = OpenArea::open(path.c_str(), AREA_OPEN_EXISTING, korvel ? AREA_TYPE_KORVEL : AREA_TYPE_SDM);
        EXPECT_TRUE(area) << path << ": " << last_error;
        if (!area) return out;
        for (uint32_t n = 1; n <= area->dwHighMsg; ++n) {
            OpenMsg msg = OpenMsg::open(area.get(), OPEN_READ, n);
            if (!msg && !korvel && last_error == ERR_NOT_FOUND) continue;
            EXPECT_TRUE(msg) << path << " #" << n << ": " << last_error;
            if (!msg) continue;
            Stored s;
            s.msgno = n;
            s.uid = area.ops().msgno_to_uid(area.get(), n);
            EXPECT_TRUE(read_msg_content(msg.get(), s.content, 0xFFFFFFFFu)) << path << " #" << n;
            out.push_back(std::move(s));
        }
        return out;
    }

    static std::multiset<std::string> subjects(const std::vector<Stored>& messages) {
        std::multiset<std::string> out;
        for (const Stored& s : messages) out.insert(subject_of(s));
        return out;
    }
    std::multiset<std::string> in_areas() const {
        std::multiset<std::string> all = subjects(read_all(korvel_area, true));
        for (const std::string& s : subjects(read_all(msg_area, false))) all.insert(s);
        return all;
    }
    std::multiset<std::string> in_quarantine() const { return subjects(read_all(q, true)); }

    ToolResult restore(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"restore", "-k", q};
        all.insert(all.end(), args.begin(), args.end());
        return run_pelwix(all);
    }

    TempDir dir;
    std::string q = dir.file("quarantine");
    std::string korvel_area = dir.file("korvel_area");
    std::string msg_area = dir.file("msg_area");
    std::map<std::string, MsgContent> originals;  // by subject, without the quarantine line
};

TEST_F(Restore, SelectsByAreaRuleDateAndNumber) {
    const std::vector<Entry> entries = {
        {"Alpha", "FIDO.TEST", true, "2026-12-01T10:00:00", "ta", "Spam Bot"},
        {"Bravo", "MSG.AREA", false, "2026-12-09T23:59:59", "s", "Cheap"},
        {"Charlie", "FIDO.TEST", true, "2026-12-10T00:00:00", "s", "Spam Bot"},
        {"Delta", "MSG.AREA", false, "2026-12-12T08:00:00", "ta", "Spam Bot"},
    };
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> restored;
    };
    const Case cases[] = {
        {{}, {"Alpha", "Bravo", "Charlie", "Delta"}},
        {{"--area", "fido.test"}, {"Alpha", "Charlie"}},  // letter case aside
        {{"--rule", "Spam Bot"}, {"Alpha", "Charlie", "Delta"}},
        {{"--rule", "ta Spam Bot"}, {"Alpha", "Delta"}},
        {{"--rule", "Spam"}, {}},
        {{"--since", "2026-12-10"}, {"Charlie", "Delta"}},  // that day counts, the evening before not
        {{"2", "4"}, {"Bravo", "Delta"}},
        {{"--area", "MSG.AREA", "--rule", "ta Spam Bot", "--since", "2026-12-01"}, {"Delta"}},
        {{"--area", "FIDO.TEST", "3", "4"}, {"Charlie"}},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        reset();
        for (const Entry& e : entries) add(e);

        ToolResult r = restore(c.args);
        EXPECT_EQ(r.exit_code, c.restored.empty() ? 1 : 0) << r.err;
        EXPECT_EQ(size_t(std::count(r.out.begin(), r.out.end(), '\n')), c.restored.size()) << r.out;
        std::multiset<std::string> kept_back;
        for (const Entry& e : entries) {
            const bool restored = c.restored.count(e.subject) != 0;
            std::multiset<std::string> area = subjects(read_all(area_of(e.korvel), e.korvel));
            EXPECT_EQ(area.count(e.subject), restored ? 1u : 0u) << e.subject;
            if (!restored) kept_back.insert(e.subject);
        }
        EXPECT_EQ(in_quarantine(), kept_back);
    }
}

class RestoreRoundTrip : public Restore, public ::testing::WithParamInterface<bool> {};

// The message that comes back is the one that went in, less the quarantine
// line and with a release mark in its place whose seal the quarantine's key
// confirms; a mark that came inside the message stays where it was (only the
// first line counts). The body is longer than one transfer of the *.MSG driver.
TEST_P(RestoreRoundTrip, GivesBackTheMessageWithASealedMark) {
    const bool korvel = GetParam();
    Entry e{"Round trip", "AREA.ONE", korvel, "2026-12-01T10:00:00", "bwc", "viagra"};
    ReleaseMark stale{"2026-11-01T00:00:00", 7, 0x1234};
    add(e, format_release_kludge(stale), 70000);

    ToolResult r = restore({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // An empty *.MSG echo area keeps number 1 for the high-water message.
    EXPECT_EQ(r.out, "restored #1 to AREA.ONE (" + area_of(korvel) + ") as #" + (korvel ? "1" : "2") + "\n");
    EXPECT_TRUE(in_quarantine().empty());

    std::vector<Stored> area = read_all(area_of(korvel), korvel);
    ASSERT_EQ(area.size(), 1u);
    const MsgContent& got = area[0].content;
    const MsgContent& want = originals.at(e.subject);
    EXPECT_STREQ(got.hdr.achFrom, want.hdr.achFrom);
    EXPECT_STREQ(got.hdr.achTo, want.hdr.achTo);
    EXPECT_STREQ(got.hdr.achSubject, want.hdr.achSubject);
    EXPECT_STREQ(got.hdr.achFtscDate, want.hdr.achFtscDate);
    EXPECT_EQ(std::memcmp(&got.hdr.naOrig, &want.hdr.naOrig, sizeof(NetAddr)), 0);
    EXPECT_EQ(std::memcmp(&got.hdr.naDest, &want.hdr.naDest, sizeof(NetAddr)), 0);
    EXPECT_EQ(got.hdr.dsWritten.wDate, want.hdr.dsWritten.wDate);
    EXPECT_EQ(got.hdr.dsWritten.wTime, want.hdr.dsWritten.wTime);
    EXPECT_EQ(got.hdr.dwAttr, want.hdr.dwAttr);
    EXPECT_TRUE(got.body == want.body) << got.body.size() << " bytes against " << want.body.size();

    ReleaseMark mark;
    KludgeSpan span;
    ASSERT_TRUE(find_release_kludge(got.ctrl.data(), got.ctrl.size(), mark, span)) << got.ctrl;
    EXPECT_EQ(cut_kludge(got.ctrl, span), want.ctrl);
    EXPECT_EQ(span.begin, 0u);
    EXPECT_EQ(mark.from, 1u);  // the message's uid in the quarantine
    SealKey key;
    int os_error = 0;
    ASSERT_TRUE(read_seal_key(q, key, os_error)) << os_error;
    EXPECT_EQ(mark.seal, message_seal(key, got.hdr, got.body.data(), got.body.size()));
    EXPECT_TRUE(is_stamp(mark.date));
}

INSTANTIATE_TEST_SUITE_P(Formats, RestoreRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IntoKorvel" : "IntoMsg"; });

// What cannot be restored stays in the quarantine with a word on standard
// error, the rest is restored, and the exit status tells.
TEST_F(Restore, WhatCannotBeRestoredStaysAndIsNamed) {
    Entry gone{"Gone", "GONE.AREA", false, "2026-12-01T10:00:00", "s", "x"};
    add(gone);
    std::filesystem::remove_all(msg_area);
    {
        MsgContent plain = message("No line");  // never quarantined
        OpenArea area = OpenArea::open(q.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_TRUE(area);
        write(area, plain);
        ASSERT_EQ(area.close(), 0);
    }
    // A line that came inside the message from outside, behind the real one:
    // the message is restored where the real one says.
    QuarantineRecord forged = record_for({"", "EVIL", false, "2026-12-01T10:00:00", "s", "x"}, 1);
    forged.area_path = dir.file("elsewhere");
    add({"Forged", "FIDO.TEST", true, "2026-12-01T10:00:00", "s", "x"}, format_quarantine_kludge(forged));
    add({"Good", "FIDO.TEST", true, "2026-12-01T10:00:00", "s", "x"});

    ToolResult r = restore({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "restored #3 to FIDO.TEST (" + korvel_area + ") as #1\nrestored #4 to FIDO.TEST (" +
                         korvel_area + ") as #2\n");
    EXPECT_NE(r.err.find("pelwix: " + msg_area + ": cannot open *.MSG area: not found (ERR_NOT_FOUND); left in the "
                         "quarantine: #1\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("message #2 has no well-formed quarantine line; it stays"), std::string::npos) << r.err;
    EXPECT_EQ(in_quarantine(), (std::multiset<std::string>{"Gone", "No line"}));
    EXPECT_FALSE(std::filesystem::exists(forged.area_path));

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--area", "NOPE"}, "pelwix: " + q + ".kvd: no quarantined message is selected\n"},
        {{"9"}, "pelwix: " + q + ".kvd: the quarantine has no message #9\n"},
        {{"2"}, "message #2 has no well-formed quarantine line"},
    };
    for (const Case& c : cases) {
        ToolResult again = restore(c.args);
        EXPECT_EQ(again.exit_code, 1) << c.says;
        EXPECT_NE(again.err.find(c.says), std::string::npos) << again.err;
        EXPECT_EQ(again.out, "");
    }
    EXPECT_EQ(in_quarantine().size(), 2u);

    std::string none = dir.file("none");
    ToolResult missing = run_pelwix({"restore", "-k", none});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "pelwix: " + none + ".kvd: no such quarantine base\n");
    EXPECT_FALSE(std::filesystem::exists(seal_key_path(none)));
}

// Runs the restore in a child whose k-th write, length change or sync ends
// it (k = 0: never). Its exit status.
int restore_in_child(const std::string& q, uint64_t k) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        sys_fault_arm(k);
        _exit(cmd_restore(AreaRef{q, true}, RestoreFilter{}));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Killed at each of its writes and syncs in turn, then run again: every
// message is in its area exactly once and gone from the quarantine, whether
// the kill came before the area had it, between the area and the quarantine,
// or after.
TEST_F(Restore, KilledAtAnyWriteThenRunAgainLeavesEachMessageOnce) {
    const std::vector<Entry> entries = {
        {"K1", "FIDO.TEST", true, "2026-12-01T10:00:00", "s", "x"},
        {"M1", "MSG.AREA", false, "2026-12-01T10:00:00", "s", "x"},
        {"K2", "FIDO.TEST", true, "2026-12-01T10:00:00", "s", "x"},
        {"M2", "MSG.AREA", false, "2026-12-01T10:00:00", "s", "x"},
    };
    const std::multiset<std::string> all{"K1", "K2", "M1", "M2"};
    bool found_held = false;
    uint64_t k = 1;
    for (;; ++k) {
        SCOPED_TRACE("killed at operation " + std::to_string(k));
        reset();
        for (const Entry& e : entries) add(e);

        const int first = restore_in_child(q, k);
        if (first == 0) break;
        ASSERT_EQ(first, SYS_FAULT_EXIT);
        const bool all_restored = in_quarantine().empty();
        ToolResult again = restore({});
        ASSERT_EQ(again.exit_code, all_restored ? 1 : 0) << again.out << again.err;
        found_held = found_held || again.out.find("which it held already") != std::string::npos;
        ASSERT_EQ(in_areas(), all);
        ASSERT_TRUE(in_quarantine().empty());
        ASSERT_FALSE(std::filesystem::exists(msg_area + "/pelwix-restore.tmp"));
        ASSERT_LT(k, 1000u) << "the restore never ran to its end";
    }
    EXPECT_GT(k, 10u);
    EXPECT_EQ(in_areas(), all);
    // Some kill fell between an area's commit and the quarantine's.
    EXPECT_TRUE(found_held);
}

// A file system without hard links (FAT) refuses to give a file a second
// name; the messages are then written into the *.MSG area in place.
TEST_F(Restore, WithoutHardLinksWritesInPlace) {
    add({"M1", "MSG.AREA", false, "2026-12-01T10:00:00", "s", "x"});
    add({"M2", "MSG.AREA", false, "2026-12-01T10:00:00", "s", "x"});
    SealKey key;
    int os_error = 0;
    ASSERT_TRUE(load_or_make_seal_key(q, key, os_error));
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        sys_fault_fail(1, EPERM, SYS_OP_RENAME, true);
        _exit(cmd_restore(AreaRef{q, true}, RestoreFilter{}));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(subjects(read_all(msg_area, false)), (std::multiset<std::string>{"M1", "M2"}));
    EXPECT_TRUE(in_quarantine().empty());
    EXPECT_FALSE(std::filesystem::exists(msg_area + "/pelwix-restore.tmp"));
}

TEST_F(Restore, ListShowsAreaDateAndRuleOfQuarantinedMessages) {
    add({"Quarantined", "FIDO.TEST", true, "2026-12-01T10:05:09", "ta", "Spam \xe9"});
    {
        OpenArea area = OpenArea::open(q.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_TRUE(area);
        write(area, message("Plain"));
        ASSERT_EQ(area.close(), 0);
    }
    ToolResult r = run_pelwix({"list", "-k", q});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const size_t area_col = lines[0].find("area");
    ASSERT_NE(area_col, std::string::npos) << r.out;
    EXPECT_EQ(lines[0].substr(area_col), "area                  quarantined       rule");
    EXPECT_EQ(lines[1].substr(area_col), "FIDO.TEST             2026-12-01 10:05  ta Spam \\xe9");
    EXPECT_EQ(lines[2].substr(area_col), "-                     -                 -");
    EXPECT_NE(lines[1].find("Quarantined"), std::string::npos);
}

}  // namespace
