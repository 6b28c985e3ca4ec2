// The ROS 2 node of a graph instance over CycloneDDS on loopback: its spinner, the task that
// announces the node, may be the last to let go of it (the graph and the resources went
// first), never started or parked on its wait. Its DDS writer must then go before the node's
// participant: CycloneDDS tears its domain down with the last participant, and a topic type
// released after that takes a lock of the domain that is gone (the library aborts the
// process there, without a word).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "plugin-ros2/dds/entity.hpp"
#include "plugin-ros2/nodes/utils/node.hpp"
#include "plugin-ros2/tests/dds_loopback.hpp"

namespace plugin_ros2::nodes::utils::node {
namespace {

namespace gr = exec_graph_runner::graph;
namespace agent = exec_graph_connector::agent;

enum class SpinnerEnd { never_started, dropped_while_parked };

// Makes a graph instance's node, lets the spinner alone hold it and ends the spinner.
void end_spinner_as_last_holder(SpinnerEnd end) {
    plugin_ros2::testing::isolate_dds("node");
    exec_graph_runner::registry::Registry registry(0, 0, 0);
    const exec_graph_runner::registry::RegistryHandle no_handle;
    auto resources = gr::GraphResources::make();
    resources->resource<agent::ExecutorTasks>()->entries.insert(gr::agent_state_key, {});
    const exec_graph_runner::node::BuildContext ctx{.node = gr::NodeId{1, 1},
                                                    .name = "n",
                                                    .registry = registry,
                                                    .registry_handle = no_handle,
                                                    .resources = resources,
                                                    .channel_key = gr::agent_state_key.word()};

    auto made = get_or_create_ros2_node(ctx);
    ASSERT_TRUE(made) << made.error().message();
    const dds::Handle participant = (*made)->participant();
    ASSERT_TRUE(dds::entity_guid(participant));
    std::vector<agent::UserTask> tasks =
        std::move(*resources->resource<agent::ExecutorTasks>()->entries.get(gr::agent_state_key));
    ASSERT_EQ(tasks.size(), 1u) << "the node's spinner";

    Ros2NodePtr held = std::move(*made);
    const std::weak_ptr<Ros2Node> node = held;
    held.reset();
    resources.reset();  // the map of nodes with it
    ASSERT_FALSE(node.expired()) << "the spinner holds the node";

    if (end == SpinnerEnd::never_started) {
        tasks.clear();
    } else {
        // The spinner writes the announcement and parks until the endpoints change; the
        // context's end drops it there.
        std::optional<boost::asio::io_context> io(std::in_place);
        boost::asio::co_spawn(*io, std::move(tasks.front()), boost::asio::detached);
        tasks.clear();
        io->poll();
        ASSERT_FALSE(node.expired()) << "the spinner is parked";
        io.reset();
    }
    EXPECT_TRUE(node.expired());
    EXPECT_FALSE(dds::entity_guid(participant)) << "the participant was deleted";
    // The library is whole: a participant can be made again.
    auto again = dds::create_participant(0, "again");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(dds::entity_guid(again->get()));
}

TEST(Ros2NodeLifetime, TheSpinnerAsLastHolderDeletesItsWriterBeforeTheParticipant) {
    for (const SpinnerEnd end : {SpinnerEnd::never_started, SpinnerEnd::dropped_while_parked}) {
        SCOPED_TRACE(end == SpinnerEnd::never_started ? "never started" : "dropped while parked");
        end_spinner_as_last_holder(end);
    }
}

}  // namespace
}  // namespace plugin_ros2::nodes::utils::node
