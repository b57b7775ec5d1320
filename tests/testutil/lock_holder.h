// A second process that holds the record lock of a Korvel base (byte 0 of
// its data file) until the object goes away, as a tosser at work would.
#pragma once

#include <sys/types.h>

#include <string>

class LockHolder {
public:
    explicit LockHolder(const std::string& data_file);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // True once the other process holds the lock.
    bool locked() const { return locked_; }

private:
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool locked_ = false;
};
