#pragma once
// The connector of sessions that the editor creates: log lines and execution reports, stamped
// with the wall-clock time, go to the session's subscribers; the last 100 log lines are kept for
// subscribers that join later.

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exec-graph-agent/connector.hpp"
#include "support/async/broadcast.hpp"

namespace exec_graph_web::web_connector {

using exec_graph_connector::connector::ConnectorResult;
using exec_graph_connector::connector::ConnectorTypeId;
using exec_graph_connector::connector::StackTrace;
using exec_graph_connector::connector::Uuid;

inline constexpr std::size_t history_limit = 100;
inline constexpr std::size_t event_capacity = 128;

struct WebLogEntry {
    std::string message;
    StackTrace source;
    Uuid agent;
    std::uint64_t elapsed_us = 0;
    std::uint64_t real_us = 0;
    std::uint8_t level = 0;  // 0 debug, 1 error
};

struct WebTelemetry {
    std::vector<double> data;
    StackTrace source;
    std::uint64_t elapsed_us = 0;
    std::uint64_t real_us = 0;
};

using WebConnectorEvent = std::variant<WebLogEntry, WebTelemetry>;
using WebConnectorEvents = support::async::Broadcast<WebConnectorEvent>;

// The wall clock that stamps the entries (the system's, but for tests).
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The error of a wall clock that reads before 1970: nothing can be stamped.
inline constexpr std::string_view clock_before_epoch_text = "the system clock is set before the Unix epoch (1970)";

// Microseconds since the Unix epoch, or the clock error's text.
[[nodiscard]] std::expected<std::uint64_t, std::string> real_time_us(std::chrono::system_clock::time_point now);

struct WebConnectorShared {
    explicit WebConnectorShared(Clock clock = [] { return std::chrono::system_clock::now(); });
    WebConnectorEvents::Sender events;
    Clock clock;
    std::mutex mutex;
    std::deque<WebLogEntry> history;
};

class WebConnector final : public exec_graph_connector::connector::Connector {
public:
    explicit WebConnector(std::shared_ptr<WebConnectorShared> shared) : shared_(std::move(shared)) {}
    [[nodiscard]] ConnectorTypeId type_id() const noexcept override {
        return exec_graph_runner::node::definition_type_id<WebConnector>();
    }
    [[nodiscard]] bool takes_logs() const noexcept override { return true; }
    ConnectorResult send_log(const Uuid& agent, std::uint64_t time_us, std::string message, StackTrace source,
                             bool is_error) override;
    ConnectorResult report_execution(const Uuid& agent, std::uint64_t time_us, std::vector<std::uint64_t> nodes,
                                     StackTrace source) override;
    [[nodiscard]] const std::shared_ptr<WebConnectorShared>& shared() const noexcept { return shared_; }

private:
    std::shared_ptr<WebConnectorShared> shared_;
};

// The history (oldest first) and a receiver of everything recorded after it, taken together.
[[nodiscard]] std::pair<std::vector<WebLogEntry>, WebConnectorEvents::Receiver> subscribe(WebConnectorShared& shared);

}  // namespace exec_graph_web::web_connector
