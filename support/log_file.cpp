/*
 * Turns a printf-style message into one line for up to three destinations: the console, an error
 * echo and the log file. write() formats and cleans the message, takes the level from its first
 * character and calls put_line for each destination that the level reaches. put_line asks the
 * virtual hooks for mark, stamp and id, and put_parts joins them with the text in one buffer. The
 * first failure of the file is kept through close() until the next open().
 */
#include "support/log_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/fd_out_buf.h"

LogFile::~LogFile() { close(); }

// The hooks return empty strings, not null, to add nothing: put_parts takes the length of each
// part.
const char* LogFile::mark(int) { return ""; }

const char* LogFile::time_stamp() { return ""; }

const char* LogFile::log_id() { return ""; }

namespace {

// Writes the parts and a line end with one call on the stream: formatted
// output part by part costs more than the line itself when lines come by
// the thousand. The text is cut so that the line holds at most MAX_LINE
// characters; mark, stamp and id are written whole.
void put_parts(std::ostream& out, const char* mark, const char* stamp, const char* id, const char* text) {
    char line[LogFile::MAX_LINE + 1];
    size_t n = 0;
    const char* const parts[] = {mark, stamp, id, text};
    for (const char* part : parts) {
        size_t len = std::strlen(part);
        // With a two-character mark, the 16-character stamp and the id "SKEL ", 23 characters are
        // used and 232 remain for the text.
        const size_t room = size_t(LogFile::MAX_LINE) - n;
        if (part == text) {
            len = std::min(len, room);
        } else if (len > room) {  // a decoration longer than any line: written as it is
            // What is gathered so far goes out first to keep the parts in order; the buffer then
            // starts again empty.
            out.write(line, std::streamsize(n));
            out.write(part, std::streamsize(len));
            n = 0;
            continue;
        }
        std::memcpy(line + n, part, len);
        n += len;
    }
    // The buffer has one byte more than MAX_LINE, so the line end fits even after a full line.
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
    // Cleared only after close(), which may itself record a failure of the earlier file.
    file_failed_ = false;
    file_error_ = 0;
    console_ = console;
    if (path) {
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Saved before close(), whose console flush may change errno.
            const int error = errno ? errno : EIO;
            close();
            file_error_ = error;
            return false;
        }
        file_buf_ = std::make_unique<FdOutBuf>(fd);
        file_ = std::make_unique<std::ostream>(file_buf_.get());
    }
    is_open = 1;
    return true;
}

void LogFile::close() {
    // Lines may still wait in the stream when line flushing is off. The console must therefore
    // outlive the log, or its close().
    if (console_) console_->flush();
    console_ = nullptr;
    error_echo_ = nullptr;
    error_echo_level_ = 0;
    is_open = 0;
    if (file_) {
        file_->flush();
        if (!file_buf_->close()) note_file_failure(file_buf_->error());
        file_.reset();
        file_buf_.reset();
    }
}

int LogFile::file_descriptor() const { return file_buf_ ? file_buf_->fd() : -1; }

void LogFile::put_line(std::ostream& out, bool to_console, int level, const char* text) {
    // The log file's flushes are decided by write().
    const bool flush = to_console && (&out != console_ || console_line_flush_);
    // A message of just a level digit, such as "3", gives a blank line with no mark, stamp or id.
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
    // A result above MAX_MESSAGE only means that the text was cut; an empty message or a format
    // error writes nothing.
    if (n <= 0) return;

    for (char* c = message; *c; ++c) {
        // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not seen as negative
        // and blanked.
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7F) *c = ' ';
    }

    int level = 9;
    const char* text = message;
    // The digit is read after formatting: "%d files" with 12 is logged at level 1 as "2 files".
    // Without a digit 1-9 the level is 9 and the text stays whole.
    if (message[0] >= '1' && message[0] <= '9') {
        level = message[0] - '0';
        ++text;
    }
    written_[level] += 1;
    if (console_ && console_level >= 1 && console_level >= level) put_line(*console_, true, level, text);
    if (error_echo_ && level <= error_echo_level_) put_line(*error_echo_, true, level, text);
    if (file_ && file_level >= 1 && file_level >= level) {
        put_line(*file_, false, level, text);
        if (file_line_flush_ || level <= 2) file_->flush();
        note_file_state();
    }
}

void LogFile::note_file_state() {
    if (!file_->good()) note_file_failure(file_buf_->error());
}

void LogFile::note_file_failure(int error) {
    // Only the first error is kept, as later ones may merely follow from it.
    if (file_failed_) return;
    file_failed_ = true;
    file_error_ = error;
}

bool LogFile::flush_file() {
    // After close() this still tells whether the last file failed.
    if (!file_) return !file_failed_;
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
            // As wide as the other marks, so the stamps stay aligned.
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
        // Sixteen blanks, the width of a normal stamp, keep the columns in place.
        std::snprintf(stamp, sizeof stamp, "%-16s", "");
        return stamp;
    }
    std::snprintf(stamp, sizeof stamp, "%02i %3s %02i:%02i:%02i ", local.tm_mday, MONTHS[local.tm_mon % 12],
                  local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

StampedLogFile::~StampedLogFile() { close(); }

const char* AppLogFile::log_id() { return "SKEL "; }
