// The agent against a vehicle written with node-mavlink (drone-commons/tests/peer, an outside
// peer installed by scripts/setup) at the address of the configuration's `px4` section: a graph
// waits for it, arms it, and reports what the vehicle answered.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "drone-commons/tests/support.hpp"
#include "exec-graph-bin/tests/e2e_support.hpp"
#include "support/tests/scratch_directory.hpp"

namespace plugin_px4::e2e {
namespace {

namespace fs = std::filesystem;
using drone_commons::testing::ChildProcess;
using drone_commons::testing::node_peer_dir;
using vantorel_agent::e2e::AgentRun;
using vantorel_agent::e2e::run_agent;
using vantorel_agent::e2e::source_dir;

// start -> px4/initialize -> flow/try { px4/command/arm_disarm } -> "armed" | "not armed", halt
constexpr std::string_view arm_graph = R"({"vantorelVersion":"0.6.0","operations":[
  {"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],"outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
  {"NodeAdd":{"id":"init","type":"px4/initialize","position":[0,0],"inputs":[{"id":"in-0","label":"flow","valueType":"flow"}],"outputs":[{"id":"out-0","label":"flow","valueType":"flow"}]}},
  {"NodeAdd":{"id":"try","type":"flow/try","position":[0,0],"inputs":[{"id":"in-0","label":"flow","valueType":"flow"}],"outputs":[{"id":"out-0","label":"flow","valueType":"flow"},{"id":"out-1","label":"Success","valueType":"flow"},{"id":"out-2","label":"Failure","valueType":"flow"}]}},
  {"NodeAdd":{"id":"arm","type":"px4/command/arm_disarm","position":[0,0],"inputs":[{"id":"in-0","label":"flow","valueType":"flow"},{"id":"in-1","label":"arm","valueType":"boolean","value":true}],"outputs":[{"id":"out-0","label":"flow","valueType":"flow"}]}},
  {"NodeAdd":{"id":"armed","type":"debug/log/2","position":[0,0],"inputs":[{"id":"in-0","label":"flow","valueType":"flow"},{"id":"in-1","label":"Log","valueType":"string","value":"armed"}],"outputs":[{"id":"out-0","label":"flow","valueType":"flow"}]}},
  {"NodeAdd":{"id":"refused","type":"debug/log/2","position":[0,0],"inputs":[{"id":"in-0","label":"flow","valueType":"flow"},{"id":"in-1","label":"Log","valueType":"string","value":"not armed"}],"outputs":[{"id":"out-0","label":"flow","valueType":"flow"}]}},
  {"NodeAdd":{"id":"halt","type":"flow/halt_success","position":[0,0],"inputs":[{"id":"in-0","label":"in","valueType":"flow"}],"outputs":[]}},
  {"ConnectionAdd":{"source":"start","sourceHandle":"out-0","target":"init","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"init","sourceHandle":"out-0","target":"try","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"try","sourceHandle":"out-0","target":"arm","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"try","sourceHandle":"out-1","target":"armed","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"try","sourceHandle":"out-2","target":"refused","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"armed","sourceHandle":"out-0","target":"halt","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"refused","sourceHandle":"out-0","target":"halt","targetHandle":"in-0"}}]})";

// Runs the graph against the node vehicle in `mode`; the agent's output.
std::string arm_against(const std::string& mode) {
    // The directory is declared before the vehicle process, so it is destroyed after it, and it
    // outlives the agent run that reads both of its files.
    const support::testing::ScratchDirectory dir("px4-node-vehicle");
    // The mode goes in unquoted on purpose: the shell splits "late 300" into two arguments for
    // vehicle.js. With exec, the shell is replaced by timeout instead of staying on as its parent,
    // and timeout ends the vehicle after 60 seconds should a test hang.
    ChildProcess vehicle("cd '" + node_peer_dir().string() + "' && exec timeout 60 node vehicle.js " + mode);
    // The first line the vehicle prints is the port it listens on; it goes as it stands into the
    // agent's configuration below.
    const auto port = vehicle.line();
    EXPECT_TRUE(port) << "the node vehicle did not start";
    // A fatal assertion cannot be used in a function that returns a value. The empty text makes
    // the caller's own searches fail too.
    if (!port) return "";
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the agent opens it.
    std::ofstream(dir / "main.json") << arm_graph;
    // The link's own port is the system's choice: a fixed one could be taken by another test.
    std::ofstream(dir / "agent.toml") << "[px4]\nsrc_addr = \"127.0.0.1:0\"\npx4_addr = \"127.0.0.1:" << *port << "\"\n";
    // This returns once the agent has ended. Both log nodes lead to the halt node, so a refused
    // arming exits with 0 just as an accepted one does.
    const AgentRun r = run_agent({"-c", (dir / "agent.toml").string(), "run", (dir / "main.json").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
}

// The quotes are part of the search: "not armed" in the output ends in armed and a quote but has
// no quote before the word, so the failure branch cannot pass for success.
TEST(Px4NodeVehicle, ALateVehicleIsArmed) {
    const std::string out = arm_against("late 300");
    EXPECT_NE(out.find("\"armed\""), std::string::npos) << out;
}

// Two things are checked: the vehicle's result reaches the output as an error text, and flow/try
// turns that error into its Failure branch instead of ending the run.
TEST(Px4NodeVehicle, ARefusalReachesTheGraph) {
    const std::string out = arm_against("refuse");
    EXPECT_NE(out.find("Error: command failed: Denied"), std::string::npos) << out;
    EXPECT_NE(out.find("\"not armed\""), std::string::npos) << out;
}

}  // namespace
}  // namespace plugin_px4::e2e
