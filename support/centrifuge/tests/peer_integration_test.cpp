// The published real-time client (npm `centrifuge`, run by node) against a server that speaks
// through this codec: connect with a token, subscribe, publish, rpc, a publication pushed to
// it, and its pong.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "support/centrifuge/testing/fake_server.hpp"
#include "support/tests/command.hpp"
#include "support/tests/source_tree.hpp"

namespace support::centrifuge {
namespace {

using support::net::testing::LoopbackServer;
using testing::FakeRealtimeServer;

// Runs the npm client's check.mjs under node as a separate process against a server on loopback,
// then compares both ends: the lines the script printed and the requests the server recorded. The
// script runs on a second thread while this one drives the server, which waits for the client's
// publication, pings, waits for the pong and then pushes its own publication. Collecting the
// output joins the two.
TEST(CentrifugePeer, ThePublishedClientSpeaksWithTheCodec) {
    const std::filesystem::path dir = ::support::testing::source_path("support/centrifuge/tests/peer");
    ASSERT_TRUE(std::filesystem::exists(dir / "node_modules/centrifuge/package.json"))
        << "the npm client is missing: run scripts/setup";

    LoopbackServer server;
    FakeRealtimeServer realtime(server, {.ping = 25, .pong = true});
    // Standard error is folded into the compared text and the exit status becomes its last line,
    // so a script that crashes shows up as a mismatch in got.
    const std::string command = fmt::format("cd '{}' && NO_COLOR=1 node check.mjs '{}' 2>&1; echo exit $?",
                                            dir.string(), server.url("/connection/websocket", true));
    // The destructor of a future from std::async waits for its task. It is declared after the
    // server and the command, so a failed ASSERT below still waits for the script before
    // destroying what the lambda refers to.
    auto output = std::async(std::launch::async, [&] { return ::support::testing::run_command(command, std::chrono::seconds(60)).out; });

    // Once the client has published, the server pings it and pushes a publication to it.
    ASSERT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) { return r.publications().size() == 1; }, std::chrono::seconds(30)));
    realtime.ping();
    EXPECT_TRUE(realtime.wait_until([](const FakeRealtimeServer& r) { return r.pongs() == 1; }));
    realtime.publish("news", R"({"from":"server","list":[true,null]})");

    // get() blocks until the command has returned.
    std::istringstream lines(output.get());
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "connected client-1",
                       "subscribed news",
                       "published",
                       R"(rpc {"method":"sum","data":{"a":1,"b":2}})",
                       R"(pub {"from":"server","list":[true,null]})",
                       "done",
                       "exit 0",
                   }));
    ASSERT_EQ(realtime.connects().size(), 1u);
    EXPECT_EQ(realtime.connects()[0].token, "tok-js");
    EXPECT_EQ(realtime.connects()[0].name, "peer");
    EXPECT_EQ(realtime.subscribes(), std::vector<std::string>{"news"});
    ASSERT_EQ(realtime.publications().size(), 1u);
    EXPECT_EQ(realtime.publications()[0].channel, "news");
    EXPECT_EQ(realtime.publications()[0].data.text, R"({"hello":"world","n":[1,2.5]})");
    EXPECT_TRUE(realtime.unreadable().empty());
    EXPECT_EQ(realtime.id_faults(), 0u);
}

}  // namespace
}  // namespace support::centrifuge
