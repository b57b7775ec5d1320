// The configuration file: rule parsing directly, whole files through the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/config_reader.h"
#include "tests/app/skelvane_run.h"

namespace {

// When both match letters are given, the last one wins: "TWA" ends as MATCH_FIELD and "TAW" as
// MATCH_WORD. Letters that only set the matching, as in "C" or "WAC", name no field and are an
// error. Quotes are part of the search text. U takes no text, so "xyz" stays behind the cursor,
// and the caller reports it as extra characters.
TEST(ParseRule, Table) {
    const struct {
        const char* line;
        const char* error;  // "" when valid
        uint16_t fields;
        uint16_t mode;
        uint16_t case_sensitive;
        const char* search;
        const char* rest;  // what is left for the extra-characters test
    } cases[] = {
        {"TF spam", "", FIELD_TO | FIELD_FROM, MATCH_SUBSTRING, 0, "spam", ""},
        {"b  buy now", "", FIELD_BODY, MATCH_SUBSTRING, 0, "buy now", ""},
        {"S \"quoted text\"", "", FIELD_SUBJECT, MATCH_SUBSTRING, 0, "\"quoted text\"", ""},
        {"U", "", FIELD_UUENCODED, MATCH_SUBSTRING, 0, nullptr, ""},
        {"U xyz", "", FIELD_UUENCODED, MATCH_SUBSTRING, 0, nullptr, "xyz"},
        {"TWA x", "", FIELD_TO, MATCH_FIELD, 0, "x", ""},
        {"TAW x", "", FIELD_TO, MATCH_WORD, 0, "x", ""},
        {"tcwo Text", "", FIELD_TO | FIELD_ORIGIN, MATCH_WORD, 1, "Text", ""},
        {"sfbo\tx y", "", FIELD_SUBJECT | FIELD_FROM | FIELD_BODY | FIELD_ORIGIN, MATCH_SUBSTRING, 0, "x y", ""},
        {"UT x", "'u' parameter may not be combined", 0, 0, 0, nullptr, nullptr},
        {"bu", "'u' parameter may not be combined", 0, 0, 0, nullptr, nullptr},
        {"C text", "Missing search parameter", 0, 0, 0, nullptr, nullptr},
        {"WAC x", "Missing search parameter", 0, 0, 0, nullptr, nullptr},
        {"T", "Missing search string", 0, 0, 0, nullptr, nullptr},
        {"Tx y", "Unknown search parameter: 'x'", 0, 0, 0, nullptr, nullptr},
        {"logfile x", "Unknown search parameter: 'l'", 0, 0, 0, nullptr, nullptr},
        {"T% x", "Unknown search parameter: '%'", 0, 0, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SearchRule rule;
        // Junk values, so that a row passes only if parse_rule() sets all three members itself and
        // doesn't rely on a fresh rule.
        rule.fields = 0xFFFF;
        rule.match_mode = 7;
        rule.case_sensitive = 7;
        const char* cursor = c.line;
        String error = parse_rule(rule, cursor);
        EXPECT_STREQ(error.c_str(), c.error) << c.line;
        // Rows with an error hold zeros and null pointers as fillers; what the rule and the cursor
        // contain after a failure is not checked.
        if (*c.error) continue;
        EXPECT_EQ(rule.fields, c.fields) << c.line;
        EXPECT_EQ(rule.match_mode, c.mode) << c.line;
        EXPECT_EQ(rule.case_sensitive, c.case_sensitive) << c.line;
        // A rule without text is told apart from one with an empty text; U rules have none.
        EXPECT_EQ(rule.search_text.has_text(), c.search != nullptr) << c.line;
        if (c.search) {
            EXPECT_STREQ(rule.search_text.c_str(), c.search) << c.line;
        }
        EXPECT_STREQ(cursor, c.rest) << c.line;
    }
}

// Only the first word is the tag, so "a b" gives "a". The pattern is stored before it is checked,
// which is why the invalid rows still expect it in the block. "%s[" must be quoted in the message
// as written.
TEST(ParseAreaTag, Table) {
    const struct {
        const char* line;
        const char* error;
        const char* pattern;
    } cases[] = {
        {"FIDO.*", "", "FIDO.*"},
        {"a b", "", "a"},
        {"", "Missing area tag", ""},
        {"[abc", "Invalid pattern: '[abc'", "[abc"},
        {"%s[", "Invalid pattern: '%s['", "%s["},
    };
    for (const auto& c : cases) {
        AreaBlock block;
        const char* cursor = c.line;
        String error = parse_area_tag(block, cursor);
        EXPECT_STREQ(error.c_str(), c.error) << c.line;
        EXPECT_STREQ(block.tag_pattern.c_str(), c.pattern) << c.line;
    }
}

// all_fields is the union of the fields of the rules added so far. The fields are set before
// add(), which is when the list takes them in: first 3 for To and From, then the body bit on top.
TEST(RuleList, AllFieldsCollectsEveryAddedRule) {
    RuleList rules;
    auto* to_from = new SearchRule;
    to_from->fields = FIELD_TO | FIELD_FROM;
    rules.add(to_from, OWN_SHARED);
    EXPECT_EQ(rules.all_fields, 3);
    auto* body = new SearchRule;
    body->fields = FIELD_BODY;
    rules.add(body, OWN_SHARED);
    EXPECT_EQ(rules.all_fields, FIELD_TO | FIELD_FROM | FIELD_BODY);
}

// Runs the program on a configuration file given with -C in a scratch
// directory that also holds an empty tosser configuration.
ProgramResult run_with_config(TempDir& dir, const std::string& config, std::vector<std::string> args = {}) {
    dir.write("korvel.cfg", "");
    dir.write("test.cfg", config);
    // Goes in front, so that switches given by the caller come after it.
    args.insert(args.begin(), "-Ctest.cfg");
    return run_skelvane(dir, args);
}

TEST(ReadConfig, ErrorsNameTheLine) {
    const struct {
        std::string config;
        int line;
        std::string detail;
    } cases[] = {
        {"logfile\n", 1, "Invalid logfile"},
        {"LOGFILE   \n", 1, "Invalid logfile"},
        {"korvelcfg\n", 1, "Invalid korvelcfg"},
        {"skip a [b c\n", 1, "Invalid pattern: '[b'"},
        {"skip [!--]\n", 1, "Invalid pattern: '[!--]'"},
        {"uulinecount 9\n", 1, "Invalid uulinecount"},
        {"uulinecount\n", 1, "Invalid uulinecount"},
        {"uulinecount +20\n", 1, "Invalid uulinecount"},
        {"uulinecount 65536\n", 1, "Invalid uulinecount"},
        {"uulinecount 20x\n", 1, "Extra characters on line: 'x'"},
        {"area\n", 1, "Missing area tag"},
        {"area [a-\n", 1, "Invalid pattern: '[a-'"},
        {"area * x\nT y\nend\n", 1, "Extra characters on line: 'x'"},
        {"logfilex a.log\n", 1, "Unknown verb: 'logfilex'"},
        {"end\n", 1, "Unknown verb: 'end'"},
        {"%s%n x\n", 1, "Unknown verb: '%s%n'"},
        {"area %s[\n", 1, "Invalid pattern: '%s['"},
        {"korvelcfg a b\n", 1, "Extra characters on line: 'b'"},
        {"area *\nTx y\nend\n", 2, "Unknown search parameter: 'x'"},
        {"area *\nC text\nend\n", 2, "Missing search parameter"},
        {"area *\nT\nend\n", 2, "Missing search string"},
        {"area *\nUT x\nend\n", 2, "'u' parameter may not be combined"},
        {"area *\nU xyz\nend\n", 2, "Extra characters on line: 'xyz'"},
        {"area *\nend ;\n", 2, "Extra characters on line: ';'"},
        {"area *\nlogfile x\nend\n", 2, "Unknown search parameter: 'l'"},
        {"area *\nskip x\nend\n", 2, "Unknown search parameter: 'k'"},
        {"area *\nTF spam\n", 3, "'end' expected"},
        {"area *\nTF spam\nend\narea x\n", 5, "'end' expected"},
    };
    for (const auto& c : cases) {
        // Each row gets its own directory, because run_with_config() writes test.cfg anew and a
        // run may leave files behind.
        TempDir dir;
        ProgramResult r = run_with_config(dir, c.config);
        EXPECT_EQ(after_banner(r.output),
                  "Error in config file, line " + std::to_string(c.line) + ": " + c.detail + "\n")
            << c.config;
        EXPECT_EQ(r.exit_code, 1) << c.config;
    }
}

TEST(ReadConfig, CountsPhysicalLinesAndCutsLongMessages) {
    const struct {
        std::string config;
        std::string output;
    } cases[] = {
        {"; comment\n\n   \t\n  ; indented comment\nfoo bar\n", "Error in config file, line 5: Unknown verb: 'foo'\n"},
        {"\r\n;x\r\nuulinecount 20 \r\nfoo\r\n", "Error in config file, line 4: Unknown verb: 'foo'\n"},
        // Long lines are one line each, however long.
        {"; " + std::string(298, 'c') + "\nfoo\n", "Error in config file, line 2: Unknown verb: 'foo'\n"},
        {"uulinecount 20" + std::string(241, ' ') + "\nfoo\n", "Error in config file, line 2: Unknown verb: 'foo'\n"},
        {std::string(5000, ' ') + ";" + std::string(5000, 'c') + "\nfoo\n",
         "Error in config file, line 2: Unknown verb: 'foo'\n"},
        {"area *\n" + std::string(9, '\n') + "T a\n\n", "Error in config file, line 13: 'end' expected\n"},
        // Messages are cut at 255 characters.
        {std::string(5000, 'v') + "\n",
         std::string("Error in config file, line 1: Unknown verb: '" + std::string(250, 'v')).substr(0, 255) + "\n"},
        {"uulinecount 20 x\n", "Error in config file, line 1: Extra characters on line: ' x'\n"},
        // No line feed after the last line.
        {"uulinecount 20\nfoo", "Error in config file, line 2: Unknown verb: 'foo'\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ProgramResult r = run_with_config(dir, c.config);
        EXPECT_EQ(after_banner(r.output), c.output) << c.config;
        EXPECT_EQ(r.exit_code, 1);
    }
}

// Covers the edges that must be accepted: an empty file, "skip" without words, both ends of the
// uulinecount range (10 and 65535), verbs and "end" in any case, a tab after the verb and blanks
// after "end". Since korvel.cfg is empty, the area blocks match nothing and the expected output is
// the same for each file.
TEST(ReadConfig, ValidFilesRunToTheEnd) {
    const char* configs[] = {
        "",
        "; only comments\n\n",
        "skip\nskip A B* C?\nuulinecount 10\nuulinecount 65535\nkorvelcfg korvel.cfg\n",
        "Area *\nTF spam\nb  buy now\nU\nSWA x\nEND\narea FIDO.*\nS x\nend   \n",
        "LogFile\tskel.log\nlogfile other.log\n",
    };
    for (const char* config : configs) {
        TempDir dir;
        ProgramResult r = run_with_config(dir, config);
        EXPECT_EQ(r.exit_code, 0) << config << r.output;
        EXPECT_EQ(without_stamps(after_banner(r.output)),
                  "+ SKEL begin, v" SKELVANE_VERSION "\n" + summary_line(0, 0, 0, 0) + "+ SKEL end (0)\n")
            << config;
    }
}

// A second logfile line is not an error; it is simply without effect, and its file is never
// created.
TEST(ReadConfig, FirstLogfileLineOrTheSwitchWins) {
    TempDir dir;
    ProgramResult r = run_with_config(dir, "logfile first.log\nlogfile second.log\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(TempDir::read(dir.file("first.log")), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("second.log")));

    // With -L the line is read and ignored, even without a word.
    TempDir other;
    r = run_with_config(other, "logfile x.log\nlogfile\n", {"-Lswitch.log"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(TempDir::read(other.file("switch.log")), "");
    EXPECT_FALSE(std::filesystem::exists(other.file("x.log")));
}

TEST(ReadConfig, NamedFileIsUsedAsWritten) {
    TempDir dir;
    // A valid default file is present, so a fallback to it would end without an error. The
    // messages below therefore show that a name given with -C is the only one tried.
    dir.write("skelvane.cfg", "");
    ProgramResult r = run_skelvane(dir, {"-Cmissing.cfg"});
    EXPECT_EQ(after_banner(r.output), "Error opening config file: missing.cfg: no such file or directory\n");
    EXPECT_EQ(r.exit_code, 1);

    r = run_skelvane(dir, {"-C"});
    EXPECT_EQ(after_banner(r.output), "Error opening config file: : no such file or directory\n");

    // A directory can exist under the given name and must be refused with its own reason, not read
    // as an empty config.
    r = run_skelvane(dir, {"-C."});
    EXPECT_EQ(after_banner(r.output), "Error opening config file: .: is a directory\n");

    dir.write("first.cfg", "bad verb\n");
    dir.write("second.cfg", "also bad\n");
    // Both files are bad in different ways, so the message tells which was read: only the last -C
    // counts.
    r = run_skelvane(dir, {"-Cfirst.cfg", "-Csecond.cfg"});
    EXPECT_EQ(after_banner(r.output), "Error in config file, line 1: Unknown verb: 'also'\n");
}

TEST(ReadConfig, DefaultIsLookedForHereThenBesideTheProgram) {
    // In the current directory first.
    TempDir dir;
    // An unknown verb serves as a marker: the error message repeats it and so tells which of the
    // files was used.
    dir.write("skelvane.cfg", "here\n");
    ProgramResult r = run_skelvane(dir, {});
    EXPECT_EQ(after_banner(r.output), "Error in config file, line 1: Unknown verb: 'here'\n");

    // Then beside the program file, whether it was started by path or by name.
    TempDir bin;
    // The program is copied so that a config file can be put beside it without touching the build
    // directory.
    std::filesystem::copy_file(skelvane_path(), bin.file("skelvane"));
    std::filesystem::permissions(bin.file("skelvane"), std::filesystem::perms::owner_all);
    bin.write("skelvane.cfg", "beside\n");
    TempDir work;
    // The working directory is empty, so the search has to go on to the program's own directory.
    r = run_program({bin.file("skelvane")}, work.path());
    EXPECT_EQ(after_banner(r.output), "Error in config file, line 1: Unknown verb: 'beside'\n");
    // bash receives the program's path as $0, and exec -a starts it with the bare name "skelvane"
    // as argv[0]. That name holds no directory and the file is not in the working directory, so
    // argv[0] alone does not lead to skelvane.cfg.
    r = run_program({"/bin/bash", "-c", "exec -a skelvane \"$0\"", bin.file("skelvane")}, work.path());
    EXPECT_EQ(after_banner(r.output), "Error in config file, line 1: Unknown verb: 'beside'\n");

    // Nowhere: the error shows the second name tried.
    std::filesystem::remove(bin.file("skelvane.cfg"));
    // Started by its full path again, so the expected message can be built from the same
    // directory.
    r = run_program({bin.file("skelvane")}, work.path());
    EXPECT_EQ(after_banner(r.output), "Error opening config file: " + bin.file("skelvane.cfg") + ": no such file or directory\n");
}

}  // namespace
