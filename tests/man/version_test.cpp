// The manual pages and the README carry the version the programs are built
// with, so that a release cannot ship documentation of another version.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testutil/source_file.h"

namespace {

TEST(Version, IsMajorMinorPatch) {
    EXPECT_TRUE(std::regex_match(SKELVANE_VERSION, std::regex(R"(\d+\.\d+\.\d+)"))) << SKELVANE_VERSION;
}

// The .TH line's fourth field names the product and its version.
TEST(Version, ManualPageTitlesCarryIt) {
    const std::regex title(R"re(^\.TH \S+ \d+ "[^"]*" "([^"]*)")re");
    for (const char* page : {"man/skelvane.1", "man/pelwix.1", "man/pelwix.3"}) {
        std::string text = read_source_file(page);
        ASSERT_FALSE(text.empty()) << page;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, title)) << page;
        EXPECT_EQ(m[1].str(), std::string("Skelvane ") + SKELVANE_VERSION) << page;
    }
}

// The example log lines show the begin line, which names the version.
TEST(Version, ExampleBeginLinesCarryIt) {
    const std::regex begin(R"(SKEL begin, v(\S+))");
    for (const char* doc : {"man/skelvane.1", "README.md"}) {
        std::string text = read_source_file(doc);
        int found = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), begin), end; it != end; ++it, ++found) {
            EXPECT_EQ((*it)[1].str(), SKELVANE_VERSION) << doc;
        }
        EXPECT_GT(found, 0) << doc << " shows no begin line";
    }
}

}  // namespace
