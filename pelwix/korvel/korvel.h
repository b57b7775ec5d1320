// Korvel driver internals: the records of a Korvel base (base header, frame
// header, index record), the per-area record Kvd, the index object HIDX, the
// Korvel message record, and the internal routines of every driver module.
//
// A Korvel base is a pair of files sharing one base path: "<path>.kvd" (a
// 256-byte base header followed by doubly linked frames) and "<path>.kvi"
// (one 12-byte index record per message, in message-number order).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelwix/korvel/kv_io.h"
#include "pelwix/pelwix.h"

// ---------------------------------------------------------------------------
// Consistency checks. A failed check is a programming error inside the driver
// (a change of frames or index outside an exclusive section, a damaged index
// object): it prints "Assertion failed: <condition>, file <module>, line <n>"
// on standard error and stops the process. The module is the source file's
// name without directory and extension ("kv_help").

[[noreturn]] void kv_assert_failed(const char* condition, const char* file, int line);

#define KV_ASSERT(cond) ((cond) ? (void)0 : kv_assert_failed(#cond, __FILE__, __LINE__))

// ---------------------------------------------------------------------------
// Base header: the first 256 bytes of the data file.

constexpr size_t KV_BASE_SIZE = 256;
constexpr size_t KV_BASE_NAME_SIZE = 80;
constexpr uint32_t KV_MAX_MSGS = 1000000;  // a base with more messages is refused

// Host path length: the base path plus its four-character extension must fit
// a buffer of this size; a longer path is refused with ERR_BAD_ARG.
constexpr size_t KV_PATH_MAX = 4096;

struct KvBase {
    uint16_t cbBase;      // header length; 256 when created, 256..1023 accepted
    uint16_t reserved1;
    uint32_t dwNumMsg;
    uint32_t dwHighMsg;   // always equal to dwNumMsg
    uint32_t dwSkipMsg;   // only the low 16 bits are used (wSkipMsg)
    uint32_t dwHighWater; // stored as a MsgUid
    MsgUid uidNext;
    char achBaseName[KV_BASE_NAME_SIZE];  // only in a newly created base
    uint32_t foFirst;     // file offsets are signed 32-bit on disk
    uint32_t foLast;
    uint32_t foFree;
    uint32_t foLastFree;
    uint32_t foEnd;
    uint32_t dwMaxMsg;
    uint16_t wKeepDays;
    uint16_t cbFrameHdr;  // 28 when created
};

void encode_base(const KvBase& base, uint8_t out[KV_BASE_SIZE]);  // reserved bytes written as 0
void decode_base(const uint8_t in[KV_BASE_SIZE], KvBase& base);
// The header of a new, empty base; `path` gives achBaseName.
void new_base_header(const char* path, KvBase& base);
// The checks a header must pass before the driver uses it: true when sound.
// The consistency check and the repair judge cbFrameHdr and uidNext with the
// same predicates below.
bool base_header_sound(const KvBase& base);
// A base header length the driver accepts: 256 .. 1023.
bool base_size_sound(uint16_t cbBase);
// A frame header size the driver can work with: at least the 28 bytes of the
// frame header itself. Any larger value (up to 65535) only moves the message
// data further into each frame.
bool frame_header_size_sound(uint16_t cbFrameHdr);

// ---------------------------------------------------------------------------
// Frames.

constexpr size_t KV_FRAME_SIZE = 28;
constexpr uint32_t FRAME_ID = 0xAFAE444B;  // bytes 4B 44 AE AF
constexpr uint32_t NULL_FRAME = 0;
constexpr uint32_t KV_FIRST_FRAME = 256;  // lowest offset that can hold a frame

constexpr uint16_t FRAME_MSG = 0;
constexpr uint16_t FRAME_FREE = 1;
constexpr uint16_t FRAME_UPDATE = 3;

struct KvFrame {
    uint32_t dwFrameId;
    uint32_t foNextFrame;
    uint32_t foPrevFrame;
    uint32_t cbFrame;  // room behind the frame's leading part
    uint32_t cbMsg;    // 238 + cbCtrl + body length; 0 when free
    uint32_t cbCtrl;
    uint16_t wFrameType;
    uint16_t wFrameReserved;
};

