// Memory for the bytes of a Korvel session's held writes.
//
// A deleting scan holds thousands of small extents (the frame headers around
// each deleted message, with the bytes between), and a background batch hands
// them all back at once. Taking each from the heap costs a page fault per few
// extents on fresh memory and the allocator's sorting of freed blocks; here
// they are cut in order from large blocks (huge pages where the system offers
// them) and given back together by clear(), which keeps the blocks for the
// next batch. Not thread-safe: each arena has one user at a time (the
// session's held writes, or the batch a background writer reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// The bytes of one held extent: `size` bytes at `data`, in an arena, with
// room for `room` (>= size) before it has to move to grow.
struct KvHeldBytes {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t room = 0;
};

// Held writes of one file: disjoint extents keyed by start offset.
using KvExtents = std::map<uint64_t, KvHeldBytes>;

class KvByteArena {
public:
    KvByteArena() = default;
    ~KvByteArena() { release(); }
    KvByteArena(const KvByteArena&) = delete;
    KvByteArena& operator=(const KvByteArena&) = delete;

    // A piece of `n` bytes (uninitialised), valid until clear() or
    // release(). Throws std::bad_alloc when no memory can be had.
    KvHeldBytes take(size_t n);
    // Grows `bytes` to `size` bytes, keeping its content: within its room,
    // else in place when it is the piece taken last and its block has room,
    // else moved to a piece with room for twice as much (so that an extent
    // grown a little at a time is copied a bounded number of times). Throws
    // std::bad_alloc (`bytes` unchanged) when no memory can be had.
    void grow(KvHeldBytes& bytes, size_t size);
    // Gives back every piece taken; the blocks stay for later takes.
    void clear();
    // Gives the blocks back to the system too.
    void release();
    void swap(KvByteArena& other) noexcept;

    // Size of an ordinary block; a larger piece gets a block of its own size.
    static constexpr size_t BLOCK = size_t(2) << 20;

private:
    struct Block {
        uint8_t* mem;
        size_t size;
    };
    std::vector<Block> blocks_;
    size_t current_ = 0;  // block being cut (== blocks_.size() when none)
    size_t used_ = 0;     // bytes of it taken
    const uint8_t* last_ = nullptr;  // the piece taken last
};
