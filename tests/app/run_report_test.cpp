// The outcome the report gives each matched message, driven through the
// recording calls in the order the area scan makes them, for the ways a
// deletion can end that whole runs reach only with much staging: a failed
// deletion, a copy in the quarantine, a run that ends inside an area.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/api_holders.h"
#include "app/run_report.h"
#include "app/run_state.h"
#include "support/alloc.h"
#include "support/text.h"
#include "testutil/json_value.h"
#include "tests/app/skelvane_run.h"

namespace {

TEST(RunReportOutcomes, EachWayADeletionEndsIsTold) {
    TempDir dir;
    for (int i = 1; i <= 3; ++i)
        dir.write("area/" + std::to_string(i) + ".msg", stored_msg("n" + std::to_string(i), "All", "x", "text\r"));
    ASSERT_TRUE(start_api(1));

    auto* block = new_or_die<AreaBlock>();
    set_text(block->tag_pattern, "*");
    auto* rule = new_or_die<SearchRule>();
    rule->fields = FIELD_SUBJECT;
    set_text(rule->search_text, "x");
    block->rules.add(rule, OWN_SHARED);
    area_blocks.add(block, OWN_SHARED);

    const std::string report = dir.file("report.jsonl");
    set_text(report_path, report.c_str());
    open_report();

    AreaEntry area;
    set_text(area.tag, "A");
    set_text(area.path, dir.file("area").c_str());
    AreaHolder holder;
    ASSERT_TRUE(holder.open(area.path.c_str(), AREA_OPEN_EXISTING, AREA_TYPE_SDM));
    auto take = [&](long n) {
        MsgHolder msg;
        ASSERT_TRUE(msg.open(holder, OPEN_READ, uint32_t(n)));
        report_match(area, holder, msg, n, RuleHit{rule, FIELD_SUBJECT});
    };

    take(1);  // copied into the quarantine, then deleted after the next match
    take(2);  // its deletion failed
    report_deletion(1, true, true);
    report_deletion(2, false, false);
    take(3);  // never tried: the scan stopped first
    report_area_end(true);
    take(1);  // deleted in a session that was then undone
    report_deletion(1, true, false);
    take(1);  // the same number again (a Korvel base moved the next message up)
    report_deletion(1, true, false);
    report_area_end(false);
    take(2);  // the run ends before its area does
    report_deletion(2, true, false);
    EXPECT_TRUE(close_report(2));
    ASSERT_TRUE(holder.close());
    stop_api();

    std::vector<std::string> outcomes;
    JsonValue summary;
    const std::string text = TempDir::read(report);
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        JsonValue o;
        std::string error;
        ASSERT_TRUE(parse_json(text.substr(at, end - at), o, &error)) << error;
        if (o["kind"].string == "message") {
            outcomes.push_back("#" + std::to_string(int(o["msgno"].number)) + " " + o["outcome"].string +
                               (o["quarantined"].boolean ? " quarantined" : ""));
        } else {
            summary = o;
        }
        at = end + 1;
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"#1 deleted quarantined", "#2 not deleted", "#3 not deleted",
                                                  "#1 undone", "#1 undone", "#2 unknown"}));
    EXPECT_EQ(summary["exit_status"].number, 2);
    ASSERT_EQ(summary["rules"].array.size(), 1u);
    EXPECT_EQ(summary["rules"].array[0]["hits"].number, 6);

    // Closed: further calls write nothing.
    report_area_end(true);
    EXPECT_TRUE(close_report(0));
    EXPECT_EQ(TempDir::read(report), text);
}

}  // namespace
