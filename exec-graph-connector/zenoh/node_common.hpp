#pragma once
// What the three Zenoh node types share: reading their constant `Key`, finding the session, the pin types
// and the texts of their failures. Internal to exec-graph-connector/zenoh.

#include <memory>
#include <string>
#include <string_view>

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

// The bytes as text, or why they are not UTF-8 ("invalid utf-8 sequence from index {}").
[[nodiscard]] support::Result<std::string> utf8_text(std::span<const std::uint8_t> bytes);

// The node definitions.
std::shared_ptr<const exec_graph_runner::node::NodeDefinition> publish_node();
std::shared_ptr<const exec_graph_runner::node::NodeDefinition> subscribe_node();
std::shared_ptr<const exec_graph_runner::node::NodeDefinition> query_node();

}  // namespace exec_graph_connector::zenoh::detail
