// Starting and stopping the message-base library, and the holders through
// which the front end owns one open area or message at a time. A holder
// never reports anything: after a failure its `error` keeps the library's
// code, and `os_error` the system's error number behind it (0 if none),
// for the caller.
#pragma once

#include <cstdint>

#include "pelwix/pelwix.h"

// Starts the library with its own memory routines and the given default zone.
bool start_api(uint16_t default_zone);
uint16_t stop_api();

// A library failure in a few words, for the end of a log line: the system's
// reason when there is one ("permission denied"), else the words of the code
// without its name ("damaged or unreadable file"). A base locked by another
// process is said so whatever the system's number.
const char* failure_reason(uint16_t code, int os_error);

class AreaHolder {
public:
    AreaHolder() = default;
    AreaHolder(const AreaHolder&) = delete;
    AreaHolder& operator=(const AreaHolder&) = delete;
    // Closes a handle still held.
    ~AreaHolder();

    bool open(const char* path, AreaOpenMode mode, AreaType type);
    bool close();
    // The holder must hold a handle.
    bool kill(uint32_t msgno);
    bool lock();
    bool unlock();

    AreaHandle* handle = nullptr;
    uint16_t error = 0;
    int os_error = 0;

private:
    // Keeps the library's outcome of the call that just failed.
    void fail() {
        error = last_error;
        os_error = last_os_error;
    }
};

class MsgHolder {
public:
    MsgHolder() = default;
    MsgHolder(const MsgHolder&) = delete;
    MsgHolder& operator=(const MsgHolder&) = delete;
    ~MsgHolder();

    bool open(AreaHolder& area, MsgOpenMode mode, uint32_t msgno);
    bool close();
    // `result` receives read_msg's result: the number of text bytes delivered.
    bool read(MsgHeader* header, uint32_t offset, uint32_t wanted, int32_t& result, uint8_t* text,
              uint32_t ctrl_size, uint8_t* ctrl);
    // The body length; false (with `error`) when the library cannot tell.
    bool text_length(uint32_t& length);

    MsgHandle* handle = nullptr;
    uint16_t error = 0;
    int os_error = 0;

private:
    void fail() {
        error = last_error;
        os_error = last_os_error;
    }
};
