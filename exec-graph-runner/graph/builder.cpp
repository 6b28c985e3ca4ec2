/*
 * Turns nodes, links and constants given by name into a runnable `Graph`. `create_node`,
 * `connect_pins`, `connect_flow` and `set_constant_input` fill a `GraphBuilder`, which keeps a
 * node's record and its metadata under the same `NodeId`. `build_graph` and `build_graph_now` then
 * share two stages: `prepare` makes the executors under the registry's read lock, and `assemble`
 * flattens the nodes into the graph's arrays. Between the stages they differ in how they wait for
 * deferred builds. Mistakes in the described graph come back as a `GraphError`, while broken
 * internal invariants stop the program.
 */
#include "exec-graph-runner/graph/builder.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/graph/fingerprint.hpp"
#include "exec-graph-runner/graph/program.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "support/async/notify.hpp"
#include "support/async/root_strand.hpp"

namespace exec_graph_runner::graph {

namespace err = exec_graph_toolbox::error;
namespace sig = exec_graph_toolbox::signature;
namespace tb = exec_graph_toolbox::registry;

// ---- the builder ----

GraphBuilder::GraphBuilder(registry::RegistryHandle registry) : registry(std::move(registry)) {}
GraphBuilder::GraphBuilder(GraphBuilder&&) noexcept = default;
GraphBuilder& GraphBuilder::operator=(GraphBuilder&&) noexcept = default;
GraphBuilder::~GraphBuilder() = default;

// Makes room in the node slots and in the name table together, since `create_node` adds to both.
void GraphBuilder::reserve(std::size_t nodes) {
    slots_.reserve(nodes);
    names.nodes.reserve(nodes);
}

// Appends, so the new id's index is the slot's position and its version is 1. The limit is tested
// before the push: the highest index handed out is 0xFFFFFFFD, which fits the id's 32-bit index.
NodeId GraphBuilder::insert(BuilderNode node) {
    if (slots_.size() >= 0xFFFFFFFEu) support::fatal("too many nodes in one graph");
    slots_.push_back(Slot{1, std::move(node)});
    return NodeId{static_cast<std::uint32_t>(slots_.size() - 1), 1};
}

// Null for an index past the end, for version 0, for a version other than the slot's, and for a
// slot without a node. The pointer leads into `slots_`, so don't keep it across an insert.
const BuilderNode* GraphBuilder::node(NodeId id) const noexcept {
    if (id.index >= slots_.size() || id.version == 0) return nullptr;
    const Slot& s = slots_[id.index];
    return (s.version == id.version && s.node) ? &*s.node : nullptr;
}

// The cast takes back only the const added on this line: the builder itself is not const here.
BuilderNode* GraphBuilder::node_mut(NodeId id) noexcept {
    return const_cast<BuilderNode*>(static_cast<const GraphBuilder*>(this)->node(id));
}

// Ids in slot order, which is the order of insertion. The fingerprint, the order in which nodes
// are built and the layout made by `assemble` all follow this order.
std::vector<NodeId> GraphBuilder::keys() const {
    std::vector<NodeId> out;
    out.reserve(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].node) out.push_back(NodeId{static_cast<std::uint32_t>(i), slots_[i].version});
    return out;
}

GraphError error_at_node(std::string message, std::string_view node_name) {
    return GraphError(std::move(message), err::split_node_path(node_name));
}

// Places the pin on the input side in every case; `at_pin` below takes the side as an argument.
GraphError pin_path_entry_new(std::string message, std::string_view node_id, std::string_view pin) {
    return GraphError(std::move(message), err::node_path_with_pin(node_id, err::PinDirection::In, pin));
}

namespace {

GraphError at_pin(std::string message, std::string_view node, err::PinDirection dir, std::string_view pin) {
    return GraphError(std::move(message), err::node_path_with_pin(node, dir, pin));
}

// One segment of a node id: empty, or made of A-Z, a-z, 0-9, "_" and "-".
std::optional<std::string_view> node_segment_error(std::string_view segment) {
    if (segment.empty()) return tb::path_error_text(tb::PathError::Empty);
    for (const char c : segment) {
        // A byte outside ASCII fails these ranges whether char is signed or not, so a multi-byte
        // UTF-8 character is refused at its first byte.
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return tb::path_error_text(tb::PathError::InvalidChar);
    }
    return std::nullopt;
}

// Every pin of one side in declaration order, `Flow` for flow pins, into `out`.
void typed_pins(const NodeMeta& meta, bool inputs, std::vector<sig::TypedPin>& out) {
    const std::span<const PinMeta> flow = inputs ? meta.flow_inputs() : meta.flow_outputs();
    const std::span<const PinMeta> data = inputs ? meta.data_inputs() : meta.data_outputs();
    // `position` is a pin's place among both kinds of its side, so the two lists interleave again:
    // flow pins at 0 and 2 with a data pin at 1 give flow, data, flow. Positions have to be
    // distinct and below the sum of the sizes; then the old contents of a reused `out` are
    // overwritten completely.
    out.resize(flow.size() + data.size());
    for (const PinMeta& pin : flow) out[pin.position] = {DataTypeId::flow(), pin.name};
    for (const PinMeta& pin : data) out[pin.position] = {pin.type, pin.name};
}

}  // namespace

// The signature is computed on the first request for a definition's address and reused afterwards.
// The view of later calls is not looked at, so a cache belongs to one registry view, and the
// definitions must stay where they are while it is in use.
const sig::Signature& SignatureCache::of(const node::NodeDefinition& definition, const registry::Registry& view) {
    auto [it, fresh] = signatures_.try_emplace(&definition);
    if (fresh) it->second = definition.signature(view);
    return it->second;
}

