#include "app/api_holders.h"

bool start_api(uint16_t default_zone) {
    ApiInit init{};
    init.wVersion = 1;
    init.wDefZone = default_zone;
    return open_api(init) == 0;
}

uint16_t stop_api() { return close_api(); }

AreaHolder::~AreaHolder() {
    if (handle) close();
}

bool AreaHolder::open(const char* path, AreaOpenMode mode, AreaType type) {
    if (handle && !close()) return false;
    handle = open_area(path, mode, type);
    if (!handle) {
        error = last_error;
        return false;
    }
    return true;
}

bool AreaHolder::close() {
    if (!handle) {
        error = last_error;
        return false;
    }
    if (handle->pOps->close_area(handle) != 0) {
        error = last_error;
        return false;
    }
    handle = nullptr;
    error = 0;
    return true;
}

bool AreaHolder::kill(uint32_t msgno) {
    if (handle->pOps->kill_msg(handle, msgno) != 0) {
        error = last_error;
        return false;
    }
    return true;
}

bool AreaHolder::lock() {
    if (handle->pOps->lock_area(handle) != 0) {
        error = last_error;
        return false;
    }
    return true;
}

bool AreaHolder::unlock() {
    if (handle->pOps->unlock_area(handle) != 0) {
        error = last_error;
        return false;
    }
    return true;
}

MsgHolder::~MsgHolder() {
    if (handle) close();
}

bool MsgHolder::open(AreaHolder& area, MsgOpenMode mode, uint32_t msgno) {
    if (handle && !close()) return false;
    if (!area.handle) {
        last_error = ERR_BAD_HANDLE;
        error = last_error;
        return false;
    }
    handle = area.handle->pOps->open_msg(area.handle, mode, msgno);
    if (!handle) {
        error = last_error;
        return false;
    }
    return true;
}

bool MsgHolder::close() {
    if (!handle) {
        error = last_error;
        return false;
    }
    if (handle->pArea->pOps->close_msg(handle) != 0) {
        error = last_error;
        return false;
    }
    handle = nullptr;
    error = 0;
    return true;
}

bool MsgHolder::read(MsgHeader* header, uint32_t offset, uint32_t wanted, int32_t& result, uint8_t* text,
                     uint32_t ctrl_size, uint8_t* ctrl) {
    result = handle->pArea->pOps->read_msg(handle, header, offset, wanted, text, ctrl_size, ctrl);
    if (result == -1) {
        error = last_error;
        return false;
    }
    return true;
}

bool MsgHolder::text_length(uint32_t& length) {
    length = handle->pArea->pOps->get_text_len(handle);
    if (length == 0xFFFFFFFFu) {
        error = last_error;
        return false;
    }
    return true;
}
