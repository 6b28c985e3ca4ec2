// "zenoh/publish_str": publishes its `Data` text on the key expression `Key` through a publisher declared when
// the node is built.

#include <fmt/core.h>

#include "exec-graph-connector/zenoh/node_common.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "zenoh/session.hpp"

namespace exec_graph_connector::zenoh::detail {

namespace {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
using exec_graph_toolbox::registry::DataTypeId;

// The context moves into the coroutine and comes back as its result only on success. Holding
// `publisher` by value keeps the entity alive until this activation ends.
node::AsyncTask::Awaitable publish(gr::AsyncExecContext ctx, std::shared_ptr<::zenoh::Publisher> publisher) {
    // Data inputs are counted without the flow input: `Key` is 0, as `read_key` reads it, so the
    // text is 1.
    auto data = ctx.input_as<std::string>(1);
    if (!data) co_return support::fail(std::string(invalid_input_type_text));
    // A put only hands the sample to the session: activations on any thread may share the publisher.
    auto put = publisher->put(::zenoh::to_bytes(**data));
    if (!put) co_return support::fail(fmt::format("failed to publish: {}", put.error().message()));
    // The flow leaves only once the put was accepted; after a refused put the error is returned
    // and nothing downstream is started.
    if (auto flowed = ctx.outflow(0); !flowed) co_return std::unexpected(flowed.error());
    co_return std::move(ctx);
}

class PublishNode final : public node::DefinitionBase<PublishNode> {
public:
    [[nodiscard]] node::Signature signature(const exec_graph_runner::registry::Registry& r) const override {
        return node::Signature{}
            .input(DataTypeId::flow())
            .input_pin(key_pin(r))
            .input(string_type(r))
            .output(DataTypeId::flow());
    }

    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override {
        // A missing key, a missing session or a refused declaration gives a failed executor
        // carrying the reason, so no activation ever runs without a publisher.
        auto target = key_and_session(ctx);
        if (!target) return node::NodeExecutor::failed(target.error());
        auto declared = target->session->declare_publisher(target->key);
        if (!declared)
            return node::NodeExecutor::failed(fmt::format("failed to declare publisher: {}", declared.error().message()));
        // Shared because the activation lambda holds one reference and hands a further one to each
        // coroutine it starts, which may overlap.
        auto publisher = std::make_shared<::zenoh::Publisher>(std::move(*declared));
        return node::NodeExecutor::async(node::make_async([publisher](gr::ExecContext& c) {
            return publish(gr::AsyncExecContext(c), publisher);
        }));
    }
};

}  // namespace

std::shared_ptr<const node::NodeDefinition> publish_node() { return std::make_shared<const PublishNode>(); }

}  // namespace exec_graph_connector::zenoh::detail
