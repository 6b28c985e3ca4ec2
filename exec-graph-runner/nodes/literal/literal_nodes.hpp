#pragma once
// `literal/boolean`, `literal/float` and `literal/integer`: function nodes that hand on their
// input unchanged (deprecated in favour of `literal/any`).

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::literal {

// Registers the three nodes with their docs, in catalogue order.
void register_fixed_literal_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::literal
