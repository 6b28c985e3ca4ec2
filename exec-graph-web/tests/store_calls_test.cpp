// The graph store's and the catalogue's calls in this process, on a runtime of one thread: the
// number that graph.create chooses, creations that overlap, the store's file work on the shared
// blocking pool, and a catalogue that cannot be built.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <tuple>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "exec-graph-agent/multi_agent.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "exec-graph-web/calls.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "support/async/blocking.hpp"
#include "support/log.hpp"
#include "support/tests/scratch_directory.hpp"

namespace exec_graph_web::calls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view empty_graph = R"({"vantorelVersion":"0.6.0","operations":[]})";

// A fresh working directory (the store is "./data" in it) and the calls' server on a runtime of
// `threads` threads.
class StoreCalls : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(scratch_);
    }
    void TearDown() override {
        if (agents_) exec_graph_connector::multi_agent::destroy_all_sessions(*agents_);
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        fs::current_path(previous_);
    }

    void start(int threads = 1, exec_graph_runner::registry::RegistryHandle registry = nullptr) {
        auto environment = std::make_shared<exec_graph_connector::agent::AgentEnvironment>();
        agents_ = std::make_shared<exec_graph_connector::multi_agent::MultiAgent>(
            environment, exec_graph_connector::nodes::new_agent_registry);
        auto [events, first] = events::WebEvents::channel(events::web_event_capacity);
        server_ = make_realtime_server(
            {io_.get_executor(), agents_, registry ? registry : exec_graph_connector::nodes::new_agent_registry(),
             std::move(events), ros_monitor_lib::new_ros_monitor(io_.get_executor(), scratch_ / "no-monitor")});
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    std::future<realtime::CallResult> begin(std::string_view method, std::string_view data) {
        const realtime::RpcHandler* handler = server_->find_rpc(method);
        if (!handler) ADD_FAILURE() << "no call " << method;
        return asio::co_spawn(io_, (*handler)(std::string(data)), asio::use_future);
    }
    realtime::CallResult call(std::string_view method, std::string_view data) {
        auto f = begin(method, data);
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << method << " did not answer";
            return std::unexpected(realtime::CallError{0, "no answer"});
        }
        return f.get();
    }

    fs::path previous_;
    ::support::testing::ScratchDirectory scratch_directory_{"vantorel-store"};
    fs::path scratch_ = scratch_directory_.path();
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::shared_ptr<exec_graph_connector::multi_agent::MultiAgent> agents_;
    std::shared_ptr<realtime::RealtimeServer> server_;
};

void touch(const fs::path& p) { std::ofstream(p) << "{}"; }

std::string reply_of(const realtime::CallResult& r) {
    return r ? *r : "error " + std::to_string(r.error().code) + " " + r.error().message;
}

// Which number graph.create chooses over the entries already in the store: every entry counts,
// whatever its kind or extension, when its stem is "graph-" and a 32-bit number.
TEST_F(StoreCalls, GraphCreateChoosesOneMoreThanTheLargestNumber) {
    start();
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::string saved_as;
    };
    const std::vector<Case> cases = {
        {{}, {}, "graph-1"},
        {{"graph-3.json", "graph-10.txt", "graph-x.json"}, {}, "graph-11"},
        {{"graph-+7.json"}, {}, "graph-8"},
        {{"graph--7.json", "graph-.json", "graph-+.json", "graph-++7.json", "graph-7a.json"}, {}, "graph-1"},
        {{"graph-2.json"}, {}, "graph-3"},  // gaps are not reused
        {{"graph-007.json", "mission.json", ".graph-40.json"}, {}, "graph-8"},
        {{"graph-4294967294.json"}, {}, "graph-4294967295"},
        {{"graph-4294967296.json", "graph-99999999999.json"}, {}, "graph-1"},  // past 32 bits: nothing
        {{"notes.txt"}, {"graph-5", "graph-6.json"}, "graph-7"},
        {{"graph-12"}, {}, "graph-13"},  // no extension: the stem is the whole name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved_as);
        fs::remove_all("data");
        if (!c.files.empty() || !c.folders.empty()) fs::create_directory("data");
        for (const auto& f : c.files) touch(fs::path("data") / f);
        for (const auto& d : c.folders) fs::create_directory(fs::path("data") / d);
        auto r = call("graph.create", empty_graph);
        EXPECT_EQ(reply_of(r), R"({"saved_as":")" + c.saved_as + R"("})");
        EXPECT_TRUE(fs::is_regular_file(fs::path("data") / (c.saved_as + ".json")));
    }
}

