/*
 * Gives a registry the agent's node types and makes new registries that hold them. For a node
 * type, signature() states the pins, with data types looked up in the registry, and build() wraps
 * a body in a closure for the graph to run. The node classes here keep no state of their own:
 * their bodies take what they need from the ExecContext, so one static closure serves all
 * instances of a class. Registration runs under a single write lock, and the already locked
 * registry is handed on to the helpers that add the event, task, map and network nodes.
 */
#include "exec-graph-agent/nodes/connector_nodes.hpp"

#include <boost/json/value.hpp>

#include <memory>
#include <string>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/nodes/agent_bodies.hpp"
#include "exec-graph-agent/nodes/event_nodes.hpp"
#include "exec-graph-agent/nodes/network_nodes.hpp"
#include "exec-graph-agent/nodes/task_node.hpp"
#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/agent/map_position.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/task_type.hpp"

namespace exec_graph_connector::nodes {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace reg = exec_graph_runner::registry;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;

namespace {

// The header promises callers this exact text, so a change here has to be made there too.
inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

// Success is a template parameter, not a member: the two variants are separate classes, each with
// its own static closure, and the lambda can use the flag without capturing anything.
template <bool Success>
class HaltNode final : public node::DefinitionBase<HaltNode<Success>> {
public:
    [[nodiscard]] Signature signature(const reg::Registry&) const override {
        // With no flow output there is no pin from which the graph could go on after the halt.
        return Signature{}.input(DataTypeId::flow());
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext&) const override {
        // One closure shared by every instance: it holds nothing.
        static const std::shared_ptr<const node::SyncClosure> closure =
            node::make_sync([](gr::ExecContext& ctx) { return agent::halt_node_exec(ctx, Success); });
        return NodeExecutor::sync(closure);
    }
};

// `map/trajectory` and `map/area`: hand on the points selected on the map (an array of
// `vec3`) as a new array.
class MapPathNode final : public node::DefinitionBase<MapPathNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        // Path is declared further down in the class; that works because member bodies are
        // compiled once the class is complete. The same type is used for both pins and for
        // input_as below, and the three have to stay in step.
        const DataTypeId path = node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<Path>());
        return Signature{}.input(path).output(path);
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext&) const override {
        static const std::shared_ptr<const node::SyncClosure> closure =
            node::make_sync([](gr::ExecContext& ctx) -> support::Result<void> {
                auto points = ctx.input_as<Path>(0);
                // A failed read ends the body before output 0 is set.
                if (!points) return std::unexpected(std::move(points.error()));
                // The first star opens the result, the second the handle to the array. Path(...)
                // then constructs a separate array object, so the output does not hand on the
                // input's own one.
                return ctx.set_output(0, exec_graph_runner::core::Value::make(Path(**points)));
            });
        return NodeExecutor::sync(closure);
    }

private:
    using Path = exec_graph_runner::core::Array<exec_graph_runner::geom::types::Vec3>;
};

// A pure value source: without flow pins it takes no part in the order of execution. The pin type
// has to stay the Uuid that agent_id_exec writes to output 0.
class AgentIdNode final : public node::DefinitionBase<AgentIdNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        return Signature{}.output(node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<agent::Uuid>()));
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext&) const override {
        // A plain function is enough here, since the agent's id is reached through the context at
        // run time and nothing has to be captured at build time.
        static const std::shared_ptr<const node::SyncClosure> closure = node::make_sync(&agent_id_exec);
        return NodeExecutor::sync(closure);
    }
};

// Built like the agent id node, but the value changes between runs: clock_exec reads the clock
// when it is called, and build() stores no time.
class ClockNode final : public node::DefinitionBase<ClockNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        return Signature{}.output(node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<double>()));
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext&) const override {
        static const std::shared_ptr<const node::SyncClosure> closure = node::make_sync(&clock_exec);
        return NodeExecutor::sync(closure);
    }
};

// Adapts the free function delay_exec to the closure interface that async executors take. It has
// no members, so one const object can serve several delays that are pending together. The returned
// task may still use ctx after call() has returned, so the context must outlive it.
class DelayClosure final : public node::AsyncClosure {
public:
    node::AsyncTask call(gr::ExecContext& ctx) const override { return delay_exec(ctx); }
};

class DelayNode final : public node::DefinitionBase<DelayNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        // Data inputs are numbered without the flow pin: the seconds are the second pin here, yet
        // delay_exec reads them as input 0. Another data pin placed before them would shift that
        // index.
        return Signature{}
            .input(DataTypeId::flow())
            .input(node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<double>()))
            .output(DataTypeId::flow());
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext&) const override {
        static const std::shared_ptr<const node::AsyncClosure> closure = std::make_shared<const DelayClosure>();
        return NodeExecutor::async(closure);
    }
};

