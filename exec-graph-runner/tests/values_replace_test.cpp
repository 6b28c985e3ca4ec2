// Replacing a whole value, taking an owned value as a given type, and variant paths.

#include <gtest/gtest.h>

#include <string>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/core/task_id.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/node/enum_value.hpp"
#include "exec-graph-runner/tests/reflect_helpers.hpp"

namespace {

using namespace exec_graph_runner::core;
using namespace exec_graph_runner::core::testing;
using namespace exec_graph_runner::geom::types;
using exec_graph_connector::nodes::task::TaskId;
using exec_graph_runner::node::EnumValue;

// The replacement rule is exact type identity: a new Vec2 overwrites the whole target, while a
// value that merely resembles one is turned down and the target stays as it was.
TEST(Replace, OnlyAValueOfExactlyTheSameTypeReplaces) {
    Value target = Value::make(Vec2{1, 2});
    ASSERT_TRUE(replace(target.as_mut(), Value::make(Vec2{5, 6})));
    EXPECT_EQ(debug_text(target.ref()), "Vec2 { x: 5.0, y: 6.0 }");

    struct Case {
        const char* what;
        Value source;
    };
    // Every candidate that carries numbers uses 7, which the target never holds, so even a partial
    // write of one field would show in the debug text compared below.
    const Case refused[] = {
        {"another geometry type", Value::make(Vec3{7, 7, 7})},
        {"a dynamic struct of the same fields", dyn_struct({{"x", Value::make(7.0)}, {"y", Value::make(7.0)}})},
        {"the optional form", Value::make(Option<Vec2>{Vec2{7, 7}})},
        {"an empty value", Value()},
    };
    for (const auto& c : refused) {
        // This second handle outlives the call and gives the identity check something to compare
        // with, since the source itself is passed to replace.
        const Value kept = c.source;
        auto r = replace(target.as_mut(), c.source);
        ASSERT_FALSE(r) << c.what;
        // A refusal hands the source back as the error, the very same object and not a copy, so a
        // caller can go on to try something else with it.
        EXPECT_TRUE(r.error().same_object(kept)) << c.what;
        EXPECT_EQ(debug_text(target.ref()), "Vec2 { x: 5.0, y: 6.0 }") << c.what;
    }
}

// The exact-type rule also covers optionals, arrays and task ids, and a successful replace must
// leave a source that someone else still holds intact.
TEST(Replace, FormsAndSharedValues) {
    Value opt = Value::make(Option<Text>{});
    const Value shared = Value::make(Option<Text>{Text{"s"}});
    ASSERT_TRUE(replace(opt.as_mut(), shared));
    EXPECT_EQ(debug_text(opt.ref()), R"(Some(Text("s")))");
    EXPECT_EQ(debug_text(shared.ref()), R"(Some(Text("s")))");  // a shared source is copied

    Value arr = Value::make(Array<std::int32_t>{1, 2, 3});
    // Replacing is not an element-wise merge: three elements give way to an empty array, with
    // nothing left over from the old one.
    ASSERT_TRUE(replace(arr.as_mut(), Value::make(Array<std::int32_t>{})));
    EXPECT_TRUE(arr.get<Array<std::int32_t>>().empty());

    Value task = Value::make(TaskId{"a"});
    // A TaskId can be made from text, yet a Text value is not converted into one here.
    EXPECT_FALSE(replace(task.as_mut(), Value::make(Text{"b"})));
    // A TaskId without a name is still a TaskId, so it is accepted and clears the name "a".
    ASSERT_TRUE(replace(task.as_mut(), Value::make(TaskId{})));
    EXPECT_FALSE(task.get<TaskId>().name);
}

TEST(Replace, EnumValueReleasesItsOldList) {
    auto first = exec_graph_runner::node::variant_list_from_specs({exec_graph_runner::node::new_enum_variant("A", 1)});
    auto second = exec_graph_runner::node::variant_list_from_specs({exec_graph_runner::node::new_enum_variant("B", 2)});
    ASSERT_TRUE(first && second);
    Value target = Value::make(EnumValue{*first, 1});
    // The count is taken once the target exists, so it includes the target's own reference; a drop
    // of exactly one shows that the replaced value let its list go.
    const long before = first->use_count();
    ASSERT_TRUE(replace(target.as_mut(), Value::make(EnumValue{*second, 2})));
    EXPECT_EQ(first->use_count(), before - 1);
    // The number 2 is looked up in the second list, where it belongs to "B"; number and list have
    // to be replaced together for this text to come out.
    EXPECT_EQ(debug_text(target.ref()), "B");
}

// Three outcomes are covered: a value of the wanted type is taken directly, a convertible one is
// converted, and anything else comes back unchanged as the error.
TEST(TakeFromReflect, TheValueItselfAConversionOrTheBoxBack) {
    // The rotor's second component becomes the plane component of the bivector, so Rotor2{1, 0.5}
    // gives xy = 0.5 and the leading 1 is dropped.
    auto from_rotor = take_from_reflect<Bivec2>(Value::make(Rotor2{1, 0.5}));
    ASSERT_TRUE(from_rotor);
    EXPECT_EQ(from_rotor->xy, 0.5);
    auto itself = take_from_reflect<Bivec2>(Value::make(Bivec2{3}));
    ASSERT_TRUE(itself);
    EXPECT_EQ(itself->xy, 3.0);

    const Value text = Value::make(std::string("s"));
    // A string has no conversion to Bivec2, so the result carries the original object, which the
    // handle kept in text can confirm.
    auto refused = take_from_reflect<Bivec2>(text);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().same_object(text));

    // A value held elsewhere too is copied, never moved out of.
    const Value shared = Value::make(Text{"kept"});
    // The source is still held by this test, so the taken Text must be a copy; moving out would
    // empty the string that is read again below.
    auto copy = take_from_reflect<Text>(shared);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->value, "kept");
    EXPECT_EQ(shared.get<Text>().value, "kept");
}

// The path is the optional's own type path, then "::" and the name of the active variant; the
// payload of Some adds nothing to it.
TEST(VariantPath, TypePathThenVariantName) {
    const std::string option_path(type_of<Option<Vec3>>().type_path);
    EXPECT_EQ(variant_path(Value::make(Option<Vec3>{}).ref()), option_path + "::None");
    EXPECT_EQ(variant_path(Value::make(Option<Vec3>{Vec3{}}).ref()), option_path + "::Some");
}

}  // namespace
