#pragma once
// `literal/string`: a function node that hands on a copy of its input string.

#include <string>

#include "support/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::select {

// The body: a new string equal to the input.
[[nodiscard]] support::Result<std::string> literal_string(const std::string& value);

// Registers `literal/string` with its docs (deprecated in favour of `literal/any`).
void register_literal_string_node(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::select
