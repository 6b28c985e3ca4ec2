// "zenoh/publish_str" and "zenoh/query_str": each sends its text input through an entity declared on the key
// expression `Key` when the node is built. The publisher puts `Data`; the querier (with the session's default
// time-out) sends `Payload` as a query and puts the payload of the first reply on `Data`.

#include <fmt/core.h>

#include "exec-graph-connector/zenoh/node_common.hpp"
#include "support/text/echo.hpp"
#include "zenoh/session.hpp"

namespace exec_graph_connector::zenoh::detail {

namespace {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::registry::DataTypeId;

// Flow in, `Key`, the text to send, flow out; a query also gives its reply's text.
node::Signature send_signature(const exec_graph_runner::registry::Registry& r, bool with_reply) {
    auto signature = node::Signature{}.input(DataTypeId::flow()).input_pin(key_pin(r)).input(string_type(r)).output(
        DataTypeId::flow());
    if (with_reply) signature.output(string_type(r));
    return signature;
}

node::AsyncTask::Awaitable publish(gr::AsyncExecContext ctx, std::shared_ptr<::zenoh::Publisher> publisher) {
    auto data = ctx.input_as<std::string>(1);
    if (!data) co_return support::fail(std::string(invalid_input_type_text));
    // A put only hands the sample to the session.
    auto put = publisher->put(::zenoh::to_bytes(**data));
    if (!put) co_return support::fail(fmt::format("failed to publish: {}", put.error().message()));
    if (auto flowed = ctx.outflow(0); !flowed) co_return std::unexpected(flowed.error());
    co_return std::move(ctx);
}

node::AsyncTask::Awaitable query(gr::AsyncExecContext ctx, std::shared_ptr<::zenoh::Querier> querier) {
    auto payload = ctx.input_as<std::string>(1);
    if (!payload) co_return support::fail(std::string(invalid_input_type_text));
    auto replies = querier->get(::zenoh::to_bytes(**payload));
    if (!replies) co_return std::unexpected(std::move(replies.error()));
    // The first reply only: dropping the stream afterwards leaves the others unread.
    std::optional<::zenoh::Reply> first = co_await replies->recv();
    // The stream ended without a reply: nobody answers on the key, or not within the time-out.
    if (!first) co_return support::fail(fmt::format("no reply from {}", support::text::echo(querier->key_expr())));
    if (!first->ok())
        co_return support::fail(
            fmt::format("error reply: {}", support::text::echo(::zenoh::as_text(first->error().payload))));
    auto text = utf8_text(first->sample().payload);
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (auto set = ctx.set_output(0, Value::make(std::move(*text))); !set) co_return std::unexpected(set.error());
    if (auto flowed = ctx.outflow(0); !flowed) co_return std::unexpected(flowed.error());
    co_return std::move(ctx);
}

class PublishNode final : public node::DefinitionBase<PublishNode> {
public:
    [[nodiscard]] node::Signature signature(const exec_graph_runner::registry::Registry& r) const override {
        return send_signature(r, false);
    }

    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override {
        auto declare = [](::zenoh::Session& session, const std::string& key) { return session.declare_publisher(key); };
        return declared_on_key(ctx, "publisher", declare, publish);
    }
};

class QueryNode final : public node::DefinitionBase<QueryNode> {
public:
    [[nodiscard]] node::Signature signature(const exec_graph_runner::registry::Registry& r) const override {
        return send_signature(r, true);
    }

    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override {
        auto declare = [](::zenoh::Session& session, const std::string& key) {
            return session.declare_querier(key, session.query_timeout());
        };
        return declared_on_key(ctx, "querier", declare, query);
    }
};

}  // namespace

std::shared_ptr<const node::NodeDefinition> publish_node() { return std::make_shared<const PublishNode>(); }
std::shared_ptr<const node::NodeDefinition> query_node() { return std::make_shared<const QueryNode>(); }

}  // namespace exec_graph_connector::zenoh::detail