// Remembers the combinations of definition and pin types that passed, so a graph with many like
// nodes resolves their wildcards once. Failures are not stored: they are resolved again, which
// yields the error for the caller. Pin names are not part of the key, so nodes that differ in
// names alone share an entry.
std::expected<void, sig::SignatureError> SignatureCache::check(const node::NodeDefinition& definition,
                                                               const registry::Registry& view,
                                                               std::span<const sig::TypedPin> inputs,
                                                               std::span<const sig::TypedPin> outputs) {
    // The hash merely narrows the search. Two combinations may share one, so `same` compares the
    // definition and the type words before an entry counts as a match.
    std::uint64_t hash = std::hash<const void*>{}(&definition) ^ (inputs.size() * 0x9E3779B97F4A7C15u);
    for (const auto* side : {&inputs, &outputs}) {
        for (const sig::TypedPin& pin : *side) hash = (hash ^ pin.type.word()) * 0x100000001B3u;
    }
    const auto same = [&](const Passed& p) {
        if (p.definition != &definition || p.types.size() != 1 + inputs.size() + outputs.size()) return false;
        // The number of inputs leads the list because the types follow without a divider: inputs
        // (A, B) with no outputs are stored as 2, A, B, and input A with output B as 1, A, B.
        // Without it the two would compare equal.
        if (p.types[0] != inputs.size()) return false;
        std::size_t i = 1;
        for (const auto* side : {&inputs, &outputs}) {
            for (const sig::TypedPin& pin : *side) {
                if (p.types[i++] != pin.type.word()) return false;
            }
        }
        return true;
    };
    const auto [first, last] = passed_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        if (same(it->second)) return {};
    }
    // What matters here is whether the wildcards can be resolved; the resolved types themselves
    // are not kept.
    auto checked = view.resolve_wildcards(of(definition, view), inputs, outputs);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Bounds the memory of the cache. Once it is full, new combinations are still checked
    // correctly but are resolved each time they come up.
    if (passed_.size() < passed_limit) {
        Passed p{&definition, {}};
        p.types.reserve(1 + inputs.size() + outputs.size());
        p.types.push_back(inputs.size());
        for (const auto* side : {&inputs, &outputs}) {
            for (const sig::TypedPin& pin : *side) p.types.push_back(pin.type.word());
        }
        passed_.emplace(hash, std::move(p));
    }
    return {};
}

// For adding a single node: the signature cache lives for this one call, so nothing carries over
// to the next. A loader of many nodes does better with the overload that takes a cache.
std::expected<void, GraphError> create_node(GraphBuilder& builder, const registry::Registry& view,
                                            std::string_view node_id, std::string_view type_name,
                                            std::vector<DocPin> inputs, std::vector<DocPin> outputs) {
    std::vector<sig::TypedPin> in_pins;
    std::vector<sig::TypedPin> out_pins;
    in_pins.reserve(inputs.size());
    out_pins.reserve(outputs.size());
    for (const DocPin& p : inputs) in_pins.push_back({p.type, p.name});
    for (const DocPin& p : outputs) out_pins.push_back({p.type, p.name});
    SignatureCache signatures;
    auto created = create_node(builder, view, signatures, node_id, type_name, in_pins, out_pins);
    if (!created) return std::unexpected(std::move(created.error()));
    return {};
}

// Checks the type, the name's segments, the name's uniqueness and the signature, in that order,
// and reports the first that fails. Nothing is added to the builder before the last check has
// passed, so a refused node leaves no half-made entry behind.
std::expected<NodeId, GraphError> create_node(GraphBuilder& builder, const registry::Registry& view,
                                              SignatureCache& signatures, std::string_view node_id,
                                              std::string_view type_name, std::span<const sig::TypedPin> inputs,
                                              std::span<const sig::TypedPin> outputs) {
    const node::NodeDefinition* definition = view.get_node(type_name);
    if (definition == nullptr)
        return std::unexpected(error_at_node(fmt::format("unknown node type: {}", type_name), node_id));

    std::size_t start = 0;
    // Walks the segments between "::" separators: "a::b" is checked as "a", then "b". An empty id
    // is one empty segment and "a::" ends in one, so both are refused. A single colon does not
    // separate, and "a:b" fails on its character.
    for (;;) {
        const std::size_t sep = node_id.find("::", start);
        const std::string_view segment =
            node_id.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        // The error's path is the faulty segment alone, not the whole node id.
        if (auto bad = node_segment_error(segment))
            return std::unexpected(error_at_node(fmt::format("invalid node name: {}", *bad), segment));
        if (sep == std::string_view::npos) break;
        start = sep + 2;
    }

    if (builder.names.nodes.node_key_by_name(node_id))
        return std::unexpected(error_at_node("duplicate node name", node_id));

    // A node's record has places for data inputs and flow outputs alone. Data is pulled, so a link
    // is kept at the input that reads it; flow is pushed, so it is kept at the output it leaves
    // from. Inputs (flow, A, B) with outputs (flow, C) give two input places and one outflow
    // place.
    std::size_t data_inputs = 0;
    std::size_t flow_outputs = 0;
    for (const sig::TypedPin& p : inputs) data_inputs += p.type.is_flow() ? 0 : 1;
    for (const sig::TypedPin& p : outputs) flow_outputs += p.type.is_flow() ? 1 : 0;

    auto checked = signatures.check(*definition, view, inputs, outputs);
    if (!checked)
        return std::unexpected(error_at_node(
            fmt::format("invalid signature for {}: {}", type_name, checked.error().message()), node_id));

    BuilderNode node;
    // Later code indexes these lists by the pin indices of `NodeMeta` without a bounds check, so
    // their sizes must agree with the pins assigned to the metadata below.
    node.inputs.resize(data_inputs);
    node.outflows.resize(flow_outputs);
    node.type_id = definition->type_id();
    node.kind = definition->kind();
    const NodeId key = builder.insert(std::move(node));

    // The metadata goes in under the key that the insert returned. `found_node` stops the program
    // for an id that has one half without the other.
    NodeMeta meta;
    meta.assign_pins(inputs, outputs);
    meta.type_name = builder.names.nodes.type_name(type_name);
    meta.type_id = definition->type_id();
    builder.names.nodes.insert_name(std::string(node_id), key);
    builder.names.nodes.insert(key, std::move(meta));
    return key;
}

