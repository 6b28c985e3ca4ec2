// libFuzzer entry: bytes as one update record of the ROS graph monitor's stream. Built only by
// scripts/fuzz-ros-monitor, which defines VANTOREL_FUZZ_TARGET.
//
// A record that decodes encodes to one that decodes to the same event, and taken into a graph
// kept from one input to the next, within small bounds, leaves the graph within them.

#ifdef VANTOREL_FUZZ_TARGET

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "ros-monitor-lib/record.hpp"
#include "ros-monitor-lib/state.hpp"

namespace record = ros_monitor_lib::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto event = record::decode_update_record(std::span<const std::uint8_t>(data, size));
    if (!event) return 0;
    const std::string bytes = record::encode_update_record(7, *event);
    auto again = record::decode_update_record(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!again || !(*again == *event)) std::abort();

    namespace st = ros_monitor_lib::state;
    static const st::GraphBounds bounds{.nodes = 8, .topics = 8, .services = 8, .items = 4, .bytes = 64 << 10};
    static st::RosGraphState graph;
    (void)st::update_graph_state(graph, std::move(*event), bounds);
    if (graph.nodes.size() > bounds.nodes || graph.topics.size() > bounds.topics ||
        graph.services.size() > bounds.services || graph.bytes > bounds.bytes)
        std::abort();
    for (const auto& [name, topic] : graph.topics)
        if (topic.types.size() > bounds.items || topic.publishers.size() > bounds.items ||
            topic.subscribers.size() > bounds.items)
            std::abort();
    return 0;
}

#endif
