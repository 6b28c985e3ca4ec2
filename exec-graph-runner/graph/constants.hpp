#pragma once
// The constants of a document checked as loading it checks them, without loading it: what
// stores a document calls this first, so that a constant a run would refuse (a number out of its
// type's range, a float on an integer pin) is refused when it is stored, with the same message.

#include <expected>

#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/graphv6.hpp"

namespace exec_graph_runner::graph {

// The first constant, in node and pin order, that `registry::read_constant` refuses for the
// type of its pin, at that node and pin. Only pins of a concrete type the registry knows are
// read: flow and wildcard pins and unknown types are the load's to report, in its own words.
std::expected<void, exec_graph_toolbox::error::GraphError> check_constants(
    const exec_graph_toolbox::graphv6::GraphV6& graph, const registry::Registry& view);

}  // namespace exec_graph_runner::graph
