// The ROS 2 channels' handlers in this process, fed by a scripted monitor program whose records
// the test writes: "ros2_discovery" passes every change on but never the monitor's reset, and
// "ros2_types" announces only what is added.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exec-graph-agent/multi_agent.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-web/calls.hpp"
#include "ros-monitor-lib/json.hpp"
#include "ros-monitor-lib/record.hpp"
#include "support/tests/scratch_directory.hpp"

namespace exec_graph_web::calls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace types = ros_monitor_lib::types;

// What one channel has published, in order of arrival. Items are added on the io_context's threads
// while the test thread polls size(), so the vector must not be touched without the mutex.
struct Collected {
    std::mutex mutex;
    std::vector<std::string> items;
    std::size_t size() {
        std::lock_guard lock(mutex);
        return items.size();
    }
};

// Both parameters are taken by value so that they live in the coroutine's frame; references could
// dangle if the coroutine started late. The lock is never held across a suspension, because there
// is no co_await in the body.
asio::awaitable<void> collect(std::shared_ptr<Collected> into, std::string item) {
    std::lock_guard lock(into->mutex);
    into->items.push_back(std::move(item));
    co_return;
}

TEST(RosChannels, DiscoveryNeverSendsTheMonitorsResetAndTypesOnlyAdditions) {
    ::signal(SIGPIPE, SIG_IGN);
    const support::testing::ScratchDirectory dir("vantorel-ros-channels");
    const fs::path feed = dir / "feed";
    // A FIFO lets the test decide when the monitor program has something to say: `cat` blocks on
    // it until the test opens the writing end.
    ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
    const fs::path program = dir / "monitor";
    // `exec` replaces the shell, so the started process is `cat` itself and the bytes written to
    // the feed come out unchanged on its standard output. The temporary stream closes at the end
    // of this statement, before the script can be run.
    std::ofstream(program) << "#!/bin/sh\nexec cat '" << feed.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    asio::io_context io;
    // Without the guard, run() would return at once on both threads, since no work has been posted
    // yet.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    {
        auto agents = std::make_shared<exec_graph_connector::multi_agent::MultiAgent>(
            std::make_shared<exec_graph_connector::agent::AgentEnvironment>(), exec_graph_connector::nodes::new_agent_registry);
        auto [events, first] = events::WebEvents::channel(events::web_event_capacity);
        auto server = make_realtime_server({io.get_executor(), agents, exec_graph_connector::nodes::new_agent_registry(),
                                            std::move(events), ros_monitor_lib::new_ros_monitor(io.get_executor(), program)});
        std::vector<std::shared_ptr<Collected>> collected;
        for (const char* channel : {"ros2_discovery", "ros2_types"}) {
            auto found = server->find_channel(channel);
            ASSERT_TRUE(found) << channel;
            // A found channel is a pair: the handler and the text matched by the pattern's
            // placeholder. The future lets this thread wait for the handler's result while the
            // pool threads run it.
            auto subscribed = asio::co_spawn(io, (*found->first)(found->second), asio::use_future);
            // Waiting with a limit first means a handler that hangs fails the test after 10
            // seconds, where get() alone would block.
            ASSERT_EQ(subscribed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            auto stream = subscribed.get();
            ASSERT_TRUE(stream) << channel << ": " << stream.error().message;
            auto into = std::make_shared<Collected>();
            collected.push_back(into);
            realtime::Publish publish = [into](std::string item) { return collect(into, std::move(item)); };
            // The stream runs on by itself from here. Both channels are subscribed before a single
            // record is written, so the expected items are live changes and not a snapshot.
            asio::co_spawn(io, (*stream)(std::move(publish)), asio::detached);
        }

        types::TopicInfo chatter;
        chatter.types = {"std_msgs/msg/String"};
        // The two resets stand at indices 1 and 3, between real changes, so a reset that was
        // passed on would show up in the middle of the discovery items.
        const std::vector<types::RosGraphEvent> written = {
            types::NodeAdded{"talker", "/demo", {}}, types::Reset{}, types::TopicAdded{"/chatter", chatter},
            types::Reset{}, types::TopicRemoved{"/chatter"}, types::ServiceAdded{"/add", {{"demo/srv/Add"}}}};
        std::string frames;
        std::uint64_t sequence = 0;
        // Records are numbered from 0 in the order of the list, and all six frames are gathered in
        // one buffer.
        for (const auto& e : written) ros_monitor_lib::record::append_frame(frames, sequence++, e);
        const int fd = ::open(feed.c_str(), O_WRONLY);  // once the monitor's child reads it
        ASSERT_GE(fd, 0);
        // The descriptor stays open until the checks are done: closing it gives `cat` an end of
        // file and so ends the monitor program.
        ASSERT_EQ(::write(fd, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));

        // Waits at least 10 seconds before giving up. Four items are due on the discovery channel
        // (six records less two resets) and two on the types channel (one topic and one service
        // added).
        for (int i = 0; i < 10'000 && (collected[0]->size() < 4 || collected[1]->size() < 2); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::vector<std::string> changes = {types::serialize_ros_graph_event(written[0]),
                                                  types::serialize_ros_graph_event(written[2]),
                                                  types::serialize_ros_graph_event(written[4]),
                                                  types::serialize_ros_graph_event(written[5])};
        {
            // The stream is still running, so the comparison needs the lock as well.
            std::lock_guard lock(collected[0]->mutex);
            EXPECT_EQ(collected[0]->items, changes);
        }
        {
            std::lock_guard lock(collected[1]->mutex);
            // The node's addition and the topic's removal leave no trace here, and the topic is
            // reduced to its name and types.
            EXPECT_EQ(collected[1]->items,
                      (std::vector<std::string>{R"({"type":"topic","name":"/chatter","types":["std_msgs/msg/String"]})",
                                                R"({"type":"service","name":"/add","types":["demo/srv/Add"]})"}));
        }
        ::close(fd);
        exec_graph_connector::multi_agent::destroy_all_sessions(*agents);
    }
    // The order matters: the guard is released, stop() makes run() return even if streams are
    // still waiting, and then the threads are joined. Destroying a thread that is still joinable
    // would terminate the process.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace exec_graph_web::calls
