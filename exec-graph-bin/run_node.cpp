#include "exec-graph-bin/run_node.hpp"

#include <boost/json/value.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include "exec-graph-bin/error_text.hpp"
#include "exec-graph-bin/run_project.hpp"
#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/project/project.hpp"
#include "exec-graph-runner/registry/specs.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "exec-graph-toolbox/versions/v0_6_sockets.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace vantorel_agent {

namespace {

namespace gv6 = exec_graph_toolbox::graphv6;
namespace ver = exec_graph_toolbox::versions;
using exec_graph_toolbox::specs::JsonBox;
using exec_graph_toolbox::specs::PinSpec;
using PinTag = exec_graph_toolbox::signature::CatalogPinType::Tag;

constexpr std::string_view run_node_target = "vantorel_agent::run_node";

// A random identifier in the hyphenated lower-case text form (version 4, variant 1).
std::string new_node_id() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    exec_graph_runner::core::Uuid id;
    for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
        std::uint64_t word = random();
        for (std::size_t j = 0; j < 8; ++j) id.bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id.to_string();
}

ver::Socket flow_socket(bool input) {
    return ver::Socket{input ? "in-0" : "out-0", input ? "in" : "out", std::nullopt, "flow", std::nullopt};
}

bool is_flow(const PinSpec& pin) { return pin.type.tag == PinTag::Flow; }

// The JSON value of an input text, or the text itself as a JSON string.
boost::json::value input_value(const std::string& text) {
    auto value = support::json::parse(text);
    if (!value) return boost::json::value(boost::json::string(text));
    return std::move(*value);
}

// The index of the first flow pin, if any.
std::optional<std::size_t> first_flow(const std::vector<PinSpec>& pins) {
    for (std::size_t i = 0; i < pins.size(); ++i)
        if (is_flow(pins[i])) return i;
    return std::nullopt;
}

// A data pin that takes any number of sockets.
bool is_variadic(const PinSpec& pin) {
    return !is_flow(pin) && pin.count == exec_graph_toolbox::specs::PinCount::ZeroOrMore;
}

// The input sockets with the arguments as their values. Arguments go by socket: each data pin
// of count one takes one argument, in pin order, and the first variadic pin takes all the
// arguments left, one socket each (a later variadic pin gets none); flow pins keep their
// default sockets. A pin of a wildcard type cannot take a value: its type is only known from
// the links of a graph, and run-node's graph has none.
support::Result<std::vector<ver::Socket>> argument_sockets(const std::vector<PinSpec>& pins,
                                                           const std::vector<std::string>& inputs,
                                                           ver::UsedTypes& used) {
    std::size_t fixed = 0;
    bool variadic = false;
    for (const PinSpec& pin : pins) {
        if (is_variadic(pin))
            variadic = true;
        else
            fixed += !is_flow(pin);
    }
    if (inputs.size() < fixed || (inputs.size() > fixed && !variadic))
        return support::fail(fmt::format("expected {} inputs, got {}", fixed, inputs.size()));
    std::size_t spare = inputs.size() - fixed;
    std::vector<ver::Socket> sockets;
    std::size_t next = 0;
    for (const PinSpec& pin : pins) {
        std::size_t count = 1;
        if (is_variadic(pin))
            count = std::exchange(spare, 0);
        else if (pin.count == exec_graph_toolbox::specs::PinCount::ZeroOrMore)
            count = pin.default_count.value_or(0);
        for (std::size_t i = 0; i < count; ++i) {
            ver::Socket socket = ver::socket_for_pin(pin, static_cast<std::uint32_t>(sockets.size()), true, used);
            if (!is_flow(pin)) {
                if (pin.type.tag == PinTag::Wildcard)
                    return support::fail(fmt::format("input `{}` takes a value of any type ({}): run-node cannot "
                                                     "read a value for it",
                                                     support::text::echo(pin.label), socket.value_type));
                socket.value = JsonBox(input_value(inputs[next++]));
            }
            sockets.push_back(std::move(socket));
        }
    }
    return sockets;
}

bool has_node(const exec_graph_runner::registry::RegistryHandle& registry, std::string_view name) {
    auto guard = registry->read();
    return guard && (**guard).get_node(name) != nullptr;
}

