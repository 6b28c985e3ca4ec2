// The debugger apart from its terminal: word splitting and command parsing, the help table,
// and the operations on small graphs loaded from files (entries, step reports, backtrace,
// position text, continue, returned values, the node log, restart and the line handling).

#include <stdio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "exec-graph-bin/dbg.hpp"
#include "exec-graph-bin/line_editor.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "support/log.hpp"
#include "support/tests/scratch_directory.hpp"

namespace vantorel_agent::dbg {
namespace {

using Words = std::vector<std::string>;

// ---- words and commands ----

TEST(DbgWords, SplitLikeAShell) {
    struct Case {
        std::string line;
        Words words;
    };
    // Quoting does not end a word: pieces that touch are joined, so 'it''s' gives its and "a b"c
    // gives a bc. A pair of quotes standing alone still makes a word, an empty one, while after x
    // it adds nothing. Inside double quotes a backslash escapes a quote or a backslash but stays
    // in front of n; inside single quotes it is an ordinary character.
    const std::vector<Case> cases{
        {"", {}},
        {"   ", {}},
        {"s", {"s"}},
        {"  bt   x\ty ", {"bt", "x", "y"}},
        {"'a b' c", {"a b", "c"}},
        {"\"a b\"c", {"a bc"}},
        {"a\\ b", {"a b"}},
        {"''", {""}},
        {"'it''s'", {"its"}},
        {"\"say \\\"hi\\\" \\\\ \\n\"", {"say \"hi\" \\ \\n"}},
        {"'\\'", {"\\"}},
        {"x\"\"", {"x"}},
    };
    for (const Case& c : cases) {
        auto got = split_words(c.line);
        // The check has to stop the test here, because the next line dereferences the result and
        // an expected without a value must not be dereferenced.
        ASSERT_TRUE(got) << c.line;
        EXPECT_EQ(*got, c.words) << c.line;
    }
    // Running out of input inside a word fails the whole line, even when earlier words were
    // complete, as with s 'a b. The fourth case ends in an escaped quote, which does not close the
    // string, and the fifth in a backslash with nothing after it; both give the same message as a
    // plain unclosed quote.
    for (const char* unclosed : {"'s", "\"s", "s 'a b", "\"\\\"", "s\\"}) {
        auto got = split_words(unclosed);
        ASSERT_FALSE(got) << unclosed;
        EXPECT_EQ(got.error(), "missing closing quote") << unclosed;
    }
}

TEST(DbgCommands, NamesAndAliasesSelectTheirCommand) {
    struct Case {
        const char* word;
        DebuggerCommand command;
    };
    // Each command has exactly two spellings, and the short one is not always the first letter:
    // backtrace is bt, and exit is q.
    const Case cases[] = {
        {"help", DebuggerCommand::Help},       {"h", DebuggerCommand::Help},
        {"restart", DebuggerCommand::Restart}, {"r", DebuggerCommand::Restart},
        {"continue", DebuggerCommand::Continue}, {"c", DebuggerCommand::Continue},
        {"backtrace", DebuggerCommand::Backtrace}, {"bt", DebuggerCommand::Backtrace},
        {"step", DebuggerCommand::Step},       {"s", DebuggerCommand::Step},
        {"exit", DebuggerCommand::Exit},       {"q", DebuggerCommand::Exit},
    };
    for (const Case& c : cases) {
        const Words words{c.word};
        auto got = parse_debugger_command(words);
        ASSERT_TRUE(got) << c.word;
        EXPECT_EQ(*got, c.command) << c.word;
    }
}

TEST(DbgCommands, WordsThatAreNoCommandGiveTheParsersMessage) {
    struct Case {
        Words words;
        std::string message;
    };
    const std::vector<Case> cases{
        {{}, "error: a subcommand is required but one was not provided\n"},
        {{"stepp"}, "error: unrecognized subcommand 'stepp'\n"},
        {{"S"}, "error: unrecognized subcommand 'S'\n"},
        {{"s", "2"}, "error: unexpected argument '2' found\n"},
        {{"bt", "--help"}, "error: unexpected argument '--help' found\n"},
        {{"--help"}, "error: unexpected argument '--help' found\n"},
        {{"-V"}, "error: unexpected argument '-V' found\n"},
        {{"version"}, "error: unrecognized subcommand 'version'\n"},
        {{"\x1b[2J"}, "error: unrecognized subcommand '\\u{1b}[2J'\n"},
    };
    for (const Case& c : cases) {
        auto got = parse_debugger_command(c.words);
        ASSERT_FALSE(got) << c.message;
        EXPECT_EQ(got.error().message, c.message);
    }
}

TEST(DbgCommands, HelpListsEveryCommandInOneAlignedTable) {
    // The whole text is compared, so the alignment is part of the contract. The widest name is
    // "backtrace, bt" with 13 characters, and the dash follows one blank after that column; a
    // longer command name would move every row.
    EXPECT_EQ(help_text(),
              "help, h       - print this help\n"
              "restart, r    - restart the project\n"
              "continue, c   - continue execution\n"
              "backtrace, bt - print backtrace\n"
              "step, s       - step into input or node impl\n"
              "exit, q       - exit the debugger\n");
}

TEST(DbgPrompt, ClockTextHasTheFixedForm) {
    const std::string text = prompt_clock_text();
    // The length is 10 for the date, 8 for the time, 2 for the half of the day and 2 blanks, 22 in
    // all. The test must stop if it differs, since the fixed indexes below reach into the text and
    // substr throws when it starts past the end.
    ASSERT_EQ(text.size(), 22u) << text;  // 12/16/2026 01:08:10 PM
    for (std::size_t i : {2u, 5u}) EXPECT_EQ(text[i], '/') << text;
    for (std::size_t i : {13u, 16u}) EXPECT_EQ(text[i], ':') << text;
    EXPECT_TRUE(text.ends_with(" AM") || text.ends_with(" PM")) << text;
    // The hour stands in columns 11 and 12. On a twelve-hour clock midnight and noon both read 12,
    // so 0 and 13 are wrong; atoi also gives 0 for text that is no number, which the lower bound
    // catches.
    const int hour = std::atoi(text.substr(11, 2).c_str());
    EXPECT_GE(hour, 1);
    EXPECT_LE(hour, 12);
    EXPECT_EQ(line_signal_name(LineSignal::CtrlC), "CtrlC");
    EXPECT_EQ(line_signal_name(LineSignal::CtrlD), "CtrlD");
}

// ---- graphs ----

struct Pin {
    std::string label;
    std::string type;
    std::string value;  // JSON, empty: none
};

// Builds the pins of one side of a node as JSON objects separated by commas. The ids come from the
// position in the list, so {flow_in, Value} on side "in" becomes in-0 and in-1, the same ids that
// Doc::link writes. Texts are pasted in without escaping: labels and types must hold no quotes,
// and a string value must bring its own, as in R"("one")".
std::string pins(const char* side, const std::vector<Pin>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ",";
        out += R"({"id":")" + std::string(side) + "-" + std::to_string(i) + R"(","label":")" + list[i].label +
               R"(","valueType":")" + list[i].type + "\"";
        // Without a value the key is left out altogether; a bare "value": with nothing after it
        // would make the whole document invalid JSON.
        if (!list[i].value.empty()) out += R"(,"value":)" + list[i].value;
        out += "}";
    }
    return out;
}

