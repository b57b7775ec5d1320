// The reference manual pelwix(3) covers the installed interface: every
// function and operation-table slot that a public header declares is named
// in it, and every error code with its number.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "pelwix/pelwix.h"
#include "testutil/source_file.h"

namespace {

// Function names declared in `header`: free functions and members (a name
// with a type before it and an opening parenthesis after it) and the slots
// of the operation table ("(*name)(").
std::set<std::string> declared_functions(const std::string& header) {
    static const std::regex function(R"(^\s*(?:(?:inline|constexpr|static|explicit|const)\s+)*[\w:<>]+[\s*&]+(\w+)\()");
    static const std::regex slot(R"(\(\*(\w+)\)\()");
    std::set<std::string> names;
    std::istringstream in(read_source_file(header));
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find("//"));
        if (std::regex_search(line, std::regex(R"(^\s*(return|typedef|using)\b)"))) continue;
        std::smatch m;
        if (std::regex_search(line, m, slot) || std::regex_search(line, m, function)) names.insert(m[1].str());
    }
    return names;
}

// The manual's text with the font escapes taken out, so that a name set in
// bold reads as the name.
std::string manual_text() {
    std::string page = read_source_file("man/pelwix.3");
    return std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
}

TEST(ReferenceManual, NamesEveryPublicFunction) {
    const std::string page = manual_text();
    ASSERT_FALSE(page.empty());
    size_t checked = 0;
    for (const char* header : {"pelwix/pelwix.h", "pelwix/handles.h", "pelwix/ctrl_info.h", "pelwix/ftsc_date.h"}) {
        std::set<std::string> names = declared_functions(header);
        EXPECT_FALSE(names.empty()) << header;
        for (const std::string& name : names) {
            EXPECT_TRUE(std::regex_search(page, std::regex("\\b" + name + "\\b"))) << header << ": " << name;
            ++checked;
        }
    }
    // The slots alone are 17: the extraction itself must not come up short.
    EXPECT_GT(checked, 60u);
}

TEST(ReferenceManual, ListsEveryErrorCodeWithItsNumber) {
    const std::string page = manual_text();
    for (uint16_t code = ERR_NONE; code <= ERR_BASE_FULL; ++code) {
        std::string text = error_text(code);
        std::string name = text.substr(text.rfind('(') + 1);
        name.pop_back();
        EXPECT_NE(page.find(name + " (" + std::to_string(code) + ")"), std::string::npos) << name;
    }
    // The next number is not a code yet; a new one must be documented here.
    EXPECT_EQ(std::string(error_text(ERR_BASE_FULL + 1)), "unknown error code");
}

}  // namespace
