// Hand-made *.MSG files for the driver tests, built byte by byte at the
// offsets of the stored message header (independently of the driver's
// own encoder), and a fixture that starts the library with zone 1.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "pelwix/pelwix.h"
#include "testutil/temp_dir.h"

// The defaults describe a complete message, so a test sets just the fields it is about.
struct RawMsg {
    std::string from = "Sender";
    std::string to = "All";
    std::string subject = "Subject";
    std::string date = "05 Mar 94  21:30:07";
    uint16_t times_read = 0, dest_node = 1, orig_node = 7, cost = 0, orig_net = 100,
             dest_net = 250;
    uint16_t written_date = 0x1C65, written_time = 0xABC3;  // 5 Mar 1994 21:30:06
    uint16_t arrived_date = 0x1C65, arrived_time = 0xABC3;
    uint16_t reply_to = 0, attrib = 0, next_reply = 0;
    // The explicit length keeps the closing NUL, which a string built from the bare literal would
    // lose.
    std::string body = std::string("Hello\r\0", 7);

    std::string bytes() const {
        std::string h(190, '\0');
        // Longer text is cut at the field size and shorter text keeps the zero padding of h. Text
        // that fills the field gets no NUL, which lets a test build unterminated fields.
        auto text = [&](size_t ofs, size_t size, const std::string& v) {
            std::memcpy(&h[ofs], v.data(), std::min(size, v.size()));
        };
        // Low byte first: 0x0102 at offset 164 puts 02 at 164 and 01 at 165.
        auto word = [&](size_t ofs, uint16_t v) {
            h[ofs] = char(v & 0xFF);
            h[ofs + 1] = char(v >> 8);
        };
        text(0, 36, from);
        text(36, 36, to);
        text(72, 72, subject);
        text(144, 20, date);
        word(164, times_read);
        word(166, dest_node);
        word(168, orig_node);
        word(170, cost);
        word(172, orig_net);
        word(174, dest_net);
        word(176, written_date);
        word(178, written_time);
        word(180, arrived_date);
        word(182, arrived_time);
        word(184, reply_to);
        word(186, attrib);
        word(188, next_reply);
        return h + body;
    }
};

// Going through uint8_t keeps bytes above 0x7F from being sign-extended: FC FF gives 0xFFFC. Both
// bytes must lie inside s, as nothing checks the range.
inline uint16_t le16_at(const std::string& s, size_t ofs) {
    return uint16_t(uint8_t(s[ofs]) | (uint8_t(s[ofs + 1]) << 8));
}

// Opens the library before a test and closes it afterwards. A derived TearDown must close its
// areas first and call this one last.
class SdmFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ApiInit init{};
        init.wVersion = 1;
        init.wDefZone = 1;
        open_api(init);
    }
    void TearDown() override { close_api(); }

    std::string area_dir() const { return dir.path() + "/area"; }
    std::string msg_path(const std::string& name) const { return area_dir() + "/" + name; }
    void put(const std::string& name, const std::string& content) const {
        dir.write("area/" + name, content);
    }
    std::string file(const std::string& name) const { return TempDir::read(msg_path(name)); }

    // The caller gets the area unlocked and has to close it; the fixture keeps no record of it.
    AreaHandle* open(AreaType type = AREA_TYPE_SDM, AreaOpenMode mode = AREA_OPEN_EXISTING) const {
        return open_area(area_dir().c_str(), mode, type);
    }

    TempDir dir;
};
