#include "exec-graph-bin/run_project.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exec-graph-bin/error_text.hpp"
#include "exec-graph-bin/plugin_list.hpp"
#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/agent_task.hpp"
#include "exec-graph-agent/connector.hpp"
#include "exec-graph-connector/hub.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/project/project.hpp"
#include "support/file.hpp"

namespace vantorel_agent {

namespace agent = exec_graph_connector::agent;
using exec_graph_toolbox::error::GraphError;
namespace agent_task = exec_graph_connector::agent_task;

exec_graph_runner::registry::RegistryHandle command_registry() {
    exec_graph_runner::registry::RegistryHandle registry = exec_graph_connector::nodes::new_agent_registry();
#if !defined(__SANITIZE_ADDRESS__)
    // Never destroyed, not even by the end of the process.
    static auto* const kept = new exec_graph_runner::registry::RegistryHandle();
    *kept = registry;
#endif
    return registry;
}

support::Result<void> check_speed(float speed) {
    if (std::isfinite(speed) && speed > 0.0f) return {};
    return support::fail(fmt::format("invalid speed {}: the speed factor must be a positive, finite number", speed));
}

std::optional<std::string> local_file(std::string_view project) {
    auto uri = exec_graph_connector::project::parse_project_uri(project);
    if (!uri) return std::nullopt;
    const auto* local = std::get_if<exec_graph_connector::project::LocalUri>(&*uri);
    if (local == nullptr) return std::nullopt;
    return local->path;
}

std::string build_error_text(const GraphError& error, const std::optional<std::string>& file) {
    if (!file) return graph_error_text(error);
    return graph_error_text(exec_graph_toolbox::error::in_file(error, *file));  // a file that did not read names itself
}

namespace {

// The command's result. A graph that ended because nothing was left to run, after a node error
// that no catch took, fails the command (the error itself is logged already); a halt with
// success does not.
support::Result<void> agent_outcome(const agent_task::AgentResult& result, agent::AgentHandle& handle) {
    if (!result) return support::fail(graph_error_text(result.error()));
    if (!*result) return support::fail("the graph halted with failure");
    if (agent_task::run_failed(result, handle)) return support::fail("the graph ended after a node error that nothing caught");
    return {};
}

// The command's graphs, documents and built graph, are never destroyed: the process ends with
// the command, and freeing a large graph one element at a time costs about as much as building
// it did. Only the last command's are kept (a process that runs several frees the earlier).
void keep_graphs_until_exit(const exec_graph_connector::connector::SharedConnectorHandle& link,
                            agent::AgentHandle& handle) {
#if !defined(__SANITIZE_ADDRESS__)
    struct Kept {
        std::vector<std::shared_ptr<const exec_graph_toolbox::graphv6::GraphV6>> documents;
        std::shared_ptr<const exec_graph_runner::graph::Graph> graph;
    };
    static auto* const kept = new Kept();
    kept->documents.clear();
    for (const auto& [name, document] : link->project().graphs) kept->documents.push_back(document);
    kept->graph = agent::current_agent(handle).graph;
#else
    (void)link;
    (void)handle;
#endif
}

}  // namespace

namespace {

// Creates the agent of the link's project and runs it until its task ends. A graph that does not
// build names `file`, where it came from one, as a document that does not load does.
boost::asio::awaitable<support::Result<void>> run_linked(exec_graph_connector::connector::SharedConnectorHandle link,
                                                         RunOptions options, std::optional<std::string> file) {
    auto registry = options.registry ? std::move(options.registry) : command_registry();

    // The plugins, shared with the agent: it loads them and initialises them into its registry.
    auto environment = std::make_shared<agent::AgentEnvironment>();
    environment->agent_id = options.agent_id ? *options.agent_id : exec_graph_connector::agent::new_agent_id();
    SharedPluginSet shared = std::move(options.loaded_plugins);
    if (!shared) {
        PluginSet plugins;
        plugins.agent_id = environment->agent_id;
        plugins = append_resources(std::move(plugins), std::move(options.plugins));
        if (options.sim_time) {
            // The agent's clock exists before its plugins load, so that what they simulate (the
            // emulated vehicle of "px4:mock") runs in the agent's simulated time.
            environment->time_driver = exec_graph_connector::time_driver::new_time_driver();
            plugins.simulated_clock = environment->time_driver;
        }
        shared = share_plugin_set(std::move(plugins));
    }
    environment->init_plugins = plugin_initialiser(std::move(shared));
    auto created = co_await agent::create_agent(link, registry, environment, std::nullopt);
    if (!created) co_return support::fail(build_error_text(created.error(), file));

    keep_graphs_until_exit(link, *created);
    if (options.sim_time) {
        agent_task::AgentResult result = co_await agent_task::run_agent_simulated(*created, options.speed);
        co_return agent_outcome(result, *created);
    }
    auto handle = std::make_shared<agent::AgentHandle>(std::move(*created));
    agent_task::AgentResult result = co_await agent_task::run_agent_real_time(handle);
    co_return agent_outcome(result, *handle);
}

}  // namespace

boost::asio::awaitable<support::Result<void>> run_project(RunOptions options) {
    if (options.sim_time) {
        if (auto speed = check_speed(options.speed); !speed) co_return speed;
    }
    auto runtime = co_await boost::asio::this_coro::executor;
    auto link = co_await exec_graph_connector::connector::connect_project(nullptr, options.project, runtime);
    // The link has reported the failure ("project failed to load: ..."), naming the file.
    if (!link) co_return support::fail(std::string());
    std::optional<std::string> file = local_file(options.project);
    auto result = co_await run_linked(std::move(*link), std::move(options), std::move(file));
    co_return result;
}

boost::asio::awaitable<support::Result<void>> run_loaded_project(exec_graph_connector::project::Project project,
                                                                 RunOptions options) {
    auto runtime = co_await boost::asio::this_coro::executor;
    auto link = co_await exec_graph_connector::connector::connect_centrifuge(std::move(project), runtime, nullptr);
    auto result = co_await run_linked(std::move(link), std::move(options), std::nullopt);
    co_return result;
}

}  // namespace vantorel_agent
