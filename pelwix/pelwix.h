// Pelwix: the message-base library's public interface.
//
// Installed, with handles.h, ctrl_info.h and ftsc_date.h, under
// include/pelwix/; the reference manual is pelwix(3) ("man 3 pelwix").
//
// Where to read what:
//   pelwix/pelwix.h        this file: records, constants, the error words, the
//                          entry points and the contract of every DriverOps slot
//   pelwix/handles.h       move-only area and message handles that close themselves
//   pelwix/pelwix.cpp      the core: start-up, hooks, handle checks, dispatch
//   pelwix/msg_header.cpp  the 238-byte MsgHeader file form
//   pelwix/ctrl_info.*     packed control information and kludge lines
//   pelwix/ftsc_date.*     FTS-0001 date texts and DOS stamps
//   pelwix/sys_file.*      the platform layer: every OS call of the library
//   pelwix/msgdir/         the *.MSG driver; its internal header is sdm_driver.h
//   pelwix/korvel/         the Korvel driver; its internal header is korvel.h,
//                          and kv_check.h is the read-only consistency check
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
// Ends each text field within its last byte: the names at 35 characters, the
// subject at 71, the date text at 19. A stored header always holds them so.
void terminate_text_fields(MsgHeader& hdr);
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
// Constants of the API. Each family is a type of its own, so that a value of
// one family passed where another belongs does not compile (an area open mode
// in place of a message open mode, say). The names stand for the values.

// Area types given to open_area and area_exists. A type with the bit of value
// 2 set is a Korvel base, any other a *.MSG area; AREA_TYPE_ECHO may be added.
enum class AreaType : uint16_t { sdm = 1, korvel = 2, echo = 0x80 };
constexpr AreaType AREA_TYPE_SDM = AreaType::sdm;
constexpr AreaType AREA_TYPE_KORVEL = AreaType::korvel;
constexpr AreaType AREA_TYPE_ECHO = AreaType::echo;
constexpr AreaType operator|(AreaType a, AreaType b) { return AreaType(uint16_t(a) | uint16_t(b)); }
constexpr bool is_korvel_type(AreaType t) { return (uint16_t(t) & uint16_t(AreaType::korvel)) != 0; }
constexpr bool is_echo_type(AreaType t) { return (uint16_t(t) & uint16_t(AreaType::echo)) != 0; }
// The value AreaHandle::wType records: the type without the echo bit.
constexpr uint16_t stored_area_type(AreaType t) { return uint16_t(uint16_t(t) & ~uint16_t(AreaType::echo)); }

// Area open modes (open_area).
enum class AreaOpenMode : uint16_t { existing = 0, create = 1, create_if_needed = 2, read_only = 3 };
// The area must exist.
constexpr AreaOpenMode AREA_OPEN_EXISTING = AreaOpenMode::existing;
// *.MSG: create the directory when it is missing. Korvel: a new empty base,
// replacing any files of that name: the base's lock is taken first
// (ERR_SHARING while another process holds it), a journal left there is
// played back or, when it was not written for those files, refused with
// ERR_FOREIGN_JOURNAL and nothing changed; then the files are cut, the new
// header written, and files and directory synced. It discards every message
// of an existing base: not for programs that only add mail.
constexpr AreaOpenMode AREA_OPEN_CREATE = AreaOpenMode::create;
// Open, creating the area only when it does not exist at all (a Korvel base
// with one of its two files is damaged, not missing: ERR_BAD_FILE; an
// existing base is never cut, also when another process creates it at the
// same moment). What a creation killed before it wrote the header leaves (a
// data file shorter than the header and an empty index, or one of them
// missing, no journal) holds nothing and is made afresh. The mode for
// tossers and every program that adds mail to an area that may not exist yet.
constexpr AreaOpenMode AREA_OPEN_CREATE_IF_NEEDED = AreaOpenMode::create_if_needed;
// Open an existing area without write access: for reading what one may not
// change (a backup, another user's base, a read-only medium). Every operation
// that would change the area fails with ERR_ACCESS; lock_area takes a shared
// lock, which keeps writers out but lets other readers in.
constexpr AreaOpenMode AREA_OPEN_READ_ONLY = AreaOpenMode::read_only;

// Message open modes (open_msg).
enum class MsgOpenMode : uint16_t { create = 0, read = 1, write = 2, rw = 3 };
constexpr MsgOpenMode OPEN_CREATE = MsgOpenMode::create;  // a new message (0) or replace the number given
constexpr MsgOpenMode OPEN_READ = MsgOpenMode::read;
constexpr MsgOpenMode OPEN_WRITE = MsgOpenMode::write;
constexpr MsgOpenMode OPEN_RW = MsgOpenMode::rw;

