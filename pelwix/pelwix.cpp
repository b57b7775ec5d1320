// API core: start-up and shut-down, the error word, the memory hooks, handle
// checks and the dispatch of open_area to the driver of the area's type.
#include "pelwix/pelwix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pelwix/drivers.h"
#include "pelwix/sys_file.h"

uint16_t last_error = ERR_NONE;
int last_os_error = 0;
ApiInit api_init = {};

namespace {

// Default hooks: the process heap. A zero-size request still yields a block,
// so that a caller never mistakes it for an allocation failure.
void* heap_alloc(uint16_t size) { return std::malloc(size ? size : 1); }
void heap_free(void* block) { std::free(block); }
void* heap_realloc(void* block, uint16_t size) { return std::realloc(block, size ? size : 1); }

struct MemoryHooks {
    AllocHook alloc = heap_alloc;
    FreeHook free = heap_free;
    ReallocHook realloc = heap_realloc;
    AllocHook big_alloc = heap_alloc;
    FreeHook big_free = heap_free;
    ReallocHook big_realloc = heap_realloc;
};

MemoryHooks hooks;

}  // namespace

void* mem_alloc(uint16_t size) { return hooks.alloc(size); }
void mem_free(void* block) {
    if (block) hooks.free(block);
}
void* mem_realloc(void* block, uint16_t size) { return hooks.realloc(block, size); }
void* mem_big_alloc(uint16_t size) { return hooks.big_alloc(size); }
void mem_big_free(void* block) {
    if (block) hooks.big_free(block);
}
void* mem_big_realloc(void* block, uint16_t size) { return hooks.big_realloc(block, size); }

uint16_t open_api(ApiInit& init) {
    api_init = init;
    uint16_t share = uint16_t(share_loaded());
    init.fHaveShare = share;
    api_init.fHaveShare = share;

    // A fresh start: hooks of an earlier open_api do not linger.
    hooks = MemoryHooks{};
    if (api_init.wVersion < 1) return 0;
    if (api_init.pfnAlloc) hooks.alloc = api_init.pfnAlloc;
    if (api_init.pfnFree) hooks.free = api_init.pfnFree;
    if (api_init.pfnRealloc) hooks.realloc = api_init.pfnRealloc;
    if (api_init.pfnBigAlloc) hooks.big_alloc = api_init.pfnBigAlloc;
    if (api_init.pfnBigFree) hooks.big_free = api_init.pfnBigFree;
    if (api_init.pfnBigRealloc) hooks.big_realloc = api_init.pfnBigRealloc;
    return 0;
}

uint16_t close_api() {
    kv_close_all();
    return 0;
}

AreaHandle* open_area(const char* path, AreaOpenMode mode, AreaType type) {
    last_os_error = 0;
    if (is_korvel_type(type)) return kv_open_area(path, mode, type);
    return sdm_open_area(path, mode, type);
}

bool area_exists(AreaType type, const char* path) {
    last_os_error = 0;
    if (is_korvel_type(type)) return kv_area_exists(path);
    last_error = ERR_NONE;
    return dir_exists(path);
}

int16_t set_commit_gate(AreaHandle* area, CommitGate gate, void* context) {
    if (bad_area_handle(area)) return -1;
    if (!is_korvel_type(AreaType(area->wType))) {
        last_error = ERR_BAD_ARG;
        return -1;
    }
    return kv_set_commit_gate(area, gate, context);
}

// Every driver operation starts with one of the two handle checks, so a
// passed check is where an operation's OS error starts out clear.
bool bad_area_handle(const AreaHandle* area) {
    if (area && area->id == AREA_HANDLE_ID) {
        last_os_error = 0;
        return false;
    }
    last_error = ERR_BAD_HANDLE;
    last_os_error = 0;
    return true;
}

bool bad_msg_handle(const MsgHandle* msg) {
    if (msg && msg->id == MSG_HANDLE_ID && !bad_area_handle(msg->pArea)) return false;
    last_error = ERR_BAD_HANDLE;
    last_os_error = 0;
    return true;
}

void set_os_error(uint16_t code) {
    last_os_error = errno;
    last_error = code;
}

uint16_t error_for_os(int err, uint16_t fallback) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return ERR_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERR_ACCESS;
    case ENAMETOOLONG:
        return ERR_BAD_ARG;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERR_NO_DISK;
    case EIO:
        return ERR_IO;
    case ENOMEM:
        return ERR_NO_MEMORY;
    default:
        return fallback;
    }
}

void set_os_failure(int err, uint16_t fallback) {
    last_os_error = err;
    last_error = error_for_os(err, fallback);
}

uint32_t rolled_back_sessions(const AreaHandle* area) {
    if (!area || area->id != AREA_HANDLE_ID || !is_korvel_type(AreaType(area->wType))) return 0;
    return kv_rolled_back_sessions(area);
}

const char* error_text(uint16_t code) {
    static const char* const words[] = {
        "no error (ERR_NONE)",
        "invalid handle (ERR_BAD_HANDLE)",
        "damaged or unreadable file (ERR_BAD_FILE)",
        "out of memory (ERR_NO_MEMORY)",
        "no room on the disk (ERR_NO_DISK)",
        "not found (ERR_NOT_FOUND)",
        "invalid argument (ERR_BAD_ARG)",
        "messages still open (ERR_STILL_OPEN)",
        "not locked (ERR_NOT_LOCKED)",
        "locked by another process (ERR_SHARING)",
        "not allowed in this open mode (ERR_ACCESS)",
        "message frame marked free (ERR_DELETED)",
        "message too big for its frame (ERR_TOO_BIG)",
        "input/output error (ERR_IO)",
        "changes neither committed nor rolled back yet (ERR_UNSETTLED)",
        "journal does not belong to the base (ERR_FOREIGN_JOURNAL)",
        "no more unique ids in the base (ERR_BASE_FULL)",
    };
    if (code < sizeof words / sizeof words[0]) return words[code];
    return "unknown error code";
}

const char* os_error_text(int err) {
    if (err == 0) return nullptr;
    // strerror's texts start with a capital; within a line they read better
    // in lower case ("I/O error" keeps its capitals). Built once per number.
    constexpr int KNOWN = 256;
    static char texts[KNOWN][64];
    if (err < 0 || err >= KNOWN) return "unknown system error";
    char* text = texts[err];
    if (!text[0]) {
        std::strncpy(text, std::strerror(err), sizeof texts[err] - 1);
        if (text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') text[0] = char(text[0] - 'A' + 'a');
    }
    return text;
}

char* blank_controls(char* text) {
    if (!text) return text;
    // Unsigned: characters of the upper half (accented letters) are kept.
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p)
        if (*p < 32) *p = ' ';
    return text;
}
