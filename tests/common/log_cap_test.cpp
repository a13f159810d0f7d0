// Capped log lines: the first lines through, one suppression line, then only
// a count; a reset starts every cap again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"

namespace {

// Every line the sink receives, with its stream, in arrival order; cleared before each check.
std::vector<std::pair<int, std::string>> g_lines;

void capture(void *, int stream, const char *text) { g_lines.emplace_back(stream, text); }

// Limits of 3 and 1 make each cap reach its suppression line within a few calls.
LOG_CAP(g_test_cap, "[TEST] storm", 3);
LOG_CAP(g_other_cap, "[TEST] other", 1);

} // namespace

TEST(LogCap, FirstLinesThenOneSuppressionLineThenACount) {
    log_set_sink(capture, nullptr);
    log_caps_reset();
    g_lines.clear();
    for (int i = 0; i < 10; i++)
        log_err_capped(&g_test_cap, "line %d\n", i);
    log_out_capped(&g_other_cap, "other\n");
    log_out_capped(&g_other_cap, "other again\n");
    const std::vector<std::pair<int, std::string>> want = {
        {LOG_STDERR, "line 0\n"}, {LOG_STDERR, "line 1\n"},
        {LOG_STDERR, "line 2\n"}, {LOG_STDERR, "[TEST] storm: further lines suppressed\n"},
        {LOG_STDOUT, "other\n"},  {LOG_STDOUT, "[TEST] other: further lines suppressed\n"},
    };
    EXPECT_EQ(g_lines, want);
    // Storm passes 3 of its 10 lines and suppresses 7; other suppresses its second line, so 1; the
    // suppression notices themselves are not counted.
    EXPECT_EQ(log_caps_suppressed(), 7u + 1u);

    // A reset zeroes the count and reopens the cap, so "again" gets through.
    log_caps_reset();
    EXPECT_EQ(log_caps_suppressed(), 0u);
    g_lines.clear();
    log_err_capped(&g_test_cap, "again\n");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].second, "again\n");
    // Detach the sink so later logging no longer lands in g_lines.
    log_set_sink(nullptr, nullptr);
}
