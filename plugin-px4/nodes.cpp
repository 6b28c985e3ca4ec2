// The seventeen px4 node types: `px4/initialize` and the nine command nodes, which hold the
// flow until the vehicle is ready or the command's procedure ends, and the seven event nodes
// that start a run for every telemetry record or status text of the vehicle.
//
// Every node gets the graph's PX4 link when it is built (making an agent-scoped one when the
// graph has none), in a deferred build: the link's socket and loop need the runtime.

#include "plugin-px4/nodes.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "plugin-px4/link.hpp"
#include "support/async/task.hpp"

namespace plugin_px4::nodes {

namespace asio = boost::asio;
namespace common = mavlink_dialects::common;
namespace gcs = drone_commons::mavlink::gcs;
namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace reg = exec_graph_runner::registry;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::registry::DataTypeId;
using link::Px4LinkParts;
using node::NodeExecutor;
using node::Signature;

namespace {

// The id is looked up in the registry passed in on each call and kept nowhere, so the ids of a
// signature belong to the registry that asked for it.
template <class T>
DataTypeId type_of(const reg::Registry& r) {
    return node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<T>());
}

// ---- the build: the link first, then the node's own part ----

// `finish(resources, channel_key, node, parts)` makes the executor once the link is there.
template <class Finish>
node::DeferredBuild::Awaitable build_with_link(std::shared_ptr<gr::GraphResources> resources, std::uint64_t channel_key,
                                               gr::NodeId id, Finish finish) {
    // A link made by this build runs on the executor of this coroutine. One already in the
    // resources keeps the executor it was made with, which is why initialize_exec asks the socket
    // for its executor instead of using its own.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The channel key travels as a plain word and becomes a StateKey again here. `resources` is a
    // by-value shared_ptr, so the coroutine frame keeps the object behind this reference alive
    // until the build is over.
    auto parts = link::get_or_create_px4_link(*resources, gr::StateKey::from_word(channel_key), ex);
    // A link error becomes the node's own failure, and `finish` is not called, so no channel is
    // subscribed and no telemetry task is queued for the node.
    if (!parts) co_return NodeExecutor::failed(std::move(parts.error()));
    co_return finish(*resources, channel_key, id, std::move(*parts));
}

// Splits the build in two: the check for resources happens at once, the rest in the coroutine.
// What the coroutine needs is copied or moved into its parameters, because `ctx` is a reference
// that a deferred build must not rely on. A `finish` that needs more of the context has to capture
// its own copy, as TelemetryNode does with the name.
template <class Finish>
NodeExecutor px4_build(const node::BuildContext& ctx, Finish finish) {
    // Must come before the coroutine is made, since build_with_link dereferences `resources`
    // without a test.
    if (!ctx.resources) return NodeExecutor::failed(std::string(gr::channel_not_available_text));
    return NodeExecutor::deferred(node::DeferredBuild(build_with_link(ctx.resources, ctx.channel_key, ctx.node, std::move(finish))));
}

// ---- initialize and the command nodes ----

enum class Command : std::uint8_t {
    // A new enumerator needs its name in command_type_name, its input count in float_inputs, its
    // case in spawn_command and its registration in register_px4_nodes. `initialize` is listed for
    // its name and signature but sends no command.
    initialize, arm_disarm, takeoff, land, return_to_launch, reposition, reposition_enu, orbit, orbit_enu, hover
};

// The node type of each command.
constexpr std::string_view command_type_name(Command c) noexcept {
    // There is no default case, so a compiler that warns about unhandled enumerators points at a
    // forgotten name. The names serve both for registration and for note_command_started, so a
    // running command is reported under the type it was registered with.
    switch (c) {
    case Command::initialize: return "px4/initialize";
    case Command::arm_disarm: return "px4/command/arm_disarm";
    case Command::takeoff: return "px4/command/takeoff";
    case Command::land: return "px4/command/land";
    case Command::return_to_launch: return "px4/command/return_to_launch";
    case Command::reposition: return "px4/command/reposition";
    case Command::reposition_enu: return "px4/command/reposition_enu";
    case Command::orbit: return "px4/command/orbit";
    case Command::orbit_enu: return "px4/command/orbit_enu";
    case Command::hover: return "px4/command/hover";
    }
    // Reached just for a number that is no enumerator; the result is then an empty name.
    return {};
}

// The number of f64 inputs of each command (arm/disarm has its one boolean instead).
constexpr std::size_t float_inputs(Command c) noexcept {
    // Both the signature and the reading loop in command_exec take their count from here, so the
    // two agree. For orbit it is 4: the node declares four f64 inputs and the loop fills args[0]
    // to args[3]. A count above 4 would write past that array.
    switch (c) {
    case Command::reposition:
    case Command::reposition_enu: return 3;
    case Command::orbit:
    case Command::orbit_enu: return 4;
    // These commands read no numbers: the loop in command_exec does not run, and spawn_command
    // ignores the array, which stays all zero.
    default: return 0;
    }
}

// Starts the command's procedure in the link's command slot.
gcs::CommandReceiver spawn_command(Command c, const std::shared_ptr<gcs::Gcs>& g, bool arm, const std::array<float, 4>& a) {
    // The slots of `a` follow the order in which the inputs are documented at registration:
    // latitude, longitude, altitude or dx, dy, dz in 0 to 2, and the radius in 3. The compiler
    // cannot notice a swap, as the slots are all floats.
    switch (c) {
    case Command::arm_disarm: return gcs::spawn_px4_command::arm_disarm(g, arm);
    case Command::takeoff: return gcs::spawn_px4_command::takeoff(g);
    case Command::land: return gcs::spawn_px4_command::land(g);
    case Command::return_to_launch: return gcs::spawn_px4_command::return_to_launch(g);
    case Command::reposition: return gcs::spawn_px4_command::reposition(g, a[0], a[1], a[2]);
    case Command::reposition_enu: return gcs::spawn_px4_command::reposition_enu(g, a[0], a[1], a[2]);
    case Command::orbit: return gcs::spawn_px4_command::orbit(g, a[0], a[1], a[2], a[3]);
    case Command::orbit_enu: return gcs::spawn_px4_command::orbit_enu(g, a[0], a[1], a[2], a[3]);
    // Hover leaves the switch for the call below it. Initialize shares the case to complete the
    // switch; CommandNode sends that command to initialize_exec, so it does not arrive here.
    case Command::hover:
    case Command::initialize: break;
    }
    return gcs::spawn_px4_command::hover(g);
}

// One activation of a command node: every input read before anything is started, so a bad
// input leaves the command running on the link alone.
node::AsyncTask::Awaitable command_exec(Command c, std::shared_ptr<gcs::Gcs> g, gr::AsyncExecContext ctx) {
    // These defaults stand for inputs the command does not have; spawn_command passes on just the
    // ones that belong to `c`.
    bool arm = false;
    std::array<float, 4> args{};
    if (c == Command::arm_disarm) {
        // Position 0 is the first input after the flow. It cannot clash with the numbers read
        // below, because float_inputs is 0 for arm_disarm.
        auto flag = ctx.input_as<bool>(0);
        if (!flag) co_return std::unexpected(std::move(flag.error()));
        // The first star unwraps the result tested above, the second reaches the value it refers
        // to.
        arm = **flag;
    }
    for (std::size_t i = 0; i < float_inputs(c); ++i) {
        auto value = ctx.input_as<double>(i);
        if (!value) co_return std::unexpected(std::move(value.error()));
        // Narrowed to the float that spawn_command's array holds, so about seven significant
        // digits of the f64 remain.
        args[i] = static_cast<float>(**value);
    }
    // Noted before it starts: on another thread the command can be sent and answered, and the
    // agent stopped, before this one gets on.
    link::note_command_started(g, command_type_name(c));
    // From here on the command is under way, and an error can come just from its procedure. An
    // early return added below this line would leave the activation while the command goes on.
    gcs::CommandReceiver result = spawn_command(c, g, arm, args);
    // The flow is held at this point: the node's output does not fire until the procedure reports
    // its end.
    gcs::CommandResult done = co_await result.recv();
    if (!done) co_return std::unexpected(std::move(done.error()));
    // Handing the context back ends the activation well and lets the flow go on. The error returns
    // above give the error in its place.
    co_return std::move(ctx);
}

// Waits on `messages` for a heartbeat that reports STANDBY or a later state (past a lag: a later
// heartbeat tells the same).
asio::awaitable<gcs::CommandResult> wait_standby(gcs::Subscription messages) {
    // Messages of other types give a null heartbeat and send the loop round again, as does a
    // heartbeat with a lower state. There is no time limit in here; the wait ends with a fitting
    // heartbeat or an error from the subscription.
    for (;;) {
        auto next = co_await messages.recv_skipping_lag();
        // Without this return, a subscription that has ended would be asked again and again.
        if (!next) co_return support::fail(next.error().message());
        const auto* heartbeat = next->get_if<common::Heartbeat>();
        // The states are compared by their MAVLink numbers. Boot (1) and calibrating (2) keep the
        // loop waiting, standby (3) and active (4) end it, and so do critical (5) and emergency
        // (6), being higher.
        if (heartbeat != nullptr && common::raw(heartbeat->system_status) >= common::raw(common::MavState::Standby))
            co_return gcs::CommandResult{};
    }
}

// Waits for a heartbeat received from now on that reports STANDBY or a later state. The
// messages are read on the link's executor as they arrive, as the command procedures read them:
// the agent takes its turns only now and then (in simulated time once per step of its clock),
// and by then the broadcast may hold only the latest of more messages than it keeps.
node::AsyncTask::Awaitable initialize_exec(std::shared_ptr<gcs::Gcs> g, gr::AsyncExecContext ctx) {
    // The subscription is made in the argument, before the task is started, so a heartbeat that
    // arrives between the start of the task and its first step is already kept for it.
    auto waiting = support::async::spawn(g->endpoint().socket()->get_executor(), wait_standby(g->subscribe()));
    // The result has two layers: the outer one tells whether the task itself came to its end, the
    // inner one carries what wait_standby returned. Both have to be tested, since a task can
    // finish properly and still bring an error.
    auto ended = co_await waiting.join();
    if (!ended) co_return support::fail(ended.error().message());
    if (!*ended) co_return std::unexpected(std::move(ended->error()));
    co_return std::move(ctx);
}

// One definition for the ten flow-holding types; `C` settles the signature and the coroutine at
// compile time. The definition has no fields of its own, and what a built node needs lives in the
// lambda made by build.
template <Command C>
class CommandNode final : public node::DefinitionBase<CommandNode<C>> {
public:
    // Must declare the inputs in the order command_exec reads them. Orbit gives a flow and four
    // f64 inputs, arm/disarm a flow and one boolean, takeoff the flow alone, and each has a single
    // flow output.
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        Signature s = Signature{}.input(DataTypeId::flow());
        if (C == Command::arm_disarm) s.input(type_of<bool>(r));
        for (std::size_t i = 0; i < float_inputs(C); ++i) s.input(type_of<double>(r));
        s.output(DataTypeId::flow());
        return s;
    }

