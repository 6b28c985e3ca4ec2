#pragma once
// JSON forms of the value types: readers take a tree and fail with the reader texts
// ("invalid type: {found}, expected {expectation}" and the like); writers build a tree.
// The per-type entries of the registry are made from them.

#include <boost/json/fwd.hpp>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/registry/type_data.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::core {

// Reads a value of T (any form of a catalogue type) from the tree, which it consumes.
template <class T>
[[nodiscard]] support::Result<T> from_json(boost::json::value tree);
// Writes a value of T (no form of a catalogue type fails).
template <class T>
[[nodiscard]] support::Result<boost::json::value> to_json(const T& value);

// The serialize entry's body: the type check ("wrong data type, expected {type path}"),
// then the JSON form; a failed write is "failed to serialize {type path}" with the
// writer's error as its cause.
template <class T>
[[nodiscard]] support::Result<boost::json::value> serialize_typed(Ref object);
// The deserialize entry's body: the reader's error unchanged.
template <class T>
[[nodiscard]] support::Result<Value> deserialize_typed(boost::json::value tree);
// The default value of T.
template <class T>
[[nodiscard]] Value default_typed();

template <class T>
[[nodiscard]] registry::DefaultFn default_entry();
template <class T>
[[nodiscard]] registry::SerializeFn serialize_entry();
template <class T>
[[nodiscard]] registry::DeserializeFn deserialize_entry();

}  // namespace exec_graph_runner::core
