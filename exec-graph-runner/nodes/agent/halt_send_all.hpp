#pragma once
// Pieces of two agent node types that follow this library's conventions: the build of
// `flow/halt_success` (and of `flow/halt_failure`), which ends a run and records how it
// ended, and the signature of `robotics/network/send_all`. The node types themselves are
// registered with the agent's node types.

#include <string_view>

#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::nodes::agent {

// How the last halted run of a graph ended; kept in the graph's resources.
struct HaltResult {
    static constexpr std::string_view resource_name = "HaltResult";
    bool success = false;
};

// An executor that records the halt result (replacing an earlier one), empties the
// execution stack and leaves no continuation, so the run ends after the node. It reads
// nothing of the build context and never fails; every instance shares one closure.
[[nodiscard]] node::NodeExecutor build_halt_success(const node::BuildContext& ctx);
[[nodiscard]] node::NodeExecutor build_halt_failure(const node::BuildContext& ctx);

// One flow input, a group of data inputs of any type and container (zero or more, one by
// default), one flow output; no constraint.
[[nodiscard]] node::Signature send_all_signature();

}  // namespace exec_graph_runner::nodes::agent