    // Takes just the client out of the parts. A node thus holds a share of the Gcs and not a
    // Px4Link, whose destructor would abort the running command whenever a node is destroyed.
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override {
        return px4_build(ctx, [](gr::GraphResources&, std::uint64_t, gr::NodeId, Px4LinkParts parts) {
            return NodeExecutor::async(node::make_async([g = std::move(parts.gcs)](gr::ExecContext& c) {
                // Each activation starts a new coroutine, which gets its own copy of `g` as a
                // parameter. It therefore does not depend on the lambda's capture while it is
                // suspended.
                if constexpr (C == Command::initialize) {
                    return initialize_exec(g, gr::AsyncExecContext(c));
                } else {
                    return command_exec(C, g, gr::AsyncExecContext(c));
                }
            }));
        });
    }
};

// ---- the telemetry and log nodes ----

enum class Telemetry : std::uint8_t { attitude, global_position, local_position, gps_sat, battery, link_status, log };

// Each kind's channel of the link and the outputs of one of its values, widened exactly.
template <Telemetry T>
auto& channel_of(link::Px4TelemetryChannels& ch) {
    // The channels have different types, so the choice must be made at compile time for the return
    // type to be deduced. The battery and GPS channels are the same type, as are attitude and
    // local position, so a mix-up within those pairs would compile. The last branch takes whatever
    // is left: a new kind without its own branch would read the status texts.
    if constexpr (T == Telemetry::attitude) return ch.attitude;
    else if constexpr (T == Telemetry::global_position) return ch.global_position;
    else if constexpr (T == Telemetry::local_position) return ch.local_position;
    else if constexpr (T == Telemetry::gps_sat) return ch.gps;
    else if constexpr (T == Telemetry::battery) return ch.battery;
    else if constexpr (T == Telemetry::link_status) return ch.link_status;
    else return ch.status_text;
}

