// The expr and migrate tools and Ctrl-C, run as a user runs them: files written, files kept,
// messages and exit codes.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/json/parse.hpp"
#include "support/tests/require.hpp"
#include "support/json/write.hpp"

namespace vantorel_agent::e2e {
namespace {

using exec_graph_toolbox::graphv6::GraphV6;

// The layout package that scripts/setup installs into the source tree, which the agent uses.
bool layout_tool_installed() {
    // Both the runtime's executable and the manifest of the dagre package must be there: one
    // without the other counts as not installed.
    const std::string dir = source_dir() + "/exec-graph-toolbox/layout/dagre/node_modules/";
    return std::filesystem::exists(dir + "deno/deno") && std::filesystem::exists(dir + "@dagrejs/dagre/package.json");
}
// Streamed into ASSERT_TRUE, so a source tree without the package fails these tests with the
// remedy in the message instead of skipping them.
constexpr const char* not_installed = "the layout package is missing: scripts/setup installs it";

// A layout directory holding a `deno` that says it started (a marker file) and sleeps.
struct SlowLayoutTool {
    // One directory serves twice: its path is given to the agent as VANTOREL_LAYOUT_DIR, and the
    // marker file lies in it beside node_modules.
    TempDir dir;
    SlowLayoutTool() {
        std::filesystem::create_directories(dir.file("node_modules/deno"));
        // The marker is touched before the sleep, so once started() is true the script still has
        // about 20 s to run. That is the window in which the tests send their signals.
        dir.write("node_modules/deno/deno", "#!/bin/sh\ntouch '" + dir.file("started") + "'\nsleep 20\n");
        // Writing the file does not make it a program: the agent can only start it with the
        // execute bits set.
        chmod(dir.file("node_modules/deno/deno").c_str(), 0755);
    }
    // The agent is busy in the layout tool.
    [[nodiscard]] bool started() const { return std::filesystem::exists(dir.file("started")); }
    // Removing a marker that is not there is no error, so this can also be called before the first
    // run.
    void reset() const { std::filesystem::remove(dir.file("started")); }
};

TEST(ExprE2e, WritesALaidOutDocumentThatReadsBack) {
    // A fatal check: without the package the run below would fail for a reason that has nothing to
    // do with what is tested.
    ASSERT_TRUE(layout_tool_installed()) << not_installed;
    TempDir dir;
    // The output exists beforehand, so the run has to replace it. The check for "previous content"
    // below would find any of the old text left over.
    dir.write("out.json", "previous content that is longer than nothing");
    // NO_COLOR keeps escape sequences out of the log line, which is compared below as one unbroken
    // text.
    AgentRun r = run_agent({"expr", "a * sin(b) + 2", "-o", dir.file("out.json")}, {.env = {{"NO_COLOR", "1"}}});
    // The output is added to the failure message, since the exit code alone does not tell which
    // step of the command failed.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // One line says what was written; -q leaves it out.
    EXPECT_TRUE(r.out.ends_with(" INFO vantorel_agent::expr: macro document written to " + dir.file("out.json") +
                                ": inputs a, b and one output, a node type's body rather than a graph to run (README "
                                "says how to use it)\n"))
        << r.out;
    // ends_with leaves the start of the line open and would also accept lines before it. The count
    // of newlines rules those out.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "");
    auto text = dir.read("out.json");
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(text);
    // rfind with position 0 can match at the very start only, so 0 means "begins with". It also
    // pins the form: two spaces of indent, the version first.
    EXPECT_EQ(text->rfind("{\n  \"vantorelVersion\": \"0.6.0\",\n", 0), 0u) << *text;
    EXPECT_EQ(text->substr(text->size() - 2), "}\n");
    EXPECT_FALSE(contains(*text, "previous content"));
    // The coordinates found by the layout tool reach the document as NodeMove operations, so one
    // of them shows that the layout was applied.
    EXPECT_TRUE(contains(*text, "\"NodeMove\"")) << *text;
    // Matching text is not enough: the document must also load through the toolbox's own reader as
    // a current graph.
    auto graph = exec_graph_toolbox::versions::parse_graph_document<GraphV6>(*text);
    ASSERT_TRUE(graph) << graph.error().report();
    // The output is the only name in the folder, so no temporary file is left beside it.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.json"});
}

// The three cases fail on the expression itself: its syntax, an unknown function and a wrong
// number of arguments. That is why the installed layout package is not asked for here.
TEST(ExprE2e, FailuresLeaveTheOutputAlone) {
    TempDir dir;
    dir.write("out.json", "keep me");
    struct Case {
        std::string expression;
        std::string output;
        std::string message;
    };
    // Columns count from 1. "1 +" has three characters, so the missing operand is reported at
    // column 4, just past the end.
    const Case cases[] = {
        {"1 +", dir.file("out.json"), "expected prefix, number, or variable at line 1, column 4"},
        {"frob(x)", dir.file("out.json"), "unknown function `frob`"},
        {"sin(1, 2)", dir.file("out.json"), "function `sin` expects 1 arguments, got 2"},
    };
    for (const auto& c : cases) {
        // The long form of the option, where the other tests use -o.
        AgentRun r = run_agent({"expr", c.expression, "--output", c.output});
        EXPECT_EQ(r.exit_code, 1) << c.expression;
        EXPECT_TRUE(contains(r.out, c.message)) << r.out;
        // Compared after each case, so a failure points to the expression that touched the file. A
        // deleted file would fail here as well.
        EXPECT_EQ(dir.read("out.json"), "keep me");
    }
    // Failed runs leave no half-written or temporary file behind either.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.json"});
}

TEST(ExprE2e, UnwritableOutputFailsWithTheSystemsError) {
    // The expressions here are valid, so each run gets as far as the output only if the layout
    // tool works.
    ASSERT_TRUE(layout_tool_installed()) << not_installed;
    TempDir dir;
    // Several levels of the path are missing. The message has to name the path as it was given on
    // the command line.
    AgentRun missing = run_agent({"expr", "x + 1", "-o", dir.file("no/such/dir/out.json")});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(contains(missing.out, dir.file("no/such/dir/out.json") + ": folder not found")) << missing.out;
    // Looking at the topmost missing level shows that not even a part of the path was created.
    EXPECT_FALSE(std::filesystem::exists(dir.file("no")));

    // Permission bits do not hold root back, so the second half would not fail as expected in a
    // container that runs as root.
    if (geteuid() != 0) {  // root writes anywhere
        std::filesystem::create_directory(dir.file("locked"));
        // Mode 0555 lets the folder be listed and entered, but no name can be created in it. The
        // folder exists, so the error differs from the one above.
        chmod(dir.file("locked").c_str(), 0555);
        AgentRun locked = run_agent({"expr", "x + 1", "-o", dir.file("locked/out.json")});
        EXPECT_EQ(locked.exit_code, 1);
        EXPECT_TRUE(contains(locked.out, dir.file("locked/out.json") + ": Permission denied")) << locked.out;
    }
}

// The installed runtime and package lay out with no deno on the search path and nothing to
// download: an empty cache and an npm registry that cannot be reached.
TEST(ExprE2e, LaysOutWithTheInstalledPackageAlone) {
    ASSERT_TRUE(layout_tool_installed()) << not_installed;
    TempDir dir;
    // The empty search path and the cache are folders of their own, so that whatever a run puts
    // into the cache does not show up in dir.names() below.
    TempDir empty_path;
    TempDir cache;
    AgentRun r = run_agent({"expr", "x + 1", "-o", dir.file("out.json")},
                           {.env = {{"PATH", empty_path.path()},
                                    {"DENO_DIR", cache.path()},
                                    {"NPM_CONFIG_REGISTRY", "http://127.0.0.1:9/"}}});
    // Exit code 0 in these surroundings means that the layout needed nothing beyond the installed
    // package.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.json"});
}

TEST(ExprE2e, WithoutTheLayoutToolNothingIsWritten) {
    TempDir dir;
    TempDir empty_path;
    TempDir empty_layout;
    // The counterpart of the test above: the search path and the layout directory are both empty,
    // so there is no deno to be found in either.
    AgentRun r = run_agent({"expr", "x + 1", "-o", dir.file("out.json")},
                           {.env = {{"PATH", empty_path.path()}, {"VANTOREL_LAYOUT_DIR", empty_layout.path()}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "layout feature requires `deno` to be installed")) << r.out;
    // The output did not exist before, and a failed layout must not leave even an empty file in
    // its place.
    EXPECT_TRUE(dir.names().empty());
}

// What README says to do with the file: give it a node type name and use it from a graph
// beside it, whose node then computes the expression.
TEST(ExprE2e, TheDocumentServesAsTheBodyOfACustomNode) {
    ASSERT_TRUE(layout_tool_installed()) << not_installed;
    TempDir dir;
    // -q stands before the command name. The exit code is checked fatally because everything below
    // builds on the written file.
    AgentRun quiet = run_agent({"-q", "expr", "a * b + sin(c) / 2", "-o", dir.file("e1.json")});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.out;
    EXPECT_EQ(quiet.out, "");
    auto written = support::json::parse(*dir.read("e1.json"));
    ASSERT_TRUE(written);
    // Assigning to "metadata" adds the entry or replaces it as a whole. The rest of the document
    // stays as expr wrote it, so the test shows that a type name is all it needs.
    written->as_object()["metadata"] = boost::json::object{{"type", "custom/e1"}};
    dir.write("e1.json", support::json::write_pretty_json(*written));
    // A template for one input of the node. The placeholders are in capitals, so the search for
    // VALUE cannot hit "valueType" or "value", which stand before it.
    const std::string f64_in = R"({"id":"in-IDX","label":"NAME","valueType":"float","value":VALUE})";
    std::string inputs;
    // The numbers are kept as text because they are pasted into the JSON without quotes. They are
    // chosen for an easy result: 2 * 3 + sin(0) / 2 = 6.
    const std::pair<const char*, const char*> values[] = {{"a", "2.0"}, {"b", "3.0"}, {"c", "0.0"}};
    // Each round fills one copy of the template. For i = 1 it gives id "in-1", label "b" and value
    // 3.0.
    for (std::size_t i = 0; i < 3; ++i) {
        std::string one = f64_in;
        one.replace(one.find("IDX"), 3, std::to_string(i));
        one.replace(one.find("NAME"), 4, values[i].first);
        one.replace(one.find("VALUE"), 5, values[i].second);
        // A comma goes before each entry but the first, which keeps the list valid JSON.
        inputs += (i ? "," : "") + one;
    }
    // Flow runs from start through log to halt. Node f has no flow pins: its Result reaches log's
    // second input, so the logged line shows what the expression computed.
    dir.write("main.json", R"({"vantorelVersion":"0.6.0","operations":[
 {"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],"outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
 {"NodeAdd":{"id":"f","type":"custom/e1","position":[0,0],"inputs":[)" + inputs + R"(],"outputs":[{"id":"out-0","label":"Result","valueType":"float"}]}},
 {"NodeAdd":{"id":"log","type":"debug/log","position":[0,0],"inputs":[{"id":"in-0","label":"in","valueType":"flow"},{"id":"in-1","label":"value","valueType":"float"}],"outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
 {"NodeAdd":{"id":"halt","type":"flow/halt_success","position":[0,0],"inputs":[{"id":"in-0","label":"in","valueType":"flow"}],"outputs":[]}},
 {"ConnectionAdd":{"source":"start","sourceHandle":"out-0","target":"log","targetHandle":"in-0"}},
 {"ConnectionAdd":{"source":"f","sourceHandle":"out-0","target":"log","targetHandle":"in-1"}},
 {"ConnectionAdd":{"source":"log","sourceHandle":"out-0","target":"halt","targetHandle":"in-0"}}]})");
    AgentRun r = run_agent({"run", dir.file("main.json")}, {.env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The newline right after 6.0 makes this the whole value and not the beginning of a longer
    // number.
    EXPECT_TRUE(contains(r.out, "INFO exec_graph_connector::agent_task: 6.0\n")) << r.out;
    // The file alone is no graph to run.
    AgentRun alone = run_agent({"run", dir.file("e1.json")}, {.env = {{"NO_COLOR", "1"}}});
    // The same file that has just worked as a node's body must be turned down when it is passed to
    // run directly.
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_TRUE(contains(alone.out, "cannot load macro as graph")) << alone.out;
}

// A 0.3 document shared by the migrate tests. Positions are strings in this format: "inf" tests a
// value that JSON numbers cannot hold, and "-2.5" is negative with a fraction. The label "Old" is
// what one test changes to tell two documents apart.
const char* kOldDocument = R"({
  "vantorelVersion": "0.3.0",
  "metadata": {"type": "generic", "category": "Demo", "label": "Old", "helpText": ""},
  "nodes": [
    {"id": "start", "type": "event/on_start", "spec": {"outputs": [{"name": "flow", "valueType": "flow"}]},
     "metadata": {"positionX": "inf", "positionY": "20"}},
    {"id": "other", "type": "event/on_start", "spec": {"outputs": [{"name": "flow", "valueType": "flow"}]},
     "metadata": {"positionX": "5", "positionY": "-2.5"}}
  ]
})";

TEST(MigrateE2e, RewritesInPlaceAndKeepsTheBackup) {
    TempDir dir;
    // The file lies one level below the working directory, which shows that the backup goes beside
    // the file and not into the directory the agent runs in.
    std::filesystem::create_directory(dir.file("graphs"));
    dir.write("graphs/main.json", kOldDocument);
    // The path is relative to cwd, and the messages below must repeat it in just that form.
    AgentRun r = run_agent({"migrate", "graphs/main.json"}, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "graph saved to graphs/main.json")) << r.out;
    EXPECT_TRUE(contains(r.out, "vantorel_agent::migrate")) << r.out;
    EXPECT_FALSE(contains(r.out, "only its form changed")) << "an upgrade is more than its form\n" << r.out;
    // the non-finite position is written as 0 and said so
    EXPECT_TRUE(contains(r.out, "not finite")) << r.out;
    // The backup takes the place of the extension, main.json giving main.backup, and holds the old
    // document byte for byte.
    EXPECT_EQ(dir.read("graphs/main.backup"), kOldDocument);
    auto text = dir.read("graphs/main.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("{\n  \"vantorelVersion\": \"0.6.0\",\n", 0), 0u) << *text;
    EXPECT_EQ(text->substr(text->size() - 2), "}\n");
    // The old nodes carry a "spec" of their own. It must not come out as DefineNode operations,
    // and fields without a value must be left out instead of written as null.
    EXPECT_FALSE(contains(*text, "DefineNode")) << *text;
    EXPECT_FALSE(contains(*text, "null")) << *text;
    auto graph = exec_graph_toolbox::versions::parse_graph_document<GraphV6>(*text);
    ASSERT_TRUE(graph) << graph.error().report();
    // A default-constructed directory_iterator is the end position, so equality would mean that
    // the folder is empty.
    EXPECT_EQ(std::filesystem::directory_iterator(dir.file("graphs")) == std::filesystem::directory_iterator(),
              false);
    std::vector<std::string> names;
    // A directory is listed in no particular order, so the names are collected and sorted before
    // they are compared.
    for (const auto& e : std::filesystem::directory_iterator(dir.file("graphs")))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Exactly two names: the rewritten file and one backup, with no temporary file.
    EXPECT_EQ(names, (std::vector<std::string>{"main.backup", "main.json"}));

    // A second and a third run find the file current: they leave it and its backup alone and
    // say so in one line (-q hides it).
    for (int run = 2; run <= 3; ++run) {
        // The same command again. It now reads its own output, so this also shows that what
        // migrate writes counts as current for migrate.
        AgentRun again = run_agent({"migrate", "graphs/main.json"}, {.cwd = dir.path()});
        EXPECT_EQ(again.exit_code, 0) << again.out;
        EXPECT_TRUE(contains(again.out, "graphs/main.json is in the current format already: left unchanged")) << again.out;
        EXPECT_FALSE(contains(again.out, "graph saved")) << again.out;
        // Had a repeated run made a backup from the upgraded file, the old document would be lost
        // here.
        EXPECT_EQ(dir.read("graphs/main.backup"), kOldDocument) << "run " << run;
        EXPECT_EQ(dir.read("graphs/main.json"), text) << "run " << run;
    }
    // Quiet mode drops the "left unchanged" line too, while the exit code still reports success.
    AgentRun quiet = run_agent({"-q", "migrate", "graphs/main.json"}, {.cwd = dir.path()});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "");
}

// A hand-written document in the current format is written again in the form migrate writes,
// and kept as a backup, with a line that says only its form changed.
TEST(MigrateE2e, ACurrentDocumentIsRewrittenInItsFormOnly) {
    TempDir dir;
    // Current in version but not in form, in two ways: it is on one line, and it ends with a
    // NodeMove to [0,0], where NodeAdd had already placed the node.
    const std::string current = R"({"vantorelVersion":"0.6.0","operations":[)"
                                R"({"NodeAdd":{"id":"s","type":"event/on_start","position":[0,0],"inputs":[],)"
                                R"("outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},)"
                                R"({"NodeMove":{"id":"s","position":[0,0]}}]})";
    dir.write("main.json", current);
    AgentRun r = run_agent({"migrate", "main.json"}, {.cwd = dir.path(), .env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "INFO vantorel_agent::migrate: main.json was in the current format (0.6) already: "
                                "only its form changed"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "graph saved to main.json")) << r.out;
    // The original bytes are kept even though the rewritten graph means the same.
    EXPECT_EQ(dir.read("main.backup"), current);
    auto text = dir.read("main.json");
    ASSERT_TRUE(text);
    // The new form starts with the version on an indented line of its own, unlike the single line
    // that went in.
    EXPECT_EQ(text->rfind("{\n  \"vantorelVersion\": \"0.6.0\",\n", 0), 0u) << *text;
    EXPECT_FALSE(contains(*text, "NodeMove")) << "a move to where the node is changes nothing\n" << *text;
}

