/*
 * Moves graph values between agents as JSON and queues telemetry records. Send and telemetry nodes
 * run synchronously and append to an outbox among the graph's resources; sending from there is not
 * their concern. Receiving goes the other way: build() queues a background task that subscribes to
 * a channel, filters messages by receiver, decodes them and raises the node through the executor
 * channel. Both ends derive the channel key from the types of their user-defined pins, leaving out
 * the agent id pin, so they meet when those types agree. The registry's read lock is held for
 * serialising or decoding and is released before anything is queued or awaited.
 */
#include "exec-graph-agent/nodes/network_nodes.hpp"

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <utility>

#include "exec-graph-agent/nodes/agent_bodies.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/agent/halt_send_all.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/registry/task_type.hpp"
#include "support/log.hpp"

namespace exec_graph_connector::nodes {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace reg = exec_graph_runner::registry;
using connector::ChannelKey;
using connector::DataTypeId;
using connector::Uuid;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using node::NodeExecutor;
using node::Signature;

namespace {

// A pin whose type the graph chooses; `count` says how many the node may have.
PinType user_defined_pin(PinCount count) { return PinType{count, PinKind::any(), false, PinContainer::Any}; }

// Type of the agent id pins: the receiver's on a send node, the sender's on a recv node.
DataTypeId uuid_type(const reg::Registry& r) {
    return node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<Uuid>());
}

// A template because it is used on both the inputs and the outputs of a build context. Pin order
// is kept: the channel digest is made from this list, and values are matched to it by index.
template <class Pins>
std::vector<DataTypeId> pin_types(Pins pins) {
    std::vector<DataTypeId> types;
    types.reserve(pins.size());
    for (const auto& pin : pins) types.push_back(pin.type);
    return types;
}

// The connector together with the id under which this agent is known to it; a copy of the handle
// keeps the connector alive on its own.
struct LinkOfAgent {
    connector::SharedConnectorHandle link;
    Uuid id;
};

// Absent resources, an absent connector resource and an empty handle give the same empty result,
// which the build() methods turn into one failure text.
std::optional<LinkOfAgent> link_of(const std::shared_ptr<gr::GraphResources>& resources) {
    if (!resources) return std::nullopt;
    auto found = resources->get_resource<connector::ConnectorResource>();
    if (!found || !(*found)->connector) return std::nullopt;
    return LinkOfAgent{(*found)->connector, (*found)->agent_id};
}

// ---- send and send all ----

struct SendState {
    // Digest of the user-defined types alone; the receiver's id is not part of it.
    ChannelKey channel = 0;
    std::vector<DataTypeId> types;  // of every data input, in pin order
    // Kept because each activation has to lock the registry again, long after build() has
    // returned.
    reg::RegistryHandle registry;
    bool targeted = false;          // input 0 is the receiver's id
};

// One activation: the message goes into the outbox whole, or nothing does.
support::Result<void> queue_message(gr::ExecContext& ctx, const SendState& s) {
    std::optional<Uuid> target;
    // Index of the first input that belongs to the message. With inputs {Uuid, f64, bool} a
    // targeted send starts at 1 and sends two values; a send to all with {f64, bool} starts at 0
    // and also sends two.
    std::size_t first = 0;
    if (s.targeted) {
        auto id = ctx.input_as<Uuid>(0);
        if (!id) return std::unexpected(std::move(id.error()));
        target = **id;
        first = 1;
    }
    std::vector<boost::json::value> values;
    // The subtraction cannot wrap below zero: build_send stops the program if a targeted node has
    // no inputs, so size is at least 1 whenever first is 1.
    values.reserve(s.types.size() - first);
    {
        // One lock spans the whole loop, so the values of a message are serialised against the
        // same state of the registry. It is released before the outbox is touched.
        auto guard = s.registry->read_or_error();
        if (!guard) return std::unexpected(std::move(guard.error()));
        for (std::size_t i = first; i < s.types.size(); ++i) {
            auto value = ctx.input(i);
            if (!value) return std::unexpected(std::move(value.error()));
            // Serialised by the pin type fixed at build time. The channel key was made from those
            // same types, and the receiver decodes by its own matching list.
            auto tree = reg::serialize_value(**guard, s.types[i], (*value)->ref());
            // Leaving in mid-loop throws away the values gathered so far; since nothing has been
            // queued yet, no partial message remains.
            if (!tree) return std::unexpected(std::move(tree.error()));
            values.push_back(std::move(*tree));
        }
    }
    gr::GraphResources& resources = *ctx.state().resources;
    // Checked before the access below, so a graph without an outbox fails this node with an
    // ordinary error.
    if (!resources.contains_resource(gr::resource_key<agent::NetworkOutbox>()))
        return support::fail(std::string(resource_not_found_text));
    // An empty target, as from a send to all, is what network_message_accepted takes as meant for
    // everyone.
    resources.resource<agent::NetworkOutbox>()->messages.push_back(
        agent::OutgoingNetworkMessage{s.channel, std::move(values), target});
    // The flow continues once the message is queued, which says nothing about its delivery.
    return ctx.outflow(0);
}

// Shared by both send nodes. The work that depends on pin types is done once here, and the
// activations then read a state that no longer changes.
NodeExecutor build_send(const node::BuildContext& ctx, bool targeted) {
    auto state = std::make_shared<SendState>();
    state->types = pin_types(ctx.inputs);
    // The signature gives a send node its receiver's id before the user-defined pins.
    if (targeted && state->types.empty()) support::fatal("robotics/network/send built without its receiver input");
    // For a send node with {Uuid, f64, bool} the digest covers {f64, bool}, the same list as for a
    // send to all with those two pins, so one recv node can hear both. The check above must come
    // first, as subspan(1) of an empty span is undefined.
    state->channel = connector::signature_digest(std::span(state->types).subspan(targeted ? 1 : 0), ctx.registry);
    state->registry = ctx.registry_handle;
    state->targeted = targeted;
    // The state is converted to a pointer to const, so activations that share it cannot alter it.
    return NodeExecutor::sync(node::make_sync(
        [state = std::shared_ptr<const SendState>(std::move(state))](gr::ExecContext& c) { return queue_message(c, *state); }));
}

class SendNode final : public node::DefinitionBase<SendNode> {
public:
    // The receiver's id has to remain the first data pin: queue_message reads it as input 0, not
    // counting the flow pin, and build_send leaves out just that one entry.
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        return Signature{}
            .input(DataTypeId::flow())
            .input(uuid_type(r))
            .input_pin(user_defined_pin(PinCount::zero_or_more(1)))
            .output(DataTypeId::flow());
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override { return build_send(ctx, true); }
};

class SendAllNode final : public node::DefinitionBase<SendAllNode> {
public:
    // This signature comes from the runner. Since the node is built untargeted, whatever data pins
    // it has go into the message and into the channel digest.
    [[nodiscard]] Signature signature(const reg::Registry&) const override {
        return exec_graph_runner::nodes::agent::send_all_signature();
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override { return build_send(ctx, false); }
};

// ---- recv ----

class RecvNode final : public node::DefinitionBase<RecvNode> {
public:
    // message_event fills the data outputs in this order, sender first and then the decoded
    // values, so the two must change together.
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        return Signature{}
            .output(DataTypeId::flow())
            .output(uuid_type(r))
            .output_pin(user_defined_pin(PinCount::zero_or_more(1)));
    }

