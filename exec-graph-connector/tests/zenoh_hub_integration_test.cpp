// The hub's aggregation tasks on a router of our own with a peer that plays the agents on loopback: the
// empty summaries at start, positions and states gathered per agent, and the samples that are dropped
// (an agent segment that is not a UUID, a record that does not decode).

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <future>
#include <string>

#include "exec-graph-connector/zenoh/hub.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "exec-graph-proto/zenoh/records.hpp"
#include "zenoh/tests/harness.hpp"

namespace exec_graph_connector::zenoh {
namespace {

using namespace std::chrono_literals;
namespace zt = ::zenoh::testing;
namespace proto = exec_graph_proto::zenoh;

class ZenohHub : public ::testing::Test {
protected:
    ZenohHub() {
        router = rt.open(zt::router_config());
        ::zenoh::Config peer;
        peer.connect = router->listening();
        fleet = rt.open(peer);
    }
    ~ZenohHub() override {
        router->close();
        fleet->close();
        for (auto& end : ended) {
            const bool done = end.wait_for(5s) == std::future_status::ready;
            EXPECT_TRUE(done);
            if (done) {
                EXPECT_EQ(end.get(), "the subscription closed");
            }
        }
    }

    void run(boost::asio::awaitable<support::Result<void>> task) {
        ended.push_back(boost::asio::co_spawn(
            rt.io(),
            [](boost::asio::awaitable<support::Result<void>> t) -> boost::asio::awaitable<std::string> {
                auto r = co_await std::move(t);
                co_return r ? std::string("ok") : r.error().message();
            }(std::move(task)),
            boost::asio::use_future));
    }

    // A subscriber on the fleet's side of a map leaf, known to the router before anything is published there.
    ::zenoh::Subscriber summary(std::string_view leaf) {
        auto sub = fleet->declare_subscriber(proto::map_key(proto::key_prefix, leaf));
        if (!sub) throw std::runtime_error(sub.error().message());
        auto probe = router->declare_publisher(proto::map_key(proto::key_prefix, leaf));
        EXPECT_TRUE(zt::eventually([&] { return probe && probe->matching_status(); }));
        return std::move(*sub);
    }

    // Publishes on the agent key until the hub has seen it (its subscription reaches the fleet a moment later).
    void agent_put(std::string_view agent, std::string_view leaf, const ::zenoh::Bytes& payload) {
        auto publisher = fleet->declare_publisher(proto::agent_key(proto::key_prefix, agent, leaf));
        ASSERT_TRUE(publisher);
        ASSERT_TRUE(zt::eventually([&] { return publisher->matching_status(); }));
        ASSERT_TRUE(publisher->put(payload));
    }

    // The text of the next JSON summary on `sub` that satisfies `pred` (empty after 5 s).
    template <class P>
    std::string next_json(::zenoh::Subscriber& sub, P pred) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            auto sample = zt::next(rt, sub, 2s);
            if (!sample) break;
            std::string text(::zenoh::as_text(sample->payload));
            if (pred(text)) return text;
        }
        return {};
    }

    zt::Runtime rt;
    std::shared_ptr<::zenoh::Session> router;
    std::shared_ptr<::zenoh::Session> fleet;
    std::vector<std::future<std::string>> ended;
    const std::string agent = "0a1b2c3d00004000800000000000000f";
    const std::string agent_uuid = "0a1b2c3d-0000-4000-8000-00000000000f";
};

TEST_F(ZenohHub, PositionsStartEmptyAndCarryEachAgentsLastPosition) {
    auto plain = summary(proto::leaf::agent_positions);
    auto json = summary(proto::leaf::agent_positions_json);
    run(task_positions(router));
    auto first = zt::next(rt, plain);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->payload.empty());
    EXPECT_EQ(first->encoding, ::zenoh::Encoding::application_protobuf());
    EXPECT_EQ(next_json(json, [](const std::string&) { return true; }), R"({"positions":{}})");

    agent_put("robot-1", proto::leaf::global_position, proto::encode(proto::GlobalPosition{9, 9, 9, 9, 9}));
    agent_put(agent, proto::leaf::global_position, ::zenoh::Bytes{0xff});
    agent_put(agent, proto::leaf::global_position, proto::encode(proto::GlobalPosition{1.5F, 2.0F, 0, 0, 0}));
    agent_put(agent, proto::leaf::global_position, proto::encode(proto::GlobalPosition{47.25F, 8.5F, 400, 90, 0}));
    const std::string text = next_json(json, [&](const std::string& t) { return t.find("47.25") != std::string::npos; });
    EXPECT_EQ(text, R"({"positions":{")" + agent_uuid + R"(":{"lat":47.25,"lon":8.5,"alt":400.0,"hdg":90.0,"vel":0.0}}})");
}

TEST_F(ZenohHub, StatesGatherHeartbeatsVehicleStateAndBatteryPerAgent) {
    auto json = summary(proto::leaf::agent_states_json);
    run(task_states(router));
    EXPECT_EQ(next_json(json, [](const std::string&) { return true; }), R"({"states":{}})");

    const std::string other = "0a1b2c3d000040008000000000000001";
    agent_put(other, proto::leaf::status, ::zenoh::Bytes{0x10});  // a varint cut short
    agent_put(agent, proto::leaf::heartbeat, {});
    agent_put(agent, proto::leaf::status, proto::encode(proto::VehicleState{2, 4, 3}));
    agent_put(agent, proto::leaf::battery_status, proto::encode(proto::BatteryStatus{77}));
    const std::string text = next_json(json, [](const std::string& t) { return t.find("\"battery\":77") != std::string::npos; });
    ASSERT_FALSE(text.empty());
    const std::string head = R"({"states":{")" + agent_uuid + R"(":{"type":2,"mode":4,"state":3,"last_seen":)";
    ASSERT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with(R"(,"gps_sat":0,"battery":77}}})")) << text;
    const auto seen = std::stoll(text.substr(head.size()));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(now - seen, 10);
    EXPECT_EQ(text.find("0a1b2c3d-0000-4000-8000-000000000001"), std::string::npos) << "a record that does not decode adds no agent";
}

}  // namespace
}  // namespace exec_graph_connector::zenoh
