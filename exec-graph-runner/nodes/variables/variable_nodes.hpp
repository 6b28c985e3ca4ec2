#pragma once
// The variable nodes. The global ones (`variable/set`, `variable/get` and their "/2"
// successors) keep values in the graph's `GlobalVariables`; the local ones
// (`variable/set/local`, `variable/get/local` and theirs) in one named memory slot of the
// running graph state, shared by every local node of the graph with the same (scoped) name.
// The first generation takes the name as a `string` constant, the second as a `var_name`
// constant; both share the same stores. A get before any set gives the default value of
// its output type.

#include <string_view>

#include "support/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::variables {

inline constexpr std::string_view variable_name_missing_text = "variable name missing";
inline constexpr std::string_view name_not_string_text = "variable name is not a string";
inline constexpr std::string_view name_wrong_type_text = "variable name doesn't have correct type";

// A variable name: identifiers joined by "::", each non-empty and made of A-Z, a-z, 0-9,
// "_" and "-". "identifier cannot be empty", "identifier can only contain ...".
[[nodiscard]] support::Result<void> check_variable_name(std::string_view name);

// The eight node types in catalogue order: set, get, set/local, get/local, then the four
// "/2" ones, with their docs, labels, deprecations and category Graph/Variables. The
// string and var_name data types must be registered before a signature is asked for.
void register_variable_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::variables
