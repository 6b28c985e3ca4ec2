/*
 * Runs a project under an interactive prompt, where a graph can be stepped, continued, inspected
 * and restarted. dbg_command loads the project through debugger_setup, then reads lines in a loop
 * and hands each to DebuggerSession::handle_line, which splits it, looks up the command and calls
 * the matching function. The shared state is a DebuggerState: the built graph, its run state with
 * stack and pending nodes, and the entries still to be started, taken from the back. Stepping and
 * continuing both consume that list, so they can be mixed freely. Graph failures are printed and
 * the prompt returns.
 */
#include "exec-graph-bin/dbg.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include "exec-graph-bin/error_text.hpp"
#include "exec-graph-bin/line_editor.hpp"
#include "exec-graph-bin/run_project.hpp"
#include "exec-graph-agent/agent.hpp"
#include "exec-graph-connector/hub.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/project/project.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/meta.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "support/log.hpp"
#include "support/text/debug.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace vantorel_agent::dbg {

namespace gr = exec_graph_runner::graph;
namespace core = exec_graph_runner::core;
namespace project = exec_graph_connector::project;

namespace {

constexpr std::string_view log_target = "vantorel_agent::dbg::agent";
constexpr std::string_view unknown_name = "<unknown>";
// Type name of the event nodes from which an event graph is started here; entries of other types
// are not run by the debugger.
constexpr std::string_view event_on_start = "event/on_start";
constexpr std::string_view not_runnable_text = "can only execute event or function graphs";
// Every line of a step report starts here; input and output lines four columns further.
constexpr std::string_view report_indent = "                  ";
constexpr std::string_view pin_indent = "    ";

// The parser and help_text both read this table, so a row added here is accepted and listed at
// once. Its command also needs a case in handle_line. Names and aliases share one lookup in which
// the first match wins, so they must not repeat.
constexpr CommandInfo command_table[] = {
    {DebuggerCommand::Help, "help", "h", "print this help"},
    {DebuggerCommand::Restart, "restart", "r", "restart the project"},
    {DebuggerCommand::Continue, "continue", "c", "continue execution"},
    {DebuggerCommand::Backtrace, "backtrace", "bt", "print backtrace"},
    {DebuggerCommand::Step, "step", "s", "step into input or node impl"},
    {DebuggerCommand::Exit, "exit", "q", "exit the debugger"},
};

// Writes by length, so the view needs no terminating zero. It does not flush; callers do that
// where the order of output matters.
void write(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// A value in a slot, shown in its own debug form.
struct ShownValue {
    // A type of its own, so that the debug_fmt overload below applies to it, also when it sits
    // inside an optional as in slot_text.
    core::Ref ref;
};
void debug_fmt(support::text::Formatter& f, const ShownValue& v) { core::debug_text(v.ref, f); }

// "None" for an unset slot, "Some(...)" around the value's debug form.
std::string slot_text(const core::Value& value) {
    std::optional<ShownValue> shown;
    if (value.has_value()) shown = ShownValue{value.ref()};
    return support::text::debug(shown);
}

// Gives nothing when the graph carries no metadata; node_label then shows the placeholder and
// debugger_position shows blanks.
std::optional<std::string_view> name_of(const Graph& graph, NodeId node) {
    if (!graph.meta) return std::nullopt;
    return graph.meta->nodes.node_name_of(node);
}
std::optional<std::string_view> type_name_of(const Graph& graph, NodeId node) {
    if (!graph.meta) return std::nullopt;
    return graph.meta->nodes.node_type_name(node);
}

// The first `columns` characters of the text, padded with blanks to `columns`.
void append_column(std::string& out, std::string_view text, std::size_t columns) {
    // Counts characters, not bytes, so a name with accents is not cut inside a character and the
    // column keeps its width. "ab" in 4 columns becomes "ab" and two blanks. The count never
    // passes the column width, so the padding below cannot go negative.
    std::size_t pos = 0;
    std::size_t taken = 0;
    while (taken < columns && pos < text.size()) {
        const std::size_t begin = pos;
        if (!support::text::decode_utf8(text, pos)) pos = begin + 1;  // a stray byte counts as one
        out.append(text.substr(begin, pos - begin));
        ++taken;
    }
    out.append(columns - taken, ' ');
}

std::string trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t begin = text.find_first_not_of(blanks);
    // Text made up of blanks alone has no first character to keep and gives an empty string, which
    // later counts as no words at all.
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(blanks);
    return std::string(text.substr(begin, end - begin + 1));
}

// The entries of a built graph, in the order in which they will be taken from the back.
std::expected<std::vector<NodeId>, GraphError> collect_entries(const Graph& graph) {
    // For an event graph the order of its entry list is kept, and since entries are taken from the
    // back, the last one listed runs first. With no start event, or no metadata to recognise one,
    // the result is empty and the first step reports completion. That is not an error.
    if (const auto* events = std::get_if<gr::EventKind>(&graph.kind)) {
        std::vector<NodeId> entries;
        for (NodeId node : events->entries)
            if (type_name_of(graph, node) == event_on_start) entries.push_back(node);
        return entries;
    }
    // A function graph has one entry, and it is taken whatever its node type.
    if (const auto* function = std::get_if<gr::FunctionKind>(&graph.kind)) return std::vector<NodeId>{function->entry};
    return std::unexpected(GraphError(std::string(not_runnable_text)));
}

void drain(DebuggerState& s) {
    if (s.state.resources) drain_debug_messages(*s.state.resources);
}

void append_slot_lines(std::string& out, std::string_view what, const std::vector<core::Value>& values) {
    for (const core::Value& value : values) {
        out += report_indent;
        out += pin_indent;
        out += what;
        out += slot_text(value);
        out += '\n';
    }
}

}  // namespace

