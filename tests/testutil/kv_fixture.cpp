/*
 * Lays out a base in memory and writes it out as two files. The builder holds the header in base_,
 * the frames in data_ and the index records in index_; adding a frame places it at foEnd, moves
 * foEnd on and links the frame to the tail of its chain. The header reaches the bytes only in
 * write(), so until then base_ counts and the start of data_ does not. The readers load the whole
 * file again on each call and decode one part of it.
 */
#include "testutil/kv_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

MsgHeader kv_make_header(const std::string& from, const std::string& to, const std::string& subject) {
    MsgHeader hdr;
    std::memset(&hdr, 0, sizeof hdr);
    std::strncpy(hdr.achFrom, from.c_str(), sizeof hdr.achFrom - 1);
    std::strncpy(hdr.achTo, to.c_str(), sizeof hdr.achTo - 1);
    std::strncpy(hdr.achSubject, subject.c_str(), sizeof hdr.achSubject - 1);
    return hdr;
}

KvBaseBuilder::KvBaseBuilder() : data_(KV_BASE_SIZE, 0) {
    new_base_header("", base_);
}

uint32_t KvBaseBuilder::append_frame(const KvFrame& frame, const std::vector<uint8_t>& payload) {
    uint32_t fo = base_.foEnd;
    // The frame's size on disk is the header's cbFrameHdr plus cbFrame, which includes spare room.
    // The payload must fit in cbFrame, as only that much is reserved here.
    size_t end = size_t(fo) + base_.cbFrameHdr + frame.cbFrame;
    // The data only grows. When a test has moved foEnd back, the new frame overwrites old bytes
    // and what follows stays.
    if (data_.size() < end)
        data_.resize(end, 0);
    encode_frame(frame, data_.data() + fo);
    if (!payload.empty())
        std::memcpy(data_.data() + fo + base_.cbFrameHdr, payload.data(), payload.size());
    base_.foEnd = uint32_t(end);
    return fo;
}

uint32_t KvBaseBuilder::add_msg(const KvFixtureMsg& msg) {
    // With uidNext 5, a uid of 0 takes 5 and leaves 6, an explicit 9 leaves 10, and an explicit 3
    // leaves 5, so a test can store a uid twice.
    MsgUid uid = msg.uid ? msg.uid : base_.uidNext;
    if (uid >= base_.uidNext)
        base_.uidNext = uid + 1;

    MsgHeader stored = msg.hdr;
    stored.dwAttr |= ATTR_UID;
    stored.auidReplies[9] = uid;
    std::vector<uint8_t> payload(MSG_HEADER_SIZE);
    encode_header(stored, payload.data());
    payload.insert(payload.end(), msg.ctrl.begin(), msg.ctrl.end());
    payload.insert(payload.end(), msg.body.begin(), msg.body.end());

    KvFrame f{};
    f.dwFrameId = FRAME_ID;
    f.foPrevFrame = base_.foLast;
    f.foNextFrame = NULL_FRAME;
    // cbMsg covers header, control information and body together: 10 bytes of control information
    // and a body of 20 give MSG_HEADER_SIZE + 30, and a spare of 8 makes cbFrame 8 larger.
    f.cbMsg = uint32_t(payload.size());
    f.cbFrame = f.cbMsg + msg.spare;
    f.cbCtrl = uint32_t(msg.ctrl.size());
    f.wFrameType = FRAME_MSG;
    uint32_t fo = append_frame(f, payload);

    // The old tail is decoded, pointed at the new frame and encoded back; in an empty chain
    // foFirst takes that link instead.
    if (base_.foLast != NULL_FRAME) {
        KvFrame prev = frame(base_.foLast);
        prev.foNextFrame = fo;
        set_frame(base_.foLast, prev);
    } else {
        base_.foFirst = fo;
    }
    base_.foLast = fo;
    base_.dwNumMsg++;
    base_.dwHighMsg++;

    uint32_t hash = kv_hash(msg.hdr.achTo);
    // The received flag comes from the caller's attributes and is merged into the hash, so the
    // index record carries it too.
    if (msg.hdr.dwAttr & ATTR_RECEIVED)
        hash |= KV_HASH_RECEIVED;
    index_.push_back(KvIndexRec{fo, uid, hash});
    msg_frames_.push_back(fo);
    return fo;
}

