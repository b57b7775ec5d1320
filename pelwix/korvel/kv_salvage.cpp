// Finding what a damaged Korvel base still holds.
//
// Two sources of frames are combined. The message chain, walked forward from
// foFirst and backward from foLast, names the messages; when both walks run
// to their ends over the same frames, the chain is whole and alone says which
// frames are messages. Otherwise the data file is walked frame by frame from
// offset 256 (each frame's length leads to the next; after a frame header that
// does not check out, the walk searches forward for the next frame id), and
// every intact message frame found that way is kept as well.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "pelwix/korvel/kv_salvage.h"
#include "pelwix/sys_file.h"

namespace {

constexpr uint32_t SCAN_CHUNK = 32768;    // bytes searched at a time for a frame id
constexpr uint32_t INDEX_CHUNK_RECS = 2730;
constexpr uint64_t OFFSET_LIMIT = 0x7FFFFFFF;  // file offsets are signed 32-bit
constexpr uint32_t LISTED_RECOVERIES = 20;  // messages recovered from the file that are named one by one

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char line[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return line;
}

class Salvager {
public:
    Salvager(int fd_data, int fd_index, SalvagePlan& plan) : fd_data_(fd_data), fd_index_(fd_index), plan_(plan) {}

    bool run(std::string& error) {
        int64_t data_size = sys_file_size(fd_data_);
        int64_t index_size = sys_file_size(fd_index_);
        if (data_size < 0 || index_size < 0) {
            error = "cannot measure the base files";
            return false;
        }
        limit_ = std::min<uint64_t>(uint64_t(data_size), OFFSET_LIMIT);
        read_old_header();
        index_size_ = uint64_t(index_size);
        bool whole = walk_chain();
        walk_data_file(whole);
        resolve_overlaps();
        drop_second_copies();
        order_by_uid();
        lay_out_free_space();
        build_header();
        return true;
    }

private:
    enum class Kind { Message, Free, Bad };

    struct Candidate {
        uint32_t fo;
        KvFrame fr;
        MsgUid uid;  // 0 = none known
        uint32_t hash;
        bool in_chain;
        bool bad_uid_mark;  // the stored header's own uid is unusable or wrong: rewrite it
    };

    void note(std::string line) { plan_.notes.push_back(std::move(line)); }
    void dropped(std::string line) {
        ++plan_.dropped;
        note(std::move(line));
    }

    bool read_at(int fd, uint64_t at, void* buf, uint16_t count) {
        return sys_seek(fd, int64_t(at), SEEK_SET) == int64_t(at) && raw_read(fd, buf, count) == count;
    }

    uint64_t frame_end(uint32_t fo, const KvFrame& fr) const { return uint64_t(fo) + hdr_ + fr.cbFrame; }

    void read_old_header() {
        uint8_t raw[KV_BASE_SIZE] = {};
        if (limit_ >= KV_BASE_SIZE && read_at(fd_data_, 0, raw, KV_BASE_SIZE)) decode_base(raw, old_);
        else std::memset(&old_, 0, sizeof old_);
        base_size_ok_ = base_size_sound(old_.cbBase);
        // The driver's own rule: any size from the frame header's 28 bytes up.
        bool frame_hdr_ok = frame_header_size_sound(old_.cbFrameHdr);
        // A zeroed or overwritten header fails both; one damaged field alone
        // leaves the rest of the header worth keeping.
        recognised_ = base_size_ok_ || frame_hdr_ok;
        if (!recognised_) {
            note(format("base header: not recognisable (cbBase %u, cbFrameHdr %u); rebuilt from the frames found, "
                        "with the settings of a new base",
                        old_.cbBase, old_.cbFrameHdr));
        }
        hdr_ = KV_FRAME_SIZE;
        if (frame_hdr_ok && old_.cbFrameHdr != KV_FRAME_SIZE) choose_frame_header_size();
    }

    // The frame header size decides where each message starts and where the
    // next frame begins, so a wrong value would misread every frame. The
    // layout tells it: under the right size, frame follows frame from offset
    // 256; the size under which the longer run of frames follows wins.
    void choose_frame_header_size() {
        uint32_t run_default = frames_in_a_row(KV_FRAME_SIZE);
        uint32_t run_stated = frames_in_a_row(old_.cbFrameHdr);
        hdr_ = run_stated >= run_default ? old_.cbFrameHdr : uint16_t(KV_FRAME_SIZE);
        if (hdr_ != old_.cbFrameHdr) {
            note(format("base header: cbFrameHdr %u does not fit the frames in the data file; %u is used",
                        old_.cbFrameHdr, hdr_));
        }
    }

