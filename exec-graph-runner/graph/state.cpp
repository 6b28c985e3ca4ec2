/*
 * Builds a run's state from its graph's template and grows the per-node tables. Entries are found
 * by index and tagged with a version, so one left by another version of a node does not match.
 * Writers grow a table on demand, while the header's inline readers check bounds and report
 * absence.
 */
#include "exec-graph-runner/graph/state.hpp"

#include "exec-graph-runner/graph/async.hpp"
#include "exec-graph-runner/graph/model.hpp"
#include "exec-graph-runner/graph/program.hpp"
#include "exec-graph-runner/graph/resources.hpp"

namespace exec_graph_runner::graph {

PendingFuture::PendingFuture(NodeId node, std::unique_ptr<PendingTask> future)
    : node(node), future(std::move(future)) {}
// Defaulted here because destroying the unique_ptr needs a complete PendingTask.
PendingFuture::PendingFuture(PendingFuture&&) noexcept = default;
PendingFuture& PendingFuture::operator=(PendingFuture&&) noexcept = default;
PendingFuture::~PendingFuture() = default;

GraphState::GraphState(const RunTemplate& run)
    : values(run.value_count),
      resources(run.resources),
      fingerprint(run.fingerprint),
      run_tag(run.run_tag),
      value_count(run.value_count) {}

GraphState GraphState::for_graph(const Graph& graph) { return GraphState(graph.run); }

GraphState::GraphState(GraphState&&) noexcept = default;
GraphState& GraphState::operator=(GraphState&&) noexcept = default;
GraphState::~GraphState() = default;

void GraphState::grow_memory(std::uint32_t index) { memory_.resize(std::size_t{index} + 1); }

void GraphState::set_pure_output(NodeId node, std::uint64_t base) {
    if (node.index >= pure_.size()) pure_.resize(std::size_t{node.index} + 1);
    // The mark holds until clear_pure_outputs advances the epoch: one stored at epoch 1 is ignored
    // at epoch 2.
    pure_[node.index] = PureMark{epoch_, base, node.version};
}

bool GraphState::insert_running(NodeId node) {
    if (node.index >= running_.size()) running_.resize(std::size_t{node.index} + 1, 0);
    // Empty slots hold 0, so a node of version 0 is refused too.
    if (running_[node.index] == node.version) return false;
    running_[node.index] = node.version;
    return true;
}

bool GraphState::remove_running(NodeId node) noexcept {
    if (!is_running(node)) return false;
    running_[node.index] = 0;
    return true;
}

}  // namespace exec_graph_runner::graph
