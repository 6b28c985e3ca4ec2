// Number and string tokens of the JSON writers against a table of the exact texts.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/json/write.hpp"

namespace {

using namespace support::json;

constexpr double nan64 = std::numeric_limits<double>::quiet_NaN();
constexpr double inf64 = std::numeric_limits<double>::infinity();

std::string write_f64(double v) {
    std::string out;
    append_f64(out, v);
    return out;
}

// The table holds both edges of the positional range. 9999999999999998.0 has 16 digits before the
// point and stays positional, while 1e16 would need 17 and takes an exponent. 0.00001 has four
// zeros after the point and stays, while 1e-6 would need five.
TEST(JsonForms, NumbersByThePositionOfThePoint) {
    struct Case {
        double value;
        const char* text;
    };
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
        {nan64, "null"},
        {inf64, "null"},
        {-inf64, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_f64(c.value), c.text) << c.text;
    // Text already in the string must stay in front of the number.
    std::string out = "[";
    append_f64(out, 0.5);
    EXPECT_EQ(out, "[0.5");
}

TEST(JsonForms, StringEscapes) {
    std::string out;
    // The explicit length of 17 carries the view past the embedded NUL, where one made from the
    // literal alone would end; é counts as two bytes. 0x7f, é and the slash must come out
    // unescaped.
    append_string(out, std::string_view("a\"b\\c\b\t\n\f\r\x01\x1f\x7f\0é/", 17));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\u0000é/\"");
    out.clear();
    append_string(out, "");
    EXPECT_EQ(out, "\"\"");
}

}  // namespace