// The old document that README offers to try migrate on: a 0.4 file that runs as it is, is
// upgraded with its bytes kept in the backup, and runs the same after.
TEST(MigrateE2e, TheOldFormatExampleUpgradesAndRunsTheSame) {
    TempDir dir;
    // The example is copied into the temporary folder, so migrating never changes the source tree.
    const std::string old = read_source_file("examples/old-format/main.json");
    auto value = support::json::parse(old);
    ASSERT_TRUE(value) << "examples/old-format/main.json is missing or no JSON";
    // Guards the premise: if the example itself were brought up to date, the rest of the test
    // would no longer show an upgrade.
    EXPECT_EQ(exec_graph_toolbox::versions::document_version_text(*value), "0.4.0");
    dir.write("old.json", old);
    // All three runs share these options, so a difference between them can only come from the
    // file.
    const RunOptions quiet_colour{.cwd = dir.path(), .env = {{"NO_COLOR", "1"}}};
    AgentRun before = run_agent({"run", "old.json"}, quiet_colour);
    EXPECT_EQ(before.exit_code, 0) << before.out;
    // The value before the upgrade. The last run has to log the same 3.75.
    EXPECT_TRUE(contains(before.out, "INFO exec_graph_connector::agent_task: 3.75\n")) << before.out;
    AgentRun migrated = run_agent({"migrate", "old.json"}, quiet_colour);
    EXPECT_EQ(migrated.exit_code, 0) << migrated.out;
    EXPECT_TRUE(contains(migrated.out, "graph saved to old.json")) << migrated.out;
    EXPECT_FALSE(contains(migrated.out, "only its form changed")) << migrated.out;
    EXPECT_EQ(dir.read("old.backup"), old);
    auto now = support::json::parse(*dir.read("old.json"));
    ASSERT_TRUE(now);
    // The version is read from the file on disk, not taken from the migrate message.
    EXPECT_EQ(exec_graph_toolbox::versions::document_version_text(*now), "0.6.0");
    AgentRun after = run_agent({"run", "old.json"}, quiet_colour);
    EXPECT_EQ(after.exit_code, 0) << after.out;
    EXPECT_TRUE(contains(after.out, "INFO exec_graph_connector::agent_task: 3.75\n")) << after.out;
}

