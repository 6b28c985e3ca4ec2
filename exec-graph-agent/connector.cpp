/*
 * Connects agents to the outside through one shared link, which pairs a connector with the state
 * its agents have in common: who is connected, the network channels and the named actions. That
 * state is reached through `with_state`, while calls that concern the connector itself go straight
 * to it. For network messages, `signature_digest` turns a list of value types into a channel key,
 * subscribing under that key opens the channel, and a broadcast reaches those subscribed to it.
 * `decode_network_values` then turns the received JSON back into typed values. Actions are
 * callbacks kept by name, and changes to the set of names are published to whoever subscribed to
 * it.
 */
#include "exec-graph-agent/connector.hpp"

#include <boost/json/value.hpp>
#include <openssl/evp.h>

#include <cstring>

#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "support/log.hpp"
#include "support/text/number.hpp"

namespace exec_graph_connector::connector {

// The default operations drop what they are given and report success, so a connector only has to
// override what it supports. A caller cannot tell from the result whether anything was done.
ConnectorResult Connector::register_command(const Uuid&, std::string, exec_graph_runner::registry::RegistryHandle,
                                            CommandHandler) {
    return {};
}
ConnectorResult Connector::register_telemetry(const Uuid&, DataTypeId, std::string,
                                              exec_graph_runner::registry::RegistryHandle) {
    return {};
}
ConnectorResult Connector::send_telemetry(std::uint64_t, const Uuid&, DataTypeId, exec_graph_runner::core::Value) {
    return {};
}
ConnectorResult Connector::send_log(const Uuid&, std::uint64_t, std::string, StackTrace, bool) { return {}; }
ConnectorResult Connector::report_execution(const Uuid&, std::uint64_t, std::vector<std::uint64_t>, StackTrace) {
    return {};
}

// Reads the id as two 64-bit halves; `memcpy` avoids any demand on alignment. The multiplication
// keeps the halves from cancelling out: with a plain XOR, every id whose halves are equal would
// hash alike. The result depends on the machine's byte order, so it suits tables in memory but not
// stored or exchanged data.
std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ull));
}

SharedConnector::SharedConnector(boost::asio::any_io_executor runtime, project::Project project,
                                 std::unique_ptr<Connector> connector)
    : runtime_(std::move(runtime)), project_(std::move(project)), connector_(std::move(connector)) {}

SharedConnectorHandle make_shared_connector(project::Project project, boost::asio::any_io_executor runtime,
                                            std::unique_ptr<Connector> given) {
    // A null connector is replaced by one that does nothing, so users of the link need no null
    // check.
    std::unique_ptr<Connector> chosen = given ? std::move(given) : std::make_unique<NoopConnector>();
    return std::make_shared<SharedConnector>(std::move(runtime), std::move(project), std::move(chosen));
}

const std::string& active_graph_name(const SharedConnector& link) { return link.project().active_graph; }

// The connector is told on every call, even for an agent that is already listed; the result is
// true only when the agent was newly added.
bool agent_connected(SharedConnector& link, const Uuid& agent) {
    support::log::debug(log_target, "agent {} connected", agent.to_string());
    link.connector().on_agent_connected(agent);
    return link.with_state([&](ConnectorState& s) { return s.agents.insert(agent).second; });
}

// The connector drops the agent's telemetry before the agent leaves the shared state. Removing an
// agent that is not listed changes nothing there.
void agent_disconnected(SharedConnector& link, const Uuid& agent) {
    support::log::debug(log_target, "agent {} disconnected", agent.to_string());
    link.connector().unregister_telemetry(agent);
    link.with_state([&](ConnectorState& s) { s.agents.erase(agent); });
}

void connector_send_info(SharedConnector& link, const Uuid& agent) { link.connector().send_info(agent); }

// Passes the record on without asking `takes_logs`, so a caller that wants to save the work of
// building it has to ask first.
ConnectorResult connector_send_log(SharedConnector& link, const Uuid& agent, std::uint64_t time_us,
                                   std::string message, StackTrace source, bool is_error) {
    return link.connector().send_log(agent, time_us, std::move(message), std::move(source), is_error);
}

std::string channel_key_text(ChannelKey key) { return support::text::decimal(key); }

// Holds the registry's read access while the digest is computed, and fails only when that access
// cannot be had. Callers that already hold the registry use the other overload, which does not
// lock.
std::expected<ChannelKey, GraphError> signature_digest(std::span<const DataTypeId> types,
                                                       const exec_graph_runner::registry::RegistryHandle& registry) {
    auto view = registry->read();
    if (!view) return std::unexpected(GraphError(std::string(exec_graph_runner::registry::registry_lock_poisoned_text)));
    return signature_digest(types, **view);
}

