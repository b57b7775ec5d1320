/*
 * Computes the keyed hash behind a message seal and keeps the key it needs on disk. message_seal
 * and siphash24 feed their input piece by piece through one SipHasher, which ends with a 64-bit
 * result. The key travels between 16 bytes in memory and 32 hex digits in its file.
 * load_or_make_seal_key reads first, writes a key only if the file does not exist, then reads
 * again, so the key it returns is the stored one. Failures come back as an errno value in
 * os_error, with 0 for a file whose text is malformed.
 */
#include "support/release_seal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <random>
#include <string_view>

#include "pelwix/sys_file.h"
#include "support/scan.h"

namespace {

// `b` must lie between 1 and 63, since a shift by 64 bits is undefined; the rounds use 13 to 32.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Built byte by byte, so the result is the same on any host and `p` needs no alignment: 01 02
// followed by six zero bytes gives 0x0201.
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The running state of SipHash-2-4, fed in pieces so that a message's parts
// need not be copied into one buffer.
class SipHasher {
public:
    explicit SipHasher(const SealKey& key) {
        const uint64_t k0 = load_le64(key.bytes), k1 = load_le64(key.bytes + 8);
        v0_ = 0x736f6d6570736575ULL ^ k0;
        v1_ = 0x646f72616e646f6dULL ^ k1;
        v2_ = 0x6c7967656e657261ULL ^ k0;
        v3_ = 0x7465646279746573ULL ^ k1;
    }

    // Bytes short of a full word wait in buffer_ for the next call, so how the input is split does
    // not change the hash: 4 bytes, then 10, compress one word and leave 6 pending.
    void add(const void* data, size_t length) {
        const auto* p = static_cast<const uint8_t*>(data);
        total_ += length;
        while (length > 0) {
            const size_t take = std::min(length, size_t(8) - pending_);
            std::memcpy(buffer_ + pending_, p, take);
            pending_ += take;
            p += take;
            length -= take;
            if (pending_ == 8) {
                compress(load_le64(buffer_));
                pending_ = 0;
            }
        }
    }