template <std::size_t N>
std::vector<Value> float_values(const std::array<float, N>& v) {
    std::vector<Value> out;
    out.reserve(N);
    for (float f : v) out.push_back(Value::make(static_cast<double>(f)));
    return out;
}
// The overload is found by the type of the channel's value, not by the Telemetry kind: attitude
// and local position both come here. Each overload must return as many values, in the same order,
// as TelemetryNode::signature declares after the flow.
std::vector<Value> to_values(const std::array<float, 6>& v) { return float_values(v); }
std::vector<Value> to_values(const std::array<float, 5>& v) { return float_values(v); }
// Serves battery and GPS. The 64-bit integer holds the whole unsigned range, so 4294967295 stays
// positive.
std::vector<Value> to_values(std::uint32_t v) { return {Value::make(std::int64_t{v})}; }
std::vector<Value> to_values(const link::LinkStatusValue& v) {
    return {Value::make(std::int64_t{v[0]}), Value::make(std::int64_t{v[1]})};
}
// The severity goes out as an integer and the text as a string, matching the i64 and string
// outputs declared for the log node.
std::vector<Value> to_values(const link::StatusTextValue& v) {
    return {Value::make(std::int64_t{v.severity}), Value::make(v.text)};
}

// Hands the agent one event per value until the channel closes or lags, or the agent goes: a
// node that starts a run for every record does not skip records silently. Its end names the
// node (`name`, its document id), since the agent reports it apart from any run.
template <class Receiver>
exec_graph_connector::agent::UserTask telemetry_task(Receiver values, gr::ExecutorSender events, gr::NodeId id,
                                                     std::string name) {
    for (;;) {
        // Uses plain recv, where wait_standby skips a lag: here a lag arrives as an error and ends
        // the task on the next line.
        auto next = co_await values.recv();
        if (!next) co_return std::unexpected(GraphError::at_node(next.error().message(), name));
        // Holds the data outputs alone. The flow output has no value in it, so an attitude record
        // has six entries although the node has seven outputs.
        std::vector<Value> record = to_values(*next);
        gr::ExecutorRequest request = gr::ExecutorTrigger{
            id, gr::EventValues(std::make_move_iterator(record.begin()), std::make_move_iterator(record.end()))};
        // While this send waits, new values gather in the broadcast, which keeps 32
        // (telemetry_capacity). If the agent falls further behind than that, the next recv reports
        // the lag and the task ends.
        const bool sent = co_await events.send(std::move(request));
        // A refused send means that nobody takes events any more, so going on would just drain the
        // channel for nothing.
        if (!sent) co_return std::unexpected(GraphError::at_node("channel closed", name));
    }
}

