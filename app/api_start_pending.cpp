// Interim start and stop until the library's API core is on main: the library
// is not started at all yet. Replaced by the real calls of open_api/close_api.
#include "app/api_holders.h"

bool start_api(uint16_t) { return true; }

uint16_t stop_api() { return 0; }
