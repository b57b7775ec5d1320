// Reads a text file line by line, at most 255 characters at a time: a longer
// physical line comes in parts of 255 characters, each part a line of its own.
#pragma once

#include <cstdio>

class LineReader {
public:
    static constexpr int MAX_LINE = 255;

    LineReader() = default;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader() { close(); }

    // False when the file cannot be opened for reading, or is a directory.
    bool open(const char* path);
    // The next line, with its line feed if it has one; null at the end of the
    // file or when a read fails. The text lives until the next call.
    char* next();
    void close();

private:
    std::FILE* file_ = nullptr;
    char line_[MAX_LINE + 1] = {};
};
