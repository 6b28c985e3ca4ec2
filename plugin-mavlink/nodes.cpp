// The seven MAVLink node types: UDP send and receive of messages and of frames, encode,
// decode and heartbeat.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "plugin-mavlink/ext_types/mavlink.hpp"
#include "plugin-mavlink/message.hpp"
#include "plugin-mavlink/plugin.hpp"
#include "plugin-mavlink/trait.hpp"
#include "plugin-mavlink/udp.hpp"
#include "support/log.hpp"

namespace plugin_mavlink {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace reg = exec_graph_runner::registry;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::registry::DataTypeId;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using exec_graph_toolbox::signature::Signature;
using exec_graph_toolbox::specs::JsonBox;
using ext_types::mavlink::find_message_spec;
using ext_types::mavlink::not_a_mavlink_message;
using message::MavlinkFrameOrPayload;
using node::NodeExecutor;
using trait::MessageSpec;

namespace {

// ---- signatures ----

DataTypeId string_type(const reg::Registry& r) {
    // The id is looked up again on each call in the registry passed in, here and in the two
    // helpers below, so no id is carried from one registry to another.
    return node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<std::string>());
}
DataTypeId frame_type(const reg::Registry& r) {
    return node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<MavlinkFrameOrPayload>());
}
DataTypeId header_type(const reg::Registry& r) {
    return node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<message::MavlinkHeader>());
}
// A string pin marked const. The Local address uses it because the build functions open the UDP
// server before any activation runs, so its text has to be known at build time.
PinType const_string(const reg::Registry& r) {
    PinType pin = PinType::from_data_type(string_type(r));
    pin.is_const = true;
    return pin;
}
// The message pin: wildcard 0, which the trait constraint binds to a message type.
constexpr PinType message_pin{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Any};
// The trait has to be registered before the signature of a message node is asked for, because a
// missing name ends in a fatal error instead of a returned one.
const std::string& message_trait(const reg::Registry& r) {
    const std::string* name = reg::get_trait_name<MessageSpec>(r);
    if (name == nullptr) support::fatal("the graph trait of MAVLink messages is not registered");
    return *name;
}

// ---- build helpers ----

// The constant text of data input `index`: "`{pin}` missing", "`{pin}` is not a string".
support::Result<std::string> constant_text(const node::BuildContext& ctx, std::size_t index, std::string_view pin) {
    // An index past the end, a null constant and a value that tests false all end up as "missing".
    // Only a present constant of another type gives "is not a string".
    const Value* constant = index < ctx.inputs.size() ? ctx.inputs[index].constant : nullptr;
    if (constant == nullptr || !*constant) return support::fail(fmt::format("`{}` missing", pin));
    const std::string* text = constant->get_if<std::string>();
    if (text == nullptr) return support::fail(fmt::format("`{}` is not a string", pin));
    return *text;
}

// Finds the spec for the concrete type that a message pin was bound to. The spec is copied out, so
// the node's state can keep it after build returns, and a type without a spec becomes a build
// error.
support::Result<MessageSpec> message_spec_of(const node::BuildContext& ctx, DataTypeId type) {
    const MessageSpec* spec = find_message_spec(ctx.registry, type);
    if (spec == nullptr) return support::fail(not_a_mavlink_message(ctx.registry, type));
    return *spec;
}

// Wraps a build error in an executor, which lets the build functions return early with the same
// type they return on success.
NodeExecutor failed(const support::Error& e) { return NodeExecutor::failed(e.message()); }

// ---- send ----

struct SendState {
    std::optional<MessageSpec> spec;  // the message node's; none for the frame node
    // Held by shared pointer and handed to each send_datagram call, so a send in progress keeps
    // the socket alive on its own.
    std::shared_ptr<UdpSocket> socket;
    // Source of the sequence counter and the system and component ids that go into an outgoing
    // frame, looked up per remote.
    std::shared_ptr<UdpLink> link;
    reg::RegistryHandle registry;
};

