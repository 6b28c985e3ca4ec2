/*
 * Checks the text form of durations, from raw seconds and nanoseconds, from chrono values, and as
 * a field inside a composite debug form. The number is exact: the unit is the largest that leaves
 * a nonzero whole part, and trailing zeros of the fraction are dropped.
 */
#include "support/text/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace support::text;
using namespace std::chrono_literals;

struct DurationCase {
    std::uint64_t secs;
    std::uint32_t nanos;
    const char* text;
};

TEST(DurationForm, LargestUnitWithTheDigitsItNeeds) {
    // 850250000 ns has no whole second, so it is divided by 1000000 and gives 850.25ms. 999999999
    // ns stays in milliseconds, not rounded up to 1s, and seconds are the largest unit, so 60
    // stays 60s.
    const DurationCase cases[] = {
        {1u, 500000000u, "1.5s"},
        {0u, 850250000u, "850.25ms"},
        {0u, 10000u, "10µs"},
        {0u, 1u, "1ns"},
        {0u, 0u, "0ns"},
        {2u, 0u, "2s"},
        {1u, 123u, "1.000000123s"},
        {0u, 999999999u, "999.999999ms"},
        {60u, 0u, "60s"},
        {18446744073709551615u, 999999999u, "18446744073709551615.999999999s"},
        {0u, 1000u, "1µs"},
        {0u, 1500u, "1.5µs"},
        {0u, 1000000u, "1ms"},
        {0u, 999u, "999ns"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_debug_duration(out, c.secs, c.nanos);
        EXPECT_EQ(out, c.text);
    }
}

TEST(DurationForm, ChronoDurations) {
    EXPECT_EQ(debug_duration(1500ms), "1.5s");
    EXPECT_EQ(debug_duration(850250us), "850.25ms");
    EXPECT_EQ(debug_duration(2s), "2s");
    EXPECT_EQ(debug_duration(std::chrono::nanoseconds(1'000'000'123)), "1.000000123s");
    EXPECT_EQ(debug_duration(-1500ms), "-1.5s");
    // The count here is -2^63, whose magnitude does not fit a signed 64-bit integer, so plain
    // negation would overflow.
    EXPECT_EQ(debug_duration(std::chrono::nanoseconds::min()), "-9223372036.854775808s");
    std::string out;
    append_debug_duration(out, 0, 2'500'000'000u);  // nanoseconds beyond a second carry over
    EXPECT_EQ(out, "2.5s");
}

TEST(DurationForm, AsAFieldOfACompositeForm) {
    std::string out;
    Formatter f(out);
    f.debug_tuple("Timeout").field(DurationForm{2s}).finish();
    EXPECT_EQ(out, "Timeout(2s)");
    EXPECT_EQ(debug(DurationForm{10us}, {.pretty = true, .hex_lower = true}), "10µs");
}

}  // namespace
