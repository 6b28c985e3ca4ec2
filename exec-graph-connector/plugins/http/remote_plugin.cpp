/*
 * Turns a remote node server into a plugin and runs its nodes. Loading connects and fetches the
 * discovery within a deadline; the discovery records become catalogue specs, which the plugin's
 * init registers under one write lock. Building a node gathers its pins into an init request and
 * defers the network work to a coroutine, which opens that instance's own connection and yields an
 * executor once the server accepts. Each activation then sends its inputs as JSON over that link
 * and writes the reply back into its context. RemoteInstance is the state shared by build, init
 * and activations, and is no longer written once the executor exists.
 */
#include "exec-graph-connector/plugins/http/remote_plugin.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <memory>
#include <utility>
#include <vector>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-connector/plugins/http/remote/connection.hpp"
#include "exec-graph-connector/plugins/node_types.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/registry/runtime_types.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "support/log.hpp"
#include "support/text/debug.hpp"
#include "support/text/duration.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_connector::plugins::http {

namespace {

namespace asio = boost::asio;
namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace reg = exec_graph_runner::registry;
namespace sig = exec_graph_toolbox::signature;
namespace specs = exec_graph_toolbox::specs;
using namespace boost::asio::experimental::awaitable_operators;
using exec_graph_toolbox::registry::DataTypeId;
using support::text::echo;

// Log target for loading and registering a plugin; failures of single nodes go to kRemoteTarget
// instead.
constexpr std::string_view kHttpTarget = "exec_graph_connector::plugins::http";
constexpr std::string_view kRemoteTarget = "exec_graph_connector::plugins::http::remote";
// Shared by within, which fails with it, and remote_node_init, which compares against it to
// recognise a time-out.
constexpr std::string_view deadline_text = "deadline has elapsed";

// `work` unless `limit` passes first ("deadline has elapsed"); `work` is then cancelled.
template <class T>
asio::awaitable<support::Result<T>> within(asio::awaitable<support::Result<T>> work, std::chrono::nanoseconds limit) {
    // The clock starts here, when the coroutine first runs. The work passed in is an awaitable
    // that has not started yet, so its whole run falls under the limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
    // The combined result is a variant in operand order: index 0 holds the work's own result,
    // which may itself be an error, and index 1 means the timer finished first.
    if (outcome.index() == 1) co_return support::fail(std::string(deadline_text));
    co_return std::move(std::get<0>(outcome));
}

// ---- execution ----

// What every activation of one node instance shares.
struct RemoteInstance {
    // Null until remote_node_init has connected. The executor is made after that, so activations
    // find it set.
    std::shared_ptr<remote::RemoteLink> link;
    reg::RegistryHandle registry;
    // Pin order, filled by build; index i here is input i of the context and element i of the
    // request's inputs.
    std::vector<DataTypeId> input_types;
    std::vector<DataTypeId> output_types;
    // The graph's node id as node_word gives it. It goes out with every request and is handed to
    // accept_reply with every answer.
    std::uint64_t node = 0;
    std::chrono::nanoseconds exec_timeout{0};
};

// Logged failures of the exchange: "failed to call remote node {url}:\n{error}".
support::Error call_failed(const RemoteInstance& self, support::Error error) {
    support::log::error(kRemoteTarget, "failed to call remote node {}:\n{}", echo(self.link->url()), echo(error.message()));
    return error;
}

// The instance and the context are taken by value, so they live in the coroutine frame across the
// suspensions. Inputs are turned to JSON, sent and awaited, then the outputs are converted back
// and the reply chooses the outflow. An error at any step ends the activation, and the context is
// returned only on success.
node::AsyncTask::Awaitable remote_exec(std::shared_ptr<const RemoteInstance> self, gr::AsyncExecContext ctx,
                                       std::uint32_t exec_id, std::uint64_t time) {
    remote::ExecRequest exec{exec_id, time, {}};
    {
        // The read guard is confined to this block, so the registry is not locked while the
        // coroutine waits for the server. The same holds for the block that reads the outputs.
        auto view = self->registry->read_or_error();
        if (!view) co_return std::unexpected(std::move(view.error()));
        exec.inputs.reserve(self->input_types.size());
        for (std::size_t i = 0; i < self->input_types.size(); ++i) {
            auto input = ctx.input(i);
            if (!input) co_return std::unexpected(std::move(input.error()));
            auto json = reg::serialize_value(**view, self->input_types[i], (*input)->ref());
            if (!json) co_return std::unexpected(std::move(json.error()));
            exec.inputs.push_back(std::move(*json));
        }
    }
    remote::RemoteRequest request{self->node, std::move(exec)};
    // A link that takes no more requests fails the activation without a log line; what goes
    // wrong once it has the request is logged.
    std::optional<remote::PendingReply> pending = co_await self->link->hand_over(std::move(request), self->exec_timeout);
    if (!pending) co_return support::fail("channel closed");
    auto reply = co_await pending->wait();
    if (!reply) co_return std::unexpected(call_failed(*self, std::move(reply.error())));
    auto accepted = remote::accept_reply<2>(std::move(*reply), self->node);
    if (!accepted) co_return std::unexpected(call_failed(*self, std::move(accepted.error())));
    // The loop below indexes the reply by the node's own output count, so the sizes must agree
    // first. With two outputs declared and one received, this fails with "expected: 2, got: 1"
    // instead of reading past the end.
    if (accepted->outputs.size() != self->output_types.size())
        co_return support::fail(fmt::format("wrong number of outputs received, expected: {}, got: {}",
                                            self->output_types.size(), accepted->outputs.size()));
    {
        auto view = self->registry->read_or_error();
        if (!view) co_return std::unexpected(std::move(view.error()));
        for (std::size_t i = 0; i < self->output_types.size(); ++i) {
            // Each JSON value is moved out of the reply and read as the type declared for that
            // output, so position alone ties a value to its pin.
            auto value = reg::deserialize_value(**view, self->output_types[i], std::move(accepted->outputs[i]));
            if (!value) co_return std::unexpected(std::move(value.error()));
            if (auto set = ctx.set_output(i, std::move(*value)); !set) co_return std::unexpected(std::move(set.error()));
        }
    }
    // In the request exec_id was the flow input that fired; in the reply it is the flow output to
    // continue at, numbered as in the init request's exec_outputs. It is applied after all outputs
    // are set.
    if (auto flowed = ctx.outflow(accepted->exec_id); !flowed) co_return std::unexpected(std::move(flowed.error()));
    co_return std::move(ctx);
}

// The agent clock in whole microseconds; 0 without a time driver.
std::uint64_t agent_micros(const gr::GraphState& state) {
    auto time = state.resources->get_resource<agent::TimeResource>();
    if (!time) return 0;
    // A clock value that does not convert to microseconds also counts as 0, so the request still
    // goes out.
    return time_driver::time_driver_now((*time)->driver).as_micros().value_or(0);
}

// Executor of one initialised instance. It holds no state beyond the shared instance, so each call
// just starts a new remote_exec coroutine on it.
class RemoteExecutor final : public node::AsyncClosure {
public:
    explicit RemoteExecutor(std::shared_ptr<const RemoteInstance> instance) : instance_(std::move(instance)) {}
    node::AsyncTask call(gr::ExecContext& ctx) const override {
        // Time and pin are read here, while the engine's context is at hand. The coroutine gets
        // them as plain values along with an AsyncExecContext made from ctx, and keeps no
        // reference to ctx itself.
        const std::uint64_t time = agent_micros(ctx.state());
        const auto exec_id = static_cast<std::uint32_t>(ctx.pin());
        return node::AsyncTask(remote_exec(instance_, gr::AsyncExecContext(ctx), exec_id, time));
    }

private:
    std::shared_ptr<const RemoteInstance> instance_;
};

// ---- node types ----

struct RemoteNodeState {
    // This state is shared read-only by the node type and the init coroutines of its instances.
    // The url is kept because each instance connects anew.
    std::string url;
    std::string node_type;
    sig::Signature signature;
    // Applied twice in remote_node_init, each time in full: as the limit on connecting, then as
    // the time-out passed along with the init request.
    std::chrono::nanoseconds init_timeout;
    std::chrono::nanoseconds exec_timeout;
};

// Opens the instance's own connection (bounded by the init time-out), enters the node in it,
// sends init and makes the executor of the instance.
node::DeferredBuild::Awaitable remote_node_init(std::shared_ptr<const RemoteNodeState> type, remote::InitRequest init,
                                                std::shared_ptr<RemoteInstance> instance,
                                                std::shared_ptr<gr::GraphResources> resources, gr::NodeId node) {
    // Creates the awaitable without running it; connecting begins inside within, under the limit.
    auto connecting = remote::remote_connect(type->url);
    auto link = co_await within(std::move(connecting), type->init_timeout);
    if (!link) {
        // Only the time-out is logged here. Other connection errors are passed on in the failed
        // executor without a log line from this function.
        if (link.error().message() == deadline_text)
            support::log::error(kRemoteTarget, "failed to connect to remote node {}:\n{}", echo(type->url),
                                deadline_text);
        // Failures are returned as a failed executor, not as an error of the coroutine, so every
        // path here yields an executor.
        co_return node::NodeExecutor::failed(std::move(link.error()));
    }
    instance->link = std::move(*link);
    // The node and its resources are entered in the link before the first request for that node
    // goes out.
    instance->link->add_node(node, std::move(resources));
    remote::RemoteRequest request{instance->node, std::move(init)};
    // As for an activation: a refused hand-over is not logged, a failed exchange is.
    std::optional<remote::PendingReply> pending =
        co_await instance->link->hand_over(std::move(request), type->init_timeout);
    if (!pending) co_return node::NodeExecutor::failed(support::Error("channel closed"));
    auto reply = co_await pending->wait();
    // A failed wait and a refused reply are folded into one result, so both take the same logging
    // and failure path below.
    auto accepted = reply ? remote::accept_reply<1>(std::move(*reply), instance->node)
                          : support::Result<remote::Empty>(std::unexpected(std::move(reply.error())));
    if (!accepted) {
        support::log::error(kRemoteTarget, "failed to init remote node {}:\n{}", echo(type->url),
                            echo(accepted.error().message()));
        co_return node::NodeExecutor::failed(std::move(accepted.error()));
    }
    // Reached only after the server accepted init, so no activation can be sent before that. From
    // here on the instance is shared as const.
    co_return node::NodeExecutor::async(std::make_shared<const RemoteExecutor>(std::move(instance)));
}

// One node type of the server, registered under its type name. It keeps a fixed signature and the
// connection settings; everything that belongs to a single node is created in build.
class RemoteNodeType final : public node::DefinitionBase<RemoteNodeType> {
public:
    explicit RemoteNodeType(RemoteNodeState state) : state_(std::make_shared<const RemoteNodeState>(std::move(state))) {}

