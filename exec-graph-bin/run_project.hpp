#pragma once
// The `run` command: one project run as a single agent, in real or simulated time.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-bin/plugin_list.hpp"
#include "exec-graph-agent/project/project.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "support/error.hpp"

namespace vantorel_agent {

struct RunOptions {
    std::string project;  // a project link or a local path
    bool sim_time = false;
    float speed = 1.0f;
    std::optional<exec_graph_runner::core::Uuid> agent_id;
    // The plugin list: loaded and initialised into the agent's registry when the agent is
    // created; a plugin that fails is logged and skipped.
    std::vector<PluginSource> plugins;
    // The registry to create the agent on; a new `command_registry()` when null.
    exec_graph_runner::registry::RegistryHandle registry;
    // Plugins loaded already (for `agent_id`), used in place of `plugins` when not null.
    SharedPluginSet loaded_plugins;
};

// A new registry with the built-in catalogue and the agent's node types, for the command
// the process runs. The process ends right after the command, without tearing down what it
// built: a reference to the latest one stays to the end, so that the catalogue's destruction
// (thousands of allocations, work for nothing then) is never done. In a build with the leak
// checker, the registry is freed as usual.
[[nodiscard]] exec_graph_runner::registry::RegistryHandle command_registry();

// The local graph file a project link names, or nothing for a hub link.
[[nodiscard]] std::optional<std::string> local_file(std::string_view project);

// The text of an error met building a project's graph: "{file}: " before the message when the
// graph came from a local file and the message does not name it already, as a document that does
// not load names it.
[[nodiscard]] std::string build_error_text(const exec_graph_toolbox::error::GraphError& error,
                                           const std::optional<std::string>& file);

// Refuses a simulation speed that is zero, negative or not finite.
support::Result<void> check_speed(float speed);

// Loads the project, creates its agent on a fresh agent registry with the plugins and runs it
// until its task ends. A graph that halts with failure fails the command, and so does one that
// ends, without a halt, after a node error that no catch took.
[[nodiscard]] boost::asio::awaitable<support::Result<void>> run_project(RunOptions options);

// The same for a project already loaded (`options.project` is not read).
[[nodiscard]] boost::asio::awaitable<support::Result<void>> run_loaded_project(
    exec_graph_connector::project::Project project, RunOptions options);

}  // namespace vantorel_agent
