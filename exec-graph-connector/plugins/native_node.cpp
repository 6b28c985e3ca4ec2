/*
 * Runs nodes whose code lives in a native library behind a table of C functions. The library sees
 * an activation as a VrlExec and reads inputs, writes outputs and reports errors through the api
 * functions, which return 0 on success and 1 on refusal. A synchronous node finishes by returning
 * its outflow; an asynchronous one is started and finishes later through complete or fail, which
 * wake the waiting coroutine. Both kinds end in continue_at, which turns the returned number into
 * an outflow or an error.
 */
#include "exec-graph-connector/plugins/native_node.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <forward_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/type_info.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "support/async/oneshot.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "support/text/utf8.hpp"

namespace exec_graph_connector::plugins {

namespace {

namespace core = exec_graph_runner::core;
namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace reg = exec_graph_runner::registry;
using exec_graph_toolbox::registry::DataTypeId;

// Stands in when an activation fails and neither a refusal nor a message was recorded.
constexpr std::string_view no_error_text = "<no error>";

// What every activation of one node instance shares: the pins' types and the registry that
// converts values to and from JSON.
struct NodePins {
    // Indexed by the same input number the library passes to the getters.
    std::vector<DataTypeId> input_types;
    std::vector<DataTypeId> output_types;
    // The compiled type of each output (null for a type without one), for the typed setters.
    std::vector<const core::TypeInfo*> output_infos;
    // Locked for reading only by the JSON getter and setter; the typed ones do not touch it.
    reg::RegistryHandle registry;
};

// Declared ahead because VrlExec, defined at global scope below, holds a pointer to it.
struct NativeCall;

}  // namespace
}  // namespace exec_graph_connector::plugins

// One activation as the library sees it. Inputs and outputs are those of the engine's context
// (synchronous) or of the activation's own context (asynchronous).
struct VrlExec {
    // Pointers to the values, not copies, so the context that owns the inputs must outlive this
    // object.
    exec_graph_runner::core::InputRefs inputs;
    exec_graph_runner::core::Value* outputs = nullptr;
    std::size_t output_count = 0;
    // Borrowed; the SyncNative or the NativeCall behind the activation keeps the pins alive.
    const exec_graph_connector::plugins::NodePins* pins = nullptr;
    std::uint32_t flow_input = 0;
    // The last refusal, or the text of `fail`.
    std::optional<support::Error> error;
    // JSON texts handed to the library, alive until the activation ends (nodes do not move).
    std::forward_list<std::string> texts;
    exec_graph_connector::plugins::NativeCall* call = nullptr;  // asynchronous activations only
};

