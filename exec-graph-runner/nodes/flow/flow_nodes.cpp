/*
 * Defines flow control nodes, each as a signature that fixes the pin order, a build that captures
 * what the instance needs, and a registration with docs. A step ends by naming an outflow index,
 * by resetting the continuation so that nothing follows, or by returning an error. Sequence,
 * selector and try tell a first entry from a return by the pin they are entered at. Branch,
 * sequence and while loop also offer a fast path, which has to choose the same outflow as `call`
 * or decline and leave the step to it. Executors are shared and const, so progress lives in the
 * run's memory slots and stack.
 */
#include "exec-graph-runner/nodes/flow/flow_nodes.hpp"

#include <cstddef>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/sequence_step.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/flow/parallel_node.hpp"
#include "exec-graph-runner/nodes/random/graph_rng.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::flow {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using graph::ExecContext;
using graph::NodeId;
using graph::StackEntry;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;
using Status = support::Result<void>;

namespace {

// Looked up anew for each signature, so the id belongs to the registry that was passed in.
DataTypeId boolean_type(const registry::Registry& r) {
    return node::fn_detail::data_type_or_stop(r, core::type_of<bool>());
}
DataTypeId string_type(const registry::Registry& r) {
    return node::fn_detail::data_type_or_stop(r, core::type_of<std::string>());
}

// The variadic flow outputs of sequence, selector and lotto.
PinType flow_outputs() { return PinType{PinCount::zero_or_more(2), PinKind::flow(), false, PinContainer::Single}; }

// Wraps a callable as an executor for the nodes without a fast path: selector, lotto, throw and
// try. With the default argument the node gets no memory slots, so a callable that uses slot 0
// must pass one.
template <class F>
NodeExecutor sync(F f, node::MemorySlots memory = {}) {
    return NodeExecutor::sync(node::make_sync(std::move(f)), std::move(memory));
}

Status fail(std::string_view text) { return support::fail(std::string(text)); }

// The index in memory slot 0; anything but an unsigned 64-bit value counts as none.
const std::uint64_t* stored_index(const ExecContext& c) {
    // Covers both a slot that gives no value and one that holds another type. A slot cleared with
    // an empty `core::Value` therefore reads as "no index", which is how sequence and selector
    // mark that nothing is in progress.
    const core::Value* v = c.memory(0);
    return v != nullptr ? v->get_if<std::uint64_t>() : nullptr;
}

// The entry leads back to the node itself at `pin`, with the catch flag set to 1. `catch_on_top`
// checks the target, pin and flag, so the two functions must change together.
StackEntry catch_entry(NodeId self, std::uint64_t pin) {
    return StackEntry{self, pin, self, graph::no_outflow, 1};
}

// Whether the top of the stack is this node's catch entry at `pin`.
bool catch_on_top(const ExecContext& c, NodeId self, std::uint64_t pin) {
    const auto& stack = c.state().stack;
    // `back()` on an empty vector is undefined, so the empty case has to be answered first.
    if (stack.empty()) return false;
    const StackEntry& top = stack.back();
    return top.target == self && top.pin == pin && top.catch_flag != 0;
}

}  // namespace

// ---- branch ----

Signature BranchNode::signature(const registry::Registry& r) const {
    // The order of the two flow outputs gives the indices the executor returns: 0 for true, 1 for
    // false.
    return Signature{}.input(DataTypeId::flow()).input(boolean_type(r)).output(DataTypeId::flow()).output(
        DataTypeId::flow());
}

namespace {

// Picks one of two outflows from the condition and leaves no entry on the stack, so control does
// not come back here after the chosen chain.
class BranchExecutor final : public node::SyncClosure {
public:
    Status call(ExecContext& c) const override {
        auto condition = c.input_as<bool>(0);
        if (!condition) return std::unexpected(std::move(condition.error()));
        // The first `*` unwraps the result checked above, the second reads the bool it refers to.
        return c.outflow(**condition ? 0 : 1);
    }
    [[nodiscard]] node::FastKernel fast_kernel() const noexcept override { return &fast; }
    [[nodiscard]] node::FastCode fast_code() const noexcept override { return {node::FastCode::Op::Branch}; }

private:
    static std::uint32_t fast(const node::SyncClosure&, const node::FastFrame& f) {
        // Declines before reading `inputs[0]` when there is no input, and also when fewer than two
        // outflows exist, since the result may be index 1.
        if (f.input_count == 0 || f.outflow_count < 2) return node::fast_declined;
        const bool* condition = f.inputs[0]->get_if<bool>();
        // An input that is no bool is left to `call`, whose `input_as` produces the error; the
        // fast path itself has no way to report one.
        if (condition == nullptr) return node::fast_declined;
        return *condition ? 0 : 1;
    }
};

}  // namespace

