// Latency of PX4 telemetry into graphs: from an ATTITUDE datagram handed to a PX4 link's client
// (frame decode, the client's filter and handler, the link's telemetry channel) until the
// `px4/telemetry/attitude` node's task has put the request that starts the graph run, with its six
// values, on the agent's event channel. What the agent does with the request is the engine's own
// (engine_speed_bench); the request's pick-up here includes one coroutine start per message.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/agent_graph.hpp"
#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "mavlink-dialects/mavlink/dialects/common/common.hpp"
#include "plugin-px4/plugin.hpp"

namespace {

namespace asio = boost::asio;
namespace common = mavlink_dialects::common;
namespace gr = exec_graph_runner::graph;

template <class R>
std::vector<std::uint8_t> frame_of(const R& record) {
    auto payload = common::encode_message(record, mavlink_dialects::MavLinkVersion::V2);
    return *mavlink_dialects::MavLinkFrame::build(0, 1, 1, *payload, R::CRC_EXTRA).serialize();
}

void BM_Px4TelemetryToRunRequest(benchmark::State& state) {
    asio::io_context io;
    auto busy = asio::make_work_guard(io);  // run_one waits for work instead of stopping the context
    const plugin_px4::SocketAddress local(asio::ip::address_v4::loopback(), 0);
    const plugin_px4::SocketAddress remote(asio::ip::address_v4::loopback(), 9);
    auto made = plugin_px4::link::px4_connect(local, remote, nullptr, {}, io.get_executor());
    if (!made) {
        state.SkipWithError(made.error().message().c_str());
        return;
    }
    auto link = std::make_shared<const plugin_px4::Px4Link>(std::move(made->link));
    auto registry = exec_graph_connector::nodes::new_agent_registry();
    (void)plugin_px4::register_px4_plugin(registry, local, remote, link);

    // The graph as an agent builds it: an executor channel and a task list for its state.
    auto resources = vantorel_bench::agent_graph_resources();
    gr::GraphBuilder builder(registry);
    {
        auto view = registry->read();
        const auto& r = **view;
        const auto f64 = *r.parse_data_type("f64");
        std::vector<gr::DocPin> outputs{{"flow", exec_graph_toolbox::registry::DataTypeId::flow()}};
        for (const char* name : {"roll", "pitch", "yaw", "roll_speed", "pitch_speed", "yaw_speed"}) outputs.push_back({name, f64});
        (void)gr::create_node(builder, r, "attitude", "px4/telemetry/attitude", {}, outputs);
    }
    std::optional<std::expected<gr::Graph, exec_graph_toolbox::error::GraphError>> graph;
    asio::co_spawn(io, gr::build_graph(std::move(builder), resources, 0, gr::agent_state_key.word()),
                   [&](std::exception_ptr, std::expected<gr::Graph, exec_graph_toolbox::error::GraphError> g) { graph = std::move(g); });
    while (!graph) io.run_one();
    if (!*graph) {
        state.SkipWithError("the graph did not build");
        return;
    }
    gr::ExecutorReceiver events = vantorel_bench::start_agent_side(*resources, io);

    const auto& gcs = link->gcs();
    gcs->handle_datagram(frame_of(common::Heartbeat{}));  // the client learns its vehicle
    common::Attitude attitude{};
    attitude.roll = 0.5f;
    attitude.yawspeed = -1.5f;
    const std::vector<std::uint8_t> datagram = frame_of(attitude);
    for (auto _ : state) {
        gcs->handle_datagram(datagram);
        bool done = false;
        std::optional<gr::ExecutorRequest> request;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            request = co_await events.recv();
            done = true;
        }, asio::detached);
        while (!done) io.run_one();
        if (!request) {
            state.SkipWithError("the event channel closed");
            break;
        }
        benchmark::DoNotOptimize(request);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Px4TelemetryToRunRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
