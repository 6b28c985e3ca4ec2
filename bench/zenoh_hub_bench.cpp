// The hub's aggregation work for a fleet of simulated agents: reading one agent sample (the agent of its key
// and its record), and one publish tick (the fleet summary of every agent in both forms).

#include <benchmark/benchmark.h>

#include "exec-graph-proto/zenoh/keys.hpp"
#include "exec-graph-proto/zenoh/records.hpp"

#include <string>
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

}  // namespace
