// JSON forms of the value types and the conversion entries made from them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/json_forms.hpp"
#include "exec-graph-runner/core/task_id.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/tests/reflect_helpers.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace {

using namespace exec_graph_runner::core;
using namespace exec_graph_runner::core::testing;
using namespace exec_graph_runner::geom::types;
using boost::json::value;
using exec_graph_connector::nodes::task::TaskId;
using exec_graph_runner::nodes::json::JsonValue;
using UuidT = exec_graph_runner::core::Uuid;

// The check is an EXPECT because an ASSERT can't be used in a function that returns a value. Text
// that fails to parse therefore records a failure naming the text, and the caller carries on with
// a null value.
value parse(std::string_view text) {
    auto v = support::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : value();
}

// Gives the message T's reader fails with, for comparison with the exact wording. If the read
// succeeds, that is recorded as a failure and the placeholder text is returned, so error() is not
// called on a result that holds a value.
template <class T>
std::string read_error(std::string_view text) {
    auto r = from_json<T>(parse(text));
    EXPECT_FALSE(r) << text;
    return r ? std::string("<no error>") : r.error().message();
}

// The readers refuse in two ways. "invalid value" is an integer outside the target's range, and
// "invalid type" is another kind of JSON value altogether.
TEST(JsonForms, IntegerReaders) {
    EXPECT_EQ(read_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_error<std::uint8_t>("-1"), "invalid value: integer `-1`, expected u8");
    // A number written with a fraction is a float to the reader, so 1.0 is refused by type even
    // though its value would fit in a u8.
    EXPECT_EQ(read_error<std::uint8_t>("1.0"), "invalid type: floating point `1.0`, expected u8");
    EXPECT_EQ(read_error<std::int16_t>("\"1\""), "invalid type: string \"1\", expected i16");
    EXPECT_EQ(read_error<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8");
    EXPECT_EQ(*from_json<std::int8_t>(parse("-128")), -128);
    // This is 2^64 - 1, above the signed 64-bit range, so it reads correctly only if the parser
    // keeps large positive integers apart from signed ones and from doubles.
    EXPECT_EQ(*from_json<std::uint64_t>(parse("18446744073709551615")), UINT64_MAX);
    // 2^63 is one more than INT64_MAX. The message has to print it as the positive number it was,
    // not wrapped to a negative one.
    EXPECT_EQ(read_error<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64");
    // Integers that fit in 64 bits must widen to 128 without a change of value, from the top of
    // the unsigned range here and from the bottom of the signed range below.
    EXPECT_EQ(*from_json<i128>(parse("18446744073709551615")), i128(UINT64_MAX));
    EXPECT_EQ(*from_json<i128>(parse("-9223372036854775808")), i128(INT64_MIN));
    EXPECT_EQ(read_error<u128>("-1"), "invalid value: integer `-1`, expected u128");
}

// Each 128-bit integer type reads and writes its whole range, digit for digit.
TEST(JsonForms, WideIntegersEndToEnd) {
    // The limits are built from bits. All ones is 2^128 - 1, a lone top bit cast to signed is
    // -2^127, and all ones shifted right by one is 2^127 - 1.
    const u128 u128_max = ~u128{0};
    const i128 i128_min = static_cast<i128>(u128{1} << 127);
    const i128 i128_max = static_cast<i128>(u128_max >> 1);
    struct Case {
        std::string_view text;
        std::optional<u128> u;  // as u128, or nothing when out of range
        std::optional<i128> i;
    };
    // The rows sit on the edges of the ranges. 2^64 is the first value past 64 bits, and 2^64 + 1
    // has a last digit that a double would lose. 2^127 fits u128 but is one too many for i128,
    // while -2^63 - 1 is one below the 64-bit signed minimum and fits only i128.
    const Case cases[] = {
        {"18446744073709551616", u128{1} << 64, i128{1} << 64},
        {"18446744073709551617", (u128{1} << 64) + 1, (i128{1} << 64) + 1},
        {"340282366920938463463374607431768211455", u128_max, std::nullopt},
        {"170141183460469231731687303715884105727", u128_max >> 1, i128_max},
        {"170141183460469231731687303715884105728", u128{1} << 127, std::nullopt},
        {"-170141183460469231731687303715884105728", std::nullopt, i128_min},
        {"-9223372036854775809", std::nullopt, i128(INT64_MIN) - 1},
        {"-1", std::nullopt, i128{-1}},
    };
    for (const auto& c : cases) {
        // Both 128-bit readers share this wording and differ only in the type name added at the
        // end.
        const std::string value_error = "invalid value: integer `" + std::string(c.text) + "`, expected ";
        if (c.u) {
            EXPECT_EQ(*from_json<u128>(parse(c.text)), *c.u) << c.text;
            // Writing starts from the native integer, not from the value just parsed, so the
            // digits compared with the text come from to_json and the writer alone.
            EXPECT_EQ(support::json::write_compact_json(*to_json(*c.u)), c.text);
        } else {
            // A row without a u128 is one the reader must refuse, and the refusal has to quote the
            // number digit for digit.
            EXPECT_EQ(read_error<u128>(c.text), value_error + "u128");
        }
        if (c.i) {
            EXPECT_EQ(*from_json<i128>(parse(c.text)), *c.i) << c.text;
            EXPECT_EQ(support::json::write_compact_json(*to_json(*c.i)), c.text);
        } else {
            EXPECT_EQ(read_error<i128>(c.text), value_error + "i128");
        }
    }
    // narrower types refuse them as values out of range; past 128 bits the text is a float
    EXPECT_EQ(read_error<std::int64_t>("-9223372036854775809"),
              "invalid value: integer `-9223372036854775809`, expected i64");
    // The text is 2^128, one more than the largest u128. Having become a double, it is refused by
    // type, and the message shows the double's rounded digits padded with zeros, not the digits
    // that were read.
    EXPECT_EQ(read_error<u128>("340282366920938463463374607431768211456"),
              "invalid type: floating point `340282366920938500000000000000000000000.0`, expected u128");
    // 2^128 - 1 needs 128 significant bits and a double has 53, so the nearest double is 2^128
    // itself.
    EXPECT_EQ(*from_json<double>(parse("340282366920938463463374607431768211455")), 0x1p128);
    // the typed entries, in options and arrays too, write every digit
    auto array = serialize_typed<Array<u128>>(Value::make(Array<u128>{u128_max, 5, (u128{1} << 64) + 1}).ref());
    ASSERT_TRUE(array);
    // The first and last elements need more than 64 bits and the middle one does not, so both
    // sizes appear in one array.
    EXPECT_EQ(support::json::write_compact_json(*array), "[340282366920938463463374607431768211455,5,18446744073709551617]");
    auto option = serialize_typed<Option<i128>>(Value::make(Option<i128>{i128_min}).ref());
    ASSERT_TRUE(option);
    // An option that holds a value is written as the bare value, with nothing around it to mark it
    // as an option.
    EXPECT_EQ(support::json::write_compact_json(*option), "-170141183460469231731687303715884105728");
}

TEST(JsonForms, Floats) {
    // 1e39 is finite as a double but beyond the largest float, about 3.4e38. Narrowing it gives
    // infinity, where an integer reader would report an error.
    EXPECT_TRUE(std::isinf(*from_json<float>(parse("1e39"))));
    // JSON has no spelling for infinity or NaN, so both are written as null. The float readers
    // refuse null, as checked below, so such values do not survive a round trip.
    EXPECT_EQ(*to_json(std::numeric_limits<float>::infinity()), value(nullptr));
    EXPECT_EQ(*to_json(std::nan("")), value(nullptr));
    // A float is widened to double before it is written. The result is the double nearest to
    // nothing shorter than 0.1f itself, about 0.10000000149, and not the double 0.1.
    EXPECT_EQ(*to_json(0.1f), value(static_cast<double>(0.1f)));
    // Float readers take JSON integers, although integer readers do not take floats.
    EXPECT_EQ(*from_json<double>(parse("3")), 3.0);
    EXPECT_EQ(read_error<double>("null"), "invalid type: null, expected f64");
    EXPECT_EQ(read_error<float>("true"), "invalid type: boolean `true`, expected f32");
}

TEST(JsonForms, TextsAndBooleans) {
    // Numbers are not read as truth values, so 1 is refused and not taken for true.
    EXPECT_EQ(read_error<bool>("1"), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_error<Text>("[]"), "invalid type: sequence, expected a string");
    EXPECT_EQ(read_error<std::string>("{}"), "invalid type: map, expected a string");
    EXPECT_EQ(from_json<Text>(parse("\"s\""))->value, "s");
    EXPECT_EQ(*to_json(Text{"q"}), value("q"));
    // JsonValue takes any JSON as it stands. The nested array and its null have to come back equal
    // to what was read.
    auto j = from_json<JsonValue>(parse("{\"a\":[1,null]}"));
    ASSERT_TRUE(j);
    EXPECT_EQ(*to_json(*j), parse("{\"a\":[1,null]}"));
}

// The reader accepts several spellings of a UUID, while the writer has just one, in lower case
// with hyphens.
TEST(JsonForms, Uuids) {
    const std::string lower = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // The same UUID in upper case, without hyphens, in braces and with the URN prefix. Each must
    // be written back as the lower-case hyphenated text.
    for (const std::string& text : {std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                                   std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + lower + "}",
                                   "urn:uuid:" + lower}) {
        auto u = from_json<UuidT>(value(text));
        ASSERT_TRUE(u) << text;
        EXPECT_EQ(*to_json(*u), value(lower));
    }
    EXPECT_EQ(read_error<UuidT>("5"), "invalid type: integer `5`, expected a UUID string");
    // Three ways to be malformed: the URN prefix in upper case, which is not accepted although
    // upper-case digits are, a text that is too short, and a text of the right length whose last
    // character is not a hex digit.
    for (const std::string& bad : {"URN:UUID:" + lower, std::string("abc"), lower.substr(0, 35) + "g"}) {
        auto r = from_json<UuidT>(value(bad));
        ASSERT_FALSE(r) << bad;
        // What follows the prefix depends on what was wrong with the text, so only the prefix is
        // compared.
        EXPECT_TRUE(r.error().message().starts_with("UUID parsing failed: ")) << r.error().message();
    }
    // The default UUID is the one with every bit zero, and it is written in full, not as null.
    EXPECT_EQ(*serialize_typed<UuidT>(default_typed<UuidT>().ref()), value("00000000-0000-0000-0000-000000000000"));
}

// A geometry type reads from an array of its components or from an object keyed by field name.
// Anything else is refused with the name of the struct.
TEST(JsonForms, GeometryReaders) {
    struct Case {
        std::string_view text;
        std::string error;
    };
    // Elements are read in order before surplus ones are noticed, so `[1, true, 3, 4]` reports the
    // boolean and not the length of 4. Field names are case-sensitive, which makes "X" an unknown
    // key and leaves `x` missing. With both x and y absent, x is the one reported. A null counts
    // as a present field of the wrong type, not as a missing one.
    const Case vec3_errors[] = {
        {"[1, 2]", "invalid length 2, expected struct Vec3 with 3 elements"},
        {"[1, 2, 3, 4]", "invalid length 4, expected fewer elements in array"},
        {"[1, true, 3, 4]", "invalid type: boolean `true`, expected f64"},
        {R"({"X": 1, "y": 2, "z": 3})", "missing field `x`"},
        {R"({"z": 3})", "missing field `x`"},
        {R"({"x": null, "y": 2, "z": 3})", "invalid type: null, expected f64"},
        {"\"v\"", "invalid type: string \"v\", expected struct Vec3"},
    };
    for (const auto& c : vec3_errors) EXPECT_EQ(read_error<Vec3>(c.text), c.error) << c.text;
    // The count in the message agrees with its noun: "1 element" here, "3 elements" for Vec3.
    EXPECT_EQ(read_error<Bivec2>("[]"), "invalid length 0, expected struct Bivec2 with 1 element");
    EXPECT_EQ(read_error<Vec2>("7"), "invalid type: integer `7`, expected struct Vec2");

    auto a = from_json<Vec3>(parse("[1, -2, 3]"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->y, -2.0);
    // Object keys may come in any order, and an unknown key is skipped whatever its value holds,
    // here a nested object.
    auto o = from_json<Vec3>(parse(R"({"z": 3, "x": 1, "y": 2, "w": {"deep": []}})"));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->x, 1.0);
    EXPECT_EQ(o->z, 3.0);
    // null is a successful read of an empty option, so the result holds a value while the option
    // inside it does not.
    auto none = from_json<Option<Vec2>>(parse("null"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Field order is checked by walking the object, because comparing two Boost.JSON objects with ==
// ignores the order of their keys.
TEST(JsonForms, GeometryWritersKeepFieldOrder) {
    auto b3 = to_json(Bivec3{1, 2, 3});
    ASSERT_TRUE(b3);
    std::string keys;
    for (const auto& e : b3->get_object()) keys += std::string(e.key()) + ",";
    EXPECT_EQ(keys, "yz,zx,xy,");
    auto r3 = *serialize_typed<Rotor3>(default_typed<Rotor3>().ref());
    // The zeros are written as 0.0 so that they parse as doubles. Boost.JSON does not treat an
    // integer 0 as equal to a double 0.0.
    EXPECT_EQ(r3, parse(R"({"s":0.0,"yz":0.0,"zx":0.0,"xy":0.0})"));
    keys.clear();
    for (const auto& e : r3.get_object()) keys += std::string(e.key()) + ",";
    EXPECT_EQ(keys, "s,yz,zx,xy,");
    auto nan = to_json(Vec2{std::nan(""), 1});
    ASSERT_TRUE(nan);
    // A NaN component is written as null inside the object, and reading that object back fails on
    // the null, so a vector with a NaN can be written but not read again.
    EXPECT_TRUE(nan->get_object().at("x").is_null());
    EXPECT_EQ(from_json<Vec2>(*nan).error().message(), "invalid type: null, expected f64");
}

TEST(JsonForms, OptionsAndArrays) {
    // An option holding a JSON null and an empty option are both written as null. Reading gives
    // the empty option, so the difference is lost.
    EXPECT_EQ(*to_json(Option<JsonValue>{JsonValue{}}), value(nullptr));
    auto back = from_json<Option<JsonValue>>(value(nullptr));
    ASSERT_TRUE(back);
    EXPECT_FALSE(*back);
    EXPECT_EQ(*to_json(Option<double>{std::nan("")}), value(nullptr));
    // The element's own error comes through unchanged, with no mention of its position in the
    // array.
    EXPECT_EQ(read_error<Array<std::uint8_t>>("[1, 300]"), "invalid value: integer `300`, expected u8");
    EXPECT_EQ(read_error<Array<Vec2>>("{}"), "invalid type: map, expected a sequence");
    auto bools = from_json<Array<bool>>(parse("[true, false]"));
    ASSERT_TRUE(bools);
    EXPECT_EQ(*to_json(*bools), parse("[true, false]"));
}

// A TaskId may lack a name. Both the empty string and null read as that nameless id, and it is
// written as null.
TEST(JsonForms, TaskIds) {
    EXPECT_FALSE(from_json<TaskId>(parse("\"\""))->name);
    auto from_null = from_json<TaskId>(parse("null"));
    ASSERT_TRUE(from_null) << from_null.error().message();
    EXPECT_FALSE(from_null->name);
    EXPECT_EQ(read_error<TaskId>("7"), "invalid type: integer `7`, expected a string");
    // The option claims null for itself and comes out empty. An empty string passes through to the
    // TaskId reader instead, which gives an option that is present but holds a nameless id.
    EXPECT_FALSE(*from_json<Option<TaskId>>(parse("null")));
    auto present_absent = from_json<Option<TaskId>>(parse("\"\""));
    ASSERT_TRUE(present_absent && *present_absent);
    EXPECT_FALSE((*present_absent)->name);
    EXPECT_EQ(*to_json(TaskId{}), value(nullptr));
    // No task and a task without a name are both null, which reads back as no task.
    EXPECT_EQ(*to_json(Option<TaskId>{}), value(nullptr));
    EXPECT_EQ(*to_json(Option<TaskId>{TaskId{}}), value(nullptr));
    EXPECT_EQ(*to_json(Option<TaskId>{TaskId{"main"}}), value("main"));

    // 99 characters is the longest name accepted. The loop below starts with 100, then tries a
    // space and a letter outside ASCII, which the pattern does not allow.
    const std::string ok99(99, 'a');
    EXPECT_EQ(from_json<TaskId>(value(ok99))->name, ok99);
    for (const std::string& bad : {std::string(100, 'a'), std::string("a b"), std::string("caf\xc3\xa9")}) {
        auto r = from_json<TaskId>(value(bad));
        ASSERT_FALSE(r) << bad;
        // The refused name stands between this prefix and the suffix. Checking only the two ends
        // leaves open how the name itself is quoted.
        EXPECT_TRUE(r.error().message().starts_with("invalid value: string \"")) << r.error().message();
        EXPECT_TRUE(r.error().message().ends_with("\", expected [a-zA-Z0-9_-]{1, 99}")) << r.error().message();
    }
    // The pattern is enforced on reading only. The writer passes "a b" through, although the
    // reader would refuse it.
    EXPECT_EQ(*to_json(TaskId{"a b"}), value("a b"));
    EXPECT_EQ(read_error<Array<TaskId>>("[\"ok\", 1]"), "invalid type: integer `1`, expected a string");
}

// Every task value written by its entry reads back as the same value, in all three forms,
// except an option holding a task without a name: it is written as null, which is no task.
TEST(ConversionEntries, TaskValuesRoundTrip) {
    const TaskId absent{};
    const TaskId named{"patrol_2"};
    // The tag argument carries the type T, since the lambda takes its type from an ordinary
    // argument. The result is true only if the value was written, read back and compares equal.
    const auto round_trip = [](const Value& v, auto tag) {
        using T = typename decltype(tag)::type;
        auto written = serialize_typed<T>(v.ref());
        EXPECT_TRUE(written) << written.error().message();
        // EXPECT does not stop the lambda, so it returns here before a failed result is
        // dereferenced below.
        if (!written) return false;
        auto back = deserialize_typed<T>(*written);
        EXPECT_TRUE(back) << back.error().message();
        return back && back->template get<T>() == v.template get<T>();
    };
    using Single = std::type_identity<TaskId>;
    using Opt = std::type_identity<Option<TaskId>>;
    using Arr = std::type_identity<Array<TaskId>>;
    EXPECT_TRUE(round_trip(Value::make(absent), Single{}));
    EXPECT_TRUE(round_trip(Value::make(named), Single{}));
    EXPECT_TRUE(round_trip(Value::make(Option<TaskId>{}), Opt{}));
    // This is the exception to the round trip: the option is present, but its nameless task is
    // written as null, which would read back as an empty option.
    EXPECT_EQ(*serialize_typed<Option<TaskId>>(Value::make(Option<TaskId>{absent}).ref()), value(nullptr));
    EXPECT_TRUE(round_trip(Value::make(Option<TaskId>{named}), Opt{}));
    EXPECT_TRUE(round_trip(Value::make(Array<TaskId>{}), Arr{}));
    // In an array a nameless task keeps its place as a null element, so the length and the order
    // survive.
    EXPECT_TRUE(round_trip(Value::make(Array<TaskId>{absent, named, absent}), Arr{}));
    EXPECT_EQ(*serialize_typed<Array<TaskId>>(Value::make(Array<TaskId>{absent, named}).ref()),
              parse("[null, \"patrol_2\"]"));
}

// The stored type must be exactly the one the entry was made for, with no conversion. An int32 of
// 1 is not taken as u8 though it would fit, a dynamic list of f64 is not an Array<double>, a bare
// f64 is not an option, and a Text is not a TaskId.
TEST(ConversionEntries, SerializeChecksTheExactForm) {
    struct Case {
        support::Result<value> result;
        std::string message;
    };
    // The conversions run while the table is being built, so each row holds a finished result
    // beside the message it should carry.
    const Case cases[] = {
        {serialize_typed<std::uint8_t>(Value::make(std::int32_t{1}).ref()), "wrong data type, expected u8"},
        {serialize_typed<Array<double>>(dyn_list({Value::make(1.0)}).ref()),
         "wrong data type, expected std::vector<f64>"},
        {serialize_typed<Option<double>>(Value::make(1.0).ref()), "wrong data type, expected std::optional<f64>"},
        {serialize_typed<TaskId>(Value::make(Text{}).ref()),
         "wrong data type, expected exec_graph_connector::nodes::task::TaskId"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.message;
        EXPECT_EQ(c.result.error().message(), c.message);
    }
}

TEST(ConversionEntries, DefaultsAndRoundTrips) {
    // The default JsonValue and the default option around one are both written as null.
    EXPECT_EQ(*serialize_typed<JsonValue>(default_typed<JsonValue>().ref()), value(nullptr));
    EXPECT_EQ(*serialize_typed<Option<JsonValue>>(default_typed<Option<JsonValue>>().ref()), value(nullptr));
    EXPECT_TRUE(default_typed<Array<Vec2>>().get<Array<Vec2>>().empty());
    EXPECT_EQ(default_typed<bool>().get<bool>(), false);
    EXPECT_FALSE(default_typed<TaskId>().get<TaskId>().name);

    // Reading null succeeds here. The outer result has a value, and the option stored in it is
    // empty.
    auto some = deserialize_typed<Option<double>>(value(nullptr));
    ASSERT_TRUE(some);
    EXPECT_FALSE(some->get<Option<double>>());
    auto wrong = deserialize_typed<bool>(value(1));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid type: integer `1`, expected a boolean");
    // The reader's error is handed over as it is, not wrapped in another error, so it has no
    // cause.
    EXPECT_EQ(wrong.error().cause(), nullptr);
    // The first element is valid and the second exceeds the i8 maximum of 127. One bad element
    // fails the whole array.
    auto second_bad = deserialize_typed<Array<std::int8_t>>(parse("[1, 200]"));
    ASSERT_FALSE(second_bad);
    EXPECT_EQ(second_bad.error().message(), "invalid value: integer `200`, expected i8");
    EXPECT_TRUE(default_entry<Vec3>() && serialize_entry<Vec3>() && deserialize_entry<Vec3>());
}

}  // namespace
