#pragma once
// Data types that exist only while the program runs: struct types (dialect messages,
// imported ROS 2 messages, project and remote plugin types) and enum and bitmask types
// (dialect enumerations). Each becomes a full data type: a name, docs, node types and the
// Default, Serialize and Deserialize entries, plus the operator records of enums and
// bitmasks.
//
// These registrations take names from outside the program, so every refusal is an error
// value, a node name already taken included; nothing is registered when one is returned.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/node/enum_value.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::registry {

using node::EnumVariantSpec;

// The name (or the given id) and fresh plain docs with the description as help text.
std::expected<ScalarDataTypeId, GraphError> register_type_docs(Registry& registry,
                                                               std::optional<DataTypeId> existing_type,
                                                               std::string_view name, std::string description,
                                                               TypeCategory category);

std::expected<ScalarDataTypeId, GraphError> register_struct_type(Registry& registry,
                                                                 std::optional<DataTypeId> existing_type,
                                                                 std::string_view name, std::string description,
                                                                 std::span<const StructFieldSpec> fields,
                                                                 TypeCategory category);

std::expected<ScalarDataTypeId, GraphError> register_enum_type(Registry& registry,
                                                               std::optional<DataTypeId> existing_type,
                                                               std::string_view name, std::string description,
                                                               std::span<const EnumVariantSpec> variants,
                                                               TypeCategory category);

std::expected<ScalarDataTypeId, GraphError> register_bitmask_type(Registry& registry,
                                                                  std::optional<DataTypeId> existing_type,
                                                                  std::string_view name, std::string description,
                                                                  std::span<const EnumVariantSpec> flags,
                                                                  TypeCategory category);

// Sorted by value as unsigned numbers (stable); "enum must have at least one variant".
[[nodiscard]] support::Result<VariantList> make_variant_list(std::vector<EnumVariantSpec> specs);

// The conversion entries of run-time struct types.
[[nodiscard]] support::Result<core::Value> default_struct_value(const FieldList& fields, const Registry& registry);
[[nodiscard]] support::Result<boost::json::value> serialize_struct_value(const FieldList& fields, core::Ref value,
                                                                         const Registry& registry);
[[nodiscard]] support::Result<core::Value> struct_value_from_json(const FieldList& fields, boost::json::value tree,
                                                                  const Registry& registry);

// ... of run-time enum and bitmask types.
[[nodiscard]] core::Value default_enum_value(const VariantList& variants);
[[nodiscard]] core::Value default_bitmask_value(const VariantList& flags);
[[nodiscard]] support::Result<boost::json::value> serialize_enum_value(core::Ref value);
[[nodiscard]] support::Result<boost::json::value> serialize_bitmask_value(core::Ref value);
[[nodiscard]] support::Result<core::Value> enum_value_from_json(const VariantList& variants,
                                                                const boost::json::value& tree);
[[nodiscard]] support::Result<core::Value> bitmask_value_from_json(const VariantList& flags,
                                                                   const boost::json::value& tree);

// The variant lists of the run-time enum or bitmask type of an id, or null.
[[nodiscard]] VariantList enum_variants_of(const Registry& registry, DataTypeId id);
[[nodiscard]] VariantList bitmask_flags_of(const Registry& registry, DataTypeId id);

}  // namespace exec_graph_runner::registry
