// The hub link's reports: one log record and one telemetry record written and queued for the
// real-time connection (never sent here: the client is not connected, and the queue drops its
// oldest entry once full, as it does while a hub is away).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "exec-graph-connector/centrifuge_connector.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace {

namespace connector = exec_graph_connector::connector;
using exec_graph_runner::core::Uuid;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::error::NodeLocation;
using exec_graph_toolbox::error::PinLocation;

const Uuid agent = *Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");

struct Link {
    boost::asio::io_context io;
    connector::CentrifugeConnector hub{io.get_executor(), {.url = "ws://127.0.0.1:1/connection/websocket"}, 12};
};

void BM_HubLink_SendLog(benchmark::State& state) {
    Link link;
    const connector::StackTrace source{NodeLocation{"macro", std::nullopt}, NodeLocation{"log", PinLocation::in("in")}};
    std::uint64_t t = 0;
    for (auto _ : state) {
        auto sent = link.hub.send_log(agent, ++t, "position 47.397742, 8.545594 reached", source, false);
        benchmark::DoNotOptimize(sent);
    }
}
BENCHMARK(BM_HubLink_SendLog);

void BM_HubLink_SendTelemetry(benchmark::State& state) {
    Link link;
    auto registry = exec_graph_connector::nodes::new_agent_registry();
    const auto f64 = *(**registry->read()).parse_data_type("f64");
    (void)link.hub.register_telemetry(agent, f64, "f64", registry);
    std::uint64_t t = 0;
    for (auto _ : state) {
        auto sent = link.hub.send_telemetry(++t, agent, f64, Value::make(12.5));
        benchmark::DoNotOptimize(sent);
    }
}
BENCHMARK(BM_HubLink_SendTelemetry);

}  // namespace
