// The run and run-node commands on the example projects and on broken projects, through the
// built executable.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "support/json/parse.hpp"

namespace vantorel_agent::e2e {
namespace {

// Runs the built agent as a child process on graphs and single nodes and judges it from outside,
// by exit code, printed text and the lines that `logged` picks out. The string helpers assemble
// graph documents as text; the tests write them to a TempDir and pass the path to a command, or
// give `run-node` a node type. Ids, types and values are pasted in unescaped, so they must already
// be valid inside JSON. Where run_agents takes several argument lists, the checks rely on result i
// belonging to list i.
std::string node_doc(const std::string& id, const std::string& type, const std::string& inputs,
                     const std::string& outputs) {
    return R"({"NodeAdd":{"id":")" + id + R"(","type":")" + type + R"(","position":[0,0],"inputs":[)" + inputs +
           R"(],"outputs":[)" + outputs + "]}}";
}
// The flow pin comes first in an input list, as in-0. Further pins are appended as text that
// starts with a comma, so they need this one before them, and the links built here count on the id
// in-0.
const std::string flow_in = R"({"id":"in-0","label":"in","valueType":"flow"})";
const std::string flow_out = R"({"id":"out-0","label":"out","valueType":"flow"})";

// Each operation must be one complete JSON object. The comma goes before every operation but the
// first, so an empty list still gives a valid document with an empty array.
std::string graph_doc(const std::vector<std::string>& operations) {
    std::string text = R"({"vantorelVersion":"0.6.0","operations":[)";
    for (std::size_t i = 0; i < operations.size(); ++i) text += (i ? "," : "") + operations[i];
    return text + "]}";
}
// start -> node of `type` (flow in) ; used for unknown node types and custom nodes.
std::string start_into(const std::string& type) {
    // The added node gets the id "n" and one flow pin on each side, whatever its type really has.
    // The link from the start event makes it part of the graph's flow.
    return graph_doc({node_doc("s", "event/on_start", "", flow_out), node_doc("n", type, flow_in, flow_out),
                      R"({"ConnectionAdd":{"source":"s","sourceHandle":"out-0","target":"n","targetHandle":"in-0"}})"});
}

TEST(RunE2e, ExamplesRunToTheirEndInSimulatedTimeAndPrintWhatTheyLog) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
    };
    // Each list is the complete log in order, so an extra or missing line fails the case. Logged
    // strings keep their quotes, numbers do not, and a whole float keeps its decimal (1.0), while
    // the text of a node error stands bare after "Error: ".
    const std::vector<Case> cases{
        {"loop", {"1", "2", "3", "4", "5", "15"}},
        {"timer", {"\"waiting 1.5 seconds\"", "1.5"}},
        {"ticker", {"0.5", "1.0", "1.5", "2.0"}},
        {"try_catch", {"\"about to fail\"", "Error: something went wrong", "\"caught the error, carrying on\""}},
        {"child_task",
         {"\"starting the child task\"", "\"child: working for one second\"", "1.0", "\"the child task succeeded\"",
          "1.0"}},
        {"network",
         {"\"main: starting the talker task\"", "\"hello from the talker task\"", "\"goodbye from the talker task\"",
          "\"main: heard both messages\""}},
    };
    std::vector<std::vector<std::string>> arg_lists;
    for (const Case& c : cases) arg_lists.push_back({"run", example(c.name), "--sim-time", "--speed", "50"});
    const std::vector<AgentRun> runs = run_agents(arg_lists, {.timeout = std::chrono::seconds(30)});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const AgentRun& r = runs[i];
        const std::string all = r.out + r.err;
        // A run that was cut off by the timeout is reported by name first, since its exit code and
        // partial log would say little about the cause.
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << all;
        EXPECT_EQ(logged(all), c.lines) << c.name << "\n" << all;
    }
}

TEST(RunE2e, RealTimeDelayWaitsOnTheWallClock) {
    // The steady clock is used because it cannot jump when the system time is adjusted, which
    // could make the measured span too short.
    const auto begin = std::chrono::steady_clock::now();
    AgentRun r = run_agent({"run", example("timer")}, {.timeout = std::chrono::seconds(30)});
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Only a lower bound is checked: the span also holds process start and loading, which vary
    // with the machine. A delay that followed simulated time could end before 1.5 seconds.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    ASSERT_EQ(logged(r.out + r.err).size(), 2u) << r.out << r.err;
}

TEST(RunE2e, SpeedMustBePositiveAndFinite) {
    // Zero and a negative number fail the "positive" half of the rule, inf and nan the "finite"
    // half. Note that nan makes every ordered comparison false, so a test such as `speed <= 0`
    // alone would let it through. "-1" must also be read as the option's value and not as another
    // option.
    for (const char* speed : {"0", "-1", "inf", "nan"}) {
        AgentRun r = run_agent({"run", example("loop"), "--sim-time", "--speed", speed});
        EXPECT_EQ(r.exit_code, 1) << speed << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, "must be a positive, finite number")) << speed << r.out << r.err;
        // The speed is refused before the graph starts, so not even the first log line may appear.
        EXPECT_TRUE(logged(r.out + r.err).empty()) << "nothing ran";
    }
}

