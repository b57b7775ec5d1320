// Starting and stopping the message-base library, and the holders through
// which the front end owns one open area or message at a time.
#pragma once

#include <cstdint>

#include "pelwix/pelwix.h"

// Starts the library with its own memory routines and the given default zone.
bool start_api(uint16_t default_zone);
uint16_t stop_api();