// The zenoh_chat steps store graphs in ./data/ of the clone: git leaves that folder out.
TEST(ExamplesE2e, TheZenohChatStepsLeaveNothingForGitToTrack) {
    // git can answer these questions only inside a checkout, so this comes before any of the
    // commands.
    VANTOREL_REQUIRE(std::filesystem::exists(source_dir() + "/.git"), "the source tree is not a git checkout");
    for (const char* stored : {"data/listener.json", "data/.hmac-secret"}) {
        // check-ignore -q prints nothing and exits with 0 when the path is ignored. It goes by the
        // ignore rules, so the files need not exist.
        const std::string cmd = "git -C '" + source_dir() + "' check-ignore -q " + stored;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << stored << " is not ignored";
    }
    // The same file name under examples must not match, so a rule that ignored every listener.json
    // would fail here.
    const std::string tracked = "git -C '" + source_dir() + "' check-ignore -q examples/zenoh_chat/listener.json";
    EXPECT_NE(std::system(tracked.c_str()), 0) << "the example itself must stay tracked";
}

// A file that needs migrating again (an old document put back in its place) never replaces an
// earlier backup: the backups are numbered, and each one keeps the bytes it was made from.
TEST(MigrateE2e, EarlierBackupsAreNeverReplaced) {
    TempDir dir;
    // Only the label differs, "Old" becoming "Older". That is enough to tell from its content
    // which document a backup was made from.
    const std::string second_old = std::string(kOldDocument).replace(std::string(kOldDocument).find("Old"), 3, "Older");
    dir.write("main.json", kOldDocument);
    // Makes main.backup. It is fatal because the numbers expected below start from it.
    ASSERT_EQ(run_agent({"migrate", "main.json"}, {.cwd = dir.path()}).exit_code, 0);
    const auto first_output = dir.read("main.json");
    // Putting an old document over the upgraded one makes the file need migrating again while a
    // backup already exists.
    dir.write("main.json", second_old);
    AgentRun second = run_agent({"migrate", "main.json"}, {.cwd = dir.path()});
    EXPECT_EQ(second.exit_code, 0) << second.out;
    EXPECT_TRUE(contains(second.out, "previous version kept as main.backup.1")) << second.out;
    // The same bytes as in the first round. They get a backup of their own all the same, although
    // main.backup already holds them.
    dir.write("main.json", kOldDocument);
    AgentRun third = run_agent({"migrate", "main.json"}, {.cwd = dir.path()});
    EXPECT_EQ(third.exit_code, 0) << third.out;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"main.backup", "main.backup.1", "main.backup.2", "main.json"}));
    EXPECT_EQ(dir.read("main.backup"), kOldDocument);
    EXPECT_EQ(dir.read("main.backup.1"), second_old);
    EXPECT_EQ(dir.read("main.backup.2"), kOldDocument);
    // Migrating the same document twice gives the same bytes, so the result depends on nothing but
    // the input.
    EXPECT_EQ(dir.read("main.json"), first_output);
}

