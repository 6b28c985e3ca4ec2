/*
 * Routes conversion between values and JSON, and the making of defaults, to the function the
 * registry holds for a type. The three require functions turn a missing entry into an error that
 * names the type, and the other functions pass that error on before anything is converted. A
 * constant gets a second attempt when it is a string that the type's reader refuses.
 */
#include "exec-graph-runner/registry/serialize.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "exec-graph-runner/registry/register_type.hpp"
#include "support/json/integer.hpp"
#include "support/json/parse.hpp"

namespace exec_graph_runner::registry {

support::Result<const SerializeFn*> require_serializable(const SerializeFn* found, const Registry& registry,
                                                         DataTypeId type) {
    if (found != nullptr) return found;
    return support::fail(fmt::format("type {} is not serializable", registry.type_display_name(type)));
}

support::Result<const DeserializeFn*> require_deserializable(const DeserializeFn* found, const Registry& registry,
                                                             DataTypeId type) {
    if (found != nullptr) return found;
    return support::fail(fmt::format("type {} is not deserializable", registry.type_display_name(type)));
}

support::Result<const DefaultFn*> require_default(const DefaultFn* found, const Registry& registry, DataTypeId type) {
    if (found != nullptr) return found;
    return support::fail(fmt::format("type {} does not have a default value", registry.type_display_name(type)));
}

support::Result<boost::json::value> serialize_value(const Registry& registry, DataTypeId type, core::Ref value) {
    auto entry = require_serializable(get_type_data<SerializeFn>(registry, type), registry, type);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // The three stars open the result, the pointer and the entry in turn; the first is valid only
    // because the error case has returned above.
    return (***entry)(value, registry);
}

support::Result<core::Value> deserialize_value(const Registry& registry, DataTypeId type, boost::json::value tree) {
    auto entry = require_deserializable(get_type_data<DeserializeFn>(registry, type), registry, type);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return (***entry)(std::move(tree), registry);
}

support::Result<core::Value> default_value(const Registry& registry, DataTypeId type) {
    auto entry = require_default(get_type_data<DefaultFn>(registry, type), registry, type);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return (***entry)(registry);
}

support::Result<core::Value> read_constant(const Registry& registry, DataTypeId type, const boost::json::value& value) {
    auto entry = require_deserializable(get_type_data<DeserializeFn>(registry, type), registry, type);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // The value is passed on without a move, because its text may still be needed for the second
    // attempt below.
    support::Result<core::Value> read = (***entry)(value, registry);
    // The plain reading wins: a type that accepts strings keeps "5" as text, and only a refused
    // string is parsed. With a type that reads arrays, the string "[1,2]" fails here, is parsed to
    // an array and read again.
    if (read || !support::json::is_text(value)) return read;
    if (auto parsed = support::json::parse(value.get_string())) {
        if (auto second = (***entry)(std::move(*parsed), registry)) return second;
    }
    // If the text is not JSON, or its content is refused too, the caller gets the error of the
    // first reading, which is about the value as given.
    return read;
}

}  // namespace exec_graph_runner::registry
