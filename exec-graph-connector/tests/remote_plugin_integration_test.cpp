// Remote node servers against the plugin host, over loopback: real servers in Node.js with
// the npm package ws (tests/remote-peer, installed by scripts/setup), friendly and hostile.
// Discovery and registration, node instances that init on connections of their own and exec
// there, and what servers that stay silent, talk garbage, hang up or flood do to a load, a
// graph build and an activation.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exec-graph-connector/plugins/http/remote/handler.hpp"
#include "exec-graph-connector/plugins/http/remote_plugin.hpp"
#include "exec-graph-connector/tests/plugin_graph.hpp"
#include "exec-graph-connector/tests/remote_peer.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"

namespace exec_graph_connector::plugins::http {
namespace {

namespace gr = exec_graph_runner::graph;
namespace reg = exec_graph_runner::registry;
using exec_graph_toolbox::registry::DataTypeId;
using testing::RemotePeer;
using namespace std::chrono_literals;

// The lines logged at warn level or above while alive, as "target: message".
class LogLines {
public:
    LogLines() {
        support::log::install(support::log::Filter::with_default(support::log::Level::info), false);
        support::log::set_writer([this](support::log::Level level, std::string_view line) {
            const auto at = line.find("exec_graph_connector::");
            if (at == std::string_view::npos) return;
            std::lock_guard lock(mutex_);
            (level == support::log::Level::error ? errors_ : infos_).emplace_back(line.substr(at));
        });
    }
    ~LogLines() { support::log::set_writer({}); }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<std::string> infos() {
        std::lock_guard lock(mutex_);
        return infos_;
    }
    bool has_error(const std::string& text) {
        for (const std::string& line : errors())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> errors_;
    std::vector<std::string> infos_;
};

class RemoteServers : public ::testing::Test {
protected:
    support::Result<PluginPtr> load(const std::string& url, std::chrono::nanoseconds deadline = 15s) {
        return runtime.run(load_remote_plugin(url, deadline));
    }
    PluginPtr load_ok(const std::string& url) {
        auto plugin = load(url);
        if (!plugin) throw std::runtime_error(plugin.error().message());
        return std::move(*plugin);
    }
    // A registry with the built-in catalogue and the server's plugin, and a graph helper on it.
    testing::PluginGraph graph_with(Plugin& plugin) {
        auto registry = reg::new_with_builtins();
        auto done = plugin.init(registry);
        if (!done) throw std::runtime_error(done.error().message());
        return testing::PluginGraph(registry);
    }

    // A server in `mode`, loaded as a plugin, and a graph helper on a registry that holds it.
    struct Served {
        Served(RemoteServers& test, const std::string& mode)
            : server(mode), url(server.url()), plugin(test.load_ok(url)), graph(test.graph_with(*plugin)) {}
        RemotePeer server;
        std::string url;
        PluginPtr plugin;
        testing::PluginGraph graph;
    };