// The definition of the seven event nodes. Building one does the lasting work: it subscribes to
// the channel of `T` and queues telemetry_task, which then starts the runs.
template <Telemetry T>
class TelemetryNode final : public node::DefinitionBase<TelemetryNode<T>> {
public:
    // There is no flow input, since a run begins at this node. The data outputs must match
    // to_values for the channel of `T` in number, type and order; nothing checks this at compile
    // time.
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        Signature s = Signature{}.output(DataTypeId::flow());
        const DataTypeId f64 = type_of<double>(r);
        const DataTypeId i64 = type_of<std::int64_t>(r);
        // Six f64 for attitude and local position, five for global position, one i64 for GPS and
        // battery, two for link status, and an i64 with a string for the log, each after the flow.
        switch (T) {
        case Telemetry::attitude:
        case Telemetry::local_position:
            for (int i = 0; i < 6; ++i) s.output(f64);
            break;
        case Telemetry::global_position:
            for (int i = 0; i < 5; ++i) s.output(f64);
            break;
        case Telemetry::gps_sat:
        case Telemetry::battery: s.output(i64); break;
        case Telemetry::link_status: s.output(i64).output(i64); break;
        case Telemetry::log: s.output(i64).output(type_of<std::string>(r)); break;
        }
        return s;
    }

    // The name is copied into a string of its own because the lambda runs later, inside the
    // deferred build, and telemetry_task keeps it longer still for its error texts.
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override {
        return px4_build(ctx, [name = std::string(ctx.name)](gr::GraphResources& resources, std::uint64_t key,
                                                             gr::NodeId id, Px4LinkParts parts) {
            // Fetched before subscribing, so a graph without a channel fails the build with
            // nothing to undo.
            auto events = gr::graph_channel(resources, key);
            if (!events) return NodeExecutor::failed(events.error().message());
            // Subscribed during the build, not in the task's first step, so records that arrive
            // before the task gets its first turn wait for it, within the channel's capacity.
            auto values = channel_of<T>(*parts.telemetry).subscribe();
            // The task takes the receiver, the event sender, the id and the name, but not `parts`,
            // so it adds no owner to the link's client or to its set of channels. If the graph
            // state has no task list, the build fails, since the node could never start a run.
            if (!exec_graph_connector::agent::spawn_agent_task(
                    resources, gr::StateKey::from_word(key), telemetry_task(std::move(values), std::move(*events), id, name)))
                return NodeExecutor::failed(std::string(exec_graph_connector::agent::tasks_not_available_text));
            // The node is an entry point and has nothing to execute itself; its outputs come with
            // the events that telemetry_task sends under the same node id.
            return NodeExecutor::event_entry();
        });
    }
};

