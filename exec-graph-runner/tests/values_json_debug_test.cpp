// The debug text of JSON values: the tagged form, alone and inside the values that hold them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "support/json/parse.hpp"
#include "support/text/debug.hpp"

namespace {

using namespace exec_graph_runner::core;
using exec_graph_runner::nodes::json::JsonValue;

// A parse failure is recorded as a non-fatal expectation, since a fatal gtest assertion can't be
// used in a function that returns a value. JSON null then stands in, so the calling test keeps
// running and its comparison is still reported.
Value json(std::string_view text) {
    auto tree = support::json::parse(text);
    EXPECT_TRUE(tree) << text;
    return Value::make(JsonValue(tree ? std::move(*tree) : boost::json::value()));
}

// Takes the overload of `debug_text` that writes through a formatter, because the pretty switch
// sits in the `FormatSpec`. The formatter appends to `out`, which is declared first so that it
// outlives it.
std::string pretty(const Value& v) {
    std::string out;
    support::text::FormatSpec spec;
    spec.pretty = true;
    support::text::Formatter f(out, spec);
    debug_text(v.ref(), f);
    return out;
}

TEST(JsonValueDebug, TaggedForms) {
    struct Case {
        std::string_view json;
        std::string_view debug;
    };
    // Raw strings keep the JSON escapes readable. 18446744073709551615 is the largest 64-bit
    // unsigned integer and does not fit a signed one, so it shows that large integers do not pass
    // through int64 or double.
    const Case cases[] = {
        {"null", "JsonValue(Null)"},
        {"true", "JsonValue(Bool(true))"},
        {"false", "JsonValue(Bool(false))"},
        // Integers and floats keep their own forms: 1 and 1.0 differ.
        {"1", "JsonValue(Number(1))"},
        {"-3", "JsonValue(Number(-3))"},
        {"18446744073709551615", "JsonValue(Number(18446744073709551615))"},
        {"1.0", "JsonValue(Number(1.0))"},
        {"0.1", "JsonValue(Number(0.1))"},
        {"1e16", "JsonValue(Number(1e16))"},
        {"0.00001", "JsonValue(Number(0.00001))"},
        {"-1.5e-7", "JsonValue(Number(-1.5e-7))"},
        {R"("a\"b\n\\")", R"(JsonValue(String("a\"b\n\\")))"},
        {"[]", "JsonValue(Array [])"},
        {"{}", "JsonValue(Object {})"},
        {"[1, null, \"x\"]", R"(JsonValue(Array [Number(1), Null, String("x")]))"},
        // Members keep their order; keys print as quoted texts.
        {R"({"z": [true], "a": {"k": 2.5}})", R"(JsonValue(Object {"z": Array [Bool(true)], "a": Object {"k": Number(2.5)}}))"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_text(json(c.json).ref()), c.debug) << c.json;
}

// Each nesting level adds four spaces and each entry ends with a comma, the last one included.
// Scalars such as `Number(1)` stay on one line, while the outer `JsonValue(...)` breaks even
// around a plain null.
TEST(JsonValueDebug, PrettyFormBreaksContainersOnly) {
    EXPECT_EQ(pretty(json(R"({"k": [1, "s"]})")),
              "JsonValue(\n"
              "    Object {\n"
              "        \"k\": Array [\n"
              "            Number(1),\n"
              "            String(\"s\"),\n"
              "        ],\n"
              "    },\n"
              ")");
    EXPECT_EQ(pretty(json("null")), "JsonValue(\n    Null,\n)");
}

TEST(JsonValueDebug, InsideOptionalAndArrayForms) {
    // A default-constructed `JsonValue` holds JSON null. The optional is still filled, so the text
    // is `Some(...)` and not `None`.
    EXPECT_EQ(debug_text(Value::make(Option<JsonValue>{JsonValue()}).ref()), "Some(JsonValue(Null))");
    Array<JsonValue> items;
    items.emplace_back(boost::json::value(true));
    items.emplace_back(boost::json::value("t"));
    EXPECT_EQ(debug_text(Value::make(std::move(items)).ref()), R"([JsonValue(Bool(true)), JsonValue(String("t"))])");
}

}  // namespace
