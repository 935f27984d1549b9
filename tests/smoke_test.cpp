/*
 * Checks that the built daemon starts and prints its help text.
 */
#include <gtest/gtest.h>

#include "test_support.h"

TEST(Smoke, BuildsAndRuns) {
    run_result r = run_program({BRAKVEL_BIN, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("lightweight SCADA dispatcher"), std::string::npos);
}