namespace {
// A node's id with its two halves, the metadata and the builder record. Both pointers lead into
// the builder's tables and are meant for use within one call, before another node is added.
struct Found {
    NodeId id;
    NodeMeta* meta;
    BuilderNode* node;
};
// For ids that the builder has handed out, where a missing half is a programming error.
// `find_node` is the counterpart for names, where an unknown name is an ordinary error of the
// graph being described.
Found found_node(GraphBuilder& builder, NodeId id) {
    NodeMeta* meta = builder.names.nodes.get_mut(id);
    BuilderNode* node = builder.node_mut(id);
    if (meta == nullptr || node == nullptr) support::fatal("node without its metadata or builder record");
    return Found{id, meta, node};
}
std::expected<Found, GraphError> find_node(GraphBuilder& builder, std::string_view name) {
    const std::optional<NodeId> id = builder.names.nodes.node_key_by_name(name);
    if (!id) return std::unexpected(error_at_node("unknown node", name));
    return found_node(builder, *id);
}

// Second half of `connect_pins`, shared by its two overloads. `in` must hold an index: the callers
// have already reported an unknown target pin. The types must be identical, as no conversion is
// made. The link is written into the target's input and replaces whatever link or constant was
// there.
std::expected<void, GraphError> connect_found(const registry::Registry& view, const Found& t, std::string_view target,
                                              std::string_view target_pin, const std::optional<std::size_t>& in,
                                              const Found& s, std::string_view source, std::string_view source_pin) {
    const std::optional<std::size_t> out = s.meta->data_output_index(source_pin);
    if (!out) return std::unexpected(at_pin("unknown pin", source, err::PinDirection::Out, source_pin));
    const DataTypeId target_type = t.meta->data_inputs()[*in].type;
    const DataTypeId source_type = s.meta->data_outputs()[*out].type;
    // The text puts the source first, so an A output linked to a B input reads "A != B", while the
    // path names the target's pin.
    if (source_type != target_type) {
        return std::unexpected(pin_path_entry_new(fmt::format("type mismatch: {} != {}",
                                                              view.type_display_name(source_type),
                                                              view.type_display_name(target_type)),
                                                  target, target_pin));
    }
    // A linked input has no literal of its own, so the JSON value that `set_constant_input` may
    // have left in the metadata is dropped.
    t.meta->set_input_value(*in, nullptr);
    t.node->inputs[*in] = InputRef::link(s.id, *out);
    return {};
}

// Second half of `connect_flow`; `k` must hold an index, which the callers have checked. A flow
// output has one place, so connecting it again replaces its target, while several outputs may lead
// to the same flow input.
std::expected<void, GraphError> flow_found(const Found& s, const std::optional<std::size_t>& k, const Found& t,
                                           std::string_view target, std::string_view target_pin) {
    const std::optional<std::size_t> j = t.meta->flow_input_index(target_pin);
    if (!j) return std::unexpected(at_pin("unknown pin", target, err::PinDirection::In, target_pin));
    s.node->outflows[*k] = Outflow{t.id, *j};
    return {};
}
}  // namespace

// Looks things up in the order target node, target pin, source node, source pin, and compares the
// types last. With several mistakes in one link, this order decides which is reported.
std::expected<void, GraphError> connect_pins(GraphBuilder& builder, const registry::Registry& view,
                                             std::string_view target, std::string_view target_pin,
                                             std::string_view source, std::string_view source_pin) {
    auto t = find_node(builder, target);
    if (!t) return std::unexpected(std::move(t.error()));
    const std::optional<std::size_t> in = t->meta->data_input_index(target_pin);
    if (!in) return std::unexpected(at_pin("unknown pin", target, err::PinDirection::In, target_pin));
    auto s = find_node(builder, source);
    if (!s) return std::unexpected(std::move(s.error()));
    return connect_found(view, *t, target, target_pin, in, *s, source, source_pin);
}

// Spares the lookups by name for a caller that kept the ids. The names serve the error paths alone
// and are not checked against the ids; an id without a node stops the program.
std::expected<void, GraphError> connect_pins(GraphBuilder& builder, const registry::Registry& view, NodeId target_id,
                                             std::string_view target, std::string_view target_pin, NodeId source_id,
                                             std::string_view source, std::string_view source_pin) {
    const Found t = found_node(builder, target_id);
    const std::optional<std::size_t> in = t.meta->data_input_index(target_pin);
    if (!in) return std::unexpected(at_pin("unknown pin", target, err::PinDirection::In, target_pin));
    return connect_found(view, t, target, target_pin, in, found_node(builder, source_id), source, source_pin);
}

// Starts from the source, unlike `connect_pins`, because a flow connection is stored there: an
// unknown source node or pin is reported before an unknown target.
std::expected<void, GraphError> connect_flow(GraphBuilder& builder, std::string_view source,
                                             std::string_view source_pin, std::string_view target,
                                             std::string_view target_pin) {
    auto s = find_node(builder, source);
    if (!s) return std::unexpected(std::move(s.error()));
    const std::optional<std::size_t> k = s->meta->flow_output_index(source_pin);
    if (!k) return std::unexpected(at_pin("unknown pin", source, err::PinDirection::Out, source_pin));
    auto t = find_node(builder, target);
    if (!t) return std::unexpected(std::move(t.error()));
    return flow_found(*s, k, *t, target, target_pin);
}

std::expected<void, GraphError> connect_flow(GraphBuilder& builder, NodeId source_id, std::string_view source,
                                             std::string_view source_pin, NodeId target_id, std::string_view target,
                                             std::string_view target_pin) {
    const Found s = found_node(builder, source_id);
    const std::optional<std::size_t> k = s.meta->flow_output_index(source_pin);
    if (!k) return std::unexpected(at_pin("unknown pin", source, err::PinDirection::Out, source_pin));
    return flow_found(s, k, found_node(builder, target_id), target, target_pin);
}

