// The monitor's reader against scripted children: the records they write become the graph
// and its events; a run that ends is announced as removals; a child that ran long enough is
// restarted and one that ended early stops the monitor with the reason in the log.

#include <dirent.h>

#include <cstdio>

#include <fmt/format.h>

#include "ros-monitor-lib/tests/fixtures.hpp"
#include "ros-monitor-lib/tests/monitor_test_support.hpp"
#include "support/process.hpp"
#include "support/tests/signal_state.hpp"

namespace ros_monitor_lib {
namespace {

using namespace types;
using namespace testing;
using support::log::Level;

const RosGraphEvent node = NodeAdded{"talker", "/demo", talker()};
const RosGraphEvent topic = TopicAdded{"/chatter", chatter()};
const RosGraphEvent service = ServiceAdded{"/add_two_ints", {{"example_interfaces/srv/AddTwoInts"}}};

// The error logs of the monitor.
std::vector<std::string> monitor_logs(const LogCapture& logs, Level level) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.level == level && r.target == "ros_monitor_lib") out.push_back(r.message);
    return out;
}

// The message continues on the following lines of the captured log line.
std::string exited_log(std::string_view status, std::string_view err) {
    return fmt::format("ROS discovery is not available:\nprocess exited: {}\n{}", status, err);
}

class Scripted : public MonitorTest {
protected:
    // A child that forwards what the test writes into the pipe, and notes its arguments. The
    // tests end its run by closing the pipe and expect the monitor to stop then: it must not be
    // restarted, however long the run took (on a busy machine one took more than `restart_after`,
    // and the monitor started a new child instead of stopping).
    void start_fed(std::chrono::milliseconds min_run = std::chrono::hours(1)) {
        fifo_.emplace(dir_ / "feed");
        start(script("echo \"$@\" > \"$DIR/args\"\nexec cat \"$DIR/feed\""), min_run);
        ASSERT_TRUE(fifo_->open());
    }
    std::optional<Fifo> fifo_;
};

TEST_F(Scripted, RecordsBecomeEventsForEverySubscriber) {
    LogCapture logs;
    start_fed();
    std::optional<RosGraphEventStream> live = subscribe();
    ASSERT_TRUE(live);
    TopicInfo changed = chatter();
    changed.types.push_back("other/msg/Text");
    ASSERT_TRUE(fifo_->write(frames({
        node, node,  // the same again: no event
        topic, service, Reset{},
        TopicAdded{"/chatter", changed},  // changed: added again, never removed first
        TopicRemoved{"/unknown"},         // not known: no event
    })));
    EXPECT_EQ(read(*live, 4), (std::vector<std::string>{json(node), json(topic), json(service),
                                                        json(TopicAdded{"/chatter", changed})}));

    // A later subscriber starts from a snapshot: nodes, topics, services.
    std::optional<RosGraphEventStream> late = subscribe();
    ASSERT_TRUE(late);
    EXPECT_EQ(read(*late, 3), (std::vector<std::string>{json(node), json(TopicAdded{"/chatter", changed}),
                                                        json(service)}));
    ASSERT_TRUE(fifo_->write(frames({NodeRemoved{"talker", "/demo"}, TopicRemoved{"/chatter"},
                                     ServiceRemoved{"/add_two_ints"}})));
    const std::vector<std::string> removals = {json(NodeRemoved{"talker", "/demo"}), json(TopicRemoved{"/chatter"}),
                                               json(ServiceRemoved{"/add_two_ints"})};
    EXPECT_EQ(read(*live, 3), removals);
    EXPECT_EQ(read(*late, 3), removals);
    EXPECT_EQ(plugin_ros2::testing::read_file(dir_ / "args"), "-f compact\n");

    // The child ends within two seconds of its start: the monitor stops.
    fifo_->close();
    EXPECT_EQ(read(*live, 2), (std::vector<std::string>{"closed", "ended"}));
    ASSERT_TRUE(stopped());
    EXPECT_FALSE(subscribe());
    EXPECT_EQ(monitor_logs(logs, Level::error), (std::vector<std::string>{exited_log("exit status: 0", "")}));
}

