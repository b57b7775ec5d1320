// Long seeded random sequences of creations (in one piece or appended in
// parts), replacements, rewrites in place, deletions, abandoned creations and
// purges by maximum count, with and without the area lock, against an
// in-memory model of the base. After every step the base must pass the
// consistency check and read back exactly as the model says.
#include <gtest/gtest.h>

#include <random>

#include "pelwix/korvel/kv_check.h"
#include "pelwix/korvel/korvel.h"
#include "testutil/kv_write_util.h"
#include "testutil/temp_dir.h"

namespace {

// Runs long random sequences against a base and a plain in-memory copy of it, and compares the two
// after each step. KvRandomRun picks an operation, applies it through the driver and makes the
// same change to its Model; check() then runs the consistency check on the files and reads back
// the messages, their uids and the next uid. Messages and uids sit in two vectors that must change
// together, message n at index n - 1. Each seed runs up to 800 steps as a test of its own.
struct Model {
    std::vector<KvTestMsg> msgs;
    std::vector<MsgUid> uids;
    MsgUid uid_next = 1;
    uint32_t max_msg = 0;
    uint16_t skip = 0;

    uint32_t count() const { return uint32_t(msgs.size()); }

    // The purge a new message triggers; false when the new message is
    // refused because only protected messages are left.
    bool make_room() {
        // There is no purge without a limit, below the limit, or when the skip covers the whole
        // base. In that last case the message is accepted even over the limit.
        if (max_msg == 0 || count() < max_msg || skip >= count()) return true;
        while (count() >= max_msg) {
            // Nothing past the protected messages is left to remove. With max 1, skip 1 and three
            // messages, the loop removes two, then finds 1 + 1 > 1 and refuses; the two stay
            // removed.
            if (skip + 1u > count()) return false;
            msgs.erase(msgs.begin() + skip);
            uids.erase(uids.begin() + skip);
        }
        return true;
    }
};

class KvRandomRun {
public:
    KvRandomRun(uint32_t seed, const std::string& base) : rng_(seed), base_(base) {
        area_ = open_area(base_.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
    }
    ~KvRandomRun() {
        if (area_) area_->pOps->close_area(area_);
    }

    void run(int steps) {
        ASSERT_NE(area_, nullptr);
        for (step_ = 0; step_ < steps; step_++) {
            what_ = "nothing";
            one_step();
            // A failed ASSERT returns only from the helper it stands in, so the run has to look
            // for failures itself before going on.
            if (::testing::Test::HasFailure()) break;
            check();
            if (::testing::Test::HasFailure()) break;
        }
        if (::testing::Test::HasFailure()) ADD_FAILURE() << "at step " << step_ << ": " << what_;
    }

private:
    uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(1, 100) <= uint32_t(percent); }
    const DriverOps& ops() { return *area_->pOps; }

    KvTestMsg random_msg() {
        // About three in ten messages have no control information. Two in a hundred of the others,
        // and three in a hundred of the bodies, are 65536 bytes or longer, past what a 16-bit
        // length holds.
        size_t ctrl = chance(30) ? 0 : chance(2) ? pick(65536, 70000) : pick(1, 200);
        size_t body = chance(3) ? pick(65536, 90000) : chance(10) ? 0 : pick(1, 3000);
        return make_test_msg(pick(1, 1u << 30), ctrl, body);
    }

