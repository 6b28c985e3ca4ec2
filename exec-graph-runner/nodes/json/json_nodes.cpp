/*
 * Converts values to and from JSON trees through the functions that the registry holds for a type.
 * Each node works in two stages: signature() offers one open data pin, limited by a trait, and one
 * json pin; build() then reads the concrete type from the build context and captures it with the
 * registry handle. On activation the executor takes the registry's read lock, reads input 0,
 * converts it and sets output 0. A failed step ends the activation with that step's error, before
 * any output is set.
 */
#include "exec-graph-runner/nodes/json/json_nodes.hpp"

#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/registry/type_data.hpp"

namespace exec_graph_runner::nodes::json {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using graph::ExecContext;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;
using Status = support::Result<void>;

namespace {

// Both nodes use wildcard 0 for their open pin, and the constraint(0, ...) calls in the signatures
// use the same index, so the numbers have to change together.
PinType data_pin() { return PinType{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Any}; }

// The id is looked up in the registry that is passed in, so the json type has to be registered
// before either signature is requested.
DataTypeId json_type(const registry::Registry& r) {
    return node::fn_detail::data_type_or_stop(r, core::type_of<JsonValue>());
}

// D is the function type stored as trait data, such as registry::SerializeFn. The result refers to
// the string found by the lookup and is not a copy of it.
template <class D>
const std::string& trait_name_or_stop(const registry::Registry& r) {
    const std::string* name = registry::get_trait_name<D>(r);
    // A missing trait is a setup mistake and not a property of a graph, so it is fatal instead of
    // being returned as an error.
    if (name == nullptr) support::fatal("JSON node trait is not registered");
    return *name;
}

}  // namespace

// The constraint names the Serialize trait, so the data input is meant for types that have a
// serialize function.
Signature JsonEncodeNode::signature(const registry::Registry& r) const {
    return Signature{}
        .input_pin(data_pin())
        .output(json_type(r))
        .constraint(0, trait_name_or_stop<registry::SerializeFn>(r));
}

NodeExecutor JsonEncodeNode::build(const node::BuildContext& ctx) const {
    // Guards the inputs[0] access below, which would be out of range on an empty list.
    if (ctx.inputs.empty()) support::fatal("json/encode built without its input");
    const DataTypeId type = ctx.inputs[0].type;
    // The lambda owns its copies of the type id and the handle and keeps no reference to ctx, so
    // it can run after build() has returned.
    return NodeExecutor::sync(node::make_sync([type, handle = ctx.registry_handle](ExecContext& c) -> Status {
        // The read lock is held for the whole activation.
        auto guard = handle->read_or_error();
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto value = c.input(0);
        if (!value) return std::unexpected(std::move(value.error()));
        // The type fixed at build time selects the serializer, and the value is passed by
        // reference, so the input is not changed.
        auto tree = registry::serialize_value(**guard, type, (*value)->ref());
        if (!tree) return std::unexpected(std::move(tree.error()));
        return c.set_output(0, core::Value::make(JsonValue(std::move(*tree))));
    }));
}

Signature JsonDecodeNode::signature(const registry::Registry& r) const {
    return Signature{}
        .input(json_type(r))
        .output_pin(data_pin())
        .constraint(0, trait_name_or_stop<registry::DeserializeFn>(r));
}

// Mirrors the encoder, but takes the type from the output: the input is json in every case, so
// only the output pin tells what to construct.
NodeExecutor JsonDecodeNode::build(const node::BuildContext& ctx) const {
    if (ctx.outputs.empty()) support::fatal("json/decode built without its output");
    const DataTypeId type = ctx.outputs[0].type;
    return NodeExecutor::sync(node::make_sync([type, handle = ctx.registry_handle](ExecContext& c) -> Status {
        auto guard = handle->read_or_error();
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto input = c.input_as<JsonValue>(0);
        if (!input) return std::unexpected(std::move(input.error()));
        // The reader consumes its tree: it gets a copy, the input stays as it is.
        auto value = registry::deserialize_value(**guard, type, boost::json::value((*input)->get()));
        if (!value) return std::unexpected(std::move(value.error()));
        // The reader already returns a value that set_output accepts, so unlike in the encoder
        // there is no core::Value::make step.
        return c.set_output(0, std::move(*value));
    }));
}

void register_json_nodes(registry::Registry& registry) {
    registry::register_node<JsonEncodeNode>(registry, "json/encode")
        .set_label("JSON Encode")
        .set_help_text("Serializes a struct into JSON.")
        .add_data_input_doc("data", "Struct to serialize.")
        .add_data_output_doc("json", "Serialized JSON string.")
        .set_core_category(registry::CoreCategory::Utilities_Serialize);
    registry::register_node<JsonDecodeNode>(registry, "json/decode")
        .set_label("JSON Decode")
        .set_help_text("Deserializes a JSON string into a struct.")
        .add_data_input_doc("json", "JSON string to deserialize.")
        .add_data_output_doc("data", "Deserialized struct.")
        .set_core_category(registry::CoreCategory::Utilities_Serialize);
}

}  // namespace exec_graph_runner::nodes::json
