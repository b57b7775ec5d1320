// Korvel frames: the 28-byte header, verified reads and writes, the free
// chain, finding a message's frame and the bookkeeping after a removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pelwix/drivers.h"
#include "pelwix/korvel/korvel.h"
#include "testutil/kv_fixture.h"

namespace {

// Works upwards from the byte layout of a single header to whole deletions on damaged bases.
// KvFrameTest writes a base with a builder and opens it; the offsets the builder recorded are the
// expected values, and separate reads of the file show what reached the disk. Freeing and removal
// run between exclusive_begin and exclusive_end. The cursor (dwCurMsg with foCur, foPrev and
// foNext) and the anchors are state of the open area that lookups use and removals must keep in
// step with the chain.
TEST(KvFrameCodec, FrameHeaderBytesArePinned) {
    KvFrame f{FRAME_ID, 0x11223344, 0x55667788, 0x000001F4, 0x00000140, 0x00000010, FRAME_UPDATE, 0xBEEF};
    uint8_t raw[KV_FRAME_SIZE];
    encode_frame(f, raw);
    // Fields are stored low byte first and without padding: cbFrame 0x1F4 (500) at offset 12
    // becomes F4 01 00 00, and the 16-bit type at offset 24 becomes 03 00. Six 4-byte and two
    // 2-byte fields make 28.
    const uint8_t want[KV_FRAME_SIZE] = {0x4B, 0x44, 0xAE, 0xAF, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77,
                                         0x66, 0x55, 0xF4, 0x01, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00,
                                         0x10, 0x00, 0x00, 0x00, 0x03, 0x00, 0xEF, 0xBE};
    // The vectors make this a comparison of contents; two bare arrays would be compared by
    // address.
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + KV_FRAME_SIZE), std::vector<uint8_t>(want, want + KV_FRAME_SIZE));
    KvFrame back{};
    // Decodes the handwritten bytes, not the encoder's output, so matching mistakes in both
    // directions cannot cancel out.
    decode_frame(want, back);
    EXPECT_EQ(back.foNextFrame, 0x11223344u);
    EXPECT_EQ(back.foPrevFrame, 0x55667788u);
    EXPECT_EQ(back.cbFrame, 500u);
    EXPECT_EQ(back.cbMsg, 320u);
    EXPECT_EQ(back.cbCtrl, 16u);
    EXPECT_EQ(back.wFrameType, FRAME_UPDATE);
    EXPECT_EQ(back.wFrameReserved, 0xBEEF);
}

class KvFrameTest : public KvTest {
protected:
    // A base of `count` messages, opened.
    AreaHandle* open_with(int count) {
        for (int i = 1; i <= count; i++)
            builder.add_msg("from", "to", "subject " + std::to_string(i), "body " + std::to_string(i));
        builder.write(base_path());
        AreaHandle* area = kv_open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        // Fatal gtest assertions need a function returning void, so this one only records the
        // failure and the caller still receives the null area.
        EXPECT_NE(area, nullptr);
        return area;
    }
    // Message numbers start at 1 and the vector at 0, so msgno must be at least 1. The offsets are
    // those written at the start; after a removal they still go by the original numbers.
    uint32_t fo(int msgno) const { return builder.msg_frames()[size_t(msgno - 1)]; }

    KvBaseBuilder builder;
};

TEST_F(KvFrameTest, ReadFrameChecksOffsetAndId) {
    AreaHandle* area = open_with(2);
    KvFrame f{};
    ASSERT_TRUE(read_frame(area, fo(2), f));
    EXPECT_EQ(f.foPrevFrame, fo(1));
    EXPECT_EQ(f.wFrameType, FRAME_MSG);

    // 0 and 255 fall inside the 256-byte header and the other two have the top bit set. Such
    // offsets are bad arguments, while a plausible offset without a valid frame is a bad file.
    for (uint32_t bad : {0u, 255u, 0x80000000u, 0xFFFFFFFFu}) {
        last_error = ERR_NONE;
        EXPECT_FALSE(read_frame(area, bad, f)) << bad;
        EXPECT_EQ(last_error, ERR_BAD_ARG) << bad;
        EXPECT_FALSE(write_frame(area, bad, f)) << bad;
        EXPECT_EQ(last_error, ERR_BAD_ARG) << bad;
    }
    EXPECT_FALSE(read_frame(area, kvd_of(area)->foEnd, f));
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    // Inside the file but not at a frame: the id does not match.
    EXPECT_FALSE(read_frame(area, fo(1) + 4, f));
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    // foEnd beyond the end of the file: the read comes up short.
    kvd_of(area)->foEnd += 1000;
    // This offset is below the raised limit but 990 bytes past the previous one.
    EXPECT_FALSE(read_frame(area, kvd_of(area)->foEnd - 10, f));
    EXPECT_EQ(last_error, ERR_BAD_FILE);
}

