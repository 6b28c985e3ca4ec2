/*
 * Converts enum and bitmask values to integers and back. Two class templates, one for each
 * direction, are instantiated for both value types, and Form<V> supplies whatever differs between
 * them. The signature constrains the wildcard pin to the registered trait name, build checks that
 * the type chosen by the graph has that trait, and the closure converts on each run. The marker
 * traits must be registered before a signature is asked for, because trait_name treats a missing
 * name as fatal.
 */
#include "exec-graph-runner/nodes/enum_bitmask/enum_bitmask_nodes.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/runtime_types.hpp"
#include "exec-graph-runner/registry/traits.hpp"

namespace exec_graph_runner::nodes::enum_bitmask {

namespace {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using graph::ExecContext;
using node::BitmaskValue;
using node::DataTypeId;
using node::EnumValue;
using node::NodeExecutor;
using node::Signature;

using registry::missing_trait_registration_text;

// What differs between the enum and the bitmask forms.
template <class V>
struct Form;

// The general Form has no body, so using the node templates with a value type that lacks a
// specialization fails to compile.
template <>
struct Form<EnumValue> {
    using Marker = registry::EnumMarker;
    static constexpr std::string_view expected = "expected enum";
    static constexpr std::string_view invalid = "invalid enum";
    static std::uint32_t number(const EnumValue& v) noexcept { return v.value; }
    static EnumValue make(node::VariantList list, std::uint32_t n) { return EnumValue{std::move(list), n}; }
    static node::VariantList list_of(const registry::Registry& r, DataTypeId id) {
        return registry::enum_variants_of(r, id);
    }
};

// Must offer the same member names as the enum form, since the node templates reach them only
// through Form<V>. The number here is the whole set of bits, not the number of one variant.
template <>
struct Form<BitmaskValue> {
    using Marker = registry::BitmaskMarker;
    static constexpr std::string_view expected = "expected bitmask";
    static constexpr std::string_view invalid = "invalid bitmask";
    static std::uint32_t number(const BitmaskValue& v) noexcept { return v.bits; }
    static BitmaskValue make(node::VariantList list, std::uint32_t n) { return BitmaskValue{std::move(list), n}; }
    static node::VariantList list_of(const registry::Registry& r, DataTypeId id) {
        return registry::bitmask_flags_of(r, id);
    }
};

// The wildcard pin; the signature constrains it to the form's trait.
PinType trait_pin() {
    // Wildcard 0 must match the index given to constraint() in both signatures; if only one of
    // them changed, the trait would no longer restrict this pin.
    return PinType{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Single};
}

template <class V>
const std::string& trait_name(const registry::Registry& registry) {
    const std::string* name = registry::get_trait_name<typename Form<V>::Marker>(registry);
    // The dereference below relies on support::fatal not returning.
    if (name == nullptr) support::fatal("called `Option::unwrap()` on a `None` value");
    return *name;
}

DataTypeId i64_type(const registry::Registry& registry) {
    return node::fn_detail::data_type_or_stop(registry, core::type_of<std::int64_t>());
}

// The mere presence of the marker's type data decides; its content is not looked at.
template <class V>
bool has_trait(const registry::Registry& registry, DataTypeId id) {
    return registry::get_type_data<typename Form<V>::Marker>(registry, id) != nullptr;
}

}  // namespace

template <class V>
Signature ToIntNode<V>::signature(const registry::Registry& registry) const {
    return Signature{}.input_pin(trait_pin()).output(i64_type(registry)).constraint(0, trait_name<V>(registry));
}

template <class V>
NodeExecutor ToIntNode<V>::build(const node::BuildContext& build) const {
    // The emptiness test comes first because inputs[0] does not exist on a node without inputs.
    // Both cases give the same error text.
    if (build.inputs.empty() || !has_trait<V>(build.registry, build.inputs[0].type))
        return NodeExecutor::failed(std::string(missing_trait_registration_text));
    return NodeExecutor::sync(node::make_sync([](ExecContext& ctx) -> support::Result<void> {
        auto in = ctx.input(0);
        if (!in) return std::unexpected(std::move(in.error()));
        // The build checked the pin's type, but the value that arrives is checked again: if it
        // does not hold a V, the run fails with the form's "expected" text.
        const V* value = (*in)->template get_if<V>();
        if (value == nullptr) return support::fail(std::string(Form<V>::expected));
        // Widens from an unsigned 32-bit number, so the result is never negative: with all bits
        // set it is 4294967295, not -1.
        return ctx.set_output_i64(0, static_cast<std::int64_t>(Form<V>::number(*value)));
    }));
}

template <class V>
Signature FromIntNode<V>::signature(const registry::Registry& registry) const {
    return Signature{}.input(i64_type(registry)).output_pin(trait_pin()).constraint(0, trait_name<V>(registry));
}

// The wildcard is on the output here, so the integer that arrives says nothing about the target
// type. Everything about that type is therefore taken from outputs[0] at build time.
template <class V>
NodeExecutor FromIntNode<V>::build(const node::BuildContext& build) const {
    if (build.outputs.empty() || !has_trait<V>(build.registry, build.outputs[0].type))
        return NodeExecutor::failed(std::string(missing_trait_registration_text));
    // Looked up once and kept in the closure, so the runs need no registry access. A type that has
    // the trait but yields no list fails the build with the form's "invalid" text.
    node::VariantList list = Form<V>::list_of(build.registry, build.outputs[0].type);
    if (!list) return NodeExecutor::failed(std::string(Form<V>::invalid));
    return NodeExecutor::sync(node::make_sync([list = std::move(list)](ExecContext& ctx) -> support::Result<void> {
        auto in = ctx.input_as<std::int64_t>(0);
        if (!in) return std::unexpected(std::move(in.error()));
        // The low 32 bits, unchecked: numbers that name no variant (flag) are kept.
        const auto number = static_cast<std::uint32_t>(static_cast<std::uint64_t>(**in));
        // The input -1 becomes 4294967295 and 4294967296 becomes 0, so only integers from 0 to
        // 4294967295 survive a round trip through both nodes. The list is passed on without being
        // moved, because the closure needs it again on the next activation.
        return ctx.set_output(0, core::Value::make(Form<V>::make(list, number)));
    }));
}

// The member bodies are defined in this file only, so these instantiations provide the code that
// other units link against. A new value type needs its own pair here as well as a Form.
template class ToIntNode<EnumValue>;
template class ToIntNode<BitmaskValue>;
template class FromIntNode<EnumValue>;
template class FromIntNode<BitmaskValue>;

void register_enum_bitmask_nodes(registry::Registry& registry) {
    using registry::CoreCategory;
    registry::register_node<EnumToIntNode>(registry, "enum/to_int")
        .set_label("Enum to Int")
        .set_help_text("Converts an enum variant to an integer.")
        .add_data_input_doc("Enum", "Enum variant.")
        .add_data_output_doc("Int", "Integer value.")
        .set_core_category(CoreCategory::Utilities_Operators);
    registry::register_node<EnumFromIntNode>(registry, "enum/from_int")
        .set_label("Enum from Int")
        .set_help_text("Converts an integer to an enum variant.")
        .add_data_input_doc("Int", "Integer value.")
        .add_data_output_doc("Enum", "Enum variant.")
        .set_core_category(CoreCategory::Utilities_Operators);
    registry::register_node<BitmaskToIntNode>(registry, "bitmask/to_int")
        .set_label("Bitmask to Int")
        .set_help_text("Converts a bitmask to an integer.")
        .add_data_input_doc("Bits", "Bitmask value.")
        .add_data_output_doc("Int", "Integer value.")
        .set_core_category(CoreCategory::Utilities_Operators);
    registry::register_node<BitmaskFromIntNode>(registry, "bitmask/from_int")
        .set_label("Bitmask from Int")
        .set_help_text("Converts an integer to a bitmask.")
        .add_data_input_doc("Int", "Integer value.")
        .add_data_output_doc("Bits", "Bitmask value.")
        .set_core_category(CoreCategory::Utilities_Operators);
}

}  // namespace exec_graph_runner::nodes::enum_bitmask
