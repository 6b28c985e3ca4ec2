/*
 * Gives the three event nodes their pins, docs and executors. Each `build` returns the same event
 * entry executor and ignores its context, so neither the tick period nor the timer rate is handled
 * here: whoever starts a run at the node supplies or reads them. The signatures look up f64 in the
 * registry they are given, while registration adds names and docs only.
 */
#include "exec-graph-runner/nodes/events/event_nodes.hpp"

#include <boost/json/value.hpp>

#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::events {

using exec_graph_toolbox::signature::PinType;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;

namespace {
// Shared by the tick and timer signatures; `OnStartNode` has a flow output only and needs no data
// type.
DataTypeId f64_type(const registry::Registry& r) {
    return node::fn_detail::data_type_or_stop(r, core::type_of<double>());
}
}  // namespace

Signature OnStartNode::signature(const registry::Registry&) const { return Signature{}.output(DataTypeId::flow()); }
NodeExecutor OnStartNode::build(const node::BuildContext&) const { return NodeExecutor::event_entry(); }

Signature OnTickNode::signature(const registry::Registry& r) const {
    // Output order matters: flow is output 0 and the f64 is output 1, which the docs below follow.
    return Signature{}.output(DataTypeId::flow()).output(f64_type(r));
}
NodeExecutor OnTickNode::build(const node::BuildContext&) const { return NodeExecutor::event_entry(); }

Signature OnTimerNode::signature(const registry::Registry& r) const {
    // The pin type is built by hand because the constant flag has to be set before the pin joins
    // the signature.
    PinType hz = PinType::from_data_type(f64_type(r));
    hz.is_const = true;
    return Signature{}.input_pin(hz).output(DataTypeId::flow());
}
NodeExecutor OnTimerNode::build(const node::BuildContext&) const { return NodeExecutor::event_entry(); }

void register_event_nodes(registry::Registry& registry) {
    registry::register_node<OnStartNode>(registry, "event/on_start")
        .set_help_text("Event is triggered when graph execution starts.")
        .add_flow_output_doc("flow", "")
        .set_core_category(registry::CoreCategory::Graph_Events);

    registry::register_node<OnTickNode>(registry, "event/on_tick")
        .set_help_text("Event is triggered every tick.")
        .add_flow_output_doc("flow", "")
        .add_data_output_doc("Delta", "Time elapsed since last tick (in seconds).")
        .set_core_category(registry::CoreCategory::Graph_Events)
        .set_deprecated("Use `event/on_timer` instead.");

    // The boxed 1.0 is a JSON double, matching the f64 type of the "Hz" pin.
    registry::register_node<OnTimerNode>(registry, "event/on_timer")
        .set_help_text("Event is triggered on timer.")
        .add_flow_output_doc("flow", "")
        .add_data_input_doc("Hz", "Timer frequency (in Hz).",
                            exec_graph_toolbox::specs::JsonBox(boost::json::value(1.0)))
        .set_core_category(registry::CoreCategory::Graph_Events);
}

}  // namespace exec_graph_runner::nodes::events
