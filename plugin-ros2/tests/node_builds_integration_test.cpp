// Building the ROS 2 node types of one graph instance over CycloneDDS on loopback: the texts of
// every build failure, and the one ROS 2 node that the node types of a graph instance share.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "plugin-ros2/ext_types/ros2_import.hpp"
#include "plugin-ros2/lib.hpp"
#include "plugin-ros2/nodes/publisher.hpp"
#include "plugin-ros2/nodes/service_client.hpp"
#include "plugin-ros2/nodes/subscriber.hpp"
#include "plugin-ros2/nodes/utils/node.hpp"
#include "plugin-ros2/tests/dds_loopback.hpp"
#include "plugin-ros2/tests/ros2_import_fixture.hpp"
#include "plugin-ros2/types.hpp"

namespace plugin_ros2::nodes {
namespace {

namespace gr = exec_graph_runner::graph;
namespace core = exec_graph_runner::core;
namespace agent = exec_graph_connector::agent;
using exec_graph_runner::node::BuildContext;
using exec_graph_runner::node::BuildInput;
using exec_graph_runner::node::BuildOutput;
using exec_graph_runner::node::NodeExecutor;

// Builds publish, subscribe and service client nodes directly through their create functions and
// checks the kind of executor, or the error text, that each build returns. The fixture registers
// the plugin and imports one message and one service, and build() turns a node kind, a name value
// and a pin type into the context a create function takes. What builds have in common lives in the
// GraphResources passed to them: the task list, the executor channel and the map of ROS 2 nodes.
// One test gives each case fresh resources to keep failures apart, the other passes the same
// resources to four builds to see what they share.
enum class Kind { publish, subscribe, client };

class NodeBuilds : public ::testing::Test {
protected:
    // DDS is isolated first, so that this is in place before a test makes a ROS 2 node. A fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        plugin_ros2::testing::isolate_dds("builds");
        ASSERT_TRUE(register_ros2_plugin(r));
        ext_types::Ros2TypeSet set;
        set.messages = {{"geo/Point", {{"x", "float64", false}, {"y", "float64", false}}}};
        // The import splits this into demo/AddTwo_Request and demo/AddTwo_Response. The client
        // tests name the request type, and the response type serves as a wrong one.
        set.services = {{"demo/AddTwo", {{"a", "int64", false}, {"b", "int64", false}}, {{"sum", "int64", false}}}};
        ext_types::ros2_import::import_ros2_definitions(r, set);
    }
    gr::DataTypeId type(std::string_view name) { return *r.parse_data_type(name); }

    // A graph instance's resources: its task list and its executor channel, when asked for.
    static std::shared_ptr<gr::GraphResources> resources(bool tasks, bool channel) {
        auto res = gr::GraphResources::make();
        // An empty list is enough: a build asks whether the list exists and adds its own tasks to
        // it. Leaving the entry out is what provokes the error about missing tasks.
        if (tasks) res->resource<agent::ExecutorTasks>()->entries.insert(gr::agent_state_key, {});
        if (channel)
            res->resource<gr::ExecutorChannel>()->entries.insert(gr::agent_state_key, gr::ExecutorChannelEntry::make());
        return res;
    }