// Takes the value over for a single pin. It passes no cache, since no other pin can refer to this
// freshly made object.
std::expected<void, GraphError> set_constant_input(GraphBuilder& builder, const registry::Registry& view,
                                                   std::string_view node_id, std::string_view pin,
                                                   boost::json::value value) {
    return set_constant_input(builder, view, node_id, pin, std::make_shared<const boost::json::value>(std::move(value)),
                              nullptr);
}

std::expected<void, GraphError> set_constant_input(GraphBuilder& builder, const registry::Registry& view,
                                                   std::string_view node_id, std::string_view pin,
                                                   std::shared_ptr<const boost::json::value> shared,
                                                   ConstantCache* cache) {
    auto n = find_node(builder, node_id);
    if (!n) return std::unexpected(std::move(n.error()));
    return set_constant_input(builder, view, n->id, node_id, pin, std::move(shared), cache);
}

// Converts the JSON value to the pin's type and stores the result as the input's constant. With a
// cache, pins of the same type that share one JSON object also share one converted value.
std::expected<void, GraphError> set_constant_input(GraphBuilder& builder, const registry::Registry& view, NodeId id,
                                                   std::string_view node_id, std::string_view pin,
                                                   std::shared_ptr<const boost::json::value> shared,
                                                   ConstantCache* cache) {
    const Found node = found_node(builder, id);
    const Found* n = &node;
    const std::optional<std::size_t> i = n->meta->data_input_index(pin);
    if (!i) return std::unexpected(at_pin("unknown pin", node_id, err::PinDirection::In, pin));
    const DataTypeId type = n->meta->data_inputs()[*i].type;
    const boost::json::value& value = *shared;

    // The key is the object's address, not its contents, so equal values in different objects are
    // converted separately. The type belongs to it because one object may feed pins of different
    // types. The JSON objects must stay alive while the cache is used, or a new object at an old
    // address would find the wrong constant.
    const ConstantCache::key_type key{&value, type.word()};
    if (cache != nullptr) {
        if (auto found = cache->find(key); found != cache->end()) {
            n->meta->set_input_value(*i, std::move(shared));
            n->node->inputs[*i] = InputRef::constant_value(found->second);
            return {};
        }
    }
    support::Result<core::Value> result = registry::read_constant(view, type, value);
    // The literal is recorded whether or not it could be converted; the input itself changes only
    // after a success. This has to follow the conversion, which reads the object through a
    // reference that `shared` keeps valid.
    n->meta->set_input_value(*i, std::move(shared));
    if (!result) return std::unexpected(at_pin(result.error().message(), node_id, err::PinDirection::In, pin));
    // The cache takes its copy before the move below gives the value away. A copy of a heap value
    // shares its block, so the cached constant and the input refer to the same object.
    if (cache != nullptr) cache->emplace(key, *result);
    n->node->inputs[*i] = InputRef::constant_value(std::move(*result));
    return {};
}

// True as soon as one node is of a kind other than `Regular`; a builder without nodes gives false.
bool graph_is_macro(const GraphBuilder& builder) {
    for (NodeId id : builder.keys())
        if (builder.node(id)->kind != node::NodeKind::Regular) return true;
    return false;
}

// Hashes what the graph computes with: ids, node types, links, constants and flow connections.
// Node and pin names are left out. Ids follow the order of insertion, so the same nodes added in
// another order give another fingerprint. List sizes and kinds are written ahead of their
// contents, so that neighbouring fields cannot run into each other.
std::uint64_t graph_fingerprint(const GraphBuilder& builder) {
    SipHasher13 h;
    for (NodeId id : builder.keys()) {
        const BuilderNode& n = *builder.node(id);
        h.write_u64(id.word());
        h.write_u64(n.type_id.lo);
        h.write_u64(n.inputs.size());
        for (const InputRef& in : n.inputs) {
            h.write_u64(static_cast<std::uint64_t>(in.kind));
            if (in.kind == InputRef::Kind::Link) {
                h.write_u64(in.source.word());
                h.write_u64(in.source_output);
            } else if (in.kind == InputRef::Kind::Constant) {
                // A constant for which there is no reflected hash counts as 0, so its presence
                // shows in the fingerprint but its value does not.
                h.write_u64(core::reflect_hash(in.constant.ref()).value_or(0));
            }
        }
        h.write_u64(n.outflows.size());
        for (const Outflow& o : n.outflows) {
            const bool connected = !o.target.is_null();
            // The flag keeps the place of an unconnected output: a target on the first of two
            // outputs hashes differently from the same target on the second.
            h.write_u64(connected ? 1 : 0);
            if (connected) {
                h.write_u64(o.target.word());
                h.write_u64(o.pin);
            }
        }
    }
    return h.finish();
}

// ---- build_graph ----

namespace {

// Lets a finished graph ask the registry about types through the `RegistryLink` interface, by way
// of the handle it was built with.
class HandleLink final : public RegistryLink {
public:
    explicit HandleLink(registry::RegistryHandle handle) : handle_(std::move(handle)) {}

    class ReadAccess final : public Access {
    public:
        explicit ReadAccess(registry::RegistryReadGuard guard) : guard_(std::move(guard)) {}
        std::optional<DataTypeId> data_type_of(const core::TypeInfo& type) const override {
            return guard_->data_type_of(&type);
        }
        std::string type_display_name(DataTypeId type) const override { return guard_->type_display_name(type); }

    private:
        registry::RegistryReadGuard guard_;
    };

