/*
 * Bodies of three graph nodes: one outputs the agent's id, one the time driver's current time in
 * seconds, and one holds the flow back for a number of seconds. Each finds what it needs among the
 * graph state's resources and fails with the same text when it is absent. The first two finish
 * within the call, while the delay returns a coroutine that waits on the driver.
 */
#include "exec-graph-agent/nodes/agent_bodies.hpp"

#include <cmath>
#include <optional>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"

namespace exec_graph_connector::nodes {

namespace gr = exec_graph_runner::graph;
using time_driver::Duration;
using time_driver::TimeDriver;

namespace {
std::optional<TimeDriver> driver_of(const gr::GraphState& state) {
    auto time = state.resources->get_resource<agent::TimeResource>();
    if (!time) return std::nullopt;
    return (*time)->driver;
}
}  // namespace

support::Result<void> agent_id_exec(gr::ExecContext& ctx) {
    std::optional<agent::Uuid> id;
    if (auto res = ctx.state().resources->get_resource<agent::NetworkAgentId>()) id = (*res)->id;
    if (!id) return support::fail(std::string(resource_not_found_text));
    return ctx.set_output(0, exec_graph_runner::core::Value::make(*id));
}

support::Result<void> clock_exec(gr::ExecContext& ctx) {
    std::optional<TimeDriver> driver = driver_of(ctx.state());
    if (!driver) return support::fail(std::string(resource_not_found_text));
    const Duration now = time_driver::time_driver_now(*driver);
    return ctx.set_output(0, exec_graph_runner::core::Value::make(now.as_secs_f64()));
}

namespace {

// Both parameters are taken by value, so the coroutine frame owns them across the wait.
exec_graph_runner::node::AsyncTask::Awaitable delay_future(gr::AsyncExecContext ctx, std::optional<TimeDriver> driver) {
    const exec_graph_runner::core::Value* secs = nullptr;
    if (auto in = ctx.input(0); in) secs = *in;
    else co_return std::unexpected(in.error());
    const double* s = secs->get_if<double>();
    if (s == nullptr) co_return support::fail("invalid input type");
    if (!driver) co_return support::fail(std::string(resource_not_found_text));
    // NaN passes this test, since NaN < 0.0 is false, and is left to the conversion below; -0.5
    // stops here.
    if (*s < 0.0) co_return support::fail("cannot convert float seconds to Duration: value is negative");
    const std::optional<Duration> length = Duration::from_secs_f64(*s);
    if (!length) co_return support::fail("cannot convert float seconds to Duration: value is either too big or NaN");
    time_driver::DelayReceiver rx = time_driver::time_driver_delay(*driver, *length);
    const std::optional<Duration> due = co_await rx.recv();
    if (!due) co_return support::fail("channel closed");  // the driver dropped the waiter
    // The driver gets the due time, not the moment this coroutine resumed, and gets it before the
    // outflow is triggered.
    time_driver::time_driver_set_time(*driver, *due);
    if (auto flowed = ctx.outflow(0); !flowed) co_return std::unexpected(flowed.error());
    co_return std::move(ctx);
}

}  // namespace

exec_graph_runner::node::AsyncTask delay_exec(gr::ExecContext& ctx) {
    // A missing driver is not reported here: the coroutine fails on it, after checking the input.
    std::optional<TimeDriver> driver = driver_of(ctx.state());
    return exec_graph_runner::node::AsyncTask(delay_future(gr::AsyncExecContext(ctx), std::move(driver)));
}

}  // namespace exec_graph_connector::nodes
