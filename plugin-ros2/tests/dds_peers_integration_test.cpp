// ROS 2 over DDS against outside peers on loopback: the agent runs a graph with the ROS 2
// node types; a C program built here talks to it through CycloneDDS with types that idlc made
// from the IDL that Debian's rosidl tools made from the same .msg files (ported to ROS 2) that
// the agent imports, so no type layout comes from our own parser.
//
// Each test isolates its DDS traffic with a discovery tag of its own, on loopback without
// multicast.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "plugin-ros2/dds/entity.hpp"
#include "plugin-ros2/dds/naming.hpp"
#include "plugin-ros2/dds/qos.hpp"
#include "plugin-ros2/dds/cdr.hpp"
#include "plugin-ros2/tests/dds_loopback.hpp"
#include "plugin-ros2/tests/graph_runs.hpp"
#include "plugin-ros2/tests/ros2_test_support.hpp"
#include "support/tests/command.hpp"

namespace plugin_ros2 {
namespace {

namespace e2e = vantorel_agent::e2e;
using plugin_ros2::testing::document;
using plugin_ros2::testing::link;
using plugin_ros2::testing::log_node;
using plugin_ros2::testing::node;
using plugin_ros2::testing::out_pin;
using plugin_ros2::testing::pin;
using plugin_ros2::testing::publish;
using plugin_ros2::testing::subscribe;
using plugin_ros2::testing::port_to_ros2;
using plugin_ros2::testing::read_file;
using plugin_ros2::testing::write_file;
using ::support::testing::CommandRun;

// A step of the peer's build (a generator, the compiler), with its standard error, within a
// limit that a loaded machine keeps.
CommandRun build_step(const std::string& command) {
    return ::support::testing::run_command(command + " 2>&1", std::chrono::minutes(10));
}

namespace fs = std::filesystem;

// An exclusive lock on a file, held while the object lives (between test processes).
class FileLock {
public:
    explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// FNV-1a, enough to tell the peer's inputs apart.
std::uint64_t fingerprint(std::string_view text, std::uint64_t hash = 14695981039346656037ull) {
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

// The interface packages (ROS 1 definitions from Debian, ported), their IDL made by rosidl,
// the C made by idlc and the peer built from it. Every test runs in a process of its own, so the
// peer is kept in the build directory under a fingerprint of everything it is made from, and
// made again only when one of them changes (the packages are written for every process: the
// agent loads them).
class Peers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new plugin_ros2::testing::TempDir();
        const fs::path pkgs = root_->path() / "pkgs";
        for (std::string_view package : {"std_msgs", "geometry_msgs", "sensor_msgs", "diagnostic_msgs"}) {
            const fs::path share = fs::path("/usr/share") / package;
            ASSERT_TRUE(fs::is_directory(share / "msg")) << share << " missing: run scripts/setup";
            write_file(pkgs / package / "package.xml", plugin_ros2::testing::manifest(package));
            for (std::string_view kind : {"msg", "srv"}) {
                if (!fs::is_directory(share / kind)) continue;
                for (const auto& e : fs::directory_iterator(share / kind))
                    write_file(pkgs / package / kind / e.path().filename(), port_to_ros2(read_file(e.path())));
            }
        }
        write_file(pkgs / "builtin_interfaces/package.xml", plugin_ros2::testing::manifest("builtin_interfaces"));
        write_file(pkgs / "builtin_interfaces/msg/Time.msg", "int32 sec\nuint32 nanosec\n");
        write_file(pkgs / "builtin_interfaces/msg/Duration.msg", "int32 sec\nuint32 nanosec\n");
        write_file(pkgs / "vantorel_test_msgs/package.xml", plugin_ros2::testing::manifest("vantorel_test_msgs"));
        write_file(pkgs / "vantorel_test_msgs/msg/Bounded.msg", read_file(data("Bounded.msg")));

        const std::vector<std::pair<std::string, std::vector<std::string>>> wanted = {
            {"builtin_interfaces", {"msg/Time.msg"}},
            {"std_msgs",
             {"msg/String.msg", "msg/Empty.msg", "msg/Header.msg", "msg/Float64MultiArray.msg",
              "msg/MultiArrayLayout.msg", "msg/MultiArrayDimension.msg"}},
            {"geometry_msgs", {"msg/Point.msg", "msg/Quaternion.msg", "msg/Pose.msg", "msg/PoseWithCovariance.msg"}},
            {"sensor_msgs", {"msg/Image.msg"}},
            {"vantorel_test_msgs", {"msg/Bounded.msg"}},
            {"diagnostic_msgs", {"srv/AddDiagnostics.srv"}},
        };
        std::uint64_t inputs = fingerprint(read_file(data("dds_peer.c")));
        inputs = fingerprint(read_file(data("service_wrappers.idl")), inputs);
        std::vector<fs::path> written;
        for (const auto& e : fs::recursive_directory_iterator(pkgs))
            if (e.is_regular_file()) written.push_back(e.path());
        std::sort(written.begin(), written.end());
        for (const auto& file : written)
            inputs = fingerprint(read_file(file), fingerprint(fs::relative(file, pkgs).string() + "\n", inputs));
        for (const auto& [package, files] : wanted)
            for (const auto& f : files) inputs = fingerprint(package + "/" + f + "\n", inputs);
        const fs::path cache = fs::path(e2e::binary_dir()) / "plugin-ros2";
        fs::create_directories(cache);
        const FileLock lock(cache / "dds_peer.lock");
        peer_ = (cache / fmt::format("dds_peer-{:016x}", inputs)).string();
        if (fs::exists(peer_)) return;

        // rosidl: .msg and .srv to IDL
        const fs::path idl = root_->path() / "idl";
        const fs::path c = root_->path() / "c";
        std::string sources;
        for (const auto& [package, files] : wanted) {
            std::string list;
            for (const auto& f : files) list += " " + f;
            const CommandRun translated = build_step(fmt::format("cd '{}' && rosidl translate --to idl -o '{}' {}{}",
                                                       (pkgs / package).string(), (idl / package).string(), package,
                                                       list));
            ASSERT_EQ(translated.status, 0) << "rosidl (install rosidl-tools with scripts/setup):\n"
                                               << translated.out;
            for (const auto& f : files) {
                const fs::path file = fs::path(f).replace_extension(".idl");
                // A type named like an IDL keyword (std_msgs/String) takes IDL's escape, a
                // leading underscore, which leaves its name as it is.
                const fs::path made_idl = idl / package / file;
                std::string text = read_file(made_idl);
                if (const std::size_t at = text.find("struct String {"); at != std::string::npos)
                    write_file(made_idl, text.replace(at, 15, "struct _String {"));
                const fs::path out = c / package / file.parent_path();
                fs::create_directories(out);
                const CommandRun made = build_step(fmt::format("idlc -I '{}' -o '{}' '{}'", idl.string(), out.string(),
                                                     (idl / package / file).string()));
                ASSERT_EQ(made.status, 0) << "idlc (install cyclonedds-tools with scripts/setup):\n" << made.out;
                sources += fmt::format(" '{}'", (out / file.filename()).replace_extension(".c").string());
            }
        }
        fs::copy_file(data("service_wrappers.idl"), idl / "service_wrappers.idl");
        const CommandRun wrappers =
            build_step(fmt::format("idlc -I '{}' -o '{}' '{}'", idl.string(), c.string(), (idl / "service_wrappers.idl").string()));
        ASSERT_EQ(wrappers.status, 0) << wrappers.out;
        sources += fmt::format(" '{}'", (c / "service_wrappers.c").string());

        const CommandRun built = build_step(fmt::format("cc -O1 -o '{}.part' -I '{}' '{}'{} -lddsc", peer_, c.string(),
                                              data("dds_peer.c").string(), sources));
        ASSERT_EQ(built.status, 0) << built.out;
        fs::rename(peer_ + ".part", peer_);
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(fs::exists(peer_)) << "the peer was not built";
        plugin_ros2::testing::isolate_dds("ros2");
    }