    // Builds a node of `kind` whose first input holds `name` (none: fed by a link) and whose
    // message, request or response pins have the type `pin_type`.
    NodeExecutor build(Kind kind, std::optional<core::Value> name, gr::DataTypeId pin_type,
                       const std::shared_ptr<gr::GraphResources>& res) {
        // Points into the by-value parameter, and the context below holds spans over local
        // vectors, so all of it is valid only until build() returns.
        const core::Value* constant = name ? &*name : nullptr;
        // The labels are the same for the three kinds, so a client's service name also sits under
        // Topic. Its errors still say Name, since that word comes from the client and not from the
        // pin.
        const std::vector<BuildInput> inputs = {{pin_type, "Topic", constant}, {pin_type, "Message", nullptr}};
        const std::vector<BuildOutput> outputs = {{pin_type, "Message"}};
        // A subscribe node gets just the topic input and a publish node gets no outputs, while a
        // client gets both inputs and the output, for its request and response.
        const BuildContext ctx{.inputs = kind == Kind::subscribe ? std::span(inputs).first(1) : std::span(inputs),
                               .outputs = kind == Kind::publish ? std::span<const BuildOutput>() : std::span(outputs),
                               .node = gr::NodeId{1, 1},
                               .name = "n",
                               .registry = r,
                               .registry_handle = handle_,
                               .resources = res,
                               .channel_key = gr::agent_state_key.word()};
        switch (kind) {
            case Kind::publish: return publisher::create_ros2_publisher(ctx);
            case Kind::subscribe: return subscriber::create_ros2_subscriber(ctx);
            case Kind::client: return service_client::create_ros2_service_client(ctx);
        }
        // Reached only if kind holds a value outside the enum, as each enumerator returns above.
        return {};
    }

    static std::size_t nodes_in(gr::GraphResources& res) { return res.resource<utils::node::Ros2Nodes>()->map->nodes.size(); }
    // Gives 0 for a missing list as well as for an empty one, so a count says something about
    // tasks only when the list was asked for.
    static std::size_t tasks_in(gr::GraphResources& res) {
        auto* tasks = res.resource<agent::ExecutorTasks>()->entries.get(gr::agent_state_key);
        return tasks ? tasks->size() : 0;
    }

