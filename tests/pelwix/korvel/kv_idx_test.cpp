// The Korvel index: record format, kv_hash, and both modes of HIDX with the
// segment layout, additions, removals and the write-back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pelwix/drivers.h"
#include "pelwix/korvel/korvel.h"
#include "pelwix/sys_fault.h"
#include "testutil/kv_fixture.h"

namespace {

TEST(KvIndexRecord, BytesArePinned) {
    uint8_t raw[KV_INDEX_REC_SIZE];
    encode_index_rec(KvIndexRec{0x01020304, 0x0A0B0C0D, 0x80000001}, raw);
    const uint8_t want[] = {4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 1, 0, 0, 0x80};
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 12), std::vector<uint8_t>(want, want + 12));
    encode_index_rec(blank_index_rec(), raw);
    const uint8_t blank[] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 12), std::vector<uint8_t>(blank, blank + 12));
}

TEST(KvHash, KnownValues) {
    struct {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"abc", 0x00006783},
        {"ABC", 0x00006783},
        {"aBc", 0x00006783},
        {"", 0},
        {"abcdef", 0x06789AB6},   // no folding yet
        {"abcdefg", 0x6789ABE7},  // top bits copied into bits 4-7 at the seventh letter
        {"Sysop Name", 0x2628F8B5},
        {"\x80\xFE", 0x000008FE},  // high bytes count as 128..254
        {"a\xFF" "b", 0x00006152},  // 0xFF subtracts one
    };
    for (auto c : cases) EXPECT_EQ(kv_hash(c.text), c.hash) << c.text;
    EXPECT_EQ(kv_hash("SYSOP NAME"), kv_hash("sysop name"));
}

KvIndexRec rec_for(uint32_t n) { return KvIndexRec{1000 + n, n, 0x100 + n}; }

class KvIdxTest : public KvTest {
protected:
    // A base whose index holds `count` records (no frames: the index alone is
    // exercised), plus `extra` records beyond the count. The base is opened
    // and its lock taken: changes reach the files at commit().
    HIDX* open_with(uint32_t count, uint32_t extra = 0) {
        KvBaseBuilder b;
        b.base().dwNumMsg = b.base().dwHighMsg = count;
        b.base().uidNext = count + 1;
        for (uint32_t n = 1; n <= count + extra; n++) b.index().push_back(rec_for(n));
        b.write(base_path());
        area = kv_open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        EXPECT_NE(area, nullptr);
        EXPECT_TRUE(area && base_lock(area));
        return area ? kvd_of(area)->hix : nullptr;
    }
    // Ends the lock session (the files now hold its changes) and starts the next.
    void commit() {
        ASSERT_TRUE(base_unlock(area));
        ASSERT_TRUE(base_lock(area));
    }
    void close() {
        EXPECT_TRUE(base_unlock(area));
        EXPECT_EQ(close_area(area), 0);
    }
    // The index file's length as the session sees it.
    int64_t session_index_size() const { return kv_io(area).length(KVJ_INDEX); }
    std::string index_file() const { return base_path() + ".kvi"; }
    uint64_t index_size() const { return std::filesystem::file_size(index_file()); }
    // Adds a record as the creation of a message does: store, then count it.
    bool add(HIDX* hix, const KvIndexRec& rec) {
        if (!idx_put_record(hix, area->dwNumMsg + 1, rec)) return false;
        area->dwNumMsg++;
        area->dwHighMsg++;
        return true;
    }
    void expect_file_records(uint32_t count) {
        auto recs = kv_read_index(base_path());
        ASSERT_GE(recs.size(), count);
        for (uint32_t n = 1; n <= count; n++) {
            ASSERT_EQ(recs[n - 1].foFrame, rec_for(n).foFrame) << n;
            ASSERT_EQ(recs[n - 1].uidMsg, n) << n;
        }
    }

    AreaHandle* area = nullptr;
};

