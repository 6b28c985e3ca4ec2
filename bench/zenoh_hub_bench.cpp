// The hub's aggregation work for a fleet of simulated agents: reading one agent sample (the agent of its key
// and its record), and one publish tick (the fleet summary of every agent in both forms); and the latency of a
// heartbeat from an agent's session to the hub's wildcard subscriber over loopback.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "exec-graph-proto/zenoh/keys.hpp"
#include "exec-graph-proto/zenoh/records.hpp"
#include "support/log.hpp"
#include "zenoh/session.hpp"

#include <string>
#include <thread>
#include <vector>

namespace {

namespace proto = exec_graph_proto::zenoh;

proto::Uuid agent(std::size_t i) {
    proto::Uuid id;
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    id.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(i);
    return id;
}

// Every agent's position sample: the agent of its key, then its record, as the position task reads it.
void BM_HubReadPositionSamples(benchmark::State& state) {
    const auto agents = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> keys;
    std::vector<proto::Bytes> payloads;
    for (std::size_t i = 0; i < agents; ++i) {
        keys.push_back(proto::agent_key(proto::key_prefix, proto::agent_id_text(agent(i)), proto::leaf::global_position));
        payloads.push_back(proto::encode(proto::GlobalPosition{47.0F + i * 1e-4F, 8.5F, 400.0F, 90.0F, 3.0F}));
    }
    for (auto _ : state)
        for (std::size_t i = 0; i < agents; ++i) {
            auto id = proto::sys_id_from_key(keys[i]);
            auto position = proto::decode_global_position(payloads[i]);
            benchmark::DoNotOptimize(id);
            benchmark::DoNotOptimize(position);
        }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * agents));
}
BENCHMARK(BM_HubReadPositionSamples)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One publish tick of each task: the summary of every agent in Protocol Buffers and in JSON.
void BM_HubPublishTick(benchmark::State& state) {
    const auto agents = static_cast<std::size_t>(state.range(0));
    proto::AgentPositions positions;
    proto::AgentStates states;
    for (std::size_t i = 0; i < agents; ++i) {
        positions.positions.emplace_back(agent(i), proto::GlobalPosition{47.0F + i * 1e-4F, 8.5F, 400.0F, 90.0F, 3.0F});
        states.states.emplace_back(agent(i), proto::AgentState{2, 4, 3, 1'797'000'000, 12, 77});
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto a = proto::encode(positions);
        auto b = proto::to_json(positions);
        auto c = proto::encode(states);
        auto d = proto::to_json(states);
        bytes += a.size() + b.size() + c.size() + d.size();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_HubPublishTick)->Arg(1000)->Unit(benchmark::kMicrosecond);

// An agent (a peer) puts its empty heartbeat; the time until the hub's router has it on its subscription of
// every agent's heartbeat.
void BM_HubHeartbeatLatency(benchmark::State& state) {
    namespace asio = boost::asio;
    support::log::reload(support::log::Filter::with_default(support::log::Level::warn));
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    auto open = [&io](zenoh::Config c) {
        auto r = asio::co_spawn(io, zenoh::Session::open(io, std::move(c)), asio::use_future).get();
        if (!r) throw std::runtime_error(r.error().chain());
        return *r;
    };
    zenoh::Config hub_config;
    hub_config.mode = zenoh::WhatAmI::router;
    hub_config.listen = {"tcp/127.0.0.1:0"};
    auto hub = open(hub_config);
    zenoh::Config agent_config;
    agent_config.connect = hub->listening();
    auto agent_session = open(agent_config);
    {
        auto beats = hub->declare_subscriber(proto::agent_key(proto::key_prefix, "*", proto::leaf::heartbeat));
        auto heartbeat = agent_session->declare_publisher(
            proto::agent_key(proto::key_prefix, proto::agent_id_text(agent(1)), proto::leaf::heartbeat),
            zenoh::Encoding::application_protobuf());
        while (!heartbeat->matching_status()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto _ : state) {
            (void)heartbeat->put({});
            auto sample = asio::co_spawn(io, beats->recv(), asio::use_future).get();
            if (!sample) {
                state.SkipWithError("the subscription ended");
                break;
            }
        }
    }
    agent_session->close();
    hub->close();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
}
BENCHMARK(BM_HubHeartbeatLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
