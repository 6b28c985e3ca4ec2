#include "exec-graph-toolbox/versions/migrate_v0_5.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <unordered_set>
#include <vector>

#include "exec-graph-toolbox/registry.hpp"
#include "exec-graph-toolbox/node_specs_json.hpp"
#include "exec-graph-toolbox/versions/catalog.hpp"
#include "support/json/record.hpp"

namespace exec_graph_toolbox::versions {

namespace {

// The help texts of a node's user-defined pins, taken one by one from the front (a list that
// makes no room before it holds a text: most nodes have none).
struct Descriptions {
    std::vector<std::string> texts;
    std::size_t next = 0;

    [[nodiscard]] bool empty() const noexcept { return next == texts.size(); }
    std::string& front() noexcept { return texts[next]; }
    void pop_front() noexcept { ++next; }
    void push_back(std::string text) { texts.push_back(std::move(text)); }
};

// The help texts of the user-defined pins listed under `key`, one per pin (empty for none);
// nothing when the list is missing or does not read.
Descriptions user_defined_descriptions(std::optional<JsonMap>& configuration, std::string_view key) {
    Descriptions out;
    if (!configuration) return out;
    auto* list = configuration->find(key);
    if (!list) return out;
    auto sockets = support::json::from_value<std::vector<specs::UserDefinedSocket>>(std::move(*list));
    if (!sockets) return out;
    for (auto& socket : *sockets) out.push_back(socket.help_text ? std::move(*socket.help_text) : std::string());
    return out;
}

std::vector<Socket> convert_sockets(std::vector<v0_4::Socket>& sockets) {
    std::vector<Socket> out;
    out.reserve(sockets.size());
    for (auto& socket : sockets) {
        Socket& converted = out.emplace_back();  // made in place
        converted.id = std::move(socket.id);
        converted.label = std::move(socket.label);
        converted.value_type = std::move(socket.value_type);
        if (socket.value) converted.value = JsonBox(std::move(*socket.value));
    }
    return out;
}

// The help texts in order, one per socket from the first, as long as there are texts.
void describe_sockets(std::vector<Socket>& sockets, Descriptions& descriptions) {
    for (Socket& socket : sockets) {
        if (descriptions.empty()) return;
        if (!descriptions.front().empty()) socket.description = std::move(descriptions.front());
        descriptions.pop_front();
    }
}

// The catalogue's pin order of the two loop types: "Loop Body", "Index", "Completed" and, for
// the one with a break, inputs "flow", "First Index", "Last Index", "Break". A node without
// a second output is left as it is.
void reorder_loop_pins(const std::string& type, Node& node) {
    const bool plain = type == "flow/for_loop";
    if (!plain && type != "flow/for_loop_break") return;
    if (node.outputs.size() < 2 || node.outputs[1].value_type != "flow") return;
    if (node.outputs.size() == 3) std::swap(node.outputs[1], node.outputs[2]);
    if (!plain && node.inputs.size() == 4) std::rotate(node.inputs.begin() + 1, node.inputs.begin() + 2, node.inputs.end());
}

bool takes_catalogue_spec(std::string_view type) {
    return type == "macro/entry" || type == "macro/exit" || type == "flow/for_loop" || type == "flow/for_loop_break";
}

}  // namespace

specs::DataTypeSpec unknown_data_type(std::string name) {
    specs::DataTypeSpec spec;
    spec.type = std::move(name);
    spec.help_text = "Unknown data type.";
    spec.theme = specs::Color::Red;
    return spec;
}

std::expected<void, error::GraphError> DefinitionsV05::note_socket_type(std::string_view value_type) {
    if (!seen_texts_.empty() && value_type == last_text_) return {};
    last_text_.assign(value_type);
    if (seen_texts_.contains(value_type)) return {};
    seen_texts_.emplace(value_type);
    auto parsed = registry::parse_type_name(value_type);
    if (!parsed) return std::unexpected(error::graph_error_from(parsed.error()));
    if (parsed->kind() != registry::TypeNameParts::Kind::Named) return {};
    if (seen_types_.insert(parsed->name()).second) type_names_.push_back(parsed->name());
    return {};
}

void DefinitionsV05::note_node_spec(const specs::v0_4::NodeSpec& spec) {
    if (seen_nodes_.contains(spec.type)) return;
    seen_nodes_.emplace(spec.type);
    node_specs_.push_back(spec);
}

std::vector<OperationV05> DefinitionsV05::take_operations(const DataTypeSpecs& data_types,
                                                          const NodeSpecsV04& node_specs) && {
    std::vector<OperationV05> out;
    out.reserve(size());
    for (auto& name : type_names_) {
        auto found = data_types.find(name);
        out.emplace_back(DefineType{found != data_types.end() ? found->second : unknown_data_type(std::move(name))});
    }
    for (auto& spec : node_specs_) {
        if (takes_catalogue_spec(spec.type))
            if (auto found = node_specs.find(spec.type); found != node_specs.end()) {
                out.emplace_back(DefineNodeV05{found->second});
                continue;
            }
        out.emplace_back(DefineNodeV05{std::move(spec)});
    }
    return out;
}

void finish_node_v0_5(Node& node, std::optional<JsonMap>& configuration) {
    if (node.type == "macro/entry" && !node.outputs.empty()) {
        Descriptions descriptions = user_defined_descriptions(configuration, "userDefinedOutputs");
        describe_sockets(node.outputs, descriptions);
    }
    if (node.type == "macro/exit" && !node.inputs.empty()) {
        Descriptions descriptions = user_defined_descriptions(configuration, "userDefinedInputs");
        describe_sockets(node.inputs, descriptions);
    }
    configuration.reset();
    reorder_loop_pins(node.type, node);
}

std::expected<v0_5::JsonGraph, error::GraphError> migrate_v0_5_0(v0_4::JsonGraph graph, const DataTypeSpecs& data_types,
                                                                 const NodeSpecsV04& node_specs) {
    v0_5::JsonGraph out;
    out.vantorel_version = "0.5.0";
    out.metadata = std::move(graph.metadata);

    // Pass 1: the data types of every socket and the specification of each node type's first node.
    DefinitionsV05 definitions;
    for (const auto& node : graph.nodes) {
        for (const auto* sockets : {&node.inputs, &node.outputs}) {
            for (const auto& socket : *sockets) VR_TRY_VOID(definitions.note_socket_type(socket.value_type));
        }
        definitions.note_node_spec(node.spec);
    }
    out.operations = std::move(definitions).take_operations(data_types, node_specs);
    out.operations.reserve(out.operations.size() + graph.nodes.size() + graph.edges.size());

    // Pass 2: the nodes.
    for (auto& node : graph.nodes) {
        // made in place in its operation
        Node& added = std::get<NodeAdd>(out.operations.emplace_back(std::in_place_type<NodeAdd>)).node;
        added.id = std::move(node.id);
        added.type = std::move(node.spec.type);
        added.position = Position{node.metadata.position_x, node.metadata.position_y};
        added.inputs = convert_sockets(node.inputs);
        added.outputs = convert_sockets(node.outputs);
        finish_node_v0_5(added, node.configuration);
    }

    // Pass 3: the connections, as they are.
    for (auto& edge : graph.edges) out.operations.emplace_back(std::in_place_type<ConnectionAdd>, std::move(edge));
    return out;
}

std::expected<v0_5::JsonGraph, error::GraphError> migrate_v0_5_0(v0_4::JsonGraph graph) {
    const auto data_types = builtin_data_types_v0_4();
    const auto node_specs = builtin_node_specs_v0_4();
    return migrate_v0_5_0(std::move(graph), data_types, node_specs);
}

}  // namespace exec_graph_toolbox::versions
