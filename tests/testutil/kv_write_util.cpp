/*
 * Makes messages from a seed, sends them through the area's driver table and reads or patches the
 * base files directly. A message from make_test_msg goes to create_msg, comes back through
 * read_back and is compared with operator==. Those two calls open and close their own handle and
 * report failure by returning false, while the raw file helpers bypass the library and throw
 * std::runtime_error.
 */
#include "testutil/kv_write_util.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

// Headers are compared in encoded form, so padding inside the struct cannot make equal messages
// differ.
bool operator==(const KvTestMsg& a, const KvTestMsg& b) {
    uint8_t ra[MSG_HEADER_SIZE];
    uint8_t rb[MSG_HEADER_SIZE];
    encode_header(a.hdr, ra);
    encode_header(b.hdr, rb);
    return std::memcmp(ra, rb, MSG_HEADER_SIZE) == 0 && a.ctrl == b.ctrl && a.body == b.body;
}

std::string describe(const KvTestMsg& m) {
    std::ostringstream out;
    out << "{to \"" << m.hdr.achTo << "\" subj \"" << m.hdr.achSubject << "\" attr 0x" << std::hex
        << m.hdr.dwAttr << std::dec << " ctrl " << m.ctrl.size() << " body " << m.body.size() << "}";
    return out.str();
}

KvTestMsg make_test_msg(uint32_t seed, size_t ctrl_len, size_t body_len) {
    KvTestMsg m;
    clear_header(m.hdr);
    // Start value of a xorshift generator, with arithmetic modulo 2^32: seed 0 starts at 12345,
    // seed 1 at 2654448106. Each draw changes the state, so adding or moving a call to next()
    // changes all the content drawn after it.
    uint32_t x = seed * 2654435761u + 12345u;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    std::snprintf(m.hdr.achFrom, sizeof m.hdr.achFrom, "Sender %u", seed);
    std::snprintf(m.hdr.achTo, sizeof m.hdr.achTo, "Reader %u", next() % 1000);
    std::snprintf(m.hdr.achSubject, sizeof m.hdr.achSubject, "Subject of message %u", seed);
    std::snprintf(m.hdr.achFtscDate, sizeof m.hdr.achFtscDate, "01 Jan 95  12:00:%02u", seed % 60);
    // The mask keeps the low 16 bits without bit 2, so a draw of 0x12347 becomes 0x2343 before the
    // received bit is added for an odd seed.
    m.hdr.dwAttr = (next() & 0xFFFB) | ((seed & 1) ? ATTR_RECEIVED : 0);
    m.hdr.naOrig = {1, uint16_t(seed), 2, 0};
    // The addresses follow the seed without a draw: seed 17 gives {1, 17, 2, 0} here and {1, 3, 2,
    // 1} below.
    m.hdr.naDest = {1, 3, uint16_t(seed >> 3), 1};
    // Braces evaluate their parts from left to right, so the two draws land in the same fields
    // with every compiler.
    m.hdr.dsWritten = {uint16_t(next()), uint16_t(next())};
    m.hdr.wReserved = uint16_t(next());
    m.hdr.uidReplyTo = next();
    // Stops before slot 9, which holds the uid in the stored form and must be 0 in a caller's
    // header.
    for (int i = 0; i < 9; i++) m.hdr.auidReplies[i] = next();
    // Control information is a string whose length counts its NUL.
    m.ctrl.resize(ctrl_len);
    // The range is 1 to 255, so the last byte set below is the only NUL. The body has no such
    // limit and may hold any byte.
    for (auto& c : m.ctrl) c = char(next() % 255 + 1);
    if (ctrl_len) m.ctrl.back() = '\0';
    m.body.resize(body_len);
    for (auto& c : m.body) c = char(next());
    return m;
}

void start_pelwix() {
    static bool started = false;
    if (started) return;
    ApiInit init{};
    init.wVersion = 1;
    init.wDefZone = 1;
    open_api(init);
    started = true;
}

bool create_msg(AreaHandle* area, uint32_t n, const KvTestMsg& m) {
    MsgHandle* h = area->pOps->open_msg(area, OPEN_CREATE, n);
    if (h == nullptr) return false;
    int16_t rc = area->pOps->write_msg(h, 0, &m.hdr, reinterpret_cast<const uint8_t*>(m.body.data()),
                                       uint32_t(m.body.size()), uint32_t(m.body.size()),
                                       uint32_t(m.ctrl.size()),
                                       reinterpret_cast<const uint8_t*>(m.ctrl.data()));
    // Closing may change last_error, so the code left by write_msg is put back afterwards. If the
    // close itself fails, its own code stays.
    uint16_t err = last_error;
    if (area->pOps->close_msg(h) != 0) return false;
    last_error = err;
    return rc == 0;
}