    LogLines log;
    testing::Runtime runtime;
};

TEST_F(RemoteServers, DiscoveryOnAConnectionOfItsOwnRegistersTheServersTypesAndNodes) {
    RemotePeer server("nodes");
    const std::string url = server.url();
    PluginPtr plugin = load_ok(url);
    // the server's line about the request can come after its answer has been taken
    EXPECT_TRUE(server.wait_for([&] { return !server.requests().empty(); }, 5s));
    EXPECT_EQ(server.requests(), std::vector<std::string>{R"({"id":1,"discovery":{}})"});
    EXPECT_TRUE(server.wait_for([&] { return server.closed() == 1; }, 5s)) << "the discovery connection is let go";
    EXPECT_EQ(log.infos().back(), "exec_graph_connector::plugins::http: remote plugin initialized: " + url);

    for (int i = 0; i < 2; ++i) {
        auto registry = reg::new_with_builtins();
        auto done = plugin->init(registry);
        ASSERT_TRUE(done) << done.error().message();
        auto view = registry->read();
        const reg::NodeEntry* add = (**view).node_entry("remote/add");
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add->docs.label, "Remote Add");
        EXPECT_EQ(add->docs.help_text, "Adds two numbers far away.");
        EXPECT_EQ(reg::category_path_text(*add->docs.category), "Unsorted");
        ASSERT_EQ(add->docs.data_inputs.size(), 2u);
        EXPECT_EQ(add->docs.data_inputs[1].description, "The other number.");
        ASSERT_TRUE(add->docs.data_inputs[1].default_value);
        EXPECT_EQ(support::json::write_compact_json(add->docs.data_inputs[1].default_value->get()), "1.5");
        EXPECT_EQ(add->docs.flow_inputs.size(), 1u);
        EXPECT_NE((**view).get_node("struct/remote_pair/make"), nullptr);
        EXPECT_EQ(server.requests().size(), 1u) << "registries are served without the server";
    }
    // names a registry already has are refused, not fatal
    auto registry = reg::new_with_builtins();
    ASSERT_TRUE(plugin->init(registry));
    EXPECT_FALSE(plugin->init(registry));
}

TEST_F(RemoteServers, EachInstanceInitsOnItsOwnConnectionAndExecsThere) {
    RemotePeer server("nodes");
    PluginPtr plugin = load_ok(server.url());
    testing::PluginGraph graph = graph_with(*plugin);
    const DataTypeId flow = DataTypeId::flow();
    const DataTypeId f64 = graph.type("f64");

    auto sum = graph.run("remote/add", {{"in", flow}, {"A", f64}, {"B", f64}}, {{"out", flow}, {"Sum", f64}},
                         {{"A", 2.0}, {"B", 1.5}}, "in", "out");
    ASSERT_FALSE(sum.error) << *sum.error;
    ASSERT_EQ(sum.kept.size(), 1u);
    EXPECT_EQ(sum.kept[0].get<double>(), 3.5);
    // the peer reports what it heard on its own output, which can trail its reply
    EXPECT_TRUE(server.wait_for([&] { return server.requests().size() >= 3; }, std::chrono::seconds(10)));
    const std::vector<std::string> heard = server.requests();
    ASSERT_EQ(heard.size(), 3u);
    const std::string node = std::to_string((std::uint64_t{1} << 32) | 1);  // the graph's second node
    EXPECT_EQ(heard[1], R"({"id":1,"node":)" + node +
                            R"(,"init":{"node_id":"node","node_type":"remote/add","exec_inputs":[{"label":"in","exec_id":0}],)"
                            R"("exec_outputs":[{"label":"out","exec_id":0}],"data_inputs":[{"label":"A","type":"f64","data":2.0},)"
                            R"({"label":"B","type":"f64","data":1.5}],"data_outputs":[{"label":"Sum","type":"f64","data":null}]}})");
    EXPECT_EQ(heard[2], R"({"id":2,"node":)" + node + R"(,"exec":{"exec_id":0,"time":0,"inputs":[2.0,1.5]}})");
    // the debug message sent while the instance inited is in its graph's log
    auto debug = sum.resources->get_resource<gr::DebugLog>();
    ASSERT_TRUE(debug);
    ASSERT_EQ((*debug)->entries.size(), 1u);
    EXPECT_EQ(std::get<gr::DebugLogMessage>((*debug)->entries[0].payload).text, "ready node");

    // a node whose output is a struct type of the server
    const DataTypeId pair = graph.type("remote_pair");
    auto made = graph.run("remote/pair", {{"in", flow}, {"A", f64}, {"B", f64}}, {{"out", flow}, {"Pair", pair}},
                          {{"A", 1.0}, {"B", -2.0}}, "in", "out");
    ASSERT_FALSE(made.error) << *made.error;
    auto view = graph.registry->read();
    auto json = reg::serialize_value(**view, pair, made.kept.at(0).ref());
    ASSERT_TRUE(json);
    EXPECT_EQ(support::json::write_compact_json(*json), R"({"a":1.0,"b":-2.0})");
    EXPECT_TRUE(server.wait_for([&] { return server.closed() == 3; }, 5s))
        << "each instance's connection ends with its graph";
}

TEST_F(RemoteServers, ServersThatFailDiscoveryFailTheLoadWithTheirReason) {
    struct Case {
        std::string mode;
        std::string error;     // after "error: "
        std::string logged;    // an error line that must have been logged
        std::chrono::milliseconds limit;  // short where it is reached; longer where the server must answer first
    };
    const std::vector<Case> cases{
        {"silent", "deadline has elapsed", "", 800ms},
        {"no-handshake", "deadline has elapsed", "", 800ms},
        {"discovery-error", "not today", "discovery failed for {url}:\nnot today", 10s},
        {"discovery-junk", "deadline has elapsed", "remote node {url} error:\nunknown reply id=99", 2s},
    };
    for (const Case& c : cases) {
        RemotePeer server(c.mode);
        const std::string url = server.url();
        auto plugin = load(url, c.limit);
        ASSERT_FALSE(plugin) << c.mode;
        EXPECT_EQ(plugin.error().message(), "failed to load remote plugin from: " + url + ", error: " + c.error);
        if (!c.logged.empty()) {
            std::string line = c.logged;
            line.replace(line.find("{url}"), 5, url);
            EXPECT_TRUE(log.has_error(line)) << c.mode << ": " << line;
        }
        if (c.mode != "no-handshake") {
            EXPECT_TRUE(server.wait_for([&] { return server.closed() == 1; }, 15s)) << c.mode << ": the connection is let go";
        }
    }
    // nobody there
    auto refused = load("ws://127.0.0.1:1/nodes", 5s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("failed to load remote plugin from: ws://127.0.0.1:1/nodes, error: "));
    EXPECT_TRUE(log.has_error("failed to connect to remote node ws://127.0.0.1:1/nodes:\n"));
    // a TLS server whose certificate no trusted authority signed
    RemotePeer untrusted("nodes", true);
    auto unverified = load(untrusted.url(), 5s);
    ASSERT_FALSE(unverified);
    EXPECT_TRUE(log.has_error("failed to connect to remote node " + untrusted.url() + ":\n"));
}

// The peak resident size of this process, in kB.
long peak_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

TEST_F(RemoteServers, HostileExecsFailTheActivationWithTheirReason) {
    Served served(*this, "nodes");
    const std::string& url = served.url;
    testing::PluginGraph& graph = served.graph;
    const DataTypeId flow = DataTypeId::flow();
    struct Case {
        std::string type;
        std::string error;
    };
    const long before = peak_kb();
    const std::vector<Case> cases{
        {"remote/fail", "the server says no"},
        {"remote/silent_exec", "request timed out after 5s"},
        {"remote/close_exec", "connection closed"},
        {"remote/junk_exec", "request timed out after 5s"},
        {"remote/huge_exec", "connection closed"},
    };
    for (const Case& c : cases) {
        auto outcome = graph.run(c.type, {{"in", flow}}, {{"out", flow}}, {}, "in", "out");
        ASSERT_TRUE(outcome.error) << c.type;
        EXPECT_NE(outcome.error->find(c.error), std::string::npos) << c.type << ": " << *outcome.error;
        EXPECT_TRUE(log.has_error("failed to call remote node " + url + ":\n" + c.error)) << c.type;
    }
    // the garbage was reported, and the answer to another request
    EXPECT_TRUE(log.has_error("remote node " + url + " error:\nunknown reply id=102"));
    // the 100 MB message was refused, not kept
    EXPECT_LT(peak_kb() - before, 64 * 1024) << "kB more at the peak";
    // a working node still works afterwards
    const DataTypeId f64 = graph.type("f64");
    auto sum = graph.run("remote/add", {{"in", flow}, {"A", f64}, {"B", f64}}, {{"out", flow}, {"Sum", f64}},
                         {{"A", 1.0}, {"B", 1.0}}, "in", "out");
    ASSERT_FALSE(sum.error) << *sum.error;
    EXPECT_EQ(sum.kept.at(0).get<double>(), 2.0);
}

TEST_F(RemoteServers, ANodeWhoseServerHungUpFailsItsNextActivationWithoutALogLine) {
    Served served(*this, "nodes");
    const std::string& url = served.url;
    testing::PluginGraph& graph = served.graph;
    const DataTypeId flow = DataTypeId::flow();
    // the first activation loses its connection on the way (logged); the second finds a link
    // that takes no more requests (only the activation's error)
    auto outcome = graph.run("remote/close_exec", {{"in", flow}}, {{"out", flow}}, {}, "in", "out", 2);
    ASSERT_EQ(outcome.errors.size(), 2u);
    ASSERT_TRUE(outcome.errors[0] && outcome.errors[1]);
    EXPECT_NE(outcome.errors[0]->find("connection closed"), std::string::npos) << *outcome.errors[0];
    EXPECT_NE(outcome.errors[1]->find("channel closed"), std::string::npos) << *outcome.errors[1];
    std::vector<std::string> calls;
    for (const std::string& line : log.errors())
        if (line.find("failed to call remote node") != std::string::npos) calls.push_back(line);
    EXPECT_EQ(calls, (std::vector<std::string>{"exec_graph_connector::plugins::http::remote: failed to call remote node " +
                                               url + ":\nconnection closed"}));
}

TEST_F(RemoteServers, AServerThatFloodsDebugMessagesHoldsABoundedLog) {
    Served served(*this, "chatty");
    const std::string& url = served.url;
    testing::PluginGraph& graph = served.graph;
    const DataTypeId flow = DataTypeId::flow();
    // 50,000 debug messages while it inits, none taken by an agent meanwhile
    auto outcome = graph.run("remote/chatty", {{"in", flow}}, {{"out", flow}}, {}, "in", "out");
    ASSERT_FALSE(outcome.error) << *outcome.error;
    auto debug = outcome.resources->get_resource<gr::DebugLog>();
    ASSERT_TRUE(debug);
    const auto& entries = (*debug)->entries;
    ASSERT_FALSE(entries.empty());
    EXPECT_LE(entries.size(), remote::DebugBacklog{}.entries);
    EXPECT_EQ(std::get<gr::DebugLogMessage>(entries.back().payload).text, "chatter 49999");
    // the drops are told in a few lines that add up, once the link has ended
    const std::string tail = " debug messages of remote node " + url + ": they came faster than the graph took them";
    auto dropped = [&] {
        std::size_t n = 0, lines = 0;
        for (const std::string& line : log.infos()) {
            const auto at = line.find("dropped ");
            if (at == std::string::npos || !line.ends_with(tail)) continue;
            n += std::stoul(line.substr(at + 8));
            ++lines;
        }
        return std::pair(n, lines);
    };
    for (int i = 0; i < 2000 && dropped().first + entries.size() < 50000; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(dropped().first + entries.size(), 50000u);
    EXPECT_LE(dropped().second, 20u);
}

TEST_F(RemoteServers, AnInitThatFailsFailsTheGraphBuild) {
    Served served(*this, "nodes");
    const std::string& url = served.url;
    testing::PluginGraph& graph = served.graph;
    const DataTypeId flow = DataTypeId::flow();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"remote/wrong_node", "unexpected reply: Reply { node: Some("},
        {"remote/silent_init", "request timed out after 5s"},
    };
    for (const auto& [type, error] : cases) {
        auto outcome = graph.run(type, {{"in", flow}}, {{"out", flow}}, {}, "in", "out");
        ASSERT_TRUE(outcome.error) << type;
        EXPECT_NE(outcome.error->find(error), std::string::npos) << *outcome.error;
        EXPECT_TRUE(log.has_error("failed to init remote node " + url + ":\n" + error)) << type;
    }
}

}  // namespace
}  // namespace exec_graph_connector::plugins::http
