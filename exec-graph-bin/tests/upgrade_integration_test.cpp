// The release archive's download against a server on loopback that drips its body: below the
// download's floor it fails, above it the whole body arrives.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "exec-graph-bin/upgrade.hpp"
#include "exec-graph-connector/http.hpp"
#include "support/net/testing/server.hpp"

namespace vantorel_agent {
namespace {

using namespace std::chrono_literals;
using support::net::testing::LoopbackServer;
using support::net::testing::ServerResponse;
using support::net::testing::TestRuntime;

TEST(UpgradeDownload, ADrippingServerIsGivenUpAtTheEndOfAWindowBelowTheFloor) {
    // 4,000 bytes in 40 pieces 25 ms apart: a second in all, each read well within its time limit.
    const std::string body(4000, 'x');
    LoopbackServer server;
    server.on_http([&body](const auto&) {
        return ServerResponse{.body = body, .mode = ServerResponse::Mode::drip, .drip_pieces = 40, .drip_interval = 25ms};
    });
    TestRuntime rt;
    auto client = exec_graph_connector::http::hub_http_client();
    ASSERT_TRUE(client) << client.error().message();

    struct Case {
        std::string name;
        DownloadFloor floor;
        bool whole;
    };
    const Case cases[] = {
        // every window of 200 ms brings a piece: above a floor of 50 bytes
        {"above the floor", DownloadFloor{200ms, 50}, true},
        // no window can bring more than the whole body
        {"below the floor", DownloadFloor{200ms, 100'000}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = rt.run(download_archive(*client, server.url("/dist/agent.7z"), c.floor));
        ASSERT_TRUE(got);
        if (c.whole) {
            ASSERT_TRUE(*got) << got->error().message();
            EXPECT_EQ(**got, body);
        } else {
            ASSERT_FALSE(*got);
            EXPECT_TRUE(got->error().message().starts_with("the release archive arrives too slowly: "))
                << got->error().message();
            EXPECT_TRUE(got->error().message().ends_with(", expected at least 100000")) << got->error().message();
        }
    }
}

}  // namespace
}  // namespace vantorel_agent