    uint32_t frames_in_a_row(uint16_t frame_hdr) {
        constexpr uint32_t ENOUGH = 1000;
        hdr_ = frame_hdr;
        uint32_t run = 0;
        for (uint64_t pos = KV_FIRST_FRAME; run < ENOUGH && pos + KV_FRAME_SIZE <= limit_; ++run) {
            KvFrame fr;
            std::string why;
            bool shaped;
            if (examine(pos, fr, why, shaped) == Kind::Bad) break;
            pos = frame_end(uint32_t(pos), fr);
        }
        return run;
    }

    // Unique ids by frame, for messages whose stored header carries none;
    // read when the first such message turns up.
    void read_old_index() {
        index_read_ = true;
        uint64_t records = std::min<uint64_t>(index_size_ / KV_INDEX_REC_SIZE, KV_INDEX_RECS_MAX);
        std::vector<uint8_t> chunk(INDEX_CHUNK_RECS * KV_INDEX_REC_SIZE);
        for (uint64_t n = 0; n < records;) {
            uint64_t count = std::min<uint64_t>(records - n, INDEX_CHUNK_RECS);
            if (!read_at(fd_index_, n * KV_INDEX_REC_SIZE, chunk.data(), uint16_t(count * KV_INDEX_REC_SIZE))) return;
            for (uint64_t i = 0; i < count; ++i) {
                KvIndexRec rec;
                decode_index_rec(chunk.data() + i * KV_INDEX_REC_SIZE, rec);
                if (rec.foFrame >= KV_FIRST_FRAME && uid_usable(rec.uidMsg)) {
                    index_uids_.emplace(rec.foFrame, IndexEntry{rec.uidMsg, n + i + 1});
                }
            }
            n += count;
        }
    }

    // The uid that the old index gives the frame at fo, 0 when none.
    MsgUid index_uid(uint32_t fo) {
        if (!index_read_) read_old_index();
        auto it = index_uids_.find(fo);
        return it == index_uids_.end() ? 0 : it->second.uid;
    }

    // True when one of the old index's first dwNumMsg records (the index
    // proper, as the recognised header counts it) names the frame at fo.
    bool named_by_live_index(uint32_t fo) {
        if (!recognised_) return false;
        if (!index_read_) read_old_index();
        auto it = index_uids_.find(fo);
        return it != index_uids_.end() && it->second.number <= old_.dwNumMsg;
    }

    // A stored uid at or above the old header's uidNext was never handed out.
    bool never_issued(MsgUid uid) const {
        return recognised_ && uid_next_sound(old_.uidNext, 0) && uid >= old_.uidNext;
    }

    // Reads the frame header at fo and sorts it: a message frame whose sizes
    // are sound, a free frame, or something that is no frame (`why` says
    // what). `shaped` tells whether a frame with the right id that fits in
    // the data file has the sizes of a message, whatever its type says.
    Kind examine(uint64_t fo, KvFrame& fr, std::string& why, bool& shaped) {
        shaped = false;
        uint8_t raw[KV_FRAME_SIZE];
        if (fo < KV_FIRST_FRAME || fo + KV_FRAME_SIZE > limit_) {
            why = "lies outside the data file";
            return Kind::Bad;
        }
        if (!read_at(fd_data_, fo, raw, KV_FRAME_SIZE)) {
            why = "cannot be read";
            return Kind::Bad;
        }
        decode_frame(raw, fr);
        if (fr.dwFrameId != FRAME_ID) {
            why = format("holds no frame id (0x%08X)", fr.dwFrameId);
            return Kind::Bad;
        }
        if (fo + hdr_ + fr.cbFrame > limit_) {
            why = format("runs to byte %" PRIu64 ", past the end of the data file (torn)", fo + hdr_ + fr.cbFrame);
            return Kind::Bad;
        }
        shaped = fr.cbMsg <= fr.cbFrame && fr.cbMsg >= MSG_HEADER_SIZE && fr.cbCtrl <= fr.cbMsg - MSG_HEADER_SIZE;
        if (fr.wFrameType == FRAME_FREE) return Kind::Free;
        if (fr.wFrameType != FRAME_MSG && fr.wFrameType != FRAME_UPDATE) {
            why = format("has the unknown frame type %u", fr.wFrameType);
            return Kind::Bad;
        }
        if (!shaped) {
            why = format("has sizes that do not fit (cbFrame %u, cbMsg %u, cbCtrl %u)", fr.cbFrame, fr.cbMsg, fr.cbCtrl);
            return Kind::Bad;
        }
        return Kind::Message;
    }

