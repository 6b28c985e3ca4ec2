#pragma once
// The eight macro graphs that every registry receives: `flow/assert`, `flow/assert/equal`,
// `flow/assert/not_equal`, `flow/for_loop`, `flow/for_loop_break`, `flow/decorators/fail`,
// `flow/decorators/flip` and `flow/decorators/succeed`. The program keeps them as documents
// of the current format built in code (generated from their source documents, see
// tools/embedded_macro_sources.hpp), so that registering them parses and upgrades nothing.

#include <array>
#include <cstddef>
#include <string_view>

#include "exec-graph-toolbox/versions/v0_6.hpp"

namespace exec_graph_runner::registry {
class Registry;
}  // namespace exec_graph_runner::registry

namespace exec_graph_runner::nodes::flow {

inline constexpr std::size_t embedded_macro_count = 8;

// The macros' names, in registration order.
[[nodiscard]] const std::array<std::string_view, embedded_macro_count>& embedded_macro_names();

// The document of macro `i` (in registration order), as upgrading its source gives it.
[[nodiscard]] exec_graph_toolbox::versions::v0_6::JsonGraph embedded_macro_document(std::size_t i);

// Registers the macros when one of them is first looked up (or the node types are listed):
// their names now, their documents replayed then. They are the program's own, so a
// document that fails to register stops the program.
void register_embedded_macros(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::flow