    uint64_t finish() {
        // The top byte holds the total length modulo 256 and the bytes below it the 0 to 7 pending
        // ones. After 14 bytes that is 0x0E above six data bytes. The state is changed here, so a
        // hasher can be finished only once.
        uint64_t last = uint64_t(total_ & 0xFF) << 56;
        for (size_t i = 0; i < pending_; ++i) last |= uint64_t(buffer_[i]) << (8 * i);
        compress(last);
        v2_ ^= 0xFF;
        for (int i = 0; i < 4; ++i) round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void round() {
        v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
        v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
        v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
        v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
    }
    void compress(uint64_t m) {
        v3_ ^= m;
        round();
        round();
        v0_ ^= m;
    }

    uint64_t v0_, v1_, v2_, v3_;
    uint8_t buffer_[8] = {};
    size_t pending_ = 0;
    uint64_t total_ = 0;
};

// The length in front keeps the borders between parts: "ab", "c" and "a", "bc" join to the same
// text but are hashed differently.
void add_part(SipHasher& hasher, const char* text, size_t length) {
    uint8_t size[4];
    put_le32(size, uint32_t(length));
    hasher.add(size, sizeof size);
    hasher.add(text, length);
}

constexpr size_t KEY_TEXT_LENGTH = 2 * sizeof(SealKey::bytes);

// The key from the key file's text: 32 hex digits, then nothing but one line end.
bool parse_key(const char* text, size_t length, SealKey& key) {
    if (length < KEY_TEXT_LENGTH) return false;
    // Whatever follows the digits is checked first; a blank or a second line end makes the key
    // malformed.
    const std::string_view rest(text + KEY_TEXT_LENGTH, length - KEY_TEXT_LENGTH);
    if (!rest.empty() && rest != "\n" && rest != "\r\n") return false;
    for (size_t i = 0; i < sizeof key.bytes; ++i) {
        const int high = hex_digit_value(text[2 * i]), low = hex_digit_value(text[2 * i + 1]);
        // The key may be partly overwritten by now, so a caller must not use it after false.
        if (high < 0 || low < 0) return false;
        key.bytes[i] = uint8_t(high * 16 + low);
    }
    return true;
}

// Reads the key file; ENOENT in `os_error` when there is none.
bool read_key_file(const std::string& path, SealKey& key, int& os_error) {
    const int fd = sys_open(path.c_str(), SYS_READ | SYS_NOFOLLOW);
    if (fd < 0) {
        os_error = errno;
        return false;
    }
    // The longest valid text is 34 bytes, with CR and LF; the 35th byte lets parse_key notice a
    // file that is too long.
    char text[KEY_TEXT_LENGTH + 3];
    const int64_t got = sys_pread(fd, text, sizeof text, 0);
    // Taken before sys_close, which may change errno.
    os_error = got < 0 ? errno : 0;
    sys_close(fd);
    return got >= 0 && parse_key(text, size_t(got), key);
}

// Writes a new key into a private temporary file, syncs it and links it in
// under the key file's name unless one is there already.
bool write_new_key(const std::string& path, const SealKey& key, int& os_error) {
    static const char DIGITS[] = "0123456789abcdef";
    char text[KEY_TEXT_LENGTH + 1];
    for (size_t i = 0; i < sizeof key.bytes; ++i) {
        text[2 * i] = DIGITS[key.bytes[i] >> 4];
        text[2 * i + 1] = DIGITS[key.bytes[i] & 15];
    }
    text[KEY_TEXT_LENGTH] = '\n';
    const std::string temp = path + ".tmp" + std::to_string(sys_process_id());
    // A file left by an earlier process with the same id would make the exclusive create fail.
    sys_unlink(temp.c_str());
    const int fd = sys_open(temp.c_str(), SYS_WRITE | SYS_CREATE | SYS_EXCL | SYS_NOFOLLOW | SYS_PRIVATE);
    if (fd < 0) {
        os_error = errno;
        return false;
    }
    // Synced before it is linked, so the key file's name never leads to a half-written key.
    bool ok = sys_pwrite(fd, text, sizeof text, 0) == int64_t(sizeof text) && sys_fsync(fd) == 0;
    if (!ok) os_error = errno;
    // A close error is reported only if nothing failed before it; the first errno is kept.
    if (sys_close(fd) != 0 && ok) {
        ok = false;
        os_error = errno;
    }
    // Unlike a rename, a link does not replace an existing file. EEXIST therefore means that
    // another process's key stays, and counts as success.
    if (ok && sys_link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ok = false;
        os_error = errno;
    }
    sys_unlink(temp.c_str());
    if (ok && sys_fsync_dir_of(path.c_str()) != 0) {
        ok = false;
        os_error = errno;
    }
    return ok;
}

}  // namespace

uint64_t siphash24(const SealKey& key, const void* data, size_t length) {
    SipHasher hasher(key);
    hasher.add(data, length);
    return hasher.finish();
}

uint64_t message_seal(const SealKey& key, const MsgHeader& header, const char* body, size_t body_length) {
    SipHasher hasher(key);
    // strnlen stops at the array's size, so a field that fills its array without a NUL is still
    // read within bounds.
    add_part(hasher, header.achFrom, strnlen(header.achFrom, sizeof header.achFrom));
    add_part(hasher, header.achTo, strnlen(header.achTo, sizeof header.achTo));
    add_part(hasher, header.achSubject, strnlen(header.achSubject, sizeof header.achSubject));
    add_part(hasher, body ? body : "", body ? strnlen(body, body_length) : 0);
    return hasher.finish();
}

std::string seal_key_path(const std::string& quarantine_path) { return quarantine_path + ".key"; }

bool read_seal_key(const std::string& quarantine_path, SealKey& key, int& os_error) {
    return read_key_file(seal_key_path(quarantine_path), key, os_error);
}

bool load_or_make_seal_key(const std::string& quarantine_path, SealKey& key, int& os_error) {
    const std::string path = seal_key_path(quarantine_path);
    if (read_key_file(path, key, os_error)) return true;
    // An unreadable or malformed file is never replaced, as a new key would invalidate the seals
    // made under the old one.
    if (os_error != ENOENT) return false;
    SealKey fresh;
    try {
        std::random_device source;
        for (size_t i = 0; i < sizeof fresh.bytes; i += 4) {
            const uint32_t word = source();
            std::memcpy(fresh.bytes + i, &word, 4);
        }
    } catch (const std::exception&) {
        // random_device reports failure by an exception, which carries no errno to pass on.
        os_error = EIO;
        return false;
    }
    if (!write_new_key(path, fresh, os_error)) return false;
    // The key on disk, this one or another process's made meanwhile.
    return read_key_file(path, key, os_error);
}
