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

// A pin's constant from the JSON value a document gives it: the type's reader, and for a
// string that it refuses, the reader again on the JSON the string holds (a number or an array
// typed into a text field). Loading a graph and storing one read constants with this alone,
// so the store refuses what a run would refuse, with the same message.
[[nodiscard]] support::Result<core::Value> read_constant(const Registry& registry, DataTypeId type,
                                                         const boost::json::value& value);

}  // namespace exec_graph_runner::registry
