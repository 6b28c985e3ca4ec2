#pragma once
// Values to JSON and back, and default values, through the registry's per-type entries.
// The caller holds the registry's lock; the entries are given the registry itself.

#include <boost/json/fwd.hpp>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::registry {

// The found entry, or "type {} is not serializable" ({} the type's display name).
[[nodiscard]] support::Result<const SerializeFn*> require_serializable(const SerializeFn* found,
                                                                      const Registry& registry, DataTypeId type);
// "type {} is not deserializable".
[[nodiscard]] support::Result<const DeserializeFn*> require_deserializable(const DeserializeFn* found,
                                                                          const Registry& registry, DataTypeId type);
// "type {} does not have a default value".
[[nodiscard]] support::Result<const DefaultFn*> require_default(const DefaultFn* found, const Registry& registry,
                                                               DataTypeId type);

[[nodiscard]] support::Result<boost::json::value> serialize_value(const Registry& registry, DataTypeId type,
                                                                  core::Ref value);
// Takes the tree over in every outcome.
[[nodiscard]] support::Result<core::Value> deserialize_value(const Registry& registry, DataTypeId type,
                                                             boost::json::value tree);
[[nodiscard]] support::Result<core::Value> default_value(const Registry& registry, DataTypeId type);

}  // namespace exec_graph_runner::registry
