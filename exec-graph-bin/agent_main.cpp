#include "exec-graph-bin/agent_main.hpp"

#include <fmt/core.h>

#include "exec-graph-bin/benchmark.hpp"
#include "exec-graph-bin/build_info.hpp"
#include "exec-graph-bin/catalogue_tools.hpp"
#include "exec-graph-bin/dbg.hpp"
#include "exec-graph-bin/plugin_list.hpp"
#include "exec-graph-bin/publish.hpp"
#include "exec-graph-bin/run_node.hpp"
#include "exec-graph-bin/run_project.hpp"
#include "exec-graph-bin/tools.hpp"
#include "exec-graph-bin/upgrade.hpp"
#include "exec-graph-connector/agent.hpp"
#include "exec-graph-connector/nodes/connector_nodes.hpp"
#include "support/log.hpp"

namespace vantorel_agent {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

support::Result<void> not_available(std::string_view what) {
    return support::fail(fmt::format("{} is not available in this build yet", what));
}

// The registry of the catalogue tools: the built-in catalogue and the agent's node types.
RegistryHandle builtin_registry() { return exec_graph_connector::nodes::new_agent_registry(); }

// The hint for a command that needs a project link and has none. The failure it returns has
// no text of its own: the hint has said everything, the exit code says the rest.
support::Result<void> missing_project_url() {
    constexpr std::string_view target = "vantorel_agent";
    support::log::error(target, "no project url provided");
    support::log::error(target, "you need to either set it in the config file like this:");
    support::log::error(target, "    project = \"https://hub.vantorel.example/projects/1/xxxxxxxxxxxxxx\"");
    support::log::error(target, "or pass it as a command line argument");
    return support::fail(std::string());
}

// The project link of run and dbg: the command's own, else the configuration's.
std::optional<std::string> project_link(const std::optional<std::string>& url, const Config& config) {
    if (url) return url;
    return config.project;
}

// The services: the Zenoh agent service and the web service, as the merged configuration
// switches them on.
support::Result<void> start_services(const Arguments& args, const Config& config) {
    exec_graph_runner::core::Uuid agent_id = args.zid ? *args.zid : exec_graph_connector::agent::new_agent_id();
    PluginSet plugins;
    plugins.agent_id = agent_id;
    plugins = append_resources(std::move(plugins), build_plugin_list(config));
    if (!config.zenoh && !config.dashboard) return support::fail("no services to run, use --web or --zenoh");
    if (config.zenoh) return not_available("the zenoh agent service");
    return not_available("the web service");
}

support::Result<void> run_command(Arguments& args) {
    using namespace commands;
    return std::visit(
        Overloaded{
            [](Run&) -> support::Result<void> { support::fatal("run is dispatched before"); },
            [](Hub&) { return not_available("the hub command"); },
            [](RunNode&) -> support::Result<void> { support::fatal("run-node is dispatched before"); },
            [](Benchmark& c) { return benchmark_command(c.iterations); },
            [](ListTypes&) -> support::Result<void> { support::fatal("list-types is dispatched before"); },
            [](ListNodes&) -> support::Result<void> { support::fatal("list-nodes is dispatched before"); },
            [](Publish&) -> support::Result<void> { support::fatal("publish is dispatched before"); },
            [](Dbg&) -> support::Result<void> { support::fatal("dbg is dispatched before"); },
            [](Expr& c) { return expr_command(c.expr, c.output); },
            [](Migrate& c) { return migrate_command(c.path); },
            [](DumpMeta&) -> support::Result<void> { support::fatal("dump-meta is dispatched before"); },
            [](Print& c) { return print_command(c.info); },
            [](Upgrade&) -> support::Result<void> { support::fatal("upgrade is dispatched before"); },
        },
        *args.command);
}

}  // namespace

boost::asio::awaitable<support::Result<void>> agent_main(Arguments args, Config config) {
    if (args.version) {
        print_version();
        co_return support::Result<void>{};
    }
    if (args.command) {
        if (auto* run = std::get_if<commands::Run>(&*args.command)) {
            auto link = project_link(run->url, config);
            if (!link) co_return missing_project_url();
            // A named options object: g++ 12 frees a braced temporary argument of a coroutine twice.
            RunOptions options;
            options.project = *link;
            options.sim_time = run->sim_time;
            options.speed = run->speed;
            options.agent_id = args.zid;
            options.plugins = build_plugin_list(config);
            auto result = co_await run_project(std::move(options));
            co_return result;
        }
        if (auto* node = std::get_if<commands::RunNode>(&*args.command)) {
            // The dump loads no plugin; the run builds the plugin list before the graph.
            std::vector<PluginSource> plugins;
            if (!node->dump) plugins = build_plugin_list(config);
            auto result = co_await run_node_command(std::move(node->node_type), std::move(node->input), node->repeat,
                                                    node->dump, args.zid, std::move(plugins));
            co_return result;
        }
        // Named arguments: g++ 12 may free a temporary argument of a coroutine twice.
        RegistryFactory factory = builtin_registry;
        if (auto* list = std::get_if<commands::ListTypes>(&*args.command)) {
            auto result = co_await list_command(ListKind::types, list->all, config, std::move(factory));
            co_return result;
        }
        if (auto* list = std::get_if<commands::ListNodes>(&*args.command)) {
            auto result = co_await list_command(ListKind::nodes, list->all, config, std::move(factory));
            co_return result;
        }
        if (auto* dump = std::get_if<commands::DumpMeta>(&*args.command)) {
            auto result = co_await dump_meta_command(dump->path, config, std::move(factory));
            co_return result;
        }
        if (auto* upgrade = std::get_if<commands::Upgrade>(&*args.command)) {
            auto result = co_await upgrade_command(std::move(*upgrade));
            co_return result;
        }
        if (auto* publish = std::get_if<commands::Publish>(&*args.command)) {
            auto link = project_link(publish->url, config);
            if (!link) co_return missing_project_url();
            auto result = co_await publish_command(std::move(publish->node_type), std::move(*link), publish->force,
                                                   config, std::move(factory));
            co_return result;
        }
        if (auto* dbg = std::get_if<commands::Dbg>(&*args.command)) {
            auto link = project_link(dbg->url, config);
            if (!link) co_return missing_project_url();
            dbg::PluginListRecord plugins;
            plugins.plugins = build_plugin_list(config);
            plugins.agent_id = args.zid ? *args.zid : exec_graph_connector::agent::new_agent_id();
            auto result = co_await dbg::dbg_command(std::move(*link), std::move(plugins));
            co_return result;
        }
        co_return run_command(args);
    }
    co_return start_services(args, config);
}

}  // namespace vantorel_agent
