#include "support/log_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

LogFile::~LogFile() { close(); }

const char* LogFile::mark(int) { return ""; }

const char* LogFile::time_stamp() { return ""; }

const char* LogFile::log_id() { return ""; }

namespace {

// Writes the parts and a line end with one call on the stream: formatted
// output part by part costs more than the line itself when lines come by
// the thousand.
void put_parts(std::ostream& out, const char* mark, const char* stamp, const char* id, const char* text) {
    char line[LogFile::MAX_MESSAGE + 64];
    size_t n = 0;
    for (const char* part : {mark, stamp, id, text}) {
        size_t len = std::strlen(part);
        if (len > sizeof line - 1 - n) {  // a part longer than any line: written as it is
            out.write(line, std::streamsize(n));
            out.write(part, std::streamsize(len));
            n = 0;
            continue;
        }
        std::memcpy(line + n, part, len);
        n += len;
    }
    line[n++] = '\n';
    out.write(line, std::streamsize(n));
}

}  // namespace

void LogFile::put_console(std::ostream& out, const char* mark, const char* stamp, const char* id,
                          const char* text) {
    put_parts(out, mark, stamp, id, text);
}

void LogFile::put_file(std::ostream& out, const char* mark, const char* stamp, const char* id,
                       const char* text) {
    put_parts(out, mark, stamp, id, text);
}

bool LogFile::open(const char* path, std::ostream* console) {
    close();
    file_failed_ = false;
    file_error_ = 0;
    console_ = console;
    if (path) {
        file_ = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::app);
        if (!*file_) {
            close();
            return false;
        }
    }
    is_open = 1;
    return true;
}

void LogFile::close() {
    if (console_) console_->flush();
    console_ = nullptr;
    error_echo_ = nullptr;
    error_echo_level_ = 0;
    is_open = 0;
    if (file_) {
        file_->close();
        file_.reset();
    }
}

void LogFile::put_line(std::ostream& out, bool to_console, int level, const char* text) {
    // The log file's flushes are decided by write().
    const bool flush = to_console && (&out != console_ || console_line_flush_);
    if (*text == '\0') {
        out << '\n';
        if (flush) out.flush();
        return;
    }
    // Hooks are called afresh for each destination, so each line gets its own stamp.
    const char* m = mark(level);
    const char* stamp = time_stamp();
    const char* id = log_id();
    if (to_console) {
        put_console(out, m, stamp, id, text);
        if (flush) out.flush();
    } else {
        put_file(out, m, stamp, id, text);
    }
}

void LogFile::write(const char* format, ...) {
    char message[MAX_MESSAGE + 1];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n <= 0) return;

    for (char* c = message; *c; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7F) *c = ' ';
    }

    int level = 9;
    const char* text = message;
    if (message[0] >= '1' && message[0] <= '9') {
        level = message[0] - '0';
        ++text;
    }
    written_[level] += 1;
    if (console_ && console_level >= 1 && console_level >= level) put_line(*console_, true, level, text);
    if (error_echo_ && level <= error_echo_level_) put_line(*error_echo_, true, level, text);
    if (file_ && file_level >= 1 && file_level >= level) {
        errno = 0;
        put_line(*file_, false, level, text);
        if (file_line_flush_ || level <= 2) file_->flush();
        note_file_state();
    }
}

void LogFile::note_file_state() {
    if (!file_->good()) note_file_failure(errno);
}

void LogFile::note_file_failure(int error) {
    if (file_failed_) return;
    file_failed_ = true;
    file_error_ = error;
}

bool LogFile::flush_file() {
    if (!file_) return !file_failed_;
    errno = 0;
    file_->flush();
    note_file_state();
    return !file_failed_;
}

void LogFile::set_error_echo(std::ostream* stream, int16_t max_level) {
    error_echo_ = stream;
    error_echo_level_ = max_level;
}

unsigned long LogFile::written_at_level(int level) const {
    return level >= 1 && level <= 9 ? written_[level] : 0;
}

const char* StampedLogFile::mark(int level) {
    switch (level) {
        case 1:
            return "! ";
        case 2:
            return "+ ";
        case 3:
            return ": ";
        case 4:
            return "# ";
        case 5:
            return "- ";
        default:
            return "  ";
    }
}

const char* StampedLogFile::time_stamp() {
    static const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static char stamp[32];
    static std::time_t stamped = -1;
    std::time_t now = std::time(nullptr);
    // Lines come by the thousand within a second: the text is made once a second.
    if (now == stamped) return stamp;
    stamped = now;
    std::tm local{};
    if (!localtime_r(&now, &local)) {
        std::snprintf(stamp, sizeof stamp, "%-16s", "");
        return stamp;
    }
    std::snprintf(stamp, sizeof stamp, "%02i %3s %02i:%02i:%02i ", local.tm_mday, MONTHS[local.tm_mon % 12],
                  local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

StampedLogFile::~StampedLogFile() { close(); }

const char* AppLogFile::log_id() { return "SKEL "; }
