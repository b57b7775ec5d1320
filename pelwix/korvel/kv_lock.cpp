// Korvel locking: the record lock on byte 0 of the data file, exclusive
// sections (lock plus a fresh base header, written back at the end) and the
// area lock that holds a base, with its index in memory, for a series of
// operations. The record lock also bounds the base's lock session: what is
// changed while it is held reaches the files, journaled, when it is released.
#include <cerrno>

#include "pelwix/drivers.h"
#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"

constexpr int LOCK_ATTEMPTS = 5;
constexpr uint16_t LOCK_RETRY_MS = 1000;

bool base_lock(AreaHandle* area) {
    Kvd* kvd = kvd_of(area);
    if (kvd->cBaseLock++ > 0)
        return true;
    if (api_init.fHaveShare) {
        bool taken = false;
        for (int attempt = 0; attempt < LOCK_ATTEMPTS && !taken; attempt++) {
            // A descriptor open for reading only can hold a shared lock,
            // which keeps writers out as well.
            taken = (kvd->fReadOnly ? sys_lock_shared(kvd->fdData, 0, 1) : sys_lock(kvd->fdData, 0, 1)) == 0;
            if (!taken)
                delay_ms(LOCK_RETRY_MS);
        }
        if (!taken) {
            kvd->cBaseLock = 0;
            last_error = ERR_SHARING;
            return false;
        }
    }
    // A journal found now belongs to a session that was killed: settle it
    // before anything is read. Then, while we hold the lock, nobody else
    // changes the files, so the session may cache reads and hold writes.
    // A bare area record without an I/O object (the repair's) gets the lock alone.
    KvIo* io = kvd->pIo;
    if (io && kvd->fReadOnly && io->journal_present()) {
        // Only a writer can play it back; reading on would show a half-changed base.
        bool foreign = kv_journal_foreign(io->journal_path().c_str(), kvd->fdData, kvd->fdIndex);
        if (api_init.fHaveShare)
            sys_unlock(kvd->fdData, 0, 1);
        kvd->cBaseLock = 0;
        last_error = foreign ? ERR_FOREIGN_JOURNAL : ERR_BAD_FILE;
        return false;
    }
    errno = 0;
    KvjPlayback played = io && !kvd->fReadOnly ? io->recover() : KvjPlayback::NONE;
    int playback_errno = errno;
    if (played == KvjPlayback::ROLLED_BACK)
        kvd->cRolledBack++;
    // A journal written for other files (or for these in another state) is
    // refused: nothing was changed, and the base is not used until the
    // journal is moved away or the base repaired.
    bool refused = played == KvjPlayback::FAILED || played == KvjPlayback::FOREIGN;
    if (io && (refused || !io->begin_session())) {
        if (api_init.fHaveShare)
            sys_unlock(kvd->fdData, 0, 1);
        kvd->cBaseLock = 0;
        // A failed playback keeps the system's reason; a failed begin_session
        // has set its own.
        if (played == KvjPlayback::FOREIGN) {
            last_error = ERR_FOREIGN_JOURNAL;
            last_os_error = 0;
        } else if (played == KvjPlayback::FAILED) {
            set_os_failure(playback_errno, ERR_IO);
        }
        return false;
    }
    return true;
}

bool base_unlock(AreaHandle* area) {
    Kvd* kvd = kvd_of(area);
    if (kvd->cBaseLock == 0)
        return true;
    bool committed = true;
    if (--kvd->cBaseLock == 0) {
        committed = !kvd->pIo || kvd->pIo->end_session() == KvCommit::COMMITTED;
        if (!committed) {
            // The handle's counts and anchors describe the session that was
            // not committed: read them again from the files (still under the
            // lock), and start the cursor afresh.
            uint16_t err = last_error;
            int os = last_os_error;
            if (reload_base_header(area))
                set_start_position(area);
            last_error = err;
            last_os_error = os;
        }
        if (api_init.fHaveShare)
            sys_unlock(kvd->fdData, 0, 1);
    }
    return committed;
}

bool session_sound(const AreaHandle* area) {
    const KvIo* io = kvd_of(area)->pIo;
    if (!io || !io->in_session() || io->session_error() == ERR_NONE)
        return true;
    io->refuse();
    return false;
}