// Message number selectors (open_msg), counted from AreaHandle::dwCurMsg.
constexpr uint32_t MSG_CURRENT = 0xFFFFFFFFu;
constexpr uint32_t MSG_PREV = 0xFFFFFFFEu;
constexpr uint32_t MSG_NEXT = 0xFFFFFFFDu;

// Unique-id lookups (uid_to_msgno).
enum class UidLookup : uint16_t { exact = 0, next = 1, prev = 2 };
constexpr UidLookup UID_EXACT = UidLookup::exact;  // exactly this id
constexpr UidLookup UID_NEXT = UidLookup::next;    // the first message whose id is at least this one
constexpr UidLookup UID_PREV = UidLookup::prev;    // the last message whose id is at most this one

// Values of last_error.
enum : uint16_t {
    ERR_NONE = 0,
    ERR_BAD_HANDLE = 1,   // a null, closed or foreign handle
    ERR_BAD_FILE = 2,     // a file cannot be read to its expected length, or is inconsistent
    ERR_NO_MEMORY = 3,    // a memory hook returned null, or the system had no memory
    ERR_NO_DISK = 4,      // a write found no room: the disk or quota is full, or a file at its size limit
    ERR_NOT_FOUND = 5,    // no such message, file, directory or base
    ERR_BAD_ARG = 6,      // an argument is not acceptable
    ERR_STILL_OPEN = 7,   // close_area while messages are open
    ERR_NOT_LOCKED = 8,   // unlock without lock; *.MSG get_next_uid
    ERR_SHARING = 9,      // locked or being changed by another process
    ERR_ACCESS = 10,      // not allowed: in the message's or the area's open mode, or by the
                          // system (EACCES, EPERM, EROFS: permissions, a read-only medium)
    ERR_DELETED = 11,     // the frame that should hold the message is free
    ERR_TOO_BIG = 12,     // a rewrite in place needs more room than the frame has
    ERR_IO = 13,          // the system failed a read, write or sync (EIO and the like), not for lack of room
    ERR_UNSETTLED = 14,   // a Korvel session could be neither committed nor rolled back: its
                          // journal stays, and the next open or lock of the base settles it
    ERR_FOREIGN_JOURNAL = 15,  // the base's journal ("<base>.kvj") was not written for these files
                               // (a backup copied over them?): nothing was changed; move the journal
                               // away, then check the base ('pelwix check') and repair it if need be
    ERR_BASE_FULL = 16,   // the base can take no more messages (its unique ids are used up)
};

// Outcome of the most recent library operation.
extern uint16_t last_error;
// The operating system's error number (errno) behind the current last_error
// when an OS call's failure caused it (EACCES for a base that may not be
// opened for writing, say); 0 when the failure has no OS cause. Every
// operation clears it when it starts. An OS error becomes the code that
// fits it: ENOENT, ENOTDIR ERR_NOT_FOUND; EACCES, EPERM, EROFS ERR_ACCESS;
// ENAMETOOLONG ERR_BAD_ARG; ENOSPC, EDQUOT, EFBIG ERR_NO_DISK; EIO ERR_IO;
// ENOMEM ERR_NO_MEMORY; any other keeps the code of the step that failed.
extern int last_os_error;

// The code in words, e.g. "not found (ERR_NOT_FOUND)"; a fixed text, also for
// an unknown code.
const char* error_text(uint16_t code);
// The OS error number in words, in lower case ("permission denied"); null for 0.
const char* os_error_text(int err);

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

