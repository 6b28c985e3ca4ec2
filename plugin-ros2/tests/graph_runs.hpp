#pragma once
// Graphs with the ROS 2 node types run by the agent beside an outside ROS 2 peer program: the
// graph documents, and a run that starts the peer once the agent has made its endpoints.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "plugin-ros2/tests/ros2_test_support.hpp"
#include "support/tests/tied_child.hpp"

namespace plugin_ros2::testing {

namespace e2e = vantorel_agent::e2e;

struct Command {
    int exit_code = -1;
    std::string output;
};

// Runs the agent in `dir` on `graph` (written as `<name>.json`, so the node's namespace is
// /<name>) with the interface packages below `packages` loaded. `peer_command` (a shell command)
// starts the peer once the agent has made the node
// types' endpoints (its log line `ready` seen); the agent is stopped when the peer ends,
// or `after_peer` later. Without a peer it is stopped `after_peer` after `ready`. Given
// `stop_when`, it is stopped as soon as that holds for the agent's and the peer's output
// (instead of after `ready` when there is no peer).
struct Outcome {
    e2e::AgentRun agent;
    Command peer;
};
inline Outcome run_graph(const fs::path& dir, const fs::path& packages, const std::string& name,
                         const std::string& graph, std::string_view ready, std::optional<std::string> peer_command,
                         std::chrono::milliseconds after_peer = {},
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(150'000),
                  std::function<bool(const std::string& agent_out, const std::string& peer_out)> stop_when = {}) {
    write_file(dir / (name + ".json"), graph);
    Outcome out;
    pid_t peer = 0;
    std::optional<std::chrono::steady_clock::time_point> stop_at;
    const fs::path peer_out = dir / (name + ".peer");
    e2e::RunOptions options;
    options.cwd = dir.string();
    options.timeout = timeout;
    options.on_output = [&](pid_t agent, const std::string& text) {
        if (peer == 0 && peer_command && text.find(ready) != std::string::npos) {
            // the shell becomes the peer, so that the kill below reaches the peer itself
            peer = ::support::testing::start_tied_child(
                {"/bin/sh", "-c", fmt::format("exec {} > '{}' 2>&1", *peer_command, peer_out.string())});
        }
        if (peer > 0 && !stop_at) {
            int status = 0;
            if (::waitpid(peer, &status, WNOHANG) == peer) {
                out.peer.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                stop_at = std::chrono::steady_clock::now() + after_peer;
            }
        }
        if (stop_when && !stop_at && (!peer_command || peer > 0) && stop_when(text, read_file(peer_out)))
            stop_at = std::chrono::steady_clock::now();
        if (!peer_command && !stop_when && !stop_at && text.find(ready) != std::string::npos)
            stop_at = std::chrono::steady_clock::now() + after_peer;
        if (stop_at && std::chrono::steady_clock::now() >= *stop_at) {
            ::kill(agent, SIGINT);
            return true;
        }
        return false;
    };
    out.agent = e2e::run_agent({"run", name + ".json", "--load", "ros2:" + packages.string()},
                               options);
    if (peer > 0 && out.peer.exit_code == -1) {
        ::kill(peer, SIGKILL);
        int status = 0;
        ::waitpid(peer, &status, 0);
    }
    out.peer.output = read_file(peer_out);
    return out;
}

// ---- graph documents ----

inline std::string node(const std::string& id, const std::string& type, const std::string& inputs,
                 const std::string& outputs) {
    return fmt::format(R"({{"NodeAdd":{{"id":"{}","type":"{}","position":[0,0],"inputs":[{}],"outputs":[{}]}}}})", id,
                       type, inputs, outputs);
}
inline std::string pin(int index, const std::string& label, const std::string& type, const std::string& value = {}) {
    return fmt::format(R"({{"id":"in-{}","label":"{}","valueType":"{}"{}}})", index, label, type,
                       value.empty() ? "" : R"(,"value":)" + value);
}
inline std::string out_pin(int index, const std::string& label, const std::string& type) {
    return fmt::format(R"({{"id":"out-{}","label":"{}","valueType":"{}"}})", index, label, type);
}
inline std::string link(const std::string& from, int out, const std::string& to, int in) {
    return fmt::format(R"({{"ConnectionAdd":{{"source":"{}","sourceHandle":"out-{}","target":"{}","targetHandle":"in-{}"}}}})",
                       from, out, to, in);
}
inline std::string document(const std::vector<std::string>& operations) {
    std::string ops;
    for (const auto& o : operations) ops += (ops.empty() ? "" : ",\n") + o;
    return R"({"vantorelVersion":"0.6.0","operations":[)" + ops + "]}";
}

inline std::string subscribe(const std::string& id, const std::string& topic, const std::string& type) {
    return node(id, "ros2/topic/subscribe", pin(0, "Topic", "ros2_topic", "\"" + topic + "\""),
                out_pin(0, "flow", "flow") + "," + out_pin(1, "Message", type));
}
inline std::string publish(const std::string& id, const std::string& topic, const std::string& type,
                    const std::string& value = {}) {
    return node(id, "ros2/topic/publish",
                pin(0, "flow", "flow") + "," + pin(1, "Topic", "ros2_topic", "\"" + topic + "\"") + "," +
                    pin(2, "Message", type, value),
                out_pin(0, "flow", "flow"));
}
inline std::string log_node(const std::string& id, const std::string& type, const std::string& value = {}) {
    return node(id, "debug/log", pin(0, "in", "flow") + "," + pin(1, "message", type, value), out_pin(0, "out", "flow"));
}

// How many of the texts "burst 0", "burst 1", ... "burst <count-1>" (as the debug log shows them,
// quoted) `out` holds in that order, stopping at the first one missing.
inline int bursts_in_order(const std::string& out, int count) {
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t next = out.find(fmt::format("\"burst {}\"", i), at);
        if (next == std::string::npos) return i;
        at = next;
    }
    return count;
}

}  // namespace plugin_ros2::testing