// 128-bit constants and a json pin's big integer go into the store and come back digit for
// digit, through graph.save and graph.load.
TEST_F(StoreCalls, WideIntegersAreSavedAndLoadedEveryDigit) {
    start();
    const std::string inputs =
        R"([{"id":"in-0","label":"flow","valueType":"flow"},)"
        R"({"id":"in-1","label":"a","valueType":"i128","value":-170141183460469231731687303715884105728},)"
        R"({"id":"in-2","label":"b","valueType":"u128","value":340282366920938463463374607431768211455},)"
        R"({"id":"in-3","label":"c","valueType":"u128","value":18446744073709551617},)"
        R"({"id":"in-4","label":"d","valueType":"json","value":{"big":12345678901234567890123}}])";
    const std::string graph = R"({"vantorelVersion":"0.6.0","operations":[{"NodeAdd":{"id":"n","type":"debug/log",)"
                              R"("position":[0,0],"inputs":)" + inputs + R"(,"outputs":[]}}]})";
    ASSERT_EQ(reply_of(call("graph.save", R"({"name":"wide","graph":)" + graph + "}")), "null");
    const std::string loaded = reply_of(call("graph.load", R"({"name":"wide"})"));
    EXPECT_NE(loaded.find(R"("inputs":)" + inputs), std::string::npos) << loaded;
}

// A graph of one node whose input of type `type` holds the constant `value` (JSON text).
std::string one_constant(std::string_view type, std::string_view value) {
    return fmt::format(R"({{"vantorelVersion":"0.6.0","operations":[{{"NodeAdd":{{"id":"n","type":"debug/log",)"
                       R"("position":[0,0],"inputs":[{{"id":"in-0","label":"in","valueType":"flow"}},)"
                       R"({{"id":"in-1","label":"x","valueType":"{}","value":{}}}],)"
                       R"("outputs":[{{"id":"out-0","label":"out","valueType":"flow"}}]}}}}]}})",
                       type, value);
}

// A constant that a run refuses for the type of its pin is refused when it is stored, by
// graph.save and graph.create alike, with the run's message at its node and pin, and nothing is
// written; what a run reads is stored ("-0" is the integer 0, a number typed as text is read
// from its text), the whole 128-bit ranges included.
TEST_F(StoreCalls, ConstantsThatARunRefusesAreRefusedWhenStored) {
    start();
    struct Case {
        std::string_view type;
        std::string_view value;
        std::string_view refusal;  // the run's message; empty: stored, as `stored`
        std::string_view stored = {};
    };
    const Case cases[] = {
        {"u8", "300", "invalid value: integer `300`, expected u8"},
        {"u8", "-1", "invalid value: integer `-1`, expected u8"},
        {"u8", R"("300")", R"(invalid type: string "300", expected u8)"},
        {"u8", R"("12")", "", R"("12")"},
        {"i8", "-0.0", "invalid type: floating point `-0.0`, expected i8"},
        {"u8", "-0", "", "0"},
        {"f64", "-0", "", "0"},
        {"u64", "18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
        {"i64", "-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected i64"},
        {"u128", "340282366920938463463374607431768211456",
         "invalid type: floating point `340282366920938500000000000000000000000.0`, expected u128"},
        {"u128", "-1", "invalid value: integer `-1`, expected u128"},
        {"i128", "-170141183460469231731687303715884105729",
         "invalid type: floating point `-170141183460469230000000000000000000000.0`, expected i128"},
        {"i128", "-170141183460469231731687303715884105728", "", "-170141183460469231731687303715884105728"},
        {"u128", "340282366920938463463374607431768211455", "", "340282366920938463463374607431768211455"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string document = one_constant(c.type, c.value);
        SCOPED_TRACE(document);
        const std::string name = "c" + std::to_string(++n);
        const std::string saved = reply_of(call("graph.save", R"({"name":")" + name + R"(","graph":)" + document + "}"));
        const std::string created = reply_of(call("graph.create", document));
        if (!c.refusal.empty()) {
            const std::string refused = fmt::format("error 100 invalid graph: {}\n  n in@in-1\n", c.refusal);
            EXPECT_EQ(saved, refused);
            EXPECT_EQ(created, refused);
            EXPECT_FALSE(fs::exists("data/" + name + ".json"));
            continue;
        }
        EXPECT_EQ(saved, "null");
        EXPECT_TRUE(created.starts_with(R"({"saved_as":)")) << created;
        const std::string loaded = reply_of(call("graph.load", R"({"name":")" + name + R"("})"));
        EXPECT_NE(loaded.find(fmt::format(R"("value":{}}})", c.stored)), std::string::npos) << loaded;
    }
    // only the documents stored: one file each for the save and the creation
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator("data")) files += entry.path().extension() == ".json" ? 1 : 0;
    EXPECT_EQ(files, 2 * static_cast<std::size_t>(std::ranges::count_if(cases, [](const Case& c) {
                         return c.refusal.empty();
                     })));
}

// A file stored before that check (or written by hand) with such a constant is served as it is,
// and a session of it answers the run's message, at the node and pin.
TEST_F(StoreCalls, AStoredFileWithAConstantARunRefusesIsKeptAndItsSessionSaysWhy) {
    start();
    fs::create_directory("data");
    const std::string document = one_constant("u8", "300");
    std::ofstream("data/old.json") << document;
    const std::string loaded = reply_of(call("graph.load", R"({"name":"old"})"));
    EXPECT_NE(loaded.find(R"("valueType":"u8","value":300})"), std::string::npos) << loaded;
    const std::string session = reply_of(call("session.create", R"({"name":"old","start_paused":false})"));
    EXPECT_NE(session.find("invalid value: integer `300`, expected u8\n  n in@in-1"), std::string::npos) << session;
    std::ifstream in("data/old.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), document);
}

// Past the last 32-bit number creation counts on; a name it finds taken (one that counts for
// nothing, past 32 bits) is passed over; no file is ever replaced.
TEST_F(StoreCalls, GraphCreatePastTheLastNumberCountsOnAndReplacesNothing) {
    start();
    fs::create_directory("data");
    touch("data/graph-4294967295.json");
    touch("data/graph-4294967297.json");
    for (const char* next : {"graph-4294967296", "graph-4294967298"})
        EXPECT_EQ(reply_of(call("graph.create", empty_graph)), std::string(R"({"saved_as":")") + next + R"("})");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator("data")) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"graph-4294967295.json", "graph-4294967296.json", "graph-4294967297.json",
                                           "graph-4294967298.json"}));
    for (const char* kept : {"data/graph-4294967295.json", "data/graph-4294967297.json"})
        EXPECT_EQ(fs::file_size(kept), 2u) << kept;
}