// Three shapes of name. "main" has no extension, so .backup is appended. "plan.final.json" loses
// only its last part and gives plan.final.backup. The leading dot of ".graph" does not start an
// extension, so that name is kept whole.
TEST(MigrateE2e, BackupNamesFollowTheExtension) {
    TempDir dir;
    // All the files exist before the first run, so the final listing would also show it if one
    // migration disturbed another's file.
    for (const char* name : {"main", "plan.final.json", ".graph"}) dir.write(name, kOldDocument);
    for (const char* name : {"main", "plan.final.json", ".graph"}) {
        AgentRun r = run_agent({"migrate", name}, {.cwd = dir.path()});
        EXPECT_EQ(r.exit_code, 0) << name << r.out;
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{".graph", ".graph.backup", "main", "main.backup",
                                                     "plan.final.backup", "plan.final.json"}));
}

TEST(MigrateE2e, BadInputLeavesTheFileAloneAndMakesNoBackup) {
    TempDir dir;
    dir.write("text.json", "this is not json");
    // The byte e9 is an accented letter in Latin-1. In UTF-8 it opens a sequence of three bytes,
    // but a quote follows, so the text is invalid although it would otherwise pass as JSON.
    dir.write("latin1.json", "{\"vantorelVersion\": \"0.6.0\", \"label\": \"caf\xe9\"}");
    // Proper JSON whose only fault is the version, so the message must be about that.
    dir.write("future.json", R"({"vantorelVersion": "banana", "operations": []})");
    dir.write("empty.json", "");
    // The version is right and the JSON is valid, but "operations" is a number where a list
    // belongs.
    dir.write("shape.json", R"({"vantorelVersion": "0.6.0", "operations": 5})");
    struct Case {
        std::string file;
        std::string message;
    };
    // Every error names the file once, with no "Error: " of its own after the level.
    const Case cases[] = {
        {"text.json", "ERROR vantorel_agent: text.json: "},
        {"latin1.json", "latin1.json: stream did not contain valid UTF-8"},
        {"future.json", "future.json: invalid version string"},
        {"empty.json", "ERROR vantorel_agent: empty.json: "},
        {"shape.json", "ERROR vantorel_agent: shape.json: "},
        {"missing.json", "missing.json: not found"},
    };
    for (const auto& c : cases) {
        // For missing.json there is nothing to read. The comparison after the run then shows that
        // the file was not created.
        auto before = dir.read(c.file);
        AgentRun r = run_agent({"migrate", c.file}, {.cwd = dir.path(), .env = {{"NO_COLOR", "1"}}});
        EXPECT_EQ(r.exit_code, 1) << c.file;
        EXPECT_TRUE(contains(r.out, c.message)) << c.file << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "Error: ")) << c.file << "\n" << r.out;
        EXPECT_EQ(dir.read(c.file), before) << c.file;
    }
    // The five files written above and nothing else: no backup was made before the input had been
    // found good.
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"empty.json", "future.json", "latin1.json", "shape.json", "text.json"}));
}

