// Plugins: one activation of a native plugin node's executor (the example plugin's
// synchronous "example/wrap_angle", which reads an f64 and sets one through the C
// interface) against built-in f64 -> f64 executors on the same prepared value table; and the
// round trip of one remote exec over loopback ws:// (the request written, the Node.js test
// server's "remote/add" answering, the reply read, routed and accepted).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "exec-graph-connector/plugins/dylib.hpp"
#include "exec-graph-connector/plugins/http/remote/connection.hpp"
#include "exec-graph-connector/tests/remote_peer.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/registry/builtins.hpp"

namespace {

namespace g = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace reg = exec_graph_runner::registry;
namespace core = exec_graph_runner::core;
using exec_graph_toolbox::registry::DataTypeId;

// The built-in catalogue with the example plugin initialised into it, made once.
const reg::RegistryHandle& registry_with_example_plugin() {
    static const reg::RegistryHandle registry = [] {
        reg::RegistryHandle r = reg::new_with_builtins();
        boost::asio::io_context io;
        support::Result<exec_graph_connector::plugins::PluginPtr> plugin = support::fail("not loaded");
        boost::asio::co_spawn(io, exec_graph_connector::plugins::load_dylib_plugin(VRL_EXAMPLE_PLUGIN),
                              [&](std::exception_ptr e, auto loaded) {
                                  if (e) std::rethrow_exception(e);
                                  plugin = std::move(loaded);
                              });
        io.run();
        if (!plugin || !(*plugin)->init(r)) std::abort();
        // The plugin object may go: the library stays loaded and its node types in the registry.
        return r;
    }();
    return registry;
}

// One node of `type` taking and giving an f64, built and called on a prepared value table.
void run_f64_node(benchmark::State& state, std::string_view type) {
    const reg::RegistryHandle& handle = registry_with_example_plugin();
    auto view = handle->read();
    const DataTypeId f64 = *(**view).parse_data_type("f64");
    const std::vector<node::BuildInput> inputs{{f64, "in", nullptr}};
    const std::vector<node::BuildOutput> outputs{{f64, "out"}};
    const std::shared_ptr<g::GraphResources> resources = g::GraphResources::make();
    const node::NodeExecutor executor = (**view).get_node(type)->build(node::BuildContext{
        .inputs = inputs, .outputs = outputs, .registry = **view, .registry_handle = handle, .resources = resources});
    g::GraphState s(g::RunTemplate{resources, 0, 2, 0});
    s.values[0] = core::Value::make(370.0);
    std::optional<g::StackEntry> continuation;
    const node::SyncClosure& closure = *executor.sync_closure();
    for (auto _ : state) {
        g::ExecContext ctx({}, g::pure_pin, {}, {}, s, continuation, 0, 1, 1, 1);
        auto r = closure.call(ctx);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(s.values[1]);
    }
    if (!s.values[1].is<double>()) state.SkipWithError("the node set no f64");
    state.SetItemsProcessed(state.iterations());
}

void BM_NativePluginExecutor(benchmark::State& state) { run_f64_node(state, "example/wrap_angle"); }
void BM_BuiltinExecutorAbs(benchmark::State& state) { run_f64_node(state, "math/float/abs"); }
void BM_BuiltinExecutorSin(benchmark::State& state) { run_f64_node(state, "math/float/sin"); }

namespace remote = exec_graph_connector::plugins::http::remote;

// Inits one "remote/add" instance on its own connection, then sends one exec per iteration.
boost::asio::awaitable<void> remote_round_trips(benchmark::State& state, std::string url) {
    auto link = co_await remote::remote_connect(std::move(url));
    if (!link) {
        state.SkipWithError(link.error().message().c_str());
        co_return;
    }
    constexpr std::uint64_t node = (std::uint64_t{1} << 32) | 1;
    remote::RemoteRequest init{node, remote::InitRequest{.node_id = "add", .node_type = "remote/add"}};
    auto inited = co_await (*link)->send_request(std::move(init), std::chrono::seconds(5));
    if (!inited || !remote::accept_reply<1>(std::move(*inited), node)) {
        state.SkipWithError("init failed");
        co_return;
    }
    for (auto _ : state) {
        remote::RemoteRequest exec{node, remote::ExecRequest{0, 0, {boost::json::value(2.0), boost::json::value(1.5)}}};
        auto reply = co_await (*link)->send_request(std::move(exec), std::chrono::seconds(5));
        auto accepted = reply ? remote::accept_reply<2>(std::move(*reply), node)
                              : support::Result<remote::ExecReply>(std::unexpected(std::move(reply.error())));
        if (!accepted || accepted->outputs.size() != 1 || accepted->outputs[0] != boost::json::value(3.5)) {
            state.SkipWithError("exec failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RemoteExecRoundTrip(benchmark::State& state) {
    // the test servers live in the source tree, with their npm packages (scripts/setup)
    setenv("VANTOREL_SOURCE_DIR", VRL_SOURCE_DIR, 0);
    exec_graph_connector::testing::RemotePeer server("nodes");
    boost::asio::io_context io;
    boost::asio::co_spawn(io, remote_round_trips(state, server.url()), boost::asio::detached);
    io.run();
}

BENCHMARK(BM_NativePluginExecutor);
BENCHMARK(BM_BuiltinExecutorAbs);
BENCHMARK(BM_BuiltinExecutorSin);
BENCHMARK(BM_RemoteExecRoundTrip)->UseRealTime();

}  // namespace