TEST(RunE2e, BrokenProjectsFailWithAClearMessage) {
    TempDir dir;
    // The text ends inside the operations array, so the parser meets the end of the input where it
    // expects more.
    dir.write("bad_json.json", "{\"vantorelVersion\":\"0.6.0\",\"operations\":[");
    dir.write("unknown_node.json", start_into("nothing/such_node"));
    // A type `custom/absent` is looked up as absent.json in the folder of the main graph. That
    // file is not written here, so the error has to name it and not the file given on the command
    // line.
    dir.write("missing_graph.json", start_into("custom/absent"));
    // The two files use each other as custom nodes: cycle.json needs other.json, which needs
    // cycle.json again. Loading has to notice this, or it would expand them without end.
    dir.write("cycle.json", start_into("custom/other"));
    dir.write("other.json", start_into("custom/cycle"));
    dir.write("halts_failing.json",
              graph_doc({node_doc("s", "event/on_start", "", flow_out), node_doc("h", "flow/halt_failure", flow_in, ""),
                         R"({"ConnectionAdd":{"source":"s","sourceHandle":"out-0","target":"h","targetHandle":"in-0"}})"}));
    // A macro with a 1 MiB constant used 1025 times, and one replaying 600 constants used 2000
    // times: each would bring more than loading allows.
    const std::string text_pin = R"({"id":"in-0","label":"v","valueType":"string"})";
    // The smallest macro with a constant: an entry, an exit and one string literal whose value is
    // set by later operations. It holds three nodes and one socket, which matters for the count
    // worked out below.
    std::vector<std::string> heavy{node_doc("entry", "macro/entry", "", ""), node_doc("exit", "macro/exit", "", ""),
                                   node_doc("lit", "literal/string", text_pin, "")};
    // The copy is taken before the large constant is appended, so `busy` exceeds the limit on
    // counts without coming near the limit on bytes.
    std::vector<std::string> busy = heavy;
    // 1 << 20 characters are 1 MiB, so 1024 instances come to exactly the 1024.0 MiB allowed and
    // the 1025th goes over.
    heavy.push_back(R"({"NodeSetInput":{"id":"lit","socket":"in-0","value":")" + std::string(1 << 20, 'x') + R"("}})");
    // All 600 operations set the same socket, so the finished macro is no larger for them; they
    // still count because each instance replays them. One instance brings 3 nodes, 1 socket and
    // 603 operations, 607 in all, and 2000 instances bring 1214000, above the limit of 1048576.
    for (int i = 0; i < 600; ++i) busy.push_back(R"({"NodeSetInput":{"id":"lit","socket":"in-0","value":"x"}})");
    auto macro_doc = [](const std::string& type, const std::vector<std::string>& operations) {
        std::string doc = graph_doc(operations);
        // Position 1 is just after the opening brace, so the metadata becomes the first member and
        // its trailing comma joins it to the rest:
        // {"metadata":{"type":"custom/busy"},"vantorelVersion":...
        return doc.insert(1, R"("metadata":{"type":")" + type + R"("},)");
    };
    dir.write("heavy.json", macro_doc("custom/heavy", heavy));
    dir.write("busy.json", macro_doc("custom/busy", busy));
    // The instances have no pins and no links, and the graph has no start event. It must be
    // refused while loading, so nothing in it needs to be able to run.
    auto instances = [](const std::string& type, int count) {
        std::vector<std::string> operations;
        // Node ids within a graph have to differ, so the index is made part of each one: m0, m1
        // and so on.
        for (int i = 0; i < count; ++i) operations.push_back(node_doc("m" + std::to_string(i), type, "", ""));
        return graph_doc(operations);
    };
    dir.write("many_heavy.json", instances("custom/heavy", 1025));
    dir.write("many_busy.json", instances("custom/busy", 2000));
    dir.write("notes.txt", "not a graph");
    std::filesystem::create_directory(dir.file("folder"));
    struct Case {
        std::string file;
        std::string message;
        bool names_the_file;  // the error is about a file: it names that file once
        // A graph file that was read and failed has the loader's line too, which names the graph
        // (not the file): "failed to fetch graph `{name}`: ..." or "failed to parse graph ...".
        std::string loader_line;
    };
    // The last two fields decide the count of error lines checked below. A file whose text was
    // fetched or parsed by the loader gives two lines, while a wrong extension, a folder or the
    // size limit gives one. Errors about the graph's content name no file here and skip that
    // check.
    const std::vector<Case> cases{
        {"bad_json.json", dir.file("bad_json.json") + ": ", true, "failed to parse graph `bad_json`: Error: EOF while"},
        {"unknown_node.json", "nothing/such_node", false, ""},
        {"missing_graph.json", dir.file("absent.json") + ": not found", true, "failed to fetch graph `absent`: not found"},
        {"cycle.json", "circular dependency detected", false, ""},
        {"halts_failing.json", "the graph halted with failure", false, ""},
        {"many_heavy.json",
         dir.file("many_heavy.json") + ": macro expansion size limit reached: 1025 instances of custom/heavy would "
                                       "bring 1025.0 MiB of constants (at most 1024.0 MiB in all)",
         true, ""},
        {"many_busy.json",
         dir.file("many_busy.json") + ": macro expansion size limit reached: 2000 instances of custom/busy would bring "
                                      "1214000 nodes, sockets, links and operations (at most 1048576 in all)",
         true, ""},
        {"notes.txt", dir.file("notes.txt") + ": invalid extension", true, ""},
        {"no_such_file.json", dir.file("no_such_file.json") + ": not found", true,
         "failed to fetch graph `no_such_file`: not found"},
        {"nowhere/main.json", dir.file("nowhere/main.json") + ": not found", true, "failed to fetch graph `main`: not found"},
        {"folder", dir.file("folder") + ": a folder, not a graph file", true, ""},
        {"folder/", dir.file("folder/") + ": a folder, not a graph file", true, ""},
    };
    std::vector<std::vector<std::string>> arg_lists;
    for (const Case& c : cases) arg_lists.push_back({"run", dir.file(c.file), "--sim-time", "--speed", "50"});
    const std::vector<AgentRun> runs = run_agents(arg_lists, {.timeout = std::chrono::seconds(30)});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const AgentRun& r = runs[i];
        const std::string all = r.out + r.err;
        EXPECT_FALSE(r.timed_out) << c.file;
        EXPECT_EQ(r.exit_code, 1) << c.file << "\n" << all;
        EXPECT_TRUE(contains(all, c.message)) << c.file << "\n" << all;
        // Guards against a message that already starts with "Error: " getting the same prefix
        // again as it is passed up.
        EXPECT_FALSE(contains(all, "Error: Error:")) << c.file << "\n" << all;
        if (!c.names_the_file) continue;
        // One error line about the file, naming it once; before it the loader's line, if any.
        std::vector<std::string> error_lines;
        std::size_t naming = 0;
        std::istringstream lines(all);
        for (std::string line; std::getline(lines, line);) {
            if (!contains(line, "ERROR")) continue;
            error_lines.push_back(line);
            // Searching on from at + 1 finds a path that occurs more than once in a line. Counting
            // occurrences over all error lines, and not just the lines themselves, is what proves
            // that the file is named once in total.
            for (std::size_t at = line.find(dir.path()); at != std::string::npos; at = line.find(dir.path(), at + 1))
                ++naming;
        }
        EXPECT_EQ(naming, 1u) << c.file << "\n" << all;
        EXPECT_EQ(error_lines.size(), c.loader_line.empty() ? 1u : 2u) << c.file << "\n" << all;
        // The size is tested again because the EXPECT above does not stop the test, and
        // error_lines[0] must exist. The order matters too: the loader's line comes first.
        if (!c.loader_line.empty() && error_lines.size() == 2) {
            EXPECT_TRUE(contains(error_lines[0], "exec_graph_connector::local: " + c.loader_line)) << c.file << "\n" << all;
        }
    }
}