// ---- commands ----

std::span<const CommandInfo> debugger_commands() { return command_table; }

// No command takes arguments, so exactly one word is valid: "step 3" is refused with '3' named.
// The messages carry their own line end, and the caller prints them as they are.
std::expected<DebuggerCommand, CommandParseError> parse_debugger_command(std::span<const std::string> words) {
    if (words.empty()) return std::unexpected(CommandParseError{"error: a subcommand is required but one was not provided\n"});
    const std::string& first = words[0];
    // Tested before the table lookup, so "-h" is reported as an unexpected argument. A lone "-" is
    // too short for this test and ends as an unrecognized subcommand.
    if (first.size() > 1 && first.front() == '-')
        return std::unexpected(
            CommandParseError{fmt::format("error: unexpected argument '{}' found\n", support::text::echo(first))});
    const auto it = std::find_if(std::begin(command_table), std::end(command_table),
                                 [&](const CommandInfo& c) { return c.name == first || c.alias == first; });
    if (it == std::end(command_table))
        return std::unexpected(
            CommandParseError{fmt::format("error: unrecognized subcommand '{}'\n", support::text::echo(first))});
    if (words.size() > 1)
        return std::unexpected(
            CommandParseError{fmt::format("error: unexpected argument '{}' found\n", support::text::echo(words[1]))});
    return it->command;
}

