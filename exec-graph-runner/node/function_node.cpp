/*
 * Turns compiled element types into the data types and pins from which function node signatures
 * are put together. Both pin builders go through one scalar lookup, and a type that cannot be
 * resolved there ends the program instead of returning an error.
 */
#include "exec-graph-runner/node/function_node.hpp"

#include <fmt/format.h>

namespace exec_graph_runner::node::fn_detail {

using exec_graph_toolbox::registry::ContainerKind;
using exec_graph_toolbox::registry::ScalarDataTypeId;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;

namespace {

// The scalar type of an element parameter: a concrete single type, or the program stops.
ScalarDataTypeId element_scalar_or_stop(const registry::Registry& registry, const core::TypeInfo& element) {
    // Two separate stops: an unregistered type ends the program inside this call, a registered one
    // without a single scalar type in the branch below.
    const DataTypeId id = data_type_or_stop(registry, element);
    const auto scalar = id.scalar_id();
    if (!scalar) {
        support::fatal(fmt::format("called `Result::unwrap()` on an `Err` value: {}",
                                   exec_graph_toolbox::registry::type_name_error_debug(scalar.error())));
    }
    return *scalar;
}

}  // namespace

DataTypeId data_type_or_stop(const registry::Registry& registry, const core::TypeInfo& type) {
    const std::optional<DataTypeId> id = registry.data_type_of(&type);
    if (!id) support::fatal("called `Option::unwrap()` on a `None` value");
    return *id;
}

PinType list_pin(const registry::Registry& registry, const core::TypeInfo& element) {
    return PinType{PinCount::one(), PinKind::data(element_scalar_or_stop(registry, element)), false,
                   PinContainer::Array};
}

PinType rest_pin(const registry::Registry& registry, const core::TypeInfo& element, std::uint32_t default_count) {
    // The count lies in the number of pins, each holding a single value, whereas list_pin makes
    // exactly one pin holding an array.
    return PinType{PinCount::zero_or_more(default_count), PinKind::data(element_scalar_or_stop(registry, element)),
                   false, PinContainer::Single};
}

}  // namespace exec_graph_runner::node::fn_detail
