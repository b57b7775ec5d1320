// The Korvel index: one 12-byte record per message in the ".kvi" file, read
// and changed either in the file directly or, while buffered, in memory
// segments that are written back (only the changed range) when buffering ends.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pelwix/drivers.h"
#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_file.h"

void encode_index_rec(const KvIndexRec& rec, uint8_t out[KV_INDEX_REC_SIZE]) {
    put_le32(out + 0, rec.foFrame);
    put_le32(out + 4, rec.uidMsg);
    put_le32(out + 8, rec.dwHash);
}

void decode_index_rec(const uint8_t in[KV_INDEX_REC_SIZE], KvIndexRec& rec) {
    rec.foFrame = get_le32(in + 0);
    rec.uidMsg = get_le32(in + 4);
    rec.dwHash = get_le32(in + 8);
}

bool index_length_sound(uint64_t bytes, uint32_t num_msg) {
    uint64_t records = bytes / KV_INDEX_REC_SIZE;
    return records >= num_msg && records <= KV_INDEX_RECS_MAX;
}

KvIndexRec blank_index_rec() { return KvIndexRec{NULL_FRAME, 0xFFFFFFFFu, KV_NO_HASH}; }

uint32_t kv_hash(const char* text) {
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        uint32_t v = *p;
        if (v >= 'A' && v <= 'Z')
            v += 32;
        else if (v == 0xFF)
            v = 0xFFFFFFFFu;
        h = h * 16 + v;
        uint32_t g = h & 0xF0000000u;
        if (g)
            h |= g >> 24;
    }
    return h & 0x7FFFFFFFu;
}

uint32_t kv_index_hash(const MsgHeader& hdr) {
    char to[sizeof hdr.achTo];
    std::memcpy(to, hdr.achTo, sizeof to);
    to[sizeof to - 1] = '\0';
    return kv_hash(to) | ((hdr.dwAttr & ATTR_RECEIVED) ? KV_HASH_RECEIVED : 0);
}

