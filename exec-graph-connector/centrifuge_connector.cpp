/*
 * Publishes an agent's telemetry, summaries and logs as compact JSON on the channels of one hub
 * project, and hands commands arriving from the hub to registered handlers. A telemetry type has
 * to be registered before it is sent: registration fixes its channel, each send counts and
 * serializes a value, and send_info publishes the running counts. Logs need no registration. One
 * mutex guards the telemetry table; the command handlers sit behind their own mutex in an object
 * shared with the subscription callback. A successful send means that the record was given to the
 * client, not that the hub received it.
 */
#include "exec-graph-connector/centrifuge_connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>
#include <fmt/core.h>

#include "exec-graph-bin/build_info.hpp"
#include "exec-graph-proto/hub/agent_command.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"
#include "support/async/root_strand.hpp"

namespace exec_graph_connector::connector {

namespace json = support::json;
using exec_graph_toolbox::error::PinDirection;

namespace {

// The shortest gap between two summaries of the same agent; send_info drops calls that come
// sooner.
constexpr auto info_interval = std::chrono::seconds(5);
// With 62 symbols, 12 characters give about 3.2e21 ids, so register_telemetry uses a drawn id
// without comparing it with those of other agents.
constexpr std::size_t channel_id_length = 12;

GraphError error_text(std::string text) { return GraphError(std::move(text)); }

}  // namespace

// Held through a shared_ptr that the subscription callback copies, so the table stays valid for as
// long as the callback exists, whatever happens to the connector.
struct CentrifugeConnector::Commands {
    std::mutex mutex;
    // keyed by the agent's bytes and the tag
    std::map<std::pair<std::array<std::uint8_t, 16>, std::string>, CommandHandler, std::less<>> handlers;
};

std::string CentrifugeConnector::websocket_url(std::string_view hub_url) {
    std::string url;
    if (hub_url.starts_with("http://")) {
        url = "ws://" + std::string(hub_url.substr(7));
    } else if (hub_url.starts_with("https://")) {
        url = "wss://" + std::string(hub_url.substr(8));
    } else {
        url = std::string(hub_url);
    }
    return url + "/connection/websocket";
}

// The link's URL and token overwrite those in `options`, while a version set by the caller is
// kept. `link` is taken by reference and the coroutine starts only when awaited or spawned, so the
// link must still exist then. A failed first attempt still yields a connector, so the caller has
// no null to handle.
boost::asio::awaitable<std::unique_ptr<CentrifugeConnector>> CentrifugeConnector::connect(
    boost::asio::any_io_executor executor, const project::HubLink& link, std::uint64_t project_id,
    support::centrifuge::ClientOptions options) {
    options.url = websocket_url(link.url);
    options.token = link.token;
    if (options.version.empty()) options.version = vantorel_agent::version_text();
    auto connector = std::make_unique<CentrifugeConnector>(std::move(executor), std::move(options), project_id);
    auto first = co_await connector->client_.connect();
    if (!first) {
        support::log::error(log_target, "failed to connect to centrifuge");
        support::log::debug(log_target, "{}", first.error().message());
    }
    co_return connector;
}

// Not a coroutine itself: it returns the other overload's awaitable, so the same lifetime rule
// holds for `link`.
boost::asio::awaitable<std::unique_ptr<CentrifugeConnector>> CentrifugeConnector::connect(
    boost::asio::any_io_executor executor, const project::HubLink& link, std::uint64_t project_id) {
    return connect(std::move(executor), link, project_id, support::centrifuge::ClientOptions{});
}

// Members are initialized in the order of their declaration, so `executor_` has to stay declared
// before `client_`, which is built from it.
CentrifugeConnector::CentrifugeConnector(boost::asio::any_io_executor executor,
                                         support::centrifuge::ClientOptions options, std::uint64_t project_id)
    : executor_(support::async::beneath_root(executor)),
      client_(executor_, std::move(options)),
      project_id_(project_id),
      logs_channel_(fmt::format("data:logs#{}", project_id)),
      info_channel_(fmt::format("info:telemetry#{}", project_id)),
      commands_channel_(fmt::format("info:commands#{}", project_id)),
      commands_(std::make_shared<Commands>()),
      rng_(std::random_device{}()) {}

CentrifugeConnector::~CentrifugeConnector() = default;

std::string CentrifugeConnector::random_alnum() {
    static constexpr std::string_view symbols = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Both bounds are inclusive: 62 symbols give indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, symbols.size() - 1);
    std::string out(channel_id_length, ' ');
    // Each draw changes the generator's state, so the whole id is drawn under the lock.
    std::lock_guard lock(rng_mutex_);
    for (char& c : out) c = symbols[pick(rng_)];
    return out;
}

