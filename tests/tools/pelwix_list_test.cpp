// pelwix list on both formats: the columns hold whatever a message brings (a
// 17 MB body), and a message without a date shows "-" in either format.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "pelwix/ftsc_date.h"
#include "pelwix/handles.h"
#include "testutil/kv_write_util.h"
#include "tools/pelwix_runner.h"

namespace {

constexpr uint32_t BIG = 17u * 1000u * 1000u;

class PelwixList : public ::testing::TestWithParam<bool> {
protected:
    bool korvel() const { return GetParam(); }

    // Writes a message of `body_len` bytes in pieces, as the *.MSG driver
    // moves at most 64 KiB at a time.
    void write_msg(AreaHandle* area, const char* subject, const DosStamp& written, uint32_t body_len) {
        MsgHeader hdr;
        clear_header(hdr);
        std::strcpy(hdr.achFrom, "Ann");
        std::strcpy(hdr.achTo, "Bob");
        std::strcpy(hdr.achSubject, subject);
        hdr.naOrig.wZone = hdr.naDest.wZone = api_init.wDefZone;
        hdr.dsWritten = hdr.dsArrived = written;
        if (written.wDate != 0) format_ftsc_date(written, hdr.achFtscDate);
        OpenMsg msg = OpenMsg::open(area, OPEN_CREATE, 0);
        ASSERT_TRUE(msg) << last_error;
        std::string piece(60000, 'x');
        uint32_t done = 0;
        do {
            uint32_t n = std::min<uint32_t>(uint32_t(piece.size()), body_len - done);
            ASSERT_EQ(msg.ops().write_msg(msg.get(), done != 0, done == 0 ? &hdr : nullptr,
                                          reinterpret_cast<const uint8_t*>(piece.data()), n, body_len, 0, nullptr),
                      0)
                << last_error;
            done += n;
        } while (done < body_len);
        ASSERT_EQ(msg.close(), 0);
    }

    TempDir dir;
};

TEST_P(PelwixList, ColumnsHoldABigBodyAndNoDateShowsOneWay) {
    start_pelwix();
    std::string path = dir.file("area");
    {
        OpenArea area = OpenArea::open(path.c_str(), AREA_OPEN_CREATE, korvel() ? AREA_TYPE_KORVEL : AREA_TYPE_SDM);
        ASSERT_TRUE(area) << last_error;
        ASSERT_EQ(area.lock(), 0);
        write_msg(area.get(), "dated", make_stamp(3, 12, 46, 21, 14, 3), 12);
        write_msg(area.get(), "big and undated", DosStamp{0, 0}, BIG);
        ASSERT_EQ(area.close(), 0) << last_error;
    }
    std::vector<std::string> args{"list", path};
    if (korvel()) args.insert(args.begin() + 1, "-k");
    ToolResult r = run_pelwix(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // Every column at the same place: the lines are equally long, and the
    // size, right-aligned in the last column, ends each of them.
    for (const std::string& line : lines) EXPECT_EQ(line.size(), lines[0].size()) << r.out;
    EXPECT_EQ(lines[2].substr(lines[2].size() - 9), " " + std::to_string(BIG)) << r.out;
    size_t date_col = lines[0].find("date");
    EXPECT_EQ(lines[1].substr(date_col, 16), "2026-12-03 21:14") << r.out;
    EXPECT_EQ(lines[2].substr(date_col, 16), "-               ") << r.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, PelwixList, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Korvel" : "Msg"; });

}  // namespace