TEST(MigrateE2e, UnreadableFileFailsWithTheSystemsError) {
    // Root can read a file whatever its mode, so there would be no error to look for.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    dir.write("main.json", kOldDocument);
    // Mode 0 takes the read permission from the owner too. The folder stays readable, so names()
    // still works below.
    chmod(dir.file("main.json").c_str(), 0);
    AgentRun r = run_agent({"migrate", "main.json"}, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "main.json: Permission denied")) << r.out;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"main.json"});
}

// Ctrl-C while a command is busy (here: the layout tool of expr, made slow).
TEST(CtrlCE2e, FirstPressEndsGracefullyWithExitCode0) {
    // One slow tool serves all three rounds. It is never allowed to finish its sleep within the
    // time limits checked below.
    SlowLayoutTool slow;
    TempDir dir;
    // Each stop signal counts as a press and is named as it came.
    for (auto [sig, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
        // The marker of the previous round would make started() true at once, and the signal would
        // be sent before this round's tool is running.
        slow.reset();
        bool sent = false;
        std::chrono::steady_clock::time_point pressed;
        AgentRun r = run_agent({"expr", "x + 1", "-o", dir.file("out.json")},
                          {.env = {{"VANTOREL_LAYOUT_DIR", slow.dir.path()}},
                           .timeout = std::chrono::seconds(20),
                           .on_output = [&](pid_t pid, const std::string&) {
                               // Returning false leaves the press for a later call. The signal
                               // must not go out until the agent is really waiting for the tool.
                               if (!slow.started()) return false;
                               kill(pid, sig);
                               // The time is measured from the press, so a slow start of the agent
                               // does not count against the limit.
                               pressed = std::chrono::steady_clock::now();
                               sent = true;
                               return true;
                           }});
        // Fatal: if no signal went out, the checks below would say nothing about a press.
        ASSERT_TRUE(sent);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_TRUE(contains(r.out, std::string("Received ") + name + ", exiting...")) << r.out;
        // A single press must not be taken for a second one, which would abort.
        EXPECT_FALSE(contains(r.out, "aborting")) << r.out;
        // the grace is 2 s; the layout tool would hold it 20 s (a loaded machine may add seconds)
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(15));
        // expr writes its document only once the layout is there, so a run stopped during the
        // layout leaves no output.
        EXPECT_TRUE(dir.names().empty());
    }
}

