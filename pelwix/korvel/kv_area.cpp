// Korvel bases: the base header, opening and creating the file pair, closing
// an area, and the list of open Korvel areas.
#include <cerrno>
#include <cstring>
#include <new>

#include "pelwix/drivers.h"
#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"

// Slot order is the DriverOps order; empty slots belong to driver parts not built yet.
const DriverOps kv_driver_ops = {
    close_area,
    open_msg,
    close_msg,
    read_msg,
    write_msg,
    kill_msg,
    lock_area,
    unlock_area,
    set_cur_pos,
    get_cur_pos,
    msgno_to_uid,
    uid_to_msgno,
    get_high_water,
    set_high_water,
    get_text_len,
    get_ctrl_len,
    get_next_uid,
};

AreaHandle* kv_open_areas = nullptr;

constexpr uint16_t KV_AREA_HANDLE_SIZE = 36;
constexpr uint16_t KV_BASE_LIMIT = 1024;  // cbBase must stay below this

// ---------------------------------------------------------------------------
// Base header.

void encode_base(const KvBase& b, uint8_t out[KV_BASE_SIZE]) {
    std::memset(out, 0, KV_BASE_SIZE);
    put_le16(out + 0, b.cbBase);
    put_le16(out + 2, b.reserved1);
    put_le32(out + 4, b.dwNumMsg);
    put_le32(out + 8, b.dwHighMsg);
    put_le32(out + 12, b.dwSkipMsg);
    put_le32(out + 16, b.dwHighWater);
    put_le32(out + 20, b.uidNext);
    std::memcpy(out + 24, b.achBaseName, KV_BASE_NAME_SIZE);
    put_le32(out + 104, b.foFirst);
    put_le32(out + 108, b.foLast);
    put_le32(out + 112, b.foFree);
    put_le32(out + 116, b.foLastFree);
    put_le32(out + 120, b.foEnd);
    put_le32(out + 124, b.dwMaxMsg);
    put_le16(out + 128, b.wKeepDays);
    put_le16(out + 130, b.cbFrameHdr);
}

void decode_base(const uint8_t in[KV_BASE_SIZE], KvBase& b) {
    b.cbBase = get_le16(in + 0);
    b.reserved1 = get_le16(in + 2);
    b.dwNumMsg = get_le32(in + 4);
    b.dwHighMsg = get_le32(in + 8);
    b.dwSkipMsg = get_le32(in + 12);
    b.dwHighWater = get_le32(in + 16);
    b.uidNext = get_le32(in + 20);
    std::memcpy(b.achBaseName, in + 24, KV_BASE_NAME_SIZE);
    b.foFirst = get_le32(in + 104);
    b.foLast = get_le32(in + 108);
    b.foFree = get_le32(in + 112);
    b.foLastFree = get_le32(in + 116);
    b.foEnd = get_le32(in + 120);
    b.dwMaxMsg = get_le32(in + 124);
    b.wKeepDays = get_le16(in + 128);
    b.cbFrameHdr = get_le16(in + 130);
}

void new_base_header(const char* path, KvBase& b) {
    std::memset(&b, 0, sizeof b);
    b.cbBase = KV_BASE_SIZE;
    b.uidNext = 1;
    // The first 80 bytes of the path; NUL-terminated only when shorter.
    size_t len = std::strlen(path);
    std::memcpy(b.achBaseName, path, len < KV_BASE_NAME_SIZE ? len : KV_BASE_NAME_SIZE);
    b.foEnd = KV_FIRST_FRAME;
    b.cbFrameHdr = KV_FRAME_SIZE;
}

bool base_size_sound(uint16_t cbBase) { return cbBase >= KV_BASE_SIZE && cbBase < KV_BASE_LIMIT; }

bool frame_header_size_sound(uint16_t cbFrameHdr) { return cbFrameHdr >= KV_FRAME_SIZE; }

bool base_header_sound(const KvBase& b) {
    const int32_t end = int32_t(b.foEnd);
    return b.dwNumMsg <= b.dwHighMsg && uid_next_sound(b.uidNext, b.dwNumMsg) && b.dwNumMsg <= KV_MAX_MSGS &&
           b.dwNumMsg == b.dwHighMsg && base_size_sound(b.cbBase) &&
           int32_t(b.foFirst) <= end && int32_t(b.foLast) <= end && int32_t(b.foFree) <= end &&
           int32_t(b.foLastFree) <= end &&
           // New frames are cut at foEnd and message data starts cbFrameHdr
           // bytes into a frame: neither may reach into the header or the
           // frame header itself.
           end >= int32_t(KV_FIRST_FRAME) && frame_header_size_sound(b.cbFrameHdr);
}

