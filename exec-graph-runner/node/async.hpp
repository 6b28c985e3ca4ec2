#pragma once
// The Asio side of node executors: the lazy task of an asynchronous activation and the
// lazy task of a deferred build. Include this only where such tasks are made or run.

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::node {

// Yields the activation's context back (outputs set, outflow chosen) or an error. It does
// nothing until awaited.
class AsyncTask {
public:
    using Awaitable = boost::asio::awaitable<support::Result<graph::AsyncExecContext>>;

    explicit AsyncTask(Awaitable task) noexcept : task_(std::move(task)) {}
    [[nodiscard]] Awaitable take() && noexcept { return std::move(task_); }

private:
    Awaitable task_;
};

// Yields a ready executor (event entry, function entry, sync or async) or a failed one.
class DeferredBuild {
public:
    using Awaitable = boost::asio::awaitable<NodeExecutor>;

    explicit DeferredBuild(Awaitable task) noexcept : task_(std::move(task)) {}
    [[nodiscard]] Awaitable take() && noexcept { return std::move(task_); }

private:
    Awaitable task_;
};

template <class F>
class AsyncFn final : public AsyncClosure {
public:
    explicit AsyncFn(F f) : f_(std::move(f)) {}
    AsyncTask call(graph::ExecContext& ctx) const override { return AsyncTask(f_(ctx)); }

private:
    F f_;
};

// A shared asynchronous closure over a callable `AsyncTask::Awaitable(graph::ExecContext&) const`.
// The callable should make an `AsyncExecContext` from the context and move it into the
// coroutine it returns; the coroutine must not keep the `ExecContext`.
template <class F>
[[nodiscard]] std::shared_ptr<const AsyncClosure> make_async(F f) {
    return std::make_shared<const AsyncFn<F>>(std::move(f));
}

}  // namespace exec_graph_runner::node