TEST_F(KvFrameTest, WriteFrameAtBadOffsetLeavesTheFileAlone) {
    AreaHandle* area = open_with(1);
    auto before = kv_read_bytes(base_path() + ".kvd");
    KvFrame f{FRAME_ID, 0, 0, 10, 0, 0, FRAME_FREE, 0};
    // A 28-byte write at 255 would cover the last header byte and run into the first frame, hence
    // the comparison of the whole file.
    EXPECT_FALSE(write_frame(area, 255, f));
    EXPECT_EQ(kv_read_bytes(base_path() + ".kvd"), before);
}

TEST_F(KvFrameTest, LinkChangesRewriteOneLink) {
    AreaHandle* area = open_with(3);
    // These two links lead the chain past message 2 in both directions, as its deletion would.
    ASSERT_TRUE(set_next_link(area, fo(1), fo(3)));
    ASSERT_TRUE(set_prev_link(area, fo(3), fo(1)));
    KvFrame f1 = kv_read_frame(base_path(), fo(1));
    KvFrame f3 = kv_read_frame(base_path(), fo(3));
    EXPECT_EQ(f1.foNextFrame, fo(3));
    EXPECT_EQ(f1.foPrevFrame, NULL_FRAME);
    // The builder still holds the header as first written, which shows that the link change kept
    // the other fields.
    EXPECT_EQ(f1.cbMsg, builder.frame(fo(1)).cbMsg);
    EXPECT_EQ(f3.foPrevFrame, fo(1));
    EXPECT_EQ(f3.foNextFrame, NULL_FRAME);
    // A link change on a damaged frame changes nothing.
    auto before = kv_read_bytes(base_path() + ".kvd");
    EXPECT_FALSE(set_next_link(area, fo(2) + 1, 0));
    EXPECT_EQ(kv_read_bytes(base_path() + ".kvd"), before);
}

TEST_F(KvFrameTest, FreedFramesJoinTheTailOfTheFreeChain) {
    AreaHandle* area = open_with(3);
    Kvd* kvd = kvd_of(area);
    KvFrame h1 = builder.frame(fo(1));
    KvFrame h3 = builder.frame(fo(3));
    // Set only in memory, so finding 0x1234 in the file later proves that free_frame writes from
    // the header it is given.
    h1.wFrameReserved = 0x1234;

    ASSERT_TRUE(exclusive_begin(area));
    // With the free chain empty, the first freed frame becomes both its head and its tail.
    ASSERT_TRUE(free_frame(area, fo(3), h3));
    EXPECT_EQ(kvd->foFree, fo(3));
    EXPECT_EQ(kvd->foLastFree, fo(3));
    KvFrame f = kv_read_frame(base_path(), fo(3));
    EXPECT_EQ(f.foNextFrame, NULL_FRAME);
    EXPECT_EQ(f.foPrevFrame, NULL_FRAME);

    // Message 1 lies earlier in the file but is freed second, so it goes behind message 3: the
    // chain follows the order of freeing, not the offsets.
    ASSERT_TRUE(free_frame(area, fo(1), h1));
    EXPECT_EQ(kvd->foFree, fo(3));
    EXPECT_EQ(kvd->foLastFree, fo(1));
    ASSERT_TRUE(exclusive_end(area));

    KvFrame first = kv_read_frame(base_path(), fo(3));
    KvFrame second = kv_read_frame(base_path(), fo(1));
    EXPECT_EQ(first.foNextFrame, fo(1));
    EXPECT_EQ(second.foPrevFrame, fo(3));
    EXPECT_EQ(second.foNextFrame, NULL_FRAME);
    EXPECT_EQ(second.dwFrameId, FRAME_ID);
    EXPECT_EQ(second.wFrameType, FRAME_FREE);
    // The frame keeps its capacity, while the lengths of its former contents are cleared.
    EXPECT_EQ(second.cbFrame, h1.cbFrame);
    EXPECT_EQ(second.wFrameReserved, 0x1234);
    EXPECT_EQ(second.cbMsg, 0u);
    EXPECT_EQ(second.cbCtrl, 0u);
    // The anchors reach the file with the header at the end of the section.
    KvBase base = kv_read_base(base_path());
    EXPECT_EQ(base.foFree, fo(3));
    EXPECT_EQ(base.foLastFree, fo(1));
}

