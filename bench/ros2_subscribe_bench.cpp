// Subscribe-node throughput from a second DDS implementation: a ROS 2 publisher on Fast DDS
// (the tests' peer, plugin-ros2/tests/data/fastdds_peer.cpp, in a child process) writes
// std_msgs/msg/String messages back to back with ROS 2's default profile (reliable, keep last
// 10), on loopback, on a domain of their own. A `ros2/topic/subscribe` node, built in a graph as
// an agent builds it, takes them; each iteration is one burst, over when all of its messages
// are on the graph's event channel as run requests (decoded, ready for the engine).
// Items per second are messages reaching the graph; `lost` counts those that never arrived.
// Set beside BM_Ros2LoopbackRoundTrip (ros2_dds_bench.cpp), one sample's round trip.
//
// Args: the string's length in bytes, and the burst. A burst of 64 KiB messages is as long as
// the writer's history (10): a longer one outruns the loopback's socket buffers, and what
// the writer no longer keeps cannot be sent again (keep last 10 loses it by design).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/agent_graph.hpp"
#include "exec-graph-agent/agent.hpp"
#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "plugin-ros2/lib.hpp"
#include "plugin-ros2/tests/dds_loopback.hpp"

namespace {

namespace asio = boost::asio;
namespace gr = exec_graph_runner::graph;

// The peer in flood mode: a line with a count makes it write that many messages; it answers
// "sent <n>" when they are written.
class Flood {
public:
    Flood(const std::string& program, std::size_t bytes) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string size = std::to_string(bytes);
            ::execl(program.c_str(), program.c_str(), "flood", "/bench", size.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Flood() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] bool send(long count) const {
        const std::string line = std::to_string(count) + "\n";
        return ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

void BM_Ros2SubscribeFromFastDds(benchmark::State& state) {
    const std::string peer = std::string(VANTOREL_BENCH_BINARY_DIR) + "/plugin-ros2/vantorel-fastdds-peer";
    if (!std::filesystem::exists(peer)) {
        state.SkipWithError("the Fast DDS peer is not built (libfastrtps-dev: scripts/setup)");
        return;
    }
    const plugin_ros2::testing::DomainLock domain;
    plugin_ros2::testing::isolate_dds_domain(domain);
    const long burst = state.range(1);

    asio::io_context io;
    auto busy = asio::make_work_guard(io);
    auto registry = exec_graph_runner::registry::new_with_builtins();
    if (!plugin_ros2::register_ros2_plugin(registry)) {
        state.SkipWithError("the ROS 2 plugin did not register");
        return;
    }
    auto resources = vantorel_bench::agent_graph_resources();
    gr::GraphBuilder builder(registry);
    {
        auto view = registry->read();
        const auto& r = **view;
        const std::vector<gr::DocPin> inputs{{"Topic", *r.parse_data_type("ros2_topic")}};
        const std::vector<gr::DocPin> outputs{{"flow", exec_graph_toolbox::registry::DataTypeId::flow()},
                                              {"Message", *r.parse_data_type("string")}};
        (void)gr::create_node(builder, r, "sub", "ros2/topic/subscribe", inputs, outputs);
        (void)gr::set_constant_input(builder, r, "sub", "Topic", boost::json::value("/bench/flood"));
    }
    auto graph = gr::build_graph_now(std::move(builder), resources, 0, gr::agent_state_key.word());
    if (!graph) {
        state.SkipWithError(("the graph did not build: " + graph.error().message()).c_str());
        return;
    }
    gr::ExecutorReceiver events = vantorel_bench::start_agent_side(*resources, io);
    // The agent's side: counts the run requests as they come (the frame owns the receiver).
    auto received = std::make_shared<long>(0);
    asio::co_spawn(
        io,
        [](gr::ExecutorReceiver rx, std::shared_ptr<long> count) -> asio::awaitable<void> {
            for (;;) {
                std::optional<gr::ExecutorRequest> request = co_await rx.recv();
                if (!request) co_return;
                if (std::holds_alternative<gr::ExecutorTrigger>(*request)) ++*count;
            }
        }(std::move(events), received),
        asio::detached);
    // Runs the context until `count` more requests arrived or `limit` passed; how many did.
    auto receive = [&](long count, std::chrono::milliseconds limit) {
        const long start = *received;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (*received - start < count) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) break;
            io.run_one_for(until - now);
        }
        return *received - start;
    };

    const Flood flood(peer, static_cast<std::size_t>(state.range(0)));
    // The subscription has matched the peer's writer once a message arrives.
    long first = 0;
    for (int attempt = 0; attempt < 100 && first == 0; ++attempt) {
        if (!flood.send(1)) break;
        first = receive(1, std::chrono::milliseconds(200));
    }
    if (first == 0) {
        state.SkipWithError("no message from the peer");
        return;
    }
    receive(1'000'000, std::chrono::milliseconds(300));  // what the probes left behind
    long lost = 0;
    for (auto _ : state) {
        if (!flood.send(burst)) {
            state.SkipWithError("the peer is gone");
            break;
        }
        lost += burst - receive(burst, std::chrono::milliseconds(10'000));
    }
    state.SetItemsProcessed(state.iterations() * burst);
    state.SetBytesProcessed(state.iterations() * burst * state.range(0));
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_Ros2SubscribeFromFastDds)->Args({64, 200})->Args({65536, 10})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