// A wrong constant on a pin of a built-in macro (flow/for_loop) is reported as a wrong link is:
// the file, then the user's node and its pin, then the input inside the macro it reached; the
// same from the debugger, and from run-node, whose node is named after its type.
TEST(RunE2e, AWrongConstantOnAMacroPinNamesTheFileTheNodeAndItsPin) {
    TempDir dir;
    // The arguments are JSON texts, not plain strings: "1" becomes the number 1, whereas the text
    // for a string has to bring its own quotes, as in R"("five")".
    const auto loop_graph = [](const std::string& first, const std::string& last) {
        return graph_doc({node_doc("s", "event/on_start", "", flow_out),
                          node_doc("loop", "flow/for_loop",
                                   R"({"id":"in-0","label":"flow","valueType":"flow"},)"
                                   R"({"id":"in-1","label":"First Index","valueType":"i64","value":)" + first + "},"
                                   R"({"id":"in-2","label":"Last Index","valueType":"i64","value":)" + last + "}",
                                   R"({"id":"out-0","label":"Loop Body","valueType":"flow"},)"
                                   R"({"id":"out-1","label":"Index","valueType":"i64"},)"
                                   R"({"id":"out-2","label":"Completed","valueType":"flow"})"),
                          R"({"ConnectionAdd":{"source":"s","sourceHandle":"out-0","target":"loop","targetHandle":"in-0"}})"});
    };
    struct Case {
        std::string document, report;
    };
    // The numbers of the outer and inner pins differ, so the report has to follow the link inside
    // the macro: the last index enters at in-2 and arrives at in-1 of one inner node, and the
    // first index enters at in-1 and arrives at in-2 of another. The second case also shows that
    // 1.5 is refused for an i64, not cut to 1.
    const Case cases[] = {
        {loop_graph("1", R"("five")"),
         ": invalid type: string \"five\", expected i64\n  loop in@in-2\n  6ed9eb8a-d782-4258-944b-37ee08d34d2b in@in-1\n"},
        {loop_graph("1.5", "5"),
         ": invalid type: floating point `1.5`, expected i64\n  loop in@in-1\n  e3e307e8-7a9b-45c8-97ac-4885fc28c728 in@in-2\n"},
    };
    for (const Case& c : cases) {
        dir.write("main.json", c.document);
        // The debugger refuses the graph with the same report.
        for (const char* command : {"run", "dbg"}) {
            // NO_COLOR keeps colour codes out of the output. The expected text runs from the level
            // name over several lines, and a code anywhere within it would break the match.
            AgentRun r = run_agent({command, dir.file("main.json")}, {.env = {{"NO_COLOR", "1"}}});
            EXPECT_EQ(r.exit_code, 1) << command << "\n" << r.out;
            EXPECT_TRUE(contains(r.out, "ERROR vantorel_agent: " + dir.file("main.json") + c.report)) << command << "\n" << r.out;
        }
    }
    // The flow pin takes no -i argument, so the two values go to in-1 and in-2. "five" is no valid
    // JSON and is therefore taken as a string. With no graph file involved, the report starts with
    // the error itself.
    AgentRun node = run_agent({"run-node", "flow/for_loop", "-i", "1", "-i", "five"}, {.env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(node.exit_code, 1) << node.out;
    EXPECT_TRUE(contains(node.out, "ERROR vantorel_agent: invalid type: string \"five\", expected i64\n"
                                   "  for_loop in@in-2\n  6ed9eb8a-d782-4258-944b-37ee08d34d2b in@in-1\n"))
        << node.out;
}

// Two pure nodes that read each other's result can never be evaluated: both commands refuse
// the graph at a node of the cycle before anything runs.
TEST(RunE2e, ACycleOfDataLinksIsABuildError) {
    TempDir dir;
    // Pin A has no value because the other node's result is linked to it, while B is the constant
    // 1. The two nodes then ask for a = b + 1 and b = a + 1, which has no starting point.
    const std::string add_in =
        R"({"id":"in-0","label":"A","valueType":"i64"},{"id":"in-1","label":"B","valueType":"i64","value":1})";
    const std::string add_out = R"({"id":"out-0","label":"Result","valueType":"i64"})";
    auto link = [](const char* source, const char* target, const char* pin) {
        return std::string(R"({"ConnectionAdd":{"source":")") + source +
               R"(","sourceHandle":"out-0","target":")" + target + R"(","targetHandle":")" + pin + R"("}})";
    };
    // The flow part, from the start event to the log, is sound. The cycle lies only in the data
    // links between a and b, and the log node reads a, so the run would need its value.
    dir.write("main.json",
              graph_doc({node_doc("s", "event/on_start", "", flow_out), node_doc("a", "math/integer/add", add_in, add_out),
                         node_doc("b", "math/integer/add", add_in, add_out),
                         node_doc("show", "debug/log", flow_in + R"(,{"id":"in-1","label":"v","valueType":"i64"})",
                                  flow_out),
                         link("s", "show", "in-0"), link("a", "b", "in-0"), link("b", "a", "in-0"),
                         link("a", "show", "in-1")}));
    for (const char* command : {"run", "dbg"}) {
        AgentRun r = run_agent({command, dir.file("main.json")}, {.timeout = std::chrono::seconds(30)});
        // A build that followed the links without noticing the cycle could hang, which would show
        // here as a timeout.
        EXPECT_FALSE(r.timed_out) << command;
        EXPECT_EQ(r.exit_code, 1) << command << "\n" << r.out << r.err;
        // Either node is a correct place to report, since both lie on the cycle. The test does not
        // tie the search to a starting point.
        EXPECT_TRUE(contains(r.out, "data links form a cycle\n  a\n") || contains(r.out, "data links form a cycle\n  b\n"))
            << command << "\n" << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "Error: Error:")) << command << "\n" << r.out;
    }
}