// Bad input ends the child's run: everything known is announced removed (nodes, then topics,
// then services), at once for a record that cannot be right, at the end of the file for one
// that is cut short.
TEST_F(Scripted, BadFramesEndTheRun) {
    struct Case {
        const char* what;
        std::string bytes;
        bool needs_end_of_file;
    };
    std::string extra = frames({TopicRemoved{"/x"}});
    extra[0] = static_cast<char>(extra[0] + 1);
    extra += '\0';
    const std::string whole = frames({topic});
    const Case cases[] = {
        {"a record with a byte left over", extra, false},
        {"a length over 16 MiB", std::string("\x01\x00\x00\x01", 4), false},
        {"a record that does not decode", std::string("\x0c\0\0\0", 4) + std::string(8, '\0') + std::string("\x09\0\0\0", 4), false},
        {"cut in the length", std::string("\x10\x00", 2), true},
        {"cut in the record", whole.substr(0, whole.size() - 3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        start_fed();
        std::optional<RosGraphEventStream> s = subscribe();
        ASSERT_TRUE(s);
        ASSERT_TRUE(fifo_->write(frames({service, topic, node})));
        ASSERT_EQ(read(*s, 3).size(), 3u);
        ASSERT_TRUE(fifo_->write(c.bytes));
        if (c.needs_end_of_file) {
            EXPECT_TRUE(read(*s, 1, 300ms).empty());
            fifo_->close();
        }
        EXPECT_EQ(read(*s, 3), (std::vector<std::string>{json(NodeRemoved{"talker", "/demo"}),
                                                         json(TopicRemoved{"/chatter"}),
                                                         json(ServiceRemoved{"/add_two_ints"})}));
        fifo_->close();
        EXPECT_EQ(read(*s, 2), (std::vector<std::string>{"closed", "ended"}));
        ASSERT_TRUE(stopped());
        EXPECT_EQ(monitor_logs(logs, Level::error).size(), 1u);
        monitor_.reset();
        fifo_.reset();
        fs::remove(dir_ / "feed");
    }
}

TEST_F(Scripted, ChildThatExitsAtOnceStopsTheMonitorWithItsErrorText) {
    struct Case {
        const char* what;
        std::string body;
        std::string log;
    };
    const Case cases[] = {
        {"missing shared library",
         "echo 'monitor: error while loading shared libraries: libros.so: cannot open' >&2\nexit 127",
         exited_log("exit status: 127", "monitor: error while loading shared libraries: libros.so: cannot open\n") +
             "Please make sure that ROS is sourced, and try at least ROS jazzy."},
        {"control characters escaped", "printf 'bad \\033[31mred\\r\\n\\ttab\\n' >&2\nexit 2",
         exited_log("exit status: 2", "bad \\u{1b}[31mred\r\n\ttab\n")},
        {"killed by a signal", "ulimit -c 0\nkill -SEGV $$", exited_log("signal: 11 (SIGSEGV)", "")},
        {"standard error not UTF-8", "printf '\\377\\n' >&2\nexit 1",
         "ROS discovery is not available:\nunable to spawn process: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        start(script(c.body));
        ASSERT_TRUE(stopped());
        EXPECT_FALSE(subscribe());
        EXPECT_EQ(monitor_logs(logs, Level::error), (std::vector<std::string>{c.log}));
        monitor_.reset();
    }
}

// Once a child's output has closed, its exit status is waited for (a second at most): a child
// that closes its output and ends a moment later reports its own status.
TEST_F(Scripted, AChildThatEndsSoonAfterItsOutputClosesReportsItsOwnStatus) {
    LogCapture logs;
    start(script("exec >&- 2>&-\nsleep 0.4\nexit 3"));
    ASSERT_TRUE(stopped());
    EXPECT_EQ(monitor_logs(logs, Level::error), (std::vector<std::string>{exited_log("exit status: 3", "")}));
}

TEST_F(Scripted, ProgramThatCannotBeStarted) {
    {
        LogCapture logs;
        start(dir_ / "missing" / "vantorel-ros-monitor");
        ASSERT_TRUE(stopped());
        EXPECT_FALSE(subscribe());
        EXPECT_EQ(monitor_logs(logs, Level::warn),
                  (std::vector<std::string>{"ROS discovery is not available on this platform"}));
        EXPECT_TRUE(monitor_logs(logs, Level::error).empty());
    }
    {
        LogCapture logs;
        plugin_ros2::testing::write_file(dir_ / "not-executable", "#!/bin/sh\n");
        start(dir_ / "not-executable");
        ASSERT_TRUE(stopped());
        EXPECT_EQ(monitor_logs(logs, Level::error),
                  (std::vector<std::string>{
                      "ROS discovery is not available:\nunable to spawn process: Permission denied (os error 13)"}));
    }
}

// A child that floods its standard error keeps running: its records still arrive; the log
// keeps the start of the text.
TEST_F(Scripted, FloodedStandardErrorIsReadWhileTheChildRuns) {
    LogCapture logs;
    fifo_.emplace(dir_ / "feed");
    start(script("head -c 1000000 /dev/zero | tr '\\0' x >&2\nexec cat \"$DIR/feed\""));
    ASSERT_TRUE(fifo_->open());
    std::optional<RosGraphEventStream> s = subscribe();
    ASSERT_TRUE(s);
    ASSERT_TRUE(fifo_->write(frames({topic})));
    EXPECT_EQ(read(*s, 1), (std::vector<std::string>{json(topic)}));
    fifo_->close();
    EXPECT_EQ(read(*s, 3), (std::vector<std::string>{json(TopicRemoved{"/chatter"}), "closed", "ended"}));
    ASSERT_TRUE(stopped());
    const std::vector<std::string> errors = monitor_logs(logs, Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], exited_log("exit status: 0", std::string(stderr_limit, 'x') + "…"));
}

// A child that ran for two seconds and crashed is started again at once; the new one that
// crashes at once stops the monitor.
TEST_F(Scripted, ChildThatCrashesAfterRunningAWhileIsRestarted) {
    LogCapture logs;
    plugin_ros2::testing::write_file(dir_ / "first", frames({node, topic}));
    plugin_ros2::testing::write_file(dir_ / "second", frames({topic}));
    start(script("ulimit -c 0\n"
                 "if [ ! -e \"$DIR/ran\" ]; then touch \"$DIR/ran\"; cat \"$DIR/first\"; sleep 2.2; kill -SEGV $$; fi\n"
                 "cat \"$DIR/second\"\necho gone >&2\nkill -ABRT $$"));
    std::optional<RosGraphEventStream> s = subscribe();
    ASSERT_TRUE(s);
    const std::vector<std::string> got = read(*s, 8, 5s);
    EXPECT_EQ(got, (std::vector<std::string>{json(node), json(topic), json(NodeRemoved{"talker", "/demo"}),
                                             json(TopicRemoved{"/chatter"}), json(topic),
                                             json(TopicRemoved{"/chatter"}), "closed", "ended"}));
    ASSERT_TRUE(stopped());
    EXPECT_EQ(monitor_logs(logs, Level::error), (std::vector<std::string>{exited_log("signal: 6 (SIGABRT)", "gone\n")}));
}

// The children of this process that are zombies.
std::vector<int> zombie_children() {
    std::vector<int> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        // A process can end between the listing and the read: its stat then reads as empty.
        std::string text;
        if (FILE* stat = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r")) {
            char buf[512];
            text.assign(buf, std::fread(buf, 1, sizeof buf - 1, stat));
            std::fclose(stat);
        }
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z')
            out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

// Children that are let go at a restart (still running then: their output closed first) are
// reaped when they end.
TEST_F(Scripted, RestartedChildrenAreReaped) {
    LogCapture logs;
    constexpr int runs = 12;
    start(script(fmt::format("echo run >> \"$DIR/runs\"\n"
                             "if [ $(wc -l < \"$DIR/runs\") -ge {} ]; then exit 5; fi\n"
                             "sleep 0.25\nexec 1>&-\nsleep 0.05",
                             runs)),
          std::chrono::milliseconds(200));
    ASSERT_TRUE(stopped(60s));  // some 6 s idle; twelve shells started on a loaded machine take longer
    EXPECT_EQ(monitor_logs(logs, Level::error), (std::vector<std::string>{exited_log("exit status: 5", "")}));
    // the last let-go child ends 50 ms after it was let go
    std::vector<int> zombies;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        zombies = zombie_children();
        if (zombies.empty()) break;
    }
    EXPECT_TRUE(zombies.empty()) << zombies.size() << " zombies";
    // at least `runs`: on a loaded machine a child that exits at once can still outlive the
    // 200 ms that make a run long, and is then restarted once more
    EXPECT_GE(std::count(std::istreambuf_iterator<char>(std::ifstream(dir_ / "runs").rdbuf()), {}, '\n'), runs);
}

// A child that announces new topics without end (a participant on the domain can): the graph
// keeps its bound of them, and the log tells how many were left out, once for the flood and
// once for the rest at the end of the run.
TEST_F(Scripted, FloodOfNewTopicsStopsAtTheBound) {
    LogCapture logs;
    start_fed();
    const state::GraphBounds bounds;
    const std::size_t flood = bounds.topics + 904;
    std::vector<RosGraphEvent> many;
    for (std::size_t i = 0; i < flood; ++i) many.push_back(TopicAdded{fmt::format("/flood/{}", i), chatter()});
    many.push_back(node);  // after the flood: once the snapshot shows it, the flood is in
    ASSERT_TRUE(fifo_->write(frames(many)));
    // A snapshot that starts with the node has the whole flood in. Its items are all there at
    // once, so they are read with the usual limit (a short one would end the read at a pause of
    // a loaded machine's scheduler), and only the end is told by a pause.
    std::optional<RosGraphEventStream> probe;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        probe = subscribe();
        ASSERT_TRUE(probe);
        if (read(*probe, 1, 100ms) == std::vector<std::string>{json(node)}) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no snapshot shows the node after the flood";
        std::this_thread::sleep_for(10ms);
    }
    const std::vector<std::string> snapshot = read(*probe, bounds.topics);
    const auto topics = std::count_if(snapshot.begin(), snapshot.end(),
                                      [](const std::string& e) { return e.find("\"topic_added\"") != std::string::npos; });
    EXPECT_EQ(static_cast<std::size_t>(topics), bounds.topics);
    EXPECT_EQ(read(*probe, 1, 300ms), std::vector<std::string>{}) << "more than the bound of topics";
    const std::string kept = fmt::format("the graph keeps at most {} nodes, {} topics, {} services and {} MiB",
                                         bounds.nodes, bounds.topics, bounds.services, bounds.bytes >> 20);
    const auto warning = [&](std::size_t n) {
        return fmt::format("ROS graph at its bounds: {} new entries left out (0 nodes, {} topics, 0 services) and 0 "
                           "lists cut to {} items; {}",
                           n, n, bounds.items, kept);
    };
    EXPECT_EQ(monitor_logs(logs, Level::warn), (std::vector<std::string>{warning(1)}));
    fifo_->close();
    ASSERT_TRUE(stopped());
    EXPECT_EQ(monitor_logs(logs, Level::warn), (std::vector<std::string>{warning(1), warning(flood - bounds.topics - 1)}));
}

// The monitor's reader runs on threads that block the agent's stop signals (as every thread of
// the agent does) in a process that ignores SIGPIPE and SIGUSR1: its child starts with none of
// them blocked or ignored, so that `kill -TERM` ends it.
class ScriptedUnderAgentSignals : public Scripted {
protected:
    support::process::testing::HostileSignals hostile_;  // made before SetUp starts the reader's threads
};

TEST_F(ScriptedUnderAgentSignals, ChildStartsWithDefaultSignals) {
    fifo_.emplace(dir_ / "feed");
    start(script("while read -r l; do case $l in Sig*) echo \"$l\";; esac; done < /proc/$$/status > \"$DIR/status.part\"\nmv \"$DIR/status.part\" \"$DIR/status\"\n"
                 "exec cat \"$DIR/feed\""));
    ASSERT_TRUE(fifo_->open());  // by then the child has noted its masks
    const std::optional<support::process::testing::SignalMasks> masks = support::process::testing::read_signal_masks(dir_ / "status");
    ASSERT_TRUE(masks);
    EXPECT_EQ(masks->blocked, 0u);
    EXPECT_EQ(masks->ignored & ~support::process::testing::c_library_signals, 0u);
}

// A child that ends is restarted, but not once the agent has begun to stop: the monitor then
// ends quietly, and nothing it started runs on.
TEST_F(Scripted, NoChildStartsOnceTheAgentStops) {
    LogCapture logs;
    struct AllowAgain {
        ~AllowAgain() { support::process::allow_spawning_again(); }
    } allow_again;
    start(script("echo run >> \"$DIR/runs\"\nsleep 0.1"), 0ms);  // restarted every time it ends
    const auto runs = [&] {
        std::ifstream in(dir_ / "runs");
        return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
    };
    for (int i = 0; i < 1000 && runs() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(runs(), 2);
    support::process::begin_shutdown();
    ASSERT_TRUE(stopped());  // the reader stops once its child ends: every child has run by then
    const auto started = runs();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runs(), started);
    EXPECT_FALSE(subscribe());
    EXPECT_TRUE(monitor_logs(logs, Level::error).empty());
    EXPECT_EQ(monitor_logs(logs, Level::debug),
              (std::vector<std::string>{"ROS discovery ends: not started: the agent is stopping"}));
}

// A subscriber that falls more than 128 events behind is told how many it lost, and its
// stream ends; a new subscription starts from a fresh snapshot.
TEST_F(Scripted, LaggingSubscriberLosesItsStream) {
    start_fed();
    std::optional<RosGraphEventStream> slow = subscribe();
    ASSERT_TRUE(slow);
    std::vector<RosGraphEvent> many;
    for (int i = 0; i < 130; ++i) many.push_back(TopicAdded{fmt::format("/t{}", i), {}});
    ASSERT_TRUE(fifo_->write(frames(many)));
    // a subscription made once all are in shows them in its snapshot
    for (int i = 0; i < 200; ++i) {
        std::optional<RosGraphEventStream> probe = subscribe();
        ASSERT_TRUE(probe);
        if (read(*probe, 130, 50ms).size() == 130) break;
    }
    EXPECT_EQ(read(*slow, 2), (std::vector<std::string>{"lagged by 2", "ended"}));
    std::optional<RosGraphEventStream> fresh = subscribe();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(read(*fresh, 130).size(), 130u);
    EXPECT_EQ(read(*fresh, 1, 300ms), std::vector<std::string>{});
}

}  // namespace
}  // namespace ros_monitor_lib