TEST_F(KvIdxTest, BufferingLaysOutSegments) {
    struct Seg {
        uint32_t used, max;
    };
    struct {
        uint32_t count;
        std::vector<Seg> segs;
    } cases[] = {
        {0, {{0, 16}}},
        {1, {{1, 17}}},
        {2714, {{2714, 2730}}},
        {2729, {{2729, 2730}}},
        {2730, {{2730, 2730}, {0, 16}}},
        {2731, {{2730, 2730}, {1, 17}}},
        {5460, {{2730, 2730}, {2730, 2730}, {0, 16}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.count);
        HIDX* hix = open_with(c.count);
        ASSERT_TRUE(idx_begin_buffer(hix));
        ASSERT_EQ(hix->cSeg, c.segs.size());
        for (size_t i = 0; i < c.segs.size(); i++) {
            EXPECT_EQ(hix->pSeg[i].dwUsed, c.segs[i].used) << i;
            EXPECT_EQ(hix->pSeg[i].dwMax, c.segs[i].max) << i;
        }
        EXPECT_EQ(idx_size(hix), c.count * 12);
        for (uint32_t n : {1u, c.count / 2 + 1, c.count}) {
            KvIndexRec r{};
            if (n < 1 || n > c.count) continue;
            ASSERT_TRUE(idx_get_record(hix, n, r)) << n;
            EXPECT_EQ(r.uidMsg, n);
            EXPECT_EQ(r.foFrame, 1000 + n);
            EXPECT_EQ(r.dwHash, 0x100 + n);
        }
        KvIndexRec r{};
        last_error = ERR_NONE;
        EXPECT_FALSE(idx_get_record(hix, 0, r));
        EXPECT_FALSE(idx_get_record(hix, c.count + 1, r));
        EXPECT_EQ(last_error, ERR_NONE);
        ASSERT_TRUE(idx_end_buffer(hix));
        EXPECT_EQ(hix->cSeg, 0);
        close();
    }
}

TEST_F(KvIdxTest, SegmentsAreReadWhenFirstNeeded) {
    HIDX* hix = open_with(9000);  // four segments
    ASSERT_TRUE(idx_begin_buffer(hix));
    ASSERT_EQ(hix->cSeg, 4);
    for (uint16_t i = 0; i < hix->cSeg; i++) EXPECT_EQ(hix->pSeg[i].pRecs, nullptr) << i;
    KvIndexRec r{};
    ASSERT_TRUE(idx_get_record(hix, 5999, r));
    EXPECT_EQ(r.uidMsg, 5999u);
    EXPECT_EQ(hix->pSeg[0].pRecs, nullptr);
    EXPECT_EQ(hix->pSeg[1].pRecs, nullptr);
    EXPECT_NE(hix->pSeg[2].pRecs, nullptr);
    EXPECT_EQ(hix->pSeg[3].pRecs, nullptr);
    // A read the system fails is the lookup's failure, with its reason; the
    // segment is read again at the next lookup.
    sys_fault_fail(1, EIO, SYS_OP_READ);
    EXPECT_FALSE(idx_get_record(hix, 1, r));
    EXPECT_EQ(last_error, ERR_IO);
    EXPECT_EQ(hix->pSeg[0].pRecs, nullptr);
    sys_fault_fail(0, 0);
    ASSERT_TRUE(idx_get_record(hix, 1, r));
    EXPECT_EQ(r.uidMsg, 1u);
    EXPECT_EQ(r.foFrame, 1001u);
    // A removal in the first segment moves every later record down, also
    // those of the second segment, which was never read: the write-back
    // reads it before the file changes.
    KvFrame unused{};
    ASSERT_TRUE(idx_remove_record(hix, 10, unused, false));
    EXPECT_EQ(hix->pSeg[1].pRecs, nullptr);
    area->dwNumMsg = area->dwHighMsg = 8999;
    ASSERT_TRUE(idx_end_buffer(hix));
    commit();
    auto recs = kv_read_index(base_path());
    ASSERT_EQ(recs.size(), 9000u);
    for (uint32_t n = 1; n <= 8999; n++) ASSERT_EQ(recs[n - 1].uidMsg, n < 10 ? n : n + 1) << n;
    EXPECT_EQ(recs[8999].uidMsg, 0xFFFFFFFFu);
    close();
}

TEST_F(KvIdxTest, ShortIndexFileCannotBeBuffered) {
    HIDX* hix = open_with(5);
    std::filesystem::resize_file(index_file(), 5 * 12 - 1);
    commit();  // a new session sees the file as it is now
    EXPECT_FALSE(idx_begin_buffer(hix));
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    EXPECT_EQ(hix->cBuffer, 0);
    EXPECT_EQ(hix->cSeg, 0);
    EXPECT_FALSE(idx_end_buffer(hix));
    // A ragged tail beyond the count is fine.
    std::filesystem::resize_file(index_file(), 5 * 12 + 7);
    commit();
    EXPECT_TRUE(idx_begin_buffer(hix));
    EXPECT_TRUE(idx_end_buffer(hix));
}

TEST_F(KvIdxTest, FirstRecordOfAnEmptyBase) {
    HIDX* hix = open_with(0);
    ASSERT_TRUE(idx_begin_buffer(hix));
    ASSERT_TRUE(add(hix, rec_for(1)));
    ASSERT_TRUE(idx_end_buffer(hix));
    commit();
    EXPECT_EQ(index_size(), 12u);
    expect_file_records(1);
}

TEST_F(KvIdxTest, AddingGrowsSegmentsAndKeepsAFileReserve) {
    HIDX* hix = open_with(2720);
    ASSERT_TRUE(idx_begin_buffer(hix));
    ASSERT_TRUE(add(hix, rec_for(2721)));
    EXPECT_EQ(session_index_size(), 2720 * 12);  // the file still had room for the count
    ASSERT_TRUE(add(hix, rec_for(2722)));
    EXPECT_EQ(session_index_size(), (2721 + 64) * 12);  // now extended ahead of the count
    for (uint32_t n = 2723; n <= 2770; n++) ASSERT_TRUE(add(hix, rec_for(n)));
    ASSERT_EQ(hix->cSeg, 2);
    EXPECT_EQ(hix->pSeg[0].dwUsed, 2730u);
    EXPECT_EQ(hix->pSeg[0].dwMax, 2730u);
    EXPECT_EQ(hix->pSeg[1].dwUsed, 40u);
    EXPECT_EQ(hix->pSeg[1].dwMax, 64u);  // grown from 16 by doubling
    EXPECT_EQ(hix->lDeltaLo, 2721);
    EXPECT_EQ(hix->lDeltaHi, 2770);

    // Only a record one past the count can be added.
    auto before = idx_size(hix);
    EXPECT_FALSE(idx_put_record(hix, area->dwNumMsg + 2, rec_for(1)));
    EXPECT_EQ(idx_size(hix), before);
    EXPECT_EQ(hix->lDeltaHi, 2770);

    ASSERT_TRUE(idx_end_buffer(hix));
    commit();
    EXPECT_EQ(index_size(), 2770u * 12);  // cut back to the count
    expect_file_records(2770);
}

TEST_F(KvIdxTest, BufferedRemovalWritesThroughTheEnd) {
    HIDX* hix = open_with(3);
    ASSERT_TRUE(idx_begin_buffer(hix));
    KvFrame unused{};
    ASSERT_TRUE(idx_remove_record(hix, 1, unused, false));
    area->dwNumMsg = area->dwHighMsg = 2;
    ASSERT_TRUE(idx_end_buffer(hix));
    commit();
    auto recs = kv_read_index(base_path());
    ASSERT_EQ(recs.size(), 3u);  // two records and the blank that follows them
    EXPECT_EQ(recs[0].uidMsg, 2u);
    EXPECT_EQ(recs[1].uidMsg, 3u);
    EXPECT_EQ(recs[2].foFrame, 0u);
    EXPECT_EQ(recs[2].uidMsg, 0xFFFFFFFFu);
    EXPECT_EQ(recs[2].dwHash, 0xFFFFFFFFu);
}

TEST_F(KvIdxTest, WriteBackStartsAtTheFirstChangedRecord) {
    HIDX* hix = open_with(6000);
    ASSERT_TRUE(idx_begin_buffer(hix));
    // Records before the change are not rewritten: mark them in the file.
    {
        std::fstream f(index_file(), std::ios::in | std::ios::out | std::ios::binary);
        std::string marks(99 * 12, 'M');
        f.write(marks.data(), std::streamsize(marks.size()));
    }
    KvFrame unused{};
    ASSERT_TRUE(idx_remove_record(hix, 100, unused, false));  // segment 0
    ASSERT_TRUE(idx_remove_record(hix, 5000, unused, false));  // segment 1
    area->dwNumMsg = area->dwHighMsg = 5998;
    EXPECT_EQ(hix->pSeg[0].dwUsed, 2729u);
    EXPECT_EQ(hix->pSeg[1].dwUsed, 2729u);
    ASSERT_TRUE(idx_end_buffer(hix));
    commit();

    auto bytes = kv_read_bytes(index_file());
    ASSERT_EQ(bytes.size(), 6000u * 12);
    EXPECT_EQ(bytes[0], 'M');
    EXPECT_EQ(bytes[99 * 12 - 1], 'M');
    auto recs = kv_read_index(base_path());
    for (uint32_t n = 100; n <= 5998; n++) {
        uint32_t old = n < 5000 ? n + 1 : n + 2;
        ASSERT_EQ(recs[n - 1].uidMsg, old) << n;
    }
    EXPECT_EQ(recs[5998].uidMsg, 0xFFFFFFFFu);
    EXPECT_EQ(recs[5999].uidMsg, 0xFFFFFFFFu);
}

TEST_F(KvIdxTest, UnchangedBufferLeavesTheFileAlone) {
    HIDX* hix = open_with(10, 5);
    auto before = kv_read_bytes(index_file());
    ASSERT_TRUE(idx_begin_buffer(hix));
    ASSERT_TRUE(idx_begin_buffer(hix));  // nested: only counts
    EXPECT_EQ(hix->cBuffer, 2);
    ASSERT_TRUE(idx_end_buffer(hix));
    EXPECT_EQ(hix->cSeg, 1);
    ASSERT_TRUE(idx_end_buffer(hix));
    commit();
    EXPECT_EQ(kv_read_bytes(index_file()), before);
}

TEST_F(KvIdxTest, UnbufferedRemovalMovesRecordsInTheFile) {
    for (uint32_t count : {3u, 2000u}) {  // the larger one needs several 8 KB moves
        SCOPED_TRACE(count);
        HIDX* hix = open_with(count);
        KvFrame unused{};
        ASSERT_TRUE(idx_remove_record(hix, 2, unused, false));
        commit();
        auto recs = kv_read_index(base_path());
        ASSERT_EQ(recs.size(), count);  // the file keeps its length
        EXPECT_EQ(recs[0].uidMsg, 1u);
        for (uint32_t n = 2; n < count; n++) ASSERT_EQ(recs[n - 1].uidMsg, n + 1) << n;
        EXPECT_EQ(recs[count - 1].foFrame, 0u);
        EXPECT_EQ(recs[count - 1].uidMsg, 0xFFFFFFFFu);
        close();
    }
    // Removing the last record only blanks it.
    HIDX* hix = open_with(3);
    KvFrame unused{};
    ASSERT_TRUE(idx_remove_record(hix, 3, unused, false));
    commit();
    auto recs = kv_read_index(base_path());
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].uidMsg, 2u);
    EXPECT_EQ(recs[2].uidMsg, 0xFFFFFFFFu);
    // A record past the end of the file is not there to remove.
    EXPECT_FALSE(idx_remove_record(hix, 5, unused, false));
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    commit();
    EXPECT_EQ(kv_read_index(base_path()).size(), 3u);
}

