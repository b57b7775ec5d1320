// End to end: the "-R" report of whole runs over a Korvel base and a *.MSG
// folder, read back line by line as JSON and held against the log's
// Deleted lines, the summary line and what the areas hold afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pelwix/sys_fault.h"
#include "testutil/json_value.h"
#include "testutil/kv_fixture.h"
#include "testutil/run_in_child.h"
#include "tests/app/skelvane_run.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string MSGID_KV = "2:5020/1 0000abcd";
const std::string MSGID_SDM = "1:2/3 12345678";

// A Korvel base KV.A of ten messages (2 and 4 carry "drop" in the body, 9
// is to "Spammer"; 4 has a Latin-1 subject and a MSGID) and a *.MSG folder
// MSG.A of five (3 carries "drop", a UTF-8 subject and a MSGID; 5 is from
// "n5"). One rule, "s nothing-here", matches nothing.
struct Scene {
    TempDir dir;
    std::string kv = dir.file("bases/KV.A");
    std::string sdm = dir.file("msg/MSG.A");
    std::string report = dir.file("report.jsonl");

    Scene() {
        fs::create_directories(dir.file("bases"));
        KvBaseBuilder b;
        for (int i = 1; i <= 10; ++i) {
            KvFixtureMsg m;
            const std::string subject = i == 4 ? "Gr\xFC\xDF" "e" : "s";
            m.hdr = kv_make_header("n" + std::to_string(i), i == 9 ? "Spammer" : "All", subject);
            m.body = i == 2 || i == 4 ? "drop\r" : "keep\r";
            if (i == 4) m.ctrl = "\x01MSGID: " + MSGID_KV + "\x01PID: t" + std::string(1, '\0');
            b.add_msg(m);
        }
        b.write(kv);
        for (int i = 1; i <= 5; ++i) {
            const std::string body = i == 3 ? "\x01MSGID: " + MSGID_SDM + "\rdrop\r" : "keep\r";
            dir.write("msg/MSG.A/" + std::to_string(i) + ".msg",
                      stored_msg("n" + std::to_string(i), "All", i == 3 ? "Caf\xC3\xA9" : "s", body));
        }
        dir.write("korvel.cfg", "EchoArea KV.A " + kv + " -$\nEchoArea MSG.A " + sdm + "\n");
        dir.write("skelvane.cfg", "logfile " + dir.file("skel.log") + "\nkorvelcfg " + dir.file("korvel.cfg") +
                                      "\narea *\nb drop\nt Spammer\ns nothing-here\nend\narea MSG.*\nf n5\nend\n");
    }

    Args args(const Args& more) const {
        Args all{"-C" + dir.file("skelvane.cfg"), "-R" + report};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    ProgramResult run(const Args& more = {}) const { return run_skelvane(dir, args(more)); }
    std::string log() const { return TempDir::read(dir.file("skel.log")); }
    long kv_messages() const { return long(kv_read_base(kv).dwNumMsg); }
    long sdm_messages() const {
        long n = 0;
        for (const auto& e : fs::directory_iterator(sdm)) n += e.path().extension() == ".msg";
        return n;
    }
};

// Every line of a report, each parsed; a line that is not JSON fails the test.
std::vector<JsonValue> read_report(const std::string& path) {
    std::vector<JsonValue> out;
    const std::string text = TempDir::read(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the report ends inside a line";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        JsonValue value;
        std::string error;
        EXPECT_TRUE(parse_json(line, value, &error)) << error << ": " << line;
        EXPECT_EQ(value.type, JsonValue::Type::object) << line;
        out.push_back(value);
        at = end + 1;
    }
    return out;
}

std::vector<JsonValue> of_kind(const std::vector<JsonValue>& objects, const std::string& kind) {
    std::vector<JsonValue> out;
    for (const JsonValue& o : objects)
        if (o["kind"].string == kind) out.push_back(o);
    return out;
}

// A Deleted line of the log: the area it was scanned in, its number, the
// field words and what it says was found.
struct DeletedLine {
    std::string area;
    long msgno;
    std::string field, found;
};

std::vector<DeletedLine> deleted_lines(const std::string& log) {
    static const std::regex scanning(R"(^\+ SKEL Scanning .* \((.*)\)$)");
    static const std::regex deleted(R"(^: SKEL   Deleted #(\d+) - Found '(.*)' in (To:|From:|Subj:|body|origin)$)");
    static const std::map<std::string, std::string> FIELDS = {
        {"To:", "to"}, {"From:", "from"}, {"Subj:", "subject"}, {"body", "body"}, {"origin", "origin"}};
    std::vector<DeletedLine> out;
    std::string area, line;
    std::istringstream in(without_stamps(log));
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, scanning)) area = m[1];
        if (std::regex_match(line, m, deleted)) out.push_back({area, std::stol(m[1]), FIELDS.at(m[3]), m[2]});
    }
    return out;
}