    plugin_ros2::testing::LockedBuiltins builtins;
    exec_graph_runner::registry::Registry& r = builtins.registry;
    const exec_graph_runner::registry::RegistryHandle handle_;
};

TEST_F(NodeBuilds, EachFailureHasItsText) {
    // A name has to arrive as a RosTopic or RosService value. The third helper makes a plain
    // string, which the builds refuse even when its text would be a valid name.
    const auto topic = [](const char* t) { return core::Value::make(types::RosTopic{t}); };
    const auto service = [](const char* s) { return core::Value::make(types::RosService{s}); };
    const auto text = [](const char* s) { return core::Value::make(std::string(s)); };
    struct Case {
        Kind kind;
        std::optional<core::Value> name;
        std::string pin_type;
        bool tasks;
        bool channel;
        std::string error;  // a text ending in ": " is followed by the name library's reason
    };
    // Each row has one thing wrong and is otherwise valid, so the text can be traced to a single
    // check. The client rows show that being a ROS 2 type is not enough: geo/Point is a message
    // and AddTwo_Response is the wrong half of the service, so both are refused by name.
    const std::vector<Case> cases = {
        {Kind::publish, std::nullopt, "ros2/geo/Point", true, true, "`Topic` missing"},
        {Kind::publish, text("chatter"), "ros2/geo/Point", true, true, "`Topic` is not string"},
        {Kind::publish, topic("chatter"), "uuid", true, true, "type uuid is not a ROS2 message"},
        {Kind::publish, topic("bad topic!"), "ros2/geo/Point", true, true, "invalid ROS2 topic name `bad topic!`: "},
        {Kind::publish, topic("chatter"), "ros2/geo/Point", false, true, "tasks are not available for this state"},
        {Kind::subscribe, topic("chatter"), "ros2/geo/Point", true, false, "channel is not available"},
        {Kind::subscribe, std::nullopt, "ros2/geo/Point", true, true, "`Topic` missing"},
        {Kind::subscribe, text("chatter"), "ros2/geo/Point", true, true, "`Topic` is not string"},
        {Kind::subscribe, topic("chatter"), "uuid", true, true, "type uuid is not a ROS2 message"},
        {Kind::subscribe, topic("2/bad"), "ros2/geo/Point", true, true, "invalid ROS2 topic name `2/bad`: "},
        {Kind::subscribe, topic("chatter"), "ros2/geo/Point", false, true, "tasks are not available for this state"},
        {Kind::client, std::nullopt, "ros2/demo/AddTwo_Request", true, true, "`Name` missing"},
        {Kind::client, text("add"), "ros2/demo/AddTwo_Request", true, true, "`Name` is not string"},
        {Kind::client, service("add"), "uuid", true, true, "type uuid is not a ROS2 message"},
        {Kind::client, service("add"), "ros2/geo/Point", true, true, "invalid ROS2 service type name `geo/msg/Point`"},
        {Kind::client, service("add"), "ros2/demo/AddTwo_Response", true, true,
         "invalid ROS2 service type name `demo/srv/AddTwo_Response`"},
        {Kind::client, service("add two"), "ros2/demo/AddTwo_Request", true, true, "invalid ROS2 service name `add two`: "},
        {Kind::client, service("add"), "ros2/demo/AddTwo_Request", false, true, "tasks are not available for this state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Fresh for each case, because a node left in the map by an earlier case would be taken
        // over by the next build, and the rows without a task list would no longer reach the step
        // that needs it.
        auto res = resources(c.tasks, c.channel);
        const NodeExecutor built = build(c.kind, c.name, type(c.pin_type), res);
        ASSERT_EQ(built.kind(), NodeExecutor::Kind::Failed);
        const std::string message = built.error().message();
        // For such rows a reason must follow, without fixing its wording: the bare text "invalid
        // ROS2 topic name `2/bad`: " with nothing after it would fail.
        if (c.error.ends_with(": "))
            EXPECT_TRUE(message.starts_with(c.error) && message.size() > c.error.size()) << message;
        else
            EXPECT_EQ(message, c.error);
        // A build that found no task list for the node's spinner leaves no node in the map; the
        // failures after the node was made (a name the node refuses) keep it for the next build.
        if (!c.tasks) {
            EXPECT_EQ(nodes_in(*res), 0u);
        }
    }
}

// The publish nodes, the subscribe node and the service client of one graph instance are
// built on one ROS 2 node: the first build makes it and its spinner, the others take it.
TEST_F(NodeBuilds, TheNodeTypesOfAGraphInstanceShareOneRos2Node) {
    auto res = resources(true, true);
    const auto point = type("ros2/geo/Point");
    // The executors stay in local variables until the end of the test, so the counts are taken
    // while all of them exist.
    const NodeExecutor first = build(Kind::publish, core::Value::make(types::RosTopic{"a"}), point, res);
    ASSERT_EQ(first.kind(), NodeExecutor::Kind::Async) << first.error().message();
    EXPECT_EQ(nodes_in(*res), 1u);
    EXPECT_EQ(tasks_in(*res), 1u) << "the node's spinner";
    // The topic differs from the first one, so what the two builds share is the ROS 2 node and not
    // a publisher.
    const NodeExecutor second = build(Kind::publish, core::Value::make(types::RosTopic{"b"}), point, res);
    ASSERT_EQ(second.kind(), NodeExecutor::Kind::Async) << second.error().message();
    EXPECT_EQ(nodes_in(*res), 1u);
    EXPECT_EQ(tasks_in(*res), 1u) << "no second spinner";
    const NodeExecutor client =
        build(Kind::client, core::Value::make(types::RosService{"add"}), type("ros2/demo/AddTwo_Request"), res);
    ASSERT_EQ(client.kind(), NodeExecutor::Kind::Async) << client.error().message();
    const NodeExecutor sub = build(Kind::subscribe, core::Value::make(types::RosTopic{"c"}), point, res);
    // A subscription is an entry point that received messages trigger, hence a different kind from
    // the publishers and the client.
    ASSERT_EQ(sub.kind(), NodeExecutor::Kind::EventEntry) << sub.error().message();
    EXPECT_EQ(nodes_in(*res), 1u);
    // Four builds add up to two tasks, which also shows that neither the publishers nor the client
    // put one of their own on the list.
    EXPECT_EQ(tasks_in(*res), 2u) << "the spinner and the subscription's receive task";
}

}  // namespace
}  // namespace plugin_ros2::nodes