class Doc {
public:
    // Inputs and outputs are numbered separately from 0. Returning the object itself lets a graph
    // be written as one chain of calls.
    Doc& node(const std::string& id, const std::string& type, const std::vector<Pin>& inputs,
              const std::vector<Pin>& outputs) {
        ops_.push_back(R"({"NodeAdd":{"id":")" + id + R"(","type":")" + type + R"(","position":[0,0],"inputs":[)" +
                       pins("in", inputs) + R"(],"outputs":[)" + pins("out", outputs) + "]}}");
        return *this;
    }
    // The two numbers are positions in the pin lists given to node(): link("add", 0, "ret", 1)
    // joins out-0 of add to in-1 of ret. Nothing here checks that the nodes or pins exist, so a
    // wrong number shows up no earlier than when the graph is loaded.
    Doc& link(const std::string& source, int out, const std::string& target, int in) {
        ops_.push_back(R"({"ConnectionAdd":{"source":")" + source + R"(","sourceHandle":"out-)" +
                       std::to_string(out) + R"(","target":")" + target + R"(","targetHandle":"in-)" +
                       std::to_string(in) + "\"}}");
        return *this;
    }
    // Joins the operations with a comma before each one but the first. It changes nothing, so a
    // document can be written out more than once or extended afterwards.
    [[nodiscard]] std::string text() const {
        std::string out = R"({"vantorelVersion":"0.6.0","operations":[)";
        for (std::size_t i = 0; i < ops_.size(); ++i) out += (i ? "," : "") + ops_[i];
        return out + "]}";
    }

private:
    // Complete JSON objects in the order of the calls. The order matters to the tests with several
    // starts, because the debugger takes the start that was added last first.
    std::vector<std::string> ops_;
};

// In the graphs below the flow pin comes first in its list, so control enters at in-0 and data
// inputs begin at in-1.
const Pin flow_in{"in", "flow", ""};
const Pin flow_out{"out", "flow", ""};

// f() = 2 + 3, the sum from a data node: entry -> return(add).
Doc adding_function() {
    Doc d;
    d.node("entry", "function/entry", {}, {flow_out});
    // The adder has no flow pins, so no flow connection leads to it. It runs because the return
    // asks for the value of its in-1, which lets the tests see a node being pushed for its result.
    d.node("add", "math/integer/add", {{"A", "i64", "2"}, {"B", "i64", "3"}}, {{"Result", "i64", ""}});
    d.node("ret", "function/return", {flow_in, {"Value", "i64", ""}}, {});
    d.link("entry", 0, "ret", 0).link("add", 0, "ret", 1);
    return d;
}

