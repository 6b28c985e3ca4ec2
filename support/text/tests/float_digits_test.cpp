/*
 * Pins down the shortest decimal digits that identify a floating-point value, together with the
 * position of the decimal point and the sign. The digits read as a fraction scaled by a power of
 * ten: 0.digits × 10^point.
 */
#include "support/text/float_digits.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace support::text {
namespace {

TEST(FloatDigits, ShortestDigitsAndPointF64) {
    struct Case {
        double value;
        const char* digits;
        int point;
        bool negative;
    };
    // 1.5 is 0.15 × 10^1, so point is 1; 0.001 is 0.1 × 10^-2, so point is -2. Zero has the digit
    // 0 with point 1, and -0.0 differs from it only in the sign.
    const Case cases[] = {
        {0.0, "0", 1, false},
        {-0.0, "0", 1, true},
        {1.0, "1", 1, false},
        {1.5, "15", 1, false},
        {0.1, "1", 0, false},
        {0.001, "1", -2, false},
        {1e16, "1", 17, false},
        {1.5e-7, "15", -6, false},
        {4294967296.0, "4294967296", 10, false},
        {-123.456, "123456", 3, true},
        {0.30000000000000004, "30000000000000004", 0, false},
        {std::numeric_limits<double>::max(), "17976931348623157", 309, false},
        {std::numeric_limits<double>::denorm_min(), "5", -323, false},
    };
    for (const auto& c : cases) {
        Decimal d = shortest_decimal(c.value);
        EXPECT_EQ(std::string(d.view()), c.digits) << c.value;
        EXPECT_EQ(d.point, c.point) << c.value;
        EXPECT_EQ(d.negative, c.negative) << c.value;
    }
}

TEST(FloatDigits, F32KeepsItsOwnShortestDigits) {
    Decimal d = shortest_decimal(0.1f);
    EXPECT_EQ(std::string(d.view()), "1");
    EXPECT_EQ(d.point, 0);
    // Widening keeps the value but narrows the gap to its neighbours, so many more digits are
    // needed to tell it apart.
    Decimal widened = shortest_decimal(static_cast<double>(0.1f));
    EXPECT_EQ(std::string(widened.view()), "10000000149011612");
    Decimal big = shortest_decimal(16777216.0f);
    EXPECT_EQ(std::string(big.view()), "16777216");
    EXPECT_EQ(big.point, 8);
}

}  // namespace
}  // namespace support::text