// Splits in the manner of a POSIX shell. Quotes group text but do not end a word, so a"b c"d is
// the single word ab cd. Nothing is expanded; variables and patterns stay plain text.
std::expected<std::vector<std::string>, std::string> split_words(std::string_view line) {
    enum class Quote : std::uint8_t { None, Single, Double };
    std::vector<std::string> words;
    std::string word;
    // Kept apart from whether the word has text, so that "" yields one empty word while a run of
    // blanks yields none.
    bool in_word = false;
    Quote quote = Quote::None;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        switch (quote) {
            case Quote::Single:
                // Inside single quotes a backslash is an ordinary character; the next single quote
                // is the one thing that ends the section.
                if (c == '\'')
                    quote = Quote::None;
                else
                    word += c;
                break;
            case Quote::Double:
                if (c == '"') {
                    quote = Quote::None;
                } else if (c == '\\') {
                    if (i + 1 == line.size()) return std::unexpected(std::string("missing closing quote"));
                    const char next = line[i + 1];
                    // Within double quotes the backslash disappears only before these four
                    // characters and before a line end. The second one is consumed here, so an
                    // escaped quote cannot close the section.
                    if (next == '"' || next == '\\' || next == '$' || next == '`') {
                        word += next;
                        ++i;
                    } else if (next == '\n') {
                        ++i;
                    } else {
                        // Before any other character the backslash stays, and the next round adds
                        // that character: "\d" keeps both.
                        word += c;
                    }
                } else {
                    word += c;
                }
                break;
            case Quote::None:
                if (c == ' ' || c == '\t' || c == '\n') {
                    if (in_word) words.push_back(std::move(word));
                    // A string that was moved from has unspecified content, so it is cleared
                    // before the next word is collected.
                    word.clear();
                    in_word = false;
                } else if (c == '\\') {
                    if (i + 1 == line.size()) return std::unexpected(std::string("missing closing quote"));
                    if (line[i + 1] != '\n') word += line[i + 1];
                    ++i;
                    in_word = true;
                } else if (c == '\'') {
                    quote = Quote::Single;
                    in_word = true;
                } else if (c == '"') {
                    quote = Quote::Double;
                    in_word = true;
                } else {
                    word += c;
                    in_word = true;
                }
                break;
        }
    }
    // The text ended inside a quoted section, so the words found so far are dropped and only the
    // error is returned.
    if (quote != Quote::None) return std::unexpected(std::string("missing closing quote"));
    // The last word has no blank after it to complete it, so it is added here.
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Two passes: the first builds the labels and finds the widest, the second pads to it. The widest
// is "backtrace, bt" with 13 characters, so "step, s" gets six blanks before its dash.
std::string help_text() {
    std::vector<std::string> names;
    std::size_t width = 0;
    for (const CommandInfo& c : command_table) {
        names.push_back(fmt::format("{}, {}", c.name, c.alias));
        width = std::max(width, names.back().size());
    }
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += fmt::format("{:<{}} - {}\n", names[i], width, command_table[i].help);
    return out;
}

// ---- the loaded project ----

boost::asio::awaitable<std::expected<DebuggerState, GraphError>> debugger_setup(
    std::string project_link, SharedPluginSet plugins) {
    auto fetched = co_await exec_graph_connector::hub::hub_load_project(project_link);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    auto registry = exec_graph_connector::nodes::new_agent_registry();
    {
        // The lock on the shared plugins is held for this block alone, while they initialise
        // against the registry. It is released before the project is loaded and built.
        auto set = co_await plugins->lock();
        co_await init_plugins(*set, registry);
    }
    // Comes after the plugins have been given the registry, because the project is loaded against
    // what the registry then holds.
    auto loaded = exec_graph_connector::agent::load_project(*fetched, registry, project::active_graph_name(*fetched));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // A macro definition is refused before its build: its boundary nodes have no build.
    if (gr::graph_is_macro(loaded->builder)) co_return std::unexpected(GraphError(std::string(not_runnable_text)));
    std::shared_ptr<GraphResources> resources = GraphResources::make();
    auto built = co_await gr::build_graph(std::move(loaded->builder), resources, 0);
    if (!built) co_return std::unexpected(std::move(built.error()));
    // The graph lives on the heap, so its address stays the same when the DebuggerState around it
    // is moved into the session.
    auto graph = std::make_unique<Graph>(std::move(*built));
    // A graph of a kind that cannot be run is refused here, before any run state is made for it.
    auto entries = collect_entries(*graph);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    GraphState state = GraphState::for_graph(*graph);
    DebuggerState debugger{std::move(project_link), std::move(*entries), std::move(graph), std::move(state),
                           std::move(plugins)};
    co_return std::move(debugger);
}