    [[nodiscard]] sig::Signature signature(const reg::Registry&) const override { return state_->signature; }

    // Does the part that needs the build context: collecting pins and turning constants into JSON.
    // Connecting is left to the deferred coroutine, which gets its own copies or shared handles
    // and no reference to ctx. A constant that cannot be serialised gives a failed executor before
    // any connection is opened.
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override {
        remote::InitRequest init;
        init.node_id = std::string(ctx.name);
        init.node_type = state_->node_type;
        // Flow pins are numbered by position, so inputs "run" and "reset" become 0 and 1.
        // Activations later send only the number, which makes this order part of the agreement
        // with the server.
        for (std::size_t i = 0; i < ctx.flow_inputs.size(); ++i)
            init.exec_inputs.push_back({std::string(ctx.flow_inputs[i]), static_cast<std::uint32_t>(i)});
        for (std::size_t i = 0; i < ctx.flow_outputs.size(); ++i)
            init.exec_outputs.push_back({std::string(ctx.flow_outputs[i]), static_cast<std::uint32_t>(i)});
        auto instance = std::make_shared<RemoteInstance>();
        instance->registry = ctx.registry_handle;
        instance->node = remote::node_word(ctx.node);
        instance->exec_timeout = state_->exec_timeout;
        for (const node::BuildInput& in : ctx.inputs) {
            // Stays JSON null when the input has no constant, so the server receives an entry for
            // every data input either way.
            boost::json::value data;
            if (in.constant != nullptr) {
                auto json = reg::serialize_value(ctx.registry, in.type, in.constant->ref());
                if (!json) return node::NodeExecutor::failed(std::move(json.error()));
                data = std::move(*json);
            }
            init.data_inputs.push_back({std::string(in.name), ctx.registry.type_display_name(in.type), std::move(data)});
            // Pushed in the same pass as the init entry, which keeps the order announced to the
            // server equal to the order in which remote_exec sends the values.
            instance->input_types.push_back(in.type);
        }
        for (const node::BuildOutput& out : ctx.outputs) {
            init.data_outputs.push_back({std::string(out.name), ctx.registry.type_display_name(out.type), nullptr});
            instance->output_types.push_back(out.type);
        }
        // The executor is produced by the coroutine, so the node is usable only once connecting
        // and init have succeeded.
        return node::NodeExecutor::deferred(
            node::DeferredBuild(remote_node_init(state_, std::move(init), std::move(instance), ctx.resources, ctx.node)));
    }

private:
    std::shared_ptr<const RemoteNodeState> state_;
};

// ---- the plugin ----

struct ThemeForm {
    // Wrapping the colour selects the debug_fmt overload below, which prints the bare name without
    // quotes or a number.
    specs::Color color;
};
void debug_fmt(support::text::Formatter& f, ThemeForm theme) {
    // Indexed by the numeric value of the colour, so the order must follow the enumerators: value
    // 2 prints "Lime". A new colour needs an entry here, or the lookup runs past the table.
    static constexpr std::string_view names[] = {"Red", "Green", "Lime", "Purple", "Blue", "Gray", "White"};
    f.write_str(names[static_cast<std::size_t>(theme.color)]);
}

void debug_fmt(support::text::Formatter& f, const specs::DataTypeSpec& t) {
    // Used for the unknown type error in RemotePlugin::init, which shows the whole record that
    // held the bad reference.
    f.debug_struct("DataTypeSpec")
        .field("type", t.type)
        .field("label", t.label)
        .field("help_text", t.help_text)
        .field("category", t.category)
        .field("theme", ThemeForm{t.theme})
        .field("special", t.special)
        .field("fields", t.fields)
        .field("variants", t.variants)
        .field("bitmask", t.bitmask)
        .field("traits", t.traits)
        .field("conv_into", t.conv_into)
        .field("agent_types", t.agent_types)
        .field("ros_type", t.ros_type)
        .finish();
}

// Holds what one server described, already converted to catalogue specs, together with its url and
// time-outs. Init reads these members and copies from them without using them up, so the same
// plugin can be initialised into several registries.
class RemotePlugin final : public Plugin {
public:
    RemotePlugin(std::string url, std::vector<specs::DataTypeSpec> types, std::vector<specs::NodeSpec> nodes,
                 remote::DiscoveryOptions options)
        : url_(std::move(url)), types_(std::move(types)), nodes_(std::move(nodes)), options_(options) {}

