/*
 * Serves one agent over Zenoh: it answers queries for commands, the active graph and its map
 * features, and publishes these records along with a heartbeat. `zenoh_agent_loop` declares the
 * entities and starts one forwarder per source; they all feed one channel, whose events the loop
 * handles in turn. A command is decoded by `zenoh_command` and run by `carry_out`, which acts on a
 * running session, removes the sessions, or replaces them with one made from a loaded project or a
 * small generated graph. The records are read afresh from the shared session registry for each
 * reply and publication. A refused reply or put, or the end of a queryable, ends the loop with an
 * error.
 */
#include "exec-graph-connector/zenoh/service.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <fmt/core.h>

#include <cmath>

#include "exec-graph-agent/connector.hpp"
#include "exec-graph-connector/hub.hpp"
#include "exec-graph-agent/project/project.hpp"
#include "exec-graph-connector/zenoh/forward.hpp"
#include "exec-graph-proto/web/params.hpp"
#include "exec-graph-proto/zenoh/command.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/task.hpp"
#include "support/json/integer.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"
#include "support/text/debug.hpp"
#include "zenoh/session.hpp"

namespace exec_graph_connector::zenoh {

namespace proto = exec_graph_proto::zenoh;
namespace ma = multi_agent;
using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::graphv6::GraphV6;
using proto::AgentGraph;
using proto::CommandResponse;
using proto::MapFeatures;

namespace {

// ---- graph and map features ----

AgentGraph graph_failure(std::string text) {
    // The failure travels inside the record, so whoever asked still gets an ordinary reply, with
    // `error` set and the other fields at their defaults.
    AgentGraph out;
    out.error = std::move(text);
    return out;
}

MapFeatures features_failure(std::string text) {
    MapFeatures out;
    out.error = std::move(text);
    return out;
}

// The one session of the registry, or the failure text.
std::expected<ma::SessionHandle, std::string> only_session(ma::MultiAgent& agents) {
    // Listing and fetching are two calls, so the fetch is checked too: a listed session may be
    // gone by then. With two sessions the text is "expected 1 session, got 2"; both callers deal
    // with an empty registry before they come here.
    auto sessions = ma::list_sessions(agents);
    if (sessions.size() != 1) return std::unexpected(fmt::format("expected 1 session, got {}", sessions.size()));
    auto session = ma::get_session(agents, sessions[0].uuid);
    if (!session) return std::unexpected(std::string("failed to attach to session"));
    return std::move(*session);
}

std::string document_text(const GraphV6& graph) {
    return exec_graph_toolbox::versions::graph_to_text(graph.document());
}

proto::MapPoint point_of(const exec_graph_runner::geom::types::Vec3& v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

// The feature of one map node: its first input's constant read as the node type's points.
support::Result<proto::MapFeature> map_feature(const exec_graph_toolbox::graphv6::GraphNode& node, std::int32_t type,
                                               const exec_graph_runner::registry::RegistryHandle& registry) {
    using exec_graph_runner::geom::types::Vec3;
    using Path = exec_graph_runner::core::Array<Vec3>;
    if (node.inputs.empty()) return support::fail("failed to get input");
    // An input without a constant is read as JSON null, which leaves it to the deserializer to
    // take or refuse it.
    boost::json::value stored = node.inputs[0].value ? node.inputs[0].value->get() : boost::json::value();
    // `r` below refers into this guard, so the guard has to stay in scope until the value has been
    // deserialized.
    auto guard = registry->read_or_error();
    if (!guard) return std::unexpected(guard.error());
    const auto& r = **guard;
    // Type 1 is a single point; types 2 and 3 are both stored as an array of points and differ
    // only in the number sent along. The same split decides the downcast below, so the two must
    // change together.
    auto data_type = type == 1 ? r.data_type_of(&exec_graph_runner::core::type_of<Vec3>())
                               : r.data_type_of(&exec_graph_runner::core::type_of<Path>());
    if (!data_type) return support::fail("failed to get type id");
    auto value = VR_TRY(exec_graph_runner::registry::deserialize_value(r, *data_type, std::move(stored)));
    proto::MapFeature feature{node.id, type, {}};
    if (type == 1) {
        const Vec3* p = value.template get_if<Vec3>();
        if (p == nullptr) return support::fail("failed to downcast");
        feature.points.push_back(point_of(*p));
    } else {
        const Path* points = value.template get_if<Path>();
        if (points == nullptr) return support::fail("failed to downcast");
        // The points keep their stored order, and an empty array gives a feature without points,
        // not an error.
        for (const Vec3& p : *points) feature.points.push_back(point_of(p));
    }
    return feature;
}

// These numbers go out as the feature's type, so receivers depend on them. 0 marks a node that is
// no map feature, which `map_features_record` skips.
std::int32_t map_feature_type(std::string_view node_type) {
    if (node_type == "map/position") return 1;
    if (node_type == "map/trajectory") return 2;
    if (node_type == "map/area") return 3;
    return 0;
}

// ---- commands ----

CommandResponse none() { return {}; }

CommandResponse logged_error(std::string text) {
    // The text is passed as an argument and not as the format, so braces inside it are printed as
    // they are.
    support::log::error(service_log_target, "{}", text);
    return CommandResponse::error(std::move(text));
}

std::expected<ma::Uuid, std::string> parse_uuid(const std::string& text) {
    auto id = ma::Uuid::parse(text);
    if (!id) return std::unexpected(std::string("failed to parse uuid"));
    return *id;
}

// Replaces every session with one of the project at `uri`.
boost::asio::awaitable<CommandResponse> create_from_uri(std::string uri, bool start_paused, ma::MultiAgent& agents) {
    // Loading comes first, so a project that cannot be loaded is reported while the running
    // sessions are left alone.
    auto project = co_await hub::hub_load_project(std::move(uri));
    if (!project) co_return logged_error(fmt::format("failed to load graph: {}", project.error().report()));
    auto runtime = co_await boost::asio::this_coro::executor;
    auto link = co_await connector::connect_centrifuge(std::move(*project), runtime, nullptr);
    // The old sessions go before the new one is made, because the records expect exactly one
    // session. If the creation then fails, the registry stays empty and the reply carries the
    // error.
    ma::destroy_all_sessions(agents);
    auto created = co_await ma::create_session(agents, std::move(link), start_paused, runtime);
    if (!created) co_return logged_error(created.error().message());
    co_return CommandResponse::uuid(*created);
}

using CommandInputs = std::vector<std::pair<std::string, boost::json::value>>;

boost::json::object flow_socket(std::string_view id) {
    return {{"id", id}, {"label", "flow"}, {"valueType", "flow"}};
}

// Builds one "NodeAdd" operation. Only `x` varies, so the generated nodes lie in a row at height
// 0.
boost::json::value node_add(const std::string& id, std::string_view type, double x, boost::json::array inputs,
                            boost::json::array outputs) {
    return {{"NodeAdd", {{"id", id}, {"type", type}, {"position", {x, 0.0}}, {"inputs", std::move(inputs)},
                         {"outputs", std::move(outputs)}}}};
}

// Links the first flow output to the first flow input by their fixed ids; the sockets made by
// `flow_socket` must therefore be named "out-0" and "in-0".
boost::json::value connection_add(const std::string& from, const std::string& to) {
    return {{"ConnectionAdd", {{"source", from}, {"sourceHandle", "out-0"}, {"target", to}, {"targetHandle", "in-0"}}}};
}

// The graph of a vehicle command: "event/on_start" -> "px4/initialize" -> `node_type`, whose data inputs
// carry `inputs` as constants; run as the only session.
boost::asio::awaitable<std::expected<ma::Uuid, std::string>> command_graph(std::string_view node_type,
                                                                          CommandInputs inputs,
                                                                          ma::MultiAgent& agents) {
    // The flow socket comes first and the data inputs follow in the order given, each using its
    // name as both id and label.
    boost::json::array command_inputs{flow_socket("in-0")};
    for (auto& [name, value] : inputs) {
        // The socket type follows from the JSON value: true gives "bool", 12.5 gives "float", a
        // text gives "string". Null, arrays and objects have no type here and are refused. A
        // latitude that is NaN, for example, became null in `number` and ends as "invalid input:
        // Null", before any session is touched.
        std::string_view type = value.is_bool() ? "bool" : support::json::is_number(value) ? "float" : value.is_string() ? "string" : "";
        if (type.empty())
            co_return std::unexpected(fmt::format("invalid input: {}", value.is_null() ? "Null" : support::json::write_compact_json(value)));
        command_inputs.push_back(boost::json::object{{"id", name}, {"label", name}, {"valueType", type}, {"value", value}});
    }
    // The connections name their nodes by id, so each of the three nodes needs one of its own
    // before the operations are written.
    const std::string event = agent::new_agent_id().to_string();
    const std::string init = agent::new_agent_id().to_string();
    const std::string command = agent::new_agent_id().to_string();
    // The nodes stand before the connections that refer to them. The flow runs from the start
    // event through the initialization to the command node, so the command is reached only after
    // "px4/initialize" lets the flow on.
    boost::json::array ops{
        node_add(event, "event/on_start", -200.0, {}, {flow_socket("out-0")}),
        node_add(init, "px4/initialize", 0.0, {flow_socket("in-0")}, {flow_socket("out-0")}),
        node_add(command, node_type, 200.0, std::move(command_inputs), {flow_socket("out-0")}),
        connection_add(event, init),
        connection_add(init, command),
    };
    boost::json::value document{{"vantorelVersion", "0.6.0"}, {"operations", std::move(ops)}};
    auto graph = exec_graph_toolbox::versions::upgrade_graph<GraphV6>(std::move(document));
    // Only the constants come from the sender, and their types were settled above. A graph that
    // does not build is thus taken for an error in this program and not answered as a bad command.
    if (!graph) support::fatal(fmt::format("a vehicle command graph did not build: {}", graph.error().report()));
    auto runtime = co_await boost::asio::this_coro::executor;
    project::Project project = project::project_from_graph(std::move(*graph));
    auto link = co_await connector::connect_centrifuge(std::move(project), runtime, nullptr);
    // Reached only with a finished graph, so a refused input leaves the current sessions running.
    // From here on the vehicle command takes the place of whatever ran before.
    ma::destroy_all_sessions(agents);
    // The false is the paused flag: a command graph starts at once, without waiting for a resume.
    auto created = co_await ma::create_session(agents, std::move(link), false, runtime);
    if (!created) co_return std::unexpected(created.error().message());
    co_return *created;
}

// A 32-bit float as a JSON number, or null when it is not finite.
boost::json::value number(float v) { return std::isfinite(v) ? boost::json::value(static_cast<double>(v)) : nullptr; }

// Runs `act` with the parsed id and turns its result into a response: empty on success, the
// error's message otherwise. `act` is not called when the text is no uuid.
template <class F>
CommandResponse on_session(const std::string& uuid_text, F&& act) {
    auto id = parse_uuid(uuid_text);
    if (!id) return CommandResponse::error(std::move(id.error()));
    auto done = std::forward<F>(act)(*id);
    if (!done) return CommandResponse::error(done.error().message());
    return none();
}

// Works in two halves. The session members return straight from their own branch; the vehicle
// commands below only choose a node type and its inputs, then share the one call to
// `command_graph` at the end.
boost::asio::awaitable<CommandResponse> carry_out(proto::CommandMember& member, ma::MultiAgent& agents) {
    using namespace proto;
    if (auto* c = std::get_if<SessionCreate>(&member)) {
        // The name is checked before it becomes part of a path, and this order must stay. A name
        // "survey" that passes is loaded from "./data/survey.json".
        if (!exec_graph_proto::web::validate_graph_name(c->graph)) co_return CommandResponse::error("failed to parse graph name");
        std::string uri = fmt::format("./data/{}.json", c->graph);
        co_return co_await create_from_uri(std::move(uri), c->start_paused, agents);
    }
    if (auto* c = std::get_if<SessionCreateRemote>(&member))
        co_return co_await create_from_uri(c->project_uri, c->start_paused, agents);
    // Takes no uuid: it removes all sessions and gives an empty response.
    if (std::holds_alternative<SessionDestroy>(member)) {
        ma::destroy_all_sessions(agents);
        co_return none();
    }
    if (auto* c = std::get_if<SessionAction>(&member))
        co_return on_session(c->uuid, [&](const ma::Uuid& id) { return ma::trigger_session_action(agents, id, c->action); });
    if (auto* c = std::get_if<SessionDebugPause>(&member))
        co_return on_session(c->uuid, [&](const ma::Uuid& id) {
            return ma::send_session_command(agents, id, ma::SessionCommand::pause);
        });
    if (auto* c = std::get_if<SessionDebugResume>(&member))
        co_return on_session(c->uuid, [&](const ma::Uuid& id) {
            return ma::send_session_command(agents, id, ma::SessionCommand::resume);
        });
    if (auto* c = std::get_if<SessionDebugStep>(&member))
        co_return on_session(c->uuid, [&](const ma::Uuid& id) {
            return ma::send_session_command(agents, id, ma::SessionCommand::step);
        });
    // Named inputs: g++ 12 may free a braced temporary argument of a coroutine twice.
    CommandInputs inputs;
    // Only string literals are assigned to this view, so it stays valid while the coroutine is
    // suspended in `command_graph`.
    std::string_view node_type;
    if (auto* c = std::get_if<CommandComponentArmDisarm>(&member)) {
        node_type = "px4/command/arm_disarm";
        // One node type serves both directions; the boolean becomes a "bool" socket that tells
        // arming from disarming.
        inputs.emplace_back("arm", c->arm);
    } else if (std::holds_alternative<CommandNavTakeoff>(member)) {
        // Takeoff, like the other commands that add no inputs, gives a node whose only input is
        // the flow.
        node_type = "px4/command/takeoff";
    } else if (std::holds_alternative<CommandNavLand>(member)) {
        node_type = "px4/command/land";
    } else if (std::holds_alternative<CommandNavReturnToLaunch>(member)) {
        node_type = "px4/command/return_to_launch";
    } else if (auto* to = std::get_if<CommandDoReposition>(&member)) {
        node_type = "px4/command/reposition";
        // The names become the socket ids of the command node, so they have to match what that
        // node type expects.
        inputs.emplace_back("lat", number(to->lat));
        inputs.emplace_back("lon", number(to->lon));
        inputs.emplace_back("alt", number(to->alt));
    } else if (std::holds_alternative<CommandDoPause>(member)) {
        node_type = "px4/command/hover";
    } else {
        // Orbit is what remains once the other members are ruled out. A new member type without a
        // branch above would end up here, and `std::get` would throw.
        auto& orbit = std::get<CommandDoOrbit>(member);
        node_type = "px4/command/orbit";
        inputs.emplace_back("lat", number(orbit.lat));
        inputs.emplace_back("lon", number(orbit.lon));
        inputs.emplace_back("alt", number(orbit.alt));
        inputs.emplace_back("radius", number(orbit.radius));
    }
    auto created = co_await command_graph(node_type, std::move(inputs), agents);
    if (!created) co_return CommandResponse::error(std::move(created.error()));
    co_return CommandResponse::uuid(*created);
}

// ---- the loop ----

// What the loop waits for: a query on one of its six queryables, a created or removed session, a tick, or
// the end of a queryable (the session closed).
struct Event {
    // The first six kinds must keep the order of `queried` in `zenoh_agent_loop`, which casts a
    // queryable's index to a kind: index 2, for example, is `graph`. New kinds without a queryable
    // belong after them.
    enum class Kind : std::uint8_t {
        command, command_json, graph, graph_json, map_features, map_features_json, sessions, tick, closed
    };
    Kind kind;
    // Set for the six query kinds and empty for the others; the loop dereferences it without a
    // check in the query cases.
    std::optional<::zenoh::Query> query;
};
using Events = support::async::Mpsc<Event>;

// Owns its queryable, which therefore lives as long as this coroutine. It takes the next query
// only after the loop's channel has accepted the last one.
boost::asio::awaitable<void> forward_queries(::zenoh::Queryable queryable, Event::Kind kind, Events::Sender events) {
    for (;;) {
        std::optional<::zenoh::Query> query = co_await queryable.recv();
        if (!query) break;
        Event event{kind, std::move(query)};
        const bool sent = co_await events.send(std::move(event));
        // A refused send means that the receiving side is gone, so there is nobody left to tell
        // about the end either.
        if (!sent) co_return;
    }
    // The queryable has ended. This event makes the loop stop even though the other forwarders
    // still hold senders that keep the channel open.
    Event closed{Event::Kind::closed, std::nullopt};
    (void)co_await events.send(std::move(closed));
}

boost::asio::awaitable<void> forward_sessions(ma::SessionEvents::Receiver receiver, Events::Sender events) {
    for (;;) {
        // past a lag: the next created or removed event republishes everything
        auto event = co_await receiver.recv_skipping_lag();
        // Ends this forwarder alone: unlike `forward_queries` it sends no closing event, so the
        // loop goes on serving its other sources.
        if (!event) co_return;  // closed
        // A mere change of state does not trigger a new publication of the graph and its features.
        if (event->kind == ma::SessionEvent::Kind::state) continue;
        Event changed{Event::Kind::sessions, std::nullopt};
        const bool sent = co_await events.send(std::move(changed));
        if (!sent) co_return;
    }
}

// Called by the matching listener on the heartbeat publisher, so "hub" here means any subscriber
// whose key expression matches the heartbeat key.
void hub_presence_log(bool matching) {
    if (matching)
        support::log::info(service_log_target, "connected to hub (someone is receiving heartbeats)");
    else
        support::log::info(service_log_target, "disconnected from hub (nobody is receiving heartbeats)");
}

support::Result<void> zenoh_failure(const support::Error& error) { return std::unexpected(error); }

struct Publishers {
    ::zenoh::Publisher graph;
    ::zenoh::Publisher graph_json;
    ::zenoh::Publisher map_features;
    ::zenoh::Publisher map_features_json;
};

// Each record is built once and then written in both encodings, so the protobuf and JSON forms
// show the same state. The first refused put returns its error and leaves the later ones unsent.
support::Result<void> publish_graph_state(ma::MultiAgent& agents, Publishers& out) {
    const AgentGraph graph = graph_record(agents);
    const MapFeatures features = map_features_record(agents);
    VR_TRY(out.graph.put(proto::encode(graph)));
    VR_TRY(out.graph_json.put(::zenoh::to_bytes(proto::to_json(graph))));
    VR_TRY(out.map_features.put(proto::encode(features)));
    VR_TRY(out.map_features_json.put(::zenoh::to_bytes(proto::to_json(features))));
    return {};
}

}  // namespace

AgentGraph graph_record(ma::MultiAgent& agents) {
    if (ma::list_sessions(agents).empty()) {
        AgentGraph out;
        out.name = "<none>";
        out.graph = document_text(GraphV6{});
        return out;
    }
    auto session = only_session(agents);
    if (!session) return graph_failure(std::move(session.error()));
    // `p`, `name` and `graph` point into the project held by the session's connector, so the
    // session handle must outlive them; the record gets its own copies.
    const project::Project& p = session->connector->project();
    const std::string& name = project::active_graph_name(p);
    const GraphV6* graph = project::project_graph(p, name);
    if (graph == nullptr) return graph_failure("failed to load graph");
    AgentGraph out;
    out.name = name;
    out.graph = document_text(*graph);
    // A project without a hub address is reported with an empty uri.
    out.project_uri = p.hub_url.value_or("");
    return out;
}

MapFeatures map_features_record(ma::MultiAgent& agents) {
    // No session means no features and no error, in line with the empty graph that `graph_record`
    // gives.
    if (ma::list_sessions(agents).empty()) return {};
    auto session = only_session(agents);
    if (!session) return features_failure(std::move(session.error()));
    const project::Project& p = session->connector->project();
    const GraphV6* graph = project::project_graph(p, project::active_graph_name(p));
    MapFeatures out;
    // A missing active graph gives an empty record here, whereas `graph_record` reports it as an
    // error.
    if (graph == nullptr) return out;
    for (auto entry : graph->nodes()) {
        const std::int32_t type = map_feature_type(entry.node.type);
        if (type == 0) continue;
        auto feature = map_feature(entry.node, type, session->registry);
        // One map node that cannot be read fails the whole record: the features collected so far
        // are dropped and only the error is sent.
        if (!feature) return features_failure(feature.error().message());
        out.features.push_back(std::move(*feature));
    }
    return out;
}

boost::asio::awaitable<CommandResponse> zenoh_command(std::span<const std::uint8_t> payload,
                                                      const ::zenoh::Encoding& encoding, ma::MultiAgent& agents) {
    // Starts out as an error, which both decoding branches overwrite; the remaining branch
    // returns, so the code after them sees a decoded command.
    support::Result<proto::Command> command = support::fail("");
    if (encoding == ::zenoh::Encoding::application_json()) {
        command = proto::parse_command_json(::zenoh::as_text(payload));
        // A JSON failure passes on the parser's own message, while a protobuf failure gets a fixed
        // text.
        if (!command) co_return CommandResponse::error(command.error().message());
    } else if (encoding == ::zenoh::Encoding::application_protobuf()) {
        command = proto::decode_command(payload);
        if (!command) co_return CommandResponse::error("failed to decode command");
    } else {
        co_return CommandResponse::error(fmt::format("unknown encoding: {}", encoding.to_string()));
    }
    support::log::info(service_log_target, "received command: {}", support::text::debug(*command));
    // A message can decode without trouble and still hold no command member, so this is checked
    // apart from the decoding and before the dereference below.
    if (!command->command) co_return CommandResponse::error("unknown command");
    co_return co_await carry_out(*command->command, agents);
}

// Takes both shared pointers by value: the coroutine's frame then keeps the Zenoh session and the
// registry alive while the loop is suspended.
boost::asio::awaitable<support::Result<void>> zenoh_agent_loop(ma::Uuid agent, std::shared_ptr<::zenoh::Session> session,
                                                               std::shared_ptr<ma::MultiAgent> agents) {
    using Kind = Event::Kind;
    const std::string id = proto::agent_id_text(agent);
    // Captures `id` by reference, which holds because both live in this coroutine's frame.
    auto key = [&](std::string_view leaf) { return proto::agent_key(proto::key_prefix, id, leaf); };
    const auto protobuf = ::zenoh::Encoding::application_protobuf();
    const auto json = ::zenoh::Encoding::application_json();

    auto heartbeat = session->declare_publisher(key(proto::leaf::heartbeat), protobuf);
    if (!heartbeat) co_return zenoh_failure(heartbeat.error());
    // The queryables, in the order of `Kind`.
    constexpr std::array<std::string_view, 6> queried{proto::leaf::command, proto::leaf::command_json,
                                                      proto::leaf::graph, proto::leaf::graph_json,
                                                      proto::leaf::map_features, proto::leaf::map_features_json};
    std::vector<::zenoh::Queryable> queryables;
    // A refused declaration ends the whole task, since the agent is not served with only some of
    // its keys.
    for (std::string_view leaf : queried) {
        auto declared = session->declare_queryable(key(leaf));
        if (!declared) co_return zenoh_failure(declared.error());
        queryables.push_back(std::move(*declared));
    }
    auto graph = session->declare_publisher(key(proto::leaf::graph), protobuf);
    if (!graph) co_return zenoh_failure(graph.error());
    auto graph_json = session->declare_publisher(key(proto::leaf::graph_json), json);
    if (!graph_json) co_return zenoh_failure(graph_json.error());
    auto features = session->declare_publisher(key(proto::leaf::map_features), protobuf);
    if (!features) co_return zenoh_failure(features.error());
    auto features_json = session->declare_publisher(key(proto::leaf::map_features_json), json);
    if (!features_json) co_return zenoh_failure(features_json.error());
    Publishers publishers{std::move(*graph), std::move(*graph_json), std::move(*features), std::move(*features_json)};
    ::zenoh::MatchingListener presence = heartbeat->declare_matching_listener(hub_presence_log);

    // One forwarder per source feeds the loop, which handles one event at a time; a handler that takes long
    // leaves the queries waiting in their queryables and the missed ticks come in a burst afterwards.
    auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, events] = Events::channel(1);
    support::async::TaskSet<void> forwarders(executor);
    // The position in `queried` becomes the event kind by this cast. Each forwarder gets its own
    // copy of the sender.
    for (std::size_t i = 0; i < queryables.size(); ++i)
        forwarders.spawn(forward_queries(std::move(queryables[i]), static_cast<Kind>(i), sender));
    forwarders.spawn(detail::forward_ticks<Event>(
        std::chrono::seconds(1), [] { return Event{Event::Kind::tick, std::nullopt}; }, sender));
    // The last forwarder takes the loop's own sender: the channel ends once every forwarder has.
    forwarders.spawn(forward_sessions(ma::subscribe_session_events(*agents), std::move(sender)));

