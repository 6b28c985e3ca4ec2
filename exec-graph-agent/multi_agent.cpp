#include "exec-graph-agent/multi_agent.hpp"

#include <boost/asio/this_coro.hpp>

#include "support/log.hpp"

namespace exec_graph_connector::multi_agent {

namespace asio = boost::asio;
using agent_task::SessionState;

namespace {

bool is_paused(const std::shared_ptr<const SessionState>& state) {
    return !state || state->kind != SessionState::Kind::running;
}

// A closed cell: the run has ended, and whether it failed is noted already.
SessionStateCode state_code(const SessionStateCell::Receiver& rx, const std::atomic<bool>& failed) {
    if (rx.is_closed()) return failed.load() ? SessionStateCode::failed : SessionStateCode::finished;
    return is_paused(rx.borrow()) ? SessionStateCode::paused : SessionStateCode::running;
}

GraphError not_found() { return GraphError(std::string(session_not_found_text)); }

// Runs the agent until it ends and notes whether the run failed; dropping what it holds then
// closes the session's cells (its own hold on the state cell keeps it open until the note).
asio::awaitable<void> session_spawner(std::shared_ptr<agent::AgentHandle> handle, agent_task::SessionCells cells,
                                      std::shared_ptr<std::atomic<bool>> failed) {
    const std::shared_ptr<const SessionStateCell::Sender> state = cells.state;
    const agent_task::AgentResult result = co_await agent_task::run_agent_real_time(handle, std::move(cells));
    failed->store(agent_task::run_failed(result, *handle));
}

// Turns the agent's state changes into session events; reports the end while the session is
// still registered.
asio::awaitable<void> session_monitor(Uuid uuid, SessionStateCell::Receiver rx, bool paused,
                                      SessionEvents::Sender events, std::shared_ptr<MultiAgent::Sessions> sessions,
                                      std::shared_ptr<const std::atomic<bool>> failed) {
    for (;;) {
        const bool changed = co_await rx.changed();
        if (!changed) break;
        const bool now = is_paused(rx.borrow_and_update());
        if (now == paused) continue;
        paused = now;
        support::log::debug(log_target, "session {} is {}", uuid.to_string(), paused ? "paused" : "running");
        (void)events.send(SessionEvent{SessionEvent::Kind::state, uuid,
                                       paused ? SessionStateCode::paused : SessionStateCode::running, {}});
    }
    std::lock_guard lock(sessions->mutex);
    if (sessions->map.contains(uuid)) {
        const SessionStateCode end = state_code(rx, *failed);
        support::log::debug(log_target, "session {} is {}", uuid.to_string(),
                            end == SessionStateCode::failed ? "failed" : "finished");
        (void)events.send(SessionEvent{SessionEvent::Kind::state, uuid, end, {}});
    }
}

}  // namespace

MultiAgent::MultiAgent(std::shared_ptr<const AgentEnvironment> environment, RegistryFactory new_registry)
    : sessions_(std::make_shared<Sessions>()),
      environment_(std::move(environment)),
      new_registry_(std::move(new_registry)),
      events_(SessionEvents::channel(session_event_capacity).first) {}

MultiAgent::~MultiAgent() { destroy_all_sessions(*this); }

std::vector<SessionInfo> list_sessions(MultiAgent& agents) {
    std::vector<SessionInfo> out;
    std::lock_guard lock(agents.sessions()->mutex);
    out.reserve(agents.sessions()->map.size());
    for (const auto& [uuid, session] : agents.sessions()->map)
        out.push_back(SessionInfo{connector::active_graph_name(*session.connector), uuid,
                                  state_code(session.state, *session.failed)});
    return out;
}

std::expected<SessionHandle, GraphError> get_session(MultiAgent& agents, const Uuid& uuid) {
    std::lock_guard lock(agents.sessions()->mutex);
    auto it = agents.sessions()->map.find(uuid);
    if (it == agents.sessions()->map.end()) return std::unexpected(not_found());
    const Session& s = it->second;
    return SessionHandle{s.connector, s.state, s.statistics, s.registry, s.graph};
}

std::expected<void, GraphError> trigger_session_action(MultiAgent& agents, const Uuid& uuid, std::string name) {
    SharedConnectorHandle link;
    {
        std::lock_guard lock(agents.sessions()->mutex);
        auto it = agents.sessions()->map.find(uuid);
        if (it == agents.sessions()->map.end()) return std::unexpected(not_found());
        link = it->second.connector;
    }
    return connector::trigger_action(*link, name);
}

std::expected<void, GraphError> send_session_command(MultiAgent& agents, const Uuid& uuid, SessionCommand command) {
    std::lock_guard lock(agents.sessions()->mutex);
    auto it = agents.sessions()->map.find(uuid);
    if (it == agents.sessions()->map.end()) return std::unexpected(not_found());
    // A run that has ended (its state cell closed, as the list shows it) takes no command, though
    // an event source of its task may still hold a receiver of the debug cell for a while.
    if (it->second.state.is_closed() || !it->second.debug_state->send(static_cast<std::uint8_t>(command)))
        return std::unexpected(GraphError(std::string(failed_to_send_command_text)));
    return {};
}

std::expected<void, GraphError> destroy_session(MultiAgent& agents, const Uuid& uuid) {
    std::lock_guard lock(agents.sessions()->mutex);
    auto it = agents.sessions()->map.find(uuid);
    if (it == agents.sessions()->map.end()) return std::unexpected(not_found());
    Session session = std::move(it->second);
    agents.sessions()->map.erase(it);
    (void)agents.events().send(SessionEvent{SessionEvent::Kind::destroyed, uuid, SessionStateCode::finished, {}});
    return {};  // `session` is dropped here, which aborts its spawner
}

void destroy_all_sessions(MultiAgent& agents) {
    std::unordered_map<Uuid, Session, connector::UuidHash> taken;
    std::lock_guard lock(agents.sessions()->mutex);
    taken.swap(agents.sessions()->map);
    taken.clear();
}

SessionEvents::Receiver subscribe_session_events(MultiAgent& agents) { return agents.events().subscribe(); }

asio::awaitable<std::expected<Uuid, GraphError>> create_session(MultiAgent& agents, SharedConnectorHandle link,
                                                               bool start_paused, asio::any_io_executor runtime) {
    RegistryHandle registry = agents.registry_factory()();
    auto created = co_await agent::create_agent(link, registry, agents.environment(), std::nullopt);
    if (!created) co_return std::unexpected(std::move(created.error()));
    auto handle = std::make_shared<agent::AgentHandle>(std::move(*created));
    std::shared_ptr<const Graph> graph = agent::current_agent(*handle).graph;
    const Uuid uuid = agent::new_agent_id();

    auto debug = DebugCell::channel(start_paused ? 0 : 1);
    auto state = SessionStateCell::channel(std::make_shared<const SessionState>(SessionState::paused()));
    auto stats = StatsCell::channel(std::make_shared<const agent_task::StatsSnapshot>());
    auto debug_tx = std::make_shared<const DebugCell::Sender>(std::move(debug.first));
    { auto unused = std::move(debug.second); }

    // The agent starts inside the pause window: no timer counts until its task first resumes.
    time_driver::time_driver_tick(agent::agent_time_driver(*handle));

    SessionStateCell::Receiver monitor_rx = state.second;
    agent_task::SessionCells cells{debug_tx, std::make_shared<const SessionStateCell::Sender>(std::move(state.first)),
                                   std::move(stats.first)};
    const std::string name = connector::active_graph_name(*link);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    {
        // Registered before "created" goes out. Nothing runs yet, so the session is paused.
        std::lock_guard lock(agents.sessions()->mutex);
        agents.sessions()->map.insert_or_assign(uuid, Session{std::move(graph), link, std::move(registry), debug_tx,
                                                              std::move(state.second), std::move(stats.second),
                                                              std::nullopt, failed});
        (void)agents.events().send(SessionEvent{SessionEvent::Kind::created, uuid, SessionStateCode::paused, name});
    }
    support::log::debug(log_target, "session {} is created", uuid.to_string());
    // The tasks may start running on this thread at once, so no lock is held while they are
    // spawned. The monitor starts from the state announced above and so reports every change.
    support::async::spawn(runtime,
                          session_monitor(uuid, std::move(monitor_rx), true, agents.events(), agents.sessions(), failed))
        .detach();
    support::async::JoinHandle<void> spawner =
        support::async::spawn(runtime, session_spawner(handle, std::move(cells), std::move(failed)));
    handle.reset();
    {
        std::lock_guard lock(agents.sessions()->mutex);
        auto it = agents.sessions()->map.find(uuid);
        if (it != agents.sessions()->map.end()) it->second.spawner.emplace(std::move(spawner));
        // else: destroyed meanwhile; dropping the handle ends the agent
    }
    co_return uuid;
}

}  // namespace exec_graph_connector::multi_agent
