// Interim definition of the error word until the API core lands (removed then).
#include "pelwix/pelwix.h"

uint16_t last_error = 0;
