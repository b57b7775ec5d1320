// Interim entry points until the Korvel driver exists: every open fails as a
// missing base would. Removed when the driver lands.
#include "pelwix/drivers.h"

AreaHandle* kv_open_area(const char*, uint16_t, uint16_t) {
    last_error = ERR_NOT_FOUND;
    return nullptr;
}

bool kv_area_exists(const char*) { return false; }

void kv_close_all() {}
