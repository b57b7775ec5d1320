// The run log: each message goes to a log file (appended to) and to the
// console, each with its own level threshold. A message's first character is
// its level digit 1-9; the classes below add a level mark, a time stamp and
// the program's log id through virtual hooks.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>

class LogFile {
public:
    // Longest message after formatting; longer ones are cut.
    static constexpr int MAX_MESSAGE = 255;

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
    // False, with the log closed, when the file cannot be opened.
    bool open(const char* path, std::ostream* console);
    void close();
    void write(const char* format, ...) __attribute__((format(printf, 2, 3)));

    int16_t file_level = 9;
    int16_t console_level = 9;
    uint16_t is_open = 0;

private:
    void put_line(std::ostream& out, bool to_console, int level, const char* text);

    std::unique_ptr<std::ofstream> file_;
    std::ostream* console_ = nullptr;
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
