#pragma once
// The docs that the catalogue gives a function node, in the order in which it sets them:
// label (when given), help text, one entry per data input and per data output in pin
// order, category, deprecation text (when given).

#include <initializer_list>
#include <string_view>

#include "exec-graph-runner/registry/docs.hpp"

namespace exec_graph_runner::nodes {

struct PinText {
    std::string_view name;
    std::string_view description = {};
};

// An empty `label` keeps the label derived from the node's name; an empty `deprecated`
// sets none.
inline registry::NodeDocs& document_fn(registry::NodeDocs& docs, std::string_view label, std::string_view help,
                                       std::initializer_list<PinText> inputs, std::initializer_list<PinText> outputs,
                                       registry::CoreCategory category, std::string_view deprecated = {}) {
    if (!label.empty()) docs.set_label(std::string(label));
    docs.set_help_text(std::string(help));
    for (const PinText& pin : inputs) docs.add_data_input_doc(std::string(pin.name), std::string(pin.description));
    for (const PinText& pin : outputs) docs.add_data_output_doc(std::string(pin.name), std::string(pin.description));
    docs.set_core_category(category);
    if (!deprecated.empty()) docs.set_deprecated(std::string(deprecated));
    return docs;
}

}  // namespace exec_graph_runner::nodes
