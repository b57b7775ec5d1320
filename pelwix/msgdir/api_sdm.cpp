// The *.MSG driver, area side: a directory of message files named by their
// numbers. Opening, the number table, the high-water mark kept in message 1,
// and the number/uid queries.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "pelwix/drivers.h"
#include "pelwix/ftsc_date.h"
#include "pelwix/msgdir/sdm_driver.h"
#include "pelwix/msgdir/sdm_read_ahead.h"
#include "pelwix/sys_file.h"

namespace {

const DriverOps SDM_OPS = {
    sdm_close_area,   sdm_open_msg,      sdm_close_msg,     sdm_read_msg,     sdm_write_msg,
    sdm_kill_msg,     sdm_lock_area,     sdm_unlock_area,   sdm_set_cur_pos,  sdm_get_cur_pos,
    sdm_msgno_to_uid, sdm_uid_to_msgno,  sdm_get_high_water, sdm_set_high_water,
    sdm_get_text_len, sdm_get_ctrl_len,  sdm_get_next_uid,
};

constexpr uint32_t NO_HIGH_WATER = 0xFFFFFFFFu;  // not read yet

uint8_t* table_bits(const AreaHandle* area) { return sdm_data(area)->pbMsgNums; }

bool bit_set(const uint8_t* bits, uint32_t n) { return (bits[n >> 3] >> (n & 7)) & 1u; }

void release_area(AreaHandle* area) {
    if (SdmData* sd = sdm_data(area)) {
        delete sd->pReadAhead;
        if (sd->pbMsgNums) mem_free(sd->pbMsgNums);
        mem_free(sd);
    }
    if (area->pOps) mem_free(area->pOps);
    area->id = 0;
    mem_free(area);
}

// The high-water message is written whole to a temporary file in the area's
// directory, synced, and renamed over message 1 (in the letter case it has),
// so that a kill or a power loss leaves either the old message or the new
// one, never a half-written file.
void write_high_water_msg(AreaHandle* area) {
    SdmData* sd = sdm_data(area);
    char final_name[SDM_NAME_SIZE];
    sdm_file_name(sd, 1, 0, final_name);
    for (unsigned v = 0; v < SDM_CASE_VARIANTS; ++v) {
        char name[SDM_NAME_SIZE];
        sdm_file_name(sd, 1, v, name);
        if (file_exists(name)) {
            std::memcpy(final_name, name, sizeof name);
            break;
        }
    }
    char temp_name[SDM_NAME_SIZE];
    std::snprintf(temp_name, sizeof temp_name, "%shw%05u.tmp", sd->achPath, unsigned(sys_process_id() % 100000u));
    sdm_table_insert(area, 1);
    int fd = sys_open(temp_name, SYS_READ | SYS_WRITE | SYS_CREATE | SYS_TRUNCATE);
    if (fd < 0) return;
    MsgHandle* msg = sdm_open_msg_into(area, fd);
    if (!msg) {
        sys_unlink(temp_name);
        return;
    }
    MsgHeader hdr;
    clear_header(hdr);
    std::strcpy(hdr.achFrom, SDM_HIGH_WATER_NAME);
    std::strcpy(hdr.achTo, SDM_HIGH_WATER_NAME);
    std::strcpy(hdr.achSubject, SDM_HIGH_WATER_SUBJECT);
    hdr.uidReplyTo = area->dwHighWater;
    hdr.dwAttr = SDM_HIGH_WATER_ATTR;
    hdr.naOrig.wZone = api_init.wDefZone;
    hdr.naDest.wZone = api_init.wDefZone;
    stamp_now(hdr.dsWritten);
    hdr.dsArrived = hdr.dsWritten;
    const uint32_t len = SDM_HIGH_WATER_TEXT_LEN + 1;
    bool ok = sdm_write_msg(msg, 0, &hdr, reinterpret_cast<const uint8_t*>(SDM_HIGH_WATER_TEXT), len, len, 0,
                            nullptr) == 0 &&
              sys_fsync(static_cast<SdmMsg*>(msg)->fd) == 0;
    sdm_close_msg(msg);
    if (!ok || sys_rename(temp_name, final_name) != 0) {
        sys_unlink(temp_name);
        return;
    }
    sys_fsync_dir_of(final_name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Message file names.

void sdm_base_name(uint16_t msgno, unsigned variant, char* out) {
    // Variant 0 is the lower-case name, 7 the upper-case one, the rest mixed.
    static const unsigned order[SDM_CASE_VARIANTS] = {0, 7, 1, 2, 3, 4, 5, 6};
    unsigned upper = order[variant % SDM_CASE_VARIANTS];
    std::snprintf(out, SDM_NAME_ROOM, "%u.%c%c%c", unsigned(msgno), (upper & 1) ? 'M' : 'm',
                  (upper & 2) ? 'S' : 's', (upper & 4) ? 'G' : 'g');
}

void sdm_file_name(const SdmData* sd, uint16_t msgno, unsigned variant, char* out) {
    char name[SDM_NAME_ROOM];
    sdm_base_name(msgno, variant, name);
    std::snprintf(out, SDM_NAME_SIZE, "%s%s", sd->achPath, name);
}

// The names in other letter cases are mostly missing; the reason worth
// telling is that of a file that is there but refused.
int sdm_open_existing(const SdmData* sd, uint16_t msgno, unsigned sys_flags) {
    char name[SDM_NAME_SIZE];
    int reason = ENOENT;
    for (unsigned v = 0; v < SDM_CASE_VARIANTS; ++v) {
        sdm_file_name(sd, msgno, v, name);
        int fd = sys_open(name, sys_flags);
        if (fd >= 0) return fd;
        if (errno != ENOENT) reason = errno;
    }
    errno = reason;
    return -1;
}

bool sdm_unlink(const SdmData* sd, uint16_t msgno) {
    char name[SDM_NAME_SIZE];
    int reason = ENOENT;
    for (unsigned v = 0; v < SDM_CASE_VARIANTS; ++v) {
        sdm_file_name(sd, msgno, v, name);
        if (sys_unlink(name) == 0) return true;
        if (errno != ENOENT) reason = errno;
    }
    errno = reason;
    return false;
}

bool sdm_file_present(const SdmData* sd, uint16_t msgno) {
    char name[SDM_NAME_SIZE];
    for (unsigned v = 0; v < SDM_CASE_VARIANTS; ++v) {
        sdm_file_name(sd, msgno, v, name);
        if (file_exists(name)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Number table: one bit per number.

bool sdm_table_has(const AreaHandle* area, uint32_t msgno) {
    const uint8_t* bits = table_bits(area);
    return bits && msgno != 0 && msgno <= 0xFFFF && bit_set(bits, msgno);
}

void sdm_table_insert(AreaHandle* area, uint16_t msgno) {
    sdm_stop_read_ahead(sdm_data(area));
    uint8_t* bits = table_bits(area);
    if (msgno == 0 || bit_set(bits, msgno)) return;
    bits[msgno >> 3] = uint8_t(bits[msgno >> 3] | (1u << (msgno & 7)));
    area->dwNumMsg += 1;
}

void sdm_table_remove(AreaHandle* area, uint16_t msgno) {
    // A number the reader has passed (a scan deleting what it read) leaves
    // the files read ahead as they are.
    if (msgno > sdm_data(area)->wLastRead) sdm_stop_read_ahead(sdm_data(area));
    uint8_t* bits = table_bits(area);
    if (msgno == 0 || !bit_set(bits, msgno)) return;
    bits[msgno >> 3] = uint8_t(bits[msgno >> 3] & ~(1u << (msgno & 7)));
    area->dwNumMsg -= 1;
}

uint16_t sdm_table_next(const AreaHandle* area, uint32_t msgno) {
    const uint8_t* bits = table_bits(area);
    if (!bits || area->dwNumMsg == 0 || msgno >= 0xFFFF) return 0;
    for (uint32_t n = msgno + 1; n <= 0xFFFF;) {
        // Whole empty bytes are stepped over at once.
        if ((n & 7) == 0 && bits[n >> 3] == 0) {
            n += 8;
            continue;
        }
        if (bit_set(bits, n)) return uint16_t(n);
        ++n;
    }
    return 0;
}

uint16_t sdm_table_prev(const AreaHandle* area, uint32_t msgno) {
    const uint8_t* bits = table_bits(area);
    if (!bits || area->dwNumMsg == 0 || msgno <= 1) return 0;
    for (uint32_t n = std::min<uint32_t>(msgno - 1, 0xFFFF); n >= 1;) {
        if ((n & 7) == 7 && bits[n >> 3] == 0) {
            n = n >= 8 ? n - 8 : 0;
            continue;
        }
        if (bit_set(bits, n)) return uint16_t(n);
        --n;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Open and close.

AreaHandle* sdm_open_area(const char* path, AreaOpenMode mode, AreaType type) {
    // The directory, its separator and a message file name must fit achPath.
    if (!path || !*path || std::strlen(path) + 1 + SDM_NAME_ROOM > SDM_PATH_SIZE) {
        last_error = ERR_BAD_ARG;
        return nullptr;
    }
    void* block = mem_alloc(sizeof(AreaHandle));
    if (!block) {
        last_error = ERR_NO_MEMORY;
        return nullptr;
    }
    AreaHandle* area = new (block) AreaHandle{};
    area->id = AREA_HANDLE_ID;
    area->fEcho = is_echo_type(type) ? 1 : 0;
    void* ops = mem_alloc(sizeof(DriverOps));
    void* data = mem_alloc(sizeof(SdmData));
    area->pOps = ops ? new (ops) DriverOps{} : nullptr;
    area->pDriver = data ? new (data) SdmData{} : nullptr;
    if (!ops || !data) {
        release_area(area);
        last_error = ERR_NO_MEMORY;
        return nullptr;
    }
    SdmData* sd = sdm_data(area);
    sd->fReadOnly = mode == AREA_OPEN_READ_ONLY ? 1 : 0;
    std::strcpy(sd->achPath, path);
    add_trailing_char(sd->achPath, '/');
    area->cbSize = sizeof(AreaHandle);
    area->dwNumMsg = 0;
    area->dwHighMsg = 0;
    area->dwHighWater = NO_HIGH_WATER;

    errno = 0;
    if (!dir_exists(path)) {
        // Both create modes only ever create a missing directory (one level).
        bool create = mode == AREA_OPEN_CREATE || mode == AREA_OPEN_CREATE_IF_NEEDED;
        if (!create || sys_mkdir(path) != 0) {
            set_os_failure(errno, ERR_NOT_FOUND);
            release_area(area);
            return nullptr;
        }
    }
    if (!sdm_scan_directory(area)) {
        uint16_t code = last_error;
        int os = last_os_error;
        release_area(area);
        last_error = code;
        last_os_error = os;
        return nullptr;
    }
    area->wType = stored_area_type(type);
    *area->pOps = SDM_OPS;
    area->cbMsgHeader = MSG_HEADER_SIZE;
    last_error = ERR_NONE;
    return area;
}

int16_t sdm_close_area(AreaHandle* area) {
    if (bad_area_handle(area)) return -1;
    SdmData* sd = sdm_data(area);
    // Rewritten on every attempt, also one refused below (failures unreported).
    if (sd->fHighWaterDirty) write_high_water_msg(area);
    if (sd->cOpenMsgs != 0) {
        last_error = ERR_STILL_OPEN;
        return -1;
    }
    release_area(area);
    last_error = ERR_NONE;
    return 0;
}

// ---------------------------------------------------------------------------
// Area operations.

int16_t sdm_kill_msg(AreaHandle* area, uint32_t msgno) {
    if (bad_area_handle(area)) return -1;
    if (sdm_data(area)->fReadOnly) {
        last_error = ERR_ACCESS;
        return -1;
    }
    if (!sdm_table_has(area, msgno)) {
        last_error = ERR_NOT_FOUND;
        return -1;
    }
    // The file goes first: when it cannot be deleted the table stays as it was.
    if (!sdm_unlink(sdm_data(area), uint16_t(msgno))) {
        set_os_failure(errno, ERR_NOT_FOUND);
        return -1;
    }
    sdm_table_remove(area, uint16_t(msgno));
    if (msgno == area->dwHighMsg) area->dwHighMsg = sdm_table_prev(area, msgno);
    uint32_t mark = sdm_get_high_water(area);
    if (mark != NO_HIGH_WATER && mark != 0 && mark == msgno) sdm_set_high_water(area, msgno - 1);
    last_error = ERR_NONE;
    return 0;
}

// Locks only count: a *.MSG area keeps no one out, but the calls pair up as
// they do for a Korvel base.
int16_t sdm_lock_area(AreaHandle* area) {
    if (bad_area_handle(area)) return -1;
    SdmData* sd = sdm_data(area);
    sdm_stop_read_ahead(sd);
    if (sd->cLocks == 0xFFFF) {
        last_error = ERR_BAD_ARG;
        return -1;
    }
    sd->cLocks += 1;
    last_error = ERR_NONE;
    return 0;
}

int16_t sdm_unlock_area(AreaHandle* area) {
    if (bad_area_handle(area)) return -1;
    SdmData* sd = sdm_data(area);
    // Unlocked, the files may change under what was read ahead.
    sdm_stop_read_ahead(sd);
    if (sd->cLocks == 0) {
        last_error = ERR_NOT_LOCKED;
        return -1;
    }
    sd->cLocks -= 1;
    last_error = ERR_NONE;
    return 0;
}

// The id of a *.MSG message is its number, for a message the area holds.
MsgUid sdm_msgno_to_uid(AreaHandle* area, uint32_t msgno) {
    if (bad_area_handle(area)) return 0;
    if (!sdm_table_has(area, msgno)) {
        last_error = ERR_NOT_FOUND;
        return 0;
    }
    last_error = ERR_NONE;
    return msgno;
}

uint32_t sdm_uid_to_msgno(AreaHandle* area, MsgUid uid, UidLookup lookup) {
    if (bad_area_handle(area)) return 0;
    last_error = ERR_NONE;
    // Numbers are 16-bit: an id above them lies past every message.
    if (sdm_table_has(area, uid)) return uid;
    uint16_t found = 0;
    if (lookup == UID_NEXT) found = sdm_table_next(area, uid);
    if (lookup == UID_PREV) found = sdm_table_prev(area, uid);
    if (found) return found;
    last_error = ERR_NOT_FOUND;
    return 0;
}

uint32_t sdm_get_high_water(AreaHandle* area) {
    if (bad_area_handle(area)) return 0xFFFFFFFFu;
    if (area->dwHighWater == NO_HIGH_WATER) {
        // Looking at message 1 does not move the caller's current message.
        uint32_t cur = area->dwCurMsg;
        MsgHandle* msg = sdm_open_msg(area, OPEN_READ, 1);
        area->dwCurMsg = cur;
        if (!msg) return 0;
        MsgHeader hdr;
        if (sdm_read_msg(msg, &hdr, 0, 0, nullptr, 0, nullptr) < 0 ||
            std::strncmp(hdr.achFrom, SDM_HIGH_WATER_NAME, sizeof hdr.achFrom) != 0)
            area->dwHighWater = 0;
        else
            area->dwHighWater = hdr.uidReplyTo;
        sdm_close_msg(msg);
    }
    last_error = ERR_NONE;
    return area->dwHighWater;
}

int16_t sdm_set_high_water(AreaHandle* area, uint32_t msgno) {
    if (bad_area_handle(area)) return -1;
    if (sdm_data(area)->fReadOnly) {
        last_error = ERR_ACCESS;
        return -1;
    }
    if (msgno != area->dwHighWater) sdm_data(area)->fHighWaterDirty = 1;
    area->dwHighWater = msgno;
    last_error = ERR_NONE;
    return 0;
}

MsgUid sdm_get_next_uid(AreaHandle* area) {
    if (bad_area_handle(area)) return 0;
    last_error = ERR_NOT_LOCKED;
    return 0;
}
