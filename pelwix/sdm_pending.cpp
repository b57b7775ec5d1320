// Interim entry point until the *.MSG driver exists: every open fails as a
// missing directory would. Removed when the driver lands.
#include "pelwix/drivers.h"

AreaHandle* sdm_open_area(const char*, uint16_t, uint16_t) {
    last_error = ERR_NOT_FOUND;
    return nullptr;
}
