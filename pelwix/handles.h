// Move-only owners of an open area and an open message, for programs that
// use the library: the handle is closed when its owner goes out of scope, so
// no path through the caller's code forgets a close_msg, unlock_area or
// close_area.
//
// An OpenArea remembers how deeply it has locked its area and undoes that
// before closing. Declare an OpenMsg after the OpenArea of its area, so that
// the message is closed first (a *.MSG area refuses to close while messages
// are open). The explicit close() and unlock() calls give the library's
// result for callers that report failures; the destructors ignore them.
#pragma once

#include <cstdint>

#include "pelwix/pelwix.h"

class OpenArea {
public:
    OpenArea() = default;
    // Takes over an open area handle (null makes an empty owner).
    explicit OpenArea(AreaHandle* area) : area_(area) {}
    OpenArea(OpenArea&& other) noexcept;
    OpenArea& operator=(OpenArea&& other) noexcept;
    OpenArea(const OpenArea&) = delete;
    OpenArea& operator=(const OpenArea&) = delete;
    // Unlocks what this owner locked and closes the area; results ignored.
    ~OpenArea();

    // open_area: an owner of the new handle, or an empty one with last_error set.
    static OpenArea open(const char* path, AreaOpenMode mode, AreaType type);

    explicit operator bool() const { return area_ != nullptr; }
    AreaHandle* get() const { return area_; }
    AreaHandle* operator->() const { return area_; }
    // The area's operation table; the owner must hold an area.
    const DriverOps& ops() const { return *area_->pOps; }

    // lock_area / unlock_area through the table: 0, or -1 with last_error.
    int16_t lock();
    int16_t unlock();
    // Unlocks what is still locked, then close_area: 0, or -1 with last_error
    // (the first failure). After a successful close the owner is empty; after
    // a failed one it still holds the area, which the destructor tries again.
    int16_t close();
    // Hands the handle (and any locks taken) to the caller; the owner is empty.
    AreaHandle* release();

private:
    AreaHandle* area_ = nullptr;
    uint16_t locks_ = 0;
};

class OpenMsg {
public:
    OpenMsg() = default;
    explicit OpenMsg(MsgHandle* msg) : msg_(msg) {}
    OpenMsg(OpenMsg&& other) noexcept;
    OpenMsg& operator=(OpenMsg&& other) noexcept;
    OpenMsg(const OpenMsg&) = delete;
    OpenMsg& operator=(const OpenMsg&) = delete;
    // Closes the message; result ignored.
    ~OpenMsg();

    // open_msg on `area`: an owner of the new handle, or an empty one with
    // last_error set (also for an area that is null or closed).
    static OpenMsg open(AreaHandle* area, MsgOpenMode mode, uint32_t msgno);

    explicit operator bool() const { return msg_ != nullptr; }
    MsgHandle* get() const { return msg_; }
    // The operation table of the message's area; the owner must hold a message.
    const DriverOps& ops() const { return *msg_->pArea->pOps; }

    // close_msg: 0, or -1 with last_error; the owner is empty afterwards
    // either way unless the library kept the message open (a failed close
    // that left the handle valid).
    int16_t close();
    MsgHandle* release();

private:
    MsgHandle* msg_ = nullptr;
};
