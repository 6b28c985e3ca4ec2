// Macros in the editable graph: expanding an instance into the host graph, the node type a
// macro graph describes, and what a graph refers to outside itself.

#include "exec-graph-toolbox/graphv6.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include <boost/json/value.hpp>

namespace exec_graph_toolbox::graphv6 {

namespace {

using error::PinDirection;
using error::StackTrace;

constexpr std::string_view entry_type = "macro/entry";
constexpr std::string_view exit_type = "macro/exit";

// A connection of the instance to the rest of the host: the node and socket at the other
// end, and the position of the instance's socket among its inputs (or outputs).
struct OuterLink {
    std::string node;
    std::string socket;
    std::string own_socket;
    std::size_t position = 0;
};

// Joins with "::", so prefix "a" and id "b" give "a::b". Expanding an instance with that id gives
// its inner nodes ids such as "a::b::c", which path_from_user_side later takes apart again.
std::string prefixed(std::string_view prefix, std::string_view id) {
    std::string out;
    out.reserve(prefix.size() + 2 + id.size());
    out.append(prefix).append("::").append(id);
    return out;
}

// Keeps only success or failure of a host edit. The inverse operation it may carry is dropped, so
// expansion hands its caller nothing to undo it with.
std::expected<void, GraphError> done(const EditResult& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

std::optional<std::size_t> socket_position(const std::vector<Socket>& sockets, std::string_view id) {
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (sockets[i].id == id) return i;
    }
    return std::nullopt;
}

// Local variable names become the instance's own: "{instance}::{name}".
void rename_local_variable(versions::Node& node, std::string_view prefix) {
    // The variable name is input 0 of a get node and input 1 of a set node. Other node types
    // return early and keep their constants.
    std::size_t position = 0;
    if (node.type == "variable/set/local") {
        position = 1;
    } else if (node.type != "variable/get/local") {
        return;
    }
    if (position >= node.inputs.size()) return;
    Socket& socket = node.inputs[position];
    // A name that is absent or not a string constant is left as it is.
    if (socket.value_type != "string" || !socket.value || !socket.value->get().is_string()) return;
    const auto& old = socket.value->get().as_string();
    // The prefixed text is built as a new string before the assignment, which matters because old
    // points into the value being replaced.
    socket.value = JsonBox(boost::json::value(prefixed(prefix, std::string_view(old.data(), old.size()))));
}

// Carries the state of one expansion. The collected values, ids and links only ever grow, so an
// object serves a single run. It holds references to the host and the type table, which must
// outlive it; origins may be null when nobody needs the record.
class Expansion {
public:
    Expansion(GraphV6& host, std::string prefix, const registry::TypeTable& types, MacroInputOrigins* origins)
        : host_(host), prefix_(std::move(prefix)), types_(types), origins_(origins) {}

