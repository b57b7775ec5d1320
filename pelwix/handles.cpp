// Move-only owners of open areas and messages (see handles.h).
#include "pelwix/handles.h"

#include <utility>

// Each owner holds one raw handle, and a move swaps null into the source so that a single owner is
// left to close it. Calls check the handle first, then go through the operation table of its area.
// Locks taken through an OpenArea are counted, and close() gives them back before it closes the
// area.
OpenArea::OpenArea(OpenArea&& other) noexcept
    : area_(std::exchange(other.area_, nullptr)), locks_(std::exchange(other.locks_, 0)) {}

OpenArea& OpenArea::operator=(OpenArea&& other) noexcept {
    if (this != &other) {
        if (area_) close();
        area_ = std::exchange(other.area_, nullptr);
        locks_ = std::exchange(other.locks_, 0);
    }
    return *this;
}

OpenArea::~OpenArea() {
    if (area_) close();
}

OpenArea OpenArea::open(const char* path, AreaOpenMode mode, AreaType type) {
    return OpenArea(open_area(path, mode, type));
}

int16_t OpenArea::lock() {
    if (bad_area_handle(area_)) return -1;
    if (area_->pOps->lock_area(area_) != 0) return -1;
    // Counted only after success, so close() undoes just the locks that were really taken.
    ++locks_;
    return 0;
}

int16_t OpenArea::unlock() {
    if (bad_area_handle(area_)) return -1;
    int16_t rc = area_->pOps->unlock_area(area_);
    // The test for zero keeps the unsigned count from wrapping to 65535, which would make close()
    // unlock that many times.
    if (rc == 0 && locks_ > 0) --locks_;
    return rc;
}

int16_t OpenArea::close() {
    if (bad_area_handle(area_)) {
        area_ = nullptr;
        return -1;
    }
    int16_t rc = 0;
    uint16_t code = ERR_NONE;
    while (locks_ > 0) {
        // Decremented before the call, so a failing unlock cannot loop forever: with 2 locks and a
        // failed first unlock, the second is still tried.
        --locks_;
        if (area_->pOps->unlock_area(area_) != 0 && rc == 0) {
            rc = -1;
            code = last_error;
        }
    }
    if (area_->pOps->close_area(area_) != 0) return -1;
    area_ = nullptr;
    // Puts back the first unlock failure's code, which later calls may have overwritten.
    if (rc != 0) last_error = code;
    return rc;
}

AreaHandle* OpenArea::release() {
    locks_ = 0;
    return std::exchange(area_, nullptr);
}

OpenMsg::OpenMsg(OpenMsg&& other) noexcept : msg_(std::exchange(other.msg_, nullptr)) {}

OpenMsg& OpenMsg::operator=(OpenMsg&& other) noexcept {
    if (this != &other) {
        if (msg_) close();
        msg_ = std::exchange(other.msg_, nullptr);
    }
    return *this;
}

OpenMsg::~OpenMsg() {
    if (msg_) close();
}

OpenMsg OpenMsg::open(AreaHandle* area, MsgOpenMode mode, uint32_t msgno) {
    if (bad_area_handle(area)) return OpenMsg();
    return OpenMsg(area->pOps->open_msg(area, mode, msgno));
}

int16_t OpenMsg::close() {
    if (bad_msg_handle(msg_)) {
        // Already closed by the library (a Korvel close_area closes the
        // area's messages itself): nothing is left to release.
        msg_ = nullptr;
        return -1;
    }
    // Below, rc is tested first, so id is read only after a failed close.
    int16_t rc = msg_->pArea->pOps->close_msg(msg_);
    // A handle the library refused to close stays valid and stays owned.
    if (rc == 0 || msg_->id != MSG_HANDLE_ID) msg_ = nullptr;
    return rc;
}

MsgHandle* OpenMsg::release() { return std::exchange(msg_, nullptr); }