// Two starts, each logging its own text.
Doc two_starts() {
    Doc d;
    // Keep this start before the other one: the tests expect log2 to run before log1, which
    // follows from the order of these calls.
    d.node("first", "event/on_start", {}, {flow_out});
    d.node("log1", "debug/log", {flow_in, {"message", "string", R"("one")"}}, {flow_out});
    d.node("second", "event/on_start", {}, {flow_out});
    d.node("log2", "debug/log", {flow_in, {"message", "string", R"("two")"}}, {flow_out});
    d.link("first", 0, "log1", 0).link("second", 0, "log2", 0);
    return d;
}

class Files {
public:
    Files() = default;
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;
    // Writes the text under the name and returns the full path. An existing file is replaced,
    // which the session test uses to break a graph that was already loaded. The stream is a
    // temporary, so it is closed by the end of that statement and the file can be read as soon as
    // the path is returned.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

private:
    support::testing::ScratchDirectory scratch_{"vantorel-dbg"};
    // Initialised from scratch_, so it has to stay declared after it; members are initialised in
    // the order of their declaration.
    std::string dir_ = scratch_.path().string();
};

template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>* out) {
    // The value leaves through the pointer, so the spawned coroutine returns nothing and its
    // completion handler gets just an exception pointer. Filling an optional with emplace also
    // spares T a default constructor. The target must live until the coroutine has ended.
    T value = co_await std::move(task);
    out->emplace(std::move(value));
}

// Runs a coroutine to its end on the calling thread and returns its value. The context is private
// to the call, and run() returns once it has no more work. An exception inside the coroutine is
// carried out by the completion handler and thrown again here, so it fails the test that made the
// call. The task has to finish with the work on this context alone, because the result is then
// read without a check.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, store(std::move(task), &result), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// Loads a graph as the command would. The default plugin set is the same base that adding_plugin
// extends, here without the adder.
std::expected<DebuggerState, GraphError> setup(const std::string& path, PluginSet plugins = new_random_id()) {
    return run_sync(debugger_setup(path, share_plugin_set(std::move(plugins))));
}

// What the operations printed, piece by piece.
class Screen {
public:
    // The memory stream keeps the addresses of both members and updates them when it is flushed or
    // closed, so what was printed can be read without a file on disk.
    Screen() : file_(open_memstream(&buffer_, &size_)) {}
    ~Screen() {
        // Closing comes first: it may still write to the buffer and update the pointer. After that
        // the buffer belongs to the caller and has to be released with free.
        std::fclose(file_);
        std::free(buffer_);
    }
    // A copy would leave the stream writing through the addresses of the first object's members,
    // and both objects would free the same buffer.
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    [[nodiscard]] std::FILE* file() const { return file_; }
    // The text written since the last call.
    std::string take() {
        // Until the flush, buffer_ and size_ may lag behind what was printed. The buffer can also
        // move while it grows, so the place reached is kept as an offset and not as a pointer.
        // After "Ret0: 5\n" taken_ goes from 0 to 8, and the next call starts at byte 8; with
        // nothing new it returns an empty text.
        std::fflush(file_);
        std::string text(buffer_ + taken_, size_ - taken_);
        taken_ = size_;
        return text;
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::size_t taken_ = 0;
    // Declared last, so the members whose addresses it receives are already initialised when the
    // stream is opened.
    std::FILE* file_;
};

// The text without its colour codes.
std::string plain(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops everything from the escape to the next m. The index is left on that m and the
        // loop's own increment steps past it, so "\x1b[32mINFO\x1b[0m" gives INFO. This fits
        // colour codes alone: a sequence ending in another letter would swallow text up to the
        // next m. With no m left, the rest of the text is dropped.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i = text.find('m', i);
            if (i == std::string_view::npos) break;
            continue;
        }
        out += text[i];
    }
    return out;
}