ChannelKey signature_digest(std::span<const DataTypeId> types, const exec_graph_runner::registry::Registry& registry) {
    std::string bytes;
    for (const DataTypeId& type : types) {
        bytes += registry.type_display_name(type);
        // Ends each name with a byte that UTF-8 text never contains, so that names cannot run
        // together: the lists {"ab", "c"} and {"a", "bc"} would otherwise give the same bytes. The
        // key depends on the names and their order, so a changed display name moves a signature to
        // another channel.
        bytes.push_back(static_cast<char>(0xff));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The length check protects the loop below, which reads 16 bytes. SHA-1 yields 20, and the
    // last four are left out of the key.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length < 16)
        support::fatal("SHA-1 digest failed");
    ChannelKey key = 0;
    // The first digest byte ends up as the highest one, whatever the machine's byte order: 0x01
    // followed by 0x02 gives 0x0102 after two rounds.
    for (int i = 0; i < 16; ++i) key = (key << 8) | digest[i];
    return key;
}

// Looking up and creating happen in one `with_state` call, so that two first subscribers do not
// each make a channel for the same key.
NetworkReceiver subscribe_network_channel(SharedConnector& link, ChannelKey key, const Uuid& agent) {
    support::log::debug(log_target, "agent {} subscribed to channel {}", agent.to_string(), channel_key_text(key));
    return link.with_state([&](ConnectorState& s) {
        auto it = s.channels.find(key);
        if (it != s.channels.end()) return it->second.subscribe();
        auto [tx, rx] = NetworkBroadcast::channel(network_channel_capacity);
        s.channels.emplace(key, std::move(tx));
        // A structured binding is not moved implicitly on return, hence the explicit move.
        return std::move(rx);
    });
}

void broadcast_network_message(SharedConnector& link, const Uuid& sender, std::optional<Uuid> target, ChannelKey key,
                               std::vector<boost::json::value> values) {
    // All receivers share one immutable message. It goes to the whole channel whatever its target,
    // so the receiving side has to compare `target` and `sender` itself.
    auto message = std::make_shared<const NetworkMessage>(NetworkMessage{std::move(values), sender, target});
    link.with_state([&](ConnectorState& s) {
        auto it = s.channels.find(key);
        // Without a channel for the key nobody has subscribed, and the message is dropped
        // silently.
        if (it != s.channels.end()) (void)it->second.send(std::move(message));
    });
}

std::expected<std::vector<exec_graph_runner::core::Value>, GraphError> decode_network_values(
    const std::vector<boost::json::value>& values, std::span<const DataTypeId> types,
    const exec_graph_runner::registry::Registry& registry) {
    // Must come first, as the loop indexes `types` by the position of the value. The text names
    // the expected count before the received one: two types and three values give "2 != 3".
    if (values.size() != types.size())
        return std::unexpected(
            GraphError(fmt::format("data length mismatch, {} != {}", types.size(), values.size())));
    std::vector<exec_graph_runner::core::Value> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto v = exec_graph_runner::registry::deserialize_value(registry, types[i], values[i]);
        // One value that fails discards the whole message; a partly decoded list is never
        // returned.
        if (!v) return std::unexpected(GraphError(std::string(v.error().message())));
        out.push_back(std::move(*v));
    }
    return out;
}

namespace {
std::vector<std::string> action_name_list(const ConnectorState& s) {
    std::vector<std::string> names;
    names.reserve(s.actions.size());
    for (const auto& [name, callbacks] : s.actions) names.push_back(name);
    return names;
}
}  // namespace

std::uint64_t register_action(SharedConnector& link, std::string name, std::function<void()> callback) {
    return link.with_state([&](ConnectorState& s) {
        // The counter is shared by all names, so an id is not reused under another action.
        const std::uint64_t id = s.next_action++;
        auto [it, added] = s.actions.try_emplace(std::move(name));
        it->second.push_back(ActionCallback{id, std::move(callback)});
        // Only a new name changes the list, so a further callback under a known name publishes
        // nothing. Before the first subscription there is no sender, and the list is not even
        // built.
        if (added && s.action_names) (void)s.action_names->send(action_name_list(s));
        return id;
    });
}

// With callbacks 4 and 7 under one name, removing 4 keeps the name and publishes nothing; removing
// 7 then erases the name and publishes the shorter list. An unknown name or id is ignored.
void unregister_action(SharedConnector& link, std::string_view name, std::uint64_t id) {
    link.with_state([&](ConnectorState& s) {
        auto it = s.actions.find(name);
        if (it == s.actions.end()) return;
        std::erase_if(it->second, [id](const ActionCallback& c) { return c.id == id; });
        if (!it->second.empty()) return;
        // A name is kept only while it has a callback, so `trigger_action` reports a fully
        // unregistered action as not found and does not succeed without calling anything.
        s.actions.erase(it);
        if (s.action_names) (void)s.action_names->send(action_name_list(s));
    });
}

ConnectorResult trigger_action(SharedConnector& link, std::string_view name) {
    return link.with_state([&](ConnectorState& s) -> ConnectorResult {
        auto it = s.actions.find(name);
        if (it == s.actions.end()) return std::unexpected(GraphError(std::string(action_not_found_text)));
        // Callbacks run in the order of registration and inside `with_state`, so they must not
        // register or unregister actions: that would change the list being walked.
        for (const ActionCallback& callback : it->second) callback.call();
        return {};
    });
}

ActionNames::Receiver subscribe_action_names(SharedConnector& link) {
    return link.with_state([&](ConnectorState& s) {
        if (!s.action_names) {
            // The sender is made on the first subscription and starts with the current names, so
            // actions registered earlier are not missed.
            auto [tx, rx] = ActionNames::channel(action_name_list(s));
            s.action_names.emplace(std::move(tx));
            return std::move(rx);
        }
        return s.action_names->subscribe();
    });
}

}  // namespace exec_graph_connector::connector