    // The steps that can fail without side effects come first, and the task is queued last. The
    // subscription itself is made by the task and not here.
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override {
        if (!ctx.resources) return NodeExecutor::failed(std::string(gr::channel_not_available_text));
        auto events = gr::graph_channel(*ctx.resources, ctx.channel_key);
        if (!events) return NodeExecutor::failed(events.error().message());
        std::optional<LinkOfAgent> link = link_of(ctx.resources);
        if (!link) return NodeExecutor::failed(std::string(connector_not_found_text));
        std::vector<DataTypeId> types = pin_types(ctx.outputs);
        if (types.empty()) support::fatal("robotics/network/recv built without its sender output");
        // Outputs {Uuid, f64, bool} give the key of {f64, bool}, matching what build_send computes
        // for a sender of those values.
        const ChannelKey channel = connector::signature_digest(std::span(types).subspan(1), ctx.registry);
        // Done after the digest, whose span pointed into this vector. What is left lines up index
        // by index with the values of a message.
        types.erase(types.begin());
        agent::UserTask task = network_receive_task(ReceiveTask{link->id, channel, ctx.node, std::move(link->link),
                                                                ctx.registry_handle, std::move(*events),
                                                                std::move(types)});
        // The key is the one the channel was looked up with, so the task is listed under the graph
        // that it sends events to.
        if (!agent::spawn_agent_task(*ctx.resources, gr::StateKey::from_word(ctx.channel_key), std::move(task)))
            return NodeExecutor::failed(std::string(agent::tasks_not_available_text));
        return NodeExecutor::event_entry();
    }
};

// The event for one accepted message: the sender's id and the decoded values, or the error.
gr::ExecutorRequest message_event(const ReceiveTask& t, const connector::NetworkMessage& message) {
    // The empty error is a placeholder, because the result is declared outside the block to
    // outlive the lock. It is overwritten before it is tested, or the function has already
    // returned.
    std::expected<std::vector<Value>, GraphError> decoded = std::unexpected(GraphError(""));
    {
        auto guard = t.registry->read_or_error();
        // A failed lock and a failed decode both become a log entry against the node, so the graph
        // learns of a message that could not be read.
        if (!guard) return gr::ExecutorLog{t.node, guard.error().message()};
        decoded = connector::decode_network_values(message.values, t.types, **guard);
    }
    if (!decoded) return gr::ExecutorLog{t.node, decoded.error().message()};
    gr::EventValues outputs;
    outputs.reserve(decoded->size() + 1);
    // The sender takes output 0, so a message with two values gives three outputs. This is why the
    // reserve above adds one.
    outputs.push_back(Value::make(message.sender));
    for (Value& v : *decoded) outputs.push_back(std::move(v));
    return gr::ExecutorTrigger{t.node, std::move(outputs)};
}

// ---- telemetry ----

struct TelemetryState {
    // Type of the node's single data input, also used to announce the type to the connector and to
    // label each record.
    DataTypeId type;
    reg::RegistryHandle registry;
};

// Runs in the same order as queue_message: serialise under the lock, release it, then look for the
// outbox and append.
support::Result<void> queue_telemetry(gr::ExecContext& ctx, const TelemetryState& s) {
    Value value;
    {
        auto guard = s.registry->read_or_error();
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto input = ctx.input(0);
        if (!input) return std::unexpected(std::move(input.error()));
        // The record keeps the value; serialising it here makes a value that cannot be
        // written fail this node rather than vanish when the record is sent.
        auto tree = reg::serialize_value(**guard, s.type, (*input)->ref());
        if (!tree) return std::unexpected(std::move(tree.error()));
        // Copied out because the input handle ends with this block, while the value is needed
        // after the lock is released. The serialised tree is dropped.
        value = **input;
    }
    gr::GraphResources& resources = *ctx.state().resources;
    if (!resources.contains_resource(gr::resource_key<agent::TelemetryOutbox>()))
        return support::fail(std::string(resource_not_found_text));
    // The type travels with the value, so the record can be serialised later without this node.
    resources.resource<agent::TelemetryOutbox>()->records.push_back(agent::TelemetryRecord{s.type, std::move(value)});
    return ctx.outflow(0);
}

class TelemetryNode final : public node::DefinitionBase<TelemetryNode> {
public:
    // Takes exactly one data pin, whose type the graph chooses; build() and queue_telemetry both
    // rely on it being input 0.
    [[nodiscard]] Signature signature(const reg::Registry&) const override {
        return Signature{}
            .input(DataTypeId::flow())
            .input_pin(user_defined_pin(PinCount::one()))
            .output(DataTypeId::flow());
    }