    // Checks the instance against the signature, remembers its surroundings, takes it out of the
    // host, then replays the macro's operations under prefixed ids. The steps before detach only
    // read the host, so a failure there leaves it unchanged.
    std::expected<void, GraphError> run(const signature::Signature& signature, const GraphV6& macro) {
        const GraphNode* instance = host_.node(prefix_);
        if (instance == nullptr) return std::unexpected(node_error(prefix_, "node does not exist"));
        // Values and ids are taken now because detach removes the node that instance points to.
        // Both lists are indexed by input position, which is how the entry node's outputs are
        // matched to them later.
        values_ = socket_values(instance->inputs);
        for (const GraphSocket& socket : instance->inputs) input_ids_.push_back(socket.id);

        std::vector<signature::TypedPin> inputs;
        std::vector<signature::TypedPin> outputs;
        if (auto r = typed_pins(instance->inputs, PinDirection::In, inputs); !r) return r;
        if (auto r = typed_pins(instance->outputs, PinDirection::Out, outputs); !r) return r;
        auto bindings = signature::check_trait_bounds(signature, types_, inputs, outputs);
        if (!bindings) return std::unexpected(node_error(prefix_, bindings.error().message()));
        // Turns each bound wildcard into a type name for the copied sockets. A binding whose type
        // has no name in the table is left out of the map.
        for (const auto& [index, scalar] : *bindings) {
            const std::string* name = types_.type_name(scalar);
            if (name != nullptr) names_.emplace(index, *name);
        }

        // Must come before detach, since disconnecting empties the links being recorded here.
        collect(*instance);
        if (auto r = detach(); !r) return r;

        // Replayed in the recorded order, so nodes are added before the connections and constants
        // that refer to them. The first failing operation ends the run.
        for (const Operation& op : macro.operations()) {
            if (auto r = std::visit([this](const auto& payload) { return copy(payload); }, op); !r) return r;
        }
        return {};
    }

private:
    // Appends one typed pin for each socket, in socket order. The first data type that the table
    // cannot resolve fails at that very pin of the instance.
    std::expected<void, GraphError> typed_pins(const std::vector<GraphSocket>& sockets, PinDirection direction,
                                               std::vector<signature::TypedPin>& out) const {
        for (const GraphSocket& socket : sockets) {
            const auto id = resolve_type_name(types_, socket.data_type);
            if (!id) {
                return std::unexpected(GraphError::at_pin(
                    "data type `" + registry::format_data_type(socket.data_type) + "` not found", prefix_, direction,
                    socket.id));
            }
            out.push_back(signature::TypedPin{*id, socket.id});
        }
        return {};
    }

    // Records the other ends by node id rather than by key, because the edges made later name
    // nodes by id. The position i ties each link to the entry output or exit input with the same
    // index.
    void collect(const GraphNode& instance) {
        for (std::size_t i = 0; i < instance.inputs.size(); ++i) {
            for (const SocketLink& link : instance.inputs[i].links) {
                const GraphNode* source = host_.node(link.node);
                if (source != nullptr) incoming_.push_back(OuterLink{source->id, link.pin, instance.inputs[i].id, i});
            }
        }
        for (std::size_t i = 0; i < instance.outputs.size(); ++i) {
            for (const SocketLink& link : instance.outputs[i].links) {
                const GraphNode* target = host_.node(link.node);
                if (target != nullptr) outgoing_.push_back(OuterLink{target->id, link.pin, instance.outputs[i].id, i});
            }
        }
    }

    // The links have to go first: remove_node refuses a node that still has connections. Removal
    // then frees the neighbours' sockets, so a data input that the instance fed can accept its new
    // link.
    std::expected<void, GraphError> detach() {
        for (const OuterLink& in : incoming_) {
            if (auto r = done(host_.disconnect(Edge{in.node, in.socket, prefix_, in.own_socket})); !r) return r;
        }
        for (const OuterLink& out : outgoing_) {
            if (auto r = done(host_.disconnect(Edge{prefix_, out.own_socket, out.node, out.socket})); !r) return r;
        }
        return done(host_.remove_node(versions::NodeRemove{prefix_}));
    }

    // Operations that do not touch the host graph.
    std::expected<void, GraphError> copy(const versions::DefineType&) { return {}; }
    std::expected<void, GraphError> copy(const versions::DefineNode&) { return {}; }
    std::expected<void, GraphError> copy(const versions::UnDefineType&) { return {}; }
    std::expected<void, GraphError> copy(const versions::UnDefineNode&) { return {}; }
    std::expected<void, GraphError> copy(const versions::SetGraphType&) { return {}; }
    std::expected<void, GraphError> copy(const versions::CommentAdd&) { return {}; }
    std::expected<void, GraphError> copy(const versions::CommentEdit&) { return {}; }
    std::expected<void, GraphError> copy(const versions::CommentRemove&) { return {}; }

    // Operations that a macro graph built only by adding never holds.
    template <class Op>
    std::expected<void, GraphError> copy(const Op& op) {
        // Overload resolution prefers the plain overloads of copy, so only operation types without
        // one of their own end up here.
        return std::unexpected(node_error(
            prefix_, "unsupported operation in macro graph: " + std::string(versions::operation_name(Operation{op}))));
    }