// Creations that overlap, on a runtime of several threads, each get a file of their own.
TEST_F(StoreCalls, OverlappingCreationsGetDistinctNames) {
    start(4);
    constexpr int count = 24;
    std::vector<std::future<realtime::CallResult>> pending;
    for (int i = 0; i < count; ++i) pending.push_back(begin("graph.create", empty_graph));
    std::set<std::string> replies;
    for (auto& f : pending) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        replies.insert(reply_of(f.get()));
    }
    std::set<std::string> expected;
    for (int i = 1; i <= count; ++i) expected.insert(R"({"saved_as":"graph-)" + std::to_string(i) + R"("})");
    EXPECT_EQ(replies, expected);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator("data")) files.insert(e.path().filename().string());
    EXPECT_EQ(files.size(), static_cast<std::size_t>(count));  // no temporary file is left
}

// Holds every thread of the shared blocking pool until released.
class PoolHold {
public:
    explicit PoolHold(asio::io_context& io) {
        auto opened = gate_.get_future().share();
        for (std::size_t i = 0; i < support::async::blocking_threads; ++i) {
            auto job = [opened, started = started_] {
                ++*started;
                opened.wait();
                return 0;
            };
            asio::co_spawn(io, support::async::run_blocking(std::move(job)), asio::detached);
        }
        for (int i = 0; i < 10'000 && *started_ < support::async::blocking_threads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(*started_, support::async::blocking_threads);
    }
    ~PoolHold() { release(); }
    void release() {
        if (!released_) gate_.set_value();
        released_ = true;
    }

private:
    std::promise<void> gate_;
    bool released_ = false;
    std::shared_ptr<std::atomic<std::size_t>> started_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Each call that touches the store waits for a thread of the blocking pool, while the runtime's
// one thread goes on serving other calls.
TEST_F(StoreCalls, FileWorkWaitsForTheBlockingPoolNotTheRuntime) {
    start(1);
    fs::create_directory("data");
    std::ofstream("data/kept.json") << empty_graph;
    std::ofstream("data/doomed.json") << empty_graph;
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"graphs.list", "", R"(["doomed","kept"])"},
        {"graph.create", std::string(empty_graph), R"({"saved_as":"graph-1"})"},
        {"graph.load", R"({"name":"kept"})", ""},
        {"graph.save", R"({"name":"saved","graph":{"vantorelVersion":"0.6.0","operations":[]}})", "null"},
        {"graph.destroy", R"({"name":"doomed"})", "null"},
    };
    for (const auto& [method, data, expected] : cases) {
        SCOPED_TRACE(method);
        PoolHold hold(io_);
        auto pending = begin(method, data);
        // A call of the same runtime thread, begun later, is answered meanwhile.
        EXPECT_EQ(reply_of(call("macro.load", R"({"name":"nothing/here"})")), "null");
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
            << "answered without the pool";
        hold.release();
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const std::string reply = reply_of(pending.get());
        if (method == "graphs.list") {
            EXPECT_TRUE(reply == expected || reply == R"(["kept","doomed"])") << reply;
        } else if (method == "graph.load") {
            EXPECT_TRUE(reply.starts_with(R"({"vantorelVersion":"0.6.0")")) << reply;
        } else {
            EXPECT_EQ(reply, expected);
        }
    }
    EXPECT_TRUE(fs::exists("data/saved.json"));
    EXPECT_FALSE(fs::exists("data/doomed.json"));
}