// A stored graph's 128-bit constants and a json pin's big integer run, log and migrate
// digit for digit.
TEST(RunE2e, WideIntegersRunLogAndMigrateEveryDigit) {
    TempDir dir;
    // The first two are the limits of their types, -2^127 and 2^128 - 1. The third is 2^64 + 1,
    // one more than a double can hold there, so a detour through a double would end in 616 instead
    // of 617. The json value is also too large for 64 bits and sits inside an object, where no pin
    // type describes it.
    const std::pair<const char*, const char*> constants[] = {
        {"i128", "-170141183460469231731687303715884105728"},
        {"u128", "340282366920938463463374607431768211455"},
        {"u128", "18446744073709551617"},
        {"json", R"({"big":12345678901234567890123})"},
    };
    std::vector<std::string> ops{node_doc("s", "event/on_start", "", flow_out)};
    // The log nodes form a chain, s to log0 to log1 and so on, so the lines come out in the order
    // of the table and can be compared as one list.
    std::string previous = "s";
    for (std::size_t i = 0; i < std::size(constants); ++i) {
        const std::string id = "log" + std::to_string(i);
        ops.push_back(node_doc(id, "debug/log",
                               flow_in + R"(,{"id":"in-1","label":"v","valueType":")" + constants[i].first +
                                   R"(","value":)" + constants[i].second + "}",
                               flow_out));
        ops.push_back(R"({"ConnectionAdd":{"source":")" + previous + R"(","sourceHandle":"out-0","target":")" + id +
                      R"(","targetHandle":"in-0"}})");
        previous = id;
    }
    dir.write("main.json", graph_doc(ops));
    const AgentRun run = run_agent({"run", dir.file("main.json")}, {.timeout = std::chrono::seconds(30)});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(logged(run.out), (std::vector<std::string>{"-170141183460469231731687303715884105728",
                                                         "340282366920938463463374607431768211455",
                                                         "18446744073709551617",
                                                         R"(JsonValue(Object {"big": Number(12345678901234567890123)}))"}))
        << run.out << run.err;

    // This step rewrites main.json in place, so it comes after the run, which has to read the
    // document as it was written here.
    const AgentRun migrate = run_agent({"migrate", dir.file("main.json")}, {.timeout = std::chrono::seconds(30)});
    ASSERT_EQ(migrate.exit_code, 0) << migrate.out << migrate.err;
    // If the file cannot be read, the empty text makes each check below fail with its digits
    // named, and no exception is thrown.
    const std::string migrated = dir.read("main.json").value_or("");
    for (const char* digits : {"-170141183460469231731687303715884105728", "340282366920938463463374607431768211455",
                               "18446744073709551617", "12345678901234567890123"})
        EXPECT_TRUE(contains(migrated, std::string(": ") + digits)) << digits << "\n" << migrated;
}

