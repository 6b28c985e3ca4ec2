#pragma once
// Node paths and small text helpers of the graph toolbox.
//
// Node ids in an expanded graph are paths: a node copied out of a macro instance carries
// the instance's id, "::", then its own id ("outer::inner::node"). Everything that looks
// nodes or pins up by id turns the id into a path of locations with the two operations
// below (the same path that a `GraphError` carries).

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/registry.hpp"

namespace exec_graph_toolbox::utils {

using error::NodeLocation;
using error::PinDirection;
using error::PinLocation;
using error::StackTrace;

// The id cut at every "::", left to right without overlap, one location per piece (empty
// pieces included); never empty.
using error::split_node_path;

// The same path with the pin on its last location: `In` when `is_input`, `Out` otherwise.
inline StackTrace node_path_with_pin(std::string_view node_id, std::string_view pin, bool is_input) {
    return error::node_path_with_pin(node_id, is_input ? PinDirection::In : PinDirection::Out, pin);
}

// A value's display text as a new string.
template <class T>
    requires fmt::is_formattable<T>::value
[[nodiscard]] std::string format_compact(const T& value) {
    return fmt::format("{}", value);
}

// The type-name text of a parsed type name ("flow", "wildcard/2", "option<vec3>").
[[nodiscard]] inline std::string format_compact(const registry::TypeNameParts& type) {
    return registry::format_data_type(type);
}

}  // namespace exec_graph_toolbox::utils
