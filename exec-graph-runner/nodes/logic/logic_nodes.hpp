#pragma once
// The boolean logic nodes: five collecting nodes over A, B and the variable group "@C"
// (and, or, nand, nor, xor) and `logic/boolean/not`.

#include <span>

#include "support/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::logic {

using support::Result;

// Every input of the node, in pin order.
Result<bool> bool_and(std::span<const bool* const> values);   // no input false
Result<bool> bool_or(std::span<const bool* const> values);    // some input true
Result<bool> bool_nand(std::span<const bool* const> values);  // not and
Result<bool> bool_nor(std::span<const bool* const> values);   // not or
Result<bool> bool_xor(std::span<const bool* const> values);   // an odd number true

Result<bool> bool_not(const bool& a);
Result<bool> bool_identity(const bool& a);

// Registers the six nodes with their docs, in catalogue order.
void register_logic_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::logic