namespace {

constexpr uint32_t REC = KV_INDEX_REC_SIZE;
constexpr size_t MAX_BLOCK = 0xFFFF;  // library blocks and transfers are 16-bit sized

KvIo& io_of(const HIDX* hix) { return kv_io(hix->pArea); }

uint8_t* alloc_block(uint32_t recs) { return static_cast<uint8_t*>(mem_big_alloc(uint16_t(recs * REC))); }

void release_segments(HIDX* hix) {
    for (uint16_t i = 0; i < hix->cSeg; i++)
        mem_big_free(hix->pSeg[i].pRecs);
    if (hix->pSeg)
        mem_free(hix->pSeg);
    hix->pSeg = nullptr;
    hix->cSeg = 0;
}

// Reads segment `seg` when it was not read yet: false, with last_error,
// when its memory or its records cannot be had.
bool load_segment(HIDX* hix, IdxSeg& seg) {
    if (seg.pRecs) return true;
    uint8_t* block = alloc_block(seg.dwMax);
    if (!block) {
        last_error = ERR_NO_MEMORY;
        return false;
    }
    const size_t bytes = size_t(seg.dwUsed) * REC;
    sys_prefault(block, bytes);
    errno = 0;
    if (bytes > 0 && io_of(hix).read(KVJ_INDEX, seg.foFile, block, bytes) != int64_t(bytes)) {
        mem_big_free(block);
        set_os_failure(errno, ERR_BAD_FILE);
        return false;
    }
    seg.pRecs = block;
    return true;
}

// Finds message n among the buffered records: its segment (perhaps not
// read yet) and its position there.
bool find_record(HIDX* hix, uint32_t n, IdxSeg*& seg, uint32_t& pos) {
    uint32_t first = 1;
    for (uint16_t i = 0; i < hix->cSeg; i++) {
        IdxSeg* pss = &hix->pSeg[i];
        KV_ASSERT(pss->dwMax >= pss->dwUsed);
        if (n >= first && n - first < pss->dwUsed) {
            seg = pss;
            pos = n - first;
            return true;
        }
        first += pss->dwUsed;
    }
    return false;
}

uint32_t records_in_memory(const HIDX* hix) {
    uint32_t total = 0;
    for (uint16_t i = 0; i < hix->cSeg; i++)
        total += hix->pSeg[i].dwUsed;
    return total;
}

void note_changed(HIDX* hix, int32_t lo, int32_t hi) {
    hix->dwEdits++;
    if (hix->lDeltaLo == -1 || hix->lDeltaLo > lo)
        hix->lDeltaLo = lo;
    if (hix->lDeltaHi == -1 || hix->lDeltaHi < hi)
        hix->lDeltaHi = hi;
}

// Adds one record (file form) behind the last one held in memory.
bool add_at_end(HIDX* hix, const uint8_t rec[REC]) {
    // The last segment is read before anything is written.
    if (hix->cSeg && !load_segment(hix, hix->pSeg[hix->cSeg - 1]))
        return false;
    const uint32_t num = hix->pArea->dwNumMsg;
    if (num > hix->dwFileRecs) {
        // Keep the file a little ahead of the count so the write-back rarely
        // has to extend it.
        hix->dwFileRecs = num + IDX_FILE_RESERVE;
        uint8_t blank[REC];
        encode_index_rec(blank_index_rec(), blank);
        if (!io_of(hix).write(KVJ_INDEX, uint64_t(hix->dwFileRecs - 1) * REC, blank, REC))
            return false;
    }

    IdxSeg* last = hix->cSeg ? &hix->pSeg[hix->cSeg - 1] : nullptr;
    if (last && last->dwUsed < last->dwMax) {
        std::memcpy(last->pRecs + last->dwUsed * REC, rec, REC);
        last->dwUsed++;
        return true;
    }
    if (last && last->dwMax < SEG_RECS) {
        // Doubling, up to a full segment: a session that deletes thousands of
        // messages adds as many blank records, and each new block is memory
        // the system has to hand over page by page.
        const uint32_t cap = std::min<uint32_t>(SEG_RECS, std::max(last->dwMax + IDX_GROW_RECS, 2 * last->dwMax));
        uint8_t* block = alloc_block(cap);
        if (!block) {
            last_error = ERR_NO_MEMORY;
            return false;
        }
        std::memcpy(block, last->pRecs, size_t(last->dwUsed) * REC);
        std::memcpy(block + last->dwUsed * REC, rec, REC);
        mem_big_free(last->pRecs);
        last->pRecs = block;
        last->dwUsed++;
        last->dwMax = cap;
        return true;
    }

    size_t bytes = (size_t(hix->cSeg) + 1) * sizeof(IdxSeg);
    if (bytes > MAX_BLOCK) {
        last_error = ERR_NO_MEMORY;
        return false;
    }
    auto* segs = static_cast<IdxSeg*>(mem_alloc(uint16_t(bytes)));
    uint8_t* block = segs ? alloc_block(IDX_GROW_RECS) : nullptr;
    if (!block) {
        if (segs)
            mem_free(segs);
        last_error = ERR_NO_MEMORY;
        return false;
    }
    if (hix->cSeg)
        std::memcpy(segs, hix->pSeg, hix->cSeg * sizeof(IdxSeg));
    if (hix->pSeg)
        mem_free(hix->pSeg);
    std::memcpy(block, rec, REC);
    segs[hix->cSeg] = IdxSeg{1, IDX_GROW_RECS, block, 0};
    hix->pSeg = segs;
    hix->cSeg++;
    return true;
}

// Moves the records after n, up to the last message, down by one inside the
// file and blanks the last message's record. Records past the count are not
// part of the index and are left as they are, however long the file.
bool remove_in_file(HIDX* hix, uint32_t n) {
    KvIo& io = io_of(hix);
    const uint32_t num = hix->pArea->dwNumMsg;
    const uint64_t end = uint64_t(num) * REC;  // behind the last message's record
    int64_t size = io.length(KVJ_INDEX);
    if (n > num || size < 0 || uint64_t(size) < end) {
        last_error = ERR_BAD_FILE;
        return false;
    }
    uint64_t pos = uint64_t(n) * REC;  // the record behind n
    auto* buf = static_cast<uint8_t*>(mem_alloc(IDX_MOVE_BUF));
    if (!buf) {
        last_error = ERR_NO_MEMORY;
        return false;
    }
    bool ok = true;
    while (pos < end) {
        size_t want = size_t(std::min<uint64_t>(IDX_MOVE_BUF / REC * REC, end - pos));
        errno = 0;
        int64_t got = io.read(KVJ_INDEX, pos, buf, want);
        if (got != int64_t(want))
            set_os_failure(errno, ERR_BAD_FILE);
        if (got != int64_t(want) || !io.write(KVJ_INDEX, pos - REC, buf, want)) {
            ok = false;
            break;
        }
        pos += want;
    }
    mem_free(buf);
    if (ok) {
        uint8_t blank[REC];
        encode_index_rec(blank_index_rec(), blank);
        ok = io.write(KVJ_INDEX, pos - REC, blank, REC);
    }
    return ok;  // the failed read or write said why
}

}  // namespace

