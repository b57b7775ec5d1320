/*
 * Supplies the fixed names and text of the high-water message and recognises that message by
 * number and sender alone, so its subject and text may differ.
 */
#include "pelwix/msgdir/sdm_driver.h"

#include <cstring>

const char SDM_HIGH_WATER_NAME[] = "-=|\xff" "KorvelMail\xff|=-";
const char SDM_HIGH_WATER_SUBJECT[] = "High wadda' mark";
const char SDM_HIGH_WATER_TEXT[] =
    "NOECHO\r\rPlease ignore.  This message is only used by the KorvelMail system to store\r"
    "the high water mark for each conference area."
    "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r"
    "(Orvid was here!)\r\r\r";
static_assert(sizeof(SDM_HIGH_WATER_TEXT) == SDM_HIGH_WATER_TEXT_LEN + 1);

bool is_high_water_msg(const AreaHandle* area, uint32_t msgno, const MsgHeader& hdr) {
    if (!area || area->id != AREA_HANDLE_ID || is_korvel_type(AreaType(area->wType))) return false;
    // The size bound keeps the comparison inside achFrom even when the sender fills it without a
    // NUL.
    return msgno == 1 && std::strncmp(hdr.achFrom, SDM_HIGH_WATER_NAME, sizeof hdr.achFrom) == 0;
}
