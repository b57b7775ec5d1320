// A test fixture over a new, empty Korvel base opened through the library,
// with the messages the test has written kept as a model to compare against.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelwix/korvel/kv_check.h"
#include "pelwix/pelwix.h"
#include "testutil/kv_write_util.h"
#include "testutil/temp_dir.h"

class KvModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_pelwix();
        base = dir.file("area");
        area = open_area(base.c_str(), AREA_OPEN_CREATE, AREA_TYPE_KORVEL);
        ASSERT_NE(area, nullptr);
    }
    void TearDown() override {
        if (area) {
            EXPECT_EQ(area->pOps->close_area(area), 0);
        }
    }
    void expect_consistent() {
        auto problems = kv_check_base(base.c_str());
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
    // Every message reads back as the model holds it, in number order.
    void expect_contents() {
        ASSERT_EQ(area->dwNumMsg, model.size());
        for (uint32_t n = 1; n <= model.size(); n++) {
            KvTestMsg got;
            ASSERT_TRUE(read_back(area, n, got)) << "message " << n << " error " << last_error;
            EXPECT_TRUE(got == model[n - 1]) << "message " << n << ": " << describe(got) << " != "
                                             << describe(model[n - 1]);
        }
    }

    TempDir dir;
    std::string base;
    AreaHandle* area = nullptr;
    std::vector<KvTestMsg> model;
};