void load_base_header(AreaHandle* area, const KvBase& b) {
    Kvd* kvd = kvd_of(area);
    kvd->cbBase = b.cbBase;
    kvd->cbFrameHdr = b.cbFrameHdr;
    kvd->dwMaxMsg = b.dwMaxMsg;
    kvd->wKeepDays = b.wKeepDays;
    kvd->wSkipMsg = uint16_t(b.dwSkipMsg);
    kvd->uidNext = b.uidNext;
    kvd->foFirst = b.foFirst;
    kvd->foLast = b.foLast;
    kvd->foFree = b.foFree;
    kvd->foLastFree = b.foLastFree;
    kvd->foEnd = b.foEnd;
    area->dwNumMsg = b.dwNumMsg;
    area->dwHighMsg = b.dwNumMsg;
    area->dwHighWater = b.dwHighWater;
}

void fill_base_header(const AreaHandle* area, KvBase& b) {
    const Kvd* kvd = kvd_of(area);
    std::memset(&b, 0, sizeof b);
    b.cbBase = kvd->cbBase;
    b.cbFrameHdr = kvd->cbFrameHdr;
    b.dwSkipMsg = kvd->wSkipMsg;
    b.dwMaxMsg = kvd->dwMaxMsg;
    b.wKeepDays = kvd->wKeepDays;
    b.uidNext = kvd->uidNext;
    b.foFirst = kvd->foFirst;
    b.foLast = kvd->foLast;
    b.foFree = kvd->foFree;
    b.foLastFree = kvd->foLastFree;
    b.foEnd = kvd->foEnd;
    b.dwNumMsg = area->dwNumMsg;
    b.dwHighMsg = area->dwHighMsg;
    b.dwHighWater = area->dwHighWater;
}

void set_start_position(AreaHandle* area) {
    Kvd* kvd = kvd_of(area);
    kvd->foNext = kvd->foFirst;
    kvd->foPrev = NULL_FRAME;
    kvd->foCur = NULL_FRAME;
    area->dwCurMsg = 0;
    area->cbMsgHeader = MSG_HEADER_SIZE;
}

// ---------------------------------------------------------------------------
// The file pair.