    support::Result<void> init(const reg::RegistryHandle& registry) override {
        const auto init_timeout = remote::timeout_from_seconds(options_.init_timeout);
        const auto exec_timeout = remote::timeout_from_seconds(options_.exec_timeout);
        // Held until init returns, so names, structs and nodes go in under a single lock and no
        // reader sees the types without the nodes.
        auto guard = registry->write();
        if (!guard) return support::fail(std::string(reg::poisoned_lock_text));
        reg::Registry& view = **guard;
        // Every name first, so that a field may name any type of the same server.
        for (const specs::DataTypeSpec& type : types_) {
            auto named = view.register_type_name(type.type);
            if (!named) return support::fail(named.error().message());
        }
        for (const specs::DataTypeSpec& type : types_) {
            std::vector<reg::StructFieldSpec> fields;
            for (const auto& [name, type_name] : type.fields) {
                // Looks in the whole registry, not just in this server's list. If A has a field of
                // type B and B comes later in types_, B is found because the loop above has
                // already named it.
                const std::optional<DataTypeId> id = view.parse_data_type(type_name);
                if (!id) {
                    // The full record is rendered only on this error path.
                    std::string shown;
                    support::text::Formatter f(shown);
                    debug_fmt(f, type);
                    return support::fail(fmt::format("unknown type: {} (referenced in {})", echo(type_name), echo(shown)));
                }
                fields.push_back(reg::new_struct_field(name, *id));
            }
            // The id passed is the one the name got in the first loop; here it receives its
            // fields. A missing help text is registered as an empty string.
            auto registered = reg::register_struct_type(view, view.parse_data_type(type.type), type.type,
                                                        type.help_text.value_or(std::string()), fields, 0);
            if (!registered) return support::fail(registered.error().message());
        }
        for (const specs::NodeSpec& spec : nodes_) {
            // Runs after both type loops because it works against the registry, and a pin may name
            // one of the server's own types.
            auto parts = node_type_parts(spec, view);
            if (!parts) return support::fail(std::move(parts.error()));
            support::log::debug(kHttpTarget, "new node {} from {}", echo(spec.type), echo(url_));
            // Positional initialisation: the two time-outs have the same type, so swapping them
            // would compile and silently exchange the init and exec limits.
            RemoteNodeState state{url_, spec.type, std::move(parts->signature), init_timeout, exec_timeout};
            auto registered = register_plugin_node(view, spec.type, std::make_shared<const RemoteNodeType>(std::move(state)),
                                                   std::move(parts->docs));
            if (!registered) return registered;
        }
        return {};
    }

private:
    std::string url_;
    std::vector<specs::DataTypeSpec> types_;
    std::vector<specs::NodeSpec> nodes_;
    remote::DiscoveryOptions options_;
};

// Takes the url by value so that it survives the suspension; both outcomes need it afterwards, for
// the message or for the plugin.
asio::awaitable<support::Result<PluginPtr>> load_discovered(std::string url, std::chrono::nanoseconds deadline) {
    // Passes the url without moving it, since it is still needed below.
    auto discovering = remote::remote_connect_discover(url);
    auto discovery = co_await within(std::move(discovering), deadline);
    if (!discovery)
        co_return support::fail(
            fmt::format("failed to load remote plugin from: {}, error: {}", echo(url), discovery.error().message()));
    support::log::info(kHttpTarget, "remote plugin initialized: {}", echo(url));
    co_return make_remote_plugin(std::move(url), std::move(*discovery));
}

}  // namespace

