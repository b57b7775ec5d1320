/*
 * Buffers stream output and writes it to a descriptor that it closes itself. Overflow, sync and
 * close all empty the buffer through drain, and the first error is kept, so close still reports it
 * after later writes succeed.
 */
#include "support/fd_out_buf.h"

#include <unistd.h>

#include <cerrno>

FdOutBuf::FdOutBuf(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

FdOutBuf::~FdOutBuf() { close(); }

bool FdOutBuf::close() {
    // A repeated close, such as the destructor's, touches no descriptor.
    if (fd_ < 0) return error_ == 0;
    const bool drained = drain();
    if (::close(fd_) != 0 && error_ == 0) error_ = errno ? errno : EIO;
    fd_ = -1;
    return drained && error_ == 0;
}

bool FdOutBuf::drain() {
    const char* from = pbase();
    const char* const end = pptr();
    while (from < end && fd_ >= 0) {
        ssize_t n = ::write(fd_, from, size_t(end - from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error_ == 0) error_ = n < 0 && errno ? errno : EIO;
            break;
        }
        // After a short write of 100 bytes out of 300, the loop goes on with the other 200.
        from += n;
    }
    const bool all = from == end;
    // What could not be written is dropped: the stream reports the failure,
    // and a later line must not carry an earlier one's tail.
    setp(buffer_, buffer_ + sizeof buffer_);
    return all && fd_ >= 0;
}

FdOutBuf::int_type FdOutBuf::overflow(int_type c) {
    if (!drain()) return traits_type::eof();
    // An eof argument asks for a flush only.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int FdOutBuf::sync() { return drain() ? 0 : -1; }
