/*
 * Carries an asynchronous activation from its task to the completion that goes back to the state's
 * owner. `async_node_future` awaits the node's task and packs the stack, the outputs or the error,
 * and the time taken. `PendingTask` holds either such a coroutine or a completion given at
 * construction, and `run` serves both alike.
 */
#include "exec-graph-runner/graph/async.hpp"

#include <chrono>
#include <exception>

#include <boost/system/system_error.hpp>

namespace exec_graph_runner::graph {

AsyncCompletion PendingTask::take_ready() {
    if (!ready_) support::fatal("pending task is not ready");
    AsyncCompletion c = std::move(*ready_);
    ready_.reset();
    return c;
}

PendingTask::Awaitable PendingTask::run() && {
    if (ready_) {
        AsyncCompletion c = std::move(*ready_);
        ready_.reset();
        co_return c;
    }
    AsyncCompletion completion = co_await std::move(task_);
    co_return completion;
}

boost::asio::awaitable<AsyncCompletion> async_node_future(node::AsyncTask task, std::vector<StackEntry> saved) {
    const auto start = std::chrono::steady_clock::now();
    AsyncCompletion completion;
    // Filled by the normal path and by the `std::exception` handler; other exceptions leave the
    // coroutine, so reading it after the try block is sound.
    std::optional<support::Result<AsyncExecContext>> result;
    try {
        node::AsyncTask::Awaitable awaitable = std::move(task).take();
        support::Result<AsyncExecContext> done = co_await std::move(awaitable);
        result.emplace(std::move(done));
    } catch (const boost::system::system_error&) {
        throw;  // cancellation and I/O failures belong to whoever runs the task
    } catch (const std::exception& e) {
        result.emplace(support::fail(e.what()));
    }
    completion.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    if (*result) {
        AsyncExecContext& ctx = **result;
        // Pushed last, so the continuation is on top.
        if (ctx.continuation()) saved.push_back(*ctx.continuation());
        completion.outputs = std::move(ctx.outputs());
    } else {
        completion.error = std::move(result->error());
    }
    completion.stack = std::move(saved);
    co_return completion;
}

}  // namespace exec_graph_runner::graph
