// Memory for the bytes of a Korvel session's held writes (see kv_held_bytes.h).
#include "pelwix/korvel/kv_held_bytes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "pelwix/sys_fault.h"
#include "pelwix/sys_file.h"

namespace {

// Pieces start on this boundary, so that copies into them run aligned.
constexpr size_t ALIGN = 16;

size_t aligned(size_t n) { return (n + ALIGN - 1) & ~(ALIGN - 1); }

}  // namespace

KvHeldBytes KvByteArena::take(size_t n) {
    const size_t need = aligned(n == 0 ? 1 : n);
    // The current block, else the next kept one with room, else a new block.
    while (current_ < blocks_.size() && blocks_[current_].size - used_ < need) {
        current_++;
        used_ = 0;
    }
    if (current_ == blocks_.size()) {
        const size_t size = std::max(need, BLOCK);
        blocks_.reserve(blocks_.size() + 1);  // may throw before the block is had
        void* mem = sys_alloc_fault() ? nullptr : sys_alloc_large(size);
        if (!mem) throw std::bad_alloc();
        blocks_.push_back(Block{static_cast<uint8_t*>(mem), size});
        used_ = 0;
    }
    uint8_t* piece = blocks_[current_].mem + used_;
    used_ += need;
    last_ = piece;
    return KvHeldBytes{piece, n, need};
}

void KvByteArena::grow(KvHeldBytes& bytes, size_t size) {
    if (size <= bytes.room) {
        bytes.size = size;
        return;
    }
    if (bytes.data != nullptr && bytes.data == last_ && current_ < blocks_.size()) {
        const Block& b = blocks_[current_];
        const size_t start = size_t(bytes.data - b.mem);
        if (start + bytes.room == used_ && size <= b.size - start) {  // room is aligned
            used_ = start + aligned(size);
            bytes.size = size;
            bytes.room = aligned(size);
            return;
        }
    }
    KvHeldBytes moved = take(std::max(size, 2 * bytes.room));
    if (bytes.size) std::memcpy(moved.data, bytes.data, bytes.size);
    moved.size = size;
    bytes = moved;
}

void KvByteArena::clear() {
    current_ = 0;
    used_ = 0;
    last_ = nullptr;
}

void KvByteArena::release() {
    for (const Block& b : blocks_) sys_free_large(b.mem, b.size);
    blocks_.clear();
    current_ = 0;
    used_ = 0;
    last_ = nullptr;
}

void KvByteArena::swap(KvByteArena& other) noexcept {
    std::swap(blocks_, other.blocks_);
    std::swap(current_, other.current_);
    std::swap(used_, other.used_);
    std::swap(last_, other.last_);
}
