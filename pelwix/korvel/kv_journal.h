// Rollback journal of a Korvel base: the file "<base>.kvj" beside the base's
// ".kvd" and ".kvi", present only while a lock session is changing the base.
//
// Layout (little-endian):
//   header, 64 bytes (version 2): magic "KVJ1", u16 version 2, u16 header
//     size 64, u64 length of the data file and u64 length of the index file
//     when the session began, u64 hash (kv_hash64) of the whole index file
//     and u64 hash of the data file's first min(256, length) bytes (the base
//     header) as they were then, 20 zero bytes, u32 CRC-32 of the 60 bytes
//     before it. Version 1, left by older builds, has a 32-byte header: the
//     two lengths, u32 zero, u32 CRC-32 of the 28 bytes before it.
//   then records, each: u8 kind (0 data, 1 index, 2 header state), 3 zero
//     bytes, u32 length, u64 offset, `length` bytes, u32 CRC-32 of
//     everything of the record before it. A data or index record holds the
//     original bytes of that file at that offset. A header state record
//     (version 2, offset 0, at most 256 bytes) holds the data file's base
//     header as the writes that follow it in the base will leave it.
// A data or index record holds bytes as they were when the session began,
// and is on the disk (fsync) before any base byte it covers is changed. Playing a journal
// back writes every record back and cuts both files to their saved lengths,
// which undoes the whole session.
//
// Records are written strictly in order and synced before the base is
// touched, so a journal whose writing was cut off holds a sound prefix: the
// records behind the first one that does not check out protected nothing
// yet. A journal whose header does not check out protected nothing at all.
//
// A journal knows its base. The file is created by the first sync of a
// session, and no base byte changes before that sync returns, so the files
// on disk are then exactly as the session found them: that is where the
// header's fingerprint (lengths and hashes) is taken. Whatever the session
// did afterwards, playing back its sound prefix gives those files again. So
// playback first applies the records in memory to a copy of the index and
// of the base header, cut or extended to the saved lengths, and compares
// the result with the fingerprint; only when it matches is anything
// written. Files the journal was not written for (a backup copied over the
// base, a base created anew over an old journal) or in a state the session
// could not have left them in (a journal damaged after its base was
// changed) give another fingerprint: the journal is refused, stays where it
// is, and nothing is changed. Ordinary crash recovery, after a process was
// killed at any point or the power failed, always finds the fingerprint and
// stays automatic.
//
// The fingerprint alone cannot tell files apart where they differ only in
// bytes the journal holds, since playback overwrites those: a deleting
// session that removes an early message journals the whole index tail and
// the header, and a backup taken after a later run (new mail in the frames
// the session freed) would come out of a playback as a base with broken
// messages. So the files as they are now, before playback, are checked too:
// - the base header now must be one the session could have written. Before
//   every sync after which the session's writes change the header, the
//   header as those writes leave it goes to the journal (a header state
//   record); the header now must equal the header at the session's start,
//   or hold byte by byte one of the start or two consecutive states (a
//   write cut off part way, then perhaps a playback cut off part way).
//   Nearly every committed session changes the header (counts,
//   next id, chain ends), so the files of another moment of the base's
//   history do not pass;
// - what lies between a file's length now and its saved length (bytes the
//   session cut off) must be in the records: a playback never makes bytes
//   up (an older backup has a shorter data file).
// The data file beyond its header is not fingerprinted (hashing it would
// cost a read of the whole file per session). So files that a later session
// changed only in journaled index bytes and in frames, leaving the header
// as one of this session's states, are not told apart; no session of this
// driver that takes in or deletes mail does so.
//
// Saved lengths are bounded by what a base can hold (KVJ_MAX_DATA_LENGTH,
// KVJ_MAX_INDEX_LENGTH): a journal beyond them is refused rather than
// extending a file to them, and a session over a longer file cannot start
// its journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t KVJ_HEADER_SIZE = 64;     // of the version written
constexpr size_t KVJ_V1_HEADER_SIZE = 32;  // of version 1 (played back, never written)
constexpr size_t KVJ_RECORD_HEAD = 16;  // before the bytes; a u32 CRC follows them
constexpr uint32_t KVJ_MAGIC = 0x314A564Bu;  // "KVJ1"
constexpr uint16_t KVJ_VERSION = 2;
// Bytes of the data file's start that the fingerprint covers (the base header).
constexpr size_t KVJ_BASE_HEADER_BYTES = 256;
// Longest files a base can have: the data file's offsets are signed 32-bit,
// and the index holds at most a base's maximum count of 12-byte records
// plus a few reserved behind the last message.
constexpr uint64_t KVJ_MAX_DATA_LENGTH = 0x7FFFFFFFu;
constexpr uint64_t KVJ_MAX_INDEX_LENGTH = (1000000ull + 1024) * 12;
// Longest single record; longer ranges are split, so playback never needs a
// larger buffer and a damaged length cannot make it allocate much.
constexpr uint32_t KVJ_MAX_RECORD = 1u << 20;