    // Reads the stored header of the message frame at fo for its unique id
    // and addressee hash; false when it cannot be read.
    bool make_candidate(uint32_t fo, const KvFrame& fr, bool in_chain, Candidate& c, std::string& why) {
        uint8_t raw[MSG_HEADER_SIZE];
        if (!read_at(fd_data_, uint64_t(fo) + hdr_, raw, MSG_HEADER_SIZE)) {
            why = "its message header cannot be read";
            return false;
        }
        MsgHeader hdr;
        decode_header(raw, hdr);
        c.fo = fo;
        c.fr = fr;
        c.in_chain = in_chain;
        c.uid = 0;
        const bool marked = hdr.dwAttr & ATTR_UID;
        const MsgUid stored = hdr.auidReplies[9];
        c.bad_uid_mark = marked && !uid_usable(stored);
        if (marked && uid_usable(stored)) {
            c.uid = stored;
            // An id at or above the header's uidNext that the old index does
            // not confirm was never handed out: it is garbage, and the index's
            // id for the frame wins, else the message gets a new one.
            MsgUid indexed = index_uid(fo);
            if (never_issued(stored) && indexed != stored) {
                c.uid = never_issued(indexed) ? 0 : indexed;
                c.bad_uid_mark = true;
                note(format("frame %u: stored uid %u was never handed out (uidNext is %u); not used", fo, stored,
                            old_.uidNext));
            }
        } else {
            c.uid = index_uid(fo);
        }
        c.hash = kv_index_hash(hdr);
        return true;
    }

    // One direction of the message chain; true when it ran to its end.
    bool walk(const char* name, uint32_t start, bool forward, std::vector<uint32_t>& frames) {
        std::unordered_set<uint32_t> seen;
        for (uint32_t fo = start; fo != NULL_FRAME;) {
            KvFrame fr;
            std::string why;
            bool shaped = false;
            Kind kind = seen.count(fo) ? Kind::Bad : examine(fo, fr, why, shaped);
            if (seen.count(fo)) why = "is reached a second time (the links form a loop)";
            Candidate c;
            if (kind == Kind::Free) why = "is marked free";
            // Linked in the chain and shaped like a message: only its type is damaged.
            if ((kind == Kind::Message || shaped) && make_candidate(fo, fr, true, c, why)) {
                if (kind != Kind::Message && !known_.count(fo)) {
                    note(format("frame %u: of type %u, but linked in the message chain and shaped like a message; kept",
                                fo, fr.wFrameType));
                }
                add_candidate(c);
                frames.push_back(fo);
                seen.insert(fo);
                fo = forward ? fr.foNextFrame : fr.foPrevFrame;
                continue;
            }
            note(format("message chain: the %s walk stops at frame %u, which %s", name, fo, why.c_str()));
            return false;
        }
        return true;
    }

    bool walk_chain() {
        if (!recognised_) return false;
        std::vector<uint32_t> fwd, bwd;
        bool fwd_end = walk("forward", old_.foFirst, true, fwd);
        bool bwd_end = walk("backward", old_.foLast, false, bwd);
        std::reverse(bwd.begin(), bwd.end());
        bool whole = fwd_end && bwd_end && fwd == bwd;
        if (fwd_end && bwd_end && fwd != bwd) {
            note(format("message chain: the walks disagree: forward passes %zu frames, backward %zu", fwd.size(),
                        bwd.size()));
        }
        if (!whole) note("message chain: broken; messages are also taken from walking the data file frame by frame");
        return whole;
    }

    // The next offset at or after `from` that starts with the frame id, or
    // limit_ when there is none.
    uint64_t find_frame_id(uint64_t from) {
        static const uint8_t id[4] = {0x4B, 0x44, 0xAE, 0xAF};
        std::vector<uint8_t> buf(SCAN_CHUNK);
        for (uint64_t at = from; at + KV_FRAME_SIZE <= limit_;) {
            uint16_t count = uint16_t(std::min<uint64_t>(SCAN_CHUNK, limit_ - at));
            if (!read_at(fd_data_, at, buf.data(), count)) return limit_;
            for (uint32_t i = 0; i + sizeof id <= count; ++i) {
                if (std::memcmp(buf.data() + i, id, sizeof id) == 0) {
                    return at + i + KV_FRAME_SIZE <= limit_ ? at + i : limit_;
                }
            }
            at += count - (sizeof id - 1);  // an id may straddle two chunks
            if (count < sizeof id) break;
        }
        return limit_;
    }

