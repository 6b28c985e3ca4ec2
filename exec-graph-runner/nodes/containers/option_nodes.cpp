/*
 * Defines and registers the six option nodes, which wrap, test and unwrap optional values whose
 * element type is known only once the graph is built. One `Op` value, fixed as a template
 * argument, selects a node's pins, docs and executor. When a node is built, the type of its option
 * pin leads through the registry to that type's `ReflectOption` record, and the executor keeps the
 * one function it needs from it. A run then reads the inputs, calls that function and stores its
 * result in output 0. A type lookup that fails yields a failed executor carrying a message.
 */
#include "exec-graph-runner/nodes/containers/option_nodes.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/containers/array_nodes.hpp"
#include "exec-graph-runner/nodes/containers/option_ops.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::containers {

namespace {

using core::Ref;
using core::Value;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using exec_graph_toolbox::signature::Signature;
using graph::ExecContext;
using node::DataTypeId;
using node::NodeExecutor;
using Status = support::Result<void>;

// Each value is a template argument of `OptionNode`, so a new one needs a case in the signature,
// docs and executor switches as well as a registration.
enum class Op : std::uint8_t { make_some, make_none, is_some, is_none, unwrap_or, unwrap_or_error };

PinType element_pin() { return PinType{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Single}; }
// Uses the same wildcard 0 as `element_pin`, which ties the option's element type to the type of
// the plain value pin beside it.
PinType option_pin() { return PinType{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Option}; }

// The order of the pins fixes the indices used at run time: for `unwrap_or` the option is input 0
// and the default is input 1, as `executor_of` reads them.
Signature signature_of(Op op, const registry::Registry& r) {
    switch (op) {
        case Op::make_some: return Signature{}.input_pin(element_pin()).output_pin(option_pin());
        case Op::make_none: return Signature{}.output_pin(option_pin());
        case Op::is_some:
        case Op::is_none:
            // The result type does not depend on the wildcard, so it is looked up in the registry
            // as the concrete type for bool.
            return Signature{}.input_pin(option_pin()).output(
                node::fn_detail::data_type_or_stop(r, core::type_of<bool>()));
        case Op::unwrap_or:
            return Signature{}.input_pin(option_pin()).input_pin(element_pin()).output_pin(element_pin());
        case Op::unwrap_or_error: return Signature{}.input_pin(option_pin()).output_pin(element_pin());
    }
    // Every enumerator returns above, so only a value outside the enumeration gets here.
    support::fatal("unknown option node");
}

// Input docs are added in the order of the pins in `signature_of`, so the two must be kept in
// step. `make_none` has no inputs and therefore adds none.
registry::NodeDocs docs_of(Op op) {
    registry::NodeDocs d;
    switch (op) {
        case Op::make_some: d.set_help_text("Wraps a value into an Option.").add_data_input_doc("Value", ""); break;
        case Op::make_none: d.set_help_text("Creates a None Option of the given type."); break;
        case Op::is_some:
            d.set_help_text("Returns true if Option is non-empty.").add_data_input_doc("Option", "");
            break;
        case Op::is_none: d.set_help_text("Returns true if Option is empty.").add_data_input_doc("Option", ""); break;
        case Op::unwrap_or:
            d.set_help_text("Returns the contained value if option has it, otherwise returns the default value.")
                .add_data_input_doc("Option", "")
                .add_data_input_doc("Default", "");
            break;
        case Op::unwrap_or_error:
            d.set_help_text("Returns the contained value if option has it, otherwise returns an error.")
                .add_data_input_doc("Option", "");
            break;
    }
    // Shared by all six nodes, as each has exactly one output.
    d.add_data_output_doc("Result", "");
    return d;
}

// Fetches input `i` as the erased reference the option operations take. An input that cannot be
// read passes its error on, which ends the run before the operation is called.
support::Result<Ref> value_in(const ExecContext& c, std::size_t i) {
    auto v = c.input(i);
    if (!v) return std::unexpected(std::move(v.error()));
    return (*v)->ref();
}

template <class F>
NodeExecutor sync(F f) {
    return NodeExecutor::sync(node::make_sync(std::move(f)));
}

// Stores an operation's result in output 0.
template <class R>
Status store(const ExecContext& c, support::Result<R> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    // A bool result has to be wrapped as a value first; the other results are moved into the
    // output as they are. An error returns before this point, so nothing is written to output 0.
    if constexpr (std::is_same_v<R, bool>) {
        return c.set_output(0, Value::make(*result));
    } else {
        return c.set_output(0, std::move(*result));
    }
}

// Each lambda captures a copy of the single record member it calls and no reference to `rec`, and
// `op` is settled here, so a run does no lookup and no switch.
NodeExecutor executor_of(Op op, const ReflectOption& rec) {
    switch (op) {
        case Op::make_some:
            return sync([f = rec.make_some](ExecContext& c) -> Status {
                auto v = value_in(c, 0);
                if (!v) return std::unexpected(std::move(v.error()));
                return store(c, f(*v));
            });
        // Reads no input, so only the operation itself or storing its result can fail.
        case Op::make_none: return sync([f = rec.make_none](ExecContext& c) -> Status { return store(c, f()); });
        case Op::is_some:
        case Op::is_none:
            // The two tests differ only in the function called, which is picked once while the
            // node is built.
            return sync([f = op == Op::is_some ? rec.is_some : rec.is_none](ExecContext& c) -> Status {
                auto v = value_in(c, 0);
                if (!v) return std::unexpected(std::move(v.error()));
                return store(c, f(*v));
            });
        case Op::unwrap_or:
            // Both inputs are read before the call: an unset Default fails even when the
            // option holds a value.
            return sync([f = rec.unwrap_or](ExecContext& c) -> Status {
                auto option = value_in(c, 0);
                if (!option) return std::unexpected(std::move(option.error()));
                auto fallback = value_in(c, 1);
                if (!fallback) return std::unexpected(std::move(fallback.error()));
                return store(c, f(*option, *fallback));
            });
        case Op::unwrap_or_error:
            return sync([f = rec.unwrap_or_error](ExecContext& c) -> Status {
                auto v = value_in(c, 0);
                if (!v) return std::unexpected(std::move(v.error()));
                // An error returned by the operation goes through `store` and becomes the status
                // of the run.
                return store(c, f(*v));
            });
    }
    support::fatal("unknown option node");
}

// The option type is that of data output 0 for the two makers, of data input 0 otherwise.
NodeExecutor build_node(Op op, const node::BuildContext& ctx) {
    // `make_none` has no input to take the type from, and the input of `make_some` is the bare
    // element, so both makers must look at their output.
    const bool on_output = op == Op::make_some || op == Op::make_none;
    // Must come before the pin is indexed below. A missing pin stops the program, whereas an
    // unsuitable type only makes this node's executor a failed one.
    if (on_output ? ctx.outputs.empty() : ctx.inputs.empty())
        support::fatal("option node built without its option pin");
    const DataTypeId option_type = on_output ? ctx.outputs[0].type : ctx.inputs[0].type;
    const core::TypeInfo* type = ctx.registry.type_id_of(option_type);
    if (type == nullptr) return NodeExecutor::failed(std::string(unknown_type_text));
    const registry::TypeDataRecords* records = ctx.registry.reflection_registration(type);
    // A type with no records at all and a type whose records lack a `ReflectOption` both end up as
    // null and give the same message, which names the output for the makers and the input for the
    // rest.
    const void* record = records != nullptr ? records->find(registry::record_type_id<ReflectOption>()) : nullptr;
    if (record == nullptr)
        return NodeExecutor::failed(std::string(on_output ? output_not_option_text : input_not_option_text));
    // The cast relies on the record having been found under the id of `ReflectOption`.
    return executor_of(op, *static_cast<const ReflectOption*>(record));
}

// Holds no state: the operation is part of the type, so each one is registered as a node class of
// its own.
template <Op O>
class OptionNode final : public node::DefinitionBase<OptionNode<O>> {
public:
    [[nodiscard]] Signature signature(const registry::Registry& registry) const override {
        return signature_of(O, registry);
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override { return build_node(O, ctx); }
};

template <Op O>
void register_one(registry::Registry& registry, std::string_view name) {
    // Registration comes first because it returns the docs entry that the next two calls fill in.
    registry::NodeDocs& docs = registry::register_node<OptionNode<O>>(registry, name);
    registry::set_node_docs(docs, docs_of(O));
    docs.set_core_category(registry::CoreCategory::Utilities_Option);
}

}  // namespace

// The only place where a node name is paired with its operation; `signature_of` and the other
// switches never see the name.
void register_option_nodes(registry::Registry& registry) {
    register_one<Op::make_some>(registry, "option/make_some");
    register_one<Op::make_none>(registry, "option/make_none");
    register_one<Op::is_some>(registry, "option/is_some");
    register_one<Op::is_none>(registry, "option/is_none");
    register_one<Op::unwrap_or>(registry, "option/unwrap_or");
    register_one<Op::unwrap_or_error>(registry, "option/unwrap_or_error");
}

}  // namespace exec_graph_runner::nodes::containers
