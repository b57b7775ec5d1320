// Pelwix: the message-base library's public interface.
//
// One interface to two kinds of message area: *.MSG directories (one file per
// message) and Korvel bases (a data file of linked frames plus an index file).
// Every operation reports through its result and through the process-wide
// last_error word. The library never prints.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Records shared by both drivers.

typedef uint32_t MsgUid;  // stays the same when other messages are deleted; 0 = none

struct NetAddr {  // 8 bytes on disk
    uint16_t wZone;
    uint16_t wNet;
    uint16_t wNode;
    uint16_t wPoint;  // 0 = not a point
};

struct DosStamp {  // 4 bytes on disk: date word first, then time word
    uint16_t wDate;  // bits 0-4 day, 5-8 month, 9-15 year-1980
    uint16_t wTime;  // bits 0-4 seconds/2, 5-10 minutes, 11-15 hours
};

constexpr uint32_t ATTR_RECEIVED = 0x00000004;
// Only inside the Korvel data file: auidReplies[9] holds the message's own uid.
constexpr uint32_t ATTR_UID = 0x00020000;

constexpr size_t MSG_HEADER_SIZE = 238;

// The one header record of the library, also the stored header of a Korvel
// message. In memory it is a plain record; encode_header / decode_header
// convert it to and from its 238-byte little-endian file form.
struct MsgHeader {
    uint32_t dwAttr;
    char achFrom[36];
    char achTo[36];
    char achSubject[72];
    NetAddr naOrig;
    NetAddr naDest;
    DosStamp dsWritten;
    DosStamp dsArrived;
    uint16_t wReserved;
    MsgUid uidReplyTo;
    MsgUid auidReplies[10];
    char achFtscDate[20];
};

void clear_header(MsgHeader& hdr);
// Writes the 238-byte file form of `hdr` to `out`.
void encode_header(const MsgHeader& hdr, uint8_t out[MSG_HEADER_SIZE]);
// Reads the file form; every text field is NUL-terminated within its field
// afterwards, whatever the bytes held.
void decode_header(const uint8_t in[MSG_HEADER_SIZE], MsgHeader& hdr);

// Little-endian helpers for the on-disk records of both drivers.
inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// ---------------------------------------------------------------------------
// Constants of the API.

constexpr uint16_t AREA_TYPE_SDM = 1;
constexpr uint16_t AREA_TYPE_KORVEL = 2;
constexpr uint16_t AREA_TYPE_ECHO = 0x80;

constexpr uint16_t AREA_OPEN_EXISTING = 0;
constexpr uint16_t AREA_OPEN_CREATE = 1;
constexpr uint16_t AREA_OPEN_CREATE_IF_NEEDED = 2;

constexpr uint16_t OPEN_CREATE = 0;
constexpr uint16_t OPEN_READ = 1;
constexpr uint16_t OPEN_WRITE = 2;
constexpr uint16_t OPEN_RW = 3;

constexpr uint32_t MSG_CURRENT = 0xFFFFFFFFu;
constexpr uint32_t MSG_PREV = 0xFFFFFFFEu;
constexpr uint32_t MSG_NEXT = 0xFFFFFFFDu;

constexpr uint16_t UID_EXACT = 0;
constexpr uint16_t UID_NEXT = 1;
constexpr uint16_t UID_PREV = 2;

enum : uint16_t {
    ERR_NONE = 0,
    ERR_BAD_HANDLE = 1,
    ERR_BAD_FILE = 2,
    ERR_NO_MEMORY = 3,
    ERR_NO_DISK = 4,
    ERR_NOT_FOUND = 5,
    ERR_BAD_ARG = 6,
    ERR_STILL_OPEN = 7,
    ERR_NOT_LOCKED = 8,
    ERR_SHARING = 9,
    ERR_ACCESS = 10,
    ERR_DELETED = 11,
    ERR_TOO_BIG = 12,
};

// Outcome of the most recent library operation.
extern uint16_t last_error;

constexpr uint32_t AREA_HANDLE_ID = 0x0201414D;
constexpr uint32_t MSG_HANDLE_ID = 0x0302484D;

// ---------------------------------------------------------------------------
// Start-up record and memory hooks.

typedef void* (*AllocHook)(uint16_t size);
typedef void (*FreeHook)(void* block);
typedef void* (*ReallocHook)(void* block, uint16_t size);

