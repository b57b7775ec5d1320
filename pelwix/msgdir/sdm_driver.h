// The *.MSG driver's internal header: what its files share with one another.
//   api_sdm.cpp         the area side: open, number table, high-water mark,
//                       number/uid queries, kill_msg
//   sdm_listing.cpp     the directory scan that fills the number table
//   sdm_msg.cpp         the message side: open, read, write, lengths, positions
//   sdm_stored.cpp      the 190-byte file header and its conversion to MsgHeader
//   sdm_high_water.cpp  the high-water message kept in message 1
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelwix/drivers.h"
#include "pelwix/pelwix.h"

// Room for a host directory path; the directory, its '/', the longest
// message file name ("65535.msg") and the NUL must fit.
constexpr size_t SDM_PATH_SIZE = 4096;
constexpr size_t SDM_NAME_ROOM = 10;  // "65535.msg" and the NUL
// Buffers for a file name built from achPath.
constexpr size_t SDM_NAME_SIZE = SDM_PATH_SIZE + 16;

// The numbers present are kept as one bit per possible number: 65,536 bits
// fit one block of 8 KiB, so every number from 1 to 65,535 has its place
// without the table ever growing.
constexpr uint16_t SDM_NUM_BITS_SIZE = 0x10000 / 8;

class SdmReadAhead;

struct SdmData {
    char achPath[SDM_PATH_SIZE];  // the area's directory, ending in '/'
    uint8_t* pbMsgNums;           // bit n (byte n/8, bit n%8) set: message n present; dwNumMsg bits set
    uint16_t fHighWaterDirty;  // close_area rewrites message 1
    uint16_t cOpenMsgs;
    uint16_t cLocks;     // nesting count of lock_area
    uint16_t fReadOnly;  // opened with AREA_OPEN_READ_ONLY: no change allowed
    // Sequential reading: the number last opened for reading, and the
    // read-ahead of the files after it (null until one was started).
    uint16_t wLastRead;
    SdmReadAhead* pReadAhead;
};

// Stops reading the area's files ahead: whatever changes the files or the
// number table through the driver calls this first.
void sdm_stop_read_ahead(SdmData* sd);
// The file of message `msgno` for a caller opening it to read: from the
// read-ahead when it holds it (true: *data from std::malloc, the caller's
// to free, and *length), else false, the caller opening the file itself.
// Starts a read-ahead of the following files when `msgno` follows the
// number opened before it.
bool sdm_read_ahead_take(AreaHandle* area, uint16_t msgno, uint8_t** data, size_t* length);

struct SdmMsg : MsgHandle {
    uint32_t dwCurPos;
    uint32_t dwCtrlLen;  // with its NUL; 0xFFFFFFFF until read
    char* pCtrl;
    uint32_t dwMsgLen;  // bytes after the header; 0xFFFFFFFF until measured
    uint32_t dwKludgeLen;
    uint16_t cbAddrKludges;
    int fd;
    MsgOpenMode wMode;  // reading needs OPEN_READ or OPEN_RW, writing any other mode
    // Body bytes the first write_msg announced, and the end of the text
    // written since; text beyond the announced total is refused.
    uint32_t dwTotal;
    uint32_t cbWritten;
    bool fWritten;
    // The first bytes of the file, read once: the header and, usually, the
    // whole body come from one read.
    uint8_t* pHead;       // from mem_alloc, or from std::malloc when fHeadRead
    bool fHeadRead;       // pHead came whole from the read-ahead; fd is -1
    uint16_t cbHead;      // bytes held
    uint16_t cbHeadWant;  // bytes asked for; fewer held means the file ended
    bool fHeadTried;
    int64_t foFile;  // the descriptor's position when known, else -1
};

inline SdmData* sdm_data(const AreaHandle* area) { return static_cast<SdmData*>(area->pDriver); }

// Number table (dwNumMsg counts its numbers).
bool sdm_table_has(const AreaHandle* area, uint32_t msgno);
// Enters `msgno` (1-65535) unless present.
void sdm_table_insert(AreaHandle* area, uint16_t msgno);
void sdm_table_remove(AreaHandle* area, uint16_t msgno);
// The lowest number present above `msgno`; 0 when there is none.
uint16_t sdm_table_next(const AreaHandle* area, uint32_t msgno);
// The highest number present below `msgno` (which may exceed 65535); 0 when there is none.
uint16_t sdm_table_prev(const AreaHandle* area, uint32_t msgno);
// Builds the table afresh from the directory's files, sets dwNumMsg and
// raises dwHighMsg to the highest number found; false (ERR_NO_MEMORY) when the table
// cannot be allocated, false (ERR_NOT_FOUND and the OS error) when the
// directory cannot be read. A directory that is not there is an empty area.
bool sdm_scan_directory(AreaHandle* area);