    // Publishes the starting state once. The session events were subscribed to just before, so a
    // session created in between still causes a new publication and is not missed.
    if (auto published = publish_graph_state(*agents, publishers); !published) co_return published;
    for (;;) {
        std::optional<Event> event = co_await events.recv();
        if (!event) break;
        support::Result<void> done;
        switch (event->kind) {
            case Kind::command:
            case Kind::command_json: {
                // The encoding follows from the key that was queried, not from what the query says
                // about itself. A JSON text sent to the protobuf key is therefore decoded as
                // protobuf.
                const auto& encoding = event->kind == Kind::command ? protobuf : json;
                const auto& payload = event->query->payload();
                std::span<const std::uint8_t> bytes;
                // A query without a payload is passed on as zero bytes, and `zenoh_command`
                // decides what to answer.
                if (payload) bytes = *payload;
                const CommandResponse response = co_await zenoh_command(bytes, encoding, *agents);
                // A command that failed is still answered normally, with the error inside the
                // response; `done` tells only whether the reply itself could be sent.
                done = event->kind == Kind::command
                           ? event->query->reply(key(proto::leaf::command), proto::encode(response), protobuf)
                           : event->query->reply(key(proto::leaf::command_json), ::zenoh::to_bytes(proto::to_json(response)), json);
                break;
            }
            case Kind::graph:
                // The record is built when the query arrives, so the answer shows the registry as
                // it is now and not as last published.
                done = event->query->reply(key(proto::leaf::graph), proto::encode(graph_record(*agents)), protobuf);
                break;
            case Kind::graph_json:
                done = event->query->reply(key(proto::leaf::graph_json),
                                           ::zenoh::to_bytes(proto::to_json(graph_record(*agents))), json);
                break;
            case Kind::map_features:
                done = event->query->reply(key(proto::leaf::map_features), proto::encode(map_features_record(*agents)),
                                           protobuf);
                break;
            case Kind::map_features_json:
                done = event->query->reply(key(proto::leaf::map_features_json),
                                           ::zenoh::to_bytes(proto::to_json(map_features_record(*agents))), json);
                break;
            case Kind::sessions: done = publish_graph_state(*agents, publishers); break;
            // The heartbeat carries no bytes; its arrival once a second is the whole message.
            case Kind::tick: done = heartbeat->put({}); break;
            case Kind::closed: co_return support::fail("the zenoh session closed");
        }
        // Shared by all cases: the first reply or put that fails ends the loop, and the caller
        // receives that error.
        if (!done) co_return done;
    }
    // Reached when the channel itself has ended, that is, once the forwarders have dropped all
    // their senders.
    co_return support::fail("the zenoh session closed");
}

}  // namespace exec_graph_connector::zenoh
