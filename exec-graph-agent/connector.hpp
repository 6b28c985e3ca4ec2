#pragma once
// The link of a run or session to the outside: the `Connector` interface (reports to the hub),
// `NoopConnector` (no hub), `SharedConnector` (the one link object that all agents of a run or
// session share, with the connected agents, the network channels between agents and the
// named actions) and `ConnectorResource`, through which an agent's nodes and task reach it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "exec-graph-agent/project/project.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-toolbox/error.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/watch.hpp"

namespace exec_graph_runner::registry {
class Registry;
template <class T>
class Locked;
using RegistryHandle = std::shared_ptr<Locked<Registry>>;
}  // namespace exec_graph_runner::registry

namespace exec_graph_connector::connector {

using exec_graph_runner::core::Uuid;
using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::error::StackTrace;
using exec_graph_toolbox::registry::DataTypeId;
using ConnectorResult = std::expected<void, GraphError>;
// The identity of a concrete connector type.
using ConnectorTypeId = exec_graph_runner::node::DefinitionTypeId;

inline constexpr std::string_view log_target = "exec_graph_connector::connector";
inline constexpr std::string_view action_not_found_text = "action not found";

// What `register_command` is given: the data type that a command's JSON decodes into and the
// callback that receives the decoded value.
struct CommandHandler {
    DataTypeId type;
    std::function<ConnectorResult(exec_graph_runner::core::Value)> callback;
};

// The reports of a run or session to the hub. Every operation has a default that accepts and
// discards; implementations override what they carry.
class Connector {
public:
    virtual ~Connector() = default;

    [[nodiscard]] virtual ConnectorTypeId type_id() const noexcept = 0;

    virtual ConnectorResult register_command(const Uuid& agent, std::string tag,
                                             exec_graph_runner::registry::RegistryHandle registry,
                                             CommandHandler handler);
    // `registry` is the agent's: the connector writes the type's values with it.
    virtual ConnectorResult register_telemetry(const Uuid& agent, DataTypeId type, std::string name,
                                               exec_graph_runner::registry::RegistryHandle registry);
    virtual ConnectorResult send_telemetry(std::uint64_t time_us, const Uuid& agent, DataTypeId type,
                                           exec_graph_runner::core::Value value);
    virtual ConnectorResult send_log(const Uuid& agent, std::uint64_t time_us, std::string message, StackTrace source,
                                     bool is_error);
    // Whether `send_log` carries its records anywhere. A connector that overrides it says so
    // here: the agent builds a record (its stack trace, the call) only for one that takes logs.
    [[nodiscard]] virtual bool takes_logs() const noexcept { return false; }
    virtual ConnectorResult report_execution(const Uuid& agent, std::uint64_t time_us, std::vector<std::uint64_t> nodes,
                                             StackTrace source);
    virtual void disconnect() {}
    virtual void connect() {}
    virtual void on_agent_connected(const Uuid&) {}
    virtual void unregister_telemetry(const Uuid&) {}
    virtual void send_info(const Uuid&) {}
};

// The connector with nothing behind it: every report is accepted and dropped.
class NoopConnector final : public Connector {
public:
    [[nodiscard]] ConnectorTypeId type_id() const noexcept override {
        return exec_graph_runner::node::definition_type_id<NoopConnector>();
    }
};

// The connector seen as its concrete type, or nullptr when it is another type.
template <class T>
[[nodiscard]] T* connector_as(Connector& c) noexcept {
    return c.type_id() == exec_graph_runner::node::definition_type_id<T>() ? static_cast<T*>(&c) : nullptr;
}

// A network channel's key: the first 16 bytes of a SHA-1 digest, big-endian.
__extension__ typedef unsigned __int128 ChannelKey;

// One message between agents, shared by every receiver.
struct NetworkMessage {
    std::vector<boost::json::value> values;
    Uuid sender;
    std::optional<Uuid> target;
};

using NetworkBroadcast = support::async::Broadcast<std::shared_ptr<const NetworkMessage>>;
using NetworkReceiver = NetworkBroadcast::Receiver;
using ActionNames = support::async::Watch<std::vector<std::string>>;

inline constexpr std::size_t network_channel_capacity = 64;

struct UuidHash {
    std::size_t operator()(const Uuid& id) const noexcept;
};

// One callback registered under an action name, with the number that unregisters it.
struct ActionCallback {
    std::uint64_t id = 0;
    std::function<void()> call;
};

// The shared state of a link, behind one lock held only for the operation at hand.
struct ConnectorState {
    std::unordered_set<Uuid, UuidHash> agents;
    std::map<ChannelKey, NetworkBroadcast::Sender> channels;
    std::map<std::string, std::vector<ActionCallback>, std::less<>> actions;
    std::uint64_t next_action = 1;
    std::optional<ActionNames::Sender> action_names;
};

// The one link object of a run or session; all its agents share it.
class SharedConnector {
public:
    SharedConnector(boost::asio::any_io_executor runtime, project::Project project, std::unique_ptr<Connector> connector);
    SharedConnector(const SharedConnector&) = delete;
    SharedConnector& operator=(const SharedConnector&) = delete;