// The operations of an open area, called through the area's own copy of its
// driver's table: area->pOps->kill_msg(area, n), msg->pArea->pOps->read_msg(msg, ...).
//
// Rules common to every slot:
// - The handle argument is checked first. A null, closed or foreign handle
//   gives the slot's failure value and ERR_BAD_HANDLE, and changes nothing.
// - Failure values: null for open_msg; -1 for the int16_t and int32_t slots;
//   0xFFFFFFFF for get_cur_pos, get_high_water, get_text_len and get_ctrl_len;
//   0 ("no message") for msgno_to_uid, uid_to_msgno and get_next_uid.
//   On failure last_error holds the reason (and last_os_error the OS error
//   behind it, if any); on success last_error is ERR_NONE.
// - The library owns every handle and block it hands out; the caller gives
//   them back only through close_msg and close_area and never frees them.
// - Sizes of single transfers and of library blocks are 16-bit in the *.MSG
//   driver (a read places at most 65535 bytes); the Korvel driver moves any
//   length in pieces.
// - An area opened with AREA_OPEN_READ_ONLY refuses every change (open_msg
//   other than OPEN_READ, write_msg, kill_msg, set_high_water) with ERR_ACCESS.
//
// Where the two drivers differ on purpose, the slot's comment says so.
struct DriverOps {
    // Closes the area and releases its handle (invalid afterwards): 0, or -1.
    // *.MSG: refuses with ERR_STILL_OPEN while messages of the area are open
    // (the area stays open and usable); first writes message 1 when the
    // high-water mark was changed. Korvel: closes the area's open messages
    // itself (their handles become invalid), writes back a pending index and
    // releases the base's lock, however deeply lock_area was nested; -1 with
    // ERR_STILL_OPEN only when one of those messages cannot be closed (the
    // area stays open). A lock still held is ended as unlock_area ends it,
    // and its outcome is the close's: -1 with unlock_area's codes when that
    // session was rolled back or is unsettled (the handle is closed all the
    // same).
    int16_t (*close_area)(AreaHandle* area);

    // Opens message `msgno` (or MSG_CURRENT, MSG_PREV, MSG_NEXT; 0 with
    // OPEN_CREATE: a new message) in `mode`: a new handle, or null.
    // ERR_NOT_FOUND: no such message (0 and numbers above dwHighMsg for the
    // reading modes). On success dwCurMsg becomes the message's number
    // (OPEN_CREATE of a new message: Korvel leaves the cursor alone).
    // OPEN_CREATE with a number replaces that message when it is written.
    // Korvel: opening number 0 for reading fails but rewinds, so that
    // MSG_NEXT then opens message 1. A message that is not where the chain
    // and its neighbours say, or does not fit its frame, fails with
    // ERR_BAD_FILE (damage). A new message may first purge the oldest
    // unprotected ones (dwMaxMsg); it is refused with ERR_NOT_FOUND when only
    // protected messages are left (the purge stands), ERR_TOO_BIG at the
    // largest count a base may hold, and ERR_BASE_FULL when the base's
    // unique ids are used up (checked before any purge).
    MsgHandle* (*open_msg)(AreaHandle* area, MsgOpenMode mode, uint32_t msgno);

    // Closes the message and releases its handle: 0, or -1. Korvel: a new
    // message on which nothing was written gives its number back.
    int16_t (*close_msg)(MsgHandle* msg);

    // Reads from an open message; any of the three buffers may be null (a
    // size of 0 counts as null). `hdr` receives the header; `ctrl` receives
    // at most `ctrl_size` bytes of the control information, always from its
    // start, NUL-terminated whenever ctrl_size leaves room for the NUL (the
    // empty string for a message without any); `text` receives at most
    // `wanted` body bytes from `offset`, without a terminator. Result: the
    // body bytes placed in `text` (0 when none were asked for or the offset
    // is at or past the end), or -1.
    // *.MSG: the control information (the kludge lines at the start of the
    // body) is split off at the handle's first read; when that first read
    // asks for fewer than 512 body bytes (or none), the driver takes the
    // kludges from a probe of its own and the read places no text and
    // returns 0: read again to get the text.
    // ERR_ACCESS on a handle not opened for reading (OPEN_READ or OPEN_RW).
    int32_t (*read_msg)(MsgHandle* msg, MsgHeader* hdr, uint32_t offset, uint32_t wanted,
                        uint8_t* text, uint32_t ctrl_size, uint8_t* ctrl);

    // Writes through a handle opened with OPEN_CREATE, OPEN_WRITE or OPEN_RW
    // (OPEN_READ: ERR_ACCESS): 0, or -1. `hdr` (may be null on later calls)
    // is stored with its text fields cut to 35, 35, 71 and 19 characters.
    // `ctrl` (packed control information; ctrl_len counts its NUL, as
    // strlen(ctrl) + 1) is stored on the first successful write of a handle
    // only, always as a NUL-terminated string: a ctrl_len that leaves the NUL
    // out gets it added, one that runs past it stores the string up to it. `total_len` announces the
    // whole body's length on the first write; `text` (text_len bytes) goes
    // to the start of the body, or with `append` nonzero behind what the
    // handle wrote before. A text that would end beyond the announced total
    // (text_len above total_len on the first write, or an append past the
    // room left) is refused with ERR_BAD_ARG and nothing is written.
    // Korvel: the first write must carry the header (ERR_BAD_ARG) and sets
    // up the message's frame for total_len body bytes, so total_len is
    // required there (0 leaves no room for any text); a rewrite in place
    // (OPEN_WRITE, OPEN_RW) that needs more room than the message has fails
    // with ERR_TOO_BIG. *.MSG: writes the header and kludge lines at the
    // start of the file; the file is never shortened.
    int16_t (*write_msg)(MsgHandle* msg, uint16_t append, const MsgHeader* hdr, const uint8_t* text,
                         uint32_t text_len, uint32_t total_len, uint32_t ctrl_len,
                         const uint8_t* ctrl);