TEST_F(KvFrameTest, FreeingOutsideAnExclusiveSectionStopsTheProcess) {
    AreaHandle* area = open_with(1);
    KvFrame h = builder.frame(fo(1));
    // The statement runs in a child process, so the area here is unchanged for the second check.
    EXPECT_DEATH(free_frame(area, fo(1), h), "Assertion failed: HKvd->fHaveExclusive, file kv_help, line [0-9]+");
    EXPECT_DEATH(note_msg_removed(area, 1, h), "Assertion failed: HKvd->fHaveExclusive, file kv_help");
}

TEST_F(KvFrameTest, FrameOfMsgUsesTheCursorThenTheIndex) {
    AreaHandle* area = open_with(5);
    Kvd* kvd = kvd_of(area);
    last_error = ERR_NONE;
    EXPECT_EQ(frame_of_msg(area, 1), fo(1));  // foNext of the starting position
    // Before any message is current, dwCurMsg is 0 too, so 0 must be refused and not taken for the
    // current message.
    EXPECT_EQ(frame_of_msg(area, 0), NULL_FRAME);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);

    // The cursor answers for the current message and its neighbours without the
    // index: give it values the index does not hold to prove it.
    area->dwCurMsg = 3;
    kvd->foCur = 1111;
    kvd->foPrev = 2222;
    kvd->foNext = 3333;
    EXPECT_EQ(frame_of_msg(area, 3), 1111u);
    EXPECT_EQ(frame_of_msg(area, 2), 2222u);
    EXPECT_EQ(frame_of_msg(area, 4), 3333u);
    // Messages 1 and 5 are two away from current message 3, out of the cursor's reach, so the true
    // offsets come from the index.
    EXPECT_EQ(frame_of_msg(area, 1), fo(1));
    EXPECT_EQ(frame_of_msg(area, 5), fo(5));
    EXPECT_EQ(frame_of_msg(area, 9), NULL_FRAME);  // past the index file
}

// Removes message n as a deletion does: unlink, drop the index record, note.
void remove_msg(AreaHandle* area, uint32_t n) {
    Kvd* kvd = kvd_of(area);
    KvIndexRec rec{};
    ASSERT_TRUE(idx_get_record(kvd->hix, n, rec));
    KvFrame h{};
    ASSERT_TRUE(read_frame(area, rec.foFrame, h));
    ASSERT_TRUE(exclusive_begin(area));
    // Removing 3 of 7 makes 2 point forward to 4 and 4 point back to 2. A null link means an end
    // of the chain, with no neighbour to change.
    if (h.foPrevFrame) {
        ASSERT_TRUE(set_next_link(area, h.foPrevFrame, h.foNextFrame));
    }
    if (h.foNextFrame) {
        ASSERT_TRUE(set_prev_link(area, h.foNextFrame, h.foPrevFrame));
    }
    // h still has the links read before the unlinking, so the old neighbours are known here.
    ASSERT_TRUE(idx_remove_record(kvd->hix, n, h, true));
    ASSERT_TRUE(exclusive_end(area));
}

