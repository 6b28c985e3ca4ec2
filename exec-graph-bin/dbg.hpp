#pragma once
// The `dbg` command: one project's active graph driven straight through the engine from an
// interactive prompt, one engine step at a time, to the end of a run, with a view of the
// execution stack and a fresh start from the project. No agent, time driver, hub link or
// Zenoh session takes part; nothing is inserted into the graph's resources. The configured
// plugins are initialised into its registry, as for `run`.
//
// The operations print to a stream so that tests can read what the operator sees; the graph's
// debug messages go to the log.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-bin/plugin_list.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/model.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-toolbox/error.hpp"
#include "support/error.hpp"

namespace vantorel_agent::dbg {

using exec_graph_runner::graph::Graph;
using exec_graph_runner::graph::GraphResources;
using exec_graph_runner::graph::GraphState;
using exec_graph_runner::graph::NodeId;
using exec_graph_toolbox::error::GraphError;

// ---- the prompt's commands ----

// In the order of the help listing.
enum class DebuggerCommand : std::uint8_t { Help, Restart, Continue, Backtrace, Step, Exit };

struct CommandInfo {
    DebuggerCommand command;
    std::string_view name;
    std::string_view alias;
    std::string_view help;
};
[[nodiscard]] std::span<const CommandInfo> debugger_commands();

// A word list that is no command. The message is printed as it is; it ends with a line end.
struct CommandParseError {
    std::string message;
    friend bool operator==(const CommandParseError&, const CommandParseError&) = default;
};

// The first word names the command (name or alias); no command takes an argument. No words:
// "a subcommand is required but one was not provided".
[[nodiscard]] std::expected<DebuggerCommand, CommandParseError> parse_debugger_command(
    std::span<const std::string> words);

// Splits a line into words the way a shell does: blanks separate words, single quotes keep
// their text as it is, double quotes group and let a backslash escape `"`, `\`, `$` and
// "`", a backslash outside quotes escapes the next character. An unclosed quote (or a
// backslash at the very end) gives "missing closing quote".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> split_words(std::string_view line);

// One row per command: "name, alias" padded to the widest, " - ", the help text; each row
// ends with a line end.
[[nodiscard]] std::string help_text();

// ---- the loaded project ----

struct DebuggerState {
    std::string project_link;
    // Entry nodes not started yet; the next one is taken from the back.
    std::vector<NodeId> pending_entries;
    // Held behind a pointer: the state refers to nothing in it, but moving a whole state
    // (restart) then moves one pointer.
    std::unique_ptr<Graph> graph;
    GraphState state;
    // The command's plugins (agent id, no Zenoh session), kept for a restart: loaded once,
    // initialised into the registry of every setup.
    SharedPluginSet plugins;
};

// Fetches the project (a hub link or a local graph file), initialises the plugins into a
// fresh agent registry (loading them the first time), registers the project's types and
// macros there, builds the active graph on new empty resources and collects its entries:
// every "event/on_start" node of an event graph, in the graph's event order, or the entry of
// a function graph. Any other graph: "can only execute event or function graphs".
[[nodiscard]] boost::asio::awaitable<std::expected<DebuggerState, GraphError>> debugger_setup(
    std::string project_link, SharedPluginSet plugins);

// The node's name (as `shown_node_name` shows it) and its type name in full, one space
// between; "<unknown>" for a name that cannot be found.
[[nodiscard]] std::string node_label(const Graph& graph, NodeId node);
// A node name as the debugger shows it: a node inside macro instances ("loop::6ed9eb8a-...")
// with " › " between the pieces of its path, and the generated ids of the instance's insides
// cut to their first eight digits ("loop › 6ed9eb8a"); the first piece, the graph's own node,
// and every name that is not a generated id stay whole.
[[nodiscard]] std::string shown_node_name(std::string_view name);

// 16 columns: the first 4 characters of the top entry's node name and the first 10 of its
// type name, each padded and followed by a space; blanks when the stack is empty or a name
// is missing.
[[nodiscard]] std::string debugger_position(const DebuggerState& state);

// One step, or the start of the next entry when the stack is empty; prints a step report.
[[nodiscard]] std::expected<void, GraphError> debugger_step(DebuggerState& state, std::FILE* out);
// Runs the current run to its end, then every pending entry; prints the returned values.
[[nodiscard]] std::expected<void, GraphError> debugger_continue(DebuggerState& state, std::FILE* out);
// One line per stack entry, bottom first: index, node name, type name, pin ("n/a" for the
// evaluation of a data node).
void debugger_backtrace(const DebuggerState& state, std::FILE* out);

// "Ret{i}: {debug text}" per value.
void print_returned_values(std::span<const exec_graph_runner::core::Value> values, std::FILE* out);

// Logs every text message of the graph's node log at info level ("{node}: {text}", the node
// key in its debug form) and empties the log.
void drain_debug_messages(GraphResources& resources);

inline constexpr std::string_view completed_text = "execution completed, press `r` to restart";
inline constexpr std::string_view unfinished_text = "not finished (the debugger does not run asynchronous nodes): ";

// When the graph state holds asynchronous nodes that started and never finished (the debugger
// drives no asynchronous work: a delay, a request, a child task), prints `unfinished_text`
// followed by their labels, comma-separated, and a line end. Called once every entry has run.
void report_unfinished_nodes(const DebuggerState& state, std::FILE* out);

// ---- the prompt loop ----

// The last command, the state and the lines' effects, apart from the line editor.
class DebuggerSession {
public:
    enum class After : std::uint8_t { Prompt, Exit };

    explicit DebuggerSession(DebuggerState state) : state_(std::move(state)) {}

    // One entered line: an empty line repeats the last command; a line of blanks is a
    // command of no words. Everything the line prints goes to `out`.
    [[nodiscard]] boost::asio::awaitable<After> handle_line(std::string line, std::FILE* out);

    [[nodiscard]] const DebuggerState& state() const noexcept { return state_; }
    [[nodiscard]] std::string position() const { return debugger_position(state_); }

private:
    DebuggerState state_;
    std::string last_command_;
};

// The whole command: setup, then the prompt until `exit`, Ctrl-C, Ctrl-D or a failure of
// the line editor (which fails the command).
[[nodiscard]] boost::asio::awaitable<support::Result<void>> dbg_command(std::string project_link,
                                                                        PluginSet plugins);

}  // namespace vantorel_agent::dbg