    // Deletes message `msgno`: 0, or -1 (ERR_NOT_FOUND when there is none).
    // The message may still be open; its handle stays valid until closed.
    // Korvel: see "Failures inside a Korvel lock session" below.
    // Korvel: every later message moves down one number, so a caller that
    // walks the numbers tests the same number again. *.MSG: numbers do not
    // move; the number becomes a gap.
    int16_t (*kill_msg)(AreaHandle* area, uint32_t msgno);

    // lock_area holds the area for this process over a series of operations;
    // calls nest, and unlock_area releases at the outermost one: 0, or -1.
    // unlock_area without a matching lock_area fails with ERR_NOT_LOCKED.
    // Korvel: takes the base's record lock (ERR_SHARING when another process
    // holds it after five tries a second apart), settles a journal left by a
    // killed session (rolled back, see rolled_back_sessions; ERR_FOREIGN_JOURNAL
    // when it was not written for these files), re-reads the base header and
    // keeps the index in memory until the unlock, which writes it back and
    // commits the session (a part of the index is read when first needed, so
    // a session that looks at a few messages reads only their part). The
    // outermost unlock_area reports one of three outcomes, and releases the
    // lock in each:
    // - 0: every change of the session is in the files and durable;
    // - -1 with ERR_UNSETTLED: the session could be neither committed nor
    //   rolled back (the system failed the commit and then the rollback too,
    //   or failed to make the journal's deletion durable). The journal stays
    //   beside the base, and the next open or lock settles it, normally by
    //   rolling the session back; last_os_error gives the system's reason;
    // - -1 with any other code: every change since the outermost lock_area
    //   was rolled back, and the files are as they were before it. The code
    //   and last_os_error give the session's first failure: ERR_NO_DISK (no
    //   room: ENOSPC, EDQUOT, EFBIG; also a commit gate that said no),
    //   ERR_IO (EIO and other system failures), ERR_NO_MEMORY, ERR_BAD_FILE
    //   (the files are not as the session expected).
    // After either failure the handle's counts are read again from the files
    // and its cursor is before the first message.
    //
    // Failures inside a Korvel lock session. A session is sound until an
    // operation fails after it began to change the base; then the session
    // is in error for good: every later change (open_msg OPEN_CREATE,
    // write_msg, kill_msg, set_high_water) fails at once with the session's
    // error, reads still work, and unlock_area rolls the session back, so no
    // part of a failed operation is ever committed. An operation that fails
    // before it changed anything (no such message, ERR_TOO_BIG, ERR_BAD_ARG,
    // a damaged frame found by its checks, a read the system failed) leaves
    // the session as it was: the caller may go on with the next message.
    // write_msg, kill_msg, set_high_water and open_msg (OPEN_CREATE, with the
    // purge it may make) each behave so; a write_msg outside lock_area is its
    // own session and is committed or rolled back whole.
    // While a session holds many changes, a thread of the library's own may
    // write some of them (journal first) before the unlock; it is waited for
    // by the unlock, by close_area and by any change of the files' lengths.
    // A program must not fork while it holds a Korvel lock.
    // *.MSG: counts only; other processes are not kept out.
    // The Korvel lock is an open-file-description lock (F_OFD_SETLK) on byte 0
    // of BASE.kvd: exclusive for a handle opened for writing, shared for one
    // opened with AREA_OPEN_READ_ONLY; held from lock_area to the outermost
    // unlock_area, and by a change made outside them for that one call. A
    // program that does not use Pelwix takes the same lock (pelwix(3)).
    int16_t (*lock_area)(AreaHandle* area);
    int16_t (*unlock_area)(AreaHandle* area);

    // The read position inside the message text, which read_msg sets from its
    // offset and advances: set_cur_pos gives 0 or -1, get_cur_pos the
    // position or 0xFFFFFFFF. ERR_ACCESS on a handle not opened for reading.
    int16_t (*set_cur_pos)(MsgHandle* msg, uint32_t pos);
    uint32_t (*get_cur_pos)(MsgHandle* msg);

