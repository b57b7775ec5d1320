// The toolbox reads what it may only read: list, show and check work on a
// Korvel base and a *.MSG area whose files are read-only to the user, and an
// area the user may not read at all is reported with the system's reason.
// Runs the toolbox as an unprivileged user when the test runs as root, for
// whom file permissions would not count, from a copy of the program that
// user may execute wherever the checkout lies (skipped where root cannot
// become that user, or the user cannot reach the scratch folder).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tools/pelwix_runner.h"

namespace {

constexpr uid_t NOBODY = 65534;

// run_pelwix, but as an unprivileged user when we are root.
ToolResult run_as_user(const std::vector<std::string>& args) { return run_pelwix(args, "", NOBODY); }

void chmod_all(const std::string& dir, mode_t files) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) chmod(e.path().c_str(), files);
}

class PelwixReadOnly : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The unprivileged user must be able to reach the files.
        chmod(dir.path().c_str(), 0755);
        area_dir = dir.file("area");
        std::filesystem::create_directory(area_dir);
        chmod(area_dir.c_str(), 0755);
        area = korvel() ? area_dir + "/base" : area_dir;
        for (const char* subject : {"One", "Two"}) {
            ToolResult r = run_pelwix(with_k({"post", "--create", "-f", "Ann", "-t", "Bob", "-s", subject, area}),
                                      "Hello\n");
            ASSERT_EQ(r.exit_code, 0) << r.err;
        }
    }
    // Skips the test when the unprivileged user cannot reach the program or the area.
    bool user_cannot_reach() const {
        return geteuid() == 0 && !user_can_reach(NOBODY, {shared_copy(pelwix_path())}, {area_dir});
    }
    bool korvel() const { return GetParam(); }
    std::vector<std::string> with_k(std::vector<std::string> args) const {
        if (korvel()) args.insert(args.begin() + 1, "-k");
        return args;
    }

    TempDir dir;
    std::string area_dir, area;
};

TEST_P(PelwixReadOnly, ListShowAndCheckReadWhatTheyMayNotChange) {
    if (user_cannot_reach()) GTEST_SKIP() << "the unprivileged user cannot reach " << area_dir;
    chmod_all(area_dir, 0444);
    chmod(area_dir.c_str(), 0555);
    ToolResult r = run_as_user(with_k({"list", area}));
    if (r.exit_code == RUN_AS_FAILED) GTEST_SKIP() << "root cannot run the toolbox as an unprivileged user here";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("One"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Two"), std::string::npos) << r.out;
    r = run_as_user(with_k({"show", area, "2"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Hello"), std::string::npos) << r.out;
    r = run_as_user(with_k({"check", area}));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    chmod(area_dir.c_str(), 0755);
}

TEST_P(PelwixReadOnly, AnUnreadableAreaIsReportedWithTheSystemsReason) {
    if (user_cannot_reach()) GTEST_SKIP() << "the unprivileged user cannot reach " << area_dir;
    if (korvel())
        chmod_all(area_dir, 0000);
    else
        chmod(area_dir.c_str(), 0000);
    ToolResult r = run_as_user(with_k({"list", area}));
    chmod(area_dir.c_str(), 0755);
    if (r.exit_code == RUN_AS_FAILED) GTEST_SKIP() << "root cannot run the toolbox as an unprivileged user here";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, PelwixReadOnly, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Korvel" : "Msg"; });

}  // namespace
