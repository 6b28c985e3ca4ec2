/*
 * Collects a node's float inputs into one list and appends it to the debug log as a single entry
 * per activation. The signature asks for one sample and allows more, build fixes how many there
 * are, and the closure reads them in pin order and passes them to debug_log_push.
 */
#include "exec-graph-runner/nodes/debug_log/telemetry_node.hpp"

#include <cstddef>
#include <vector>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/debug_log/debug_log_nodes.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::debug_log {

using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinType;
using graph::ExecContext;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;

Signature TelemetryNode::signature(const registry::Registry& r) const {
    const DataTypeId f64 = node::fn_detail::data_type_or_stop(r, core::type_of<double>());
    // Starts as an ordinary f64 pin and has only its count changed, so the extra samples have the
    // same type as the required first one.
    PinType rest = PinType::from_data_type(f64);
    rest.count = PinCount::zero_or_more(0);
    return Signature{}.input(DataTypeId::flow()).input(f64).input_pin(rest).output(DataTypeId::flow());
}

NodeExecutor TelemetryNode::build(const node::BuildContext& build) const {
    // Captured by value, since the closure runs long after the build context was handed in.
    const std::size_t n = build.inputs.size();
    return NodeExecutor::sync(node::make_sync([n](ExecContext& c) -> support::Result<void> {
        std::vector<double> samples;
        samples.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto x = c.input_as<double>(i);
            // Returning here discards the samples read so far, so a partial list is never logged.
            if (!x) return std::unexpected(std::move(x.error()));
            samples.push_back(**x);
        }
        debug_log_push(c, std::move(samples));
        return {};
    }));
}

void register_telemetry_node(registry::Registry& registry) {
    registry::register_node<TelemetryNode>(registry, "debug/telemetry")
        .set_label("Telemetry")
        .set_help_text("Visualizes data points in the dashboard.")
        .add_flow_input_doc("flow", "")
        .add_flow_output_doc("flow", "")
        .add_data_input_doc("A", "")
        .add_data_input_doc("@B", "")
        .set_core_category(registry::CoreCategory::Development);
}

}  // namespace exec_graph_runner::nodes::debug_log
