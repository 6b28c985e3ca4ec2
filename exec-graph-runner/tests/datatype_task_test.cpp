// The agent's `task` data type: docs, traits, JSON forms of its three forms, its ToString
// and Eq records, and the agent's node categories.

#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/task_id.hpp"
#include "exec-graph-runner/registry/data_type_catalogue.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/registry/specs.hpp"
#include "exec-graph-runner/registry/task_type.hpp"
#include "exec-graph-runner/registry/traits.hpp"

namespace exec_graph_runner::registry {
namespace {

using core::Value;
using exec_graph_connector::nodes::task::TaskId;

// Googletest builds a new fixture object for each test, so every test gets its own registry and
// its changes to `r` can't reach the next one.
class TaskType : public ::testing::Test {
protected:
    // The `task` type is registered last, after the trait and scalar registrations, and the id it
    // returns is kept for `form`.
    TaskType() {
        register_data_traits(r);
        register_builtin_scalar_types(r);
        register_operator_traits(r);
        task = register_task_type(r);
    }
    // One scalar id serves all three forms: the container kind alone tells `task`, its option and
    // its array apart.
    DataTypeId form(ContainerKind kind) const { return DataTypeId::concrete(task, kind); }

    // This initializer runs before the constructor body, so the register calls there already have
    // an initialized registry to fill.
    Registry r = registry_init();
    ScalarDataTypeId task;
};

TEST_F(TaskType, CatalogueEntryAndTraits) {
    auto spec = data_type_docs(r, "task", {});
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(spec->help_text, "Reference to another graph.");
    EXPECT_EQ(color_name(spec->theme), "lime");
    EXPECT_EQ(spec->category, "Other");
    EXPECT_TRUE(spec->fields.empty());
    // The vectors are compared whole, so a trait that is added, dropped or listed in a different
    // order fails here.
    EXPECT_EQ(spec->traits, (std::vector<std::string>{"Default", "Deserialize", "Eq", "Serialize", "ToString"}));
    EXPECT_EQ(r.type_docs(task)->kind, TypeDocsKind::Plain);
    // With no fields and Plain docs there is nothing to compose or take apart, and so no make or
    // break node may exist for the type.
    EXPECT_FALSE(r.has_node("struct/task/make"));
    EXPECT_FALSE(r.has_node("struct/task/break"));
    // The addresses are compared, so the registry must hold the very descriptor that `type_of`
    // returns and not just an equal one.
    EXPECT_EQ(r.type_id_of(form(ContainerKind::Array)), &core::type_of<core::Array<TaskId>>());
}

TEST_F(TaskType, SingleFormJson) {
    const DataTypeId single = form(ContainerKind::Single);
    auto none = default_value(r, single);
    ASSERT_TRUE(none);
    // The default task has no name, and the next check shows that it is written as null and not as
    // an empty string.
    EXPECT_FALSE(none->get<TaskId>().name);
    EXPECT_EQ(*serialize_value(r, single, none->ref()), boost::json::value(nullptr));
    EXPECT_EQ(*serialize_value(r, single, Value::make(TaskId{"a-b_9"}).ref()), boost::json::value("a-b_9"));

    // An empty string is accepted and gives the task without a name, although the pattern in the
    // error text asks for at least one character.
    EXPECT_EQ(deserialize_value(r, single, boost::json::value(""))->get<TaskId>(), TaskId{});
    EXPECT_EQ(deserialize_value(r, single, boost::json::value("a-b_9"))->get<TaskId>(), TaskId{"a-b_9"});
    // What is written reads back: null is the task without a name.
    EXPECT_EQ(deserialize_value(r, single, boost::json::value(nullptr))->get<TaskId>(), TaskId{});
    // One input fails on its characters, because of the space, and the other on its length: 100 is
    // one more than the 99 allowed.
    for (const boost::json::value& bad : {boost::json::value("a b"), boost::json::value(std::string(100, 'a'))}) {
        auto read = deserialize_value(r, single, bad);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message().find("[a-zA-Z0-9_-]{1, 99}"), std::string::npos) << read.error().message();
    }
    // The upper limit is inclusive, so 99 characters still pass.
    EXPECT_TRUE(deserialize_value(r, single, boost::json::value(std::string(99, 'a'))));
    // A JSON number is refused for its type before any name rule applies, which is why the message
    // differs from the pattern error above.
    auto number = deserialize_value(r, single, boost::json::value(5));
    ASSERT_FALSE(number);
    EXPECT_TRUE(number.error().message().starts_with("invalid type")) << number.error().message();

