// Number forms of the JSON writer. Expected texts come from write_golden.py:
// shortest digits from Python (binary64) and Rust (binary32), laid out there by the rule.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/json/write.hpp"

namespace support::json {
namespace {

// append_f64 adds to the end of its string, so a fresh one is needed to see a single number alone.
std::string f64_text(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

std::string f32_text(float v) {
    std::string s;
    append_f32(s, v);
    return s;
}

TEST(WriteNumber, F64ShortestDigitsLaidOut) {
    struct Case {
        double value;
        const char* text;
    };
    // Hexadecimal literals fix the exact bits. The digits are the fewest that read back to the
    // same double: 0x1.3333333333334p-2 lies one step above the double for 0.3 and needs all of
    // 0.30000000000000004. The layout depends on size: 0.00001 and 9999999999999998.0 are written
    // plainly, while 1e-6 and 1e16 take an exponent.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0x1.0000000000000p+0, "1.0"},
        {-0x1.8000000000000p+1, "-3.0"},
        {0x1.0000000000000p+1, "2.0"},
        {0x1.0000000000000p-1, "0.5"},
        {0x1.999999999999ap-4, "0.1"},
        {0x1.999999999999ap-3, "0.2"},
        {0x1.3333333333334p-2, "0.30000000000000004"},
        {0x1.8ae147ae147aep+3, "12.34"},
        {0x1.9000000000000p+6, "100.0"},
        {0x1.edd2f1a9fbe77p+6, "123.456"},
        {-0x1.0624dd2f1a9fcp-10, "-0.001"},
        {0x1.c6bf526340000p+49, "1000000000000000.0"},
        {0x1.1c37937e08000p+53, "1e16"},
        {0x1.6345785d8a000p+56, "1e17"},
        {0x1.b1ae4d6e2ef50p+69, "1e21"},
        {0x1.0f0cf064dd592p+73, "1e22"},
        {0x1.249ad2594c37dp+332, "1e100"},
        {0x1.0000000000000p+53, "9007199254740992.0"},
        {0x1.0000000000000p+32, "4294967296.0"},
        {0x1.0000000000000p+64, "1.8446744073709552e19"},
        {0x1.c12218377de6bp+46, "123456789012345.67"},
        {0x1.18b54f22aeb03p+50, "1234567890123456.8"},
        {0x1.a36e2eb1c432dp-14, "0.0001"},
        {0x1.4f8b588e368f1p-17, "0.00001"},
        {0x1.9e0fcaf9380fcp-17, "0.00001234"},
        {0x1.0c6f7a0b5ed8dp-20, "1e-6"},
        {0x1.ad7f29abcaf48p-24, "1e-7"},
        {0x1.421f5f40d8376p-23, "1.5e-7"},
        {0x1.fe185ca57c517p+78, "6.02214076e23"},
        {0x1.a749ec2ff5c8ap-997, "1.2345e-300"},
        {0x1.0000000000000p-1022, "2.2250738585072014e-308"},
        {0x0.0000000000001p-1022, "5e-324"},
        {0x0.0000000000002p-1022, "1e-323"},
        {0x0.fffffffffffffp-1022, "2.225073858507201e-308"},
        {0x1.fffffffffffffp+1023, "1.7976931348623157e308"},
        {-0x1.fffffffffffffp+1023, "-1.7976931348623157e308"},
        {0x1.fffffffffffffp-1, "0.9999999999999999"},
        {0x1.c6bf52633ffffp+49, "999999999999999.9"},
        {0x1.1c37937e07fffp+53, "9999999999999998.0"},
        {0x1.0000000000001p+0, "1.0000000000000002"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f64_text(c.value), c.text) << std::hexfloat << c.value;
        // the tree and the streaming writer print the same token
        EXPECT_EQ(write_compact_json(boost::json::value(c.value)), c.text);
        std::string streamed;
        // The Writer is a temporary that writes one token into the string, with no array or object
        // around it.
        Writer(streamed).f64(c.value);
        EXPECT_EQ(streamed, c.text);
    }
}

TEST(WriteNumber, F32OwnDigitsAndWidenedDigits) {
    struct Case {
        std::uint32_t bits;
        const char* own;      // written as f32
        const char* widened;  // held in a tree, which stores f64
    };
    // The same value needs more digits once widened, because doubles lie closer together:
    // 0x3DCCCCCD is 0.1 among floats but 0.10000000149011612 among doubles. The layout can change
    // too: 0x3727C5AC prints as 0.00001 on its own, yet widened it falls just below that and
    // becomes 9.999999747378752e-6.
    const Case cases[] = {
        {0x3DCCCCCD, "0.1", "0.10000000149011612"},
        {0x7F7FFFFF, "3.4028235e38", "3.4028234663852886e38"},
        {0x4B800000, "16777216.0", "16777216.0"},
        {0x4B800001, "16777218.0", "16777218.0"},
        {0x00800000, "1.1754944e-38", "1.1754943508222875e-38"},
        {0x00000001, "1e-45", "1.401298464324817e-45"},
        {0x3E99999A, "0.3", "0.30000001192092896"},
        {0x3F800000, "1.0", "1.0"},
        {0xC0200000, "-2.5", "-2.5"},
        {0x5A0E1BCA, "1e16", "1.0000000272564224e16"},
        {0x58635FA9, "1000000000000000.0", "999999986991104.0"},
        {0x3727C5AC, "0.00001", "9.999999747378752e-6"},
        {0x358637BD, "1e-6", "9.999999974752427e-7"},
        {0x40490FD0, "3.14159", "3.141590118408203"},
        {0x47F12065, "123456.79", "123456.7890625"},
        {0x80000000, "-0.0", "-0.0"},
    };
    for (const auto& c : cases) {
        const auto value = std::bit_cast<float>(c.bits);
        EXPECT_EQ(f32_text(value), c.own) << std::hex << c.bits;
        // Widening to double is exact, so any difference from the f32 text comes from the choice
        // of digits, not from the value.
        EXPECT_EQ(write_compact_json(boost::json::value(static_cast<double>(value))), c.widened) << std::hex << c.bits;
    }
    EXPECT_EQ(f32_text(16777217.0f), "16777216.0");  // the literal itself rounds
}

TEST(WriteNumber, NonFiniteFloatsAreNull) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr float inf32 = std::numeric_limits<float>::infinity();
    // The sign is dropped along with the value: negative NaN and negative infinity also give a
    // bare null.
    for (double v : {nan, -nan, inf, -inf}) EXPECT_EQ(f64_text(v), "null") << v;
    for (float v : {std::numeric_limits<float>::quiet_NaN(), inf32, -inf32}) EXPECT_EQ(f32_text(v), "null") << v;