namespace {

// The command channel's publication handler: the command's handler, by (agent, tag), gets its
// data decoded into the handler's type. Every failure is logged; nothing goes back to the hub.
void dispatch_command(CentrifugeConnector::Commands& commands, const exec_graph_runner::registry::Registry& registry,
                      std::string_view text) {
    auto command = exec_graph_proto::hub::parse_agent_command(text);
    if (!command) {
        support::log::warn(log_target, "failed to parse command: {}", support::text::echo(text));
        return;
    }
    // Held until the callback returns, because `found` points into the map and a concurrent
    // register_command could otherwise replace the handler while it runs.
    std::lock_guard lock(commands.mutex);
    auto found = commands.handlers.find(std::pair(command->agent_id.bytes, command->tag));
    if (found == commands.handlers.end()) {
        support::log::warn(log_target, "unknown command: {}", support::text::echo(command->tag));
        return;
    }
    // The target type comes from the registered handler, not from the message, so a payload of
    // another shape ends here as an error and the callback isn't run.
    auto value = exec_graph_runner::registry::deserialize_value(registry, found->second.type, std::move(command->data));
    if (!value) {
        support::log::error(log_target, "failed to deserialize command data: {}", value.error().message());
        return;
    }
    // the callback runs under the lock: it must not register commands on this connector
    if (auto done = found->second.callback(std::move(*value)); !done)
        support::log::error(log_target, "command failed: {}", done.error().report());
}

}  // namespace

// Registering the same agent and tag again replaces the earlier handler.
ConnectorResult CentrifugeConnector::register_command(const Uuid& agent, std::string tag,
                                                      exec_graph_runner::registry::RegistryHandle registry,
                                                      CommandHandler handler) {
    {
        std::lock_guard lock(commands_->mutex);
        commands_->handlers.insert_or_assign({agent.bytes, std::move(tag)}, std::move(handler));
    }
    // One handler per subscription: the latest registration's registry decodes every command.
    auto subscription = client_.subscription(commands_channel_);
    // Captures the handler table and the registry handle but not `this`. The view below lives
    // until dispatch_command returns, so the registry reference stays valid through decoding and
    // the callback.
    subscription->on_publication([commands = commands_, registry = std::move(registry)](std::string_view text) {
        auto view = registry->read_or_error();
        if (!view) {
            support::log::error(log_target, "failed to deserialize command data: {}", view.error().message());
            return;
        }
        dispatch_command(*commands, **view, text);
    });
    // Comes last, so that the first publication finds both the callback and the handler in place.
    subscription->subscribe();
    return {};
}

// An agent's first registration draws its channel id, and its later types share that id. With id
// "aB3dE5gH7jK9", name "pose" and project 7 the channel is "data:aB3dE5gH7jK9:pose#7". A type
// registered twice is refused, and its first name and channel stay.
ConnectorResult CentrifugeConnector::register_telemetry(const Uuid& agent, DataTypeId type, std::string name,
                                                        exec_graph_runner::registry::RegistryHandle registry) {
    std::lock_guard lock(telemetry_mutex_);
    auto found = telemetry_.find(agent);
    if (found == telemetry_.end()) found = telemetry_.emplace(agent, AgentTelemetry{random_alnum(), {}, {}, {}}).first;
    AgentTelemetry& t = found->second;
    if (t.types.contains(type)) return std::unexpected(error_text("telemetry type already registered"));
    std::string channel = fmt::format("data:{}:{}#{}", t.channel_id, name, project_id_);
    // The name is moved away here, so the channel text has to be formatted before this line.
    t.types.emplace(type, TelemetryType{std::move(name), std::move(channel), 0});
    // There is one registry per agent: the latest successful registration supplies it for the
    // agent's earlier types too.
    t.registry = std::move(registry);
    return {};
}

