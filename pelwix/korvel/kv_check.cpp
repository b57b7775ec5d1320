// Consistency check of a Korvel base (see kv_check.h).
#include "pelwix/korvel/kv_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "pelwix/korvel/korvel.h"
#include "pelwix/read_cache.h"
#include "pelwix/sys_file.h"

namespace {

constexpr size_t MAX_LISTED = 100;  // problems listed before only counting

// One-shot checker behind kv_check_base. Each stage leaves state for the next: the header fills
// base_, the two chain walks fill seen_, extents_ and chain_, and the coverage and index checks
// compare against those. Problems are gathered as text and checking goes on wherever the data
// still allows it, so one run can report many independent faults.
class Checker {
public:
    explicit Checker(const char* path) : path_(path) {}
    ~Checker() {
        if (fd_data_ >= 0) sys_close(fd_data_);
        if (fd_index_ >= 0) sys_close(fd_index_);
    }

    std::vector<std::string> run() {
        // The order matters. The walks rely on the limits check_header has tested in base_,
        // coverage needs the extents of both chains, and the index check needs chain_ from the
        // message walk.
        if (open_files() && check_header()) {
            walk_message_chain();
            walk_free_chain();
            check_coverage();
            check_index();
        }
        // Pushed directly, since problem() would only count it once the list is full. With 130
        // problems the result is 100 lines and then "30 more problems".
        if (unlisted_ > 0) problems_.push_back(std::to_string(unlisted_) + " more problems");
        return problems_;
    }

private:
    // The bytes from fo up to but not including end. The end is 64-bit because a damaged frame
    // length can carry the sum past 32 bits.
    struct Extent {
        uint32_t fo;
        uint64_t end;
    };

