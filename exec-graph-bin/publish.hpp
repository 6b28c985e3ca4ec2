#pragma once
// The `publish` command: one node type's catalogue record sent to the hub of a project link.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "exec-graph-bin/catalogue_tools.hpp"
#include "exec-graph-bin/config.hpp"
#include "exec-graph-toolbox/specs.hpp"
#include "support/error.hpp"

namespace vantorel_agent {

inline constexpr std::string_view node_exists_hint = "\nNode already exists, use --force to overwrite.";

// {"title", "description" (null without help text), "node_type", "is_primitive": false,
// "meta": the node's record}, compact.
[[nodiscard]] std::string publish_node_body(const exec_graph_toolbox::specs::NodeSpec& spec);

// Loads the configured plugins, finds `node_type` (an unknown one ends the process with the
// `list-nodes` hint and exit code 1) and POSTs its record to "{hub}/api/nodes/sdk" (with
// "?overwrite=1" when `force`) with the link's key. Errors: "can only publish to hub" for a
// local path, "invalid uri", the hub client's text, with `node_exists_hint` after a 409
// answer without `force`.
[[nodiscard]] boost::asio::awaitable<support::Result<void>> publish_command(std::string node_type, std::string link,
                                                                            bool force, Config config,
                                                                            RegistryFactory make_registry);

}  // namespace vantorel_agent
