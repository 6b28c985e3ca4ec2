// The hub's aggregation tasks on a router of our own with a peer that plays the agents on loopback: the
// empty summaries at start, positions and states gathered per agent, and the samples that are dropped
// (an agent segment that is not a UUID, a record that does not decode).

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "exec-graph-connector/tests/zenoh_pair.hpp"
#include "exec-graph-connector/zenoh/hub.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "exec-graph-proto/zenoh/records.hpp"
#include "zenoh/tests/harness.hpp"

namespace exec_graph_connector::zenoh {
namespace {

using namespace std::chrono_literals;
namespace zt = ::zenoh::testing;
namespace proto = exec_graph_proto::zenoh;

class ZenohHub : public testing::ZenohPair {
protected:
    ZenohHub() : ZenohPair(zt::router_config(), "the subscription closed") {}

    // A subscriber on the fleet's side of a map leaf, known to the router before anything is published there.
    ::zenoh::Subscriber summary(std::string_view leaf) {
        auto sub = fleet().declare_subscriber(proto::map_key(proto::key_prefix, leaf));
        if (!sub) throw std::runtime_error(sub.error().message());
        EXPECT_TRUE(subscribed(*router(), proto::map_key(proto::key_prefix, leaf)));
        return std::move(*sub);
    }

    const std::shared_ptr<::zenoh::Session>& router() { return near; }
    ::zenoh::Session& fleet() { return *far; }

    // Publishes on the agent key until the hub has seen it (its subscription reaches the fleet a moment later).
    void agent_put(std::string_view agent, std::string_view leaf, const ::zenoh::Bytes& payload) {
        auto publisher = fleet().declare_publisher(proto::agent_key(proto::key_prefix, agent, leaf));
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

    const std::string agent = "0a1b2c3d00004000800000000000000f";
    const std::string agent_uuid = "0a1b2c3d-0000-4000-8000-00000000000f";
};

TEST_F(ZenohHub, PositionsStartEmptyAndCarryEachAgentsLastPosition) {
    auto plain = summary(proto::leaf::agent_positions);
    auto json = summary(proto::leaf::agent_positions_json);
    run(task_positions(router()));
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
    run(task_states(router()));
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

// An agent stays in both summaries while any of its samples keeps coming, keeps the values of a kind that
// stopped, and leaves no sooner than `after` past its last sample; what it sends afterwards starts afresh.
TEST_F(ZenohHub, AnAgentLeavesTheSummariesOnceSilentForTheExpiryTime) {
    using Clock = std::chrono::steady_clock;
    const Expiry expiry{1s, 100ms};
    auto positions = summary(proto::leaf::agent_positions_json);
    auto states = summary(proto::leaf::agent_states_json);
    run(task_positions(router(), expiry));
    run(task_states(router(), expiry));
    auto has = [&](const std::string& t) { return t.find(agent_uuid) != std::string::npos; };
    auto lacks = [&](const std::string& t) { return !t.empty() && !has(t); };

    Clock::time_point last = Clock::now();
    agent_put(agent, proto::leaf::global_position, proto::encode(proto::GlobalPosition{47.25F, 8.5F, 400, 90, 0}));
    ASSERT_TRUE(has(next_json(positions, has)));
    ASSERT_TRUE(lacks(next_json(positions, lacks))) << "gone after a silence of 1 s and a sweep";
    EXPECT_GE(Clock::now() - last, expiry.after) << "never before its time";

    // heartbeats alone for three expiry times: the agent and its vehicle state stay. They start as
    // soon as the state is sent: waiting for a summary first (published once a second) could let
    // the hub go its whole expiry time without a sample and take the agent out before the first.
    auto beat = fleet().declare_publisher(proto::agent_key(proto::key_prefix, agent, proto::leaf::heartbeat));
    ASSERT_TRUE(beat);
    ASSERT_TRUE(zt::eventually([&] { return beat->matching_status(); }));
    agent_put(agent, proto::leaf::status, proto::encode(proto::VehicleState{2, 4, 3}));
    std::atomic<bool> beats_sent = true;
    const auto beating_until = Clock::now() + 3 * expiry.after;
    std::jthread heart([&] {
        while (Clock::now() < beating_until) {
            last = Clock::now();
            beats_sent = beats_sent && beat->put({});
            std::this_thread::sleep_for(50ms);
        }
    });
    ASSERT_TRUE(has(next_json(states, has)));
    int kept = 0;
    for (std::string text; !lacks(text = next_json(states, [](const std::string&) { return true; }));) {
        ASSERT_FALSE(text.empty()) << "gone after a silence of 1 s and a sweep";
        EXPECT_NE(text.find(R"("type":2,"mode":4,"state":3)"), std::string::npos) << text;
        ++kept;
    }
    heart.join();
    EXPECT_TRUE(beats_sent);
    EXPECT_GE(kept, 2) << "published once a second while the heartbeats came";
    EXPECT_GE(Clock::now() - last, expiry.after);

    // heartbeats again, until the next publication (which may come later than the expiry time)
    std::atomic<bool> stop = false;
    std::thread beating([&] {
        for (int i = 0; i < 100 && !stop; ++i) {
            (void)beat->put({});
            std::this_thread::sleep_for(50ms);
        }
    });
    const std::string fresh = next_json(states, has);
    stop = true;
    beating.join();
    EXPECT_NE(fresh.find(R"("type":0,"mode":0,"state":0)"), std::string::npos) << "a new entry: " << fresh;
}

}  // namespace
}  // namespace exec_graph_connector::zenoh
