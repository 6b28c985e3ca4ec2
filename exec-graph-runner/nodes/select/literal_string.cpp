/*
 * Registers a deprecated node whose whole behaviour is one plain function, bound at compile time
 * as a template argument.
 */
#include "exec-graph-runner/nodes/select/literal_string.hpp"

#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::select {

// Returning by value makes the copy, so the result shares no storage with the input; an empty
// string stays empty.
support::Result<std::string> literal_string(const std::string& value) { return value; }

void register_literal_string_node(registry::Registry& registry) {
    node::register_fn<&literal_string>(registry, "literal/string")
        .set_label("Make String")
        .set_help_text("Creates a literal string.")
        .add_data_input_doc("Value", "")
        .add_data_output_doc("Result", "")
        .set_core_category(registry::CoreCategory::Utilities_String)
        .set_deprecated("Use `literal/any` instead.");
}

}  // namespace exec_graph_runner::nodes::select