// ---- registration ----

class Px4Category final : public reg::Category {
public:
    [[nodiscard]] std::string_view debug_name() const override { return "PX4"; }
    [[nodiscard]] std::vector<std::string_view> path() const override { return {"Robotics", "PX4"}; }
};

// Returns nothing, so it has to be the outermost call of each registration below. Every call makes
// a category object of its own, owned by the docs it is put into.
void in_category(reg::NodeDocs& docs) { docs.category = std::make_unique<Px4Category>(); }

// Registers the type and documents its two flow pins. It returns the registered docs by reference,
// so that the helpers below can append the data inputs, which must follow in the order of the
// signature.
template <Command C>
reg::NodeDocs& command_node(reg::Registry& r, std::string label, std::string help) {
    reg::NodeDocs& docs = reg::register_node<CommandNode<C>>(r, command_type_name(C));
    docs.set_label(std::move(label)).set_help_text(std::move(help)).add_flow_input_doc("flow", "").add_flow_output_doc("flow", "");
    return docs;
}

// The order fixes the meaning of the slots: dx, dy and dz reach spawn_command as a[0], a[1] and
// a[2].
reg::NodeDocs& enu_inputs(reg::NodeDocs& docs) {
    return docs.add_data_input_doc("dx", "X offset (East), m")
        .add_data_input_doc("dy", "Y offset (North), m")
        .add_data_input_doc("dz", "Z offset (Up), m");
}