void encode_frame(const KvFrame& frame, uint8_t out[KV_FRAME_SIZE]);
void decode_frame(const uint8_t in[KV_FRAME_SIZE], KvFrame& frame);

// ---------------------------------------------------------------------------
// Index.

constexpr size_t KV_INDEX_REC_SIZE = 12;

struct KvIndexRec {
    uint32_t foFrame;  // NULL_FRAME while a new message has no frame yet
    MsgUid uidMsg;
    uint32_t dwHash;   // kv_hash of achTo, bit 31 = received; 0xFFFFFFFF before the header is written
};

constexpr uint32_t KV_HASH_RECEIVED = 0x80000000u;
constexpr uint32_t KV_NO_HASH = 0xFFFFFFFFu;

void encode_index_rec(const KvIndexRec& rec, uint8_t out[KV_INDEX_REC_SIZE]);
void decode_index_rec(const uint8_t in[KV_INDEX_REC_SIZE], KvIndexRec& rec);
// foFrame 0, uidMsg 0xFFFFFFFF, dwHash 0xFFFFFFFF.
KvIndexRec blank_index_rec();

constexpr uint16_t ID_HIDX = 0x9FEE;
constexpr uint32_t SEG_RECS = 2730;         // records read into one segment (32,760 bytes)
constexpr uint32_t IDX_GROW_RECS = 16;      // spare room per loaded segment, growth step
constexpr uint32_t IDX_FILE_RESERVE = 64;   // records the file is extended by while buffered
constexpr uint16_t IDX_MOVE_BUF = 8192;     // block size of an unbuffered removal

// Longest index file a base can have, in records: the most messages a base
// may hold plus the reserve kept while buffered. Records after the first
// dwNumMsg are blanks left by deletions; a longer file is damage (the check
// and the repair report it). The driver reads and moves only the first
// dwNumMsg records, and leaves the tail of a longer file as it is rather than
// journal all of it to cut it.
constexpr uint64_t KV_INDEX_RECS_MAX = uint64_t(KV_MAX_MSGS) + IDX_FILE_RESERVE;
// True when an index file of `bytes` bytes fits a base of `num_msg`
// messages: it holds every record the count names and no more than
// KV_INDEX_RECS_MAX records.
bool index_length_sound(uint64_t bytes, uint32_t num_msg);

// One segment of the buffered index. Records are kept in their 12-byte file
// form, so a segment is read and written back with one transfer. A segment
// is read when first needed: until then `pRecs` is null and its records are
// the file's dwUsed records at `foFile` (nothing changes a segment before
// it is read), so a session that looks at a few messages of a large base
// reads only their part of the index.
struct IdxSeg {
    uint32_t dwUsed;
    uint32_t dwMax;   // capacity in records, always >= dwUsed
    uint8_t* pRecs;   // dwMax * 12 bytes, from the big-block hooks; null until read
    uint64_t foFile;  // where an unread segment's records are in the file
};

struct HIDX {
    uint16_t id;           // ID_HIDX while valid
    AreaHandle* pArea;     // owning area (not owned)
    uint32_t dwFileRecs;   // records in the index file, measured when buffering starts
    int32_t lDeltaLo;      // changed range while buffered; -1 = none
    int32_t lDeltaHi;
    uint16_t cBuffer;      // buffering nesting count; 0 = unbuffered
    uint16_t cSeg;
    IdxSeg* pSeg;          // cSeg segments in message-number order
    uint32_t dwEdits;      // counts changes of the records held in memory
};

// ---------------------------------------------------------------------------
// The per-area record, owned by the AreaHandle (pDriver).

