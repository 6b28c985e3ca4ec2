// The agent as a user runs it, against an outside MAVLink peer (the npm package node-mavlink,
// installed by scripts/setup into mavlink-dialects/tests/peer): the example project answers
// the peer's MAVLink 2 and MAVLink 1 heartbeats and logs what it heard; a graph's send nodes
// reach the peer, which checks every field; frames received and sent back keep their
// MAVLink 1 form. All on 127.0.0.1, with ports the system chooses.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>


#include "exec-graph-bin/tests/e2e_support.hpp"
#include "plugin-mavlink/tests/mavlink_test_support.hpp"
#include "support/tests/tied_child.hpp"

namespace plugin_mavlink::testing {
namespace {

using vantorel_agent::e2e::AgentRun;
using vantorel_agent::e2e::logged;
using vantorel_agent::e2e::RunOptions;
using vantorel_agent::e2e::run_agent;

// One run of the node-mavlink peer script, its standard output going to a file.
class Peer {
public:
    // `out_` is built from `dir_`, which works only because `dir_` is declared first and so
    // already exists.
    explicit Peer(const std::vector<std::string>& args) : out_(dir_ / "peer.out") {
        const fs::path script = source_root() / "plugin-mavlink" / "tests" / "peer" / "mavlink_peer.js";
        std::vector<std::string> argv_strings{"node", script.string()};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        // Descriptor 1 of the child is opened on the file. Unlike a pipe, a file never fills up
        // and blocks the peer, and it can be read again from the start as often as needed.
        pid_ = support::testing::start_tied_child(
            argv_strings, support::testing::ChildSetup().open(1, out_.string(), O_WRONLY | O_CREAT | O_TRUNC));
        EXPECT_GT(pid_, 0) << "node (nodejs) is needed for this test: scripts/setup installs it";
    }
    // Kills the peer only while it is known to be running, then waits for it so that no zombie is
    // left. A process already reaped by `finished` is not signalled, since its id may by then
    // belong to another.
    ~Peer() {
        if (pid_ > 0 && !finished()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // One object owns the process; a copy would signal and wait for the same id again.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Asks without blocking whether the peer has ended, and reaps it at that moment. A child can
    // be reaped only once, so the answer is kept in `done_`. A peer that never started counts as
    // finished, which keeps the waiting loops from hanging.
    bool finished() {
        if (done_ || pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) done_ = true;
        return done_;
    }
    // Reads the whole file each time, so a call while the peer runs gives what it has written up
    // to then.
    [[nodiscard]] std::string output() const { return read_file(out_); }
    // The port a listening peer printed, once it did.
    [[nodiscard]] std::optional<std::string> port() const {
        const std::string out = output();
        // The newline shows that the number is complete; without it "port 54" could be the
        // beginning of "port 54321". In "port 54321\n" the newline is at 10, so five characters
        // are taken from position 5.
        if (!out.starts_with("port ") || out.find('\n') == std::string::npos) return std::nullopt;
        return out.substr(5, out.find('\n') - 5);
    }
    // The messages it printed, one JSON line each.
    [[nodiscard]] std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::istringstream lines(output());
        // Lines that do not begin with a brace, such as the one with the port, are passed over.
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("{")) out.push_back(line);
        return out;
    }
    // Checks every 20 ms until the peer ends or the limit passes. The steady clock keeps a change
    // of the system time from stretching or cutting the wait. The last call counts a peer that
    // ended just at the limit.
    bool wait(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!finished() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return finished();
    }

private:
    // Declared before `out_`, which is made from it. It is also destroyed last, after the
    // destructor has stopped the process that writes into the directory.
    TempDir dir_;
    fs::path out_;
    pid_t pid_ = -1;
    bool done_ = false;
};

// The dialect argument for the agent's --load option: the plugin's name, a colon and the directory
// of definition files.
std::string load_argument() { return "mavlink:" + definitions_dir().string(); }

// The port of the graph's UDP server, from the debug line that announces it.
std::optional<std::string> listening_port(const std::string& out) {
    constexpr std::string_view line = "UDP server is listening on 127.0.0.1:";
    const std::size_t at = out.find(line);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + line.size();
    const std::size_t end = out.find_first_not_of("0123456789", start);
    if (end == std::string::npos || end == start) return std::nullopt;  // the line is not complete yet
    return out.substr(start, end - start);
}

RunOptions options_in(const TempDir& dir) {
    RunOptions o;
    // The graph is given to the agent as plain "main.json", so the working directory has to be the
    // one the test wrote it to.
    o.cwd = dir.path().string();
    // The line that announces the UDP port is a debug line of the plugin. Without this level
    // `listening_port` would never find it and the run would end in the timeout.
    o.env["RUST_LOG"] = "info,plugin_mavlink=debug";
    o.timeout = std::chrono::seconds(60);
    return o;
}

// Checks what the tests need from outside before any of them starts an agent. A fatal failure in
// `SetUp` skips the test's body, so a missing installation is reported by name and not as a
// timeout.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(definitions_dir() / "common.xml")) << definitions_missing << definitions_dir();
        ASSERT_TRUE(fs::exists(source_root() / "mavlink-dialects/tests/peer/node_modules/node-mavlink/package.json"))
            << "node-mavlink is missing: run scripts/setup";
    }
    // A fresh directory for each test, holding its graph files.
    TempDir dir_;
};