// Works in two steps: the lock covers only the lookup, the count and the copies, then the value is
// serialized without it, so a large value doesn't hold up other agents.
ConnectorResult CentrifugeConnector::send_telemetry(std::uint64_t time_us, const Uuid& agent, DataTypeId type,
                                                    exec_graph_runner::core::Value value) {
    std::string channel;
    exec_graph_runner::registry::RegistryHandle registry;
    {
        std::lock_guard lock(telemetry_mutex_);
        auto found = telemetry_.find(agent);
        auto t = found == telemetry_.end() ? nullptr : &found->second;
        // For an unknown agent this is a default-constructed iterator that must not be compared;
        // the `!t` test below short-circuits before that happens.
        auto registered = t ? t->types.find(type) : decltype(t->types.find(type)){};
        if (!t || registered == t->types.end()) return std::unexpected(error_text("telemetry type not registered"));
        // Counted before serialization, so a value that then fails to serialize is included in the
        // total.
        ++registered->second.sent;
        // Copied, because unregister_telemetry may erase the entry as soon as the lock is
        // released.
        channel = registered->second.channel;
        registry = t->registry;
    }
    std::string record;
    {
        auto view = registry->read_or_error();
        if (!view) return std::unexpected(GraphError(view.error().message()));
        auto data = exec_graph_runner::registry::serialize_value(**view, type, value.ref());
        if (!data) return std::unexpected(GraphError(data.error().message()));
        append_telemetry_record(record, agent, time_us, json::write_compact_json(*data));
    }
    client_.publish(channel, record);
    return {};
}

ConnectorResult CentrifugeConnector::send_log(const Uuid& agent, std::uint64_t time_us, std::string message,
                                              StackTrace source, bool is_error) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would wrap to a huge number in the unsigned cast below.
    if (since_epoch.count() < 0) return std::unexpected(error_text("system clock is before the Unix epoch"));
    const auto generated_at = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
    std::string record;
    append_log_record(record, agent, time_us, generated_at, message, source, is_error);
    client_.publish(logs_channel_, record);
    return {};
}

void CentrifugeConnector::disconnect() { client_.disconnect(); }

// Returns at once and discards the attempt's result, unlike the static connect, which waits for it
// and logs a failure.
void CentrifugeConnector::connect() {
    boost::asio::co_spawn(executor_, client_.connect(), boost::asio::detached);
}

// Drops the channel id, the counts and the time of the last summary together. Registering the
// agent again draws a new id and counts from 0; until then send_telemetry returns an error for it.
void CentrifugeConnector::unregister_telemetry(const Uuid& agent) {
    std::lock_guard lock(telemetry_mutex_);
    telemetry_.erase(agent);
}

void CentrifugeConnector::send_info(const Uuid& agent) {
    std::lock_guard lock(telemetry_mutex_);
    auto found = telemetry_.find(agent);
    if (found == telemetry_.end()) return;
    AgentTelemetry& t = found->second;
    const auto now = std::chrono::steady_clock::now();
    // The first call finds no `last_info` and publishes. After a summary at 0 s, a call at 4.9 s
    // returns here and one at 5 s goes through.
    if (t.last_info && now - *t.last_info < info_interval) return;
    t.last_info = now;
    std::string record;
    json::Writer w(record);
    w.begin_object().key("agent_id").string(agent.to_string()).key("data").begin_array();
    // Each entry is [channel, name, sent], with `sent` the total since registration rather than
    // since the last summary. The order follows the hash map and isn't fixed.
    for (const auto& [type, registered] : t.types) {
        w.begin_array()
            .string(registered.channel)
            .string(registered.name)
            .i64(static_cast<std::int64_t>(registered.sent))
            .end_array();
    }
    w.end_array().end_object();
    client_.publish(info_channel_, record);
}

// `data_json` is inserted as it is, without quoting or escaping, so it must already be one
// complete JSON value.
void append_telemetry_record(std::string& out, const Uuid& agent, std::uint64_t time_us, std::string_view data_json) {
    json::Writer w(out);
    w.begin_object().key("agent_id").string(agent.to_string()).key("timestamp").u64(time_us).key("data").raw(data_json);
    w.end_object();
}

void append_log_record(std::string& out, const Uuid& agent, std::uint64_t time_us, std::uint64_t generated_at_us,
                       std::string_view message, const StackTrace& source, bool is_error) {
    json::Writer w(out);
    w.begin_object()
        .key("agent_id")
        .string(agent.to_string())
        .key("timestamp")
        .u64(time_us)
        .key("generated_at")
        .u64(generated_at_us)
        .key("message")
        .string(message)
        .key("level")
        .string(is_error ? "error" : "debug")
        .key("source")
        .begin_array();
    // Output pin "x" of node "a" becomes ["a",{"out":"x"}], and a location without a pin
    // ["a",null], so each entry has two elements. An empty trace gives [].
    for (const auto& location : source) {
        w.begin_array().string(location.node);
        if (location.pin) {
            w.begin_object().key(location.pin->direction == PinDirection::In ? "in" : "out").string(location.pin->pin).end_object();
        } else {
            w.null();
        }
        w.end_array();
    }
    w.end_array().end_object();
}

}  // namespace exec_graph_connector::connector
