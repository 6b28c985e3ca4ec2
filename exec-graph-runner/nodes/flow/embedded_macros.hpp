#pragma once
// The eight macro graphs that every registry receives: `flow/assert`, `flow/assert/equal`,
// `flow/assert/not_equal`, `flow/for_loop`, `flow/for_loop_break`, `flow/decorators/fail`,
// `flow/decorators/flip` and `flow/decorators/succeed`, kept in the program as graph
// documents (the first five in the oldest document format, the last three in the current).

#include <array>
#include <expected>
#include <memory>
#include <string_view>

#include "exec-graph-toolbox/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
template <class T>
class Locked;
}  // namespace exec_graph_runner::registry

namespace exec_graph_runner::nodes::flow {

struct EmbeddedMacro {
    std::string_view name;
    std::string_view document;  // JSON text
};

// The documents in registration order.
[[nodiscard]] const std::array<EmbeddedMacro, 8>& embedded_macros();

// Parses and upgrades each document and registers it as a macro, each under its own write
// lock; the first failure ends it (the macros before it stay registered).
std::expected<void, exec_graph_toolbox::error::GraphError> register_embedded_macros(
    const std::shared_ptr<registry::Locked<registry::Registry>>& registry);

}  // namespace exec_graph_runner::nodes::flow