namespace exec_graph_connector::plugins {

namespace {

// Records the reason and gives the library a nonzero code, but does not end the activation. The
// library may carry on and finish normally, in which case the recorded error is ignored:
// continue_at uses it only for VRL_FAILED. A later refusal replaces an earlier one.
int32_t refuse(VrlExec* exec, std::string message) {
    exec->error = support::Error(std::move(message));
    return 1;
}

// Copies the input to the caller's variable; on refusal that variable is left untouched.
template <class T>
int32_t get_typed(VrlExec* exec, std::uint32_t input, T* out) {
    auto value = core::read_input_as<T>(exec->inputs, input);
    if (!value) return refuse(exec, value.error().message());
    *out = **value;
    return 0;
}

// Stores a value if the output's compiled type is exactly T. Nothing is converted, so an int64
// offered to a double output is refused.
template <class T>
int32_t set_typed(VrlExec* exec, std::uint32_t output, T value) {
    // Must come first, since the index is used on output_infos next. With two outputs, 0 and 1
    // pass and 2 is refused.
    if (output >= exec->output_count) return refuse(exec, std::string(gr::invalid_output_index_text));
    // Types are compared by the address of their TypeInfo. An output without a compiled type has
    // null here, never matches, and can be set only through JSON.
    if (exec->pins->output_infos[output] != &core::type_of<T>()) return refuse(exec, "invalid output type");
    exec->outputs[output] = core::Value::make(std::move(value));
    return 0;
}

uint32_t api_flow_input(const VrlExec* exec) { return exec->flow_input; }

int32_t api_get_f64(VrlExec* exec, uint32_t input, double* out) { return get_typed(exec, input, out); }
int32_t api_get_i64(VrlExec* exec, uint32_t input, int64_t* out) { return get_typed(exec, input, out); }
int32_t api_get_bool(VrlExec* exec, uint32_t input, bool* out) { return get_typed(exec, input, out); }

// Hands out a pointer into the input value itself, without a copy, so it is good only as long as
// that value is. The size is what counts, as the text may contain zero bytes.
int32_t api_get_string(VrlExec* exec, uint32_t input, const char** data, size_t* size) {
    auto value = core::read_input_as<std::string>(exec->inputs, input);
    if (!value) return refuse(exec, value.error().message());
    *data = (*value)->data();
    *size = (*value)->size();
    return 0;
}

// Serialises the input anew on each call by its registry type, so this also serves types that have
// no typed getter. A bad index is refused by read_input before input_types is indexed.
int32_t api_get_json(VrlExec* exec, uint32_t input, const char** data, size_t* size) {
    auto value = core::read_input(exec->inputs, input);
    if (!value) return refuse(exec, value.error().message());
    auto view = exec->pins->registry->read_or_error();
    if (!view) return refuse(exec, view.error().message());
    auto tree = reg::serialize_value(**view, exec->pins->input_types[input], (*value)->ref());
    if (!tree) return refuse(exec, tree.error().message());
    // The list owns the text and later insertions do not move it, so pointers given out by earlier
    // calls stay good.
    const std::string& text = exec->texts.emplace_front(support::json::write_compact_json(*tree));
    *data = text.data();
    *size = text.size();
    return 0;
}

int32_t api_set_f64(VrlExec* exec, uint32_t output, double value) { return set_typed(exec, output, value); }
int32_t api_set_i64(VrlExec* exec, uint32_t output, int64_t value) {
    return set_typed(exec, output, static_cast<std::int64_t>(value));
}
int32_t api_set_bool(VrlExec* exec, uint32_t output, bool value) { return set_typed(exec, output, value); }

// Checks the encoding before the type and copies the bytes, so the library may reuse its buffer
// after the call.
int32_t api_set_string(VrlExec* exec, uint32_t output, const char* data, size_t size) {
    const std::string_view text(data, size);
    if (!support::text::is_valid_utf8(text)) return refuse(exec, "stream did not contain valid UTF-8");
    return set_typed(exec, output, std::string(text));
}

// Converts by the registry type of the output, without the compiled type check of set_typed. The
// output is assigned only after parsing and conversion succeed, so a refused call leaves an
// earlier value in place.
int32_t api_set_json(VrlExec* exec, uint32_t output, const char* json, size_t size) {
    if (output >= exec->output_count) return refuse(exec, std::string(gr::invalid_output_index_text));
    auto tree = support::json::parse(std::string_view(json, size));
    if (!tree) return refuse(exec, tree.error().message());
    auto view = exec->pins->registry->read_or_error();
    if (!view) return refuse(exec, view.error().message());
    auto value = reg::deserialize_value(**view, exec->pins->output_types[output], std::move(*tree));
    if (!value) return refuse(exec, value.error().message());
    exec->outputs[output] = std::move(*value);
    return 0;
}

std::string describe_exception(const std::exception_ptr& error) {
    return "the native node threw an exception: " + support::exception_text(error);
}

// The error an activation ends with after the executor gave up.
support::Error failure_of(VrlExec& exec) {
    // Moves the error out, so it is meant to be called once, at the end of the activation.
    return exec.error ? std::move(*exec.error) : support::Error(std::string(no_error_text));
}

// A pure node has no flow input that fired, so the library is told 0; pin 3 is passed on as 3.
std::uint32_t flow_input_of(std::uint64_t pin) { return pin == gr::pure_pin ? 0 : static_cast<std::uint32_t>(pin); }

// Continues where the executor said, on a context of either kind.
template <class Context>
support::Result<void> continue_at(Context& ctx, VrlExec& exec, int32_t next) {
    // The one place where a recorded error becomes the result of the activation.
    if (next == VRL_FAILED) return support::fail(failure_of(exec));
    // A successful end that continues nowhere: any continuation is cleared.
    if (next == VRL_NO_OUTFLOW) {
        ctx.continuation().reset();
        return {};
    }
    // Zero has two meanings: the first outflow where there are outflows, plain success where there
    // are none.
    if (next == 0 && ctx.outflows().empty()) return {};  // a pure node
    // Checked before the cast below, which would turn a negative number into a huge index.
    if (next < 0) return support::fail(std::string(gr::invalid_outflow_index_text));
    return ctx.outflow(static_cast<std::size_t>(next));
}

// Builds the pin tables once per node instance. Types and compiled types of the outputs are pushed
// together, so one index fits both.
std::shared_ptr<const NodePins> pins_of(const node::BuildContext& ctx) {
    auto pins = std::make_shared<NodePins>();
    pins->registry = ctx.registry_handle;
    for (const node::BuildInput& in : ctx.inputs) pins->input_types.push_back(in.type);
    for (const node::BuildOutput& out : ctx.outputs) {
        pins->output_types.push_back(out.type);
        pins->output_infos.push_back(ctx.registry.type_id_of(out.type));
    }
    return pins;
}

// Executor of a synchronous node: calls the library function and takes its return value as the
// outflow.
class SyncNative final : public node::SyncClosure {
public:
    SyncNative(VrlExecFn fn, void* data, std::shared_ptr<const NodePins> pins)
        : fn_(fn), data_(data), pins_(std::move(pins)) {}

