// The plugin host: sets load their entries once, in list order, keep what loaded and
// initialise it into every registry; failures are logged and skipped. The loaders of native
// libraries and of ROS 2 interface packages.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "exec-graph-bin/plugin_list.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-connector/plugins/dylib.hpp"
#include "plugin-ros2/plugin.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "support/async/notify.hpp"
#include "support/log.hpp"
#include "support/tests/scratch_directory.hpp"

namespace vantorel_agent {
namespace {

namespace asio = boost::asio;
using exec_graph_connector::plugins::load_dylib_plugin;
using plugin_ros2::load_ros2_types_task;
using exec_graph_runner::registry::RegistryHandle;
using namespace std::chrono_literals;

// The error lines logged while alive, as "target: message".
class ErrorLog {
public:
    // The writer keeps a pointer to this object, so an ErrorLog must stay where it was made until
    // its destructor takes the writer out again. Tests make it before the plugins run, since
    // nothing logged earlier is kept.
    ErrorLog() {
        support::log::install(support::log::Filter::with_default(support::log::Level::info), false);
        support::log::set_writer([this](support::log::Level level, std::string_view line) {
            if (level != support::log::Level::error) return;
            // Cuts everything up to and including the level word, five characters long, and then
            // the spaces after it: "... ERROR exec_graph_connector::plugins: failed to load b" is
            // kept as "exec_graph_connector::plugins: failed to load b". A line without the word
            // is kept from its start.
            const auto at = line.find("ERROR");
            std::string rest(line.substr(at == std::string_view::npos ? 0 : at + 5));
            rest.erase(0, rest.find_first_not_of(' '));
            lines.push_back(std::move(rest));
        });
    }
    // Hands over an empty writer, so that no later log line reaches a lambda whose `this` is gone.
    ~ErrorLog() { support::log::set_writer({}); }
    std::vector<std::string> lines;
};

// Runs `body` to its end on a fresh context (at most 10 s).
void run(asio::awaitable<void> body) {
    asio::io_context io;
    std::exception_ptr error;
    bool done = false;
    // The handler gets a null pointer when the body ends normally. It only stores what it is
    // given; the rethrow happens below, once the context has stopped running.
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    // Returns as soon as the context has no work left, so a quick body costs no waiting. A body
    // that is still suspended then, or after 10 s, leaves `done` false.
    io.run_for(10s);
    // A failed ASSERT returns from this helper only; the calling test goes on to its own checks.
    ASSERT_TRUE(done) << "did not finish";
    if (error) std::rethrow_exception(error);
}

// What the fake plugins saw: "name loaded", "name init #registry".
struct Journal {
    std::vector<std::string> events;
    std::vector<RegistryHandle> registries;
    // Names a registry by the order in which it was first seen: the first handle becomes "#0", a
    // second one "#1", and the first one asked for again is still "#0". Handles are told apart by
    // ==, so two equal handles share a name.
    std::string registry_name(const RegistryHandle& r) {
        for (std::size_t i = 0; i < registries.size(); ++i)
            if (registries[i] == r) return "#" + std::to_string(i);
        registries.push_back(r);
        return "#" + std::to_string(registries.size() - 1);
    }
};

class FakePlugin final : public Plugin {
public:
    FakePlugin(std::string name, std::shared_ptr<Journal> journal, bool init_fails)
        : name_(std::move(name)), journal_(std::move(journal)), init_fails_(init_fails) {}
    support::Result<void> init(const RegistryHandle& registry) override {
        // Written before the failure is decided, so an init that fails shows in the journal too,
        // as "d init #0" does.
        journal_->events.push_back(name_ + " init " + journal_->registry_name(registry));
        if (init_fails_) return support::fail(name_ + " cannot register");
        return {};
    }

private:
    std::string name_;
    std::shared_ptr<Journal> journal_;
    bool init_fails_;
};

// `load_fails` gives no plugin at all; `init_fails` gives a plugin that loads and then fails at
// each init, whatever the registry.
enum class Fake { loads, load_fails, init_fails };

// Takes its arguments by value: the coroutine can be suspended on the timer after the caller's
// variables are gone, and the frame then holds its own copies.
PluginLoad fake_load(std::string name, std::shared_ptr<Journal> journal, Fake kind, std::chrono::milliseconds delay) {
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    // Comes after the delay and before the outcome, so the order of these events is the order in
    // which loads finish, and a load that fails leaves its "loaded" event as well.
    journal->events.push_back(name + " loaded");
    if (kind == Fake::load_fails) co_return support::fail("failed to load " + name);
    co_return std::make_unique<FakePlugin>(name, journal, kind == Fake::init_fails);
}

PluginEntry fake(const std::string& name, const std::shared_ptr<Journal>& journal, Fake kind = Fake::loads,
                 std::chrono::milliseconds delay = 0ms) {
    // Captures copies, because the entry calls this function later, when the set is loaded, and
    // not while the list is being built.
    return new_plugin_entry(name, [name, journal, kind, delay](const PluginContext&) {
        return fake_load(name, journal, kind, delay);
    });
}

PluginSet set_of(std::vector<PluginEntry> entries) {
    // new_random_id() gives a whole set that has an agent id and no plugins yet; the entries are
    // added to it as sources still to be loaded.
    return append_resources(new_random_id(), std::move(entries));
}

TEST(PluginHost, AnEmptySetInitialisesNothingAndLogsNothing) {
    ErrorLog log;
    // The closure is a temporary that lives until the end of this full statement. The coroutine
    // reaches its captures through it, which works because `run` blocks until the body has ended.
    run([&]() -> asio::awaitable<void> {
        PluginSet set = new_random_id();
        co_await init_plugins(set, exec_graph_runner::registry::new_with_builtins());
        EXPECT_TRUE(set.loaded.empty());
    }());
    EXPECT_TRUE(log.lines.empty());
}

TEST(PluginHost, LoadsOnceInListOrderAndInitialisesTheSurvivorsIntoEveryRegistry) {
    ErrorLog log;
    auto journal = std::make_shared<Journal>();
    run([&]() -> asio::awaitable<void> {
        // The first entry finishes last; the second fails to load; the fourth fails to initialise.
        std::vector<PluginEntry> entries;
        entries.push_back(fake("a", journal, Fake::loads, 20ms));
        entries.push_back(fake("b", journal, Fake::load_fails));
        entries.push_back(fake("c", journal));
        entries.push_back(fake("d", journal, Fake::init_fails));
        PluginSet set = set_of(std::move(entries));
        auto first = exec_graph_runner::registry::new_with_builtins();
        auto second = exec_graph_runner::registry::new_with_builtins();
        co_await init_plugins(set, first);
        // Loading uses up the sources, which is why the second init_plugins below loads nothing
        // again.
        EXPECT_TRUE(set.sources.empty());
        // a, c and d. A failed init does not take d out of the set, so it is tried again on the
        // second registry.
        EXPECT_EQ(set.loaded.size(), 3u);
        co_await init_plugins(set, second);
    }());
    // The loads run at once: the slow first one finishes last, its plugin still comes first.
    EXPECT_EQ(journal->events, (std::vector<std::string>{
                                   "b loaded", "c loaded", "d loaded", "a loaded",  // once, whatever follows
                                   "a init #0", "c init #0", "d init #0",           //
                                   "a init #1", "c init #1", "d init #1",
                               }));
    // One line for b, whose load is tried once, and two for d, one for each registry. The init
    // failures end in a newline; the load failure does not.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "exec_graph_connector::plugins: failed to load b",
                             "exec_graph_connector::plugins: failed to initialize plugin: Error: d cannot register\n",
                             "exec_graph_connector::plugins: failed to initialize plugin: Error: d cannot register\n",
                         }));
}

