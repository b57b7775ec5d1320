// Repair of damaged Korvel bases: each kind of damage, applied to a base that
// the library wrote (with deletions, so that free frames lie between the
// messages), is repaired into a base that passes the check, keeps every
// intact message byte for byte in its frame under its unique id, and goes on
// working for writers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelwix/korvel/kv_check.h"
#include "pelwix/korvel/kv_repair.h"
#include "pelwix/sys_fault.h"
#include "testutil/kv_write_util.h"
#include "testutil/temp_dir.h"

namespace {

struct Stored {
    KvTestMsg msg;
    MsgUid uid;
    uint32_t fo;
    std::string raw;  // the message bytes in the data file: stored header, control information, body
};

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

void patch_file(const std::string& path, size_t at, const std::string& bytes) {
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(std::streamoff(at));
    io.write(bytes.data(), std::streamsize(bytes.size()));
}

// The damage cases of the table below reach into the fixture, so all of it is public.
class KvRepairTest : public ::testing::Test {
public:
    void SetUp() override { fresh_base(); }

    // A new scratch directory holding the base described below.
    void fresh_base() {
        start_pelwix();
        dir = std::make_unique<TempDir>();
        base = dir->file("area");
        model.clear();
        build();
    }

    // Eight messages of assorted sizes written through the library, then
    // messages 2 and 6 deleted: six remain, with two free frames among them.
    void build() {
        AreaHandle* area = open_area(base.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr);
        std::vector<KvTestMsg> all;
        const size_t sizes[][2] = {{0, 10}, {30, 300}, {8, 0}, {0, 2000}, {50, 70}, {12, 900}, {0, 1}, {20, 4000}};
        for (uint32_t i = 0; i < 8; i++) {
            all.push_back(make_test_msg(i + 1, sizes[i][0], sizes[i][1]));
            ASSERT_TRUE(create_msg(area, 0, all.back())) << last_error;
        }
        kvi_before_deletions = file_bytes(kvi_path(base));
        ASSERT_EQ(area->pOps->lock_area(area), 0);
        ASSERT_EQ(area->pOps->kill_msg(area, 6), 0);
        ASSERT_EQ(area->pOps->kill_msg(area, 2), 0);
        ASSERT_EQ(area->pOps->unlock_area(area), 0);
        ASSERT_EQ(area->pOps->close_area(area), 0);
        all.erase(all.begin() + 5);
        all.erase(all.begin() + 1);

        std::vector<KvIndexRec> index = read_index_file(base);
        std::string data = file_bytes(kvd_path(base));
        for (size_t i = 0; i < all.size(); i++) {
            KvFrame fr = read_frame_file(base, index[i].foFrame);
            model.push_back({all[i], index[i].uidMsg, index[i].foFrame, data.substr(index[i].foFrame + KV_FRAME_SIZE, fr.cbMsg)});
        }
        ASSERT_EQ(kv_check_base(base.c_str()), std::vector<std::string>{});
    }

    void set_link(size_t i, bool next, uint32_t to) {
        KvFrame fr = read_frame_file(base, model[i].fo);
        (next ? fr.foNextFrame : fr.foPrevFrame) = to;
        write_frame_file(base, model[i].fo, fr);
    }

    // The repaired base holds the model's messages but those at `lost`, in
    // order, each in its old frame with its old unique id and bytes, and the
    // library reads each back as it was written.
    void expect_holds(const std::vector<size_t>& lost) {
        std::vector<Stored> expected;
        for (size_t i = 0; i < model.size(); i++) {
            if (std::find(lost.begin(), lost.end(), i) == lost.end()) expected.push_back(model[i]);
        }
        std::vector<KvIndexRec> index = read_index_file(base);
        ASSERT_EQ(index.size(), expected.size());
        std::string data = file_bytes(kvd_path(base));
        AreaHandle* area = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr) << last_error;
        ASSERT_EQ(area->dwNumMsg, expected.size());
        for (uint32_t n = 1; n <= expected.size(); n++) {
            const Stored& want = expected[n - 1];
            EXPECT_EQ(index[n - 1].foFrame, want.fo) << "message " << n;
            EXPECT_EQ(index[n - 1].uidMsg, want.uid) << "message " << n;
            EXPECT_EQ(area->pOps->msgno_to_uid(area, n), want.uid) << "message " << n;
            EXPECT_TRUE(data.compare(want.fo + KV_FRAME_SIZE, want.raw.size(), want.raw) == 0) << "message " << n;
            KvTestMsg got;
            ASSERT_TRUE(read_back(area, n, got)) << "message " << n << " error " << last_error;
            EXPECT_TRUE(got == want.msg) << "message " << n << ": " << describe(got);
        }
        EXPECT_EQ(area->pOps->close_area(area), 0);
    }