    // a position (NaN, 1.5) and infinities inside a tree; negative zero stays a float
    boost::json::value tree = {nan, 1.5, inf, -inf, -0.0};
    EXPECT_EQ(write_compact_json(tree), "[null,1.5,null,null,-0.0]");
    EXPECT_EQ(write_pretty_json(tree), "[\n  null,\n  1.5,\n  null,\n  null,\n  -0.0\n]");
}

TEST(WriteNumber, IntegersInPlainDecimal) {
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    // Zero appears in both integer kinds and must print alike. The int64 minimum is the delicate
    // end, since its magnitude, 9223372036854775808, does not fit an int64.
    boost::json::value tree = {std::uint64_t{0}, std::uint64_t{4294967295}, u64_max, std::int64_t{0}, std::int64_t{-1},
                               i64_min, i64_max};
    EXPECT_EQ(write_compact_json(tree),
              "[0,4294967295,18446744073709551615,0,-1,-9223372036854775808,9223372036854775807]");

    // integer 2 and float 2.0 keep their kinds apart in text
    EXPECT_EQ(write_compact_json(boost::json::value(std::int64_t{2})), "2");
    // Without the `.0` this would read back as an integer, and the kind would be lost on the way
    // through text.
    EXPECT_EQ(write_compact_json(boost::json::value(2.0)), "2.0");
}

// Every float text reads back to the same value at its own width, and marks itself as a
// float (a point or an exponent) so that a reader never takes it for an integer.
template <class F, class Bits>
void check_round_trip(std::uint64_t seed, int count) {
    // The generator's sequence is set by the standard, so a given seed produces the same draws on
    // each run and a failure can be repeated.
    std::mt19937_64 rng(seed);
    std::string text;
    int checked = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t r = rng();
        // every third draw is a short decimal such as 12.34; the others are any bit pattern
        constexpr F powers_of_ten[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
        // The short decimals divide an integer from -1000000 to 1000000 by a power of ten picked
        // by the top bits: a remainder of 1001234 leaves 1234, and index 2 divides by 100, giving
        // 12.34. For float, the other branch keeps only the low 32 bits of the draw.
        const F value = (i % 3 == 0) ? static_cast<F>(static_cast<std::int64_t>(r % 2000001) - 1000000) /
                                           powers_of_ten[(r >> 60) % 8]
                                     : std::bit_cast<F>(static_cast<Bits>(r));
        // Infinities and NaN are written as null, which cannot be read back as a number.
        if (!std::isfinite(value)) continue;
        text.clear();
        // The width picks the function: a float passed to append_f64 would be widened and printed
        // with the digits of a double.
        if constexpr (sizeof(F) == 8) {
            append_f64(text, value);
        } else {
            append_f32(text, value);
        }
        F back{};
        auto res = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(res.ec, std::errc{}) << text;
        // The whole text must be consumed; from_chars would otherwise report success after reading
        // just a leading part.
        ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
        // Bits are compared rather than values, because -0.0 == 0.0 would hide a lost sign.
        ASSERT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(value)) << text;
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
        ++checked;
    }
    // Guards against a run that skips nearly everything. Only patterns with all exponent bits set
    // are dropped, about 1 in 2048 for double and 1 in 256 for float, so far more than half should
    // remain.
    EXPECT_GT(checked, count / 2);
}