struct Kvd {
    uint16_t cbBase;
    uint16_t cbFrameHdr;
    uint32_t dwMaxMsg;
    uint16_t wKeepDays;
    uint16_t wSkipMsg;
    MsgUid uidNext;
    uint32_t foFirst, foLast;     // message chain
    uint32_t foFree, foLastFree;  // free chain
    uint32_t foEnd;               // where the next frame cut from the end goes
    uint32_t foNext, foPrev, foCur;  // cursor: frames of dwCurMsg + 1, - 1 and dwCurMsg
    uint16_t fHaveExclusive;
    uint16_t cBaseLock;  // nesting count of the record lock on byte 0
    uint16_t cAreaLock;  // nesting count of lock_area
    uint16_t fReadOnly;  // opened with AREA_OPEN_READ_ONLY: files open for reading, no change allowed
    int fdData;          // -1 when closed
    int fdIndex;
    KvIo* pIo;           // owned: every read and write of the two files goes through it
    AreaHandle* pNextArea;  // list of open Korvel areas (not owned)
    MsgHandle* pFirstMsg;   // this area's open messages (not owned)
    MsgHandle* pSpareMsg;   // owned: a closed message's memory, kept for the next open
    HIDX* hix;              // owned
    uint32_t cRolledBack;   // journals of interrupted sessions played back by this handle
    uint64_t opMark;        // kv_change_mark() when the exclusive section began
    KvBase baseBefore;      // the base header as the exclusive section began
};

inline Kvd* kvd_of(const AreaHandle* area) { return static_cast<Kvd*>(area->pDriver); }
inline KvIo& kv_io(const AreaHandle* area) { return *kvd_of(area)->pIo; }

// ---------------------------------------------------------------------------
// The Korvel form of a message handle.

struct KvMsg : MsgHandle {
    uint32_t dwCurPos;   // read position inside the body
    uint32_t dwMsgNum;
    uint32_t foRead;     // frame as opened, NULL_FRAME for a new message
    KvFrame frRead;      // its header as read at open
    uint32_t foWrite;    // frame being written, NULL_FRAME until set up
    KvFrame frWrite;
    MsgUid uidMsg;       // 0 until known
    uint32_t cbWritten;  // body bytes written since the frame was set up
    MsgOpenMode wMode;
    uint16_t fWritten;
    MsgHandle* pNextMsg;  // area's list of open messages (not owned)
};

inline KvMsg* kv_msg(MsgHandle* msg) { return static_cast<KvMsg*>(msg); }
inline const KvMsg* kv_msg(const MsgHandle* msg) { return static_cast<const KvMsg*>(msg); }

// ---------------------------------------------------------------------------
// Base files and area open/close (kv_area.cpp).

// The master operation table; each area gets its own copy.
extern const DriverOps kv_driver_ops;
// Head of the list of all open Korvel areas (linked through Kvd::pNextArea).
extern AreaHandle* kv_open_areas;

int16_t close_area(AreaHandle* area);
// Copies a decoded header into the Kvd and the AreaHandle.
void load_base_header(AreaHandle* area, const KvBase& base);
// Builds a header from the Kvd and the AreaHandle (achBaseName and reserved fields zero).
void fill_base_header(const AreaHandle* area, KvBase& base);
// Cursor before the first message, as after opening.
void set_start_position(AreaHandle* area);

// ---------------------------------------------------------------------------
// Locking and base-header update (kv_lock.cpp).

