// "zenoh/query_str": sends its `Payload` text as a query on `Key` through a querier declared when the node is
// built (with the session's default time-out) and puts the payload of the first reply on `Data`.

#include <fmt/core.h>

#include "exec-graph-connector/zenoh/node_common.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "support/text/echo.hpp"
#include "zenoh/session.hpp"

namespace exec_graph_connector::zenoh::detail {

namespace {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::registry::DataTypeId;

// One activation is one query: send the text, wait for one reply, check it, then set the output
// and let the flow on. Each failure on the way ends the coroutine before the flow output fires.
node::AsyncTask::Awaitable query(gr::AsyncExecContext ctx, std::shared_ptr<::zenoh::Querier> querier) {
    auto payload = ctx.input_as<std::string>(1);
    if (!payload) co_return support::fail(std::string(invalid_input_type_text));
    auto replies = querier->get(::zenoh::to_bytes(**payload));
    // The session's own error goes on unchanged here, without the prefix that a failed publish
    // gets.
    if (!replies) co_return std::unexpected(std::move(replies.error()));
    // The first reply only: dropping the stream afterwards leaves the others unread.
    std::optional<::zenoh::Reply> first = co_await replies->recv();
    // An empty optional means that the reply stream ended before any reply came, so there is
    // nothing to put on `Data`.
    if (!first) co_return support::fail("receiving on a closed channel");
    if (!first->ok())
        co_return support::fail(
            fmt::format("error reply: {}", support::text::echo(::zenoh::as_text(first->error().payload))));
    // A reply's payload is arbitrary bytes while the output is a string, so bytes that are not
    // UTF-8 end the activation with an error.
    auto text = utf8_text(first->sample().payload);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // Set before the flow goes out, so that a node started by the flow finds the text in place.
    // Output 0 is the first data output, as the flow output is counted apart.
    if (auto set = ctx.set_output(0, Value::make(std::move(*text))); !set) co_return std::unexpected(set.error());
    if (auto flowed = ctx.outflow(0); !flowed) co_return std::unexpected(flowed.error());
    co_return std::move(ctx);
}

class QueryNode final : public node::DefinitionBase<QueryNode> {
public:
    [[nodiscard]] node::Signature signature(const exec_graph_runner::registry::Registry& r) const override {
        return node::Signature{}
            .input(DataTypeId::flow())
            .input_pin(key_pin(r))
            .input(string_type(r))
            .output(DataTypeId::flow())
            .output(string_type(r));
    }

    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override {
        auto target = key_and_session(ctx);
        if (!target) return node::NodeExecutor::failed(target.error());
        // The time-out is read once, at declaration, and the one querier then serves each
        // activation of this node.
        auto declared = target->session->declare_querier(target->key, target->session->query_timeout());
        if (!declared)
            return node::NodeExecutor::failed(fmt::format("failed to declare querier: {}", declared.error().message()));
        auto querier = std::make_shared<::zenoh::Querier>(std::move(*declared));
        return node::NodeExecutor::async(node::make_async([querier](gr::ExecContext& c) {
            return query(gr::AsyncExecContext(c), querier);
        }));
    }
};

}  // namespace

std::shared_ptr<const node::NodeDefinition> query_node() { return std::make_shared<const QueryNode>(); }

}  // namespace exec_graph_connector::zenoh::detail
