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

std::vector<Socket> convert_sockets(std::vector<v0_4::Socket>& sockets, Descriptions& descriptions) {
    std::vector<Socket> out;
    out.reserve(sockets.size());
    for (auto& socket : sockets) {
        Socket& converted = out.emplace_back();  // made in place
        converted.id = std::move(socket.id);
        converted.label = std::move(socket.label);
        converted.value_type = std::move(socket.value_type);
        if (!descriptions.empty()) {
            if (!descriptions.front().empty()) converted.description = std::move(descriptions.front());
            descriptions.pop_front();
        }
        if (socket.value) converted.value = JsonBox(std::move(*socket.value));
    }
    return out;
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

std::expected<v0_5::JsonGraph, error::GraphError> migrate_v0_5_0(v0_4::JsonGraph graph, const DataTypeSpecs& data_types,
                                                                 const NodeSpecsV04& node_specs) {
    v0_5::JsonGraph out;
    out.vantorel_version = "0.5.0";
    out.metadata = std::move(graph.metadata);

    // Pass 1: the data types of every socket, first met first (a set beside the list keeps
    // this linear in the number of sockets however many distinct types there are).
    std::vector<std::string> type_names;
    std::unordered_set<std::string, registry::detail::TextHash, std::equal_to<>> seen_types;
    // a type text read once is read alike every time: each is read at its first socket only
    std::unordered_set<std::string_view> seen_texts;
    for (const auto& node : graph.nodes) {
        for (const auto* sockets : {&node.inputs, &node.outputs}) {
            for (const auto& socket : *sockets) {
                if (!seen_texts.insert(socket.value_type).second) continue;
                auto parsed = registry::parse_type_name(socket.value_type);
                if (!parsed) return std::unexpected(error::graph_error_from(parsed.error()));
                if (parsed->kind() != registry::TypeNameParts::Kind::Named) continue;
                if (!seen_types.insert(parsed->name()).second) continue;
                type_names.push_back(parsed->name());
            }
        }
    }

    // Pass 2: the node types, each with the spec of its first node. The views point into
    // `graph.nodes`, which this pass does not change.
    std::vector<const specs::v0_4::NodeSpec*> first_specs;
    std::unordered_set<std::string_view> seen_nodes;
    for (const auto& node : graph.nodes) {
        if (seen_nodes.insert(node.spec.type).second) first_specs.push_back(&node.spec);
    }

    out.operations.reserve(type_names.size() + first_specs.size() + graph.nodes.size() + graph.edges.size());
    for (auto& name : type_names) {
        auto found = data_types.find(name);
        out.operations.emplace_back(DefineType{found != data_types.end() ? found->second : unknown_data_type(name)});
    }
    for (const auto* spec : first_specs) {
        const specs::v0_4::NodeSpec* chosen = spec;
        if (takes_catalogue_spec(spec->type))
            if (auto found = node_specs.find(spec->type); found != node_specs.end()) chosen = &found->second;
        out.operations.emplace_back(DefineNodeV05{*chosen});
    }

    // Pass 3: the nodes.
    for (auto& node : graph.nodes) {
        Descriptions input_descriptions, output_descriptions;
        const std::string& type = node.spec.type;
        if (type == "macro/entry" && !node.outputs.empty())
            output_descriptions = user_defined_descriptions(node.configuration, "userDefinedOutputs");
        if (type == "macro/exit" && !node.inputs.empty())
            input_descriptions = user_defined_descriptions(node.configuration, "userDefinedInputs");
        node.configuration.reset();

        // made in place in its operation; the spec's type is no longer looked at
        Node& added = std::get<NodeAdd>(out.operations.emplace_back(std::in_place_type<NodeAdd>)).node;
        added.id = std::move(node.id);
        added.type = std::move(node.spec.type);
        added.position = Position{node.metadata.position_x, node.metadata.position_y};
        added.inputs = convert_sockets(node.inputs, input_descriptions);
        added.outputs = convert_sockets(node.outputs, output_descriptions);
        reorder_loop_pins(added.type, added);
    }

    // Pass 4: the connections, as they are.
    for (auto& edge : graph.edges) out.operations.emplace_back(std::in_place_type<ConnectionAdd>, std::move(edge));
    return out;
}

std::expected<v0_5::JsonGraph, error::GraphError> migrate_v0_5_0(v0_4::JsonGraph graph) {
    const auto data_types = builtin_data_types_v0_4();
    const auto node_specs = builtin_node_specs_v0_4();
    return migrate_v0_5_0(std::move(graph), data_types, node_specs);
}

}  // namespace exec_graph_toolbox::versions