// Runs the example with one peer after the other, so that the replies and the logged lines come in
// a known order.
TEST_F(PeerTest, TheExampleAnswersHeartbeatsOfBothVersionsAndLogsThem) {
    std::string graph = vantorel_agent::e2e::read_source_file("examples/mavlink/main.json");
    ASSERT_FALSE(graph.empty());
    // Every occurrence gets the same text, so the example's nodes still share one server, now on
    // loopback and on a free port. The loop ends because the new text does not contain the 13
    // characters searched for.
    for (std::size_t at; (at = graph.find("0.0.0.0:14550")) != std::string::npos;) graph.replace(at, 13, "127.0.0.1:0");
    write_file(dir_ / "main.json", graph);

    std::unique_ptr<Peer> v2;
    std::unique_ptr<Peer> v1;
    RunOptions o = options_in(dir_);
    // Called again and again with the output so far, this works as a small state machine: wait for
    // the port, start the first peer, wait for its end, do the same with the second, then
    // interrupt the agent. False means to go on; each step is taken once because the pointer it
    // sets is tested first.
    o.on_output = [&](pid_t agent, const std::string& out) {
        const auto port = listening_port(out);
        if (!port) return false;
        // A peer can start only now, since the port is not known before the agent has bound its
        // socket.
        if (!v2) v2 = std::make_unique<Peer>(std::vector<std::string>{"talk", *port, "2", "1", "20000"});
        if (!v2->finished()) return false;
        if (!v1) v1 = std::make_unique<Peer>(std::vector<std::string>{"talk", *port, "1", "1", "20000"});
        if (!v1->finished()) return false;
        ::kill(agent, SIGINT);
        return true;
    };
    const AgentRun r = run_agent({"run", "main.json", "--load", load_argument()}, o);
    // Joined so that the checks do not depend on which stream a line was written to.
    const std::string all = r.out + r.err;
    ASSERT_FALSE(r.timed_out) << all;
    // Empty pointers mean that the agent ended before both peers were started, for instance
    // because it never announced a port.
    ASSERT_TRUE(v2 && v1) << all;

    // each peer heard one answer: the ground-station heartbeat, framed as MAVLink 2 with the
    // plugin's ids and a checksum that holds
    for (Peer* peer : {v2.get(), v1.get()}) {
        const auto replies = peer->messages();
        ASSERT_EQ(replies.size(), 1u) << peer->output() << all;
        // Both peers expect sequence 0. Each talks from its own socket, and numbering is kept for
        // each destination, so the second does not continue the first one's count.
        EXPECT_EQ(replies[0],
                  R"({"version":2,"msgid":0,"seq":0,"sysid":255,"compid":190,"crc":true,"fields":{"custom_mode":0,)"
                  R"("type":6,"autopilot":8,"base_mode":0,"system_status":4,"mavlink_version":3}})");
    }
    // the graph logged the sender's header and the decoded heartbeat, twice
    const std::string header = "MavlinkHeader { system_id: 42, component_id: 7, message_id: 0, sequence: 1 }";
    // Enum fields are logged by name, and the flag field as its set names joined by bars. The
    // comparison is made on the line's end, so what stands before the brace is left open.
    const std::string message = "{ type: Quadrotor, autopilot: Px4, base_mode: Custom_Mode_Enabled | Stabilize_Enabled | "
                                "Manual_Input_Enabled, custom_mode: 65536, system_status: Standby, mavlink_version: 3 }";
    const auto lines = logged(all);
    // Two lines for each heartbeat, the header and then the message, so the headers are at 0 and
    // 2.
    ASSERT_EQ(lines.size(), 4u) << all;
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(lines[i], header);
        EXPECT_TRUE(lines[i + 1].ends_with(message)) << lines[i + 1];
    }
}

