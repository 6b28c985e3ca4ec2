// Vehicle commands over Zenoh: an agent with the Zenoh service and "px4:mock" takes off, moves
// and lands its emulated drone on `Command` messages, each run as a vehicle command graph, and
// publishes the drone's telemetry on its keys meanwhile.

#include <boost/json/parse.hpp>

#include <string>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "zenoh/tests/harness.hpp"

namespace plugin_px4::e2e {
namespace {

using namespace std::chrono_literals;
using vantorel_agent::e2e::AgentRun;
using vantorel_agent::e2e::BackgroundAgent;
namespace zt = ::zenoh::testing;
namespace proto = exec_graph_proto::zenoh;

TEST(VehicleCommands, TakeoffRepositionAndLandOverZenohFlyTheEmulatedDrone) {
    zt::Runtime rt;
    auto router = rt.open(zt::router_config());
    const std::string endpoint = router->listening().at(0);
    const std::string agent = "0a1b2c3d-0000-4000-8000-0000000000c1";
    auto key = [&](std::string_view leaf) {
        return proto::agent_key(proto::key_prefix, proto::agent_id_text(*proto::Uuid::parse(agent)), leaf);
    };
    auto positions = router->declare_subscriber(key("global_position_json"));
    ASSERT_TRUE(positions);
    auto graph_states = router->declare_subscriber(key(proto::leaf::graph_json));
    ASSERT_TRUE(graph_states);
    BackgroundAgent running({"--zenoh", "--zconnect", endpoint, "--zid", agent, "--load", "px4:mock"});

    // The latest position the agent published: latitude, longitude, altitude.
    double lat = 0, lon = 0, alt = 0;
    auto position_where = [&](auto pred) {
        return zt::eventually([&] {
            auto sample = zt::next(rt, *positions, 1s);
            if (!sample) return false;
            const auto record = boost::json::parse(std::string(::zenoh::as_text(sample->payload))).as_object();
            lat = record.at("lat").to_number<double>();
            lon = record.at("lon").to_number<double>();
            alt = record.at("alt").to_number<double>();
            return pred();
        }, 40s);
    };
    auto command = [&](const std::string& json) {
        ::zenoh::GetOptions options;
        options.payload = ::zenoh::to_bytes(R"({"command":)" + json + "}");
        options.timeout = 30s;
        auto replies = router->get(key(proto::leaf::command_json), std::move(options));
        EXPECT_TRUE(replies);
        auto reply = replies ? zt::next(rt, *replies, 30s) : std::nullopt;
        const std::string text = reply && reply->ok() ? std::string(::zenoh::as_text(reply->sample().payload)) : "";
        EXPECT_TRUE(text.starts_with(R"({"response":{"Uuid":")")) << json << ": " << text;
    };

    // The telemetry can start before the agent answers commands: its first graph state comes after
    // its queryables are declared.
    ASSERT_TRUE(zt::next(rt, *graph_states, 40s));
    ASSERT_TRUE(position_where([&] { return std::abs(alt - 488.0) < 0.5; })) << alt;  // on the ground at home
    const double home_lat = lat;
    const double home_lon = lon;
    command(R"({"NavTakeoff":{}})");
    ASSERT_TRUE(position_where([&] { return alt > 497.5; })) << alt;  // 10 m up

    // 0.0002 degrees north (about 22 m) at 505 m
    command(R"({"DoReposition":{"lat":)" + std::to_string(home_lat + 0.0002) + R"(,"lon":)" +
            std::to_string(home_lon) + R"(,"alt":505.0}})");
    ASSERT_TRUE(position_where([&] { return std::abs(lat - (home_lat + 0.0002)) < 2e-6 && std::abs(alt - 505.0) < 0.3; }))
        << lat << " " << alt;

    command(R"({"NavLand":{}})");
    ASSERT_TRUE(position_where([&] { return alt < 488.5; })) << alt;

    const AgentRun ran = running.stop();
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    router->close();
}

}  // namespace
}  // namespace plugin_px4::e2e
