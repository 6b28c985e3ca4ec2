/*
 * Calls a ROS 2 service from a graph node over two plain DDS topics, one for requests and one for
 * replies. When the node is built, names and types are resolved once into a shared client that
 * holds the endpoints and both wire layouts. Each activation then starts a coroutine that waits
 * for a server, writes the request behind its identity, and takes replies until one carries that
 * identity. Failures while building give a failed executor, while failures during a call end that
 * call's coroutine with the error.
 */
#include "plugin-ros2/nodes/service_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include <fmt/format.h>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "plugin-ros2/dds/naming.hpp"
#include "plugin-ros2/ext_types/ros2_import.hpp"
#include "plugin-ros2/nodes/sample.hpp"
#include "plugin-ros2/nodes/utils/node.hpp"
#include "plugin-ros2/types.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace plugin_ros2::nodes::service_client {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
using node::NodeExecutor;

namespace {

constexpr std::string_view log_target = "plugin_ros2::nodes::service_client";
constexpr std::chrono::milliseconds match_poll{20};

// Built once per node and then shared as const by its calls, so a call changes only the sequence
// counter and the state inside the DDS endpoints.
struct Client {
    utils::node::Ros2NodePtr ros2_node;  // first: the participant outlives the endpoints
    std::string service;  // fully qualified
    sample::WireTypePtr request;
    sample::WireTypePtr response;
    dds::Writer writer;
    dds::Reader reader;
    // Every request carries (client id, sequence number); a reply answers the request whose
    // pair it carries.
    std::uint64_t client_id = 0;
    // Mutable because calls hold the client as const; atomic so that overlapping calls still draw
    // different numbers.
    mutable std::atomic<std::int64_t> sequence{0};
};

// Both directions count: with only the request writer matched, a server could answer before its
// reply writer has found this client's reader, and the reply would be lost.
bool matched(const Client& c) { return c.writer.matched_readers() > 0 && c.reader.matched_writers() > 0; }

// Waits, within `service_match_timeout`, until a server's request reader and reply writer
// have matched the client's endpoints.
boost::asio::awaitable<support::Result<void>> wait_for_server(const Client& c) {
    const auto deadline = std::chrono::steady_clock::now() + service_match_timeout;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
        // Checked before the deadline, so a server that matches during the last sleep is still
        // accepted; the wait can overrun the timeout by about one poll interval.
        if (matched(c)) co_return support::Result<void>{};
        if (std::chrono::steady_clock::now() >= deadline)
            co_return support::fail(fmt::format("service {} is not available: no server matched within {} ms",
                                                c.service, service_match_timeout.count()));
        timer.expires_after(match_poll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// The context and the client are taken by value: the coroutine frame keeps them alive across
// suspensions, after the closure's call has returned.
node::AsyncTask::Awaitable run_ros2_service_call(gr::AsyncExecContext ctx, std::shared_ptr<const Client> c) {
    auto request = ctx.input(1);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto ready = co_await wait_for_server(*c);
    if (!ready) co_return std::unexpected(std::move(ready.error()));

    // fetch_add returns the old value, so the first request gets 1. Relaxed order is enough
    // because only uniqueness matters, and a number lost to a failed encoding merely leaves a gap.
    const std::int64_t seq = c->sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    dds::CdrWriter out;
    // The identity precedes the request fields, id first and then number; replies are read back in
    // the same order.
    out.put(c->client_id);
    out.put(seq);
    if (auto w = sample::write_value(*c->request, (*request)->ref(), out); !w)
        co_return support::fail(fmt::format("failed to encode the request: {}", w.error().message()));
    if (auto sent = c->writer.write(out.take()); !sent) co_return std::unexpected(std::move(sent.error()));

    for (;;) {
        auto taken = c->reader.take();
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        // An empty take is no error: the coroutine sleeps until the reader signals data, then
        // takes again.
        if (!*taken) {
            co_await c->reader.data_available().notified();
            continue;
        }
        // Refers into `taken`, which lives until the end of this iteration and so outlasts the
        // decoding.
        const dds::Sample& reply = **taken;
        auto in = dds::CdrReader::open(reply.data(), reply.size());
        if (!in) co_return std::unexpected(std::move(in.error()));
        auto guid = in->get<std::uint64_t>();
        auto number = in->get<std::int64_t>();
        if (!guid || !number) co_return support::fail("reply without its request identity");
        // The number alone is not enough: every client counts from 1, so two clients of one
        // service both have a request 1 on the shared reply topic.
        if (*guid != c->client_id || *number != seq) {
            support::log::debug(log_target, "skipping the reply to request {} of client {:x} on {}", *number, *guid,
                                c->service);
            continue;
        }
        // Continues with the same reader, now positioned just past the identity, where the
        // response fields begin.
        auto value = sample::read_value(*c->response, *in);
        if (!value) co_return std::unexpected(std::move(value.error()));
        // The output is set before control flows on, so that nodes downstream find the response in
        // place.
        if (auto set = ctx.set_output(0, std::move(*value)); !set) co_return std::unexpected(std::move(set.error()));
        if (auto flowed = ctx.outflow(0); !flowed) co_return std::unexpected(std::move(flowed.error()));
        co_return std::move(ctx);
    }
}

class CallClosure final : public node::AsyncClosure {
public:
    explicit CallClosure(std::shared_ptr<const Client> c) : c_(std::move(c)) {}
    node::AsyncTask call(gr::ExecContext& ctx) const override {
        return node::AsyncTask(run_ros2_service_call(gr::AsyncExecContext(ctx), c_));
    }

private:
    std::shared_ptr<const Client> c_;
};

// Input 0 holds the constant service name, input 1 the request and output 0 the response. The
// request type's recorded name alone decides the service type; the response pin contributes only
// its layout.
support::Result<std::shared_ptr<const Client>> build(const node::BuildContext& ctx) {
    if (ctx.inputs.empty() || ctx.inputs[0].constant == nullptr || !ctx.inputs[0].constant->has_value())
        return support::fail("`Name` missing");
    const auto* service = ctx.inputs[0].constant->get_if<types::RosService>();
    if (service == nullptr) return support::fail("`Name` is not string");
    if (ctx.inputs.size() < 2 || ctx.outputs.empty())
        support::fatal("ros2/service/client built without its request and response pins");
    const auto ros2_type = ext_types::ros2_import::get_ros2_type(ctx.registry, ctx.inputs[1].type);
    if (!ros2_type)
        return support::fail(
            fmt::format("type {} is not a ROS2 message", ctx.registry.type_display_name(ctx.inputs[1].type)));
    const ServiceType type = VR_TRY(split_ros2_service_type(*ros2_type));
    sample::WireTypePtr request = VR_TRY(sample::wire_type_of(ctx.registry, ctx.inputs[1].type));
    sample::WireTypePtr response = VR_TRY(sample::wire_type_of(ctx.registry, ctx.outputs[0].type));
    utils::node::Ros2NodePtr ros2_node = VR_TRY(utils::node::get_or_create_ros2_node(ctx));

    // Held until the function returns, covering the name expansion and the creation of topics and
    // endpoints. `ros2_node` is declared earlier, so on an early return the mutex outlives the
    // lock; on success the returned client keeps it alive.
    std::lock_guard lock(ros2_node->mutex);
    auto full = dds::expand_name(service->value, dds::NameKind::service, ros2_node->name(), ros2_node->ns());
    if (!full)
        return support::fail(fmt::format("invalid ROS2 service name `{}`: {}", support::text::echo(service->value),
                                         full.error().message()));
    support::log::info(log_target, "Creating client for service: {}", *full);
    const std::string request_topic = dds::service_request_dds_name(*full);
    const std::string reply_topic = dds::service_reply_dds_name(*full);
    dds::Topic request_dds =
        VR_TRY(ros2_node->topic(request_topic, dds::dds_type_name(type.package, "srv", type.name + "_Request")));
    dds::Topic reply_dds =
        VR_TRY(ros2_node->topic(reply_topic, dds::dds_type_name(type.package, "srv", type.name + "_Response")));
    auto c = std::make_shared<Client>();
    c->service = *full;
    c->request = std::move(request);
    c->response = std::move(response);
    c->writer = VR_TRY(ros2_node->writer(std::move(request_dds), request_topic));
    // The replies to every client of a service come on one topic, and a server may answer other
    // clients right after this one, before the call has taken its reply: the reply reader keeps
    // the latest ten samples of ROS 2's default profile, not the DDS default of one.
    c->reader = VR_TRY(ros2_node->reader(std::move(reply_dds), reply_topic));
    // Derived from the request writer, so it can be set only once that writer exists.
    c->client_id = dds::instance_handle(c->writer.handle());
    c->ros2_node = std::move(ros2_node);
    return std::shared_ptr<const Client>(std::move(c));
}

}  // namespace

support::Result<ServiceType> split_ros2_service_type(std::string_view name) {
    constexpr std::string_view srv = "/srv/";
    constexpr std::string_view suffix = "_Request";
    const std::size_t at = name.find(srv);
    if (at == std::string_view::npos || name.size() - at - srv.size() < suffix.size() || !name.ends_with(suffix))
        return support::fail(fmt::format("invalid ROS2 service type name `{}`", name));
    // For "std_srvs/srv/SetBool_Request", `at` is 8 and `start` 13; of 28 characters, 28 - 8 - 13
    // = 7 remain, which is "SetBool".
    const std::size_t start = at + srv.size();
    return ServiceType{std::string(name.substr(0, at)),
                       std::string(name.substr(start, name.size() - suffix.size() - start))};
}

NodeExecutor create_ros2_service_client(const node::BuildContext& ctx) {
    auto c = build(ctx);
    if (!c) return NodeExecutor::failed(std::move(c.error()));
    return NodeExecutor::async(std::make_shared<const CallClosure>(std::move(*c)));
}

}  // namespace plugin_ros2::nodes::service_client
