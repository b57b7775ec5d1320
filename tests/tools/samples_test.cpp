// The shipped sample data does what its comments promise: built into areas
// with pelwix post and filtered by skelvane with the sample configuration,
// exactly the spam goes, the near misses and the skipped area stay, and both
// formats pass pelwix check afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "tools/pelwix_runner.h"

namespace fs = std::filesystem;

namespace {

struct SampleArea {
    std::string tag, path;
    bool korvel;
    std::set<std::string> deleted;  // sample files the rules must remove
};

const std::string SAMPLES = std::string(SKELVANE_SOURCE_DIR) + "/samples";

std::vector<std::string> sample_files(const std::string& tag) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(SAMPLES + "/messages/" + tag)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The subject line of a sample message file.
std::string subject_of(const std::string& file) {
    std::string text = TempDir::read(file);
    size_t at = text.find("\nSubject: ");
    return text.substr(at + 10, text.find('\n', at + 1) - at - 10);
}

// The subjects `pelwix list` shows, in list order.
std::vector<std::string> listed_subjects(const std::vector<std::string>& area_args) {
    std::vector<std::string> args{"list"};
    args.insert(args.end(), area_args.begin(), area_args.end());
    ToolResult r = run_pelwix(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> subjects;
    size_t subject_col = r.out.find("subject");
    size_t pos = r.out.find('\n') + 1;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, end - pos);
        std::string subject = line.substr(subject_col, 30);
        subjects.push_back(subject.substr(0, subject.find_last_not_of(' ') + 1));
        pos = end + 1;
    }
    return subjects;
}

TEST(Samples, TheRulesDeleteTheSpamAndNothingElse) {
    const SampleArea areas[] = {
        {"RETRO.COMPUTING", "areas/retro", true,
         {"03-cheap-pills.txt", "05-make-money.txt", "06-uuencoded-rom.txt", "07-flood-origin.txt",
          "09-free-cash.txt", "11-spambot.txt"}},
        {"SYSOP.CHAT", "areas/sysop-chat", false,
         {"02-dear-friend.txt", "04-urgent-proposal.txt", "06-money-fast.txt", "07-binary.txt",
          "08-free-cash.txt", "11-cheap-pills.txt"}},
        {"LOCAL.ANNOUNCE", "areas/local-announce", false, {}},
    };
    TempDir run;
    for (const char* name : {"skelvane.cfg", "korvel.cfg", "echotoss.log"}) {
        run.write(name, TempDir::read(SAMPLES + "/config/" + name));
    }
    fs::create_directories(run.file("areas"));

    std::map<std::string, std::vector<std::string>> area_args;
    for (const auto& a : areas) {
        std::vector<std::string>& args = area_args[a.tag];
        if (a.korvel) args.push_back("-k");
        args.push_back(run.file(a.path));
        for (const std::string& file : sample_files(a.tag)) {
            std::vector<std::string> post{"post", "--create", "--headers", "--echo", a.tag};
            post.insert(post.end(), args.begin(), args.end());
            ToolResult r = run_pelwix(post, TempDir::read(file));
            ASSERT_EQ(r.exit_code, 0) << file << ": " << r.err;
        }
    }

    // No-delete mode logs every match and changes nothing.
    ProgramResult dry = run_program({skelvane_path(), "-N", "-Fechotoss.log"}, run.path());
    ASSERT_EQ(dry.exit_code, 0) << dry.output;
    for (const auto& a : areas) {
        EXPECT_EQ(listed_subjects(area_args[a.tag]).size(), sample_files(a.tag).size()) << a.tag;
    }

    ProgramResult real = run_program({skelvane_path(), "-Fechotoss.log"}, run.path());
    ASSERT_EQ(real.exit_code, 0) << real.output;
    size_t deletions = 0;
    for (const auto& a : areas) {
        std::vector<std::string> expected;
        for (const std::string& file : sample_files(a.tag)) {
            if (a.deleted.count(fs::path(file).filename().string())) continue;
            // Subjects longer than the list column are cut and marked.
            std::string subject = subject_of(file);
            expected.push_back(subject.size() > 30 ? subject.substr(0, 29) + "~" : subject);
        }
        EXPECT_EQ(listed_subjects(area_args[a.tag]), expected) << a.tag;
        deletions += a.deleted.size();

        std::vector<std::string> check{"check"};
        check.insert(check.end(), area_args[a.tag].begin(), area_args[a.tag].end());
        ToolResult r = run_pelwix(check);
        EXPECT_EQ(r.exit_code, 0) << a.tag << "\n" << r.out << r.err;
    }

    // The log holds both runs: each deletion once per run, and the passthrough
    // area is never opened.
    std::string log = TempDir::read(run.file("skelvane.log"));
    size_t logged = 0;
    for (size_t at = log.find("SKEL   Deleted #"); at != std::string::npos; at = log.find("SKEL   Deleted #", at + 1)) {
        ++logged;
    }
    EXPECT_EQ(logged, 2 * deletions) << log;
    EXPECT_EQ(log.find("TRANSIT.ONLY"), std::string::npos) << log;
    EXPECT_EQ(log.find("LOCAL.ANNOUNCE"), std::string::npos) << log;
    EXPECT_EQ(log.find("! "), std::string::npos) << log;
}

}  // namespace
