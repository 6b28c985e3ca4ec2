#pragma once
// `AgentCommand`: a command that the hub sends an agent over its real-time link, on the channel
// "info:commands#{n}": {"agent_id": UUID text, "tag": text, "data": any JSON value}, all three required,
// other keys ignored; the array form [agent_id, tag, data] is read too.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/uuid.hpp"
#include "support/error.hpp"

namespace exec_graph_proto::hub {

struct AgentCommand {
    exec_graph_runner::core::Uuid agent_id;  // the agent the command is for
    std::string tag;                         // the name its handler was registered under
    boost::json::value data;                 // the argument, null included, as received
};

// Reads a whole JSON text. Failures: "missing field `{}`", "duplicate field `{}`", "UUID parsing failed: ...",
// the JSON reader's own, each followed by " at line L column C".
[[nodiscard]] support::Result<AgentCommand> parse_agent_command(std::string_view text);

}  // namespace exec_graph_proto::hub
