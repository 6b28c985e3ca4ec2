// Integers beyond 64 bits: kept digit for digit from text through the tree, the record
// readers and the writer; never confused with text.

#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/json/integer.hpp"
#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace support::json {
namespace {

constexpr std::string_view u128_max = "340282366920938463463374607431768211455";
constexpr std::string_view i128_min = "-170141183460469231731687303715884105728";

boost::json::value parsed(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message());
    return v ? std::move(*v) : boost::json::value();
}

std::string kind_of(const boost::json::value& v) {
    if (v.is_uint64()) return "u64";
    if (v.is_int64()) return "i64";
    if (v.is_double()) return "f64";
    if (is_wide_integer(v)) return "wide";
    return "other";
}

TEST(WideIntegers, KeepEveryDigitFromTextToText) {
    struct Case {
        std::string_view text;
        std::string_view kind;
        std::string_view written;  // compact text of the tree
    };
    const Case cases[] = {
        {"18446744073709551615", "u64", "18446744073709551615"},
        {"18446744073709551616", "wide", "18446744073709551616"},
        {"18446744073709551617", "wide", "18446744073709551617"},
        {u128_max, "wide", u128_max},
        {"-9223372036854775808", "i64", "-9223372036854775808"},
        {"-9223372036854775809", "wide", "-9223372036854775809"},
        {"-18446744073709551616", "wide", "-18446744073709551616"},
        {i128_min, "wide", i128_min},
        // beyond the 128-bit ranges, and with a fraction or an exponent: floats as before
        {"340282366920938463463374607431768211456", "f64", "3.402823669209385e38"},
        {"-170141183460469231731687303715884105729", "f64", "-1.7014118346046923e38"},
        {"18446744073709551616.0", "f64", "1.8446744073709552e19"},
        {"1e20", "f64", "1e20"},
        // "-0" has neither fraction nor exponent: the integer 0; "-0.0" stays a float
        {"-0", "u64", "0"},
        {"-0.0", "f64", "-0.0"},
        {"-0e0", "f64", "-0.0"},
    };
    for (const auto& c : cases) {
        const boost::json::value v = parsed(c.text);
        EXPECT_EQ(kind_of(v), c.kind) << c.text;
        EXPECT_EQ(write_compact_json(v), c.written) << c.text;
    }
    // inside containers, in both layouts, and as members the streaming writer places
    const std::string doc = std::string(R"({"a":[)") + std::string(i128_min) + "," + std::string(u128_max) +
                            R"(],"big":12345678901234567890123})";
    EXPECT_EQ(write_compact_json(parsed(doc)), doc);
    EXPECT_EQ(write_pretty_json(parsed("[18446744073709551617]")), "[\n  18446744073709551617\n]");
    std::string streamed;
    Writer(streamed).begin_object().key("n").value(parsed("18446744073709551617")).end_object();
    EXPECT_EQ(streamed, R"({"n":18446744073709551617})");
    // equal values make equal trees
    EXPECT_EQ(parsed("18446744073709551617"), integer_value(u128{1} << 64 | 1));
    EXPECT_NE(parsed("18446744073709551617"), parsed("18446744073709551618"));
}

TEST(WideIntegers, TreesOfIntegersTakeTheNarrowestKind) {
    EXPECT_TRUE(integer_value(u128{7}).is_uint64());
    EXPECT_TRUE(integer_value(i128{-7}).is_int64());
    EXPECT_TRUE(integer_value(i128{7}).is_uint64());
    EXPECT_TRUE(integer_value(static_cast<i128>(std::numeric_limits<std::uint64_t>::max())).is_uint64());
    EXPECT_EQ(write_compact_json(integer_value(~u128{0})), u128_max);
    EXPECT_EQ(write_compact_json(integer_value(static_cast<i128>(u128{1} << 127))), i128_min);

    const auto n = integer_of(parsed(i128_min));
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->negative);
    EXPECT_TRUE(n->fits<i128>());
    EXPECT_FALSE(n->fits<std::int64_t>());
    EXPECT_FALSE(n->fits<u128>());
    const auto m = integer_of(parsed(u128_max));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->fits<u128>());
    EXPECT_FALSE(m->fits<i128>());
    EXPECT_EQ(m->as<u128>(), ~u128{0});
    EXPECT_FALSE(integer_of(parsed("1.0")));
    EXPECT_FALSE(integer_of(parsed(R"("18446744073709551617")")));
}