NodeExecutor BranchNode::build(const node::BuildContext&) const {
    return NodeExecutor::sync(std::make_shared<const BranchExecutor>());
}

// ---- sequence ----

Signature SequenceNode::signature(const registry::Registry&) const {
    return Signature{}.input(DataTypeId::flow()).output_pin(flow_outputs());
}

namespace {

// Runs its flow outputs one after the other: memory slot 0 holds the index of the output
// that ran last, and a re-entry at `reentry_pin` comes back for the next one.
class SequenceExecutor final : public node::SyncClosure {
public:
    // `n` is the number of flow outputs of this node instance, not of the node type, whose output
    // pin is variadic.
    explicit SequenceExecutor(std::uint64_t n) : n_(n) {}

    // With three outputs, the entry at pin 0 stores index 0 and runs output 0; the first return
    // reads 0, stores 1 and runs output 1; the second reads 1, clears the slot and runs output 2
    // with no further return.
    Status call(ExecContext& c) const override {
        std::uint64_t k = 0;
        // Any pin but 0 counts as a return. A sequence without outputs takes this path even on its
        // first entry, and both exits below end it without choosing an outflow, so `outflow(k)` is
        // reached only with `k` below `n_`.
        if (c.pin() != 0 || n_ == 0) {
            const std::uint64_t* index = stored_index(c);
            // A return without a stored index has nothing to continue, so the chain ends quietly
            // and not with an error, unlike in the selector.
            if (index == nullptr) {
                c.continuation().reset();
                return {};
            }
            // Nothing is left after the stored output: with `n_` 3 and index 2, 3 >= 3 holds. The
            // slot is cleared so that the old index cannot be picked up by a later return.
            if (*index + 1 >= n_) {
                (void)c.set_memory(0, core::Value());
                c.continuation().reset();
                return {};
            }
            k = *index + 1;
        }
        // The last output leaves nothing behind: no index, no re-entry, so a loop that
        // runs through a sequence keeps a bounded stack.
        if (k + 1 < n_) {
            // The index is stored before the re-entry is pushed, so a failed store returns its
            // error without leaving an entry that would come back to a missing index.
            if (auto s = c.set_memory(0, core::Value::make(k)); !s) return s;
            c.push_reentry(reentry_pin);
        } else {
            (void)c.set_memory(0, core::Value());
        }
        // Outputs other than the last run above the re-entry just pushed, which brings control
        // back when their chain ends.
        return c.outflow(k);
    }
    [[nodiscard]] node::FastKernel fast_kernel() const noexcept override { return &fast; }
    // Describes the step as data: the output count and the pin to return at. Both must stay equal
    // to what `call` and `fast` use.
    [[nodiscard]] node::FastCode fast_code() const noexcept override {
        node::FastCode code{node::FastCode::Op::Sequence};
        code.count = n_;
        code.pin = reentry_pin;
        return code;
    }

private:
    // `call` on the memory slot directly. A sequence without outputs, without its memory
    // slot or with another outflow count than it was built for is left to `call`.
    static std::uint32_t fast(const node::SyncClosure& self, const node::FastFrame& f) {
        // The kernel is a plain static function, so it gets the executor as its base type; the
        // cast holds because `fast_kernel` of this class is what hands it out.
        const std::uint64_t n = static_cast<const SequenceExecutor&>(self).n_;
        if (n == 0 || f.outflow_count != n || f.memory_count == 0 || f.state == nullptr) return node::fast_declined;
        bool reenter = false;
        // `f.memory[0]` is the position in the run state of this node's slot 0. A sequence can
        // meet both `call` and this path between two outputs, so both must keep the same index in
        // that slot and return at the same pin.
        const std::uint32_t k = graph::sequence_step(f.state->memory_slot(f.memory[0]), f.pin, n, reenter);
        // The stack is not touched here: the frame carries the request for a re-entry and its pin.
        if (reenter) {
            f.reenter = true;
            f.reentry_pin = reentry_pin;
        }
        return k;
    }