class LogCapture {
public:
    LogCapture() {
        // The writer belongs to the whole process and holds a pointer to this object, hence no
        // copies and no two captures at a time: the second would take the lines from the first.
        // Each line is stored as a string of its own, so it stays valid after the call.
        support::log::set_writer([this](support::log::Level, std::string_view line) { lines.emplace_back(line); });
    }
    // Takes the writer out again, so that later log lines do not reach a destroyed object.
    ~LogCapture() { support::log::set_writer({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // The messages after the target, in order.
    [[nodiscard]] std::vector<std::string> messages() const {
        constexpr std::string_view marker = "vantorel_agent::dbg::agent: ";
        std::vector<std::string> out;
        for (const std::string& coloured : lines) {
            // Colours go before the search, as a code inside the marker would hide it. Lines
            // without the marker are skipped, so logging from other places does not disturb the
            // counts in the tests.
            const std::string line = plain(coloured);
            const std::size_t at = line.find(marker);
            if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }
    std::vector<std::string> lines;
};

// Reports are indented by 18 blanks, two more than the 16 columns of the position text; pins stand
// four further in, at 22.
const std::string indent(18, ' ');
const std::string pin_indent = indent + "    ";

TEST(DbgSetup, GraphsThatCannotRunUnderTheDebuggerFailTheSetup) {
    Files files;
    Doc macro;
    macro.node("in", "macro/entry", {}, {flow_out});
    macro.node("out", "macro/exit", {flow_in}, {});
    macro.link("in", 0, "out", 0);
    struct Case {
        std::string path;
        std::string message;
    };
    // The file graph.txt holds a graph that loads well under the other extension, so its name
    // alone is what makes the setup fail.
    const std::vector<Case> cases{
        {files.write("macro.json", macro.text()), "can only execute event or function graphs"},
        {files.write("broken.json", "{"), ""},
        {files.write("unknown.json", Doc().node("n", "no/such/node", {}, {}).text()), "no/such/node"},
        {files.write("graph.txt", two_starts().text()), "invalid extension"},
    };
    for (const Case& c : cases) {
        auto state = setup(c.path);
        ASSERT_FALSE(state) << c.path;
        // The text is searched for and not compared, because the report may wrap the cause in
        // further context.
        EXPECT_NE(state.error().report().find(c.message), std::string::npos) << state.error().report();
    }
}

// A plugin whose node type "plugin/add" adds two integers (the built-in adder under another
// name); it counts its loads.
class AddingPlugin final : public Plugin {
public:
    support::Result<void> init(const exec_graph_runner::registry::RegistryHandle& registry) override {
        // The write access is kept in this variable for both the lookup and the registration
        // below.
        auto view = registry->write();
        if (!view) return support::fail("poisoned");
        // The definition is taken from the registry being filled, so the built-in nodes must
        // already be in it when plugins are initialised.
        const exec_graph_runner::registry::NodeEntry* add = (**view).node_entry("math/integer/add");
        auto added = (**view).try_register_node_value("plugin/add", add->definition);
        if (!added) return support::fail(added.error());
        return {};
    }
};

// The counter is shared with the factory, which holds its own reference, so it can be read by the
// test and still be valid for as long as the plugin set lives.
PluginSet adding_plugin(std::shared_ptr<int> loads) {
    std::vector<PluginEntry> entries;
    entries.push_back(new_plugin_entry("adder", [loads](const PluginContext&) -> PluginLoad {
        // Counted when the factory is called, outside the coroutine, so a load is counted even if
        // its coroutine were never resumed.
        ++*loads;
        // The inner lambda is a temporary that is gone once this statement ends, while its
        // coroutine may run later. It therefore captures nothing; using loads inside it would read
        // a destroyed closure.
        return []() -> PluginLoad { co_return std::make_unique<AddingPlugin>(); }();
    }));
    return append_resources(new_random_id(), std::move(entries));
}

TEST(DbgSetup, ThePluginsAreInitialisedIntoTheDebuggersRegistryAndLoadedOnce) {
    Files files;
    Doc doc;
    doc.node("entry", "function/entry", {}, {flow_out});
    doc.node("add", "plugin/add", {{"A", "i64", "2"}, {"B", "i64", "40"}}, {{"Result", "i64", ""}});
    doc.node("ret", "function/return", {flow_in, {"Value", "i64", ""}}, {});
    doc.link("entry", 0, "ret", 0).link("add", 0, "ret", 1);
    const std::string path = files.write("f.json", doc.text());

    // One counter for the first setup and the restart together, so the 1 expected at the end
    // covers both.
    auto loads = std::make_shared<int>(0);
    auto plugins = share_plugin_set(adding_plugin(loads));
    auto state = run_sync(debugger_setup(path, plugins));
    ASSERT_TRUE(state) << state.error().report();
    Screen screen;
    ASSERT_TRUE(debugger_continue(*state, screen.file()));
    EXPECT_EQ(screen.take(), "Ret0: 42\n");

    // a restart builds a fresh registry: the plugins are initialised into it, not loaded again
    DebuggerSession session(std::move(*state));
    // No plugins are passed in here, so the restart has to use the ones held by the state.
    run_sync(session.handle_line("r", screen.file()));
    EXPECT_EQ(screen.take(), "");
    // The run before had used up its entry; one pending entry again shows that the state was
    // replaced.
    EXPECT_EQ(session.state().pending_entries.size(), 1u);
    EXPECT_EQ(*loads, 1);

    // without the plugin the node type is unknown
    auto bare = setup(path);
    ASSERT_FALSE(bare);
    EXPECT_NE(bare.error().report().find("plugin/add"), std::string::npos) << bare.error().report();
}

TEST(DbgStep, AnEventGraphStartsItsLastStartFirstAndLogsWhatItsNodesLog) {
    Files files;
    auto state = setup(files.write("starts.json", two_starts().text()));
    ASSERT_TRUE(state) << state.error().report();
    // Entries are taken from the end of this list, so the start added last, second, runs first.
    ASSERT_EQ(state->pending_entries.size(), 2u);
    EXPECT_EQ(debugger_position(*state), std::string(16, ' '));

    Screen screen;
    LogCapture log;
    // starting an entry prints nothing; the prompt shows where it stands
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    EXPECT_EQ(screen.take(), "");
    // Sixteen columns: the name in 4, a blank, the type padded to 10 and a last blank.
    EXPECT_EQ(debugger_position(*state), "log2 debug/log  ");
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    EXPECT_EQ(screen.take(), indent + "log2 debug/log\n" + pin_indent + "input: Some(\"two\")\n" + indent +
                                 "has finished execution\n");
    ASSERT_EQ(log.messages().size(), 1u);
    // The message begins with the node's id, which this test does not fix, so just the end is
    // compared.
    EXPECT_TRUE(log.messages()[0].ends_with(": \"two\"")) << log.messages()[0];
    EXPECT_EQ(debugger_position(*state), std::string(16, ' '));
    // the stack is empty: the next step starts the other entry, then continue runs it out
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    EXPECT_EQ(debugger_position(*state), "log1 debug/log  ");
    ASSERT_TRUE(debugger_continue(*state, screen.file()));
    EXPECT_EQ(screen.take(), "") << "an event run returns nothing, and this continue finished the last entry";
    EXPECT_EQ(log.messages().size(), 2u);
    EXPECT_TRUE(log.messages()[1].ends_with(": \"one\"")) << log.messages()[1];
    // completed: step and continue only say so
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    ASSERT_TRUE(debugger_continue(*state, screen.file()));
    // Both calls succeed and print the same line: having nothing left to run is not an error.
    EXPECT_EQ(screen.take(), std::string(completed_text) + "\n" + std::string(completed_text) + "\n");
    EXPECT_EQ(completed_text, "execution completed, press `r` to restart");
}

TEST(DbgStep, StepsThroughAFunctionShowingInputsOutputsAndReturnedValues) {
    Files files;
    auto state = setup(files.write("f.json", adding_function().text()));
    ASSERT_TRUE(state) << state.error().report();
    ASSERT_EQ(state->pending_entries.size(), 1u);
    Screen screen;
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    EXPECT_EQ(debugger_position(*state), "ret  function/r ");

    // the return needs its value: the data node is pushed
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    // This step does not finish the return: its input has no value yet, so the step reports that
    // and puts the adder on top of the stack. The return is stepped again once the sum is there.
    EXPECT_EQ(screen.take(), indent + "ret function/return\n" + pin_indent + "input: (not ready)\n");
    EXPECT_EQ(debugger_position(*state), "add  math/integ ");

    // A screen of its own keeps the stack listing apart from the step reports.
    Screen trace;
    debugger_backtrace(*state, trace.file());
    // The bottom of the stack comes first, so the node to be stepped next is the last row. The
    // last column is 0 for the node reached by flow and n/a for the one reached for its value.
    EXPECT_EQ(trace.take(), " 0 ret function/return 0\n 1 add math/integer/add n/a\n");

    ASSERT_TRUE(debugger_step(*state, screen.file()));
    EXPECT_EQ(screen.take(), indent + "add math/integer/add\n" + pin_indent + "input: Some(2)\n" + pin_indent +
                                 "input: Some(3)\n" + indent + "has finished execution\n" + pin_indent +
                                 "output: Some(5)\n");
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    // The second visit finds the 5 left by the adder. Finishing this node ends the run, so the
    // returned value follows the report in the same step.
    EXPECT_EQ(screen.take(), indent + "ret function/return\n" + pin_indent + "input: Some(5)\n" + indent +
                                 "has finished execution\nRet0: 5\n");
    EXPECT_TRUE(state->state.returned.empty()) << "the returned values are taken out";
    debugger_backtrace(*state, trace.file());
    EXPECT_EQ(trace.take(), "") << "an empty stack prints nothing";
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    EXPECT_EQ(screen.take(), std::string(completed_text) + "\n");
}

TEST(DbgContinue, RunsTheCurrentRunOrTheNextEntryToItsEndAndPrintsWhatItReturned) {
    Files files;
    const std::string path = files.write("f.json", adding_function().text());
    Screen screen;
    {
        // from the start
        auto state = setup(path);
        ASSERT_TRUE(state);
        ASSERT_TRUE(debugger_continue(*state, screen.file()));
        EXPECT_EQ(screen.take(), "Ret0: 5\n");
        EXPECT_TRUE(state->pending_entries.empty());
        ASSERT_TRUE(debugger_continue(*state, screen.file()));
        EXPECT_EQ(screen.take(), std::string(completed_text) + "\n");
    }
    {
        // from the middle of the run
        auto state = setup(path);
        ASSERT_TRUE(state);
        ASSERT_TRUE(debugger_step(*state, screen.file()));
        ASSERT_TRUE(debugger_step(*state, screen.file()));
        // Throws away the reports of the two steps, so the next comparison sees what continue
        // prints and nothing else.
        screen.take();
        ASSERT_TRUE(debugger_continue(*state, screen.file()));
        EXPECT_EQ(screen.take(), "Ret0: 5\n");
        EXPECT_TRUE(state->state.stack.empty());
    }
}

// A delay that starts and, with nobody running asynchronous work, never finishes: the
// debugger says so instead of reporting a complete run alone.
TEST(DbgContinue, AsynchronousNodesLeftRunningAreReported) {
    Doc d;
    d.node("s", "event/on_start", {}, {flow_out});
    d.node("wait", "time/delay", {flow_in, {"Delay", "f64", "1.5"}}, {flow_out});
    d.node("log", "debug/log", {flow_in, {"message", "string", R"("done")"}}, {flow_out});
    d.link("s", 0, "wait", 0).link("wait", 0, "log", 0);
    Files files;
    const std::string path = files.write("timer.json", d.text());
    // The line names the node still running by its label, the name followed by the type.
    const std::string unfinished = std::string(unfinished_text) + "wait time/delay\n";
    const std::string completed = std::string(completed_text) + "\n";
    Screen screen;
    {
        auto state = setup(path);
        ASSERT_TRUE(state) << state.error().report();
        ASSERT_TRUE(debugger_continue(*state, screen.file()));
        EXPECT_EQ(screen.take(), unfinished);
        ASSERT_TRUE(debugger_continue(*state, screen.file()));
        // The entry is used up, yet the delay still runs, so both lines appear: first what is
        // unfinished, then that there is nothing more to step.
        EXPECT_EQ(screen.take(), unfinished + completed);
    }
    {
        auto state = setup(path);
        ASSERT_TRUE(state);
        ASSERT_TRUE(debugger_step(*state, screen.file()));  // starts the entry
        ASSERT_TRUE(debugger_step(*state, screen.file()));  // the delay
        const std::string report = screen.take();
        EXPECT_TRUE(report.starts_with(indent + "wait time/delay\n")) << report;
        // One step prints the node's report and then the unfinished line, since the stack is empty
        // once the delay has started.
        EXPECT_TRUE(report.ends_with(indent + "has started async execution\n" + unfinished)) << report;
        ASSERT_TRUE(debugger_step(*state, screen.file()));
        EXPECT_EQ(screen.take(), unfinished + completed);
    }
    // A run with nothing left running prints no such line.
    auto state = setup(files.write("f.json", adding_function().text()));
    ASSERT_TRUE(state);
    ASSERT_TRUE(debugger_continue(*state, screen.file()));
    EXPECT_EQ(screen.take(), "Ret0: 5\n");
}

TEST(DbgStep, FailuresAreReportedReturnedAndLeaveTheRestPending) {
    Files files;
    Doc d;
    d.node("go", "event/on_start", {}, {flow_out});
    d.node("boom", "flow/throw", {flow_in, {"Error", "string", R"("it broke")"}}, {});
    d.link("go", 0, "boom", 0);
    // Added last, so it is started first. It leads nowhere, which covers an entry whose run is
    // over as soon as it starts.
    d.node("go2", "event/on_start", {}, {flow_out});
    auto state = setup(files.write("fails.json", d.text()));
    ASSERT_TRUE(state) << state.error().report();
    Screen screen;
    LogCapture log;
    ASSERT_TRUE(debugger_step(*state, screen.file()));  // starts go2: nothing follows it
    EXPECT_TRUE(state->state.stack.empty());
    ASSERT_TRUE(debugger_step(*state, screen.file()));  // starts go
    EXPECT_EQ(screen.take(), "");
    EXPECT_EQ(debugger_position(*state), "boom flow/throw ");
    auto failed = debugger_step(*state, screen.file());
    ASSERT_FALSE(failed);
    // The failure reaches the caller as the short message, while the screen gets the full report
    // after "has finished with error".
    EXPECT_NE(failed.error().message().find("it broke"), std::string::npos) << failed.error().message();
    const std::string report = screen.take();
    EXPECT_TRUE(report.starts_with(indent + "boom flow/throw\n" + pin_indent + "input: Some(\"it broke\")\n" + indent +
                                   "has finished with error: "))
        << report;
    EXPECT_NE(report.find(failed.error().report()), std::string::npos) << report;

    // under continue a node's error unwinds its run and reaches the node log; the other
    // entries still run, last-collected first
    Doc three;
    three.node("s1", "event/on_start", {}, {flow_out});
    three.node("one", "debug/log", {flow_in, {"message", "string", R"("one")"}}, {flow_out});
    three.node("s2", "event/on_start", {}, {flow_out});
    three.node("fail", "flow/throw", {flow_in, {"Error", "string", R"("second broke")"}}, {});
    three.node("s3", "event/on_start", {}, {flow_out});
    three.node("three", "debug/log", {flow_in, {"message", "string", R"("three")"}}, {flow_out});
    three.link("s1", 0, "one", 0).link("s2", 0, "fail", 0).link("s3", 0, "three", 0);
    auto runs = setup(files.write("three.json", three.text()));
    ASSERT_TRUE(runs) << runs.error().report();
    // The capture is still the one from the first half of the test, so the new messages are
    // counted from here.
    const std::size_t logged = log.messages().size();
    // Unlike a step, continue succeeds although a node failed: the error goes to the log and the
    // next entry is started. The order is s3, s2, s1, hence "three", the failure, then "one".
    ASSERT_TRUE(debugger_continue(*runs, screen.file()));
    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), logged + 3);
    EXPECT_TRUE(messages[logged].ends_with(": \"three\"")) << messages[logged];
    EXPECT_TRUE(messages[logged + 1].ends_with(": second broke")) << messages[logged + 1];
    EXPECT_TRUE(messages[logged + 2].ends_with(": \"one\"")) << messages[logged + 2];
    EXPECT_TRUE(runs->pending_entries.empty());
    EXPECT_EQ(screen.take(), "");

    // a function whose entry declares an input cannot be started without values
    Doc with_input;
    // The entry's flow is out-0 and the declared input x is out-1; the debugger has no value to
    // give for x.
    with_input.node("entry", "function/entry", {}, {flow_out, {"x", "i64", ""}});
    with_input.node("ret", "function/return", {flow_in, {"Value", "i64", ""}}, {});
    with_input.link("entry", 0, "ret", 0).link("entry", 1, "ret", 1);
    const std::string path = files.write("input.json", with_input.text());
    // Step and continue both start entries, so both are tried, each on a fresh state because the
    // first attempt may have changed it.
    for (bool by_step : {true, false}) {
        auto fn = setup(path);
        ASSERT_TRUE(fn) << fn.error().report();
        auto result = by_step ? debugger_step(*fn, screen.file()) : debugger_continue(*fn, screen.file());
        ASSERT_FALSE(result) << by_step;
        EXPECT_FALSE(result.error().message().empty());
    }
}

TEST(DbgPosition, IsSixteenColumnsOfCutOrPaddedNames) {
    Files files;
    Doc d;
    d.node("go", "event/on_start", {}, {flow_out});
    d.node("a_long_name", "debug/log", {flow_in, {"message", "string", R"("x")"}}, {flow_out});
    // A data node feeding c: its type math/integer/add is cut to the 10 characters math/integ, and
    // its name ab is padded to 4 columns.
    d.node("ab", "math/integer/add", {{"A", "i64", "1"}, {"B", "i64", "2"}}, {{"Result", "i64", ""}});
    d.node("c", "debug/log", {flow_in, {"message", "i64", ""}}, {flow_out});
    d.link("go", 0, "a_long_name", 0).link("a_long_name", 0, "c", 0).link("ab", 0, "c", 1);
    auto state = setup(files.write("names.json", d.text()));
    ASSERT_TRUE(state) << state.error().report();
    Screen screen;
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    EXPECT_EQ(debugger_position(*state), "a_lo debug/log  ");
    // The label is the uncut form used in reports and backtraces; cutting belongs to the prompt's
    // position alone.
    EXPECT_EQ(node_label(*state->graph, state->state.stack.back().target), "a_long_name debug/log");
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    EXPECT_EQ(debugger_position(*state), "c    debug/log  ");
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    // Stepping c found its message not ready, so the top of the stack is now the node that
    // supplies it.
    EXPECT_EQ(debugger_position(*state), "ab   math/integ ");
}

TEST(DbgNames, PathsIntoMacrosReadAsTheUsersNodeThenShortInnerIds) {
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"loop", "loop"},
        {"6ed9eb8a-d782-4258-944b-37ee08d34d2b", "6ed9eb8a-d782-4258-944b-37ee08d34d2b"},  // the graph's own node
        {"loop::6ed9eb8a-d782-4258-944b-37ee08d34d2b", "loop \u203a 6ed9eb8a"},
        {"4b37d716-2cff-48a8-833a-3306a68d8462::e3e307e8-7a9b-45c8-97ac-4885fc28c728",
         "4b37d716-2cff-48a8-833a-3306a68d8462 \u203a e3e307e8"},
        {"outer::inner::2841e75a-e17f-48dc-943f-da42f925cc0c", "outer \u203a inner \u203a 2841e75a"},
        {"m::add", "m \u203a add"},                                                  // a name, not an id
        {"m::6ed9eb8a-d782-4258-944b-37ee08d34d2", "m \u203a 6ed9eb8a-d782-4258-944b-37ee08d34d2"},  // one digit short
        {"m::6ed9eb8a_d782-4258-944b-37ee08d34d2b", "m \u203a 6ed9eb8a_d782-4258-944b-37ee08d34d2b"},
        {"m::", "m \u203a "},
    };
    for (const Case& c : cases) EXPECT_EQ(shown_node_name(c.name), c.shown) << c.name;
}

