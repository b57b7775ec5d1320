/*
 * Wraps the library's start, stop and error words, and gives one open area or message a single
 * owner. Calls go through the handle's pOps table; a message reaches it through pArea, so its area
 * must outlive it. When a call fails, fail() copies the library's last error at once, before a
 * further call can replace it.
 */
#include "app/api_holders.h"

#include <cstdio>
#include <cstring>

bool start_api(uint16_t default_zone) {
    ApiInit init{};
    init.wVersion = 1;
    init.wDefZone = default_zone;
    return open_api(init) == 0;
}

uint16_t stop_api() { return close_api(); }

const char* failure_reason(uint16_t code, int os_error) {
    if (os_error != 0 && code != ERR_SHARING) return os_error_text(os_error);
    // error_text gives "words (ERR_NAME)": the words alone are kept.
    static char words[96];
    // The result lives in a static buffer that the next call overwrites, so it must be used or
    // copied first. For "locked (ERR_X)" the mark is found at 6, and only those 6 bytes are kept.
    const char* text = error_text(code);
    const char* name = std::strstr(text, " (ERR_");
    const size_t length = name ? size_t(name - text) : std::strlen(text);
    std::snprintf(words, sizeof words, "%.*s", int(length), text);
    return words;
}

AreaHolder::~AreaHolder() {
    if (handle) close();
}

bool AreaHolder::open(const char* path, AreaOpenMode mode, AreaType type) {
    // A holder can be reused, but if the old area does not close, it stays held and the new one is
    // not opened.
    if (handle && !close()) return false;
    handle = open_area(path, mode, type);
    if (!handle) {
        fail();
        return false;
    }
    return true;
}

bool AreaHolder::close() {
    if (!handle) {
        fail();
        return false;
    }
    if (handle->pOps->close_area(handle) != 0) {
        fail();
        return false;
    }
    handle = nullptr;
    error = 0;
    os_error = 0;
    return true;
}

bool AreaHolder::kill(uint32_t msgno) {
    if (handle->pOps->kill_msg(handle, msgno) != 0) {
        fail();
        return false;
    }
    return true;
}

bool AreaHolder::lock() {
    if (handle->pOps->lock_area(handle) != 0) {
        fail();
        return false;
    }
    return true;
}

bool AreaHolder::unlock() {
    if (handle->pOps->unlock_area(handle) != 0) {
        fail();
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
        // No library call has failed here, so its error variables are set by hand for fail() to
        // copy.
        last_error = ERR_BAD_HANDLE;
        last_os_error = 0;
        fail();
        return false;
    }
    handle = area.handle->pOps->open_msg(area.handle, mode, msgno);
    if (!handle) {
        fail();
        return false;
    }
    return true;
}

bool MsgHolder::close() {
    if (!handle) {
        fail();
        return false;
    }
    if (handle->pArea->pOps->close_msg(handle) != 0) {
        fail();
        return false;
    }
    handle = nullptr;
    error = 0;
    os_error = 0;
    return true;
}

bool MsgHolder::read(MsgHeader* header, uint32_t offset, uint32_t wanted, int32_t& result, uint8_t* text,
                     uint32_t ctrl_size, uint8_t* ctrl) {
    // `result` is written even on failure, where it holds -1 rather than a byte count.
    result = handle->pArea->pOps->read_msg(handle, header, offset, wanted, text, ctrl_size, ctrl);
    if (result == -1) {
        fail();
        return false;
    }
    return true;
}

bool MsgHolder::text_length(uint32_t& length) {
    // The largest 32-bit value marks failure, so `length` is usable only when true is returned.
    length = handle->pArea->pOps->get_text_len(handle);
    if (length == 0xFFFFFFFFu) {
        fail();
        return false;
    }
    return true;
}
