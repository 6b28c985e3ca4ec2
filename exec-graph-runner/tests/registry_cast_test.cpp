/*
 * Checks the table of cast functions between scalar types, from its exact contents to the
 * behaviour of single conversions. A fixture builds a scalar registry and looks up casts by type
 * name; the function found takes a boxed value and returns a boxed result or an error. Integer
 * casts must keep the value or fail, while casts to float round and may reach infinity. The
 * remaining tests cover lookups without a row, values of a foreign type, replacing a row and
 * casting to a type that is not registered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "exec-graph-runner/tests/registry_test_fixture.hpp"

namespace exec_graph_runner::registry {
namespace {

using core::i128;
using core::u128;
using core::Value;
using testing::id_of;

// GoogleTest builds a new fixture for each test, so a test that replaces a cast does not affect
// the others.
class CastTable : public ::testing::Test {
protected:
    Registry r = testing::scalar_registry();

    // The result is empty when the table has no row for the pair, so a caller tests it before
    // calling.
    CastFn cast(std::string_view from, std::string_view to) const { return get_cast(r, id_of(r, from), id_of(r, to)); }
};

TEST_F(CastTable, HoldsTheBuiltInRowsAndNothingElse) {
    std::map<std::string, std::vector<std::string>> targets;
    r.for_each_cast_key([&](CastKey key) {
        targets[r.type_display_name(key.source)].push_back(r.type_display_name(key.target));
    });
    // The total is the sum of the rows below: 12 + 4 * 11 + 6 * 9 + 2 * 1 = 112.
    EXPECT_EQ(r.cast_count(), 112u);
    // Boolean reaches ten integer and two float types. The 8 and 16 bit integers reach the nine
    // other integers and both floats, making 11; the wider ones lack the floats, making 9. Each
    // float reaches the other one only.
    const std::map<std::string, std::size_t> row_sizes = {
        {"boolean", 12}, {"u8", 11},  {"i8", 11},   {"u16", 11},  {"i16", 11}, {"u32", 9}, {"i32", 9},
        {"u64", 9},      {"i64", 9},  {"u128", 9},  {"i128", 9},  {"f32", 1},  {"f64", 1},
    };
    ASSERT_EQ(targets.size(), row_sizes.size());
    for (const auto& [source, n] : row_sizes) {
        EXPECT_EQ(targets[source].size(), n) << source;
        for (const auto& target : targets[source]) {
            // No type casts to itself, and none casts to boolean.
            EXPECT_NE(target, source);
            EXPECT_NE(target, "boolean");
            const bool source_float = source == "f32" || source == "f64";
            const bool target_float = target == "f32" || target == "f64";
            if (source_float) {
                EXPECT_TRUE(target_float) << source << " -> " << target;
            }
            const bool wide_integer = source == "u32" || source == "i32" || source == "u64" || source == "i64" ||
                                      source == "u128" || source == "i128";
            // Integers of 32 bits and up have no float row at all, not even to f64, which could
            // hold each 32-bit value exactly.
            if (target_float && !source_float) {
                EXPECT_FALSE(wide_integer) << source << " -> " << target;
            }
        }
    }
    EXPECT_EQ(targets["f32"], std::vector<std::string>{"f64"});
}

TEST_F(CastTable, LookupsThatFindNothing) {
    // The identity pair has no row either, so a caller must not expect a cast between equal types.
    EXPECT_FALSE(cast("i64", "i64"));
    EXPECT_FALSE(cast("i64", "f64"));
    EXPECT_FALSE(cast("f64", "i64"));
    EXPECT_FALSE(cast("u8", "boolean"));
    EXPECT_FALSE(cast("string", "i64"));
    // A cast between element types does not carry over to arrays or options of them.
    EXPECT_FALSE(cast("array<u8>", "array<i8>"));
    EXPECT_FALSE(cast("option<u8>", "option<i8>"));
    EXPECT_TRUE(cast("u8", "i8"));
    EXPECT_TRUE(cast("integer", "u8")) << "aliases resolve to the same id";
}

// Value-preserving integer conversions: the result, or the out-of-range failure.
TEST_F(CastTable, IntegerConversionsKeepTheValueOrFail) {
    struct Case {
        std::string_view from, to;
        Value in;
        std::optional<Value> expected;  // none: out of range
    };
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    // Most rows sit on a limit or one step past it. In the u128 to u8 row the input is 2^64 + 7:
    // plain truncation would give 7, but the cast has to fail.
    const Case cases[] = {
        {"u8", "i8", Value::make(std::uint8_t{127}), Value::make(std::int8_t{127})},
        {"u8", "i8", Value::make(std::uint8_t{255}), std::nullopt},
        {"i8", "u8", Value::make(std::int8_t{-1}), std::nullopt},
        {"i8", "i16", Value::make(std::int8_t{-1}), Value::make(std::int16_t{-1})},
        {"i8", "u128", Value::make(std::int8_t{-128}), std::nullopt},
        {"i64", "u64", Value::make(std::int64_t{-1}), std::nullopt},
        {"u64", "i64", Value::make(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
        {"u64", "u128", Value::make(std::numeric_limits<std::uint64_t>::max()),
         Value::make(u128{std::numeric_limits<std::uint64_t>::max()})},
        {"i128", "i64", Value::make(i128{i64_min}), Value::make(i64_min)},
        {"i128", "i64", Value::make(i128{i64_min} - 1), std::nullopt},
        {"i128", "u128", Value::make(std::numeric_limits<i128>::min()), std::nullopt},
        {"i128", "u128", Value::make(std::numeric_limits<i128>::max()),
         Value::make(static_cast<u128>(std::numeric_limits<i128>::max()))},
        {"u128", "i128", Value::make(static_cast<u128>(std::numeric_limits<i128>::max()) + 1), std::nullopt},
        {"u128", "u8", Value::make(u128{1} << 64 | 7), std::nullopt},
        {"u32", "i32", Value::make(std::uint32_t{0x80000000u}), std::nullopt},
        {"i32", "i16", Value::make(std::int32_t{-32768}), Value::make(std::int16_t{-32768})},
        {"i32", "i16", Value::make(std::int32_t{-32769}), std::nullopt},
        {"i16", "u16", Value::make(std::int16_t{0}), Value::make(std::uint16_t{0})},
        {"boolean", "u8", Value::make(true), Value::make(std::uint8_t{1})},
        {"boolean", "i128", Value::make(true), Value::make(i128{1})},
    };
    for (const auto& c : cases) {
        // Names the pair in each failure message, since all rows share the same assertions.
        SCOPED_TRACE(std::string(c.from) + " -> " + std::string(c.to));
        CastFn fn = cast(c.from, c.to);
        ASSERT_TRUE(fn);
        auto out = (*fn)(c.in);
        if (!c.expected) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message(), "out of range integral type conversion attempted");
            continue;
        }
        ASSERT_TRUE(out) << out.error().message();
        // The type is checked on its own, so that the right number in the wrong type does not
        // pass.
        EXPECT_EQ(out->type(), c.expected->type());
        EXPECT_TRUE(out->same_object(*c.expected) || core::partial_eq(out->ref(), c.expected->ref()) == true);
    }
}

TEST_F(CastTable, FloatConversions) {
    auto b = (*cast("boolean", "f64"))(Value::make(false));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->get<double>(), 0.0);
    // -32768 is -2^15, which a float represents exactly.
    auto s = (*cast("i16", "f32"))(Value::make(std::int16_t{-32768}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get<float>(), -32768.0f);

    CastFn narrow = cast("f64", "f32");
    // Narrowing a double does not fail when the value is too large; it gives infinity with the
    // sign kept.
    EXPECT_TRUE(std::isinf((*narrow)(Value::make(1e300))->get<float>()));
    EXPECT_GT((*narrow)(Value::make(1e300))->get<float>(), 0.0f);
    EXPECT_TRUE(std::isnan((*narrow)(Value::make(std::nan("")))->get<float>()));
    EXPECT_EQ((*narrow)(Value::make(0.1))->get<float>(), 0.1f);
    // The overflow threshold: 2^128 - 2^103 rounds to infinity, just below it does not.
    EXPECT_TRUE(std::isinf((*narrow)(Value::make(std::ldexp(1.0, 128) - std::ldexp(1.0, 103)))->get<float>()));
    // 2^128 - 2^104 is exactly the largest finite float, so it passes through unchanged.
    EXPECT_EQ((*narrow)(Value::make(std::ldexp(1.0, 128) - std::ldexp(1.0, 104)))->get<float>(),
              std::numeric_limits<float>::max());
    // Widening is exact: the result is the double equal to 0.1f, which is not the double 0.1.
    EXPECT_EQ((*cast("f32", "f64"))(Value::make(0.1f))->get<double>(), double{0.1f});
}

TEST_F(CastTable, AValueOfAnotherTypeIsRefused) {
    // The value 1 would fit, but it is boxed as u64 while the function was looked up for i64. The
    // source type must match exactly.
    auto out = (*cast("i64", "u128"))(Value::make(std::uint64_t{1}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "invalid type");
    // An empty value is refused with the same error.
    EXPECT_EQ((*cast("i64", "u128"))(Value()).error().message(), "invalid type");
}

TEST_F(CastTable, RegisteringAPairAgainReplacesItsFunction) {
    CastFn before = cast("u8", "i8");
    register_cast<std::uint8_t, std::int8_t>(r);
    // The count stays the same because the new function takes over the existing row.
    EXPECT_EQ(r.cast_count(), 112u);
    CastFn after = cast("u8", "i8");
    // The old function is still held through `before`, so the two can be told apart by address.
    EXPECT_NE(before.get(), after.get());
    EXPECT_TRUE((*before)(Value::make(std::uint8_t{1}))) << "a function handed out stays usable";
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(CastTableDeathTest, CastOfAnUnregisteredTypeStops) {
    Registry r = registry_init();
    register_type<bool>(r, "boolean", "", Color::Red, 1);
    // The registry knows boolean only, so the target is what stops the program. The statement runs
    // in a child process, and the inner parentheses protect the comma in the template arguments
    // from the macro.
    EXPECT_DEATH((register_cast<bool, std::uint8_t>(r)), "cast into unregistered type `u8`");
}

}  // namespace
}  // namespace exec_graph_runner::registry