// Stepping into a loop shows its insides under the loop's own name, in steps and backtraces.
TEST(DbgStep, NodesInsideAMacroAreShownUnderTheInstancesName) {
    Files files;
    Doc d;
    d.node("go", "event/on_start", {}, {flow_out});
    // The loop is a macro, so the start leads to a node inside it, a variable/set/local, and not
    // to a node called flow/for_loop.
    d.node("loop", "flow/for_loop", {flow_in, {"First Index", "i64", "1"}, {"Last Index", "i64", "2"}},
           {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}});
    d.link("go", 0, "loop", 0);
    auto state = setup(files.write("loop.json", d.text()));
    ASSERT_TRUE(state) << state.error().report();
    Screen screen;
    ASSERT_TRUE(debugger_step(*state, screen.file()));  // the start
    EXPECT_EQ(debugger_position(*state), "loop variable/s ");
    EXPECT_EQ(node_label(*state->graph, state->state.stack.back().target), "loop \u203a e3e307e8 variable/set/local");
    ASSERT_TRUE(debugger_step(*state, screen.file()));
    const std::string step = screen.take();
    EXPECT_TRUE(step.starts_with(indent + "loop \u203a e3e307e8 variable/set/local\n")) << step;
    Screen trace;
    debugger_backtrace(*state, trace.file());
    // The set node has finished and left the stack; the branch that follows it is now the single
    // row, at depth 0.
    EXPECT_EQ(trace.take(), " 0 loop \u203a 2841e75a flow/branch 0\n");
}