// Work that never waits prints as it goes, and Ctrl-C ends it promptly: a flow loop through a
// log node, and a node repeated far faster than it can run.
TEST(RunE2e, EndlessWorkPrintsAsItGoesAndEndsOnCtrlC) {
    TempDir dir;
    const std::string log_in = flow_in + R"(,{"id":"in-1","label":"m","valueType":"string","value":"spin"})";
    // The second link leads from the log node's output back to its own input, so after the first
    // pass the flow never leaves it and never waits.
    dir.write("spin.json",
              graph_doc({node_doc("s", "event/on_start", "", flow_out), node_doc("log", "debug/log", log_in, flow_out),
                         R"({"ConnectionAdd":{"source":"s","sourceHandle":"out-0","target":"log","targetHandle":"in-0"}})",
                         R"({"ConnectionAdd":{"source":"log","sourceHandle":"out-0","target":"log","targetHandle":"in-0"}})"}));
    const std::vector<std::vector<std::string>> commands = {
        {"run", dir.file("spin.json")},
        {"run-node", "debug/log", "-i", "spin", "--repeat", "1e9"},
    };
    for (const auto& args : commands) {
        // The callback is what ends the run, and the timeout is only a fallback. The callback
        // returns false while too little has been printed; once it has sent the signal it returns
        // true.
        AgentRun r = run_agent(args, {.timeout = std::chrono::seconds(60), .on_output = [](pid_t pid, const std::string& out) {
                                          // Some lines printed while the work goes on.
                                          std::size_t lines = 0;
                                          for (std::size_t at = out.find("spin"); at != std::string::npos && lines < 10;
                                               at = out.find("spin", at + 1))
                                              ++lines;
                                          // Requiring ten occurrences before the signal proves
                                          // that output arrives during the work. If the agent held
                                          // it back until the end, the signal would never be sent
                                          // and the run would time out.
                                          if (lines < 10) return false;
                                          kill(pid, SIGINT);
                                          return true;
                                      }});
        // The message is cut to 2000 characters because an endless log can grow very large by the
        // time the run stops.
        EXPECT_FALSE(r.timed_out) << args[0] << "\n" << r.out.substr(0, 2000);
        // An interrupt counts as a regular end: the agent handles the signal itself and exits with
        // 0 instead of being killed by it.
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_TRUE(contains(r.out, "Received SIGINT, exiting...")) << args[0];
    }
}

// A main graph that starts the task `name` and logs how it ended.
std::string task_parent(const std::string& name) {
    // The name is the value of the task pin and refers to a graph file in the same folder, so
    // "fails" means fails.json. Abort and On Success stay unlinked: only a failure of the child
    // leads to a log line.
    const std::string task_node =
        R"({"NodeAdd":{"id":"t","type":"flow/task","position":[0,0],"inputs":[)"
        R"({"id":"in-0","label":"flow","valueType":"flow"},)"
        R"({"id":"in-1","label":"task","valueType":"task","value":")" + name + R"("},)"
        R"({"id":"in-2","label":"Abort","valueType":"flow"}],"outputs":[)"
        R"({"id":"out-0","label":"On Success","valueType":"flow"},{"id":"out-1","label":"On Failure","valueType":"flow"}]}})";
    const std::string log_failed =
        node_doc("ko", "debug/log", flow_in + R"(,{"id":"in-1","label":"m","valueType":"string","value":"child failed"})",
                 flow_out);
    return graph_doc({node_doc("s", "event/on_start", "", flow_out), task_node, log_failed,
                      R"({"ConnectionAdd":{"source":"s","sourceHandle":"out-0","target":"t","targetHandle":"in-0"}})",
                      R"({"ConnectionAdd":{"source":"t","sourceHandle":"out-1","target":"ko","targetHandle":"in-0"}})"});
}

TEST(RunE2e, ChildTasksThatCannotRunFailTheProject) {
    TempDir dir;
    // An empty name points to no file, so the failure is about the task and not about a missing
    // file, as it is for "absent".
    dir.write("unnamed.json", task_parent(""));
    dir.write("missing.json", task_parent("absent"));
    dir.write("failing.json", task_parent("fails"));
    dir.write("fails.json",
              graph_doc({node_doc("s", "event/on_start", "", flow_out), node_doc("h", "flow/halt_failure", flow_in, ""),
                         R"({"ConnectionAdd":{"source":"s","sourceHandle":"out-0","target":"h","targetHandle":"in-0"}})"}));
    struct Case {
        std::string file;
        std::string message;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"unnamed.json", "task `` is not loaded", {}},
        {"missing.json", "absent.json: not found", {}},
        // The child halts with failure: the parent follows "On Failure", then ends with the
        // child's halt result.
        {"failing.json", "the graph halted with failure", {"\"child failed\""}},
    };
    // The log is compared as well as the message: for the unnamed and the missing task it must be
    // empty, and for the failing child it must show that the parent went on after the failure.
    for (const Case& c : cases) {
        AgentRun r = run_agent({"run", dir.file(c.file), "--sim-time", "--speed", "50"}, {.timeout = std::chrono::seconds(30)});
        EXPECT_FALSE(r.timed_out) << c.file;
        EXPECT_EQ(r.exit_code, 1) << c.file << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, c.message)) << c.file << "\n" << r.out << r.err;
        EXPECT_EQ(logged(r.out + r.err), c.lines) << c.file << "\n" << r.out << r.err;
    }
}

