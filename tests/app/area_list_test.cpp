// The area list: which areas of the tosser configuration are scanned.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/area_list.h"
#include "app/run_state.h"
#include "support/text.h"
#include "tests/app/skelvane_run.h"
#include "testutil/kv_fixture.h"

namespace {

// "TAG path msg" or "TAG path korvel" for each listed area, in order.
std::vector<std::string> listed_areas() {
    // Reads the global `areas`, whose elements must all be AreaEntry objects for the cast to hold.
    std::vector<std::string> result;
    for (const auto* node = areas.first(); node; node = node->next) {
        const auto* area = static_cast<const AreaEntry*>(node->element);
        result.push_back(std::string(area->tag.c_str()) + " " + area->path.c_str() +
                         (area->is_sdm ? " msg" : " korvel"));
    }
    return result;
}

void add_strings(ObjList& list, const std::vector<std::string>& texts) {
    for (const auto& text : texts) list.add(new String(text.c_str()), OWN_SHARED);
}

// Each case writes its own korvel.cfg, fills the global skip and wanted lists, and compares the
// areas listed. An empty `wanted` selects every area, and tags match in any case, so "foo" finds
// FOO.
TEST(ReadKorvelConfig, Table) {
    // The cases fix how options are read: "-$" makes an area a Korvel one and "-0" drops it, in
    // either order. "-$m" still counts, but "-0x" and "x-$" do not. Lines without a path or with
    // another keyword are passed over, and an area named twice is listed twice.
    const struct {
        std::string config;
        std::vector<std::string> skip;
        std::vector<std::string> wanted;
        std::vector<std::string> expected;
    } cases[] = {
        {"echoarea FOO /msg/foo\n", {}, {}, {"FOO /msg/foo msg"}},
        {"echoarea FOO /kv/foo -$\n", {}, {}, {"FOO /kv/foo korvel"}},
        {"echoarea FOO /kv/foo -$m\n", {}, {}, {"FOO /kv/foo korvel"}},
        {"echoarea FOO /kv/foo -$ -0\n", {}, {}, {}},
        {"echoarea FOO /kv/foo -0 -$\n", {}, {}, {}},
        {"echoarea FOO /msg/foo -0\n", {}, {}, {}},
        {"echoarea FOO /msg/foo -0x\n", {}, {}, {"FOO /msg/foo msg"}},
        {"echoarea FOO /msg/foo -p -a:1 x-$\n", {}, {}, {"FOO /msg/foo msg"}},
        {"ECHOAREA A a\nEchoArea B b\n  \techoarea C c  \r\n", {}, {}, {"A a msg", "B b msg", "C c msg"}},
        {"echoareas FOO /x\n; echoarea BAR /y\nnetarea N /n\n", {}, {}, {}},
        {"echoarea FOO\necho area X y\nechoarea\n", {}, {}, {}},
        {"echoarea FOO /a\necho\nechoarea BAR /b\n", {}, {"foo"}, {"FOO /a msg"}},
        {"echoarea FOOBAR /a\nechoarea BAR /b\n", {"FOO*"}, {"FOOBAR", "BAR"}, {"BAR /b msg"}},
        {"echoarea X /a\nechoarea X /a\n", {}, {}, {"X /a msg", "X /a msg"}},
        {"echoarea B /b\necho\nechoarea A /a\n", {"c", "[ab]x"}, {}, {"B /b msg", "A /a msg"}},
        // The last line has no line feed.
        {"echoarea A /a\nechoarea B /b -$", {}, {}, {"A /a msg", "B /b korvel"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        set_text(korvel_cfg_path, dir.write("korvel.cfg", c.config).c_str());
        add_strings(skip_patterns, c.skip);
        add_strings(wanted_tags, c.wanted);
        read_korvel_config();
        EXPECT_EQ(listed_areas(), c.expected) << c.config;
        // The three lists are global; anything left in them would be seen by the next case.
        areas.flush();
        skip_patterns.flush();
        wanted_tags.flush();
    }
}

// Every word of a line is a tag, whatever white space parts the words, and the last line needs no
// line feed. "foo" and the second BAR are dropped as repeats of tags already listed, while the tag
// added beforehand keeps its place at the front.
TEST(ReadTossLog, TagsOfEveryLineListedOnce) {
    TempDir dir;
    set_text(toss_log_path, dir.write("echotoss.log", "FOO BAR\n\n  baz\tfoo\r\nBAR\nlast").c_str());
    wanted_tags.add(new String("cmdline"), OWN_SHARED);
    read_toss_log();
    std::vector<std::string> tags;
    for (const auto* node = wanted_tags.first(); node; node = node->next) {
        tags.push_back(static_cast<const String*>(node->element)->c_str());
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"cmdline", "FOO", "BAR", "baz", "last"}));
    wanted_tags.flush();

    // An empty log is no error; it adds no tag and leaves the list empty.
    set_text(toss_log_path, dir.write("empty.log", "").c_str());
    read_toss_log();
    EXPECT_EQ(wanted_tags.count(), 0);
}

// Through the program: selection by command line and toss log, and the fatal errors.
struct AreaRun {
    TempDir dir;
    AreaRun(const std::string& korvel_cfg) {
        // A configuration with one block for all areas, so that each listed area is scanned. A
        // test may write another skelvane.cfg over it before the run.
        dir.write("skelvane.cfg", "area *\nT nobody\nend\n");
        dir.write("korvel.cfg", korvel_cfg);
    }
    // Runs in the same folder each time, so files written between two runs are seen by the second.
    ProgramResult run(const std::vector<std::string>& args) { return run_skelvane(dir, args); }
};

// The rest of each output line that begins with `prefix`, without stamps,
// each ended by ';'.
std::string lines_after(const ProgramResult& r, const std::string& prefix) {
    std::string result;
    std::string out = without_stamps(after_banner(r.output));
    size_t pos = 0;
    while ((pos = out.find(prefix, pos)) != std::string::npos) {
        // If the last line has no line feed, `end` is npos: substr then takes the rest of the
        // text, and the next find starts at npos and ends the loop.
        size_t end = out.find('\n', pos);
        result += out.substr(pos + prefix.size(), end - pos - prefix.size()) + ";";
        pos = end;
    }
    return result;
}

// The areas the run scanned ("Scanning" lines, without stamps).
std::string scanned(const ProgramResult& r) { return lines_after(r, "+ SKEL Scanning "); }

// The lines of a run's output that report errors, without stamps.
std::string error_lines(const ProgramResult& r) { return lines_after(r, "! SKEL "); }

TEST(AreaSelection, CommandLineAndTossLogTags) {
    // Paths are relative to the run's folder. PASS is left out by its "-0", SKIPPED by the skip
    // line written below.
    AreaRun run("echoarea FOO nofoo\nechoarea BAR nobar\nechoarea BAZ nobaz -$\n"
                "echoarea PASS nopass -0\nechoarea SKIPPED noskip\n");
    run.dir.write("skelvane.cfg", "skip SKIPPED\narea *\nT nobody\nend\n");
    // Only the three areas that may be scanned are created. nopass and noskip do not exist, so
    // opening either would add an error line and fail the case.
    std::filesystem::create_directory(run.dir.file("nofoo"));
    std::filesystem::create_directory(run.dir.file("nobar"));
    KvBaseBuilder().write(run.dir.file("nobaz"));
    run.dir.write("toss.log", "baz NOT.HERE\n");
    run.dir.write("empty.log", "");
    // Areas are scanned in the order of korvel.cfg, not of the arguments: "bar", "FOO" scans FOO
    // first. Tags from the toss log and the command line add up, and an empty toss log selects
    // like none at all. NOT.HERE is no error while only the toss log names it, but becomes one
    // once the command line does too.
    const struct {
        std::vector<std::string> args;
        std::string expected;
        std::string errors;  // a tag named on the command line that no area has is one
    } cases[] = {
        {{}, "nofoo (FOO);nobar (BAR);nobaz (BAZ);", ""},
        {{"foo"}, "nofoo (FOO);", ""},
        {{"bar", "FOO"}, "nofoo (FOO);nobar (BAR);", ""},
        {{"-Ftoss.log"}, "nobaz (BAZ);", ""},
        {{"-Ftoss.log", "bar"}, "nobar (BAR);nobaz (BAZ);", ""},
        {{"-Fempty.log"}, "nofoo (FOO);nobar (BAR);nobaz (BAZ);", ""},
        // Areas that are left out still have their tags.
        {{"pass", "skipped"}, "", ""},
        {{""}, "", "No area has the tag ;"},
        {{"NONE"}, "", "No area has the tag NONE;"},
        {{"-Ftoss.log", "not.here", "no.such.area", "foo", "NONE"}, "nofoo (FOO);nobaz (BAZ);",
         "No area has the tag not.here;No area has the tag no.such.area;No area has the tag NONE;"},
    };
    for (const auto& c : cases) {
        ProgramResult r = run.run(c.args);
        const std::string what = c.args.empty() ? "" : c.args[0];
        // An unknown tag on the command line gives exit code 2, yet the areas that were found are
        // still scanned.
        EXPECT_EQ(r.exit_code, c.errors.empty() ? 0 : 2) << r.output;
        EXPECT_EQ(scanned(r), c.expected) << what;
        EXPECT_EQ(error_lines(r), c.errors) << what;
    }
}

// None of the three folders exists, so each area the program tries to open leaves an error line.
// LOCAL matches neither block and must leave no trace, while FIDO.TEST matches both and is scanned
// once.
TEST(AreaSelection, AreasNoBlockSelectsAreNotOpened) {
    AreaRun run("echoarea FIDO.CHAT fido\nechoarea LOCAL local\nechoarea FIDO.TEST fidotest\n");
    run.dir.write("skelvane.cfg", "area fido.*\nT x\nend\narea *.test\nF y\nend\n");
    ProgramResult r = run.run({});
    EXPECT_EQ(without_stamps(after_banner(r.output)),
              "+ SKEL begin, v" SKELVANE_VERSION "\n"
              "+ SKEL Scanning fido (FIDO.CHAT)\n"
              "! SKEL Error opening *.msg area fido: no such file or directory\n"
              "+ SKEL Scanning fidotest (FIDO.TEST)\n"
              "! SKEL Error opening *.msg area fidotest: no such file or directory\n" +
                  summary_line(0, 0, 0, 2) + "+ SKEL end (2)\n");
    // Areas that cannot be opened do not stop the run; it goes on to the end and then exits with
    // 2, unlike the fatal errors of the next test, which exit with 1.
    EXPECT_EQ(r.exit_code, 2);
}

TEST(AreaSelection, MissingFilesAreFatalBeforeTheLogOpens) {
    AreaRun run("");
    // Names a log file and a korvel configuration that does not exist; the log must not have been
    // created when the program gives up.
    run.dir.write("skelvane.cfg", "logfile skel.log\nkorvelcfg other.cfg\n");
    ProgramResult r = run.run({});
    EXPECT_EQ(after_banner(r.output), "Error opening korvel config file: 'other.cfg': no such file or directory\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(run.dir.file("skel.log")));

    // The toss log is read first, whatever it is called; an empty name fails too.
    for (const char* name : {"missing.log", ""}) {
        // skelvane.cfg still names the missing other.cfg, so getting the toss log's message
        // instead shows which file is tried first.
        r = run.run({std::string("-F") + name});
        EXPECT_EQ(after_banner(r.output),
                  std::string("Error opening echotoss.log: '") + name + "': no such file or directory\n");
        EXPECT_EQ(r.exit_code, 1);
    }

    // Even a configuration line that is not valid goes unreported, because the toss log's failure
    // ends the run before it.
    run.dir.write("skelvane.cfg", "bad verb\n");
    r = run.run({"-Fmissing.log"});
    EXPECT_EQ(after_banner(r.output), "Error opening echotoss.log: 'missing.log': no such file or directory\n");

    // The system's reason, whatever it is.
    std::filesystem::create_directory(run.dir.file("folder.log"));
    r = run.run({"-Ffolder.log"});
    EXPECT_EQ(after_banner(r.output), "Error opening echotoss.log: 'folder.log': is a directory\n");
}

}  // namespace
