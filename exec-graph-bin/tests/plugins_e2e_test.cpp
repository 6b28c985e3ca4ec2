// Plugins in the commands that run graphs: the configured and --load plugins are initialised
// into the agent's registry, so a graph of `run` may use their node types; sources that
// cannot be used are logged and the run goes on.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "exec-graph-connector/tests/remote_peer.hpp"

namespace vantorel_agent::e2e {
namespace {

// A project folder with one interface package (`pkgs/demo_msgs`, a message with a constant)
// and a graph that logs the constant through the node type the ROS 2 plugin makes of it.
class PluginProject : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.file("pkgs/demo_msgs/msg"));
        dir.write("pkgs/demo_msgs/package.xml",
                  "<?xml version=\"1.0\"?>\n<package format=\"3\"><name>demo_msgs</name></package>\n");
        dir.write("pkgs/demo_msgs/msg/Limits.msg", "int32 MAX_SPEED=42\nfloat64 value\n");
        dir.write("main.json", R"({"vantorelVersion":"0.6.0","operations":[
  {"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],
              "outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
  {"NodeAdd":{"id":"limit","type":"ros2/consts/demo_msgs/Limits/MAX_SPEED","position":[0,200],"inputs":[],
              "outputs":[{"id":"out-0","label":"MAX_SPEED","valueType":"i32"}]}},
  {"NodeAdd":{"id":"log","type":"debug/log","position":[200,0],
              "inputs":[{"id":"in-0","label":"in","valueType":"flow"},{"id":"in-1","label":"limit","valueType":"i32"}],
              "outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
  {"NodeAdd":{"id":"halt","type":"flow/halt_success","position":[400,0],
              "inputs":[{"id":"in-0","label":"in","valueType":"flow"}],"outputs":[]}},
  {"ConnectionAdd":{"source":"start","sourceHandle":"out-0","target":"log","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"limit","sourceHandle":"out-0","target":"log","targetHandle":"in-1"}},
  {"ConnectionAdd":{"source":"log","sourceHandle":"out-0","target":"halt","targetHandle":"in-0"}}
]})");
        dir.write("ros2.toml", "[ros2]\nmessages = \"pkgs\"\n");
    }
    AgentRun run(const std::vector<std::string>& args) {
        return run_agent(args, {.cwd = dir.path(), .timeout = std::chrono::seconds(30)});
    }
    TempDir dir;
};

TEST_F(PluginProject, APluginNodeTypeRunsInTheGraphInRealAndSimulatedTime) {
    const std::vector<std::vector<std::string>> cases{
        {"run", "main.json", "--load", "ros2:pkgs"},
        {"run", "main.json", "--load", "ros2:pkgs", "--sim-time", "--speed", "20"},
        {"--config", "ros2.toml", "run", "main.json"},  // the configuration's section
    };
    for (const auto& args : cases) {
        AgentRun r = run(args);
        const std::string all = r.out + r.err;
        EXPECT_FALSE(r.timed_out) << args.back();
        EXPECT_EQ(r.exit_code, 0) << all;
        EXPECT_TRUE(contains(all, "plugin_ros2::ext_types: loaded types: pkgs")) << all;
        EXPECT_EQ(logged(all), std::vector<std::string>{"42"}) << all;
    }
}

TEST_F(PluginProject, WithoutThePluginTheNodeTypeIsUnknown) {
    AgentRun r = run({"run", "main.json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out + r.err, "unknown node type: ros2/consts/demo_msgs/Limits/MAX_SPEED")) << r.out << r.err;
}

TEST_F(PluginProject, SourcesThatFailAreLoggedAndSkippedAndTheRunGoesOn) {
    AgentRun r = run({"run", "main.json", "--load", "nonsense", "--load", "missing.so", "--load", "ros2:nowhere",
                      "--load", "ros2:pkgs", "--load", "ws://127.0.0.1:9/nodes", "--sim-time", "--speed", "20"});
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << all;
    // Each failure once, at error level, then the graph runs with the plugin that loaded.
    const std::vector<std::string> failures{
        "ERROR vantorel_agent: unknown plugin source: nonsense",
        "ERROR exec_graph_connector::plugins: failed to load library: missing.so, error: Could not open library: ",
        "ERROR exec_graph_connector::plugins: failed to load types: nowhere, error: unsupported file type: nowhere",
        "ERROR exec_graph_connector::plugins: failed to load remote plugin from: ws://127.0.0.1:9/nodes, error: ",
    };
    for (const auto& failure : failures) {
        const auto first = all.find(failure);
        EXPECT_NE(first, std::string::npos) << failure << "\n" << all;
        EXPECT_EQ(all.find(failure, first + 1), std::string::npos) << failure << "\n" << all;
    }
    EXPECT_EQ(logged(all), std::vector<std::string>{"42"}) << all;
}

TEST_F(PluginProject, RunNodeLoadsThePluginsSoThatTheirNodeTypesRun) {
    // The run form builds and loads the list: a bad source is reported, the node still runs.
    AgentRun ran = run({"run-node", "math/integer/pow", "-i", "2", "-i", "10", "--load", "nonsense", "--load",
                        "ros2:pkgs"});
    EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
    EXPECT_TRUE(contains(ran.out, "unknown plugin source: nonsense")) << ran.out;
    EXPECT_TRUE(contains(ran.out, "loaded types: pkgs")) << ran.out;
    EXPECT_EQ(logged(ran.out), std::vector<std::string>{"1024"}) << ran.out;

    // The dump of a built-in node type loads nothing and reports nothing about plugins: its
    // output is the graph alone.
    AgentRun dumped =
        run({"run-node", "math/integer/pow", "-i", "2", "-i", "3", "--dump", "--load", "nonsense", "--load", "ros2:pkgs"});
    EXPECT_EQ(dumped.exit_code, 0) << dumped.out << dumped.err;
    EXPECT_FALSE(contains(dumped.out, "nonsense")) << dumped.out;
    EXPECT_FALSE(contains(dumped.out, "loaded types")) << dumped.out;
    EXPECT_TRUE(dumped.out.starts_with("{")) << dumped.out;

    // A plugin's node type runs, and its graph can be dumped (the plugin loads first).
    const std::string constant = "ros2/consts/demo_msgs/Limits/MAX_SPEED";
    AgentRun plugin_node = run({"run-node", constant, "--load", "ros2:pkgs"});
    EXPECT_EQ(plugin_node.exit_code, 0) << plugin_node.out << plugin_node.err;
    EXPECT_EQ(logged(plugin_node.out).size(), 1u) << plugin_node.out;
    AgentRun plugin_dump = run({"-q", "run-node", constant, "--dump", "--load", "ros2:pkgs"});
    EXPECT_EQ(plugin_dump.exit_code, 0) << plugin_dump.out << plugin_dump.err;
    EXPECT_TRUE(contains(plugin_dump.out, "\"type\":\"" + constant + "\"")) << plugin_dump.out;
    // Without the plugin it is unknown.
    AgentRun unknown = run({"run-node", constant});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_TRUE(contains(unknown.out, "node `" + constant + "` not found")) << unknown.out;
}

// The example native plugin (examples/native-plugin) loaded into `run`: its asynchronous wait,
// its synchronous angle node and the make node of its struct type run in the example graph.
TEST(NativePluginExample, ItsNodeTypesRunInTheExampleGraph) {
    const std::string plugin = binary_dir() + "/examples/example_plugin.so";
    TempDir dir;
    dir.write("plugin.toml", "plugins = [\"" + plugin + "\"]\n");
    const std::string graph = source_dir() + "/examples/native-plugin/main.json";
    const std::vector<std::vector<std::string>> cases{
        {"run", graph, "--load", plugin},
        {"run", graph, "--load", plugin, "--sim-time", "--speed", "20"},
        {"--config", dir.file("plugin.toml"), "run", graph},
    };
    for (const auto& args : cases) {
        AgentRun r = run_agent(args, {.timeout = std::chrono::seconds(30)});
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.exit_code, 0) << all;
        EXPECT_TRUE(contains(all, "exec_graph_connector::plugins::dylib: loaded library: " + plugin)) << all;
        EXPECT_EQ(logged(all), (std::vector<std::string>{"10.0", "exec_graph_runner::core::DynamicStruct { x: 0.25, y: -2.5 }"}))
            << all;
    }
    AgentRun bare = run_agent({"run", graph}, {.timeout = std::chrono::seconds(30)});
    EXPECT_EQ(bare.exit_code, 1);
    EXPECT_TRUE(contains(bare.out + bare.err, "unknown node type: example/")) << bare.out << bare.err;
}

// A remote node server (Node.js, tests/remote-peer) loaded into `run` over ws:// and over
// wss:// (verified: trusted only with the test authority's certificate).
TEST(RemoteNodeServerRun, ItsNodeTypeRunsInTheGraphOverWsAndVerifiedWss) {
    exec_graph_connector::testing::RemotePeer plain("nodes");
    exec_graph_connector::testing::RemotePeer secure("nodes", true);
    TempDir dir;
    dir.write("main.json", R"({"vantorelVersion":"0.6.0","operations":[
  {"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],
              "outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
  {"NodeAdd":{"id":"add","type":"remote/add","position":[200,0],
              "inputs":[{"id":"in-0","label":"in","valueType":"flow"},
                        {"id":"in-1","label":"A","valueType":"f64","value":2.0},
                        {"id":"in-2","label":"B","valueType":"f64","value":1.5}],
              "outputs":[{"id":"out-0","label":"out","valueType":"flow"},{"id":"out-1","label":"Sum","valueType":"f64"}]}},
  {"NodeAdd":{"id":"log","type":"debug/log","position":[400,0],
              "inputs":[{"id":"in-0","label":"in","valueType":"flow"},{"id":"in-1","label":"sum","valueType":"f64"}],
              "outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
  {"NodeAdd":{"id":"halt","type":"flow/halt_success","position":[600,0],
              "inputs":[{"id":"in-0","label":"in","valueType":"flow"}],"outputs":[]}},
  {"ConnectionAdd":{"source":"start","sourceHandle":"out-0","target":"add","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"add","sourceHandle":"out-0","target":"log","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"add","sourceHandle":"out-1","target":"log","targetHandle":"in-1"}},
  {"ConnectionAdd":{"source":"log","sourceHandle":"out-0","target":"halt","targetHandle":"in-0"}}]})");
    const std::string ca = source_dir() + "/exec-graph-connector/tests/remote-peer/tls/ca.pem";
    struct Case {
        std::string url;
        std::optional<std::string> trusted;  // SSL_CERT_FILE
    };
    for (const Case& c : std::vector<Case>{{plain.url(), std::nullopt}, {secure.url(), ca}}) {
        AgentRun r = run_agent({"run", "main.json", "--load", c.url},
                               {.cwd = dir.path(), .env = {{"SSL_CERT_FILE", c.trusted}}, .timeout = std::chrono::seconds(30)});
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.exit_code, 0) << all;
        EXPECT_TRUE(contains(all, "remote plugin initialized: " + c.url)) << all;
        // the server's debug message while the node inits, then the sum
        EXPECT_EQ(logged(all), (std::vector<std::string>{"ready add", "3.5"})) << all;
    }
    AgentRun untrusted = run_agent({"run", "main.json", "--load", secure.url()},
                                   {.cwd = dir.path(), .env = {{"SSL_CERT_FILE", std::nullopt}}, .timeout = std::chrono::seconds(30)});
    const std::string all = untrusted.out + untrusted.err;
    EXPECT_EQ(untrusted.exit_code, 1) << all;
    EXPECT_TRUE(contains(all, "ERROR exec_graph_connector::plugins: failed to load remote plugin from: " + secure.url() +
                                  ", error: "))
        << all;
    EXPECT_TRUE(contains(all, "unknown node type: remote/add")) << all;
}

}  // namespace
}  // namespace vantorel_agent::e2e