    support::Result<void> call(gr::ExecContext& ctx) const override {
        const std::span<core::Value> outputs = ctx.outputs();
        // Lives on the stack, so the library must not keep the pointer after returning. The null
        // call marks the activation as synchronous: complete does nothing, and fail only records
        // its message.
        VrlExec exec{ctx.inputs(), outputs.data(), outputs.size(), pins_.get(), flow_input_of(ctx.pin()), {}, {}, nullptr};
        int32_t next = VRL_FAILED;
        try {
            next = fn_(data_, &exec);
        } catch (...) {
            // An exception takes precedence over any refusal recorded before it, which is dropped.
            return support::fail(describe_exception(std::current_exception()));
        }
        return continue_at(ctx, exec, next);
    }

private:
    VrlExecFn fn_;
    void* data_;
    std::shared_ptr<const NodePins> pins_;
};

// One asynchronous activation, shared by the task that waits for it and by the library,
// whose share `complete` or `fail` gives back.
struct NativeCall {
    // The pointers are taken from the member ctx after the context has been moved into it. As exec
    // points back into this object, it has to stay where it was created.
    NativeCall(gr::AsyncExecContext context, std::shared_ptr<const NodePins> node_pins)
        : ctx(std::move(context)), pins(std::move(node_pins)) {
        input_refs.reserve(ctx.inputs().size());
        for (const core::Value& v : ctx.inputs()) input_refs.push_back(&v);
        // Views the vector, which must not change after this.
        exec.inputs = core::InputRefs(input_refs.data(), input_refs.size());
        exec.outputs = ctx.outputs().data();
        exec.output_count = ctx.outputs().size();
        exec.pins = pins.get();
        exec.flow_input = flow_input_of(ctx.pin());
        exec.call = this;
    }

    // Hands the outcome over once (with `error` as the activation's error, when given); later
    // outcomes are dropped.
    void finish(int32_t next, std::optional<support::Error> error = std::nullopt) {
        // The exchange lets only the first caller through, even if complete and fail come from
        // different threads.
        if (finished.exchange(true)) return;
        // Stored before the send, so the woken task finds it when it reads the result.
        if (error) exec.error = std::move(error);
        done->send(next);
    }
    // The library's share, given back by its one `complete` or `fail`.
    void release() {
        if (released.exchange(true)) return;
        // Moved to a local first: if this is the last share, the object is destroyed as the
        // function ends, after its members were last used. Callers must not touch the activation
        // afterwards.
        std::shared_ptr<NativeCall> last = std::move(library_share);
    }

