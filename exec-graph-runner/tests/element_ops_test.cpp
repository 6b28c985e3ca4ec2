// Element operations of the optional and array forms.

#include <gtest/gtest.h>

#include "exec-graph-runner/core/element_ops.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/tests/reflect_helpers.hpp"

namespace {

using namespace exec_graph_runner::core;
using namespace exec_graph_runner::core::testing;

// The type parameter names the element type, and the input has to hold exactly that type; nothing
// is converted.
TEST(ElementOps, MakeSomeChecksTheExactType) {
    const Value t = Value::make(Text{"a"});
    auto some = reflect_option_make_some<Text>(t.ref());
    ASSERT_TRUE(some);
    EXPECT_EQ(some->get<Option<Text>>()->value, "a");
    // Both counts are 1, so the new option and `t` are separate values and neither keeps the other
    // alive.
    EXPECT_EQ(some->ref_count(), 1u);
    EXPECT_EQ(t.ref_count(), 1u);  // a copy, not a share
    // All three inputs carry the same "a" but are not a `Text`: an option that is already wrapped,
    // a bare string, and the dynamic form of a `Text`.
    for (const Value& wrong : {Value::make(Option<Text>{Text{"a"}}), Value::make(std::string("a")),
                               to_dynamic(t.ref())}) {
        auto r = reflect_option_make_some<Text>(wrong.ref());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid type");
    }
}

TEST(ElementOps, UnwrapOr) {
    const Value other = Value::make(1.0);
    // The fallback here is a double, yet the call succeeds: its type matters only when the option
    // is empty, as the next call shows.
    auto held = reflect_option_unwrap_or<Text>(Value::make(Option<Text>{Text{"x"}}).ref(), other.ref());
    ASSERT_TRUE(held);
    EXPECT_EQ(held->get<Text>().value, "x");
    auto bad_default = reflect_option_unwrap_or<Text>(Value::make(Option<Text>{}).ref(), other.ref());
    ASSERT_FALSE(bad_default);
    EXPECT_EQ(bad_default.error().message(), "invalid type");
    auto fallback = reflect_option_unwrap_or<Text>(Value::make(Option<Text>{}).ref(), Value::make(Text{"d"}).ref());
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->get<Text>().value, "d");
    // A bare `Text` is not treated as a filled option, even though the fallback given with it has
    // the right type.
    auto not_option = reflect_option_unwrap_or<Text>(Value::make(Text{"d"}).ref(), Value::make(Text{"d"}).ref());
    ASSERT_FALSE(not_option);
    EXPECT_EQ(not_option.error().message(), "invalid type");
}

TEST(ElementOps, UnwrapOrError) {
    auto none = reflect_option_unwrap_or_error<Text>(Value::make(Option<Text>{}).ref());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "attempted to unwrap None");
    auto some = reflect_option_unwrap_or_error<Text>(Value::make(Option<Text>{Text{"v"}}).ref());
    ASSERT_TRUE(some);
    EXPECT_EQ(some->get<Text>().value, "v");
    // This option is empty too, but it is an option of double, so the type error comes before the
    // error for unwrapping None.
    EXPECT_EQ(reflect_option_unwrap_or_error<Text>(Value::make(Option<double>{}).ref()).error().message(),
              "invalid type");
}

TEST(ElementOps, ArrayMakeAndGet) {
    auto empty = reflect_array_make<Text>({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->get<Array<Text>>().empty());
    const Value a = Value::make(Text{"a"}), b = Value::make(Text{"b"}), c = Value::make(std::string("c"));
    // The message gives the zero-based position of the element that fails: `a` is 0, `b` is 1 and
    // the string `c` is 2. The valid elements before it do not yield a partial array.
    auto bad = reflect_array_make<Text>({a.ref(), b.ref(), c.ref()});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid element at index 2");
    auto ok = reflect_array_make<Text>({a.ref(), b.ref()});
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->get<Array<Text>>().size(), 2u);

    auto second = reflect_array_get<Text>(ok->ref(), 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->get<Text>().value, "b");
    // With two elements the last valid index is 1, so 2 is the first one refused; in the empty
    // array below, 0 already is.
    EXPECT_EQ(reflect_array_get<Text>(ok->ref(), 2).error().message(), "index out of bounds");
    EXPECT_EQ(reflect_array_get<Text>(empty->ref(), 0).error().message(), "index out of bounds");
    // Index 0 exists in this array, so the error can only come from its element type, which is
    // string and not `Text`.
    EXPECT_EQ(reflect_array_get<Text>(Value::make(Array<std::string>{"a"}).ref(), 0).error().message(),
              "invalid type");
    // A dynamic list is refused as well, although its one element is a `Text`.
    EXPECT_EQ(reflect_array_get<Text>(dyn_list({a}).ref(), 0).error().message(), "invalid type");
}

}  // namespace