// Puts the cursor on message n.
void set_cursor(AreaHandle* area, const KvBaseBuilder& b, uint32_t n) {
    Kvd* kvd = kvd_of(area);
    auto frames = b.msg_frames();
    area->dwCurMsg = n;
    // For n = 5 of 7 the cursor gets frames[4], frames[3] and frames[5]. n = 0 stands before the
    // first message, with just foNext set. n must not exceed the number of frames.
    kvd->foCur = n ? frames[n - 1] : NULL_FRAME;
    kvd->foPrev = n > 1 ? frames[n - 2] : NULL_FRAME;
    kvd->foNext = n < frames.size() ? frames[n] : NULL_FRAME;
}

// Frames stay where they are while numbers shift, so the expected frames are given by original
// number. When 3 goes under current 5, dwCurMsg drops to 4 but foCur is still the frame of
// original 5.
struct RemovalCase {
    const char* name;
    int count;        // messages in the base
    uint32_t cur;     // current message before
    uint32_t remove;  // message removed
    uint32_t cur_after;
    int foCur, foPrev, foNext;  // original message numbers of the cursor frames after; 0 = none
    int first, last;            // original numbers of the anchors after
};

TEST_F(KvFrameTest, RemovalMovesAnchorsCursorAndCounts) {
    // Removing the current message steps the cursor back: with 5 of 7 gone, 4 is current, 3
    // previous and 6 next. With message 1 gone while current, the cursor stands at 0, before the
    // new first message.
    const RemovalCase cases[] = {
        {"only message, current", 1, 1, 1, 0, 0, 0, 0, 0, 0},
        {"current 5 goes", 7, 5, 5, 4, 4, 3, 6, 1, 7},
        {"3 goes under current 5", 7, 5, 3, 4, 5, 4, 6, 1, 7},
        {"1 goes while current", 4, 1, 1, 0, 0, 0, 2, 2, 4},
        {"last goes, cursor before first", 4, 0, 4, 0, 0, 0, 1, 1, 3},
        {"next of current goes", 5, 2, 3, 2, 2, 1, 4, 1, 5},
        {"previous of current goes", 5, 3, 2, 2, 3, 1, 4, 1, 5},
        {"after the cursor's reach", 6, 2, 5, 2, 2, 1, 3, 1, 6},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // add_msg appends, so without a new builder the messages of earlier cases would remain and
        // shift what fo() returns.
        builder = KvBaseBuilder();
        AreaHandle* area = open_with(c.count);
        ASSERT_NE(area, nullptr);
        set_cursor(area, builder, c.cur);
        remove_msg(area, c.remove);
        Kvd* kvd = kvd_of(area);
        auto frame = [&](int n) { return n ? fo(n) : NULL_FRAME; };
        EXPECT_EQ(area->dwNumMsg, uint32_t(c.count - 1));
        EXPECT_EQ(area->dwHighMsg, uint32_t(c.count - 1));
        EXPECT_EQ(area->dwCurMsg, c.cur_after);
        EXPECT_EQ(kvd->foCur, frame(c.foCur));
        EXPECT_EQ(kvd->foPrev, frame(c.foPrev));
        EXPECT_EQ(kvd->foNext, frame(c.foNext));
        EXPECT_EQ(kvd->foFirst, frame(c.first));
        EXPECT_EQ(kvd->foLast, frame(c.last));
        // Read while the area is still open: the counts and anchors must be in the file without
        // waiting for the close.
        KvBase base = kv_read_base(base_path());
        EXPECT_EQ(base.dwNumMsg, uint32_t(c.count - 1));
        EXPECT_EQ(base.foFirst, frame(c.first));
        EXPECT_EQ(base.foLast, frame(c.last));
        EXPECT_EQ(close_area(area), 0);
    }
}

TEST_F(KvFrameTest, OpenModesAllowReadingOrWriting) {
    struct {
        MsgOpenMode mode;
        // The value 7 is outside the named modes and must permit neither access.
        bool read, write;
    } cases[] = {{OPEN_CREATE, false, true}, {OPEN_READ, true, false}, {OPEN_WRITE, false, true},
                 {OPEN_RW, true, true}, {MsgOpenMode(7), false, false}};
    for (auto c : cases) {
        KvMsg msg{};
        msg.wMode = c.mode;
        last_error = ERR_NONE;
        EXPECT_EQ(can_read(&msg), c.read) << int(c.mode);
        EXPECT_EQ(last_error, c.read ? ERR_NONE : ERR_ACCESS);
        last_error = ERR_NONE;
        EXPECT_EQ(can_write(&msg), c.write) << int(c.mode);
        EXPECT_EQ(last_error, c.write ? ERR_NONE : ERR_ACCESS);
    }
}

}  // namespace