// All three loads end in a failure, so each leaves an error line. That lets the test compare two
// orders: `order` holds the one in which the loads finished, the log the one in which they were
// reported.
TEST(PluginHost, LoadsRunAtOnceSoASourceThatWaitsForAnotherDelaysNobody) {
    // The first source finishes only once the last one has loaded: one after another this
    // never ends; at once, all three load.
    auto last_loaded = std::make_shared<support::async::Notify>();
    std::vector<PluginEntry> entries;
    auto order = std::make_shared<std::vector<std::string>>();
    entries.push_back(new_plugin_entry("waits", [=](const PluginContext&) -> PluginLoad {
        // The inner lambda captures nothing and is given its data as parameters. This closure is
        // destroyed when the outer function returns, before the coroutine has finished, so
        // captures would dangle; parameters are kept in the coroutine's frame.
        return [](auto done, auto seen) -> PluginLoad {
            co_await done->notified();
            seen->push_back("waits");
            co_return support::fail("waits gave up");
        }(last_loaded, order);
    }));
    entries.push_back(new_plugin_entry("quick", [=](const PluginContext&) -> PluginLoad {
        return [](auto seen) -> PluginLoad {
            seen->push_back("quick");
            co_return support::fail("quick failed");
        }(order);
    }));
    entries.push_back(new_plugin_entry("wakes", [=](const PluginContext&) -> PluginLoad {
        return [](auto done, auto seen) -> PluginLoad {
            seen->push_back("wakes");
            done->notify_one();
            co_return support::fail("wakes failed");
        }(last_loaded, order);
    }));
    PluginSet set = set_of(std::move(entries));
    ErrorLog log;
    run([&]() -> asio::awaitable<void> { co_await load_plugins(set); }());
    // "waits" stands first in the list but ends last, since only "wakes" notifies it.
    EXPECT_EQ(*order, (std::vector<std::string>{"quick", "wakes", "waits"}));
    // Reported in list order, each with its whole text.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "exec_graph_connector::plugins: waits gave up",
                             "exec_graph_connector::plugins: quick failed",
                             "exec_graph_connector::plugins: wakes failed",
                         }));
}

