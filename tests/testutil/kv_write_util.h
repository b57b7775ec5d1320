// Helpers for tests that write Korvel bases through the library: messages as
// a caller writes them, writing and reading them back through the driver
// table, and raw access to the two base files for checks and damage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pelwix/korvel/korvel.h"
#include "pelwix/pelwix.h"

// One message as a caller writes it and reads it back: the header as callers
// see it (ATTR_UID clear, auidReplies[9] 0), control information and body.
struct KvTestMsg {
    MsgHeader hdr;
    std::string ctrl;
    std::string body;
};

bool operator==(const KvTestMsg& a, const KvTestMsg& b);
// Short description for failure messages.
std::string describe(const KvTestMsg& m);

// Deterministic content from `seed`: names, subject, attributes (the received
// bit set for odd seeds), control information (a string: its last byte the
// NUL, no other NUL) and body of the given lengths.
KvTestMsg make_test_msg(uint32_t seed, size_t ctrl_len, size_t body_len);

// Starts the library once per process (idempotent).
void start_pelwix();

// Opens message n with OPEN_CREATE (0 = new), writes the whole message in
// one write_msg and closes the handle. Returns false on any failure
// (last_error holds the code).
bool create_msg(AreaHandle* area, uint32_t n, const KvTestMsg& m);

// Reads message n whole; false when it cannot be opened or read.
bool read_back(AreaHandle* area, uint32_t n, KvTestMsg& out);

// Raw access to "<base>.kvd" and "<base>.kvi".
std::string kvd_path(const std::string& base);
std::string kvi_path(const std::string& base);
KvBase read_base_file(const std::string& base);
void write_base_file(const std::string& base, const KvBase& header);
KvFrame read_frame_file(const std::string& base, uint32_t fo);
void write_frame_file(const std::string& base, uint32_t fo, const KvFrame& frame);
std::vector<KvIndexRec> read_index_file(const std::string& base);
// Raw bytes of a file from `from` to its end.
std::string file_bytes(const std::string& path, size_t from = 0);
