// Reads a text file line by line, each physical line whole, whatever its
// length: a line that were cut into parts would let the tail of a comment be
// read as a rule, or cut a path or a tag in two.
#pragma once

#include <cstddef>
#include <cstdio>

class LineReader {
public:
    LineReader() = default;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader();

    // False when the file cannot be opened for reading, or is a directory;
    // open_error() then holds the system's error number (EISDIR for a directory).
    bool open(const char* path);
    int open_error() const { return open_error_; }
    // The next physical line, with its line feed if it has one; null at the
    // end of the file or when a read fails. A NUL byte inside the line ends
    // its text. The text lives until the next call. Running out of memory for
    // a line is reported through report_out_of_memory.
    char* next();
    void close();

private:
    std::FILE* file_ = nullptr;
    char* line_ = nullptr;
    size_t capacity_ = 0;
    int open_error_ = 0;
};