    // Frame by frame from offset 256. The chain's frames are landmarks: the
    // walk never steps over the start of one, so a frame whose length is
    // overstated, or a torn stretch, cannot hide a frame the chain names.
    void walk_data_file(bool chain_whole) {
        std::vector<uint32_t> landmarks(known_.begin(), known_.end());
        std::sort(landmarks.begin(), landmarks.end());
        auto next_landmark = [&](uint64_t after) {
            auto it = std::upper_bound(landmarks.begin(), landmarks.end(), after);
            return it == landmarks.end() ? limit_ : uint64_t(*it);
        };
        uint64_t pos = KV_FIRST_FRAME;
        while (pos + KV_FRAME_SIZE <= limit_) {
            KvFrame fr;
            std::string why;
            bool shaped;
            Kind kind = examine(pos, fr, why, shaped);
            // A frame of a damaged type that the chain vouches for is a frame too.
            if (kind != Kind::Bad || (shaped && known_.count(uint32_t(pos)))) {
                if (kind == Kind::Message) found_by_walk(uint32_t(pos), fr, chain_whole);
                pos = std::min(frame_end(uint32_t(pos), fr), next_landmark(pos));
                continue;
            }
            uint64_t next = std::min(find_frame_id(pos + 1), next_landmark(pos));
            dropped(format("bytes %" PRIu64 " to %" PRIu64 ": no intact frame; the frame header there %s", pos,
                           next - 1, why.c_str()));
            pos = next;
        }
    }

    void found_by_walk(uint32_t fo, const KvFrame& fr, bool chain_whole) {
        if (known_.count(fo)) return;
        Candidate c;
        std::string why;
        if (chain_whole) {
            // Cut out of a whole chain, yet the index proper still names the
            // frame with the uid its stored header carries: an unlinking that
            // did not finish (a deletion that failed, say). The message was
            // never taken out of the base, so it is linked back in.
            if (named_by_live_index(fo) && make_candidate(fo, fr, false, c, why) && c.uid == index_uid(fo)) {
                note(format("frame %u: an intact message (uid %u) outside the message chain that the index still "
                            "names; linked back in",
                            fo, c.uid));
                add_candidate(c);
                return;
            }
            dropped(format("frame %u: a message frame outside the message chain, which is whole (left by a "
                           "deletion or replacement that was cut short); made free",
                           fo));
            return;
        }
        if (!make_candidate(fo, fr, false, c, why)) {
            dropped(format("frame %u: given up: %s", fo, why.c_str()));
            return;
        }
        add_candidate(c);
    }

    void add_candidate(const Candidate& c) {
        if (known_.insert(c.fo).second) candidates_.push_back(c);
    }

    // Frames may not overlap. When a frame starts in the unused room of the
    // frame before it, that room was overstated and is cut; when it starts
    // inside the message of the frame before it, one of the two is given up:
    // a frame of the message chain wins over one found by walking the file,
    // else the earlier frame wins.
    void resolve_overlaps() {
        std::sort(candidates_.begin(), candidates_.end(), [](const Candidate& a, const Candidate& b) { return a.fo < b.fo; });
        for (const Candidate& c : candidates_) {
            bool take = true;
            while (!kept_.empty()) {
                Candidate& p = kept_.back();
                if (c.fo >= frame_end(p.fo, p.fr)) break;
                if (uint64_t(c.fo) >= uint64_t(p.fo) + hdr_ + p.fr.cbMsg) {
                    uint32_t room = c.fo - p.fo - hdr_;
                    note(format("frame %u: room cut from %u to %u bytes, where frame %u begins", p.fo, p.fr.cbFrame,
                                room, c.fo));
                    p.fr.cbFrame = room;
                    break;
                }
                if (c.in_chain && !p.in_chain) {
                    dropped(format("frame %u: given up: overlaps frame %u of the message chain", p.fo, c.fo));
                    kept_.pop_back();
                    continue;
                }
                dropped(format("frame %u: given up: lies inside the message of frame %u", c.fo, p.fo));
                take = false;
                break;
            }
            if (take) kept_.push_back(c);
        }
        candidates_ = {};
        known_ = {};
    }