TEST(RunE2e, AnUncaughtNodeErrorFailsTheRunUnlessTheGraphHaltsWithSuccess) {
    // The thrower has no outputs and nothing catches its error, so the flow that reaches it ends
    // there.
    const std::string thrower =
        node_doc("t", "flow/throw", flow_in + R"(,{"id":"in-1","label":"Error","valueType":"string","value":"boom"})", "");
    const auto start_to = [](const std::string& start, const std::string& target) {
        return R"({"ConnectionAdd":{"source":")" + start + R"(","sourceHandle":"out-0","target":")" + target +
               R"(","targetHandle":"in-0"}})";
    };
    TempDir dir;
    dir.write("throws.json", graph_doc({node_doc("s", "event/on_start", "", flow_out), thrower, start_to("s", "t")}));
    // A second start event halts with success after the first one failed.
    dir.write("throws_then_halts.json",
              graph_doc({node_doc("s", "event/on_start", "", flow_out), thrower, start_to("s", "t"),
                         node_doc("s2", "event/on_start", "", flow_out), node_doc("h", "flow/halt_success", flow_in, ""),
                         start_to("s2", "h")}));
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string error;  // logged by the graph; run-node's node is named by its type
    };
    // The first two cases run the same command because each case checks one piece of text: first
    // the message, then the node's type. 2^100 does not fit in 64 bits, hence the overflow. A halt
    // with success settles the result even after an uncaught error, which is still logged, so that
    // case exits with 0. In try_catch the error is logged too, but it was caught.
    const std::vector<Case> cases{
        {{"run-node", "math/integer/pow", "-i", "2", "-i", "100"}, 1, "Error: integer overflow\n  "},
        {{"run-node", "math/integer/pow", "-i", "2", "-i", "100"}, 1, " (math/integer/pow)\n"},
        {{"run-node", "flow/throw", "-i", "boom"}, 1, " (flow/throw)\n"},
        {{"run-node", "flow/assert", "-i", "false", "-i", "must hold"}, 1, "Error: must hold"},
        {{"run-node", "flow/assert", "-i", "true", "-i", "must hold"}, 0, ""},
        {{"run", dir.file("throws.json"), "--sim-time", "--speed", "50"}, 1, "Error: boom"},
        {{"run", dir.file("throws.json")}, 1, "Error: boom"},
        {{"run", dir.file("throws_then_halts.json"), "--sim-time", "--speed", "50"}, 0, "Error: boom"},
        {{"run", example("try_catch"), "--sim-time", "--speed", "50"}, 0, "Error: something went wrong\n  throw (flow/throw)\n"},
    };
    std::vector<std::vector<std::string>> arg_lists;
    for (const Case& c : cases) arg_lists.push_back(c.args);
    const std::vector<AgentRun> runs = run_agents(arg_lists, {.timeout = std::chrono::seconds(30)});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const AgentRun& r = runs[i];
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << "\n" << all;
        // The closing message and the exit code have to agree in both directions: it appears in
        // each failing case and must be absent when the run succeeds, even if an error was logged
        // on the way.
        EXPECT_EQ(contains(all, "the graph ended after a node error that nothing caught"), c.exit_code != 0) << all;
        if (!c.error.empty()) {
            EXPECT_TRUE(contains(all, c.error)) << c.args[1] << "\n" << all;
        }
    }
}