uint32_t KvBaseBuilder::add_msg(const std::string& from, const std::string& to, const std::string& subject,
                                const std::string& body) {
    KvFixtureMsg msg;
    msg.hdr = kv_make_header(from, to, subject);
    msg.body = body;
    return add_msg(msg);
}

uint32_t KvBaseBuilder::add_free(uint32_t room) {
    KvFrame f{};
    f.dwFrameId = FRAME_ID;
    f.foPrevFrame = base_.foLastFree;
    f.foNextFrame = NULL_FRAME;
    f.cbFrame = room;
    f.wFrameType = FRAME_FREE;
    uint32_t fo = append_frame(f, {});
    if (base_.foLastFree != NULL_FRAME) {
        KvFrame prev = frame(base_.foLastFree);
        prev.foNextFrame = fo;
        set_frame(base_.foLastFree, prev);
    } else {
        base_.foFree = fo;
    }
    base_.foLastFree = fo;
    return fo;
}

KvFrame KvBaseBuilder::frame(uint32_t fo) const {
    KvFrame f{};
    if (size_t(fo) + KV_FRAME_SIZE <= data_.size())
        decode_frame(data_.data() + fo, f);
    else
        ADD_FAILURE() << "no frame at " << fo;
    return f;
}

void KvBaseBuilder::set_frame(uint32_t fo, const KvFrame& f) {
    if (size_t(fo) + KV_FRAME_SIZE > data_.size())
        data_.resize(size_t(fo) + KV_FRAME_SIZE, 0);
    encode_frame(f, data_.data() + fo);
}

void KvBaseBuilder::write(const std::string& path) const {
    // The header is encoded into a copy, so the builder stays unchanged and can be altered and
    // written again. The resize covers a test that has cut data() below the header size.
    std::vector<uint8_t> data = data_;
    if (data.size() < KV_BASE_SIZE)
        data.resize(KV_BASE_SIZE, 0);
    encode_base(base_, data.data());
    std::ofstream kvd(path + ".kvd", std::ios::binary | std::ios::trunc);
    kvd.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    std::ofstream kvi(path + ".kvi", std::ios::binary | std::ios::trunc);
    for (const KvIndexRec& rec : index_) {
        uint8_t raw[KV_INDEX_REC_SIZE];
        encode_index_rec(rec, raw);
        kvi.write(reinterpret_cast<const char*>(raw), KV_INDEX_REC_SIZE);
    }
    if (!kvd || !kvi)
        ADD_FAILURE() << "cannot write base " << path;
}

std::vector<uint8_t> kv_read_bytes(const std::string& file) {
    // A file that cannot be opened gives an empty vector, which the base and frame readers report
    // as too short and the index reader returns as no records.
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

KvBase kv_read_base(const std::string& path) {
    KvBase base{};
    std::vector<uint8_t> data = kv_read_bytes(path + ".kvd");
    if (data.size() < KV_BASE_SIZE)
        ADD_FAILURE() << path << ".kvd holds no base header";
    else
        decode_base(data.data(), base);
    return base;
}

KvFrame kv_read_frame(const std::string& path, uint32_t fo) {
    KvFrame f{};
    std::vector<uint8_t> data = kv_read_bytes(path + ".kvd");
    if (size_t(fo) + KV_FRAME_SIZE > data.size())
        ADD_FAILURE() << path << ".kvd holds no frame at " << fo;
    else
        decode_frame(data.data() + fo, f);
    return f;
}

std::vector<KvIndexRec> kv_read_index(const std::string& path) {
    std::vector<uint8_t> data = kv_read_bytes(path + ".kvi");
    std::vector<KvIndexRec> recs(data.size() / KV_INDEX_REC_SIZE);
    for (size_t i = 0; i < recs.size(); i++)
        decode_index_rec(data.data() + i * KV_INDEX_REC_SIZE, recs[i]);
    return recs;
}

void KvTest::SetUp() {
    ApiInit init{};
    init.wVersion = 1;
    init.wDefZone = 1;
    open_api(init);
    last_error = ERR_NONE;
}

void KvTest::TearDown() { close_api(); }
