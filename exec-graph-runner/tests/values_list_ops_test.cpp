// List operations of arrays and dynamic lists held by one owner: insert, remove, push,
// pop and drain, with the conversions and stops at their limits.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/tests/reflect_helpers.hpp"

namespace {

using namespace exec_graph_runner::core;
using namespace exec_graph_runner::core::testing;
using exec_graph_runner::geom::types::Vec3;

std::vector<std::string> texts_of(const std::vector<Value>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(debug_text(v.ref()));
    return out;
}

TEST(ListOps, InsertPlacesTheValueAndMovesTheRestUp) {
    struct Case {
        std::size_t index;
        Array<std::int32_t> expected;
    };
    const Case cases[] = {
        {0, {9, 1, 2, 3}},
        {1, {1, 9, 2, 3}},
        {3, {1, 2, 3, 9}},  // at the length: appends
    };
    for (const auto& c : cases) {
        Value a = Value::make(Array<std::int32_t>{1, 2, 3});
        list_insert(a.as_mut(), c.index, Value::make(std::int32_t{9}));
        EXPECT_EQ(a.get<Array<std::int32_t>>(), c.expected) << c.index;
    }
}

TEST(ListOps, InsertAndPushConvertByTheElementKind) {
    // A struct element takes what a struct source has and leaves the rest 0.
    Value vecs = Value::make(Array<Vec3>{});
    list_push(vecs.as_mut(), dyn_struct({{"y", Value::make(2.0)}, {"w", Value::make(9.0)}}));
    list_insert(vecs.as_mut(), 0, Value::make(Vec3{1, 1, 1}));
    ASSERT_EQ(vecs.get<Array<Vec3>>().size(), 2u);
    EXPECT_EQ(debug_text(vecs.ref()), "[Vec3 { x: 1.0, y: 1.0, z: 1.0 }, Vec3 { x: 0.0, y: 2.0, z: 0.0 }]");

    // A tuple-struct element takes field 0 when it is a string.
    Value texts = Value::make(Array<Text>{});
    list_push(texts.as_mut(), dyn_tuple_struct({Value::make(std::string("a")), Value::make(1.0)}));
    list_push(texts.as_mut(), dyn_tuple_struct({}));
    EXPECT_EQ(texts.get<Array<Text>>(), (Array<Text>{Text{"a"}, Text{}}));

    // A value of exactly the element type that nothing else holds is moved in; a shared
    // one is copied and stays as it was.
    const Value shared = Value::make(Text{"kept"});
    list_push(texts.as_mut(), shared);
    EXPECT_EQ(shared.get<Text>().value, "kept");
    EXPECT_EQ(texts.get<Array<Text>>().back().value, "kept");
}

TEST(ListOps, RemovePopAndDrainHandOutTheElements) {
    Value a = Value::make(Array<std::string>{"a", "b", "c", "d"});
    Value removed = list_remove(a.as_mut(), 1);
    ASSERT_TRUE(removed.is<std::string>());
    EXPECT_EQ(removed.get<std::string>(), "b");
    EXPECT_EQ(a.get<Array<std::string>>(), (Array<std::string>{"a", "c", "d"}));

    auto last = list_pop(a.as_mut());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->get<std::string>(), "d");
    EXPECT_EQ(texts_of(list_drain(a.as_mut())), (std::vector<std::string>{R"("a")", R"("c")"}));
    EXPECT_TRUE(a.get<Array<std::string>>().empty());
    EXPECT_FALSE(list_pop(a.as_mut()));
    EXPECT_TRUE(list_drain(a.as_mut()).empty());

    Value flags = Value::make(Array<bool>{true, false});
    EXPECT_EQ(list_remove(flags.as_mut(), 0).get<bool>(), true);
    EXPECT_EQ(list_pop(flags.as_mut())->get<bool>(), false);
}

TEST(ListOps, DynamicListsTakeValuesOfAnyType) {
    Value list = dyn_list({Value::make(1.0)});
    list_push(list.as_mut(), Value::make(Text{"t"}));
    list_insert(list.as_mut(), 0, Value::make(std::uint8_t{7}));
    EXPECT_EQ(debug_text(list.ref()), R"([7, 1.0, Text("t")])");
    EXPECT_EQ(debug_text(list_remove(list.as_mut(), 1).ref()), "1.0");
    EXPECT_EQ(texts_of(list_drain(list.as_mut())), (std::vector<std::string>{"7", R"(Text("t"))"}));
    EXPECT_FALSE(list_pop(list.as_mut()));
}

TEST(ListOpsDeathTest, MisuseStopsWithTheReport) {
    Value a = Value::make(Array<std::int64_t>{1, 2});
    EXPECT_DEATH(list_insert(a.as_mut(), 3, Value::make(std::int64_t{0})),
                 "insertion index \\(is 3\\) should be <= len \\(is 2\\)");
    // The value is converted before the index is looked at.
    EXPECT_DEATH(list_insert(a.as_mut(), 3, Value::make(std::int32_t{0})),
                 "Attempted to insert invalid value of type i32\\.");
    EXPECT_DEATH(list_push(a.as_mut(), Value::make(1.0)), "Attempted to push invalid value of type f64\\.");
    EXPECT_DEATH((void)list_remove(a.as_mut(), 2), "removal index \\(is 2\\) should be < len \\(is 2\\)");
    Value d = dyn_list({});
    EXPECT_DEATH((void)list_remove(d.as_mut(), 0), "removal index \\(is 0\\) should be < len \\(is 0\\)");
    Value v = Value::make(Vec3{});
    EXPECT_DEATH(list_push(v.as_mut(), Value::make(1.0)), "not a list: exec_graph_runner::geom::types::Vec3");
}

}  // namespace