TEST(CtrlCE2e, SecondPressWithinTenSecondsAbortsWithExitCode1) {
    SlowLayoutTool slow;
    TempDir dir;
    // Counts the signals sent and tells the callback which one is next: 0 waits for the tool to
    // start, 1 waits for the answer to the first press, 2 is done.
    int presses = 0;
    AgentRun r = run_agent({"expr", "x + 1", "-o", dir.file("out.json")},
                      {.env = {{"VANTOREL_LAYOUT_DIR", slow.dir.path()}},
                       .timeout = std::chrono::seconds(20),
                       .on_output = [&](pid_t pid, const std::string& out) {
                           if (presses == 0 && slow.started()) {
                               kill(pid, SIGINT);
                               presses = 1;
                           } else if (presses == 1 && contains(out, "exiting...")) {
                               // Sent only after the first press has been answered in the output.
                               // Two SIGINTs pending at the same time would merge into one, and
                               // the program would see a single press.
                               kill(pid, SIGINT);
                               presses = 2;
                               return true;
                           }
                           return false;
                       }});
    // Stays at 1 if the program ended before the second press, which tells that failure apart from
    // a wrong exit code.
    EXPECT_EQ(presses, 2);
    // Exit code 1 sets an abort apart from the graceful end, which gives 0.
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "Received SIGINT, exiting...")) << r.out;
    EXPECT_TRUE(contains(r.out, "Received SIGINT again, aborting...")) << r.out;
}