// One activation: read Remote and the value, turn the value into a frame, serialize it, send it,
// then fire the flow output. Both parameters are taken by value so that they live in the
// coroutine's own storage and remain usable after the co_await, when the caller has already
// returned.
node::AsyncTask::Awaitable send_activation(gr::AsyncExecContext ctx, std::shared_ptr<const SendState> s) {
    const std::string* remote = nullptr;
    if (auto in = ctx.input_as<std::string>(1); in) remote = *in;
    else co_return std::unexpected(in.error());
    const Value* input = nullptr;
    if (auto in = ctx.input(2); in) input = *in;
    else co_return std::unexpected(in.error());

    // Looked up on each activation, since Remote is an ordinary input and may name a different
    // target every time.
    const RemoteEntry entry = remote_sequence_entry(*s->link, *remote, std::chrono::steady_clock::now());
    // Declared outside the branch because `value` may point at it until the frame has been built
    // further down.
    MavlinkFrameOrPayload encoded;
    const MavlinkFrameOrPayload* value = nullptr;
    if (s->spec) {
        // The registry guard lives only in this block, so it is released before the coroutine
        // suspends on the send. Moving it outwards would hold registry access across the network
        // wait.
        auto guard = s->registry->read_or_error();
        if (!guard) co_return std::unexpected(guard.error());
        auto payload = trait::encode_message_payload(*s->spec, input->ref(), **guard);
        if (!payload) co_return support::fail(payload.error().text());
        encoded = std::move(*payload);
        value = &encoded;
    } else {
        // The frame node passes its input on without a registry. The value may hold a complete
        // frame or just a payload, and the call below takes both.
        value = input->get_if<MavlinkFrameOrPayload>();
        if (value == nullptr) co_return support::fail(std::string(exec_graph_runner::core::invalid_input_type_text));
    }
    auto frame = message::frame_or_payload_to_frame(*value, *entry.sequence, entry.system_id, entry.component_id);
    if (!frame) co_return std::unexpected(frame.error());
    // The level is tested first so that the header text is not built for every message when
    // tracing is off.
    if (support::log::enabled(support::log::Level::trace, log_target))
        support::log::trace(log_target, "sending message: {}", frame_header_text(*frame));
    auto bytes = frame->serialize();
    if (!bytes) co_return support::fail(bytes.error());
    // Copied because `remote` points to a const string owned by the input, while send_datagram is
    // given a string to keep.
    std::string target = *remote;
    auto sent = co_await send_datagram(s->socket, std::move(target), std::move(*bytes));
    if (!sent) co_return std::unexpected(sent.error());
    // Fires only after the datagram was sent. Every earlier failure returns an error, so
    // downstream nodes never run on a failed send.
    if (auto flowed = ctx.outflow(0); !flowed) co_return std::unexpected(flowed.error());
    co_return std::move(ctx);
}

// Holds the state shared by all activations of one send node. Each call starts a separate
// coroutine with its own reference to that state, so an activation does not depend on the closure
// staying alive.
class SendClosure final : public node::AsyncClosure {
public:
    explicit SendClosure(std::shared_ptr<const SendState> state) : state_(std::move(state)) {}
    node::AsyncTask call(gr::ExecContext& ctx) const override {
        return node::AsyncTask(send_activation(gr::AsyncExecContext(ctx), state_));
    }

private:
    std::shared_ptr<const SendState> state_;
};

// Data inputs: 0 Local, 1 Remote, 2 Message or Frame.
NodeExecutor build_send(const node::BuildContext& ctx, bool message) {
    // Only Local is read at build time. Remote may be computed by the graph, so send_activation
    // reads it each time.
    auto local = constant_text(ctx, 0, "Local");
    if (!local) return failed(local.error());
    auto state = std::make_shared<SendState>();
    if (message) {
        // Index 2 relies on send_signature declaring three data inputs, with the message last.
        auto spec = message_spec_of(ctx, ctx.inputs[2].type);
        if (!spec) return failed(spec.error());
        state->spec = std::move(*spec);
    }
    // Started after the checks above, so a missing Local or an unknown message type fails without
    // opening a socket.
    auto server = start_udp_server(ctx, *local);
    if (!server) return failed(server.error());
    state->socket = server->socket;
    state->link = server->link;
    state->registry = ctx.registry_handle;
    return NodeExecutor::async(std::make_shared<const SendClosure>(std::move(state)));
}

// ---- receive ----

struct ReceiveState {
    std::string remote;                     // "any", or the one sender taken
    std::optional<MessageSpec> spec;        // the message node's; none for the frame node
    reg::RegistryHandle registry;
    // Carries log and trigger requests from the background task to the graph executor.
    gr::ExecutorSender events;
    // Put into each request so the executor can tell which node it belongs to.
    gr::NodeId node;
};