namespace {

// Deletes every message the storage layer can still reach, the way a deletion
// does, on a base with random damage. Whatever the damage, the calls must
// fail cleanly: the sanitizer build turns any over-read or bad write into a
// failure.
TEST_F(KvFrameTest, RandomDamageNeverBreaksTheStorageLayer) {
    // The fixed seed repeats the same damage in each run, so a failing round can be reproduced.
    uint32_t seed = 2024;
    auto rnd = [&seed](uint32_t n) {
        // Unsigned overflow wraps by definition. The shift drops the low bits, which repeat after
        // short periods in such a generator. n must not be 0.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 150; round++) {
        builder = KvBaseBuilder();
        for (int i = 1; i <= 6; i++) builder.add_msg("from", "to", "s", std::string(rnd(50), 'x'));
        builder.add_free(40);
        builder.add_free(80);
        builder.write(base_path());
        // Damage: a few bytes of the frames, sometimes a header field, sometimes the index.
        auto bytes = kv_read_bytes(base_path() + ".kvd");
        for (int k = 0, hits = 1 + int(rnd(4)); k < hits; k++) {
            // About one hit in four lands in header bytes 104 to 123, the rest at 256 or later,
            // among the frames.
            size_t at = rnd(4) == 0 ? 104 + rnd(20) : 256 + rnd(uint32_t(bytes.size() - 256));
            bytes[at] = uint8_t(rnd(256));
        }
        auto idx = kv_read_bytes(base_path() + ".kvi");
        if (rnd(3) == 0) idx[rnd(uint32_t(idx.size()))] = uint8_t(rnd(256));
        // The new length is shorter than the old one and may be 0 or end inside a record.
        if (rnd(5) == 0) idx.resize(rnd(uint32_t(idx.size())));
        {
            // The temporary stream is closed at the end of the statement, so the bytes are in the
            // file before the area is opened.
            std::ofstream(base_path() + ".kvd", std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            std::ofstream(base_path() + ".kvi", std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(idx.data()), std::streamsize(idx.size()));
        }

        AreaHandle* area = kv_open_area(base_path().c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        // Refusing a damaged base is a valid outcome.
        if (!area) continue;
        bool locked = rnd(2) == 0 && lock_area(area) == 0;
        // n has no increment here because a deletion moves the next message down to number n. On
        // an undamaged base n stays 1 while dwNumMsg falls from 6 to 0. The limit of 10 bounds the
        // loop when a damaged count is huge.
        for (uint32_t n = 1; n <= area->dwNumMsg && n <= 10;) {
            uint32_t fo = frame_of_msg(area, n);
            KvFrame h{};
            if (fo == NULL_FRAME || !read_frame(area, fo, h)) {
                n++;
                continue;
            }
            ASSERT_TRUE(exclusive_begin(area) || last_error == ERR_BAD_FILE);
            // The calls below need the exclusive section; free_frame stops the process without it.
            if (!kvd_of(area)->fHaveExclusive) break;
            // The chain stops at the first failure. Freeing comes last, so a frame joins the free
            // chain only after the links and the index record were dealt with.
            bool ok = (h.foPrevFrame == NULL_FRAME || set_next_link(area, h.foPrevFrame, h.foNextFrame)) &&
                      (h.foNextFrame == NULL_FRAME || set_prev_link(area, h.foNextFrame, h.foPrevFrame)) &&
                      idx_remove_record(kvd_of(area)->hix, n, h, true) && free_frame(area, fo, h);
            // Runs after a failed deletion too, so that the next pass can begin a new section.
            exclusive_end(area);
            if (!ok) n++;
        }
        if (locked) unlock_area(area);
        EXPECT_EQ(close_area(area), 0);
    }
}

}  // namespace