namespace {

// A node id as the editor and the built-in macros generate them: 8-4-4-4-12 hexadecimal digits.
bool is_generated_id(std::string_view text) {
    // 32 hexadecimal digits and 4 hyphens make 36 characters. The hyphens then fall at indexes 8,
    // 13, 18 and 23, and letters of either case are accepted.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

}  // namespace

// Splits a nested name at "::" and joins the pieces with an arrow-like mark. A generated id after
// the first piece is cut to its first 8 digits: with an id that starts 1234abcd-, main::<id> is
// shown as main › 1234abcd. The first piece is shown in full even if it is an id.
std::string shown_node_name(std::string_view name) {
    constexpr std::string_view separator = "::";
    std::string out;
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const std::size_t end = name.find(separator, start);
        std::string_view piece = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!first) {
            out += " \u203a ";
            if (is_generated_id(piece)) piece = piece.substr(0, 8);
        }
        out += piece;
        // The last piece has no separator after it, and this is the way out of the loop. A name
        // that ends in "::" gives an empty last piece and stops here too.
        if (end == std::string_view::npos) return out;
        start = end + separator.size();
    }
}

// Name and type fall back to the placeholder separately, so a node with just one of them known
// still shows that one.
std::string node_label(const Graph& graph, NodeId node) {
    const auto name = name_of(graph, node);
    return fmt::format("{} {}", name ? shown_node_name(*name) : std::string(unknown_name),
                       type_name_of(graph, node).value_or(unknown_name));
}

std::string debugger_position(const DebuggerState& s) {
    std::string_view name;
    std::string_view type;
    if (!s.state.stack.empty()) {
        const NodeId top = s.state.stack.back().target;
        const auto found_name = name_of(*s.graph, top);
        const auto found_type = type_name_of(*s.graph, top);
        // The prompt shows both or neither. With an empty stack or a missing name the columns stay
        // blank, but the prompt is always 16 characters wide: 4, a blank, 10, a blank.
        if (found_name && found_type) {
            name = *found_name;
            type = *found_type;
        }
    }
    std::string out;
    append_column(out, name, 4);
    out += ' ';
    append_column(out, type, 10);
    out += ' ';
    return out;
}

// Prints nothing when no node is pending, so callers need not check first.
void report_unfinished_nodes(const DebuggerState& s, std::FILE* out) {
    if (s.state.pending.empty()) return;
    std::string text(unfinished_text);
    for (std::size_t i = 0; i < s.state.pending.size(); ++i) {
        if (i != 0) text += ", ";
        text += node_label(*s.graph, s.state.pending[i].node);
    }
    write(out, text + "\n");
}

// With an empty stack this only starts the next entry and returns; the step after that is the
// first to run something. With a stack in place it advances the runner by one step and reports
// what happened.
std::expected<void, GraphError> debugger_step(DebuggerState& s, std::FILE* out) {
    using Kind = gr::StepOutcome::Kind;
    if (s.state.stack.empty()) {
        // Nothing is running and nothing is queued. Repeating the command prints the same text
        // again and changes nothing.
        if (s.pending_entries.empty()) {
            report_unfinished_nodes(s, out);
            write(out, fmt::format("{}\n", completed_text));
            return {};
        }
        const NodeId entry = s.pending_entries.back();
        // Removed before the start is tried, so an entry that fails to start is not tried again by
        // the next command.
        s.pending_entries.pop_back();
        auto started = gr::Runner::start(*s.graph, s.state, entry, {});
        if (!started) return std::unexpected(std::move(started.error()));
        drain(s);
        return {};
    }

    gr::StepOutcome outcome = gr::Runner::step(*s.graph, s.state);
    std::string report;
    if (outcome.kind == Kind::Finished) {
        report = fmt::format("{}branch execution completed\n", report_indent);
    } else {
        // Each outcome but Finished concerns a node, so the report opens with its label and the
        // inputs it had; the switch below adds how it ended.
        report = fmt::format("{}{}\n", report_indent, node_label(*s.graph, outcome.node));
        append_slot_lines(report, "input: ", outcome.values);
    }
    // Worked out before the switch, because the NodeError case prints the text of this error.
    std::optional<GraphError> failure = gr::outcome_to_error(outcome);
    switch (outcome.kind) {
        case Kind::Finished: break;
        case Kind::InputPending:
        case Kind::InputError: report += fmt::format("{}{}input: (not ready)\n", report_indent, pin_indent); break;
        case Kind::Executed:
            report += fmt::format("{}has finished execution\n", report_indent);
            append_slot_lines(report, "output: ", outcome.outputs);
            break;
        case Kind::AsyncStarted: report += fmt::format("{}has started async execution\n", report_indent); break;
        case Kind::NodeError:
            report += fmt::format("{}has finished with error: {}\n", report_indent, failure->report());
            break;
        case Kind::AlreadyRunning: report += fmt::format("{}is already running\n", report_indent); break;
    }
    write(out, report);
    // The report has already been written, so the user sees the node and its inputs first;
    // handle_line then prints the error itself.
    if (failure) return std::unexpected(std::move(*failure));

    // Flushed before the drain, so that the step report is out before the messages that the step
    // left in the debug log.
    std::fflush(out);
    drain(s);
    if (s.state.stack.empty()) {
        std::vector<core::Value> returned = std::move(s.state.returned);
        // Moving leaves the vector in an unspecified state, so it is cleared to keep these values
        // from appearing again under the next entry.
        s.state.returned.clear();
        print_returned_values(returned, out);
        // With entries still queued the report waits; it is given once the last of them has
        // emptied the stack.
        if (s.pending_entries.empty()) report_unfinished_nodes(s, out);
    }
    return {};
}