    // Entry and exit nodes are kept aside and never reach the host; they serve only to translate
    // connections. Other nodes are added under a prefixed id with their wildcards bound.
    std::expected<void, GraphError> copy(const versions::NodeAdd& op) {
        if (op.node.type == entry_type) {
            if (entry_) return std::unexpected(node_error(prefix_, "multiple entry nodes"));
            entry_ = op.node;
            return {};
        }
        if (op.node.type == exit_type) {
            if (exit_) return std::unexpected(node_error(prefix_, "multiple exit nodes"));
            exit_ = op.node;
            return {};
        }
        versions::NodeAdd node = versions::v0_6::v0_6_record_from(op);
        node.node.id = prefixed(prefix_, op.node.id);
        // Both sides use the same names_, so a wildcard shared by an input and an output becomes
        // the same concrete type on each.
        for (auto* list : {&node.node.inputs, &node.node.outputs}) {
            for (Socket& socket : *list) {
                auto bound = bind_wildcard_types(socket, names_);
                if (!bound) return std::unexpected(node_error(prefix_, bound.error().message()));
            }
        }
        // Keeps the variables of two instances apart: name "x" becomes "a::x" in instance "a" and
        // "b::x" in instance "b".
        rename_local_variable(node.node, prefix_);
        return done(host_.add_node(std::move(node)));
    }

    // Inner constants and positions set after a node was added (an expression's graph is built
    // so) go to the prefixed node; the entry and exit nodes are not copied, nor is what they get.
    std::expected<void, GraphError> copy(const versions::NodeSetInput& op) {
        if (is_boundary(op.id)) return {};
        return done(host_.set_input(versions::NodeSetInput{prefixed(prefix_, op.id), op.socket, op.value}));
    }
    std::expected<void, GraphError> copy(const versions::NodeMove& op) {
        if (is_boundary(op.id)) return {};
        return done(host_.move_node(versions::NodeMove{prefixed(prefix_, op.id), op.position}));
    }
    // Takes the id as written inside the macro, without the prefix. It can only be true once the
    // entry or exit node has itself been replayed.
    [[nodiscard]] bool is_boundary(std::string_view id) const {
        return (entry_ && entry_->id == id) || (exit_ && exit_->id == id);
    }

    // An edge falls into one of four cases: entry to exit, entry to inner node, inner node to
    // exit, or inner to inner. The first three are rewired to what surrounded the instance, the
    // last is copied with prefixed ids.
    std::expected<void, GraphError> copy(const versions::ConnectionAdd& op) {
        const Edge& e = op.edge;
        const bool from_entry = entry_ && e.source == entry_->id;
        const bool to_exit = exit_ && e.target == exit_->id;
        std::optional<std::size_t> in_position;
        std::optional<std::size_t> out_position;
        if (from_entry) {
            // Sockets are paired by position, not by id: output 2 of the entry node stands for
            // input 2 of the instance, whatever the two are called.
            in_position = socket_position(entry_->outputs, e.source_handle);
            if (!in_position) return std::unexpected(node_error(prefix_, "output not found"));
        }
        if (to_exit) {
            out_position = socket_position(exit_->inputs, e.target_handle);
            if (!out_position) return std::unexpected(node_error(prefix_, "input not found"));
        }

        // Has to be settled first, because the branches below treat the opposite end as a copied
        // node, and here neither end exists in the host.
        if (from_entry && to_exit) return pass_through(*in_position, *out_position);

        const std::string source = prefixed(prefix_, e.source);
        const std::string target = prefixed(prefix_, e.target);
        if (from_entry) {
            // Remembers which instance input this inner input stands for, so
            // lead_with_instance_inputs can later report an error at the place the user sees. The
            // range check covers an instance with fewer inputs than the entry node has outputs.
            if (origins_ != nullptr && *in_position < input_ids_.size())
                origins_->insert_or_assign({target, e.target_handle}, MacroInputOrigin{prefix_, input_ids_[*in_position]});
            // The instance's value is written even when it is empty, which clears a constant the
            // inner socket had of its own. pass_through differs: it writes only a value that is
            // present.
            if (*in_position < values_.size()) {
                auto set = host_.set_input(versions::NodeSetInput{target, e.target_handle, values_[*in_position]});
                if (!set) return std::unexpected(std::move(set.error()));
            }
            // A data input has at most one outer link, but a flow input may have several, and each
            // of them is moved to the inner target.
            for (const OuterLink& in : incoming_) {
                if (in.position != *in_position) continue;
                if (auto r = done(host_.connect(Edge{in.node, in.socket, target, e.target_handle})); !r) return r;
            }
            return {};
        }
        if (to_exit) {
            // Each outer target of this output gets its own connection. If the instance's output
            // fed two nodes, the inner source ends up linked to both.
            for (const OuterLink& out : outgoing_) {
                if (out.position != *out_position) continue;
                if (auto r = done(host_.connect(Edge{source, e.source_handle, out.node, out.socket})); !r) return r;
            }
            return {};
        }
        return done(host_.connect(Edge{source, e.source_handle, target, e.target_handle}));
    }

