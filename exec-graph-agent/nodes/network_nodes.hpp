#pragma once
// Messages between the agents of one link and telemetry of an agent: the node types
// "robotics/network/send", "robotics/network/send_all", "robotics/network/recv" and
// "robotics/telemetry".
//
// A channel is named by the data types of a node's user-defined pins, in pin order: a send
// node and a recv node talk exactly when those lists are equal. Send nodes only queue their
// message in the graph's `NetworkOutbox`; the agent task hands the queue to the link at the
// end of the run. Every recv node has a receive task beside the graph that subscribes to its
// channel and raises the node through the agent's executor channel, one event per message.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/connector.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_connector::nodes {

inline constexpr std::string_view network_log_target = "exec_graph_connector::nodes::network";
inline constexpr std::string_view connector_not_found_text = "connector not found";
// What a full executor channel answers a message that finds no room.
inline constexpr std::string_view executor_channel_full_text = "no available capacity";

// Registers the four node types, in catalogue order, with their docs and the category
// "Robotics/Network" ("robotics/telemetry" marked deprecated).
void register_network_nodes(exec_graph_runner::registry::Registry& registry);

// Whether a receiver with the id `own` takes the message: a message without target goes to
// every receiver of its channel, one with a target only to the agent of that id.
[[nodiscard]] bool network_message_accepted(const connector::NetworkMessage& message, const connector::Uuid& own);

// What one recv node's receive task works with.
struct ReceiveTask {
    connector::Uuid agent_id;
    connector::ChannelKey channel = 0;
    exec_graph_runner::graph::NodeId node;
    connector::SharedConnectorHandle link;
    exec_graph_runner::registry::RegistryHandle registry;
    exec_graph_runner::graph::ExecutorSender events;
    std::vector<connector::DataTypeId> types;  // of the user-defined outputs, in order
};

// The receive task: subscribes to the channel, then for each accepted message puts one event
// for the node on the executor channel without waiting: the sender's id and the decoded values,
// or the decoding error's text. A full executor channel drops the message with the error log
// "failed to send network message: {}"; a closed one ends the task after "event channel
// closed". The task ends without a word when the message channel closes or the task falls
// behind it by more than its capacity.
[[nodiscard]] agent::UserTask network_receive_task(ReceiveTask task);

}  // namespace exec_graph_connector::nodes