[[noreturn]] void node_not_found(std::string_view name) {
    support::log::error(run_node_target, "node `{}` not found, use `list-nodes` command to find all available nodes",
                        support::text::echo(name));
    support::log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

support::Result<void> apply(gv6::GraphV6& graph, ver::Operation op) {
    auto applied = gv6::apply_operation(graph, std::move(op));
    if (!applied) return support::fail(graph_error_text(applied.error()));
    return {};
}

ver::Operation connect(std::string source, std::string source_handle, std::string target, std::string target_handle) {
    return ver::ConnectionAdd{ver::Edge{std::move(source), std::move(source_handle), std::move(target),
                                        std::move(target_handle)}};
}

}  // namespace

support::Result<exec_graph_toolbox::specs::NodeSpec> find_node_spec(
    const exec_graph_runner::registry::RegistryHandle& registry, std::string_view node_type) {
    auto guard = registry->read();
    if (!guard) return support::fail("poisoned lock: another task failed inside");
    if ((**guard).get_node(node_type) == nullptr) node_not_found(node_type);
    return exec_graph_runner::registry::node_spec(**guard, node_type, {});
}

support::Result<gv6::GraphV6> run_node_graph(const exec_graph_runner::registry::RegistryHandle& registry,
                                              std::optional<float> repeat, std::string_view node_type,
                                              const std::vector<std::string>& inputs,
                                              std::optional<std::string> node_name) {
    exec_graph_toolbox::specs::NodeSpec spec = VR_TRY(find_node_spec(registry, node_type));
    ver::UsedTypes used;
    // With no arguments every pin keeps its default sockets and their default values, and the
    // count is not compared; one argument or more must fill the pins.
    std::vector<ver::Socket> in_sockets = inputs.empty() ? ver::sockets_for_spec(spec.inputs, true, used)
                                                         : VR_TRY(argument_sockets(spec.inputs, inputs, used));
    std::vector<ver::Socket> out_sockets = ver::sockets_for_spec(spec.outputs, false, used);

    const std::optional<std::size_t> flow_in = first_flow(spec.inputs);
    const std::optional<std::size_t> flow_out = first_flow(spec.outputs);
    std::string flow_in_id = flow_in && *flow_in < in_sockets.size() ? in_sockets[*flow_in].id : std::string();
    std::string flow_out_id = flow_out && *flow_out < out_sockets.size() ? out_sockets[*flow_out].id : std::string();

    const std::string event_id = new_node_id();
    std::string node_id = new_node_id();
    if (node_name) node_id = std::move(*node_name);
    const std::string log_id = new_node_id();
    const std::string halt_id = new_node_id();

    // The log node: the flow input, then one input per data output of the node.
    std::vector<ver::Socket> log_inputs{flow_socket(true)};
    std::vector<std::pair<std::string, std::string>> log_links;
    for (std::size_t i = 0; i < spec.outputs.size(); ++i) {
        if (is_flow(spec.outputs[i]) || i >= out_sockets.size()) continue;
        const std::string in_id = fmt::format("in-{}", log_links.size() + 1);
        log_inputs.push_back(ver::Socket{in_id, out_sockets[i].label, spec.outputs[i].help_text,
                                         out_sockets[i].value_type, std::nullopt});
        log_links.emplace_back(out_sockets[i].id, in_id);
    }
    const bool has_log = !log_links.empty();

    std::vector<ver::Socket> event_inputs;
    if (repeat) {
        const double hz = static_cast<double>(*repeat);
        boost::json::value value = std::isfinite(hz) ? boost::json::value(hz) : boost::json::value(nullptr);
        event_inputs.push_back(ver::Socket{"in-0", "Hz", std::nullopt, "float", JsonBox(std::move(value))});
    }
    ver::Node event{event_id, repeat ? "event/on_timer" : "event/on_start",
                    flow_in ? ver::Position{-200, 0} : ver::Position{0, -100}, std::move(event_inputs),
                    {flow_socket(false)}};

    gv6::GraphV6 graph;
    VR_TRY_VOID(apply(graph, ver::NodeAdd{ver::Node{node_id, std::string(node_type), ver::Position{0, 0},
                                                    std::move(in_sockets), std::move(out_sockets)}}));
    VR_TRY_VOID(apply(graph, ver::NodeAdd{std::move(event)}));
    if (flow_in) VR_TRY_VOID(apply(graph, connect(event_id, "out-0", node_id, flow_in_id)));
    if (!repeat) {
        VR_TRY_VOID(apply(graph, ver::NodeAdd{ver::Node{halt_id, "flow/halt_success",
                                                        has_log ? ver::Position{400, 0} : ver::Position{200, 0},
                                                        {flow_socket(true)}, {}}}));
    }
    if (!has_log) {
        if (flow_in) {
            if (flow_out && !repeat) VR_TRY_VOID(apply(graph, connect(node_id, flow_out_id, halt_id, "in-0")));
        } else if (!repeat) {
            VR_TRY_VOID(apply(graph, connect(event_id, "out-0", halt_id, "in-0")));
        }
        return graph;
    }
    VR_TRY_VOID(apply(graph, ver::NodeAdd{ver::Node{log_id, "debug/log", ver::Position{200, 0}, std::move(log_inputs),
                                                    {flow_socket(false)}}}));
    if (!flow_in) VR_TRY_VOID(apply(graph, connect(event_id, "out-0", log_id, "in-0")));
    if (flow_out) VR_TRY_VOID(apply(graph, connect(node_id, flow_out_id, log_id, "in-0")));
    for (auto& [out_id, in_id] : log_links) VR_TRY_VOID(apply(graph, connect(node_id, out_id, log_id, in_id)));
    if (!repeat) VR_TRY_VOID(apply(graph, connect(log_id, "out-0", halt_id, "in-0")));
    return graph;
}

