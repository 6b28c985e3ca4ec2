#pragma once
// The hub's real-time link: the connector of a run or session whose project has a hub link.
// It publishes telemetry records on "data:{channel_id}:{name}#{n}", telemetry summaries on
// "info:telemetry#{n}" and log records on "data:logs#{n}", and receives agent commands on
// "info:commands#{n}" once a command handler is registered ({n}: the project's number).
// Reports are queued on the connection and never awaited: a hub that is slow or away never
// holds an agent up.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exec-graph-agent/connector.hpp"
#include "support/centrifuge/client.hpp"

namespace exec_graph_connector::connector {

class CentrifugeConnector final : public Connector {
public:
    // The real-time endpoint of a hub URL: "http://" becomes "ws://", "https://" becomes
    // "wss://", then "/connection/websocket" is appended.
    [[nodiscard]] static std::string websocket_url(std::string_view hub_url);

    // Makes the connector with the link's token and waits for its first connection attempt;
    // a failure is logged ("failed to connect to centrifuge") and the link keeps trying.
    [[nodiscard]] static boost::asio::awaitable<std::unique_ptr<CentrifugeConnector>> connect(
        boost::asio::any_io_executor executor, const project::HubLink& link, std::uint64_t project_id,
        support::centrifuge::ClientOptions options);
    // With the client's default settings.
    [[nodiscard]] static boost::asio::awaitable<std::unique_ptr<CentrifugeConnector>> connect(
        boost::asio::any_io_executor executor, const project::HubLink& link, std::uint64_t project_id);

    CentrifugeConnector(boost::asio::any_io_executor executor, support::centrifuge::ClientOptions options,
                        std::uint64_t project_id);
    ~CentrifugeConnector() override;

    [[nodiscard]] ConnectorTypeId type_id() const noexcept override {
        return exec_graph_runner::node::definition_type_id<CentrifugeConnector>();
    }

    ConnectorResult register_command(const Uuid& agent, std::string tag,
                                     exec_graph_runner::registry::RegistryHandle registry,
                                     CommandHandler handler) override;
    ConnectorResult register_telemetry(const Uuid& agent, DataTypeId type, std::string name,
                                       exec_graph_runner::registry::RegistryHandle registry) override;
    ConnectorResult send_telemetry(std::uint64_t time_us, const Uuid& agent, DataTypeId type,
                                   exec_graph_runner::core::Value value) override;
    [[nodiscard]] bool takes_logs() const noexcept override { return true; }
    ConnectorResult send_log(const Uuid& agent, std::uint64_t time_us, std::string message, StackTrace source,
                             bool is_error) override;
    void disconnect() override;
    void connect() override;
    void unregister_telemetry(const Uuid& agent) override;
    void send_info(const Uuid& agent) override;

    [[nodiscard]] support::centrifuge::Client& client() noexcept { return client_; }
    [[nodiscard]] std::uint64_t project_id() const noexcept { return project_id_; }

    // Command handlers by (agent, tag), shared with the command channel's handler.
    struct Commands;

private:
    struct TelemetryType {
        std::string name;
        std::string channel;
        std::uint64_t sent = 0;
    };
    struct AgentTelemetry {
        std::string channel_id;
        std::optional<std::chrono::steady_clock::time_point> last_info;
        std::unordered_map<DataTypeId, TelemetryType> types;
        exec_graph_runner::registry::RegistryHandle registry;     // writes the values
    };

    // 12 characters from [a-zA-Z0-9], uniformly.
    std::string random_alnum();

    boost::asio::any_io_executor executor_;
    support::centrifuge::Client client_;
    const std::uint64_t project_id_;
    const std::string logs_channel_;
    const std::string info_channel_;
    const std::string commands_channel_;
    std::shared_ptr<Commands> commands_;
    std::mutex rng_mutex_;
    std::mt19937_64 rng_;
    std::mutex telemetry_mutex_;  // taken before rng_mutex_, never after
    std::unordered_map<Uuid, AgentTelemetry, UuidHash> telemetry_;
};

// The texts that the link publishes (compact JSON, keys in this order).
// {"agent_id","timestamp","data"}
void append_telemetry_record(std::string& out, const Uuid& agent, std::uint64_t time_us, std::string_view data_json);
// {"agent_id","timestamp","generated_at","message","level","source"}; level "error" or "debug";
// source [[node, {"in": pin} | {"out": pin} | null], ...].
void append_log_record(std::string& out, const Uuid& agent, std::uint64_t time_us, std::uint64_t generated_at_us,
                       std::string_view message, const StackTrace& source, bool is_error);

}  // namespace exec_graph_connector::connector
