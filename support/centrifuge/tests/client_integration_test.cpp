// The client against a loopback real-time endpoint: connect with the token, publications in
// order with rising ids, pongs, subscriptions and their publications, queueing while
// disconnected with the oldest dropped, reconnection after a lost connection (subscriptions
// renewed), refused and unanswered connects, the ping watchdog, and a disconnect that
// forbids reconnecting.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "support/centrifuge/client.hpp"
#include "support/centrifuge/testing/fake_server.hpp"
#include "support/tests/log_capture.hpp"

namespace support::centrifuge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::net::testing::LoopbackServer;
using support::net::testing::TestRuntime;
using testing::FakeRealtimeServer;

// The reconnect delays are short so that tests which wait for a new connection end quickly. The
// 500 ms sleep in the reconnection test depends on the 200 ms maximum set here.
ClientOptions options_for(const LoopbackServer& server) {
    ClientOptions o;
    o.url = server.url("/connection/websocket", true);
    o.token = "tok-1";
    o.version = "0.1.0";
    o.timeout = 2s;
    o.min_reconnect_delay = 50ms;
    o.max_reconnect_delay = 200ms;
    return o;
}

// Turns the outcome into text, so that a failed expectation prints the client's own error message
// instead of a bare false.
asio::awaitable<std::string> connect(Client& client) {
    auto r = co_await client.connect();
    co_return r ? std::string("ok") : r.error().message();
}

TEST(CentrifugeClient, ConnectsPublishesInOrderAndAnswersPings) {
    TestRuntime rt;
    LoopbackServer server;
    // The server announces a ping every 25 s but sends none by itself; the interval is long so
    // that the missing pings do not matter while the test runs.
    FakeRealtimeServer realtime(server, {.ping = 25, .pong = true});
    Client client(rt.executor(), options_for(server));
    EXPECT_EQ(rt.run(connect(client)), "ok");
    EXPECT_EQ(client.state(), Client::State::connected);
    // The doubled braces are fmt's escape for literal ones, so the first payload is {"n":0} and
    // the last {"n":49}.
    for (int i = 0; i < 50; ++i) client.publish("data:logs#12", fmt::format(R"({{"n":{}}})", i));
    ASSERT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) { return r.publications().size() == 50; }));
    auto got = realtime.publications();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(i)].channel, "data:logs#12");
        EXPECT_EQ(got[static_cast<std::size_t>(i)].data.text, fmt::format(R"({{"n":{}}})", i));
    }
    ASSERT_EQ(realtime.connects().size(), 1u);
    EXPECT_EQ(realtime.connects()[0].token, "tok-1");
    // options_for sets no name, so this is the one the client uses by default.
    EXPECT_EQ(realtime.connects()[0].name, "vantorel");
    // No faults means each command's id was above the one before it, across the connect and all 50
    // publications.
    EXPECT_EQ(realtime.id_faults(), 0u);
    EXPECT_TRUE(realtime.unreadable().empty());

    // The server asked for pongs when it answered the connect, so each of these two pings has to
    // bring back one empty command.
    realtime.ping();
    realtime.ping();
    EXPECT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) { return r.pongs() == 2; }));
}

TEST(CentrifugeClient, SubscriptionsReceiveTheirPublications) {
    TestRuntime rt;
    LoopbackServer server;
    FakeRealtimeServer realtime(server, {});
    Client client(rt.executor(), options_for(server));
    std::mutex mutex;
    std::vector<std::string> received;
    auto sub = client.subscription("info:commands#12");
    // Asking for the same channel again has to return the same subscription object, not a second
    // one.
    EXPECT_EQ(sub, client.subscription("info:commands#12"));
    sub->on_publication([&](std::string_view data) {
        std::lock_guard lock(mutex);
        received.emplace_back(data);
    });
    // Subscribing before the connection exists is allowed; the command reaches the server once the
    // client has connected.
    sub->subscribe();
    auto other = client.subscription("info:other#12");
    other->on_publication([&](std::string_view) { ADD_FAILURE() << "not subscribed"; });
    EXPECT_EQ(rt.run(connect(client)), "ok");
    // The fake server sends a publication to subscribed connections and to no others, so
    // publishing before this point could lose it. A count of exactly 1 also shows that the second
    // subscription, which never called subscribe, sent no command.
    ASSERT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) { return r.subscribes().size() == 1; }));
    EXPECT_EQ(realtime.subscribes()[0], "info:commands#12");
    realtime.publish("info:commands#12", R"({"agent_id":"x","tag":"t","data":null})");
    realtime.publish("info:other#12", R"(1)");
    auto received_one = [&] {
        std::lock_guard lock(mutex);
        return received.size() == 1;
    };
    // Waits at most 1000 times 5 ms, about 5 s. The handler runs apart from this thread, which is
    // why received is read under the mutex.
    for (int i = 0; i < 1000 && !received_one(); ++i) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(mutex);
    // Comparing the whole vector checks that exactly one publication arrived and that its JSON
    // text came through unchanged, the null included.
    EXPECT_EQ(received, (std::vector<std::string>{R"({"agent_id":"x","tag":"t","data":null})"}));
}