    void one_step() {
        bool locked = chance(30);
        if (locked) {
            ASSERT_EQ(ops().lock_area(area_), 0) << last_error;
        }
        // Operations get fixed shares of 1 to 100, for example 35 for create and 20 for kill (61
        // to 80). Under the area lock a number above 85 does nothing: changing the limits writes
        // the header behind the handle's back, and a reopen closes the handle.
        uint32_t op = pick(1, 100);
        if (op <= 35) {
            create();
        } else if (op <= 52) {
            replace();
        } else if (op <= 60) {
            rewrite();
        } else if (op <= 80) {
            kill();
        } else if (op <= 85) {
            abandon();
        } else if (!locked && op <= 93) {
            set_limits();
        } else if (!locked) {
            what_ = "reopen";
            ASSERT_EQ(ops().close_area(area_), 0);
            area_ = open_area(base_.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
            ASSERT_NE(area_, nullptr) << last_error;
        }
        if (locked) {
            ASSERT_EQ(ops().unlock_area(area_), 0) << last_error;
        }
    }

    // Writes `m` through h: in one call, or the body in appended pieces,
    // sometimes with the header given again on a later call.
    void write_whole(MsgHandle* h, KvTestMsg& m) {
        const uint8_t* body = reinterpret_cast<const uint8_t*>(m.body.data());
        const uint8_t* ctrl = reinterpret_cast<const uint8_t*>(m.ctrl.data());
        uint32_t total = uint32_t(m.body.size());
        uint32_t first = chance(50) ? total : pick(0, total);
        ASSERT_EQ(ops().write_msg(h, 0, &m.hdr, body, first, total, uint32_t(m.ctrl.size()), ctrl), 0)
            << last_error;
        uint32_t done = first;
        while (done < total) {
            uint32_t piece = pick(1, total - done);
            MsgHeader* again = nullptr;
            if (chance(20)) {
                // Stored in m as well, because the caller puts m into the model and the last
                // header given is the one that counts.
                m.hdr = random_msg().hdr;
                again = &m.hdr;
            }
            ASSERT_EQ(ops().write_msg(h, 1, again, body + done, piece, 0, 0, nullptr), 0) << last_error;
            done += piece;
        }
    }

    void create() {
        KvTestMsg m = random_msg();
        what_ = "create " + describe(m);
        // 0 and numbers past the end both ask for a new message: with 7 messages, 8 to 12 are
        // tried.
        uint32_t n = chance(80) ? 0 : model_.count() + pick(1, 5);
        // The model purges at this point because the library does so on open. When the message is
        // refused, the removals already made still count, and check() compares them.
        bool accepted = model_.make_room();
        MsgHandle* h = ops().open_msg(area_, OPEN_CREATE, n);
        if (!accepted) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(last_error, ERR_NOT_FOUND);
            return;
        }
        ASSERT_NE(h, nullptr) << last_error;
        write_whole(h, m);
        ASSERT_EQ(ops().close_msg(h), 0);
        model_.msgs.push_back(m);
        model_.uids.push_back(model_.uid_next++);
    }

    void replace() {
        if (model_.count() == 0) return;
        uint32_t n = pick(1, model_.count());
        KvTestMsg m = random_msg();
        what_ = "replace " + std::to_string(n) + " by " + describe(m);
        MsgHandle* h = ops().open_msg(area_, OPEN_CREATE, n);
        ASSERT_NE(h, nullptr) << last_error;
        write_whole(h, m);
        ASSERT_EQ(ops().close_msg(h), 0);
        // Number and uid stay with the replaced message, so uids is not touched and no purge is
        // modelled.
        model_.msgs[n - 1] = m;
    }

    // Rewrites message n in its own frame: the stored lengths stay, the new
    // control information and body overwrite the start of their room.
    void rewrite() {
        if (model_.count() == 0) return;
        uint32_t n = pick(1, model_.count());
        KvTestMsg& old = model_.msgs[n - 1];
        KvTestMsg m = make_test_msg(pick(1, 1u << 30), pick(0, uint32_t(old.ctrl.size())),
                                    pick(0, uint32_t(old.body.size())));
        bool too_big = chance(15);
        // One byte more than the stored body and control room together. With 100 + 20 stored and 5
        // new control bytes, total is 116, and 116 + 5 = 121 exceeds 120.
        uint32_t total = too_big ? uint32_t(old.body.size() + old.ctrl.size() - m.ctrl.size() + 1)
                                 : uint32_t(m.body.size());
        what_ = "rewrite " + std::to_string(n) + (too_big ? " too big" : " with " + describe(m));
        MsgHandle* h = ops().open_msg(area_, chance(50) ? OPEN_RW : OPEN_WRITE, n);
        ASSERT_NE(h, nullptr) << last_error;
        int16_t rc = ops().write_msg(h, 0, &m.hdr, reinterpret_cast<const uint8_t*>(m.body.data()),
                                     uint32_t(m.body.size()), total, uint32_t(m.ctrl.size()),
                                     reinterpret_cast<const uint8_t*>(m.ctrl.data()));
        if (too_big) {
            EXPECT_EQ(rc, -1);
            // The model is left alone here, so check() also shows that the refused write changed
            // nothing.
            EXPECT_EQ(last_error, ERR_TOO_BIG);
        } else {
            EXPECT_EQ(rc, 0) << last_error;
            old.hdr = m.hdr;
            // Replaces as many bytes as the new part has, so the length stays: 4 new bytes over 10
            // old ones leave old bytes 4 to 9 in place.
            old.ctrl.replace(0, m.ctrl.size(), m.ctrl);
            old.body.replace(0, m.body.size(), m.body);
        }
        ASSERT_EQ(ops().close_msg(h), 0);
    }

