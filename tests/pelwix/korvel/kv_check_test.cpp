// The consistency check of Korvel bases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pelwix/korvel/korvel.h"
#include "pelwix/korvel/kv_check.h"
#include "testutil/kv_fixture.h"

namespace {

using Problems = std::vector<std::string>;

// Starts from a small sound base built in memory, damages one detail of it, writes it out and
// looks for the words that name the damage among the problem lines kv_check_base returns. An empty
// list means the base passed. The tests share sound_base as their starting point, so a reported
// problem can be traced to the one change made after it. Files that are absent or cut short come
// back as problem lines as well.
class KvCheckTest : public KvTest {};

// Three messages and two free frames.
KvBaseBuilder sound_base() {
    // Messages and free frames alternate, so chain neighbours are not file neighbours. Two free
    // frames are needed because the foLastFree case sets it to foFree, which is damage only while
    // the two differ.
    KvBaseBuilder b;
    b.add_msg("a", "Jane", "s1", "one");
    // The "uses 50 of 40 bytes" case depends on this size: it sets cbMsg of the first free frame
    // to 50.
    b.add_free(40);
    KvFixtureMsg m;
    m.hdr = kv_make_header("a", "Bob", "s2");
    m.hdr.dwAttr = ATTR_RECEIVED;
    // The explicit length 8 keeps the closing NUL in the string; without it the constructor would
    // stop at the NUL and give 7 bytes.
    m.ctrl = std::string("\x01PID: x\0", 8);
    m.body = "two";
    m.spare = 12;
    b.add_msg(m);
    b.add_free(10);
    b.add_msg("a", "All", "s3", "three");
    return b;
}

TEST_F(KvCheckTest, SoundBasesPass) {
    sound_base().write(base_path());
    EXPECT_EQ(kv_check_base(base_path().c_str()), Problems{});
    // The smallest base: no messages and no free frames must not count as damage.
    KvBaseBuilder().write(base_path("empty"));
    EXPECT_EQ(kv_check_base(base_path("empty").c_str()), Problems{});
}

TEST_F(KvCheckTest, EachKindOfDamageIsNamed) {
    struct Case {
        const char* expected;  // part of the first problem line
        // A plain function pointer is enough because the lambdas capture nothing; they change the
        // builder before anything is written.
        void (*damage)(KvBaseBuilder&);
    } cases[] = {
        {"has id", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[1]); f.dwFrameId = 0; b.set_frame(b.msg_frames()[1], f); }},
        {"links back to", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[2]); f.foPrevFrame = b.msg_frames()[0]; b.set_frame(b.msg_frames()[2], f); }},
        {"has type 1", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[1]); f.wFrameType = FRAME_FREE; b.set_frame(b.msg_frames()[1], f); }},
        {"outside the frames", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[0]); f.foNextFrame = b.base().foEnd + 28; b.set_frame(b.msg_frames()[0], f); }},
        {"reached twice", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.msg_frames()[2]); f.foNextFrame = b.msg_frames()[2]; b.set_frame(b.msg_frames()[2], f); }},
        {"reached twice", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.base().foLastFree); f.foNextFrame = b.msg_frames()[0]; b.set_frame(b.base().foLastFree, f); }},
        {"3 frames for 4 messages", [](KvBaseBuilder& b) { b.base().dwNumMsg = b.base().dwHighMsg = 4; b.index().push_back(b.index().back()); b.index().back().uidMsg = 9; b.base().uidNext = 10; }},
        {"dwHighMsg", [](KvBaseBuilder& b) { b.base().dwHighMsg = 2; }},
        {"foLast is", [](KvBaseBuilder& b) { b.base().foLast = b.msg_frames()[1]; }},
        {"foLastFree is", [](KvBaseBuilder& b) { b.base().foLastFree = b.base().foFree; }},
        {"index: 2 records for 3 messages", [](KvBaseBuilder& b) { b.index().pop_back(); }},
        {"names frame", [](KvBaseBuilder& b) { std::swap(b.index()[0].foFrame, b.index()[1].foFrame); }},
        {"has uid 1 after 1", [](KvBaseBuilder& b) { b.index()[1].uidMsg = 1; }},
        {"uidNext is", [](KvBaseBuilder& b) { b.base().uidNext = 3; }},
        {"index hash", [](KvBaseBuilder& b) { b.index()[1].dwHash &= ~KV_HASH_RECEIVED; }},
        {"belong to no frame", [](KvBaseBuilder& b) { b.data().resize(b.data().size() + 64); b.base().foEnd += 64; }},
        {"beyond the data file", [](KvBaseBuilder& b) { b.base().foEnd += 64; }},
        {"uses 50 of 40 bytes", [](KvBaseBuilder& b) { KvFrame f = b.frame(b.base().foFree); f.cbMsg = 50; b.set_frame(b.base().foFree, f); }},
        // A To field filled to its last byte: no NUL for a reader to find.
        {"stored achTo has no NUL", [](KvBaseBuilder& b) { std::fill_n(b.data().begin() + b.msg_frames()[0] + 28 + 40, 36, 'X'); }},
        {"stored achSubject has no NUL", [](KvBaseBuilder& b) { std::fill_n(b.data().begin() + b.msg_frames()[2] + 28 + 76, 72, 'S'); }},
        // The stored name changed behind the index's back.
        {"index hash", [](KvBaseBuilder& b) { b.data()[b.msg_frames()[0] + 28 + 40] = 'Z'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A fresh copy per case keeps the damage of one case out of the next.
        KvBaseBuilder b = sound_base();
        c.damage(b);
        b.write(base_path());
        Problems problems = kv_check_base(base_path().c_str());
        ASSERT_FALSE(problems.empty());
        bool named = false;
        // A match in any line counts, since one damage can break several rules and produce more
        // than one line.
        for (const std::string& p : problems) named = named || p.find(c.expected) != std::string::npos;
        EXPECT_TRUE(named) << ::testing::PrintToString(problems);
    }
}

TEST_F(KvCheckTest, MissingOrShortFilesAreProblemsToo) {
    EXPECT_EQ(kv_check_base(base_path("nothing").c_str()).size(), 2u);
    KvBaseBuilder b = sound_base();
    b.data().resize(100);
    b.write(base_path());
    // The header is written over the first 256 bytes, so cut the file afterwards.
    std::vector<uint8_t> data = kv_read_bytes(base_path() + ".kvd");
    // Mode "wb" empties the file first, so 200 bytes remain, 56 fewer than the 256 of the header.
    FILE* f = std::fopen((base_path() + ".kvd").c_str(), "wb");
    std::fwrite(data.data(), 1, 200, f);
    std::fclose(f);
    Problems problems = kv_check_base(base_path().c_str());
    // Exactly one line is expected: without a readable header the check must not go on to report
    // frames or index records.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("base header"), std::string::npos);
}

}  // namespace