    // The only field, fixed at build time and shared by every run of this executor.
    std::uint64_t n_;
};

}  // namespace

// The single memory entry gives the node slot 0, which holds the index between outputs.
NodeExecutor SequenceNode::build(const node::BuildContext& build) const {
    return NodeExecutor::sync(std::make_shared<const SequenceExecutor>(build.flow_outputs.size()),
                              node::MemorySlots{std::nullopt});
}

// ---- selector ----

Signature SelectorNode::signature(const registry::Registry&) const {
    return Signature{}.input(DataTypeId::flow()).output_pin(flow_outputs());
}

// Tries outputs in order until one chain ends normally. With three outputs, a failure of output 0
// leads to output 1, then to output 2; if that fails too, the node itself fails.
NodeExecutor SelectorNode::build(const node::BuildContext& build) const {
    const std::uint64_t n = build.flow_outputs.size();
    const NodeId self = build.node;
    return sync(
        [n, self](ExecContext& c) -> Status {
            // Tries output k: a catch entry for its failure, above it the entry for its success.
            auto attempt = [&](std::uint64_t k) -> Status {
                // Stored first, so that a failed store leaves the stack as it was.
                if (auto s = c.set_memory(0, core::Value::make(k)); !s) return s;
                // The order of the two pushes matters. When the chain ends normally the upper
                // entry is reached first and the catch entry is still below it, where the success
                // path expects it; an error unwinds past the upper one to the catch entry.
                c.state().stack.push_back(catch_entry(self, failure_pin));
                c.push_reentry(reentry_pin);
                return c.outflow(k);
            };
            const std::uint64_t pin = c.pin();
            // Every pin except the two private ones starts afresh at output 0, whatever index the
            // slot still holds.
            if (pin != reentry_pin && pin != failure_pin) {
                // No outputs means failure here, while sequence and lotto without outputs end
                // quietly.
                if (n == 0) return fail(all_branches_failed_text);
                return attempt(0);
            }
            const std::uint64_t* index = stored_index(c);
            if (index == nullptr) return fail(all_branches_failed_text);
            if (pin == reentry_pin) {
                // On success the catch entry of this attempt must be on top. Anything else means
                // the stack no longer matches the pushes in `attempt`, and popping would remove an
                // entry of some other node.
                if (!catch_on_top(c, self, failure_pin)) return fail(stack_corrupted_text);
                // Removed by hand because no error consumed it; left in place, it would catch a
                // later error that has nothing to do with this attempt.
                c.state().stack.pop_back();
                // Success has no output of its own, so the node's chain ends here.
                c.continuation().reset();
                return {};
            }
            // The failure path: the output at the stored index has failed. With `n` 3, index 1
            // gives 2 < 3 and tries output 2, while index 2 gives 3 < 3, which is false, and falls
            // through to the failure below.
            if (*index + 1 < n) return attempt(*index + 1);
            (void)c.set_memory(0, core::Value());
            // The error returned next is the fixed text, so the error of the last output is not
            // passed on by this node.
            c.continuation().reset();
            return fail(all_branches_failed_text);
        },
        node::MemorySlots{std::nullopt});
}

// ---- lotto ----

Signature LottoNode::signature(const registry::Registry&) const {
    return Signature{}.input(DataTypeId::flow()).output_pin(flow_outputs());
}

NodeExecutor LottoNode::build(const node::BuildContext& build) const {
    const std::uint64_t n = build.flow_outputs.size();
    return sync([n](ExecContext& c) -> Status {
        // Ends without a pick when there is nothing to choose from or the run has no resources to
        // hold the generator. The test also keeps `below` from being asked for a number under 0.
        if (n == 0 || !c.state().resources) {
            c.continuation().reset();
            return {};
        }
        std::uint64_t k = 0;
        {
            // The inner block ends the lifetime of the `rng` handle before the outflow is chosen.
            // The generator is a resource of the run, so lotto nodes in one run draw from the same
            // one.
            auto rng = c.state().resources->resource<random::GraphRng>();
            k = rng->below(n);
        }
        // `k` indexes the outputs directly: with four outputs the draw is one of 0 to 3. Nothing
        // is pushed, so the node does not come back after the picked chain.
        return c.outflow(k);
    });
}