// The outermost base_lock takes the record lock, plays back a journal left by
// a killed session (ERR_NO_DISK when that fails) and starts the lock session
// of the base's KvIo; the outermost base_unlock commits the session, then
// releases the lock. base_unlock returns false when the session was not
// committed: rolled back (last_error the session's error: ERR_NO_DISK,
// ERR_IO...) or unsettled (ERR_UNSETTLED, the journal left for the next
// lock); the handle's header fields are then read again from the files and
// its cursor goes back before the first message. On an area record without
// an I/O object (pIo null) they take and release the record lock alone.
// A read-only area takes the lock shared and only reads: a journal found
// then cannot be played back, and the lock fails with ERR_BAD_FILE.
bool base_lock(AreaHandle* area);
bool base_unlock(AreaHandle* area);
// Opens the section every change of a base runs in; refused with
// ERR_ACCESS in an area opened read-only.
bool exclusive_begin(AreaHandle* area);
// Ends the section. With `op_ok` the base header is written back. Without
// it (the operation failed, last_error and last_os_error say why, and are
// kept): when the operation changed nothing (no file write, no index record)
// the handle's header fields go back to how the section found them and the
// session goes on as before; otherwise the session is put in error, so that
// no part of the operation can be committed. True when the section's own
// end (header write, and the commit when this was the outermost lock)
// succeeded.
bool exclusive_end(AreaHandle* area, bool op_ok = true);
// False, with the session's error in last_error and last_os_error, when the
// base's lock session is in error: every change is refused then.
bool session_sound(const AreaHandle* area);
// A number that changes whenever the base's session writes to a file or the
// index held in memory changes: equal before and after an operation when it
// changed nothing.
uint64_t kv_change_mark(const AreaHandle* area);
// Reads the base header under the lock, checks it and loads it.
bool reload_base_header(AreaHandle* area);
int16_t lock_area(AreaHandle* area);
int16_t unlock_area(AreaHandle* area);

// Per-message and per-area queries (kv_misc.cpp).
int16_t set_cur_pos(MsgHandle* msg, uint32_t pos);
uint32_t get_cur_pos(MsgHandle* msg);
uint32_t get_text_len(MsgHandle* msg);
uint32_t get_ctrl_len(MsgHandle* msg);
uint32_t get_high_water(AreaHandle* area);
int16_t set_high_water(AreaHandle* area, uint32_t msgno);

// ---------------------------------------------------------------------------
// Frames and free chain (kv_help.cpp).

bool read_base_header(AreaHandle* area, uint8_t buf[KV_BASE_SIZE]);
bool write_base_header(AreaHandle* area, const uint8_t buf[KV_BASE_SIZE]);
// Reads and verifies the frame header at fo (256 <= fo < foEnd, frame id).
bool read_frame(AreaHandle* area, uint32_t fo, KvFrame& frame);
bool write_frame(AreaHandle* area, uint32_t fo, const KvFrame& frame);
bool set_next_link(AreaHandle* area, uint32_t fo, uint32_t link);
bool set_prev_link(AreaHandle* area, uint32_t fo, uint32_t link);
// Exclusive section only.
bool free_frame(AreaHandle* area, uint32_t fo, const KvFrame& frame);
uint32_t frame_of_msg(AreaHandle* area, uint32_t msgno);
// Exclusive section only.
bool note_msg_removed(AreaHandle* area, uint32_t msgno, const KvFrame& removed);
bool can_read(const MsgHandle* msg);
bool can_write(const MsgHandle* msg);

// ---------------------------------------------------------------------------
// Index (kv_idx.cpp).

HIDX* idx_create(AreaHandle* area);
bool idx_free(HIDX* hix);
bool idx_begin_buffer(HIDX* hix);
bool idx_end_buffer(HIDX* hix);
uint32_t idx_size(HIDX* hix);
bool idx_get_record(HIDX* hix, uint32_t msgno, KvIndexRec& rec);
bool idx_put_record(HIDX* hix, uint32_t msgno, const KvIndexRec& rec);
// With `note` set, ends in note_msg_removed(msgno, removed).
bool idx_remove_record(HIDX* hix, uint32_t msgno, const KvFrame& removed, bool note);
uint32_t kv_hash(const char* text);
// The index record's hash of a message header: kv_hash of the To field as
// stored (at most 35 characters), bit 31 set for a received message.
uint32_t kv_index_hash(const MsgHeader& hdr);

// ---------------------------------------------------------------------------
// Message open and close (kv_msg.cpp).

MsgHandle* open_msg(AreaHandle* area, MsgOpenMode mode, uint32_t msgno);
int16_t close_msg(MsgHandle* msg);
bool open_existing(KvMsg* msg, uint32_t msgno);

// Message read (kv_read.cpp).
int32_t read_msg(MsgHandle* msg, MsgHeader* hdr, uint32_t offset, uint32_t wanted, uint8_t* text,
                 uint32_t ctrl_size, uint8_t* ctrl);