HIDX* idx_create(AreaHandle* area) {
    auto* hix = static_cast<HIDX*>(mem_alloc(sizeof(HIDX)));
    if (!hix) {
        last_error = ERR_NO_MEMORY;
        return nullptr;
    }
    std::memset(hix, 0, sizeof *hix);
    hix->id = ID_HIDX;
    hix->pArea = area;
    hix->lDeltaLo = hix->lDeltaHi = -1;
    return hix;
}

bool idx_free(HIDX* hix) {
    KV_ASSERT(hix->id==ID_HIDX);
    while (hix->cBuffer > 0)
        if (!idx_end_buffer(hix))
            return false;
    hix->id = 0;
    mem_free(hix);
    return true;
}

bool idx_begin_buffer(HIDX* hix) {
    KV_ASSERT(hix->id==ID_HIDX);
    if (hix->cBuffer++ > 0)
        return true;

    const uint32_t num = hix->pArea->dwNumMsg;
    const uint32_t segs = num / SEG_RECS + 1;
    KvIo& io = io_of(hix);
    int64_t length = io.length(KVJ_INDEX);
    size_t bytes = size_t(segs) * sizeof(IdxSeg);
    if (bytes > MAX_BLOCK) {
        hix->cBuffer = 0;
        last_error = ERR_NO_MEMORY;
        return false;
    }
    // The file must hold every record the count promises before any of it is
    // trusted.
    if (length < 0 || uint64_t(length) / REC < num) {
        hix->cBuffer = 0;
        last_error = ERR_BAD_FILE;
        return false;
    }
    hix->dwFileRecs = uint64_t(length) / REC > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(uint64_t(length) / REC);
    hix->pSeg = static_cast<IdxSeg*>(mem_alloc(uint16_t(bytes)));
    if (!hix->pSeg) {
        hix->cBuffer = 0;
        last_error = ERR_NO_MEMORY;
        return false;
    }

    // The segments are laid out now and read when first needed.
    uint32_t remaining = num;
    uint64_t pos = 0;
    hix->cSeg = 0;
    for (uint32_t i = 0; i < segs; i++) {
        uint32_t cap = remaining + IDX_GROW_RECS < SEG_RECS ? remaining + IDX_GROW_RECS : SEG_RECS;
        uint32_t n = remaining < SEG_RECS ? remaining : SEG_RECS;
        hix->pSeg[hix->cSeg++] = IdxSeg{n, cap, nullptr, pos};
        remaining -= n;
        pos += uint64_t(n) * REC;
    }
    return true;
}

bool idx_end_buffer(HIDX* hix) {
    KV_ASSERT(hix->id==ID_HIDX);
    if (hix->cBuffer == 0)
        return false;
    if (--hix->cBuffer > 0)
        return true;

    bool ok = true;
    if (hix->lDeltaLo != -1 && hix->lDeltaHi != -1) {
        const uint32_t lo = uint32_t(hix->lDeltaLo);
        const uint32_t hi = uint32_t(hix->lDeltaHi);
        // Every segment written back is read first, before the file changes
        // under the unread ones (deletions move later records down).
        uint32_t seg_first = 1;
        for (uint16_t i = 0; ok && i < hix->cSeg; i++) {
            IdxSeg& seg = hix->pSeg[i];
            if (seg.dwUsed > 0 && seg_first <= hi && seg_first + seg.dwUsed - 1 >= lo)
                ok = load_segment(hix, seg);
            seg_first += seg.dwUsed;
        }
        KvIo& io = io_of(hix);
        uint64_t length = uint64_t(hix->pArea->dwNumMsg) * REC;
        // A file longer than any base's index is damage: its tail is left
        // alone, since cutting it would journal every byte of it.
        int64_t now = io.length(KVJ_INDEX);
        bool cut = now >= 0 && index_length_sound(uint64_t(now), 0);
        if (length > 0xFFFFFFFFu)
            ok = io.fail(ERR_NO_DISK);
        ok = ok && (!cut || io.set_length(KVJ_INDEX, length));
        uint32_t first = 1;
        for (uint16_t i = 0; ok && i < hix->cSeg; i++) {
            const IdxSeg* pss = &hix->pSeg[i];
            uint32_t last = first + pss->dwUsed - 1;
            if (pss->dwUsed > 0 && first <= hi && last >= lo) {
                uint32_t from = lo > first ? lo : first;
                uint32_t to = hi < last ? hi : last;
                uint32_t bytes = (to - from + 1) * REC;
                ok = io.write(KVJ_INDEX, uint64_t(from - 1) * REC, pss->pRecs + (from - first) * REC, bytes);
            }
            first += pss->dwUsed;
        }
        hix->lDeltaLo = hix->lDeltaHi = -1;
    }
    release_segments(hix);
    return ok;
}