TEST(RunE2e, NoProjectGivesTheHintAndFails) {
    TempDir dir;
    // The working folder, HOME and XDG_CONFIG_HOME all point to the empty folder, so a
    // configuration of the user who runs the tests cannot supply a project.
    AgentRun r = run_agent({"run"}, {.cwd = dir.path(), .env = {{"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.path()}}});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out + r.err, "no project url provided")) << r.out << r.err;
}

TEST(RunNodeE2e, DumpOfAPureFunctionNodeIsOneCompactLineWithTheFixedLayout) {
    AgentRun r = run_agent({"run-node", "math/integer/pow", "-i", "2", "-i", "10", "--dump"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // This has to come before the newline check. With empty output, find gives npos and size() - 1
    // wraps round to the same value, so that check would pass.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    // Compact output has no space between its tokens. The check works on the whole text, so it
    // also depends on no label in this graph containing a space.
    EXPECT_FALSE(contains(r.out, " ")) << r.out;
    const boost::json::value doc = boost::json::parse(r.out);
    const auto& ops = doc.at("operations").as_array();
    // Four nodes and three links. The fixed order is the node itself, the start event, the halt
    // and the log, then the links, and the indexes below rely on it.
    ASSERT_EQ(ops.size(), 7u) << r.out;
    const auto& node = ops[0].at("NodeAdd");
    const auto& event = ops[1].at("NodeAdd");
    const auto& halt = ops[2].at("NodeAdd");
    const auto& log = ops[3].at("NodeAdd");
    EXPECT_EQ(node.at("type"), "math/integer/pow");
    EXPECT_EQ(node.at("inputs").at(0).at("value"), 2);
    EXPECT_EQ(node.at("inputs").at(1).at("value"), 10);
    EXPECT_EQ(event.at("type"), "event/on_start");
    // Boost.JSON does not treat 0 and 0.0 as equal, since one is an integer and the other a
    // double. The expected positions therefore need their decimals.
    EXPECT_EQ(event.at("position"), boost::json::parse("[0.0,-100.0]"));
    EXPECT_EQ(halt.at("type"), "flow/halt_success");
    EXPECT_EQ(halt.at("position"), boost::json::parse("[400.0,0.0]"));
    EXPECT_EQ(log.at("type"), "debug/log");
    EXPECT_EQ(log.at("inputs"),
              boost::json::parse(R"([{"id":"in-0","label":"in","valueType":"flow"},{"id":"in-1","label":"Result","valueType":"i64"}])"));
    const auto edge = [&](std::size_t i) {
        const auto& e = ops[i].at("ConnectionAdd");
        return std::vector<std::string>{std::string(e.at("source").as_string()), std::string(e.at("sourceHandle").as_string()),
                                        std::string(e.at("target").as_string()), std::string(e.at("targetHandle").as_string())};
    };
    // The ids are read from the document, so the test checks how the nodes are connected without
    // depending on how ids are chosen.
    const std::string n(node.at("id").as_string()), ev(event.at("id").as_string()), h(halt.at("id").as_string()),
        l(log.at("id").as_string());
    // The flow runs from the event through the log to the halt. The pow node has no flow pin: its
    // result only hangs on the log's second pin and is worked out when the log reads it.
    EXPECT_EQ(edge(4), (std::vector<std::string>{ev, "out-0", l, "in-0"}));
    EXPECT_EQ(edge(5), (std::vector<std::string>{n, "out-0", l, "in-1"}));
    EXPECT_EQ(edge(6), (std::vector<std::string>{l, "out-0", h, "in-0"}));
}

TEST(RunNodeE2e, InputsAreJsonOrText) {
    struct Case {
        std::string arg;
        std::string value;  // JSON
    };
    // Text that parses as JSON is taken as that value, and anything else becomes a string, so
    // hello and "hello" give the same result. Spaces around a number are dropped.
    for (const Case& c : std::vector<Case>{{"hello", R"("hello")"}, {R"("hello")", R"("hello")"}, {"[1,2]", "[1,2]"}, {" 3 ", "3"}}) {
        // With --dump the node is not run, so a string or an array may stand on an integer pin and
        // show up unchanged in the document.
        AgentRun r = run_agent({"run-node", "math/integer/pow", "-i", c.arg, "-i", "1", "--dump"});
        ASSERT_EQ(r.exit_code, 0) << c.arg << r.err;
        const boost::json::value doc = boost::json::parse(r.out);
        EXPECT_EQ(doc.at("operations").at(0).at("NodeAdd").at("inputs").at(0).at("value"), boost::json::parse(c.value)) << c.arg;
    }
}

TEST(RunNodeE2e, RunsTheNodeAndLogsItsOutputs) {
    AgentRun r = run_agent({"run-node", "math/integer/pow", "-i", "2", "-i", "10"}, {.timeout = std::chrono::seconds(30)});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(logged(r.out + r.err), std::vector<std::string>{"1024"}) << r.out << r.err;
}

TEST(RunNodeE2e, ArgumentsFillThePinsOfCountOneThenTheVariadicPin) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> lines;  // what the graph logs
        std::string message;             // in the output when it fails
    };
    // The pins of count one must all be filled once an argument is given: add with one value is
    // refused, while three values give 1 + 2 + 3 = 6, the third going to the variadic pin. Giving
    // none is not an error. A node without a variadic pin refuses any surplus, as pow does with
    // three.
    const std::vector<Case> cases{
        // fold nodes: two pins of count one and a variadic pin
        {{"math/integer/add", "-i", "40", "-i", "2"}, 0, {"42"}, ""},
        {{"math/integer/add", "-i", "1", "-i", "2", "-i", "3"}, 0, {"6"}, ""},
        {{"math/integer/mul", "-i", "2", "-i", "3", "-i", "4", "-i", "5"}, 0, {"120"}, ""},
        {{"math/float/min", "-i", "3", "-i", "1.5", "-i", "2"}, 0, {"1.5"}, ""},
        {{"logic/boolean/and", "-i", "true", "-i", "true", "-i", "false"}, 0, {"false"}, ""},
        {{"string/concat", "-i", "a", "-i", "b", "-i", "c", "-i", "d"}, 0, {"\"abcd\""}, ""},
        {{"math/integer/add", "-i", "1"}, 1, {}, "expected 2 inputs, got 1"},
        // no arguments: the node runs on its sockets' default values, whatever its pins
        {{"math/integer/add"}, 0, {"0"}, ""},
        {{"math/integer/pow"}, 0, {"1"}, ""},
        {{"string/concat"}, 0, {"\"\""}, ""},
        // a node with fixed pins only
        {{"math/integer/pow", "-i", "2", "-i", "10"}, 0, {"1024"}, ""},
        {{"math/integer/pow", "-i", "2", "-i", "10", "-i", "3"}, 1, {}, "expected 2 inputs, got 3"},
        // a variadic pin alone
        {{"array/make", "-i", "1"}, 1, {}, "input `@A` takes a value of any type (wildcard/0)"},
    };
    std::vector<std::vector<std::string>> arg_lists;
    for (const Case& c : cases) {
        arg_lists.push_back({"run-node"});
        // Every case starts with the node type, so the command name is put in front here and
        // c.args[0] can serve as the label in messages.
        arg_lists.back().insert(arg_lists.back().end(), c.args.begin(), c.args.end());
    }
    const std::vector<AgentRun> runs = run_agents(arg_lists, {.timeout = std::chrono::seconds(30)});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const AgentRun& r = runs[i];
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << c.args.size() << "\n" << all;
        EXPECT_EQ(logged(all), c.lines) << c.args[0] << "\n" << all;
        if (!c.message.empty()) {
            EXPECT_TRUE(contains(all, c.message)) << c.args[0] << "\n" << all;
        }
    }
    // The variadic pin's sockets follow the fixed ones, one per argument; without arguments the
    // pins keep their default sockets, with no value set.
    AgentRun dump = run_agent({"run-node", "math/integer/add", "-i", "1", "-i", "2", "-i", "3", "--dump"});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    // Boost.JSON compares arrays in order but objects without regard to member order, so this
    // fixes the sequence of the sockets and the content of each.
    EXPECT_EQ(boost::json::parse(dump.out).at("operations").at(0).at("NodeAdd").at("inputs"),
              boost::json::parse(R"([{"id":"in-0","label":"A","valueType":"i64","value":1},)"
                                 R"({"id":"in-1","label":"B","valueType":"i64","value":2},)"
                                 R"({"id":"in-2","label":"@C","valueType":"i64","value":3}])"));
    AgentRun bare = run_agent({"run-node", "math/integer/pow", "--dump"});
    ASSERT_EQ(bare.exit_code, 0) << bare.err;
    EXPECT_EQ(boost::json::parse(bare.out).at("operations").at(0).at("NodeAdd").at("inputs"),
              boost::json::parse(R"([{"id":"in-0","label":"Base","valueType":"i64"},)"
                                 R"({"id":"in-1","label":"Exp","valueType":"i64"}])"));
}

TEST(RunNodeE2e, FloatInputsKeepEveryDigit) {
    // Values that lose digits easily: the largest double below 1, the largest double below 2^63,
    // and the smallest normal double. Printing with too few digits would turn the first into 1.
    const std::vector<std::string> texts{"0.9999999999999999", "9.223372036854775e18", "2.2250738585072014e-308"};
    std::vector<std::vector<std::string>> arg_lists;
    for (const std::string& text : texts) {
        // Each text adds two runs, the dump at 2 * i and the real run at 2 * i + 1. The checks
        // below use the same arithmetic, so both have to change together.
        arg_lists.push_back({"run-node", "math/float/abs", "-i", text, "--dump"});
        arg_lists.push_back({"run-node", "math/float/abs", "-i", text});
    }
    const std::vector<AgentRun> runs = run_agents(arg_lists, {.timeout = std::chrono::seconds(30)});
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const AgentRun& dump = runs[2 * i];
        ASSERT_EQ(dump.exit_code, 0) << dump.err;
        auto doc = support::json::parse(dump.out);
        ASSERT_TRUE(doc) << dump.out;
        // Both sides go through the same parser, so they are equal only if the dumped text still
        // stands for the same number.
        EXPECT_EQ(doc->at("operations").at(0).at("NodeAdd").at("inputs").at(0).at("value"),
                  support::json::parse(text).value())
            << text;
        const AgentRun& run = runs[2 * i + 1];
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        // abs leaves a positive number as it is, so the log must repeat the argument character for
        // character, exponent form included.
        EXPECT_EQ(logged(run.out + run.err), std::vector<std::string>{text}) << run.out << run.err;
    }
}

TEST(RunNodeE2e, AWildcardPinIsNamedByItsLabel) {
    AgentRun r = run_agent({"run-node", "compare/less", "-i", "1", "-i", "2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out + r.err, "input `A` takes a value of any type (wildcard/0): run-node cannot read a "
                                        "value for it"))
        << r.out << r.err;
    // The wildcard is refused in terms the user knows, the label of the pin. A text with "in@"
    // would point into the generated graph, which the user never sees.
    EXPECT_FALSE(contains(r.out + r.err, "in@")) << "no internal node id or socket id\n" << r.out << r.err;
}

TEST(RunNodeE2e, AgentNodeTypesRunOnTheirOwn) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // The global --zid option stands before the command, and its id comes back as the node's
    // output. Integers in the JSON for map/area become floats in the vectors. The delay has no
    // value to log, so its list is empty, and only the exit code shows that it ran.
    const std::vector<Case> cases{
        {{"--zid", "01234567-89ab-cdef-0123-456789abcdef", "run-node", "robotics/agent_id"},
         {"Uuid(01234567-89ab-cdef-0123-456789abcdef)"}},
        {{"run-node", "map/area", "-i", "[[1,2,3],[4,5,6]]"},
         {"[Vec3 { x: 1.0, y: 2.0, z: 3.0 }, Vec3 { x: 4.0, y: 5.0, z: 6.0 }]"}},
        {{"run-node", "map/trajectory", "-i", "[]"}, {"[]"}},
        {{"run-node", "time/delay", "-i", "0.2"}, {}},
    };
    for (const Case& c : cases) {
        AgentRun r = run_agent(c.args, {.timeout = std::chrono::seconds(30)});
        EXPECT_EQ(r.exit_code, 0) << c.args.back() << r.out << r.err;
        EXPECT_EQ(logged(r.out + r.err), c.lines) << r.out << r.err;
    }
}

TEST(RunNodeE2e, WrongInputCountAndUnknownNodeFail) {
    AgentRun count = run_agent({"run-node", "math/integer/pow", "-i", "2", "--dump"});
    EXPECT_EQ(count.exit_code, 1);
    EXPECT_TRUE(contains(count.out + count.err, "expected 2 inputs, got 1")) << count.out << count.err;
    // The count is checked before anything is dumped. A partial graph on the output could be taken
    // for a valid one by whatever reads it.
    EXPECT_TRUE(count.out.find('{') == std::string::npos) << "no graph printed";
    // The lookup fails in the same way with and without --dump, so dumping cannot produce a graph
    // around a node type that does not exist.
    for (bool dump : {false, true}) {
        std::vector<std::string> args{"run-node", "no/such_node"};
        if (dump) args.push_back("--dump");
        AgentRun r = run_agent(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.out + r.err,
                             "node `no/such_node` not found, use `list-nodes` command to find all available nodes"))
            << r.out << r.err;
    }
}

}  // namespace
}  // namespace vantorel_agent::e2e