// The counts of the log's summary line: areas, messages, deleted, errors.
std::vector<double> summary_counts(const std::string& log) {
    static const std::regex summary(R"(Summary: (\d+) areas, (\d+) messages, (\d+) deleted, (\d+) errors\n)");
    std::smatch m;
    if (!std::regex_search(log, m, summary)) return {};
    return {std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
}

// Holds the message objects against the log's Deleted lines, one for one,
// and the summary object against the log's summary line and `exit_code`.
void expect_agreement(const std::vector<JsonValue>& objects, const std::string& log, int exit_code) {
    const std::vector<JsonValue> messages = of_kind(objects, "message");
    const std::vector<DeletedLine> lines = deleted_lines(log);
    ASSERT_EQ(messages.size(), lines.size()) << log;
    for (size_t i = 0; i < lines.size(); ++i) {
        const JsonValue& o = messages[i];
        EXPECT_EQ(o["area"].string, lines[i].area) << i;
        EXPECT_EQ(o["msgno"].number, lines[i].msgno) << i;
        EXPECT_EQ(o["field"].string, lines[i].field) << i;
        // A header field's line shows the field, a body's the rule's text.
        const bool header = lines[i].field == "to" || lines[i].field == "from" || lines[i].field == "subject";
        EXPECT_EQ(header ? o[lines[i].field].string : o["rule"]["text"].string, lines[i].found) << i;
    }
    const std::vector<JsonValue> summaries = of_kind(objects, "summary");
    ASSERT_EQ(summaries.size(), 1u);
    const JsonValue& s = summaries[0];
    EXPECT_EQ(summary_counts(log), (std::vector<double>{s["areas_scanned"].number, s["messages_tested"].number,
                                                        s["deleted"].number, s["errors"].number}))
        << log;
    EXPECT_EQ(s["exit_status"].number, exit_code);
    EXPECT_NE(log.find("end (" + std::to_string(exit_code) + ")"), std::string::npos);
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(s["started"].string, stamp)) << s["started"].string;
    EXPECT_TRUE(std::regex_match(s["ended"].string, stamp)) << s["ended"].string;
    EXPECT_LE(s["started"].string, s["ended"].string);
    EXPECT_EQ(objects.back()["kind"].string, "summary") << "the summary is the run's last line";
}

// "block letters text hits" of each rule the summary lists.
std::vector<std::string> rule_hits(const JsonValue& summary) {
    std::vector<std::string> out;
    for (const JsonValue& r : summary["rules"].array)
        out.push_back(r["block"].string + " " + r["letters"].string + " " + r["text"].string + " " +
                      std::to_string(int(r["hits"].number)));
    return out;
}

// "area msgno uid outcome" of each message object.
std::vector<std::string> decisions(const std::vector<JsonValue>& objects) {
    std::vector<std::string> out;
    for (const JsonValue& o : of_kind(objects, "message"))
        out.push_back(o["area"].string + " #" + std::to_string(int(o["msgno"].number)) + " uid " +
                      std::to_string(int(o["uid"].number)) + " " + o["outcome"].string);
    return out;
}