// The values of a start event for one received frame, or none when the message node does not
// take it (another message, a checksum that does not match).
support::Result<std::optional<Value>> received_value(const ReceiveState& s, const UdpReceived& item) {
    // Without a spec nothing is decoded: the frame is copied into the first alternative of the
    // variant and is always accepted.
    if (!s.spec) {
        MavlinkFrameOrPayload frame;
        frame.value.emplace<0>(item.frame);
        return Value::make(std::move(frame));
    }
    // A registry failure is returned as an error, which ends the receive task, while a failed
    // decode below yields an empty optional and merely skips the frame.
    auto guard = s.registry->read_or_error();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto decoded = trait::decode_message_payload(*s.spec, item.frame, **guard);
    if (!decoded) return std::optional<Value>();
    return std::optional<Value>(std::move(*decoded));
}

// Background loop of one receive node: take an item from the broadcast, filter it, convert it and
// send it to the executor as a request. It runs until the broadcast, the registry or the executor
// channel fails. The arguments are taken by value so the coroutine owns them for as long as it
// runs.
exec_graph_connector::agent::UserTask receive_task(ReceiveState s, UdpBroadcast::Receiver rx) {
    using Done = std::expected<void, GraphError>;
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) co_return std::unexpected(GraphError(next.error().message()));
        // The item is shared and const, so the remote text and header are copied from it below,
        // not moved.
        const std::shared_ptr<const UdpReceived> item = std::move(*next);
        gr::ExecutorRequest request;
        // Receive errors are logged under this node and the loop goes on. This comes before the
        // sender filter, so they are logged whatever Remote is set to.
        if (item->error) {
            request = gr::ExecutorLog{s.node, *item->error};
        } else {
            if (s.remote != "any" && s.remote != item->remote) continue;
            auto value = received_value(s, *item);
            if (!value) co_return std::unexpected(GraphError(value.error().message()));
            if (!*value) continue;
            // The values are pushed in the order of the data outputs declared by
            // receive_signature, so both places have to change together.
            gr::EventValues values;
            values.push_back(Value::make_text(item->remote));
            values.push_back(item->header);
            values.push_back(std::move(**value));
            request = gr::ExecutorTrigger{s.node, std::move(values)};
        }
        // The next item is not taken until the executor channel has accepted this one. A false
        // result means the channel is closed, so the task ends.
        const bool sent = co_await s.events.send(std::move(request));
        if (!sent) co_return std::unexpected(GraphError("channel closed"));
    }
    co_return Done{};
}

// Data inputs: 0 Local, 1 Remote; data outputs: 0 Remote, 1 Header, 2 Message or Frame.
NodeExecutor build_receive(const node::BuildContext& ctx, bool message) {
    auto local = constant_text(ctx, 0, "Local");
    if (!local) return failed(local.error());
    // Read once here, so the sender filter stays fixed for the life of the task, unlike the send
    // nodes' Remote.
    auto remote = constant_text(ctx, 1, "Remote");
    if (!remote) return failed(remote.error());
    std::optional<MessageSpec> spec;
    if (message) {
        // A receive node has no message input, so the wanted message type is taken from what its
        // output pin was bound to.
        auto found = message_spec_of(ctx, ctx.outputs[2].type);
        if (!found) return failed(found.error());
        spec = std::move(*found);
    }
    // The resources supply both the executor channel and the place where the task is spawned, so
    // nothing can be received without them.
    if (!ctx.resources) return NodeExecutor::failed(std::string(gr::channel_not_available_text));
    auto events = gr::graph_channel(*ctx.resources, ctx.channel_key);
    if (!events) return NodeExecutor::failed(events.error().message());
    ReceiveState state{std::move(*remote), std::move(spec), ctx.registry_handle, std::move(*events), ctx.node};
    auto server = start_udp_server(ctx, *local);
    if (!server) return failed(server.error());
    // The strong reference lasts only until this function returns. The task keeps just its
    // receiver, so it does not hold the broadcast's sending side open itself.
    const std::shared_ptr<UdpBroadcast::Sender> frames = server->frames.lock();
    if (!frames) return NodeExecutor::failed("udp receiver is not available");
    auto task = receive_task(std::move(state), frames->subscribe());
    if (!exec_graph_connector::agent::spawn_agent_task(*ctx.resources, gr::StateKey::from_word(ctx.channel_key),
                                                       std::move(task)))
        return NodeExecutor::failed(std::string(exec_graph_connector::agent::tasks_not_available_text));
    // The outputs are not computed by running this executor; their values arrive in the trigger
    // events sent by the spawned task.
    return NodeExecutor::event_entry();
}

// ---- the node types ----

// flow, Local, Remote, the value -> flow.
Signature send_signature(const reg::Registry& r, PinType value) {
    // Flow pins are not counted in data indices: the second, third and fourth inputs here are data
    // inputs 0, 1 and 2, the numbers used by build_send and send_activation.
    return Signature{}
        .input(DataTypeId::flow())
        .input_pin(const_string(r))
        .input(string_type(r))
        .input_pin(value)
        .output(DataTypeId::flow());
}