// On an executor of several threads the loads end at once, on other threads, while later ones
// are still being started: every plugin is kept, in list order (ASan caught the wait reading
// freed memory when the last load resumed the caller first).
TEST(PluginHost, LoadsEndingOnOtherThreadsAreAllKeptInListOrder) {
    asio::thread_pool pool(4);
    // Whether loads end while others are still being started depends on thread timing, so the case
    // is repeated, with a new journal and a new set in each round.
    for (int round = 0; round < 200; ++round) {
        auto journal = std::make_shared<Journal>();
        std::vector<PluginEntry> entries;
        for (int i = 0; i < 8; ++i) {
            entries.push_back(new_plugin_entry(std::to_string(i), [i, journal](const PluginContext&) -> PluginLoad {
                // The load has no wait in it and does not touch the journal, which has no lock;
                // the journal is first written by the init calls below, on the test's own thread.
                return [](std::string name, std::shared_ptr<Journal> j) -> PluginLoad {
                    co_return std::make_unique<FakePlugin>(std::move(name), std::move(j), false);
                }(std::to_string(i), journal);
            }));
        }
        PluginSet set = set_of(std::move(entries));
        // The load works on `set` by reference from the pool's threads, so the test thread leaves
        // the set alone until the future is ready.
        std::future<void> done = asio::co_spawn(pool, load_plugins(set), asio::use_future);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "round " << round;
        // Rethrows an exception that load_plugins ended with; the wait above shows only that it
        // ended.
        done.get();
        ASSERT_EQ(set.loaded.size(), 8u) << "round " << round;
        // Each plugin is given an equal, default-made handle, so the journal calls it "#0" eight
        // times and the events differ only in the plugin's name, which shows the order of
        // `loaded`.
        for (const PluginPtr& plugin : set.loaded) ASSERT_TRUE(plugin->init(RegistryHandle{}));
        ASSERT_EQ(journal->events, (std::vector<std::string>{"0 init #0", "1 init #0", "2 init #0", "3 init #0",
                                                             "4 init #0", "5 init #0", "6 init #0", "7 init #0"}))
            << "round " << round;
    }
}