TEST_F(KvIdxTest, UnbufferedRecordsGoStraightToTheFile) {
    HIDX* hix = open_with(3);
    KvIndexRec r{};
    ASSERT_TRUE(idx_get_record(hix, 2, r));
    EXPECT_EQ(r.uidMsg, 2u);
    ASSERT_TRUE(idx_put_record(hix, 2, KvIndexRec{5, 6, 7}));
    ASSERT_TRUE(idx_put_record(hix, 4, KvIndexRec{8, 9, 10}));  // one past the end extends the file
    commit();
    auto recs = kv_read_index(base_path());
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[1].uidMsg, 6u);
    EXPECT_EQ(recs[3].dwHash, 10u);
    EXPECT_EQ(idx_size(hix), 48u);
    EXPECT_FALSE(idx_get_record(hix, 5, r));
    EXPECT_EQ(last_error, ERR_BAD_FILE);
}

TEST_F(KvIdxTest, FreeWritesBackWhatIsStillBuffered) {
    HIDX* hix = open_with(4);
    ASSERT_TRUE(idx_begin_buffer(hix));
    ASSERT_TRUE(idx_begin_buffer(hix));
    ASSERT_TRUE(idx_put_record(hix, 3, KvIndexRec{1, 2, 3}));
    kvd_of(area)->hix = nullptr;
    ASSERT_TRUE(idx_free(hix));
    commit();
    EXPECT_EQ(kv_read_index(base_path())[2].dwHash, 3u);
    kvd_of(area)->hix = idx_create(area);  // so the area can still be closed
}

TEST_F(KvIdxTest, DamagedObjectStopsTheProcess) {
    HIDX* hix = open_with(1);
    hix->id = 0x1234;
    KvIndexRec r{};
    EXPECT_DEATH(idx_get_record(hix, 1, r), "Assertion failed: hix->id==ID_HIDX, file kv_idx, line [0-9]+");
    hix->id = ID_HIDX;
}

}  // namespace