bool read_msg_header(KvMsg* msg, MsgHeader* hdr);
bool read_msg_ctrl(KvMsg* msg, uint32_t ctrl_size, uint8_t* ctrl);
int32_t read_msg_body(KvMsg* msg, uint32_t wanted, uint8_t* text);

// Deleting messages (kv_kill.cpp).
int16_t kill_msg(AreaHandle* area, uint32_t msgno);
bool kill_frame(AreaHandle* area, uint32_t msgno, const KvFrame& frame, uint32_t fo);

// Message numbers and unique ids (kv_uid.cpp).
//
// A message's unique id lies in 1 .. 0xFFFFFFFE (0 means none, 0xFFFFFFFF
// marks a blank index record). uidNext is the id the next message takes;
// when it reaches KV_UID_END the base is full and refuses new messages with
// ERR_BASE_FULL. No uid arithmetic may wrap.
constexpr MsgUid KV_UID_END = 0xFFFFFFFFu;
// True for an id a message can carry.
bool uid_usable(MsgUid uid);
// The base header's uidNext fits its message count: not 0, and there are
// ids below it for every message.
bool uid_next_sound(MsgUid uid_next, uint32_t num_msg);
// True when the area's uidNext still has an id to give.
bool uid_available(const AreaHandle* area);
// Takes the next unique id and advances uidNext; false with ERR_BASE_FULL
// when the ids are used up (uidNext stays). Exclusive section only.
bool take_uid(AreaHandle* area, MsgUid& uid);
MsgUid msgno_to_uid(AreaHandle* area, uint32_t msgno);
uint32_t uid_to_msgno(AreaHandle* area, MsgUid uid, UidLookup lookup);
MsgUid get_next_uid(AreaHandle* area);

// Writing messages (kv_write.cpp). dwTotal = total body + control length + 238;
// dwFrameLen = cbFrame of a reused free frame, 0 for a frame cut from the end.
int16_t write_msg(MsgHandle* msg, uint16_t append, const MsgHeader* hdr, const uint8_t* text,
                  uint32_t text_len, uint32_t total_len, uint32_t ctrl_len, const uint8_t* ctrl);
bool setup_frame(KvMsg* msg, uint32_t total_len, uint32_t ctrl_len);
bool find_space(KvMsg* msg, uint32_t dwTotal, uint32_t& dwFrameLen);
// Sets fo to the first free frame with cbFrame >= dwTotal, NULL_FRAME when none.
bool find_free_frame(AreaHandle* area, uint32_t dwTotal, uint32_t& fo, KvFrame& frame);
bool take_free_frame(AreaHandle* area, uint32_t fo, const KvFrame& frame);
bool append_frame(KvMsg* msg, uint32_t dwTotal);
bool link_frame(KvMsg* msg, uint32_t ctrl_len, uint32_t dwTotal, uint32_t dwFrameLen);
bool write_msg_header(KvMsg* msg, const MsgHeader& hdr);
bool write_msg_ctrl(KvMsg* msg, const uint8_t* ctrl, uint32_t ctrl_len);
bool write_msg_body(KvMsg* msg, uint16_t append, const uint8_t* text, uint32_t text_len);
bool update_index_record(KvMsg* msg, const MsgHeader& hdr);
// The handle's own index record, found at dwMsgNum or by its unique id when
// earlier messages were deleted since the open (dwMsgNum is corrected). The
// record must name frame1 or frame2.
bool find_own_record(KvMsg* msg, KvIndexRec& rec, uint32_t frame1, uint32_t frame2);

// Message creation and purge (creation module, built with the write path).
bool open_for_create(KvMsg* msg, uint32_t msgno);
// Purges the oldest unprotected messages until a new one fits under
// dwMaxMsg; `full` tells that only protected messages were left before it
// fitted (the purge is whole then, and the new message must be refused).
// False when the purge broke off (last_error says why).
bool make_room(AreaHandle* area, bool& full);
bool reserve_new_msg(KvMsg* msg);
bool claim_for_replace(KvMsg* msg, uint32_t msgno);
bool withdraw_reservation(KvMsg* msg);
