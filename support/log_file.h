// The run log: each message goes to a log file (appended to) and to the
// console, each with its own level threshold. A message's first character is
// its level digit 1-9; the classes below add a level mark, a time stamp and
// the program's log id through virtual hooks.
//
// Control characters in a formatted message are blanked before it is
// written, so no text that reaches a message (a field of a mail message, a
// file name) can break a line or forge another one.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "support/fd_out_buf.h"

class LogFile {
public:
    // Longest message after formatting; longer ones are cut.
    static constexpr int MAX_MESSAGE = 255;
    // Longest line, mark, stamp and id included (its line end not counted):
    // the message text is cut to fit, never the mark, the stamp or the id.
    static constexpr int MAX_LINE = 255;

    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    virtual ~LogFile();

    virtual const char* mark(int level);
    virtual const char* time_stamp();
    virtual const char* log_id();
    virtual void put_console(std::ostream& out, const char* mark, const char* stamp, const char* id,
                             const char* text);
    virtual void put_file(std::ostream& out, const char* mark, const char* stamp, const char* id,
                          const char* text);

    // Opens `path` for appending (null: console only) and keeps `console`.
    // False, with the log closed and file_error() holding the system's
    // reason, when the file cannot be opened. Clears the failure state of an
    // earlier file.
    bool open(const char* path, std::ostream* console);
    // Closes the file, flushes and forgets the console, forgets the error echo.
    void close();
    // With false, console lines are not flushed one by one but as the
    // stream's buffer fills and at close: for a console that is a file or a
    // pipe, where nobody watches the lines come. The log file and the error
    // echo are flushed line by line all the same. Default true.
    void set_console_line_flush(bool on) { console_line_flush_ = on; }
    // With false, lines of level 3 and up are not flushed to the log file one
    // by one but as its buffer fills, at close and at flush_file(), which a
    // caller uses when a line must be on disk before it acts (a deletion).
    // Lines of levels 1 and 2 (errors, the run's progress) are flushed at
    // once all the same. Default true.
    void set_file_line_flush(bool on) { file_line_flush_ = on; }
    // Flushes the log file: true when every line written so far reached it
    // (or there is no file), false with file_failed() set when not.
    bool flush_file();
    void write(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Messages of level 1 to `max_level` are also written, decorated like
    // console lines, to `stream` (null: no echo). Kept until `close`.
    void set_error_echo(std::ostream* stream, int16_t max_level);

    // True once a line meant for the log file could not be written and
    // flushed; the file is then no record of the run. Stays set until the
    // next `open`. `file_error` holds the system's error number of that
    // failure (0 when the system gave none).
    bool file_failed() const { return file_failed_; }
    // Records a failure of the log file found outside its stream (its lines
    // could not be put on disk): file_failed() becomes true with `error`,
    // unless the file had failed before.
    void note_file_failure(int error);
    int file_error() const { return file_error_; }
    // The descriptor of the open log file (for a sync of the very file the
    // lines go to), or -1 when the log has no file.
    int file_descriptor() const;

    // How many messages of `level` (1-9) were written since construction,
    // whatever their destinations let through.
    unsigned long written_at_level(int level) const;

    int16_t file_level = 9;
    int16_t console_level = 9;
    uint16_t is_open = 0;

private:
    void put_line(std::ostream& out, bool to_console, int level, const char* text);
    // Sets file_failed() when the file stream has failed.
    void note_file_state();

    std::unique_ptr<FdOutBuf> file_buf_;
    std::unique_ptr<std::ostream> file_;
    std::ostream* console_ = nullptr;
    std::ostream* error_echo_ = nullptr;
    int16_t error_echo_level_ = 0;
    bool console_line_flush_ = true;
    bool file_line_flush_ = true;
    bool file_failed_ = false;
    int file_error_ = 0;
    unsigned long written_[10] = {};
};

// Adds the level mark and the local date-and-time stamp.
class StampedLogFile : public LogFile {
public:
    const char* mark(int level) override;
    const char* time_stamp() override;
    ~StampedLogFile() override;
};

// The program's log: adds the id "SKEL ".
class AppLogFile : public StampedLogFile {
public:
    const char* log_id() override;
};