// graph.load weighs its job by the file it reads: while weighed work holds the pool's whole
// memory budget, a load waits for room (the pool's threads being free: a call that weighs
// nothing is served meanwhile), and it is answered once the room is given back.
TEST_F(StoreCalls, LoadsWaitForRoomInThePoolsMemoryBudget) {
    start(1);
    fs::create_directory("data");
    std::ofstream("data/kept.json") << empty_graph;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    auto heavy = [opened] {
        opened.wait();
        return 0;
    };
    asio::co_spawn(io_, support::async::run_blocking(std::move(heavy), support::async::blocking_memory_budget),
                   asio::detached);
    auto pending = begin("graph.load", R"({"name":"kept"})");
    for (int i = 0; i < 10'000 && support::async::detail::weighed_jobs_waiting() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(support::async::detail::weighed_jobs_waiting(), 1u);
    EXPECT_EQ(reply_of(call("graphs.list", "")), R"(["kept"])");
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate.set_value();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(reply_of(pending.get()).starts_with(R"({"vantorelVersion":"0.6.0")"));
    EXPECT_EQ(support::async::detail::weighed_jobs_waiting(), 0u);
}

// What graph.save and graph.create store, and what graph.load answers, read from the call's
// text in one pass: the text that reading the document as a tree, upgrading and writing that
// tree gives, including where the one pass gives way to the tree (a key repeated in a record,
// whose last value the tree keeps) and for documents that do not load or calls that do not read.
TEST_F(StoreCalls, StoredDocumentsAreWhatTheirTreesWrite) {
    start(2);
    namespace versions = exec_graph_toolbox::versions;
    const auto through_tree = [](std::string_view document, bool pretty) -> std::string {
        auto value = support::json::parse(document);
        if (!value) return "unparsed";
        auto graph = versions::upgrade_graph<exec_graph_toolbox::graphv6::GraphV6>(std::move(*value));
        if (!graph) return "unloaded";
        const boost::json::value tree = versions::graph_to_value(graph->document());
        return pretty ? support::json::write_pretty_json(tree) : support::json::write_compact_json(tree);
    };
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string node =
        R"({"NodeAdd":{"id":"n","type":"debug/log","position":[1,2.5],"inputs":[{"id":"in-0","label":"in","valueType":"flow"},)"
        R"({"id":"in-1","label":"x","valueType":"u128","value":340282366920938463463374607431768211455}],"outputs":[]}})";
    const std::vector<std::string> documents = {
        R"({"vantorelVersion":"0.6.0","metadata":{"label":"L \"q\""},"operations":[)" + node + R"(,{"NodeMove":{"id":"n","position":[1e16,-0.0]}}]})",
        // the tree keeps the last of a repeated key: "second"
        R"({"vantorelVersion":"0.6.0","operations":[{"NodeAdd":{"id":"first","id":"second","type":"t","position":[0,0],"inputs":[],"outputs":[]}}]})",
        R"({"operations":[],"vantorelVersion":"0.6.0"})",
        R"({"vantorelVersion":"0.4.0","metadata":{"type":"generic","category":"","label":"","helpText":""},"nodes":[],"edges":[]})",
    };
    int saved = 0;
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        const std::string name = "s" + std::to_string(++saved);
        EXPECT_EQ(reply_of(call("graph.save", R"({"name":")" + name + R"(","graph":)" + document + "}")), "null");
        EXPECT_EQ(read("data/" + name + ".json"), through_tree(document, true));
        EXPECT_EQ(reply_of(call("graph.load", R"({"name":")" + name + R"("})")), through_tree(document, false));
        const std::string created = reply_of(call("graph.create", document));
        ASSERT_TRUE(created.starts_with(R"({"saved_as":")")) << created;
        const std::string file = created.substr(13, created.size() - 15);
        EXPECT_EQ(read("data/" + file + ".json"), through_tree(document, true));
    }
    // the 128-bit constant keeps every digit in the stored text and in the answer
    const std::string_view digits = "340282366920938463463374607431768211455";
    EXPECT_NE(read("data/s1.json").find(fmt::format("\"value\": {}\n", digits)), std::string::npos);
    EXPECT_NE(reply_of(call("graph.load", R"({"name":"s1"})")).find(fmt::format("\"value\":{}}}", digits)),
              std::string::npos);
    // documents that do not load, and calls that do not read
    EXPECT_EQ(reply_of(call("graph.save", R"({"name":"bad","graph":{"vantorelVersion":"0.6.0"}})")),
              "error 100 invalid graph");
    EXPECT_EQ(reply_of(call("graph.create", R"({"vantorelVersion":"0.6.0"})")), "error 100 invalid graph");
    EXPECT_FALSE(fs::exists("data/bad.json"));
    EXPECT_EQ(reply_of(call("graph.save", R"({"name":"bad","graph":[1,]})")),
              "error 107 trailing comma at line 1 column 26");
    EXPECT_EQ(reply_of(call("graph.create", R"({"a":1e400})")), "error 107 number out of range at line 1 column 10");
    EXPECT_EQ(reply_of(call("graph.save", R"({"name":"bad","name":"b","graph":null})")),
              "error 107 duplicate field `name` at line 1 column 20");
}

