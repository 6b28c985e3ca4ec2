/*
 * Stamps log lines and execution reports with wall-clock microseconds and broadcasts them as
 * events. Log entries also enter a bounded history under the mutex, which a new subscriber copies
 * while obtaining its receiver. Reports skip the history, so later subscribers never see earlier
 * ones.
 */
#include "exec-graph-web/web_connector.hpp"

#include <chrono>

namespace exec_graph_web::web_connector {

std::expected<std::uint64_t, std::string> real_time_us(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    // Without this check the unsigned cast would wrap: -1 µs would become 2^64 - 1.
    if (since.count() < 0) return std::unexpected(std::string(clock_before_epoch_text));
    // whole seconds and the microseconds of the rest, as the entry's stamp
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

WebConnectorShared::WebConnectorShared(Clock clock)
    : events(WebConnectorEvents::channel(event_capacity).first), clock(std::move(clock)) {}

ConnectorResult WebConnector::send_log(const Uuid& agent, std::uint64_t time_us, std::string message,
                                       StackTrace source, bool is_error) {
    auto real_us = real_time_us(shared_->clock());
    // Returning here leaves the history untouched and sends no event.
    if (!real_us) return std::unexpected(exec_graph_toolbox::error::GraphError(std::move(real_us.error())));
    WebLogEntry entry{std::move(message), std::move(source), agent, time_us, *real_us,
                      static_cast<std::uint8_t>(is_error ? 1 : 0)};
    {
        std::lock_guard lock(shared_->mutex);
        // Copied, because the entry itself is moved into the event below.
        shared_->history.push_back(entry);
        // One removal is enough, as each call adds one entry: 101 drops back to 100.
        if (shared_->history.size() > history_limit) shared_->history.pop_front();
    }
    (void)shared_->events.send(WebConnectorEvent(std::move(entry)));  // no subscriber: dropped
    return {};
}

ConnectorResult WebConnector::report_execution(const Uuid&, std::uint64_t time_us, std::vector<std::uint64_t> nodes,
                                               StackTrace source) {
    auto real_us = real_time_us(shared_->clock());
    if (!real_us) return std::unexpected(exec_graph_toolbox::error::GraphError(std::move(real_us.error())));
    // Doubles hold node numbers exactly only up to 2^53.
    std::vector<double> data(nodes.begin(), nodes.end());
    (void)shared_->events.send(WebConnectorEvent(WebTelemetry{std::move(data), std::move(source), time_us, *real_us}));
    return {};
}

std::pair<std::vector<WebLogEntry>, WebConnectorEvents::Receiver> subscribe(WebConnectorShared& shared) {
    // Keeps send_log from changing the deque during the copy.
    std::lock_guard lock(shared.mutex);
    return {std::vector<WebLogEntry>(shared.history.begin(), shared.history.end()), shared.events.subscribe()};
}

}  // namespace exec_graph_web::web_connector