    // Besides making the closure, the build announces the pin's type to the connector, so that has
    // happened before this node can queue a record. The runs themselves do not use the connector,
    // yet the node still fails to build without one.
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override {
        std::optional<LinkOfAgent> link = link_of(ctx.resources);
        if (!link) return NodeExecutor::failed(std::string(connector_not_found_text));
        if (ctx.inputs.empty()) support::fatal("robotics/telemetry built without its input");
        auto state = std::make_shared<TelemetryState>(TelemetryState{ctx.inputs[0].type, ctx.registry_handle});
        // A type the link knows already (another telemetry node of the agent) is no fault.
        (void)link->link->connector().register_telemetry(link->id, state->type,
                                                         ctx.registry.type_display_name(state->type), state->registry);
        return NodeExecutor::sync(node::make_sync([state = std::shared_ptr<const TelemetryState>(std::move(state))](
                                                      gr::ExecContext& c) { return queue_telemetry(c, *state); }));
    }
};

// Returns the docs so that a chain can go on after the category is set, as the telemetry
// registration does to mark its node deprecated.
reg::NodeDocs& network_category(reg::NodeDocs& docs) {
    docs.category = reg::make_category(reg::ConnectorCategory::Robotics_Network);
    return docs;
}

}  // namespace

// A message without a target is for everyone; with target A it is accepted by agent A and refused
// by agent B. The sender is not looked at here.
bool network_message_accepted(const connector::NetworkMessage& message, const Uuid& own) {
    return !message.target || *message.target == own;
}

