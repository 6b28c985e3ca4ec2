#pragma once
// The Asio side of the engine: the lazy tasks in a state's pending list. Whoever drives a
// graph takes `PendingFuture`s out of `GraphState::pending`, runs each task (on any
// executor) and hands the completion back to `Runner::complete_async` on the state's owner.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/node/async.hpp"

namespace exec_graph_runner::graph {

class PendingTask {
public:
    using Awaitable = boost::asio::awaitable<AsyncCompletion>;

    explicit PendingTask(AsyncCompletion ready) : ready_(std::move(ready)) {}
    explicit PendingTask(Awaitable task) : task_(std::move(task)) {}

    // A task that is complete without running (a spawned branch).
    [[nodiscard]] bool is_ready() const noexcept { return ready_.has_value(); }
    [[nodiscard]] AsyncCompletion take_ready();

    // Runs the task and yields its completion.
    [[nodiscard]] Awaitable run() &&;

private:
    std::optional<AsyncCompletion> ready_;
    Awaitable task_;
};

// The task of an asynchronous activation: runs the node's task, measures it from its first
// resumption, and yields the saved stack (with the node's continuation on top), the outputs,
// or the node's error.
[[nodiscard]] boost::asio::awaitable<AsyncCompletion> async_node_future(node::AsyncTask task,
                                                                        std::vector<StackEntry> saved);

}  // namespace exec_graph_runner::graph