    // Ranks two frames holding the same unique id: a message over one marked
    // for replacement, the chain over the walk, the frame that the old index
    // gives this uid, then the earlier frame.
    bool better(const Candidate& a, const Candidate& b) {
        if ((a.fr.wFrameType == FRAME_MSG) != (b.fr.wFrameType == FRAME_MSG)) return a.fr.wFrameType == FRAME_MSG;
        if (a.in_chain != b.in_chain) return a.in_chain;
        bool a_indexed = index_uid(a.fo) == a.uid, b_indexed = index_uid(b.fo) == b.uid;
        if (a_indexed != b_indexed) return a_indexed;
        return a.fo < b.fo;
    }

    // Two frames with the same uid: one is a leftover copy, or its stored uid
    // is damaged. The loser keeps its message when the old index gives its
    // frame another uid that no other frame holds; otherwise it is given up.
    void drop_second_copies() {
        std::unordered_map<MsgUid, uint32_t> uses;
        for (const Candidate& c : kept_) ++uses[c.uid];
        std::unordered_map<MsgUid, size_t> by_uid;
        std::vector<bool> gone(kept_.size(), false);
        for (size_t i = 0; i < kept_.size(); ++i) {
            if (kept_[i].uid == 0) continue;
            auto [it, fresh] = by_uid.emplace(kept_[i].uid, i);
            if (fresh) continue;
            size_t loser = better(kept_[i], kept_[it->second]) ? it->second : i;
            size_t winner = loser == i ? it->second : i;
            it->second = winner;
            Candidate& l = kept_[loser];
            MsgUid alt = index_uid(l.fo);
            if (uid_usable(alt) && uses[alt] == 0) {
                note(format("frame %u: stored uid %u is also that of frame %u; the old index gives it %u, which it keeps",
                            l.fo, l.uid, kept_[winner].fo, alt));
                ++uses[alt];
                l.uid = alt;
                l.bad_uid_mark = true;
                by_uid.emplace(alt, loser);
                continue;
            }
            gone[loser] = true;
            dropped(format("frame %u: given up: a second copy of the message with uid %u, kept at frame %u", l.fo,
                           l.uid, kept_[winner].fo));
        }
        std::vector<Candidate> rest;
        for (size_t i = 0; i < kept_.size(); ++i) {
            if (!gone[i]) rest.push_back(kept_[i]);
        }
        kept_.swap(rest);
    }

    void order_by_uid() {
        MsgUid max_uid = 0;
        for (const Candidate& c : kept_) max_uid = std::max(max_uid, c.uid);
        uid_next_ = max_uid + 1;
        if (recognised_ && old_.uidNext > uid_next_) uid_next_ = old_.uidNext;
        // Messages without a known id get new ones, behind all others, in file order.
        for (Candidate& c : kept_) {
            if (c.uid != 0) continue;
            if (uid_next_ == 0xFFFFFFFFu) {
                dropped(format("frame %u: given up: no unique id, and none is left to give", c.fo));
                c.fo = NULL_FRAME;
                continue;
            }
            c.uid = uid_next_++;
            note(format("frame %u: the message carried no unique id; it gets %u", c.fo, c.uid));
        }
        std::erase_if(kept_, [](const Candidate& c) { return c.fo == NULL_FRAME; });
        std::stable_sort(kept_.begin(), kept_.end(), [](const Candidate& a, const Candidate& b) { return a.uid < b.uid; });
        if (kept_.size() > KV_MAX_MSGS) {
            for (size_t i = KV_MAX_MSGS; i < kept_.size(); ++i) {
                dropped(format("frame %u: given up: uid %u lies beyond the %u messages a base can hold", kept_[i].fo,
                               kept_[i].uid, KV_MAX_MSGS));
            }
            kept_.resize(KV_MAX_MSGS);
        }
        uint32_t recovered = 0;
        for (const Candidate& c : kept_) {
            if (!c.in_chain && ++recovered <= LISTED_RECOVERIES) {
                note(format("frame %u: message uid %u recovered from the data file", c.fo, c.uid));
            }
            if (c.fr.wFrameType == FRAME_UPDATE) {
                note(format("frame %u: message uid %u was being replaced; kept as it stands", c.fo, c.uid));
            }
            if (c.bad_uid_mark) note(format("frame %u: the stored header's uid is rewritten as %u", c.fo, c.uid));
            plan_.msgs.push_back(SalvagedMsg{c.fo, c.fr, c.uid, c.hash, c.bad_uid_mark});
        }
        if (recovered > LISTED_RECOVERIES) {
            note(format("%u more messages recovered from the data file", recovered - LISTED_RECOVERIES));
        }
    }

