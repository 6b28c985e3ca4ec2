#pragma once
// Web events: which graphs and sessions exist and when they appear, change or go away, as the
// editor's "event_channel" shows them: {"type":"session_created","id":…,"name":…,"paused":…},
// {"type":"session_state","id":…,"paused":…}, {"type":"session_destroyed","id":…},
// {"type":"graph_created","name":…}, {"type":"graph_saved","name":…} (a stored graph replaced by a
// save, so that every page that shows it learns of it), {"type":"graph_destroyed","name":…}.
// "paused" is true for any
// session that is not running; one whose run has finished also carries "finished":true, so that a
// page tells it from one that is paused, and one whose run failed "failed":true after that.

#include <string>

#include "exec-graph-agent/multi_agent.hpp"
#include "support/async/broadcast.hpp"

namespace exec_graph_web::events {

struct WebEvent {
    enum class Kind : std::uint8_t {
        session_created,
        session_state,
        session_destroyed,
        graph_created,
        graph_saved,
        graph_destroyed
    };
    Kind kind = Kind::graph_created;
    exec_graph_runner::core::Uuid id;  // session events
    std::string name;                  // session_created (the session's name), graph events
    bool paused = false;               // session_created, session_state
    bool finished = false;             // session_created, session_state: the run has ended (paused too)
    bool failed = false;               // finished too: the run ended in failure
};

// The web event of a session of the registry, as the event channel's snapshot announces it.
[[nodiscard]] WebEvent session_created_event(const exec_graph_connector::multi_agent::SessionInfo& session);

inline constexpr std::size_t web_event_capacity = 128;
using WebEvents = support::async::Broadcast<WebEvent>;

[[nodiscard]] std::string encode_web_event(const WebEvent& event);
[[nodiscard]] WebEvent web_event_from_session_event(const exec_graph_connector::multi_agent::SessionEvent& event);

}  // namespace exec_graph_web::events
