/*
 * Ends a run on request and declares the pins of the send-all node. Both halt builders ignore the
 * build context and differ only in the flag that the executor stores as the run's result.
 */
#include "exec-graph-runner/nodes/agent/halt_send_all.hpp"

#include <memory>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/state.hpp"

namespace exec_graph_runner::nodes::agent {

namespace {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;

template <bool Success>
class HaltExecutor final : public node::SyncClosure {
public:
    support::Result<void> call(graph::ExecContext& ctx) const override {
        graph::GraphState& state = ctx.state();
        state.resources->insert(HaltResult{Success});
        // Whatever still waits on the stack, such as the next round of an enclosing loop, is
        // dropped here; resetting the continuation alone would leave it to run.
        state.stack.clear();
        ctx.continuation().reset();
        return {};
    }
};

template <bool Success>
node::NodeExecutor halt_executor() {
    // One closure for each value of Success, made on first use; it has no fields, so nodes can
    // share it.
    static const std::shared_ptr<const node::SyncClosure> closure = std::make_shared<const HaltExecutor<Success>>();
    return node::NodeExecutor::sync(closure);
}

}  // namespace

node::NodeExecutor build_halt_success(const node::BuildContext&) { return halt_executor<true>(); }
node::NodeExecutor build_halt_failure(const node::BuildContext&) { return halt_executor<false>(); }

node::Signature send_all_signature() {
    const PinType flow{PinCount::one(), PinKind::flow(), false, PinContainer::Single};
    return node::Signature{}
        .input_pin(flow)
        .input_pin(PinType{PinCount::zero_or_more(1), PinKind::any(), false, PinContainer::Any})
        .output_pin(flow);
}

}  // namespace exec_graph_runner::nodes::agent