    static fs::path data(std::string_view name) {
        return fs::path(e2e::source_dir()) / "plugin-ros2/tests/data" / name;
    }

    using Outcome = plugin_ros2::testing::Outcome;
    // The peer, started with `peer_args`; see plugin_ros2::testing::run_graph.
    Outcome run_graph(const std::string& name, const std::string& graph, std::string_view ready,
                      std::optional<std::string> peer_args, std::chrono::milliseconds after_peer = {},
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(150'000),
                      std::function<bool(const std::string& agent_out, const std::string& peer_out)> stop_when = {}) {
        std::optional<std::string> command;
        if (peer_args) command = fmt::format("'{}' {}", peer_, *peer_args);
        return plugin_ros2::testing::run_graph(dir_.path(), root_->path() / "pkgs", name, graph, ready, command,
                                               after_peer, timeout, std::move(stop_when));
    }

    static plugin_ros2::testing::TempDir* root_;
    static std::string peer_;
    plugin_ros2::testing::TempDir dir_;
};

plugin_ros2::testing::TempDir* Peers::root_ = nullptr;
std::string Peers::peer_;

// ---- topics ----

// Every message goes through the graph and back: the graph's subscribe node decodes what the
// peer wrote (the graph logs it), its publish node encodes it again, and the peer compares
// what comes back with what it sent, field by field.
TEST_F(Peers, MessagesGoThroughTheGraphAndBackFieldForField) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"string", "string"},
        {"empty", "ros2/std_msgs/Empty"},
        {"multi", "ros2/std_msgs/Float64MultiArray"},
        {"pose", "ros2/geometry_msgs/PoseWithCovariance"},
        {"image", "ros2/sensor_msgs/Image"},
        {"bounded", "ros2/vantorel_test_msgs/Bounded"},
    };
    std::vector<std::string> ops;
    for (const auto& [name, type] : cases) {
        ops.push_back(subscribe("sub_" + name, "in_" + name, type));
        ops.push_back(publish("pub_" + name, "out_" + name, type));
        ops.push_back(link("sub_" + name, 1, "pub_" + name, 2));
        if (name == "image") {  // a megabyte of pixels is not logged
            ops.push_back(link("sub_" + name, 0, "pub_" + name, 0));
            continue;
        }
        ops.push_back(log_node("log_" + name, type));
        ops.push_back(link("sub_" + name, 0, "log_" + name, 0));
        ops.push_back(link("sub_" + name, 1, "log_" + name, 1));
        ops.push_back(link("log_" + name, 0, "pub_" + name, 0));
    }
    const Outcome r = run_graph("echo", document(ops), "Creating subscriber for topic: /echo/in_bounded", "echo /echo");
    const std::string all = r.agent.out + r.agent.err;
    EXPECT_EQ(r.peer.exit_code, 0) << r.peer.output << all;
    for (const auto& [name, type] : cases) EXPECT_TRUE(e2e::contains(r.peer.output, "OK " + name + "\n")) << r.peer.output;
    // what the graph decoded, as its log nodes show it
    for (const std::string expected :
         {"\"h\u00e9llo w\u00f6rld\"", "label: \"rows\"", "stride: 6", "data_offset: 1", "1e300", "-0.0",
          "z: 0.7071", "covariance: [0.0, 0.5, 1.0", "values: [-1, 2, -3]", "name: \"short\"", "flags: [true, false]",
          "big: 9223372036854775813", "small: -7"})
        EXPECT_TRUE(e2e::contains(all, expected)) << expected << "\n" << all;
}