    // The returned access owns the read guard, so the registry stays locked for reading until it
    // is destroyed; hold it briefly. Null means that the lock could not be taken, which callers
    // have to test for.
    std::unique_ptr<const Access> read() const override {
        auto guard = handle_->read();
        if (!guard) return nullptr;
        return std::make_unique<ReadAccess>(std::move(*guard));
    }
    std::uint64_t generation() const override { return handle_->writes(); }
    bool poisoned() const override { return handle_->poisoned(); }

private:
    registry::RegistryHandle handle_;
};

// A build that still has to be awaited, with the node whose slot its executor will fill.
struct Deferred {
    NodeId node;
    node::DeferredBuild build;
};

// Everything between the registry-locked part of the build and the assembly of the graph.
struct Prepared {
    // Still needed after the executors are made: `assemble` takes the inputs, outflows and names
    // out of it.
    GraphBuilder builder;
    std::shared_ptr<GraphResources> resources;
    std::uint64_t run_tag = 0;
    std::uint64_t fingerprint = 0;
    // The graph's node slots, by slot index: each built node's executor is taken into its slot
    // as it is made, and the assembly fills in the rest.
    std::vector<NodeSlot> slots;
    // The slots of these nodes have no executor until `apply_deferred` has run.
    std::vector<Deferred> deferred;
};

// A node's executor, taken into its slot; an executor that is not ready is a programming error.
void take_executor(NodeSlot& slot, node::NodeExecutor& executor) {
    switch (executor.kind()) {
        case node::NodeExecutor::Kind::EventEntry: slot.kind = NodeSlotKind::EventEntry; break;
        case node::NodeExecutor::Kind::FunctionEntry: slot.kind = NodeSlotKind::FunctionEntry; break;
        case node::NodeExecutor::Kind::Sync:
            slot.kind = NodeSlotKind::Sync;
            slot.sync_owner = executor.sync_closure();
            // `sync` and `fast` come from the closure that `sync_owner` holds, so they have to be
            // replaced together with it.
            slot.sync = slot.sync_owner.get();
            slot.fast = slot.sync->fast_kernel();
            break;
        case node::NodeExecutor::Kind::Async:
            slot.kind = NodeSlotKind::Async;
            slot.async = executor.async_closure();
            break;
        default:
            // Failed and deferred executors end here; `prepare` and `apply_deferred` sort them out
            // before they call this.
            support::fatal("executor is not ready");
    }
    slot.memory_slots = std::move(executor.memory());
}

// The part before the last separator: "a::b::c" gives "a::b", and a plain "c" has no scope. The
// result is a view into `name`.
std::optional<std::string_view> scope_of(std::string_view name) {
    const std::size_t sep = name.rfind("::");
    if (sep == std::string_view::npos) return std::nullopt;
    return name.substr(0, sep);
}

// Does the part of the build that needs the registry: runs the graph initializers, fills unset
// inputs with defaults and builds each node's executor. The read guard is held until this returns,
// so deferred builds are just collected here and run later without the lock. The first failure
// abandons the whole graph.
std::expected<Prepared, GraphError> prepare(GraphBuilder builder, std::shared_ptr<GraphResources> resources,
                                            std::uint64_t run_tag, std::uint64_t channel_key) {
    Prepared p{std::move(builder), std::move(resources), run_tag, 0, {}, {}};
    // Taken before the defaults are filled in, so an input left unset is hashed as unset and not
    // by its default value.
    p.fingerprint = graph_fingerprint(p.builder);
    if (!p.resources) p.resources = GraphResources::make();

    auto guard = p.builder.registry->read();
    if (!guard) return std::unexpected(GraphError(std::string(registry::registry_lock_poisoned_text)));
    const registry::Registry& view = **guard;

    // Runs on each build and ahead of the nodes, which receive the same resources in their build
    // context. When a caller passes resources that served an earlier build, the initializers meet
    // them again.
    for (const registry::GraphInitializer& init : view.graph_initializers()) init(*p.resources);

    const std::vector<NodeId> keys = p.builder.keys();
    const NodeMetaTable& metas = p.builder.names.nodes;

    // A pass of its own before any node is built: from here on an input is either a link or a
    // constant. The build context shows a node the constant's address or null, so an input still
    // unset would look like a linked one.
    for (NodeId id : keys) {
        BuilderNode& n = *p.builder.node_mut(id);
        const NodeMeta* meta = metas.get(id);
        if (meta == nullptr) support::fatal("node without pin metadata");
        for (std::size_t i = 0; i < n.inputs.size(); ++i) {
            if (n.inputs[i].kind != InputRef::Kind::Unset) continue;
            auto value = registry::default_value(view, meta->data_inputs()[i].type);
            if (!value) {
                return std::unexpected(
                    at_pin("unable to get default value", metas.node_name_of(id).value_or("<unknown>"),
                           err::PinDirection::In, meta->data_inputs()[i].name));
            }
            n.inputs[i] = InputRef::constant_value(std::move(*value));
        }
    }

    // Sized like the builder's own slots, so that `id.index` finds the same node in both.
    p.slots.resize(p.builder.slot_count());
    // One node's build context at a time, in buffers that every node reuses.
    SignatureCache signatures;
    std::vector<std::string_view> flow_inputs;
    std::vector<std::string_view> flow_outputs;
    std::vector<node::BuildInput> inputs;
    std::vector<node::BuildOutput> outputs;
    std::vector<sig::TypedPin> in_pins;
    std::vector<sig::TypedPin> out_pins;
    for (NodeId id : keys) {
        const BuilderNode& n = *p.builder.node(id);
        const std::optional<std::string_view> name = metas.node_name_of(id);
        if (!name) support::fatal("node without a name");
        const NodeMeta& meta = *metas.get(id);
        const node::NodeDefinition* definition = view.get_node(meta.type_name);
        if (definition == nullptr)
            return std::unexpected(error_at_node(fmt::format("unknown node type: {}", meta.type_name), *name));

        flow_inputs.clear();
        flow_outputs.clear();
        for (const PinMeta& pin : meta.flow_inputs()) flow_inputs.push_back(pin.name);
        for (const PinMeta& pin : meta.flow_outputs()) flow_outputs.push_back(pin.name);
        inputs.clear();
        for (std::size_t i = 0; i < meta.data_inputs().size(); ++i) {
            const InputRef& ref = n.inputs[i];
            // The constant is lent, not copied: the pointer leads into the builder, and `assemble`
            // later moves the inputs away.
            inputs.push_back(node::BuildInput{meta.data_inputs()[i].type, meta.data_inputs()[i].name,
                                              ref.kind == InputRef::Kind::Constant ? &ref.constant : nullptr});
        }
        outputs.clear();
        for (const DataOutputMeta& o : meta.data_outputs()) outputs.push_back(node::BuildOutput{o.type, o.name});

        // A signature may leave a type open, but a node is built for concrete types, so a wildcard
        // still present on one of its pins is an error here.
        for (const node::BuildInput& in : inputs)
            if (in.type.is_wildcard())
                return std::unexpected(at_pin("unresolved wildcard input type", *name, err::PinDirection::In, in.name));
        for (const node::BuildOutput& out : outputs)
            if (out.type.is_wildcard())
                return std::unexpected(
                    at_pin("unresolved wildcard output type", *name, err::PinDirection::Out, out.name));

        {
            // The registry may have been written to since `create_node` checked this node, so the
            // check is repeated against the view that the build uses. The cache shared by the loop
            // keeps this cheap for nodes of the same shape.
            typed_pins(meta, true, in_pins);
            typed_pins(meta, false, out_pins);
            auto checked = signatures.check(*definition, view, in_pins, out_pins);
            if (!checked)
                return std::unexpected(error_at_node(
                    fmt::format("invalid signature for {}: {}", meta.type_name, checked.error().message()), *name));
        }

        // The lists lie in buffers that the next node overwrites, and `view` holds only as long as
        // the guard. A build that continues later has to keep its own copies of what it needs from
        // them.
        const node::BuildContext ctx{
            .flow_inputs = flow_inputs,
            .inputs = inputs,
            .flow_outputs = flow_outputs,
            .outputs = outputs,
            .node = id,
            .name = *name,
            .registry = view,
            .registry_handle = p.builder.registry,
            .resources = p.resources,
            .run_tag = run_tag,
            .scope = scope_of(*name),
            .channel_key = channel_key,
        };
        node::NodeExecutor executor = definition->build(ctx);
        switch (executor.kind()) {
            case node::NodeExecutor::Kind::Failed:
                return std::unexpected(
                    error_at_node(fmt::format("failed to build node: {}", executor.error().message()), *name));
            case node::NodeExecutor::Kind::Deferred:
                // The slot stays without an executor for now; the id kept here leads the result
                // back to it.
                p.deferred.push_back(Deferred{id, executor.take_deferred()});
                break;
            default:
                take_executor(p.slots[id.index], executor);
                break;
        }
    }
    return p;
}

// Stores the results of the deferred builds; the first failure (in result order) wins.
std::expected<void, GraphError> apply_deferred(Prepared& p, std::vector<std::pair<NodeId, node::NodeExecutor>>& done) {
    for (auto& [id, executor] : done) {
        // A deferred build has to end in a ready executor. One that yields another deferred build
        // is reported as a failure and not run again, and it gets a fixed text because it carries
        // no error to quote.
        if (!executor.is_ready()) {
            const std::string_view name = p.builder.names.nodes.node_name_of(id).value_or("<unknown>");
            const std::string message = executor.kind() == node::NodeExecutor::Kind::Deferred
                                            ? "deferred build yielded a deferred build"
                                            : executor.error().message();
            return std::unexpected(error_at_node(fmt::format("failed to build node: {}", message), name));
        }
        // Results arrive in the order in which the builds finished; the id puts each into its own
        // slot regardless.
        take_executor(p.slots[id.index], executor);
    }
    return {};
}

// Rethrowing is how the exception's text can be reached from the pointer. `e` must not be null, so
// the completion handler calls this only when there is an exception.
node::NodeExecutor failed_by_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return node::NodeExecutor::failed(std::string(x.what()));
    } catch (...) {
        return node::NodeExecutor::failed(std::string("unknown error"));
    }
}

