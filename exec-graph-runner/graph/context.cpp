/*
 * Carries work out of a borrowed activation, either by queuing an outflow as a pending branch in
 * the graph state or by copying the activation into an owned context.
 */
#include "exec-graph-runner/graph/context.hpp"

#include "exec-graph-runner/graph/async.hpp"

namespace exec_graph_runner::graph {

support::Result<void> ExecContext::spawn_outflow(std::size_t i) const {
    if (i >= outflows_.size()) return support::fail(std::string(invalid_outflow_index_text));
    const Outflow& o = outflows_[i];
    // An unconnected outflow counts as success and queues nothing.
    if (o.target.is_null()) return {};
    AsyncCompletion c;
    c.stack.push_back(StackEntry{o.target, o.pin, node_, i, 0});
    c.branch = true;
    state_->pending.emplace_back(node_, std::make_unique<PendingTask>(std::move(c)));
    return {};
}

// The exchange empties the continuation in ctx, so an outflow chosen earlier now travels with this
// object alone.
AsyncExecContext::AsyncExecContext(const ExecContext& ctx)
    : outflows_(ctx.outflows().begin(), ctx.outflows().end()),
      outputs_(ctx.outputs().begin(), ctx.outputs().end()),
      continuation_(std::exchange(ctx.continuation(), std::nullopt)),
      node_(ctx.node()),
      pin_(ctx.pin()) {
    const core::InputRefs in = ctx.inputs();
    inputs_.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) inputs_.push_back(in[i]);
}

}  // namespace exec_graph_runner::graph
