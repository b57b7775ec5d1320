// API core: start-up and shut-down, the error word, the memory hooks, handle
// checks and the dispatch of open_area to the driver of the area's type.
#include "pelwix/pelwix.h"

#include <cstdlib>

#include "pelwix/drivers.h"
#include "pelwix/sys_file.h"

uint16_t last_error = ERR_NONE;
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

AreaHandle* open_area(const char* path, uint16_t mode, uint16_t type) {
    if (type & AREA_TYPE_KORVEL) return kv_open_area(path, mode, type);
    return sdm_open_area(path, mode, type);
}

bool area_exists(uint16_t type, const char* path) {
    if (type & AREA_TYPE_KORVEL) return kv_area_exists(path);
    last_error = ERR_NONE;
    return dir_exists(path);
}

bool bad_area_handle(const AreaHandle* area) {
    if (area && area->id == AREA_HANDLE_ID) return false;
    last_error = ERR_BAD_HANDLE;
    return true;
}

bool bad_msg_handle(const MsgHandle* msg) {
    if (msg && msg->id == MSG_HANDLE_ID && !bad_area_handle(msg->pArea)) return false;
    last_error = ERR_BAD_HANDLE;
    return true;
}

char* blank_controls(char* text) {
    if (!text) return text;
    // Unsigned: characters of the upper half (accented letters) are kept.
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p)
        if (*p < 32) *p = ' ';
    return text;
}
