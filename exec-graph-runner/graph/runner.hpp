#pragma once
// The interpreter: runs a built graph over a per-run state, one activation per step. Flow is
// an explicit stack; pure (data-only) nodes are evaluated on demand once per flow
// activation; asynchronous nodes hand their task and the whole stack to the caller through
// the state's pending list; errors unwind to the nearest catch entry.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/model.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-toolbox/error.hpp"

namespace exec_graph_runner::graph {

using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::error::StackTrace;

inline constexpr std::string_view unable_to_get_input_text = "unable to get input";
inline constexpr std::string_view node_already_running_text = "node is already running";

struct StepOutcome {
    enum class Kind : std::uint8_t {
        InputError,
        NodeError,
        AlreadyRunning,
        Finished,
        InputPending,
        Executed,
        AsyncStarted,
    };

    Kind kind = Kind::Finished;
    NodeId node;
    std::uint64_t pin = 0;
    // InputPending, InputError: the inputs gathered so far; NodeError, AlreadyRunning,
    // AsyncStarted, Executed: the node's inputs. Filled by `step` only.
    std::vector<core::Value> values;
    // Executed: the node's outputs after it ran. Filled by `step` only.
    std::vector<core::Value> outputs;
    // InputError, NodeError.
    StackTrace path;
    std::string message;
};

enum class StepKind : std::uint8_t { Finished = 0, InputPending = 1, Executed = 2, AsyncStarted = 3 };

// How `call_function` runs a graph. `Stepwise` is the reference: one `step_plain` after the
// other. `Fused` gives the same steps count, debug log, returned values and final state, but
// evaluates an activation's pure inputs in place, depth-first in input order, instead of
// pushing each one and gathering the inputs again after it ran; it builds no outcome records.
enum class Driver : std::uint8_t { Fused, Stepwise };

// The activations of a run as the agent's statistics count them: one per step that is not an
// `InputPending`, under the source node and outflow of the entry it activated (`no_outflow`
// for pure evaluations, re-entries and catch entries); entries without a source are not
// counted. Dense tables by outflow and by node, so that counting costs an increment.
class ActivationCounts {
public:
    struct Activations {
        NodeId source;
        std::uint64_t outflow = no_outflow;
        std::uint64_t n = 0;
        friend bool operator==(const Activations&, const Activations&) = default;
    };

    // Sizes the tables for `graph`, which every later count refers to (kept when it is the
    // graph they were sized for).
    void prepare(const Graph& graph) {
        if (graph_ == &graph && by_outflow_.size() == graph.outflows.size() && by_node_.size() == graph.nodes.size())
            return;
        resize(graph);
    }
    // A source the graph knows costs an increment in a table; the others are listed apart.
    // Its common path (a cell counted before since the last `take`) is a leaf.
    void count(NodeId source, std::uint64_t outflow) {
        if (source.is_null()) return;
        if (const NodeSlot* slot = graph_->node(source)) {
            if (outflow == no_outflow) {
                bump(by_node_[source.index], by_outflow_.size() + source.index);
                return;
            }
            if (outflow < slot->outflows_count) {
                const std::uint64_t cell = slot->outflows_begin + outflow;
                bump(by_outflow_[cell], cell);
                return;
            }
        }
        count_other(source, outflow);
    }
    // Whether the tables are `graph`'s, so that `count_own` may count its nodes.
    [[nodiscard]] bool sized_for(const Graph& graph) const noexcept { return graph_ == &graph; }
    // `count(node, no_outflow)` for a node of the graph the tables are sized for (`sized_for`),
    // which is then not looked up; a null id counts nothing.
    void count_own(NodeId node) {
        if (node.is_null()) return;
        if (by_node_[node.index]++ == 0) [[unlikely]]
            first_count(by_outflow_.size() + node.index);
    }
    // `count(source, k)` for the outflow `cell` (the source's `outflows_begin + k`) of the graph
    // the tables are sized for (`sized_for`).
    void count_outflow(std::uint64_t cell) { bump(by_outflow_[cell], cell); }
    // The counts, in the order of each source's first activation; the tables are left empty.
    // The view is of a list the counts keep (its room reused by every take, so that taking
    // allocates nothing once it has grown): valid until the next `count`, `take` or `prepare`.
    [[nodiscard]] std::span<const Activations> take();
    // Nothing counted since the last take.
    [[nodiscard]] bool empty() const { return order_.empty(); }

private:
    void resize(const Graph& graph);
    void count_other(NodeId source, std::uint64_t outflow);
    void bump(std::uint64_t& n, std::uint64_t cell) {
        if (n++ == 0) [[unlikely]]
            first_count(cell);
    }
    // A cell's first count since the last `take`: it joins the order.
    [[gnu::noinline]] void first_count(std::uint64_t cell) { order_.push_back(cell); }

