#pragma once
// The fixture of the Zenoh service and hub tests: two of our sessions on loopback, `near` that runs the tasks
// under test and `far` that plays the other side, and the ends of those tasks: once both sessions close, each
// must end within 5 s with `expected_end` (or at a put that found the session closed).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "zenoh/tests/harness.hpp"

namespace exec_graph_connector::testing {

class ZenohPair : public ::testing::Test {
protected:
    // `near` opens with `near_config`; `far` connects to it as a peer.
    ZenohPair(::zenoh::Config near_config, std::string expected_end) : expected_end_(std::move(expected_end)) {
        near = rt.open(std::move(near_config));
        ::zenoh::Config connecting;
        connecting.connect = near->listening();
        far = rt.open(connecting);
    }
    ~ZenohPair() override {
        near->close();
        far->close();
        for (auto& end : ended_) {
            const bool done = end.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            EXPECT_TRUE(done) << "a task outlived its session";
            if (done) {
                // A task that puts on a timer can meet the closed session there before it sees
                // the close itself.
                const std::string why = end.get();
                EXPECT_TRUE(why == expected_end_ || why == "the session is closed") << why;
            }
        }
    }

    // Starts `task` on the runtime; its end is checked when the fixture goes.
    void run(boost::asio::awaitable<support::Result<void>> task) {
        ended_.push_back(boost::asio::co_spawn(
            rt.io(),
            [](boost::asio::awaitable<support::Result<void>> t) -> boost::asio::awaitable<std::string> {
                auto r = co_await std::move(t);
                co_return r ? std::string("ok") : r.error().message();
            }(std::move(task)),
            boost::asio::use_future));
    }

    // Whether `session` learns within 5 s of a subscriber on `key` (its own or one of a connected node).
    static bool subscribed(::zenoh::Session& session, std::string_view key) {
        auto probe = session.declare_publisher(key);
        return probe && ::zenoh::testing::eventually([&] { return probe->matching_status(); });
    }

    ::zenoh::testing::Runtime rt;
    std::shared_ptr<::zenoh::Session> near;
    std::shared_ptr<::zenoh::Session> far;

private:
    std::string expected_end_;
    std::vector<std::future<std::string>> ended_;
};

}  // namespace exec_graph_connector::testing