    // A writer and a deleter can go on using the repaired base.
    void expect_writable() {
        AreaHandle* area = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr);
        ASSERT_EQ(area->pOps->lock_area(area), 0);
        uint32_t before = area->dwNumMsg;
        KvTestMsg fresh = make_test_msg(99, 10, 500);
        EXPECT_TRUE(create_msg(area, 0, fresh)) << last_error;
        if (before > 0) {
            EXPECT_EQ(area->pOps->kill_msg(area, 1), 0) << last_error;
        }
        EXPECT_EQ(area->pOps->unlock_area(area), 0);
        KvTestMsg got;
        EXPECT_TRUE(read_back(area, area->dwNumMsg, got) && got == fresh);
        EXPECT_EQ(area->pOps->close_area(area), 0);
        EXPECT_EQ(kv_check_base(base.c_str()), std::vector<std::string>{});
    }

    std::unique_ptr<TempDir> dir;
    std::string base;
    std::vector<Stored> model;
    std::string kvi_before_deletions;
};

std::string notes_of(const KvRepairReport& r) {
    std::string all;
    for (const auto& n : r.notes) all += n + "\n";
    for (const auto& p : r.problems) all += "check: " + p + "\n";
    return all;
}

TEST_F(KvRepairTest, EachDamagedBaseIsRebuiltAroundItsIntactMessages) {
    struct Case {
        const char* what;
        std::function<void(KvRepairTest&)> damage;
        std::vector<size_t> lost;  // model messages whose frames the damage destroyed
        std::string note;          // part of a report line, "" for none in particular
    };
    const Case cases[] = {
        {"next link into the middle of a message",
         [](KvRepairTest& t) { t.set_link(2, true, t.model[3].fo + 100); }, {}, "forward walk stops at frame"},
        {"next link skips a message",
         [](KvRepairTest& t) { t.set_link(1, true, t.model[3].fo); }, {}, "message chain: broken"},
        {"next link of the last message leads back to the first",
         [](KvRepairTest& t) { t.set_link(5, true, t.model[0].fo); }, {}, "loop"},
        {"prev link cleared", [](KvRepairTest& t) { t.set_link(3, false, NULL_FRAME); }, {}, "walks disagree"},
        {"room of a frame overstated, reaching into the next frame",
         [](KvRepairTest& t) {
             KvFrame fr = read_frame_file(t.base, t.model[2].fo);
             fr.cbFrame += 300;
             write_frame_file(t.base, t.model[2].fo, fr);
         },
         {}, "room cut"},
        {"free chain runs in a loop",
         [](KvRepairTest& t) {
             KvBase b = read_base_file(t.base);
             KvFrame fr = read_frame_file(t.base, b.foLastFree);
             fr.foNextFrame = b.foFree;
             write_frame_file(t.base, b.foLastFree, fr);
         },
         {}, ""},
        {"stale index from before the deletions",
         [](KvRepairTest& t) { write_file(kvi_path(t.base), t.kvi_before_deletions); }, {}, "index: rebuilt"},
        {"index file emptied", [](KvRepairTest& t) { write_file(kvi_path(t.base), ""); }, {}, ""},
        {"counts in the header too high",
         [](KvRepairTest& t) {
             KvBase b = read_base_file(t.base);
             b.dwNumMsg = b.dwHighMsg = 9;
             write_base_file(t.base, b);
         },
         {}, ""},
        {"torn frame header: sizes and type zeroed",
         [](KvRepairTest& t) { patch_file(kvd_path(t.base), t.model[2].fo + 12, std::string(16, '\0')); }, {2},
         "no intact frame"},
        {"torn frame header: frame id overwritten",
         [](KvRepairTest& t) { patch_file(kvd_path(t.base), t.model[4].fo, "junk"); }, {4}, "holds no frame id"},
        {"torn append: the data file ends inside the last frame",
         [](KvRepairTest& t) { ASSERT_EQ(truncate(kvd_path(t.base).c_str(), t.model[5].fo + 400), 0); }, {5},
         "past the end of the data file"},
        {"frame type of a chained message overwritten",
         [](KvRepairTest& t) { patch_file(kvd_path(t.base), t.model[3].fo + 24, "\x07"); }, {},
         "shaped like a message"},
        {"cbFrameHdr in the base header overwritten",
         [](KvRepairTest& t) { patch_file(kvd_path(t.base), 130, "\x3c"); }, {}, "cbFrameHdr 60 does not fit"},
        {"cbBase in the base header zeroed", [](KvRepairTest& t) { patch_file(kvd_path(t.base), 0, std::string(2, '\0')); },
         {}, ""},
        {"zeroed base header",
         [](KvRepairTest& t) { patch_file(kvd_path(t.base), 0, std::string(KV_BASE_SIZE, '\0')); }, {},
         "not recognisable"},
        {"zeroed base header and a torn frame and no index",
         [](KvRepairTest& t) {
             patch_file(kvd_path(t.base), 0, std::string(KV_BASE_SIZE, '\0'));
             patch_file(kvd_path(t.base), t.model[1].fo + 4, std::string(24, '\xff'));
             write_file(kvi_path(t.base), "");
         },
         {1}, ""},
        // Unlinked from the chain, counted out and taken from the index, but
        // never put on the free chain: a deletion that was cut short stays done.
        // Cut out of the chain by its neighbours' links only: the index and
        // the header's count still name the message, so it was never deleted.
        {"unlinking cut short: the neighbours skip a message the index still names",
         [](KvRepairTest& t) {
             t.set_link(2, true, t.model[4].fo);
             t.set_link(4, false, t.model[2].fo);
         },
         {}, "the index still names; linked back in"},
        {"deletion cut short before the frame was freed",
         [](KvRepairTest& t) {
             t.set_link(2, true, t.model[4].fo);
             t.set_link(4, false, t.model[2].fo);
             KvBase b = read_base_file(t.base);
             b.dwNumMsg = b.dwHighMsg = 5;
             write_base_file(t.base, b);
             std::string kvi = file_bytes(kvi_path(t.base));
             write_file(kvi_path(t.base), kvi.erase(3 * KV_INDEX_REC_SIZE, KV_INDEX_REC_SIZE));
         },
         {3}, "outside the message chain, which is whole"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_base();
        c.damage(*this);
        std::string damaged_kvd = file_bytes(kvd_path(base)), damaged_kvi = file_bytes(kvi_path(base));

        KvRepairReport r = kv_repair_base(base.c_str(), false);
        ASSERT_EQ(r.outcome, KvRepairOutcome::Repaired) << r.error << "\n" << notes_of(r);
        EXPECT_TRUE(r.backed_up);
        EXPECT_EQ(file_bytes(kvd_path(base) + ".bak"), damaged_kvd);
        EXPECT_EQ(file_bytes(kvi_path(base) + ".bak"), damaged_kvi);
        EXPECT_EQ(r.kept, model.size() - c.lost.size());
        EXPECT_EQ(r.dropped > 0, !c.lost.empty()) << notes_of(r);
        if (!c.note.empty()) {
            EXPECT_NE(notes_of(r).find(c.note), std::string::npos) << notes_of(r);
        }
        EXPECT_EQ(kv_check_base(base.c_str()), std::vector<std::string>{});
        expect_holds(c.lost);
        expect_writable();
    }
}

TEST_F(KvRepairTest, ASoundBaseKeepsEveryMessageAndItsSettings) {
    KvBase before = read_base_file(base);
    KvRepairReport r = kv_repair_base(base.c_str(), false);
    ASSERT_EQ(r.outcome, KvRepairOutcome::Repaired) << r.error << notes_of(r);
    EXPECT_EQ(r.dropped, 0u) << notes_of(r);
    EXPECT_EQ(r.first_uid, model.front().uid);
    EXPECT_EQ(r.last_uid, model.back().uid);
    KvBase after = read_base_file(base);
    EXPECT_EQ(after.uidNext, before.uidNext);
    EXPECT_EQ(after.foEnd, before.foEnd);
    expect_holds({});
}

// The uid kept in a message's stored header can be missing or damaged; the
// old index names the frame's uid, and a message with neither gets a new one.
TEST_F(KvRepairTest, MissingOrDamagedStoredUidsComeFromTheOldIndexOrAreNew) {
    auto set_stored_uid = [this](size_t i, bool marked, MsgUid uid) {
        uint8_t raw[MSG_HEADER_SIZE];
        std::memcpy(raw, model[i].raw.data(), MSG_HEADER_SIZE);
        MsgHeader hdr;
        decode_header(raw, hdr);
        hdr.dwAttr = marked ? hdr.dwAttr | ATTR_UID : hdr.dwAttr & ~ATTR_UID;
        hdr.auidReplies[9] = uid;
        encode_header(hdr, raw);
        std::string bytes(reinterpret_cast<char*>(raw), MSG_HEADER_SIZE);
        patch_file(kvd_path(base), model[i].fo + KV_FRAME_SIZE, bytes);
        return bytes;
    };
    // Unmarked: the message is left as it is and its uid lives in the index only.
    model[1].raw.replace(0, MSG_HEADER_SIZE, set_stored_uid(1, false, 0));
    model[3].raw.replace(0, MSG_HEADER_SIZE, set_stored_uid(3, false, 0));
    // Marked but damaged: rewritten with the index's uid, back to the bytes written.
    set_stored_uid(2, true, 0);
    set_stored_uid(4, true, model[0].uid);
    std::vector<KvIndexRec> index = read_index_file(base);
    index[3].uidMsg = 0xFFFFFFFFu;
    std::string kvi;
    for (const KvIndexRec& rec : index) {
        uint8_t raw[KV_INDEX_REC_SIZE];
        encode_index_rec(rec, raw);
        kvi.append(reinterpret_cast<char*>(raw), KV_INDEX_REC_SIZE);
    }
    write_file(kvi_path(base), kvi);
    MsgUid next = read_base_file(base).uidNext;

    KvRepairReport r = kv_repair_base(base.c_str(), false);
    ASSERT_EQ(r.outcome, KvRepairOutcome::Repaired) << r.error << notes_of(r);
    EXPECT_EQ(r.dropped, 0u) << notes_of(r);
    Stored renamed = model[3];
    renamed.uid = next;
    model.erase(model.begin() + 3);
    model.push_back(renamed);
    expect_holds({});
    EXPECT_EQ(read_base_file(base).uidNext, next + 1);
}

// One byte overwritten anywhere in the headers: every message whose own
// frame header and message bytes were not hit survives, byte for byte, under
// its uid. Heavier random damage must still end in a sound base or an honest
// report, never in a crash or a base the library cannot read.
TEST_F(KvRepairTest, RandomDamageNeverLosesAnUntouchedMessage) {
    const std::string kvd = file_bytes(kvd_path(base)), kvi = file_bytes(kvi_path(base));
    // [from, to) byte ranges, picked alike: the counts and the anchors of the
    // base header, every frame header, every stored message header.
    std::vector<std::pair<size_t, size_t>> targets{{0, 24}, {104, 132}};
    for (uint32_t fo = KV_FIRST_FRAME; fo < kvd.size();) {
        KvFrame fr = read_frame_file(base, fo);
        targets.push_back({fo, fo + KV_FRAME_SIZE});
        if (fr.wFrameType == FRAME_MSG) targets.push_back({fo + KV_FRAME_SIZE, fo + KV_FRAME_SIZE + MSG_HEADER_SIZE});
        fo += KV_FRAME_SIZE + fr.cbFrame;
    }
    uint32_t x = 2463534242u;
    auto next = [&x](uint32_t bound) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % bound;
    };
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string damaged = kvd;
        std::vector<size_t> hit;
        int bytes = round < 150 ? 1 : 1 + int(next(12));
        for (int b = 0; b < bytes; b++) {
            auto [from, to] = targets[next(uint32_t(targets.size()))];
            size_t at = from + next(uint32_t(to - from));
            damaged[at] = char(damaged[at] ^ (1 + next(255)));
            hit.push_back(at);
        }
        write_file(kvd_path(base), damaged);
        write_file(kvi_path(base), kvi);

        KvRepairReport r = kv_repair_base(base.c_str(), true);
        ASSERT_NE(r.outcome, KvRepairOutcome::Failed) << r.error;
        ASSERT_NE(r.outcome, KvRepairOutcome::Refused) << r.error;
        if (bytes == 1) {
            ASSERT_EQ(r.outcome, KvRepairOutcome::Repaired) << "byte " << hit[0] << "\n" << notes_of(r);
        }
        if (r.outcome != KvRepairOutcome::Repaired) continue;
        AreaHandle* area = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr) << last_error;
        std::vector<KvIndexRec> index = read_index_file(base);
        std::string data = file_bytes(kvd_path(base));
        for (uint32_t n = 1; n <= area->dwNumMsg; n++) {
            KvTestMsg got;
            EXPECT_TRUE(read_back(area, n, got)) << "message " << n;
        }
        EXPECT_EQ(area->pOps->close_area(area), 0);
        if (bytes > 1) continue;
        for (const Stored& m : model) {
            if (hit[0] >= m.fo && hit[0] < m.fo + KV_FRAME_SIZE + m.raw.size()) continue;
            auto rec = std::find_if(index.begin(), index.end(), [&](const KvIndexRec& i) { return i.foFrame == m.fo; });
            ASSERT_NE(rec, index.end()) << "byte " << hit[0] << ": message uid " << m.uid << " lost\n" << notes_of(r);
            EXPECT_EQ(rec->uidMsg, m.uid) << "byte " << hit[0];
            EXPECT_TRUE(data.compare(m.fo + KV_FRAME_SIZE, m.raw.size(), m.raw) == 0) << "byte " << hit[0];
        }
    }
}