    const Graph* graph_ = nullptr;
    std::vector<std::uint64_t> by_outflow_;
    std::vector<std::uint32_t> outflow_owner_;  // the node of each outflow
    std::vector<std::uint64_t> by_node_;
    std::vector<Activations> others_;  // sources the graph does not know: stale ids, outflows past the node's
    std::vector<std::uint64_t> order_;  // cells: outflows, then nodes, then others
    std::vector<Activations> taken_;    // what the last `take` handed out
};

// The events of a batch that `Runner::start_and_run` runs one after the other in one call: each
// time an event's run ends with the stack empty, the run asks the feed for the next event, and
// the compiled code goes straight on with it where its start repeats the last one (the loop's
// set-up and the cell lock's hold are then paid once for the batch). Every event has the same
// allowance of steps, counted from its own start. The events' results, steps, counts and order
// are what one `start_and_run` per event would give.
class EventFeed {
public:
    // Takes the next event into `node` and `inputs`, where the run that ended (the stack empty)
    // leaves the caller nothing to do before it; false: none (the run returns to the caller).
    // Called with the graph variables' lock possibly held: it must not touch the graph's state
    // beyond reading it, nor wait.
    virtual bool next() = 0;
    // The start of an event after the first failed its checks: nothing of it ran, and the run
    // goes on with the next event.
    virtual void start_failed(GraphError error) = 0;

    NodeId node;                    // the event `next` took
    std::span<core::Value> inputs;  // its values (moved from as the event starts)
    std::uint64_t steps = 0;        // each event's allowance (set by `start_and_run`)
    std::uint64_t limit = 0;        // the step limit of the event the engine runs (the engine's own)
    // Where the compiled code stopped at an event `next` took: not started, or its values
    // entered but its entry not run (`start_and_run` goes on with it either way).
    enum class Taken : std::uint8_t { none, to_start, entered } taken = Taken::none;

protected:
    EventFeed() = default;
    EventFeed(const EventFeed&) = default;
    EventFeed& operator=(const EventFeed&) = default;
    ~EventFeed() = default;
};

class Runner {
public:
    // Writes the inputs to the entry node's outputs and pushes its outflow 0.
    static std::expected<void, GraphError> start(const Graph& graph, GraphState& state, NodeId node,
                                                 std::vector<core::Value> inputs) {
        return start_with(graph, state, node, inputs);
    }
    // The same, moving the values out of `inputs` (which keeps its length, its values moved from).
    static std::expected<void, GraphError> start_with(const Graph& graph, GraphState& state, NodeId node,
                                                      std::span<core::Value> inputs);
    // One step, with value snapshots in the outcome.
    static StepOutcome step(const Graph& graph, GraphState& state);
    // One step, without value snapshots.
    static StepOutcome step_plain(const Graph& graph, GraphState& state);
    static std::expected<StepKind, GraphError> run_step(const Graph& graph, GraphState& state);
    // Runs until the stack is empty, leaving the state's pending futures (spawned branches
    // included) to the caller, with the fused driver: what the stepper would leave, step for
    // step, without building outcome records. `counts`, when given, counts each activation.
    // Returns how many failures (node or input errors) left the stack empty: no catch took them.
    // With a `step_limit`, it also returns between two steps once the state's step count has
    // reached it, the stack then not empty; a later call goes on from there.
    static std::size_t run(const Graph& graph, GraphState& state, ActivationCounts* counts = nullptr,
                           std::uint64_t step_limit = UINT64_MAX);
    // `start_with`, then `run` until `steps` more steps have been counted (none once the start
    // failed: its error is returned). Where the start repeats the last one and the compiled code
    // can run the entry, the entry goes straight to it: it is not pushed onto the stack for the
    // run to take off again, and what `run` would check again for it is checked once.
    // With a `feed`, an event whose run ends with the stack empty is followed by the feed's next
    // one (see `EventFeed`), each with `steps` of its own, for as long as the feed gives one;
    // a failed start then goes to the feed, and the run goes on. Returns the failures that no
    // catch took, of all the events run; the stack is empty unless the last event's run
    // outlasted its steps (it is the feed's `node`, or `node` where the feed gave none).
    static std::expected<std::size_t, GraphError> start_and_run(const Graph& graph, GraphState& state, NodeId node,
                                                               std::span<core::Value> inputs, ActivationCounts* counts,
                                                               std::uint64_t steps, EventFeed* feed = nullptr);
    // Binds the compiled code to the state ahead of the first run with the fused driver, which
    // then does not pay for it (its resolving and allocations, on cold caches); a run binds
    // it again where the state has moved since.
    static void prepare(const Graph& graph, GraphState& state);
    // Runs to the end (applying spawned branches as they come) and returns what the
    // function returned.
    static std::expected<std::vector<core::Value>, GraphError> call_function(const Graph& graph, GraphState& state,
                                                                             Driver driver = Driver::Fused);
    static std::expected<std::vector<core::Value>, GraphError> call(const Graph& graph, GraphState& state, NodeId node,
                                                                    std::vector<core::Value> inputs,
                                                                    Driver driver = Driver::Fused);
    // Applies the completion of a pending future of `node`.
    static std::expected<void, GraphError> complete_async(const Graph& graph, GraphState& state, NodeId node,
                                                          AsyncCompletion completion);
};

// InputError and NodeError become their graph error; AlreadyRunning becomes "node is
// already running" with an empty path; other outcomes are not errors.
[[nodiscard]] std::optional<GraphError> outcome_to_error(StepOutcome& outcome);

}  // namespace exec_graph_runner::graph