// Takes the same three slots as the offsets in enu_inputs, here as latitude, longitude and
// altitude. A command uses one of the two helpers, not both.
reg::NodeDocs& geo_inputs(reg::NodeDocs& docs) {
    return docs.add_data_input_doc("latitude", "Latitude, deg")
        .add_data_input_doc("longitude", "Longitude, deg")
        .add_data_input_doc("altitude", "Altitude, m");
}

// The radius is the fourth number, a[3] in spawn_command, so this must wrap geo_inputs or
// enu_inputs and not the other way round.
reg::NodeDocs& radius_input(reg::NodeDocs& docs) {
    return docs.add_data_input_doc("radius",
                                   "Radius of the circle, m. Positive: orbit clockwise. Negative: orbit counter-clockwise.");
}

// The type name is passed in, unlike for the commands, and nothing ties it to `T`: the caller has
// to pair them correctly. `outputs` lists the data outputs in signature order, without the flow.
template <Telemetry T>
reg::NodeDocs& telemetry_node(reg::Registry& r, std::string_view name, std::string label, std::string help,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> outputs) {
    reg::NodeDocs& docs = reg::register_node<TelemetryNode<T>>(r, name);
    docs.set_label(std::move(label)).set_help_text(std::move(help)).add_flow_output_doc("flow", "");
    for (auto [output, description] : outputs) docs.add_data_output_doc(std::string(output), std::string(description));
    return docs;
}

}  // namespace

