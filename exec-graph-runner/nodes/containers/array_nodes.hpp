#pragma once
// The array node types: data nodes over arrays of any registered element type. Their pins
// are wildcards; a node is built for the element type the graph gives it, takes the one
// operation it needs out of that array type's operation table and calls it on every run.

#include <string_view>

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::containers {

inline constexpr std::string_view unknown_type_text = "unknown type";
inline constexpr std::string_view input_not_array_text = "input is not an array";
inline constexpr std::string_view output_not_array_text = "output is not an array";

// Registers `array/make` and the sixteen operation nodes (`array/add` ... `array/swap`) in
// catalogue order, with their docs, in category Utilities/Array. The data types `i64` and
// `boolean` must be registered before the pins of any of them are asked for.
void register_array_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::containers
