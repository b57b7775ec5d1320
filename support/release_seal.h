// The seal of a release mark (see quarantine_kludge.h): a keyed hash that
// binds the mark to one message and one quarantine's secret key.
//
// The key is 16 random bytes kept beside the quarantine base in the file
// "<quarantine path>.key" (32 hex digits and a line end, mode 0600), made the
// first time the quarantine is used. Without that file no seal can be made
// or checked: released messages then have no protection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pelwix/pelwix.h"

struct SealKey {
    uint8_t bytes[16] = {};
};

// SipHash-2-4 of `length` bytes under `key`.
uint64_t siphash24(const SealKey& key, const void* data, size_t length);

// The seal of a message: the hash, under `key`, of its From, To and Subject
// fields (each up to its NUL) and its body (up to its first NUL, at most
// `body_length` bytes), each part preceded by its length so that no two
// messages share an input. Only what both storage formats keep exactly is
// sealed: a message keeps its seal from one format to the other.
uint64_t message_seal(const SealKey& key, const MsgHeader& header, const char* body, size_t body_length);

// The key file's path for the quarantine base at `quarantine_path`.
std::string seal_key_path(const std::string& quarantine_path);
// Reads the key file. False when it is missing, unreadable or malformed;
// `os_error` then holds the errno (0 for a malformed file).
bool read_seal_key(const std::string& quarantine_path, SealKey& key, int& os_error);
// Reads the key file, or when it does not exist makes a new key and stores
// it durably (written to a temporary file without following links, synced,
// renamed into place, the folder synced; a key made meanwhile by another
// process wins). False with `os_error` when neither could be done.
bool load_or_make_seal_key(const std::string& quarantine_path, SealKey& key, int& os_error);