// Message files (names built into SDM_NAME_SIZE buffers). The name is "%u.msg" in the area's directory; a file whose
// name differs only in letter case (12.MSG) is the same message.
void sdm_file_name(const SdmData* sd, uint16_t msgno, unsigned case_variant, char* out);
constexpr unsigned SDM_CASE_VARIANTS = 8;
// The file name alone ("12.msg" in letter case `case_variant`, tried in
// the order 0, 1, ...), into `out` of SDM_NAME_ROOM bytes.
void sdm_base_name(uint16_t msgno, unsigned case_variant, char* out);
// Opens an existing message file in any letter case of its extension; -1
// when none opens, with errno telling why the file that is there (if one is)
// could not be opened.
int sdm_open_existing(const SdmData* sd, uint16_t msgno, unsigned sys_flags);
// Deletes the message file in whatever letter case it has; false when none
// could be deleted, with errno as for sdm_open_existing.
bool sdm_unlink(const SdmData* sd, uint16_t msgno);
// True when a message file of that number exists in any letter case.
bool sdm_file_present(const SdmData* sd, uint16_t msgno);

// The driver's operations (the DriverOps slots).
int16_t sdm_close_area(AreaHandle* area);
MsgHandle* sdm_open_msg(AreaHandle* area, MsgOpenMode mode, uint32_t msgno);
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
uint32_t sdm_uid_to_msgno(AreaHandle* area, MsgUid uid, UidLookup lookup);
uint32_t sdm_get_high_water(AreaHandle* area);
int16_t sdm_set_high_water(AreaHandle* area, uint32_t msgno);
uint32_t sdm_get_text_len(MsgHandle* msg);
uint32_t sdm_get_ctrl_len(MsgHandle* msg);
MsgUid sdm_get_next_uid(AreaHandle* area);

// Writes the INTL, FMPT and TOPT lines the header needs (unless `ctrl`
// already holds them) through `writer`; returns their total length.
typedef void (*LineWriter)(void* ctx, const char* line, size_t len);
uint16_t write_addr_kludges(const MsgHeader& hdr, LineWriter writer, void* ctx, const char* ctrl);

// ---------------------------------------------------------------------------
// The high-water message: message 1, written by the tosser (and by this
// driver's close_area) to keep the area's high-water mark. It is bookkeeping,
// not mail (is_high_water_msg in pelwix.h tells it apart).
// Sender and addressee of the high-water message (two bytes are character 255).
extern const char SDM_HIGH_WATER_NAME[];
extern const char SDM_HIGH_WATER_SUBJECT[];
// Its fixed text, 176 characters; the file holds it with its NUL.
extern const char SDM_HIGH_WATER_TEXT[];
constexpr size_t SDM_HIGH_WATER_TEXT_LEN = 176;
constexpr uint32_t SDM_HIGH_WATER_ATTR = 0x010D;  // private, received, sent, local

// ---------------------------------------------------------------------------
// The 190-byte header at the start of every message file (the FTS-0001
// stored message), its little-endian file form, and its conversion to and
// from the library's MsgHeader.
constexpr size_t MSG_FILE_HEADER_SIZE = 190;

struct MsgFileHeader {
    char achFromUser[36];
    char achToUser[36];
    char achSubj[72];
    char achDateTime[20];
    uint16_t wTimesRead;  // origin point when wCost holds its ones' complement
    uint16_t wDestNode;
    uint16_t wOrigNode;
    uint16_t wCost;
    uint16_t wOrigNet;
    uint16_t wDestNet;
    DosStamp dsFileWritten;
    DosStamp dsFileArrived;
    uint16_t wReplyTo;
    uint16_t wAttrib;
    uint16_t wNextReply;
};

void encode_stored(const MsgFileHeader& stored, uint8_t out[MSG_FILE_HEADER_SIZE]);
// The text fields are copied as they stand; stored_to_header ends them.
void decode_stored(const uint8_t in[MSG_FILE_HEADER_SIZE], MsgFileHeader& stored);

// Reading: fills `hdr` from `stored` (whose text fields it NUL-terminates and
// whose date text may receive the current time). `zone` goes to both addresses.
void stored_to_header(MsgFileHeader& stored, MsgHeader& hdr, uint16_t zone);
// Writing: zones and the destination point are not kept in the file header.
void header_to_stored(const MsgHeader& hdr, MsgFileHeader& stored);