namespace {

struct BaseNames {
    char data[KV_PATH_MAX];
    char index[KV_PATH_MAX];
    char journal[KV_PATH_MAX];
};

// False when the path and its extension do not fit.
bool make_names(const char* path, BaseNames& names) {
    size_t len = std::strlen(path);
    if (len + 5 > KV_PATH_MAX)  // ".kvd" and the NUL
        return false;
    std::memcpy(names.data, path, len);
    std::memcpy(names.data + len, ".kvd", 5);
    std::memcpy(names.index, path, len);
    std::memcpy(names.index + len, ".kvi", 5);
    std::memcpy(names.journal, path, len);
    std::memcpy(names.journal + len, ".kvj", 5);
    return true;
}

void close_files(Kvd* kvd) {
    delete kvd->pIo;
    kvd->pIo = nullptr;
    if (kvd->fdData >= 0)
        sys_close(kvd->fdData);
    if (kvd->fdIndex >= 0)
        sys_close(kvd->fdIndex);
    kvd->fdData = kvd->fdIndex = -1;
}

// When a file cannot be opened, the code that fits the OS's reason
// (ERR_NOT_FOUND for ENOENT, ERR_ACCESS for EACCES or EROFS...), which
// stays in last_os_error.
bool open_pair(Kvd* kvd, const BaseNames& names, unsigned flags) {
    kvd->fdData = sys_open(names.data, flags);
    if (kvd->fdData >= 0)
        kvd->fdIndex = sys_open(names.index, flags);
    if (kvd->fdData < 0 || kvd->fdIndex < 0) {
        set_os_failure(errno, ERR_NOT_FOUND);
        close_files(kvd);
        return false;
    }
    kvd->pIo = new (std::nothrow) KvIo(kvd->fdData, kvd->fdIndex, names.journal);
    if (!kvd->pIo) {
        close_files(kvd);
        last_error = ERR_NO_MEMORY;
        return false;
    }
    return true;
}

// Takes the base's record lock without waiting: shared for a read-only
// handle, exclusive otherwise. True when it was taken; also true, with
// `held` false, when the library has no record locks.
bool take_lock_now(Kvd* kvd, bool& held) {
    held = false;
    if (!api_init.fHaveShare)
        return true;
    if ((kvd->fReadOnly ? sys_lock_shared(kvd->fdData, 0, 1) : sys_lock(kvd->fdData, 0, 1)) != 0)
        return false;
    held = true;
    return true;
}

void release_lock(Kvd* kvd, bool& held) {
    if (held)
        sys_unlock(kvd->fdData, 0, 1);
    held = false;
}

// Maps the outcome of settling a journal to the handle's count and to
// last_error; false when the base must not be used.
bool settled(Kvd* kvd, KvjPlayback played) {
    switch (played) {
    case KvjPlayback::ROLLED_BACK:
        kvd->cRolledBack++;
        return true;
    case KvjPlayback::FOREIGN:
        last_error = ERR_FOREIGN_JOURNAL;
        return false;
    case KvjPlayback::FAILED:
        // errno still tells why the playback failed (the caller cleared it).
        set_os_failure(errno, ERR_IO);
        return false;
    default:
        return true;
    }
}

// A journal beside the base was left by a killed session, unless its owner
// is still at work. The journal is looked for only once the base's lock is
// held (`locked` tells the caller to release it after reading the header):
// a session that commits meanwhile then cannot make a sound base look
// half-changed. When the lock cannot be had, a live session owns any
// journal there and the open goes on. Under the lock a writer plays the
// journal back (or refuses a foreign one) before the header is read; a
// read-only open cannot, and refuses the half-changed base (ERR_BAD_FILE),
// or the journal when it is foreign (ERR_FOREIGN_JOURNAL).
bool settle_journal(AreaHandle* area, const BaseNames& names, bool& locked) {
    Kvd* kvd = kvd_of(area);
    if (!take_lock_now(kvd, locked))
        return true;
    if (!file_exists(names.journal))
        return true;
    if (kvd->fReadOnly) {
        last_error = kv_journal_foreign(names.journal, kvd->fdData, kvd->fdIndex) ? ERR_FOREIGN_JOURNAL : ERR_BAD_FILE;
        return false;
    }
    errno = 0;
    return settled(kvd, kvd->pIo->recover());
}

bool open_existing_base(AreaHandle* area, const BaseNames& names) {
    Kvd* kvd = kvd_of(area);
    if (!open_pair(kvd, names, kvd->fReadOnly ? SYS_READ : SYS_READ | SYS_WRITE))
        return false;
    bool locked = false;
    bool ok = settle_journal(area, names, locked);
    uint8_t raw[KV_BASE_SIZE];
    KvBase base;
    if (ok)
        ok = read_base_header(area, raw);
    release_lock(kvd, locked);
    if (ok) {
        decode_base(raw, base);
        if (!base_header_sound(base)) {
            last_error = ERR_BAD_FILE;
            ok = false;
        }
    }
    if (!ok) {
        close_files(kvd);
        return false;
    }
    load_base_header(area, base);
    set_start_position(area);
    return true;
}

// True for the sizes of a base's files (-1: no such file) that a creation
// cut off before its header was written leaves: a data file too short for
// the header and an empty index, or one of them missing. Nothing can be in
// such files, so they may be made afresh; both missing counts too.
bool cut_off_creation(int64_t data_size, int64_t index_size) {
    return data_size < int64_t(KV_BASE_SIZE) && index_size <= 0;
}

// The size of the file at `path`, or -1 when it cannot be opened.
int64_t size_at(const char* path) {
    const int fd = sys_open(path, SYS_READ | SYS_NOFOLLOW);
    if (fd < 0) return -1;
    const int64_t size = sys_file_size(fd);
    sys_close(fd);
    return size;
}

// Creating is a locked, durable operation: the files are opened (created
// when missing) without being cut, the base's lock is taken (ERR_SHARING
// when another process holds it), a journal of the old base is settled
// there — played back, or refused with nothing changed — and only then are
// the files cut and the new header written, and both files and their
// directory synced. With `only_if_new` (AREA_OPEN_CREATE_IF_NEEDED) files
// that another process filled between the caller's look and the lock are
// opened as they are instead, and nothing is cut; files that a cut-off
// creation left (see cut_off_creation) are made afresh.
// On failure files this call created are removed again.
bool create_base(AreaHandle* area, const char* path, const BaseNames& names, bool only_if_new) {
    Kvd* kvd = kvd_of(area);
    const bool had_data = file_exists(names.data), had_index = file_exists(names.index);
    if (!open_pair(kvd, names, SYS_READ | SYS_WRITE | SYS_CREATE))
        return false;
    bool locked = false;
    bool ok = take_lock_now(kvd, locked);
    // Files another process holds are its own, also when they came into
    // being with this call: they are never removed here.
    const bool owned = ok;
    if (!ok)
        last_error = ERR_SHARING;
    if (ok && only_if_new && !cut_off_creation(sys_file_size(kvd->fdData), sys_file_size(kvd->fdIndex))) {
        release_lock(kvd, locked);
        close_files(kvd);
        return open_existing_base(area, names);
    }
    // An old base's journal must never outlive it: played back onto the old
    // files (it fits them) or the create is refused (it does not).
    if (ok) {
        errno = 0;
        ok = settled(kvd, kvd->pIo->recover());
    }
    KvBase base;
    if (ok) {
        uint8_t raw[KV_BASE_SIZE];
        new_base_header(path, base);
        encode_base(base, raw);
        // The header first: cut off at any point, the data file starts with
        // a sound header of an empty base.
        ok = sys_pwrite(kvd->fdData, raw, KV_BASE_SIZE, 0) == int64_t(KV_BASE_SIZE) &&
             sys_set_length(kvd->fdData, KV_BASE_SIZE) == 0 && sys_set_length(kvd->fdIndex, 0) == 0 &&
             sys_fsync(kvd->fdData) == 0 && sys_fsync(kvd->fdIndex) == 0 && sys_fsync_dir_of(names.data) == 0;
        if (!ok)
            set_os_failure(errno, ERR_NO_DISK);
    }
    release_lock(kvd, locked);
    if (!ok) {
        uint16_t err = last_error;
        int os_err = last_os_error;
        close_files(kvd);
        if (owned && !had_data)
            sys_unlink(names.data);
        if (owned && !had_index)
            sys_unlink(names.index);
        last_error = err;
        last_os_error = os_err;
        return false;
    }
    load_base_header(area, base);
    set_start_position(area);
    return true;
}

void release_area(AreaHandle* area) {
    Kvd* kvd = kvd_of(area);
    if (kvd) {
        if (kvd->hix)
            idx_free(kvd->hix);
        mem_free(kvd->pSpareMsg);
        mem_free(kvd);
    }
    if (area->pOps)
        mem_free(area->pOps);
    area->id = 0;
    mem_free(area);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

AreaHandle* kv_open_area(const char* path, AreaOpenMode mode, AreaType type) {
    if (!path) {
        last_error = ERR_BAD_ARG;
        return nullptr;
    }
    BaseNames names;
    if (!make_names(path, names)) {
        last_error = ERR_BAD_ARG;
        return nullptr;
    }

    auto* area = static_cast<AreaHandle*>(mem_alloc(sizeof(AreaHandle)));
    if (!area) {
        last_error = ERR_NO_MEMORY;
        return nullptr;
    }
    std::memset(area, 0, sizeof *area);
    area->id = AREA_HANDLE_ID;
    area->cbSize = KV_AREA_HANDLE_SIZE;
    area->wType = stored_area_type(type);
    area->fEcho = is_echo_type(type) ? 1 : 0;
    area->cbMsgHeader = MSG_HEADER_SIZE;

    auto* kvd = static_cast<Kvd*>(mem_alloc(sizeof(Kvd)));
    if (kvd) {
        std::memset(kvd, 0, sizeof *kvd);
        kvd->fdData = kvd->fdIndex = -1;
        kvd->fReadOnly = mode == AREA_OPEN_READ_ONLY ? 1 : 0;
        area->pDriver = kvd;
    }
    auto* ops = static_cast<DriverOps*>(mem_alloc(sizeof(DriverOps)));
    if (ops) {
        std::memcpy(ops, &kv_driver_ops, sizeof *ops);
        area->pOps = ops;
    }
    if (kvd && ops)
        kvd->hix = idx_create(area);
    if (!kvd || !ops || !kvd->hix) {
        release_area(area);
        last_error = ERR_NO_MEMORY;
        return nullptr;
    }

    last_error = ERR_NONE;
    bool ok = false;
    if (mode == AREA_OPEN_EXISTING || mode == AREA_OPEN_CREATE_IF_NEEDED || mode == AREA_OPEN_READ_ONLY)
        ok = open_existing_base(area, names);
    else
        last_error = ERR_NOT_FOUND;

    if (!ok && last_error == ERR_NOT_FOUND) {
        if (mode == AREA_OPEN_CREATE) {
            ok = create_base(area, path, names, false);
        }
    }
    if (!ok && mode == AREA_OPEN_CREATE_IF_NEEDED && (last_error == ERR_NOT_FOUND || last_error == ERR_BAD_FILE)) {
        // Create when neither file is there, or when what is there is what
        // a creation killed before its header left (no journal beside it).
        // A lone surviving file of a real base, or a base with a damaged
        // header, is left alone: it is not something to discard.
        bool have_data = file_exists(names.data);
        bool have_index = file_exists(names.index);
        const bool cut_off = (have_data || have_index) && !file_exists(names.journal) &&
                             cut_off_creation(size_at(names.data), size_at(names.index));
        if ((!have_data && !have_index) || cut_off)
            ok = create_base(area, path, names, true);
        else if (have_data != have_index)
            last_error = ERR_BAD_FILE;
    }

    if (!ok) {
        release_area(area);
        return nullptr;
    }
    kvd->pNextArea = kv_open_areas;
    kv_open_areas = area;
    last_error = ERR_NONE;
    last_os_error = 0;
    return area;
}

bool kv_area_exists(const char* path) {
    BaseNames names;
    if (!path || !make_names(path, names))
        return false;
    return file_exists(names.data) && file_exists(names.index);
}

int16_t close_area(AreaHandle* area) {
    if (bad_area_handle(area))
        return -1;
    Kvd* kvd = kvd_of(area);

    // Close this area's open messages; each next link is taken before the close.
    for (MsgHandle* msg = kvd->pFirstMsg; msg;) {
        MsgHandle* next = kv_msg(msg)->pNextMsg;
        if (!area->pOps->close_msg || area->pOps->close_msg(msg) != 0) {
            last_error = ERR_STILL_OPEN;
            return -1;
        }
        msg = next;
    }

    // The implicit commit of a lock still held: its outcome is the close's.
    bool committed = true;
    uint16_t err = ERR_NONE;
    int os = 0;
    if (kvd->fHaveExclusive)
        committed = exclusive_end(area);
    if (kvd->cAreaLock > 0) {
        // Undo any number of nested lock_area calls at once.
        if (kvd->cBaseLock > 0)
            kvd->cBaseLock = 1;
        kvd->cAreaLock = 1;
        committed = unlock_area(area) == 0 && committed;
    }
    if (!committed) {
        err = last_error;
        os = last_os_error;
    }
    // A failed write-back ends buffering all the same, so a second call
    // releases the object (the write error stays in last_error).
    if (!idx_free(kvd->hix))
        idx_free(kvd->hix);
    kvd->hix = nullptr;
    close_files(kvd);

    if (kv_open_areas == area) {
        kv_open_areas = kvd->pNextArea;
    } else {
        for (AreaHandle* a = kv_open_areas; a; a = kvd_of(a)->pNextArea) {
            if (kvd_of(a)->pNextArea == area) {
                kvd_of(a)->pNextArea = kvd->pNextArea;
                break;
            }
        }
    }

    area->id = 0;
    mem_free(area->pOps);
    mem_free(kvd->pSpareMsg);
    mem_free(kvd);
    mem_free(area);
    if (!committed) {
        last_error = err;
        last_os_error = os;
        return -1;
    }
    last_error = ERR_NONE;
    return 0;
}

void kv_close_all() {
    for (AreaHandle* area = kv_open_areas; area;) {
        AreaHandle* next = kvd_of(area)->pNextArea;
        close_area(area);
        area = next;
    }
    kv_open_areas = nullptr;
}