// First finishes a run that stepping has begun, then calls the remaining entries one after
// another. An error ends the command at once, and entries not yet taken stay queued for a later
// one.
std::expected<void, GraphError> debugger_continue(DebuggerState& s, std::FILE* out) {
    if (!s.state.stack.empty()) {
        auto returned = gr::Runner::call_function(*s.graph, s.state);
        if (!returned) return std::unexpected(std::move(returned.error()));
        print_returned_values(*returned, out);
        std::fflush(out);
        drain(s);
    } else if (s.pending_entries.empty()) {
        report_unfinished_nodes(s, out);
        write(out, fmt::format("{}\n", completed_text));
        return {};
    }
    while (!s.pending_entries.empty()) {
        const NodeId entry = s.pending_entries.back();
        // Taken off the list before the call, so a failing entry is not repeated by the next
        // continue.
        s.pending_entries.pop_back();
        auto returned = gr::Runner::call(*s.graph, s.state, entry, {});
        if (!returned) return std::unexpected(std::move(returned.error()));
        print_returned_values(*returned, out);
        std::fflush(out);
        drain(s);
    }
    // Reached only after all entries have run without an error, so nodes still pending at this
    // point are listed once for the whole run.
    report_unfinished_nodes(s, out);
    return {};
}

void debugger_backtrace(const DebuggerState& s, std::FILE* out) {
    std::string text;
    for (std::size_t i = 0; i < s.state.stack.size(); ++i) {
        const gr::StackEntry& entry = s.state.stack[i];
        // A frame entered without a numbered pin carries the marker value pure_pin, which would be
        // misleading if printed as a number.
        const std::string pin = entry.pin == gr::pure_pin ? std::string("n/a") : std::to_string(entry.pin);
        // Index 0 is the bottom of the stack. The highest index is the current frame, the one that
        // debugger_position shows in the prompt.
        text += fmt::format("{:>2} {} {}\n", i, node_label(*s.graph, entry.target), pin);
    }
    write(out, text);
}

// Numbers the values by position as Ret0, Ret1 and so on; an empty list prints nothing.
void print_returned_values(std::span<const core::Value> values, std::FILE* out) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
        text += fmt::format("Ret{}: {}\n", i, core::debug_text(values[i].ref()));
    write(out, text);
}

void drain_debug_messages(GraphResources& resources) {
    // The log need not exist among the resources, so its presence is checked before it is fetched.
    if (!resources.contains_resource(gr::resource_key<gr::DebugLog>())) return;
    std::deque<gr::DebugLogEntry> entries;
    {
        auto log = resources.resource<gr::DebugLog>();
        // Swapping with an empty queue takes all entries at once and leaves the log empty, so no
        // message is logged twice. The block ends the access to the resource before the slower
        // logging starts.
        entries.swap(log->entries);
    }
    for (const gr::DebugLogEntry& entry : entries) {
        const auto* message = std::get_if<gr::DebugLogMessage>(&entry.payload);
        if (message == nullptr) continue;  // telemetry: not a text
        support::log::info(log_target, "{}: {}", gr::to_string(entry.node), message->text);
    }
}

