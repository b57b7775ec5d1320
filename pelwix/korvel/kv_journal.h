// Rollback journal of a Korvel base: the file "<base>.kvj" beside the base's
// ".kvd" and ".kvi", present only while a lock session is changing the base.
//
// Layout (little-endian):
//   header, 32 bytes: magic "KVJ1", u16 version 1, u16 header size 32,
//     u64 length of the data file and u64 length of the index file when the
//     session began, u32 zero, u32 CRC-32 of the 28 bytes before it;
//   then records, each: u8 file (0 data, 1 index), 3 zero bytes, u32 length,
//     u64 offset, `length` original bytes of that file at that offset, u32
//     CRC-32 of everything of the record before it.
// A record holds bytes as they were when the session began, and is on the
// disk (fsync) before any base byte it covers is changed. Playing a journal
// back writes every record back and cuts both files to their saved lengths,
// which undoes the whole session.
//
// Records are written strictly in order and synced before the base is
// touched, so a journal whose writing was cut off holds a sound prefix: the
// records behind the first one that does not check out protected nothing
// yet. A journal whose header does not check out protected nothing at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t KVJ_HEADER_SIZE = 32;
constexpr size_t KVJ_RECORD_HEAD = 16;  // before the bytes; a u32 CRC follows them
constexpr uint32_t KVJ_MAGIC = 0x314A564Bu;  // "KVJ1"
constexpr uint16_t KVJ_VERSION = 1;
// Longest single record; longer ranges are split, so playback never needs a
// larger buffer and a damaged length cannot make it allocate much.
constexpr uint32_t KVJ_MAX_RECORD = 1u << 20;

enum KvjFile : uint8_t { KVJ_DATA = 0, KVJ_INDEX = 1 };

// A byte range of a base file whose original bytes go to the journal.
struct KvjRange {
    KvjFile file;
    uint64_t from, to;
};

uint32_t kv_crc32(const uint8_t* data, size_t len, uint32_t crc = 0);

// "<base path>.kvj".
std::string kv_journal_path(const char* base_path);

enum class KvjPlayback {
    NONE,         // no journal: nothing to do
    ROLLED_BACK,  // a journal was played back and deleted: the base is as before that session
    TORN,         // a journal that protected nothing was deleted; the base was not touched
    FAILED,       // the journal could not be read or played back; it stays for a later try
};

// Looks for the journal of a base and settles it: plays it back onto the
// base's two open files (`fd_data`, `fd_index`, open for writing), cuts them
// to their saved lengths, syncs them, and deletes the journal. The caller
// must hold the base's lock, so that the journal's owner is known to be gone.
KvjPlayback kv_journal_playback(const char* journal_path, int fd_data, int fd_index);

// What KvJournalWriter::remove() achieved.
enum class KvjRemove {
    DONE,         // deleted, and the deletion is durable
    NOT_REMOVED,  // the journal is still there (the unlink failed)
    NOT_DURABLE,  // deleted, but its directory could not be synced
};

// The writing side, one per open base. Records are collected in memory by
// add() and reach the journal file, with one fsync, at sync() (or, taken
// with take(), at sync_taken()); the file is created (and its directory
// synced) by the first of those in a session.
class KvJournalWriter {
public:
    explicit KvJournalWriter(std::string path) : path_(std::move(path)) {}
    ~KvJournalWriter();
    KvJournalWriter(const KvJournalWriter&) = delete;
    KvJournalWriter& operator=(const KvJournalWriter&) = delete;

    const std::string& path() const { return path_; }
    // Starts a session's journal for files of these lengths (nothing written yet).
    void begin(uint64_t data_len, uint64_t index_len);
    // Queues the original bytes of a range; split into records of at most KVJ_MAX_RECORD.
    void add(KvjFile file, uint64_t offset, const uint8_t* bytes, size_t len);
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
    // Appends `bytes`, creating the file first (the first bytes of a session
    // hold the header; its directory is synced). Not synced. Clears `bytes`.
    bool append(std::vector<uint8_t>& bytes);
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
