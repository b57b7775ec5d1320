// Builds Korvel bases byte by byte with the storage layer's own encoders, so a
// test can set up any base, sound or damaged, without the write path; and
// reads the files back for checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pelwix/korvel/korvel.h"
#include "testutil/temp_dir.h"

// A header with the three text fields set and everything else zero.
MsgHeader kv_make_header(const std::string& from, const std::string& to, const std::string& subject);

struct KvFixtureMsg {
    MsgHeader hdr{};    // as callers see it; the stored form gets ATTR_UID and the uid
    std::string ctrl;   // control information, stored exactly as given
    std::string body;
    MsgUid uid = 0;     // 0: take the base's uidNext
    uint32_t spare = 0; // room in the frame beyond the message
};

class KvBaseBuilder {
public:
    KvBaseBuilder();

    // Appends a message frame at foEnd and to the end of the message chain,
    // with its index record; returns the frame offset.
    uint32_t add_msg(const KvFixtureMsg& msg);
    uint32_t add_msg(const std::string& from, const std::string& to, const std::string& subject,
                     const std::string& body);
    // Appends a free frame with `room` bytes (cbFrame) at foEnd and to the tail of the free chain.
    uint32_t add_free(uint32_t room);

    // Kept up to date by the add_ calls; change freely before write().
    KvBase& base() { return base_; }
    std::vector<KvIndexRec>& index() { return index_; }
    // The whole data file; its first 256 bytes are replaced by base() at write().
    std::vector<uint8_t>& data() { return data_; }
    const std::vector<uint32_t>& msg_frames() const { return msg_frames_; }

    KvFrame frame(uint32_t fo) const;
    void set_frame(uint32_t fo, const KvFrame& frame);

    // Writes "<path>.kvd" and "<path>.kvi".
    void write(const std::string& path) const;

private:
    uint32_t append_frame(const KvFrame& frame, const std::vector<uint8_t>& payload);

    KvBase base_;
    std::vector<KvIndexRec> index_;
    std::vector<uint8_t> data_;
    std::vector<uint32_t> msg_frames_;
};

// Readers for checks. Each fails the current test when the file is too short.
std::vector<uint8_t> kv_read_bytes(const std::string& file);
KvBase kv_read_base(const std::string& path);  // "<path>.kvd"
KvFrame kv_read_frame(const std::string& path, uint32_t fo);
std::vector<KvIndexRec> kv_read_index(const std::string& path);  // "<path>.kvi", whole records

// Test base class: starts the library (default hooks, record locks on) and
// closes every Korvel area a test left open.
class KvTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A base path inside the scratch directory.
    std::string base_path(const std::string& name = "base") const { return dir.file(name); }

    TempDir dir;
};