    // Deletes a message the way the filter does: while it is open for reading.
    void kill() {
        if (model_.count() == 0) return;
        uint32_t n = pick(1, model_.count());
        what_ = "kill " + std::to_string(n);
        MsgHandle* h = chance(50) ? ops().open_msg(area_, OPEN_READ, n) : nullptr;
        ASSERT_EQ(ops().kill_msg(area_, n), 0) << last_error;
        if (h) {
            ASSERT_EQ(ops().close_msg(h), 0);
        }
        model_.msgs.erase(model_.msgs.begin() + (n - 1));
        model_.uids.erase(model_.uids.begin() + (n - 1));
    }

    // A new message opened and closed unwritten: the purge it triggered stays
    // done, its number is given back, its unique id is not. A replacement
    // closed unwritten leaves the message as it was.
    void abandon() {
        if (model_.count() > 0 && chance(40)) {
            uint32_t n = pick(1, model_.count());
            what_ = "abandon replacement of " + std::to_string(n);
            MsgHandle* h = ops().open_msg(area_, OPEN_CREATE, n);
            ASSERT_NE(h, nullptr) << last_error;
            ASSERT_EQ(ops().close_msg(h), 0);
            return;
        }
        what_ = "abandon";
        bool accepted = model_.make_room();
        MsgHandle* h = ops().open_msg(area_, OPEN_CREATE, 0);
        ASSERT_EQ(h != nullptr, accepted) << last_error;
        if (!h) return;
        ASSERT_EQ(ops().close_msg(h), 0);
        model_.uid_next++;
    }

    void set_limits() {
        uint32_t n = model_.count();
        // The limit falls around the present count, 7 to 14 for ten messages, so the next creation
        // may purge several messages, one or none.
        model_.max_msg = chance(40) ? 0 : pick(n > 3 ? n - 3 : 1, n + 4);
        model_.skip = uint16_t(chance(50) ? 0 : pick(1, 4));
        what_ = "limits max " + std::to_string(model_.max_msg) + " skip " + std::to_string(model_.skip);
        // The whole header is read and written back, so its other fields stay. Nothing is purged
        // here; the new limits take effect when a new message is next opened.
        KvBase b = read_base_file(base_);
        b.dwMaxMsg = model_.max_msg;
        b.dwSkipMsg = model_.skip;
        write_base_file(base_, b);
    }

    void check() {
        auto problems = kv_check_base(base_.c_str());
        ASSERT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
        ASSERT_EQ(area_->dwNumMsg, model_.count());
        EXPECT_EQ(ops().get_next_uid(area_), model_.uid_next);
        for (uint32_t n = 1; n <= model_.count(); n++) {
            KvTestMsg got;
            ASSERT_TRUE(read_back(area_, n, got)) << "message " << n << " error " << last_error;
            ASSERT_TRUE(got == model_.msgs[n - 1])
                << "message " << n << ": " << describe(got) << " != " << describe(model_.msgs[n - 1]);
            ASSERT_EQ(ops().msgno_to_uid(area_, n), model_.uids[n - 1]) << "message " << n;
        }
    }

    std::mt19937 rng_;
    std::string base_;
    AreaHandle* area_ = nullptr;
    Model model_;
    int step_ = 0;
    std::string what_;
};

class KvRandomTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(KvRandomTest, LongSequencesStayConsistent) {
    start_pelwix();
    TempDir dir;
    // Declared after dir and so destroyed before it: the area is closed before the directory
    // object goes.
    KvRandomRun run(GetParam(), dir.file("area"));
    run.run(800);
}

INSTANTIATE_TEST_SUITE_P(Seeds, KvRandomTest, ::testing::Values(1u, 2u, 3u, 20261216u));

}  // namespace
