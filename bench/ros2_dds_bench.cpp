// ROS 2 samples: the cost of encoding and decoding a sensor_msgs/msg/Image (a small one and
// one of 1 MiB) by its wire layout, and the round trip of a sample over loopback through
// CycloneDDS to an echoing child process (half of it is the publish-to-subscribe latency).

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "plugin-ros2/dds/entity.hpp"
#include "plugin-ros2/tests/dds_loopback.hpp"
#include "plugin-ros2/dds/qos.hpp"
#include "plugin-ros2/ext_types/ros2_import.hpp"
#include "plugin-ros2/nodes/sample.hpp"

namespace {

namespace core = exec_graph_runner::core;
namespace reg = exec_graph_runner::registry;
namespace sample = plugin_ros2::nodes::sample;
namespace dds = plugin_ros2::dds;

// The Image layout, imported as the plugin imports it.
sample::WireTypePtr image_layout() {
    // Built on the first call and shared afterwards. The registry handle and its guard are locals
    // of the lambda and end with it, while the layout stays in use for the rest of the process.
    static const sample::WireTypePtr layout = [] {
        plugin_ros2::ext_types::Ros2TypeSet set;
        // The third value of a field marks an array: only data has it set, and image() fills that
        // field with a core::Array. Nested messages are referred to by the names they have in this
        // list.
        set.messages = {
            {"builtin_interfaces/Time", {{"sec", "int32", false}, {"nanosec", "uint32", false}}},
            {"std_msgs/Header", {{"stamp", "builtin_interfaces/Time", false}, {"frame_id", "string", false}}},
            {"sensor_msgs/Image",
             {{"header", "std_msgs/Header", false},
              {"height", "uint32", false},
              {"width", "uint32", false},
              {"encoding", "string", false},
              {"is_bigendian", "uint8", false},
              {"step", "uint32", false},
              {"data", "uint8", true}}},
        };
        auto handle = reg::new_with_builtins();
        // One write guard covers both the import and the lookup after it, which finds the message
        // under its name with "ros2/" in front.
        auto guard = *handle->write();
        plugin_ros2::ext_types::ros2_import::import_ros2_definitions(*guard, set);
        return *sample::wire_type_of(*guard, *guard->parse_data_type("ros2/sensor_msgs/Image"));
    }();
    return layout;
}

// Builds a value whose field names, nesting and number types mirror image_layout(); a change to
// one needs the same change in the other.
core::Value image(std::uint32_t width, std::uint32_t height) {
    core::DynamicStruct stamp;
    stamp.insert("sec", core::Value::make(std::int32_t{1700000000}));
    stamp.insert("nanosec", core::Value::make(std::uint32_t{5}));
    core::DynamicStruct header;
    header.insert("stamp", core::Value::make(std::move(stamp)));
    header.insert("frame_id", core::Value::make(std::string("camera")));
    core::DynamicStruct m;
    m.insert("header", core::Value::make(std::move(header)));
    m.insert("height", core::Value::make(height));
    m.insert("width", core::Value::make(width));
    m.insert("encoding", core::Value::make(std::string("mono8")));
    m.insert("is_bigendian", core::Value::make(std::uint8_t{0}));
    // mono8 takes one byte per pixel, so a row is as many bytes long as it is wide.
    m.insert("step", core::Value::make(width));
    // Widening to size_t before multiplying keeps the product out of 32-bit arithmetic, where
    // 65536 * 65536 would wrap to 0. For a side of 1024 it gives 1048576 bytes.
    m.insert("data", core::Value::make(core::Array<std::uint8_t>(std::size_t{width} * height, 0x5a)));
    return core::Value::make(std::move(m));
}

// Arg: the side of a square mono8 image (8: 64 bytes of pixels; 1024: 1 MiB).
void BM_Ros2EncodeImage(benchmark::State& state) {
    const auto layout = image_layout();
    const auto side = static_cast<std::uint32_t>(state.range(0));
    const core::Value value = image(side, side);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = sample::value_to_ros2_sample(*layout, value.ref());
        // The same value is encoded every time, so the last size times the iteration count gives
        // the total. It counts the whole sample, header and other fields as well as pixels.
        bytes = out->size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Ros2EncodeImage)->Arg(8)->Arg(1024);

void BM_Ros2DecodeImage(benchmark::State& state) {
    const auto layout = image_layout();
    const auto side = static_cast<std::uint32_t>(state.range(0));
    // Encoded once outside the loop, so only decoding is timed. The temporary image lives until
    // the end of this statement, long enough for the reference taken from it.
    const auto bytes = *sample::value_to_ros2_sample(*layout, image(side, side).ref());
    for (auto _ : state) {
        auto v = sample::ros2_sample_to_value(*layout, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Ros2DecodeImage)->Arg(8)->Arg(1024);

// ---- over loopback ----

struct Endpoints {
    // Members are destroyed in reverse order, so the reader and writer go before the participant
    // they were created from.
    dds::Entity participant;
    dds::Writer writer;
    dds::Reader reader;
};

// Writes on `out`, reads `in`; reliable, so that no fragment of a large sample is lost.
Endpoints endpoints(const std::string& out, const std::string& in) {
    Endpoints e;
    e.participant = std::move(*dds::create_participant(0, "bench"));
    plugin_ros2::types::QosPolicies q;
    q.reliability = plugin_ros2::types::ReliabilityReliable{1.0};
    // The round trip keeps one sample in flight at a time, well within a depth of 4.
    q.history = plugin_ros2::types::HistoryKeepLast{4};
    const dds::QosPtr qos = dds::to_dds_qos(q);
    // ROS 2's DDS spelling of sensor_msgs/msg/Image. Both topics, in both processes, use this one
    // string, as DDS matches endpoints by topic name and type name.
    const std::string type = "sensor_msgs::msg::dds_::Image_";
    auto t_out = dds::create_topic(e.participant.get(), out, type, qos.get());
    auto t_in = dds::create_topic(e.participant.get(), in, type, qos.get());
    e.writer = std::move(*dds::create_writer(e.participant.get(), std::move(*t_out), out, qos.get()));
    e.reader = std::move(*dds::create_reader(e.participant.get(), std::move(*t_in), in, qos.get()));
    return e;
}

// Polls until a sample arrives or the limit passes, and then returns nullopt. It yields rather
// than sleeps between tries, so that no sleep interval is added to the measured latency.
std::optional<dds::Sample> take_blocking(const dds::Reader& r, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto s = r.take();
        // The outer check is for a take that succeeded, the inner one for a sample being there. A
        // failed take is retried just like an empty one, until the deadline.
        if (s && *s) return std::move(**s);
        std::this_thread::yield();
    }
    return std::nullopt;
}

// Arg: the side of the image. A child process echoes every sample back; each iteration is one
// round trip (encode, write, the child's take and write, take, decode).
void BM_Ros2LoopbackRoundTrip(benchmark::State& state) {
    plugin_ros2::testing::isolate_dds("bench");
    // Forking comes before this run creates its endpoints, and each process then makes its own:
    // fork copies only the calling thread, so a participant's background threads would be missing
    // in the child.
    const pid_t child = ::fork();
    if (child == 0) {
        Endpoints e = endpoints("rt/bench/back", "rt/bench/there");
        for (;;) {
            auto s = take_blocking(e.reader, std::chrono::milliseconds(10'000));
            // Ten seconds without a sample end the child. _exit skips the exit handlers and static
            // destructors inherited from the parent.
            if (!s) ::_exit(0);
            (void)e.writer.write(dds::SampleBytes(s->data(), s->data() + s->size()));
        }
    }
    const auto layout = image_layout();
    const auto side = static_cast<std::uint32_t>(state.range(0));
    const core::Value value = image(side, side);
    {
        // Topic names are swapped against the child's, so each side reads what the other writes.
        // The enclosing block destroys these endpoints before the child is killed.
        Endpoints e = endpoints("rt/bench/there", "rt/bench/back");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Discovery takes time, and a sample written before the child's reader has matched could
        // be missed. Both directions must match; if they haven't after 10 seconds the loop runs
        // anyway, and a missing echo is reported there.
        while ((e.writer.matched_readers() == 0 || e.reader.matched_writers() == 0) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (auto _ : state) {
            auto bytes = sample::value_to_ros2_sample(*layout, value.ref());
            (void)e.writer.write(std::move(*bytes));
            // Waiting for the echo before the next write keeps the iterations apart. A timeout
            // ends the run, so a late echo can't be counted as the answer to a later sample.
            auto back = take_blocking(e.reader, std::chrono::milliseconds(2'000));
            if (!back) {
                state.SkipWithError("no echo");
                break;
            }
            auto decoded = sample::ros2_sample_to_value(*layout, back->data(), back->size());
            benchmark::DoNotOptimize(decoded);
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}
// Wall-clock time is used because part of each round trip is spent in the child, which this
// process's CPU time would leave out.
BENCHMARK(BM_Ros2LoopbackRoundTrip)->Arg(8)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
