#include "exec-graph-bin/agent_main.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <chrono>
#include <thread>
#include <variant>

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
#include "exec-graph-bin/zenoh_settings.hpp"
#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/multi_agent.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-connector/zenoh/hub.hpp"
#include "exec-graph-connector/zenoh/service.hpp"
#include "exec-graph-connector/zenoh/zenoh_nodes.hpp"
#include "zenoh/session.hpp"
#include "exec-graph-web/web_service.hpp"
#include "support/async/local_first.hpp"
#include "support/log.hpp"

namespace vantorel_agent {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The registry of the catalogue tools: the built-in catalogue and the agent's node types.
RegistryHandle builtin_registry() { return command_registry(); }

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

// How long the Zenoh thread runs the work that one of its handlers set off before it hands the
// rest to the runtime's workers.
constexpr std::chrono::microseconds zenoh_local_budget{500};

// The Zenoh sessions of the process (the hub's router, the agent's session) run on a context of
// their own, one thread that is never destroyed, since a session outlives the tasks that use it
// and must not outlive its context. What one of its handlers sets off through the runtime's
// executor (a sample's way into a graph, the graph's run when its strand is free) runs on this
// thread once the handler has returned, for `zenoh_local_budget` at most, the rest handed to the
// workers in order: a batch read from a socket then wakes no other thread. On the runtime's
// workers instead, every batch read woke the second worker to wait on the sockets in the first
// one's place.
boost::asio::io_context& zenoh_runtime() {
    static boost::asio::io_context* io = [] {
        auto* context = new boost::asio::io_context(1);
        std::thread([context] {
            auto guard = boost::asio::make_work_guard(*context);
            support::async::LocalQueue local;
            support::async::LocalQueue::Scope scope(local);
            while (context->run_one() > 0)
                if (!local.run_until(std::chrono::steady_clock::now() + zenoh_local_budget)) local.hand_back();
        }).detach();
        return context;
    }();
    return *io;
}

// The services: the Zenoh agent service when the configuration has a `zenoh` section, the web
// service when it has a `dashboard` one; both run side by side. Plugins are
// loaded once, the Zenoh session's plugin last, into the set that every session shares through the
// one session registry. Runs until a service ends; none ends with success.
boost::asio::awaitable<support::Result<void>> start_services(const Arguments& args, const Config& config) {
    exec_graph_runner::core::Uuid agent_id = args.zid ? *args.zid : exec_graph_connector::agent::new_agent_id();
    std::vector<PluginSource> list = build_plugin_list(config);
    std::shared_ptr<zenoh::Session> session;
    if (config.zenoh) {
        auto zenoh_settings = agent_zenoh_config(*config.zenoh, agent_id);
        if (!zenoh_settings) co_return std::unexpected(zenoh_settings.error());
        // The agent's session runs on the Zenoh thread, which runs a graph's handling of what it
        // read itself (see zenoh_runtime).
        auto opened = co_await zenoh::Session::open(zenoh_runtime(), std::move(*zenoh_settings));
        if (!opened) co_return std::unexpected(opened.error());
        session = std::move(*opened);
    }
    PluginSet plugins;
    plugins.agent_id = agent_id;
    plugins.zenoh_session = session;
    plugins = append_resources(std::move(plugins), std::move(list));
    if (session)
        plugins.sources.push_back(exec_graph_connector::zenoh::new_named_resource("zenoh resource", session));
    co_await load_plugins(plugins);
    SharedPluginSet shared = share_plugin_set(std::move(plugins));
    auto environment = std::make_shared<exec_graph_connector::agent::AgentEnvironment>();
    environment->agent_id = agent_id;
    environment->init_plugins = plugin_initialiser(shared);
    auto agents = std::make_shared<exec_graph_connector::multi_agent::MultiAgent>(
        environment, exec_graph_connector::nodes::new_agent_registry);

    if (!config.zenoh && !config.dashboard) co_return support::fail("no services to run, use --web or --zenoh");
    auto zenoh_service = [&]() -> boost::asio::awaitable<support::Result<void>> {
        return exec_graph_connector::zenoh::zenoh_agent_loop(agent_id, session, agents);
    };
    auto web_service = [&]() -> boost::asio::awaitable<support::Result<void>> {
        // The web service's own registry, with every plugin initialised into it.
        RegistryHandle registry = exec_graph_connector::nodes::new_agent_registry();
        co_await environment->init_plugins(registry);
        exec_graph_web::WebServiceOptions options;
        options.host = config.dashboard->host.to_string();
        options.port = config.dashboard->port;
        options.allowed_hosts = config.dashboard->allowed_hosts;
        co_return co_await exec_graph_web::web_service(agents, std::move(registry), std::move(options));
    };
    support::Result<void> ended;
    if (config.zenoh && config.dashboard) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto first = co_await (zenoh_service() || web_service());
        ended = std::visit([](auto& r) { return std::move(r); }, first);
    } else if (config.zenoh) {
        ended = co_await zenoh_service();
    } else {
        ended = co_await web_service();
    }
    if (!ended) co_return ended;
    co_return support::fail("service stopped unexpectedly");
}

// The hub: a Zenoh router serving the remote-API WebSocket endpoint, and the two aggregation tasks. Only the
// command line configures it. Returns only when the router cannot start.
boost::asio::awaitable<support::Result<void>> run_hub(const Arguments& args) {
    auto c = hub_zenoh_config(args);
    if (!c) co_return std::unexpected(c.error());
    auto opened = co_await zenoh::Session::open(zenoh_runtime(), std::move(*c));
    if (!opened) co_return std::unexpected(opened.error());
    std::shared_ptr<zenoh::Session> session = std::move(*opened);
    auto executor = co_await boost::asio::this_coro::executor;
    exec_graph_connector::zenoh::spawn_hub_task(executor, exec_graph_connector::zenoh::task_positions(session));
    exec_graph_connector::zenoh::spawn_hub_task(executor, exec_graph_connector::zenoh::task_states(session));
    boost::asio::steady_timer forever(executor, boost::asio::steady_timer::time_point::max());
    for (;;) {
        boost::system::error_code ignored;
        co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
}

support::Result<void> run_command(Arguments& args) {
    using namespace commands;
    return std::visit(
        Overloaded{
            [](Run&) -> support::Result<void> { support::fatal("run is dispatched before"); },
            [](Hub&) -> support::Result<void> { support::fatal("hub is dispatched before"); },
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
            // The plugin list, built when the command needs it: a plugin's node type is found
            // once the plugins have loaded.
            PluginListFactory plugins = [&config] { return build_plugin_list(config); };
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
            PluginSet plugins;
            plugins.agent_id = args.zid ? *args.zid : exec_graph_connector::agent::new_agent_id();
            plugins = append_resources(std::move(plugins), build_plugin_list(config));
            auto result = co_await dbg::dbg_command(std::move(*link), std::move(plugins));
            co_return result;
        }
        if (std::holds_alternative<commands::Hub>(*args.command)) {
            auto result = co_await run_hub(args);
            co_return result;
        }
        co_return run_command(args);
    }
    auto services = co_await start_services(args, config);
    co_return services;
}

}  // namespace vantorel_agent