TEST(PluginHost, ALoadFailureIsLoggedWithItsCausesAndAThrowingLoadIsSkipped) {
    std::vector<PluginEntry> entries;
    entries.push_back(new_plugin_entry("chained", [](const PluginContext&) -> PluginLoad {
        return []() -> PluginLoad {
            // An error with a cause: the log joins the two texts with ": ", giving "failed to load
            // x: no such file".
            co_return support::fail(support::Error("failed to load x", support::Error("no such file")));
        }();
    }));
    entries.push_back(new_plugin_entry("throws", [](const PluginContext&) -> PluginLoad {
        return []() -> PluginLoad {
            throw std::runtime_error("out of memory");
            // Never reached, but its co_return makes this lambda a coroutine. The exception then
            // comes out where the load is awaited; without this line the lambda would be a plain
            // function that throws as soon as it is called.
            co_return support::fail("unreachable");
        }();
    }));
    auto journal = std::make_shared<Journal>();
    entries.push_back(fake("ok", journal));
    PluginSet set = set_of(std::move(entries));
    ErrorLog log;
    run([&]() -> asio::awaitable<void> { co_await load_plugins(set); }());
    // Only "ok" is kept. The line for the exception names the entry, "throws", while a returned
    // failure is logged with its own text alone.
    EXPECT_EQ(set.loaded.size(), 1u);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "exec_graph_connector::plugins: failed to load x: no such file",
                             "exec_graph_connector::plugins: failed to load plugin throws: out of memory",
                         }));
}

TEST(PluginHost, EntriesAppendedLaterAreLoadedByTheNextInitialisation) {
    auto journal = std::make_shared<Journal>();
    run([&]() -> asio::awaitable<void> {
        std::vector<PluginEntry> entries;
        entries.push_back(fake("a", journal));
        PluginSet set = set_of(std::move(entries));
        co_await init_plugins(set, exec_graph_runner::registry::new_with_builtins());
        std::vector<PluginEntry> later;
        later.push_back(fake("z", journal));
        // The set is moved in and handed back with "a" still loaded and "z" as a new source. The
        // next init_plugins first loads z and then initialises both in list order, so "z loaded"
        // comes before "a init #1".
        set = append_resources(std::move(set), std::move(later));
        co_await init_plugins(set, exec_graph_runner::registry::new_with_builtins());
    }());
    EXPECT_EQ(journal->events,
              (std::vector<std::string>{"a loaded", "a init #0", "z loaded", "a init #1", "z init #1"}));
}

TEST(PluginHost, ASharedSetLoadsOnceWhileTwoAgentsInitialiseAtTheSameTime) {
    auto journal = std::make_shared<Journal>();
    std::vector<PluginEntry> entries;
    entries.push_back(fake("slow", journal, Fake::loads, 30ms));
    auto initialise = plugin_initialiser(share_plugin_set(set_of(std::move(entries))));
    auto first = exec_graph_runner::registry::new_with_builtins();
    auto second = exec_graph_runner::registry::new_with_builtins();
    // Naming both registries up front fixes `first` as "#0" and `second` as "#1", whichever is
    // initialised first. The expected events can then tell which caller went first.
    journal->registry_name(first);
    journal->registry_name(second);

    asio::io_context io;
    int finished = 0;
    // The second caller arrives while the first is still loading: it waits for the lock and
    // then only initialises.
    asio::co_spawn(io, initialise(first), [&](std::exception_ptr) { ++finished; });
    // The handler counts an end with an exception as well, so `finished` shows only that neither
    // caller hangs; the journal shows that both did their work.
    asio::co_spawn(io, initialise(second), [&](std::exception_ptr) { ++finished; });
    io.run_for(10s);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(journal->events, (std::vector<std::string>{"slow loaded", "slow init #0", "slow init #1"}));
}