// Takes the docs by reference, so it works both on the result of a registration chain and on the
// docs of an entry that is already in the registry, as for the map position node.
void set_connector_category(reg::NodeDocs& docs, reg::ConnectorCategory value) {
    docs.category = reg::make_category(value);
}

}  // namespace

// The order of the calls is the catalogue order, so moving one changes the catalogue. The helpers
// get the Registry itself and not the handle, because the lock is already held here.
support::Result<void> register_connector_nodes(const reg::RegistryHandle& registry) {
    // The guard lives until the function returns, so nobody who takes the registry's lock can see
    // a catalogue that is half filled.
    auto guard = registry->write();
    if (!guard) return support::fail(std::string(poisoned_lock_text));
    reg::Registry& r = **guard;
    // Signatures look their data types up in the registry, so this type goes in ahead of the node
    // types.
    reg::register_task_type(r);

    events::register_debug_emitter_node(r);
    task::register_task_node(r);
    reg::register_node<HaltNode<true>>(r, "flow/halt_success")
        .set_label("Halt (success)")
        .set_help_text("Stops the execution of the current task, reporting a success.")
        .add_flow_input_doc("flow", "")
        .set_core_category(reg::CoreCategory::FlowControl);
    reg::register_node<HaltNode<false>>(r, "flow/halt_failure")
        .set_label("Halt (failure)")
        .set_help_text("Stops the execution of the current task, reporting a failure.")
        .add_flow_input_doc("flow", "")
        .set_core_category(reg::CoreCategory::FlowControl);

    exec_graph_runner::nodes::agent::register_map_position_node(r);
    // The map position node is registered by the runner's own function, so its category is set
    // afterwards on the stored entry. The name here has to be the one which that call registers.
    set_connector_category(r.node_entry("map/position")->docs, reg::ConnectorCategory::Robotics_Map);

    set_connector_category(reg::register_node<MapPathNode>(r, "map/trajectory")
                               .set_label("Map Trajectory")
                               .set_help_text("Select trajectory on the map.")
                               .add_data_input_doc("_", "")
                               .add_data_output_doc("trajectory", ""),
                           reg::ConnectorCategory::Robotics_Map);
    // Same class as the trajectory node: both names share one signature and one closure and differ
    // just in their docs.
    set_connector_category(reg::register_node<MapPathNode>(r, "map/area")
                               .set_label("Map Area")
                               .set_help_text("Select area on the map.")
                               .add_data_input_doc("_", "")
                               .add_data_output_doc("area", ""),
                           reg::ConnectorCategory::Robotics_Map);

    set_connector_category(reg::register_node<AgentIdNode>(r, "robotics/agent_id")
                               .set_label("Agent ID")
                               .set_help_text("Retrieves the agent ID.")
                               .add_data_output_doc("ID", "Agent ID."),
                           reg::ConnectorCategory::Robotics_Network);
    set_connector_category(reg::register_node<ClockNode>(r, "robotics/sensors/clock")
                               .set_label("Time Elapsed")
                               .set_help_text("Gets current time from the start of the simulation (in seconds).")
                               .add_data_output_doc("Time", "Time elapsed (in seconds)."),
                           reg::ConnectorCategory::Robotics_Network);
    register_network_nodes(r);

    reg::register_node<DelayNode>(r, "time/delay")
        .set_label("Delay")
        .set_help_text("Schedules a background action with a specified delay.")
        .add_flow_input_doc("flow", "")
        .add_flow_output_doc("flow", "")
        .add_data_input_doc("Delay", "Length of delay (in seconds).",
                            exec_graph_toolbox::specs::JsonBox(boost::json::value(1.0)))
        .set_core_category(reg::CoreCategory::FlowControl);
    // Kept apart from the debug emitter, though both come from the events helpers, because the
    // place in the sequence decides the place in the catalogue.
    events::register_on_action_node(r);
    return {};
}

// The one failure that registration can return is the lock's. This registry has not been handed to
// a caller yet, so such an error is treated as a broken program and not passed on.
reg::RegistryHandle new_agent_registry() {
    reg::RegistryHandle registry = reg::new_with_builtins();
    if (auto added = register_connector_nodes(registry); !added) {
        support::fatal("called `Result::unwrap()` on an `Err` value: " + added.error().message());
    }
    return registry;
}

}  // namespace exec_graph_connector::nodes