// Local, Remote -> flow, Remote, Header, the value.
Signature receive_signature(const reg::Registry& r, PinType value) {
    // The flow output is skipped in the same way, so the value is the fourth output but data
    // output 2.
    return Signature{}
        .input_pin(const_string(r))
        .input(string_type(r))
        .output(DataTypeId::flow())
        .output(string_type(r))
        .output(header_type(r))
        .output_pin(value);
}

class SendNode final : public node::DefinitionBase<SendNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        // The 0 refers to the wildcard in message_pin, limiting it to types that have the MAVLink
        // message trait.
        return send_signature(r, message_pin).constraint(0, message_trait(r));
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override { return build_send(ctx, true); }
};

class RecvNode final : public node::DefinitionBase<RecvNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        return receive_signature(r, message_pin).constraint(0, message_trait(r));
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override { return build_receive(ctx, true); }
};

// Has a fixed frame type in place of the wildcard, so it needs no constraint, and `false` leaves
// the spec empty, which makes send_activation take its frame branch.
class SendFrameNode final : public node::DefinitionBase<SendFrameNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        return send_signature(r, PinType::from_data_type(frame_type(r)));
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override { return build_send(ctx, false); }
};

class RecvFrameNode final : public node::DefinitionBase<RecvFrameNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        return receive_signature(r, PinType::from_data_type(frame_type(r)));
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override {
        return build_receive(ctx, false);
    }
};

// Captured by value in the encode and decode closures, so they own what they need after build
// returns.
struct CodecState {
    MessageSpec spec;
    reg::RegistryHandle registry;
};

// Turns a message into a payload without sending it. It has no flow pins, and its output carries
// no sequence number or ids yet; a send frame node adds them when it builds the frame for a given
// remote.
class EncodeNode final : public node::DefinitionBase<EncodeNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        return Signature{}.input_pin(message_pin).output(frame_type(r)).constraint(0, message_trait(r));
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override {
        auto spec = message_spec_of(ctx, ctx.inputs[0].type);
        if (!spec) return failed(spec.error());
        return NodeExecutor::sync(node::make_sync(
            [s = CodecState{std::move(*spec), ctx.registry_handle}](gr::ExecContext& c) -> support::Result<void> {
                const Value* message = VR_TRY(c.input(0));
                auto guard = VR_TRY(s.registry->read_or_error());
                auto payload = trait::encode_message_payload(s.spec, message->ref(), *guard);
                if (!payload) return support::fail(payload.error().text());
                return c.set_output(0, Value::make(std::move(*payload)));
            }));
    }
};

// Decodes a frame or payload into the message type bound to its output pin, and branches on the
// result through two flow outputs.
class DecodeNode final : public node::DefinitionBase<DecodeNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        return Signature{}
            .input(DataTypeId::flow())
            .input(frame_type(r))
            .output(DataTypeId::flow())
            .output_pin(message_pin)
            .output(DataTypeId::flow())
            .constraint(0, message_trait(r));
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override {
        // Data output 0, although it is declared second: the flow outputs on either side of it are
        // numbered separately, as 0 for success and 1 for "Decode Failed".
        auto spec = message_spec_of(ctx, ctx.outputs[0].type);
        if (!spec) return failed(spec.error());
        return NodeExecutor::sync(node::make_sync(
            [s = CodecState{std::move(*spec), ctx.registry_handle}](gr::ExecContext& c) -> support::Result<void> {
                // A bad input or an unavailable registry is returned as an error of the activation
                // and does not take the "Decode Failed" flow.
                const MavlinkFrameOrPayload* input = VR_TRY(c.input_as<MavlinkFrameOrPayload>(0));
                auto guard = VR_TRY(s.registry->read_or_error());
                auto decoded = trait::decode_message_payload(s.spec, *input, *guard);
                // any failure takes "Decode Failed", unreported
                if (!decoded) return c.outflow(1);
                // Set before the flow fires so that downstream nodes find the message. On the
                // failure path this output is left unset.
                VR_TRY_VOID(c.set_output(0, std::move(*decoded)));
                return c.outflow(0);
            }));
    }
};