TEST(CentrifugeClient, AFrameOfJunkLinesLogsAFewAndCountsTheRest) {
    TestRuntime rt;
    LoopbackServer server;
    FakeRealtimeServer realtime(server, {});
    // Declared outside the client's block, so that it still captures what is logged while the
    // client is being destroyed.
    support::log::testing::LogCapture logs("info");
    const std::string url = server.url("/connection/websocket", true);
    const std::string suppressed_tail = " log lines about " + url + " were suppressed";
    // Lines about one peer: at most ten a second, the rest counted. A machine that takes longer
    // than a second over the frame opens a new second, with its own ten.
    auto unreadable = [&] {
        std::size_t n = 0;
        for (const std::string& line : logs.messages("support::centrifuge")) n += line.starts_with("unreadable ");
        return n;
    };
    auto suppressed = [&] {
        std::size_t n = 0;
        // The count is the text in front of the tail: a line that begins with 1990 adds 1990.
        // Several such lines can appear if the work spans more than one second, hence the sum.
        for (const std::string& line : logs.messages("support::centrifuge"))
            if (line.ends_with(suppressed_tail)) n += std::stoul(line.substr(0, line.size() - suppressed_tail.size()));
        return n;
    };
    const auto began = std::chrono::steady_clock::now();
    {
        Client client(rt.executor(), options_for(server));
        EXPECT_EQ(rt.run(connect(client)), "ok");
        std::string junk;
        // All 2000 lines travel in one frame, and none of them is a JSON object, so each has to be
        // either logged or counted.
        for (int i = 0; i < 2000; ++i) junk += "bad line " + std::to_string(i) + "\n";
        realtime.send_raw(junk);
        // the connection stays in use: a publication behind the junk goes through
        client.publish("data:logs#1", "{}");
        ASSERT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) { return r.publications().size() == 1; }));
        // The publication can reach the server before the client has worked through the junk, so
        // the log is polled separately.
        for (int i = 0; i < 1000 && unreadable() < 10; ++i) std::this_thread::sleep_for(5ms);
        const auto warned = logs.messages("support::centrifuge", support::log::Level::warn);
        ASSERT_GE(warned.size(), 10u);
        EXPECT_TRUE(warned[0].starts_with("unreadable message from " + url + ": ")) << warned[0];
    }
    // the count is written when the connection ends at the latest
    for (int i = 0; i < 1000 && unreadable() + suppressed() < 2000; ++i) std::this_thread::sleep_for(5ms);
    // Whole seconds elapsed plus one, the number of seconds the work may have touched: 0.4 s gives
    // 1 and a bound of 10 lines, 1.3 s gives 2 and a bound of 20.
    const auto seconds = static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / 1s) + 1;
    EXPECT_EQ(unreadable() + suppressed(), 2000u);
    EXPECT_GE(unreadable(), 10u);
    EXPECT_LE(unreadable(), 10 * seconds) << "in " << seconds << " seconds";
    // The exact split is known only if everything fell within one second: 10 lines logged and 2000
    // - 10 = 1990 suppressed.
    if (seconds == 1) {
        EXPECT_TRUE(logs.has("1990" + suppressed_tail));
    }
}

TEST(CentrifugeClient, TheServersReasonsAreShownWithTheirControlCharactersEscaped) {
    TestRuntime rt;
    support::log::testing::LogCapture logs("info");
    {
        LoopbackServer server;
        // Printed raw, the escape sequence in this message would clear the terminal of whoever
        // reads it. Here the text comes back through connect's error; the second half of the test
        // covers the log.
        FakeRealtimeServer refusing(server, {.refuse = Error{3500, "go \x1b[2Jaway"}});
        Client client(rt.executor(), options_for(server));
        EXPECT_EQ(rt.run(connect(client)), "connect refused: 3500 go \\u{1b}[2Jaway");
    }
    LoopbackServer server;
    FakeRealtimeServer realtime(server, {});
    Client client(rt.executor(), options_for(server));
    EXPECT_EQ(rt.run(connect(client)), "ok");
    // The call returns when the push is queued, so the log line turns up some time later and is
    // polled for below.
    realtime.disconnect(3501, "bye\x07\x1b]0;title", false);
    const std::string line = "disconnected by " + server.url("/connection/websocket", true) + ": 3501 bye\\u{7}\\u{1b}]0;title";
    for (int i = 0; i < 1000 && !logs.has(line); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(logs.has(line));
}

TEST(CentrifugeClient, QueuesWhileDisconnectedAndDropsTheOldest) {
    TestRuntime rt;
    LoopbackServer server;
    FakeRealtimeServer realtime(server, {});
    auto o = options_for(server);
    o.max_queued = 3;
    Client client(rt.executor(), o);
    // Nothing is connected yet, so all five go to the queue of three: 3 pushes out 0 and 4 pushes
    // out 1, which leaves 2, 3 and 4 and a dropped count of 2.
    for (int i = 0; i < 5; ++i) client.publish("c", std::to_string(i));
    EXPECT_EQ(client.dropped(), 2u);
    EXPECT_EQ(client.queued(), 3u);
    EXPECT_EQ(rt.run(connect(client)), "ok");
    ASSERT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) { return r.publications().size() == 3; }));
    auto got = realtime.publications();
    EXPECT_EQ(got[0].data.text, "2");
    EXPECT_EQ(got[2].data.text, "4");
}

