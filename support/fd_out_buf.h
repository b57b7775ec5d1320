// An output stream buffer over a file descriptor that it owns. The log file
// is written through it, so that the log can sync the very file it writes to
// (a file renamed or replaced in between, by log rotation say, is not
// reached by its path any more).
#pragma once

#include <streambuf>

class FdOutBuf : public std::streambuf {
public:
    // Takes `fd`, an open descriptor for writing; closed by close() or the destructor.
    explicit FdOutBuf(int fd);
    FdOutBuf(const FdOutBuf&) = delete;
    FdOutBuf& operator=(const FdOutBuf&) = delete;
    ~FdOutBuf() override;

    // Writes what is buffered and closes the descriptor: true when both
    // went well (a close can report a write that failed late).
    bool close();
    // The descriptor, or -1 once closed.
    int fd() const { return fd_; }
    // The system's error number of the first write or close that failed; 0 if none did.
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    // Writes the buffered bytes; false (with error()) when they could not all be written.
    bool drain();

    int fd_;
    int error_ = 0;
    char buffer_[8192];
};
