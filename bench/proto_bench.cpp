// Cost of reading one agent command (Protocol Buffers form and JSON twin) and of writing one.
#include <benchmark/benchmark.h>

#include "exec-graph-proto/zenoh/command.hpp"

namespace {

using namespace exec_graph_proto::zenoh;

// Built once and shared by the decode and encode runs. The JSON text below carries the same four
// numbers, which keeps the two forms comparable.
const Command& orbit() {
    static const Command c{CommandDoOrbit{47.397742F, 8.545594F, 488.0F, 25.0F}};
    return c;
}

const Command& action() {
    static const Command c{SessionAction{"67e55044-10b1-426f-9247-bb680e5fe0c8", "take_photo"}};
    return c;
}

// The command is encoded once before the loop, so only reading is timed.
void decode(benchmark::State& state, const Command& command) {
    const auto bytes = encode_command(command);
    for (auto _ : state) {
        auto c = decode_command(bytes);
        benchmark::DoNotOptimize(c);
    }
    // Iterations times the encoded size gives the throughput: 1000 iterations over the 23 bytes of
    // DoOrbit count as 23000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The result is a new local in each iteration, so releasing it is timed along with the encoding.
void encode(benchmark::State& state, const Command& command) {
    for (auto _ : state) {
        auto bytes = encode_command(command);
        benchmark::DoNotOptimize(bytes);
    }
}

// DoOrbit: 23 bytes, four floats
void BM_DecodeCommand_Orbit(benchmark::State& state) { decode(state, orbit()); }
BENCHMARK(BM_DecodeCommand_Orbit);
// SessionAction: 54 bytes, two strings (UTF-8 checked)
void BM_DecodeCommand_SessionAction(benchmark::State& state) { decode(state, action()); }
BENCHMARK(BM_DecodeCommand_SessionAction);
void BM_EncodeCommand_Orbit(benchmark::State& state) { encode(state, orbit()); }
BENCHMARK(BM_EncodeCommand_Orbit);
void BM_EncodeCommand_SessionAction(benchmark::State& state) { encode(state, action()); }
BENCHMARK(BM_EncodeCommand_SessionAction);

void BM_ParseCommandJson_Orbit(benchmark::State& state) {
    // Altitude and radius are written as integers here although the command holds them as floats,
    // so the parser has to accept both number forms.
    const std::string_view text = R"({"command":{"DoOrbit":{"lat":47.397742,"lon":8.545594,"alt":488,"radius":25}}})";
    for (auto _ : state) {
        auto c = parse_command_json(text);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_ParseCommandJson_Orbit);

}  // namespace