TEST_F(KvRepairTest, RefusesWithoutChangingAnything) {
    struct Case {
        const char* what;
        std::function<void(KvRepairTest&)> setup;
        bool overwrite;
        std::string error;
    } cases[] = {
        {"a rollback journal is there",
         [](KvRepairTest& t) { write_file(t.base + ".kvj", "journal"); }, true, ".kvj: a rollback journal is present"},
        {"a backup of the data file is there",
         [](KvRepairTest& t) { write_file(kvd_path(t.base) + ".bak", "old"); }, false, ".kvd.bak: a backup is already there"},
        {"a backup of the index file is there",
         [](KvRepairTest& t) { write_file(kvi_path(t.base) + ".bak", "old"); }, false, ".kvi.bak: a backup is already there"},
        {"the index file is missing", [](KvRepairTest& t) { unlink(kvi_path(t.base).c_str()); }, true,
         ".kvi: missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_base();
        patch_file(kvd_path(base), 0, std::string(KV_BASE_SIZE, '\0'));
        c.setup(*this);
        std::string kvd = file_bytes(kvd_path(base));
        KvRepairReport r = kv_repair_base(base.c_str(), c.overwrite);
        EXPECT_EQ(r.outcome, KvRepairOutcome::Refused);
        EXPECT_FALSE(r.backed_up);
        EXPECT_NE(r.error.find(base + c.error), std::string::npos) << r.error;
        EXPECT_EQ(file_bytes(kvd_path(base)), kvd);
    }
}

TEST_F(KvRepairTest, OverwritingBackupsReplacesThemWithTheBaseAsItIsNow) {
    write_file(kvd_path(base) + ".bak", "stale");
    write_file(kvi_path(base) + ".bak", "stale");
    set_link(0, true, NULL_FRAME);
    std::string kvd = file_bytes(kvd_path(base)), kvi = file_bytes(kvi_path(base));
    KvRepairReport r = kv_repair_base(base.c_str(), true);
    ASSERT_EQ(r.outcome, KvRepairOutcome::Repaired) << r.error << notes_of(r);
    EXPECT_EQ(file_bytes(kvd_path(base) + ".bak"), kvd);
    EXPECT_EQ(file_bytes(kvi_path(base) + ".bak"), kvi);
    EXPECT_NE(access((kvd_path(base) + ".bak.tmp").c_str(), F_OK), 0);
    expect_holds({});
}

// ---------------------------------------------------------------------------
// Findings of fuzzing the repair: sound bases it must leave alone, ids at the
// top of the id space, an index file longer than any base's.

std::string canonical(const std::string& path) { return std::filesystem::weakly_canonical(path).string(); }

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Bytes written by the traced operations to files whose path ends with `suffix`.
uint64_t bytes_written(const std::vector<SysTraceEvent>& trace, const std::string& suffix) {
    uint64_t total = 0;
    for (const SysTraceEvent& e : trace) {
        if (e.op == SYS_OP_WRITE && ends_with(e.path, suffix)) total += e.length;
    }
    return total;
}

// Any frame header size the driver works with (28 and up) is one the repair
// reads the frames with: a sound base written by the library with such a
// size comes through the repair with its data file byte for byte.
TEST_F(KvRepairTest, ASoundBaseWithAnyFrameHeaderSizeComesThroughUnchanged) {
    for (uint16_t cb : {uint16_t(29), uint16_t(1024), uint16_t(4000), uint16_t(65535)}) {
        SCOPED_TRACE("cbFrameHdr " + std::to_string(cb));
        start_pelwix();
        TempDir scratch;
        const std::string path = scratch.file("wide");
        AreaHandle* area = open_area(path.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr);
        ASSERT_EQ(area->pOps->close_area(area), 0);
        KvBase b = read_base_file(path);
        b.cbFrameHdr = cb;
        write_base_file(path, b);
        area = open_area(path.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr) << last_error;
        std::vector<KvTestMsg> msgs;
        for (uint32_t i = 0; i < 6; i++) {
            msgs.push_back(make_test_msg(i + 1, 4 * i, 300 * i + 1));
            ASSERT_TRUE(create_msg(area, 0, msgs.back())) << last_error;
        }
        // Frames freed in offset order, apart: the free chain the repair lays out.
        ASSERT_EQ(area->pOps->kill_msg(area, 2), 0);
        ASSERT_EQ(area->pOps->kill_msg(area, 4), 0);
        ASSERT_EQ(area->pOps->close_area(area), 0);
        msgs.erase(msgs.begin() + 4);
        msgs.erase(msgs.begin() + 1);
        ASSERT_EQ(kv_check_base(path.c_str()), std::vector<std::string>{});
        const std::string kvd = file_bytes(kvd_path(path)), kvi = file_bytes(kvi_path(path));

        KvRepairReport r = kv_repair_base(path.c_str(), false);
        ASSERT_EQ(r.outcome, KvRepairOutcome::Repaired) << r.error << notes_of(r);
        EXPECT_EQ(r.kept, msgs.size());
        EXPECT_EQ(r.dropped, 0u) << notes_of(r);
        EXPECT_TRUE(file_bytes(kvd_path(path)) == kvd) << notes_of(r);
        // The index proper; the blanks that the deletions left behind it go.
        EXPECT_TRUE(file_bytes(kvi_path(path)) == kvi.substr(0, msgs.size() * KV_INDEX_REC_SIZE));
        area = open_area(path.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr) << last_error;
        for (uint32_t n = 1; n <= msgs.size(); n++) {
            KvTestMsg got;
            ASSERT_TRUE(read_back(area, n, got)) << n;
            EXPECT_TRUE(got == msgs[n - 1]) << n;
        }
        EXPECT_EQ(area->pOps->close_area(area), 0);
    }
}

// The top of the id space: a base opens, takes the ids it has left and then
// refuses new messages with ERR_BASE_FULL, changing nothing; the check finds
// nothing wrong and the repair keeps its uidNext. A stored id that was never
// handed out is not taken for the message's id.
TEST_F(KvRepairTest, IdsAtTheTopOfTheSpaceNeverWrapAndCheckAndRepairAgree) {
    struct Case {
        const char* what;
        MsgUid uid_next;
        uint32_t posts;  // new messages the base still takes
        bool at_max;     // the base is at its maximum count: a new message would purge the oldest first
    } cases[] = {
        {"uidNext 0xFFFFFFFF: no id left", 0xFFFFFFFFu, 0, false},
        {"uidNext 0xFFFFFFFE: one id left", 0xFFFFFFFEu, 1, false},
        {"no id left, at the maximum count: nothing is purged", 0xFFFFFFFFu, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_base();
        KvBase b = read_base_file(base);
        b.uidNext = c.uid_next;
        if (c.at_max) b.dwMaxMsg = b.dwNumMsg;
        write_base_file(base, b);
        ASSERT_EQ(kv_check_base(base.c_str()), std::vector<std::string>{});

        AreaHandle* area = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr) << last_error;
        ASSERT_EQ(area->pOps->lock_area(area), 0);
        for (uint32_t i = 0; i < c.posts; i++) {
            ASSERT_TRUE(create_msg(area, 0, make_test_msg(50 + i, 0, 100))) << last_error;
        }
        ASSERT_EQ(area->pOps->unlock_area(area), 0);
        const std::string kvd = file_bytes(kvd_path(base)), kvi = file_bytes(kvi_path(base));
        ASSERT_EQ(area->pOps->lock_area(area), 0);
        EXPECT_FALSE(create_msg(area, 0, make_test_msg(60, 0, 100)));
        EXPECT_EQ(last_error, ERR_BASE_FULL);
        EXPECT_EQ(area->pOps->unlock_area(area), 0);
        EXPECT_EQ(area->pOps->close_area(area), 0);
        EXPECT_TRUE(file_bytes(kvd_path(base)) == kvd);
        EXPECT_TRUE(file_bytes(kvi_path(base)) == kvi);
        EXPECT_EQ(read_base_file(base).uidNext, 0xFFFFFFFFu);
        EXPECT_EQ(kv_check_base(base.c_str()), std::vector<std::string>{});

        KvRepairReport r = kv_repair_base(base.c_str(), false);
        ASSERT_EQ(r.outcome, KvRepairOutcome::Repaired) << r.error << notes_of(r);
        EXPECT_EQ(r.kept, model.size() + c.posts);
        EXPECT_EQ(read_base_file(base).uidNext, 0xFFFFFFFFu);
    }

    // A garbage id in one stored header, far above anything handed out: the
    // check reports it, and the repair takes the index's id and rewrites the
    // stored one, so the base keeps its uidNext and goes on taking messages.
    fresh_base();
    MsgUid next = read_base_file(base).uidNext;
    std::string stored = model[2].raw.substr(0, MSG_HEADER_SIZE);
    MsgHeader hdr;
    decode_header(reinterpret_cast<const uint8_t*>(stored.data()), hdr);
    hdr.dwAttr |= ATTR_UID;
    hdr.auidReplies[9] = 0xFFFFFFFDu;
    uint8_t raw[MSG_HEADER_SIZE];
    encode_header(hdr, raw);
    patch_file(kvd_path(base), model[2].fo + KV_FRAME_SIZE, std::string(reinterpret_cast<char*>(raw), MSG_HEADER_SIZE));
    EXPECT_NE(kv_check_base(base.c_str()), std::vector<std::string>{});
    KvRepairReport r = kv_repair_base(base.c_str(), false);
    ASSERT_EQ(r.outcome, KvRepairOutcome::Repaired) << r.error << notes_of(r);
    EXPECT_NE(notes_of(r).find("stored uid 4294967293 was never handed out"), std::string::npos) << notes_of(r);
    EXPECT_EQ(r.last_uid, model.back().uid);
    EXPECT_EQ(read_base_file(base).uidNext, next);
    expect_holds({});
    expect_writable();
}

// Only blanks left by deletions may follow the records of the messages, and
// never more than a full base's index: a longer file is damage that the
// check and the repair report. The driver goes on deleting without reading,
// moving, journaling or cutting the tail.
TEST_F(KvRepairTest, AnIndexFileLongerThanAnyBaseIsDamageTheDriverDoesNotWade) {
    const uint64_t long_size = (KV_INDEX_RECS_MAX + 1) * KV_INDEX_REC_SIZE;
    ASSERT_EQ(truncate(kvi_path(base).c_str(), off_t(long_size)), 0);
    std::vector<std::string> problems = kv_check_base(base.c_str());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("more than any base's index holds"), std::string::npos) << problems[0];

    // A deletion in a locked area (index buffered), then one without (in the file).
    AreaHandle* area = open_area(base.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_KORVEL);
    ASSERT_NE(area, nullptr) << last_error;
    sys_trace_start();
    ASSERT_EQ(area->pOps->lock_area(area), 0);
    ASSERT_EQ(area->pOps->kill_msg(area, 1), 0) << last_error;
    ASSERT_EQ(area->pOps->unlock_area(area), 0) << last_error;
    std::vector<SysTraceEvent> buffered = sys_trace_stop();
    sys_trace_start();
    ASSERT_EQ(area->pOps->kill_msg(area, 1), 0) << last_error;
    std::vector<SysTraceEvent> direct = sys_trace_stop();
    EXPECT_EQ(area->pOps->close_area(area), 0);
    for (const auto* trace : {&buffered, &direct}) {
        EXPECT_LT(bytes_written(*trace, ".kvj"), 64u * 1024);
        EXPECT_LT(bytes_written(*trace, ".kvi"), 64u * 1024);
    }
    EXPECT_EQ(std::filesystem::file_size(kvi_path(base)), long_size);
    std::vector<KvIndexRec> index = read_index_file(base);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(index[i].foFrame, model[i + 2].fo) << i;
    problems = kv_check_base(base.c_str());
    ASSERT_EQ(problems.size(), 1u);

    KvRepairReport r = kv_repair_base(base.c_str(), false);
    ASSERT_EQ(r.outcome, KvRepairOutcome::Repaired) << r.error << notes_of(r);
    EXPECT_NE(notes_of(r).find("more than any base's index holds"), std::string::npos) << notes_of(r);
    EXPECT_EQ(std::filesystem::file_size(kvi_path(base)), 4 * KV_INDEX_REC_SIZE);
    model.erase(model.begin(), model.begin() + 2);
    expect_holds({});
}