// Samples that do not decode become failures of the subscribe node; the next valid sample
// still reaches the graph.
TEST_F(Peers, BadSamplesAreReportedAndTheNextOneStillArrives) {
    const std::string graph = document({subscribe("sub", "bad", "string"), log_node("log", "string"),
                                        link("sub", 0, "log", 0), link("sub", 1, "log", 1)});
    std::thread writer;
    std::atomic<bool> stop{false};
    auto send_all = [&] {
        auto pp = dds::create_participant(0, "bad_peer");
        ASSERT_TRUE(pp) << pp.error().message();
        auto topic = dds::create_topic(pp->get(), "rt/badin/bad", "std_msgs::msg::dds_::String_", nullptr);
        ASSERT_TRUE(topic) << topic.error().message();
        auto w = dds::create_writer(pp->get(), std::move(*topic), "rt/badin/bad", nullptr);
        ASSERT_TRUE(w) << w.error().message();
        using B = std::vector<unsigned char>;
        const std::vector<B> samples = {
            {0, 1, 0, 0, 100, 0, 0, 0, 'a', 'b'},              // a string longer than the sample
            {0, 1, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'},           // no terminating zero
            {0, 1, 0, 0, 3, 0, 0, 0, 0xff, 0xfe, 0},           // not UTF-8
            {0, 1, 0, 0, 2, 0, 0, 0, 'a', 0, 0, 0, 1, 2, 3, 4},  // bytes after the message: "a"
            {0, 3, 0, 0, 2, 0, 0, 0, 'a', 0},                  // parameter-list encapsulation
            {0, 0, 0, 0, 0, 0, 0, 5, 'f', 'i', 'n', 'e', 0},   // big-endian, valid
        };
        // Again and again until the graph has the last one: a reader that has not discovered
        // this writer yet drops what it sends, and each round comes in order.
        while (!stop) {
            if (w->matched_readers() > 0)
                for (const B& s : samples) {
                    ASSERT_TRUE(w->write(s));
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    writer = std::thread(send_all);
    const std::vector<std::string> reported{"sample ends before the message is complete",
                                            "string without its terminating zero", "string is not valid UTF-8",
                                            "\"a\"",
                                            "parameter-list encapsulation is not supported", "\"fine\""};
    // A round can lose its first samples to a reader that is still discovering the writer: the
    // agent runs until every one has been reported.
    const auto all_reported = [&](const std::string& out, const std::string&) {
        return std::all_of(reported.begin(), reported.end(), [&](const std::string& r) { return e2e::contains(out, r); });
    };
    const Outcome r = run_graph("badin", graph, "\"fine\"", std::nullopt, {}, std::chrono::milliseconds(60'000),
                                all_reported);
    stop = true;
    writer.join();
    const std::string all = r.agent.out + r.agent.err;
    for (const std::string& expected : reported) EXPECT_TRUE(e2e::contains(all, expected)) << expected << "\n" << all;
}

// A writer with ROS 2's default profile (reliable, keep last 10) sends 200 messages back to
// back once the graph's reader has matched it: every one reaches the graph, in order.
TEST_F(Peers, ABurstReachesTheGraphCompleteAndInOrder) {
    constexpr int count = 200;
    const std::string graph = document({subscribe("sub", "in_burst", "string"), log_node("log", "string"),
                                        link("sub", 0, "log", 0), link("sub", 1, "log", 1)});
    std::atomic<bool> probed{false};
    std::atomic<bool> stop{false};
    std::string writer_error;
    std::thread writer([&] {
        auto pp = dds::create_participant(0, "burst_peer");
        if (!pp) return void(writer_error = pp.error().message());
        auto topic = dds::create_topic(pp->get(), "rt/cburst/in_burst", "std_msgs::msg::dds_::String_", nullptr);
        if (!topic) return void(writer_error = topic.error().message());
        const dds::QosPtr qos = dds::to_dds_qos(dds::with_ros2_defaults({}));
        auto w = dds::create_writer(pp->get(), std::move(*topic), "rt/cburst/in_burst", qos.get());
        if (!w) return void(writer_error = w.error().message());
        auto text = [](const std::string& s) {
            dds::CdrWriter out;
            out.put_string(s);
            return out.take();
        };
        // Probes until the graph has one: its reader has matched this writer.
        while (!probed && !stop) {
            if (w->matched_readers() > 0) (void)w->write(text("probe"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int i = 0; i < count && !stop; ++i)
            if (auto written = w->write(text(fmt::format("burst {}", i))); !written)
                return void(writer_error = written.error().message());
        // The participant stays until the graph has had everything.
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    const auto all_arrived = [&](const std::string& out, const std::string&) {
        if (e2e::contains(out, "\"probe\"")) probed = true;
        return e2e::contains(out, fmt::format("\"burst {}\"", count - 1));
    };
    const Outcome r = run_graph("cburst", graph, "\"burst\"", std::nullopt, {}, std::chrono::milliseconds(60'000),
                                all_arrived);
    stop = true;
    writer.join();
    EXPECT_EQ(writer_error, "");
    EXPECT_EQ(plugin_ros2::testing::bursts_in_order(r.agent.out, count), count) << r.agent.out;
}

// A reader that asks for more than the graph's writer offers never matches it; the agent says
// why.
TEST_F(Peers, QosThatCannotMatchIsReported) {
    const std::string graph =
        document({node("timer", "event/on_timer", pin(0, "Hz", "f64", "10.0"), out_pin(0, "out", "flow")),
                  publish("pub", "out_string", "string", "\"tick\""), link("timer", 0, "pub", 0)});
    const Outcome r = run_graph("strict", graph, "Creating publisher", "strict /strict");
    const std::string all = r.agent.out + r.agent.err;
    EXPECT_TRUE(e2e::contains(r.peer.output, "STRICT 0")) << r.peer.output;
    EXPECT_TRUE(e2e::contains(all, "a reader of topic rt/strict/out_string asks for a QoS that this writer does not offer"))
        << all;
}

// A message type that no package defines is refused when the graph is built.
TEST_F(Peers, AMessageTypeThatIsNotImportedFailsTheBuild) {
    const std::string graph = document({subscribe("sub", "x", "ros2/nowhere_msgs/Nothing")});
    const Outcome r = run_graph("unknown", graph, "never", std::nullopt, {}, std::chrono::milliseconds(30'000));
    EXPECT_EQ(r.agent.exit_code, 1) << r.agent.out << r.agent.err;
    EXPECT_TRUE(e2e::contains(r.agent.out + r.agent.err, "ros2/nowhere_msgs/Nothing")) << r.agent.out << r.agent.err;
}

// ---- services ----

std::string call_graph(const std::string& ns_value, bool ticks) {
    std::vector<std::string> ops = {
        node("start", "event/on_start", "", out_pin(0, "out", "flow")),
        node("make", "struct/ros2/diagnostic_msgs/AddDiagnostics_Request/make",
             pin(0, "load_namespace", "string", "\"" + ns_value + "\""),
             out_pin(0, "Result", "ros2/diagnostic_msgs/AddDiagnostics_Request")),
        node("call", "ros2/service/client",
             pin(0, "flow", "flow") + "," + pin(1, "Service", "ros2_service", "\"add_diagnostics\"") + "," +
                 pin(2, "Request", "ros2/diagnostic_msgs/AddDiagnostics_Request"),
             out_pin(0, "flow", "flow") + "," + out_pin(1, "Response", "ros2/diagnostic_msgs/AddDiagnostics_Response")),
        log_node("show", "ros2/diagnostic_msgs/AddDiagnostics_Response"),
        node("halt", "flow/halt_success", pin(0, "in", "flow"), ""),
        link("start", 0, "call", 0),
        link("make", 0, "call", 2),
        link("call", 0, "show", 0),
        link("call", 1, "show", 1),
        link("show", 0, "halt", 0),
    };
    if (ticks) {
        ops.push_back(node("timer", "event/on_timer", pin(0, "Hz", "f64", "5.0"), out_pin(0, "out", "flow")));
        ops.push_back(log_node("tick", "string", "\"tick\""));
        ops.push_back(link("timer", 0, "tick", 0));
    }
    return document(ops);
}

TEST_F(Peers, TheServiceClientGetsItsOwnReply) {
    const Outcome r = run_graph("svc", call_graph("alpha", false), "Creating client for service: /svc/add_diagnostics",
                                "server /svc answer", std::chrono::milliseconds(60'000));
    const std::string all = r.agent.out + r.agent.err;
    EXPECT_EQ(r.agent.exit_code, 0) << all << r.peer.output;
    EXPECT_TRUE(e2e::contains(r.peer.output, "REQUEST alpha 1")) << r.peer.output;
    // the replies to another client, just before and just after its own, were skipped
    EXPECT_TRUE(e2e::contains(all, "success: true")) << all;
    EXPECT_TRUE(e2e::contains(all, "message: \"got alpha\"")) << all;
    EXPECT_FALSE(e2e::contains(all, "not for you")) << all;
}

std::size_t ticks_in(std::string_view text) {
    std::size_t ticks = 0;
    for (std::size_t at = text.find("\"tick\""); at != std::string::npos; at = text.find("\"tick\"", at + 1)) ++ticks;
    return ticks;
}

// A server that never answers keeps the call waiting; the graph's other events go on.
TEST_F(Peers, ACallThatIsNeverAnsweredWaitsWhileTheGraphGoesOn) {
    // the agent is stopped once five ticks have followed the request's arrival at the server
    std::size_t at_request = std::string::npos;
    const auto ticked_after_request = [&](const std::string& out, const std::string& peer) {
        if (at_request == std::string::npos && e2e::contains(peer, "REQUEST beta 1")) at_request = out.size();
        return at_request != std::string::npos && ticks_in(std::string_view(out).substr(at_request)) >= 5;
    };
    const Outcome r = run_graph("quiet", call_graph("beta", true), "Creating client for service",
                                "server /quiet silent", {}, std::chrono::milliseconds(30'000), ticked_after_request);
    const std::string all = r.agent.out + r.agent.err;
    EXPECT_TRUE(e2e::contains(r.peer.output, "REQUEST beta 1")) << r.peer.output;
    ASSERT_NE(at_request, std::string::npos) << r.peer.output;
    EXPECT_GE(ticks_in(std::string_view(r.agent.out).substr(at_request)), 5u) << all;
    EXPECT_FALSE(e2e::contains(all, "success:")) << all;
}

// Without a server the call fails once its wait for one is over (the agent keeps running for
// its other tasks and is stopped then).
TEST_F(Peers, ACallWithoutAServerFailsAfterItsBoundedWait) {
    const std::string failure = "service /nosvc/add_diagnostics is not available: no server matched within 5000 ms";
    const auto started = std::chrono::steady_clock::now();
    const Outcome r = run_graph("nosvc", call_graph("gamma", false), failure, std::nullopt, {},
                                std::chrono::milliseconds(60'000));
    const std::string all = r.agent.out + r.agent.err;
    EXPECT_FALSE(r.agent.timed_out) << all;
    EXPECT_TRUE(e2e::contains(all, failure)) << all;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(e2e::contains(all, "success:")) << all;
}

}  // namespace
}  // namespace plugin_ros2
