// Automatic layout: node boxes, the layout input, the script's output and the outside runner
// (stand-in programs for the failure paths, the real runtime when it is installed).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-toolbox/layout/dagre.hpp"
#include "exec-graph-toolbox/layout/layout.hpp"
#include "exec-graph-toolbox/versions/expr_graph.hpp"
#include "support/process.hpp"
#include "support/tests/scratch_directory.hpp"
#include "support/tests/signal_state.hpp"

namespace exec_graph_toolbox::layout {
namespace {

namespace fs = std::filesystem;
using graphv6::GraphV6;
using versions::Socket;

// A private directory for stand-in programs, removed at the end.
class StandIns {
public:
    // A shell program with the given body; returns its path.
    std::string program(const std::string& name, const std::string& body) const {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    [[nodiscard]] const fs::path& dir() const { return dir_; }

private:
    support::testing::ScratchDirectory scratch_{"layout-standin"};
    fs::path dir_ = scratch_.path();
};

DagreRunner runner_for(std::string program) {
    DagreRunner r;
    r.program = std::move(program);
    r.timeout = std::chrono::milliseconds(20'000);
    return r;
}

// A stand-in that swallows the script and prints `output` as its standard output.
std::string printing(const StandIns& s, const std::string& name, const std::string& output) {
    const fs::path file = s.dir() / (name + ".out");
    std::ofstream(file, std::ios::binary) << output;
    return s.program(name, "cat >/dev/null\ncat '" + file.string() + "'");
}

// The box of a node with those input labels (each with a constant or not) and output labels,
// added to a graph of its own.
NodeSize size_of(std::vector<std::pair<std::string, bool>> inputs, std::vector<std::string> outputs) {
    versions::Node node{"n", "x", {}, {}, {}};
    for (auto& [label, constant] : inputs) {
        versions::Socket socket{"in-" + std::to_string(node.inputs.size()), label, std::nullopt, "i64", std::nullopt};
        if (constant) socket.value = specs::JsonBox(boost::json::value(1));
        node.inputs.push_back(std::move(socket));
    }
    for (auto& label : outputs)
        node.outputs.push_back({"out-" + std::to_string(node.outputs.size()), label, std::nullopt, "i64", std::nullopt});
    graphv6::GraphV6 graph;
    EXPECT_TRUE(graph.add_node(versions::NodeAdd{std::move(node)}).has_value());
    return node_size(graph, *graph.node("n"));
}

TEST(LayoutSizes, BoxesFromLabelsAndConstants) {
    NodeSize a = size_of({{"A", true}, {"Bb", false}}, {"Result"});
    EXPECT_EQ(a.width, 170.0);
    EXPECT_EQ(a.height, 110.0);
    NodeSize empty = size_of({}, {});
    EXPECT_EQ(empty.width, 150.0);
    EXPECT_EQ(empty.height, 30.0);
    NodeSize wide = size_of({{"a long input label", false}}, {"out", "another output"});
    EXPECT_EQ(wide.width, 320.0);  // 10 × (18 + 14)
    EXPECT_EQ(wide.height, 110.0);
    NodeSize bytes = size_of({{"é", false}}, {});  // labels count in bytes
    EXPECT_EQ(bytes.width, 150.0);
}

TEST(LayoutInput, CompactJsonWithFloatsKeepingTheirPoint) {
    const NodeSize sizes[] = {{150.0, 30.0}, {170.5, 110.0}};
    const LayoutEdge edges[] = {{0, 1}, {1, 0}};
    EXPECT_EQ(dagre_input_json(sizes, edges),
              R"({"armor":">>>>OUTPUT<<<<","nodes":[[150.0,30.0],[170.5,110.0]],"edges":[[0,1],[1,0]]})");
    EXPECT_EQ(dagre_input_json({}, {}), R"({"armor":">>>>OUTPUT<<<<","nodes":[],"edges":[]})");

    const std::string_view script = dagre_script();
    const std::size_t first = script.find("\"$INPUT_RAW$\"");
    ASSERT_NE(first, std::string_view::npos);
    EXPECT_EQ(script.find("\"$INPUT_RAW$\"", first + 1), std::string_view::npos);
    EXPECT_NE(script.find("npm:@dagrejs/dagre@^1"), std::string_view::npos);
}

TEST(LayoutOutput, TextBetweenTheMarkers) {
    const std::pair<const char*, const char*> cases[] = {
        {"noise\n>>>>OUTPUT<<<<\n{\"a\":1}\n>>>>OUTPUT<<<<\ntrailing\n", "{\"a\":1}"},
        {">>>>OUTPUT<<<<\r\n{\"a\":1}\r\n>>>>OUTPUT<<<<\r\n", "{\"a\":1}"},
        {"no marker at all\n", ""},
        {">>>>OUTPUT<<<<\nline one\nline two", "line one\nline two"},
        {">>>>OUTPUT<<<<\nx\n\n>>>>OUTPUT<<<<\ny\n>>>>OUTPUT<<<<\n", "x\n"},
        {" >>>>OUTPUT<<<<\nx\n", ""},
    };
    for (const auto& [output, inner] : cases) EXPECT_EQ(text_between_markers(output), inner) << output;
}

TEST(LayoutOutput, ReadingTheRecord) {
    auto object = read_dagre_output(R"({"positions": [[1.5, 2, 0], [3, 4.25, 7]], "other": {"x": [1]}})");
    ASSERT_TRUE(object.has_value()) << object.error().message();
    ASSERT_EQ(object->positions.size(), 2u);
    EXPECT_EQ(object->positions[1], std::make_tuple(3.0, 4.25, 7u));
    auto array = read_dagre_output("[[[0, 0, 0]]]");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->positions.size(), 1u);

    const std::pair<const char*, const char*> failures[] = {
        {"null", "invalid type: null, expected struct DagreOutput at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct DagreOutput at line 1 column 4"},
        {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected struct DagreOutput at line 1 column 6"},
        {"[]", "invalid length 0, expected struct DagreOutput with 1 element at line 1 column 2"},
        {"{}", "missing field `positions` at line 1 column 2"},
        {R"({"positions": [], "positions": []})", "duplicate field `positions` at line 1 column 29"},
        {R"({"positions": [[0, 0, 1.5]]})", "invalid type: floating point `1.5`, expected u32 at line 1 column 25"},
        {R"({"positions": [[0, 0, -1]]})", "invalid value: integer `-1`, expected u32 at line 1 column 24"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"positions": []} x)", "trailing characters at line 1 column 19"},
    };
    for (const auto& [text, message] : failures) {
        auto r = read_dagre_output(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), message) << text;
    }
}

TEST(LayoutRunner, MissingProgramNamesTheRuntime) {
    const NodeSize sizes[] = {{150.0, 30.0}};
    auto r = run_dagre(sizes, {}, runner_for("/nonexistent/deno"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "layout feature requires `deno` to be installed");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_NE(r.error().cause()->message().find("No such file"), std::string::npos);

    auto on_path = run_dagre(sizes, {}, runner_for("no-such-layout-runtime-here"));
    ASSERT_FALSE(on_path.has_value());
    EXPECT_EQ(on_path.error().message(), "layout feature requires `deno` to be installed");
}

TEST(LayoutRunner, StandInsForEveryOutcome) {
    StandIns s;
    const NodeSize three[] = {{150.0, 30.0}, {150.0, 70.0}, {170.0, 110.0}};
    const LayoutEdge edges[] = {{0, 1}, {1, 2}};

    // The child gets "run", the offline flags and "-", and the script with the input in place of the placeholder,
    // and a failing child's error output (invalid UTF-8 replaced) is the message.
    const std::string echo = s.program("echo", "echo \"args: $*\" >&2\ncat >&2\nprintf '\\377' >&2\nexit 3");
    auto failed = run_dagre(three, edges, runner_for(echo));
    ASSERT_FALSE(failed.has_value());
    const std::string& text = failed.error().message();
    EXPECT_TRUE(text.starts_with("deno error:\nargs: run --node-modules-dir=manual --cached-only -\n")) << text;
    EXPECT_NE(text.find("const input: LayoutInput = " + dagre_input_json(three, edges) + ";"), std::string::npos);
    EXPECT_EQ(text.find("$INPUT_RAW$"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\xEF\xBF\xBD")) << text;

    const std::string good = ">>>>OUTPUT<<<<\n{\"positions\":[[75,35,0],[275,35,2],[480.5,55,4]]}\n>>>>OUTPUT<<<<\n";
    auto ok = run_dagre(three, edges, runner_for(printing(s, "good", "Download npm:x\n" + good)));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(*ok, (std::vector<LayoutPosition>{{75, 35, 0}, {275, 35, 2}, {480.5, 55, 4}}));

    auto short_list = run_dagre(
        three, edges, runner_for(printing(s, "short", ">>>>OUTPUT<<<<\n{\"positions\":[[0,0,0],[1,1,1]]}\n")));
    ASSERT_FALSE(short_list.has_value());
    EXPECT_EQ(short_list.error().message(), "internal error, 3 != 2");

    auto bad = run_dagre(three, edges, runner_for(printing(s, "bad", ">>>>OUTPUT<<<<\nnull\n>>>>OUTPUT<<<<\n")));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "invalid type: null, expected struct DagreOutput at line 1 column 4");

    auto unmarked = run_dagre(three, edges, runner_for(printing(s, "unmarked", "{\"positions\":[]}\n")));
    ASSERT_FALSE(unmarked.has_value());
    EXPECT_EQ(unmarked.error().message(), "EOF while parsing a value at line 1 column 0");

    // One that leaves before a script larger than the pipe is written: the failed write is
    // the result, and no signal ends this process.
    const std::vector<NodeSize> many(30'000, NodeSize{150.0, 30.0});
    auto gone = run_dagre(many, {}, runner_for(s.program("gone", "exec 0<&-\necho gone >&2\nexit 2")));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(), "Broken pipe (os error 32)");
    // The child's own explanation is kept as the cause.
    ASSERT_NE(gone.error().cause(), nullptr);
    EXPECT_EQ(gone.error().cause()->message(), "deno error:\ngone\n");
}

// The time limit of the stand-ins that outlive it. Long enough for a loaded machine to start the
// shell and let it write its pid: a child ended before that leaves nothing to check.
constexpr std::chrono::milliseconds child_limit{2000};
constexpr const char* child_limit_text = "layout program did not finish within 2000 ms";

// The pid a stand-in wrote to its file once it has started.
pid_t pid_from(const fs::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Whether a process that is not ours to reap has ended: gone, or a zombie, within 5 s.
bool ended(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        ::usleep(10'000);
    }
    return false;
}

TEST(LayoutRunner, DeadlineHoldsWhateverTheChildDoes) {
    StandIns s;
    const NodeSize one[] = {{150.0, 30.0}};
    const fs::path pid_file = s.dir() / "pid";
    const std::string note_pid = "echo $$ > '" + pid_file.string() + "'\n";
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        // Takes its input, closes every stream, then goes on for longer than the test runs.
        {"closes its pipes and sleeps", note_pid + "cat >/dev/null\nexec 0<&- 1>&- 2>&-\nexec sleep 30"},
        {"closes its pipes and never exits", note_pid + "cat >/dev/null\nexec 0<&- 1>&- 2>&-\nexec sleep infinity"},
        {"keeps its pipes and ignores the polite signals",
         note_pid + "trap '' TERM INT HUP\ncat >/dev/null\nexec sleep infinity"},
    };
    const fs::path grandchild_file = s.dir() / "grandchild";
    const Case grandchild{"leaves a child of its own running",
                          note_pid + "sleep 30 &\necho $! > '" + grandchild_file.string() +
                              "'\ncat >/dev/null\nexec sleep infinity"};
    for (const Case& c : {cases[0], cases[1], cases[2], grandchild}) {
        SCOPED_TRACE(c.what);
        fs::remove(pid_file);
        DagreRunner r = runner_for(s.program("child", c.body));
        r.timeout = child_limit;
        const auto start = std::chrono::steady_clock::now();
        auto result = run_dagre(one, {}, r);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), child_limit_text);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        const pid_t pid = pid_from(pid_file);
        ASSERT_GT(pid, 0);
        EXPECT_NE(::kill(pid, 0), 0) << "ended and reaped";
    }
    // The grandchild was ended with its group; its new parent reaps it.
    const pid_t orphan = pid_from(grandchild_file);
    ASSERT_GT(orphan, 0);
    EXPECT_TRUE(ended(orphan));

    // A child that closes its pipes and then ends in time is waited for as usual.
    auto quick = run_dagre(one, {}, runner_for(s.program("quick", "cat >/dev/null\nexec 1>&- 2>&-\nsleep 0.2\nexit 4")));
    ASSERT_FALSE(quick.has_value());
    EXPECT_EQ(quick.error().message(), "deno error:\n");
}

TEST(LayoutRunner, OutputIsKeptWithinLimits) {
    StandIns s;
    const NodeSize one[] = {{150.0, 30.0}};
    const fs::path pid_file = s.dir() / "pid";

    // Endless standard output: the layout fails once past the limit, the child is ended.
    DagreRunner endless = runner_for(s.program("yes", "echo $$ > '" + pid_file.string() + "'\ncat >/dev/null\nexec yes"));
    endless.output_limit = 1 << 20;
    auto flooded = run_dagre(one, {}, endless);
    ASSERT_FALSE(flooded.has_value());
    EXPECT_EQ(flooded.error().message(), "layout program wrote more than 1048576 bytes to its standard output");
    const pid_t pid = pid_from(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);

    // A long error output keeps its start and shows the cut; the rest is read and dropped.
    DagreRunner noisy = runner_for(
        s.program("noisy", "cat >/dev/null\nhead -c 3000000 /dev/zero | tr '\\000' e >&2\nexit 1"));
    noisy.error_limit = 1000;
    auto cut = run_dagre(one, {}, noisy);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message(), "deno error:\n" + std::string(1000, 'e') + "…");