    // Serializing checks the held C++ type against the data type: an integer under the `task` id
    // gives an error that names the expected type.
    auto wrong = serialize_value(r, single, Value::make(std::int64_t{1}).ref());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "wrong data type, expected exec_graph_connector::nodes::task::TaskId");
}

TEST_F(TaskType, OptionAndArrayFormsJson) {
    const DataTypeId option = form(ContainerKind::Option);
    // `get` returns the option itself, so EXPECT_FALSE tests that the option is empty and not that
    // the call failed.
    EXPECT_FALSE(default_value(r, option)->get<core::Option<TaskId>>());
    EXPECT_FALSE(deserialize_value(r, option, boost::json::value(nullptr))->get<core::Option<TaskId>>());
    EXPECT_EQ(deserialize_value(r, option, boost::json::value("t"))->get<core::Option<TaskId>>(), TaskId{"t"});
    // A task without a name is null in the option form too.
    EXPECT_EQ(*serialize_value(r, option, Value::make(core::Option<TaskId>{TaskId{}}).ref()), boost::json::value(nullptr));
    // The empty option and the option holding a nameless task both become null. Null reads back as
    // the empty option, so that difference does not survive a round trip.
    EXPECT_EQ(*serialize_value(r, option, Value::make(core::Option<TaskId>{}).ref()), boost::json::value(nullptr));

    const DataTypeId array = form(ContainerKind::Array);
    EXPECT_TRUE(default_value(r, array)->get<core::Array<TaskId>>().empty());
    // An empty object is not taken for an empty array.
    auto object = deserialize_value(r, array, boost::json::value(boost::json::object{}));
    EXPECT_FALSE(object);
    // One bad element fails the whole read: "x" is valid, but 5 is not, and no shortened array
    // comes back.
    auto second_bad = deserialize_value(r, array, boost::json::value(boost::json::array{"x", 5}));
    EXPECT_FALSE(second_bad);
    // Inside an array null is a nameless task, not a gap, so the result has two elements and
    // writes back as the same JSON.
    auto both = deserialize_value(r, array, boost::json::value(boost::json::array{"x", nullptr}));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->get<core::Array<TaskId>>(), (core::Array<TaskId>{TaskId{"x"}, TaskId{}}));
    EXPECT_EQ(*serialize_value(r, array, both->ref()), boost::json::value(boost::json::array{"x", nullptr}));
}

TEST_F(TaskType, ToStringAndEq) {
    const auto* text = find_trait_data<ReflectToString>(r, form(ContainerKind::Single));
    const auto* eq = find_trait_data<ReflectEq>(r, form(ContainerKind::Single));
    ASSERT_TRUE(text && eq);
    const Value none = Value::make(TaskId{});
    const Value a = Value::make(TaskId{"a"});
    // This is a second value made separately with the same name, so equality with `a` has to come
    // from the content and not from shared storage.
    const Value other = Value::make(TaskId{"a"});
    EXPECT_EQ(*text->to_string(none.ref()), "");
    EXPECT_EQ(*text->to_string(a.ref()), "a");
    EXPECT_EQ(*eq->eq(none.ref(), Value::make(TaskId{}).ref()), true);
    EXPECT_EQ(*eq->eq(a.ref(), none.ref()), false);
    EXPECT_EQ(*eq->eq(a.ref(), other.ref()), true);
    EXPECT_EQ(*eq->ne(a.ref(), none.ref()), true);
    // The trait records check the held type themselves and answer with an error, both for the only
    // argument of `to_string` and for the second argument of `eq`.
    const Value number = Value::make(std::int64_t{1});
    EXPECT_EQ(text->to_string(number.ref()).error().message(), "invalid type");
    EXPECT_EQ(eq->eq(a.ref(), number.ref()).error().message(), "invalid type");
}

TEST_F(TaskType, ConnectorCategories) {
    // Each call returns a new category object even for the same path, so callers must compare
    // categories by path and not by pointer.
    for (const char* path : {"Robotics/Map", "Robotics/Network"}) {
        auto first = r.make_category(path);
        auto second = r.make_category(path);
        ASSERT_TRUE(first && second) << path;
        EXPECT_NE(first.get(), second.get());
        EXPECT_EQ(category_path_text(*first), path);
    }
    // The debug name joins the path segments with an underscore where the path text has a slash.
    EXPECT_EQ(r.make_category("Robotics/Map")->debug_name(), "Robotics_Map");
    EXPECT_EQ(r.make_category("Robotics/Network")->debug_name(), "Robotics_Network");
}

}  // namespace
}  // namespace exec_graph_runner::registry