class HeartbeatNode final : public node::DefinitionBase<HeartbeatNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        return Signature{}.output(frame_type(r));
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext&) const override {
        // Built once, on the first heartbeat node, and shared by all later ones. This works
        // because the payload is constant and the closure captures no registry or other state of a
        // single graph.
        static const std::shared_ptr<const node::SyncClosure> closure =
            node::make_sync([heartbeat = Value::make(trait::heartbeat_payload())](gr::ExecContext& c) {
                return c.set_output(0, heartbeat);
            });
        return NodeExecutor::sync(closure);
    }
};

// ---- docs ----

class MavlinkCategory final : public reg::Category {
public:
    [[nodiscard]] std::string_view debug_name() const override { return "Mavlink"; }
    [[nodiscard]] std::vector<std::string_view> path() const override { return {"Robotics", "Mavlink"}; }
};

JsonBox text_default(std::string_view text) { return JsonBox(boost::json::value(text)); }

// Each NodeDocs owns its category through a unique pointer, so a new object is made for every node
// type.
void in_category(reg::NodeDocs& docs) { docs.category = std::make_unique<MavlinkCategory>(); }

// The docs of a send node carrying `value` (a message or a frame) in its last input.
void send_docs(reg::NodeDocs& docs, std::string label, std::string value) {
    docs.set_label(std::move(label))
        .set_help_text("Publishes a Mavlink message over UDP.")
        .add_flow_input_doc("flow", "")
        .add_data_input_doc("Local",
                            "Local Host:Post to bind the socket to, use port 0 to automatically allocate a free port.",
                            text_default("0.0.0.0:0"))
        .add_data_input_doc("Remote", "Remote Host:Post to send the message to.", text_default("127.0.0.1:14550"))
        .add_data_input_doc(std::move(value), "Message to send.")
        .add_flow_output_doc("flow", "");
    in_category(docs);
}

// The docs of a receive node giving `value` in its last output.
void receive_docs(reg::NodeDocs& docs, std::string label, std::string value) {
    // The default "any" has to match the literal compared in receive_task. That comparison is
    // case-sensitive, so "Any" would be treated as a sender address and match nothing.
    docs.set_label(std::move(label))
        .set_help_text("Receives a Mavlink message over UDP.")
        .add_data_input_doc("Local",
                            "Local Host:Post to bind the socket to, use port 0 to automatically allocate a free port.",
                            text_default("0.0.0.0:0"))
        .add_data_input_doc("Remote", "Remote Host:Post to receive message from, use `any` to receive from anywhere.",
                            text_default("any"))
        .add_flow_output_doc("flow", "")
        .add_data_output_doc("Remote", "Remote Host:Post that sent this message.")
        .add_data_output_doc("Header", "Header of the received message.")
        .add_data_output_doc(std::move(value), "Received message.");
    in_category(docs);
}

}  // namespace

// Registers each node type under its id and fills in the docs object that register_node returns.
// The message and frame variants share their docs helper and differ only in label and in the name
// of the value pin.
void register_mavlink_nodes(reg::Registry& r) {
    send_docs(reg::register_node<SendNode>(r, "mavlink/udp/send"), "Mavlink Send", "Message");
    receive_docs(reg::register_node<RecvNode>(r, "mavlink/udp/recv"), "Mavlink Recv", "Message");
    send_docs(reg::register_node<SendFrameNode>(r, "mavlink/udp/send_frame"), "Mavlink Send Frame", "Frame");
    receive_docs(reg::register_node<RecvFrameNode>(r, "mavlink/udp/recv_frame"), "Mavlink Recv Frame", "Frame");
    in_category(reg::register_node<EncodeNode>(r, "mavlink/encode")
                    .set_label("Mavlink Encode")
                    .set_help_text("Encodes Mavlink message for transmission.")
                    .add_data_input_doc("Message", "Message to encode.")
                    .add_data_output_doc("Encoded", "Encoded frame."));
    in_category(reg::register_node<DecodeNode>(r, "mavlink/decode")
                    .set_label("Mavlink Decode")
                    .set_help_text("Decodes received Mavlink frame.")
                    .add_flow_input_doc("", "")
                    .add_data_input_doc("Encoded", "Encoded frame.")
                    .add_flow_output_doc("", "")
                    .add_data_output_doc("Message", "Decoded message.")
                    .add_flow_output_doc("Decode Failed", "Triggered when decoding fails (e.g. wrong message type)."));
    in_category(reg::register_node<HeartbeatNode>(r, "mavlink/encode/heartbeat")
                    .set_label("Mavlink Heartbeat")
                    .set_help_text("Encodes a Mavlink heartbeat message for transmission.")
                    .add_data_output_doc("Heartbeat", "Encoded frame"));
}

}  // namespace plugin_mavlink