uint32_t idx_size(HIDX* hix) {
    KV_ASSERT(hix->id==ID_HIDX);
    if (hix->cBuffer > 0)
        return records_in_memory(hix) * REC;
    int64_t length = io_of(hix).length(KVJ_INDEX);
    if (length < 0)
        return 0;
    return length > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(length);
}

bool idx_get_record(HIDX* hix, uint32_t n, KvIndexRec& rec) {
    KV_ASSERT(hix->id==ID_HIDX);
    if (hix->cBuffer > 0) {
        IdxSeg* seg;
        uint32_t pos;
        if (!find_record(hix, n, seg, pos) || !load_segment(hix, *seg))
            return false;
        decode_index_rec(seg->pRecs + pos * REC, rec);
        return true;
    }
    uint8_t raw[REC];
    errno = 0;
    if (n == 0 || io_of(hix).read(KVJ_INDEX, uint64_t(n - 1) * REC, raw, REC) != int64_t(REC)) {
        set_os_failure(errno, ERR_BAD_FILE);
        return false;
    }
    decode_index_rec(raw, rec);
    return true;
}

bool idx_put_record(HIDX* hix, uint32_t n, const KvIndexRec& rec) {
    KV_ASSERT(hix->id==ID_HIDX);
    uint8_t raw[REC];
    encode_index_rec(rec, raw);
    if (hix->cBuffer == 0) {
        if (n == 0) {
            last_error = ERR_BAD_ARG;
            return false;
        }
        return io_of(hix).write(KVJ_INDEX, uint64_t(n - 1) * REC, raw, REC);
    }
    IdxSeg* seg;
    uint32_t pos;
    if (find_record(hix, n, seg, pos)) {
        if (!load_segment(hix, *seg))
            return false;
        std::memcpy(seg->pRecs + pos * REC, raw, REC);
    } else if (n == hix->pArea->dwNumMsg + 1 && n == records_in_memory(hix) + 1) {
        if (!add_at_end(hix, raw))
            return false;
    } else {
        return false;
    }
    note_changed(hix, int32_t(n), int32_t(n));
    return true;
}

bool idx_remove_record(HIDX* hix, uint32_t n, const KvFrame& removed, bool note) {
    KV_ASSERT(hix->id==ID_HIDX);
    if (hix->cBuffer > 0) {
        IdxSeg* seg;
        uint32_t pos;
        if (!find_record(hix, n, seg, pos) || !load_segment(hix, *seg))
            return false;
        // The blank that keeps the record count goes in first, so a failure
        // to make room for it leaves the index as it was.
        uint8_t blank[REC];
        encode_index_rec(blank_index_rec(), blank);
        if (!add_at_end(hix, blank))
            return false;
        find_record(hix, n, seg, pos);
        // Every record from n to the blank just added moves: their originals
        // can be journaled from the file in the background rather than
        // copied at the end. Nothing past them is touched.
        io_of(hix).will_rewrite(KVJ_INDEX, uint64_t(n - 1) * REC, uint64_t(records_in_memory(hix)) * REC);
        std::memmove(seg->pRecs + pos * REC, seg->pRecs + (pos + 1) * REC, size_t(seg->dwUsed - pos - 1) * REC);
        seg->dwUsed--;
        note_changed(hix, int32_t(n), int32_t(records_in_memory(hix)));
    } else if (n == 0 || !remove_in_file(hix, n)) {
        if (n == 0)
            last_error = ERR_BAD_FILE;
        return false;
    }
    return note ? note_msg_removed(hix->pArea, n, removed) : true;
}