// A press as soon as the program takes its signals, often before the command has begun: it
// ends with code 0 whatever the command had reached, and never aborts. A few runs at once, so
// that some presses come before the command starts and some during it: a real-time run that
// waits, and a benchmark, which never suspends.
TEST(CtrlCE2e, APressAsSoonAsTheSignalsAreTakenEndsWithExitCode0) {
    // Several copies of the timer example run at once, so the signal meets them at different
    // stages of starting up.
    std::vector<std::vector<std::string>> runs(4, {"run", source_dir() + "/examples/timer/main.json"});
    // The count is 2^32 - 1, so large that the benchmark is still busy when the press arrives.
    runs.insert(runs.end(), 2, {"benchmark", "-i", "4294967295"});
    const std::vector<AgentRun> ended =
        run_agents(runs, {.timeout = std::chrono::seconds(30), .on_output = [](pid_t pid, const std::string&) {
                              // Before the agent blocks SIGINT, the signal's default action would
                              // simply kill it. Waiting for the block makes this the earliest
                              // moment at which a press can be handled.
                              if (!blocks_signal(pid, SIGINT)) return false;
                              kill(pid, SIGINT);
                              return true;
                          }});
    // The results come in the order of the runs, so the same index gives the command for the
    // failure message.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const AgentRun& r = ended[i];
        EXPECT_EQ(r.exit_code, 0) << runs[i][0] << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Received SIGINT, exiting...")) << r.out;
        // A benchmark that was stopped must not print a speed as if it had finished.
        EXPECT_FALSE(contains(r.out, "nodes/sec")) << r.out;
    }
}

}  // namespace
}  // namespace vantorel_agent::e2e
