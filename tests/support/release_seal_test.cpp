// The release seal: SipHash-2-4 as published, a seal that changes with every
// sealed part, and the key file made once, privately, and read back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/release_seal.h"
#include "testutil/temp_dir.h"

namespace {

// Bytes 00 to 0f, the key that the published SipHash vectors are computed with.
SealKey counting_key() {
    SealKey key;
    for (int i = 0; i < 16; ++i) key.bytes[i] = uint8_t(i);
    return key;
}

TEST(SipHash, PublishedVectors) {
    const SealKey key = counting_key();
    uint8_t message[15];
    for (int i = 0; i < 15; ++i) message[i] = uint8_t(i);
    // The three lengths take different paths through the hash: no input at all, exactly one 8-byte
    // word, and one word with a tail of 7 bytes.
    EXPECT_EQ(siphash24(key, message, 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash24(key, message, 8), 0x93f5f5799a932462ULL);
    EXPECT_EQ(siphash24(key, message, 15), 0xa129ca6149be45e5ULL);
}

// The header starts zeroed, so the bytes behind each NUL are known. The copies are unbounded: the
// names passed in must fit their fields.
MsgHeader header_of(const char* from, const char* to, const char* subject) {
    MsgHeader header{};
    std::strcpy(header.achFrom, from);
    std::strcpy(header.achTo, to);
    std::strcpy(header.achSubject, subject);
    return header;
}

// The parts are fed to the hash in pieces; the result must be the hash of
// their length-prefixed concatenation.
TEST(MessageSeal, IsTheHashOfTheLengthPrefixedParts) {
    const SealKey key = counting_key();
    const MsgHeader header = header_of("Ann", "All", "Hello there");
    const std::string body = "Some body text\r";
    std::string joined;
    for (const std::string& part : {std::string("Ann"), std::string("All"), std::string("Hello there"), body}) {
        const uint32_t n = uint32_t(part.size());
        // The length goes in as four bytes, lowest first, so "Ann" becomes 03 00 00 00 41 6E 6E.
        // With the four parts of 3, 3, 11 and 15 bytes the whole input is 48 bytes.
        joined += char(n & 0xFF);
        joined += char(n >> 8 & 0xFF);
        joined += char(n >> 16 & 0xFF);
        joined += char(n >> 24);
        joined += part;
    }
    EXPECT_EQ(message_seal(key, header, body.c_str(), body.size()), siphash24(key, joined.data(), joined.size()));
}

TEST(MessageSeal, ChangesWithEachSealedPartOnly) {
    const SealKey key = counting_key();
    MsgHeader header = header_of("Ann", "All", "Hello");
    const std::string body = std::string("text\xE9\r", 6);
    const uint64_t seal = message_seal(key, header, body.c_str(), body.size());

    SealKey other = key;
    // One flipped bit in the last key byte must already give another seal.
    other.bytes[15] ^= 1;
    EXPECT_NE(message_seal(other, header, body.c_str(), body.size()), seal);
    EXPECT_NE(message_seal(key, header, "texT\xE9\r", 6), seal);
    EXPECT_NE(message_seal(key, header_of("Ann", "All", "Hellp"), body.c_str(), body.size()), seal);
    // "An" and "nAll" join to the same letters as "Ann" and "All"; only the length in front of
    // each part tells them apart.
    EXPECT_NE(message_seal(key, header_of("An", "nAll", "Hello"), body.c_str(), body.size()), seal);
    // Bytes past a field's NUL, and the body's end at its first NUL, are not sealed.
    header.achSubject[10] = 'x';
    // The attributes are no part of the seal and may change without voiding it.
    header.dwAttr = 0x1234;
    // The explicit length keeps the NUL and the junk behind it in the string, so the seal function
    // is handed more bytes than it may use.
    const std::string padded = body + std::string("\0junk", 5);
    EXPECT_EQ(message_seal(key, header, padded.c_str(), padded.size()), seal);
}

TEST(SealKeyFile, MadeOncePrivatelyThenRead) {
    TempDir dir;
    const std::string base = dir.file("quarantine");
    SealKey key, again;
    // Starts at a value that neither ENOENT nor 0 can be mistaken for, so the checks show that the
    // calls set it.
    int os_error = -1;
    // Reading alone never creates the file; only load_or_make_seal_key does.
    EXPECT_FALSE(read_seal_key(base, key, os_error));
    EXPECT_EQ(os_error, ENOENT);
    ASSERT_TRUE(load_or_make_seal_key(base, key, os_error)) << os_error;
    struct stat st {};
    ASSERT_EQ(stat(seal_key_path(base).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 32 hex digits for the 16 key bytes, and a newline.
    EXPECT_EQ(st.st_size, 33);
    ASSERT_TRUE(load_or_make_seal_key(base, again, os_error));
    // The second call must read the stored key; a fresh one would void the seals made with the
    // first.
    EXPECT_EQ(std::memcmp(key.bytes, again.bytes, sizeof key.bytes), 0);
    EXPECT_NE(std::memcmp(key.bytes, SealKey{}.bytes, sizeof key.bytes), 0);
}

TEST(SealKeyFile, MalformedOrLinkedKeyIsRefused) {
    TempDir dir;
    SealKey key;
    int os_error = -1;
    // 31 digits, 32 characters of which the last is not hex, 33 digits, and a file with nothing in
    // it.
    for (const char* text : {"0123456789abcdef0123456789abcde\n", "0123456789abcdef0123456789abcdeg\n",
                             "0123456789abcdef0123456789abcdef0\n", ""}) {
        const std::string base = dir.file("q");
        dir.write("q.key", text);
        EXPECT_FALSE(load_or_make_seal_key(base, key, os_error)) << text;
        // An error of 0 together with failure means that the file could be read but its content is
        // no key.
        EXPECT_EQ(os_error, 0) << text;
        EXPECT_EQ(TempDir::read(seal_key_path(base)), text) << "a bad key must not be replaced";
    }
    // The target holds a well-formed key, so the refusal can only come from the symbolic link.
    dir.write("target", "0123456789abcdef0123456789abcdef\n");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("l.key").c_str()), 0);
    EXPECT_FALSE(read_seal_key(dir.file("l"), key, os_error));
    EXPECT_EQ(os_error, ELOOP);
}

}  // namespace