TEST(PluginHost, EveryEntryIsGivenTheSetsContext) {
    auto seen = std::make_shared<std::vector<exec_graph_runner::core::Uuid>>();
    PluginSet set = new_random_id();
    // Copied now, because the set is moved from when the entries are appended below.
    const auto id = set.agent_id;
    std::vector<PluginEntry> entries;
    for (int i = 0; i < 2; ++i)
        entries.push_back(new_plugin_entry("ctx", [seen](const PluginContext& context) -> PluginLoad {
            // Read in the plain function and not in the coroutine, so the reference to the context
            // is not used after this call returns.
            seen->push_back(context.agent_id);
            return [](std::string name) -> PluginLoad { co_return support::fail(std::move(name)); }("no plugin");
        }));
    set = append_resources(std::move(set), std::move(entries));
    ErrorLog log;
    run([&]() -> asio::awaitable<void> { co_await load_plugins(set); }());
    EXPECT_EQ(*seen, (std::vector<exec_graph_runner::core::Uuid>{id, id}));
}

// ---- the loaders ----

support::Result<PluginPtr> load_now(PluginLoad load) {
    // Stays in place if the body does not finish, so the caller gets a failure that says "not
    // run".
    support::Result<PluginPtr> out = support::fail("not run");
    run([&]() -> asio::awaitable<void> { out = co_await std::move(load); }());
    return out;
}

TEST(PluginLoaders, NativeLibraryFailuresNameTheStepThatFailed) {
    const std::string missing = "/nonexistent/plugin.so";
    auto none = load_now(load_dylib_plugin(missing));
    ASSERT_FALSE(none);
    // Only the start is compared, as the text that follows comes from the system's dynamic loader.
    EXPECT_TRUE(none.error().message().starts_with("failed to load library: /nonexistent/plugin.so, error: "
                                                   "Could not open library: /nonexistent/plugin.so: "))
        << none.error().message();

    // A real library without the plugin entry.
    auto plain = load_now(load_dylib_plugin("libm.so.6"));
    // The math library of glibc can be opened by its bare name, so the load gets past the first
    // step and fails at the second, the lookup of the entry symbol.
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().message().starts_with(
        "failed to load library: libm.so.6, error: Could not obtain symbol from the library: "))
        << plain.error().message();
    EXPECT_NE(plain.error().message().find("VRLPlugin_load"), std::string::npos) << plain.error().message();
}

class Ros2Packages : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir + "/demo_msgs/msg");
        // The stream is a temporary that is closed at the end of the statement, so the file is
        // complete before a test reads it.
        std::ofstream(dir + "/demo_msgs/package.xml")
            << "<?xml version=\"1.0\"?>\n<package format=\"3\"><name>demo_msgs</name></package>\n";
        // One constant and one field: the constant is what the test looks for as the node
        // "ros2/consts/demo_msgs/Limits/MAX_SPEED", made up of package, message and constant name.
        std::ofstream(dir + "/demo_msgs/msg/Limits.msg") << "int32 MAX_SPEED=42\nfloat64 value\n";
    }
    // Must stand before `dir`, which is initialised from it; members are initialised in the order
    // of their declaration.
    support::testing::ScratchDirectory scratch{"vantorel-ros2"};
    std::string dir = scratch.path().string();
};

TEST_F(Ros2Packages, LoadedDefinitionsAreImportedIntoEveryRegistry) {
    auto plugin = load_now(load_ros2_types_task(dir));
    ASSERT_TRUE(plugin) << plugin.error().message();
    // The same loaded plugin goes into two fresh registries, so the first init must not use up the
    // definitions it read.
    for (int i = 0; i < 2; ++i) {
        auto registry = exec_graph_runner::registry::new_with_builtins();
        ASSERT_TRUE((*plugin)->init(registry));
        auto view = registry->read();
        ASSERT_TRUE(view);
        EXPECT_NE((**view).get_node("ros2/consts/demo_msgs/Limits/MAX_SPEED"), nullptr);
    }
}

