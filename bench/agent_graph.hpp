#pragma once
// A graph as an agent builds and starts it, for benchmarks of what reaches a graph from outside:
// its resources hold an executor channel and a task list for the agent's state; once built, the
// agent takes the channel's receiving end and runs the tasks that the nodes' builds added.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <utility>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/resources.hpp"

namespace vantorel_bench {

inline std::shared_ptr<exec_graph_runner::graph::GraphResources> agent_graph_resources() {
    namespace gr = exec_graph_runner::graph;
    auto resources = gr::GraphResources::make();
    resources->resource<gr::ExecutorChannel>()->entries.insert(gr::agent_state_key, gr::ExecutorChannelEntry::make());
    resources->resource<exec_graph_connector::agent::ExecutorTasks>()->entries.insert(gr::agent_state_key, {});
    return resources;
}

// The receiving end of the built graph's executor channel; its tasks spawned on `io`.
inline exec_graph_runner::graph::ExecutorReceiver start_agent_side(exec_graph_runner::graph::GraphResources& resources,
                                                                   boost::asio::io_context& io) {
    namespace gr = exec_graph_runner::graph;
    gr::ExecutorReceiver events =
        std::move(resources.resource<gr::ExecutorChannel>()->entries.remove(gr::agent_state_key)->receiver);
    auto tasks = resources.resource<exec_graph_connector::agent::ExecutorTasks>()->entries.remove(gr::agent_state_key);
    for (auto& task : *tasks) boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    return events;
}

}  // namespace vantorel_bench
