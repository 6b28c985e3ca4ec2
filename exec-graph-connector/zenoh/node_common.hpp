#pragma once
// What the three Zenoh node types share: reading their constant `Key`, finding the session, declaring their
// Zenoh entity, the pin types and the texts of their failures. Internal to exec-graph-connector/zenoh (.cpp
// files that include zenoh/session.hpp).

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "support/error.hpp"

namespace zenoh {
class Session;
}

namespace exec_graph_connector::zenoh::detail {

inline constexpr std::string_view invalid_input_type_text = "invalid input type";

// The `Key` pin: a single "string" that takes a constant only.
[[nodiscard]] exec_graph_toolbox::signature::PinType key_pin(const exec_graph_runner::registry::Registry& r);
[[nodiscard]] exec_graph_toolbox::registry::DataTypeId string_type(const exec_graph_runner::registry::Registry& r);

// The text of data input 0 ("`Key` missing", "`Key` is not string").
[[nodiscard]] support::Result<std::string> read_key(const exec_graph_runner::node::BuildContext& ctx);
// The session among the graph's resources ("zenoh session not found").
[[nodiscard]] support::Result<std::shared_ptr<::zenoh::Session>> session_of(
    const exec_graph_runner::node::BuildContext& ctx);
// `read_key`, then `session_of`.
struct KeyAndSession {
    std::string key;
    std::shared_ptr<::zenoh::Session> session;
};
[[nodiscard]] support::Result<KeyAndSession> key_and_session(const exec_graph_runner::node::BuildContext& ctx);

// What `declare(session, key)` declares for the node's `Key` on the graph's session; "failed to declare {what}:
// {}" when the session refuses it.
template <class Declare>
auto declare_on_key(const exec_graph_runner::node::BuildContext& ctx, std::string_view what, Declare declare)
    -> std::invoke_result_t<Declare, ::zenoh::Session&, const std::string&> {
    auto target = VR_TRY(key_and_session(ctx));
    auto declared = declare(*target.session, target.key);
    if (!declared) return support::fail(fmt::format("failed to declare {}: {}", what, declared.error().message()));
    return declared;
}

// The executor of a node that declares its entity when built (`declare_on_key`) and runs `activation(ctx,
// entity)` each time it is reached; activations on any thread may share the entity.
template <class Declare, class Activation>
exec_graph_runner::node::NodeExecutor declared_on_key(const exec_graph_runner::node::BuildContext& ctx,
                                                      std::string_view what, Declare declare, Activation activation) {
    namespace gr = exec_graph_runner::graph;
    auto declared = declare_on_key(ctx, what, declare);
    if (!declared) return exec_graph_runner::node::NodeExecutor::failed(declared.error());
    auto entity = std::make_shared<typename decltype(declared)::value_type>(std::move(*declared));
    return exec_graph_runner::node::NodeExecutor::async(
        exec_graph_runner::node::make_async([entity, activation](gr::ExecContext& c) {
            return activation(gr::AsyncExecContext(c), entity);
        }));
}

// The bytes as text, or why they are not UTF-8 ("invalid utf-8 sequence from index {}").
[[nodiscard]] support::Result<std::string> utf8_text(std::span<const std::uint8_t> bytes);
// The same, viewing the bytes.
[[nodiscard]] support::Result<std::string_view> utf8_view(std::span<const std::uint8_t> bytes);

// The node definitions.
std::shared_ptr<const exec_graph_runner::node::NodeDefinition> publish_node();
std::shared_ptr<const exec_graph_runner::node::NodeDefinition> subscribe_node();
std::shared_ptr<const exec_graph_runner::node::NodeDefinition> query_node();

}  // namespace exec_graph_connector::zenoh::detail
