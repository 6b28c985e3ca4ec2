#include "exec-graph-web/web_connector.hpp"

#include <chrono>

namespace exec_graph_web::web_connector {

namespace {

std::uint64_t real_time_us() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace

WebConnectorShared::WebConnectorShared() : events(WebConnectorEvents::channel(event_capacity).first) {}

ConnectorResult WebConnector::send_log(const Uuid& agent, std::uint64_t time_us, std::string message,
                                       StackTrace source, bool is_error) {
    WebLogEntry entry{std::move(message), std::move(source), agent, time_us, real_time_us(),
                      static_cast<std::uint8_t>(is_error ? 1 : 0)};
    {
        std::lock_guard lock(shared_->mutex);
        shared_->history.push_back(entry);
        if (shared_->history.size() > history_limit) shared_->history.pop_front();
    }
    (void)shared_->events.send(WebConnectorEvent(std::move(entry)));  // no subscriber: dropped
    return {};
}

ConnectorResult WebConnector::report_execution(const Uuid&, std::uint64_t time_us, std::vector<std::uint64_t> nodes,
                                               StackTrace source) {
    std::vector<double> data(nodes.begin(), nodes.end());
    (void)shared_->events.send(WebConnectorEvent(WebTelemetry{std::move(data), std::move(source), time_us, real_time_us()}));
    return {};
}

std::pair<std::vector<WebLogEntry>, WebConnectorEvents::Receiver> subscribe(WebConnectorShared& shared) {
    std::lock_guard lock(shared.mutex);
    return {std::vector<WebLogEntry>(shared.history.begin(), shared.history.end()), shared.events.subscribe()};
}

}  // namespace exec_graph_web::web_connector