// Maps a pin as the server describes it to a catalogue pin. Each optional field gets a fixed
// fallback here, so later code need not know what the server left out.
specs::PinSpec pin_spec_from_discovery(remote::DiscoveryPinSpec pin) {
    specs::PinSpec spec;
    spec.label = std::move(pin.label);
    spec.help_text = std::move(pin.description);
    // Only the fields that belong to the chosen tag are filled: a type for Data, an index for
    // Wildcard. For the other tags they keep their defaults.
    switch (pin.pin_type.kind) {
        case remote::DiscoveryPinType::Kind::Flow: spec.type.tag = sig::CatalogPinType::Tag::Flow; break;
        case remote::DiscoveryPinType::Kind::Data:
            spec.type.tag = sig::CatalogPinType::Tag::Data;
            spec.type.data = std::move(pin.pin_type.data);
            break;
        case remote::DiscoveryPinType::Kind::Wildcard:
            spec.type.tag = sig::CatalogPinType::Tag::Wildcard;
            spec.type.index = pin.pin_type.wildcard;
            break;
        case remote::DiscoveryPinType::Kind::Any: spec.type.tag = sig::CatalogPinType::Tag::UserDefined; break;
        case remote::DiscoveryPinType::Kind::AnyOrFlow: spec.type.tag = sig::CatalogPinType::Tag::UserDefinedOrFlow; break;
    }
    // A cast by number, so both container enums must keep equal values for equal meanings. A pin
    // without a container is Single.
    spec.container = static_cast<sig::PinContainer>(pin.container.value_or(remote::DiscoveryContainer::Single));
    // The default count is taken over only for a repeatable pin; otherwise count and default_count
    // keep the defaults of PinSpec.
    if (pin.count == remote::DiscoveryCount::ZeroOrMore) {
        spec.count = specs::PinCount::ZeroOrMore;
        spec.default_count = pin.default_count;
    }
    if (pin.default_value) spec.default_value.emplace(std::move(*pin.default_value));
    spec.is_const = pin.is_const.value_or(false);
    return spec;
}