// Results of deferred builds spawned on one executor, gathered as they finish.
struct Join {
    // Guards `done` and `remaining`, since the handlers may run on several threads when the
    // executor has them.
    std::mutex mutex;
    std::vector<std::pair<NodeId, node::NodeExecutor>> done;
    std::size_t remaining = 0;
    support::async::Notify all_done;
};

// Starts the builds on `ex` and returns without waiting. The list must not be empty: the
// notification comes from the last handler, and with no handlers a waiter would wait forever. The
// handlers share ownership of `join`, so it outlives a waiter that goes away early.
template <class Executor>
void spawn_all(const Executor& ex, std::vector<Deferred>& deferred, const std::shared_ptr<Join>& join) {
    // Set to the full number before the first spawn, when no handler exists that could race with
    // it. Counting up while spawning would let a build that finishes at once bring the count to 0
    // with others still to start.
    join->remaining = deferred.size();
    for (Deferred& d : deferred) {
        boost::asio::co_spawn(ex, std::move(d.build).take(),
                              [join, id = d.node](std::exception_ptr e, node::NodeExecutor executor) {
                                  // The result is stored and the count lowered under one lock, so
                                  // whoever sees 0 under the lock also finds the complete list.
                                  // When `e` is set, the `executor` argument is not looked at.
                                  std::lock_guard lock(join->mutex);
                                  join->done.emplace_back(id, e ? failed_by_exception(e) : std::move(executor));
                                  if (--join->remaining == 0) join->all_done.notify_one();
                              });
    }
    deferred.clear();
}

