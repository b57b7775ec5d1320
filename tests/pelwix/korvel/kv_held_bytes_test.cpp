// The memory of a session's held writes: pieces that never overlap and keep
// their bytes, growth that copies an extent a bounded number of times, and
// a failed allocation that leaves everything as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "pelwix/korvel/kv_held_bytes.h"
#include "pelwix/sys_fault.h"

namespace {

// Fills a piece with bytes that tell it from every other piece.
void fill(const KvHeldBytes& b, uint32_t tag) {
    for (size_t i = 0; i < b.size; i++) b.data[i] = uint8_t(tag * 131 + i * 7);
}

bool holds(const KvHeldBytes& b, uint32_t tag) {
    for (size_t i = 0; i < b.size; i++)
        if (b.data[i] != uint8_t(tag * 131 + i * 7)) return false;
    return true;
}

// Pieces of random sizes (some larger than a block), grown now and then
// while other pieces are taken in between, as a deleting scan grows the
// extent around a run of deletions while the index gets pieces of its own:
// every piece keeps its bytes, over two rounds with a clear() between.
TEST(KvByteArena, PiecesKeepTheirBytesWhileOthersAreTakenAndGrown) {
    std::mt19937 rng(7);
    KvByteArena arena;
    for (int round = 0; round < 2; round++) {
        std::vector<KvHeldBytes> pieces;
        for (uint32_t i = 0; i < 3000; i++) {
            if (!pieces.empty() && rng() % 3 == 0) {
                size_t pick = rng() % pieces.size();
                KvHeldBytes& b = pieces[pick];
                const size_t old = b.size;
                arena.grow(b, old + 1 + rng() % 700);
                // The old bytes came along; the new ones are the caller's to fill.
                for (size_t k = 0; k < old; k++) ASSERT_EQ(b.data[k], uint8_t(pick * 131 + k * 7));
                fill(b, uint32_t(pick));
                continue;
            }
            size_t n = rng() % 50 == 0 ? KvByteArena::BLOCK + rng() % 5000 : 1 + rng() % 3000;
            pieces.push_back(arena.take(n));
            ASSERT_EQ(pieces.back().size, n);
            fill(pieces.back(), uint32_t(pieces.size() - 1));
        }
        for (size_t i = 0; i < pieces.size(); i++) ASSERT_TRUE(holds(pieces[i], uint32_t(i))) << "piece " << i;
        arena.clear();
    }
}

// An extent grown a few bytes at a time, with another piece taken after each
// step so that it can never grow in place: it moves a number of times that
// grows with the log of its size, not with the number of steps.
TEST(KvByteArena, AnExtentGrownByLittleStepsMovesSeldom) {
    KvByteArena arena;
    KvHeldBytes extent = arena.take(28);
    fill(extent, 1);
    int moves = 0;
    for (int step = 0; step < 20000; step++) {
        const uint8_t* before = extent.data;
        arena.grow(extent, extent.size + 300);
        if (extent.data != before) moves++;
        arena.take(12);  // an index record's piece
    }
    EXPECT_EQ(extent.size, 28u + 20000u * 300u);
    EXPECT_LE(moves, 25);
    extent.size = 28;
    EXPECT_TRUE(holds(extent, 1));

    // The piece taken last grows where it lies.
    KvHeldBytes last = arena.take(100);
    const uint8_t* at = last.data;
    arena.grow(last, 1000);
    EXPECT_EQ(last.data, at);
    EXPECT_EQ(last.size, 1000u);
}

// No memory for a new block: take() and grow() throw and change nothing;
// the arena works again once memory can be had.
TEST(KvByteArena, NoMemoryForABlockChangesNothing) {
    KvByteArena arena;
    KvHeldBytes small = arena.take(100);
    fill(small, 3);
    sys_fault_fail(1, ENOMEM, SYS_OP_ALLOC);
    EXPECT_THROW(arena.take(KvByteArena::BLOCK), std::bad_alloc);
    arena.take(1);  // the piece taken last is no longer `small`
    const KvHeldBytes before = small;
    sys_fault_fail(1, ENOMEM, SYS_OP_ALLOC);
    EXPECT_THROW(arena.grow(small, 2 * KvByteArena::BLOCK), std::bad_alloc);
    sys_fault_fail(0, 0);
    EXPECT_EQ(small.data, before.data);
    EXPECT_EQ(small.size, before.size);
    EXPECT_TRUE(holds(small, 3));
    KvHeldBytes big = arena.take(KvByteArena::BLOCK + 1);
    fill(big, 4);
    EXPECT_TRUE(holds(big, 4));
    EXPECT_TRUE(holds(small, 3));
}

}  // namespace