    gr::AsyncExecContext ctx;
    std::shared_ptr<const NodePins> pins;
    std::vector<const core::Value*> input_refs;
    VrlExec exec;
    // Empty until run_native fills it, which has to happen before the library can finish.
    std::optional<support::async::Oneshot<int32_t>::Sender> done;
    // Points to this very object, so the activation stays alive until release clears it, even if
    // the waiting task is gone.
    std::shared_ptr<NativeCall> library_share;
    std::atomic<bool> finished{false};
    std::atomic<bool> released{false};
};

// A message replaces any recorded error. A null message keeps an earlier refusal, and falls back
// to the fixed text if there was none. On a synchronous activation it only records; the function
// must still return VRL_FAILED to fail.
void api_fail(VrlExec* exec, const char* message) {
    std::optional<support::Error> error;
    if (message != nullptr)
        error = support::Error(message);
    else if (!exec->error)
        error = support::Error(std::string(no_error_text));
    NativeCall* call = exec->call;
    if (call == nullptr) {
        if (error) exec->error = std::move(error);
        return;
    }
    // Finish comes before release, which may destroy the call.
    call->finish(VRL_FAILED, std::move(error));
    call->release();
}

// Passes the number on unchecked; continue_at judges it in the waiting coroutine, where an invalid
// one becomes the activation's error.
void api_complete(VrlExec* exec, int32_t outflow) {
    NativeCall* call = exec->call;
    if (call == nullptr) return;  // a synchronous activation ends by returning
    call->finish(outflow);
    call->release();
}

node::AsyncTask::Awaitable run_native(std::shared_ptr<NativeCall> call, VrlStartFn start, void* data) {
    // The channel and the library's share are set up before start, because the library may
    // complete from inside start or from another thread before it returns.
    auto [sender, receiver] = support::async::Oneshot<int32_t>::channel();
    call->done.emplace(std::move(sender));
    call->library_share = call;
    try {
        start(data, &call->exec);
    } catch (...) {
        // The library may still hold the activation: its share stays until it lets go.
        call->finish(VRL_FAILED, support::Error(describe_exception(std::current_exception())));
    }
    std::optional<int32_t> next = co_await receiver.recv();
    if (!next) co_return support::fail(std::string(no_error_text));
    // Runs on the waiting side, so the library's thread never changes the context's outflow
    // itself.
    auto continued = continue_at(call->ctx, call->exec, *next);
    if (!continued) co_return std::unexpected(std::move(continued.error()));
    co_return std::move(call->ctx);
}

// Executor of an asynchronous node; every call creates its own NativeCall, so activations share
// only the pins and the library's data pointer.
class AsyncNative final : public node::AsyncClosure {
public:
    AsyncNative(VrlStartFn start, void* data, std::shared_ptr<const NodePins> pins)
        : start_(start), data_(data), pins_(std::move(pins)) {}

    node::AsyncTask call(gr::ExecContext& ctx) const override {
        // The context is taken over here, while ctx is valid; the library's start function runs
        // later, within the coroutine.
        auto native = std::make_shared<NativeCall>(gr::AsyncExecContext(ctx), pins_);
        return node::AsyncTask(run_native(std::move(native), start_, data_));
    }

private:
    VrlStartFn start_;
    void* data_;
    std::shared_ptr<const NodePins> pins_;
};

// Definition of a native node with a fixed signature; build chooses the kind of executor.
class NativeNode final : public node::DefinitionBase<NativeNode> {
public:
    NativeNode(NativeExecutor executor, exec_graph_toolbox::signature::Signature signature)
        : executor_(std::move(executor)), signature_(std::move(signature)) {}

    [[nodiscard]] exec_graph_toolbox::signature::Signature signature(const reg::Registry&) const override {
        return signature_;
    }
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override {
        // A synchronous function wins if both are given; start is used only when exec is null.
        if (executor_.exec != nullptr)
            return node::NodeExecutor::sync(std::make_shared<const SyncNative>(executor_.exec, executor_.data, pins_of(ctx)));
        return node::NodeExecutor::async(std::make_shared<const AsyncNative>(executor_.start, executor_.data, pins_of(ctx)));
    }

private:
    NativeExecutor executor_;
    exec_graph_toolbox::signature::Signature signature_;
};

}  // namespace

std::shared_ptr<const node::NodeDefinition> make_native_node(NativeExecutor executor,
                                                             exec_graph_toolbox::signature::Signature signature) {
    return std::make_shared<const NativeNode>(std::move(executor), std::move(signature));
}

// Sets the entries that work on an activation and leaves the rest of the table as it was. Both
// kinds of node use the same functions, which tell them apart by exec->call.
void fill_activation_api(VrlApi& api) noexcept {
    api.flow_input = api_flow_input;
    api.get_f64 = api_get_f64;
    api.get_i64 = api_get_i64;
    api.get_bool = api_get_bool;
    api.get_string = api_get_string;
    api.get_json = api_get_json;
    api.set_f64 = api_set_f64;
    api.set_i64 = api_set_i64;
    api.set_bool = api_set_bool;
    api.set_string = api_set_string;
    api.set_json = api_set_json;
    api.fail = api_fail;
    api.complete = api_complete;
}

}  // namespace exec_graph_connector::plugins