    // The attribute counts the hidden this pointer as argument 1, so the format is argument 2 and
    // the values start at 3. A line longer than the buffer, for example with a long path, is cut
    // rather than overrun.
    void problem(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (problems_.size() >= MAX_LISTED) {
            ++unlisted_;
            return;
        }
        char line[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        problems_.push_back(line);
    }

    // Reads through the file's own cache: the files are only read here.
    bool read_at(int fd, uint64_t at, uint8_t* buf, uint16_t count) {
        FileReadCache& cache = fd == fd_data_ ? data_cache_ : index_cache_;
        // A short read, as at the end of a file, counts as failure, so callers do not decode a
        // partly filled buffer.
        return cache.read(at, buf, count) == int64_t(count);
    }

    bool open_files() {
        std::string data = path_ + ".kvd", index = path_ + ".kvi";
        fd_data_ = sys_open(data.c_str(), SYS_READ);
        fd_index_ = sys_open(index.c_str(), SYS_READ);
        if (fd_data_ < 0) problem("cannot open the data file %s", data.c_str());
        if (fd_index_ < 0) problem("cannot open the index file %s", index.c_str());
        // Tested only after both opens have been reported, so a base missing both files yields two
        // problems.
        if (fd_data_ < 0 || fd_index_ < 0) return false;
        data_size_ = sys_file_size(fd_data_);
        index_size_ = sys_file_size(fd_index_);
        data_cache_.reset(fd_data_);
        index_cache_.reset(fd_index_);
        return true;
    }

    // Compared as signed, like base_header_sound does: an offset with the top bit set turns
    // negative and fails. foEnd itself is refused, because no frame can start where the used space
    // ends. NULL_FRAME is for the caller to test first.
    bool offset_ok(uint32_t fo) const {
        return int32_t(fo) >= int32_t(KV_FIRST_FRAME) && int32_t(fo) < int32_t(base_.foEnd);
    }

    // Returns whether the rest of the base can be walked, not whether the header is sound. A wrong
    // cbBase, uidNext, count pair or anchor is reported and the check goes on; a message count
    // over the limit, a bad foEnd or a bad cbFrameHdr ends it, as later stages compute with them.
    bool check_header() {
        uint8_t raw[KV_BASE_SIZE];
        if (!read_at(fd_data_, 0, raw, KV_BASE_SIZE)) {
            problem("base header: data file shorter than %u bytes", unsigned(KV_BASE_SIZE));
            return false;
        }
        decode_base(raw, base_);
        const KvBase& b = base_;
        bool usable = true;
        if (!base_size_sound(b.cbBase)) problem("base header: cbBase %u", b.cbBase);
        if (b.dwNumMsg != b.dwHighMsg) problem("base header: dwNumMsg %u, dwHighMsg %u", b.dwNumMsg, b.dwHighMsg);
        if (b.dwNumMsg > KV_MAX_MSGS) {
            problem("base header: dwNumMsg %u above %u", b.dwNumMsg, KV_MAX_MSGS);
            usable = false;
        }
        if (!uid_next_sound(b.uidNext, b.dwNumMsg)) {
            problem("base header: uidNext %u with %u messages", b.uidNext, b.dwNumMsg);
        }
        // The signed test comes first, so a foEnd of 0x80000000 or more is caught here and the
        // branch below compares only plain positive values with the file size.
        if (int32_t(b.foEnd) < int32_t(KV_FIRST_FRAME)) {
            problem("base header: foEnd %u", b.foEnd);
            usable = false;
        } else if (uint64_t(b.foEnd) > uint64_t(data_size_)) {
            problem("base header: foEnd %u beyond the data file's %lld bytes", b.foEnd, (long long)data_size_);
            usable = false;
        }
        if (!frame_header_size_sound(b.cbFrameHdr)) {
            problem("base header: cbFrameHdr %u", b.cbFrameHdr);
            usable = false;
        }
        const struct {
            const char* name;
            uint32_t fo;
        } anchors[] = {{"foFirst", b.foFirst}, {"foLast", b.foLast}, {"foFree", b.foFree}, {"foLastFree", b.foLastFree}};
        // A bad anchor does not stop the run: read_frame_at tests foFirst and foFree again before
        // reading there, and foLast and foLastFree are only compared with where the walks end.
        for (const auto& a : anchors) {
            if (a.fo != NULL_FRAME && !offset_ok(a.fo)) problem("base header: %s %u outside the frames", a.name, a.fo);
        }
        // A chain has both ends or neither; an empty one has NULL_FRAME in both.
        if ((b.foFirst == NULL_FRAME) != (b.foLast == NULL_FRAME)) {
            problem("base header: foFirst %u, foLast %u", b.foFirst, b.foLast);
        }
        if ((b.foFree == NULL_FRAME) != (b.foLastFree == NULL_FRAME)) {
            problem("base header: foFree %u, foLastFree %u", b.foFree, b.foLastFree);
        }
        return usable;
    }

    // Reads and checks the frame at fo as a member of `chain`; false when
    // the chain cannot be followed past it.
    bool read_frame_at(const char* chain, uint32_t fo, KvFrame& fr) {
        uint8_t raw[KV_FRAME_SIZE];
        if (!offset_ok(fo)) {
            problem("%s: link to %u, outside the frames", chain, fo);
            return false;
        }
        // The set is shared by both chains, so this ends a looping chain and also catches a free
        // frame that is already in the message chain.
        if (!seen_.insert(fo).second) {
            problem("%s: frame %u reached twice", chain, fo);
            return false;
        }
        if (!read_at(fd_data_, fo, raw, KV_FRAME_SIZE)) {
            problem("%s: frame %u cannot be read", chain, fo);
            return false;
        }
        decode_frame(raw, fr);
        // With a wrong id the links in the frame cannot be relied on, so the walk stops. The size
        // problems below leave the links usable and are only reported.
        if (fr.dwFrameId != FRAME_ID) {
            problem("%s: frame %u has id 0x%08X", chain, fo, fr.dwFrameId);
            return false;
        }
        // Uses the header size stored in the base, which may be larger than KV_FRAME_SIZE.
        uint64_t end = uint64_t(fo) + base_.cbFrameHdr + fr.cbFrame;
        if (end > base_.foEnd) problem("%s: frame %u ends at %llu, beyond foEnd %u", chain, fo, (unsigned long long)end, base_.foEnd);
        if (fr.cbMsg > fr.cbFrame) problem("%s: frame %u uses %u of %u bytes", chain, fo, fr.cbMsg, fr.cbFrame);
        extents_.push_back({fo, end});
        return true;
    }

    void walk_message_chain() {
        const char* chain = "message chain";
        uint32_t prev = NULL_FRAME;
        for (uint32_t fo = base_.foFirst; fo != NULL_FRAME;) {
            KvFrame fr;
            if (!read_frame_at(chain, fo, fr)) break;
            if (fr.wFrameType != FRAME_MSG) problem("%s: frame %u has type %u", chain, fo, fr.wFrameType);
            if (fr.foPrevFrame != prev) problem("%s: frame %u links back to %u, not %u", chain, fo, fr.foPrevFrame, prev);
            // The first test guards the subtraction: only when the stored header fits is the
            // remainder compared with cbCtrl.
            if (fr.cbMsg < MSG_HEADER_SIZE || fr.cbMsg - MSG_HEADER_SIZE < fr.cbCtrl) {
                problem("%s: frame %u has cbMsg %u and cbCtrl %u", chain, fo, fr.cbMsg, fr.cbCtrl);
            }
            // Message n ends up at chain_[n - 1], which check_index relies on.
            chain_.push_back(fo);
            prev = fo;
            fo = fr.foNextFrame;
        }
        // Here prev is the last frame reached, or NULL_FRAME for an empty chain. A walk broken off
        // early therefore usually reports a wrong end and count as well.
        if (prev != base_.foLast) problem("%s: ends at %u, foLast is %u", chain, prev, base_.foLast);
        if (chain_.size() != base_.dwNumMsg) {
            problem("%s: %zu frames for %u messages", chain, chain_.size(), base_.dwNumMsg);
        }
    }

    void walk_free_chain() {
        const char* chain = "free chain";
        uint32_t prev = NULL_FRAME;
        for (uint32_t fo = base_.foFree; fo != NULL_FRAME;) {
            KvFrame fr;
            if (!read_frame_at(chain, fo, fr)) break;
            if (fr.wFrameType != FRAME_FREE) problem("%s: frame %u has type %u", chain, fo, fr.wFrameType);
            if (fr.foPrevFrame != prev) problem("%s: frame %u links back to %u, not %u", chain, fo, fr.foPrevFrame, prev);
            // A free frame keeps its capacity in cbFrame but must hold no message bytes.
            if (fr.cbMsg != 0 || fr.cbCtrl != 0) problem("%s: frame %u has cbMsg %u and cbCtrl %u", chain, fo, fr.cbMsg, fr.cbCtrl);
            prev = fo;
            fo = fr.foNextFrame;
        }
        if (prev != base_.foLastFree) problem("%s: ends at %u, foLastFree is %u", chain, prev, base_.foLastFree);
    }

    // Frames are cut one behind the other from the end of the used space and
    // never shrink, so together they cover 256 .. foEnd exactly.
    void check_coverage() {
        // The chains follow link order, not file order, so the extents are sorted before
        // neighbours are compared.
        std::sort(extents_.begin(), extents_.end(), [](const Extent& a, const Extent& b) { return a.fo < b.fo; });
        uint64_t at = KV_FIRST_FRAME;
        for (const Extent& e : extents_) {
            if (e.fo > at) problem("bytes %llu to %u belong to no frame of either chain", (unsigned long long)at, e.fo - 1);
            if (e.fo < at) problem("frame %u overlaps the frame before it", e.fo);
            // Takes the larger end because an overlapping frame may lie inside the one before.
            // With frames 256 to 700 and 300 to 400, at stays 700 and no false gap is reported
            // after 400.
            at = std::max(at, e.end);
        }
        if (at < base_.foEnd) problem("bytes %llu to %u belong to no frame of either chain", (unsigned long long)at, base_.foEnd - 1);
    }

    void check_index() {
        uint64_t records = uint64_t(index_size_) / KV_INDEX_REC_SIZE;
        if (!index_length_sound(uint64_t(index_size_), base_.dwNumMsg)) {
            // Past the count only blanks left by deletions may follow, and
            // never more than a full base's index.
            problem("index: %llu records for %u messages%s", (unsigned long long)records, base_.dwNumMsg,
                    records > KV_INDEX_RECS_MAX ? ", more than any base's index holds" : "");
        }
        // Stops at the shorter of the two: 8 records for 10 messages checks 8, and 12 records for
        // 10 messages checks 10.
        uint64_t n_max = std::min<uint64_t>(records, base_.dwNumMsg);
        MsgUid prev_uid = 0;
        for (uint64_t n = 1; n <= n_max; ++n) {
            uint8_t raw[KV_INDEX_REC_SIZE];
            if (!read_at(fd_index_, (n - 1) * KV_INDEX_REC_SIZE, raw, KV_INDEX_REC_SIZE)) {
                problem("index: record %llu cannot be read", (unsigned long long)n);
                break;
            }
            KvIndexRec rec;
            decode_index_rec(raw, rec);
            unsigned long long no = n;
            // When the message chain broke off early, records past its end have no frame to match,
            // so any that name one are reported.
            uint32_t expected = n <= chain_.size() ? chain_[n - 1] : NULL_FRAME;
            if (rec.foFrame != expected) problem("index: record %llu names frame %u, the chain has %u", no, rec.foFrame, expected);
            // Uids must rise strictly from record to record, so a duplicate is reported too.
            if (!uid_usable(rec.uidMsg) || rec.uidMsg <= prev_uid) problem("index: record %llu has uid %u after %u", no, rec.uidMsg, prev_uid);
            if (rec.uidMsg >= base_.uidNext) problem("index: record %llu has uid %u, uidNext is %u", no, rec.uidMsg, base_.uidNext);
            prev_uid = rec.uidMsg;
            // Reads at the frame the chain gives, not the one the record names, so a damaged
            // record cannot steer the read.
            if (expected != NULL_FRAME) check_stored_header(no, expected, rec);
        }
    }

    // The stored header must agree with its index record: the name hash and
    // received bit, and the uid when the header carries one.
    void check_stored_header(unsigned long long n, uint32_t fo, const KvIndexRec& rec) {
        uint8_t raw[MSG_HEADER_SIZE];
        if (!read_at(fd_data_, uint64_t(fo) + base_.cbFrameHdr, raw, MSG_HEADER_SIZE)) {
            problem("message %llu: header cannot be read", n);
            return;
        }
        // Every text field ends with a NUL inside its field.
        static const struct {
            const char* name;
            size_t offset, size;
        } texts[] = {{"achFrom", 4, 36}, {"achTo", 40, 36}, {"achSubject", 76, 72}, {"achFtscDate", 218, 20}};
        // Checked on the raw bytes, at their stored offsets, before decode_header runs.
        for (const auto& t : texts) {
            if (!std::memchr(raw + t.offset, 0, t.size)) problem("message %llu: stored %s has no NUL", n, t.name);
        }
        MsgHeader hdr;
        decode_header(raw, hdr);
        uint32_t hash = kv_index_hash(hdr);
        if (rec.dwHash != hash) problem("message %llu: index hash 0x%08X, header gives 0x%08X", n, rec.dwHash, hash);
        // Slot 9 of auidReplies is taken as the message's own uid only when ATTR_UID is set;
        // otherwise there is nothing to compare.
        if ((hdr.dwAttr & ATTR_UID) && hdr.auidReplies[9] != rec.uidMsg) {
            problem("message %llu: header uid %u, index uid %u", n, hdr.auidReplies[9], rec.uidMsg);
        }
    }

    std::string path_;
    int fd_data_ = -1;
    int fd_index_ = -1;
    FileReadCache data_cache_;
    FileReadCache index_cache_;
    int64_t data_size_ = 0;
    int64_t index_size_ = 0;
    KvBase base_{};
    std::vector<uint32_t> chain_;  // message frames in chain order
    std::vector<Extent> extents_;  // every frame reached through either chain
    std::unordered_set<uint32_t> seen_;
    std::vector<std::string> problems_;
    size_t unlisted_ = 0;
};

}  // namespace

// A null path is replaced because a std::string cannot be built from one. The temporary Checker
// closes its files once run() has returned its copy of the list; an empty list means no problem
// was found.
std::vector<std::string> kv_check_base(const char* path) { return Checker(path ? path : "").run(); }
