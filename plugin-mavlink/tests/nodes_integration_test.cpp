// The node types in agents, over real UDP sockets on loopback: receiving messages and frames
// (with their filter, the garbage around them and the error events it makes), sending payloads
// and frames with per-destination sequence numbers, frames forwarded unchanged, the encode,
// decode and heartbeat nodes, and the build errors.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "mavlink-dialects/mavlink/dialects/common/common.hpp"
#include "plugin-mavlink/tests/mavlink_test_support.hpp"
#include "plugin-mavlink/udp.hpp"
#include "support/json/write.hpp"

namespace plugin_mavlink::testing {
namespace {

namespace common = mavlink_dialects::common;
using exec_graph_connector::agent_task::SteppedRun;
using exec_graph_connector::testing::AgentFixture;
using exec_graph_runner::graph::DocPin;
using exec_graph_toolbox::registry::ContainerKind;
using exec_graph_toolbox::registry::DataTypeId;
using mavlink_dialects::MavLinkFrame;
using mavlink_dialects::MavLinkVersion;
using Bytes = std::vector<std::uint8_t>;

// A UDP socket of the test on 127.0.0.1.
class TestSocket {
public:
    // Port 0 in the zeroed address makes the kernel choose a free port, so tests running side by
    // side never collide. getsockname then reads back which port it chose.
    TestSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // The kernel fills in the port in network byte order, while the rest of the class keeps it
        // in host order.
        port_ = ntohs(a.sin_port);
    }
    ~TestSocket() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close the same number a second time.
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void send_to(std::uint16_t port, const Bytes& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // UDP sends a datagram whole or not at all, so comparing the returned length with the size
        // also catches the -1 of a failed call.
        EXPECT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Takes one waiting datagram without blocking, which lets callers use it inside the predicate
    // of `pump`. An empty optional means that nothing was there to read; an empty vector would be
    // a datagram of length zero. Bytes past 2048 would be cut off, far above the 280 bytes of the
    // longest MAVLink 2 frame.
    std::optional<Bytes> receive() const {
        Bytes buffer(2048);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Turns a typed record into the bytes of one frame from system 42, component 1. The record's type
// supplies CRC_EXTRA, the seed that ties the checksum to the message's field layout, and the
// version decides both the payload's encoding and the framing.
template <class R>
Bytes frame_of(const R& record, MavLinkVersion version, std::uint8_t sequence) {
    auto payload = common::encode_message(record, version);
    EXPECT_TRUE(payload);
    return *MavLinkFrame::build(sequence, 42, 1, *payload, R::CRC_EXTRA).serialize();
}

// Only `custom_mode` differs between the heartbeats of a test, so it serves as the mark by which a
// received message is recognised. `base_mode` stays zero from the value initialisation, which is
// why the expected JSON shows "base_mode":0.
common::Heartbeat heartbeat(std::uint32_t custom_mode) {
    common::Heartbeat h{};
    h.type_ = common::MavType::Quadrotor;
    h.autopilot = common::MavAutopilot::Px4;
    h.custom_mode = custom_mode;
    h.system_status = common::MavState::Active;
    h.mavlink_version = 3;
    return h;
}

// Builds agents on a registry that knows only the minimal dialect. The constructor looks up the
// type ids, the helpers add nodes and constants to the graph being described, and each test then
// makes the agent and drives it step by step through `pump`. Nothing in the agent advances between
// polls, so a test decides when datagrams are read.
class MavlinkNodes : public AgentFixture {
protected:
    MavlinkNodes() {
        const std::string minimal = read_file(definitions_dir() / "minimal.xml");
        EXPECT_FALSE(minimal.empty()) << definitions_missing << definitions_dir();
        // This has to come before the lookups below: the names under mavlink/ exist only once the
        // plugin has been initialised into the registry.
        registry = registry_with(set_of(minimal));
        // The guard keeps the registry locked until the constructor ends, so the lookups and
        // `define_note` work under one lock.
        auto guard = registry->write();
        reg::Registry& r = **guard;
        str = *r.parse_data_type("string");
        f64 = *r.parse_data_type("f64");
        header = *r.parse_data_type("mavlink_header");
        frame = *r.parse_data_type("mavlink_frame");
        hb = *r.parse_data_type("mavlink/messages/HEARTBEAT");
        version_msg = *r.parse_data_type("mavlink/messages/PROTOCOL_VERSION");
        define_note(r);
    }

    // A receive node `id` whose event notes the sender, the header and the message or frame.
    void receive(std::string_view id, std::string_view type, DataTypeId carried, std::string_view local,
                 std::string_view remote) {
        // The output pin's label follows from what the node carries: "Frame" for mavlink_frame and
        // "Message" for a decoded message type. The data link at the end must use the same label.
        const std::string_view out = carried == frame ? "Frame" : "Message";
        add(id, type, {{"Local", str}, {"Remote", str}},
            {{"flow", flow}, {"Remote", str}, {"Header", header}, {std::string(out), carried}});
        constant(id, "Local", boost::json::value(local));
        constant(id, "Remote", boost::json::value(remote));
        // Tests read the results under this derived id: receiving with "hb" gives
        // `notes("hb_note")`.
        const std::string note = std::string(id) + "_note";
        // The order of these inputs is the order in the recorded line: sender, header, then the
        // message or frame.
        add(note, "t/note", {{"in", flow}, {"remote", str}, {"header", header}, {"value", carried}}, {{"out", flow}});
        flow_link(id, "flow", note, "in");
        data_link(note, "remote", id, "Remote");
        data_link(note, "header", id, "Header");
        data_link(note, "value", id, out);
    }
    // Leaves the "flow" and "Frame" inputs open. The caller has to link both, because what
    // triggers the send and where the frame comes from differ from test to test.
    void send_frame(std::string_view id, std::string_view local, std::string_view remote) {
        add(id, "mavlink/udp/send_frame", {{"flow", flow}, {"Local", str}, {"Remote", str}, {"Frame", frame}},
            {{"flow", flow}});
        constant(id, "Local", boost::json::value(local));
        constant(id, "Remote", boost::json::value(remote));
    }
    // A HEARTBEAT made from constants (type 13, autopilot 3, base mode 129, custom mode 99,
    // status 5, version 3).
    void make_heartbeat(std::string_view id) {
        // The enum pins have the dialect's enum types and not plain integers, so each type is
        // looked up by its full name. The node has no flow pins; it is reached through the data
        // link on "Result".
        add(id, "struct/mavlink/messages/HEARTBEAT/make",
            {{"type", *registry->read().value()->parse_data_type("mavlink/enums/MAV_TYPE")},
             {"autopilot", *registry->read().value()->parse_data_type("mavlink/enums/MAV_AUTOPILOT")},
             {"base_mode", *registry->read().value()->parse_data_type("mavlink/enums/MAV_MODE_FLAG")},
             {"custom_mode", *registry->read().value()->parse_data_type("u32")},
             {"system_status", *registry->read().value()->parse_data_type("mavlink/enums/MAV_STATE")},
             {"mavlink_version", *registry->read().value()->parse_data_type("u8")}},
            {{"Result", hb}});
        const std::pair<const char*, int> values[] = {{"type", 13},         {"autopilot", 3},    {"base_mode", 129},
                                                      {"custom_mode", 99},  {"system_status", 5}, {"mavlink_version", 3}};
        // non-negative numbers as the JSON reader gives them: unsigned
        for (const auto& [pin, v] : values) constant(id, pin, boost::json::value(static_cast<std::uint64_t>(v)));
    }

    // Polls until `done` holds or two seconds have passed.
    template <class F>
    static bool pump(SteppedRun& run, F done) {
        // A thousand rounds with a pause of 2 ms make the two seconds, plus whatever the polls
        // themselves take. The condition is tested right after each poll, so a result that is
        // already there costs no sleep, and the pause gives loopback traffic time to arrive.
        for (int i = 0; i < 1000; ++i) {
            run.poll();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // The server of a local address text in the agent's graph.
    static UdpServer server_of(exec_graph_connector::agent::AgentHandle& handle, const std::string& local) {
        auto& agent = exec_graph_connector::agent::current_agent(handle);
        auto table = agent.state.resources->resource<UdpSockets>()->table;
        // The table is shared with the agent's nodes, so the lookup holds its mutex. The entry is
        // returned by value and can be used after the lock is released.
        std::lock_guard lock(table->mutex);
        return table->servers.at(local);
    }
    static std::uint16_t port_of(const UdpServer& server) {
        const std::string address = *server.socket->local_address();
        return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    }

    // Type ids belong to the registry made in the constructor, so they are looked up anew for each
    // test.
    DataTypeId str;
    DataTypeId header;
    DataTypeId frame;
    DataTypeId hb;
    DataTypeId version_msg;
};

// Two datagrams reach one server that three receive nodes listen to. They mix good frames, garbage
// and a bad checksum, and the test follows each piece to the nodes' notes, the server's counters
// and the log.
TEST_F(MavlinkNodes, ReceiversDecodeTheirMessagesAndSkipWhatIsNoFrame) {
    TestSocket sender;
    TestSocket other;
    begin();
    receive("hb", "mavlink/udp/recv", hb, "127.0.0.1:0", "any");
    receive("raw", "mavlink/udp/recv_frame", frame, "127.0.0.1:0", "any");
    // Shares the server of the other two nodes but accepts only what comes from `other`, so it
    // should see just the last good heartbeat.
    receive("only", "mavlink/udp/recv", hb, "127.0.0.1:0", other.address());
    auto agent = agent_ok();
    const UdpServer server = server_of(agent, "127.0.0.1:0");
    SteppedRun run(agent);
    run.poll();
    LogCapture traces;  // every level

    // garbage, a MAVLink 2 heartbeat, another message, a MAVLink 1 heartbeat; then a heartbeat
    // with a bad checksum followed by a good one from the other socket
    Bytes datagram = {0x00, 0xFD, 0x07};
    // The garbage before this frame contains 0xFD, the start byte of MAVLink 2, so the reader has
    // to give up a false start and still find the real frame three bytes in.
    const Bytes v2 = frame_of(heartbeat(772), MavLinkVersion::V2, 5);
    common::ProtocolVersion pv{};
    pv.version = 200;
    // Message id 300 does not fit the one-byte id of MAVLink 1, so this frame can only be version
    // 2. The heartbeat nodes must pass over it while the frame node reports it.
    const Bytes version = frame_of(pv, MavLinkVersion::V2, 9);
    const Bytes v1 = frame_of(heartbeat(1), MavLinkVersion::V1, 6);
    for (const Bytes* b : {&v2, &version, &v1}) datagram.insert(datagram.end(), b->begin(), b->end());
    sender.send_to(port_of(server), datagram);
    Bytes broken = frame_of(heartbeat(2), MavLinkVersion::V2, 7);
    // Changes only the last checksum byte. Start byte, length and payload stay right, so the
    // checksum alone can make the reader refuse the frame.
    broken[broken.size() - 1] ^= 0x55;
    const Bytes good = frame_of(heartbeat(3), MavLinkVersion::V2, 8);
    // From here `broken` holds both frames, so the bad one's length is `broken.size() -
    // good.size()`, which the byte count below relies on.
    broken.insert(broken.end(), good.begin(), good.end());
    other.send_to(port_of(server), broken);

    // The three heartbeats are the version 2 one, the version 1 one and the good one from `other`;
    // the last is also the single note of the filtered node.
    ASSERT_TRUE(pump(run, [&] { return notes("hb_note").size() == 3 && notes("only_note").size() == 1; }))
        << journal->lines().size();
    const std::string from = sender.address();
    const std::string message =
        R"({"type":2,"autopilot":12,"base_mode":0,"custom_mode":772,"system_status":4,"mavlink_version":3})";
    EXPECT_EQ(notes("hb_note")[0],
              "hb_note: \"" + from + R"(", {"system_id":42,"component_id":1,"message_id":0,"sequence":5}, )" + message);
    // Sequence 6 is the MAVLink 1 heartbeat. The message with sequence 9 lay between the two in
    // the datagram and left no note here.
    EXPECT_TRUE(notes("hb_note")[1].find(R"("sequence":6})") != std::string::npos) << notes("hb_note")[1];
    EXPECT_TRUE(notes("hb_note")[1].find(R"("custom_mode":1,)") != std::string::npos);
    EXPECT_TRUE(notes("hb_note")[2].starts_with("hb_note: \"" + other.address())) << notes("hb_note")[2];
    EXPECT_TRUE(notes("only_note")[0].find(R"("custom_mode":3,)") != std::string::npos) << notes("only_note")[0];
    ASSERT_EQ(notes("raw_note").size(), 4u);  // every frame, the other message included
    EXPECT_NE(notes("raw_note")[1].find(R"("message_id":300)"), std::string::npos);

    EXPECT_EQ(server.counters->datagrams.load(), 2u);
    EXPECT_EQ(server.counters->frames.load(), 4u);
    // Three garbage bytes from the first datagram, and the whole bad frame from the second: 10
    // header bytes, 9 of payload and 2 of checksum make 21, so 24 in all.
    EXPECT_EQ(server.counters->dropped_bytes.load(), 3u + (broken.size() - good.size()));
    // each datagram with garbage is an error event of every receive node
    std::size_t dropped_logs = 0;
    // Two datagrams times three nodes make the six. The filtered node counts for both, so its
    // Remote setting does not hold back error events. Adding the bool adds one for each match.
    for (const auto& log : logs()) dropped_logs += log.is_error && log.message.starts_with("dropped ");
    EXPECT_EQ(dropped_logs, 6u);
    // Dropped bytes are reported but do not end a receive node, so the run goes on.
    EXPECT_FALSE(run.finished());
    // the trace of a received frame shows its header, never its payload (which may hold keys)
    EXPECT_TRUE(traces.has("received message: MavHeader { version: V2, payload_length: 9, incompat_flags: 0, "
                           "compat_flags: 0, sequence: 5, system_id: 42, component_id: 1, message_id: 0 }"));
}

// A listener of the server that reads slower than the traffic comes holds the receive loop
// back instead of lagging (which would end its receive node): more datagrams than the server's
// broadcast keeps arrive before the listener reads any, and it still reads every frame, in order.
TEST_F(MavlinkNodes, AListenerSlowerThanTheTrafficHoldsTheReceiveLoopBackAndLosesNothing) {
    TestSocket sender;
    begin();
    receive("hb", "mavlink/udp/recv", hb, "127.0.0.1:0", "any");
    auto agent = agent_ok();
    const UdpServer server = server_of(agent, "127.0.0.1:0");
    // The server holds its broadcast weakly, so it must be locked to subscribe. Once `slow` exists
    // the strong pointer is given up again, so that the test does not keep the sending side alive
    // by itself.
    std::shared_ptr<UdpBroadcast::Sender> frames = server.frames.lock();
    ASSERT_TRUE(frames);
    UdpBroadcast::Receiver slow = frames->subscribe();
    frames.reset();
    SteppedRun run(agent);
    run.poll();

    // The loop stops after counting one datagram more than the capacity, which leaves 71 of these
    // waiting in the socket. Each heartbeat carries its index in `custom_mode`, so a loss or a
    // swap shows up in the list.
    constexpr std::uint32_t sent = udp_broadcast_capacity + 72;
    for (std::uint32_t i = 0; i < sent; ++i) sender.send_to(port_of(server), frame_of(heartbeat(i), MavLinkVersion::V2, 0));
    // the loop publishes what the broadcast keeps, reads one more, which waits for room, and
    // stops there: the rest waits in the socket
    ASSERT_TRUE(pump(run, [&] { return server.counters->datagrams.load() > udp_broadcast_capacity; }));
    // Further polls must not move the count: the loop is really waiting for room and not merely
    // slow.
    for (int i = 0; i < 20; ++i) run.poll();
    EXPECT_EQ(server.counters->datagrams.load(), udp_broadcast_capacity + 1);

    std::vector<std::uint32_t> modes;
    std::string failure;
    ASSERT_TRUE(pump(run, [&] {
        // An empty result means that nothing is waiting at the moment, and the next poll may bring
        // more. Each item taken makes room for the blocked loop to publish another.
        while (auto item = slow.try_recv()) {
            // An error item, such as one reporting a lag, ends the wait at once. The check after
            // the pump then shows its text instead of a bare timeout.
            if (!*item) {
                failure = item->error().message();
                return true;
            }
            auto m = common::decode_common_message((**item)->frame.payload);
            if (m && m->get_if<common::Heartbeat>() != nullptr) modes.push_back(m->get_if<common::Heartbeat>()->custom_mode);
        }
        return modes.size() == sent;
    }));
    EXPECT_EQ(failure, "");
    std::vector<std::uint32_t> want(sent);
    for (std::uint32_t i = 0; i < sent; ++i) want[i] = i;
    EXPECT_EQ(modes, want);
    // the graph's own receive node, reading as they come, took every one too
    ASSERT_TRUE(pump(run, [&] { return notes("hb_note").size() == sent; })) << notes("hb_note").size();
    EXPECT_FALSE(run.finished());
}

// Three sends in a row to one peer check the numbering, and a receive node wired to a send node
// checks that a frame passing through is left alone.
TEST_F(MavlinkNodes, SendersNumberFramesPerDestinationAndForwardFramesUnchanged) {
    TestSocket peer;
    begin();
    start("start");
    add("beat", "mavlink/encode/heartbeat", {}, {{"Heartbeat", frame}});
    // This node and the next two use the same Local and Remote, so they share one socket and one
    // counter: their frames must carry 0, 1 and 2.
    send_frame("first", "127.0.0.1:0", peer.address());
    send_frame("second", "127.0.0.1:0", peer.address());
    make_heartbeat("made");
    add("third", "mavlink/udp/send", {{"flow", flow}, {"Local", str}, {"Remote", str}, {"Message", hb}}, {{"flow", flow}});
    constant("third", "Local", boost::json::value("127.0.0.1:0"));
    constant("third", "Remote", boost::json::value(peer.address()));
    flow_link("start", "out", "first", "flow");
    flow_link("first", "flow", "second", "flow");
    flow_link("second", "flow", "third", "flow");
    data_link("first", "Frame", "beat", "Heartbeat");
    data_link("second", "Frame", "beat", "Heartbeat");
    data_link("third", "Message", "made", "Result");
    // frames received are sent back as they came
    add("echo_in", "mavlink/udp/recv_frame", {{"Local", str}, {"Remote", str}},
        {{"flow", flow}, {"Remote", str}, {"Header", header}, {"Frame", frame}});
    constant("echo_in", "Local", boost::json::value("127.0.0.1:0"));
    constant("echo_in", "Remote", boost::json::value("any"));
    add("echo_out", "mavlink/udp/send_frame", {{"flow", flow}, {"Local", str}, {"Remote", str}, {"Frame", frame}},
        {{"flow", flow}});
    constant("echo_out", "Local", boost::json::value("127.0.0.1:0"));
    flow_link("echo_in", "flow", "echo_out", "flow");
    // A send node may take its Remote from a link, so the echo goes back to whichever socket the
    // frame came from.
    data_link("echo_out", "Remote", "echo_in", "Remote");
    data_link("echo_out", "Frame", "echo_in", "Frame");
    auto agent = agent_ok();
    SteppedRun run(agent);

    std::vector<Bytes> got;
    ASSERT_TRUE(pump(run, [&] {
        while (auto b = peer.receive()) got.push_back(*b);
        return got.size() == 3;
    }));
    // The flow links run the sends one after another, so `i` is both the place in the list and the
    // expected sequence number.
    for (std::size_t i = 0; i < 3; ++i) {
        std::span<const std::uint8_t> view(got[i]);
        auto f = mavlink_dialects::read_frame(view);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->version(), MavLinkVersion::V2);
        EXPECT_EQ(f->sequence, i);
        // The ids given to the plugin in `registry_with`, not the 42 and 1 of the frames the test
        // builds itself.
        EXPECT_EQ(f->system_id, 255);
        EXPECT_EQ(f->component_id, 190);
        EXPECT_TRUE(f->checksum_matches(common::Heartbeat::CRC_EXTRA));
        auto m = common::decode_common_message(f->payload);
        ASSERT_TRUE(m) << m.error().text();
        const common::Heartbeat& h = *m->get_if<common::Heartbeat>();
        // The first two frames are the plugin's own ground-station heartbeat; the third is the
        // message made from constants.
        if (i < 2) {
            EXPECT_EQ(h.type_, common::MavType::Gcs);
            EXPECT_EQ(h.autopilot, common::MavAutopilot::Invalid);
            EXPECT_EQ(h.system_status, common::MavState::Active);
        } else {
            EXPECT_EQ(static_cast<int>(h.type_), 13);
            EXPECT_EQ(h.custom_mode, 99u);
            EXPECT_EQ(static_cast<int>(h.base_mode.bits), 129);
            EXPECT_EQ(h.system_status, common::MavState::Critical);
        }
    }

    const UdpServer server = server_of(agent, "127.0.0.1:0");
    // Sequence 77 and system 42 differ from what the plugin would put in: the next number for this
    // peer is 3 and its own system id is 255. Any rewriting on the way through would show.
    const Bytes v1 = frame_of(heartbeat(5), MavLinkVersion::V1, 77);
    peer.send_to(port_of(server), v1);
    std::optional<Bytes> echoed;
    ASSERT_TRUE(pump(run, [&] { return (echoed = peer.receive()).has_value(); }));
    EXPECT_EQ(*echoed, v1);  // version, sequence, ids and checksum as they came
}

// One flow chain passes through every node in turn, so the single note at its end proves that all
// earlier steps ran.
TEST_F(MavlinkNodes, EncodeDecodeAndHeartbeatNodes) {
    begin();
    start("start");
    add("beat", "mavlink/encode/heartbeat", {}, {{"Heartbeat", frame}});
    add("decode", "mavlink/decode", {{"", flow}, {"Encoded", frame}}, {{"", flow}, {"Message", hb}, {"Decode Failed", flow}});
    // The type of the "Message" output decides which message a decode node expects. This one wants
    // PROTOCOL_VERSION but is given a heartbeat, so it has to leave through "Decode Failed".
    add("wrong", "mavlink/decode", {{"", flow}, {"Encoded", frame}},
        {{"", flow}, {"Message", version_msg}, {"Decode Failed", flow}});
    make_heartbeat("made");
    add("encode", "mavlink/encode", {{"Message", hb}}, {{"Encoded", frame}});
    add("again", "mavlink/decode", {{"", flow}, {"Encoded", frame}}, {{"", flow}, {"Message", hb}, {"Decode Failed", flow}});
    add("decoded", "t/note", {{"in", flow}, {"message", hb}}, {{"out", flow}});
    add("failed", "t/note", {{"in", flow}}, {{"out", flow}});
    add("round_trip", "t/note", {{"in", flow}, {"message", hb}}, {{"out", flow}});
    data_link("decode", "Encoded", "beat", "Heartbeat");
    data_link("wrong", "Encoded", "beat", "Heartbeat");
    data_link("encode", "Message", "made", "Result");
    data_link("again", "Encoded", "encode", "Encoded");
    data_link("decoded", "message", "decode", "Message");
    data_link("round_trip", "message", "again", "Message");
    flow_link("start", "out", "decode", "");
    flow_link("decode", "", "decoded", "in");
    flow_link("decoded", "out", "wrong", "");
    // Only the failure output is linked. If the decode succeeded by mistake, the chain would stop
    // here and the wait would run out.
    flow_link("wrong", "Decode Failed", "failed", "in");
    flow_link("failed", "out", "again", "");
    flow_link("again", "", "round_trip", "in");
    auto agent = agent_ok();
    SteppedRun run(agent);
    ASSERT_TRUE(pump(run, [&] { return notes("round_trip").size() == 1; })) << journal->lines().size();
    EXPECT_EQ(notes("decoded"), std::vector<std::string>{
                                    R"(decoded: {"type":6,"autopilot":8,"base_mode":0,"custom_mode":0,"system_status":4,"mavlink_version":3})"});
    // This note has no data inputs, so its line is just the id and a colon.
    EXPECT_EQ(notes("failed"), std::vector<std::string>{"failed:"});
    EXPECT_EQ(notes("round_trip"),
              std::vector<std::string>{
                  R"(round_trip: {"type":13,"autopilot":3,"base_mode":129,"custom_mode":99,"system_status":5,"mavlink_version":3})"});
}

// Each case describes a small graph that must be refused while the agent is being built, before
// anything runs.
TEST_F(MavlinkNodes, BuildErrors) {
    auto build_error = [&](auto shape) {
        begin();
        shape();
        auto made = make_agent();
        const std::string prefix = "failed to build node: ";
        // An agent that builds gives an empty string, which matches none of the expected messages
        // and so fails the comparison.
        if (made) return std::string();
        EXPECT_TRUE(made.error().message().starts_with(prefix)) << made.error().message();
        return made.error().message().substr(prefix.size());
    };
    // a receive node's Remote must be set on the pin
    EXPECT_EQ(build_error([&] {
                  // A valid node whose only purpose is to offer "b" a Remote output to link to.
                  receive("a", "mavlink/udp/recv_frame", frame, "127.0.0.1:0", "any");
                  add("b", "mavlink/udp/recv_frame", {{"Local", str}, {"Remote", str}},
                      {{"flow", flow}, {"Remote", str}, {"Header", header}, {"Frame", frame}});
                  constant("b", "Local", boost::json::value("127.0.0.1:0"));
                  data_link("b", "Remote", "a", "Remote");
              }),
              "`Remote` missing");
    // an array of messages is no message
    const DataTypeId hb_array = DataTypeId::concrete(hb.scalar(), ContainerKind::Array);
    EXPECT_EQ(build_error([&] {
                  add("d", "mavlink/decode", {{"", flow}, {"Encoded", frame}},
                      {{"", flow}, {"Message", hb_array}, {"Decode Failed", flow}});
              }),
              "type array<mavlink/messages/HEARTBEAT> is not a MAVLink message");
    // an address in use by another socket
    TestSocket taken;
    // `taken` stays open while the agent is built, so its port is really occupied when the send
    // node tries to bind it.
    EXPECT_EQ(build_error([&] { send_frame("s", taken.address(), "127.0.0.1:1"); }), "Address already in use");
    EXPECT_EQ(build_error([&] { send_frame("s", "nonsense", "127.0.0.1:1"); }), "invalid socket address");
}

TEST_F(MavlinkNodes, SendFailuresEndTheActivationAndTakeNoNumber) {
    TestSocket peer;
    begin();
    start("start");
    add("beat", "mavlink/encode/heartbeat", {}, {{"Heartbeat", frame}});
    // "nowhere" has no port and is no address. The Remote of a send node is read when it runs, so
    // the agent still builds and the error comes at the send; a bad Local fails the build instead.
    send_frame("unresolved", "127.0.0.1:0", "nowhere");
    data_link("unresolved", "Frame", "beat", "Heartbeat");
    flow_link("start", "out", "unresolved", "flow");
    make_heartbeat("made");
    // Replaces the 13 set by `make_heartbeat`. The enum pin accepts 300, and the value is refused
    // only when the message is encoded into its one-byte field.
    constant("made", "type", boost::json::value(std::uint64_t{300}));  // does not fit the byte of its field
    add("unfit", "mavlink/udp/send", {{"flow", flow}, {"Local", str}, {"Remote", str}, {"Message", hb}}, {{"flow", flow}});
    constant("unfit", "Local", boost::json::value("127.0.0.1:0"));
    constant("unfit", "Remote", boost::json::value(peer.address()));
    data_link("unfit", "Message", "made", "Result");
    // A second start gives the other failing send an activation of its own, so each error appears
    // whatever happens to the other.
    start("start_unfit");
    flow_link("start_unfit", "out", "unfit", "flow");
    // The good send hangs on a timer, and stepped time does not move until the test advances it.
    // Both failures can thus be checked first.
    timer("later", 1.0);
    send_frame("good", "127.0.0.1:0", peer.address());
    data_link("good", "Frame", "beat", "Heartbeat");
    flow_link("later", "out", "good", "flow");
    auto agent = agent_ok();
    SteppedRun run(agent);
    ASSERT_TRUE(pump(run, [&] { return logs().size() == 2; }));
    std::vector<std::string> errors;
    for (const auto& log : logs()) errors.push_back(log.message);
    // Sorted because the two starts are independent and the order of their errors is not part of
    // what is tested.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"enum value 300 does not fit the u8 field `type`", "invalid socket address"}));
    EXPECT_FALSE(peer.receive());

    run.advance_to(exec_graph_connector::time_driver::Duration::seconds(1));
    std::optional<Bytes> got;
    ASSERT_TRUE(pump(run, [&] { return (got = peer.receive()).has_value(); }));
    // Byte 4 of a MAVLink 2 frame is the sequence number, after the start byte, the payload length
    // and the two flag bytes.
    EXPECT_EQ((*got)[4], 0);  // the first number of this destination: the failed send took none
}

TEST_F(MavlinkNodes, ASenderOfJunkDatagramsGetsAFewLogLinesEachSecond) {
    TestSocket sender;
    begin();
    receive("raw", "mavlink/udp/recv_frame", frame, "127.0.0.1:0", "any");
    auto agent = agent_ok();
    const UdpServer server = server_of(agent, "127.0.0.1:0");
    SteppedRun run(agent);
    run.poll();
    LogCapture lines("debug");
    constexpr int datagrams = 30;
    // Every byte is the start byte of MAVLink 2, so each position looks like a possible frame and
    // none turns out to be one.
    for (int i = 0; i < datagrams; ++i) sender.send_to(port_of(server), Bytes(udp_datagram_size, 0xFD));
    // every datagram is still an error event of the receive node
    const auto events = [&] {
        std::size_t n = 0;
        for (const auto& log : logs()) n += log.is_error && log.message.starts_with("dropped ");
        return n;
    };
    ASSERT_TRUE(pump(run, [&] { return events() == datagrams; })) << events();
    EXPECT_EQ(server.counters->datagrams.load(), static_cast<std::uint64_t>(datagrams));
    // but the server's own line about the sender is written a few times a second
    const auto written = lines.messages(log_target, support::log::Level::debug);
    std::size_t about_sender = 0;
    // The server's line names the sender at its end, which tells it apart from other debug lines
    // of the same log target.
    for (const std::string& line : written) about_sender += line.ends_with(" from " + sender.address());
    // Thirty datagrams must give far fewer than thirty lines. The span from 10 to 20 leaves room
    // for a burst that runs over from one second into the next.
    EXPECT_GE(about_sender, 10u);
    EXPECT_LE(about_sender, 20u) << "one line per junk datagram";
}

}  // namespace
}  // namespace plugin_mavlink::testing
