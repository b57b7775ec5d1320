// Internals of the *.MSG driver shared by its area side (api_sdm.cpp) and its
// message side (sdm_msg.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelwix/pelwix.h"

// Room for a host directory path; the directory, its '/', the longest
// message file name ("65535.msg") and the NUL must fit.
constexpr size_t SDM_PATH_SIZE = 4096;
constexpr size_t SDM_NAME_ROOM = 10;  // "65535.msg" and the NUL
// Buffers for a file name built from achPath.
constexpr size_t SDM_NAME_SIZE = SDM_PATH_SIZE + 16;

// Largest number table a 16-bit allocation can hold.
constexpr uint16_t SDM_MAX_SLOTS = 0x7FFF;
constexpr uint16_t SDM_SLOT_STEP = 256;

struct SdmData {
    char achPath[SDM_PATH_SIZE];  // the area's directory, ending in '/'
    uint16_t* pwMsgNums;          // numbers present, ascending; dwNumMsg in use
    uint16_t cMsgNumSlots;
    uint16_t fHighWaterDirty;  // close_area rewrites message 1
    uint16_t cOpenMsgs;
};

struct SdmMsg : MsgHandle {
    uint32_t dwCurPos;
    uint32_t dwCtrlLen;  // with its NUL; 0xFFFFFFFF until read
    char* pCtrl;
    uint32_t dwMsgLen;  // bytes after the header; 0xFFFFFFFF until measured
    uint32_t dwKludgeLen;
    uint16_t cbAddrKludges;
    int fd;
    // The first bytes of the file, read once: the header and, usually, the
    // whole body come from one read.
    uint8_t* pHead;
    uint16_t cbHead;      // bytes held
    uint16_t cbHeadWant;  // bytes asked for; fewer held means the file ended
    bool fHeadTried;
    int64_t foFile;  // the descriptor's position when known, else -1
};

inline SdmData* sdm_data(const AreaHandle* area) { return static_cast<SdmData*>(area->pDriver); }

// Number table.
bool sdm_table_has(const AreaHandle* area, uint32_t msgno);
// Enters `msgno` at its sorted place unless present; false when the table
// cannot grow (ERR_NO_MEMORY).
bool sdm_table_insert(AreaHandle* area, uint16_t msgno);
void sdm_table_remove(AreaHandle* area, uint16_t msgno);
bool sdm_scan_directory(AreaHandle* area);

// Message files (names built into SDM_NAME_SIZE buffers). The name is "%u.msg" in the area's directory; a file whose
// name differs only in letter case (12.MSG) is the same message.
void sdm_file_name(const SdmData* sd, uint16_t msgno, unsigned case_variant, char* out);
constexpr unsigned SDM_CASE_VARIANTS = 8;
// Opens an existing message file in any letter case of its extension; -1 when none opens.
int sdm_open_existing(const SdmData* sd, uint16_t msgno, unsigned sys_flags);
// Deletes the message file in whatever letter case it has; false when none could be deleted.
bool sdm_unlink(const SdmData* sd, uint16_t msgno);
// True when a message file of that number exists in any letter case.
bool sdm_file_present(const SdmData* sd, uint16_t msgno);

// The driver's operations (the DriverOps slots).
int16_t sdm_close_area(AreaHandle* area);
MsgHandle* sdm_open_msg(AreaHandle* area, uint16_t mode, uint32_t msgno);
// A handle for writing a message into `fd`, a file the caller created (not
// a message file of the area: the number table is not touched). The handle
// owns `fd` and is closed with sdm_close_msg. Null (fd closed) without memory.
MsgHandle* sdm_open_msg_into(AreaHandle* area, int fd);
int16_t sdm_close_msg(MsgHandle* msg);
int32_t sdm_read_msg(MsgHandle* msg, MsgHeader* hdr, uint32_t offset, uint32_t wanted,
                     uint8_t* text, uint32_t ctrl_size, uint8_t* ctrl);
int16_t sdm_write_msg(MsgHandle* msg, uint16_t append, const MsgHeader* hdr, const uint8_t* text,
                      uint32_t text_len, uint32_t total_len, uint32_t ctrl_len,
                      const uint8_t* ctrl);
int16_t sdm_kill_msg(AreaHandle* area, uint32_t msgno);
int16_t sdm_lock_area(AreaHandle* area);
int16_t sdm_unlock_area(AreaHandle* area);
int16_t sdm_set_cur_pos(MsgHandle* msg, uint32_t pos);
uint32_t sdm_get_cur_pos(MsgHandle* msg);
MsgUid sdm_msgno_to_uid(AreaHandle* area, uint32_t msgno);
uint32_t sdm_uid_to_msgno(AreaHandle* area, MsgUid uid, uint16_t lookup);
uint32_t sdm_get_high_water(AreaHandle* area);
int16_t sdm_set_high_water(AreaHandle* area, uint32_t msgno);
uint32_t sdm_get_text_len(MsgHandle* msg);
uint32_t sdm_get_ctrl_len(MsgHandle* msg);
MsgUid sdm_get_next_uid(AreaHandle* area);

// Writes the INTL, FMPT and TOPT lines the header needs (unless `ctrl`
// already holds them) through `writer`; returns their total length.
typedef void (*LineWriter)(void* ctx, const char* line, size_t len);
uint16_t write_addr_kludges(const MsgHeader& hdr, LineWriter writer, void* ctx, const char* ctrl);