// The nested calls read from the inside out: register the type, append its inputs, then set the
// category. A node type missing from this list cannot be built from the registry, even if its
// enumerator is handled everywhere else.
void register_px4_nodes(reg::Registry& r) {
    in_category(command_node<Command::initialize>(
        r, "PX4 Initialize",
        "Wait until flight controller is initialized, i.e. heartbeat reports STANDBY state or higher."));
    in_category(command_node<Command::arm_disarm>(r, "PX4 Arm/Disarm",
                                                  "MAV_CMD_COMPONENT_ARM_DISARM: Arms / Disarms a component.")
                    .add_data_input_doc("arm", "Arm or disarm the component.",
                                        exec_graph_toolbox::specs::JsonBox(boost::json::value(true))));
    in_category(command_node<Command::takeoff>(
        r, "PX4 Takeoff",
        "MAV_CMD_NAV_TAKEOFF: Takeoff from ground / hand. Vehicles that support multiple takeoff modes (e.g. VTOL "
        "quadplane) should take off using the currently configured mode."));
    in_category(command_node<Command::land>(r, "PX4 Land",
                                            "MAV_CMD_NAV_LAND: Land the vehicle at the current location."));
    in_category(command_node<Command::return_to_launch>(
        r, "PX4 Return to Launch",
        "MAV_CMD_NAV_RETURN_TO_LAUNCH: Return the vehicle to launch location."));
    in_category(geo_inputs(command_node<Command::reposition>(
        r, "PX4 Reposition",
        "MAV_CMD_DO_REPOSITION: Reposition the vehicle to a specific WGS84 global position.")));
    in_category(enu_inputs(command_node<Command::reposition_enu>(
        r, "PX4 Reposition (rel)",
        "MAV_CMD_DO_REPOSITION: Move the vehicle relative to the current position (ENU frame).")));
    // geo_inputs runs first and radius_input second, which gives latitude, longitude, altitude,
    // radius: the order in which command_exec fills args[0] to args[3].
    in_category(radius_input(geo_inputs(command_node<Command::orbit>(
        r, "PX4 Orbit",
        "MAV_CMD_DO_ORBIT: Start orbiting on the circumference of a circle defined by the parameters."))));
    in_category(radius_input(enu_inputs(command_node<Command::orbit_enu>(
        r, "PX4 Orbit (rel)",
        "MAV_CMD_DO_ORBIT: Start orbiting on the circumference of a circle defined by the parameters. Center is "
        "relative to the current position (ENU frame)."))));
    in_category(command_node<Command::hover>(r, "PX4 Hover",
                                             "MAV_CMD_DO_REPOSITION: Hold the current position."));

    // The names label the entries of AttitudeValue by position, so they must stay in that array's
    // order. Reordering them here would relabel the values, not move them.
    in_category(telemetry_node<Telemetry::attitude>(
        r, "px4/telemetry/attitude", "PX4 Attitude",
        "ATTITUDE: The attitude in the aeronautical frame (right-handed, Z-down, Y-right, X-front, ZYX, intrinsic).",
        {{"roll", "Roll angle (-pi..+pi), rad"},
         {"pitch", "Pitch angle (-pi..+pi), rad"},
         {"yaw", "Yaw angle (-pi..+pi), rad"},
         {"roll_speed", "Roll angular speed, rad/s"},
         {"pitch_speed", "Pitch angular speed, rad/s"},
         {"yaw_speed", "Yaw angular speed, rad/s"}}));
    in_category(telemetry_node<Telemetry::global_position>(
        r, "px4/telemetry/global_position", "PX4 Global Position",
        "GLOBAL_POSITION_INT: The filtered global position (e.g. fused GPS and accelerometers). The position is in "
        "GPS-frame (right-handed, Z-up).",
        {{"lat", "Latitude, deg"},
         {"lon", "Longitude, deg"},
         {"alt", "Altitude (MSL), m"},
         {"vel", "Ground speed, m/s"},
         {"hdg", "Vehicle heading (yaw angle), 0.0..359.99 degrees."}}));
    // Has the same value type as attitude, so the two differ just in the channel that `T` selects
    // and in these labels.
    in_category(telemetry_node<Telemetry::local_position>(
        r, "px4/telemetry/local_position", "PX4 Local Position",
        "LOCAL_POSITION_NED: The filtered local position (e.g. fused computer vision and accelerometers). Coordinate "
        "frame is right-handed, Z-axis down (aeronautical frame, NED / north-east-down convention).",
        {{"x", "X Position, m"},
         {"y", "Y Position, m"},
         {"z", "Z Position, m"},
         {"vx", "X Speed, m/s"},
         {"vy", "Y Speed, m/s"},
         {"vz", "Z Speed, m/s"}}));
    in_category(telemetry_node<Telemetry::gps_sat>(
        r, "px4/telemetry/gps_sat", "PX4 Raw GPS",
        "GPS_RAW_INT: The global position, as returned by the Global Positioning System (GPS). This is NOT the "
        "global position estimate of the system, but rather a RAW sensor value.",
        {{"satellites_visible", "Number of satellites visible. If unknown, set to UINT8_MAX"}}));
    in_category(telemetry_node<Telemetry::battery>(
        r, "px4/telemetry/battery", "PX4 Battery",
        "BATTERY_STATUS: Battery information. Updates GCS with flight controller battery status.",
        {{"battery_remaining", "Remaining battery energy, [0..100]"}}));
    in_category(telemetry_node<Telemetry::link_status>(
        r, "px4/telemetry/link_status", "PX4 Link Status",
        "LINK_NODE_STATUS: Status generated in each node in the communication chain and injected into MAVLink "
        "stream.",
        {{"messages_sent", "Messages sent"}, {"messages_received", "Messages received"}}));
    // The one telemetry kind whose type name lies outside "px4/telemetry/". It is built like the
    // others, so a burst of status texts that outruns the agent by more than the channel keeps
    // ends its task too.
    in_category(telemetry_node<Telemetry::log>(
        r, "px4/on_log_message", "PX4 Log",
        "STATUSTEXT: Status text message. These messages are printed in yellow in the COMM console of "
        "QGroundControl.",
        {{"severity", "Log severity"}, {"text", "Log message"}}));
}

}  // namespace plugin_px4::nodes