std::string run_node_name(std::string_view node_type) {
    const std::size_t slash = node_type.rfind('/');
    std::string_view name = slash == std::string_view::npos ? node_type : node_type.substr(slash + 1);
    // A type that ends in "/", or whose name would be cut into a path at "::", gives "node".
    if (name.empty() || name.find("::") != std::string_view::npos) return "node";
    return std::string(name);
}

std::string run_node_dump(const gv6::GraphV6& graph) {
    return ver::graph_to_text(graph.document());
}

boost::asio::awaitable<support::Result<void>> run_node_command(std::string node_type, std::vector<std::string> inputs,
                                                               std::optional<float> repeat, bool dump,
                                                               std::optional<exec_graph_runner::core::Uuid> agent_id,
                                                               PluginListFactory plugins) {
    // The plugins load first, into the registry that gives the node its pins, so that a
    // plugin's node type can be run; the agent gets a registry of its own, into which they are
    // initialised again. The dump, whose output is the graph alone, makes and loads them only
    // for a node type that is not built in (what the list and the plugins log goes to the same
    // stream).
    const exec_graph_runner::core::Uuid id = agent_id ? *agent_id : exec_graph_connector::agent::new_agent_id();
    auto registry = command_registry();
    std::vector<PluginSource> list;
    if (!dump || !has_node(registry, node_type)) list = plugins();
    const bool load = !list.empty();
    PluginSet set;
    set.agent_id = id;
    SharedPluginSet shared = share_plugin_set(append_resources(std::move(set), std::move(list)));
    if (load) {
        auto initialise = plugin_initialiser(shared);
        co_await initialise(registry);
    }
    // The dump shows the graph as it is made; a run names the node under test after its type.
    std::optional<std::string> name;
    if (!dump) name = run_node_name(node_type);
    auto graph = run_node_graph(registry, repeat, node_type, inputs, std::move(name));
    if (!graph) co_return std::unexpected(std::move(graph.error()));
    if (dump) {
        std::string line = run_node_dump(*graph);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        co_return support::Result<void>{};
    }
    RunOptions options;
    options.agent_id = id;
    options.loaded_plugins = std::move(shared);
    options.registry = load ? command_registry() : std::move(registry);
    auto project = exec_graph_connector::project::project_from_graph(std::move(*graph));
    auto result = co_await run_loaded_project(std::move(project), std::move(options));
    co_return result;
}

}  // namespace vantorel_agent