    // Terminal controls in the error output are shown escaped; its lines stay lines.
    auto coloured = run_dagre(
        one, {}, runner_for(s.program("coloured", "cat >/dev/null\nprintf 'e\\033[31mred\\007\\n\\tat x\\n' >&2\nexit 1")));
    ASSERT_FALSE(coloured.has_value());
    EXPECT_EQ(coloured.error().message(), "deno error:\ne\\u{1b}[31mred\\u{7}\n\tat x\n");
}

TEST(LayoutRunner, ChildPastItsTimeIsEnded) {
    StandIns s;
    const fs::path pid_file = s.dir() / "pid";
    DagreRunner r = runner_for(s.program("slow", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30"));
    r.timeout = child_limit;
    const NodeSize one[] = {{150.0, 30.0}};
    const auto start = std::chrono::steady_clock::now();
    auto result = run_dagre(one, {}, r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), child_limit_text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
}

TEST(LayoutRunner, ChildStartsWithDefaultSignals) {
    StandIns s;
    const fs::path status = s.dir() / "status";
    const NodeSize one[] = {{150.0, 30.0}};
    support::process::testing::HostileSignals hostile;
    (void)run_dagre(one, {}, runner_for(s.program("noting", "while read -r l; do case $l in Sig*) echo \"$l\";; esac; done < /proc/$$/status > '" + status.string() + "'\ncat >/dev/null")));
    const auto masks = support::process::testing::read_signal_masks(status);
    ASSERT_TRUE(masks);
    EXPECT_EQ(masks->blocked, 0u);
    EXPECT_EQ(masks->ignored & ~support::process::testing::c_library_signals, 0u);
}

TEST(LayoutRunner, NotStartedOnceTheAgentStops) {
    StandIns s;
    const fs::path started = s.dir() / "started";
    const NodeSize one[] = {{150.0, 30.0}};
    support::process::begin_shutdown();
    auto result = run_dagre(one, {}, runner_for(s.program("noting", "touch '" + started.string() + "'\ncat >/dev/null")));
    support::process::allow_spawning_again();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "the layout runner was not started: the agent is stopping");
    EXPECT_FALSE(fs::exists(started));
}

TEST(AutoLayout, MovesEveryNodeOrLeavesTheGraphAlone) {
    GraphV6 empty = GraphV6::create();
    EXPECT_TRUE(auto_layout(empty, runner_for("/nonexistent/deno")).has_value());  // nothing is started

    auto graph = versions::compile_expression("a + 1");
    ASSERT_TRUE(graph.has_value());
    const std::size_t logged = graph->operations().size();

    auto failed = auto_layout(*graph, runner_for("/nonexistent/deno"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(graph->operations().size(), logged);

    StandIns s;
    // Entry, exit and the add node in store order; the exit keeps its place (no change, not logged).
    const std::string out =
        ">>>>OUTPUT<<<<\n{\"positions\":[[10,20,0],[150,50,4],[300.5,-7,2]]}\n>>>>OUTPUT<<<<\n";
    ASSERT_TRUE(auto_layout(*graph, runner_for(printing(s, "three", out))).has_value());
    std::vector<versions::Position> places;
    for (const auto entry : graph->nodes()) places.push_back(entry.node.position);
    EXPECT_EQ(places, (std::vector<versions::Position>{{10, 20}, {150, 50}, {300.5, -7}}));
    EXPECT_EQ(graph->operations().size(), logged + 2);
}

}  // namespace
}  // namespace exec_graph_toolbox::layout