// Takes its argument by value, so the coroutine owns the connector handle, the registry handle and
// the sender across its waits. Both ways out return success: a channel that ends is no error of
// the task.
agent::UserTask network_receive_task(ReceiveTask t) {
    // The subscription belongs to the coroutine and goes away with it, so dropping the task needs
    // no separate step to unsubscribe.
    connector::NetworkReceiver rx = connector::subscribe_network_channel(*t.link, t.channel, t.agent_id);
    for (;;) {
        auto next = co_await rx.recv();
        // Closed, or behind by more than the channel holds: this node hears nothing more.
        if (!next) co_return std::expected<void, GraphError>{};
        const std::shared_ptr<const connector::NetworkMessage> message = std::move(*next);
        // Filtering comes before decoding, so messages for other agents cost no registry lock and
        // cannot produce decode errors on this node.
        if (!network_message_accepted(*message, t.agent_id)) continue;
        const support::async::SendStatus status = t.events.try_send(message_event(t, *message));
        // A full channel loses this one message and the loop goes on, since a later one may find
        // room. A closed channel accepts nothing more, so there the task ends.
        if (status == support::async::SendStatus::full) {
            support::log::error(network_log_target, "failed to send network message: {}", executor_channel_full_text);
        } else if (status == support::async::SendStatus::closed) {
            support::log::error(network_log_target, "event channel closed");
            co_return std::expected<void, GraphError>{};
        }
    }
}

// Some of these names are repeated in the fatal texts of the build code above, so a rename has to
// cover both. The caller holds the write lock, as no lock is taken here.
void register_network_nodes(reg::Registry& r) {
    network_category(reg::register_node<SendNode>(r, "robotics/network/send")
                         .set_label("Send")
                         .set_help_text("Send a message to an agent")
                         .add_flow_input_doc("flow", "")
                         .add_flow_output_doc("flow", "")
                         .add_data_input_doc("ReceiverId", "Agent ID to send this message to.")
                         .add_data_input_doc("User Defined", ""));
    network_category(reg::register_node<SendAllNode>(r, "robotics/network/send_all")
                         .set_label("Send All")
                         .set_help_text("Send a message to all other agents")
                         .add_flow_input_doc("flow", "")
                         .add_flow_output_doc("flow", "")
                         .add_data_input_doc("User Defined", ""));
    network_category(reg::register_node<RecvNode>(r, "robotics/network/recv")
                         .set_label("Recv")
                         .set_help_text("Receive a message from an agent")
                         .add_flow_output_doc("flow", "")
                         .add_data_output_doc("SenderId", "Agent ID that sent this message.")
                         .add_data_output_doc("User Defined", ""));
    network_category(reg::register_node<TelemetryNode>(r, "robotics/telemetry")
                         .set_label("Telemetry")
                         .set_help_text("Send a telemetry message")
                         .add_flow_input_doc("flow", "")
                         .add_flow_output_doc("flow", "")
                         .add_data_input_doc("User Defined", ""))
        .set_deprecated("use 'debug/telemetry' instead");
}

}  // namespace exec_graph_connector::nodes
