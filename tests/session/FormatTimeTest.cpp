/*
 * Checks kvr::formatTime against a table of seconds, precision flags and expected text, with one
 * test run per row. The rows cover rounding that carries into the minutes, negative values,
 * minutes past 59, and NaN, infinities or huge values, which are expected to give dashes as wide
 * as the chosen precision.
 */
#include "session/FormatTime.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
struct TimeCase
{
    double seconds;
    // When true the text has three decimals, otherwise one: 5.5 gives "0:05.500".
    bool precise;
    const char* text;
};

class FormatTimeTable : public ::testing::TestWithParam<TimeCase>
{
};

TEST_P (FormatTimeTable, Text)
{
    const auto& c = GetParam();
    // Streaming the seconds names the failing row.
    EXPECT_EQ (kvr::formatTime (c.seconds, c.precise), juce::String (c.text)) << c.seconds;
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// 3599.96 rounds to 3600.0 and shows as "60:00.0": minutes never roll over into hours.
INSTANTIATE_TEST_SUITE_P (
    Session, FormatTimeTable,
    ::testing::Values (TimeCase { 75.26, false, "1:15.3" }, TimeCase { 5.5, true, "0:05.500" },
                       TimeCase { -3.0, false, "-0:03.0" }, TimeCase { 600.0, true, "10:00.000" },
                       TimeCase { 9.96, false, "0:10.0" }, TimeCase { 0.0, false, "0:00.0" },
                       // Rounded before the split: never ":60".
                       TimeCase { 59.96, false, "1:00.0" }, TimeCase { 59.9996, true, "1:00.000" },
                       TimeCase { 3599.96, false, "60:00.0" }, TimeCase { -59.96, false, "-1:00.0" },
                       TimeCase { 59.94, false, "0:59.9" }, TimeCase { 7384.1234, true, "123:04.123" },
                       TimeCase { nan, false, "-:--.-" }, TimeCase { inf, true, "-:--.---" },
                       TimeCase { -inf, false, "-:--.-" }, TimeCase { 1.0e300, false, "-:--.-" }));
} // namespace
