/*
 * Turns a 0.5 document into a 0.6 one by moving strings, specifications and payloads out of the
 * old form, so the input is spent afterwards. A visitor helper makes the one decision needed per
 * operation: node definitions are rebuilt pin by pin, other payloads are handed on, and a callback
 * places the result. The single-operation and whole-document functions differ only in that
 * callback, so a change to the conversion reaches both.
 */
#include "exec-graph-toolbox/versions/migrate_v0_6.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace exec_graph_toolbox::versions {

specs::PinSpec upgrade_pin_spec_v0_6(specs::v0_4::PinSpec pin) {
    using Old = specs::v0_4::PinType::Tag;
    using New = signature::CatalogPinType::Tag;
    specs::PinSpec out;
    out.label = std::move(pin.label);
    if (!pin.help_text.empty()) out.help_text = std::move(pin.help_text);
    // The two tag enums are separate types, so tags are mapped by name and not cast. There is no
    // default branch: a tag without a case would leave the new pin with the tag a fresh PinSpec
    // starts with.
    switch (pin.type.tag) {
    case Old::Flow: out.type.tag = New::Flow; break;
    case Old::Data:
        out.type.tag = New::Data;
        out.type.data = std::move(pin.type.data);
        break;
    case Old::Wildcard:
        out.type.tag = New::Wildcard;
        // The old form has no index to carry over, so two wildcard pins of one node both end at 0.
        out.type.index = 0;
        break;
    case Old::UserDefined: out.type.tag = New::UserDefined; break;
    case Old::UserDefinedOrFlow: out.type.tag = New::UserDefinedOrFlow; break;
    }
    out.container = pin.container;
    out.count = pin.count;
    out.is_const = pin.is_const;
    return out;
}

specs::NodeSpec upgrade_node_spec_v0_6(specs::v0_4::NodeSpec spec) {
    specs::NodeSpec out;
    out.type = std::move(spec.type);
    out.category = std::move(spec.category);
    out.theme = spec.theme;
    out.traits.reserve(spec.traits.size());
    for (auto& trait : spec.traits) out.traits.emplace_back(std::uint8_t{0}, std::move(trait));
    out.label = std::move(spec.label);
    out.help_text = std::move(spec.help_text);
    out.inputs.reserve(spec.inputs.size());
    for (auto& pin : spec.inputs) out.inputs.push_back(upgrade_pin_spec_v0_6(std::move(pin)));
    out.outputs.reserve(spec.outputs.size());
    for (auto& pin : spec.outputs) out.outputs.push_back(upgrade_pin_spec_v0_6(std::move(pin)));
    out.agent_types = std::move(spec.agent_types);
    out.deprecated = std::move(spec.deprecated);
    return out;
}

namespace {

// Hands the current form of an operation's payload to `take`: a node definition made anew,
// every other payload moved as it is.
template <class Take>
void migrate_payload(OperationV05&& op, Take&& take) {
    std::visit(
        [&take](auto&& payload) {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, DefineNodeV05>) {
                // The specification is moved out through the box, so the old operation must not be
                // read after this call.
                take(DefineNode{upgrade_node_spec_v0_6(std::move(*payload.spec))});
            } else {
                take(std::move(payload));
            }
        },
        std::move(op));
}

}  // namespace

Operation migrate_operation_v0_6(OperationV05 op) {
    // The callback returns nothing, so the result is kept here. The visitor calls it exactly once,
    // which is why the optional can be dereferenced below without a test.
    std::optional<Operation> out;
    migrate_payload(std::move(op), [&out]<class P>(P&& payload) {
        out.emplace(std::in_place_type<std::decay_t<P>>, std::forward<P>(payload));
    });
    return std::move(*out);
}

v0_6::GraphMetadata upgrade_metadata_v0_6(std::optional<GraphMetadata> metadata) {
    v0_6::GraphMetadata out;
    if (metadata) {
        out.type = std::move(metadata->type);
        out.category = std::move(metadata->category);
        out.label = std::move(metadata->label);
        out.help_text = std::move(metadata->help_text);
    }
    return out;
}

v0_6::JsonGraph migrate_v0_6_0(v0_5::JsonGraph graph) {
    v0_6::JsonGraph out;  // version "0.6.0"
    out.metadata = upgrade_metadata_v0_6(std::move(graph.metadata));
    out.operations.reserve(graph.operations.size());
    // each payload made into its entry in place: one move, not three
    for (auto& op : graph.operations) {
        // The type of the payload handed over picks the alternative: a DefineNodeV05 arrives here
        // already as a DefineNode.
        migrate_payload(std::move(op), [&out]<class P>(P&& payload) {
            out.operations.emplace_back(std::in_place_type<std::decay_t<P>>, std::forward<P>(payload));
        });
    }
    return out;
}

}  // namespace exec_graph_toolbox::versions