    // An entry output wired straight to an exit input: what fed the instance input now feeds
    // what the instance output fed. A constant of the instance input, when it has one,
    // becomes the constant of those targets.
    std::expected<void, GraphError> pass_through(std::size_t in_position, std::size_t out_position) {
        // Connects every outer source of the input with every outer target of the output. One data
        // source and two targets give two connections; two flow sources and one target also give
        // two.
        for (const OuterLink& out : outgoing_) {
            if (out.position != out_position) continue;
            // Without a constant on the instance input, the targets keep the constants they
            // already have.
            if (in_position < values_.size() && values_[in_position]) {
                auto set = host_.set_input(versions::NodeSetInput{out.node, out.socket, values_[in_position]});
                if (!set) return std::unexpected(std::move(set.error()));
            }
            for (const OuterLink& in : incoming_) {
                if (in.position != in_position) continue;
                if (auto r = done(host_.connect(Edge{in.node, in.socket, out.node, out.socket})); !r) return r;
            }
        }
        return {};
    }

    GraphV6& host_;
    std::string prefix_;
    const registry::TypeTable& types_;
    MacroInputOrigins* origins_;
    // Constants of the instance's inputs by position, in step with input_ids_; an empty entry
    // means the input had none.
    std::vector<std::optional<JsonBox>> values_;
    std::vector<std::string> input_ids_;
    // Maps a wildcard index of the signature to the concrete type name found for this instance.
    WildcardNames names_;
    std::vector<OuterLink> incoming_;
    std::vector<OuterLink> outgoing_;
    // Held for the rest of the run, because later connections look up their socket positions in it
    // and is_boundary compares its id.
    std::optional<versions::Node> entry_;
    std::optional<versions::Node> exit_;
};

// Accepts ASCII letters, digits, '-' and '_' only, independent of locale. "my-task_1" passes,
// while "a b", "a/b" and the empty text do not.
bool is_reference_name(std::string_view text) {
    if (text.empty()) return false;
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// "type{n}" with n a decimal u32 (digits only, leading zeros allowed).
std::optional<std::uint32_t> custom_type_number(std::string_view text) {
    // The bare word "type" is refused, as at least one digit must follow it.
    if (!text.starts_with("type") || text.size() <= 4) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text.substr(4)) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so value is below 2^32 before the next multiplication and the
        // 64-bit sum cannot overflow, however long the text is. "type4294967295" is accepted,
        // "type4294967296" is not, and "type007" gives 7.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The string constant of an input whose concrete type is named `type_name`, when it is a
// reference name.
std::optional<std::string> named_constant(const GraphSocket& socket, std::string_view type_name) {
    // An empty result covers every mismatch alike: another type, no constant, a constant that is
    // not a string, or text that is no reference name.
    if (socket.data_type.kind() != DataTypeName::Kind::Named || socket.data_type.name() != type_name) return {};
    if (!socket.value || !socket.value->get().is_string()) return {};
    const auto& s = socket.value->get().as_string();
    std::string_view text(s.data(), s.size());
    if (!is_reference_name(text)) return {};
    return std::string(text);
}

}  // namespace

std::expected<void, GraphError> expand_macro_instance(GraphV6& host, std::string_view instance_id,
                                                      const registry::TypeTable& types,
                                                      const signature::Signature& signature, const GraphV6& macro,
                                                      MacroInputOrigins* origins) {
    // The id is copied into the expansion, so it stays usable after the instance's node has left
    // the host.
    Expansion expansion(host, std::string(instance_id), types, origins);
    return expansion.run(signature, macro);
}

namespace {

// The path to input `socket` of `node`, each instance whose input it stands for leading.
// Terminates: an origin's instance id is a proper prefix of the node id.
StackTrace path_from_user_side(const std::string& node, const std::string& socket, const MacroInputOrigins& origins) {
    // Works outwards one instance at a time. If input "x" of "a::b" stands for input "in" of "a",
    // the path is "a" at "in" followed by "b" at "x". An input with no recorded origin, or whose
    // id does not lie under the recorded instance, ends the recursion with its plain path.
    const auto found = origins.find({node, socket});
    if (found == origins.end() || !node.starts_with(found->second.instance + "::"))
        return error::node_path_with_pin(node, PinDirection::In, socket);
    const MacroInputOrigin& origin = found->second;
    StackTrace path = path_from_user_side(origin.instance, origin.socket, origins);
    // The added 2 skips the "::" after the instance id, so "a::b" under instance "a" leaves "b".
    StackTrace inner = error::node_path_with_pin(std::string_view(node).substr(origin.instance.size() + 2),
                                                 PinDirection::In, socket);
    path.insert(path.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    return path;
}

}  // namespace

// Rewrites the path only when the error ends at an input pin that an expansion recorded; other
// errors come back unchanged. The message stays the same in both cases.
GraphError lead_with_instance_inputs(GraphError error, const MacroInputOrigins& origins) {
    const StackTrace& locations = error.locations();
    if (origins.empty() || locations.empty() || !locations.back().pin ||
        locations.back().pin->direction != PinDirection::In)
        return error;
    // Only a path that names its pin at the end alone is a node id cut at "::".
    std::string node;
    for (std::size_t i = 0; i < locations.size(); ++i) {
        if (i + 1 < locations.size() && locations[i].pin) return error;
        // Rebuilds the node id as it stands in the host, so locations "a" and "b" give "a::b", the
        // form used as key in origins.
        if (i != 0) node += "::";
        node += locations[i].node;
    }
    if (!origins.contains({node, locations.back().pin->pin})) return error;
    return GraphError(error.message(), path_from_user_side(node, locations.back().pin->pin, origins));
}

// Describes the macro as seen from outside. It needs exactly one entry and one exit node, as
// otherwise it would be undecided whose sockets form the pins.
std::expected<specs::NodeSpec, GraphError> macro_tunnels(const GraphV6& graph) {
    std::vector<const GraphNode*> entries;
    std::vector<const GraphNode*> exits;
    for (const auto& [key, node] : graph.nodes()) {
        if (node.type == entry_type) entries.push_back(&node);
        if (node.type == exit_type) exits.push_back(&node);
    }
    if (entries.size() != 1 || exits.size() != 1) return std::unexpected(GraphError("invalid number of entry/exit tunnels"));

    const auto& meta = graph.document().metadata;
    specs::NodeSpec spec;
    // A missing type, category or label becomes an empty text rather than an error.
    spec.type = meta.type.value_or("");
    spec.category = meta.category.value_or("");
    spec.theme = specs::Color::Purple;
    spec.label = meta.label.value_or("");
    spec.help_text = meta.help_text;
    const GraphNode& entry = *entries.front();
    const GraphNode& exit = *exits.front();
    // The sides swap: what the entry node puts out inside the macro is what an instance takes in,
    // and the exit node's inputs become the instance's outputs. Socket order is kept, and
    // Expansion relies on positions when it pairs instance sockets with these nodes.
    for (std::size_t i = 0; i < entry.outputs.size(); ++i)
        spec.inputs.push_back(socket_pin_spec(entry.outputs[i], graph.socket_origin(entry, false, i)));
    for (std::size_t i = 0; i < exit.inputs.size(); ++i)
        spec.outputs.push_back(socket_pin_spec(exit.inputs[i], graph.socket_origin(exit, true, i)));
    spec.deprecated = meta.deprecated;
    return spec;
}

// Gathers the distinct type texts in one pass, then derives references from them: data types,
// custom nodes, agents, tasks, in that order. Only the agents are sorted; the other groups follow
// the iteration order of a hash set, so callers must not rely on it.
std::vector<GraphReference> referenced_agents_and_tasks(const GraphV6& graph) {
    using TextSet = std::unordered_set<std::string, registry::detail::TextHash, std::equal_to<>>;
    TextSet socket_types;
    TextSet node_types;
    std::string formatted;
    // Nodes and sockets come in runs of one type: a text equal to the one met before it is in
    // its set already (both views stay valid while the graph is read).
    std::string_view last_node_type;
    std::string_view last_socket_type;
    // The flags separate "nothing met yet" from a first type whose text is empty; without them an
    // empty text would equal the initial view and be skipped.
    bool any_node = false;
    bool any_socket = false;
    for (const auto& [key, node] : graph.nodes()) {
        if (!any_node || node.type != last_node_type) {
            if (!node_types.contains(node.type)) node_types.insert(node.type);
            last_node_type = node.type;
            any_node = true;
        }
        for (const auto* list : {&node.inputs, &node.outputs}) {
            for (const GraphSocket& socket : *list) {
                // Sockets whose type is not a named one refer to nothing outside the graph and are
                // passed over.
                if (socket.data_type.kind() != DataTypeName::Kind::Named) continue;
                // a single type's text is its name: looked up as it is, made only when new
                if (socket.data_type.container() == registry::ContainerKind::Single) {
                    const std::string_view name = socket.data_type.name();
                    if (any_socket && name == last_socket_type) continue;
                    if (!socket_types.contains(name)) socket_types.emplace(name);
                    last_socket_type = name;
                    any_socket = true;
                    continue;
                }
                // One buffer serves all container types, so its storage is reused from socket to
                // socket.
                formatted.clear();
                registry::format_data_type(socket.data_type, formatted);
                if (!socket_types.contains(formatted)) socket_types.insert(formatted);
            }
        }
    }

    std::vector<GraphReference> out;
    for (const std::string& text : socket_types) {
        if (const auto n = custom_type_number(text)) out.push_back(GraphReference::custom_data_type(*n));
    }
    constexpr std::string_view custom_prefix = "custom/";
    for (const std::string& type : node_types) {
        if (!type.starts_with(custom_prefix)) continue;
        // "custom/foo" yields "foo". A rest such as "a/b", or an empty one, is no reference name
        // and adds nothing.
        const std::string_view rest = std::string_view(type).substr(custom_prefix.size());
        if (is_reference_name(rest)) out.push_back(GraphReference::custom_node(std::string(rest)));
    }
    // Spares the second walk over the nodes when no socket has the single type "agent". The set
    // drops repeated names.
    if (socket_types.contains("agent")) {
        std::set<std::string> agents;  // ascending byte order
        for (const auto& [key, node] : graph.nodes()) {
            for (const GraphSocket& socket : node.inputs) {
                if (auto name = named_constant(socket, "agent")) agents.insert(std::move(*name));
            }
        }
        for (const std::string& name : agents) out.push_back(GraphReference::agent_name(name));
    }
    if (socket_types.contains("task")) {
        std::unordered_set<std::string> tasks;
        for (const auto& [key, node] : graph.nodes()) {
            // Task names count only on this node type, whereas agent names are taken from the
            // inputs of any node.
            if (node.type != "flow/task") continue;
            for (const GraphSocket& socket : node.inputs) {
                if (auto name = named_constant(socket, "task")) tasks.insert(std::move(*name));
            }
        }
        for (const std::string& name : tasks) out.push_back(GraphReference::task_name(name));
    }
    return out;
}

}  // namespace exec_graph_toolbox::graphv6
