#include "support/line_reader.h"

#include <sys/stat.h>

bool LineReader::open(const char* path) {
    close();
    file_ = std::fopen(path, "r");
    if (!file_) return false;
    // A directory opens for reading here but holds no lines; treat it as the
    // missing file it is.
    struct stat status;
    if (fstat(fileno(file_), &status) != 0 || S_ISDIR(status.st_mode)) {
        close();
        return false;
    }
    return true;
}

char* LineReader::next() {
    if (!file_) return nullptr;
    return std::fgets(line_, sizeof line_, file_);
}

void LineReader::close() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}
