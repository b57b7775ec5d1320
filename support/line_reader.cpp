/*
 * Reads a file through one getline buffer that grows as needed, is reused by each next() and even
 * by a later open(), and is freed only by the destructor.
 */
#include "support/line_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "support/alloc.h"

LineReader::~LineReader() {
    close();
    std::free(line_);
}

bool LineReader::open(const char* path) {
    close();
    open_error_ = 0;
    errno = 0;
    file_ = std::fopen(path, "r");
    if (!file_) {
        open_error_ = errno ? errno : ENOENT;
        return false;
    }
    // A directory opens for reading here but holds no lines: not a file to read.
    struct stat status;
    if (fstat(fileno(file_), &status) != 0 || S_ISDIR(status.st_mode)) {
        open_error_ = S_ISDIR(status.st_mode) ? EISDIR : (errno ? errno : EIO);
        close();
        return false;
    }
    return true;
}

char* LineReader::next() {
    if (!file_) return nullptr;
    // Cleared so that an ENOMEM found after a failed read comes from this getline; end of file
    // leaves it at zero.
    errno = 0;
    if (getline(&line_, &capacity_, file_) < 0) {
        if (errno == ENOMEM) report_out_of_memory();
        return nullptr;
    }
    return line_;
}

void LineReader::close() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}