enum KvjFile : uint8_t { KVJ_DATA = 0, KVJ_INDEX = 1 };
// Kind of a journal record holding a header state (see above).
constexpr uint8_t KVJ_HEADER_STATE = 2;

// A byte range of a base file whose original bytes go to the journal.
struct KvjRange {
    KvjFile file;
    uint64_t from, to;
};

uint32_t kv_crc32(const uint8_t* data, size_t len, uint32_t crc = 0);

// A fast 64-bit hash of a byte string (not cryptographic: it tells files
// apart, it does not resist forgery), read a 64-bit word at a time in four
// lanes. A string may be hashed in pieces: every piece but the last must be
// a multiple of KvHash64::STRIPE bytes long.
class KvHash64 {
public:
    static constexpr size_t STRIPE = 32;
    void update(const uint8_t* data, size_t len);
    uint64_t digest() const;

private:
    uint64_t v_[4] = {0x60EA27EEADC0B5D6ull, 0xC2B2AE3D27D4EB4Full, 0, 0x61C8864E7A143579ull};
    uint64_t total_ = 0;
    uint8_t tail_[STRIPE] = {};  // the last piece's bytes behind its whole stripes
    size_t tail_len_ = 0;
};
uint64_t kv_hash64(const uint8_t* data, size_t len);

// "<base path>.kvj".
std::string kv_journal_path(const char* base_path);

enum class KvjPlayback {
    NONE,         // no journal: nothing to do
    ROLLED_BACK,  // a journal was played back and deleted: the base is as before that session
    TORN,         // a journal that protected nothing was deleted; the base was not touched
    FAILED,       // the journal could not be read or played back; it stays for a later try
    FOREIGN,      // not written for these files, or not for them as they are (its fingerprint
                  // or its saved lengths do not fit, or a version unknown here): refused,
                  // nothing changed, the journal stays
};

// Looks for the journal of a base and settles it: checks it against the
// files (see above), then plays it back onto the base's two open files
// (`fd_data`, `fd_index`, open for writing) — every record written, both
// files cut to their saved lengths and synced — and deletes the journal and
// syncs its directory. The caller must hold the base's lock, so that the
// journal's owner is known to be gone. A journal that is a symbolic link is
// FOREIGN.
KvjPlayback kv_journal_playback(const char* journal_path, int fd_data, int fd_index);
// True when a journal is there and kv_journal_playback would refuse it as
// FOREIGN. Reads only: for a read-only handle (`fd_data`, `fd_index` may be
// open for reading only), which cannot play a journal back, to tell the
// caller which of the two it is refusing.
bool kv_journal_foreign(const char* journal_path, int fd_data, int fd_index);