// A node on a cycle of data links between pure nodes, if there is one. Such a cycle can
// never be evaluated: each node would wait for the other. A walk with an explicit stack,
// since a chain of pure nodes may be as deep as the graph is large.
std::optional<NodeId> pure_cycle(const Graph& g) {
    // `on_path` marks the nodes of the chain being followed, `done` those whose inputs have been
    // followed to the end. Meeting the first means a cycle; meeting the second is a shared source.
    // If D reads B and C, and both read A, then A is already done when C reaches it.
    enum : std::uint8_t { unseen, on_path, done };
    std::vector<std::uint8_t> mark(g.nodes.size(), unseen);
    struct Frame {
        std::uint32_t node;
        std::uint32_t next_input;
    };
    std::vector<Frame> path;
    for (std::uint32_t root = 0; root < g.nodes.size(); ++root) {
        if (!g.nodes[root].pure || mark[root] != unseen) continue;
        mark[root] = on_path;
        path.push_back({root, 0});
        while (!path.empty()) {
            Frame& f = path.back();
            const NodeSlot& slot = g.nodes[f.node];
            // The node's inputs are used up without leading back to the path, so no cycle runs
            // through it and it need not be walked again.
            if (f.next_input == slot.inputs_count) {
                mark[f.node] = done;
                path.pop_back();
                continue;
            }
            // The position advances before anything is pushed, so the walk resumes at the next
            // input when it returns to this frame. The push below may move the frames, and `f`
            // must not be used after it.
            const InputRef& in = g.inputs[slot.inputs_begin + f.next_input++];
            // The walk stops at constants and at nodes that are not pure: their outputs are stored
            // values, which can be read without evaluating the node again.
            if (in.kind != InputRef::Kind::Link || !in.source_pure) continue;
            const std::uint32_t source = in.source.index;
            // If A reads B and B reads A, the walk from A puts B on the path, finds A still on it
            // and returns A. A node that reads its own output is found at its first step.
            if (mark[source] == on_path) return in.source;
            if (mark[source] == unseen) {
                mark[source] = on_path;
                path.push_back({source, 0});
            }
        }
    }
    return std::nullopt;
}

// Consumes the prepared build. It lays the nodes out in shared arrays, resolves links to value
// positions, decides between function and event graph, and finally compiles the program. The steps
// build on each other: links need the positions of their sources, and the cycle check needs the
// resolved links.
std::expected<Graph, GraphError> assemble(Prepared p) {
    Graph g;
    const std::vector<NodeId> keys = p.builder.keys();
    g.nodes = std::move(p.slots);
    std::size_t input_total = 0;
    std::size_t outflow_total = 0;
    for (NodeId id : keys) {
        input_total += p.builder.node(id)->inputs.size();
        outflow_total += p.builder.node(id)->outflows.size();
    }
    g.inputs.reserve(input_total);
    g.outflows.reserve(outflow_total);
    std::vector<NodeId> event_entries;
    std::vector<NodeId> function_entries;
    std::vector<NodeId> returns;
    std::size_t async_count = 0;
    std::uint64_t value_count = 0;
    std::uint32_t next_memory = 0;
    std::unordered_map<std::string, MemoryKey>& memory_names = p.builder.names.memory_names;
    // Keys count up from index 0, with version 1.
    auto new_memory_key = [&next_memory] {
        if (next_memory >= 0xFFFFFFFEu) support::fatal("too many memory slots in one graph");
        return MemoryKey{next_memory++, 1};
    };

    for (NodeId id : keys) {
        BuilderNode& n = *p.builder.node_mut(id);
        const NodeMeta& meta = *p.builder.names.nodes.get(id);
        NodeSlot& slot = g.nodes[id.index];
        switch (slot.kind) {
            case NodeSlotKind::EventEntry: event_entries.push_back(id); break;
            case NodeSlotKind::FunctionEntry: function_entries.push_back(id); break;
            case NodeSlotKind::Sync: break;
            case NodeSlotKind::Async: ++async_count; break;
            default: support::fatal("executor is not ready");
        }
        // Return nodes are recognised by their type id, since their executors have no kind of
        // their own.
        if (n.type_id == node::function_return_type_id()) returns.push_back(id);

        // A declaration without a name gets a key of its own; equal names share one, also across
        // nodes. Starting from no known names, a node declaring "x" and an unnamed slot, then a
        // node declaring "x", give the keys 0, 1, 0: the first node has the range from 0 with two
        // entries, the second the range from 2 with one.
        slot.memory_begin = static_cast<std::uint32_t>(g.memory_keys.size());
        for (const std::optional<std::string>& decl : slot.memory_slots) {
            if (!decl) {
                g.memory_keys.push_back(new_memory_key());
                continue;
            }
            auto it = memory_names.find(*decl);
            if (it == memory_names.end()) it = memory_names.emplace(*decl, new_memory_key()).first;
            g.memory_keys.push_back(it->second);
        }
        slot.memory_count = static_cast<std::uint32_t>(g.memory_keys.size() - slot.memory_begin);

        // Pure means synchronous and without flow pins: no flow can reach such a node, so it is
        // evaluated when something reads it.
        slot.pure = slot.kind == NodeSlotKind::Sync && meta.flow_inputs().empty() && meta.flow_outputs().empty();
        slot.output_count = meta.data_outputs().size();
        // Nodes that are not pure get consecutive places for their outputs in the run's values; a
        // pure node gets none. With two outputs, a pure node, then three outputs, the bases are 0,
        // none and 2, and `value_count` ends at 5.
        if (slot.pure) {
            slot.output_base = no_output_base;
        } else {
            slot.output_base = value_count;
            value_count += slot.output_count;
        }
        slot.inputs_begin = static_cast<std::uint32_t>(g.inputs.size());
        for (InputRef& in : n.inputs) g.inputs.push_back(std::move(in));
        slot.inputs_count = static_cast<std::uint32_t>(g.inputs.size() - slot.inputs_begin);
        slot.outflows_begin = static_cast<std::uint32_t>(g.outflows.size());
        g.outflows.insert(g.outflows.end(), n.outflows.begin(), n.outflows.end());
        slot.outflows_count = static_cast<std::uint32_t>(g.outflows.size() - slot.outflows_begin);
        slot.version = id.version;
        // what the graph took of the node is given back now, not with the whole builder
        n.inputs = {};
        n.outflows = {};
    }

    // Lower the links now that every node has its place.
    for (InputRef& in : g.inputs) {
        if (in.kind != InputRef::Kind::Link) continue;
        // The pins were checked when the link was made, so a miss here is a programming error and
        // not a mistake in the described graph.
        const NodeSlot* source = g.node(in.source);
        if (source == nullptr || in.source_output >= source->output_count)
            support::fatal("link from a node that is not in the graph");
        in.source_pure = source->pure;
        // A source based at 2 has its output 1 at slot 3. For a pure source the 0 is a filler:
        // `source_pure` has to be tested before `slot` is used.
        in.slot = source->pure ? 0 : source->output_base + in.source_output;
    }

    // The number of function entries decides the kind: one makes a function, none an event graph,
    // more are refused. A function's parameters are the data outputs of its entry node and its
    // results the data inputs of its return nodes.
    if (function_entries.size() == 1) {
        FunctionKind f;
        f.entry = function_entries.front();
        for (const DataOutputMeta& o : p.builder.names.nodes.get(f.entry)->data_outputs())
            f.input_types.push_back(o.type);
        // The first return node sets the result types, and the others must match it in number,
        // type and order. A function without a return node is accepted and has no results.
        if (!returns.empty()) {
            const NodeMeta& first = *p.builder.names.nodes.get(returns.front());
            for (const DataInputMeta& in : first.data_inputs()) f.output_types.push_back(in.type);
            for (std::size_t r = 1; r < returns.size(); ++r) {
                const NodeMeta& other = *p.builder.names.nodes.get(returns[r]);
                if (other.data_inputs().size() != first.data_inputs().size())
                    return std::unexpected(GraphError("function exit nodes must have the same number of inputs"));
                for (std::size_t i = 0; i < other.data_inputs().size(); ++i)
                    if (other.data_inputs()[i].type != first.data_inputs()[i].type)
                        return std::unexpected(GraphError("function exit nodes must have the same input types"));
            }
        }
        if (!event_entries.empty()) return std::unexpected(GraphError("function cannot have event nodes"));
        if (async_count != 0) return std::unexpected(GraphError("function cannot have async nodes"));
        g.kind = std::move(f);
    } else if (function_entries.size() > 1) {
        return std::unexpected(GraphError("function must have exactly one entry node"));
    } else {
        // A return node without a function entry is refused, while an event graph without any
        // event entry is accepted.
        if (!returns.empty()) return std::unexpected(GraphError("event graph cannot have function nodes"));
        g.kind = EventKind{std::move(event_entries)};
    }

    g.run = RunTemplate{p.resources, p.fingerprint, value_count, p.run_tag};
    g.registry = std::make_shared<HandleLink>(p.builder.registry);
    // The names move out of the builder here, so references to its metadata must not be used below
    // this point; the function's types were read above for that reason.
    auto names = std::make_shared<GraphNames>();
    names->nodes = std::move(p.builder.names.nodes);
    names->memory_names = std::move(p.builder.names.memory_names);
    g.meta = std::move(names);
    g.fingerprint = p.fingerprint;
    // Has to follow the resolving of links, since the walk relies on `source_pure`, and the
    // setting of `meta`, from which the error takes the node's name. A graph with a cycle is not
    // compiled.
    if (const std::optional<NodeId> node = pure_cycle(g))
        return std::unexpected(error_at_node("data links form a cycle", g.node_name(*node)));
    compile_program(g);
    return g;
}

}  // namespace

