#pragma once
// Sessions: agent runs on behalf of remote clients (the web editor, Zenoh commands), each under
// a UUID, held by the process-wide `MultiAgent`, which also broadcasts their creation, state
// changes and removal.

#include <atomic>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/agent_task.hpp"
#include "exec-graph-agent/connector.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/task.hpp"

namespace exec_graph_connector::multi_agent {

using agent::AgentEnvironment;
using agent::Uuid;
using agent_task::DebugCell;
using agent_task::SessionStateCell;
using agent_task::StatsCell;
using connector::SharedConnectorHandle;
using exec_graph_runner::graph::Graph;
using exec_graph_runner::registry::RegistryHandle;
using exec_graph_toolbox::error::GraphError;

inline constexpr std::string_view log_target = "exec_graph_connector::multi_agent";
inline constexpr std::string_view session_not_found_text = "session not found";
inline constexpr std::string_view failed_to_send_command_text = "failed to send command";
inline constexpr std::size_t session_event_capacity = 64;

enum class SessionCommand : std::uint8_t { pause = 0, resume = 1, step = 2 };

// 0 running, 1 paused, 2 finished, 3 failed: finished after an error (the run's task failed,
// the graph halted with failure, or a node error that no catch took ended it).
enum class SessionStateCode : std::uint8_t { running = 0, paused = 1, finished = 2, failed = 3 };

struct SessionInfo {
    std::string name;
    Uuid uuid;
    SessionStateCode state = SessionStateCode::paused;
    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct SessionEvent {
    enum class Kind : std::uint8_t { created, state, destroyed };
    Kind kind = Kind::created;
    Uuid uuid;
    SessionStateCode state = SessionStateCode::paused;  // created, state
    std::string name;                                   // created
    friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

using SessionEvents = support::async::Broadcast<SessionEvent>;

struct Session {
    std::shared_ptr<const Graph> graph;
    SharedConnectorHandle connector;
    RegistryHandle registry;
    std::shared_ptr<const DebugCell::Sender> debug_state;
    SessionStateCell::Receiver state;
    StatsCell::Receiver statistics;
    std::optional<support::async::JoinHandle<void>> spawner;  // dropping the session aborts it
    // Set once the run has ended in failure, before its state cell closes.
    std::shared_ptr<const std::atomic<bool>> failed;
};

// What a client may watch of a session (it cannot command or end it through this).
struct SessionHandle {
    SharedConnectorHandle connector;
    SessionStateCell::Receiver state;
    StatsCell::Receiver statistics;
    RegistryHandle registry;
    std::shared_ptr<const Graph> graph;
};

// Makes the registry of a new session (the built-in catalogue and the connector's node types).
using RegistryFactory = std::function<RegistryHandle()>;

class MultiAgent {
public:
    struct Sessions {
        std::mutex mutex;
        std::unordered_map<Uuid, Session, connector::UuidHash> map;
    };

    MultiAgent(std::shared_ptr<const AgentEnvironment> environment, RegistryFactory new_registry);
    MultiAgent(const MultiAgent&) = delete;
    MultiAgent& operator=(const MultiAgent&) = delete;
    ~MultiAgent();

    [[nodiscard]] const std::shared_ptr<Sessions>& sessions() const noexcept { return sessions_; }
    [[nodiscard]] const std::shared_ptr<const AgentEnvironment>& environment() const noexcept { return environment_; }
    [[nodiscard]] const RegistryFactory& registry_factory() const noexcept { return new_registry_; }
    [[nodiscard]] const SessionEvents::Sender& events() const noexcept { return events_; }

private:
    std::shared_ptr<Sessions> sessions_;
    std::shared_ptr<const AgentEnvironment> environment_;
    RegistryFactory new_registry_;
    SessionEvents::Sender events_;
};

// The sessions with their graph names and states.
[[nodiscard]] std::vector<SessionInfo> list_sessions(MultiAgent& agents);
[[nodiscard]] std::expected<SessionHandle, GraphError> get_session(MultiAgent& agents, const Uuid& uuid);
// Runs the session's action (after the session map's lock is released); "action not found".
std::expected<void, GraphError> trigger_session_action(MultiAgent& agents, const Uuid& uuid, std::string name);
// Stores the command and wakes the agent; "failed to send command" once its task has ended.
std::expected<void, GraphError> send_session_command(MultiAgent& agents, const Uuid& uuid, SessionCommand command);
// Removes the session, broadcasts its removal and ends its agent.
std::expected<void, GraphError> destroy_session(MultiAgent& agents, const Uuid& uuid);
// Removes and ends every session; broadcasts nothing.
void destroy_all_sessions(MultiAgent& agents);
[[nodiscard]] SessionEvents::Receiver subscribe_session_events(MultiAgent& agents);

// Creates the agent of the link's active graph and runs it as a session in real time, paused
// when `start_paused`. The session's tasks run on `runtime` (each on a strand of its own), never
// on the caller's executor: a caller that serves one thing at a time (a connection's strand)
// must not wait behind the session's graph. The error is `create_agent`'s.
[[nodiscard]] boost::asio::awaitable<std::expected<Uuid, GraphError>> create_session(
    MultiAgent& agents, SharedConnectorHandle link, bool start_paused, boost::asio::any_io_executor runtime);

}  // namespace exec_graph_connector::multi_agent
