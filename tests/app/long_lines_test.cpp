// Lines of any length in the configuration, the tosser configuration and the
// toss log are read whole: a long comment stays a comment, a long rule, path
// or tag is taken whole, and nothing after a long line's 255th character is
// read as a line of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/skelvane_run.h"

namespace {

std::vector<int> remaining(const std::string& dir) {
    std::vector<int> numbers;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        numbers.push_back(std::stoi(entry.path().stem().string()));
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Filler tags of a toss log, `count` of them, 7 characters each.
std::string filler_tags(int count) {
    std::string tags;
    for (int i = 0; i < count; ++i) tags += "X.AREA ";
    return tags;
}

TEST(LongLines, AreReadWholeInEveryInputFile) {
    const std::string long_text = std::string(280, 'y') + "Z";
    // Two directory levels of 150 characters: a path far over 255.
    const std::string long_dir = std::string(150, 'p') + "/" + std::string(150, 'q');
    const struct {
        const char* what;
        std::string config;
        std::string korvel_cfg;  // "@" stands for the area's path
        std::string toss_log;    // empty: no -F
        std::string area_dir;
        std::vector<int> left;
    } cases[] = {
        // The tail "of the" of a 261-character comment is no origin/From rule for "the".
        {"comment", "area *\n; " + std::string(253, 'c') + "of the\nFA Spambot 3000\nend\n",
         "echoarea MY.MSGAREA @\n", "", "area", {3, 4, 5}},
        {"rule", "area *\nB " + long_text + "\nend\n", "echoarea MY.MSGAREA @\n", "", "area", {2, 3, 5}},
        {"echoarea path", "area *\nF spambot\nend\n", "echoarea MY.MSGAREA @\n", "", long_dir, {3, 4, 5}},
        // MY.MSGAREA starts at character 253 of the toss log's line.
        {"toss log tag", "area *\nF spambot\nend\n", "echoarea MY.MSGAREA @\n", filler_tags(36) + "MY.MSGAREA\n",
         "area", {3, 4, 5}},
        // The -0 at the end of a 5,000-character line still leaves the area out.
        {"5000 characters", "area *\nF spambot\nend\n", "echoarea MY.MSGAREA @ " + std::string(4980, 'x') + " -0\n", "",
         "area", {2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string area = dir.file(c.area_dir);
        dir.write(c.area_dir + "/2.msg", stored_msg("Spambot 3000", "All", "hi", "hello\r"));
        dir.write(c.area_dir + "/3.msg", stored_msg("Joe", "All", "end", "the end\r * Origin: the node (1:2/3)\r"));
        dir.write(c.area_dir + "/4.msg", stored_msg("Ann", "All", "long", long_text + "\r"));
        dir.write(c.area_dir + "/5.msg", stored_msg("Bob", "All", "almost", std::string(280, 'y') + "\r"));
        dir.write("skelvane.cfg", c.config);
        std::string korvel_cfg = c.korvel_cfg;
        korvel_cfg.replace(korvel_cfg.find('@'), 1, area);
        dir.write("korvel.cfg", korvel_cfg);
        std::vector<std::string> args;
        if (!c.toss_log.empty()) {
            dir.write("echotoss.log", c.toss_log);
            args.push_back("-Fechotoss.log");
        }
        ProgramResult r = run_skelvane(dir, args);
        EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.output;
        EXPECT_EQ(remaining(area), c.left) << c.what << "\n" << r.output;
        // A log line holds 255 characters: a long path is cut there.
        const bool scanned = r.output.find("Scanning " + area.substr(0, 200)) != std::string::npos;
        EXPECT_EQ(scanned, c.left.size() < 4) << c.what << "\n" << r.output;
    }
}

}  // namespace
