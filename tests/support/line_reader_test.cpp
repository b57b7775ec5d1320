/*
 * Checks that LineReader returns a file's lines one at a time, whatever their length, with their
 * line endings kept. The helper read_all opens a path and collects lines until next() gives null,
 * and the table compares that list with the expected one.
 */
#include "support/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace {

std::vector<std::string> read_all(const std::string& path) {
    LineReader reader;
    std::vector<std::string> lines;
    // The marker matches no expected list, so a failed open cannot pass for the empty file, whose
    // list is empty.
    if (!reader.open(path.c_str())) return {"<not opened>"};
    while (char* line = reader.next()) lines.emplace_back(line);
    return lines;
}

TEST(LineReader, EveryPhysicalLineComesWhole) {
    const struct {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {std::string(255, 'a') + "\n" + "b\n", {std::string(255, 'a') + "\n", "b\n"}},
        {std::string(256, 'a') + "\nb", {std::string(256, 'a') + "\n", "b"}},
        {std::string(5000, 'c') + "\r\n\n", {std::string(5000, 'c') + "\r\n", "\n"}},
        {"first\n" + std::string(70000, 'd'), {"first\n", std::string(70000, 'd')}},
        {"", {}},
        {"\n\n", {"\n", "\n"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::string path = dir.write("f.txt", c.content);
        EXPECT_EQ(read_all(path), c.lines) << c.content.substr(0, 20);
    }
}

TEST(LineReader, MissingFileAndDirectoryDoNotOpen) {
    TempDir dir;
    LineReader reader;
    EXPECT_FALSE(reader.open(dir.file("missing").c_str()));
    EXPECT_FALSE(reader.open(dir.path().c_str()));
    EXPECT_FALSE(reader.open(""));
    // After failed opens next() gives null, which ends a loop like the one in read_all.
    EXPECT_EQ(reader.next(), nullptr);
}

}  // namespace