// ---------------------------------------------------------------------------
// The backups: on disk before the base is touched, and never written through
// a link.

// The order of operations: each backup is synced under its temporary name
// before it is renamed into place, and the directory holding both is synced
// after the renames and before the first write to the base.
TEST_F(KvRepairTest, BackupsAreSyncedFileAndDirectoryBeforeTheBaseIsWritten) {
    set_link(0, true, NULL_FRAME);
    sys_trace_start();
    KvRepairReport r = kv_repair_base(base.c_str(), false);
    std::vector<SysTraceEvent> trace = sys_trace_stop();
    ASSERT_EQ(r.outcome, KvRepairOutcome::Repaired) << r.error;

    const std::string kvd = canonical(kvd_path(base)), kvi = canonical(kvi_path(base));
    size_t first_base_write = trace.size();
    for (size_t i = 0; i < trace.size(); i++) {
        const SysTraceEvent& e = trace[i];
        if ((e.op == SYS_OP_WRITE || e.op == SYS_OP_LENGTH) && (canonical(e.path) == kvd || canonical(e.path) == kvi)) {
            first_base_write = i;
            break;
        }
    }
    ASSERT_LT(first_base_write, trace.size());
    auto find = [&](unsigned op, const std::string& path, size_t from) {
        for (size_t i = from; i < first_base_write; i++) {
            if (trace[i].op == op && canonical(trace[i].path) == path) return i;
        }
        return first_base_write;
    };
    size_t renamed = 0;
    for (const std::string& file : {kvd, kvi}) {
        SCOPED_TRACE(file);
        size_t sync = find(SYS_OP_SYNC, file + ".bak.tmp", 0);
        ASSERT_LT(sync, first_base_write) << "the backup is not synced before the base is written";
        size_t rename = find(SYS_OP_RENAME, file + ".bak", sync);
        ASSERT_LT(rename, first_base_write) << "the backup is not renamed into place after its sync";
        renamed = std::max(renamed, rename);
    }
    size_t dir_sync = find(SYS_OP_SYNC, canonical(dir->path()), renamed);
    EXPECT_LT(dir_sync, first_base_write) << "the directory is not synced between the renames and the first write";
}

