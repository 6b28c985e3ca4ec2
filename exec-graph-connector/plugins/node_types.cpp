/*
 * Turns a catalogue description of a node type into docs and a signature, and registers a finished
 * definition. The category text becomes a path object owned by the docs; then each pin, inputs
 * before outputs, adds one doc and one resolved signature entry. The two functions meet through
 * NodeTypeParts: its signature describes the pins of the definition, its docs are passed on at
 * registration. Failures come back as error values.
 */
#include "exec-graph-connector/plugins/node_types.hpp"

#include <string>
#include <utility>
#include <vector>

namespace exec_graph_connector::plugins {

namespace {

namespace reg = exec_graph_runner::registry;
namespace sig = exec_graph_toolbox::signature;
namespace specs = exec_graph_toolbox::specs;

// A menu path given as text, "Robotics/Sensors".
class PathCategory final : public reg::Category {
public:
    explicit PathCategory(std::string_view path) : text_(path) {
        // Empty segments are dropped: "/Robotics//Sensors" gives "Robotics" and "Sensors". A
        // missing slash is clamped to the text's size, so the last segment ends there and the next
        // start, size + 1, ends the loop.
        for (std::size_t start = 0; start <= text_.size();) {
            const std::size_t slash = std::min(text_.find('/', start), text_.size());
            if (slash > start) segments_.emplace_back(text_.data() + start, slash - start);
            start = slash + 1;
        }
        for (std::string_view s : segments_) {
            if (!debug_name_.empty()) debug_name_ += '_';
            debug_name_ += s;
        }
    }
    // A copy's segments would still point into the source's `text_`, so copying is off, and moving
    // with it.
    PathCategory(const PathCategory&) = delete;
    PathCategory& operator=(const PathCategory&) = delete;
    [[nodiscard]] std::string_view debug_name() const override { return debug_name_; }
    [[nodiscard]] std::vector<std::string_view> path() const override { return segments_; }

private:
    std::string text_;
    std::vector<std::string_view> segments_;  // into text_
    std::string debug_name_;
};

}  // namespace

support::Result<NodeTypeParts> node_type_parts(const specs::NodeSpec& spec, const reg::Registry& registry) {
    NodeTypeParts parts;
    reg::NodeDocs& docs = parts.docs;
    docs.set_label(spec.label);
    if (spec.help_text) docs.set_help_text(*spec.help_text);
    if (!spec.category.empty()) docs.category = std::make_unique<const PathCategory>(spec.category);
    for (const bool input : {true, false}) {
        for (const specs::PinSpec& pin : input ? spec.inputs : spec.outputs) {
            std::string description = pin.help_text.value_or(std::string());
            if (pin.type.tag == sig::CatalogPinType::Tag::Flow) {
                if (input)
                    docs.add_flow_input_doc(pin.label, std::move(description));
                else
                    docs.add_flow_output_doc(pin.label, std::move(description));
            } else if (input) {
                docs.add_data_input_doc(pin.label, std::move(description), pin.default_value);
            } else {
                docs.add_data_output_doc(pin.label, std::move(description));
            }
            const sig::PinDescription description_of_pin{pin.type, pin.container, pin.count, pin.default_count,
                                                         pin.is_const};
            // The first pin that does not resolve ends the call; the docs gathered so far are
            // dropped with `parts`.
            auto resolved = sig::resolve_signature(description_of_pin, registry.types());
            if (!resolved) return support::fail(resolved.error().message());
            if (input)
                parts.signature.input_pin(*resolved);
            else
                parts.signature.output_pin(*resolved);
        }
    }
    return parts;
}

support::Result<void> register_plugin_node(reg::Registry& registry, std::string_view name,
                                           std::shared_ptr<const exec_graph_runner::node::NodeDefinition> definition,
                                           reg::NodeDocs docs) {
    auto registered = registry.try_register_node_value(name, std::move(definition));
    if (!registered) return support::fail(std::move(registered.error()));
    // Docs are attached once the name is accepted, to the entry the registry returned, so a
    // refusal leaves the existing node's docs alone.
    reg::set_node_docs(**registered, std::move(docs));
    return {};
}

}  // namespace exec_graph_connector::plugins
