/*
 * Makes node executors: each factory sets the kind and fills only the members that kind uses. A
 * deferred executor carries a lazy build that take_deferred moves out once, and awaiting that
 * build yields another executor. The macro nodes at the end supply signatures only, and building
 * one is fatal.
 */
#include "exec-graph-runner/node/definition.hpp"

#include "exec-graph-runner/node/async.hpp"

namespace exec_graph_runner::node {

namespace sig = exec_graph_toolbox::signature;

// Defined where node/async.hpp is included, because the unique_ptr member needs a complete
// DeferredBuild to destroy it.
NodeExecutor::NodeExecutor(NodeExecutor&&) noexcept = default;
NodeExecutor& NodeExecutor::operator=(NodeExecutor&&) noexcept = default;
NodeExecutor::~NodeExecutor() = default;

NodeExecutor NodeExecutor::event_entry(MemorySlots memory) {
    NodeExecutor e;
    e.kind_ = Kind::EventEntry;
    e.memory_ = std::move(memory);
    return e;
}

NodeExecutor NodeExecutor::function_entry(MemorySlots memory) {
    NodeExecutor e;
    e.kind_ = Kind::FunctionEntry;
    e.memory_ = std::move(memory);
    return e;
}

NodeExecutor NodeExecutor::sync(std::shared_ptr<const SyncClosure> closure, MemorySlots memory) {
    // Checked before the move, so a Sync executor leaves here with a non-null closure.
    if (!closure) support::fatal("synchronous executor without a closure");
    NodeExecutor e;
    e.kind_ = Kind::Sync;
    e.sync_ = std::move(closure);
    e.memory_ = std::move(memory);
    return e;
}

NodeExecutor NodeExecutor::async(std::shared_ptr<const AsyncClosure> closure, MemorySlots memory) {
    if (!closure) support::fatal("asynchronous executor without a closure");
    NodeExecutor e;
    e.kind_ = Kind::Async;
    e.async_ = std::move(closure);
    e.memory_ = std::move(memory);
    return e;
}

NodeExecutor NodeExecutor::deferred(DeferredBuild build) {
    NodeExecutor e;
    e.kind_ = Kind::Deferred;
    // No memory slots are set for this kind, and is_ready answers false because Deferred (4) lies
    // above Async (3).
    e.deferred_ = std::make_unique<DeferredBuild>(std::move(build));
    return e;
}

NodeExecutor NodeExecutor::failed(support::Error error) {
    NodeExecutor e;
    e.kind_ = Kind::Failed;
    e.error_ = std::move(error);
    return e;
}

DeferredBuild NodeExecutor::take_deferred() {
    if (kind_ != Kind::Deferred || !deferred_) support::fatal("executor holds no deferred build");
    DeferredBuild build = std::move(*deferred_);
    // Moving the build out leaves the pointer set and kind_ stays Deferred, so this reset is what
    // makes a second take fatal.
    deferred_.reset();
    return build;
}

namespace {
// The macro entry exposes this pin as an output and the macro exit as an input.
sig::PinType macro_pin() {
    return sig::PinType{sig::PinCount::zero_or_more(0), sig::PinKind::any_or_flow(), false, sig::PinContainer::Any};
}
}  // namespace

Signature MacroEntryNode::signature(const registry::Registry&) const { return Signature{}.output_pin(macro_pin()); }
NodeExecutor MacroEntryNode::build(const BuildContext&) const {
    support::fatal("internal error: entered unreachable code");
}

Signature MacroExitNode::signature(const registry::Registry&) const { return Signature{}.input_pin(macro_pin()); }
NodeExecutor MacroExitNode::build(const BuildContext&) const {
    support::fatal("internal error: entered unreachable code");
}

}  // namespace exec_graph_runner::node
