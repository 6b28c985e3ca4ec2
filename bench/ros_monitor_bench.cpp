// The ROS graph monitor: how long a ROS 2 topic that appears on DDS takes to reach a
// subscriber of the monitor's event stream (the monitor program's discovery, its record, the
// agent's reader and the broadcast), and what the program spends rebuilding the graph on each
// wake-up as the graph grows.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "plugin-ros2/dds/entity.hpp"
#include "plugin-ros2/tests/dds_loopback.hpp"
#include "ros-monitor-lib/lib.hpp"
#include "ros-monitor-lib/monitor/graph.hpp"

namespace {

namespace asio = boost::asio;
namespace dds = plugin_ros2::dds;
namespace rml = ros_monitor_lib;

// Reads the stream until an event about `topic` of the wanted kind; false when the stream ends.
bool wait_for(asio::io_context& io, rml::RosGraphEventStream& stream, const std::string& topic, bool added) {
    for (;;) {
        std::optional<rml::RosGraphEventStream::Item> item =
            asio::co_spawn(io, stream.next(), asio::use_future).get();
        if (!item || !*item) return false;
        const rml::types::RosGraphEvent& e = ***item;
        if (added) {
            if (const auto* a = std::get_if<rml::types::TopicAdded>(&e); a && a->name == topic) return true;
        } else {
            if (const auto* r = std::get_if<rml::types::TopicRemoved>(&e); r && r->name == topic) return true;
        }
    }
}

// Each iteration creates a writer on a new topic in this process and waits until the
// monitor's subscriber sees the topic added (timed), then deletes it and waits for the removal.
void BM_RosMonitorTopicAppearsToSubscriber(benchmark::State& state) {
    plugin_ros2::testing::isolate_dds("bench-monitor");
    const std::filesystem::path program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "vantorel-ros-monitor";
    if (!std::filesystem::exists(program)) {
        state.SkipWithError("vantorel-ros-monitor is not built");
        return;
    }
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    {
        rml::RosMonitor monitor = rml::new_ros_monitor(io.get_executor(), program);
        std::optional<rml::RosGraphEventStream> stream = rml::subscribe_ros_graph(monitor);
        auto participant = dds::create_participant(0, "bench");
        if (!stream || !participant) {
            state.SkipWithError("no monitor or no participant");
        } else {
            int n = 0;
            for (auto _ : state) {
                const std::string name = fmt::format("/bench_topic_{}", n++);
                bool seen = false;
                {
                    const auto start = std::chrono::steady_clock::now();
                    support::Result<dds::Topic> topic = dds::create_topic(participant->get(), "rt" + name,
                                                                           "std_msgs::msg::dds_::String_", nullptr);
                    support::Result<dds::Writer> writer =
                        topic ? dds::create_writer(participant->get(), std::move(*topic), "rt" + name, nullptr)
                              : support::Result<dds::Writer>(support::fail("no topic"));
                    seen = writer && wait_for(io, *stream, name, true);
                    state.SetIterationTime(
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                }  // the writer goes, and with it the topic
                if (!seen) {
                    state.SkipWithError("the topic did not reach the subscriber");
                    break;
                }
                if (!wait_for(io, *stream, name, false)) {
                    state.SkipWithError("the topic was not removed");
                    break;
                }
            }
        }
    }
    work.reset();
    io.stop();
    runner.join();
}
BENCHMARK(BM_RosMonitorTopicAppearsToSubscriber)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// Arg: topics, each with one writer and one reader of one announced node per topic pair. One
// wake-up of the program: the graph made anew and compared with the one sent.
void BM_RosMonitorGraphRebuild(benchmark::State& state) {
    namespace m = vantorel_ros_monitor;
    const auto topics = static_cast<int>(state.range(0));
    m::GraphModel model;
    auto guid = [](int participant, int entity) {
        m::Guid g{};
        g[0] = static_cast<std::uint8_t>(participant);
        g[1] = static_cast<std::uint8_t>(participant >> 8);
        g[14] = static_cast<std::uint8_t>(entity >> 8);
        g[15] = static_cast<std::uint8_t>(entity);
        return g;
    };
    for (int p = 0; p < topics / 2 + 1; ++p) {
        model.participant_seen(guid(p, 0xffff), "/");
        m::Announcement a{guid(p, 0xffff), {{"/bench", fmt::format("node_{}", p), {}, {}}}};
        for (int t = 2 * p; t < std::min(topics, 2 * p + 2); ++t) {
            for (bool writer : {true, false}) {
                m::Endpoint e;
                e.participant = guid(p, 0xffff);
                e.writer = writer;
                e.topic = fmt::format("rt/bench/topic_{}", t);
                e.type = "std_msgs::msg::dds_::String_";
                const m::Guid key = guid(p, 2 * t + (writer ? 1 : 0));
                (writer ? a.nodes[0].writers : a.nodes[0].readers).push_back(key);
                model.endpoint_seen(key, std::move(e));
            }
        }
        model.announced(std::move(a));
    }
    const rml::state::RosGraphState sent = model.graph();
    for (auto _ : state) {
        rml::state::RosGraphState now = model.graph();
        auto events = rml::state::diff_graph_states(now, sent);
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_RosMonitorGraphRebuild)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