// Every write, length change, sync, rename and creating open up to the first
// write to the base fails in turn: each refuses the repair with the reason,
// leaves the base as it was and no temporary file behind. A failure after
// that point is a failed repair whose backups hold the base as it was.
TEST_F(KvRepairTest, AnyFailureWhileBackingUpLeavesTheBaseUntouched) {
    const unsigned kinds = SYS_OP_WRITE | SYS_OP_LENGTH | SYS_OP_SYNC | SYS_OP_RENAME | SYS_OP_OPEN;
    auto damage = [this] { set_link(0, true, NULL_FRAME); };
    damage();
    sys_trace_start();
    ASSERT_EQ(kv_repair_base(base.c_str(), false).outcome, KvRepairOutcome::Repaired);
    std::vector<SysTraceEvent> trace = sys_trace_stop();
    const std::string kvd = canonical(kvd_path(base)), kvi = canonical(kvi_path(base));
    uint64_t before_base = 0;  // failure points before the first write to the base
    for (const SysTraceEvent& e : trace) {
        if ((e.op == SYS_OP_WRITE || e.op == SYS_OP_LENGTH) && (canonical(e.path) == kvd || canonical(e.path) == kvi)) break;
        if (e.op & kinds) ++before_base;
    }
    ASSERT_GE(before_base, 5u);  // at least two copies, their syncs and the directory's

    for (uint64_t k = 1; k <= before_base + 1; k++) {
        SCOPED_TRACE("failure point " + std::to_string(k) + " of " + std::to_string(before_base));
        fresh_base();
        damage();
        const std::string data = file_bytes(kvd_path(base)), index = file_bytes(kvi_path(base));
        sys_fault_fail(k, EIO, kinds);
        KvRepairReport r = kv_repair_base(base.c_str(), false);
        sys_fault_fail(0, 0);
        if (k <= before_base) {
            EXPECT_EQ(r.outcome, KvRepairOutcome::Refused) << notes_of(r);
            EXPECT_FALSE(r.backed_up);
            EXPECT_NE(r.error.find(std::strerror(EIO)), std::string::npos) << r.error;
            EXPECT_TRUE(file_bytes(kvd_path(base)) == data);
            EXPECT_TRUE(file_bytes(kvi_path(base)) == index);
        } else {
            EXPECT_EQ(r.outcome, KvRepairOutcome::Failed) << r.error;
            EXPECT_TRUE(r.backed_up);
            EXPECT_TRUE(file_bytes(kvd_path(base) + ".bak") == data);
            EXPECT_TRUE(file_bytes(kvi_path(base) + ".bak") == index);
        }
        for (const char* tmp : {".kvd.bak.tmp", ".kvi.bak.tmp"}) {
            EXPECT_NE(access((base + tmp).c_str(), F_OK), 0) << tmp;
        }
    }
}

