// End to end with the write path: a tosser writes Korvel bases through the
// library (new messages, replacements, purges by maximum count), the built
// skelvane filters them, and the tosser writes again into the frames the
// filter freed. After every pass the base is consistent and every message
// reads back byte for byte as the model of the base says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "pelwix/korvel/kv_check.h"
#include "pelwix/korvel/korvel.h"
#include "testutil/kv_fixture.h"
#include "testutil/kv_write_util.h"
#include "testutil/run_program.h"

namespace {

// Drives twelve rounds in which a Korvel base on disk and the vector model change in step. toss()
// writes through the library and mirrors each replacement, purge and new message in model;
// filter() runs the built skelvane and drops from model what is_spam() marks;
// expect_base_matches_model() compares the two after each of these passes. Message n of the base
// belongs to model[n - 1], so any change to one side needs the same change on the other. The
// handle is closed before skelvane runs or a helper reads the base file directly.
bool contains_nocase(const std::string& text, const std::string& part) {
    auto lower = [](std::string s) {
        for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

class KvWriteEndToEnd : public KvTest {
protected:
    void SetUp() override {
        KvTest::SetUp();
        base = base_path("toss");
        dir.write("korvel.cfg", "EchoArea TOSS.AREA " + base + " -$\n");
        dir.write("skelvane.cfg", "logfile " + dir.file("skel.log") + "\nkorvelcfg " + dir.file("korvel.cfg") +
                                      "\narea *\nt spammer\nb buy now\nend\n");
    }

    // A message as a tosser would store it: a MSGID kludge, text lines ending
    // in CR; spam is addressed to a spammer or offers something to buy now.
    KvTestMsg tosser_msg(bool spam) {
        uint32_t id = serial++;
        KvTestMsg m = make_test_msg(id, 0, 0);
        std::snprintf(m.hdr.achFrom, sizeof m.hdr.achFrom, "Sysop %u", id % 7);
        // Clean messages get kind -1. Spam draws 0 or 1, so it trips either the To rule or the
        // body rule but not both, and each message deleted is one hit.
        int kind = spam ? int(rng() % 2) : -1;
        std::snprintf(m.hdr.achTo, sizeof m.hdr.achTo, "%s", kind == 0 ? "The Spammer" : "All");
        // The trailing NUL is appended as a one-character string because a "\0" inside a literal
        // would end the text there and be lost.
        m.ctrl = "\x01MSGID: 1:2/3 " + std::to_string(id) + std::string(1, '\0');
        int lines = int(rng() % 60) + 1;
        for (int i = 0; i < lines; i++) m.body += "Line " + std::to_string(i) + " of message " + std::to_string(id) + "\r";
        if (kind == 1) m.body += "Please BUY NOW while it lasts.\r";
        return m;
    }
    // Mirrors the rules "t spammer" and "b buy now" that SetUp() writes to skelvane.cfg; the two
    // must change together, or filter() expects the wrong deletions.
    static bool is_spam(const KvTestMsg& m) {
        return contains_nocase(m.hdr.achTo, "spammer") || contains_nocase(m.body, "buy now");
    }

    AreaHandle* open_base() {
        AreaHandle* a = open_area(base.c_str(), AREA_OPEN_CREATE_IF_NEEDED, AREA_TYPE_KORVEL);
        EXPECT_NE(a, nullptr) << last_error;
        return a;
    }
    uint32_t free_frames() {
        uint32_t count = 0;
        // The cap on count ends the walk if a damaged free list loops back on itself.
        for (uint32_t fo = read_base_file(base).foFree; fo != NULL_FRAME && count < 100000; count++) {
            fo = read_frame_file(base, fo).foNextFrame;
        }
        return count;
    }

    // The tosser's pass: new messages (a new one may first purge the oldest
    // unprotected ones), replacements of some existing ones.
    void toss(int new_msgs, int replacements, uint32_t max_msg, uint16_t skip) {
        if (max_msg) {
            KvBase b = read_base_file(base);
            b.dwMaxMsg = max_msg;
            b.dwSkipMsg = skip;
            write_base_file(base, b);
        }
        AreaHandle* a = open_base();
        ASSERT_NE(a, nullptr);
        bool locked = rng() % 2;
        if (locked) {
            ASSERT_EQ(a->pOps->lock_area(a), 0);
        }
        for (int i = 0; i < replacements && !model.empty(); i++) {
            uint32_t n = uint32_t(rng() % model.size()) + 1;
            KvTestMsg m = tosser_msg(rng() % 4 == 0);
            ASSERT_TRUE(create_msg(a, n, m)) << last_error;
            model[n - 1] = m;
        }
        for (int i = 0; i < new_msgs; i++) {
            // Mirrors the library's purge: the first skip messages are protected and the oldest
            // after them go until there is room for one more. With 12 messages, a maximum of 10
            // and skip 2, index 2 is erased three times, leaving 9 before the new one.
            if (max_msg && model.size() >= max_msg) {
                while (model.size() >= max_msg) model.erase(model.begin() + skip);
            }
            KvTestMsg m = tosser_msg(rng() % 3 == 0);
            ASSERT_TRUE(create_msg(a, 0, m)) << last_error;
            model.push_back(m);
        }
        if (locked) {
            ASSERT_EQ(a->pOps->unlock_area(a), 0);
        }
        ASSERT_EQ(a->pOps->close_area(a), 0);
        // The limit is lifted again so that later rounds without a purge can grow the base, as the
        // model does.
        if (max_msg) {
            KvBase b = read_base_file(base);
            b.dwMaxMsg = 0;
            write_base_file(base, b);
        }
    }

    void filter() {
        size_t spam = size_t(std::count_if(model.begin(), model.end(), is_spam));
        size_t logged = deleted_lines();
        ProgramResult r = run_program({skelvane_path(), "-C" + dir.file("skelvane.cfg"), "TOSS.AREA"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        // The log carries the lines of earlier rounds too, so only the increase is compared.
        EXPECT_EQ(deleted_lines() - logged, spam);
        model.erase(std::remove_if(model.begin(), model.end(), is_spam), model.end());
    }
    size_t deleted_lines() {
        std::string log = TempDir::read(dir.file("skel.log"));
        size_t count = 0;
        for (size_t at = log.find("Deleted #"); at != std::string::npos; at = log.find("Deleted #", at + 1)) count++;
        return count;
    }

    void expect_base_matches_model() {
        EXPECT_EQ(kv_check_base(base.c_str()), std::vector<std::string>{});
        AreaHandle* a = open_base();
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->dwNumMsg, model.size());
        for (uint32_t n = 1; n <= model.size(); n++) {
            KvTestMsg got;
            ASSERT_TRUE(read_back(a, n, got)) << "message " << n << " error " << last_error;
            ASSERT_TRUE(got == model[n - 1]) << "message " << n << ": " << describe(got);
        }
        ASSERT_EQ(a->pOps->close_area(a), 0);
    }

    std::string base;
    std::mt19937 rng{20261216};
    uint32_t serial = 1;
    std::vector<KvTestMsg> model;
};

TEST_F(KvWriteEndToEnd, TossFilterAndTossAgainStayConsistent) {
    uint32_t reused = 0;
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        uint32_t free_before = round ? free_frames() : 0;
        bool purge = round % 4 == 3 && model.size() > 4;
        toss(int(rng() % 12) + 3, int(rng() % 4), purge ? uint32_t(model.size()) - 2 : 0, uint16_t(rng() % 3));
        // A failed ASSERT in a helper returns from that helper only, so the test has to stop
        // itself here.
        if (HasFatalFailure()) return;
        uint32_t free_after = free_frames();
        // Purging rounds are left out because the purge frees frames itself, which would blur the
        // count of frames taken from the free list.
        if (!purge && free_after < free_before) reused += free_before - free_after;
        expect_base_matches_model();
        if (HasFatalFailure()) return;

        filter();
        if (HasFatalFailure()) return;
        expect_base_matches_model();
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(reused, 0u) << "no new message went into a frame the filter freed";
}

}  // namespace