// What KvJournalWriter::remove() achieved.
enum class KvjRemove {
    DONE,         // deleted, and the deletion is durable
    NOT_REMOVED,  // the journal is still there (the unlink failed)
    NOT_DURABLE,  // deleted, but its directory could not be synced
};

// The writing side, one per open base. Records are collected in memory by
// add() and reach the journal file, with one fsync, at sync() (or, taken
// with take(), at sync_taken()); the file is created by the first of those
// in a session, its name made durable before that call returns (a sync of
// its directory, where the file's own sync does not carry the name with it).
class KvJournalWriter {
public:
    explicit KvJournalWriter(std::string path) : path_(std::move(path)) {}
    ~KvJournalWriter();
    KvJournalWriter(const KvJournalWriter&) = delete;
    KvJournalWriter& operator=(const KvJournalWriter&) = delete;

    const std::string& path() const { return path_; }
    // Starts a session's journal for files of these lengths (nothing written
    // yet; the fingerprint is taken when the file is created).
    void begin(uint64_t data_len, uint64_t index_len);
    // Queues the original bytes of a range; split into records of at most KVJ_MAX_RECORD.
    void add(KvjFile file, uint64_t offset, const uint8_t* bytes, size_t len);
    // Queues a header state: the data file's first `len` (at most
    // KVJ_BASE_HEADER_BYTES) bytes as the base writes that follow the next
    // sync leave them. Must be queued before any sync after which the base
    // header changes.
    void add_header_state(const uint8_t* bytes, size_t len);
    // Everything queued, then records of each range in `originals` as the
    // files `fds` (by KvjFile) hold it now, is on the disk when this returns
    // true: appended, then synced once.
    bool sync(const std::vector<KvjRange>& originals, const int fds[2]);
    // Hands the queued bytes over to `out` (whatever `out` held is dropped;
    // its memory is reused for the next queue), to be written by another
    // thread while this one goes on queueing.
    void take(std::vector<uint8_t>& out);
    // As sync(), for bytes taken with take(), in the order they were taken.
    // Clears `bytes`. While another thread runs it, only add() and take()
    // may be called on this writer.
    bool sync_taken(std::vector<uint8_t>& bytes, const std::vector<KvjRange>& originals, const int fds[2]);

    // True once the journal file exists for this session.
    bool on_disk() const { return fd_ >= 0; }
    // Deletes the journal (the commit point) and syncs its directory. Ends
    // the session unless the journal is still there (NOT_REMOVED), which
    // leaves it to be played back. errno tells why a step failed.
    KvjRemove remove();
    // Ends the session without deleting the file (after a failed commit was played back).
    void forget();

private:
    // Appends one record (head, `n` bytes, checksum) to the queue.
    void queue_record(KvjFile file, uint64_t offset, const uint8_t* bytes, uint32_t n);
    // Appends `bytes`, creating the file first (the first bytes of a session
    // hold the header; its directory is synced). Not synced. Clears `bytes`.
    // The file is created exclusively and not through a symbolic link: one
    // that exists already is an error, never overwritten.
    bool append(std::vector<uint8_t>& bytes);
    // Fills the fingerprint into the header at the start of `bytes` from
    // the files `fds` as they are now (the session's start: see above).
    // False (errno set) when they cannot be read or are longer than a base
    // can be. Reads with pread only: may run on the spill thread.
    bool take_fingerprint(uint8_t* header, const int fds[2]);
    // Appends records of the bytes [from, to) as the file `fd` holds them
    // now, read in pieces: for ranges too long to copy into the queue. The
    // journal file must exist. Not synced.
    bool append_originals(KvjFile file, int fd, uint64_t from, uint64_t to);
    // Syncs what was appended; nothing to do when nothing was since the last sync.
    bool sync_appended();

    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;  // bytes in the file
    bool unsynced_ = false;  // bytes appended since the last sync
    std::vector<uint8_t> queued_;
    std::vector<uint8_t> piece_;  // append_originals' buffer
};
