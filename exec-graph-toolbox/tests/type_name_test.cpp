/*
 * Checks the reader that turns a type name into its parts and the writer that turns parts back
 * into text. Texts are read, compared with the expected parts and written again, which shows where
 * the written form differs from the input. Refused texts must come back whole in the error, and a
 * last test writes many parts and reads them back to the same value.
 */
#include "exec-graph-toolbox/registry.hpp"

#include <gtest/gtest.h>

namespace exec_graph_toolbox::registry {
namespace {

using C = ContainerKind;
using P = TypeNameParts;

TEST(TypeName, ReadsAndWritesBack) {
    struct Case {
        std::string_view text;
        TypeNameParts parts;
        std::string_view written;
    };
    // Reading normalises, so text and written form may differ: float becomes f64, integer becomes
    // i64, a wildcard without an index gets 0, and 007 becomes 7. Keywords match exactly, which
    // leaves "Flow" and "wildcards" as ordinary names.
    const Case cases[] = {
        {"flow", P::flow(), "flow"},
        {"i32", P::named("i32"), "i32"},
        {"array<i32>", P::named("i32", C::Array), "array<i32>"},
        {"option<wildcard>", P::wildcard(0, C::Option), "option<wildcard/0>"},
        {"array<wildcard/2>", P::wildcard(2, C::Array), "array<wildcard/2>"},
        {"float", P::named("f64"), "f64"},
        {"integer", P::named("i64"), "i64"},
        {"option<float>", P::named("f64", C::Option), "option<f64>"},
        {"array<integer>", P::named("i64", C::Array), "array<i64>"},
        {"std_msgs/msg/Bool", P::named("std_msgs/msg/Bool"), "std_msgs/msg/Bool"},
        {"mavlink/messages/HEARTBEAT", P::named("mavlink/messages/HEARTBEAT"), "mavlink/messages/HEARTBEAT"},
        // an unterminated container is the head alone
        {"option<i32", P::named("option"), "option"},
        {"array<", P::named("array"), "array"},
        {"array<i32>x", P::named("array"), "array"},
        {"wildcard", P::wildcard(0), "wildcard/0"},
        {"wildcard/0", P::wildcard(0), "wildcard/0"},
        {"wildcard/007", P::wildcard(7), "wildcard/7"},
        {"wildcard/255", P::wildcard(255), "wildcard/255"},
        {"option<wildcard/3>", P::wildcard(3, C::Option), "option<wildcard/3>"},
        {"wildcards", P::named("wildcards"), "wildcards"},
        {"wildcardx", P::named("wildcardx"), "wildcardx"},
        {"Flow", P::named("Flow"), "Flow"},
        {"f64", P::named("f64"), "f64"},
        {"_", P::named("_"), "_"},
        {"9", P::named("9"), "9"},
    };
    for (const Case& c : cases) {
        auto parts = parse_type_name(c.text);
        ASSERT_TRUE(parts) << c.text;
        EXPECT_EQ(*parts, c.parts) << c.text;
        EXPECT_EQ(format_data_type(*parts), c.written) << c.text;
    }
}

TEST(TypeName, InvalidTextsCarryTheWholeText) {
    // Unlike the unterminated "array<", a container that is closed must hold a valid name, so
    // "array<>" fails. In "array<f64>>" the last ">" closes the container and leaves "f64>"
    // inside, which is no name. Wildcard indexes stop at 255 and take digits only. "any<f64>" and
    // "const f64" occur in pin texts but are not type names.
    const std::string_view texts[] = {
        "", "option<>", "array<>", "<i32>", "Array<i32>", " i32", "i32 ", "a//b", "/i32", "i32/", "foo<bar>",
        "array<option<i32>>", "option<array<f64>>", "array<f64>>", "any<f64>", "const f64", "array<flow>",
        "option<flow>", "wildcard/", "wildcard/x", "wildcard/256", "wildcard/+1", "wildcard/-1", "wildcard/1/2",
        "wildcard/99999999999999999999", "a.b", "\xC3\xA4",
    };
    for (const std::string_view text : texts) {
        auto parts = parse_type_name(text);
        ASSERT_FALSE(parts) << "accepted: " << text;
        EXPECT_EQ(parts.error().text, text);
        EXPECT_EQ(parts.error().message(), "invalid data type: " + std::string(text));
    }
}

TEST(TypeName, WriterNeverWritesBareWildcardOrContainedFlow) {
    EXPECT_EQ(format_data_type(P::wildcard(0)), "wildcard/0");
    EXPECT_EQ(format_data_type(P::wildcard(12, C::Array)), "array<wildcard/12>");
    std::string out = "x=";
    format_data_type(P::named("vec3", C::Option), out);
    EXPECT_EQ(out, "x=option<vec3>") << "the writer appends to its sink";
}

TEST(TypeName, EveryWrittenTextReadsBackAsTheSameParts) {
    // Aliases such as "float" must stay out of this list, since they read back as another name.
    // "wildcardx" and "arrays" begin with a keyword and must still survive as names.
    const std::string_view names[] = {"i32", "std_msgs/msg/Bool", "a-b_c", "Z9", "wildcardx", "arrays"};
    const C containers[] = {C::Single, C::Option, C::Array};
    // Flow is added once, outside the container loop, because "array<flow>" and "option<flow>"
    // cannot be read.
    std::vector<P> parts{P::flow()};
    for (const C c : containers) {
        for (const std::string_view name : names) parts.push_back(P::named(std::string(name), c));
        // The indexes lie at the edges of one, two and three digits and at the upper limit.
        for (const unsigned idx : {0u, 1u, 9u, 10u, 99u, 100u, 255u}) parts.push_back(P::wildcard(std::uint8_t(idx), c));
    }
    for (const P& p : parts) {
        const std::string text = format_data_type(p);
        auto back = parse_type_name(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, p) << text;
    }
}

}  // namespace
}  // namespace exec_graph_toolbox::registry
