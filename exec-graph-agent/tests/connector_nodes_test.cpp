// The agent's node types as the agent registry holds them: order, labels, categories,
// docs and the pins they declare.

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/registry/specs.hpp"

namespace exec_graph_connector::testing {
namespace {

namespace reg = exec_graph_runner::registry;

// Builds a fresh agent registry in each test, holds it through a read guard and compares what it
// reports about its nodes with literal expectations. The first test walks the registry in
// iteration order; the others ask reg::node_spec for one type at a time and look at its texts,
// deprecation and pins. ASSERT_TRUE(guard) comes before the agent registry is used through the
// guard. Pins are read by position, so their order is part of what is expected.
TEST(ConnectorNodes, AddedAfterTheBuiltinsInCatalogueOrder) {
    // Counted from a registry that holds just the builtins, not written as a number, so a new
    // builtin does not shift the split below. The lambda drops that registry and its guard before
    // the agent registry is made.
    const std::size_t builtins = [] {
        auto plain = reg::new_with_builtins();
        return (**plain->read()).node_count();
    }();
    auto registry = nodes::new_agent_registry();
    auto guard = registry->read();
    ASSERT_TRUE(guard);
    std::vector<std::string> added;
    std::size_t i = 0;
    (**guard).for_each_node([&](std::string_view name, const reg::NodeEntry&) {
        // The postfix increment runs for skipped nodes too, so i is the position in the walk. With
        // N builtins, positions 0 to N-1 are passed over and N is the first kept; this needs the
        // walk to visit the builtins first.
        if (i++ >= builtins) added.emplace_back(name);
    });
    // Comparing the whole vector catches a missing, an extra and a moved name alike. A new agent
    // node needs its name here at the position where it is registered.
    EXPECT_EQ(added, (std::vector<std::string>{"flow/debug_emitter", "flow/task", "flow/halt_success",
                                               "flow/halt_failure", "map/position", "map/trajectory", "map/area",
                                               "robotics/agent_id", "robotics/sensors/clock",
                                               "robotics/network/send", "robotics/network/send_all",
                                               "robotics/network/recv", "robotics/telemetry", "time/delay",
                                               "event/on_action"}));
    // The split above goes by count alone and never looks at the names it skips, so one builtin is
    // looked up by name.
    EXPECT_TRUE((**guard).has_node("debug/log")) << "the built-in catalogue stays";
}

TEST(ConnectorNodes, SpecsCarryTheirLabelsCategoriesAndPins) {
    struct Case {
        std::string name, label, category;
        std::size_t inputs, outputs;
    };
    // Four of the fifteen added types have no row and are checked in the tests below. Two of them,
    // flow/debug_emitter and robotics/telemetry, could not have one, because the loop expects no
    // deprecation.
    const std::vector<Case> cases{
        {"flow/halt_success", "Halt (success)", "Utilities/Flow Control", 1, 0},
        {"flow/halt_failure", "Halt (failure)", "Utilities/Flow Control", 1, 0},
        {"map/position", "Map Position", "Robotics/Map", 1, 1},
        {"map/trajectory", "Map Trajectory", "Robotics/Map", 1, 1},
        {"map/area", "Map Area", "Robotics/Map", 1, 1},
        {"robotics/agent_id", "Agent ID", "Robotics/Network", 0, 1},
        {"robotics/sensors/clock", "Time Elapsed", "Robotics/Network", 0, 1},
        {"robotics/network/send", "Send", "Robotics/Network", 3, 1},
        {"robotics/network/send_all", "Send All", "Robotics/Network", 2, 1},
        {"robotics/network/recv", "Recv", "Robotics/Network", 0, 3},
        {"time/delay", "Delay", "Utilities/Flow Control", 2, 1},
    };
    auto registry = nodes::new_agent_registry();
    auto guard = registry->read();
    ASSERT_TRUE(guard);
    for (const Case& c : cases) {
        auto spec = reg::node_spec(**guard, c.name, {});
        // A type without a spec ends the whole test here, as spec-> would be invalid after it; the
        // later rows then go unchecked. The message is built on failure only, so error() is not
        // touched when there is a value.
        ASSERT_TRUE(spec.has_value()) << c.name << ": " << spec.error().message();
        EXPECT_EQ(spec->label, c.label) << c.name;
        EXPECT_EQ(spec->category, c.category) << c.name;
        EXPECT_EQ(spec->inputs.size(), c.inputs) << c.name;
        EXPECT_EQ(spec->outputs.size(), c.outputs) << c.name;
        EXPECT_FALSE(spec->deprecated.has_value()) << c.name;
    }
    auto delay = reg::node_spec(**guard, "time/delay", {});
    ASSERT_TRUE(delay.has_value());
    EXPECT_EQ(delay->help_text, "Schedules a background action with a specified delay.");
    EXPECT_EQ(delay->inputs[1].label, "Delay");
    ASSERT_TRUE(delay->inputs[1].default_value.has_value());
    // Boost.JSON compares kinds as well as numbers: a default stored as the integer 1 would not
    // equal the double 1.0.
    EXPECT_EQ(delay->inputs[1].default_value->get(), boost::json::value(1.0));
    EXPECT_EQ(delay->inputs[1].type.data, "f64");
}

TEST(ConnectorNodes, NetworkNodesDeclareUserDefinedPinsAndTelemetryIsDeprecated) {
    using exec_graph_toolbox::specs::PinCount;
    using exec_graph_toolbox::specs::PinSpec;
    using Tag = exec_graph_toolbox::signature::CatalogPinType::Tag;
    auto registry = nodes::new_agent_registry();
    auto guard = registry->read();
    ASSERT_TRUE(guard);
    // Throws because ASSERT macros return void and cannot be used in a lambda that returns a
    // value; the exception fails the test. The move takes the spec out of the local result, so the
    // caller owns it.
    auto spec = [&](std::string_view name) {
        auto s = reg::node_spec(**guard, name, {});
        if (!s) throw std::runtime_error(s.error().message());
        return std::move(*s);
    };
    // The checks sit on the same lines for each caller, so `where` tells which node failed. The
    // count is a parameter because telemetry takes exactly one such pin while the network nodes
    // take ZeroOrMore.
    auto expect_user_defined = [](const PinSpec& pin, PinCount count, const std::string& where) {
        EXPECT_EQ(pin.label, "User Defined") << where;
        EXPECT_EQ(pin.type.tag, Tag::UserDefined) << where;
        EXPECT_EQ(pin.container, exec_graph_toolbox::specs::PinContainer::Any) << where;
        EXPECT_EQ(pin.count, count) << where;
        EXPECT_FALSE(pin.is_const) << where;
    };

    const auto send = spec("robotics/network/send");
    EXPECT_EQ(send.help_text, "Send a message to an agent");
    EXPECT_EQ(send.inputs[1].label, "ReceiverId");
    EXPECT_EQ(send.inputs[1].help_text, "Agent ID to send this message to.");
    EXPECT_EQ(send.inputs[1].type.data, "uuid");
    expect_user_defined(send.inputs[2], PinCount::ZeroOrMore, "send");
    // The allowed range and the default are separate settings: the pin may occur zero times, yet
    // its default count is 1.
    EXPECT_EQ(send.inputs[2].default_count, 1u);

    const auto send_all = spec("robotics/network/send_all");
    EXPECT_EQ(send_all.help_text, "Send a message to all other agents");
    expect_user_defined(send_all.inputs[1], PinCount::ZeroOrMore, "send_all");

    // Mirrors send with outputs in place of inputs: the agent ID is at index 1 and the
    // user-defined pin at index 2 in both.
    const auto recv = spec("robotics/network/recv");
    EXPECT_EQ(recv.help_text, "Receive a message from an agent");
    EXPECT_EQ(recv.outputs[1].label, "SenderId");
    EXPECT_EQ(recv.outputs[1].help_text, "Agent ID that sent this message.");
    EXPECT_EQ(recv.outputs[1].type.data, "uuid");
    expect_user_defined(recv.outputs[2], PinCount::ZeroOrMore, "recv");

    const auto telemetry = spec("robotics/telemetry");
    EXPECT_EQ(telemetry.label, "Telemetry");
    EXPECT_EQ(telemetry.category, "Robotics/Network");
    EXPECT_EQ(telemetry.help_text, "Send a telemetry message");
    EXPECT_EQ(telemetry.deprecated, "use 'debug/telemetry' instead");
    // Telemetry has no row in the table of the previous test, so its pin counts are asserted here,
    // before inputs[1] is read.
    ASSERT_EQ(telemetry.inputs.size(), 2u);
    ASSERT_EQ(telemetry.outputs.size(), 1u);
    expect_user_defined(telemetry.inputs[1], PinCount::One, "telemetry: exactly one pin");
}

TEST(ConnectorNodes, TaskEmitterAndActionSpecs) {
    auto registry = nodes::new_agent_registry();
    auto guard = registry->read();
    ASSERT_TRUE(guard);
    // Flattens each pin to "label:type", with ":const" added for a const pin, so one vector
    // comparison covers number, order, labels, types and constness. An empty type name is written
    // as "flow": a flow pin labelled "Abort" gives "Abort:flow", while the const pin "task" of
    // type "task" gives "task:task:const".
    auto labels = [](const std::vector<exec_graph_toolbox::specs::PinSpec>& pins) {
        std::vector<std::string> out;
        for (const auto& p : pins) out.push_back(p.label + ":" + (p.type.data.empty() ? "flow" : p.type.data) +
                                                 (p.is_const ? ":const" : ""));
        return out;
    };

    auto task = reg::node_spec(**guard, "flow/task", {});
    ASSERT_TRUE(task.has_value()) << task.error().message();
    EXPECT_EQ(task->label, "Task");
    EXPECT_EQ(task->category, "Utilities/Flow Control");
    EXPECT_EQ(task->help_text, "Subtask that'll be executed independently.");
    EXPECT_FALSE(task->deprecated.has_value());
    EXPECT_EQ(labels(task->inputs), (std::vector<std::string>{"flow:flow", "task:task:const", "Abort:flow"}));
    EXPECT_EQ(labels(task->outputs), (std::vector<std::string>{"On Success:flow", "On Failure:flow"}));
    EXPECT_EQ(task->inputs[2].help_text, "Abort the task.");

    auto emitter = reg::node_spec(**guard, "flow/debug_emitter", {});
    ASSERT_TRUE(emitter.has_value()) << emitter.error().message();
    EXPECT_EQ(emitter->label, "Debug Emitter");
    EXPECT_EQ(emitter->category, "Utilities/Flow Control");
    EXPECT_EQ(emitter->deprecated, "internal testing only");
    EXPECT_EQ(labels(emitter->inputs), (std::vector<std::string>{"Hz:f64:const", "Error:boolean"}));
    EXPECT_EQ(labels(emitter->outputs), (std::vector<std::string>{"flow:flow"}));
    ASSERT_TRUE(emitter->inputs[0].default_value.has_value());
    EXPECT_EQ(emitter->inputs[0].default_value->get(), boost::json::value(1.0));
    EXPECT_FALSE(emitter->inputs[1].default_value.has_value());

    auto action = reg::node_spec(**guard, "event/on_action", {});
    ASSERT_TRUE(action.has_value()) << action.error().message();
    EXPECT_EQ(action->label, "On Action");
    EXPECT_EQ(action->category, "Graph/Events");
    EXPECT_EQ(action->help_text, "Event is triggered by a user action.");
    // With no input pins, nothing in a graph can be linked into this node; its single flow output
    // is where a chain begins.
    EXPECT_TRUE(action->inputs.empty());
    EXPECT_EQ(labels(action->outputs), (std::vector<std::string>{"flow:flow"}));
    EXPECT_FALSE(action->deprecated.has_value());
}

}  // namespace
}  // namespace exec_graph_connector::testing