TEST_F(Ros2Packages, WithoutAPathNothingIsReadAndAPathThatIsNoPackageFails) {
    auto bare = load_now(load_ros2_types_task(std::nullopt));
    ASSERT_TRUE(bare);
    auto registry = exec_graph_runner::registry::new_with_builtins();
    // Counted in a block of its own, so that the view is gone before init changes the registry.
    std::size_t before = 0;
    {
        auto view = registry->read();
        (**view).for_each_node([&](auto, const auto&) { ++before; });
    }
    ASSERT_TRUE((*bare)->init(registry));
    std::size_t after = 0;
    {
        auto view = registry->read();
        (**view).for_each_node([&](auto, const auto&) { ++after; });
        // the plugin's own vocabulary, and nothing imported
        for (std::string_view name : {"ros2/topic/publish", "ros2/topic/subscribe", "ros2/service/client"})
            EXPECT_NE((**view).get_node(name), nullptr) << name;
    }
    // The three names checked above account for the whole difference, so nothing else was added.
    EXPECT_EQ(after, before + 3);

    struct Case {
        std::string path;
        std::string message;
    };
    // An empty path is not the same as no path: std::nullopt loads, while "" is taken as a path
    // and refused. The second case points at a file inside the package instead of the directory
    // that holds it.
    const std::vector<Case> cases{
        {"", "failed to load types: , error: unsupported file type: "},
        {dir + "/demo_msgs/package.xml",
         "failed to load types: " + dir + "/demo_msgs/package.xml, error: unsupported file type: "},
    };
    for (const Case& c : cases) {
        auto failed = load_now(load_ros2_types_task(c.path));
        ASSERT_FALSE(failed) << c.path;
        EXPECT_TRUE(failed.error().message().starts_with(c.message)) << failed.error().message();
    }
}

TEST(PluginLoaders, Px4SourcesLoadThroughThePx4Plugin) {
    // A local address that another socket holds: the PX4 plugin's link cannot bind it.
    asio::io_context io;
    // Port 0 lets the system pick a free port. The socket stays open to the end of the test, so
    // the address remains taken while the plugin tries to bind it.
    asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    Px4PluginSource px4;
    px4.src_addr = SocketAddr{IpAddr::v4(127, 0, 0, 1), holder.local_endpoint().port()};
    PluginEntry entry = plugin_entry({"px4 (config)", px4});
    EXPECT_EQ(entry.name, "px4 (config)");
    auto loaded = load_now(entry.load(PluginContext{}));
    ASSERT_FALSE(loaded);
    // The entry's name is put before the system's error text, so the message tells which source
    // failed.
    EXPECT_EQ(loaded.error().message(), "px4 (config): Address already in use");
}

TEST(PluginLoaders, MavlinkSourcesLoadThroughTheMavlinkPlugin) {
    PluginEntry bare = plugin_entry({"mavlink", MavlinkSource{}});
    auto loaded = load_now(bare.load(PluginContext{}));
    ASSERT_TRUE(loaded) << loaded.error().message();
    const auto registry = exec_graph_connector::nodes::new_agent_registry();
    ASSERT_TRUE((*loaded)->init(registry));
    // The result of read() is a temporary that lives to the end of this statement, long enough for
    // the lookup.
    EXPECT_TRUE((**registry->read()).has_node("mavlink/udp/send"));

    PluginEntry missing = plugin_entry({"mavlink:nowhere", MavlinkSource{"nowhere"}});
    auto failed = load_now(missing.load(PluginContext{}));
    ASSERT_FALSE(failed);
    // The text has no file type to name, so the whole path is quoted.
    EXPECT_EQ(failed.error().message(), "failed to load types: nowhere, error: unsupported file type: \"nowhere\"");
}

}  // namespace
}  // namespace vantorel_agent