// Converts a node with its pins in the server's order, which the signature and the pin numbers
// rest on.
specs::NodeSpec node_spec_from_discovery(remote::DiscoveryNodeSpec node) {
    specs::NodeSpec spec;
    spec.type = std::move(node.node_type);
    // Discovered nodes all get the same colour, as do the types below.
    spec.theme = specs::Color::Red;
    spec.label = std::move(node.label);
    spec.help_text = std::move(node.description);
    // value_or returns a copy that lives as long as the loop, so moving from its pins is fine. A
    // missing list means no pins.
    for (auto& pin : node.inputs.value_or(std::vector<remote::DiscoveryPinSpec>{}))
        spec.inputs.push_back(pin_spec_from_discovery(std::move(pin)));
    for (auto& pin : node.outputs.value_or(std::vector<remote::DiscoveryPinSpec>{}))
        spec.outputs.push_back(pin_spec_from_discovery(std::move(pin)));
    return spec;
}

// Fills only the type name, help text, theme and fields; the rest of the spec keeps its defaults.
// Missing fields become an empty list, giving a struct without members.
specs::DataTypeSpec type_spec_from_discovery(remote::DiscoveryTypeSpec type) {
    specs::DataTypeSpec spec;
    spec.type = std::move(type.data_type);
    spec.help_text = std::move(type.description);
    spec.theme = specs::Color::Red;
    spec.fields = std::move(type.fields).value_or(std::vector<std::pair<std::string, std::string>>{});
    return spec;
}

// Only converts records; no registry is touched until init is called on the result. The order of
// types and nodes is kept.
PluginPtr make_remote_plugin(std::string url, remote::Discovery discovery) {
    std::vector<specs::DataTypeSpec> types;
    for (auto& type : discovery.types) types.push_back(type_spec_from_discovery(std::move(type)));
    std::vector<specs::NodeSpec> nodes;
    for (auto& node : discovery.nodes) nodes.push_back(node_spec_from_discovery(std::move(node)));
    return std::make_unique<RemotePlugin>(std::move(url), std::move(types), std::move(nodes), discovery.options);
}

// The url moves into the coroutine, so the caller's string need not outlive the call. The deadline
// counts from when the coroutine runs, and a failure arrives as its result.
PluginLoad load_remote_plugin(std::string url, std::chrono::nanoseconds deadline) {
    return load_discovered(std::move(url), deadline);
}

}  // namespace exec_graph_connector::plugins::http
