#pragma once
// The option node types: data nodes that make and take apart optional values of any
// registered element type. A node is built for the type the graph gives its wildcard, takes
// the one operation it needs out of that option type's operation table and calls it on
// every run.

#include <string_view>

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::containers {

inline constexpr std::string_view input_not_option_text = "input is not an option";
inline constexpr std::string_view output_not_option_text = "output is not an option";

// `option/make_some`, `option/make_none`, `option/is_some`, `option/is_none`,
// `option/unwrap_or`, `option/unwrap_or_error`, in this order, with their docs, in category
// Utilities/Option. The boolean data type must be registered before a signature is asked for.
void register_option_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::containers