// The registry's lock is released when `prepare` returns, so it is not held while this coroutine
// is suspended on the deferred builds. The arguments are taken by value because the coroutine
// outlives the call that creates it.
boost::asio::awaitable<std::expected<Graph, GraphError>> build_graph(GraphBuilder builder,
                                                                     std::shared_ptr<GraphResources> resources,
                                                                     std::uint64_t run_tag, std::uint64_t channel_key) {
    auto prepared = prepare(std::move(builder), std::move(resources), run_tag, channel_key);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (!prepared->deferred.empty()) {
        auto join = std::make_shared<Join>();
        const boost::asio::any_io_executor executor =
            support::async::beneath_root(co_await boost::asio::this_coro::executor);
        spawn_all(executor, prepared->deferred, join);
        co_await join->all_done.notified();
        std::vector<std::pair<NodeId, node::NodeExecutor>> done;
        {
            // The last handler notifies while it still holds the mutex, so taking the lock here
            // also waits until it has finished with `join`.
            std::lock_guard lock(join->mutex);
            done = std::move(join->done);
        }
        if (auto applied = apply_deferred(*prepared, done); !applied)
            co_return std::unexpected(std::move(applied.error()));
    }
    co_return assemble(std::move(*prepared));
}

// The variant for callers that cannot await. Deferred builds run on a private context in this
// thread, and they succeed only if they can finish without waiting for anything outside it.
std::expected<Graph, GraphError> build_graph_now(GraphBuilder builder, std::shared_ptr<GraphResources> resources,
                                                 std::uint64_t run_tag, std::uint64_t channel_key) {
    auto prepared = prepare(std::move(builder), std::move(resources), run_tag, channel_key);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (!prepared->deferred.empty()) {
        std::vector<std::pair<NodeId, node::NodeExecutor>> done;
        {
            boost::asio::io_context io;
            auto join = std::make_shared<Join>();
            spawn_all(io.get_executor(), prepared->deferred, join);
            // `poll` runs the handlers that are ready and returns without blocking. A build that
            // waits on a timer, for example, leaves `remaining` above 0 and the whole build fails;
            // its unfinished coroutine is destroyed together with `io`.
            io.poll();
            std::lock_guard lock(join->mutex);
            if (join->remaining != 0) return std::unexpected(GraphError("unable to initialize async nodes"));
            done = std::move(join->done);
        }
        if (auto applied = apply_deferred(*prepared, done); !applied)
            return std::unexpected(std::move(applied.error()));
    }
    return assemble(std::move(*prepared));
}

}  // namespace exec_graph_runner::graph
