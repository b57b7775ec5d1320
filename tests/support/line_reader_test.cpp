#include "support/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace {

std::vector<std::string> read_all(const std::string& path) {
    LineReader reader;
    std::vector<std::string> lines;
    if (!reader.open(path.c_str())) return {"<not opened>"};
    while (char* line = reader.next()) lines.emplace_back(line);
    return lines;
}

TEST(LineReader, SplitsLongLinesAndReadsAnUnterminatedLastLine) {
    TempDir dir;
    std::string exact(255, 'a');
    std::string longer(300, 'b');
    std::string path = dir.write("f.txt", exact + "\n" + longer + "\nlast");
    std::vector<std::string> expected = {exact, "\n", std::string(255, 'b'), std::string(45, 'b') + "\n",
                                         "last"};
    EXPECT_EQ(read_all(path), expected);
}

TEST(LineReader, MissingFileAndDirectoryDoNotOpen) {
    TempDir dir;
    LineReader reader;
    EXPECT_FALSE(reader.open(dir.file("missing").c_str()));
    EXPECT_FALSE(reader.open(dir.path().c_str()));
    EXPECT_FALSE(reader.open(""));
    EXPECT_EQ(reader.next(), nullptr);
}

}  // namespace
