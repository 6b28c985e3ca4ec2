#pragma once
// Import of loaded interface definitions into a registry: every message and each half of
// every service becomes a struct data type that records its ROS 2 type name, every constant
// a node type with one output. Names come from outside the program, so every registration
// is fallible: a refused one is logged (target plugin_ros2::ext_types::ros2_import) and the
// import goes on.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "plugin-ros2/ext_types/ros2_read.hpp"

namespace plugin_ros2::ext_types::ros2_import {

using exec_graph_runner::registry::DataTypeId;
using exec_graph_runner::registry::Registry;
using exec_graph_runner::registry::RegistryHandle;
using exec_graph_runner::registry::ScalarDataTypeId;

// Type data of an imported struct type: per field, the length of a fixed-size array (0 for
// any other field), which the wire layout needs and the struct's field list does not hold.
struct Ros2ArraySizes {
    std::vector<std::uint64_t> fixed;
};

// Lower-cased "pkg/Name" to the registry's scalar type.
using KnownTypes = std::unordered_map<std::string, ScalarDataTypeId>;

// Under the registry's write lock, held to the end. Never fails.
void import_ros2_definitions(const RegistryHandle& registry, const Ros2TypeSet& set);
// The same on a registry the caller has locked.
void import_ros2_definitions(Registry& registry, const Ros2TypeSet& set);

// The ROS 2 type name recorded for exactly this id ("pkg/msg/Name"), or none.
[[nodiscard]] std::optional<std::string> get_ros2_type(const Registry& registry, DataTypeId id);
// Records it, replacing an earlier one; a concrete single id also gets the "ROS2Type" trait.
void set_ros2_type(Registry& registry, DataTypeId id, std::string name);

[[nodiscard]] support::Result<ScalarDataTypeId> map_ros2_primitive(std::string_view type, const Registry& registry,
                                                                   const KnownTypes& known);

// The node of an imported constant: no inputs, one output yielding the value.
class Ros2ConstantNode final : public exec_graph_runner::node::DefinitionBase<Ros2ConstantNode> {
public:
    Ros2ConstantNode(DataTypeId data_type, exec_graph_runner::core::Value value)
        : data_type_(data_type), value_(std::move(value)) {}
    [[nodiscard]] exec_graph_runner::node::Signature signature(const Registry& registry) const override;
    [[nodiscard]] exec_graph_runner::node::NodeExecutor build(
        const exec_graph_runner::node::BuildContext& ctx) const override;
    [[nodiscard]] DataTypeId data_type() const noexcept { return data_type_; }
    [[nodiscard]] const exec_graph_runner::core::Value& value() const noexcept { return value_; }

private:
    DataTypeId data_type_;
    exec_graph_runner::core::Value value_;
};

}  // namespace plugin_ros2::ext_types::ros2_import