TEST_F(PeerTest, AGraphsSendNodesReachTheOutsidePeer) {
    // The listener has to run before the agent does: its port goes into the graph, and a datagram
    // sent to a port nobody has bound would be lost.
    Peer listener({"listen", "2", "30000"});
    // Waits up to ten seconds, 500 rounds of 20 ms, for the peer to start and print its port.
    for (int i = 0; i < 500 && !listener.port(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(listener.port()) << listener.output();
    const std::string remote = "127.0.0.1:" + *listener.port();
    // a HEARTBEAT and a NAMED_VALUE_FLOAT made from constants, sent in turn, then the end
    write_file(dir_ / "main.json", R"({"vantorelVersion":"0.6.0","operations":[
  {"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],
              "outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
  {"NodeAdd":{"id":"heartbeat","type":"struct/mavlink/messages/HEARTBEAT/make","position":[0,200],
              "inputs":[{"id":"in-0","label":"type","valueType":"mavlink/enums/MAV_TYPE","value":2},
                        {"id":"in-1","label":"autopilot","valueType":"mavlink/enums/MAV_AUTOPILOT","value":12},
                        {"id":"in-2","label":"base_mode","valueType":"mavlink/enums/MAV_MODE_FLAG","value":81},
                        {"id":"in-3","label":"custom_mode","valueType":"u32","value":65536},
                        {"id":"in-4","label":"system_status","valueType":"mavlink/enums/MAV_STATE","value":3},
                        {"id":"in-5","label":"mavlink_version","valueType":"u8","value":3}],
              "outputs":[{"id":"out-0","label":"Result","valueType":"mavlink/messages/HEARTBEAT"}]}},
  {"NodeAdd":{"id":"send_heartbeat","type":"mavlink/udp/send","position":[200,0],
              "inputs":[{"id":"in-0","label":"flow","valueType":"flow"},
                        {"id":"in-1","label":"Local","valueType":"string","value":"127.0.0.1:0"},
                        {"id":"in-2","label":"Remote","valueType":"string","value":"REMOTE"},
                        {"id":"in-3","label":"Message","valueType":"mavlink/messages/HEARTBEAT"}],
              "outputs":[{"id":"out-0","label":"flow","valueType":"flow"}]}},
  {"NodeAdd":{"id":"value","type":"struct/mavlink/messages/NAMED_VALUE_FLOAT/make","position":[200,200],
              "inputs":[{"id":"in-0","label":"time_boot_ms","valueType":"u32","value":1234},
                        {"id":"in-1","label":"name","valueType":"array<u8>","value":[115,112,101,101,100]},
                        {"id":"in-2","label":"value","valueType":"f32","value":2.5}],
              "outputs":[{"id":"out-0","label":"Result","valueType":"mavlink/messages/NAMED_VALUE_FLOAT"}]}},
  {"NodeAdd":{"id":"send_value","type":"mavlink/udp/send","position":[400,0],
              "inputs":[{"id":"in-0","label":"flow","valueType":"flow"},
                        {"id":"in-1","label":"Local","valueType":"string","value":"127.0.0.1:0"},
                        {"id":"in-2","label":"Remote","valueType":"string","value":"REMOTE"},
                        {"id":"in-3","label":"Message","valueType":"mavlink/messages/NAMED_VALUE_FLOAT"}],
              "outputs":[{"id":"out-0","label":"flow","valueType":"flow"}]}},
  {"NodeAdd":{"id":"halt","type":"flow/halt_success","position":[600,0],
              "inputs":[{"id":"in-0","label":"in","valueType":"flow"}],"outputs":[]}},
  {"ConnectionAdd":{"source":"start","sourceHandle":"out-0","target":"send_heartbeat","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"heartbeat","sourceHandle":"out-0","target":"send_heartbeat","targetHandle":"in-3"}},
  {"ConnectionAdd":{"source":"send_heartbeat","sourceHandle":"out-0","target":"send_value","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"value","sourceHandle":"out-0","target":"send_value","targetHandle":"in-3"}},
  {"ConnectionAdd":{"source":"send_value","sourceHandle":"out-0","target":"halt","targetHandle":"in-0"}}]})");
    std::string graph = read_file(dir_ / "main.json");
    // Both send nodes carry the text REMOTE as their destination. The search respects case, so the
    // pin label "Remote" is left alone.
    for (std::size_t at; (at = graph.find("REMOTE")) != std::string::npos;) graph.replace(at, 6, remote);
    write_file(dir_ / "main.json", graph);

    // Needs no `on_output`: the graph's last node halts the run with success, which gives the exit
    // code checked next.
    const AgentRun r = run_agent({"run", "main.json", "--load", load_argument()}, options_in(dir_));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The agent may be gone before the peer has read its last datagram, so the peer is given time
    // to end by itself before its output is read.
    ASSERT_TRUE(listener.wait(std::chrono::seconds(20))) << listener.output();
    const auto messages = listener.messages();
    ASSERT_EQ(messages.size(), 2u) << listener.output();
    // The fields come in wire order, where MAVLink puts larger types first. That is why the
    // four-byte `custom_mode` stands before `type`.
    EXPECT_EQ(messages[0],
              R"({"version":2,"msgid":0,"seq":0,"sysid":255,"compid":190,"crc":true,"fields":{"custom_mode":65536,)"
              R"("type":2,"autopilot":12,"base_mode":81,"system_status":3,"mavlink_version":3}})");
    // Sequence 1 shows that the two send nodes count together, having the same Local and Remote,
    // although they carry different messages. The five byte values set in the graph, 115 112 101
    // 101 100, arrive as the text "speed".
    EXPECT_EQ(messages[1], R"({"version":2,"msgid":251,"seq":1,"sysid":255,"compid":190,"crc":true,)"
                           R"("fields":{"time_boot_ms":1234,"value":2.5,"name":"speed"}})");
}

TEST_F(PeerTest, MavlinkOneFramesComeBackAsTheyCame) {
    // The frame goes straight from the receive node to the send node, along with its sender's
    // address. Both nodes name the same Local, so the answer leaves from the very socket the peer
    // wrote to.
    write_file(dir_ / "main.json", R"({"vantorelVersion":"0.6.0","operations":[
  {"NodeAdd":{"id":"in","type":"mavlink/udp/recv_frame","position":[0,0],
              "inputs":[{"id":"in-0","label":"Local","valueType":"string","value":"127.0.0.1:0"},
                        {"id":"in-1","label":"Remote","valueType":"string","value":"any"}],
              "outputs":[{"id":"out-0","label":"flow","valueType":"flow"},
                         {"id":"out-1","label":"Remote","valueType":"string"},
                         {"id":"out-2","label":"Header","valueType":"mavlink_header"},
                         {"id":"out-3","label":"Frame","valueType":"mavlink_frame"}]}},
  {"NodeAdd":{"id":"out","type":"mavlink/udp/send_frame","position":[200,0],
              "inputs":[{"id":"in-0","label":"flow","valueType":"flow"},
                        {"id":"in-1","label":"Local","valueType":"string","value":"127.0.0.1:0"},
                        {"id":"in-2","label":"Remote","valueType":"string"},
                        {"id":"in-3","label":"Frame","valueType":"mavlink_frame"}],
              "outputs":[{"id":"out-0","label":"flow","valueType":"flow"}]}},
  {"ConnectionAdd":{"source":"in","sourceHandle":"out-0","target":"out","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"in","sourceHandle":"out-1","target":"out","targetHandle":"in-2"}},
  {"ConnectionAdd":{"source":"in","sourceHandle":"out-3","target":"out","targetHandle":"in-3"}}]})");
    std::unique_ptr<Peer> peer;
    RunOptions o = options_in(dir_);
    o.on_output = [&](pid_t agent, const std::string& out) {
        const auto port = listening_port(out);
        if (!port) return false;
        // The peer is started once, on the first call that finds the port; later calls only ask
        // whether it has ended.
        if (!peer) peer = std::make_unique<Peer>(std::vector<std::string>{"talk", *port, "1", "2", "20000"});
        if (!peer->finished()) return false;
        ::kill(agent, SIGINT);
        return true;
    };
    const AgentRun r = run_agent({"run", "main.json", "--load", load_argument()}, o);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    ASSERT_TRUE(peer);
    const auto replies = peer->messages();
    ASSERT_EQ(replies.size(), 2u) << peer->output() << r.out;
    // Version 1, system 42, component 7 and sequence 1 are the peer's own values. A frame numbered
    // and signed by the plugin would show 255, 190 and a count beginning at 0.
    EXPECT_EQ(replies[0], R"({"version":1,"msgid":0,"seq":1,"sysid":42,"compid":7,"crc":true,"fields":{"custom_mode":65536,)"
                          R"("type":2,"autopilot":12,"base_mode":81,"system_status":3,"mavlink_version":3}})");
    EXPECT_EQ(replies[1], R"({"version":1,"msgid":251,"seq":2,"sysid":42,"compid":7,"crc":true,)"
                          R"("fields":{"time_boot_ms":1234,"value":2.5,"name":"speed"}})");
}

// A graph that logs each heartbeat it hears and the clock twice a second, and starts child
// tasks whose loops never end: more of them than the runtime has threads, up to many.
std::string beside_endless_tasks(int tasks) {
    // The fixed part of the operations. It ends without a comma, so each piece added below begins
    // with one. The heartbeat branch logs headers and the timer branch logs plain numbers, which
    // lets the test tell the two kinds of line apart.
    std::string ops = R"(
  {"NodeAdd":{"id":"listen","type":"mavlink/udp/recv","position":[0,0],
              "inputs":[{"id":"in-0","label":"Local","valueType":"string","value":"127.0.0.1:0"},
                        {"id":"in-1","label":"Remote","valueType":"string","value":"any"}],
              "outputs":[{"id":"out-0","label":"flow","valueType":"flow"},
                         {"id":"out-1","label":"Remote","valueType":"string"},
                         {"id":"out-2","label":"Header","valueType":"mavlink_header"},
                         {"id":"out-3","label":"Message","valueType":"mavlink/messages/HEARTBEAT"}]}},
  {"NodeAdd":{"id":"show","type":"debug/log/2","position":[200,0],
              "inputs":[{"id":"in-0","label":"flow","valueType":"flow"},{"id":"in-1","label":"Log","valueType":"mavlink_header"}],
              "outputs":[{"id":"out-0","label":"flow","valueType":"flow"}]}},
  {"NodeAdd":{"id":"timer","type":"event/on_timer","position":[0,200],
              "inputs":[{"id":"in-0","label":"Hz","valueType":"f64","value":2.0}],
              "outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
  {"NodeAdd":{"id":"clock","type":"robotics/sensors/clock","position":[0,400],"inputs":[],
              "outputs":[{"id":"out-0","label":"Time","valueType":"f64"}]}},
  {"NodeAdd":{"id":"time","type":"debug/log","position":[200,200],
              "inputs":[{"id":"in-0","label":"in","valueType":"flow"},{"id":"in-1","label":"time","valueType":"f64"}],
              "outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
  {"NodeAdd":{"id":"start","type":"event/on_start","position":[0,600],"inputs":[],
              "outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
  {"ConnectionAdd":{"source":"listen","sourceHandle":"out-0","target":"show","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"listen","sourceHandle":"out-2","target":"show","targetHandle":"in-1"}},
  {"ConnectionAdd":{"source":"timer","sourceHandle":"out-0","target":"time","targetHandle":"in-0"}},
  {"ConnectionAdd":{"source":"clock","sourceHandle":"out-0","target":"time","targetHandle":"in-1"}})";
    // One flow output of the parallel node for each task. The comma goes before every entry but
    // the first, as JSON allows none at the end.
    std::string outputs;
    for (int i = 0; i < tasks; ++i)
        outputs += fmt::format(R"({}{{"id":"out-{}","label":"Run {}","valueType":"flow"}})", i ? "," : "", i, i);
    // The format string doubles the braces that belong to the JSON; the single pair takes the list
    // of outputs.
    ops += fmt::format(R"(,
  {{"NodeAdd":{{"id":"parallel","type":"flow/parallel","position":[200,600],
              "inputs":[{{"id":"in-0","label":"flow","valueType":"flow"}}],"outputs":[{}]}}}},
  {{"ConnectionAdd":{{"source":"start","sourceHandle":"out-0","target":"parallel","targetHandle":"in-0"}}}})",
                       outputs);
    for (int i = 0; i < tasks; ++i) {
        // The index names the task, places it on the canvas and picks its output of the parallel
        // node: for 3, "out-3" leads to "task3". The value "busy" refers to the busy.json that the
        // test writes beside the graph.
        ops += fmt::format(R"(,
  {{"NodeAdd":{{"id":"task{0}","type":"flow/task","position":[400,{0}],
              "inputs":[{{"id":"in-0","label":"flow","valueType":"flow"}},
                        {{"id":"in-1","label":"task","valueType":"task","value":"busy"}},
                        {{"id":"in-2","label":"Abort","valueType":"flow"}}],
              "outputs":[{{"id":"out-0","label":"On Success","valueType":"flow"}},
                         {{"id":"out-1","label":"On Failure","valueType":"flow"}}]}}}},
  {{"ConnectionAdd":{{"source":"parallel","sourceHandle":"out-{0}","target":"task{0}","targetHandle":"in-0"}}}})",
                           i);
    }
    return R"({"vantorelVersion":"0.6.0","operations":[)" + ops + "]}";
}

// Child tasks that never end do not hold the threads that deliver what comes from the wire and
// what the timers fire: every heartbeat of a paced peer is heard, and the clock is logged twice
// a second throughout, however many such tasks run.
TEST_F(PeerTest, HeartbeatsAndTimersKeepTheirPaceBesideEndlessTasks) {
    constexpr int heartbeats = 100;  // two seconds at 50 a second
    // Counts heartbeats by their logged headers. The clock's lines are bare numbers and never
    // match.
    const auto heard_in = [](const std::string& out) {
        const std::vector<std::string> lines = logged(out);
        return static_cast<int>(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("MavlinkHeader"); }));
    };
    // Each number of tasks gets an agent and a peer of its own. The graph files are written over
    // in the same directory, which works because the runs follow one another.
    for (const int tasks : {2, 8, 32}) {
        SCOPED_TRACE(fmt::format("{} endless tasks", tasks));
        write_file(dir_ / "main.json", beside_endless_tasks(tasks));
        // The body of every child task. Without this file the graph's "busy" tasks would have
        // nothing to run.
        write_file(dir_ / "busy.json", exec_graph_connector::testing::endless_loop());
        std::unique_ptr<Peer> peer;
        // When the callback first saw the peer finished. It is set once, and both time limits
        // below are measured from it.
        std::optional<std::chrono::steady_clock::time_point> sent;
        RunOptions o = options_in(dir_);
        o.on_output = [&](pid_t agent, const std::string& out) {
            const auto port = listening_port(out);
            // Without a port there is nobody to send to yet, so the agent is left to go on
            // starting.
            if (!port) return false;
            // The peer starts once the clock has been logged: the graph's start run, which sets the
            // endless tasks going (slowly on a loaded machine, sharing the long-work threads with
            // the tasks it has started), is over, and the graph takes events.
            if (!peer && logged(out).empty()) return false;
            if (!peer) peer = std::make_unique<Peer>(std::vector<std::string>{"pace", *port, std::to_string(heartbeats), "50"});
            if (!peer->finished()) return false;
            const auto now = std::chrono::steady_clock::now();
            if (!sent) sent = now;
            // The timer goes on for a second at least after the peer ended, and the agent runs until
            // what came last is delivered too: on a loaded machine, where the agent may not run for a
            // while, that can take longer (the count is checked below, whatever stops the run).
            if (now < *sent + std::chrono::seconds(1)) return false;
            if (heard_in(out) < heartbeats && now < *sent + std::chrono::seconds(30)) return false;
            ::kill(agent, SIGINT);
            return true;
        };
        const AgentRun r = run_agent({"run", "main.json", "--load", load_argument()}, o);
        const std::string all = r.out + r.err;
        ASSERT_FALSE(r.timed_out) << all.substr(0, 4000);
        ASSERT_TRUE(peer) << all.substr(0, 4000);
        // Confirms that the peer really sent all its heartbeats, so a lower count below is a loss
        // on the agent's side.
        EXPECT_EQ(peer->output(), fmt::format("sent {}\n", heartbeats));
        std::vector<double> clock;
        // What is not a header is a reading of the clock in seconds, in the order in which the
        // timer fired.
        for (const std::string& line : logged(all))
            if (!line.starts_with("MavlinkHeader")) clock.push_back(std::strtod(line.c_str(), nullptr));
        // Equality catches a heartbeat delivered twice as well as one that was lost.
        EXPECT_EQ(heard_in(all), heartbeats) << all.substr(0, 4000);
        // The timer's firings over the peer's two seconds and the second after, none far behind
        // the one before (a bound that a machine busy with other work keeps; a starved timer
        // logs nothing).
        EXPECT_GE(clock.size(), 5u) << all.substr(0, 4000);
        // Compares each reading with the one before, so it begins at 1. The normal distance is
        // half a second, and the limit is four times that.
        for (std::size_t i = 1; i < clock.size(); ++i)
            EXPECT_LT(clock[i] - clock[i - 1], 2.0) << "firings " << i - 1 << " and " << i;
    }
}

}  // namespace
}  // namespace plugin_mavlink::testing
