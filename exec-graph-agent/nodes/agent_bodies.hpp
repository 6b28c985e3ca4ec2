#pragma once
// Run-time bodies of the connector's node types that read the agent's resources: its id, its
// clock and its timers. Registration (names, pins, docs) is the agent node library's.

#include <string_view>

#include "exec-graph-runner/node/async.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::graph {
class ExecContext;
}

namespace exec_graph_connector::nodes {

inline constexpr std::string_view resource_not_found_text = "resource not found";

// `robotics/agent_id`: output 0 is the agent's id as a `Uuid`.
support::Result<void> agent_id_exec(exec_graph_runner::graph::ExecContext& ctx);

// `robotics/sensors/clock`: output 0 is the agent's clock in seconds (f64).
support::Result<void> clock_exec(exec_graph_runner::graph::ExecContext& ctx);

// `time/delay`: waits input 0 (seconds, f64) of agent time, sets the clock to the delay's
// deadline and continues with flow output 0. Fails with "invalid input type", "resource not
// found" (no clock), or the seconds' conversion error.
exec_graph_runner::node::AsyncTask delay_exec(exec_graph_runner::graph::ExecContext& ctx);

}  // namespace exec_graph_connector::nodes