uint64_t kv_change_mark(const AreaHandle* area) {
    const Kvd* kvd = kvd_of(area);
    return (kvd->pIo ? kvd->pIo->change_count() : 0) + (kvd->hix ? kvd->hix->dwEdits : 0);
}

bool reload_base_header(AreaHandle* area) {
    uint8_t raw[KV_BASE_SIZE];
    if (!read_base_header(area, raw))
        return false;
    KvBase base;
    decode_base(raw, base);
    // Another process (or damage) may have changed the header since it was
    // checked at open; everything after this trusts its counts and offsets.
    if (!base_header_sound(base)) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    load_base_header(area, base);
    return true;
}

bool exclusive_begin(AreaHandle* area) {
    Kvd* kvd = kvd_of(area);
    if (kvd->fReadOnly) {
        last_error = ERR_ACCESS;
        return false;
    }
    if (kvd->fHaveExclusive) {
        last_error = ERR_SHARING;
        return false;
    }
    if (!session_sound(area))
        return false;
    if (!base_lock(area))
        return false;
    if (!reload_base_header(area)) {
        base_unlock(area);
        return false;
    }
    kvd->fHaveExclusive = 1;
    kvd->opMark = kv_change_mark(area);
    fill_base_header(area, kvd->baseBefore);
    return true;
}

bool exclusive_end(AreaHandle* area, bool op_ok) {
    Kvd* kvd = kvd_of(area);
    if (!kvd->fHaveExclusive) {
        last_error = ERR_NOT_LOCKED;
        return false;
    }
    if (!op_ok) {
        uint16_t err = last_error;
        int os = last_os_error;
        if (kv_change_mark(area) != kvd->opMark) {
            // Part of the operation may stand in the session: never commit it.
            if (kvd->pIo)
                kvd->pIo->fail(err, os);
        } else {
            // Nothing reached the files or the index: the handle goes back
            // to the header the section began with, and the session goes on.
            load_base_header(area, kvd->baseBefore);
        }
        bool ended = base_unlock(area);
        kvd->fHaveExclusive = 0;
        last_error = err;
        last_os_error = os;
        return ended;
    }
    KvBase base;
    uint8_t raw[KV_BASE_SIZE];
    fill_base_header(area, base);
    encode_base(base, raw);
    bool written = write_base_header(area, raw);
    uint16_t err = last_error;
    bool committed = base_unlock(area);
    kvd->fHaveExclusive = 0;
    if (!written)
        last_error = err;
    return written && committed;
}

int16_t lock_area(AreaHandle* area) {
    if (bad_area_handle(area))
        return -1;
    Kvd* kvd = kvd_of(area);
    if (kvd->cAreaLock++ > 0)
        return 0;
    if (!base_lock(area)) {
        kvd->cAreaLock = 0;
        return -1;
    }
    if (!reload_base_header(area) || !idx_begin_buffer(kvd->hix)) {
        base_unlock(area);
        kvd->cAreaLock = 0;
        return -1;
    }
    last_error = ERR_NONE;
    return 0;
}

int16_t unlock_area(AreaHandle* area) {
    if (bad_area_handle(area))
        return -1;
    Kvd* kvd = kvd_of(area);
    if (kvd->cAreaLock == 0) {
        last_error = ERR_NOT_LOCKED;
        return -1;
    }
    if (--kvd->cAreaLock > 0)
        return 0;
    last_error = ERR_NONE;
    KvIo* io = kvd->pIo;
    // A failed write-back puts the session in error (the I/O object does so
    // for a failed write; anything else is done here).
    if (!idx_end_buffer(kvd->hix) && io && io->session_error() == ERR_NONE)
        io->fail(last_error == ERR_NONE ? uint16_t(ERR_NO_DISK) : last_error, last_os_error);
    // A session in error, or a commit that fails, is rolled back (or left to
    // the next lock when even that fails); the lock is released all the same,
    // and the caller learns which.
    if (!base_unlock(area))
        return -1;
    last_error = ERR_NONE;
    last_os_error = 0;
    return 0;
}

uint32_t kv_rolled_back_sessions(const AreaHandle* area) { return kvd_of(area)->cRolledBack; }

int16_t kv_set_commit_gate(AreaHandle* area, CommitGate gate, void* context) {
    Kvd* kvd = kvd_of(area);
    if (kvd->pIo) kvd->pIo->set_commit_gate(gate, context);
    last_error = ERR_NONE;
    return 0;
}