TEST(DbgLog, DrainLogsEveryTextOnceInOrderAndSkipsTelemetry) {
    LogCapture log;
    auto resources = GraphResources::make();
    // Draining before anything was logged must be harmless, as a graph may have no logging node.
    drain_debug_messages(*resources);  // no log at all
    namespace gr = exec_graph_runner::graph;
    gr::debug_log_push(*resources, NodeId{3, 1}, gr::DebugLogMessage{"first", 0});
    // Numbers stand between the two texts to show that skipping them neither stops the drain nor
    // changes the order.
    gr::debug_log_push(*resources, NodeId{3, 1}, std::vector<double>{1.0, 2.5});
    gr::debug_log_push(*resources, NodeId{7, 2}, gr::DebugLogMessage{"second", 1});
    drain_debug_messages(*resources);
    // An id prints as its two numbers with a v between them: NodeId{3, 1} becomes NodeId(3v1).
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"NodeId(3v1): first", "NodeId(7v2): second"}));
    drain_debug_messages(*resources);
    EXPECT_EQ(log.messages().size(), 2u);
    // The skipped numbers are removed too; left in place, they would pile up with each drain.
    EXPECT_TRUE(resources->resource<gr::DebugLog>()->entries.empty());
}

TEST(DbgSession, LinesRepeatTheLastCommandAndPrintWhatIsWrong) {
    Files files;
    const std::string path = files.write("f.json", adding_function().text());
    auto state = setup(path);
    ASSERT_TRUE(state);
    // The session takes the state over, so from here on it is looked at through the session and
    // not through the variable above.
    DebuggerSession session(std::move(*state));
    Screen screen;
    // Runs one typed line on a context made for that call, so anything that lasts from line to
    // line is held by the session itself.
    const auto line = [&](const std::string& text) { return run_sync(session.handle_line(text, screen.file())); };

    // Enter before any command does nothing
    EXPECT_EQ(line(""), DebuggerSession::After::Prompt);
    EXPECT_EQ(screen.take(), "");
    EXPECT_EQ(session.position(), std::string(16, ' '));
    // after "s" an empty line steps again
    line("s");
    EXPECT_EQ(session.position(), "ret  function/r ");
    line("");
    EXPECT_EQ(session.position(), "add  math/integ ");
    // Both steps printed to the screen, but the "not ready" can come from the second alone: the
    // first one just starts the entry.
    EXPECT_NE(screen.take().find("(not ready)"), std::string::npos);
    // the quoted and the plain word are the same command
    line("'bt'");
    EXPECT_EQ(screen.take(), " 0 ret function/return 0\n 1 add math/integer/add n/a\n");
    // blanks are a command of no words, and are what an empty line repeats
    line("   ");
    EXPECT_EQ(screen.take(), "error: a subcommand is required but one was not provided\n");
    line("");
    EXPECT_EQ(screen.take(), "error: a subcommand is required but one was not provided\n");
    line("bt 'x");
    EXPECT_EQ(screen.take(), "missing closing quote\n");
    line("--help");
    EXPECT_EQ(screen.take(), "error: unexpected argument '--help' found\n");
    line("h");
    EXPECT_EQ(screen.take(), help_text());
    // The position is the same as before the backtrace, the mistakes and the help, so the continue
    // below picks up in the middle of the run.
    EXPECT_EQ(session.position(), "add  math/integ ") << "nothing above moved the run";
    line("c");
    EXPECT_EQ(screen.take(), "Ret0: 5\n");

    // restart: a fresh state from the same link
    line("r");
    EXPECT_EQ(screen.take(), "");
    // Continue had used up the single entry; the restart loaded the file again and put it back.
    EXPECT_EQ(session.state().pending_entries.size(), 1u);
    line("s");
    EXPECT_EQ(session.position(), "ret  function/r ");
    // a restart that fails prints its error and keeps the state
    files.write("f.json", "{ not json");
    line("restart");
    const std::string error = screen.take();
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(error.ends_with("\n"));
    // The new state replaces the old one after a successful load alone, so a broken file does not
    // cost the operator the run in progress.
    EXPECT_EQ(session.position(), "ret  function/r ");
    EXPECT_EQ(session.state().project_link, path);

    // The session just reports that the prompt should end, and prints nothing; leaving is up to
    // the caller.
    EXPECT_EQ(line("q"), DebuggerSession::After::Exit);
    EXPECT_EQ(line("exit"), DebuggerSession::After::Exit);
    EXPECT_EQ(screen.take(), "");
}

}  // namespace
}  // namespace vantorel_agent::dbg