TEST(WriteNumber, F64TextReadsBackExactly) { check_round_trip<double, std::uint64_t>(0x5eed'0001, 200'000); }

TEST(WriteNumber, F32TextReadsBackExactly) { check_round_trip<float, std::uint32_t>(0x5eed'0002, 200'000); }

}  // namespace
TEST(JsonForms, NumbersByThePositionOfThePoint) {
    struct Case {
        double value;
        const char* text;
    };
    // Decimal literals go through the compiler's rounding first. Doubles near 1234567890123456 are
    // 0.25 apart, so the .7 is held as .75 and printed as .8, which reads back to the same double.
    // The rows at 1e15 and 1e16, and at 0.00001 and 1e-6, stand on either side of the two changes
    // of layout.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.0, "-2.0"},
        {0.1, "0.1"},
        {12.34, "12.34"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1234567890123456.7, "1234567890123456.8"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {4294967296.0, "4294967296.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
    // The bracket must survive: the number is added after existing text, which is neither cleared
    // nor separated from it.
    std::string out = "[";
    append_f64(out, 0.5);
    EXPECT_EQ(out, "[0.5");
}

TEST(JsonForms, StringEscapes) {
    std::string out;
    // The length is given because the text contains a NUL, where a plain C string would end. The
    // 17 counts bytes, with é taking two. Controls with a short escape use it, other controls
    // below 0x20 become four hex digits, and 0x7f, é and the slash pass unchanged.
    append_string(out, std::string_view("a\"b\\c\b\t\n\f\r\x01\x1f\x7f\0é/", 17));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\u0000é/\"");
    out.clear();
    // Empty input still yields the two quotes, so the output remains a valid JSON string.
    append_string(out, "");
    EXPECT_EQ(out, "\"\"");
}

}  // namespace support::json