// Only the reader and integer_value make wide integers; a string made elsewhere that is not
// exactly their form stays a string, and text never yields one.
TEST(WideIntegers, AnythingElseStaysAString) {
    const std::string lead(1, wide_integer_lead);
    const std::string not_wide[] = {
        lead,                                        // no digits
        lead + "18446744073709551615",               // fits 64 bits
        lead + "-5",                                 // fits 64 bits
        lead + "018446744073709551616",              // leading zero
        lead + "1844674407370955161a",               // not a digit
        lead + "340282366920938463463374607431768211456",  // beyond 128 bits
        lead + "-170141183460469231731687303715884105729",
        lead + "+18446744073709551616",
    };
    for (const std::string& s : not_wide) {
        const boost::json::value v(s);
        EXPECT_FALSE(is_wide_integer(v)) << s.substr(1);
        EXPECT_TRUE(is_text(v)) << s.substr(1);
        EXPECT_EQ(write_compact_json(v), "\"" + s + "\"") << s.substr(1);
    }
    // the lead byte is no UTF-8: text cannot hold it, and an escape makes another character
    EXPECT_FALSE(parse("\"\xF8" "18446744073709551616\""));
    const boost::json::value escaped = parsed(R"("\u00f818446744073709551616")");
    EXPECT_TRUE(is_text(escaped));
    EXPECT_EQ(write_compact_json(escaped), "\"\xC3\xB8" "18446744073709551616\"");
}

TEST(WideIntegers, RecordReadersInTreesAndText) {
    struct Case {
        std::string_view text;
        std::string_view u64;  // the u64 reader's failure, or "" for a value
        double f64;
        std::string_view string;
    };
    const Case cases[] = {
        {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64", 18446744073709551616.0,
         "invalid type: integer `18446744073709551616`, expected a string"},
        {i128_min, "invalid value: integer `-170141183460469231731687303715884105728`, expected u64",
         -170141183460469231731687303715884105728.0,
         "invalid type: integer `-170141183460469231731687303715884105728`, expected a string"},
    };
    for (const auto& c : cases) {
        auto tree_u64 = from_value<std::uint64_t>(parsed(c.text));
        auto text_u64 = from_text<std::uint64_t>(c.text);
        ASSERT_FALSE(tree_u64);
        ASSERT_FALSE(text_u64);
        EXPECT_EQ(tree_u64.error().message(), c.u64);
        EXPECT_EQ(text_u64.error().message(), std::string(c.u64) + " at line 1 column " + std::to_string(c.text.size()));
        EXPECT_EQ(*from_value<double>(parsed(c.text)), c.f64);
        EXPECT_EQ(*from_text<double>(c.text), c.f64);
        auto tree_string = from_value<std::string>(parsed(c.text));
        ASSERT_FALSE(tree_string);
        EXPECT_EQ(tree_string.error().message(), c.string);
    }
    // any value is kept whole, from a tree and from text
    EXPECT_EQ(write_compact_json(*from_text<boost::json::value>(R"({"big":12345678901234567890123})")),
              R"({"big":12345678901234567890123})");
}

TEST(WideIntegers, FloatsAreRoundedOnceFromTheExactValue) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float max = std::numeric_limits<float>::max();  // 2^128 - 2^104
    struct Case {
        std::string_view text;
        float f32;
    };
    const Case cases[] = {
        {"340282346638528859811704183484516925440", max},        // the largest float
        {"340282356779733661637539395458142568447", max},        // just below halfway to 2^128
        {"340282356779733661637539395458142568448", inf},        // halfway: to even, which is 2^128
        {u128_max, inf},
        {i128_min, -170141183460469231731687303715884105728.0F},  // -2^127
        {"36893488147419103233", 36893488147419103232.0F},      // 2^65 + 1
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*from_value<float>(parsed(c.text)), c.f32) << c.text;
        EXPECT_EQ(*from_text<float>(c.text), c.f32) << c.text;
        EXPECT_EQ(number_as_f32(parsed(c.text)), c.f32) << c.text;
    }
    // 2^64 + 2^11 + 1 is nearer 2^64 + 2^12 than 2^64 as a double
    EXPECT_EQ(*number_as_f64(parsed("18446744073709553665")), 18446744073709555712.0);
}

}  // namespace
}  // namespace support::json