// ---- while loop ----

Signature WhileLoopNode::signature(const registry::Registry& r) const {
    return Signature{}.input(DataTypeId::flow()).input(boolean_type(r)).output(DataTypeId::flow()).output(
        DataTypeId::flow());
}

namespace {

// While the condition holds: the body, with a re-entry under it that tests the condition again.
class WhileLoopExecutor final : public node::SyncClosure {
public:
    // The pin is not looked at, since a first entry and a return do the same thing. A condition
    // that reads true, true, false gives outflows 0, 0 and 1.
    Status call(ExecContext& c) const override {
        auto condition = c.input_as<bool>(0);
        if (!condition) return std::unexpected(std::move(condition.error()));
        // Leaving the loop pushes nothing, so "Completed" runs with no entry of this loop waiting
        // under it.
        if (!**condition) return c.outflow(1);
        // Pushed only after the condition has been read: a failed read returns above without
        // leaving a re-entry behind.
        c.push_reentry(reentry_pin);
        return c.outflow(0);
    }
    [[nodiscard]] node::FastKernel fast_kernel() const noexcept override { return &fast; }
    [[nodiscard]] node::FastCode fast_code() const noexcept override {
        node::FastCode code{node::FastCode::Op::Loop};
        code.pin = reentry_pin;
        return code;
    }

private:
    static std::uint32_t fast(const node::SyncClosure&, const node::FastFrame& f) {
        if (f.input_count == 0 || f.outflow_count < 2) return node::fast_declined;
        const bool* condition = f.inputs[0]->get_if<bool>();
        if (condition == nullptr) return node::fast_declined;
        // Every return that declines or leaves the loop comes before the frame is written, so a
        // re-entry is requested only together with outflow 0.
        if (!*condition) return 1;
        f.reenter = true;
        f.reentry_pin = reentry_pin;
        return 0;
    }
};

}  // namespace

NodeExecutor WhileLoopNode::build(const node::BuildContext&) const {
    return NodeExecutor::sync(std::make_shared<const WhileLoopExecutor>());
}

// ---- throw ----

Signature ThrowNode::signature(const registry::Registry& r) const {
    return Signature{}.input(DataTypeId::flow()).input(string_type(r));
}

NodeExecutor ThrowNode::build(const node::BuildContext&) const {
    // This node succeeds at nothing: it fails with the input text, or with the error of reading
    // that input. It has no flow output, so a chain through it always ends in an error.
    return sync([](ExecContext& c) -> Status {
        auto text = c.input_as<std::string>(0);
        if (!text) return std::unexpected(std::move(text.error()));
        return support::fail(**text);
    });
}

// ---- try ----

Signature TryNode::signature(const registry::Registry&) const {
    // Output order fixes the indices used in `build`: 0 is the guarded flow, 1 is "Success", 2 is
    // "Failure".
    return Signature{}
        .input(DataTypeId::flow())
        .output(DataTypeId::flow())
        .output(DataTypeId::flow())
        .output(DataTypeId::flow());
}

NodeExecutor TryNode::build(const node::BuildContext& build) const {
    const NodeId self = build.node;
    // Needs no memory slot, because the pin alone tells which of the three stages is due.
    return sync([self](ExecContext& c) -> Status {
        switch (c.pin()) {
            case try_success_pin:
                // Same check as in the selector: the guarded chain ended normally, so this node's
                // own catch entry must be on top.
                if (!catch_on_top(c, self, try_failure_pin)) return fail(stack_corrupted_text);
                // Popped before "Success" runs, so that an error in the success chain is not
                // caught by this same node and sent to "Failure".
                c.state().stack.pop_back();
                return c.outflow(1);
            // Reached through the catch entry after an error. Nothing is popped here, and the
            // error itself is not handed to the "Failure" output.
            case try_failure_pin:
                return c.outflow(2);
            default:
                // Catch entry first, success re-entry above it, for the same reason as in the
                // selector's `attempt`.
                c.state().stack.push_back(catch_entry(self, try_failure_pin));
                c.push_reentry(try_success_pin);
                return c.outflow(0);
        }
    });
}

