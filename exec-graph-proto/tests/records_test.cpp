// The Zenoh key space and its records: keys, both forms of every record, and the readers of what others send.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exec-graph-proto/tests/hex.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "exec-graph-proto/zenoh/records.hpp"

namespace exec_graph_proto::zenoh {
namespace {

using tests::hex;
using tests::to_hex;

// Dereferences the parse result unchecked, so it is meant for literals that are known to be valid.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

TEST(Keys, AgentAndMapKeys) {
    const Uuid id = uuid("0a1b2c3d-0000-4000-8000-00000000000f");
    // The text in a key is the UUID without hyphens and in lower case, whichever case it was
    // parsed from.
    EXPECT_EQ(agent_id_text(id), "0a1b2c3d00004000800000000000000f");
    EXPECT_EQ(agent_id_text(uuid("00000000-0000-0000-0000-0000000000AB")), "000000000000000000000000000000ab");
    EXPECT_EQ(agent_key(key_prefix, agent_id_text(id), leaf::heartbeat),
              "vantorel/0/agents/0a1b2c3d00004000800000000000000f/heartbeat");
    // The id is passed as text and not as a Uuid, so the Zenoh wildcard * can stand in its place
    // and match every agent.
    EXPECT_EQ(agent_key(key_prefix, "*", leaf::global_position), "vantorel/0/agents/*/global_position");
    EXPECT_EQ(map_key(key_prefix, leaf::agent_states_json), "vantorel/0/map/agent_states_json");
}

TEST(Keys, TheAgentOfAKey) {
    const Uuid id = uuid("0a1b2c3d-0000-4000-8000-00000000000f");
    struct Case {
        std::string_view key;
        std::optional<Uuid> agent;
    };
    // The id may be the last part of the key, as in the third case. One digit too many, an empty
    // id, another number after the first part or another first part gives no agent, and so does a
    // key that ends before the id.
    const Case cases[] = {
        {"vantorel/0/agents/0a1b2c3d00004000800000000000000f/global_position", id},
        {"vantorel/0/agents/0a1b2c3d-0000-4000-8000-00000000000f/status", id},  // any UUID form
        {"vantorel/0/agents/0A1B2C3D00004000800000000000000F", id},
        {"vantorel/0/agents/robot-1/status", std::nullopt},
        {"vantorel/0/agents//status", std::nullopt},
        {"vantorel/0/agents/0a1b2c3d00004000800000000000000f0/status", std::nullopt},
        {"vantorel/1/agents/0a1b2c3d00004000800000000000000f/status", std::nullopt},
        {"other/0/agents/0a1b2c3d00004000800000000000000f/status", std::nullopt},
        {"vantorel/0/agents", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sys_id_from_key(c.key), c.agent) << c.key;
}

TEST(Records, AgentGraph) {
    const AgentGraph good{"main", R"({"vantorelVersion":"0.6.0"})", "", "./data/main.json"};
    const Bytes pb = encode(good);
    EXPECT_EQ(*decode_agent_graph(pb), good);
    // The graph is carried as a string, so its own quotes are escaped and it does not become a
    // nested object.
    EXPECT_EQ(to_json(good),
              R"({"name":"main","graph":"{\"vantorelVersion\":\"0.6.0\"}","error":"","project_uri":"./data/main.json"})");
    // only the error: field 3 alone, all four keys in JSON
    const AgentGraph failed{"", "", "failed to load graph", ""};
    const Bytes only_error = encode(failed);
    // One byte for the key 3 << 3 | 2 = 0x1a, one for the length 0x14 = 20, and the 20 characters
    // of the text.
    ASSERT_EQ(only_error.size(), 22u);
    EXPECT_EQ(to_hex(Bytes(only_error.begin(), only_error.begin() + 2)), "1a 14");
    EXPECT_EQ(to_json(failed), R"({"name":"","graph":"","error":"failed to load graph","project_uri":""})");
    EXPECT_TRUE(encode(AgentGraph{}).empty());
}

TEST(Records, MapFeatures) {
    MapFeatures m;
    m.features.push_back(MapFeature{"pos", 1, {MapPoint{1.5F, 2.25F, -3.0F}}});
    m.features.push_back(MapFeature{"path", 2, {}});
    // 0.1F has the bits 0x3dcccccd and goes out lowest byte first, as cd cc cc 3d. The JSON form
    // below prints it as 0.1, without the digits a conversion to double would add.
    m.features.push_back(MapFeature{"zone", 3, {MapPoint{}, MapPoint{0.1F, 0, 0}}});
    EXPECT_EQ(to_json(m), R"({"features":[)"
                          R"({"node":"pos","type":1,"points":[{"x":1.5,"y":2.25,"z":-3.0}]},)"
                          R"({"node":"path","type":2,"points":[]},)"
                          R"({"node":"zone","type":3,"points":[{"x":0.0,"y":0.0,"z":0.0},{"x":0.1,"y":0.0,"z":0.0}]}],)"
                          R"("error":""})");
    const Bytes pb = encode(m);
    // the point (0, 0, 0) is an empty embedded message
    EXPECT_NE(to_hex(pb).find("1a 00 1a 05 0d cd cc cc 3d"), std::string::npos) << to_hex(pb);
    EXPECT_EQ(*decode_map_features(pb), m);

    const MapFeatures failed{{}, "failed to get input"};
    EXPECT_EQ(to_json(failed), R"({"features":[],"error":"failed to get input"})");
    EXPECT_EQ(*decode_map_features(encode(failed)), failed);

    // JSON has no infinity or NaN, so both become null. There is no check of decoding here, as a
    // NaN would not compare equal to itself.
    MapFeatures odd{{MapFeature{"n", 1, {MapPoint{std::numeric_limits<float>::infinity(), std::nanf(""), 0}}}}, ""};
    EXPECT_EQ(to_json(odd), R"({"features":[{"node":"n","type":1,"points":[{"x":null,"y":null,"z":0.0}]}],"error":""})");
}

TEST(Records, CommandResponse) {
    EXPECT_TRUE(encode(CommandResponse{}).empty());
    EXPECT_EQ(to_json(CommandResponse{}), R"({"response":null})");
    EXPECT_EQ(to_hex(encode(CommandResponse::error(""))), "0a 00") << "a chosen error is written even when empty";
    EXPECT_EQ(to_json(CommandResponse::error("unknown command")), R"({"response":{"Error":"unknown command"}})");
    const CommandResponse created = CommandResponse::uuid(uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"));
    EXPECT_EQ(created.text, "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(to_json(created), R"({"response":{"Uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})");
    // Covers no member, an error and a UUID; the error text has a line end and a quote, which pass
    // through the binary form without escapes.
    for (const CommandResponse& c : {CommandResponse{}, CommandResponse::error("x\n\"y"), created})
        EXPECT_EQ(*decode_command_response(encode(c)), c);
}

TEST(Records, Telemetry) {
    GlobalPosition p{47.5F, 8.25F, 488.0F, 90.0F, 3.5F};
    auto back = decode_global_position(encode(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->lat, 47.5F);
    EXPECT_EQ(back->vel, 3.5F);
    EXPECT_TRUE(encode(GlobalPosition{}).empty());
    // Empty input is a valid message with every field at its default, not an error.
    auto zeros = decode_global_position({});
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->hdg, 0.0F);

    // a negative type is a ten-byte varint
    EXPECT_EQ(to_hex(encode(VehicleState{-1, 0, 3})), "10 ff ff ff ff ff ff ff ff ff 01 20 03");
    // The bytes above hold fields 2 and 4 alone because mode is 0 there. Here mode is set too, so
    // all three fields make the round trip.
    EXPECT_EQ(*decode_vehicle_state(encode(VehicleState{-1, 4, 3})), (VehicleState{-1, 4, 3}));
    EXPECT_EQ(decode_battery_status(encode(BatteryStatus{77}))->battery_remaining, 77u);
    EXPECT_EQ(decode_gps_status(encode(GpsStatus{12}))->satellites_visible, 12u);

    // what does not decode
    auto bad = decode_vehicle_state(hex("15 01 02 03 04"));  // type on the 32-bit wire
    // The first byte 0x15 is 21 = 2 << 3 | 5: field 2 with the 32-bit wire type, where a varint is
    // expected.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "failed to decode Protobuf message: VehicleState.type: invalid wire type: ThirtyTwoBit (expected Varint)");
    // The key 0d announces a four-byte value, but two bytes follow.
    EXPECT_FALSE(decode_global_position(hex("0d 00 00")));
    // The top bit of ff says that another byte of the varint follows, and there is none.
    EXPECT_FALSE(decode_gps_status(hex("ff")));
}

TEST(Records, FleetSummaries) {
    const Uuid a = uuid("0a1b2c3d-0000-4000-8000-00000000000f");
    // With no agents the binary form is empty, while the JSON form keeps its outer key with an
    // empty object.
    EXPECT_TRUE(encode(AgentPositions{}).empty());
    EXPECT_EQ(to_json(AgentPositions{}), R"({"positions":{}})");
    EXPECT_TRUE(encode(AgentStates{}).empty());
    EXPECT_EQ(to_json(AgentStates{}), R"({"states":{}})");

    // an all-zero value: the entry carries its key alone
    AgentPositions zero{{{a, GlobalPosition{}}}};
    const std::string key = a.to_string();
    // The entry is 0x26 = 38 bytes long: one for the key of its first field, one for the length
    // 0x24 = 36, and the 36 characters of the UUID with its hyphens. No second field follows for
    // the value.
    EXPECT_EQ(to_hex(encode(zero)), "0a 26 0a 24 " + to_hex(Bytes(key.begin(), key.end())));
    EXPECT_EQ(to_json(zero),
              R"({"positions":{"0a1b2c3d-0000-4000-8000-00000000000f":{"lat":0.0,"lon":0.0,"alt":0.0,"hdg":0.0,"vel":0.0}}})");
    AgentPositions nan{{{a, GlobalPosition{std::nanf(""), 1, 0, 0, 0}}}};
    EXPECT_EQ(to_json(nan),
              R"({"positions":{"0a1b2c3d-0000-4000-8000-00000000000f":{"lat":null,"lon":1.0,"alt":0.0,"hdg":0.0,"vel":0.0}}})");

    AgentStates states{{{a, AgentState{2, 4, -3, 1700000000, 0, 77}}}};
    EXPECT_EQ(to_json(states), R"({"states":{"0a1b2c3d-0000-4000-8000-00000000000f":)"
                               R"({"type":2,"mode":4,"state":-3,"last_seen":1700000000,"gps_sat":0,"battery":77}}})");
    AgentStates heartbeat_only{{{a, AgentState{0, 0, 0, 1700000000, 0, 0}}}};
    const std::string pb = to_hex(encode(heartbeat_only));
    // 12 06 opens the entry's value with a length of six: the key 28, which is field 5 as a
    // varint, and 1700000000 in five bytes, lowest seven bits first. The zero fields around it add
    // nothing.
    EXPECT_TRUE(pb.ends_with("12 06 28 80 e2 cf aa 06")) << "only last_seen: " << pb;
}

}  // namespace
}  // namespace exec_graph_proto::zenoh