bool read_back(AreaHandle* area, uint32_t n, KvTestMsg& out) {
    MsgHandle* h = area->pOps->open_msg(area, OPEN_READ, n);
    if (h == nullptr) return false;
    uint32_t body_len = area->pOps->get_text_len(h);
    uint32_t ctrl_len = area->pOps->get_ctrl_len(h);
    // A length of 0xFFFFFFFF counts as failure, and 64 MiB or more is refused, so a damaged length
    // fails the read before any buffer is allocated.
    bool ok = body_len != 0xFFFFFFFFu && ctrl_len != 0xFFFFFFFFu && body_len < (64u << 20) &&
              ctrl_len < (64u << 20);
    if (ok) {
        out.body.assign(body_len, '\0');
        out.ctrl.assign(ctrl_len, '\0');
        // Non-null buffers even for empty parts, so that every part is read.
        uint8_t spare = 0;
        uint8_t* body = body_len ? reinterpret_cast<uint8_t*>(out.body.data()) : &spare;
        uint8_t* ctrl = ctrl_len ? reinterpret_cast<uint8_t*>(out.ctrl.data()) : &spare;
        int32_t got = area->pOps->read_msg(h, &out.hdr, 0, body_len, body, ctrl_len, ctrl);
        // The result is compared with the body length alone; an empty body therefore needs exactly
        // 0 back.
        ok = got == int32_t(body_len);
    }
    uint16_t err = last_error;
    area->pOps->close_msg(h);
    last_error = err;
    return ok;
}

std::string kvd_path(const std::string& base) { return base + ".kvd"; }
std::string kvi_path(const std::string& base) { return base + ".kvi"; }

namespace {

std::string read_range(const std::string& path, size_t at, size_t len) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    in.seekg(std::streamoff(at));
    std::string data(len, '\0');
    in.read(data.data(), std::streamsize(len));
    if (size_t(in.gcount()) != len) throw std::runtime_error("short read in " + path);
    return data;
}

void write_range(const std::string& path, size_t at, const uint8_t* data, size_t len) {
    // Opening for both input and output keeps the existing bytes and fails on a missing file;
    // output alone would empty the file first.
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!io) throw std::runtime_error("cannot open " + path);
    io.seekp(std::streamoff(at));
    io.write(reinterpret_cast<const char*>(data), std::streamsize(len));
    if (!io) throw std::runtime_error("short write in " + path);
}

}  // namespace

KvBase read_base_file(const std::string& base) {
    std::string raw = read_range(kvd_path(base), 0, KV_BASE_SIZE);
    KvBase b;
    decode_base(reinterpret_cast<const uint8_t*>(raw.data()), b);
    return b;
}

void write_base_file(const std::string& base, const KvBase& header) {
    uint8_t raw[KV_BASE_SIZE];
    encode_base(header, raw);
    write_range(kvd_path(base), 0, raw, KV_BASE_SIZE);
}

KvFrame read_frame_file(const std::string& base, uint32_t fo) {
    std::string raw = read_range(kvd_path(base), fo, KV_FRAME_SIZE);
    KvFrame f;
    decode_frame(reinterpret_cast<const uint8_t*>(raw.data()), f);
    return f;
}

void write_frame_file(const std::string& base, uint32_t fo, const KvFrame& frame) {
    uint8_t raw[KV_FRAME_SIZE];
    encode_frame(frame, raw);
    write_range(kvd_path(base), fo, raw, KV_FRAME_SIZE);
}

std::vector<KvIndexRec> read_index_file(const std::string& base) {
    std::string all = file_bytes(kvi_path(base));
    // The division drops an incomplete record at the end of the file.
    std::vector<KvIndexRec> recs(all.size() / KV_INDEX_REC_SIZE);
    for (size_t i = 0; i < recs.size(); i++) {
        decode_index_rec(reinterpret_cast<const uint8_t*>(all.data()) + i * KV_INDEX_REC_SIZE, recs[i]);
    }
    return recs;
}

std::string file_bytes(const std::string& path, size_t from) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Starting at or past the end gives an empty string, where substr would throw for a start past
    // it. With 10 bytes, a start of 8 gives the last two.
    return from < all.size() ? all.substr(from) : std::string();
}