// ---- the prompt loop ----

boost::asio::awaitable<DebuggerSession::After> DebuggerSession::handle_line(std::string line, std::FILE* out) {
    // An empty line keeps the previous command, so after "s" the Enter key alone steps again. A
    // line of blanks is not empty: it replaces the stored command and is answered with the message
    // that a subcommand is required.
    if (!line.empty()) last_command_ = std::move(line);
    if (last_command_.empty()) co_return After::Prompt;

    auto words = split_words(trim(last_command_));
    if (!words) {
        write(out, fmt::format("{}\n", words.error()));
        co_return After::Prompt;
    }
    auto command = parse_debugger_command(*words);
    if (!command) {
        write(out, command.error().message);
        co_return After::Prompt;
    }

    std::optional<GraphError> failure;
    if (*command == DebuggerCommand::Restart) {
        // Link and plugins are copied, not moved, because the current state must stay complete in
        // case the new setup fails. It is replaced only when a fresh one is ready, so a failed
        // restart leaves the session where it was.
        std::string link = state_.project_link;
        SharedPluginSet plugins = state_.plugins;
        auto fresh = co_await debugger_setup(std::move(link), std::move(plugins));
        if (fresh)
            state_ = std::move(*fresh);
        else
            failure = std::move(fresh.error());
    } else {
        // Starts out as success, so commands that cannot fail, such as help and backtrace, need
        // not set it.
        std::expected<void, GraphError> result;
        switch (*command) {
            case DebuggerCommand::Help: write(out, help_text()); break;
            case DebuggerCommand::Continue: result = debugger_continue(state_, out); break;
            case DebuggerCommand::Backtrace: debugger_backtrace(state_, out); break;
            case DebuggerCommand::Step: result = debugger_step(state_, out); break;
            case DebuggerCommand::Exit: co_return After::Exit;
            // Handled above; listed so that the switch names each command.
            case DebuggerCommand::Restart: break;
        }
        if (!result) failure = std::move(result.error());
    }
    // A failing graph does not end the session: the message is printed and the prompt comes back,
    // so the stack can still be inspected.
    if (failure) write(out, fmt::format("{}\n", failure->message()));
    co_return After::Prompt;
}

// Errors before the loop, from the editor or the setup, end the command with a failure. Once the
// session runs, it ends by a signal, an editor error or the exit command.
boost::asio::awaitable<support::Result<void>> dbg_command(std::string project_link, PluginSet plugins) {
    auto editor = LineEditor::create();
    if (!editor) co_return support::fail(std::move(editor.error()));
    SharedPluginSet shared = share_plugin_set(std::move(plugins));
    // Must be worked out here, because the link is moved into the setup on the next line and the
    // error text may need the file.
    std::optional<std::string> file = local_file(project_link);
    auto state = co_await debugger_setup(std::move(project_link), std::move(shared));
    if (!state) co_return support::fail(build_error_text(state.error(), file));

    DebuggerSession session(std::move(*state));
    for (;;) {
        ReadLine read = editor->read_line(session.position());
        // A signal at the prompt is a normal way to leave, so the command returns success.
        if (const auto* signal = std::get_if<LineSignal>(&read)) {
            write(stdout, fmt::format("received {}, exitting...\n", line_signal_name(*signal)));
            std::fflush(stdout);
            co_return support::Result<void>{};
        }
        if (auto* error = std::get_if<support::Error>(&read))
            co_return support::fail(fmt::format("the debugger's line editor failed: {}", error->message()));
        std::string line = std::move(std::get<std::string>(read));
        const DebuggerSession::After after = co_await session.handle_line(std::move(line), stdout);
        std::fflush(stdout);
        if (after == DebuggerSession::After::Exit) {
            support::log::flush();
            std::fflush(stdout);
            std::fflush(stderr);
            // Ends the process without running static destructors, exit handlers or the flushing
            // of open streams. That is why the log and both standard streams are flushed just
            // before; output added after those lines could be lost.
            std::_Exit(0);
        }
    }
}

}  // namespace vantorel_agent::dbg
