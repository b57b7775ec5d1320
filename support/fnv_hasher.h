// A 64-bit FNV-1a hash over bytes, numbers and texts fed one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// FNV-1a, 64 bits: a fast fingerprint of bytes fed in pieces (not a keyed
// hash: it tells apart, it does not protect).
class FnvHasher {
public:
    void bytes(const void* data, size_t length) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < length; ++i) {
            value_ ^= p[i];
            value_ *= 0x100000001b3ull;
        }
    }
    // A number as 8 little-endian bytes, so that texts next to it cannot blur.
    void number(uint64_t n) {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(n >> (8 * i));
        bytes(b, sizeof b);
    }
    // A text with its length in front.
    void text(const char* s) {
        const size_t length = std::strlen(s);
        number(length);
        bytes(s, length);
    }
    uint64_t value() const { return value_; }

private:
    uint64_t value_ = 0xcbf29ce484222325ull;
};