// A symbolic link planted where the repair writes its backups: the link is
// replaced, its target never written. A link that is still there when the
// temporary copy is created (planted again after the repair cleared the
// name; here its removal fails) refuses the repair.
TEST_F(KvRepairTest, APlantedLinkNeverGetsItsTargetOverwritten) {
    struct Case {
        const char* link;  // planted at the base path plus this
        bool overwrite;
        bool link_stays;  // the repair's removal of the stale temporary name fails
    } cases[] = {{".kvd.bak.tmp", false, false},
                 {".kvi.bak.tmp", false, false},
                 {".kvd.bak", true, false},
                 {".kvi.bak", true, false},
                 {".kvd.bak.tmp", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link) + (c.link_stays ? ", stays" : ""));
        fresh_base();
        set_link(0, true, NULL_FRAME);
        const std::string data = file_bytes(kvd_path(base)), index = file_bytes(kvi_path(base));
        const std::string victim = dir->write("victim", "precious");
        ASSERT_EQ(symlink(victim.c_str(), (base + c.link).c_str()), 0);
        if (c.link_stays) sys_fault_fail(1, EPERM, SYS_OP_UNLINK);
        KvRepairReport r = kv_repair_base(base.c_str(), c.overwrite);
        sys_fault_fail(0, 0);
        EXPECT_EQ(TempDir::read(victim), "precious");
        if (c.link_stays) {
            EXPECT_EQ(r.outcome, KvRepairOutcome::Refused);
            EXPECT_TRUE(file_bytes(kvd_path(base)) == data);
            continue;
        }
        ASSERT_EQ(r.outcome, KvRepairOutcome::Repaired) << r.error;
        for (const std::string& bak : {kvd_path(base) + ".bak", kvi_path(base) + ".bak"}) {
            struct stat st;
            ASSERT_EQ(lstat(bak.c_str(), &st), 0) << bak;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << bak;
        }
        EXPECT_TRUE(file_bytes(kvd_path(base) + ".bak") == data);
        EXPECT_TRUE(file_bytes(kvi_path(base) + ".bak") == index);
    }
}

}  // namespace