    // The unique id of message `msgno`, or 0 with ERR_NOT_FOUND when there is
    // no such message. *.MSG: the id is the message number.
    MsgUid (*msgno_to_uid)(AreaHandle* area, uint32_t msgno);

    // The number of the message whose id `lookup` selects, or 0 with
    // ERR_NOT_FOUND when none (also for UID_NEXT past the last message and
    // UID_PREV before the first).
    uint32_t (*uid_to_msgno)(AreaHandle* area, MsgUid uid, UidLookup lookup);

    // The high-water mark as a message number, 0 when the area has none.
    // *.MSG: read from message 1 on first use. Korvel: kept as a unique id,
    // so it follows its message when earlier ones are deleted.
    uint32_t (*get_high_water)(AreaHandle* area);

    // Sets the high-water mark to message `msgno` (0 = none): 0, or -1.
    // Korvel: written to the base at once; a number above dwNumMsg fails with
    // ERR_NOT_FOUND. *.MSG: any number is kept and written to message 1 when
    // the area is closed.
    int16_t (*set_high_water)(AreaHandle* area, uint32_t msgno);

    // The body length in bytes (without the control information), and the
    // control information's stored length, counting its NUL (0 when the
    // message has none), or
    // 0xFFFFFFFF when it cannot be told (a damaged message, a failed read,
    // ERR_ACCESS for a handle not opened for reading).
    // *.MSG: the first call reads the start of the body to find the control
    // information. Korvel: the lengths of the message as it was when opened.
    uint32_t (*get_text_len)(MsgHandle* msg);
    uint32_t (*get_ctrl_len)(MsgHandle* msg);

    // The unique id the next new message will receive (Korvel: from the base
    // header as last read; nothing is reserved), with ERR_NONE; 0 when it
    // cannot be told. *.MSG: always 0 with ERR_NOT_LOCKED (ids are message
    // numbers, taken when the message is created).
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

// Starts the library: copies `init`, sets its fHaveShare and installs the
// hooks it names (wVersion 1 or more). Always 0. Call once, before anything else.
uint16_t open_api(ApiInit& init);
// Stops the library: closes every Korvel area still open. Always 0.
uint16_t close_api();
// Opens an area: `path` is a *.MSG directory or a Korvel base's path without
// extension. A new handle, or null with last_error (and last_os_error) set:
// ERR_NOT_FOUND for a missing area or file, ERR_ACCESS for a file the system
// refuses (EACCES, EPERM, EROFS), ERR_BAD_FILE for a damaged base,
// ERR_SHARING for a base another process holds, ERR_FOREIGN_JOURNAL for a
// Korvel base whose journal does not belong to its files (nothing is
// changed), ERR_BAD_ARG for a null or too long path, ERR_NO_MEMORY and the
// I/O codes.
AreaHandle* open_area(const char* path, AreaOpenMode mode, AreaType type);
// True when the area's directory, or both files of the base, exist.
bool area_exists(AreaType type, const char* path);

// How many interrupted lock sessions (a writer killed while changing the
// base) this handle's open and locks found and rolled back from their
// journal; 0 for a *.MSG area and for a null or foreign handle.
uint32_t rolled_back_sessions(const AreaHandle* area);

// True (and last_error = ERR_BAD_HANDLE) for a null or foreign handle.
bool bad_area_handle(const AreaHandle* area);
bool bad_msg_handle(const MsgHandle* msg);

// True when message `msgno` of `area`, whose header `hdr` read_msg returned,
// is the high-water message of a *.MSG area (message 1, sent by the
// high-water sender): the tosser's bookkeeping, not mail, so a filter must
// neither test nor delete it. Always false for Korvel bases.
bool is_high_water_msg(const AreaHandle* area, uint32_t msgno, const MsgHeader& hdr);

// A check made right before a Korvel lock session that changed the base
// commits: its changes and their journal are on disk by then, and the
// session can still be undone whole. When `gate` returns false the session
// is rolled back as a failed commit is, and unlock_area gives -1 with
// ERR_NO_DISK. A program puts its own record of the changes (a log) on disk
// there, so that no change outlives that record. The gate is called from
// the thread that unlocks, with `context`; null removes it. 0, or -1 with
// ERR_BAD_HANDLE, or ERR_BAD_ARG for a *.MSG area (its changes are made at
// once and cannot be undone).
using CommitGate = bool (*)(void* context);
int16_t set_commit_gate(AreaHandle* area, CommitGate gate, void* context);

// Replaces every character below 32 by a blank; returns the text.
char* blank_controls(char* text);
