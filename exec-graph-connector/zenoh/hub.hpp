#pragma once
// The hub's aggregation tasks: they follow what every agent publishes under "vantorel/0/agents/*/..." and
// republish fleet-wide summaries on the map keys: the last global position of each agent four times a
// second (`task_positions`), and each agent's vehicle state, satellites, battery and last contact once a
// second (`task_states`). An agent unheard of for 10 s leaves the summaries at the next expiry (every 3 s).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "support/error.hpp"

namespace zenoh {
class Session;
}

namespace exec_graph_connector::zenoh {

inline constexpr std::string_view hub_log_target = "vantorel_agent::zenoh::hub";

// Each returns only with the error that ended it (a declaration or put refused, the session closed).
[[nodiscard]] boost::asio::awaitable<support::Result<void>> task_positions(std::shared_ptr<::zenoh::Session> session);
[[nodiscard]] boost::asio::awaitable<support::Result<void>> task_states(std::shared_ptr<::zenoh::Session> session);

// Runs `task` on its own; its error is logged ("error running zenoh task: {}") and nothing else is told.
void spawn_hub_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<support::Result<void>> task);

}  // namespace exec_graph_connector::zenoh