    // Every stretch between kept frames becomes a free frame; one too short
    // for a frame header is added to the room of the frame before it.
    void lay_out_free_space() {
        std::vector<SalvagedMsg*> by_offset;
        for (SalvagedMsg& m : plan_.msgs) by_offset.push_back(&m);
        std::sort(by_offset.begin(), by_offset.end(), [](const SalvagedMsg* a, const SalvagedMsg* b) { return a->fo < b->fo; });
        uint64_t at = KV_FIRST_FRAME;
        SalvagedMsg* before = nullptr;
        for (SalvagedMsg* m : by_offset) {
            if (m->fo > at) add_space(at, m->fo, before);
            at = frame_end(m->fo, m->frame);
            before = m;
        }
        uint64_t end = limit_;
        if (recognised_ && old_.foEnd >= KV_FIRST_FRAME && old_.foEnd <= limit_) end = old_.foEnd;
        end_ = at;
        if (end >= at + hdr_) {
            add_space(at, end, before);
            end_ = end;
        }
    }

    void add_space(uint64_t from, uint64_t to, SalvagedMsg* before) {
        if (to - from >= hdr_) {
            plan_.free.push_back(FreeSpan{uint32_t(from), uint32_t(to - from - hdr_)});
        } else if (before) {
            before->frame.cbFrame += uint32_t(to - from);
        } else {
            note(format("bytes %" PRIu64 " to %" PRIu64 ": too short for a frame; left as they are", from, to - 1));
        }
    }

    void build_header() {
        note(format("index: rebuilt from the stored headers, %zu records (the old file held %" PRIu64 "%s)",
                    plan_.msgs.size(), index_size_ / KV_INDEX_REC_SIZE,
                    index_size_ / KV_INDEX_REC_SIZE > KV_INDEX_RECS_MAX ? ", more than any base's index holds" : ""));
        KvBase& b = plan_.base;
        std::memset(&b, 0, sizeof b);
        b.cbBase = base_size_ok_ ? old_.cbBase : uint16_t(KV_BASE_SIZE);
        b.cbFrameHdr = hdr_;
        if (recognised_) {
            std::memcpy(b.achBaseName, old_.achBaseName, sizeof b.achBaseName);
            b.dwSkipMsg = old_.dwSkipMsg & 0xFFFF;
            b.dwHighWater = old_.dwHighWater;
            b.dwMaxMsg = old_.dwMaxMsg;
            b.wKeepDays = old_.wKeepDays;
        }
        b.dwNumMsg = b.dwHighMsg = uint32_t(plan_.msgs.size());
        b.uidNext = uid_next_;
        if (!plan_.msgs.empty()) {
            b.foFirst = plan_.msgs.front().fo;
            b.foLast = plan_.msgs.back().fo;
        }
        if (!plan_.free.empty()) {
            b.foFree = plan_.free.front().fo;
            b.foLastFree = plan_.free.back().fo;
        }
        b.foEnd = uint32_t(end_);
    }

    int fd_data_;
    int fd_index_;
    SalvagePlan& plan_;
    uint64_t limit_ = 0;  // bytes of the data file that can hold frames
    KvBase old_{};
    bool recognised_ = false;    // the old header's anchors and settings are worth using
    bool base_size_ok_ = false;
    uint16_t hdr_ = KV_FRAME_SIZE;  // cbFrameHdr in force
    uint64_t index_size_ = 0;
    bool index_read_ = false;
    struct IndexEntry {
        MsgUid uid;
        uint64_t number;  // its message number: the record's place in the old index file, from 1
    };
    std::unordered_map<uint32_t, IndexEntry> index_uids_;  // by frame; the first record naming it
    std::vector<Candidate> candidates_;  // from the chain and the walk through the file
    std::unordered_set<uint32_t> known_;  // their offsets
    std::vector<Candidate> kept_;               // after overlaps are resolved, by offset
    MsgUid uid_next_ = 1;
    uint64_t end_ = KV_FIRST_FRAME;
};

}  // namespace

bool salvage_base(int fd_data, int fd_index, SalvagePlan& plan, std::string& error) {
    plan = SalvagePlan{};
    return Salvager(fd_data, fd_index, plan).run(error);
}