struct ApiInit {
    uint16_t wVersion;    // 1 or more: the hook fields are meaningful
    uint16_t wDefZone;    // zone of *.MSG addresses without an INTL kludge
    uint16_t fHaveShare;  // output: nonzero when record locks are available
    AllocHook pfnAlloc;
    FreeHook pfnFree;
    ReallocHook pfnRealloc;
    AllocHook pfnBigAlloc;
    FreeHook pfnBigFree;
    ReallocHook pfnBigRealloc;
};

// The library's own copy of the record given to open_api.
extern ApiInit api_init;

// The current hooks (defaults: the process heap). Hooks 4-6 serve only the
// large blocks of the Korvel index.
void* mem_alloc(uint16_t size);
void mem_free(void* block);
void* mem_realloc(void* block, uint16_t size);
void* mem_big_alloc(uint16_t size);
void mem_big_free(void* block);
void* mem_big_realloc(void* block, uint16_t size);

// ---------------------------------------------------------------------------
// Handles and the per-driver operation table.

struct AreaHandle;
struct MsgHandle;

struct DriverOps {
    int16_t (*close_area)(AreaHandle* area);
    MsgHandle* (*open_msg)(AreaHandle* area, uint16_t mode, uint32_t msgno);
    int16_t (*close_msg)(MsgHandle* msg);
    int32_t (*read_msg)(MsgHandle* msg, MsgHeader* hdr, uint32_t offset, uint32_t wanted,
                        uint8_t* text, uint32_t ctrl_size, uint8_t* ctrl);
    int16_t (*write_msg)(MsgHandle* msg, uint16_t append, const MsgHeader* hdr, const uint8_t* text,
                         uint32_t text_len, uint32_t total_len, uint32_t ctrl_len,
                         const uint8_t* ctrl);
    int16_t (*kill_msg)(AreaHandle* area, uint32_t msgno);
    int16_t (*lock_area)(AreaHandle* area);
    int16_t (*unlock_area)(AreaHandle* area);
    int16_t (*set_cur_pos)(MsgHandle* msg, uint32_t pos);
    uint32_t (*get_cur_pos)(MsgHandle* msg);
    MsgUid (*msgno_to_uid)(AreaHandle* area, uint32_t msgno);
    uint32_t (*uid_to_msgno)(AreaHandle* area, MsgUid uid, uint16_t lookup);
    uint32_t (*get_high_water)(AreaHandle* area);
    int16_t (*set_high_water)(AreaHandle* area, uint32_t msgno);
    uint32_t (*get_text_len)(MsgHandle* msg);
    uint32_t (*get_ctrl_len)(MsgHandle* msg);
    MsgUid (*get_next_uid)(AreaHandle* area);
};

struct AreaHandle {
    uint32_t id;  // AREA_HANDLE_ID while valid
    uint16_t cbSize;
    uint16_t wType;  // type given to open_area without AREA_TYPE_ECHO
    uint32_t dwNumMsg;
    uint32_t dwCurMsg;
    uint32_t dwHighMsg;
    uint32_t dwHighWater;  // driver's own unit; callers use get/set_high_water
    uint16_t cbMsgHeader;  // 238
    uint8_t fLocked;
    uint8_t fEcho;
    DriverOps* pOps;  // the area's own copy of its driver's table
    void* pDriver;    // SdmData or Kvd, owned by the handle
};

// Every driver's message record begins with these two fields; drivers derive
// their own record from it.
struct MsgHandle {
    AreaHandle* pArea;
    uint32_t id;  // MSG_HANDLE_ID while valid
};

// ---------------------------------------------------------------------------
// Entry points.

uint16_t open_api(ApiInit& init);
uint16_t close_api();
AreaHandle* open_area(const char* path, uint16_t mode, uint16_t type);
bool area_exists(uint16_t type, const char* path);

// True (and last_error = ERR_BAD_HANDLE) for a null or foreign handle.
bool bad_area_handle(const AreaHandle* area);
bool bad_msg_handle(const MsgHandle* msg);

// True when message `msgno` of `area`, whose header `hdr` read_msg returned,
// is the high-water message of a *.MSG area (message 1, sent by the
// high-water sender): the tosser's bookkeeping, not mail, so a filter must
// neither test nor delete it. Always false for Korvel bases.
bool is_high_water_msg(const AreaHandle* area, uint32_t msgno, const MsgHeader& hdr);

// Replaces every character below 32 by a blank; returns the text.
char* blank_controls(char* text);