    [[nodiscard]] const boost::asio::any_io_executor& runtime() const noexcept { return runtime_; }
    [[nodiscard]] const project::Project& project() const noexcept { return project_; }
    [[nodiscard]] Connector& connector() const noexcept { return *connector_; }

    // Runs `f` on the state under its lock.
    template <class F>
    decltype(auto) with_state(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }

private:
    boost::asio::any_io_executor runtime_;
    project::Project project_;
    std::unique_ptr<Connector> connector_;
    std::mutex mutex_;
    ConnectorState state_;
};

using SharedConnectorHandle = std::shared_ptr<SharedConnector>;

// The graph resource through which an agent reaches its link: the link and the agent's id.
struct ConnectorResource {
    static constexpr std::string_view resource_name = "ConnectorResource";
    SharedConnectorHandle connector;
    Uuid agent_id;
};

// The link with `given`, or with the connector without a hub; never connects to a hub.
[[nodiscard]] SharedConnectorHandle make_shared_connector(project::Project project,
                                                          boost::asio::any_io_executor runtime,
                                                          std::unique_ptr<Connector> given);
// The name of the project's active graph.
[[nodiscard]] const std::string& active_graph_name(const SharedConnector& link);

// Records a new agent; false when the link already serves an agent with that id (it stays
// recorded once).
bool agent_connected(SharedConnector& link, const Uuid& agent);
void agent_disconnected(SharedConnector& link, const Uuid& agent);
void connector_send_info(SharedConnector& link, const Uuid& agent);
ConnectorResult connector_send_log(SharedConnector& link, const Uuid& agent, std::uint64_t time_us,
                                   std::string message, StackTrace source, bool is_error);

// ---- network channels between agents ----

// The key of the channel whose messages carry these data types, in order: SHA-1 over each
// type's display name followed by one 0xFF byte. "registry lock poisoned".
[[nodiscard]] std::expected<ChannelKey, GraphError> signature_digest(
    std::span<const DataTypeId> types, const exec_graph_runner::registry::RegistryHandle& registry);
// The same under a lock the caller already holds (node builds run under the builder's).
[[nodiscard]] ChannelKey signature_digest(std::span<const DataTypeId> types,
                                          const exec_graph_runner::registry::Registry& registry);
// A receiver of every message sent on the channel from now on (the channel is made on first use).
[[nodiscard]] NetworkReceiver subscribe_network_channel(SharedConnector& link, ChannelKey key, const Uuid& agent);
// Sends to the channel's receivers; dropped when the channel has none.
void broadcast_network_message(SharedConnector& link, const Uuid& sender, std::optional<Uuid> target, ChannelKey key,
                               std::vector<boost::json::value> values);
// The message's values as values of the receiver's types; the caller holds the registry's
// read lock. "data length mismatch, {types} != {values}" or the first decoding error.
[[nodiscard]] std::expected<std::vector<exec_graph_runner::core::Value>, GraphError> decode_network_values(
    const std::vector<boost::json::value>& values, std::span<const DataTypeId> types,
    const exec_graph_runner::registry::Registry& registry);

// ---- named actions ----

// Adds a callback under the name; a new name is published to the action names watch.
// Callbacks run with the link's state locked: they may only hand the event on. Returns the
// registration's number, for `unregister_action`.
std::uint64_t register_action(SharedConnector& link, std::string name, std::function<void()> callback);
// Removes the registration `id` of the name; a name left without callbacks is removed and the
// new list published. An unknown name or number changes nothing.
void unregister_action(SharedConnector& link, std::string_view name, std::uint64_t id);
// Runs every callback of the name in registration order; "action not found".
ConnectorResult trigger_action(SharedConnector& link, std::string_view name);
// A receiver of the list of action names.
[[nodiscard]] ActionNames::Receiver subscribe_action_names(SharedConnector& link);

// The decimal text of a channel key.
[[nodiscard]] std::string channel_key_text(ChannelKey key);

}  // namespace exec_graph_connector::connector
