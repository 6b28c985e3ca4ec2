/*
 * Adds the task identifier to a registry as the data type `task`. `register_task_type` enters the
 * type first, then its string and equality records, and last one category per `ConnectorCategory`
 * value. The trait functions receive untyped views and downcast them, so a value of another type
 * ends in an error result. A category object holds just its enum value, and its texts are computed
 * on request.
 */
#include "exec-graph-runner/registry/task_type.hpp"

#include <string>

#include "exec-graph-runner/core/task_id.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "exec-graph-runner/registry/traits.hpp"

namespace exec_graph_runner::registry {

namespace {

using exec_graph_connector::nodes::task::TaskId;

class ConnectorCategoryObject final : public Category {
public:
    explicit ConnectorCategoryObject(ConnectorCategory value) : value_(value) {}
    [[nodiscard]] std::string_view debug_name() const override {
        return value_ == ConnectorCategory::Robotics_Map ? "Robotics_Map" : "Robotics_Network";
    }
    [[nodiscard]] std::vector<std::string_view> path() const override {
        return {"Robotics", value_ == ConnectorCategory::Robotics_Map ? "Map" : "Network"};
    }

private:
    ConnectorCategory value_;
};

// Null both for an empty view and for a value of another type, so the callers report the two with
// the same error.
const TaskId* as_task(core::Ref value) { return value ? value.downcast<TaskId>() : nullptr; }

support::Result<std::string> task_to_string(core::Ref value) {
    const TaskId* task = as_task(value);
    if (task == nullptr) return support::fail(std::string(core::invalid_type_text));
    // A task without a name gives an empty string, not an error.
    return task->name.value_or(std::string());
}

// Both operators in one: with `Equal` false, the names "a" and "b" compare as false == false, so
// "not equal" holds. Two tasks without a name are equal.
template <bool Equal>
support::Result<bool> task_eq(core::Ref a, core::Ref b) {
    const TaskId* x = as_task(a);
    const TaskId* y = as_task(b);
    if (x == nullptr || y == nullptr) return support::fail(std::string(core::invalid_type_text));
    return (x->name == y->name) == Equal;
}

}  // namespace

std::unique_ptr<const Category> make_category(ConnectorCategory value) {
    return std::make_unique<const ConnectorCategoryObject>(value);
}

ScalarDataTypeId register_task_type(Registry& registry) {
    const ScalarDataTypeId id =
        register_type<TaskId>(registry, "task", "Reference to another graph.", Color::Lime, 3);
    register_trait_impl<TaskId>(registry, ReflectToString{&task_to_string});
    register_trait_impl<TaskId>(registry, ReflectEq{&task_eq<true>, &task_eq<false>});
    // The cast relies on the enum values running from 0 without gaps up to the count; a new value
    // needs the count raised too.
    for (std::uint8_t i = 0; i < connector_category_count; ++i) {
        const auto value = static_cast<ConnectorCategory>(i);
        // The key is the path text of a temporary object; the factory captures the value by copy
        // because it is kept beyond this loop pass.
        registry.register_category(category_path_text(*make_category(value)),
                                   [value] { return make_category(value); });
    }
    return id;
}

}  // namespace exec_graph_runner::registry
