/*
 * Turns the agent's session events and session records into web events, and writes a web event as
 * one JSON object. Both builders derive the three flags from the session's state by the same
 * rules, so a snapshot and a live change describe a state alike. The encoder writes just the
 * fields that belong to the event's kind, so the others may keep their defaults.
 */
#include "exec-graph-web/events.hpp"

#include "support/json/write.hpp"

namespace exec_graph_web::events {
namespace {

// A failed run counts as ended too, so both builders set finished whenever they set failed.
bool ended(exec_graph_connector::multi_agent::SessionStateCode state) {
    using exec_graph_connector::multi_agent::SessionStateCode;
    return state == SessionStateCode::finished || state == SessionStateCode::failed;
}

}  // namespace

std::string encode_web_event(const WebEvent& e) {
    namespace json = support::json;
    std::string out;
    out.reserve(128);
    // Opens the object, so it must run first; the other helpers each start with a comma.
    auto type = [&](std::string_view tag) {
        out += R"({"type":)";
        json::append_string(out, tag);
    };
    auto id = [&] {
        out += R"(,"id":)";
        json::append_string(out, e.id.to_string());
    };
    auto name = [&] {
        out += R"(,"name":)";
        json::append_string(out, e.name);
    };
    auto paused = [&] {
        out += R"(,"paused":)";
        json::append_bool(out, e.paused);
        // Left out when false: a running session gives just "paused":false, a failed one
        // "paused":true,"finished":true,"failed":true.
        if (e.finished) out += R"(,"finished":true)";
        if (e.failed) out += R"(,"failed":true)";
    };
    // The comma operator runs the helpers left to right, which fixes the order of the keys.
    switch (e.kind) {
        case WebEvent::Kind::session_created: type("session_created"), id(), name(), paused(); break;
        case WebEvent::Kind::session_state: type("session_state"), id(), paused(); break;
        case WebEvent::Kind::session_destroyed: type("session_destroyed"), id(); break;
        case WebEvent::Kind::graph_created: type("graph_created"), name(); break;
        case WebEvent::Kind::graph_saved: type("graph_saved"), name(); break;
        case WebEvent::Kind::graph_destroyed: type("graph_destroyed"), name(); break;
    }
    out += '}';
    return out;
}

WebEvent web_event_from_session_event(const exec_graph_connector::multi_agent::SessionEvent& event) {
    using K = exec_graph_connector::multi_agent::SessionEvent::Kind;
    WebEvent e;
    e.id = event.uuid;
    e.paused = event.state != exec_graph_connector::multi_agent::SessionStateCode::running;
    e.finished = ended(event.state);
    e.failed = event.state == exec_graph_connector::multi_agent::SessionStateCode::failed;
    // The name is copied for a created session alone, as the other two kinds are encoded without
    // it.
    switch (event.kind) {
        case K::created:
            e.kind = WebEvent::Kind::session_created;
            e.name = event.name;
            break;
        case K::state: e.kind = WebEvent::Kind::session_state; break;
        case K::destroyed: e.kind = WebEvent::Kind::session_destroyed; break;
    }
    return e;
}

WebEvent session_created_event(const exec_graph_connector::multi_agent::SessionInfo& session) {
    using exec_graph_connector::multi_agent::SessionStateCode;
    WebEvent e;
    // The kind holds whatever the state: a session already finished is still announced as created,
    // with its flags telling the rest.
    e.kind = WebEvent::Kind::session_created;
    e.id = session.uuid;
    e.name = session.name;
    e.paused = session.state != SessionStateCode::running;
    e.finished = ended(session.state);
    e.failed = session.state == SessionStateCode::failed;
    return e;
}

}  // namespace exec_graph_web::events