TEST(RunReport, RealRunAgreesWithTheLogAndNamesEveryRule) {
    Scene s;
    const ProgramResult r = s.run();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<JsonValue> objects = read_report(s.report);
    expect_agreement(objects, s.log(), 0);

    // A Korvel base renumbers after each deletion; the uid names the message.
    EXPECT_EQ(decisions(objects), (std::vector<std::string>{"KV.A #2 uid 2 deleted", "KV.A #3 uid 4 deleted",
                                                            "KV.A #7 uid 9 deleted", "MSG.A #3 uid 3 deleted",
                                                            "MSG.A #5 uid 5 deleted"}));
    EXPECT_EQ(s.kv_messages(), 7);
    EXPECT_EQ(s.sdm_messages(), 3);

    const std::vector<JsonValue> m = of_kind(objects, "message");
    ASSERT_EQ(m.size(), 5u);
    for (const JsonValue& o : m) {
        EXPECT_EQ(o["from"].string, "n" + std::to_string(int(o["uid"].number)));
        EXPECT_EQ(o["type"].string, o["area"].string == "KV.A" ? "korvel" : "msg");
        EXPECT_EQ(o["path"].string, o["area"].string == "KV.A" ? s.kv : s.sdm);
        EXPECT_EQ(o["quarantined"].type, JsonValue::Type::boolean);
        EXPECT_FALSE(o["quarantined"].boolean);
    }
    EXPECT_EQ(m[0]["rule"]["letters"].string, "b");
    EXPECT_EQ(m[0]["rule"]["block"].string, "*");
    EXPECT_EQ(m[0]["size"].number, 5);  // "drop\r"
    EXPECT_TRUE(m[0]["msgid"].is_null());
    EXPECT_TRUE(m[0].has("msgid"));
    // Latin-1 bytes come back as their characters; UTF-8 passes as it is.
    EXPECT_EQ(m[1]["subject"].string, "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_NE(TempDir::read(s.report).find(R"("subject":"Gr\u00fc\u00dfe")"), std::string::npos);
    EXPECT_EQ(m[1]["msgid"].string, MSGID_KV);
    EXPECT_EQ(m[2]["to"].string, "Spammer");
    EXPECT_EQ(m[3]["subject"].string, "Caf\xC3\xA9");
    EXPECT_EQ(m[3]["msgid"].string, MSGID_SDM);
    EXPECT_EQ(m[4]["rule"]["block"].string, "MSG.*");

    const JsonValue& summary = objects.back();
    EXPECT_FALSE(summary["no_delete"].boolean);
    EXPECT_EQ(rule_hits(summary),
              (std::vector<std::string>{"* b drop 3", "* t Spammer 1", "* s nothing-here 0", "MSG.* f n5 1"}));

    struct stat st {};
    ASSERT_EQ(stat(s.report.c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST(RunReport, DryRunSaysWouldDeleteAndTheNextRunAppends) {
    Scene s;
    const ProgramResult dry = s.run({"-N"});
    ASSERT_EQ(dry.exit_code, 0) << dry.output;
    const std::string first = TempDir::read(s.report);
    const std::vector<JsonValue> objects = read_report(s.report);
    expect_agreement(objects, s.log(), 0);
    // Nothing is deleted, so nothing is renumbered.
    EXPECT_EQ(decisions(objects),
              (std::vector<std::string>{"KV.A #2 uid 2 would delete", "KV.A #4 uid 4 would delete",
                                        "KV.A #9 uid 9 would delete", "MSG.A #3 uid 3 would delete",
                                        "MSG.A #5 uid 5 would delete"}));
    EXPECT_TRUE(objects.back()["no_delete"].boolean);
    EXPECT_EQ(objects.back()["deleted"].number, 5);
    EXPECT_EQ(s.kv_messages(), 10);
    EXPECT_EQ(s.sdm_messages(), 5);

    // The file may also follow the switch as an argument of its own.
    const ProgramResult real = run_skelvane(s.dir, {"-C" + s.dir.file("skelvane.cfg"), "-R", s.report});
    ASSERT_EQ(real.exit_code, 0) << real.output;
    const std::string both = TempDir::read(s.report);
    EXPECT_EQ(both.substr(0, first.size()), first);
    const std::vector<JsonValue> all = read_report(s.report);
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all[6]["outcome"].string, "deleted");
    EXPECT_EQ(of_kind(all, "summary").size(), 2u);
}

// Every write under the Korvel base fails, as on a full disk: the base's
// session rolls back, and its messages are reported undone; the *.MSG
// folder's deletions stand.
TEST(RunReport, RolledBackSessionIsReportedUndone) {
    Scene s;
    const ProgramResult r = run_skelvane_in_child(s.args({}), s.dir.path(), [] {
        sys_fault_fail(1, ENOSPC, SYS_OP_WRITE | SYS_OP_LENGTH, true);
    });
    ASSERT_EQ(r.exit_code, 2) << r.output;
    const std::vector<JsonValue> objects = read_report(s.report);
    expect_agreement(objects, s.log(), 2);
    EXPECT_EQ(decisions(objects), (std::vector<std::string>{"KV.A #2 uid 2 undone", "KV.A #3 uid 4 undone",
                                                            "KV.A #7 uid 9 undone", "MSG.A #3 uid 3 deleted",
                                                            "MSG.A #5 uid 5 deleted"}))
        << s.log();
    EXPECT_EQ(objects.back()["deleted"].number, 2);
    EXPECT_EQ(objects.back()["errors"].number, 1);
    EXPECT_EQ(s.kv_messages(), 10);
    EXPECT_EQ(s.sdm_messages(), 3);
}

TEST(RunReport, FileThatCannotBeOpenedOrWrittenIsAnError) {
    {
        // No report, no run: nothing is deleted without the record asked for.
        Scene s;
        s.report = s.dir.file("no/such/dir/report.jsonl");
        const ProgramResult r = s.run();
        EXPECT_EQ(r.exit_code, 1);
        const std::string expected = "! SKEL Error opening report file: " + s.report +
                                     ": no such file or directory\n" + summary_line(0, 0, 0, 1) + "+ SKEL end (1)\n";
        EXPECT_NE(without_stamps(s.log()).find(expected), std::string::npos) << s.log();
        EXPECT_EQ(s.kv_messages(), 10);
        EXPECT_EQ(s.sdm_messages(), 5);
    }
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    {
        // Each lost write is an error line: two areas and the summary.
        Scene s;
        s.report = "/dev/full";
        const ProgramResult r = s.run();
        EXPECT_EQ(r.exit_code, 2);
        const std::string line = "! SKEL Error writing report file /dev/full: no space left on device\n";
        const std::string log = without_stamps(s.log());
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        EXPECT_EQ(count, 3u) << log;
        EXPECT_EQ(s.kv_messages(), 7);
    }
}

}  // namespace
