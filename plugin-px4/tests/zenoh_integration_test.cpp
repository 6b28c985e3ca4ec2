// Telemetry publication: a PX4 link with the agent's Zenoh session puts every record of a vehicle
// played by hand on the agent's keys, in Protocol Buffers (read back by protoc, Debian's
// protobuf-compiler installed by scripts/setup, as an outside peer) and in JSON.

#include <filesystem>
#include <fstream>
#include <map>

#include "drone-commons/tests/support.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "plugin-px4/link.hpp"
#include "support/tests/command.hpp"
#include "support/tests/scratch_directory.hpp"
#include "zenoh/session.hpp"

namespace plugin_px4::testing {
namespace {

namespace asio = boost::asio;
namespace common = mavlink_dialects::common;
using drone_commons::testing::frame_of;
using drone_commons::testing::RawPeer;
using drone_commons::testing::Runtime;
using drone_commons::testing::vehicle_heartbeat;
using namespace std::chrono_literals;

// `protoc --decode_raw` of the bytes: the field numbers and values as text.
std::string decode_raw(const zenoh::Bytes& bytes) {
    const support::testing::ScratchDirectory dir("px4-record");
    const std::filesystem::path file = dir / "record.pb";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before protoc opens it. A named stream would still be open, perhaps with bytes
    // unwritten, when the command runs.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // Error output is merged into the result, so if protoc is missing or rejects the bytes, its
    // message shows up in the failed comparison.
    return support::testing::run_command("protoc --decode_raw < '" + file.string() + "' 2>&1", std::chrono::seconds(60)).out;
}

std::string text(const zenoh::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Px4Publication, EveryRecordGoesOutOnItsTwoKeys) {
    Runtime rt{2};
    zenoh::Config config;
    auto session = rt.run(zenoh::Session::open(rt.io(), config));
    ASSERT_TRUE(session) << session.error().message();
    const auto agent = *exec_graph_runner::core::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000000f");
    // The id without its dashes, as it stands in the keys. The trailing slash counts in
    // root.size(), so cutting the root off a key leaves just the leaf, such as "status_json".
    const std::string root = "vantorel/0/agents/0a1b2c3d00004000800000000000000f/";
    // Subscribed before the link exists, so that the first record cannot go out unheard. The link
    // publishes on this same session.
    auto subscriber = (*session)->declare_subscriber(root + "**");
    ASSERT_TRUE(subscriber);

    RawPeer vehicle;
    auto made = link::px4_connect({asio::ip::address_v4::loopback(), 0}, vehicle.address(), *session, agent, rt.executor());
    ASSERT_TRUE(made) << made.error().message();
    auto loop = support::async::spawn(rt.executor(), std::move(made->loop));
    // The link was bound to port 0, so the system chose the port; the vehicle needs the real one
    // to send to.
    const auto to = made->link.gcs()->endpoint().socket()->local_endpoint();

    vehicle.send_to(frame_of(vehicle_heartbeat(true, 0x04040000)), to);  // auto / mission
    vehicle.send_to(frame_of(common::Attitude{}), to);                    // all zeros
    common::BatteryStatus battery{};
    // Sent ahead of 57 on purpose: were it published, it would be the first battery sample, the
    // one kept below, and the checks for 57 would fail.
    battery.battery_remaining = -1;  // unknown: nothing published
    vehicle.send_to(frame_of(battery), to);
    battery.battery_remaining = 57;
    vehicle.send_to(frame_of(battery), to);
    common::Statustext status{};
    status.severity = common::MavSeverity::Warning;
    const std::string_view words = "Battery low";
    std::copy(words.begin(), words.end(), status.text.begin());
    vehicle.send_to(frame_of(status), to);

    // The first sample of each key.
    std::map<std::string, zenoh::Sample> samples;
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Four records on two keys each make 8. A repeated key does not grow the map, so the deadline
    // also bounds the loop.
    while (samples.size() < 8 && std::chrono::steady_clock::now() < end) {
        auto sample = rt.run(subscriber->recv(), 5s);
        ASSERT_TRUE(sample);
        // try_emplace keeps the first sample of a key and ignores later ones. The move is only a
        // cast until the map builds the entry, so the key is still whole when substr reads it.
        samples.try_emplace(sample->key.substr(root.size()), std::move(*sample));
    }
    ASSERT_EQ(samples.size(), 8u);
    for (const auto& [leaf, sample] : samples) {
        const bool json = leaf.ends_with("_json");
        EXPECT_EQ(sample.encoding, json ? zenoh::Encoding::application_json() : zenoh::Encoding::application_protobuf())
            << leaf;
    }
    // type 2 (quadrotor), mode 11, state 4 (active)
    EXPECT_EQ(decode_raw(samples.at("status").payload), "2: 2\n3: 11\n4: 4\n");
    EXPECT_EQ(text(samples.at("status_json").payload), R"({"type":2,"mode":11,"state":4})");
    // Protocol Buffers leaves out plain fields that are zero, so this record encodes to no bytes,
    // while the JSON below spells out all six.
    EXPECT_TRUE(samples.at("attitude").payload.empty());
    EXPECT_EQ(text(samples.at("attitude_json").payload),
              R"({"roll":0.0,"pitch":0.0,"yaw":0.0,"rollspeed":0.0,"pitchspeed":0.0,"yawspeed":0.0})");
    EXPECT_EQ(decode_raw(samples.at("battery_status").payload), "8: 57\n");
    EXPECT_EQ(text(samples.at("battery_status_json").payload), R"({"battery_remaining":57})");
    EXPECT_EQ(decode_raw(samples.at("status_text").payload), "2: 4\n3: \"Battery low\"\n");
    EXPECT_EQ(text(samples.at("status_text_json").payload), R"({"severity":4,"message":"Battery low"})");

    // The loop is told to stop before the session it publishes on is closed.
    loop.abort();
    (*session)->close();
}

}  // namespace
}  // namespace plugin_px4::testing