// A stored file whose name is no graph name (one of 129 characters, one starting with "-") is not
// listed, and the log says why, once a file however often the store is listed.
TEST_F(StoreCalls, AFileWhoseNameIsNoGraphNameIsNotListedAndTheLogSaysWhy) {
    start(1);
    fs::create_directory("data");
    const std::string long_name(129, 'a');
    for (const std::string& stem : {std::string("kept"), long_name, std::string("-dash")})
        std::ofstream("data/" + stem + ".json") << empty_graph;
    std::vector<std::string> lines;
    std::mutex mutex;
    support::log::set_writer([&](support::log::Level level, std::string_view line) {
        std::lock_guard lock(mutex);
        if (level == support::log::Level::warn) lines.emplace_back(line);
    });
    const std::string first = reply_of(call("graphs.list", ""));
    const std::string second = reply_of(call("graphs.list", ""));
    support::log::set_writer({});
    EXPECT_EQ(first, R"(["kept"])");
    EXPECT_EQ(second, first);
    const auto told = [&](std::string_view file, std::string_view why) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(fmt::format("the stored file {} is not listed as a graph", file)) != std::string::npos &&
                   l.find(why) != std::string::npos;
        });
    };
    EXPECT_EQ(told(long_name + ".json", "at most 128 characters"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(told("-dash.json", "invalid first character"), 1) << ::testing::PrintToString(lines);
}

// A catalogue that cannot be built is an error reply, logged; the agent goes on.
TEST_F(StoreCalls, ACatalogueThatCannotBeBuiltIsAnsweredWithCode100) {
    auto registry = exec_graph_connector::nodes::new_agent_registry();
    try {
        auto writer = registry->write();
        ASSERT_TRUE(writer);
        auto held = std::move(*writer);
        throw std::runtime_error("a writer failed inside");  // poisons the lock
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(registry->poisoned());
    start(1, registry);
    std::vector<std::string> lines;
    std::mutex mutex;
    support::log::set_writer([&](support::log::Level level, std::string_view line) {
        std::lock_guard lock(mutex);
        if (level == support::log::Level::error) lines.emplace_back(line);
    });
    auto r = call("nodes.list", "");
    support::log::set_writer({});
    EXPECT_EQ(reply_of(r), "error 100 failed to generate list of nodes");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("failed to generate list of nodes: registry lock poisoned") != std::string::npos;
    })) << ::testing::PrintToString(lines);
    // the server still answers
    EXPECT_EQ(reply_of(call("graphs.list", "")), "");
}

}  // namespace
}  // namespace exec_graph_web::calls