// ---- registration ----

void register_branch_node(registry::Registry& registry) {
    registry::register_node<BranchNode>(registry, "flow/branch")
        .set_help_text("If Condition is true, executes True branch, otherwise executes False branch.")
        .add_flow_input_doc("flow", "")
        .add_data_input_doc("Condition", "")
        .add_flow_output_doc("True", "Triggered if the condition is true.")
        .add_flow_output_doc("False", "Triggered if the condition is false.")
        .set_core_category(registry::CoreCategory::FlowControl);
}

// The signature has one variadic output pin, so a single doc entry covers all of its outputs;
// selector and lotto do the same.
void register_sequence_node(registry::Registry& registry) {
    registry::register_node<SequenceNode>(registry, "flow/sequence")
        .set_label("Sequence")
        .set_help_text("Executes a series of actions in order.")
        .add_flow_input_doc("flow", "")
        .add_flow_output_doc("Then @0", "")
        .set_core_category(registry::CoreCategory::FlowControl);
}

void register_selector_node(registry::Registry& registry) {
    registry::register_node<SelectorNode>(registry, "flow/selector")
        .set_label("Selector")
        .set_help_text("Tries to execute actions in order until one succeeds.")
        .add_flow_input_doc("flow", "")
        .add_flow_output_doc("Try @0", "")
        .set_core_category(registry::CoreCategory::FlowControl);
}

void register_lotto_node(registry::Registry& registry) {
    registry::register_node<LottoNode>(registry, "flow/lotto")
        .set_label("Lotto")
        .set_help_text("Executes a random output flow.")
        .add_flow_input_doc("flow", "")
        .add_flow_output_doc("Pick @0", "")
        .set_core_category(registry::CoreCategory::FlowControl);
}

void register_while_loop_node(registry::Registry& registry) {
    registry::register_node<WhileLoopNode>(registry, "flow/while_loop")
        .set_help_text("Repeatedly executes Loop Body as long as Condition is true.")
        .add_flow_input_doc("flow", "")
        .add_data_input_doc("Condition", "")
        .add_flow_output_doc("Loop Body", "Triggered for each iteration.")
        .add_flow_output_doc("Completed", "Triggered when the loop is finished.")
        .set_core_category(registry::CoreCategory::FlowControl);
}

// The boxed JSON string goes with the "Error" pin, whose type is the string type.
void register_throw_node(registry::Registry& registry) {
    registry::register_node<ThrowNode>(registry, "flow/throw")
        .set_help_text("Throws an error. This will log the error and stop current execution flow.")
        .add_flow_input_doc("flow", "")
        .add_data_input_doc("Error", "Error message.",
                            exec_graph_toolbox::specs::JsonBox(boost::json::value("Assertion failed")))
        .set_core_category(registry::CoreCategory::FlowControl);
}

void register_try_node(registry::Registry& registry) {
    registry::register_node<TryNode>(registry, "flow/try")
        .set_help_text(
            "Runs a flow and catches any errors. Then triggers `success` or `failure` flow based on the result.")
        .add_flow_input_doc("flow", "")
        .add_flow_output_doc("flow", "Flow to run.")
        .add_flow_output_doc("Success", "Triggered when the flow is successful.")
        .add_flow_output_doc("Failure", "Triggered when the flow fails.")
        .set_core_category(registry::CoreCategory::FlowControl);
}

// The order of the calls is the catalogue order; parallel comes from its own header and sits
// between selector and lotto.
void register_flow_control_nodes(registry::Registry& registry) {
    register_branch_node(registry);
    register_sequence_node(registry);
    register_selector_node(registry);
    register_parallel_node(registry);
    register_lotto_node(registry);
    register_while_loop_node(registry);
    register_throw_node(registry);
    register_try_node(registry);
}

}  // namespace exec_graph_runner::nodes::flow
