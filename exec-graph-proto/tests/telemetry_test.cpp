// The vehicle telemetry records of a PX4 link: both forms of each, the zero and NaN rules.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exec-graph-proto/tests/hex.hpp"
#include "exec-graph-proto/zenoh/telemetry.hpp"

namespace exec_graph_proto::zenoh {
namespace {

using tests::to_hex;

TEST(Telemetry, ProtocolBuffersFormsWriteNonZeroFieldsInNumberOrder) {
    struct Case {
        Bytes bytes;
        std::string hex;
    };
    const Case cases[] = {
        // 1.0 and -2.5 as little-endian floats, field keys 0d 15 ...
        {encode(Attitude{1.0F, -2.5F, 0.0F, 0.0F, 0.0F, 0.5F}), "0d 00 00 80 3f 15 00 00 20 c0 35 00 00 00 3f"},
        {encode(Attitude{}), ""},
        {encode(Attitude{-0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F}), ""},  // negative zero is zero too
        {encode(LocalPosition{0.0F, 0.0F, -10.0F, 0.0F, 0.0F, 1.0F}), "1d 00 00 20 c1 35 00 00 80 3f"},
        {encode(LinkStatus{300, 4294967295U}), "40 ac 02 48 ff ff ff ff 0f"},
        {encode(StatusText{4, "hi"}), "10 04 1a 02 68 69"},
        {encode(StatusText{}), ""},
        // vel is field 100: key a5 06
        {encode(GlobalPosition{0.0F, 0.0F, 0.0F, 655.35F, 2.0F}), "45 66 d6 23 44 a5 06 00 00 00 40"},
        {encode(VehicleState{2, 11, 4}), "10 02 18 0b 20 04"},
        {encode(VehicleState{2, 0, 4}), "10 02 20 04"},  // an unknown mode is left out
    };
    for (const Case& c : cases) EXPECT_EQ(to_hex(c.bytes), c.hex);
    const Bytes nan = encode(Attitude{std::nanf(""), 0, 0, 0, 0, 0});
    EXPECT_EQ(nan.size(), 5u);  // NaN is not zero: written
}

TEST(Telemetry, JsonFormsKeepEveryFieldInOrder) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(to_json(VehicleState{2, 11, 4}), R"({"type":2,"mode":11,"state":4})");
    EXPECT_EQ(to_json(Attitude{}),
              R"({"roll":0.0,"pitch":0.0,"yaw":0.0,"rollspeed":0.0,"pitchspeed":0.0,"yawspeed":0.0})");
    EXPECT_EQ(to_json(GlobalPosition{47.397743F, 8.545594F, 488.0F, 655.35F, inf}),
              R"({"lat":47.397743,"lon":8.545594,"alt":488.0,"hdg":655.35,"vel":null})");
    EXPECT_EQ(to_json(LocalPosition{0.1F, -2.0F, std::nanf(""), 0, 0, 0}),
              R"({"x":0.1,"y":-2.0,"z":null,"vx":0.0,"vy":0.0,"vz":0.0})");
    EXPECT_EQ(to_json(BatteryStatus{57}), R"({"battery_remaining":57})");
    EXPECT_EQ(to_json(GpsStatus{255}), R"({"satellites_visible":255})");
    EXPECT_EQ(to_json(LinkStatus{1, 4294967295U}), R"({"messages_sent":1,"messages_received":4294967295})");
    EXPECT_EQ(to_json(StatusText{4, "say \"hi\"\n"}), R"({"severity":4,"message":"say \"hi\"\n"})");
}

}  // namespace
}  // namespace exec_graph_proto::zenoh
