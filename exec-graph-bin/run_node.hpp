#pragma once
// The `run-node` command: one node type run with literal inputs inside a small graph (an
// event that starts it, a log of its outputs, a halt), or that graph printed as JSON.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-bin/plugin_list.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-toolbox/specs.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "support/error.hpp"

namespace vantorel_agent {

// The catalogue record of a registered node type. An unknown name logs "node `{}` not found,
// use `list-nodes` command to find all available nodes" and ends the process with exit code 1.
[[nodiscard]] support::Result<exec_graph_toolbox::specs::NodeSpec> find_node_spec(
    const exec_graph_runner::registry::RegistryHandle& registry, std::string_view node_type);

// The graph around `node_type`: each input text is read as JSON (or, when it is not JSON,
// taken as a string) and set on one input socket: the data pins of count one take one text
// each, in pin order, and a variadic pin takes the texts left, one socket each. "expected {}
// inputs, got {}" (the pins of count one) when there are fewer texts (none included, for a
// node with an input that takes a value), or more with no variadic pin; no texts for a node
// whose inputs take none leave every input at its default. With `repeat` (Hz) a timer
// starts the node and nothing halts. An unknown node type logs the hint and ends the process
// with exit code 1. The node's pins are those `registry` gives it. Every node gets a fresh id;
// with `node_name` the node under test is named by it instead (its id is drawn all the same).
[[nodiscard]] support::Result<exec_graph_toolbox::graphv6::GraphV6> run_node_graph(
    const exec_graph_runner::registry::RegistryHandle& registry, std::optional<float> repeat,
    std::string_view node_type, const std::vector<std::string>& inputs,
    std::optional<std::string> node_name = std::nullopt);

// The name of the node under test in a run: the last piece of its type ("flow/for_loop" gives
// "for_loop"), so that what the run reports about it reads as the node, not as a generated id.
[[nodiscard]] std::string run_node_name(std::string_view node_type);

// The graph as one compact JSON line.
[[nodiscard]] std::string run_node_dump(const exec_graph_toolbox::graphv6::GraphV6& graph);

// The plugin list of a command, made when the command needs it (making it logs what cannot be
// used).
using PluginListFactory = std::function<std::vector<PluginSource>()>;

// The command: loads the plugins (so that their node types can be named too; the dump, whose
// output is the graph, only for a node type that is not built in), then prints the graph with
// `dump`, or runs it as an agent in real time.
[[nodiscard]] boost::asio::awaitable<support::Result<void>> run_node_command(
    std::string node_type, std::vector<std::string> inputs, std::optional<float> repeat, bool dump,
    std::optional<exec_graph_runner::core::Uuid> agent_id, PluginListFactory plugins);

}  // namespace vantorel_agent