TEST(CentrifugeClient, ReconnectsAfterALostConnectionAndSubscribesAgain) {
    TestRuntime rt;
    LoopbackServer server;
    FakeRealtimeServer realtime(server, {});
    Client client(rt.executor(), options_for(server));
    // The returned pointer is not kept, so the client itself has to hold the subscription for it
    // to be renewed later.
    client.subscription("info:commands#3")->subscribe();
    EXPECT_EQ(rt.run(connect(client)), "ok");
    client.publish("c", "1");
    ASSERT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) { return r.publications().size() == 1; }));
    server.drop_connections();
    // A publication written before the client hears of the drop goes to the dead connection
    // and is lost (publications are sent at most once), so the next one waits for the new one.
    ASSERT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) {
        return r.connects().size() == 2 && r.subscribes().size() == 2;
    }));
    client.publish("c", "2");
    ASSERT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) { return r.publications().size() >= 2; }));
    EXPECT_EQ(realtime.subscribes()[1], "info:commands#3");
    EXPECT_EQ(realtime.publications().back().data.text, "2");

    // A disconnect that allows reconnection, then one that forbids it.
    realtime.disconnect(3001, "shutdown", true);
    ASSERT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) { return r.connects().size() == 3; }));
    // The third connect is recorded just before its answer is queued, but the server's thread
    // finishes that handler before it takes up this push, so the client sees the answer first.
    realtime.disconnect(3501, "bad request", false);
    std::this_thread::sleep_for(500ms);  // several reconnect delays
    // 500 ms is more than twice the longest delay of 200 ms, so a client that still meant to
    // reconnect would have made a fourth connect by now.
    EXPECT_EQ(realtime.connects().size(), 3u);
    EXPECT_EQ(client.state(), Client::State::disconnected);
}

TEST(CentrifugeClient, FailedFirstAttemptsAreReportedAndRetried) {
    TestRuntime rt;
    {
        LoopbackServer server;
        FakeRealtimeServer refusing(server, {.refuse = Error{101, "unauthorized", false}});
        Client client(rt.executor(), options_for(server));
        EXPECT_EQ(rt.run(connect(client)), "connect refused: 101 unauthorized");
        // The caller has already been told of the first refusal; the further connects are the
        // client's own retries. Code 101 is outside the ranges of is_terminal_disconnect.
        EXPECT_TRUE(refusing.wait_until([](const FakeRealtimeServer& r) { return r.connects().size() >= 3; }));
    }
    {
        LoopbackServer server;
        FakeRealtimeServer silent(server, {.answer_connect = false});
        auto o = options_for(server);
        // Cut from 2 s so that the unanswered connect gives up early; the 3 s bound below leaves
        // room for a slow machine.
        o.timeout = 300ms;
        Client client(rt.executor(), o);
        auto start = std::chrono::steady_clock::now();
        auto outcome = rt.run(connect(client));
        EXPECT_NE(outcome, "ok");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    std::string gone_url;
    {
        LoopbackServer gone;
        // The server is destroyed at the end of this block and just its address is kept, so the
        // client below dials a port where nothing should be listening.
        gone_url = gone.url("/connection/websocket", true);
    }
    ClientOptions o;
    o.url = gone_url;
    Client client(rt.executor(), o);
    auto refused = rt.run(connect(client));
    // The result of run can be empty, so it is checked before it is dereferenced.
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("failed to connect"), std::string::npos) << *refused;
}

TEST(CentrifugeClient, ADeafServerIsDroppedWhenItsPingsStop) {
    TestRuntime rt;
    LoopbackServer server;
    // An interval of 1 s is announced, but the fake server pings just when a test calls ping(),
    // and this test never does.
    FakeRealtimeServer realtime(server, {.ping = 1, .pong = true});
    auto o = options_for(server);
    o.max_server_ping_delay = 100ms;
    Client client(rt.executor(), o);
    EXPECT_EQ(rt.run(connect(client)), "ok");
    // No ping comes within 1.1 s: the client drops the connection and connects again.
    EXPECT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) { return r.connects().size() >= 2; }, 5s));
}

}  // namespace
}  // namespace support::centrifuge
